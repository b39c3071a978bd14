#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Only what is missing is installed: with everything there it needs neither root nor
# the network.
# --list prints the build's packages, one a line, and installs nothing (the FFmpeg 7.1
# chroot takes the same list). --extra adds the sanitizer, fuzzing and benchmark tools.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libavfilter-dev
  libopencore-amrnb-dev
  googletest libgtest-dev libgmock-dev
  ffmpeg
  python3 python3-numpy python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
  dpkg-dev file
  debhelper dh-python lintian
  parallel rsync
)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
# What makes the installed program's bash completion work, and the Python binding's fast
# RGB conversion (without it swscale converts, and the tests of libyuv are skipped).
packages+=(bash-completion libyuv0)
if [ "${1:-}" = "--extra" ]; then
  # Tools for sanitizer and fuzzing builds and for the benchmarks.
  packages+=(clang libclang-rt-14-dev valgrind hyperfine ffmpegthumbnailer time bc python3-opencv)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [ "${status:0:2}" = "ii" ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Waits up to 10 minutes for another package manager to let go of the lock.
lock=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock[@]}" update
$SUDO apt-get "${lock[@]}" install -y --no-install-recommends "${missing[@]}"
