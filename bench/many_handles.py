#!/usr/bin/env python3
"""Aggregate throughput of many HD handles in one process, two builds side by side.

    bench/many_handles.py PROGRAM BEFORE.so AFTER.so [--rounds 5] [--cpus 0-7]
                          [--handles 1,4,16,64]

PROGRAM is build/bench/many_handles. Each round runs every handle count with both
libraries, in alternating order, pinned to the CPUs given (taskset), and takes the
ratio after/before of the pictures per second and of the CPU time per picture (steadier
on a loaded machine); the table gives each count's median ratios with their ranges, the
medians of both rates, the most scale threads and the peak memory, and the load average
before and after.
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile

# About two seconds of work whatever the count: pictures per handle.
TOTAL_PICTURES = 2400


def run(program, library, handles, cpus, folder):
    pictures = max(8, TOTAL_PICTURES // handles) if handles > 1 else TOTAL_PICTURES // 4
    out = subprocess.run(["taskset", "-c", cpus, program, os.path.abspath(library), str(handles),
                          str(pictures), folder], check=True, capture_output=True, text=True).stdout
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out.split("RESULT", 1)[1]))
    return {key: float(value) for key, value in fields.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0-7")
    parser.add_argument("--handles", default="1,4,16,64")
    args = parser.parse_args()
    counts = [int(n) for n in args.handles.split(",")]
    load_before = os.getloadavg()
    results = {n: {"before": [], "after": []} for n in counts}
    with tempfile.TemporaryDirectory() as folder:
        for round_number in range(args.rounds):
            for n in counts:
                order = ["before", "after"] if round_number % 2 == 0 else ["after", "before"]
                for which in order:
                    library = args.before if which == "before" else args.after
                    results[n][which].append(run(args.program, library, n, args.cpus, folder))
    load_after = os.getloadavg()
    print(f"CPUs {args.cpus}, {args.rounds} rounds; load average before "
          f"{load_before[0]:.1f} {load_before[1]:.1f}, after {load_after[0]:.1f} {load_after[1]:.1f}")
    print("| handles | before pictures/s | after pictures/s | after / before (median, range) "
          "| CPU per picture after / before (median, range) "
          "| scale threads before / after | peak RSS MB before / after |")
    print("|---|---|---|---|---|---|---|")
    for n in counts:
        before, after = results[n]["before"], results[n]["after"]
        ratios = [a["pictures_per_s"] / b["pictures_per_s"] for a, b in zip(after, before)]
        cpu = [a["cpu_ms_per_picture"] / b["cpu_ms_per_picture"] for a, b in zip(after, before)]
        print(f"| {n} | {statistics.median(r['pictures_per_s'] for r in before):.0f} "
              f"| {statistics.median(r['pictures_per_s'] for r in after):.0f} "
              f"| {statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}) "
              f"| {statistics.median(cpu):.3f} ({min(cpu):.3f}-{max(cpu):.3f}) "
              f"| {max(r['scale_threads'] for r in before):.0f} / {max(r['scale_threads'] for r in after):.0f} "
              f"| {max(r['peak_rss_kb'] for r in before) / 1024:.0f} / "
              f"{max(r['peak_rss_kb'] for r in after) / 1024:.0f} |")


if __name__ == "__main__":
    main()
