#!/usr/bin/env bash
# Whether this tree writes the same bytes as an earlier commit: the sample jobs and the HD
# jobs (threaded and on one thread) through each build's library, and the program's outputs
# (encodes of each profile, a batch, PSP stick files, covers, the demo) through each
# build's program. For changes that must not change behaviour.
#
#   scripts/same-bytes.sh [REF]        REF: a commit (default: HEAD), compared with the tree
#
# The build of REF is kept in ~/.cache/mp4writer-same-bytes/<commit> (SAME_BYTES_CACHE).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
REF=$(git -C "$ROOT" rev-parse --verify "${1:-HEAD}^{commit}")
CACHE=${SAME_BYTES_CACHE:-$HOME/.cache/mp4writer-same-bytes}
JOBS=${JOBS:-$(($(nproc) > 6 ? 6 : $(nproc)))}
WORK=$ROOT/build-same-bytes
mkdir -p "$CACHE" "$WORK"

log() { printf '\n== %s\n' "$*"; }

# The library and the program of a source tree, built into $2.
build_tree() {
  local src=$1 build=$2
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP4WRITER_BUILD_TESTS=OFF \
    -DMP4WRITER_BUILD_BENCH=OFF -DMP4WRITER_BUILD_TOOLS=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
  cmake --build "$build" -j"$JOBS" --target mp4writer mp4writer_cli >"$build.build.log" 2>&1 ||
    { tail -n 40 "$build.build.log"; exit 1; }
}

# The program of a build, wherever its tree builds it (the folder has moved).
program_of() {
  local cli
  for cli in "$1/programs/mp4writer/mp4writer" "$1/tools/mp4writer"; do
    [ -x "$cli" ] && break
  done
  printf '%s\n' "$cli"
}

REF_BUILD=$CACHE/$REF
if [ ! -x "$(program_of "$REF_BUILD")" ]; then
  log "building $REF"
  src=$CACHE/$REF.src
  rm -rf "$src" "$REF_BUILD"
  mkdir -p "$src"
  git -C "$ROOT" archive "$REF" | tar -x -C "$src"
  build_tree "$src" "$REF_BUILD"
  rm -rf "$src"
fi
log "building the tree"
CUR_BUILD=$WORK/tree
build_tree "$ROOT" "$CUR_BUILD"

# The job writer talks to the library through mp4writer.h only, so one copy of it serves
# both libraries.
log "job writer"
WRITER=$WORK/write_sample_jobs
c++ -std=c++20 -O1 -I"$ROOT/include" -I"$ROOT/tests" "$ROOT/tests/windows/write_sample_jobs.cpp" \
  "$ROOT/tests/support/sample_jobs.cpp" "$ROOT/tests/support/test_media.cpp" \
  -L"$CUR_BUILD" -lmp4writer -o "$WRITER"

log "sources"
SRC=$WORK/sources
rm -rf "$SRC" && mkdir -p "$SRC"
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i testsrc2=size=640x480:rate=25:duration=4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 \
  -ac 2 -c:v mpeg4 -q:v 3 -c:a pcm_s16le "$SRC/film.mkv"
ff -f lavfi -i testsrc=size=720x576:rate=25:duration=3 -f lavfi -i sine=frequency=300:sample_rate=44100:duration=3 \
  -c:v mpeg4 -q:v 4 -aspect 16:9 -c:a pcm_s16le "$SRC/wide.avi"
ff -f lavfi -i smptebars=size=352x288:rate=30000/1001:duration=3 -c:v mpeg4 -q:v 3 "$SRC/silent.mov"
ff -f lavfi -i testsrc2=size=1280x720:rate=30:duration=2 -f lavfi -i sine=frequency=600:sample_rate=22050:duration=2 \
  -c:v mpeg4 -q:v 5 -c:a pcm_s16le "$SRC/hd.mkv"

# Every output of one build, into $2: $1 is the build.
write_outputs() {
  local build=$1 out=$2 cli
  cli=$(program_of "$1")
  rm -rf "$out" "$out.log" && mkdir -p "$out"
  export LD_LIBRARY_PATH=$build
  "$WRITER" "$out/jobs" >/dev/null 2>>"$out.log"
  MP4WRITER_THREADS=1 "$WRITER" "$out/jobs-one-thread" >/dev/null 2>>"$out.log"
  "$WRITER" --hd "$out/hd" >/dev/null 2>>"$out.log"
  MP4WRITER_THREADS=1 "$WRITER" --hd "$out/hd-one-thread" >/dev/null 2>>"$out.log"
  local p="$out/program"
  mkdir -p "$p"
  "$cli" encode "$SRC/film.mkv" "$p/film-psp.mp4" -q --title "Film" --cover 2
  "$cli" encode "$SRC/film.mkv" "$p/film-nb.3gp" -q --profile narrowband
  "$cli" encode "$SRC/wide.avi" "$p/wide-generic.mov" -q --profile generic --video-bitrate 2M
  "$cli" encode "$SRC/wide.avi" "$p/wide-crop.mp4" -q --fit crop
  "$cli" encode "$SRC/silent.mov" "$p/silent-nb.3gp" -q --profile narrowband --video h263 --audio amrnb
  "$cli" encode "$SRC/hd.mkv" "$p/hd-exact.mp4" -q --exact-decode
  "$cli" encode "$SRC/film.mkv" "$SRC/wide.avi" "$SRC/hd.mkv" --output-dir "$p/batch" --jobs 2 -q
  "$cli" encode "$SRC/film.mkv" "$SRC/wide.avi" --psp-stick "$p/stick" -q
  "$cli" cover "$SRC/film.mkv" 2 "$p/cover.jpg" >/dev/null
  "$cli" cover --exact "$SRC/hd.mkv" 1.5 "$p/cover-exact.jpg" >/dev/null
  "$cli" cover --exact --fit stretch "$SRC/wide.avi" 1 "$p/cover-stretch.jpg" >/dev/null
  "$cli" demo "$p/demo" >/dev/null
  unset LD_LIBRARY_PATH
}

log "outputs of $REF"
write_outputs "$REF_BUILD" "$WORK/ref"
log "outputs of the tree"
write_outputs "$CUR_BUILD" "$WORK/tree-out"

log "byte for byte"
cd "$WORK"
if ! diff <(cd ref && find . -type f | sort) <(cd tree-out && find . -type f | sort); then
  echo "the two builds wrote different sets of files"; exit 1
fi
n=0 differ=""
while IFS= read -r f; do
  n=$((n + 1))
  cmp -s "ref/$f" "tree-out/$f" || differ+=" $f"
done < <(cd ref && find . -type f | sort)
if [ -n "$differ" ]; then echo "other bytes than $REF in:$differ"; exit 1; fi
echo "$n files byte-identical to $REF"
