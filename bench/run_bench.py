#!/usr/bin/python3
"""Runs the benchmark matrix and prints the Markdown tables that bench/RESULTS.md and the
README quote. Called by scripts/bench.sh, which builds the programs and makes the inputs.

  run_bench.py BUILD_DIR WORK_DIR EXTRA_LIB_DIR|-

Settings (environment): ROUNDS, BENCH_CORES, BENCH_SIZES, BENCH_WORKLOADS, BENCH_SLOPE,
BENCH_SLOPE_CORES, BENCH_FLAT, BENCH_COVER, BENCH_OPENCV, QUICK; see scripts/bench.sh.

Every figure is a median over rounds; every ratio is the median of the per-round ratios,
with its range, because this machine is shared and absolute times drift between rounds.
"""
import datetime
import json
import os
import statistics
import subprocess
import sys
import time

BUILD, WORK, EXTRA_LIB = sys.argv[1], sys.argv[2], sys.argv[3]
BENCH = os.path.join(BUILD, "bench", "bench_encode")
FEED = os.path.join(BUILD, "bench", "feed_raw")
COVER_BENCH = os.path.join(BUILD, "bench", "cover_bench")
CLI = os.path.join(BUILD, "programs", "mp4writer", "mp4writer")
OUT = os.path.join(WORK, "out")
FIFO = os.path.join(WORK, "audio.fifo")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

QUICK = os.environ.get("QUICK", "") not in ("", "0")


def setting(name, full, quick):
    return os.environ.get(name, quick if QUICK else full)


ROUNDS = int(setting("ROUNDS", "3", "2"))
CORES = setting("BENCH_CORES", "2 4 all", "4").split()
SIZES = setting("BENCH_SIZES", "640x480 1280x720 1920x1080", "640x480").split()
WORKLOADS = setting("BENCH_WORKLOADS", "W1 W2 W3", "W1 W2 W3").split()
SLOPE = [int(n) for n in setting("BENCH_SLOPE", "3000 30000", "3000 9000").split()
         if n.isdigit() and int(n) > 0]
SLOPE_ROUNDS = min(ROUNDS, int(setting("BENCH_SLOPE_ROUNDS", "2", "2")))
SLOPE_CORES = setting("BENCH_SLOPE_CORES", CORES[-1], CORES[-1])
FLAT = [int(n) for n in setting("BENCH_FLAT", "1800 18000", "1800 5400").split()
        if n.isdigit() and int(n) > 0]
COVER = setting("BENCH_COVER", "1", "1") not in ("", "0")
OPENCV = setting("BENCH_OPENCV", "0", "0") not in ("", "0")
COVER_TIMES = (1, 300, 302, 590)
PICTURES = 1800  # 60 s at 30 pictures/s
RATE = 30
PCM_PER_PICTURE = 44100 // RATE * 4

