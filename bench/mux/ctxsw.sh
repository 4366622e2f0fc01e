#!/usr/bin/env bash
# Context switches per thread of a live trakul on the simulated board:
# starts the recorder as scripts/run.sh does (in a temporary board root),
# lets it settle, then counts voluntary and involuntary switches of every
# thread over a window, from /proc/<pid>/task/*/status.
#   bench/mux/ctxsw.sh [build dir] [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
secs=${2:-30}
launcher="$build/board/sim/board-sim"
root=$(mktemp -d)
trap 'kill "$runner" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras 2 >/dev/null
unshare --ipc bash -c '
  ( sleep 0.2; "$1" configure "$2" >/dev/null ) &
  exec "$1" run "$2" >"$2/trakul.out" 2>&1
' ctxsw "$launcher" "$root" &
runner=$!

pid=""
for _ in $(seq 100); do
  pid=$(pgrep -n -x trakul || true)
  [ -n "$pid" ] && break
  sleep 0.1
done
[ -n "$pid" ] || { echo "trakul did not start"; exit 1; }
sleep 5

sample() {
  for s in /proc/"$pid"/task/*/status; do
    awk '/^Name:/{n=$2} /^voluntary_ctxt_switches/{v=$2} /^nonvoluntary_ctxt_switches/{nv=$2}
         END{print FILENAME, n, v + nv}' "$s" 2>/dev/null || true
  done
}
before=$(sample)
[ -n "$before" ] || { echo "no threads of $pid"; exit 1; }
sleep "$secs"
after=$(sample)
[ -n "$after" ] || { echo "trakul ended during the window:"; tail -20 "$root/trakul.out"; exit 1; }
join <(echo "$before" | sort) <(echo "$after" | sort) |
  awk -v secs="$secs" '{d[$2] += $5 - $3; t += $5 - $3}
    END{for (n in d) printf "%-18s %8.1f /s\n", n, d[n] / secs; printf "%-18s %8.1f /s\n", "all threads", t / secs}' |
  sort -k2 -n -r
