#!/usr/bin/env bash
# Install what is missing, build, and start the recorder on the simulated board.
# trakul runs in the foreground in an IPC namespace of its own; until uimain
# runs on the board, the launcher plays its part and sends the start
# configuration. Stop it with Ctrl-C (the recorder's signal path ends it).
source "$(dirname "$0")/common.sh"
install_packages
build build RelWithDebInfo

root="$TOP/run/board"
launcher="$TOP/build/board/sim/board-sim"
cmake --install "$TOP/build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras "${CAMERAS:-2}"

log="$root/var/log/trakul.log"
echo "trakul output: this terminal, also kept in $log"
echo "stand-in journal (insmod, sync, reboot, hwclock): $root/var/log/standin.log"
echo "simulated card: $root/mnt/SD0"
echo "display: $root/var/run/lcd.png, refreshed every second ($launcher snapshot $root out.png)"

ns=(unshare --ipc)
[ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
# Inside the namespace: the configuration sender in the background, trakul
# in the foreground.
exec "${ns[@]}" bash -c '
  launcher=$1 root=$2 log=$3
  ( sleep 0.2; "$launcher" configure "$root" ) &
  "$launcher" run "$root" --recorder-only 2>&1 | tee -i "$log"
  exit "${PIPESTATUS[0]}"
' run.sh "$launcher" "$root" "$log"
