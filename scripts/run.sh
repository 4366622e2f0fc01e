#!/usr/bin/env bash
# Install what is missing, build, and boot the simulated board as the board
# boots: uimain starts, starts the recorder trakul and configures it. The
# board runs in the foreground in an IPC namespace of its own; Ctrl-C ends
# it (the programs' signal paths close the open recording). A reboot that
# the programs ask for boots the board again.
source "$(dirname "$0")/common.sh"
install_packages
build build RelWithDebInfo

root="$TOP/run/board"
launcher="$TOP/build/board/sim/board-sim"
cmake --install "$TOP/build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras "${CAMERAS:-2}"

log="$root/var/log/board.log"
echo "uimain and trakul output: this terminal, also kept in $log"
echo "boots and reboots: $root/var/log/boot.log; stand-in journal: $root/var/log/standin.log"
echo "simulated card: $root/mnt/SD0 (uimain's own log in $root/mnt/SD0/log)"
echo "drive the car: $launcher car $root help (e.g. acc off, key event, shock x 600 300)"
viewer="$TOP/build/board/sim/fbview"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$viewer" ]; then
  echo "screen: a window (fbview; a click is a touch)"
  ( sleep 1; exec "$viewer" --root "$root" ) &
else
  echo "screen: $launcher snapshot $root out.png (the interface over the live video)"
fi

ns=(unshare --ipc)
[ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
exec "${ns[@]}" bash -c '
  launcher=$1 root=$2 log=$3
  "$launcher" run "$root" 2>&1 | tee -i "$log"
  exit "${PIPESTATUS[0]}"
' run.sh "$launcher" "$root" "$log"
