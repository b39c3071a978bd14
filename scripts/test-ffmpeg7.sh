#!/usr/bin/env bash
# Builds the library and runs the whole suite against FFmpeg 7.1, inside a Debian 13 (trixie)
# chroot made with debootstrap from Debian's archive, then builds the Debian packages there
# twice, compares them, and checks them (scripts/build-deb.sh, scripts/check-deb.sh). The chroot is kept in a cache folder and
# reused; the worktree is mounted read-only at /src and built in the chroot's /build.
#
#   scripts/test-ffmpeg7.sh [JOBS]      (default: the number of cores)
#
# Environment: MP4WRITER_TRIXIE_ROOT (default ~/.cache/mp4writer-trixie), the chroot;
# MP4WRITER_MIRROR (default http://deb.debian.org/debian).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CHROOT=${MP4WRITER_TRIXIE_ROOT:-$HOME/.cache/mp4writer-trixie}
MIRROR=${MP4WRITER_MIRROR:-http://deb.debian.org/debian}
JOBS=${1:-$(nproc)}
SUITE=trixie

log() { printf '== %s\n' "$*" >&2; }
trap 'echo "test-ffmpeg7.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# What install-deps.sh installs on Debian 12, for Debian 13.
mapfile -t packages < <("$ROOT/scripts/install-deps.sh" --list)
# The packages decide the chroot: another list makes another one.
KEY=$(printf '%s %s %s' "$SUITE" "$MIRROR" "${packages[*]}" | sha256sum | cut -c1-12)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! command -v debootstrap >/dev/null; then
  log "installing debootstrap"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends debootstrap debian-archive-keyring
fi

MOUNTED=()
unmount_all() {
  local i
  for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do $SUDO umount -l "${MOUNTED[$i]}" 2>/dev/null || true; done
  MOUNTED=()
}
trap unmount_all EXIT
mount_into() { # type-or-bind source target
  $SUDO mkdir -p "$3"
  if [ "$1" = bind ]; then $SUDO mount --bind "$2" "$3"; else $SUDO mount -t "$1" "$2" "$3"; fi
  MOUNTED+=("$3")
}

# Mounts a killed earlier run left inside a chroot folder (the worktree, /dev) must never
# be reached by a removal: they are taken down first, and rm stays on the chroot's own
# file system in any case.
mounts_under() { awk -v p="$1/" 'index($2 "/", p) == 1 { print $2 }' /proc/self/mounts | sort -r; }
remove_tree() {
  local m
  for m in $(mounts_under "$1"); do $SUDO umount -l "$m" 2>/dev/null || true; done
  if [ -n "$(mounts_under "$1")" ]; then echo "test-ffmpeg7.sh: $1 still has mounts; not removing it" >&2; exit 1; fi
  $SUDO rm -rf --one-file-system "$1"
}
for m in $(mounts_under "$CHROOT"); do $SUDO umount -l "$m" 2>/dev/null || true; done

if [ "$(cat "$CHROOT/.done" 2>/dev/null)" != "$KEY" ]; then
  log "chroot: debootstrap $SUITE into $CHROOT (once; cached afterwards)"
  # Built beside the cache folder and moved in place when complete, so an interrupted run
  # never leaves a half-made chroot that looks usable.
  partial=$CHROOT.partial
  remove_tree "$partial"
  $SUDO mkdir -p "$(dirname "$CHROOT")"
  $SUDO debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    "$SUITE" "$partial" "$MIRROR" >"$partial.log" 2>&1 || { tail -n 30 "$partial.log"; exit 1; }
  mount_into proc proc "$partial/proc"
  $SUDO cp /etc/resolv.conf "$partial/etc/resolv.conf" 2>/dev/null || true
  $SUDO chroot "$partial" env DEBIAN_FRONTEND=noninteractive apt-get update >>"$partial.log" 2>&1
  $SUDO chroot "$partial" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${packages[@]}" >>"$partial.log" 2>&1 ||
    { tail -n 30 "$partial.log"; exit 1; }
  $SUDO chroot "$partial" apt-get clean
  unmount_all
  remove_tree "$CHROOT"
  $SUDO mv "$partial" "$CHROOT"
  mv "$partial.log" "$CHROOT.log" 2>/dev/null || true
  printf '%s\n' "$KEY" | $SUDO tee "$CHROOT/.done" >/dev/null
else
  log "chroot: cached ($CHROOT)"
fi

log "FFmpeg in the chroot: $($SUDO chroot "$CHROOT" pkg-config --modversion libavcodec libavformat libavutil | paste -sd' ')"

# The worktree as it is (uncommitted edits included), read-only; the build folder stays in
# the chroot, so a second run only rebuilds what changed.
mount_into bind "$ROOT" "$CHROOT/src"
$SUDO mount -o remount,bind,ro "$CHROOT/src"
mount_into proc proc "$CHROOT/proc"
# GNU parallel's --filter-hosts asks lscpu, which reads /sys, how many CPUs a host has.
# A read-only bind: a remount of a sysfs of its own would change the machine's /sys too.
mount_into bind /sys "$CHROOT/sys"
$SUDO mount -o remount,bind,ro "$CHROOT/sys"
mount_into tmpfs tmpfs "$CHROOT/tmp"
mount_into bind /dev "$CHROOT/dev"
# The program's terminal tests open pseudo-terminals; a bind of /dev alone leaves them out.
mount_into bind /dev/pts "$CHROOT/dev/pts"

log "build and suite against FFmpeg 7.1 with -j$JOBS"
$SUDO chroot "$CHROOT" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
  sh -c "cd /src && cmake -S . -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
         cmake --build /build -j$JOBS &&
         ctest --test-dir /build --output-on-failure -j$JOBS"
log "FFmpeg 7.1: suite passed"

# The Debian packages, built here against FFmpeg 7.1 twice in two folders (the same tree
# must give the same bytes), checked by lintian, installed with apt and used (the binding,
# the program's demo, the hosts built against them), and purged again.
log "Debian packages: build twice, lintian, install and use in $SUITE"
$SUDO chroot "$CHROOT" env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 JOBS="$JOBS" \
  bash -c 'set -e
    cd / && rm -rf build-deb build-deb-again
    first=$(/src/scripts/build-deb.sh build-deb)
    again=$(/src/scripts/build-deb.sh build-deb-again)
    (cd build-deb && sha256sum *.deb) >/tmp/first.sum
    (cd build-deb-again && sha256sum *.deb) >/tmp/again.sum
    diff /tmp/first.sum /tmp/again.sum || { echo "the two builds differ" >&2; exit 1; }
    echo "reproducible: $(wc -l </tmp/first.sum) packages with the same bytes twice"
    /src/scripts/check-deb.sh $first'
log "FFmpeg 7.1: Debian packages passed"
