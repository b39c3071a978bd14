#!/usr/bin/python3
# The Python binding's RGB pictures against the YUV path fed by OpenCV's cvtColor.
#   rgb_bench.py BUILD [ROUNDS]
# Each cell writes a 60 s PSP file (1800 pictures at 30000/1001 with 44100 Hz stereo
# sound) from a ring of 30 RGB pictures held in memory, in a process of its own:
#   yuv   I420 pictures ready (what the library alone costs),
#   cv2   cv2.cvtColor(picture, COLOR_RGB2YUV_I420) then write() (OpenCV's default threads),
#   rgb   Writer(pixel_format="rgb").write(picture) (libyuv where installed, else swscale);
# and an animation drawn picture by picture (a copy of the ring's picture with a moving
# disc and a frame counter drawn by OpenCV), written by the cv2 and the rgb way.
# The order rotates from round to round; a ratio is the median of per-round ratios.
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [(1280, 720), (640, 480)]
MODES = ["yuv", "cv2", "rgb", "drawn-cv2", "drawn-rgb"]

CELL = r"""
import os, sys, time, resource, numpy as np, cv2, mp4writer
mode, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(1)
base = cv2.resize(rng.integers(0, 256, (height // 8, width // 8, 3), np.uint8), (width, height))
ring = [np.ascontiguousarray(np.roll(base, 8 * n, axis=1)) for n in range(30)]
ready = [cv2.cvtColor(p, cv2.COLOR_RGB2YUV_I420) for p in ring]
sound = np.zeros((1471, 2), np.int16)
start, cpu = time.monotonic(), time.process_time()
with mp4writer.Writer(out, width, height, fps=(30000, 1001),
                      pixel_format="rgb" if mode.endswith("rgb") else "yuv") as w:
    for n in range(1800):
        if mode.startswith("drawn"):
            picture = ring[n % 30].copy()
            cv2.circle(picture, (n * 7 % width, height // 2), height // 8, (255, 40, 40), -1)
            cv2.putText(picture, f"frame {n}", (20, 60), cv2.FONT_HERSHEY_SIMPLEX, 2, (255, 255, 255), 3)
            w.write(cv2.cvtColor(picture, cv2.COLOR_RGB2YUV_I420) if mode == "drawn-cv2" else picture, sound)
        elif mode == "yuv":
            w.write(ready[n % 30], sound)
        elif mode == "cv2":
            w.write(cv2.cvtColor(ring[n % 30], cv2.COLOR_RGB2YUV_I420), sound)
        else:
            w.write(ring[n % 30], sound)
print(time.monotonic() - start, time.process_time() - cpu)
"""


def cell(build, mode, width, height, cores):
    env = {**os.environ, "MP4WRITER_LIBRARY": os.path.join(build, "libmp4writer.so"),
           "PYTHONPATH": os.path.join(HERE, "..", "python", "src")}
    command = ["/usr/bin/python3", "-c", CELL, mode, str(width), str(height), f"/tmp/rgb_bench_{os.getpid()}.mp4"]
    if cores:
        command = ["taskset", "-c", f"0-{cores - 1}"] + command
    wall, cpu = map(float, subprocess.run(command, env=env, check=True, capture_output=True,
                                          text=True).stdout.split())
    return wall, cpu


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    core_sets = [4, None]
    loads = [open("/proc/loadavg").read().split()[0]]
    times = {}
    for r in range(rounds):
        loads.append(open("/proc/loadavg").read().split()[0])
        for cores in core_sets:
            for width, height in SIZES:
                order = MODES[r % len(MODES):] + MODES[:r % len(MODES)]
                for mode in order:
                    times.setdefault((cores, width, mode), []).append(cell(build, mode, width, height, cores))
    loads.append(open("/proc/loadavg").read().split()[0])
    os.remove(f"/tmp/rgb_bench_{os.getpid()}.mp4")
    print(f"rounds={rounds} load(1 min) before/rounds/after: {' '.join(loads)}")
    print("| cores | source | yuv ready wall s | cv2 wall s | rgb wall s | rgb/cv2 wall | rgb/cv2 CPU | "
          "rgb/yuv wall | drawn: cv2 wall s | rgb wall s | rgb/cv2 wall | rgb/cv2 CPU |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for cores in core_sets:
        for width, height in SIZES:
            t = {m: times[(cores, width, m)] for m in MODES}

            def ratio(a, b, k):
                values = [x[k] / y[k] for x, y in zip(t[a], t[b])]
                return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"

            med = {m: statistics.median(x[0] for x in t[m]) for m in MODES}
            print(f"| {cores or 'all'} | {width}x{height} | {med['yuv']:.2f} | {med['cv2']:.2f} | "
                  f"{med['rgb']:.2f} | {ratio('rgb', 'cv2', 0)} | {ratio('rgb', 'cv2', 1)} | "
                  f"{ratio('rgb', 'yuv', 0)} | {med['drawn-cv2']:.2f} | {med['drawn-rgb']:.2f} | "
                  f"{ratio('drawn-rgb', 'drawn-cv2', 0)} | {ratio('drawn-rgb', 'drawn-cv2', 1)} |")
    json.dump({f"{k[0]}-{k[1]}-{k[2]}": v for k, v in times.items()}, sys.stderr)


if __name__ == "__main__":
    main()
