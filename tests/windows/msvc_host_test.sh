#!/usr/bin/env bash
# Builds msvc_host.c with clang's MSVC target, links it with lld-link against the MSVC
# import library mp4writer.lib, runs it under wine in code page 1252 and reads its files
# back on Linux: the PSP file with its title in UTF-8, and the cover picture.
#
#   msvc_host_test.sh SOURCE_DIR MACHINE(x64|x86) MP4WRITER_LIB MP4WRITER_DLL WINE WORK LOCPATH
set -euo pipefail
source=$1 machine=$2 lib=$3 dll=$4 wine=$5 work=$6 locales=$7
fail() { echo "msvc_host_test: $*" >&2; exit 1; }

case $machine in
  x64) target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64 ExitProcess=ExitProcess safeseh="" ;;
  x86) target=i686-pc-windows-msvc dlltool_machine=i386 ExitProcess=ExitProcess@4 safeseh=/safeseh ;;
  *) fail "machine $machine" ;;
esac
find_tool() { local t; for t in "$@"; do command -v "$t" >/dev/null && { echo "$t"; return; }; done; fail "none of $* found"; }
clang=$(find_tool clang clang-16 clang-15 clang-14)
lld_link=$(find_tool lld-link lld-link-16 lld-link-15 lld-link-14)
dlltool=$(find_tool llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)

rm -rf "$work" && mkdir -p "$work"
# kernel32's one function the host needs, as an MSVC import library of its own.
printf 'LIBRARY kernel32.dll\nEXPORTS\n    %s\n' "$ExitProcess" >"$work/kernel32.def"
"$dlltool" -m "$dlltool_machine" -k -d "$work/kernel32.def" -l "$work/kernel32.lib"

"$clang" --target="$target" -std=c99 -O2 -Wall -Wextra -Werror -ffreestanding -fno-builtin \
  -fno-stack-protector -I "$source/include" -c "$source/tests/windows/msvc_host.c" -o "$work/msvc_host.obj"
# shellcheck disable=SC2086
"$lld_link" /nologo /nodefaultlib /subsystem:console /entry:hostEntry $safeseh \
  /out:"$work/msvc_host.exe" "$work/msvc_host.obj" "$lib" "$work/kernel32.lib"
cp "$dll" "$work/"

# Code page 1252 comes from the Linux locale wine runs in.
status=0
(cd "$work" && LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 LOCPATH="$locales" "$wine" msvc_host.exe) || status=$?
[ "$status" -eq 0 ] || fail "msvc_host.exe ($machine) failed at step $status"

# The PSP muxer keeps the title where FFmpeg's demuxer does not look: read its box here.
c++ -std=c++17 -O1 -o "$work/psp_title" "$source/tests/windows/psp_title_main.cpp"
title=$("$work/psp_title" "$work/msvc_host.psp") || fail "msvc_host.psp: no readable title"
probe() { ffprobe -v error -show_entries "$1" -of default=noprint_wrappers=1:nokey=1 "$work/$2" | paste -sd' '; }
[ "$title" = "Café über" ] || fail "title reads back as '$title'"
[ "$(probe format_tags=major_brand msvc_host.psp)" = MSNV ] || fail "not a PSP file"
[ "$(probe stream=codec_name msvc_host.psp)" = "mpeg4 aac" ] || fail "streams: $(probe stream=codec_name msvc_host.psp)"
errors=$(ffmpeg -nostdin -v error -i "$work/msvc_host.psp" -f null - 2>&1)
[ -z "$errors" ] || fail "msvc_host.psp does not decode cleanly: $errors"
[ "$(probe stream=codec_name,width,height msvc_host.jpg)" = "mjpeg 160 120" ] || fail "cover: $(probe stream=codec_name,width,height msvc_host.jpg)"
echo "msvc_host ($machine): linked with lld-link against $(basename "$lib"); title '$title' reads back"
