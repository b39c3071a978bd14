#!/usr/bin/env bash
# Cross-builds mp4writer.dll for 64-bit (x64) and 32-bit (x86) Windows with mingw-w64, runs
# the test suite of each under wine, checks that both wrote the same bytes and assembles
# dist/windows/x64/ and dist/windows/x86/.
# Dependencies (FFmpeg, opencore-amr, GoogleTest) are built from Debian's sources into a cache
# folder, one build per architecture, and reused while their sources and flags stay the same.
#
#   scripts/build-windows.sh          everything
#   scripts/build-windows.sh deps     only install packages and build the cached dependencies
#
# Environment: MP4WRITER_CACHE (default ~/.cache/mp4writer-windows), JOBS (default nproc),
# MP4WRITER_WINDOWS_ARCHES (default "x64 x86"), MP4WRITER_SKIP_TESTS=1 to stop after building
# and assembling dist/windows/, MP4WRITER_WINE_SUITE_CAP (default 1200): seconds one
# architecture's suite may take under wine before it is ended.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${MP4WRITER_CACHE:-$HOME/.cache/mp4writer-windows}
JOBS=${JOBS:-$(nproc)}
ARCHES=${MP4WRITER_WINDOWS_ARCHES:-x64 x86}
SUITE_CAP=${MP4WRITER_WINE_SUITE_CAP:-1200}
WHAT=${1:-all}

# Everything that differs between the two architectures.
select_arch() {
  ARCH=$1
  case $ARCH in
    x64) HOST=x86_64-w64-mingw32 FFARCH=x86_64 WINE=/usr/lib/wine/wine64 WINEARCH=win64
         TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake BITS=64 ;;
    x86) HOST=i686-w64-mingw32 FFARCH=x86 WINE=/usr/lib/wine/wine WINEARCH=win32
         TOOLCHAIN=$ROOT/cmake/mingw-w64-i686.cmake BITS=32 ;;
    *) echo "unknown architecture: $ARCH (x64 or x86)" >&2; exit 2 ;;
  esac
  BUILD=$ROOT/build-windows-$ARCH
  DIST=$ROOT/dist/windows/$ARCH
  export WINEARCH
}

log() { printf '== %s\n' "$*" >&2; }
trap 'echo "build-windows.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
key_of() { printf '%s' "$*" | sha256sum | cut -c1-12; }

# --- Debian packages -----------------------------------------------------------------------
# wine32 runs the 32-bit suite; llvm and lld make and check the MSVC import libraries;
# locales gives the code pages' Linux locales to the tests.
packages=(
  mingw-w64 wine wine64 wine32:i386 nasm libz-mingw-w64-dev cmake pkg-config make xz-utils
  googletest ffmpeg ca-certificates llvm lld clang locales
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
  if ! dpkg --print-foreign-architectures | grep -qx i386; then $sudo dpkg --add-architecture i386; fi
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${packages[@]}"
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
  ZLIB_DIR=$CACHE/zlib-static-$ARCH
  mkdir -p "$ZLIB_DIR"
  ln -sf "/usr/$HOST/lib/libz.a" "$ZLIB_DIR/libz.a"
}

# --- opencore-amr (static) ------------------------------------------------------------------
build_opencore() {
  local tb flags key
  tb=$(tarball 'opencore-amr_*.orig.tar.*')
  flags="--host=$HOST --enable-static --disable-shared --disable-dependency-tracking CFLAGS=-O2 CXXFLAGS=-O2 CC=$HOST-gcc-posix CXX=$HOST-g++-posix"
  key=$(key_of "$(basename "$tb") $flags")
  OPENCORE_PREFIX=$CACHE/opencore-amr-$ARCH-$key
  if [ -f "$OPENCORE_PREFIX/.done" ]; then log "opencore-amr: cached ($OPENCORE_PREFIX)"; return; fi
  log "opencore-amr: building $(basename "$tb")"
  local work=$CACHE/work/opencore-amr-$ARCH
  extract "$tb" "$work"
  rm -rf "$OPENCORE_PREFIX"
  # shellcheck disable=SC2086
  (cd "$work" && ./configure --prefix="$OPENCORE_PREFIX" $flags >configure.log &&
     make -j"$JOBS" >make.log && make install >install.log)
  cp "$work"/LICENSE "$work"/opencore/NOTICE "$OPENCORE_PREFIX/"
  touch "$OPENCORE_PREFIX/.done"
  prune "$OPENCORE_PREFIX"
  rm -rf "$work"
}

