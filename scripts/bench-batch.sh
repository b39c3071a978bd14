#!/usr/bin/env bash
# How batch conversion (mp4writer encode ... --output-dir DIR --jobs N) scales: the same
# set of source files converted with 1, 2, 4, ... jobs, median wall time of RUNS runs,
# printed as a Markdown table.
#   scripts/bench-batch.sh      (FILES=16 CLIP_SECONDS=10 RUNS=3 JOBS="1 2 4 8 <cores>";
#                                MP4W_BENCH_DIR for the work files)
# The sources are 640x480 H.264 + AAC files made with the ffmpeg program (once).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-bench"
DIR=${MP4W_BENCH_DIR:-${TMPDIR:-/tmp}/mp4writer-bench}/batch
FILES=${FILES:-16}
SECONDS_EACH=${CLIP_SECONDS:-10}
RUNS=${RUNS:-3}
CORES=$(nproc)
JOBS=${JOBS:-"1 2 4 8 $CORES"}
PROFILE=${PROFILE:-psp}
mkdir -p "$DIR/src"

echo "building a Release build in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMP4WRITER_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$CORES" --target mp4writer_cli >/dev/null
CLI="$BUILD/programs/mp4writer/mp4writer"

sources=()
for ((i = 0; i < FILES; i++)); do
  f="$DIR/src/clip$i-${SECONDS_EACH}s.mkv"
  if [ ! -s "$f" ]; then
    ffmpeg -hide_banner -nostdin -loglevel error -y \
      -f lavfi -i "testsrc2=size=640x480:rate=30,noise=alls=6:allf=t,hue=H=$i" \
      -f lavfi -i "sine=frequency=$((300 + 20 * i)):sample_rate=48000" -t "$SECONDS_EACH" \
      -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k "$f.tmp.mkv"
    mv "$f.tmp.mkv" "$f"
  fi
  sources+=("$f")
done

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $CORES cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
pictures=$((FILES * SECONDS_EACH * 30000 / 1001))
echo "| jobs | wall s (median of $RUNS) | files/min | output pictures/s | speed-up over 1 job |"
echo "|---:|---:|---:|---:|---:|"
base=""
for jobs in $JOBS; do
  times=()
  for ((run = 0; run < RUNS; run++)); do
    rm -rf "$DIR/out"
    start=$(date +%s.%N)
    "$CLI" encode "${sources[@]}" --output-dir "$DIR/out" --profile "$PROFILE" --jobs "$jobs" -q -y
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc -l)")
  done
  wall=$(printf '%s\n' "${times[@]}" | median)
  [ -n "$base" ] || base=$wall
  awk -v j="$jobs" -v w="$wall" -v f="$FILES" -v p="$pictures" -v b="$base" \
    'BEGIN { printf "| %d | %.2f | %.1f | %.0f | %.2fx |\n", j, w, f * 60 / w, p / w, b / w }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
