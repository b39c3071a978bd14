#!/usr/bin/env bash
# Builds the Debian package mp4writer_<version>_<arch>.deb: a Release build for /usr
# without the tests and benchmarks, packaged by CPack, its dependencies read off the
# binaries by dpkg-shlibdeps (dpkg-dev).
#
#   scripts/build-deb.sh [BUILD_DIR [OUT_DIR]]   (default: build-deb, and the build folder)
#
# Then `sudo apt install ./mp4writer_*.deb` installs it with what it needs.
# JOBS (default: the number of cores) sets the build's parallelism.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-deb}
out=${2:-$build}
jobs=${JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DMP4WRITER_BUILD_TESTS=OFF -DMP4WRITER_BUILD_BENCH=OFF -DMP4WRITER_BUILD_TOOLS=ON >/dev/null
# Only the path of the package goes to standard output; the build's lines go to a log.
cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || { tail -n 40 "$build/build.log" >&2; exit 1; }
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$build/cpack.log" 2>&1) || { tail -n 40 "$build/cpack.log" >&2; exit 1; }
# CPack leaves its staging tree beside the package.
rm -rf "$out/_CPack_Packages"
deb=$(ls -t "$out"/mp4writer_*.deb | head -n1)
echo "$deb"
