#!/usr/bin/env bash
# The README's and the man page's batch over two hosts (mp4writer-batch, on GNU
# parallel), run with parallel's --ssh pointed at a stand-in: each "host" is a folder of
# its own in which the command runs locally, so the inputs must be transferred there and
# the results returned, with no network. The stand-in can fail as real hosts do: a host
# that dies after N calls, a copy-back that fails, a host without the program. Every case
# ends with every input converted once or reported, the closing check exiting non-zero
# while an output is missing, and no output converted twice.
# Usage: parallel_batch_test.sh PROGRAM SOURCE_DIR
set -euo pipefail
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source=$(cd "$2" && pwd)
fail() { echo "parallel_batch_test: $*" >&2; exit 1; }
command -v parallel >/dev/null || fail "GNU parallel is not installed (scripts/install-deps.sh installs it)"
command -v rsync >/dev/null || fail "rsync is not installed (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR" "$work/bin" "$work/hostbin" "$work/noprogram" "$work/hosts" "$work/config"
# Here the program and the batch script are found on PATH, as where they are installed.
ln -s "$program" "$work/bin/mp4writer"
ln -s "$source/scripts/mp4writer-batch" "$work/bin/mp4writer-batch"
# On the hosts each conversion is noted (host and output) before it runs.
cat >"$work/hostbin/mp4writer" <<SH
#!/bin/sh
[ "\$1" = encode ] && for last; do :; done && printf '%s\t%s\n' "\$MP4WRITER_TEST_HOST" "\$last" >>"$work/conversions"
exec "$program" "\$@"
SH
# A host without the program: what a shell says then.
printf '#!/bin/sh\necho "bash: line 1: mp4writer: command not found" >&2\nexit 127\n' >"$work/noprogram/mp4writer"
chmod +x "$work/hostbin/mp4writer" "$work/noprogram/mp4writer"
export PATH=$work/bin:$PATH

# ssh HOST COMMAND...: runs COMMAND with bash in hosts/HOST, that host's home, with the
# HOME and SHELL that sshd sets (GNU parallel runs a job with the remote $SHELL).
# config/HOST.dies-after N: from call N+1 on the host is gone; config/HOST.lose-returns N:
# the first N copy-backs fail; config/HOST.no-program: mp4writer is not installed there.
cat >"$work/bin/ssh-standin" <<'STANDIN'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do
  case $1 in
    -[lpoiSFJ]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=$1; shift
