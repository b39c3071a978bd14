#!/usr/bin/env bash
# Checks the four built packages (scripts/build-deb.sh): lintian --pedantic finds no error
# or warning; with apt (which brings in what they depend on), libmp4writer1 and
# python3-mp4writer alone let `import mp4writer` write a file; then with all four,
# `mp4writer demo` runs and the README's host example builds with pkg-config and with
# find_package against libmp4writer-dev, runs and writes its file. Purging them leaves
# no file behind, so the system is left as it was.
#
#   scripts/check-deb.sh PACKAGE.deb...     (as root, or with sudo)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
fail() { echo "check-deb.sh: $*" >&2; exit 1; }
[ $# -gt 0 ] || fail "usage: check-deb.sh PACKAGE.deb..."
declare -A deb=()
for given in "$@"; do
  [ -f "$given" ] || fail "no package at $given"
  path=$(cd "$(dirname "$given")" && pwd)/$(basename "$given")
  deb[$(dpkg-deb -f "$path" Package)]=$path
done
packages=(libmp4writer1 libmp4writer-dev mp4writer python3-mp4writer)
for package in "${packages[@]}"; do
  [ -n "${deb[$package]:-}" ] || fail "no $package among the packages given"
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep >/dev/null 'install ok installed'; then
    fail "$package is installed already; remove it first, this check installs and removes its own"
  fi
done

work=$(mktemp -d)
# The packages, and whatever apt brought in for them that was not there before.
installedPackages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
packagesBefore=$(installedPackages)
purge() {
  local brought
  brought=$(comm -13 <(printf '%s\n' "$packagesBefore") <(installedPackages))
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y "${packages[@]}" $brought \
    >>"$work/apt.log" 2>&1
}
cleanup() {
  purge || true
  rm -rf "$work"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
install() {
  local list=() package
  for package in "$@"; do list+=("${deb[$package]}"); done
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${list[@]}" >>"$work/apt.log" 2>&1 ||
    { tail -n 20 "$work/apt.log"; fail "apt could not install $*"; }
}
# What is on the system before: after the purge it must be the same.
snapshot() { find /usr /etc /opt /var/lib -xdev \( -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache \) -prune -o -print 2>/dev/null | sort; }

checked=""
if command -v lintian >/dev/null; then
  # As root lintian says it had rather not be; the tags are what counts.
  lintian --pedantic --fail-on error,warning "${deb[@]}" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian finds errors or warnings"; }
  grep -v '^running with root privileges' "$work/lintian.log" || true
  checked="lintian --pedantic clean, "
fi

# Every package's copyright is machine-readable and names the LGPL and Debian's GPL FFmpeg.
for package in "${packages[@]}"; do
  dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -xO "./usr/share/doc/$package/copyright" >"$work/copyright" ||
    fail "$package has no /usr/share/doc/$package/copyright"
  head -n1 "$work/copyright" | grep >/dev/null '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
    grep -q '^License: LGPL-2.1+' "$work/copyright" && grep -q 'enable-gpl' "$work/copyright" ||
    fail "$package's copyright is not the machine-readable one with the LGPL and the FFmpeg note"
  dpkg-deb -c "${deb[$package]}" | grep >/dev/null "usr/share/doc/$package/changelog.Debian.gz" || fail "$package has no changelog.Debian.gz"
  case $(dpkg-deb -f "${deb[$package]}" Version) in *-[0-9]*) ;; *) fail "$package's version has no Debian revision" ;; esac
done
[ "$(dpkg-deb -f "${deb[libmp4writer1]}" Section)" = libs ] || fail "libmp4writer1 is not in Section libs"
[ "$(dpkg-deb -f "${deb[libmp4writer1]}" Multi-Arch)" = same ] || fail "libmp4writer1 is not Multi-Arch: same"
dpkg-deb -e "${deb[libmp4writer1]}" "$work/control"
[ -f "$work/control/symbols" ] && grep -q '^activate-noawait ldconfig' "$work/control/triggers" ||
  fail "libmp4writer1 has no symbols file or no ldconfig trigger"
for script in preinst postinst prerm postrm; do [ ! -e "$work/control/$script" ] || fail "libmp4writer1 has a $script"; done
dpkg-deb -f "${deb[libmp4writer-dev]}" Depends | grep -F >/dev/null "libmp4writer1 (= $(dpkg-deb -f "${deb[libmp4writer1]}" Version))" ||
  fail "libmp4writer-dev does not depend on exactly its libmp4writer1"
dpkg-deb -f "${deb[mp4writer]}" Suggests | grep >/dev/null 'parallel' || fail "mp4writer does not suggest parallel"
dpkg-deb -f "${deb[python3-mp4writer]}" Depends | grep >/dev/null 'libmp4writer1' && dpkg-deb -f "${deb[python3-mp4writer]}" Depends | grep >/dev/null 'python3-numpy' ||
  fail "python3-mp4writer does not depend on libmp4writer1 and python3-numpy"
