#!/usr/bin/env bash
# Cross-builds mp4writer.dll for 64-bit Windows with mingw-w64, runs the test suite under
# wine and assembles dist/windows/. Dependencies (FFmpeg, opencore-amr, GoogleTest) are built
# from Debian's sources into a cache folder and reused while their sources and flags stay the same.
#
#   scripts/build-windows.sh          everything
#   scripts/build-windows.sh deps     only install packages and build the cached dependencies
#
# Environment: MP4WRITER_CACHE (default ~/.cache/mp4writer-windows), JOBS (default nproc),
# MP4WRITER_SKIP_TESTS=1 to stop after building and assembling dist/windows/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${MP4WRITER_CACHE:-$HOME/.cache/mp4writer-windows}
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build-windows
DIST=$ROOT/dist/windows
HOST=x86_64-w64-mingw32
WINE64=/usr/lib/wine/wine64
WHAT=${1:-all}

log() { printf '== %s\n' "$*" >&2; }
trap 'echo "build-windows.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
key_of() { printf '%s' "$*" | sha256sum | cut -c1-12; }

# --- Debian packages -----------------------------------------------------------------------
packages=(
  mingw-w64 wine wine64 nasm libz-mingw-w64-dev cmake pkg-config make xz-utils
  googletest ffmpeg ca-certificates
)
install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then log "packages: all present"; return; fi
  log "packages: installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${packages[@]}"
}

# --- Debian source packages, through a private deb-src list ---------------------------------
# The machine's own lists stay untouched: an update on a deb-src-only list would drop them.
fetch_sources() {
  mkdir -p "$CACHE/apt/lists/partial" "$CACHE/src"
  if [ -z "${MP4WRITER_REFRESH_SOURCES:-}" ] &&
     compgen -G "$CACHE/src/ffmpeg_*.orig.tar.*" >/dev/null &&
     compgen -G "$CACHE/src/opencore-amr_*.orig.tar.*" >/dev/null; then
    log "sources: cached"
    return
  fi
  local suite
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$CACHE/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $suite-security main
EOF
  local opts=(-o "Dir::Etc::sourcelist=$CACHE/apt/sources.list" -o "Dir::Etc::sourceparts=-"
              -o "Dir::State::Lists=$CACHE/apt/lists" -o "APT::Sandbox::User=root")
  log "sources: fetching ffmpeg and opencore-amr"
  apt-get "${opts[@]}" update
  (cd "$CACHE/src" && rm -f ffmpeg_* opencore-amr_* &&
     apt-get "${opts[@]}" source --download-only ffmpeg opencore-amr)
}

# The newest tarball matching a pattern (versions move, so never a fixed name).
tarball() { ls "$CACHE"/src/$1 | grep -v '\.asc$' | sort -V | tail -n1; }

# Drops the cache's other builds of one dependency, once a new one is complete.
prune() { # keep-folder
  local f
  for f in "${1%-*}"-*; do
    if [ "$f" != "$1" ] && [ -d "$f" ]; then rm -rf "$f"; fi
  done
}

extract() { # tarball destination
  rm -rf "$2" && mkdir -p "$2"
  tar -xf "$1" -C "$2" --strip-components=1
}

# --- zlib: a folder with only the static library, so nothing links zlib1.dll ----------------
prepare_zlib() {
  ZLIB_DIR=$CACHE/zlib-static
  mkdir -p "$ZLIB_DIR"
  ln -sf "/usr/$HOST/lib/libz.a" "$ZLIB_DIR/libz.a"
}

# --- opencore-amr (static) ------------------------------------------------------------------
build_opencore() {
  local tb flags key
  tb=$(tarball 'opencore-amr_*.orig.tar.*')
  flags="--host=$HOST --enable-static --disable-shared --disable-dependency-tracking CFLAGS=-O2 CXXFLAGS=-O2 CC=$HOST-gcc-posix CXX=$HOST-g++-posix"
  key=$(key_of "$(basename "$tb") $flags")
  OPENCORE_PREFIX=$CACHE/opencore-amr-$key
  if [ -f "$OPENCORE_PREFIX/.done" ]; then log "opencore-amr: cached ($OPENCORE_PREFIX)"; return; fi
  log "opencore-amr: building $(basename "$tb")"
  local work=$CACHE/work/opencore-amr
  extract "$tb" "$work"
  rm -rf "$OPENCORE_PREFIX"
  # shellcheck disable=SC2086
  (cd "$work" && ./configure --prefix="$OPENCORE_PREFIX" $flags >configure.log &&
     make -j"$JOBS" >make.log && make install >install.log)
  cp "$work"/LICENSE "$OPENCORE_PREFIX/"
  touch "$OPENCORE_PREFIX/.done"
  prune "$OPENCORE_PREFIX"
  rm -rf "$work"
}

