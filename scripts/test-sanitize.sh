#!/usr/bin/env bash
# Builds the library and the tests with AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer in build-asan/ and runs the whole suite; any report fails the run.
# Usage: scripts/test-sanitize.sh [JOBS]   (default: the number of cores)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-asan"
jobs="${1:-$(nproc)}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_SANITIZE=ON \
  -DMP4WRITER_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

# halt_on_error/abort_on_error: the first report ends the test program, so ctest sees
# a failure. detect_leaks: LeakSanitizer runs at every test program's exit.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="report_objects=1"

# install_test builds an uninstrumented host against the installed library, and an
# ASan library cannot be loaded into such a host; the normal build runs it.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '^install_test$'
