#!/usr/bin/env bash
# Writes the cover fuzzer's seed files into fuzz/seeds/: one tiny clip with sound and
# pictures per container (MP4, MOV, 3GP, AVI, MKV, MPEG-TS). One second at 4 fps with
# a key picture every 2 pictures, so that a seek has a later key picture to land on.
# Needs the ffmpeg program. The output is committed; run again only to change it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/fuzz/seeds"
mkdir -p "$out"

common=(-hide_banner -loglevel error -y -fflags +bitexact -flags +bitexact
        -f lavfi -i "smptebars=size=64x48:rate=4:duration=1"
        -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=1"
        -map 0:v -map 1:a -g 2 -map_metadata -1)

make() {  # name, then codec options
  local name="$1"; shift
  ffmpeg "${common[@]}" "$@" "$out/$name"
}

make seed.mp4 -c:v mpeg4 -q:v 20 -c:a aac -b:a 8k
make seed.mov -c:v mjpeg -q:v 31 -c:a pcm_alaw -ar 2000
make seed.avi -c:v mpeg4 -q:v 20 -c:a libmp3lame -b:a 8k
make seed.mkv -c:v libx264 -preset ultrafast -crf 45 -bf 2 -c:a libmp3lame -b:a 8k
make seed.ts -c:v mpeg2video -q:v 20 -bf 1 -c:a mp2 -b:a 8k -ar 16000
# H.263 takes only its standard sizes: the smallest is 128x96.
ffmpeg -hide_banner -loglevel error -y -fflags +bitexact -flags +bitexact \
  -f lavfi -i "smptebars=size=128x96:rate=4:duration=1" \
  -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=1" \
  -map 0:v -map 1:a -g 2 -map_metadata -1 \
  -c:v h263 -q:v 31 -c:a aac -b:a 8k "$out/seed.3gp"

# Cover paths of their own: a raw stream that cannot seek, pictures without a type,
# a display matrix.
make seed.h264 -map -1:a -c:v libx264 -preset ultrafast -crf 45 -bf 0
make seed-cinepak.avi -c:v cinepak -c:a pcm_u8 -ar 2000
# The rotation tag becomes a display matrix only when the stream is copied.
ffmpeg -hide_banner -loglevel error -y -fflags +bitexact -i "$out/seed.mp4" -map 0 -c copy \
  -metadata:s:v:0 rotate=90 "$out/seed-rotated.mp4"

ls -l "$out"
