#!/usr/bin/env bash
# Power-on to the first recorded frame and to the first screen: the
# simulated board booted with `board-sim run` (uimain starts and configures
# trakul) RUNS times, each on a fresh board root and card.
#   first frame: the first video chunk ("00dc") in a file under Driving/
#   first screen: the first non-zero byte in the interface's frame buffer
# The card holds the user's settings (a board's every boot but its first,
# whose language question waits 10 s); FIRST=1 times first starts instead.
# Prints each run and the median; goal: both under 2 s.
#   bench/uimain/boot_time.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd) runs=${2:-5}
if [ -z "${BOOT_BENCH_IN_NS:-}" ]; then
  ns=(unshare --ipc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
  BOOT_BENCH_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi
sim=$build/board/sim/board-sim
app=$(mktemp -d /tmp/boot_bench_app.XXXXXX)
cmake --install "$build" --prefix "$app" >/dev/null
# The settings a first boot writes, taken from one warm-up boot.
settings=$(mktemp -d /tmp/boot_bench_cfg.XXXXXX)
trap 'rm -rf "$app" "$settings"' EXIT
if [ -z "${FIRST:-}" ]; then
  root=$(mktemp -d /tmp/boot_bench.XXXXXX)
  cp -a "$app" "$root/app"
  "$sim" prepare "$root" --cameras 2 >/dev/null
  "$sim" run "$root" >"$root/board.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -aq "Creator ... Complete" "$root/board.log" && break; sleep 0.05; done
  cp "$root/mnt/SD0/Configs/sysenv.cfg" "$settings/" || { echo "no settings from the warm-up boot"; exit 1; }
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$root"
fi
frames=() screens=()
for run in $(seq "$runs"); do
  root=$(mktemp -d /tmp/boot_bench.XXXXXX)
  cp -a "$app" "$root/app"
  "$sim" prepare "$root" --cameras 2 >/dev/null
  [ -z "${FIRST:-}" ] && cp "$settings/sysenv.cfg" "$root/mnt/SD0/Configs/"
  t0=$(date +%s%N)
  "$sim" run "$root" >"$root/board.log" 2>&1 &
  pid=$!
  # Polls every 5 ms; the figures carry that much uncertainty.
  read -r frame screen < <(python3 - "$root" "$t0" <<'PY'
import glob, os, sys, time
root, t0 = sys.argv[1], int(sys.argv[2])
frame = screen = None
deadline = time.time() + 30
while (frame is None or screen is None) and time.time() < deadline:
    now = (time.time_ns() - t0) / 1e6
    if screen is None:
        try:
            with open(os.path.join(root, "dev/fb0"), "rb") as f:
                if any(f.read()):
                    screen = now
        except OSError:
            pass
    if frame is None:
        for p in glob.glob(os.path.join(root, "mnt/SD0/Driving/*.avi")):
            try:
                with open(p, "rb") as f:
                    if b"00dc" in f.read()[2048:]:
                        frame = now
            except OSError:
                pass
    time.sleep(0.005)
print(f"{frame if frame is not None else -1:.0f} {screen if screen is not None else -1:.0f}")
PY
)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "run $run: first frame on the card ${frame} ms, first screen ${screen} ms"
  frames+=("$frame") screens+=("$screen")
  rm -rf "$root"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
echo "median over $runs boots: first frame $(median "${frames[@]}") ms, first screen $(median "${screens[@]}") ms (goal < 2000 ms each)"
