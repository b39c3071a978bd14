#!/usr/bin/env bash
# Writes one short clip per video format people keep, with the Linux ffmpeg program, for
# the Windows cover test: 3 s of one solid colour at 25 pictures a second, with sound.
#   make_cover_inputs.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
picture=(-f lavfi -i "color=c=0xC04020:s=128x96:r=25:d=3")
sound=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3")
make() { # file video-codec-options... -- audio-codec-options...
  local file=$1; shift
  local video=() audio=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do video+=("$1"); shift; done
  shift
  audio=("$@")
  [ -s "$dir/$file" ] && return
  ffmpeg -nostdin -v error -y "${picture[@]}" "${sound[@]}" -map 0:v -map 1:a -pix_fmt yuv420p \
    "${video[@]}" "${audio[@]}" "$dir/$file.part.${file##*.}" &&
    mv "$dir/$file.part.${file##*.}" "$dir/$file"
}
make h264.mp4      -c:v libx264 -g 25 -- -c:a aac
make h264.mkv      -c:v libx264 -g 25 -- -c:a libvorbis
make h264.ts       -c:v libx264 -g 25 -- -c:a mp2
make h264.flv      -c:v libx264 -g 25 -- -c:a libmp3lame
make hevc.mp4      -c:v libx265 -x265-params log-level=error -g 25 -- -c:a aac
make hevc.mkv      -c:v libx265 -x265-params log-level=error -g 25 -- -c:a aac
make vp8.webm      -c:v libvpx -g 25 -- -c:a libvorbis
make vp9.webm      -c:v libvpx-vp9 -g 25 -- -c:a libopus
make mpeg2.mpg     -c:v mpeg2video -g 25 -- -c:a mp2
make mpeg1.mpg     -c:v mpeg1video -g 25 -- -c:a mp2
make mpeg2.ts      -c:v mpeg2video -g 25 -- -c:a ac3
make wmv2.wmv      -c:v wmv2 -g 25 -- -c:a wmav2
make wmv1.asf      -c:v wmv1 -g 25 -- -c:a wmav1
make msmpeg4.avi   -c:v msmpeg4 -g 25 -- -c:a libmp3lame
make mpeg4.avi     -c:v mpeg4 -g 25 -- -c:a libmp3lame
make mjpeg.avi     -c:v mjpeg -pix_fmt yuvj420p -- -c:a pcm_s16le
make flv1.flv      -c:v flv -g 25 -- -c:a libmp3lame
make prores.mov    -c:v prores_ks -pix_fmt yuv422p10le -- -c:a pcm_s16le
make theora.ogv    -c:v libtheora -g 25 -- -c:a libvorbis
make h263.3gp      -c:v h263 -g 25 -- -ar 16000 -ac 1 -c:a aac
echo "cover inputs in $dir: $(ls "$dir" | grep -vc '\.part\.') files"
