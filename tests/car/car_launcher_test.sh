#!/usr/bin/env bash
# The launcher's car: `board-sim run` starts it before the programs and ends
# it with them; `board-sim car ROOT ...` reaches it, and fails with status 2
# for an unknown command or a board that is not running.
# Usage: car_launcher_test.sh LAUNCHER
set -euo pipefail
launcher=$1
root=$(mktemp -d /tmp/car_launcher.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*"; cat "$root/var/log/car.log" "$root/var/log/car.out" 2>/dev/null || true; exit 1; }

# A stand-in for the programs: it acts as the car's driver, then ends with status 3.
mkdir -p "$root/app/bin" "$root/var/run"
cat >"$root/app/bin/trakul" <<SCRIPT
#!/usr/bin/env bash
"$launcher" car "$root" help > "$root/help.txt"
"$launcher" car "$root" fly 2> "$root/unknown.txt" && exit 10
[ \$? = 2 ] || exit 11
[ -S "$root/var/run/car.sock" ] || exit 12
[ -f "$root/hold" ] && exec sleep 30
exit 3
SCRIPT
chmod 755 "$root/app/bin/trakul"

# Not running: a clear error and status 2.
set +e
"$launcher" car "$root" speed 50 2>"$root/err.txt"; status=$?
set -e
[ "$status" = 2 ] || fail "a command to a board that is not running gave status $status"
grep -q "not running" "$root/err.txt" || fail "no clear error: $(cat "$root/err.txt")"
"$launcher" car "$root" help | grep -q "^help" || fail "help without a running board"

set +e
"$launcher" run "$root"; status=$?
set -e
[ "$status" = 3 ] || fail "run gave status $status, the programs' status was 3"
grep -q "^help" "$root/help.txt" || fail "help on the running board: $(cat "$root/help.txt")"
grep -q "unknown command fly" "$root/unknown.txt" || fail "unknown command: $(cat "$root/unknown.txt")"
# The car ends with the programs.
for _ in $(seq 200); do [ -S "$root/var/run/car.sock" ] || break; sleep 0.05; done
[ ! -S "$root/var/run/car.sock" ] || fail "the car outlived the programs"
grep -q " car stopping" "$root/var/log/car.log" || fail "no orderly end of the car"

# Programs killed outright: the car still goes.
: >"$root/hold"
"$launcher" run "$root" &
pid=$!
for _ in $(seq 200); do [ -S "$root/var/run/car.sock" ] && break; sleep 0.05; done
[ -S "$root/var/run/car.sock" ] || fail "the car did not come up the second time"
kill -KILL $pid
wait $pid 2>/dev/null || true
for _ in $(seq 200); do [ -S "$root/var/run/car.sock" ] || break; sleep 0.05; done
[ ! -S "$root/var/run/car.sock" ] || fail "the car outlived programs that were killed"
# ... and the board's programs go with the launcher, as at a power cut.
board_left() {
  local p c
  for p in /proc/[0-9]*; do
    c=$(readlink "$p/cwd" 2>/dev/null) || continue
    case $c in "$root/app" | "$root/app (deleted)") echo "${p#/proc/}" ;; esac
  done
}
# Within 10 s (a scan of /proc is slow on a loaded host; the programs sleep far longer).
gone() {
  local end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ]; do [ -z "$(board_left)" ] && return 0; sleep 0.05; done
  return 1
}
gone || fail "a program outlived its launcher: $(board_left)"

# A teardown that kills the launcher and removes the board at once (in
# either order): the programs and what they started still go.
cat >"$root/app/bin/trakul" <<SCRIPT
#!/usr/bin/env bash
sleep 300 &
exec sleep 301
SCRIPT
keep=$(mktemp -d /tmp/car_launcher_log.XXXXXX)
"$launcher" run "$root" &
pid=$!
for _ in $(seq 200); do [ -n "$(board_left)" ] && [ -S "$root/var/run/car.sock" ] && break; sleep 0.05; done
[ -n "$(board_left)" ] || fail "the programs did not start the third time"
cp -r "$root/var/log" "$keep/" 2>/dev/null || true
rm -rf "$root" 2>/dev/null || true  # the car may still be writing its nodes
kill -KILL $pid
wait $pid 2>/dev/null || true
if ! gone; then
  left=$(board_left)
  kill -KILL $left 2>/dev/null || true
  cat "$keep"/log/* 2>/dev/null || true
  rm -rf "$keep"
  echo "FAIL: programs outlived a launcher whose board was removed: $left"
  exit 1
fi
rm -rf "$keep"
echo "ok"