# --- FFmpeg (static: what the library and its tests use, and the video formats people keep) --
# The cover cutter reads what the Linux library reads for the formats in common use: H.264,
# HEVC, MPEG-4 Part 2 (and its Microsoft variants), H.263, MPEG-1/2, VP8/VP9, WMV/VC-1, FLV,
# ProRes, Theora, DV, MJPEG and RealVideo, in MP4/MOV/3GP, Matroska/WebM, AVI, MPEG-PS/TS,
# ASF, FLV, Ogg, RealMedia and their raw streams. Their common sound decoders keep
# avformat_find_stream_info from reading on to guess the parameters of a sound stream.
ffmpeg_flags() {
  local video=h264,hevc,mpeg4,h263,h263p,flv,mpeg1video,mpeg2video,vp8,vp9,vp6,vp6f,vp6a
  video+=,wmv1,wmv2,wmv3,wmv3image,vc1,vc1image,msmpeg4v1,msmpeg4v2,msmpeg4v3,prores,theora
  video+=,dvvideo,mjpeg,mjpegb,rv10,rv20,rv30,rv40,cinepak,huffyuv,ffvhuff,ffv1,rawvideo
  local audio=aac,aac_latm,mp3,mp3float,mp2,mp2float,amrnb,amrwb,ac3,eac3,vorbis,opus
  audio+=,wmav1,wmav2,flac,alac,cook,pcm_s16le,pcm_s16be,pcm_u8,pcm_s24le,pcm_s32le,pcm_f32le
  audio+=,pcm_alaw,pcm_mulaw,adpcm_ms,adpcm_ima_wav,nellymoser,adpcm_swf
  local f=(
    --target-os=mingw32 --arch=$FFARCH --cross-prefix=$HOST- --enable-cross-compile
    --pkg-config=pkg-config --pkg-config-flags=--static
    --enable-static --disable-shared --disable-programs --disable-doc --disable-debug
    --disable-autodetect --enable-w32threads --enable-zlib
    --enable-version3 --enable-libopencore-amrnb
    --disable-everything --disable-avdevice --disable-avfilter --disable-postproc --disable-network
    --enable-avcodec --enable-avformat --enable-avutil --enable-swscale --enable-swresample
    --enable-protocol=file
    --enable-encoder=mpeg4,h263,aac,mjpeg,libopencore_amrnb,pcm_s16le,rawvideo,ffv1
    --enable-decoder=$video
    --enable-decoder=$audio
    --enable-muxer=mp4,mov,tgp,psp,avi,mjpeg,matroska,mpegts,wav,nut
    --enable-demuxer=mov,avi,matroska,mpegts,mpegtsraw,mpegps,mpegvideo,asf,flv,live_flv,ogg
    --enable-demuxer=rm,dv,ivf,hevc,h264,m4v,h263,mjpeg,mp3,aac,wav,amr,nut,yuv4mpegpipe
    --enable-parser=h264,hevc,mpeg4video,mpegvideo,h263,mjpeg,vp8,vp9,vc1,vorbis,opus
    --enable-parser=aac,aac_latm,mpegaudio,ac3,flac,cook,rv30,rv40
    --enable-bsf=vp9_superframe_split
  )
  # x86: floating point in SSE2 registers, as on x64, not in x87's wider ones, so that
  # both DLLs compute the same sound and pictures. FFmpeg's code already relies on a stack
  # aligned to 16 bytes when it is entered (the DLL's exports and FFmpeg's thread entries
  # realign it): saying so keeps gcc from realigning for SSE spills, which would cost the
  # register that the CABAC reader's inline assembly needs.
  if [ "$ARCH" = x86 ]; then f+=("--extra-cflags=-msse2 -mfpmath=sse -mincoming-stack-boundary=4"); fi
  printf '%s\n' "${f[@]}"
}
# x86: FFmpeg's IDCT for 32-bit x86 only (simple_idct_mmx and the put/add routines built on
# it), which the encoders' reconstruction runs, rounds some blocks otherwise than the C
# IDCT and x64's SSE2/AVX one: an H.263 picture then drifts from x64's (one packet of a
# 352x288 to 176x144 job, 71.5 dB apart). The selection is switched off, so x86 takes the C
# routine, whose arithmetic x64's matches. What changed is recorded beside the licences.
ffmpeg_source_changes() {
  if [ "$ARCH" = x86 ]; then
    echo "libavcodec/x86/idctdsp_init.c: the two '#if ARCH_X86_32' blocks that select simple_idct_mmx and simple_idct_put/add_sse2 become '#if 0'"
  fi
}
apply_ffmpeg_source_changes() { # source folder
  if [ "$ARCH" = x86 ]; then
    local f=$1/libavcodec/x86/idctdsp_init.c
    [ "$(grep -c '^#if ARCH_X86_32$' "$f")" = 2 ] || { echo "$f: not the two x86-32 IDCT blocks expected"; exit 1; }
    sed -i 's/^#if ARCH_X86_32$/#if 0 \/* mp4writer: the C IDCT, as x64 computes it *\//' "$f"
  fi
}
build_ffmpeg() {
  local tb key
  tb=$(tarball 'ffmpeg_*.orig.tar.*')
  mapfile -t FFMPEG_FLAGS < <(ffmpeg_flags)
  local changes
  changes=$(ffmpeg_source_changes)
  key=$(key_of "$(basename "$tb") ${FFMPEG_FLAGS[*]} $(basename "$OPENCORE_PREFIX")${changes:+ $changes}")
  FFMPEG_PREFIX=$CACHE/ffmpeg-$ARCH-$key
  if [ -f "$FFMPEG_PREFIX/.done" ]; then log "ffmpeg: cached ($FFMPEG_PREFIX)"; return; fi
  log "ffmpeg: building $(basename "$tb") with -j$JOBS"
  local work=$CACHE/work/ffmpeg-$ARCH
  extract "$tb" "$work"
  apply_ffmpeg_source_changes "$work"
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
  ffmpeg_source_changes >"$FFMPEG_PREFIX/source-changes.txt"
  basename "$tb" >"$FFMPEG_PREFIX/source.txt"
  touch "$FFMPEG_PREFIX/.done"
  prune "$FFMPEG_PREFIX"
  rm -rf "$work"
}

