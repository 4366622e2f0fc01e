#!/usr/bin/env bash
# usage: layers_test.sh PYTHON TOP
# Runs the layer check on the tree, then on copies of recorder/ with one
# planted include each; every case names its expected exit status and, for
# a refusal, the file the check must name.
set -euo pipefail
py=$1 top=$2
check="$top/scripts/check_layers.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

"$py" "$check" "$top" || { echo "FAIL: the tree itself breaks the layer order"; exit 1; }

# file|line to add|expected status|text the report must hold
cases=(
  'core/tick.cpp|#include "system/app.h"|1|recorder/core/tick.cpp'
  'hal/plume/hal_audio.cpp|#include "record/record_manager.h"|1|a higher layer than hal'
  'encoder/data_queue.cpp|#include "disk/disk_zelt.h"|1|recorder/encoder/data_queue.cpp'
  'disk/disk_zelt.cpp|#include "../record/record_manager.h"|1|a higher layer than disk'
  'record/record_rules.cpp|#include "event/event_manager.h"|1|recorder/record/record_rules.cpp'
  'system/system.cpp|#include "system/app.h"|1|a higher layer than system/system'
  'hal/plume/hal_mux.h|#include "container/aviio.h"|1|a sibling layer than hal'
  'record/record_manager.h|#include "playback/playback_manager.h"|1|a sibling layer than record'
  'newfolder/thing.cpp|#include "core/tick.h"|1|recorder/newfolder/thing.cpp: in no layer'
  'event/event_gps.cpp|#include "record/record_manager.h"|0|'
  'system/app.cpp|#include "system/system.h"|0|'
  'container/aviio.cpp|#include "board.h"|0|'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line want text <<<"$c"
  rm -rf "$work/t" && mkdir -p "$work/t" && cp -r "$top/recorder" "$work/t/recorder"
  mkdir -p "$(dirname "$work/t/recorder/$file")"
  printf '%s\n' "$line" >>"$work/t/recorder/$file"
  set +e
  out=$("$py" "$check" "$work/t" 2>&1)
  got=$?
  set -e
  if [ "$got" != "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAIL: $file + $line: status $got (want $want)"
    echo "$out"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "all layer cases pass"
exit "$failed"
