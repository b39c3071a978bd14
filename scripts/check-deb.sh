#!/usr/bin/env bash
# Installs a built mp4writer .deb with apt (which brings in what it depends on), then,
# against the installed files only, runs `mp4writer demo` and builds the README's host
# example with pkg-config and with find_package, runs it and checks its file. The
# package is removed again at the end, so the system is left as it was.
#
#   scripts/check-deb.sh PATH/mp4writer_VERSION_ARCH.deb     (as root, or with sudo)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$deb" ] || { echo "check-deb.sh: no package at $1" >&2; exit 1; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
fail() { echo "check-deb.sh: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' mp4writer 2>/dev/null | grep -q 'install ok installed'; then
  fail "mp4writer is installed already; remove it first, this check installs and removes its own"
fi
work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y mp4writer >/dev/null 2>&1 || true
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { tail -n 20 "$work/apt.log"; fail "apt could not install $deb"; }

for f in /usr/bin/mp4writer /usr/include/mp4writer.h /usr/share/man/man1/mp4writer.1 \
         /usr/share/bash-completion/completions/mp4writer; do
  [ -s "$f" ] || fail "$f is not installed"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for f in libmp4writer.so.1 libmp4writer.so pkgconfig/mp4writer.pc cmake/mp4writer/mp4writerConfig.cmake; do
  [ -e "/usr/lib/$multiarch/$f" ] || fail "/usr/lib/$multiarch/$f is not installed"
done

checked=""
# The program, from PATH, with the library the dynamic linker finds.
(cd "$work" && mp4writer demo -y >"$work/demo.log" 2>&1) || { cat "$work/demo.log"; fail "mp4writer demo failed"; }
for f in psp.mp4 narrowband.3gp cover.jpg; do
  [ -s "$work/demo-output/$f" ] || fail "mp4writer demo did not write $f"
done
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/demo-output/psp.mp4" | paste -sd' ')" = "mpeg4 aac" ] ||
  fail "the demo's psp.mp4 is not MPEG-4 + AAC"

# The program loads libavfilter only for sources that need it, so dpkg-shlibdeps cannot
# see it: the package must name it, and the installed one must load and work.
dpkg-deb -f "$deb" Depends | grep -q 'libavfilter[0-9]' || fail "the package does not depend on libavfilter"
(cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld-plain" mp4writer encode -q demo-output/psp.mp4 plain.mp4) ||
  fail "mp4writer encode of the demo's file failed"
! cat "$work"/ld-plain.* | grep -q 'file=libavfilter' || fail "a plain encode loaded libavfilter"
(cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld-deint" mp4writer encode -q --deinterlace on demo-output/psp.mp4 deint.mp4 2>"$work/deint.log") ||
  { cat "$work/deint.log"; fail "mp4writer encode --deinterlace on failed"; }
cat "$work"/ld-deint.* | grep -q 'file=libavfilter' || fail "--deinterlace on did not load libavfilter"
[ -s "$work/deint.mp4" ] || fail "--deinterlace on wrote no file"

# A host built with nothing but what the package installed.
unset PKG_CONFIG_PATH
cc -std=c99 -Wall -Wextra -Werror -o "$work/host" "$root/docs/host_example.c" $(pkg-config --cflags --libs mp4writer)
(cd "$work" && ./host) || fail "the pkg-config host failed"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/hello.mp4" | paste -sd' ')" = "mpeg4 aac" ] ||
  fail "the pkg-config host's hello.mp4 is not MPEG-4 + AAC"

mkdir -p "$work/cmake-host"
cat >"$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(mp4writer 1 REQUIRED)
add_executable(host "$root/docs/host_example.c")
target_link_libraries(host PRIVATE mp4writer::mp4writer)
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" >/dev/null && cmake --build "$work/cmake-host/build" >/dev/null ||
  fail "the find_package host does not build"
(cd "$work" && rm hello.mp4 && ./cmake-host/build/host && [ -s hello.mp4 ]) || fail "the find_package host did not write hello.mp4"
# The Python binding finds the installed library by itself.
python=/usr/bin/python3
if "$python" -c 'import numpy' 2>/dev/null; then
  (cd "$work" && env -u MP4WRITER_LIBRARY PYTHONPATH="$root/python/src" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import numpy as np, mp4writer
with mp4writer.Writer("python.mp4", 64, 48, fps=10, profile="generic", audio=None) as out:
    out.write(np.zeros((72, 64), np.uint8))
print(mp4writer.load_library()._name)' >"$work/python.log") || fail "the Python binding did not find the installed library"
  grep -q '^libmp4writer\.so\.1$' "$work/python.log" || fail "the Python binding loaded $(cat "$work/python.log")"
  [ -s "$work/python.mp4" ] || fail "the Python binding wrote no file"
  checked="$checked, Python binding"
fi
echo "check-deb.sh: $(basename "$deb") installs and works (demo, pkg-config and CMake hosts$checked)"
