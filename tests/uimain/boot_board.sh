#!/usr/bin/env bash
# uimain boots the simulated board through `board-sim run`, as the board
# boots: it starts ./bin/trakul itself and configures it; when the recorder
# dies it logs "Trakul Process Died" and reboots the board, which boots
# again; /mnt/SD0/PRODUCT.txt gives factory-test mode.
# Usage: boot_board.sh BUILD_DIR LAUNCHER PEER CASE
#   CASE recorder: the real recorder (its own log shows the configuration)
#   CASE peer:     a stand-in recorder, the queue read by an independent peer
#   CASE factory:  the factory-test marker on the card
# Runs itself again inside a private IPC namespace.
set -euo pipefail
build=$1 launcher=$2 peer=$3 case=$4

if [ -z "${BOOT_IN_NS:-}" ]; then
  ns=(unshare --ipc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
  BOOT_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi

root=$(mktemp -d /tmp/uimain_boot.XXXXXX)
pid=
cleanup() {
  set +e
  if [ -n "$pid" ]; then kill -TERM $pid 2>/dev/null; sleep 0.3; kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null; fi
  # Whatever the board still runs goes with the test.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$root/app" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  [ -n "${BOOT_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
log=$root/var/log/board.log
fail() {
  echo "FAIL: $*"
  for f in board.log boot.log standin.log car.log; do
    echo "--- $f"; sed 's/\x1b\[[0-9;]*m//g' "$root/var/log/$f" 2>/dev/null | tail -60 || true
  done
  exit 1
}
now_ms() { date +%s%3N; }
# wait_for FILE TEXT [SECONDS]: TEXT appears in FILE.
wait_for() {
  local f=$1 text=$2 s=${3:-30} i
  for ((i = 0; i < s * 20; i++)); do
    grep -aqF -- "$text" "$f" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "'$text' never appeared in ${f#$root/}"
}
count() { grep -acF -- "$2" "$1" 2>/dev/null || true; }
# The recorder process of this board, by its name and working directory.
recorder_pid() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "trakul" ] || continue
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$root/app" ] && { echo "${p#/proc/}"; return 0; }
  done
  return 1
}
# kill_recorder_and_expect_reboot SECONDS SPEED: the board reboots once,
# the given board seconds (divided by the speed factor) after the
# recorder's death or later.
kill_recorder_and_expect_reboot() {
  local want=$1 speed=$2 rp t0 t1
  rp=$(recorder_pid) || fail "no recorder process"
  t0=$(now_ms)
  kill -KILL "$rp"
  wait_for "$log" "Trakul Process Died" 60
  t1=$(now_ms)
  # 5 s on the board, divided by the speed factor.
  [ $((t1 - t0)) -ge $((want * 1000 * 9 / 10 / speed)) ] ||
    fail "\"Trakul Process Died\" after $((t1 - t0)) ms, before the board's 5 s"
  wait_for "$root/var/log/boot.log" "boot 2" 60
  grep -q "/sbin/reboot" "$root/var/log/standin.log" || fail "no /sbin/reboot"
  grep -q "mcu reboot announced" "$root/var/log/car.log" || fail "no command 2 before the reboot"
  [ "$(count "$root/var/log/boot.log" "reboot")" = 1 ] || fail "more than one reboot"
}

cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras 1 >/dev/null

case $case in
recorder)
  BOARD_SIM_SPEED=2 "$launcher" run "$root" >"$log" 2>&1 &
  pid=$!
  # The recorder's own lines: it announces that it waits for its
  # configuration after uimain queued it, and leaves the phase only on 2000
  # (its camera layout comes after the end code).
  wait_for "$log" "Running SystemWaitingCfgComplete" 60
  wait_for "$log" "1CH : 1080P@30fps" 60
  python3 - "$log" <<'PY' || fail "the recorder's log is not in the configuration order"