# --- GoogleTest (posix threads; the win32 flavour cannot build it) -------------------------
build_googletest() {
  local ver key
  ver=$(dpkg-query -W -f='${Version}' googletest)
  key=$(key_of "googletest $ver $(cat "$TOOLCHAIN" "$ROOT/cmake/mingw-w64-common.cmake" | sha256sum | cut -c1-16)")
  GTEST_PREFIX=$CACHE/googletest-$ARCH-$key
  if [ -f "$GTEST_PREFIX/.done" ]; then log "googletest: cached ($GTEST_PREFIX)"; return; fi
  log "googletest: building $ver"
  local work=$CACHE/work/googletest-$ARCH
  rm -rf "$work" "$GTEST_PREFIX"
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" -Dgtest_force_shared_crt=ON \
    -DBUILD_SHARED_LIBS=OFF >"$CACHE/googletest-$ARCH-configure.log"
  cmake --build "$work" -j"$JOBS" >"$CACHE/googletest-$ARCH-build.log"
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
  cmake "${fresh[@]}" -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DMP4WRITER_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_BUILD_TOOLS=OFF -DMP4WRITER_BUILD_BENCH=OFF \
    -DMP4WRITER_BUILD_TESTS=ON >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  mv "$BUILD.configure.log" "$BUILD/configure.log"
  printf '%s\n' "$deps" >"$BUILD/deps.txt"
  cmake --build "$BUILD" -j"$JOBS"
}

