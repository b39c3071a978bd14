#!/usr/bin/env bash
# Benchmarks the library against the ffmpeg program (fed through pipes, with -threads 1
# and with its default threads) and the encoders alone, on several core sets, in
# interleaved rounds; then the cover against ffmpegthumbnailer and the ffmpeg program.
# Prints the Markdown tables that bench/RESULTS.md and the README quote.
#
#   scripts/bench.sh                 the full run (about 20 minutes)
#   QUICK=1 scripts/bench.sh         a quick run: 2 rounds, 4 cores, 640x480 (a few minutes)
#
# Settings (each overrides QUICK's choice):
#   ROUNDS=3                   rounds; every figure is a median over them
#   BENCH_CORES="2 4 all"      core sets: a count (the first N allowed CPUs), a taskset list
#                              such as 4-7, or all
#   BENCH_SIZES="640x480 1280x720 1920x1080"   source sizes
#   BENCH_WORKLOADS="W1 W2 W3"
#   BENCH_SLOPE="3000 30000"   W1 picture counts for the steady-state slope (0: skip)
#   BENCH_SLOPE_CORES          core set of the slope runs (default: the last of BENCH_CORES)
#   BENCH_FLAT="1800 18000"    W1 picture counts for the peak-RSS flatness check (0: skip)
#   BENCH_COVER=1              the cover benchmark (0: skip)
#   BENCH_OPENCV=0             OpenCV's VideoWriter as a further W1 anchor (1: run it)
#   BENCH_MOVIE=1              the program on 1080p and 720p movies (0: skip; its own
#                              settings ROUNDS, MOVIE_CORES, MOVIE_SECONDS: bench/movie_bench.py)
#   BENCH_PYTHON_RGB=1         the Python binding's RGB pictures against cv2.cvtColor and
#                              the YUV path (0: skip; bench/rgb_bench.py, ROUNDS rounds)
#   MP4W_BENCH_DIR             work folder (default /tmp/mp4writer-bench)
# "ours" runs both threaded (MP4WRITER_THREADS unset) and with MP4WRITER_THREADS=1.
# Needs scripts/install-deps.sh --extra. The inputs are made in the work folder (nothing
# large is committed) and kept there between runs. For W2's AMR-NB, Debian's
# libavcodec-extra59 of the installed libavcodec59's version is downloaded and unpacked
# into the work folder and put on LD_LIBRARY_PATH for those ffmpeg runs only; the system
# is not changed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-bench"
DIR=${MP4W_BENCH_DIR:-${TMPDIR:-/tmp}/mp4writer-bench}
mkdir -p "$DIR"

echo "building a Release build in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMP4WRITER_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-6}" >/dev/null

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
ff() { "${FF[@]}" "$@"; }

# One second of pictures and sound per size and layout, cycled by every program.
for size in ${BENCH_SIZES:-640x480 1280x720 1920x1080}; do
  for chroma in 420 444; do
    ring="$DIR/ring${chroma}_$size.yuv"
    [ -s "$ring" ] && continue
    echo "generating $ring" >&2
    ff -f lavfi -i "testsrc2=size=$size:rate=30,noise=alls=6:allf=t" -frames:v 30 \
       -pix_fmt "yuv${chroma}p" -f rawvideo "$ring.tmp"
    mv "$ring.tmp" "$ring"
  done
done
if [ ! -s "$DIR/ring.pcm" ]; then
  ff -f lavfi -i "aevalsrc=0.25*sin(2*PI*440*t)+0.1*sin(2*PI*3000*t)+0.05*(random(0)-0.5)|0.25*sin(2*PI*660*t)+0.05*(random(1)-0.5):s=44100" \
     -t 1 -ac 2 -f s16le "$DIR/ring.pcm"
fi
if [ "${BENCH_COVER:-1}" != 0 ] && [ ! -s "$DIR/w4.mp4" ]; then
  echo "generating the 10-minute 1280x720 H.264 file (once)" >&2
  ff -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=4:allf=t" -t 600 -an \
     -c:v libx264 -preset veryfast -x264-params keyint=150:min-keyint=150:scenecut=0 \
     -pix_fmt yuv420p "$DIR/w4.tmp.mp4"
  mv "$DIR/w4.tmp.mp4" "$DIR/w4.mp4"
fi

# The AMR-NB encoder for the ffmpeg program: libavcodec-extra59 of the installed version
# and the libraries it needs beyond the installed ones, unpacked into the work folder,
# never installed. A marker says the folder is the benchmark's own (only then is it
# replaced), a stamp which version it holds.
X="$DIR/libavcodec-extra59"
EXTRA="$X/root/usr/lib/x86_64-linux-gnu"
version=$(dpkg-query -W -f='${Version}' libavcodec59 2>/dev/null || true)
if [ -n "$version" ] && [ "$(cat "$X/VERSION" 2>/dev/null)" != "$version" ]; then
  if [ -e "$X" ] && [ ! -e "$X/.mp4writer-bench" ]; then
    echo "$X is not the benchmark's own: left alone" >&2
  else
    rm -rf "$X"
    mkdir -p "$X/debs"
    touch "$X/.mp4writer-bench"
    if (cd "$X/debs" && apt-get download "libavcodec-extra59=$version" libopencore-amrwb0 \
          libvo-amrwbenc0 libaribb24-0) >/dev/null 2>&1; then
      for deb in "$X"/debs/*.deb; do dpkg -x "$deb" "$X/root"; done
      echo "$version" > "$X/VERSION"
    fi
  fi
fi
if [ -z "$version" ] || [ "$(cat "$X/VERSION" 2>/dev/null)" != "$version" ]; then
  echo "no libavcodec-extra59 of the installed version: W2's ffmpeg runs use AAC" >&2
  EXTRA=-
fi

if [ "${BENCH_PYTHON_RGB:-1}" != 0 ]; then /usr/bin/python3 "$ROOT/bench/rgb_bench.py" "$BUILD" "${ROUNDS:-5}" 2>/dev/null; fi
if [ "${BENCH_MOVIE:-1}" != 0 ]; then /usr/bin/python3 "$ROOT/bench/movie_bench.py" "$BUILD" "$DIR"; fi
exec /usr/bin/python3 "$ROOT/bench/run_bench.py" "$BUILD" "$DIR" "$EXTRA"
