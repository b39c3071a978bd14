#!/usr/bin/env bash
# Installs the build into a temporary prefix with the README's own commands, builds the
# README's host example against it (with pkg-config, and with find_package), runs it and
# checks its file; checks that the README's pointers and commands hold.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

# The README shows the example exactly as it is kept in docs/host_example.c.
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$source/README.md" >"$work/readme_example.c"
diff -u "$source/docs/host_example.c" "$work/readme_example.c" || fail "README's host example differs from docs/host_example.c"

# The README's commands for another prefix, run as they stand (its block with pkg-config):
# install, build the example with pkg-config, run it.
awk '/^```sh$/ {on = 1; block = ""; next} /^```$/ {if (on && block ~ /pkg-config/) printf "%s", block; on = 0} on {block = block $0 "\n"}' \
  "$source/README.md" >"$work/readme_pkg_config.sh"
grep -q 'cmake --install' "$work/readme_pkg_config.sh" || fail "the README has no install and pkg-config commands"
mkdir -p "$work/readme-host" "$work/home"
ln -s "$build" "$work/readme-host/build"
ln -s "$source/docs" "$work/readme-host/docs"
(cd "$work/readme-host" && HOME=$work/home bash -euo pipefail "$work/readme_pkg_config.sh" >/dev/null) ||
  fail "the README's pkg-config commands fail"
prefix=$work/home/opt/mp4writer
for f in include/mp4writer.h bin/mp4writer; do [ -e "$prefix/$f" ] || fail "$f not installed"; done
pc=$(find "$prefix" -name mp4writer.pc | head -n1)
[ -n "$pc" ] || fail "mp4writer.pc not installed"
[ "$pc" = "$prefix/lib/pkgconfig/mp4writer.pc" ] || fail "mp4writer.pc is at $pc, not where the README looks"
mv "$work/readme-host/hello.mp4" "$work/hello.mp4"
# The example is clean C99.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig cc -std=c99 -Wall -Wextra -Werror -c -o "$work/strict.o" \
  "$source/docs/host_example.c" $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags mp4writer)

probe() { ffprobe -v error -show_entries "$1" -of default=noprint_wrappers=1:nokey=1 "$work/hello.mp4" | paste -sd' '; }
streams=$(probe stream=codec_name)
[ "$streams" = "mpeg4 aac" ] || fail "hello.mp4 has streams '$streams', not 'mpeg4 aac'"
[ "$(probe stream=width,height | cut -d' ' -f1-2)" = "320 240" ] || fail "hello.mp4 is not 320x240"
duration=$(probe format=duration)
awk -v d="$duration" 'BEGIN { exit !(d > 1.9 && d < 2.1) }' || fail "hello.mp4 lasts $duration s, not 2"

# The README's CMakeLists.txt, next to host_example.c, built with the README's command:
# find_package(mp4writer) gives mp4writer::mp4writer.
mkdir -p "$work/cmake-host"
awk '/^```cmake$/ {on = 1; next} /^```$/ {on = 0} on' "$source/README.md" >"$work/cmake-host/CMakeLists.txt"
[ -s "$work/cmake-host/CMakeLists.txt" ] || fail "the README has no CMakeLists.txt"
cp "$source/docs/host_example.c" "$work/cmake-host/"
cmake_command=$(grep -oE '`cmake -S [^`]*CMAKE_PREFIX_PATH[^`]*`' "$source/README.md" | head -n1 | tr -d '`')
[ -n "$cmake_command" ] || fail "the README gives no CMake command with CMAKE_PREFIX_PATH"
(cd "$work/cmake-host" && prefix=$prefix bash -euo pipefail -c "$cmake_command" >/dev/null) ||
  fail "the README's CMake build fails: $cmake_command"
(cd "$work" && rm hello.mp4 && ./cmake-host/build/host && [ -s hello.mp4 ]) || fail "the find_package build did not write hello.mp4"

