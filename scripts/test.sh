#!/usr/bin/env bash
# The test command: installs the Debian packages that are missing, builds, and runs the
# whole suite.
# MP4WRITER_BUILD_DIR picks another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
b=${MP4WRITER_BUILD_DIR:-build}

./scripts/install-deps.sh && cmake -S . -B "$b" && cmake --build "$b" -j"$(nproc)" && ctest --test-dir "$b" --output-on-failure -j"$(nproc)"
