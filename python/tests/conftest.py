import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_SOURCE = Path(__file__).resolve().parents[1]
REPOSITORY = PACKAGE_SOURCE.parent
sys.path.insert(0, str(PACKAGE_SOURCE / "src"))


def pytest_configure(config):
    if not os.environ.get("MP4WRITER_LIBRARY"):
        raise pytest.UsageError("set MP4WRITER_LIBRARY to the built libmp4writer.so (ctest does)")


def probe(path):
    """ffprobe's streams and format of path, as dictionaries."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
         str(path)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def first_picture(path, width, height):
    """The file's first picture decoded as planar 4:2:0: (Y, U, V) as numpy arrays."""
    import numpy as np
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(path), "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "yuv420p", "-"], check=True, capture_output=True).stdout
    y = np.frombuffer(raw, np.uint8, width * height).reshape(height, width)
    rest = np.frombuffer(raw, np.uint8, offset=width * height)
    quarter = (width // 2) * (height // 2)
    return (y, rest[:quarter].reshape(height // 2, width // 2),
            rest[quarter:2 * quarter].reshape(height // 2, width // 2))


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path
