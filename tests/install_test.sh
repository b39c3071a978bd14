#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the README's host example
# against it (with pkg-config, and with find_package), runs it and checks its file.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
for f in include/mp4writer.h bin/mp4writer; do [ -e "$prefix/$f" ] || fail "$f not installed"; done
pc=$(find "$prefix" -name mp4writer.pc | head -n1)
[ -n "$pc" ] || fail "mp4writer.pc not installed"
libdir=$(dirname "$(dirname "$pc")")

# The README shows the example exactly as it is kept in docs/host_example.c.
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$source/README.md" >"$work/readme_example.c"
diff -u "$source/docs/host_example.c" "$work/readme_example.c" || fail "README's host example differs from docs/host_example.c"

# pkg-config, as the README tells a C host to build.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -Werror -o "$work/host" "$source/docs/host_example.c" \
  $(pkg-config --cflags --libs mp4writer) -Wl,-rpath,"$libdir"
(cd "$work" && ./host)

probe() { ffprobe -v error -show_entries "$1" -of default=noprint_wrappers=1:nokey=1 "$work/hello.mp4" | paste -sd' '; }
streams=$(probe stream=codec_name)
[ "$streams" = "mpeg4 aac" ] || fail "hello.mp4 has streams '$streams', not 'mpeg4 aac'"
[ "$(probe stream=width,height | cut -d' ' -f1-2)" = "320 240" ] || fail "hello.mp4 is not 320x240"
duration=$(probe format=duration)
awk -v d="$duration" 'BEGIN { exit !(d > 1.9 && d < 2.1) }' || fail "hello.mp4 lasts $duration s, not 2"

# find_package(mp4writer) gives mp4writer::mp4writer.
mkdir -p "$work/cmake-host"
cat >"$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(mp4writer 1 REQUIRED)
add_executable(host "$source/docs/host_example.c")
target_link_libraries(host PRIVATE mp4writer::mp4writer)
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host/build" >/dev/null
(cd "$work" && rm hello.mp4 && ./cmake-host/build/host && [ -s hello.mp4 ]) || fail "the find_package build did not write hello.mp4"

# The pipe examples have ffmpeg copy the streams (or name raw ones): NUT's own default
# codecs would re-encode the video on the way.
for doc in "$source/README.md" "$source/docs/mp4writer.1"; do
  sed 's/\\-/-/g' "$doc" | grep -E 'ffmpeg .*-f nut' | grep -vE -- ' -c(:v)? (copy|rawvideo)' &&
    fail "$(basename "$doc") pipes NUT's default codecs"
done

# The installed program finds the installed library.
"$prefix/bin/mp4writer" --version >/dev/null || fail "the installed program does not run"

# The man page and the bash completion are installed and know every option --help lists.
man_page=$prefix/share/man/man1/mp4writer.1
completion=$prefix/share/bash-completion/completions/mp4writer
[ -s "$man_page" ] || fail "the man page is not installed"
[ -s "$completion" ] || fail "the bash completion is not installed"
help_options=$("$prefix/bin/mp4writer" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u)
[ -n "$help_options" ] || fail "no options found in --help"
for option in $help_options; do
  grep -qF -- "${option//-/\\-}" "$man_page" || fail "the man page does not mention $option"
  case $option in --help|--version) ;; *)
    grep -qE -- "(^|[ '\"])${option}( |'|\"|$)" "$completion" || fail "the completion does not offer $option" ;;
  esac
done
completes() {  # completes WORD... : what the completion offers for the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _mp4writer; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@"
}
completes mp4writer enc | grep -qx encode || fail "the completion does not complete 'enc'"
completes mp4writer encode in.mkv --prof | grep -qx -- --profile || fail "the completion does not complete --prof"
completes mp4writer encode in.mkv --profile n | grep -qx narrowband || fail "the completion does not offer profiles"
completes mp4writer cover --ex | grep -qx -- --exact || fail "the completion does not offer cover --exact"
# Only names of files and folders are completed as file names (a '/' after a folder's
# name): "--profile ps" stays psp beside a folder psp/.
filename_options() {  # filename_options WORD... : the compopt calls made for the last word
  (cd "$work" && bash -c 'source "$1"; shift; compopt() { printf "%s\n" "$*"; }
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _mp4writer' _ "$completion" "$@")
}
mkdir -p "$work/psp"
bash -c 'source "$1"; complete -p mp4writer' _ "$completion" | grep -q -- '-o filenames' &&
  fail "the completion treats every word as a file name"
[ -z "$(filename_options mp4writer encode in.mkv --profile ps)" ] || fail "--profile ps is completed as a file name"
filename_options mp4writer encode ps | grep -qx -- '-o filenames' || fail "INPUT is not completed as a file name"
filename_options mp4writer encode in.mkv --output-dir ps | grep -qx -- '-o filenames' ||
  fail "--output-dir is not completed as a folder name"
echo "install_test: passed"
