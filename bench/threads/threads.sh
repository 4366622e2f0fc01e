#!/usr/bin/env bash
# Context switches per thread of a live trakul on the simulated board, and
# per recorded frame: starts the recorder as scripts/run.sh does (in a
# temporary board root, two cameras), waits until it records, then counts
# every thread's voluntary and involuntary switches over a window (from
# /proc/<pid>/task/*/status) and the video frames the window put on the card.
# The simulated hardware's threads ("sim_" names) are shown apart and left
# out of the total per frame.
#   bench/threads/threads.sh [build dir] [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${2:-30}
launcher="$build/board/sim/board-sim"
root=$(mktemp -d)
runner=""
trap '[ -n "$runner" ] && kill "$runner" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras 2 >/dev/null
unshare --ipc bash -c '
  ( sleep 0.2; "$1" configure "$2" >/dev/null ) &
  exec "$1" run "$2" --recorder-only >"$2/trakul.out" 2>&1
' threads "$launcher" "$root" &
runner=$!

# This board's recorder, not another one running on the machine.
pid=""
for _ in $(seq 200); do
  for p in $(pgrep -x trakul || true); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$root/app/bin/trakul" ] && pid=$p
  done
  [ -n "$pid" ] && break
  sleep 0.1
done
[ -n "$pid" ] || { echo "trakul did not start"; tail -20 "$root/trakul.out"; exit 1; }
card=$(find "$root" -maxdepth 3 -type d -name SD0 | head -1)
for _ in $(seq 300); do
  [ -n "$(find "$card" -name '*.avi' 2>/dev/null | head -1)" ] && break
  sleep 0.1
done
sleep 3

sample() {
  for s in /proc/"$pid"/task/*/status; do
    awk '/^Name:/{n=$2} /^voluntary_ctxt_switches/{v=$2} /^nonvoluntary_ctxt_switches/{nv=$2}
         END{print FILENAME, n, v + nv, nv}' "$s" 2>/dev/null || true
  done
}
# Video chunks ("NNdc") in the card's recordings, walked from the first chunk.
frames() {
  /usr/bin/python3 - "$card" <<'PY'
import os, struct, sys
total = 0
for d, _, files in os.walk(sys.argv[1]):
    for f in files:
        if not f.endswith(".avi"):
            continue
        with open(os.path.join(d, f), "rb") as fh:
            data = fh.read()
        pos = 2048  # the first chunk; the header is always 2048 bytes
        while pos + 8 <= len(data):
            cid, n = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
            if cid == b"idx1" or pos + 8 + n > len(data):
                break
            if cid[2:] == b"dc":
                total += 1
            pos += 8 + n + (n & 1)
print(total)
PY
}
before=$(sample); f0=$(frames)
sleep "$secs"
after=$(sample); f1=$(frames)
[ -n "$after" ] || { echo "trakul ended during the window:"; tail -20 "$root/trakul.out"; exit 1; }
recorded=$((f1 - f0))
join <(echo "$before" | sort) <(echo "$after" | sort) |
  awk -v secs="$secs" -v frames="$recorded" '
    # fields: task, name, all, involuntary (before), then name, all, involuntary (after)
    {d[$2] += $6 - $3; inv[$2] += $7 - $4; n[$2]++}
    END {
      printf "%-16s %7s %10s %10s\n", "thread", "count", "switch/s", "per frame"
      for (k in d) {
        printf "%-16s %7d %10.1f %10.2f\n", k, n[k], d[k] / secs, frames ? d[k] / frames : 0 | "sort -k3 -n -r"
        if (k ~ /^sim_/) hw += d[k]; else { own += d[k]; own_inv += inv[k] }
      }
      close("sort -k3 -n -r")
      printf "\nrecorded frames: %d in %d s (%.1f/s)\n", frames, secs, frames / secs
      printf "simulated hardware (sim_*): %.1f/s\n", hw / secs
      printf "all other threads: %.1f/s, %.2f per recorded frame (%.2f of them involuntary)\n", own / secs,
             frames ? own / frames : 0, frames ? own_inv / frames : 0
    }'