# The pipe examples have ffmpeg copy the streams (or name raw ones): NUT's own default
# codecs would re-encode the video on the way.
for doc in "$source/README.md" "$source/docs/mp4writer.1"; do
  sed 's/\\-/-/g' "$doc" | grep -E 'ffmpeg .*-f nut' | grep -vE -- ' -c(:v)? (copy|rawvideo)' &&
    fail "$(basename "$doc") pipes NUT's default codecs"
done
# What the README and docs/maintaining.md point to is there: linked files, and the
# repository's paths they name (scripts, docs, sources).
pending=""
for doc in README.md docs/maintaining.md; do
  [ -f "$source/$doc" ] || fail "$doc is missing"
  base=$(dirname "$doc")
  for link in $(grep -oE '\]\([^)#]+' "$source/$doc" | sed 's/^](//'); do
    case $link in http*) continue ;; esac
    target=$(cd "$source/$base" && realpath -m "$link")
    [ -e "$target" ] || case " $pending " in *" ${target#"$source"/} "*) ;; *) fail "$doc links to $link, which does not exist" ;; esac
  done
  for path in $(grep -oE '(^|[^A-Za-z0-9_./~-])(\./)?(bench|cmake|docs|fuzz|include|programs|scripts|src|tests|tools)/[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*' \
                "$source/$doc" | sed -E 's/^[^a-z.]//; s/^\.\///; s/\.$//' | sort -u); do
    [ -e "$source/$path" ] || case " $pending " in *" $path "*) ;; *) fail "$doc names $path, which does not exist" ;; esac
  done
done
# The lean build's options are the build's own, and the set-up's program is where it is built.
for option in $(grep -oE -- '-DMP4WRITER_[A-Z0-9_]+=' "$source/README.md" | sed 's/^-D//; s/=$//' | sort -u); do
  grep -q "option($option " "$source/CMakeLists.txt" || fail "the README's -D$option is not an option of the build"
done
grep -q '\./build/programs/mp4writer/mp4writer demo' "$source/README.md" && { [ -x "$build/programs/mp4writer/mp4writer" ] || fail "no program at build/programs/mp4writer/mp4writer"; }
# The README's table of the exports has a row for every function of the header.
for name in $(grep -oE 'MP4WRITER_CALL +[A-Za-z0-9]+\(' "$source/include/mp4writer.h" | sed -E 's/.* //; s/\(//'); do
  grep -qE "^\| \`$name\` \|" "$source/README.md" || fail "the README's table of the exports has no row for $name"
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
# The program's commands in the README and the man page's examples use options --help has.
{ awk '/^```sh$/ {on = 1; next} /^```$/ {on = 0} on' "$source/README.md" | grep -E '^mp4writer '
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$man_page" | sed 's/\\-/-/g' | grep -E '^mp4writer ' || true; } >"$work/commands"
[ -s "$work/commands" ] || fail "no mp4writer commands found in the README"
help_words=$("$prefix/bin/mp4writer" --help | grep -oE -- '(^|[^a-z])--?[a-z][a-z-]*' | sed -E 's/^[^-]+//' | sort -u)
for option in $(grep -oE '(^| )--?[a-z][a-z-]*' "$work/commands" | sed 's/^ //' | sort -u); do
  grep -qx -- "$option" <<<"$help_words" || fail "the README or the man page uses $option, which --help does not list"
done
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
# After an option whose words --help lists (--fit pad|crop|stretch), the completion
# offers those words and no others.
while read -r option choices; do
  offered=$(completes mp4writer encode in.mkv "$option" "" | sort | paste -sd' ')
  wanted=$(tr '|' '\n' <<<"$choices" | sort | paste -sd' ')
  [ "$offered" = "$wanted" ] || fail "the completion offers '$offered' after $option, not '$wanted' as --help lists"
done < <("$prefix/bin/mp4writer" --help | grep -oE -- '--[a-z-]+ [a-z0-9_]+(\|[a-z0-9_]+)+' | sort -u)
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
