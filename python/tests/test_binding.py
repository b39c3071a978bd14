import fnmatch
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import mp4writer
from conftest import PACKAGE_SOURCE, REPOSITORY, first_picture, probe

W, H = 320, 240
NTSC = (30000, 1001)  # the PSP profile's own rate: every picture becomes one frame
SOUND = np.zeros((801, 2), np.int16)  # one picture's worth at 24000 Hz


def psp_writer(path, **options):
    options = {"fps": NTSC, "audio_rate": 24000, **options}
    return mp4writer.Writer(path, W, H, **options)


def picture_parts(full_chroma):
    """Y: left half 200, right half 50; U: top half 90, bottom half 170; V: 128."""
    ch, cw = (H, W) if full_chroma else (H // 2, W // 2)
    y = np.full((H, W), 50, np.uint8)
    y[:, : W // 2] = 200
    u = np.full((ch, cw), 170, np.uint8)
    u[: ch // 2] = 90
    v = np.full((ch, cw), 128, np.uint8)
    return y, u, v


def strided(array):
    """The same values as a view that is not C-contiguous."""
    wide = np.zeros((array.shape[0], array.shape[1] * 2), np.uint8)
    wide[:, ::2] = array
    return wide[:, ::2]


LAYOUTS = {
    "i420 array": lambda: np.concatenate([p.reshape(-1) for p in picture_parts(False)]).reshape(H * 3 // 2, W),
    "4:2:0 planes": lambda: picture_parts(False),
    "4:2:0 strided planes": lambda: tuple(strided(p) for p in picture_parts(False)),
    "4:4:4 planes": lambda: list(picture_parts(True)),
    "4:4:4 array": lambda: np.concatenate(picture_parts(True)),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_psp_file_from_numpy_pictures(in_tmp, layout):
    with psp_writer("clip.mp4", title="Clip") as out:
        for _ in range(30):
            out.write(LAYOUTS[layout](), SOUND)
    info = probe("clip.mp4")
    assert info["format"]["tags"]["major_brand"] == "MSNV"  # the PSP muxer's brand
    video, audio = info["streams"]
    assert (video["codec_name"], video["width"], video["height"]) == ("mpeg4", W, H)
    assert video["r_frame_rate"] == "30000/1001" and int(video["nb_read_frames"]) == 30
    assert (audio["codec_name"], audio["sample_rate"], audio["channels"]) == ("aac", "24000", 2)

    y, u, v = first_picture("clip.mp4", W, H)
    assert abs(y[20:-20, 20:140].mean() - 200) < 8 and abs(y[20:-20, 180:-20].mean() - 50) < 8
    assert abs(u[10:50, 10:-10].mean() - 90) < 8 and abs(u[70:110, 10:-10].mean() - 170) < 8
    assert abs(v[10:-10, 10:-10].mean() - 128) < 8


BAD_PICTURES = [
    ([np.zeros((H, W), np.uint8)] * 2, TypeError, "three planes (Y, U, V), not a list of 2 items"),
    (np.zeros((H * 3 // 2, W), np.float32), TypeError, "dtype uint8"),
    (np.zeros((H * 3 // 2, W), np.int16), TypeError, "dtype uint8"),
    (np.zeros((H, W), np.uint8), ValueError, "(360, 320) for I420"),
    (np.zeros((H * 3 // 2, W, 1), np.uint8), ValueError, "2-D"),
    (np.zeros((H * 3 // 2, W + 2), np.uint8), ValueError, "has shape (360, 322)"),
    ((np.zeros((H, W + 2), np.uint8),) + picture_parts(False)[1:], ValueError, "Y plane has shape"),
    ((picture_parts(False)[0], np.zeros((H // 2, W // 2), np.uint8), np.zeros((H, W), np.uint8)),
     ValueError, "U and V planes"),
    ([[0] * W] * (H * 3 // 2), TypeError, "numpy array"),
    (b"\0" * (W * H * 3 // 2), TypeError, "numpy array"),
]
BAD_SOUNDS = [
    (np.zeros((801, 2), np.int32), TypeError, "int16"),
    (np.zeros((801, 2), np.float32), TypeError, "int16"),
    (np.zeros((801, 2), ">i2"), TypeError, "native byte order"),
    (np.zeros(1602, np.int16), ValueError, "(N, 2)"),
    (np.zeros((801, 1), np.int16), ValueError, "(N, 2)"),
    (np.zeros((2, 801), np.int16), ValueError, "(N, 2)"),
    (SOUND.tobytes(), TypeError, "numpy array"),
]


def test_wrong_shapes_and_dtypes_are_refused_before_any_call(in_tmp):
    good = LAYOUTS["i420 array"]()
    with psp_writer("clip.mp4") as out:
        out.write(good, SOUND)
        out.write(good, SOUND)
        for picture, error, text in BAD_PICTURES:
            with pytest.raises(error, match=re.escape(text)):
                out.write(picture, SOUND)
        for sound, error, text in BAD_SOUNDS:
            with pytest.raises(error, match=re.escape(text)):
                out.write(good, sound)
        for _ in range(3):
            out.write(good, SOUND)
    # Not one refused picture reached the library: the file has the five good ones.
    video = probe("clip.mp4")["streams"][0]
    assert int(video["nb_read_frames"]) == 5


BAD_OPTIONS = [
    # A name no muxer takes: the library's own message.
    (("noext", W, H), {"profile": "generic"}, mp4writer.Error, "Dont support this file format!"),
    (("clip.unknownformat", W, H), {"profile": "narrowband"}, mp4writer.Error, "Dont support this file format!"),
    (("clip.mp4", 0, H), {}, ValueError, "width is 0"),
    (("clip.mp4", 320.0, H), {}, TypeError, "width must be an integer"),
    (("clip.mp4", W, H), {"fps": 0}, ValueError, "fps"),
    (("clip.mp4", W, H), {"fps": "fast"}, ValueError, "fps must be a rate"),
    (("clip.mp4", W, H), {"profile": "dvd"}, ValueError, "profile must be one of"),
    (("clip.mp4", W, H), {"video": "vp9"}, ValueError, "video must be one of"),
    (("clip.mp4", W, H), {"audio": "mp3"}, ValueError, "audio must be one of"),
    (("clip.mp4", W, H), {"crop": (200, 40, 0, 0)}, ValueError, "leaves nothing"),
    (("clip.mp4", W, H), {"crop": (0, 0, -2, 0)}, ValueError, "crop band is -2"),
    (("clip.mp4", W, H), {"title": "a\0b"}, ValueError, "NUL"),
    (("clip\0.mp4", W, H), {}, ValueError, "NUL"),
    ((None, W, H), {}, TypeError, "path must be a path"),
]


@pytest.mark.parametrize("args, options, error, text", BAD_OPTIONS)
def test_wrong_options_are_refused_before_the_file_is_created(in_tmp, args, options, error, text):
    with pytest.raises(error, match=re.escape(text)):
        mp4writer.Writer(*args, **options)
    assert os.listdir(in_tmp) == []


REFUSALS = [
    ("clip.mp4", {"audio": "amrnb"}, "MP4AddAudioStream", "AMR-NB needs the narrowband profile"),
    ("clip.mp4", {"profile": "generic", "video": "h263"}, "MP4AddVideoStream", "H.263 takes only"),
    ("clip.mp4", {"profile": "narrowband"}, "MP4WriteHeader", "Invalid argument (-22)"),
    ("clip.mp4", {"audio": None}, "MP4WriteHeader", "needs one video and one sound stream"),
    ("missing/clip.mp4", {}, "CreateMP4OutputContext", "Open File fails"),
]


@pytest.mark.parametrize("path, options, function, text", REFUSALS)
def test_a_refused_stream_raises_with_the_reason(in_tmp, capfd, path, options, function, text):
    with pytest.raises(mp4writer.Error, match=re.escape(text)) as caught:
        psp_writer(path, **options)
    assert caught.value.function == function
    # The library's own "Error!: ..." line became the exception, not a stray line.
    assert "Error!:" not in capfd.readouterr().err


def test_a_full_device_is_never_reported_as_written(in_tmp):
    with pytest.raises(mp4writer.Error, match="No space left on device|cannot be written|Write File fails"):
        with psp_writer("/dev/full") as out:
            for _ in range(60):
                out.write(LAYOUTS["i420 array"](), SOUND)


def test_four_writers_on_four_threads(in_tmp):
    brightness = [40, 90, 140, 190]
    start = threading.Barrier(len(brightness))
    failures = []

    def write(n, level):
        try:
            start.wait()
            with psp_writer(f"clip{n}.mp4") as out:
                for _ in range(40):
                    out.write((np.full((H, W), level, np.uint8), np.full((H // 2, W // 2), 128, np.uint8),
                               np.full((H // 2, W // 2), 128, np.uint8)), SOUND)
        except BaseException as e:  # reported below, on the test's thread
            failures.append((n, e))

    threads = [threading.Thread(target=write, args=(n, level)) for n, level in enumerate(brightness)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for n, level in enumerate(brightness):
        assert int(probe(f"clip{n}.mp4")["streams"][0]["nb_read_frames"]) == 40
        y, _, _ = first_picture(f"clip{n}.mp4", W, H)
        assert abs(y.mean() - level) < 6


GIL_CHECK = textwrap.dedent("""
    import os, threading, numpy as np, mp4writer
    # A cover cut from a FIFO: the call blocks in the library until this thread feeds it.
    with mp4writer.Writer("feed.nut", 64, 48, fps=10, profile="generic", audio=None) as out:
        for n in range(20):
            out.write(np.full((72, 64), 20 + n * 10, np.uint8))
    os.mkfifo("cover-fifo")
    worker = threading.Thread(target=mp4writer.cover, args=("cover-fifo", 1, "cover.jpg"))
    worker.start()
    with open("cover-fifo", "wb") as fifo:
        fifo.write(open("feed.nut", "rb").read())
    worker.join()
    assert open("cover.jpg", "rb").read(4) == b"\\xff\\xd8\\xff\\xe0"
    # A writer whose file is a FIFO: its writes block once the pipe is full, until this
    # thread reads. The reader is there first (a FIFO nobody reads is refused).
    os.mkfifo("out-fifo.nut")
    reader = os.open("out-fifo.nut", os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(reader, True)
    def produce():
        with mp4writer.Writer("out-fifo.nut", 320, 240, fps=10, profile="generic", audio=None,
                              video_bitrate=4_000_000) as out:
            for n in range(60):
                out.write(np.random.default_rng(n).integers(0, 255, (360, 320), np.uint8))
    worker = threading.Thread(target=produce)
    worker.start()
    import select
    select.select([reader], [], [])  # until the writer is there
    chunks = []
    while chunk := os.read(reader, 65536):
        chunks.append(chunk)
    os.close(reader)
    worker.join()
    data = b"".join(chunks)
    assert len(data) > 65536 and data.startswith(b"nut/multimedia container"), data[:40]
    print("released")
""")


def test_calls_release_the_gil(in_tmp):
    # With the GIL held during a call, the feeding thread would never run: a deadlock,
    # which the child's time limit turns into a failure.
    try:
        done = subprocess.run([sys.executable, "-c", GIL_CHECK], cwd=in_tmp, capture_output=True,
                              text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(PACKAGE_SOURCE / "src")})
    except subprocess.TimeoutExpired:
        pytest.fail("a library call kept the GIL: the thread feeding it never ran")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "released"


def test_cover(in_tmp):
    with psp_writer("clip.mp4") as out:
        for n in range(60):
            out.write((np.full((H, W), 30 + n * 3, np.uint8),) + picture_parts(False)[1:], SOUND)
    mp4writer.cover("clip.mp4", 1, "clip.jpg")
    jpeg = (in_tmp / "clip.jpg").read_bytes()
    assert jpeg[:2] == b"\xff\xd8" and jpeg[6:11] == b"JFIF\0"
    picture = probe("clip.jpg")["streams"][0]
    assert (picture["codec_name"], picture["width"], picture["height"]) == ("mjpeg", 160, 120)

    with pytest.raises(mp4writer.Error, match="no cover was cut") as caught:
        mp4writer.cover("missing.mp4", 1, "missing.jpg")
    assert caught.value.function == "MP4GenPSPCoverPicture" and not (in_tmp / "missing.jpg").exists()
    before = (in_tmp / "clip.mp4").read_bytes()
    with pytest.raises(mp4writer.Error):
        mp4writer.cover("clip.mp4", 1, "./clip.mp4")
    assert (in_tmp / "clip.mp4").read_bytes() == before
    with pytest.raises(ValueError, match="seconds is -1"):
        mp4writer.cover("clip.mp4", -1, "clip.jpg")


def test_a_missing_library_is_a_clear_error(in_tmp):
    env = {**os.environ, "PYTHONPATH": str(PACKAGE_SOURCE / "src"),
           "MP4WRITER_LIBRARY": str(in_tmp / "libmp4writer.so")}
    done = subprocess.run([sys.executable, "-c", "import mp4writer; mp4writer.cover('a.mp4', 0, 'a.jpg')"],
                          cwd=in_tmp, capture_output=True, text=True, env=env)
    assert done.returncode == 1
    assert "mp4writer.Error: cannot load the mp4writer library (MP4WRITER_LIBRARY=" in done.stderr


def test_pip_installs_the_package_into_a_fresh_venv(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_SOURCE, source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    before = {p.relative_to(source).as_posix() for p in source.rglob("*")}
    venv = tmp_path / "venv"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and not k.startswith("PIP_")}
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env)
    python = str(venv / "bin" / "python")
    # Offline, with Debian's setuptools: what the README tells.
    installed = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--no-cache-dir",
         "--disable-pip-version-check", "-q", str(source)], capture_output=True, text=True, env=env)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    # What pip builds in the source folder is what python/.gitignore keeps out of a checkout.
    ignored = [line.strip().strip("/") for line in (source / ".gitignore").read_text().splitlines()
               if line.strip() and not line.startswith("#")]
    for path in {p.relative_to(source).as_posix() for p in source.rglob("*")} - before:
        parts = path.split("/")
        assert any(fnmatch.fnmatch("/".join(parts[:n]), pattern)
                   for n in range(1, len(parts) + 1) for pattern in ignored), f"pip left {path}"
    use = textwrap.dedent("""
        import numpy as np, mp4writer
        print(mp4writer.__file__)
        with mp4writer.Writer("venv.mp4", 64, 48, fps=10, profile="generic", audio=None) as out:
            out.write(np.zeros((72, 64), np.uint8))
    """)
    done = subprocess.run([python, "-c", use], cwd=tmp_path, capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(str(venv / "lib"))
    assert (Path(done.stdout.strip()).parent / "py.typed").exists()  # for type checkers
    assert int(probe(tmp_path / "venv.mp4")["streams"][0]["nb_read_frames"]) == 1


@pytest.mark.parametrize("block", range(2))
def test_the_readme_examples_run_as_they_stand(in_tmp, block):
    readme = (REPOSITORY / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"^```python\n(.*?)^```$", readme, re.S | re.M)
    assert len(blocks) == 2, "README.md has not its two ```python blocks"
    done = subprocess.run([sys.executable, "-c", blocks[block]], cwd=in_tmp, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(PACKAGE_SOURCE / "src")})
    assert done.returncode == 0, done.stderr
    videos = [p for p in in_tmp.iterdir() if p.suffix in (".mp4", ".3gp", ".mov")]
    assert videos, f"the example wrote no video file into the current folder: {os.listdir(in_tmp)}"
    for video in videos:
        streams = probe(video)["streams"]
        assert streams[0]["codec_type"] == "video" and int(streams[0]["nb_read_frames"]) > 0
