#!/usr/bin/env bash
# Builds build-thread-safety/ with clang, its lock analysis (-Wthread-safety) and every
# warning an error, with the library's invariant checks on, and runs the suite there.
# Usage: scripts/test-thread-safety.sh [JOBS]   (default: the number of cores)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-thread-safety"
jobs="${1:-$(nproc)}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMP4WRITER_THREAD_SAFETY=ON -DMP4WRITER_BUILD_TESTS=ON -DMP4WRITER_BUILD_TOOLS=OFF \
  -DMP4WRITER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '^install_test$'