# --- FFmpeg (static, only what the library and its tests use) -------------------------------
ffmpeg_flags() {
  local f=(
    --target-os=mingw32 --arch=x86_64 --cross-prefix=$HOST- --enable-cross-compile
    --pkg-config=pkg-config --pkg-config-flags=--static
    --enable-static --disable-shared --disable-programs --disable-doc --disable-debug
    --disable-autodetect --enable-w32threads --enable-zlib
    --enable-version3 --enable-libopencore-amrnb
    --disable-everything --disable-avdevice --disable-avfilter --disable-postproc --disable-network
    --enable-avcodec --enable-avformat --enable-avutil --enable-swscale --enable-swresample
    --enable-protocol=file
    --enable-encoder=mpeg4,h263,aac,mjpeg,libopencore_amrnb,pcm_s16le,rawvideo,ffv1
    --enable-decoder=h264,mpeg4,h263,mjpeg,aac,mp3,mp3float,amrnb,rawvideo,ffv1
    --enable-decoder=pcm_s16le,pcm_s16be,pcm_u8,pcm_s24le,pcm_s32le,pcm_f32le
    --enable-muxer=mp4,mov,tgp,psp,avi,mjpeg,matroska,mpegts,wav,nut
    --enable-demuxer=mov,avi,matroska,mpegts,mp3,aac,wav,h264,m4v,h263,mjpeg,amr,nut
    --enable-parser=h264,mpeg4video,h263,mjpeg,aac,mpegaudio
  )
  printf '%s\n' "${f[@]}"
}
build_ffmpeg() {
  local tb key
  tb=$(tarball 'ffmpeg_*.orig.tar.*')
  mapfile -t FFMPEG_FLAGS < <(ffmpeg_flags)
  key=$(key_of "$(basename "$tb") ${FFMPEG_FLAGS[*]} $(basename "$OPENCORE_PREFIX")")
  FFMPEG_PREFIX=$CACHE/ffmpeg-$key
  if [ -f "$FFMPEG_PREFIX/.done" ]; then log "ffmpeg: cached ($FFMPEG_PREFIX)"; return; fi
  log "ffmpeg: building $(basename "$tb") with -j$JOBS"
  local work=$CACHE/work/ffmpeg
  extract "$tb" "$work"
  rm -rf "$FFMPEG_PREFIX"
  (cd "$work" &&
     PKG_CONFIG_LIBDIR="$OPENCORE_PREFIX/lib/pkgconfig" PKG_CONFIG_PATH="" \
     ./configure --prefix="$FFMPEG_PREFIX" "${FFMPEG_FLAGS[@]}" \
       --extra-cflags="-I$OPENCORE_PREFIX/include" \
       --extra-ldflags="-L$ZLIB_DIR -L$OPENCORE_PREFIX/lib" \
       --extra-libs=-lstdc++ >configure.log 2>&1 || { tail -n 30 ffbuild/config.log; exit 1; }
     make -j"$JOBS" >make.log 2>&1 || { tail -n 40 make.log; exit 1; }
     make install >install.log 2>&1)
  cp "$work"/COPYING.LGPLv2.1 "$work"/COPYING.LGPLv3 "$work"/COPYING.GPLv3 "$work"/LICENSE.md "$FFMPEG_PREFIX/"
  printf '%s\n' "${FFMPEG_FLAGS[@]}" >"$FFMPEG_PREFIX/configure-flags.txt"
  basename "$tb" >"$FFMPEG_PREFIX/source.txt"
  touch "$FFMPEG_PREFIX/.done"
  prune "$FFMPEG_PREFIX"
  rm -rf "$work"
}