# The program loads libavfilter only for sources that need it, so dpkg-shlibdeps cannot
# see it: the package must name it.
dpkg-deb -f "${deb[mp4writer]}" Depends | grep >/dev/null 'libavfilter[0-9]' || fail "mp4writer does not depend on libavfilter"

before=$(snapshot)

# The binding with the library alone: no development files, no program.
install libmp4writer1 python3-mp4writer
python=/usr/bin/python3
(cd "$work" && env -u MP4WRITER_LIBRARY -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import numpy as np, mp4writer
with mp4writer.Writer("python.mp4", 64, 48, fps=10, profile="generic", audio=None) as out:
    out.write(np.zeros((72, 64), np.uint8))
print(mp4writer.__file__)
print(mp4writer.load_library()._name)' >"$work/python.log") || fail "import mp4writer did not write a file"
grep -q '^/usr/lib/python3/dist-packages/mp4writer/' "$work/python.log" || fail "Python imported $(head -n1 "$work/python.log")"
grep -q '^libmp4writer\.so\.1$' "$work/python.log" || fail "the binding loaded $(tail -n1 "$work/python.log")"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/python.mp4")" = mpeg4 ] ||
  fail "the binding's python.mp4 is not MPEG-4"

install libmp4writer-dev mp4writer
for f in /usr/bin/mp4writer /usr/bin/mp4writer-batch /usr/include/mp4writer.h /usr/share/man/man1/mp4writer.1.gz \
         /usr/share/man/man1/mp4writer-batch.1.gz /usr/share/bash-completion/completions/mp4writer; do
  [ -s "$f" ] || fail "$f is not installed"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for f in libmp4writer.so.1 libmp4writer.so pkgconfig/mp4writer.pc cmake/mp4writer/mp4writerConfig.cmake; do
  [ -e "/usr/lib/$multiarch/$f" ] || fail "/usr/lib/$multiarch/$f is not installed"
done
for f in /usr/bin/mp4writer "/usr/lib/$multiarch/libmp4writer.so.1"; do
  ! readelf -d "$f" | grep -E >/dev/null 'R(UN)?PATH' || fail "$f has a RUNPATH"
  readelf -d "$f" | grep >/dev/null 'BIND_NOW' || fail "$f is not linked with -z now"
done
readelf --dyn-syms -W /usr/bin/mp4writer | grep >/dev/null '__[a-z]*_chk' || fail "the program is built without _FORTIFY_SOURCE"
readelf --dyn-syms -W /usr/bin/mp4writer | grep >/dev/null '__stack_chk_fail' || fail "the program is built without the stack protector"

# The program, from PATH, with the library the dynamic linker finds.
(cd "$work" && mp4writer demo -y >"$work/demo.log" 2>&1) || { cat "$work/demo.log"; fail "mp4writer demo failed"; }
for f in psp.mp4 narrowband.3gp cover.jpg; do
  [ -s "$work/demo-output/$f" ] || fail "mp4writer demo did not write $f"
done
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/demo-output/psp.mp4" | paste -sd' ')" = "mpeg4 aac" ] ||
  fail "the demo's psp.mp4 is not MPEG-4 + AAC"
(cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld-plain" mp4writer encode -q demo-output/psp.mp4 plain.mp4) ||
  fail "mp4writer encode of the demo's file failed"
! cat "$work"/ld-plain.* | grep >/dev/null 'file=libavfilter' || fail "a plain encode loaded libavfilter"
(cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld-deint" mp4writer encode -q --deinterlace on demo-output/psp.mp4 deint.mp4 2>"$work/deint.log") ||
  { cat "$work/deint.log"; fail "mp4writer encode --deinterlace on failed"; }
cat "$work"/ld-deint.* | grep >/dev/null 'file=libavfilter' || fail "--deinterlace on did not load libavfilter"
[ -s "$work/deint.mp4" ] || fail "--deinterlace on wrote no file"
(cd "$work" && mp4writer check demo-output/psp.mp4 plain.mp4 >/dev/null) || fail "mp4writer check fails on a whole file"

# A host built with nothing but what the packages installed.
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

# Purged, nothing of them is left.
purge || { tail -n 20 "$work/apt.log"; fail "apt could not purge the packages"; }
left=$(diff <(printf '%s\n' "$before") <(snapshot) | grep '^[<>]' || true)
[ -z "$left" ] || fail "the purge left the system changed:
$left"
echo "check-deb.sh: ${checked}the four packages install and work (Python with libmp4writer1 alone, demo, pkg-config and CMake hosts) and purge leaves nothing"
