"""Recordings that survive their process: Writer(recoverable=...) and repair()."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import mp4writer
from conftest import PACKAGE_SOURCE, probe


def _write(path, count, **keywords):
    with mp4writer.Writer(str(path), 320, 240, fps=15, **keywords) as out:
        for n in range(count):
            out.write(np.full((360, 320), 16 + 8 * (n % 28), np.uint8), np.zeros((2940, 2), np.int16))
            if n == count // 2:
                seen = os.path.exists(str(path) + ".recovery")
    return seen


def test_recoverable_writer_closes_to_the_same_file(tmp_path):
    assert not _write(tmp_path / "off.mp4", 30)
    assert _write(tmp_path / "on.mp4", 30, recoverable=True)
    assert _write(tmp_path / "ms.mp4", 30, recovery_interval=100)
    assert (tmp_path / "on.mp4").read_bytes() == (tmp_path / "off.mp4").read_bytes()
    assert (tmp_path / "ms.mp4").read_bytes() == (tmp_path / "off.mp4").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ms.mp4", "off.mp4", "on.mp4"]
    with pytest.raises(ValueError):
        mp4writer.Writer(str(tmp_path / "bad.mp4"), 320, 240, recovery_interval=-1)


@pytest.mark.skipif(not os.environ.get("MP4WRITER_PROGRAM"), reason="needs the mp4writer program")
def test_repair_rebuilds_what_a_dead_process_left(tmp_path):
    path = tmp_path / "dead.mp4"
    child = textwrap.dedent(f"""
        import os, sys, time
        sys.path.insert(0, {str(PACKAGE_SOURCE / "src")!r})
        import numpy as np, mp4writer
        out = mp4writer.Writer({str(path)!r}, 320, 240, fps=15, recovery_interval=100)
        for n in range(45):
            out.write(np.full((360, 320), 16 + 8 * (n % 28), np.uint8), np.zeros((2940, 2), np.int16))
            time.sleep(0.01)
        time.sleep(0.3)
        os._exit(0)  # dies before the close
    """)
    subprocess.run([sys.executable, "-c", child], check=True)
    assert os.path.exists(str(path) + ".recovery")
    line = mp4writer.repair(str(path))
    assert line.startswith("recovered ") and " pictures" in line
    assert not os.path.exists(str(path) + ".recovery")
    streams = probe(path)["streams"]
    assert int(streams[0]["nb_read_frames"]) >= 30
    with pytest.raises(mp4writer.Error, match="nothing to repair"):
        mp4writer.repair(str(path))
