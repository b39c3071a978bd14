#!/usr/bin/env bash
# Benchmarks the library against the ffmpeg program, OpenCV's VideoWriter and
# ffmpegthumbnailer, alternating within one run, and prints a Markdown table.
#   scripts/bench.sh            (RUNS=5 by default; MP4W_BENCH_DIR for the work files)
# Needs scripts/install-deps.sh --extra. Workload files are made in the work directory
# (nothing large is committed); the 10-minute H.264 file is kept there between runs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-bench"
DIR=${MP4W_BENCH_DIR:-${TMPDIR:-/tmp}/mp4writer-bench}
RUNS=${RUNS:-5}
COVER_TIMES=(1 300 302 590)
mkdir -p "$DIR"
RESULTS="$DIR/results.tsv"
: > "$RESULTS"

echo "building a Release build in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMP4WRITER_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" >/dev/null
BENCH="$BUILD/bench/bench_encode"
COVER_BENCH="$BUILD/bench/cover_bench"
CLI="$BUILD/tools/mp4writer"

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
ff() { "${FF[@]}" "$@"; }

# One second of pictures and sound, cycled by every program: 60 s is 60 loops.
if [ ! -s "$DIR/ring444.yuv" ]; then
  echo "generating the workloads in $DIR" >&2
  source="testsrc2=size=640x480:rate=30,noise=alls=6:allf=t"
  ff -f lavfi -i "$source" -frames:v 30 -pix_fmt yuv420p -f rawvideo "$DIR/ring420.yuv"
  ff -f lavfi -i "$source" -frames:v 30 -pix_fmt yuv444p -f rawvideo "$DIR/ring444.yuv"
  ff -f lavfi -i "aevalsrc=0.25*sin(2*PI*440*t)+0.1*sin(2*PI*3000*t)+0.05*(random(0)-0.5)|0.25*sin(2*PI*660*t)+0.05*(random(1)-0.5):s=44100" \
     -t 1 -ac 2 -f s16le "$DIR/ring.pcm"
fi
if [ ! -s "$DIR/w4.mp4" ]; then
  echo "generating the 10-minute 1280x720 H.264 file (once)" >&2
  ff -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=4:allf=t" -t 600 -an \
     -c:v libx264 -preset veryfast -x264-params keyint=150:min-keyint=150:scenecut=0 \
     -pix_fmt yuv420p "$DIR/w4.tmp.mp4"
  mv "$DIR/w4.tmp.mp4" "$DIR/w4.mp4"
fi

