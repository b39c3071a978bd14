#!/usr/bin/env bash
# The long run: 100 000 pictures at 176x144 with sound (narrowband 3GP, H.263 and
# AMR-NB by default) through the optimised build of the shared library in build-rel/.
# Usage: scripts/long-run.sh [PICTURES] [PROFILE]   PROFILE: narrowband, generic, psp or ts
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-rel"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target long_run
"$build/bench/long_run" --pictures "${1:-100000}" --profile "${2:-narrowband}"
