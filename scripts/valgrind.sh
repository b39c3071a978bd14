#!/usr/bin/env bash
# Valgrind memcheck on one full PSP scenario and a cover picture: the long-run program
# writes PICTURES pictures (default 150) with sound into a PSP file, closes it and cuts
# its cover. No suppressions. Fails on any error or any byte definitely lost.
# Usage: scripts/valgrind.sh [PICTURES]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-rel"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target long_run

valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --error-exitcode=1 \
  "$build/bench/long_run" --pictures "${1:-150}" --profile psp --cover
