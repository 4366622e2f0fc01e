#!/usr/bin/env bash
# End-to-end: the launcher prepares a board root, trakul starts on it, an
# independent Perl peer plays the user interface over the message queue.
# Usage: e2e_board.sh BUILD_DIR LAUNCHER PEER SCENARIO CAMERAS
# Scenario "live": the whole pipeline runs a few seconds (capture, encoder,
# queue, audio, multiplexer), judged from outside: the encoder's counters
# and the shown picture; then 201 ends it.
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
# A step that fails outside a check still says which one it was.
trap 'fail "line $LINENO: $BASH_COMMAND (status $?)"' ERR

cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras "$cameras"
key=$((4753 + ${BOARD_IPC_KEY_OFFSET:-0}))

"$launcher" run "$root" --recorder-only >"$root/var/log/trakul.log" 2>&1 &
pid=$!

case $scenario in
  stop-poweroff|instant)
    timeout 60 perl "$peer" "$key" "$cameras" "$scenario" || { kill -KILL $pid 2>/dev/null; fail "peer"; } ;;
  drive|restarts)
    timeout 240 perl "$peer" "$key" "$cameras" "$scenario" >"$root/peer.log" 2>&1 ||
      { kill -KILL $pid 2>/dev/null; cat "$root/peer.log"; fail "peer"; } ;;
  signal)
    timeout 60 perl "$peer" "$key" "$cameras" configure || { kill -KILL $pid 2>/dev/null; fail "peer"; }
    # End it with a signal once its command loop answers (its record start is then queued).
    timeout 90 perl "$peer" "$key" "$cameras" loop || { kill -KILL $pid 2>/dev/null; fail "no command loop"; }
    kill -TERM $pid ;;
  live)
    timeout 60 perl "$peer" "$key" "$cameras" configure || { kill -KILL $pid 2>/dev/null; fail "peer"; }
    timeout 90 perl "$peer" "$key" "$cameras" loop || { kill -KILL $pid 2>/dev/null; fail "no command loop"; }
    # The whole pipeline runs, judged by what it made: the encoder's
    # counters must move on past their first reading (however fast the
    # host is; the bound only catches a pipeline that stopped).
    "$launcher" snapshot "$root" "$root/shot1.png" 30000 || { kill -KILL $pid; fail "no display picture"; }
    count() { sed -n "s/^$1 //p" <<<"$2"; }
    stats1=
    for _ in $(seq 300); do
      stats1=$(cat "$root/var/run/vpu_enc.stats" 2>/dev/null || true)
      [ -n "$(count frames0 "$stats1")" ] && [ -n "$(count frames1 "$stats1")" ] && [ -n "$(count audio "$stats1")" ] && break
      sleep 0.1
    done
    moved=
    for _ in $(seq 300); do
      stats2=$(cat "$root/var/run/vpu_enc.stats" 2>/dev/null || true)
      moved=1
      for k in frames0 frames1 audio; do
        a=$(count $k "$stats1") b=$(count $k "$stats2")
        [ -n "$a" ] && [ -n "$b" ] && [ "$b" -gt "$a" ] || moved=
      done
      [ -n "$moved" ] && break
      sleep 0.1
    done
    [ -n "$moved" ] || { kill -KILL $pid; fail "encoder counters did not move: '$stats1' then '$stats2'"; }
    "$launcher" snapshot "$root" "$root/shot2.png" 30000 || { kill -KILL $pid; fail "no second display picture"; }
    python3 "$(dirname "$0")/png_judge.py" 480 272 "$root/shot1.png" "$root/shot2.png" ||
      { kill -KILL $pid; fail "display picture"; }
    timeout 60 perl "$peer" "$key" "$cameras" poweroff || { kill -KILL $pid 2>/dev/null; fail "peer"; } ;;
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
if [ "$scenario" = instant ] || [ "$scenario" = signal ]; then
  perl "$peer" "$key" "$cameras" quiet || fail "a reply after $scenario"
fi

# What the recorder asked its own threads that nobody reads here (audio
# play; the disk manager's close code), in order: the stop of 2004, then
# the power-off.
left=$(perl "$peer" "$key" "$cameras" drain)
# The disk manager reads its own mailbox: its close code is either still
# queued or was taken by it, which it says.
if grep -q ">>MSG_DISK_MAN_CLOSE" "$root/var/log/trakul.log"; then left="${left:+$left }100:104"; fi
# The record manager reads MBOX_RECORD, the audio thread MBOX_AUDIO_REC and
# the tone player MBOX_AUDIO_PLAY themselves; how many of their commands
# they took before the end depends on timing, so they are left out here.
left=$(echo $left | tr ' ' '\n' | { grep -v '^600:\|^500:\|^1900:' || true; } | tr '\n' ' ' | sed 's/ $//')
case $scenario in
  stop-poweroff|drive|restarts)
    [ "$left" = "100:104" ] || fail "internal messages: $left"
    grep -q "\[SYSTEM\] Recorder  closing" "$log" || fail "no closing line" ;;
  instant) [ "$left" = "100:104" ] || fail "internal messages: $left" ;;
  live) [ "$left" = "100:104" ] || fail "internal messages: $left" ;;
  signal) [ -z "$left" ] || fail "internal messages: $left" ;;
