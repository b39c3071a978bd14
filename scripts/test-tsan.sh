#!/usr/bin/env bash
# Builds build-tsan/ with ThreadSanitizer and runs the concurrency test and the test of
# the encoder threads; any race report fails the run. FFmpeg comes uninstrumented from the system, so races inside
# it are invisible here; those it reports through our calls stop the run like ours.
# Usage: scripts/test-tsan.sh [JOBS]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-tsan"
jobs="${1:-$(nproc)}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_TSAN=ON \
  -DMP4WRITER_BUILD_TOOLS=OFF -DMP4WRITER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target concurrency_test threading_test library_threads_test mp4writer

# No suppressions: the run is clean without any.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
"$build/tests/concurrency_test" --gtest_repeat=3
"$build/tests/threading_test"
"$build/tests/library_threads_test"
