#!/usr/bin/env bash
# A drive on the simulated board, in real time: trakul with the simulated
# cameras and encoder (1080p + 720p), configured as uimain does; the event
# key at 30 s; recording stopped and the board powered off after 3.5 min.
# Prints what the user interface received, every recording with its
# ffprobe/ffmpeg verdict and FSH times, and trakul's CPU.
#   bench/record/board_drive.sh BUILD_DIR [SECONDS] [KEY_AT]
set -euo pipefail
build=$(cd "$1" && pwd) seconds=${2:-210} key_at=${3:-30}
if [ -z "${DRIVE_IN_NS:-}" ]; then
  DRIVE_IN_NS=1 exec unshare --ipc "$0" "$@"
fi
sim=$build/board/sim/board-sim
root=$(mktemp -d /tmp/board_drive.XXXXXX)
cmake --install "$build" --prefix "$root/app" >/dev/null
"$sim" prepare "$root" --cameras 2 >/dev/null
"$sim" run "$root" --recorder-only >"$root/trakul.log" 2>&1 &
launcher=$!
"$sim" configure "$root" --cameras 2 >/dev/null
for _ in $(seq 100); do pid=$(pgrep -n -x trakul || true); [ -n "$pid" ] && break; sleep 0.1; done
[ -n "$pid" ] || { echo "trakul did not start"; tail -20 "$root/trakul.log"; exit 1; }
clk=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' /proc/$pid/stat; }
sleep 5
c0=$(cpu) t0=$(date +%s.%N)
sleep $((key_at - 5))
key_ms=$(date +%s%3N)
"$sim" send 2020
sleep $((seconds - key_at))
c1=$(cpu) t1=$(date +%s.%N)
"$sim" send 2004
sleep 6
"$sim" send 201
wait $launcher || true

echo "== user interface mailbox (oldest first)"
perl -e 'use IPC::SysV qw(IPC_NOWAIT); my $id = msgget(4753, 0666) // die; my @c; my $b;
         while (msgrcv($id, $b, 76, 2000, IPC_NOWAIT)) { my (undef, $c) = unpack("l! l", $b); push @c, $c }
         print "@c\n"'
echo "== recordings"
for f in "$root"/mnt/SD0/Driving/* "$root"/mnt/SD0/Event/*; do
  [ -f "$f" ] || continue
  p=$(ffprobe -v error "$f" 2>&1 | wc -l); x=0
  ffmpeg -v error -xerror -i "$f" -f null - >/dev/null 2>&1 || x=$?
  ffmpeg -v error -y -i "$f" -map 0:d:0 -c copy -f data "$root/fsh.bin" 2>/dev/null
  times=$(perl -e 'local $/; open F, $ARGV[0]; my $d = <F>; my @t;
                   for (my $o = 0; $o + 72 <= length $d; $o += 72) {
                     my ($sc, $s, $ms) = unpack("V x8 V x10 v", substr($d, $o, 28));
                     last if $sc != 0x1ff; push @t, $s * 1000 + $ms }
                   printf "%d frames %.1f s, first %.3f", scalar @t, ($t[-1] - $t[0]) / 1000, $t[0] / 1000' "$root/fsh.bin")
  echo "$(basename "$f"): ffprobe lines $p, ffmpeg -xerror status $x, $times"
done
echo "key at $(echo "scale=3; $key_ms / 1000" | bc)"
echo "== trakul CPU over $(echo "$t1 - $t0" | bc) s: $(echo "scale=1; ($c1 - $c0) * 100 / $clk / ($t1 - $t0)" | bc) % of one core"
echo "(board root kept: $root)"