esac

case $scenario in
  stop-poweroff|live|drive|restarts) grep -q "\[SYSTEM\] Recorder  closing" "$log" || fail "no closing line" ;;
  instant) grep -q "Waiting for recording module closing : record:" "$log" || fail "no instant power-off" ;;
  signal)
    grep -q "sig_handler : SIGTERM" "$log" || fail "no signal text"
    grep -q "\[SYSTEM\] Recorder  SIGNAL" "$log" || fail "no signal path" ;;
esac
# Every path out stops the workers before their memory goes: the allocator's
# report at the end finds nothing left behind and no error.
grep -q "MALLOC  STATISTICS" "$log" || fail "no allocator report"
! grep -q "QMA_MALLOC : Unfreed" "$log" || fail "blocks left at exit: $(grep -c 'QMA_MALLOC : Unfreed' "$log")"
grep -qE "^ Errors     : \[ +0 Times\]" "$log" || fail "allocator errors: $(grep ' Errors     :' "$log")"
if [ "$scenario" = live ]; then
  # The real modules ran: every capture stream started, the encoder and its
  # queue came up, the sound card opened, the multiplexer was mapped.
  for dev in 0 1 2 3; do grep -q "\[capture start:$dev," "$log" || fail "capture device $dev did not start"; done
  for line in "encoder open success" "snapshot mmap ok, size:8294400" "t_audio_rec_loop"; do
    grep -q "$line" "$log" || fail "no \"$line\""
  done
  for line in "ERROR: Init data queue." "input audio open error" "Unknown PCM" "sim vpu_enc:"; do
    ! grep -q "$line" "$log" || fail "\"$line\""
  done
  # Stand-ins remain only for modules still being written: recording,
  # playback and snapshots.
  pending="init_recoding get_record_status get_system_mode get_mode_switching set_mode_switching reset_system_mode
init_event_manager reset_event_manager event_change_mode send_manual_event init_playback playback_play_file playback_switch_channel playback_stop
get_play_state set_play_state get_play_position playback_seek EncoderSnapshotRequest sw_motiondetect_stop sw_motiondetect_config
init_motion_detect"
  # (colour codes stripped: a stand-in's line may follow a colour reset)
  for name in $(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -o '[A-Za-z_][A-Za-z_0-9]*: not built yet' |
                sed 's/: not built yet$//'); do
    grep -qFw "$name" <<<"$pending" || fail "$name runs on a stand-in although its module is built"
  done
fi
if [ "$scenario" = drive ] || [ "$scenario" = restarts ]; then
  ! grep -qE "AddressSanitizer|runtime error:|LeakSanitizer" "$log" || fail "sanitizer report"
  ! grep -q "left open\|no frame reader" "$log" || fail "a frame reader was not closed or not opened"
  card=$root/mnt/SD0
  driving=$(find "$card/Driving" -name '*.avi' | sort)
  [ -n "$driving" ] || fail "no driving file"
  # Every recording decodes to its end without a message from ffmpeg.
  for f in $driving $(find "$card/Event" "$card/Parking" -name '*.avi' | sort); do
    msg=$(ffmpeg -nostdin -v error -i "$f" -map 0:v -f null - 2>&1) ||
      { rc=$?; fail "$(basename "$f") ($(stat -c %s "$f") bytes): ffmpeg status $rc: $(head -5 <<<"$msg")"; }
    [ -z "$msg" ] || fail "$(basename "$f"): $(head -5 <<<"$msg")"
  done
  if [ "$scenario" = drive ]; then
    # The event key while parked gave an event file of the parking kind, and
    # driving files followed it.
    evt=$(find "$card/Event" -name '*_EVT_P*.avi' | head -1)
    [ -n "$evt" ] || fail "no parking event file: $(ls "$card/Event")"
    [ -n "$(find "$card/Driving" -name '*.avi' -newer "$evt")" ] || fail "no driving file after parking"
  fi
fi
echo "PASS: $scenario with $cameras camera(s)"