# --- GoogleTest (posix threads; the win32 flavour cannot build it) -------------------------
build_googletest() {
  local ver key
  ver=$(dpkg-query -W -f='${Version}' googletest)
  key=$(key_of "googletest $ver $(sha256sum "$ROOT/cmake/mingw-w64-x86_64.cmake" | cut -c1-16)")
  GTEST_PREFIX=$CACHE/googletest-$key
  if [ -f "$GTEST_PREFIX/.done" ]; then log "googletest: cached ($GTEST_PREFIX)"; return; fi
  log "googletest: building $ver"
  local work=$CACHE/work/googletest
  rm -rf "$work" "$GTEST_PREFIX"
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" -Dgtest_force_shared_crt=ON \
    -DBUILD_SHARED_LIBS=OFF >"$CACHE/googletest-configure.log"
  cmake --build "$work" -j"$JOBS" >"$CACHE/googletest-build.log"
  cmake --install "$work" >/dev/null
  touch "$GTEST_PREFIX/.done"
  prune "$GTEST_PREFIX"
  rm -rf "$work"
}

# --- the library and its tests ----------------------------------------------------------------
build_library() {
  log "mp4writer: configuring and building in $BUILD"
  local deps="$FFMPEG_PREFIX;$OPENCORE_PREFIX;$GTEST_PREFIX" fresh=()
  # pkg-config results stay in the CMake cache: start afresh when the dependencies moved.
  if [ -f "$BUILD/CMakeCache.txt" ] && [ "$(cat "$BUILD/deps.txt" 2>/dev/null)" != "$deps" ]; then
    fresh=(--fresh)
  fi
  cmake "${fresh[@]}" -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DMP4WRITER_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_BUILD_TOOLS=OFF -DMP4WRITER_BUILD_BENCH=OFF \
    -DMP4WRITER_BUILD_TESTS=ON >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  mv "$BUILD.configure.log" "$BUILD/configure.log"
  printf '%s\n' "$deps" >"$BUILD/deps.txt"
  cmake --build "$BUILD" -j"$JOBS"
}

# A private wine prefix with a persistent wineserver whose output goes to a file: otherwise
# wine's helpers keep CTest's pipes open and every test waits for them.
WINESERVER_STARTED=""
start_wine() {
  export WINEPREFIX=$CACHE/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -d "$WINEPREFIX/drive_c" ]; then
    log "wine: creating the prefix"
    mkdir -p "$WINEPREFIX"
    "$WINE64" wineboot -i >"$CACHE/wineboot.log" 2>&1 </dev/null || true
    wineserver -w
  fi
  # Fails harmlessly when a server for this prefix is running already.
  wineserver -p >"$CACHE/wineserver.log" 2>&1 </dev/null || true
  WINESERVER_STARTED=1
  # Start wine's helper services now, with their output in the log, so that none of
  # them inherits a test's pipes.
  "$WINE64" wineboot >>"$CACHE/wineserver.log" 2>&1 </dev/null || true
}
stop_wine() { if [ -n "$WINESERVER_STARTED" ]; then wineserver -k >/dev/null 2>&1 || true; fi; }

run_tests() {
  log "tests: CTest under wine"
  start_wine
  trap stop_wine EXIT
  rm -rf "$BUILD/host-output"
  (cd "$BUILD" && ctest --output-on-failure -j"$JOBS" --timeout 900)
}

# The files the host program wrote through LoadLibrary, decoded on the Linux side.
check_host_output() {
  log "host output: decoding on Linux"
  local dir=$BUILD/host-output failed=0
  for f in host_psp.mp4 host.3gp host_cover.jpg; do
    if [ ! -s "$dir/$f" ]; then echo "missing: $dir/$f"; failed=1; continue; fi
    local errors
    errors=$(ffmpeg -nostdin -v error -i "$dir/$f" -f null - 2>&1) || failed=1
    if [ -n "$errors" ]; then echo "$f: $errors"; failed=1; fi
    echo "$f: $(ffprobe -v error -show_entries format=format_name:stream=codec_name,width,height,sample_rate,channels \
      -of compact=p=0:nk=1 "$dir/$f" | tr '\n' ' ')"
  done
  expect() { # file stream ffprobe-entries expected
    local got
    got=$(ffprobe -v error -select_streams "$2" -show_entries "$3" -of csv=p=0 "$dir/$1")
    if [ "$got" != "$4" ]; then echo "$1: $3 of stream $2 is '$got', expected '$4'"; failed=1; fi
  }
  expect host_psp.mp4 v stream=codec_name,width,height "mpeg4,320,240"
  expect host_psp.mp4 a stream=codec_name,sample_rate,channels "aac,24000,2"
  expect host_psp.mp4 v format_tags=major_brand "MSNV"
  expect host.3gp v stream=codec_name,width,height "h263,176,144"
  expect host.3gp a stream=codec_name,sample_rate,channels "amr_nb,8000,1"
  expect host_cover.jpg v stream=codec_name,width,height "mjpeg,160,120"
  if [ $failed -ne 0 ]; then echo "host output check failed"; exit 1; fi
  echo "host output: 3 files decode cleanly"
}

