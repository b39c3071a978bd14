import os
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import mp4writer
from conftest import PACKAGE_SOURCE, first_picture, probe

# Quadrants of a 640x480 picture, and their BT.601 limited-range Y, U, V.
COLOURS = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255), "grey": (128, 128, 128)}


@pytest.fixture(params=["libyuv", "swscale"])
def converter(request, monkeypatch):
    """Each converter in turn: libyuv where installed (else skipped), and swscale without it."""
    if request.param == "swscale":
        monkeypatch.setattr(mp4writer, "_load_libyuv", lambda: None)
    elif mp4writer._load_libyuv() is None:
        pytest.skip("libyuv is not installed")
    return request.param


def uses(writer, converter):
    return (writer._converter.libyuv is not None) == (converter == "libyuv")


def bt601(rgb):
    r, g, b = (c / 255 for c in rgb)
    return (16 + 219 * (0.299 * r + 0.587 * g + 0.114 * b),
            128 + 224 * (-0.168736 * r - 0.331264 * g + 0.5 * b),
            128 + 224 * (0.5 * r - 0.418688 * g - 0.081312 * b))


def quadrants(width=640, height=480):
    picture = np.zeros((height, width, 3), np.uint8)
    for n, colour in enumerate(COLOURS.values()):
        picture[(n // 2) * height // 2:(n // 2 + 1) * height // 2,
                (n % 2) * width // 2:(n % 2 + 1) * width // 2] = colour
    return picture


def in_order(rgb, pixel_format):
    """rgb's pixels in the channel order pixel_format names (alpha: a varying ramp)."""
    channels = rgb[:, :, ::-1] if pixel_format.startswith("bgr") else rgb
    if pixel_format.endswith("a"):
        alpha = (np.arange(rgb.shape[1], dtype=np.uint32) % 256).astype(np.uint8)
        channels = np.dstack([channels, np.broadcast_to(alpha, rgb.shape[:2])])
    return channels


def write_file(path, pictures, width=640, height=480, **options):
    options = {"fps": (30000, 1001), "title": "RGB", **options}
    with mp4writer.Writer(path, width, height, **options) as out:
        for picture in pictures:
            out.write(picture)
    return open(path, "rb").read()


def quadrant_values(path, width=320, height=240):
    """The mean Y, U, V at the centre of each quadrant of the file's first picture."""
    y, u, v = first_picture(path, width, height)
    values = {}
    for n, name in enumerate(COLOURS):
        row, column = (n // 2) * 2 + 1, (n % 2) * 2 + 1
        cy, cx = row * height // 4, column * width // 4
        values[name] = (y[cy - 10:cy + 10, cx - 10:cx + 10].mean(),
                        u[cy // 2 - 5:cy // 2 + 5, cx // 2 - 5:cx // 2 + 5].mean(),
                        v[cy // 2 - 5:cy // 2 + 5, cx // 2 - 5:cx // 2 + 5].mean())
    return values


def test_rgb_colours_are_bt601_limited_as_through_the_yuv_path(in_tmp, converter):
    rgb = quadrants()
    write_file("rgb.mp4", [rgb] * 10, pixel_format="rgb")
    # The same picture as a user's exact BT.601 limited-range I420 through the YUV path.
    yuv = np.stack([np.array(bt601(c)) for c in rgb.reshape(-1, 3)]).reshape(480, 640, 3)
    i420 = np.concatenate([np.round(yuv[:, :, 0]).reshape(-1),
                           np.round(yuv[::2, ::2, 1]).reshape(-1),
                           np.round(yuv[::2, ::2, 2]).reshape(-1)]).astype(np.uint8).reshape(720, 640)
    write_file("yuv.mp4", [i420] * 10)
    from_rgb, from_yuv = quadrant_values("rgb.mp4"), quadrant_values("yuv.mp4")
    for name, colour in COLOURS.items():
        expected = bt601(colour)
        for plane, got, through_yuv, want in zip("YUV", from_rgb[name], from_yuv[name], expected):
            assert abs(got - want) < 3, (name, plane, got, want)
            assert abs(got - through_yuv) < 2, (name, plane, got, through_yuv)


def strided(picture):
    """The same pixels as a view whose rows are further apart than their width."""
    wide = np.zeros((picture.shape[0], picture.shape[1] + 16, picture.shape[2]), np.uint8)
    wide[:, 8:-8] = picture
    return wide[:, 8:-8]


VARIANTS = {
    "rgb": lambda p: in_order(p, "rgb"),
    "bgr": lambda p: in_order(p, "bgr"),
    "rgba": lambda p: in_order(p, "rgba"),
    "bgra": lambda p: in_order(p, "bgra"),
    "rgb, rows apart": lambda p: strided(in_order(p, "rgb")),
    "bgra, rows apart": lambda p: strided(in_order(p, "bgra")),
    "bgr, a reversed view": lambda p: p[:, :, ::-1],
}


def moving_pictures(count=12, width=640, height=480):
    rng = np.random.default_rng(7)
    base = rng.integers(0, 256, (height // 8, width // 8, 3), np.uint8).repeat(8, 0).repeat(8, 1)
    return [np.roll(base, 4 * n, axis=1) for n in range(count)]


@pytest.mark.parametrize("variant", VARIANTS)
def test_every_channel_order_writes_the_same_file(in_tmp, variant, converter):
    pictures = moving_pictures()
    reference = write_file("reference.mp4", [in_order(p, "rgb") for p in pictures], pixel_format="rgb")
    pixel_format = variant.split(",")[0]
    written = write_file("order.mp4", [VARIANTS[variant](p) for p in pictures], pixel_format=pixel_format)
    assert written == reference


def test_threads_give_the_bytes_of_one_thread(in_tmp, monkeypatch, converter):
    pictures = moving_pictures(6, 1280, 720)
    with mp4writer.Writer("threads.mp4", 1280, 720, fps=25, pixel_format="bgr") as out:
        assert uses(out, converter)
        if len(os.sched_getaffinity(0)) > 2:
            assert out._converter.threads > 1
        for picture in pictures:
            out.write(picture)
    # The converter's helper threads end with the writer.
    for helper in [t for t in threading.enumerate() if t.name == "mp4writer-rgb"]:
        helper.join(10)
        assert not helper.is_alive()
    monkeypatch.setenv("MP4WRITER_THREADS", "1")
    with mp4writer.Writer("one.mp4", 1280, 720, fps=25, pixel_format="bgr") as out:
        assert out._converter.threads == 1
        for picture in pictures:
            out.write(picture)
    assert (in_tmp / "threads.mp4").read_bytes() == (in_tmp / "one.mp4").read_bytes()


def test_an_odd_sized_rgb_picture_keeps_its_colours(in_tmp):
    # 4:2:0 has no chroma sample for an odd edge: such pictures go to the library as 4:4:4.
    rgb = quadrants(322, 242)[:241, :321]
    write_file("odd.mp4", [rgb] * 5, 321, 241, pixel_format="rgb", profile="generic",
               size=(320, 240), audio=None)
    for name, values in quadrant_values("odd.mp4").items():
        for plane, got, want in zip("YUV", values, bt601(COLOURS[name])):
            assert abs(got - want) < 3, (name, plane, got, want)


BAD_RGB = [
    ("rgb", np.zeros((480, 640, 4), np.uint8), ValueError, "takes (480, 640, 3) (for 4 channels: "
                                                           "pixel_format='rgba' or 'bgra')"),
    ("bgra", np.zeros((480, 640, 3), np.uint8), ValueError, "pixel_format='rgb' or 'bgr'"),
    ("rgb", np.zeros((640, 480, 3), np.uint8), ValueError, "has shape (640, 480, 3)"),
    ("rgb", np.zeros((720, 640), np.uint8), ValueError, "takes (480, 640, 3)"),
    ("rgb", np.zeros((480, 640, 3), np.float32), TypeError, "dtype uint8"),
    ("rgba", bytes(480 * 640 * 4), TypeError, "np.asarray()"),
]


@pytest.mark.parametrize("pixel_format, picture, error, text", BAD_RGB, ids=lambda v: (
    f"{type(v).__name__}{getattr(v, 'shape', '')}" if not isinstance(v, str) else v[:12]))
def test_wrong_rgb_pictures_are_refused_before_any_call(in_tmp, pixel_format, picture, error, text):
    good = in_order(quadrants(), pixel_format)
    with mp4writer.Writer("clip.mp4", 640, 480, fps=(30000, 1001), pixel_format=pixel_format) as out:
        out.write(good)
        with pytest.raises(error, match=re.escape(text)):
            out.write(picture)
        out.write(good)
    assert int(probe("clip.mp4")["streams"][0]["nb_read_frames"]) == 2


def test_an_unknown_pixel_format_is_refused_before_the_file_is_created(in_tmp):
    with pytest.raises(ValueError, match="pixel_format must be one of yuv, rgb, bgr, rgba, bgra"):
        mp4writer.Writer("clip.mp4", 640, 480, pixel_format="rgb565")
    assert os.listdir(in_tmp) == []


@pytest.mark.parametrize("width, height", [(8, 8), (2, 8), (6, 4), (34, 18)])
def test_a_small_rgb_picture_keeps_its_colours(in_tmp, width, height, converter):
    # swscale writes whole SIMD blocks past a row's end: nothing of a plane may be lost to
    # the next one (nor past the buffer).
    picture = np.zeros((height, width, 4), np.uint8)
    picture[:, :, :3] = COLOURS["red"]
    write_file("small.mp4", [picture] * 3, width, height, pixel_format="rgba", profile="generic",
               size=(64, 48), audio=None)
    y, u, v = first_picture("small.mp4", 64, 48)
    for plane, want in zip((y, u, v), bt601(COLOURS["red"])):
        assert abs(plane[8:-8, 8:-8].mean() - want) < 4


GUARDED = """
    import ctypes, mmap, sys, numpy as np, mp4writer
    width, height, pixel_format = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    if sys.argv[4] == "swscale":
        mp4writer._load_libyuv = lambda: None
    channels = len(pixel_format)
    # The picture ends where an unreadable page begins.
    size = width * height * channels
    pages = -(-size // mmap.PAGESIZE) + 1
    memory = mmap.mmap(-1, pages * mmap.PAGESIZE)
    start = ctypes.addressof(ctypes.c_char.from_buffer(memory))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    assert libc.mprotect(start + (pages - 1) * mmap.PAGESIZE, mmap.PAGESIZE, 0) == 0
    picture = np.frombuffer(memory, np.uint8, size, (pages - 1) * mmap.PAGESIZE - size)
    picture = picture.reshape(height, width, channels)
    with mp4writer.Writer("guarded.mp4", width, height, fps=25, pixel_format=pixel_format,
                          profile="generic", audio=None) as out:
        out.write(picture)
    print("written")
"""


@pytest.mark.parametrize("width, height, pixel_format", [(640, 480, "rgb"), (6, 4, "bgr"), (30, 8, "rgba")])
def test_nothing_past_the_picture_is_read(in_tmp, width, height, pixel_format, converter):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(GUARDED), str(width), str(height), pixel_format,
                           converter],
                          cwd=in_tmp, capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": str(PACKAGE_SOURCE / "src")})
    assert done.returncode == 0 and done.stdout == "written\n", done.stderr


def test_four_rgb_writers_on_four_threads(in_tmp):
    levels = [40, 90, 140, 190]
    start = threading.Barrier(len(levels))
    failures = []

    def write(n, level):
        try:
            start.wait()
            picture = np.full((720, 1280, 4), level, np.uint8)
            with mp4writer.Writer(f"clip{n}.mp4", 1280, 720, fps=(30000, 1001), pixel_format="bgra") as out:
                for _ in range(10):
                    out.write(picture)
        except BaseException as e:  # reported below, on the test's thread
            failures.append((n, e))

    threads = [threading.Thread(target=write, args=(n, level)) for n, level in enumerate(levels)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for n, level in enumerate(levels):
        y, u, v = first_picture(f"clip{n}.mp4", 320, 240)
        assert abs(y.mean() - bt601((level,) * 3)[0]) < 2 and abs(u.mean() - 128) < 2 and abs(v.mean() - 128) < 2