FF = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"]
ENCODE_FLAGS = ["-flags", "+bitexact+global_header", "-mbd", "rd", "-bf", "0"]
# The device profiles' rate control as the library sets it: the rate as the maximum, a
# one-second buffer starting a fifth full, a tolerance of one second.
def rate_control(rate):
    return ["-b:v", str(rate), "-maxrate", str(rate), "-bufsize", str(rate),
            "-rc_init_occupancy", str(rate // 5), "-bt", str(rate)]


PSP_OUT = ["-c:v", "mpeg4"] + rate_control(768000) + ["-c:a", "aac", "-ar", "24000", "-ac", "2",
           "-b:a", "96k", "-f", "psp"]
AMR_OK = False  # set in main(): whether the unpacked libavcodec has the AMR-NB encoder

WORKLOAD = {
    # chroma of the source ring, container, the ffmpeg program's filters and output
    "W1": {"chroma": "420", "ext": "mp4", "vf": "fps=30000/1001,scale=320:240:flags=bicubic",
           "out": PSP_OUT, "fps": 30000 / 1001, "target": 768000},
    "W2": {"chroma": "420", "ext": "3gp", "vf": "fps=15,scale=176:144:flags=bicubic",
           "fps": 15.0, "target": 128000},
    "W3": {"chroma": "444", "ext": "mp4", "vf": "fps=30000/1001,scale=320:240:flags=bicubic",
           "out": PSP_OUT, "fps": 30000 / 1001, "target": 768000},
}

PROGRAMS = ["ours", "ours1", "limit", "ff1", "ffdef", "fffile"]
NAMES = {"ours": "ours (threaded)", "ours1": "ours MP4WRITER_THREADS=1",
         "limit": "encoders alone", "ff1": "ffmpeg -threads 1", "ffdef": "ffmpeg default threads",
         "fffile": "ffmpeg -threads 1 from files",
         "opencv": "OpenCV VideoWriter"}


def w2_out():
    audio = (["-c:a", "libopencore_amrnb", "-ar", "8000", "-ac", "1", "-b:a", "12.2k"] if AMR_OK
             else ["-c:a", "aac", "-ar", "8000", "-ac", "1", "-b:a", "12.2k"])
    return ["-c:v", "h263"] + rate_control(128000) + audio + ["-f", "3gp"]


def cpu_list(cores):
    """taskset's list for a core set: 'all', a count (the first N allowed CPUs) or a list."""
    if cores == "all":
        return None
    if cores.isdigit():
        allowed = sorted(os.sched_getaffinity(0))
        return ",".join(str(c) for c in allowed[:int(cores)])
    return cores


def core_count(cores):
    cpus = cpu_list(cores)
    if cpus is None:
        return len(os.sched_getaffinity(0))
    count = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        count += int(hi or lo) - int(lo) + 1
    return count


def environment(threads=None, extra_lib=False):
    env = dict(os.environ)
    env.pop("MP4WRITER_THREADS", None)
    env.pop("LD_LIBRARY_PATH", None)
    if threads is not None:
        env["MP4WRITER_THREADS"] = threads
    if extra_lib:
        env["LD_LIBRARY_PATH"] = EXTRA_LIB
    return env


def spawn(cmd, cores, env, **kw):
    cpus = cpu_list(cores)
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    return subprocess.Popen(cmd, env=env, **kw)


def reap(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage


def fail(what, err_path):
    sys.stderr.write(f"run_bench: failed: {what}\n")
    if os.path.exists(err_path):
        sys.stderr.write(open(err_path, errors="replace").read()[-4000:])
    sys.exit(1)


def measure(cmd, cores, env):
    """One process: wall, user+sys CPU, peak RSS (kB) and its RESULT line's fields."""
    err_path = os.path.join(WORK, "stderr.txt")
    with open(err_path, "w") as err:
        start = time.monotonic()
        proc = spawn(cmd, cores, env, stdout=subprocess.PIPE, stderr=err, text=True)
        out = proc.stdout.read()
        usage = reap(proc)
        wall = time.monotonic() - start
    if proc.returncode != 0:
        fail(" ".join(cmd), err_path)
    fields = {}
    for line in out.splitlines():
        if line.startswith("RESULT"):
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": usage.ru_maxrss,
            "fields": fields}


def measure_piped(feed_cmd, ff_cmd, cores, ff_env):
    """The feeding host and the ffmpeg program together: wall until both end, the sum of
    their CPU times and of their peak RSS (the host's pictures count once, as in ours)."""
    err_path = os.path.join(WORK, "stderr.txt")
    with open(err_path, "w") as err:
        start = time.monotonic()
        feeder = spawn(feed_cmd, cores, environment(), stdout=subprocess.PIPE, stderr=err)
        ff = spawn(ff_cmd, cores, ff_env, stdin=feeder.stdout, stdout=subprocess.DEVNULL,
                   stderr=err)
        feeder.stdout.close()
        ff_usage = reap(ff)
        if ff.returncode != 0:
            feeder.kill()
            reap(feeder)
            fail(" ".join(ff_cmd), err_path)
        feed_usage = reap(feeder)
        wall = time.monotonic() - start
    if feeder.returncode != 0:
        fail(" ".join(feed_cmd), err_path)
    cpu = sum(u.ru_utime + u.ru_stime for u in (ff_usage, feed_usage))
    return {"wall": wall, "cpu": cpu, "rss": ff_usage.ru_maxrss + feed_usage.ru_maxrss,
            "ff_rss": ff_usage.ru_maxrss, "feed_rss": feed_usage.ru_maxrss, "fields": {}}


def ring(workload, size):
    return os.path.join(WORK, f"ring{WORKLOAD[workload]['chroma']}_{size}.yuv")


def picture_bytes(workload, size):
    w, h = (int(v) for v in size.split("x"))
    return w * h * 3 if WORKLOAD[workload]["chroma"] == "444" else w * h * 3 // 2


def out_file(program, workload, size, pictures=PICTURES):
    suffix = "" if pictures == PICTURES else f"_{pictures}"
    return os.path.join(OUT, f"{program}_{workload}_{size}{suffix}.{WORKLOAD[workload]['ext']}")


def run_program(program, workload, size, cores, pictures=PICTURES):
    pcm = os.path.join(WORK, "ring.pcm")
    if program in ("ours", "ours1", "limit"):
        cmd = [BENCH, "--workload", workload, "--mode", "limit" if program == "limit" else "ours",
               "--video", ring(workload, size), "--audio", pcm, "--size", size,
               "--pictures", str(pictures), "--out", out_file(program, workload, size, pictures)]
        return measure(cmd, cores, environment("1" if program == "ours1" else None))
    if program == "opencv":
        cmd = ["/usr/bin/python3", os.path.join(ROOT, "bench", "opencv_anchor.py"),
               ring(workload, size), str(pictures), out_file(program, workload, size, pictures)]
        return measure(cmd, cores, environment())
    job = WORKLOAD[workload]
    pix = "yuv444p" if job["chroma"] == "444" else "yuv420p"
    one = program in ("ff1", "fffile")
    video_in = ["-f", "rawvideo", "-pix_fmt", pix, "-s", size, "-framerate", str(RATE)]
    audio_in = ["-f", "s16le", "-ar", "44100", "-ac", "2"]
    if program == "fffile":
        # The rings read from files and looped by the program itself: no host, no pipe.
        loops = ["-stream_loop", str(-(-pictures // RATE) - 1)]
        inputs = (video_in + loops + ["-i", ring(workload, size)]
                  + audio_in + loops + ["-i", pcm])
    else:
        inputs = video_in + ["-i", "pipe:0"] + audio_in + ["-i", FIFO]
    cmd = (FF + (["-threads", "1", "-filter_threads", "1"] if one else []) + inputs
           + ["-map", "0:v", "-map", "1:a", "-vf", job["vf"]] + ENCODE_FLAGS
           + (["-threads", "1"] if one else [])
           + (w2_out() if workload == "W2" else job["out"])
           + [out_file(program, workload, size, pictures)])
    ff_env = environment(extra_lib=workload == "W2" and AMR_OK)
    if program == "fffile":
        return measure(cmd, cores, ff_env)
    feed = [FEED, ring(workload, size), str(picture_bytes(workload, size)), pcm,
            str(PCM_PER_PICTURE), str(pictures), "-", FIFO]
    return measure_piped(feed, cmd, cores, ff_env)


def drop_output(program, workload, size, pictures):
    """The long runs' files are only timed (up to 100 MB each): not kept."""
    path = out_file(program, workload, size, pictures)
    if pictures != PICTURES and os.path.exists(path):
        os.remove(path)


def loadavg():
    return open("/proc/loadavg").read().split()[:4]


def rotate(items, k):
    k %= len(items)
    return items[k:] + items[:k]


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


# --- the runs --------------------------------------------------------------------------

def run_all():
    records, loads = [], {"before": loadavg(), "rounds": []}
    started = time.monotonic()
    for r in range(ROUNDS):
        loads["rounds"].append(loadavg())
        log(f"round {r + 1} of {ROUNDS} (load {' '.join(loadavg()[:3])})")
        for cores in CORES:
            for size in SIZES:
                for workload in WORKLOADS:
                    programs = PROGRAMS + (["opencv"] if OPENCV and workload == "W1"
                                           and size == "640x480" else [])
                    for program in rotate(programs, r):
                        m = run_program(program, workload, size, cores)
                        records.append({"kind": "matrix", "round": r, "cores": cores,
                                        "size": size, "workload": workload,
                                        "program": program, **m})
        if len(SLOPE) == 2 and r < SLOPE_ROUNDS:
            for pictures in SLOPE:
                for program in rotate(["ours", "ours1", "ff1", "ffdef"], r):
                    m = run_program(program, "W1", "640x480", SLOPE_CORES, pictures)
                    drop_output(program, "W1", "640x480", pictures)
                    records.append({"kind": "slope", "round": r, "cores": SLOPE_CORES,
                                    "pictures": pictures, "program": program, **m})
        if COVER:
            for t in COVER_TIMES:
                for program in rotate(["ours", "thumbnailer", "ff_accurate", "ff_keyframe"], r):
                    records.append({"kind": "cover", "round": r, "seconds": t,
                                    "program": program, **run_cover(program, t)})
            # What starting the program costs: no work beyond loading its libraries.
            for program in rotate(list(STARTUP), r):
                records.append({"kind": "startup", "round": r, "program": program,
                                **measure(STARTUP[program], "all", environment())})
    loads["after_rounds"] = loadavg()
    for pictures in FLAT:
        for program in ("ours", "ours1"):
            m = run_program(program, "W1", "640x480", "all", pictures)
            drop_output(program, "W1", "640x480", pictures)
            records.append({"kind": "flat", "pictures": pictures, "program": program, **m})
    cover_inproc = {}
    if COVER:
        runs = max(11, ROUNDS)
        out = subprocess.run([COVER_BENCH, os.path.join(WORK, "w4.mp4"),
                              os.path.join(WORK, "cover_bench.jpg"), str(runs)]
                             + [str(t) for t in COVER_TIMES], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            f = dict(x.split("=") for x in line.split()[2:])
            cover_inproc[int(f["seconds"])] = f
    loads["after"] = loadavg()
    return records, loads, cover_inproc, time.monotonic() - started


STARTUP = {"ours": [CLI, "--version"], "thumbnailer": ["ffmpegthumbnailer", "-h"],
           "true": ["/bin/true"]}


def run_cover(program, t):
    source = os.path.join(WORK, "w4.mp4")
    jpg = os.path.join(OUT, f"cover_{program}.jpg")
    if program == "ours":
        cmd = [CLI, "cover", source, str(t), jpg]
    elif program == "thumbnailer":
        cmd = ["ffmpegthumbnailer", "-i", source, "-o", jpg, "-s", "160",
               "-t", time.strftime("%H:%M:%S", time.gmtime(t))]
    else:
        # The key-frame form: no exact seek, and passthrough so that the picture before T
        # (negative time after the seek) is written instead of dropped.
        key = program == "ff_keyframe"
        cmd = (FF + ["-threads", "1"] + (["-noaccurate_seek"] if key else [])
               + ["-ss", str(t), "-i", source, "-frames:v", "1"]
               + (["-fps_mode", "passthrough"] if key else []) + ["-s", "160x120", jpg])
    if os.path.exists(jpg):  # the program refuses to overwrite without being asked
        os.remove(jpg)
    return measure(cmd, "all", environment())


# --- bit rates of the written files ----------------------------------------------------

def video_bitrate(path, fps):
    """Average bit rate of the video stream, that of its first 10 s, its highest second."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,size", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    sizes, seconds = [], {}
    for line in out.split():
        pts, size = line.split(",")[:2]
        sizes.append(int(size))
        second = int(float(pts))
        seconds[second] = seconds.get(second, 0) + int(size) * 8
    full = [bits for s, bits in seconds.items() if s < max(seconds)]
    first = sum(seconds.get(s, 0) for s in range(10)) / 10
    return sum(sizes) * 8 / (len(sizes) / fps), first, max(full)


# --- the tables ------------------------------------------------------------------------

def med(values):
    return statistics.median(values) if values else None


def ratio_cell(values, digits=2):
    if not values:
        return "–"
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def value(x, metric):
    """A record's figure: its own wall, cpu or rss, or one from the in-process fields."""
    if metric == "inproc":
        return float(x["fields"]["wall_s"])
    if metric == "stage":
        f = x["fields"]
        # The host's share of the scale: a large picture is split into bands
        # among the host's thread and the library's helpers.
        scale = float(f.get("host_scale_s", f["scale_s"]))
        return max(scale, float(f["video_encode_s"]),
                   float(f["resample_s"]) + float(f["audio_encode_s"]))
    return x[metric]


class Records:
    """The records of a run, found by their keys, and the per-round ratios between them."""

    def __init__(self, records):
        self.all = records
        self.matrix = [x for x in records if x["kind"] == "matrix"]

    def get(self, kind, **keys):
        return [x for x in self.all if x["kind"] == kind
                and all(x.get(k) == v for k, v in keys.items())]

    def ratio(self, cell, a, b, metric="wall", metric_b=None):
        out = []
        for r in range(ROUNDS):
            xa = self.get("matrix", round=r, program=a, **cell)
            xb = self.get("matrix", round=r, program=b, **cell)
            if xa and xb:
                out.append(value(xa[0], metric) / value(xb[0], metric_b or metric))
        return out

    def cells(self, workloads, cores_sets, a, b, metric="wall", metric_b=None):
        """(label, ratios) of every matrix cell of these workloads and core sets."""
        return [(f"{w} {size} {cores} cores", self.ratio({"cores": cores, "size": size,
                                                           "workload": w}, a, b, metric, metric_b))
                for w in workloads if w in WORKLOADS for size in SIZES
                for cores in cores_sets if cores in CORES]

    def cover_ratios(self, t, other):
        return [self.get("cover", round=r, seconds=t, program="ours")[0]["wall"]
                / self.get("cover", round=r, seconds=t, program=other)[0]["wall"]
                for r in range(ROUNDS)]


def machine_lines(loads, elapsed):
    """The machine, the core sets, the load and how the programs were fed."""
    lines = []
    p = lines.append
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((l.split(":", 1)[1].strip() for l in lscpu.splitlines()
                  if l.startswith("Model name")), "unknown CPU")
    cores_used = ", ".join(f"{c} = {core_count(c)} cores"
                           + (f" (taskset -c {cpu_list(c)})" if cpu_list(c) else "")
                           for c in CORES)
    p(f"Machine: {model}, {os.cpu_count()} cores online. Date: {datetime.date.today()}. "
      f"{ROUNDS} rounds, programs alternating within each round; {elapsed / 60:.1f} min.")
    p(f"Core sets: {cores_used}.")
    round_loads = [float(l[0]) for l in loads["rounds"]]
    p(f"Load (/proc/loadavg 1/5/15 min, runnable/total): before {' '.join(loads['before'])}; "
      f"after {' '.join(loads['after'])}; 1-min load at the start of each round "
      f"{min(round_loads):.1f}-{max(round_loads):.1f}." if round_loads else "")
    amr = ("AMR-NB through Debian's libavcodec-extra59 of the installed version" if AMR_OK
           else "**AAC in place of AMR-NB** (libavcodec-extra59 could not be unpacked)")
    p(f"W2's ffmpeg audio: {amr}. The ffmpeg program is fed through pipes by `feed_raw` (its "
      "CPU time and RSS are added to the program's); ours is `bench_encode` with the "
      "pictures in memory.")
    return lines


def ratio_table(found):
    """Per matrix cell: ours against each other program, as median per-round ratios."""
    lines = []
    p = lines.append
    p("")
    p("Ratios: median of per-round ratios (min-max). Speed = the other's wall time / ours "
      "(above 1: ours is faster).")
    p("")
    p("| workload | source | cores | ours vs ffmpeg -threads 1 | ours vs ffmpeg default "
      "| ours T=1 vs ffmpeg -threads 1 | ours vs ffmpeg -threads 1 from files "
      "| CPU ours / T=1 | RSS ours / ffmpeg -threads 1 "
      "| T=1 over encoders alone | ours / slowest stage |")
    p("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    ratio = found.ratio
    for workload in WORKLOADS:
        for size in SIZES:
            for cores in CORES:
                cell = {"cores": cores, "size": size, "workload": workload}
                over = [v - 1 for v in ratio(cell, "ours1", "limit", "inproc")]
                p(f"| {workload} | {size} | {cores} "
                  f"| {ratio_cell(ratio(cell, 'ff1', 'ours'))} "
                  f"| {ratio_cell(ratio(cell, 'ffdef', 'ours'))} "
                  f"| {ratio_cell(ratio(cell, 'ff1', 'ours1'))} "
                  f"| {ratio_cell(ratio(cell, 'fffile', 'ours'))} "
                  f"| {ratio_cell(ratio(cell, 'ours', 'ours1', 'cpu'))} "
                  f"| {ratio_cell(ratio(cell, 'ours', 'ff1', 'rss'))} "
                  f"| {ratio_cell([v * 100 for v in over], 1)}% "
                  f"| {ratio_cell(ratio(cell, 'ours', 'limit', 'inproc', 'stage'))} |")
    return lines


def medians_table(found):
    """Per matrix cell and program: median wall, CPU and peak RSS; the feeders' share."""
    lines = []
    p = lines.append
    p("")
    p("Medians: wall s / CPU (user+sys) s / peak RSS MB.")
    p("")
    programs = PROGRAMS + (["opencv"] if OPENCV else [])
    p("| workload | source | cores | " + " | ".join(NAMES[x] for x in programs) + " |")
    p("|---|---|---|" + "---:|" * len(programs))
    for workload in WORKLOADS:
        for size in SIZES:
            for cores in CORES:
                cells = []
                for program in programs:
                    xs = [x for x in found.matrix if x["workload"] == workload and x["size"] == size
                          and x["cores"] == cores and x["program"] == program]
                    cells.append("–" if not xs else
                                 f"{med([x['wall'] for x in xs]):.2f} / "
                                 f"{med([x['cpu'] for x in xs]):.2f} / "
                                 f"{med([x['rss'] for x in xs]) / 1024:.0f}")
                p(f"| {workload} | {size} | {cores} | " + " | ".join(cells) + " |")
    feeders = {}
    for x in found.matrix:
        if "feed_rss" in x:
            feeders.setdefault((x["size"], WORKLOAD[x["workload"]]["chroma"]), []).append(
                x["feed_rss"])
    if feeders:
        p("")
        p("Of the ffmpeg program's RSS, the feeding host's (its ring of pictures): " + ", ".join(
            f"{size} {chroma} {med(v) / 1024:.0f} MB" for (size, chroma), v in sorted(feeders.items()))
          + ". Ours includes the same ring.")
    return lines


def stage_table(found):
    """The encoders alone, stage by stage, on the last core set."""
    lines = []
    p = lines.append
    stages = [x for x in found.matrix if x["program"] == "limit" and x["cores"] == CORES[-1]]
    if not stages:
        return lines
    p("")
    p(f"Encoders alone, stage by stage (in-process s, medians, cores {CORES[-1]}):")
    p("")
    p("| workload | source | scale | bands | host's band | video encoder | resample | audio encoder |")
    p("|---|---|---:|---:|---:|---:|---:|---:|")
    for workload in WORKLOADS:
        for size in SIZES:
            xs = [x["fields"] for x in stages if x["workload"] == workload
                  and x["size"] == size]
            if xs:
                p(f"| {workload} | {size} | " + " | ".join(
                    f"{med([float(f[k]) for f in xs]):.3f}"
                    for k in ("scale_s", "scale_bands", "host_scale_s", "video_encode_s",
                              "resample_s", "audio_encode_s")) + " |")
    return lines


def slope_table(found):
    """The steady state: time per picture between two lengths, beside the whole process."""
    lines = []
    p = lines.append
    if len(SLOPE) != 2:
        return lines
    a, b = SLOPE
    p("")
    p(f"W1 640x480, steady state on cores {SLOPE_CORES} ({SLOPE_ROUNDS} rounds): slope = "
      f"(T{b} - T{a}) / {b - a}, beside the whole-process ratio at {PICTURES} pictures "
      f"({ROUNDS} rounds).")
    p("")
    p(f"| program | T{a} s | T{b} s | slope ms/picture | speed vs it, slope "
      f"| speed vs it, whole process |")
    p("|---|---:|---:|---:|---:|---:|")

    def slope(r, program):
        ta = found.get("slope", round=r, program=program, pictures=a)
        tb = found.get("slope", round=r, program=program, pictures=b)
        return (tb[0]["wall"] - ta[0]["wall"]) / (b - a) if ta and tb else None

    for program in ("ours", "ours1", "ff1", "ffdef"):
        ta = med([x["wall"] for x in found.get("slope", program=program, pictures=a)])
        tb = med([x["wall"] for x in found.get("slope", program=program, pictures=b)])
        slopes = [s for s in (slope(r, program) for r in range(ROUNDS)) if s is not None]
        vs = [slope(r, program) / slope(r, "ours") for r in range(ROUNDS)
              if slope(r, program) and slope(r, "ours")]
        whole = found.ratio({"cores": SLOPE_CORES, "size": "640x480", "workload": "W1"},
                            program, "ours")
        p(f"| {NAMES[program]} | {ta:.2f} | {tb:.2f} | {med(slopes) * 1000:.3f} "
          f"| {'–' if program == 'ours' else ratio_cell(vs)} "
          f"| {'–' if program == 'ours' else ratio_cell(whole)} |")
    return lines


def flat_rss(found, program):
    """Peak RSS by the number of pictures encoded."""
    return {x["pictures"]: x["rss"] for x in found.get("flat", program=program)}


def flat_lines(found):
    """Peak RSS at two lengths: memory stays flat however long the encode."""
    if not FLAT:
        return []
    cells = []
    for program in ("ours", "ours1"):
        rss = flat_rss(found, program)
        lo, hi = min(rss), max(rss)
        cells.append(f"{NAMES[program]} {rss[lo] / 1024:.1f} MB with {lo} pictures, "
                     f"{rss[hi] / 1024:.1f} MB with {hi} ({(rss[hi] - rss[lo]) / 1024:+.2f} MB)")
    return ["", "Peak RSS, W1 640x480: " + "; ".join(cells) + "."]


def bitrate_table():
    """The written files' video bit rates against their targets."""
    lines = []
    p = lines.append
    p("")
    p("Video bit rate of the written files: whole file (against the target), its first 10 s, "
      "its highest whole second:")
    p("")
    p("| workload | source | target | ours | ffmpeg -threads 1 | ffmpeg default |")
    p("|---|---|---:|---:|---:|---:|")
    for workload in [w for w in ("W1", "W2") if w in WORKLOADS]:
        job = WORKLOAD[workload]
        for size in SIZES:
            cells = []
            for program in ("ours", "ff1", "ffdef"):
                path = out_file(program, workload, size)
                if not os.path.exists(path):
                    cells.append("–")
                    continue
                avg, first, peak = video_bitrate(path, job["fps"])
                cells.append(f"{avg / 1000:.0f}k ({avg / job['target'] - 1:+.0%}), "
                             f"first 10 s {first / 1000:.0f}k ({first / job['target'] - 1:+.0%}), "
                             f"max {peak / 1000:.0f}k")
            p(f"| {workload} | {size} | {job['target'] // 1000}k | " + " | ".join(cells) + " |")
    return lines


def cover_tables(found, cover_inproc):
    """The cover against ffmpegthumbnailer and the ffmpeg program, and the start-up costs."""
    lines = []
    p = lines.append
    if not COVER:
        return lines
    p("")
    p("W4 cover, whole process, medians in s; ratios per round (min-max):")
    p("")
    p("| at | ours (mp4writer cover) | ffmpegthumbnailer | ffmpeg -ss (exact) "
      "| ffmpeg key frame | ours / thumbnailer | ours / ffmpeg key frame "
      "| ours in-process ms, median (min-max) |")
    p("|---|---:|---:|---:|---:|---:|---:|---:|")
    for t in COVER_TIMES:
        cells = [f"{med([x['wall'] for x in found.get('cover', seconds=t, program=pr)]):.3f}"
                 for pr in ("ours", "thumbnailer", "ff_accurate", "ff_keyframe")]
        rs = [ratio_cell(found.cover_ratios(t, other)) for other in ("thumbnailer", "ff_keyframe")]
        f = cover_inproc.get(t, {})
        ip = (f"{float(f['median_ms']):.1f} ({float(f['min_ms']):.1f}-"
              f"{float(f['max_ms']):.1f}), {f['runs']} runs" if f else "–")
        p(f"| {t} s | " + " | ".join(cells + rs) + f" | {ip} |")
    p("")
    p("Start-up, whole process, medians in s (min-max); ratio per round:")
    p("")
    p("| mp4writer --version | ffmpegthumbnailer -h | /bin/true | ours / thumbnailer |")
    p("|---:|---:|---:|---:|")
    walls = {pr: [x["wall"] for x in found.get("startup", program=pr)] for pr in STARTUP}
    p("| " + " | ".join(f"{med(walls[pr]):.3f} ({min(walls[pr]):.3f}-{max(walls[pr]):.3f})"
                        for pr in STARTUP) + " | "
      + ratio_cell([found.get("startup", round=r, program="ours")[0]["wall"]
                    / found.get("startup", round=r, program="thumbnailer")[0]["wall"]
                    for r in range(ROUNDS)]) + " |")
    return lines


def goal_row(text, cells, holds, worst=None):
    """The goal's row: its cells (or the one furthest from it) and whether it holds."""
    cells = [(label, v) for label, v in cells if v]
    if not cells:
        return []
    if worst is not None:  # many cells: show the one furthest from the goal
        cells = [worst(cells, key=lambda c: statistics.median(c[1]))]
    ok = all(holds(statistics.median(v)) for _, v in cells)
    return [f"| {text} | " + "; ".join(f"{label} {ratio_cell(v)}" for label, v in cells)
            + f" | {'yes' if ok else '**no**'} |"]


def sized(cells, size):
    """The cells of one source size."""
    return [(label, v) for label, v in cells if f" {size} " in label]


def goal_table(found, cover_inproc):
    """Every goal with what was measured and whether it holds."""
    lines = ["", "Goals (each a median of per-round ratios, with its range; the worst cell where many):",
             "", "| goal | measured | holds |", "|---|---|---|"]
    cells = found.cells
    rows = [
        ("W1, W3 vs ffmpeg -threads 1, 4 cores: at least 2.5x",
         cells(("W1", "W3"), ("4",), "ff1", "ours"), lambda v: v >= 2.5),
        ("W1, W3 from 1280x720 vs ffmpeg -threads 1, 4 cores: at least 3.0x",
         sized(cells(("W1", "W3"), ("4",), "ff1", "ours"), "1280x720"), lambda v: v >= 3.0),
        ("W1, W3 from 1920x1080 vs ffmpeg -threads 1, 4 cores: at least 3.5x",
         sized(cells(("W1", "W3"), ("4",), "ff1", "ours"), "1920x1080"), lambda v: v >= 3.5),
        ("W1 from 640x480 vs ffmpeg -threads 1, 4 cores: not below 2.32x (before the bands)",
         sized(cells(("W1",), ("4",), "ff1", "ours"), "640x480"), lambda v: v >= 2.32),
        ("W3 from 640x480 vs ffmpeg -threads 1, 4 cores: not below 2.37x (before the bands)",
         sized(cells(("W3",), ("4",), "ff1", "ours"), "640x480"), lambda v: v >= 2.37),
        ("CPU time threaded at most 10% above MP4WRITER_THREADS=1, W1 and W3",
         cells(("W1", "W3"), CORES, "ours", "ours1", "cpu"), lambda v: v <= 1.10, max),
        ("W1, W3 vs ffmpeg -threads 1, 2 cores: at least 1.8x",
         cells(("W1", "W3"), ("2",), "ff1", "ours"), lambda v: v >= 1.8),
        ("W1, W3 vs ffmpeg default threads, 4 cores: at least 2x",
         cells(("W1", "W3"), ("4",), "ffdef", "ours"), lambda v: v >= 2.0),
        ("W2 vs ffmpeg -threads 1, 4 cores: at least 3x",
         cells(("W2",), ("4",), "ff1", "ours"), lambda v: v >= 3.0),
        ("threaded in-process time within 15% of the slowest stage, 4 cores",
         cells(WORKLOADS, ("4",), "ours", "limit", "inproc", "stage"), lambda v: v <= 1.15,
         max),
        ("CPU time threaded at most 5% above MP4WRITER_THREADS=1",
         cells(WORKLOADS, CORES, "ours", "ours1", "cpu"), lambda v: v <= 1.05, max),
        ("peak RSS at most the ffmpeg program's (-threads 1)",
         cells(WORKLOADS, CORES, "ours", "ff1", "rss"), lambda v: v <= 1.0, max),
        ("peak RSS at most the ffmpeg program's (default threads)",
         cells(WORKLOADS, CORES, "ours", "ffdef", "rss"), lambda v: v <= 1.0, max),
        ("MP4WRITER_THREADS=1 at most 10% over the encoders alone (in-process)",
         cells(WORKLOADS, CORES, "ours1", "limit", "inproc"), lambda v: v <= 1.10, max),
    ]
    for row in rows:
        lines += goal_row(*row)
    if FLAT:
        for program in ("ours", "ours1"):
            rss = flat_rss(found, program)
            growth = (rss[max(rss)] - rss[min(rss)]) / 1024
            lines.append(f"| peak RSS flat from {min(rss)} to {max(rss)} pictures (at most +2 MB), "
                         f"{NAMES[program]} | {growth:+.2f} MB | {'yes' if growth <= 2 else '**no**'} |")
    if COVER:
        covers = [(f"{t} s", found.cover_ratios(t, "thumbnailer")) for t in COVER_TIMES]
        lines += goal_row("cover no slower than ffmpegthumbnailer (whole process)",
                          covers, lambda v: v <= 1.0, max)
        lines += goal_row("cover at most 0.7x ffmpegthumbnailer (whole process, 1280x720 H.264): ≤ 0.7x",
                          covers, lambda v: v <= 0.7, max)
        worst = max(float(f["median_ms"]) for f in cover_inproc.values()) if cover_inproc else 0
        lines.append(f"| cover under 50 ms in-process | median {worst:.1f} ms at the slowest position "
                     f"| {'yes' if worst < 50 else '**no**'} |")
    return lines


def report(records, loads, cover_inproc, elapsed):
    """The Markdown tables of a run, in the order bench/RESULTS.md quotes them."""
    found = Records(records)
    sections = (machine_lines(loads, elapsed), ratio_table(found), medians_table(found),
                stage_table(found), slope_table(found), flat_lines(found), bitrate_table(),
                cover_tables(found, cover_inproc), goal_table(found, cover_inproc))
    return "\n".join(line for section in sections for line in section)


def main():
    global AMR_OK
    os.makedirs(OUT, exist_ok=True)
    if not os.path.exists(FIFO):
        os.mkfifo(FIFO)
    if EXTRA_LIB != "-":
        encoders = subprocess.run(FF[:2] + ["-encoders"], capture_output=True, text=True,
                                  env=environment(extra_lib=True)).stdout
        AMR_OK = "libopencore_amrnb" in encoders
    if not AMR_OK:
        log("run_bench: no AMR-NB encoder for the ffmpeg program; W2 uses AAC there")
    records, loads, cover_inproc, elapsed = run_all()
    with open(os.path.join(WORK, "results.json"), "w") as f:
        json.dump({"records": records, "loads": loads, "cover": cover_inproc}, f)
    table = report(records, loads, cover_inproc, elapsed)
    with open(os.path.join(WORK, "table.md"), "w") as f:
        f.write(table + "\n")
    print(table)


if __name__ == "__main__":
    main()