# The DLL exports exactly the functions of the public header, undecorated, and needs only
# Windows' own DLLs.
check_dll() {
  log "dll: exports and imports"
  local dump header def exports imports bad
  dump=$("$HOST-objdump" -p "$BUILD/mp4writer.dll")
  header=$(grep -oE 'MP4WRITER_CALL +[A-Za-z0-9_]+\(' "$ROOT/include/mp4writer.h" |
           sed -E 's/MP4WRITER_CALL +//; s/\($//' | sort)
  def=$(sed -n '/^EXPORTS/,$p' "$ROOT/src/platform/mp4writer.def" | grep -oE '^ +[A-Za-z0-9_]+' | tr -d ' ' | sort)
  exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | tail -n +2 |
            grep -oE '\] [A-Za-z0-9_@]+' | cut -c3- | sort -u)
  imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | sort -u)
  if [ "$header" != "$def" ]; then
    echo "mp4writer.def does not list the header's functions:"; diff <(echo "$header") <(echo "$def") || true
    exit 1
  fi
  if [ "$exports" != "$header" ]; then
    echo "mp4writer.dll exports differ from the header:"; diff <(echo "$header") <(echo "$exports") || true
    exit 1
  fi
  bad=$(echo "$imports" | grep -viE '^(kernel32|msvcrt|user32|bcrypt|advapi32|ole32|shell32|ws2_32)\.dll$' || true)
  if [ -n "$bad" ]; then echo "mp4writer.dll needs non-system DLLs: $bad"; exit 1; fi
  echo "mp4writer.dll: $(echo "$exports" | wc -l) exports ($(echo $exports)); imports $(echo $imports)"
}

assemble_dist() {
  log "dist: $DIST"
  rm -rf "$DIST"
  mkdir -p "$DIST/licenses"
  "$HOST-strip" -o "$DIST/mp4writer.dll" "$BUILD/mp4writer.dll"
  cp "$BUILD/mp4writer.lib" "$DIST/"
  cp "$ROOT/include/mp4writer.h" "$ROOT/src/platform/mp4writer.def" "$DIST/"
  cp "$FFMPEG_PREFIX"/COPYING.LGPLv3 "$FFMPEG_PREFIX"/COPYING.GPLv3 "$FFMPEG_PREFIX"/COPYING.LGPLv2.1 \
     "$FFMPEG_PREFIX"/LICENSE.md "$DIST/licenses/"
  mv "$DIST/licenses/LICENSE.md" "$DIST/licenses/FFmpeg-LICENSE.md"
  cp "$OPENCORE_PREFIX/LICENSE" "$DIST/licenses/opencore-amr-LICENSE.txt"
  cp "$FFMPEG_PREFIX/configure-flags.txt" "$DIST/licenses/FFmpeg-configure-flags.txt"
  local ffsrc ocsrc
  ffsrc=$(cat "$FFMPEG_PREFIX/source.txt")
  ocsrc=$(basename "$(tarball 'opencore-amr_*.orig.tar.*')")
  sed -e "s|@FFMPEG_SOURCE@|$ffsrc|" -e "s|@OPENCORE_SOURCE@|$ocsrc|" \
    "$ROOT/scripts/windows-README.txt.in" >"$DIST/README.txt"
  ls -l "$DIST"
}

install_packages
fetch_sources
prepare_zlib
build_opencore
build_ffmpeg
build_googletest
if [ "$WHAT" = deps ]; then exit 0; fi
build_library
check_dll
assemble_dist
if [ -z "${MP4WRITER_SKIP_TESTS:-}" ]; then
  run_tests
  check_host_output
fi
