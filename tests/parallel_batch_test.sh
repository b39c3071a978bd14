#!/usr/bin/env bash
# The README's and the man page's recipe for a batch over two hosts with GNU parallel,
# run with parallel's --ssh pointed at a stand-in: each "host" is a folder of its own in
# which the command runs locally, so the inputs must be transferred there and the results
# returned, with no network. Checks the results, the per-file lines and exit codes, and
# that nothing is left on the hosts.
# Usage: parallel_batch_test.sh PROGRAM SOURCE_DIR
set -euo pipefail
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source=$(cd "$2" && pwd)
fail() { echo "parallel_batch_test: $*" >&2; exit 1; }
command -v parallel >/dev/null || fail "GNU parallel is not installed (scripts/install-deps.sh installs it)"
command -v rsync >/dev/null || fail "rsync is not installed (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR" "$work/bin" "$work/hosts"
# The remote side finds the program as `mp4writer`, as on a host where it is installed.
ln -s "$program" "$work/bin/mp4writer"
export PATH=$work/bin:$PATH

# ssh HOST COMMAND...: runs COMMAND with bash in hosts/HOST, that host's home, with the
# HOME and SHELL that sshd sets (GNU parallel runs a job with the remote $SHELL).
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
home=$(dirname "$0")/../hosts/$host
mkdir -p "$home" && cd "$home" && HOME=$PWD SHELL=$(command -v bash) exec bash -c "$*"
STANDIN
chmod +x "$work/bin/ssh-standin"

# A folder of sources: two good files (one with a space in its name) and a broken one.
cd "$work"
mp4writer demo -y demo >/dev/null 2>&1 || fail "mp4writer demo failed"
mkdir videos
mv demo/psp.mp4 "videos/holiday 1.mp4"
mv demo/narrowband.3gp videos/talk.3gp
printf 'not a video' >videos/broken.mkv

# The recipe exactly as the README shows it, and the man page the same.
recipe=$(awk '/^```sh$/ {on = 1; block = ""; next} on && /^```$/ {on = 0; if (block ~ /parallel --sshlogin/) print block; next}
              on {block = block $0 "\n"}' "$source/README.md")
[ -n "$recipe" ] || fail "README.md shows no parallel --sshlogin recipe"
man_recipe=$(sed -n '/^PARALLEL_RSYNC_OPTS=/,/:::/p' "$source/docs/mp4writer.1" | sed 's/\\-/-/g; s/\\e/\\/g')
[ "$(printf '%s' "$recipe")" = "$man_recipe" ] || fail "the man page's recipe differs from the README's:
$man_recipe"
# GNU parallel takes more options from PARALLEL: the stand-in for ssh, and one file at a
# time on each host, so that both hosts get work.
set +e
PARALLEL="--will-cite --ssh ssh-standin -j1" bash -c "$recipe" >out.txt 2>err.txt
status=$?
set -e
cat out.txt err.txt

[ "$status" -eq 1 ] || fail "parallel exited $status, not 1 (one file failed)"
# The results came back, next to their sources.
for pair in "holiday 1.mp4:holiday 1.psp.mp4" "talk.3gp:talk.psp.mp4"; do
  input=videos/${pair%%:*} output=videos/${pair#*:}
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$output" | paste -sd' ')
  [ "$streams" = "mpeg4 aac" ] || fail "$output came back with streams '$streams'"
  # Each file's summary line, tagged with its input.
  grep -qF -- "$(printf '%s\twrote %s: psp, mpeg4 320x240 29.97 fps + aac' "$input" "$output")" out.txt ||
    fail "no summary line for $input"
done
[ ! -e videos/broken.psp.mp4 ] || fail "a result came back for the broken file"
grep -qF "$(printf 'videos/broken.mkv\tmp4writer: cannot read')" err.txt || fail "the broken file's reason did not come back"

# Every file's exit code in the job log, by its place in the input list (broken.mkv,
# holiday 1.mp4, talk.3gp): 2 (unreadable input), 0, 0.
exits=$(awk -F'\t' 'NR > 1 { print $1 "=" $7 }' batch.log | sort | paste -sd' ')
[ "$exits" = "1=2 2=0 3=0" ] || fail "exit codes by file: $exits"
hosts=$(awk -F'\t' 'NR > 1 { print $2 }' batch.log | sort -u | paste -sd' ')
[ "$hosts" = "host1 host2" ] || fail "the files ran on '$hosts', not on both hosts"
# --cleanup left nothing on the hosts.
left=$(cd hosts && find . -mindepth 2 \( -type f -o -type l \) | sort | paste -sd' ')
[ -z "$left" ] || fail "left on the hosts: $left"
echo "parallel_batch_test: passed"
