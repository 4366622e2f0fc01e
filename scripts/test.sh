#!/usr/bin/env bash
# Install what is missing, build (normal and sanitizer builds) and run every test.
# Tests run in a private System V IPC namespace so they never touch the host's queues.
source "$(dirname "$0")/common.sh"
WITH_KERNEL_HEADERS=1 install_packages
# The recorder's includes run only down its layers.
python3 "$TOP/scripts/check_layers.py" "$TOP"
build build RelWithDebInfo
build build-asan Sanitize
[ -x "$TOP/drivers/mux/kbuild-check.sh" ] && "$TOP/drivers/mux/kbuild-check.sh"

ns=(unshare --ipc)
[ "$(id -u)" -ne 0 ] && ns=(unshare --user --map-root-user --ipc)
for dir in build build-asan; do
  echo "=== tests: $dir"
  "${ns[@]}" ctest --test-dir "$TOP/$dir" --output-on-failure -j "$JOBS" --timeout 300
done

# ThreadSanitizer over the threaded modules' tests, clean: suppressions
# named and explained in tests/tsan.supp; tests/tsan_known.txt keeps out
# the tests whose reported fault is not mended yet.
echo "=== tests: build-tsan"
build_clang build-tsan Tsan all
known=$(grep -v -E '^\s*(#|$)' "$TOP/tests/tsan_known.txt" | awk '{print $1}' | paste -sd'|')
echo "kept out until mended: $known"
TSAN_OPTIONS="suppressions=$TOP/tests/tsan.supp second_deadlock_stack=1" "${ns[@]}" \
  ctest --test-dir "$TOP/build-tsan" --output-on-failure -j "$JOBS" --timeout 300 \
  -R '^(record|event|media|storage|mux|framework|msgq|recorder|car|playback)\.' ${known:+-E "$known"}

# Fuzzing: each target for a bounded time over its seeds (tests/fuzz/).
echo "=== fuzz: build-fuzz"
build_clang build-fuzz Fuzz fuzz_targets
"${ns[@]}" "$TOP/tests/fuzz/run_fuzz.sh" "$TOP/build-fuzz" "${FUZZ_SECONDS:-25}"
echo "all tests passed"