[ "${1:-}" = "--" ] && shift
case $host in */*|..|.|"") echo "ssh-standin: bad host '$host'" >&2; exit 255 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
config=$root/config/$host
# One call at a time counts, so "after N calls" is exact with jobs at once.
exec 9>>"$root/config/.lock"
flock 9
calls=$(( $(cat "$config.calls" 2>/dev/null || echo 0) + 1 ))
echo "$calls" >"$config.calls"
if [ -f "$config.dies-after" ] && [ "$calls" -gt "$(cat "$config.dies-after")" ]; then
  echo "ssh: connect to host $host port 22: Connection refused" >&2; exit 255
fi
case " $* " in
  *" --server --sender "*)
    lost=$(cat "$config.lost" 2>/dev/null || echo 0)
    if [ -f "$config.lose-returns" ] && [ "$lost" -lt "$(cat "$config.lose-returns")" ]; then
      echo $((lost + 1)) >"$config.lost"
      echo "client_loop: send disconnect: Broken pipe" >&2; exit 255
    fi ;;
esac
flock -u 9
path=$root/hostbin:$PATH
[ -f "$config.no-program" ] && path=$root/noprogram:$PATH
home=$root/hosts/$host
mkdir -p "$home" && cd "$home" &&
  HOME=$PWD SHELL=$(command -v bash) PATH=$path MP4WRITER_TEST_HOST=$host exec bash -c "$*"
STANDIN
chmod +x "$work/bin/ssh-standin"

# Short sources: names with a space and non-ASCII, and a broken one.
cd "$work"
mkdir videos
make_source() {
  ffmpeg -v error -f lavfi -i "testsrc=size=160x120:rate=10:duration=$2" -f lavfi -i "sine=duration=$2" \
    -c:v mpeg4 -c:a aac -shortest -y "videos/$1" || fail "ffmpeg could not make videos/$1"
}
make_source "holiday 1.mp4" 2
make_source "Überfahrt.mkv" 2
make_source talk.mov 1
make_source "last one.mp4" 1
good=("holiday 1.mp4" "Überfahrt.mkv" talk.mov "last one.mp4")

# The recipe exactly as the README shows it, and the man page the same.
recipe=$(awk '/^```sh$/ {on = 1; block = ""; next} on && /^```$/ {on = 0; if (block ~ /mp4writer-batch --hosts/) print block; next}
              on {block = block $0 "\n"}' "$source/README.md")
[ -n "$recipe" ] || fail "README.md shows no mp4writer-batch recipe"
man_recipe=$(sed -n '/^mp4writer\\-batch \\-\\-hosts/p' "$source/docs/mp4writer-batch.1" | sed 's/\\-/-/g; s/\\e/\\/g')
[ "$(printf '%s' "$recipe")" = "$man_recipe" ] || fail "the man page's recipe differs from the README's:
$man_recipe"

# run NAME: the recipe, with GNU parallel's --ssh pointed at the stand-in and one file at a
# time on each host so that both get work; its exit status in $status.
run() {
  rm -f "$work/conversions"
  set +e
  PARALLEL="--ssh ssh-standin -j1" bash -c "$recipe" >"$work/$1.out" 2>"$work/$1.err"
  status=$?
  set -e
  cat "$work/$1.out" "$work/$1.err" >>"$work/all.log"
}
# reset: new hosts and no results.
reset() { rm -rf psp batch.log hosts/* config/*; touch "$work/conversions"; }
# Every good input's output is in psp/ and whole, as the program's own check says.
all_whole() {
  local name streams
  for name in "${good[@]}"; do
    streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "psp/${name%.*}.mp4" | paste -sd' ')
    [ "$streams" = "mpeg4 aac" ] || fail "$1: psp/${name%.*}.mp4 has streams '$streams'"
  done
  mp4writer check -q --output-dir psp -- "${good[@]/#/videos/}" || fail "$1: mp4writer check finds an output not whole"
}
nothing_left() {
  local left
  left=$(cd hosts && find . -mindepth 2 \( -type f -o -type l \) | sort | paste -sd' ')
  [ -z "$left" ] || fail "$1: left on the hosts: $left"
}
cp -r videos videos.all

# 1. Both hosts well, the broken file among the inputs: every good one converted once on
# one of the hosts, the broken one reported by the check, which makes the exit status.
printf 'not a video' >videos/broken.mkv
reset
run plain
[ "$status" -eq 2 ] || fail "plain: exit $status, not 2 (the broken input)"
all_whole plain
[ ! -e psp/broken.mp4 ] || fail "plain: a result came back for the broken file"
grep -q "^exit 2 *videos/broken.mkv *cannot read" "$work/plain.out" || fail "plain: the check does not name the broken input"
[ "$(cut -f2 conversions | sort | uniq -d)" = "" ] || fail "plain: converted twice: $(cut -f2 conversions | sort | uniq -d)"
[ "$(wc -l <conversions)" -eq 4 ] || fail "plain: $(wc -l <conversions) conversions, not 4"
[ "$(cut -f1 conversions | sort -u | paste -sd' ')" = "host1 host2" ] || fail "plain: not both hosts worked"
# Each file's summary came back, tagged with its name.
grep -qF "$(printf 'holiday 1.mp4\twrote holiday 1.mp4: psp, mpeg4 320x240')" "$work/plain.out" ||
  fail "plain: no tagged summary for 'holiday 1.mp4'"
nothing_left plain
rm videos/broken.mkv

# 2. A re-run: nothing to do, nothing converted, exit 0.
run again
[ "$status" -eq 0 ] || fail "re-run: exit $status"
[ ! -s conversions ] || fail "re-run: converted again: $(cut -f2 conversions | paste -sd' ')"

# 3. A re-run after a partial batch: one result lost, one cut short; only those two go out.
rm "psp/Überfahrt.mp4"
head -c 20000 "psp/holiday 1.mp4" >cut && mv cut "psp/holiday 1.mp4"
set +e; mp4writer check --output-dir psp -- "${good[@]/#/videos/}" >check.out; checked=$?; set -e
[ "$checked" -eq 3 ] || fail "partial: the check exits $checked with two outputs missing or cut short"
grep -q '^missing *videos/Überfahrt.mkv' check.out && grep -q '^damaged *videos/holiday 1.mp4' check.out ||
  fail "partial: the check does not list the two: $(cat check.out)"
run partial
[ "$status" -eq 0 ] || fail "partial: exit $status"
all_whole partial
[ "$(cut -f2 conversions | LC_ALL=C sort | paste -sd'|')" = "holiday 1.mp4|Überfahrt.mp4" ] ||
  fail "partial: converted $(cut -f2 conversions | paste -sd' '), not the two"

# 4. host2 dies after its first file (13 calls: the checks before the start and one file):
# the files it would take next fail there and go to host1.
reset
echo 13 >config/host2.dies-after
run dies
[ "$status" -eq 0 ] || fail "dies: exit $status"
all_whole dies
[ "$(cut -f2 conversions | sort | uniq -d)" = "" ] || fail "dies: converted twice: $(cut -f2 conversions | sort | uniq -d)"
[ "$(cat config/host2.calls)" -gt 13 ] || fail "dies: host2 was called only $(cat config/host2.calls) times; it never died"

# 5. A copy-back that fails: the check names the lost file and the exit status is not 0;
# the same command again converts only that one.
reset
echo 1 >config/host1.lose-returns
run lost
[ "$status" -eq 3 ] || fail "lost: exit $status with a result lost on the way back"
lost=$(awk '$1 == "missing" { sub(/^.* psp\//, ""); sub(/ is missing$/, ""); print }' "$work/lost.out")
[ -n "$lost" ] || fail "lost: the check lists nothing missing: $(cat "$work/lost.out")"
grep -q "not every output is whole" "$work/lost.err" || fail "lost: no closing line says so"
run lost-again
[ "$status" -eq 0 ] || fail "lost, again: exit $status"
all_whole lost
[ "$(cut -f2 conversions | paste -sd'|')" = "$lost" ] || fail "lost, again: converted $(cut -f2 conversions | paste -sd' '), not '$lost'"

# 6. A host without the program takes no file.
reset
touch config/host2.no-program
run noprogram
[ "$status" -eq 0 ] || fail "no program: exit $status"
all_whole noprogram
[ "$(cut -f1 conversions | sort -u)" = host1 ] || fail "no program: host2 converted files"
grep -q "host2: left out" "$work/noprogram.err" || fail "no program: host2 was not reported as left out"
nothing_left noprogram

# 7. The results never go where the inputs are read from.
set +e; mp4writer-batch --hosts host1 --output-dir videos -- videos/* >/dev/null 2>out.err; refused=$?; set -e
[ "$refused" -eq 1 ] && grep -q "a folder of their own" out.err || fail "an output folder holding the inputs was taken"
# 8. On one machine, --skip-existing leaves whole outputs and converts the rest; one made
# with other options is not whole for these, and -y replaces it.
mp4writer encode -q --output-dir local -- videos/talk.mov
mp4writer encode --output-dir local --skip-existing -- videos/talk.mov "videos/last one.mp4" >skip.out 2>skip.err ||
  fail "--skip-existing: exit $?: $(cat skip.err)"
grep -q '^skipped *videos/talk.mov' skip.out && grep -q '^ok *videos/last one.mp4' skip.out ||
  fail "--skip-existing did not skip the whole output and convert the other: $(cat skip.out)"
set +e; mp4writer check --size 480x272 --output-dir local -- videos/talk.mov >differs.out; checked=$?; set -e
[ "$checked" -eq 3 ] && grep -q '^differs .*320x240, not 480x272' differs.out || fail "--size: the check finds $(cat differs.out)"
mp4writer encode -q -y --size 480x272 --skip-existing --output-dir local -- videos/talk.mov 2>/dev/null ||
  fail "-y --skip-existing did not replace the output made with other options"
mp4writer check -q --size 480x272 --output-dir local -- videos/talk.mov || fail "the replaced output is not whole"
echo "parallel_batch_test: passed"
