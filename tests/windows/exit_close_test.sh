#!/usr/bin/env bash
# A plugin that closes its output in DllMain when the process ends with it loaded, at
# ExitProcess and at the return from main, right after its last picture: Windows ends the
# encoder threads wherever they are, and the close finishes their tickets on its own
# thread. Every file has every picture and all its sound (counted against the one-thread
# file), decodes without an error, and no error was reported.
#
#   exit_close_test.sh HOST_EXE PLUGIN_DLL WINE WORK WIDTH HEIGHT PICTURES RUNS
set -euo pipefail
host=$1 plugin=$2 wine=$3 work=$4 width=$5 height=$6 pictures=$7 runs=$8
fail() { echo "exit_close_test: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
cd "$work"
unset MP4WRITER_THREADS

run() { # file how
  local status=0
  timeout -k 10 120 "$wine" "$host" plugin "$plugin" "$1" detach "$2" "$pictures" "$width" "$height" \
    >"$1.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$1.log"; fail "$1: threads_host ended with $status (124: it hung)"; }
  if grep -q 'Error!' "$1.log"; then cat "$1.log"; fail "$1: the close reported an error"; fi
}
counts() { # file: pictures and sound samples decoded
  local errors pictures samples
  errors=$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1) || fail "$1 does not decode"
  [ -z "$errors" ] || fail "$1: $errors"
  pictures=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$1")
  samples=$(( $(ffmpeg -nostdin -v error -i "$1" -map 0:a -f s16le -ac 1 - | wc -c) / 2 ))
  echo "$pictures pictures, $samples samples"
}

MP4WRITER_THREADS=1 run reference.mp4 exitnow
expected=$(counts reference.mp4)
whole=0
for how in exitprocess exitnow; do
  for i in $(seq 1 "$runs"); do
    run "$how-$i.mp4" "$how"
    got=$(counts "$how-$i.mp4")
    [ "$got" = "$expected" ] || fail "$how-$i.mp4 has $got, the one-thread file $expected"
    whole=$((whole + 1))
  done
done
echo "exit_close ${width}x${height}: $whole of $((2 * runs)) files closed at process exit have all of the one-thread file's $expected"
