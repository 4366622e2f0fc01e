#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its seeds, side by side.
#   tests/fuzz/run_fuzz.sh FUZZ_BUILD_DIR [SECONDS]
# A target that finds something leaves the input in
# FUZZ_BUILD_DIR/fuzz-findings/<target>/ and the run fails; the log says
# how to replay it.
set -uo pipefail
build=$(cd "$1" && pwd) seconds=${2:-25}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/tests/fuzz
findings=$build/fuzz-findings
rm -rf "$findings"
# target:seed folders (joined by +)[:dictionary in dict/]
targets="fuzz_avi_read:avi:avi fuzz_avi_rebuild:avi:avi fuzz_playback:avi+playback:avi
         fuzz_devinfo:devinfo:ini fuzz_config:config fuzz_frame_ring:frame_ring fuzz_dialog:dialog:xml
         fuzz_nmea:nmea:nmea"
# Properties whose faults are known and not mended yet; each name goes
# when its fix lands:
export FUZZ_KNOWN=${FUZZ_KNOWN-}
export LSAN_OPTIONS=suppressions=$here/lsan.supp

pids=()
for t in $targets; do
  IFS=: read -r name folders dict <<<"$t"
  seeds=() opts=()
  IFS=+ read -ra dirs <<<"$folders"
  for d in "${dirs[@]}"; do seeds+=("$here/corpus/$d"); done
  [ -n "$dict" ] && opts+=(-dict="$here/dict/$dict.dict")
  [ -x "$bin/$name" ] || { echo "missing $bin/$name"; exit 1; }
  mkdir -p "$findings/$name/corpus"
  "$bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${opts[@]}" \
    -artifact_prefix="$findings/$name/" "$findings/$name/corpus" "${seeds[@]}" >"$findings/$name/log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
for p in "${pids[@]}"; do
  pid=${p%%:*} name=${p#*:}
  if wait "$pid"; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$findings/$name/log" | awk '{print $2}') runs, nothing found"
  else
    failed=1
    echo "fuzz $name: FOUND SOMETHING"
    grep -E -A30 'ERROR|property broken|==ERROR' "$findings/$name/log" | head -60
    for a in "$findings/$name"/{crash,leak,timeout,oom}-*; do
      [ -e "$a" ] && echo "  replay: FUZZ_KNOWN=$FUZZ_KNOWN $bin/$name $a"
    done
  fi
done
exit $failed
