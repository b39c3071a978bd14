#!/usr/bin/env bash
# Runs threads_host under wine: a plugin that closes its output from FreeLibrary (in
# DllMain and in a global destructor) and at process exit, FreeLibrary of mp4writer.dll
# with handles open, and MP4WRITER_THREADS set from inside the host. Every file is the
# file the one-thread schedule writes.
#
#   threads_host_test.sh HOST_EXE PLUGIN_DLL MP4WRITER_DLL WINE WORK
set -euo pipefail
host=$1 plugin=$2 dll=$3 wine=$4 work=$5
fail() { echo "threads_host_test: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
cd "$work"
run() { # expected-text args...: runs the host, which must end within a minute with 0
  local status=0
  timeout -k 10 60 "$wine" "$host" "$@" >run.log 2>&1 || status=$?
  cat run.log
  [ "$status" -eq 0 ] || fail "threads_host $* ended with $status (124: it hung)"
}
unset MP4WRITER_THREADS

MP4WRITER_THREADS=1 run plugin "$plugin" reference.mp4 close unload
[ -s reference.mp4 ] || fail "no reference file"
for where in close detach destructor; do
  for how in unload exit; do
    run plugin "$plugin" "$where-$how.mp4" "$where" "$how"
    cmp reference.mp4 "$where-$how.mp4" || fail "closed in $where ($how): not the one-thread file"
  done
done

# Ended at once, the process may cut an encoder off in the middle of a picture or sound;
# the close still ends the process and leaves a whole file with what was finished.
for where in detach destructor; do
  run plugin "$plugin" "$where-exitnow.mp4" "$where" exitnow
  errors=$(ffmpeg -nostdin -v error -i "$where-exitnow.mp4" -f null - 2>&1) || fail "$where-exitnow.mp4 does not decode"
  [ -z "$errors" ] || fail "$where-exitnow.mp4: $errors"
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$where-exitnow.mp4" | paste -sd' ')
  [ "$streams" = "mpeg4 aac" ] || fail "$where-exitnow.mp4 has streams '$streams'"
done

run unload "$dll" idle.mp4 busy.mp4

for way in none setenv ucrt; do
  run setting "$dll" "setting-$way.mp4" "$way"
done
cmp setting-none.mp4 setting-setenv.mp4 || fail "the file with threads differs from the one without"
echo "threads_host: every close wrote the one-thread file; FreeLibrary with handles open ran on"
