#!/usr/bin/env bash
# Builds the Debian packages libmp4writer1, libmp4writer-dev, mp4writer and
# python3-mp4writer with dpkg-buildpackage and debhelper (debian/), from a copy of the
# tree in the build folder; the build flags are dpkg-buildflags' (hardening included) and
# SOURCE_DATE_EPOCH comes from debian/changelog, so the same tree builds the same bytes.
#
#   scripts/build-deb.sh [BUILD_DIR [OUT_DIR]]   (default: build-deb, and the build folder)
#
# Prints the packages' paths, one a line; then `sudo apt install ./build-deb/*.deb`
# installs them with what they need. JOBS (default: the number of cores) sets the
# build's parallelism.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m -- "${1:-$root/build-deb}")
out=$(realpath -m -- "${2:-$build}")
jobs=${JOBS:-$(nproc)}
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
upstream=${version%-*}

# The source as dpkg-buildpackage wants it: a folder of its own, here a copy of the
# project's files (never the build folders in the tree).
tree=$build/mp4writer-$upstream
rm -rf -- "$tree"
mkdir -p -- "$tree" "$out"
for entry in CMakeLists.txt LICENSE README.md bench cmake debian docs fuzz include programs python scripts src tests; do
  [ -e "$root/$entry" ] && cp -a -- "$root/$entry" "$tree/"
done
find "$tree/python" \( -name __pycache__ -o -name '*.egg-info' -o -name build \) -prune -exec rm -rf {} +

# Only the packages' paths go to standard output; the build's lines go to a log.
log=$build/dpkg-buildpackage.log
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -b -us -uc) >"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; exit 1; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
for package in libmp4writer1 libmp4writer-dev mp4writer; do
  mv -f -- "$build/${package}_${version}_$arch.deb" "$out/" 2>/dev/null || [ "$build" = "$out" ]
  echo "$out/${package}_${version}_$arch.deb"
done
mv -f -- "$build/python3-mp4writer_${version}_all.deb" "$out/" 2>/dev/null || [ "$build" = "$out" ]
echo "$out/python3-mp4writer_${version}_all.deb"
