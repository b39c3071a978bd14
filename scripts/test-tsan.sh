#!/usr/bin/env bash
# Builds build-tsan/ with ThreadSanitizer and runs every test program that writes files
# through the library, each as one process (the thread counts some tests compare are
# taken with ThreadSanitizer's own thread running), JOBS of them at a time, and the
# concurrency test twice more; any race report fails the run. FFmpeg comes
# uninstrumented from the system, so races inside it are invisible here; those it
# reports through our calls stop the run like ours. The program's tests are left out:
# its decoders run FFmpeg's frame threads, whose hand-overs the uninstrumented FFmpeg
# hides from ThreadSanitizer.
# Usage: scripts/test-tsan.sh [JOBS]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-tsan"
jobs="${1:-$(nproc)}"
programs=(output_lifecycle_test video_path_test audio_path_test picture_path_test cover_test
          api_sequence_test concurrency_test faults_test hardening_test threading_test
          losses_test library_threads_test recovery_test alloc_sweep_test)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_TSAN=ON \
  -DMP4WRITER_BUILD_TESTS=ON -DMP4WRITER_BUILD_TOOLS=OFF -DMP4WRITER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target mp4writer "${programs[@]}"

# No suppressions: the run is clean without any. halt_on_error: the first report ends
# the program with a failure. die_after_fork=0: the tests that fork a child may do so
# while an earlier test's encoder threads are still on their way out, and the child
# starts threads of its own.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:die_after_fork=0"
logs="$build/tsan-logs"
rm -rf "$logs" && mkdir -p "$logs"
run() {
    if "$build/tests/$1" --gtest_brief=1 >"$logs/$1.log" 2>&1; then
        echo "passed: $1"
    else
        echo "FAILED: $1 (log: $logs/$1.log)"
        tail -n 40 "$logs/$1.log"
        return 1
    fi
}
export -f run
export build logs
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run {}'
# The hand-over between the host and the encoder threads, under other timings.
"$build/tests/concurrency_test" --gtest_repeat=2 --gtest_brief=1 >"$logs/concurrency_repeat.log" 2>&1 ||
  { tail -n 40 "$logs/concurrency_repeat.log"; exit 1; }
echo "passed: concurrency_test, twice more"
