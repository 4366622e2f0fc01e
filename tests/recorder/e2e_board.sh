#!/usr/bin/env bash
# End-to-end: the launcher prepares a board root, trakul starts on it, an
# independent Perl peer plays the user interface over the message queue.
# Usage: e2e_board.sh BUILD_DIR LAUNCHER PEER SCENARIO CAMERAS
# Runs itself again inside a private IPC namespace.
set -euo pipefail
build=$1 launcher=$2 peer=$3 scenario=$4 cameras=$5

if [ -z "${E2E_IN_NS:-}" ]; then
  ns=(unshare --ipc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
  E2E_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi

root=$(mktemp -d /tmp/e2e_board.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*"; echo "--- trakul output"; cat "$root/var/log/trakul.log" || true;
         echo "--- stand-in journal"; cat "$root/var/log/standin.log" || true; exit 1; }

cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras "$cameras"
key=$((4753 + ${BOARD_IPC_KEY_OFFSET:-0}))

"$launcher" run "$root" >"$root/var/log/trakul.log" 2>&1 &
pid=$!

case $scenario in
  stop-poweroff|instant)
    timeout 60 perl "$peer" "$key" "$cameras" "$scenario" || { kill -KILL $pid 2>/dev/null; fail "peer"; } ;;
  signal)
    timeout 60 perl "$peer" "$key" "$cameras" configure || { kill -KILL $pid 2>/dev/null; fail "peer"; }
    # Let the recorder reach its command loop, then end it with a signal.
    for _ in $(seq 100); do grep -q "init_play_audio_manager" "$root/var/log/trakul.log" && break; sleep 0.05; done
    kill -TERM $pid ;;
  *) fail "unknown scenario $scenario" ;;
esac

# The recorder ends by itself: never wait for ever.
status=
for _ in $(seq 300); do
  if ! kill -0 $pid 2>/dev/null; then wait $pid && status=0 || status=$?; break; fi
  sleep 0.1
done
[ -n "$status" ] || { kill -KILL $pid; fail "trakul did not exit"; }
[ "$status" = 0 ] || fail "trakul exit status $status"

log=$root/var/log/trakul.log
journal=$root/var/log/standin.log
grep -q "Running SystemWaitingCfgComplete(504)" "$log" || fail "no configuration phase"
if [ "$cameras" = 2 ]; then
  grep -q "2CH : 1080P@25fps + 720P@15fps" "$log" || fail "no 2CH layout line"
else
  grep -q "1CH : 1080P@30fps" "$log" || fail "no 1CH layout line"
fi
# The kernel modules, in their order, through the stand-in only.
want="qm_sensor_front_QSP310X_drv.ko qm_sensor_rear_QT207_drv.ko qm_capture0_drv.ko qm_capture1_drv.ko
qm_capture2_drv.ko qm_capture3_drv.ko vpu_manager.ko vpu_encoder.ko vpu_decoder.ko qm_mux_drv.ko"
got=$(sed -n 's|.* /sbin/insmod /nand1/driver_files/||p' "$journal" | tr '\n' ' ')
[ "$got" = "$(echo $want) " ] || fail "insmod order: $got"
grep -q "/bin/sync" "$journal" || fail "no sync through the stand-in"
! grep -q "\[board\] refused" "$log" || fail "a command left the board root"
[ "$(stat -c %s "$root/mnt/SD0/Configs/config.dat")" = 3258 ] || fail "config.dat not written whole"

# Neither the instant power-off nor a signal replies to the user interface.
if [ "$scenario" != stop-poweroff ]; then
  perl "$peer" "$key" "$cameras" quiet || fail "a reply after $scenario"
fi

# What the recorder asked its own threads, in order (nobody reads those
# mailboxes here): the record start, the stop of 2004, then the power-off.
left=$(perl "$peer" "$key" "$cameras" drain)
case $scenario in
  stop-poweroff)
    [ "$left" = "600:600 600:602 600:605 1900:1904 600:605 100:104" ] || fail "internal messages: $left"
    grep -q "\[SYSTEM\] Recorder  closing" "$log" || fail "no closing line" ;;
  instant) [ "$left" = "600:600 600:605 100:104" ] || fail "internal messages: $left" ;;
  # The signal may come before the command loop's first record start.
  signal) [ "${left#600:600 }" = "1900:1904 600:605" ] || fail "internal messages: $left" ;;
esac

case $scenario in
  stop-poweroff) grep -q "\[SYSTEM\] Recorder  closing" "$log" || fail "no closing line" ;;
  instant) grep -q "Waiting for recording module closing : record:" "$log" || fail "no instant power-off" ;;
  signal)
    grep -q "sig_handler : SIGTERM" "$log" || fail "no signal text"
    grep -q "\[SYSTEM\] Recorder  SIGNAL" "$log" || fail "no signal path" ;;
esac
echo "PASS: $scenario with $cameras camera(s)"
