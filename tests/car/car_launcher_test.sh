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
sleep 0.2
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/cwd" 2>/dev/null)" = "$root/app" ] && fail "a program outlived its launcher: $(tr '\0' ' ' <"$p/cmdline")"
done
echo "ok"
