#!/usr/bin/env bash
# The first screen after boot on the simulated board: uimain boots, starts
# the recorder, and once the recorder reports driving the live view's bars
# lie over the live video. The display (board-sim snapshot: the interface's
# frame buffer over the video, as the display controller lays them) is
# checked at known pixels.
# Usage: first_screen.sh BUILD_DIR LAUNCHER. Runs itself again inside a
# private IPC namespace.
set -euo pipefail
build=$1 launcher=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${E2E_IN_NS:-}" ]; then
  ns=(unshare --ipc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
  E2E_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi

root=$(mktemp -d /tmp/first_screen.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in board.log car.log standin.log; do echo "--- $f"; tail -40 "$root/var/log/$f" 2>/dev/null || true; done
  tail -40 "$root"/mnt/SD0/log/*.log 2>/dev/null || true
  exit 1
}

cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras 2 >/dev/null
"$launcher" run "$root" >"$root/var/log/board.log" 2>&1 &
pid=$!

# The live view is up once the recorder has reported driving and the
# loading window is gone: the body shows the video through the colour key.
# A new board asks for the language first: English, by a touch once the
# question is on the frame buffer (its dark page behind the buttons). The
# touch is the car's first: it must reach the screen as any later one.
for i in $(seq 100); do
  "$launcher" car "$root" show >/dev/null 2>&1 && break
  [ "$i" -eq 100 ] && fail "the car does not answer"
  sleep 0.05
done
for _ in $(seq 100); do
  if /usr/bin/python3 "$here/screen_pixels.py" "$root/dev/fb0" - language >/dev/null 2>&1; then
    "$launcher" car "$root" touch 234 136 >/dev/null || fail "touch"
    break
  fi
  sleep 0.05
done

# The video as the display had it is kept beside each snapshot (the
# snapshot waits for the next refresh of it, once a second).
shot=$root/var/run/first.png video=$root/var/run/first-video.png
start=$(date +%s%N)
for i in $(seq 40); do
  kill -0 "$pid" 2>/dev/null || fail "the board stopped"
  if "$launcher" snapshot "$root" "$shot" 3000 >/dev/null 2>&1 && cp "$root/var/run/lcd.png" "$video" &&
     /usr/bin/python3 "$here/screen_pixels.py" "$shot" "$video" live >/dev/null 2>&1; then
    break
  fi
  [ "$i" -eq 40 ] && fail "no live view: $(/usr/bin/python3 "$here/screen_pixels.py" "$shot" "$video" live 2>&1 | tail -3)"
done
echo "first screen: the live view over the live video after $(( ($(date +%s%N) - start) / 1000000 )) ms"