import re, sys
t = re.sub(r"\x1b\[[0-9;]*m", "", open(sys.argv[1], errors="replace").read())
marks = ["UTC: 81", "START Application", "Running SystemWaitingCfgComplete", "1CH : 1080P@30fps"]
pos = [t.find(m) for m in marks]
assert all(p >= 0 for p in pos), list(zip(marks, pos))
assert pos == sorted(pos), list(zip(marks, pos))
PY
  # The recorder records once configured.
  for _ in $(seq 400); do ls "$root"/mnt/SD0/Driving/*_D1.avi >/dev/null 2>&1 && break; sleep 0.05; done
  ls "$root"/mnt/SD0/Driving/*_D1.avi >/dev/null 2>&1 || fail "no recording on the card"
  # The watchdog was enabled, and the interface logs on the card.
  [ "$(cat "$root/sys/devices/platform/zelt-gpio/m3watchdog")" = 1 ] || fail "watchdog not enabled"
  kill_recorder_and_expect_reboot 5 2
  # The board boots again, as the board does: the interface, then the recorder.
  for _ in $(seq 600); do [ "$(count "$log" "Running SystemWaitingCfgComplete")" -ge 2 ] && break; sleep 0.05; done
  [ "$(count "$log" "Running SystemWaitingCfgComplete")" -ge 2 ] || fail "the recorder did not start again after the reboot"
  ;;
peer)
  # A stand-in recorder that only lives; the queue is read by the peer.
  cat >"$root/app/bin/trakul" <<'SH'
#!/bin/sh
exec sleep 600
SH
  chmod 755 "$root/app/bin/trakul"
  # The G-sensor debug switch adds 607 right after 2002.
  cat >"$root/mnt/SD0/Configs/debug.xml" <<'XML'
<debug><function name="active"><func name="debugGensor" enable="true"/></function></debug>
XML
  key=$((4753 + ${BOARD_IPC_KEY_OFFSET:-0}))
  # A report an earlier recorder left on the UI mailbox (read-only card,
  # 2047) is drained before the configuration and never reaches the screens.
  perl "$peer" "$key" send:2000:2047:0 || fail "no stale report queued"
  BOARD_SIM_SPEED=5 "$launcher" run "$root" >"$log" 2>&1 &
  pid=$!
  wait_for "$log" "UTC: 81" 60
  # The stand-in's name is sleep; wait until uimain has started it.
  for _ in $(seq 100); do
    for p in /proc/[0-9]*; do
      [ "$(cat "$p/comm" 2>/dev/null)" = sleep ] && [ "$(readlink "$p/cwd" 2>/dev/null)" = "$root/app" ] && rec=${p#/proc/}
    done
    [ -n "${rec:-}" ] && break
    sleep 0.05
  done
  [ -n "${rec:-}" ] || fail "the stand-in recorder was not started"
  # The screens may speak to the recorder first (the live view's 7002);
  # the configuration is read up to its end code.
  got=
  for _ in $(seq 24); do
    line=$(perl "$peer" "$key" recv:200) || fail "the peer's queue ran dry before 2000: $got"
    got+=$line$'\n'
    [ "${line%% *}" = "cmd=2000" ] && break
  done
  got=$(sed -n '/^cmd=2002 /,$p' <<<"$got")
  # The settings of a first start (tiny-storage lane values), one camera,
  # the ignition on.
  want="cmd=2002 text= value=81
cmd=607 text= value=0
cmd=2013 text= value=1
cmd=2014 text= value=2
cmd=2015 text= value=0
cmd=2022 text= value=1
cmd=2001 text= value=1
cmd=7003 text= value=130
cmd=7004 text= value=200
cmd=7005 text= value=180
cmd=7006 text= value=300
cmd=7009 text= value=5
cmd=7010 text= value=5
cmd=7007 text= value=0
cmd=7002 text= value=0
cmd=2000 text= value=0"
  [ "$got" = "$want" ] || fail "configuration as received:
$got"
  grep -aq "MSG_UI_DISK_READONLY" "$log" && fail "the stale report reached the interface"
  kill -KILL "$rec"
  t0=$(now_ms)
  wait_for "$log" "Trakul Process Died" 30
  t1=$(now_ms)
  [ $((t1 - t0)) -ge 900 ] || fail "\"Trakul Process Died\" after $((t1 - t0)) ms, before 5 s at speed 5"
  wait_for "$root/var/log/boot.log" "boot 2" 30
  grep -q "mcu reboot announced" "$root/var/log/car.log" || fail "no command 2 before the reboot"
  ;;
factory)
  : >"$root/mnt/SD0/PRODUCT.txt"
  "$launcher" run "$root" >"$log" 2>&1 &
  pid=$!
  wait_for "$log" "factory-test mode" 30
  wait_for "$log" "ProductCtrl:showMainMenuWindow" 30
  sleep 1
  recorder_pid >/dev/null && fail "the recorder was started in factory-test mode"
  grep -q "normal mode" "$log" && fail "the system controller was created"
  [ "$(cat "$root/sys/devices/platform/zelt-gpio/m3watchdog")" = 0 ] || fail "watchdog enabled in factory-test mode"
  grep -q "UTC:" "$log" && fail "the recorder was configured in factory-test mode"
  kill -0 $pid 2>/dev/null || fail "the board ended in factory-test mode"
  ;;
*) fail "unknown case $case" ;;
esac
echo "uimain boot ($case): ok"
