#!/usr/bin/python3
"""The program's main job at the cores' limit: a 1080p and a 720p H.264 movie with AAC
sound to a PSP file, against the ffmpeg program with the same output settings and
against decoding alone. Called by scripts/bench.sh after it builds the program.

  movie_bench.py BUILD_DIR WORK_DIR

Settings (environment):
  ROUNDS=3             rounds; the runs of a round go in a rotated order
  MOVIE_CORES="4 8"    core sets: the first N CPUs the process may use (taskset -c)
  MOVIE_SECONDS=60     length of the movies (made once in WORK_DIR, kept)

"ours" is `mp4writer encode MOVIE OUT --profile psp`, "exact" the same with
--exact-decode (the whole decoding); "ffmpeg" is the ffmpeg program
with its default threads writing the same: 320x180 scaled with bicubic, 30-row bands
above and below, 30000/1001 fps, mpeg4 768k with the library's settings (-mbd rd -bf 0,
bitexact, global header, the PSP profile's rate control), aac 24000 Hz stereo 96k, -f psp. The
ceiling is `ffmpeg -i MOVIE -map 0:v -map 0:a -f null -` (its default threads): the
decoding alone on the same cores. Wall and CPU (user+sys of the child) are medians
over the rounds, and so is each process's peak RSS; ratios are medians of the per-round
ratios, with their range.
PSNR: each file's picture against the source fitted the same way (ffmpeg's scale and
pad, its fps filter picking by time), and the differences (goals: ours within 0.2 dB of
exact, and within 0.1 dB of ffmpeg). The
ffmpeg program picks its pictures with that same fps filter, so that a picture taken
one step off (23.976 to 29.97 repeats every fourth) does not count as lost quality.
"""
import os
import re
import statistics
import subprocess
import sys
import time

BUILD, WORK = sys.argv[1], sys.argv[2]
CLI = os.path.join(BUILD, "programs", "mp4writer", "mp4writer")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CORES = [int(c) for c in os.environ.get("MOVIE_CORES", "4 8").split()]
SECONDS = int(os.environ.get("MOVIE_SECONDS", "60"))
OUT = os.path.join(WORK, "movie-out")
FF = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"]
FIT = "scale=320:180:flags=bicubic,pad=320:240:0:30"
# The library's MPEG-4 settings: rate-distortion macroblock decision, no B-pictures, and
# the PSP profile's rate control (the rate as the maximum, a one-second buffer starting a
# fifth full, a tolerance of one second).
ENCODE_FLAGS = ["-flags", "+bitexact+global_header", "-mbd", "rd", "-bf", "0", "-maxrate", "768k",
                "-bufsize", "768k", "-rc_init_occupancy", "153600", "-bt", "768k"]
MOVIES = [("1080p", "1920x1080"), ("720p", "1280x720")]


def movie_path(name):
    return os.path.join(WORK, f"movie_{name}_{SECONDS}s.mkv")


def make_movie(name, size):
    """H.264 High with B-pictures (x264 medium), AAC stereo 48 kHz: moving patterns, a
    game of life over them, film grain, a colour drift; 23.976 fps like a film."""
    path = movie_path(name)
    if os.path.exists(path) and os.path.getsize(path) > 0:
        return path
    print(f"making {path} (once)", file=sys.stderr)
    video = (f"testsrc2=size={size}:rate=24000/1001[a];"
             f"life=size={size}:rate=24000/1001:ratio=0.2:mold=20:life_color=#d0c080:death_color=#302010,"
             f"format=yuv420p[b];[a][b]blend=all_mode=average,noise=alls=6:allf=t+u,hue=H=t/4")
    sound = ("aevalsrc=0.2*sin(2*PI*440*t)+0.1*sin(2*PI*2000*t)*sin(t)+0.05*(random(0)-0.5)|"
             "0.2*sin(2*PI*660*t)+0.05*(random(1)-0.5):s=48000")
    tmp = path + ".tmp.mkv"
    subprocess.run(FF + ["-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-t", str(SECONDS),
                         "-c:v", "libx264", "-preset", "medium", "-profile:v", "high", "-bf", "3",
                         "-b:v", "8M" if name == "1080p" else "4M", "-maxrate", "12M", "-bufsize", "16M",
                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "48000",
                         tmp], check=True)
    os.replace(tmp, path)
    return path


def cpu_list(count):
    allowed = sorted(os.sched_getaffinity(0))
    if count > len(allowed):
        return None
    return ",".join(str(c) for c in allowed[:count])


