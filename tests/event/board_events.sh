#!/usr/bin/env bash
# The event sources on the simulated board, driven by the car:
# a replayed drive log moves speed and position in the recorded frame
# headers; the fix reaches the report node and sets the board clock once;
# a shock raises an event file (2053, then 2054); in parking a shock over
# the parking threshold records a parking event.
# Usage: board_events.sh BUILD_DIR LAUNCHER FSH_JUDGE
# Runs itself again inside a private IPC namespace.
set -euo pipefail
build=$1 launcher=$2 judge=$3

if [ -z "${EVENTS_IN_NS:-}" ]; then
  ns=(unshare --ipc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
  EVENTS_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi

root=$(mktemp -d /tmp/board_events.XXXXXX)
pid=
cleanup() { [ -n "$pid" ] && kill -KILL $pid 2>/dev/null; [ -n "${KEEP_ROOT:-}" ] || rm -rf "$root"; }
trap cleanup EXIT
log=$root/var/log/trakul.log
fail() {
  echo "FAIL: $*"
  echo "--- event lines"; grep -aiE "jump|EVT|event file|discard|gsensor" "$log" | tail -40 || true
  ls -l "$root"/mnt/SD0/*/ || true
  echo "--- trakul output (tail)"; grep -av "Error opening" "$log" | tail -150 || true
  echo "--- car journal"; cat "$root/var/log/car.log" "$root/var/log/car.out" 2>/dev/null || true
  exit 1
}
# wait_for SECONDS COMMAND...: polls every 0.1 s.
wait_for() {
  local secs=$1; shift
  for _ in $(seq $((secs * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
expect() { "$launcher" expect "$1" "$2" >>"$root/ui.txt" || fail "no $1 on the UI mailbox within $2 ms"; }

cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras 2 >/dev/null

# The drive: 16 s from 2026-12-26 10:00:00 UTC heading north-east, speeding
# up from 36 to 81 km/h (in knots in the sentences).
python3 - "$root/drive.nmea" <<'PY'
import sys
def ck(b):
    c = 0
    for ch in b: c ^= ord(ch)
    return "%02X" % c
out = open(sys.argv[1], "w")
lat, lon = 37.4, 127.1
for i in range(16):
    kmh = 36 + 3 * i
    lat += 0.0001 * i; lon += 0.00012 * i
    dm = lambda v, w: "%0*d%07.4f" % (w, int(v), (v - int(v)) * 60)
    t = "1000%02d.00" % i
    for body in ("GPRMC,%s,A,%s,N,%s,E,%.3f,45.0,261226,,,A" % (t, dm(lat, 2), dm(lon, 3), kmh / 1.852),
                 "GPGGA,%s,%s,N,%s,E,1,08,0.9,40.0,M,19.0,M,," % (t, dm(lat, 2), dm(lon, 3))):
        out.write("$%s*%s\r\n" % (body, ck(body)))
PY

"$launcher" run "$root" --recorder-only >"$log" 2>&1 &
pid=$!
"$launcher" configure "$root" --cameras 2 --utc 81 >/dev/null || fail "configure"
expect 2049 60000   # the first normal file: recording runs

start=$(date +%s)
"$launcher" car "$root" gps replay "$root/drive.nmea" >/dev/null || fail "gps replay"
wait_for 20 grep -q "GPS : FIXED" "$log" || fail "no fix"
[ "$(cat "$root/sys/devices/platform/report/gps")" = 0 ] || fail "the report node does not say fixed"
wait_for 5 grep -q "Time Changing" "$log" || fail "the clock was not set"
# The board clock: local time of zone 81 (+9 h) of the log's time, once.
offset=$(cat "$root/var/lib/board/clock_offset")
board=$(( $(date +%s) + offset ))
want=$(( $(date -u -d "2026-12-26 10:00:00" +%s) + 9 * 3600 + $(date +%s) - start ))
[ $(( board - want )) -le 3 ] && [ $(( want - board )) -le 3 ] || fail "board clock $board, expected about $want"

# A shock in driving: an event file, opened and closed. It comes once the
# pre-event frames (5 s, more on a loaded host) all lie after the clock's
# step, so the event writer sees no jump in them.
sleep 12
"$launcher" car "$root" shock x 600 300 >/dev/null || fail "shock"
expect 2053 10000
wait_for 5 grep -q "Gsensor Triggered" "$log" || fail "the shock did not trigger the G-sensor"
expect 2054 60000
ls "$root"/mnt/SD0/Event/*.avi >/dev/null 2>&1 || fail "no event file in Event"
[ "$(grep -c "Time Changing" "$log")" = 1 ] || fail "the clock was set more than once"
wait_for 20 grep -q "replay done" "$root/var/log/car.log" || fail "the replay did not end"

# Parking: the switch handshake, then a shock over the parking threshold.
"$launcher" send 2025 0 >/dev/null
expect 2031 30000
"$launcher" send 2031 >/dev/null
wait_for 10 grep -q "Parking : MSG_UI_SWITCH_PARK_CFM" "$log" || fail "no parking mode"
sleep 2
n=$(grep -c "Gsensor Triggered" "$log")
"$launcher" car "$root" shock z 300 300 >/dev/null || fail "parking shock"
expect 2053 15000
[ "$(grep -c "Gsensor Triggered" "$log")" -gt "$n" ] || fail "the parking event did not come from the shock"

"$launcher" send 201 >/dev/null
for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && fail "trakul did not exit"
wait $pid || fail "trakul exit status $?"
pid=

# The frame headers of the drive's recordings, read back from their data
# streams by ffmpeg, against the log.
bins=()
for f in "$root"/mnt/SD0/Driving/*.avi "$root"/mnt/SD0/Event/*.avi; do
  [ -f "$f" ] || continue
  out=$root/fsh.${#bins[@]}.bin
  ffmpeg -v error -y -i "$f" -map 0:d:0 -c copy -f data "$out" 2>/dev/null && [ -s "$out" ] && bins+=("$out")
done
[ ${#bins[@]} -gt 0 ] || fail "no data stream in the recordings"
/usr/bin/python3 "$judge" "$root/drive.nmea" "${bins[@]}" || fail "frame headers against the log"
echo "ok"