# measure LABEL COMMAND...: whole-process wall time and peak RSS; an in-process wall
# time when the program prints one (wall_s=).
measure() {
  local label=$1; shift
  local start end out inproc
  start=$(date +%s.%N)
  out=$(/usr/bin/time -f "%M" -o "$DIR/rss.txt" "$@" 2>"$DIR/stderr.txt") ||
    { echo "failed: $label: $*" >&2; cat "$DIR/stderr.txt" >&2; exit 1; }
  end=$(date +%s.%N)
  inproc=$(sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' <<<"$out")
  printf '%s\t%s\t%s\t%s\n' "$label" "$(echo "$end - $start" | bc)" "$(tail -1 "$DIR/rss.txt")" \
    "${inproc:--}" >>"$RESULTS"
}

ffmpeg_inputs() {  # RING PIX_FMT: the options that read the rings, 60 loops each
  FF_IN=(-threads 1 -filter_threads 1
         -f rawvideo -pix_fmt "$2" -s 640x480 -framerate 30 -stream_loop 59 -i "$DIR/$1"
         -f s16le -ar 44100 -ac 2 -stream_loop 59 -i "$DIR/ring.pcm"
         -map 0:v -map 1:a -sws_flags bicubic -flags +bitexact+global_header -mbd rd -bf 0
         -threads 1)
}
W1_FF=(-s 320x240 -r 30000/1001 -c:v mpeg4 -b:v 768k -c:a aac -ar 24000 -ac 2 -b:a 96k -f psp)
W2_FF=(-s 176x144 -r 15 -c:v h263 -b:v 128k -c:a aac -ar 8000 -ac 1 -b:a 12.2k -f 3gp)

HAVE_OPENCV=0
if /usr/bin/python3 -c "import cv2" 2>/dev/null; then HAVE_OPENCV=1; fi

for run in $(seq "$RUNS"); do
  echo "run $run of $RUNS" >&2
  for w in W1 W2 W3; do
    ring=ring420.yuv; pix=yuv420p; ext=mp4; opts=("${W1_FF[@]}")
    if [ $w = W2 ]; then ext=3gp; opts=("${W2_FF[@]}"); fi
    if [ $w = W3 ]; then ring=ring444.yuv; pix=yuv444p; fi
    measure "$w ours" "$BENCH" --workload $w --mode ours --video "$DIR/$ring" \
      --audio "$DIR/ring.pcm" --out "$DIR/ours_$w.$ext"
    ffmpeg_inputs $ring $pix
    measure "$w ffmpeg" "${FF[@]}" "${FF_IN[@]}" "${opts[@]}" "$DIR/ffmpeg_$w.$ext"
    measure "$w limit" "$BENCH" --workload $w --mode limit --video "$DIR/$ring" \
      --audio "$DIR/ring.pcm"
    if [ $w = W1 ] && [ $HAVE_OPENCV = 1 ]; then
      measure "$w opencv" /usr/bin/python3 "$ROOT/bench/opencv_anchor.py" "$DIR/$ring" 1800 \
        "$DIR/opencv_$w.mp4"
    fi
  done
  for t in "${COVER_TIMES[@]}"; do
    if [ -x "$CLI" ]; then
      measure "W4 ours T=$t" "$CLI" cover "$DIR/w4.mp4" "$t" "$DIR/ours_cover.jpg"
    fi
    measure "W4 ffmpegthumbnailer T=$t" ffmpegthumbnailer -i "$DIR/w4.mp4" \
      -o "$DIR/thumb_cover.jpg" -s 160 -t "$(date -u -d @"$t" +%H:%M:%S)"
    measure "W4 ffmpeg T=$t" "${FF[@]}" -threads 1 -ss "$t" -i "$DIR/w4.mp4" -frames:v 1 -s 160x120 \
      "$DIR/ffmpeg_cover.jpg"
  done
done

# Flatness: the same host with ten times the pictures.
measure "W1 ours x1 rss" "$BENCH" --workload W1 --mode ours --video "$DIR/ring420.yuv" \
  --audio "$DIR/ring.pcm" --out "$DIR/ours_W1.mp4"
measure "W1 ours x10 rss" "$BENCH" --workload W1 --mode ours --video "$DIR/ring420.yuv" \
  --audio "$DIR/ring.pcm" --pictures 18000 --out "$DIR/ours_W1_x10.mp4"
COVER_LINES=""
if [ -x "$COVER_BENCH" ]; then
  COVER_LINES=$("$COVER_BENCH" "$DIR/w4.mp4" "$DIR/cover_bench.jpg" "$RUNS" "${COVER_TIMES[@]}")
fi

MACHINE="$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
/usr/bin/python3 - "$RESULTS" "$MACHINE" "$RUNS" "$COVER_LINES" <<'EOF'
import collections, datetime, statistics, sys

path, machine, runs, cover_lines = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
rows = collections.defaultdict(lambda: {"wall": [], "rss": [], "inproc": []})
for line in open(path):
    label, wall, rss, inproc = line.rstrip("\n").split("\t")
    rows[label]["wall"].append(float(wall))
    rows[label]["rss"].append(int(rss))
    if inproc != "-":
        rows[label]["inproc"].append(float(inproc))
med = lambda label, key: statistics.median(rows[label][key]) if rows[label][key] else None
ok = lambda b: "yes" if b else "**no**"

print(f"Machine: {machine}. Date: {datetime.date.today()}. Medians of {runs} runs, "
      "alternating; wall = whole process, in-process = timed part of the host.\n")
print("| workload | program | wall s | in-process s | pictures/s | peak RSS MB |")
print("|---|---|---:|---:|---:|---:|")
for w in ("W1", "W2", "W3"):
    for who in ("ours", "limit", "ffmpeg", "opencv"):
        label = f"{w} {who}"
        if label not in rows:
            continue
        wall, inproc = med(label, "wall"), med(label, "inproc")
        print(f"| {w} | {who} | {wall:.3f} | {'–' if inproc is None else f'{inproc:.3f}'} "
              f"| {1800 / wall:.0f} | {med(label, 'rss') / 1024:.1f} |")
print()
print("| workload | ours / ffmpeg pictures/s (goal >= 1.3) | ours over limit, in-process (goal <= 10%) "
      "| ours / ffmpeg peak RSS (goal <= 0.6) |")
print("|---|---:|---:|---:|")
for w in ("W1", "W2", "W3"):
    speed = med(f"{w} ffmpeg", "wall") / med(f"{w} ours", "wall")
    over = med(f"{w} ours", "inproc") / med(f"{w} limit", "inproc") - 1
    rss = med(f"{w} ours", "rss") / med(f"{w} ffmpeg", "rss")
    rss_cell = f"{rss:.2f} {ok(rss <= 0.6)}" if w == "W1" else f"{rss:.2f}"
    print(f"| {w} | {speed:.2f} {ok(speed >= 1.3)} | {over * 100:+.1f}% {ok(over <= 0.10)} | {rss_cell} |")
x1, x10 = med("W1 ours x1 rss", "rss"), med("W1 ours x10 rss", "rss")
print(f"\nFlatness: W1 peak RSS {x1 / 1024:.1f} MB with 1800 pictures, {x10 / 1024:.1f} MB with "
      f"18000: {(x10 - x1) / 1024:+.2f} MB (goal <= +2 MB: {ok(x10 - x1 <= 2048)}).\n")
print("| W4 cover at | ours (mp4writer cover) s | ffmpegthumbnailer s | ffmpeg -ss s | ours / thumbnailer | in-process ms (goal < 50) |")
print("|---|---:|---:|---:|---:|---:|")
inproc = {}
for line in cover_lines.splitlines():
    fields = dict(f.split("=") for f in line.split()[2:])
    inproc[fields["seconds"]] = float(fields["median_ms"])
for t in ("1", "300", "302", "590"):
    thumb, ffm = med(f"W4 ffmpegthumbnailer T={t}", "wall"), med(f"W4 ffmpeg T={t}", "wall")
    ours = med(f"W4 ours T={t}", "wall") if f"W4 ours T={t}" in rows else None
    ours_cell = f"{ours:.3f}" if ours else "n/a"
    ratio = f"{ours / thumb:.2f} {ok(ours <= thumb)}" if ours else "n/a"
    ip = inproc.get(t)
    ip_cell = f"{ip:.1f} {ok(ip < 50)}" if ip is not None else "n/a"
    print(f"| {t} s | {ours_cell} | {thumb:.3f} | {ffm:.3f} | {ratio} | {ip_cell} |")
EOF
