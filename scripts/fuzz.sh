#!/usr/bin/env bash
# Fuzzes MP4GenPSPCoverPicture, then mp4writer repair's reading of recovery files, with
# libFuzzer for SECONDS each on JOBS processes (default 2). Builds build-fuzz/ with
# clang, ASan and UBSan; the growing corpora stay in build-fuzz/corpus (cover) and
# build-fuzz/corpus-repair, crashes, hangs and memory blow-ups land in build-fuzz/artifacts.
# Usage: scripts/fuzz.sh SECONDS [JOBS]     e.g. scripts/fuzz.sh 30 (CI smoke run)
set -euo pipefail

seconds="${1:?usage: scripts/fuzz.sh SECONDS [JOBS]}"
jobs="${2:-2}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMP4WRITER_FUZZ=ON -DMP4WRITER_SANITIZE=ON -DMP4WRITER_BUILD_TESTS=OFF \
  -DMP4WRITER_BUILD_TOOLS=OFF -DMP4WRITER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target cover_fuzzer repair_fuzzer

mkdir -p "$build/corpus" "$build/corpus-repair" "$build/artifacts" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Each job fuzzes for SECONDS; they share the corpus. -timeout: an input taking over
# 10 s is a hang. -rss_limit_mb: a blow-up past 2 GB counts as a finding.
status=0
fuzz() {  # target, corpus, seeds
  rm -f "$build"/logs/fuzz-*.log
  (cd "$build/logs" && "$build/fuzz/$1" "$2" "$3" \
    -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$build/artifacts/" \
    -print_final_stats=1) || status=$?
  # Totals over all jobs (libFuzzer prints them per job at the end of its log).
  cat "$build"/logs/fuzz-*.log | awk -v target="$1" '
    /stat::number_of_executed_units:/ {execs += $2}
    /stat::average_exec_per_sec:/ {rate += $2}
    END {printf "fuzz %s: %d executions, %d exec/s over all jobs\n", target, execs, rate}'
  echo "fuzz $1: corpus $(ls "$2" | wc -l) files"
}
fuzz cover_fuzzer "$build/corpus" "$root/fuzz/seeds"
fuzz repair_fuzzer "$build/corpus-repair" "$root/fuzz/seeds-repair"
echo "fuzz: findings: $(ls "$build/artifacts" | wc -l)"
ls "$build/artifacts"
exit "$status"
