#!/usr/bin/env python3
"""What recovery costs, and how fast a repair is: bench/RESULTS.md's recovery rows.

    bench/recovery_bench.py BUILD_DIR [WORK_DIR]

Per round and job (PSP W1 for 60 s; a generic 1280x720 MP4 for 30 s) the recording runs
with recovery off and with the default interval (1000 ms), in alternating order, each
as its own process; then the same with MP4WRITER_THREADS=1 (the sync on the host's
thread). Reported: the median of the per-round ratios on/off of the wall time with their
range, the recovery file's size against the file's, the peak RSS difference, and the
host's MP4PutFrameData time (99th percentile and maximum over the rounds). Then a
one-hour PSP recording is left as a crashed host leaves it, and `mp4writer repair -o`
rebuilds it, timed REPAIRS times. ROUNDS, REPAIRS and HOUR_PICTURES are environment
variables (defaults 7, 3 and 108000).
"""
import os
import re
import statistics
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
WORK = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(BUILD, "recovery-bench"))
ROUNDS = int(os.environ.get("ROUNDS", "7"))
REPAIRS = int(os.environ.get("REPAIRS", "3"))
HOUR_PICTURES = int(os.environ.get("HOUR_PICTURES", "108000"))
BENCH = os.path.join(BUILD, "bench", "recovery_bench")
PROGRAM = os.path.join(BUILD, "programs", "mp4writer", "mp4writer")
JOBS = {"psp": 1800, "hd": 900}


def run(job, recovery, pictures, env_extra=None, crash=False, out=None):
    env = dict(os.environ)
    env.pop("MP4WRITER_RECOVERY", None)
    env.pop("MP4WRITER_THREADS", None)
    env.update(env_extra or {})
    out = out or os.path.join(WORK, f"{job}-{recovery}.mp4")
    cmd = [BENCH, "--job", job, "--recovery", str(recovery), "--pictures", str(pictures), "--out", out]
    if crash:
        cmd.append("--crash")
    text = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    found = re.search(r"RESULT (.*)", text)
    return dict(kv.split("=") for kv in found.group(1).split()) if found else {}


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def overhead(threads_env, label):
    for job, pictures in JOBS.items():
        ratios, extra, rss, p99_on, p99_off, max_on, max_off = [], [], [], [], [], [], []
        for r in range(ROUNDS):
            order = [0, 1000] if r % 2 == 0 else [1000, 0]
            got = {ms: run(job, ms, pictures, threads_env) for ms in order}
            off, on = got[0], got[1000]
            ratios.append(float(on["wall_s"]) / float(off["wall_s"]))
            extra.append(100.0 * int(on["recovery_bytes"]) / int(on["file_bytes"]))
            rss.append(int(on["peak_rss_kb"]) - int(off["peak_rss_kb"]))
            p99_on.append(float(on["call_p99_us"]))
            p99_off.append(float(off["call_p99_us"]))
            max_on.append(float(on["call_max_us"]))
            max_off.append(float(off["call_max_us"]))
            same = open(os.path.join(WORK, f"{job}-0.mp4"), "rb").read() == \
                open(os.path.join(WORK, f"{job}-1000.mp4"), "rb").read()
            if not same:
                sys.exit(f"{job}: the files with and without recovery differ")
        print(f"| {job} {label} | {statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}) | "
              f"{statistics.median(extra):.2f}% | {statistics.median(rss):+d} KB | "
              f"{statistics.median(p99_off) / 1000:.1f} / {statistics.median(p99_on) / 1000:.1f} ms | "
              f"{max(max_off) / 1000:.1f} / {max(max_on) / 1000:.1f} ms | {load()} |", flush=True)


def main():
    os.makedirs(WORK, exist_ok=True)
    print(f"{ROUNDS} rounds; load before: {load()}")
    print("| job | wall on/off: median (range) | recovery file / file | peak RSS on-off | "
          "host call p99 off / on | host call max off / on | load after |")
    print("|---|---|---|---|---|---|---|")
    overhead({}, "threaded")
    overhead({"MP4WRITER_THREADS": "1"}, "MP4WRITER_THREADS=1")

    hour = os.path.join(WORK, "hour.mp4")
    for leftover in (hour, hour + ".recovery"):
        if os.path.exists(leftover):
            os.remove(leftover)
    start = time.monotonic()
    run("psp", 1000, HOUR_PICTURES, crash=True, out=hour)
    print(f"one-hour PSP recording ({HOUR_PICTURES} pictures) written and left unclosed in "
          f"{time.monotonic() - start:.0f} s: {os.path.getsize(hour)} bytes, recovery file "
          f"{os.path.getsize(hour + '.recovery')} bytes")
    times = []
    for _ in range(REPAIRS):
        out = os.path.join(WORK, "hour-repaired.mp4")
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        done = subprocess.run([PROGRAM, "repair", hour, "-o", out], check=True, capture_output=True, text=True)
        times.append(time.monotonic() - start)
        line = done.stdout.strip()
    print(f"repair of the one-hour PSP recording: median {statistics.median(times):.2f} s "
          f"({min(times):.2f}-{max(times):.2f}) over {REPAIRS} runs, load {load()}: {line}")


if __name__ == "__main__":
    main()