# A private wine prefix per architecture with a persistent wineserver whose output goes to a
# file: otherwise wine's helpers keep CTest's pipes open and every test waits for them.
WINESERVER_STARTED=""
start_wine() {
  export WINEPREFIX=$CACHE/wine-prefix-$ARCH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -d "$WINEPREFIX/drive_c" ]; then
    log "wine: creating the $WINEARCH prefix"
    mkdir -p "$WINEPREFIX"
    "$WINE" wineboot -i >"$CACHE/wineboot-$ARCH.log" 2>&1 </dev/null || true
    wineserver -w
  fi
  # Fails harmlessly when a server for this prefix is running already.
  wineserver -p >"$CACHE/wineserver-$ARCH.log" 2>&1 </dev/null || true
  WINESERVER_STARTED=1
  # Start wine's helper services now, with their output in the log, so that none of
  # them inherits a test's pipes.
  "$WINE" wineboot >>"$CACHE/wineserver-$ARCH.log" 2>&1 </dev/null || true
}
stop_wine() {
  if [ -n "$WINESERVER_STARTED" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  WINESERVER_STARTED=""
}

# Each test has its own timeout (set in the build); the whole suite has a cap, so that a
# hanging wine ends the run within minutes.
run_tests() {
  log "tests ($ARCH): CTest under wine, at most $SUITE_CAP s"
  start_wine
  trap stop_wine EXIT
  rm -rf "$BUILD/host-output"
  local rc=0
  # A test whose wine process dies before the test runs (no output, 0.00 s) is run once
  # more; a test that fails in its own code fails both times.
  (cd "$BUILD" && timeout -k 30 "$SUITE_CAP" ctest --output-on-failure -j"$JOBS" --repeat until-pass:2) || rc=$?
  stop_wine
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then echo "the $ARCH suite ran past its cap of $SUITE_CAP s"; fi
  if [ $rc -ne 0 ]; then exit $rc; fi
}

# The files the host program wrote through LoadLibrary, decoded on the Linux side.
check_host_output() {
  log "host output ($ARCH): decoding on Linux"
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
  echo "host output ($ARCH): 3 files decode cleanly"
}

# The DLL exports exactly the functions of the public header, undecorated, needs only
# Windows' own DLLs and states the Windows version it needs. On x86 every export realigns
# the stack, since 32-bit callers may enter with 4-byte alignment.
check_dll() {
  log "dll ($ARCH): exports, imports, header"
  local dll=$BUILD/mp4writer.dll dump header def exports imports bad
  dump=$("$HOST-objdump" -p "$dll")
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
  # The library's own code calls nothing of winpthreads that gives the calling thread state
  # of its own (a thread handle and an event that outlive the DLL): its threads, locks and
  # condition variables are Windows' (src/platform/locks.h), and it has no thread_local
  # (emulated through winpthreads' keys).
  local stateful
  stateful=$(find "$BUILD/CMakeFiles/mp4writer_objects.dir" -name '*.obj' -exec "$HOST-nm" -u -A {} + |
             grep -E ' U _*(pthread_(cond_wait|cond_timedwait|self|getspecific|setspecific|key_create|setcancelstate|testcancel|create|join|once)|emutls_get_address|_ZNSt18condition_variable.*|_ZNSt6thread.*)$' || true)
  if [ -n "$stateful" ]; then
    echo "the library's objects call winpthreads (use mp4w::platform::Mutex, ConditionVariable, WorkerThread):"
    echo "$stateful"; exit 1
  fi
  local subsystem
  subsystem=$(printf '%s\n' "$dump" | awk '/^MajorSubsystemVersion/ {a=$2} /^MinorSubsystemVersion/ {b=$2} END {print a "." b}')
  if [ "$subsystem" != "6.1" ]; then echo "mp4writer.dll: subsystem version $subsystem, expected 6.1"; exit 1; fi
  if [ "$ARCH" = x86 ]; then
    local name code unaligned=""
    for name in $header; do
      # An export that calls on (into FFmpeg's code, which relies on 16 bytes) rounds the
      # stack down to 16 bytes among its first instructions; a leaf needs nothing.
      code=$("$HOST-objdump" -d --no-show-raw-insn --disassemble="_$name" "$dll" | sed -n "/<_$name>:/,\$p")
      if grep -qE '\scall' <<<"$code" && ! head -n 12 <<<"$code" | grep -qE 'and +\$0xfffffff0,%esp'; then
        unaligned+=" $name"
      fi
    done
    if [ -n "$unaligned" ]; then echo "exports that do not realign the stack:$unaligned"; exit 1; fi
  fi
  # The version resource carries the project's version (UTF-16 strings).
  local version
  version=$(strings -e l "$dll" | grep -A1 -x ProductVersion | tail -n1)
  if [ "$version" != "$(project_version)" ]; then
    echo "mp4writer.dll: version resource says '$version', the project $(project_version)"; exit 1
  fi
  echo "mp4writer.dll ($ARCH): version $version, $(echo "$exports" | wc -l) exports ($(echo $exports)); imports $(echo $imports); subsystem $subsystem"
}

# An LLVM tool, by its plain or its versioned name.
llvm_tool() {
  local t
  for t in "$1" "$1-16" "$1-15" "$1-14"; do command -v "$t" >/dev/null && { echo "$t"; return; }; done
  echo "$1 not found (package llvm)" >&2; exit 1
}

# What security scanners look for in the PE header: relocatable (with high-entropy
# addresses on x64) and no-execute data; on x86 the flag that the DLL has no structured
# exception handlers (the SafeSEH question answered with "none").
check_hardening() {
  log "dll ($ARCH): hardening flags"
  local want=(DYNAMIC_BASE NX_COMPAT) have flag missing=""
  if [ "$ARCH" = x64 ]; then want+=(HIGH_ENTROPY_VA); else want+=(NO_SEH); fi
  have=$("$(llvm_tool llvm-readobj)" --file-headers "$BUILD/mp4writer.dll")
  for flag in "${want[@]}"; do
    grep -q "IMAGE_DLL_CHARACTERISTICS_$flag " <<<"$have" || missing+=" $flag"
  done
  if [ -n "$missing" ]; then echo "mp4writer.dll ($ARCH) lacks DllCharacteristics:$missing"; exit 1; fi
  echo "mp4writer.dll ($ARCH): ${want[*]}"
}

# The DLL's debug directory names mp4writer.pdb with the PDB's own GUID and age, and the
# PDB holds the exports' public symbols: what Visual Studio and WinDbg match on.
check_pdb() { # dll pdb
  log "pdb ($ARCH): $2 matches $1"
  local readobj pdbutil dir bytes guid age name summary pdb_guid pdb_age publics f missing=""
  readobj=$(llvm_tool llvm-readobj) pdbutil=$(llvm_tool llvm-pdbutil)
  dir=$("$readobj" --coff-debug-directory "$1")
  bytes=$(sed -nE 's/^ *PDBGUID: \((.*)\)/\1/p' <<<"$dir" | tr -d ' ')
  age=$(sed -nE 's/^ *PDBAge: *//p' <<<"$dir")
  name=$(sed -nE 's/^ *PDBFileName: *//p' <<<"$dir")
  if [ ${#bytes} -ne 32 ] || [ "$name" != mp4writer.pdb ]; then
    echo "mp4writer.dll ($ARCH): no CodeView entry naming mp4writer.pdb in its debug directory"; exit 1
  fi
  # The GUID's first three fields are stored little-endian.
  local b=$bytes
  guid=${b:6:2}${b:4:2}${b:2:2}${b:0:2}-${b:10:2}${b:8:2}-${b:14:2}${b:12:2}-${b:16:4}-${b:20:12}
  summary=$("$pdbutil" dump --summary "$2")
  pdb_guid=$(sed -nE 's/^ *GUID: \{(.*)\}/\1/p' <<<"$summary")
  pdb_age=$(sed -nE 's/^ *Age: *//p' <<<"$summary")
  if [ "${guid^^}" != "${pdb_guid^^}" ] || [ "$age" != "$pdb_age" ]; then
    echo "mp4writer.pdb ($ARCH) does not match the DLL: DLL $guid age $age, PDB $pdb_guid age $pdb_age"; exit 1
  fi
  publics=$("$pdbutil" dump --publics "$2")
  for f in $(grep -oE 'MP4WRITER_CALL +[A-Za-z0-9_]+\(' "$ROOT/include/mp4writer.h" | sed -E 's/MP4WRITER_CALL +//; s/\($//'); do
    grep -qE "S_PUB32 .*\`_?$f\`" <<<"$publics" || missing+=" $f"
  done
  if [ -n "$missing" ]; then echo "mp4writer.pdb ($ARCH) lacks the public symbols of:$missing"; exit 1; fi
  echo "mp4writer.pdb ($ARCH): GUID {$pdb_guid} age $age, $(grep -c S_PUB32 <<<"$publics") public symbols"
}

# CRLF line endings, as Windows editors expect.
to_crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }

assemble_dist() {
  log "dist: $DIST"
  rm -rf "$DIST"
  mkdir -p "$DIST/licenses"
  # Symbols in a separate file that the stripped DLL names through its debug link.
  "$HOST-objcopy" --only-keep-debug "$BUILD/mp4writer.dll" "$DIST/mp4writer.dll.debug"
  "$HOST-strip" -o "$DIST/mp4writer.dll" "$BUILD/mp4writer.dll"
  (cd "$DIST" && "$HOST-objcopy" --add-gnu-debuglink=mp4writer.dll.debug mp4writer.dll)
  cp "$BUILD/mp4writer.pdb" "$DIST/mp4writer.pdb"
  cp "$BUILD/msvc/mp4writer.lib" "$DIST/mp4writer.lib"
  cp "$BUILD/libmp4writer.dll.a" "$DIST/libmp4writer.dll.a"
  cp "$ROOT/include/mp4writer.h" "$ROOT/src/platform/mp4writer.def" "$DIST/"
  cp "$FFMPEG_PREFIX"/COPYING.LGPLv3 "$FFMPEG_PREFIX"/COPYING.GPLv3 "$FFMPEG_PREFIX"/COPYING.LGPLv2.1 \
     "$DIST/licenses/"
  cp "$FFMPEG_PREFIX"/LICENSE.md "$DIST/licenses/FFmpeg-LICENSE.md"
  cp "$FFMPEG_PREFIX/configure-flags.txt" "$DIST/licenses/FFmpeg-configure-flags.txt"
  if [ -s "$FFMPEG_PREFIX/source-changes.txt" ]; then
    cp "$FFMPEG_PREFIX/source-changes.txt" "$DIST/licenses/FFmpeg-source-changes.txt"
  fi
  cp "$OPENCORE_PREFIX/LICENSE" "$DIST/licenses/opencore-amr-LICENSE.txt"
  cp "$OPENCORE_PREFIX/NOTICE" "$DIST/licenses/opencore-amr-NOTICE.txt"
  # The mingw-w64 runtime (winpthreads and the C runtime start-up code), zlib and GCC's
  # runtime libraries, as Debian records their copyright and licences.
  local pkgarch=${HOST%%-*}; pkgarch=${pkgarch//_/-}
  cp "/usr/share/doc/mingw-w64-$pkgarch-dev/copyright" "$DIST/licenses/mingw-w64-runtime-winpthreads-copyright.txt"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$DIST/licenses/zlib-copyright.txt"
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$DIST/licenses/gcc-runtime-copyright.txt"
  local f
  for f in "$DIST"/licenses/*; do to_crlf "$f" "$f.crlf" && mv "$f.crlf" "$f"; done
  local ffsrc ocsrc bits_title hardening
  if [ "$ARCH" = x64 ]; then
    hardening="Its addresses may lie anywhere in the 64-bit space (high-entropy ASLR)."
  else
    hardening="It registers no structured exception handler and says so in its header\\n(NO_SEH), which scanners accept in place of a SafeSEH table."
  fi
  ffsrc=$(cat "$FFMPEG_PREFIX/source.txt")
  ocsrc=$(basename "$(tarball 'opencore-amr_*.orig.tar.*')")
  local dll_bytes
  dll_bytes=$(stat -c %s "$DIST/mp4writer.dll" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta')
  sed -e "s|@FFMPEG_SOURCE@|$ffsrc|" -e "s|@OPENCORE_SOURCE@|$ocsrc|" -e "s|@BITS@|$BITS|g" \
      -e "s|@DLL_BYTES@|$dll_bytes|" \
      -e "s|@ARCH@|$ARCH|g" -e "s|@VERSION@|$(project_version)|g" \
      -e "s|@HARDENING@|$hardening|" \
    "$ROOT/scripts/windows-README.txt.in" >"$DIST/README.txt.lf"
  to_crlf "$DIST/README.txt.lf" "$DIST/README.txt" && rm "$DIST/README.txt.lf"
  # Stripping keeps the debug directory: the shipped DLL still names its PDB.
  check_pdb "$DIST/mp4writer.dll" "$DIST/mp4writer.pdb"
  ls -l "$DIST"
  echo "mp4writer.dll ($ARCH): $dll_bytes bytes stripped, mp4writer.pdb $(stat -c %s "$DIST/mp4writer.pdb" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta') bytes"
}

# The x86 DLL writes the same bytes as the x64 one: every file the sample-jobs program and
# the LoadLibrary host wrote under wine, compared byte for byte.
compare_arches() {
  log "x86 and x64 files: byte for byte"
  local x64=$ROOT/build-windows-x64 x86=$ROOT/build-windows-x86 dir f n=0 differ=""
  for dir in sample-jobs host-output; do
    if [ ! -d "$x64/$dir" ] || [ ! -d "$x86/$dir" ]; then echo "missing: $dir of one architecture"; exit 1; fi
    if [ "$(cd "$x64/$dir" && ls)" != "$(cd "$x86/$dir" && ls)" ]; then
      echo "$dir: the two architectures wrote different sets of files"; exit 1
    fi
    for f in "$x64/$dir"/*; do
      n=$((n + 1))
      cmp -s "$f" "$x86/$dir/${f##*/}" || differ+=" $dir/${f##*/}"
    done
  done
  if [ "$n" -eq 0 ]; then echo "no files to compare"; exit 1; fi
  if [ -n "$differ" ]; then echo "the x86 DLL wrote other bytes than the x64 one in:$differ"; exit 1; fi
  echo "x86 and x64: $n files byte-identical"
}

# The same sample jobs written by the Linux library (Debian's FFmpeg, the same version),
# in a native build of the library and the writer alone.
linux_sample_jobs() {
  log "Linux sample jobs"
  local build=$ROOT/build-windows-linux
  cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_BUILD_TOOLS=OFF \
    -DMP4WRITER_BUILD_BENCH=OFF -DMP4WRITER_BUILD_TESTS=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
  mv "$build.configure.log" "$build/configure.log"
  cmake --build "$build" -j"$JOBS" --target write_sample_jobs >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log"; exit 1; }
  "$build/tests/write_sample_jobs" "$build/sample-jobs"
}

# The Linux library's sample files against the x64 DLL's (which compare_arches has matched
# with the x86 DLL's): every file byte for byte.
compare_linux() {
  log "Linux and x64 sample files: byte for byte"
  local linux=$ROOT/build-windows-linux/sample-jobs x64=$ROOT/build-windows-x64/sample-jobs f n=0 differ=""
  if [ "$(cd "$linux" && ls)" != "$(cd "$x64" && ls)" ]; then
    echo "sample-jobs: Linux and x64 wrote different sets of files"; exit 1
  fi
  for f in "$x64"/*; do
    n=$((n + 1))
    cmp -s "$f" "$linux/${f##*/}" || differ+=" ${f##*/}"
  done
  if [ -n "$differ" ]; then echo "the Linux library wrote other bytes than the DLLs in:$differ"; exit 1; fi
  echo "Linux, x64 and x86: $n sample files byte-identical"
}

project_version() { sed -nE 's/^project\(mp4writer VERSION ([0-9.]+).*/\1/p' "$ROOT/CMakeLists.txt"; }

install_packages
fetch_sources
for arch in $ARCHES; do
  select_arch "$arch"
  log "=== $ARCH ($HOST)"
  prepare_zlib
  build_opencore
  build_ffmpeg
  build_googletest
  if [ "$WHAT" = deps ]; then continue; fi
  build_library
  check_dll
  check_hardening
  check_pdb "$BUILD/mp4writer.dll" "$BUILD/mp4writer.pdb"
  assemble_dist
  if [ -z "${MP4WRITER_SKIP_TESTS:-}" ]; then
    run_tests
    check_host_output
  fi
done
if [ "$WHAT" != deps ] && [ -z "${MP4WRITER_SKIP_TESTS:-}" ] &&
   [[ " $ARCHES " == *" x64 "* ]] && [[ " $ARCHES " == *" x86 "* ]]; then
  compare_arches
  linux_sample_jobs
  compare_linux
fi
