#!/usr/bin/env bash
# End-to-end on the simulated board: an independent Perl peer plays the user
# interface (creates the lane-state segment, sends the lane settings, reads
# the segment); trakul records; the recorded files are decoded by ffmpeg.
#   - calibration: the segment shows 176, then 240 with both lines, then 0
#   - the recorded front video carries overlay pixels only inside the time
#     line's and the banner's rectangles
#   - with the car at speed (when the GPS path feeds the speed): a drift to
#     the left gives 7012 with side 1 and the tone on the sound card
# Usage: lane_board.sh BUILD_DIR LAUNCHER UIPEER LANEPEER
# Runs itself again inside a private IPC namespace.
set -euo pipefail
build=$1 launcher=$2 uipeer=$3 lanepeer=$4

if [ -z "${E2E_IN_NS:-}" ]; then
  ns=(unshare --ipc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
  E2E_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi

root=$(mktemp -d /tmp/lane_board.XXXXXX)
pid=
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$root"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- trakul output (lane lines)"; grep -a -i "lane\|calib\|ZELT\|overlay" "$root/var/log/trakul.log" | tail -40 || true; exit 1; }

cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras 1
off=${BOARD_IPC_KEY_OFFSET:-0}
msgkey=$((4753 + off)) shmkey=$((1588 + off))
perl "$lanepeer" "$msgkey" "$shmkey" segment || fail "segment"

"$launcher" run "$root" --recorder-only >"$root/var/log/trakul.log" 2>&1 &
pid=$!
timeout 60 perl "$uipeer" "$msgkey" 1 configure >/dev/null || fail "configuration"
timeout 90 perl "$uipeer" "$msgkey" 1 loop >/dev/null || fail "no command loop"
timeout 90 perl "$lanepeer" "$msgkey" "$shmkey" calibrate || fail "calibration"

# The drift warning needs the speed to reach the recorder (the car's GPS
# receiver and the recorder's GPS thread): judged once the gate opens.
if "$launcher" car "$root" help 2>/dev/null | grep -q "^speed"; then
  "$launcher" car "$root" gps fix >/dev/null || fail "car gps fix"
  "$launcher" car "$root" speed 90 >/dev/null || fail "car speed"
  # The warning on, the lines tracked for a few seconds, then the drift.
  timeout 120 perl "$lanepeer" "$msgkey" "$shmkey" warn 1 >"$root/warn.log" 2>&1 &
  peer=$!
  sleep 4
  "$launcher" car "$root" drift left >/dev/null || fail "car drift"
  st=0
  wait $peer || st=$?
  cat "$root/warn.log"
  case $st in
    0) [ -s "$root/etc/speaker.raw" ] || fail "no tone on the sound card"
       echo "lane_board: left drift warned, $(stat -c %s "$root/etc/speaker.raw") bytes of tone played" ;;
    3) echo "lane_board: the speed does not reach the recorder yet: the drift warning is not judged" ;;
    *) fail "no left warning" ;;
  esac
else
  echo "lane_board: the car has no speed command yet: the drift warning is not judged"
fi

timeout 60 perl "$uipeer" "$msgkey" 1 poweroff >/dev/null || fail "power-off"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "trakul did not exit"
pid=

# The overlay in the recorded front video (1920x1080): bright luma only in
# the time line's rectangle (x 50, y H-50, 600x42) and the banner's
# (x W-1000, y H-50, 1000x42).
# The longest recording, after its first second (the overlay starts once
# the encoder runs).
file=$(find "$root/mnt/SD0/Driving" -name '*.avi' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
[ -n "$file" ] || fail "no recording"
ffmpeg -v error -i "$file" -map 0:v:0 -vf "select=gte(n\,30)" -frames:v 5 -f rawvideo -pix_fmt yuv420p \
  "$root/front.yuv" || fail "decode $file"
/usr/bin/python3 - "$root/front.yuv" <<'PY' || fail "overlay pixels"
import sys
W, H = 1920, 1080
data = open(sys.argv[1], "rb").read()
n = len(data) // (W * H * 3 // 2)
assert n >= 1, "no frame"
for i in range(n):
    y = data[i * W * H * 3 // 2:][:W * H]
    inside = outside = 0
    for r in range(H):
        row = y[r * W:(r + 1) * W]
        for c in (c for c, v in enumerate(row) if v >= 248):
            if H - 50 <= r < H - 8 and (50 <= c < 650 or W - 1000 <= c < W):
                inside += 1
            else:
                outside += 1
    print(f"frame {i}: overlay pixels {inside} inside, {outside} outside")
    assert outside == 0 and inside > 1000
PY
echo "PASS: lane calibration and overlay on the simulated board"