def run(cmd, cpus):
    """Wall and CPU seconds and peak RSS (MB) of one run under taskset."""
    with open(os.path.join(OUT, "stderr.txt"), "w+b") as err:
        started = time.monotonic()
        child = subprocess.Popen(["taskset", "-c", cpus] + cmd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - started
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            err.seek(0)
            sys.exit(f"failed ({child.returncode}): {' '.join(cmd)}\n{err.read().decode(errors='replace')[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def commands(movie, tag):
    ours = os.path.join(OUT, f"ours_{tag}.mp4")
    exact = os.path.join(OUT, f"exact_{tag}.mp4")
    theirs = os.path.join(OUT, f"ffmpeg_{tag}.mp4")
    return {
        "ours": ([CLI, "encode", movie, ours, "-y", "-q", "--profile", "psp"], ours),
        "exact": ([CLI, "encode", movie, exact, "-y", "-q", "--profile", "psp", "--exact-decode"], exact),
        "ffmpeg": (FF + ["-i", movie, "-map", "0:v:0", "-map", "0:a:0", "-vf", FIT + ",fps=30000/1001",
                         "-c:v", "mpeg4", "-b:v", "768k"] + ENCODE_FLAGS + ["-c:a", "aac", "-b:a", "96k", "-ar", "24000",
                         "-ac", "2", "-f", "psp", theirs], theirs),
        "decode": (FF + ["-i", movie, "-map", "0:v", "-map", "0:a", "-f", "null", "-"], None),
    }


def psnr(path, movie):
    graph = f"[1:v]{FIT},fps=30000/1001[ref];[0:v][ref]psnr"
    done = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", path, "-i", movie, "-lavfi", graph,
                           "-f", "null", "-"], capture_output=True, text=True)
    found = re.findall(r"PSNR .*average:([0-9.]+|inf)", done.stderr)
    return float(found[-1]) if found else float("nan")


def median_range(values, fmt="{:.2f}"):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def main():
    os.makedirs(OUT, exist_ok=True)
    if not os.access(CLI, os.X_OK):
        sys.exit(f"no program at {CLI}")
    movies = [(name, make_movie(name, size)) for name, size in MOVIES]
    load_before = open("/proc/loadavg").read().split()[:3]
    rows, quality = [], []
    for name, movie in movies:
        for cores in CORES:
            cpus = cpu_list(cores)
            if cpus is None:
                print(f"skipping {cores} cores: fewer CPUs allowed", file=sys.stderr)
                continue
            cmds = commands(movie, f"{name}_{cores}")
            order = list(cmds)
            times = {key: [] for key in order}
            for r in range(ROUNDS):
                turn = order[r % len(order):] + order[:r % len(order)]
                for key in turn:
                    times[key].append(run(cmds[key][0], cpus))
            wall = {k: [t[0] for t in v] for k, v in times.items()}
            cpu = {k: [t[1] for t in v] for k, v in times.items()}
            rss = {k: [t[2] for t in v] for k, v in times.items()}
            speedup = [f / o for f, o in zip(wall["ffmpeg"], wall["ours"])]
            exact_speedup = [f / o for f, o in zip(wall["ffmpeg"], wall["exact"])]
            ceiling = [o / d for o, d in zip(wall["ours"], wall["decode"])]
            memory = [o / f for o, f in zip(rss["ours"], rss["ffmpeg"])]
            rows.append(f"| {name} | {cores} | {median_range(wall['ours'])} | {median_range(wall['ffmpeg'])} | "
                        f"{median_range(speedup)}x | {median_range(exact_speedup)}x | "
                        f"{median_range(wall['decode'])} | {median_range(ceiling)}x | "
                        f"{statistics.median(cpu['ours']):.2f} / {statistics.median(cpu['exact']):.2f} / "
                        f"{statistics.median(cpu['ffmpeg']):.2f} / {statistics.median(cpu['decode']):.2f} | "
                        f"{statistics.median(rss['ours']):.0f} / {statistics.median(rss['ffmpeg']):.0f} "
                        f"({median_range(memory)}x) |")
            if cores == CORES[0]:
                ours, exact = psnr(cmds["ours"][1], movie), psnr(cmds["exact"][1], movie)
                theirs = psnr(cmds["ffmpeg"][1], movie)
                quality.append(f"| {name} | {ours:.2f} | {exact:.2f} | {theirs:.2f} | {ours - exact:+.2f} | "
                               f"{ours - theirs:+.2f} |")
    load_after = open("/proc/loadavg").read().split()[:3]

    print(f"\n### A movie to a PSP file ({SECONDS} s, {ROUNDS} rounds)\n")
    print("| movie | cores | ours wall s | ffmpeg wall s | ffmpeg/ours | ffmpeg/ours --exact-decode |"
          " decoding alone s | ours/decoding | CPU s ours / exact / ffmpeg / decoding |"
          " peak RSS MB ours / ffmpeg (ours/ffmpeg) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)
    print("\n| movie | PSNR ours dB | ours --exact-decode | ffmpeg | ours - exact | ours - ffmpeg |")
    print("|---|---|---|---|---|---|")
    for row in quality:
        print(row)
    print(f"\nload (1, 5, 15 min) before: {' '.join(load_before)}, after: {' '.join(load_after)}; "
          f"rounds: {ROUNDS}; medians with (min-max)")


if __name__ == "__main__":
    main()
