import errno
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import typing

import numpy as np
import pytest

import mp4writer
from conftest import PACKAGE_SOURCE, probe

W, H = 320, 240
GREY = np.full((H * 3 // 2, W), 128, np.uint8)


def run_python(code, cwd, timeout=60):
    """code in a fresh interpreter with this package; a hang (of it or of a process it
    forked) becomes a failure, and the whole process group ends."""
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_SOURCE / "src")}
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"the child hung: {out!r} {err!r}")
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)  # a forked process that outlived it
        except ProcessLookupError:
            pass
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def audio_of(path):
    """The sound track's duration in seconds and its loudest decoded sample."""
    duration = float(json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=duration", "-of", "json",
         str(path)], check=True, capture_output=True, text=True).stdout)["streams"][0]["duration"])
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:a", "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    return duration, int(np.abs(np.frombuffer(pcm, np.int16)).max(initial=0))


# Pictures at 25/s for 2 s; sound (1764 sample frames a picture at 44100 Hz) from `given` on.
SILENCES = {"never given": None, "given from the 21st picture": 20}


@pytest.mark.parametrize("case", SILENCES)
def test_a_psp_file_has_its_pictures_duration_of_sound(in_tmp, case):
    given = SILENCES[case]
    tone = (8000 * np.sin(np.arange(1764) * 2 * np.pi * 441 / 44100)).astype(np.int16)
    with mp4writer.Writer("clip.mp4", W, H, fps=25) as out:
        for n in range(50):
            out.write(GREY, np.stack([tone, tone], 1) if given is not None and n >= given else None)
    streams = probe("clip.mp4")["streams"]
    assert [s["codec_type"] for s in streams] == ["video", "audio"]
    duration, loudest = audio_of("clip.mp4")
    assert abs(duration - 2.0) < 0.1
    assert (loudest == 0) == (given is None)


def test_a_refused_input_rate_raises_with_the_reason_and_leaves_no_file(in_tmp):
    with pytest.raises(mp4writer.Error, match=re.escape("fps=(1, 7200) was refused")) as caught:
        mp4writer.Writer("clip.mp4", W, H, fps=(1, 7200))
    assert caught.value.function == "MP4SetInputFPS" and caught.value.result == 0
    assert "slower than one picture an hour" in str(caught.value)
    assert os.listdir(in_tmp) == []


REFUSED = [
    ("clip.mp4", {"audio": "amrnb"}),
    ("clip.mp4", {"profile": "narrowband"}),
    ("clip.mp4", {"audio": None}),
    ("clip.mp4", {"fps": (1, 7200)}),
]


@pytest.mark.parametrize("path, options", REFUSED)
def test_a_refused_writer_removes_only_the_file_it_created(in_tmp, path, options):
    with pytest.raises(mp4writer.Error):
        mp4writer.Writer(path, W, H, **options)
    assert os.listdir(in_tmp) == []
    # A file that was there stays (the library opened it for writing: it is empty now).
    (in_tmp / path).write_bytes(b"the user's")
    with pytest.raises(mp4writer.Error):
        mp4writer.Writer(path, W, H, **options)
    assert os.listdir(in_tmp) == [path]


class RecordingLibrary:
    """The library, with every MP4PutFrameData result noted."""

    def __init__(self, lib):
        self.lib = lib
        self.results = []

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def MP4PutFrameData(self, *args):
        result = self.lib.MP4PutFrameData(*args)
        self.results.append(result)
        return result


def test_write_raises_from_the_first_failed_call_naming_the_size_limit(in_tmp):
    done = run_python("""
        import resource, numpy as np, mp4writer
        import sys
        sys.path.insert(0, %r)
        from test_lifecycle import RecordingLibrary
        resource.setrlimit(resource.RLIMIT_FSIZE, (200000, resource.RLIM_INFINITY))
        noise = np.random.default_rng(3).integers(0, 256, (360, 320), np.uint8)
        out = mp4writer.Writer("big.mp4", 320, 240, fps=25)
        out._lib = recording = RecordingLibrary(out._lib)
        try:
            for n in range(2000):
                out.write(noise, np.zeros((1764, 2), np.int16))
        except mp4writer.Error as e:
            print(e.function, e.errno, e)
        print(recording.results[-1], sorted(set(recording.results[:-1])) == [1], len(recording.results) < 2000)
        for later in range(2):
            try:
                out.write(noise)
            except mp4writer.Error as e:
                print("later", e.function)
        try:
            out.close()
        except mp4writer.Error as e:
            print(e)
    """ % str(PACKAGE_SOURCE / "tests"), in_tmp)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # Raised by the write whose call returned 0 first, with the cause and its errno.
    assert lines[0].startswith(f"MP4PutFrameData {errno.EFBIG} 'big.mp4' cannot be written any more: "
                               f"{os.strerror(errno.EFBIG)}: the file reached the process's file size "
                               "limit of 200000 bytes (ulimit -f); the file is lost"), lines
    assert lines[1] == "0 True True"
    assert lines[2:4] == ["later MP4PutFrameData"] * 2
    assert lines[4].startswith("'big.mp4': Write File fails (File too large")


def test_messages_name_the_cause_the_system_shows(in_tmp):
    (in_tmp / "folder").mkdir()
    (in_tmp / "notes.txt").write_text("not a video")
    with mp4writer.Writer("clip.mp4", W, H, fps=25) as out:
        for _ in range(30):
            out.write(GREY)
    cases = [
        (("missing.mp4", 1, "a.jpg"), errno.ENOENT, "No such file or directory: cannot read 'missing.mp4'"),
        (("folder", 1, "a.jpg"), errno.EISDIR, "'folder' is a folder"),
        (("clip.mp4", 1, "nowhere/a.jpg"), errno.ENOENT, "there is no folder 'nowhere' for the JPEG"),
        (("clip.mp4", 1, "folder"), errno.EISDIR, "'folder' is a folder"),
        (("clip.mp4", 1, "./clip.mp4"), None, "would be written over the video itself"),
        (("notes.txt", 1, "a.jpg"), None, "no picture that can be decoded there, or is not a video"),
    ]
    for args, number, text in cases:
        with pytest.raises(mp4writer.Error, match=re.escape(text)) as caught:
            mp4writer.cover(*args)
        assert caught.value.errno == number, args
    for path, number, text in [("nowhere/clip.mp4", errno.ENOENT, "there is no folder 'nowhere'"),
                               ("folder", errno.EISDIR, "the name is a folder")]:
        with pytest.raises(mp4writer.Error, match=re.escape(f"Open File fails ({os.strerror(number)}: {text})")):
            mp4writer.Writer(path, W, H, fps=25)
    assert sorted(os.listdir(in_tmp)) == ["clip.mp4", "folder", "notes.txt"]


FORK = """
    import gc, multiprocessing, os, sys, numpy as np, mp4writer

    def child(writers, report):
        out = writers[0]
        try:
            out.write(np.zeros((720, 1280, 3), np.uint8))
            report.put("the parent's writer took a picture")
        except mp4writer.Error as e:
            report.put(str(e))
        out.close()  # nothing to do here: the parent finishes the file
        report.put(out.closed)
        with mp4writer.Writer("child.mp4", 320, 240, fps=25) as own:
            own.write(np.full((360, 320), 128, np.uint8))
        writers.clear()  # the last reference in this process: no close waits for the parent's threads
        gc.collect()

    if __name__ == "__main__":
        picture = np.full((720, 1280, 3), 90, np.uint8)
        out = mp4writer.Writer("parent.mp4", 1280, 720, fps=(30000, 1001), pixel_format="rgb")
        for _ in range(10):
            out.write(picture)
        report = multiprocessing.get_context("fork").Queue()
        worker = multiprocessing.get_context("fork").Process(target=child, args=([out], report))
        worker.start()
        print(report.get(timeout=30))
        print(report.get(timeout=30))
        worker.join(30)
        print("child exit", worker.exitcode)
        sys.stdout.flush()  # else the child prints what is buffered once more
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # the interpreter's own end, with the parent's writer still referenced
        print("forked exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        for _ in range(10):
            out.write(picture)
        out.close()
        print("parent closed")
"""


def test_a_forked_child_leaves_the_parents_writer_alone(in_tmp):
    (in_tmp / "fork_check.py").write_text(textwrap.dedent(FORK))
    done = run_python("import runpy; runpy.run_path('fork_check.py', run_name='__main__')", in_tmp)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert re.fullmatch(r"'parent.mp4' was opened by the parent process \(pid \d+\) and belongs to it; "
                        r"after fork this process cannot write it: open a Writer of its own", lines[0]), lines
    assert lines[1:] == ["True", "child exit 0", "forked exit 0", "parent closed"]
    assert int(probe(in_tmp / "parent.mp4")["streams"][0]["nb_read_frames"]) == 20
    assert int(probe(in_tmp / "child.mp4")["streams"][0]["nb_read_frames"]) == 1


def test_the_annotations_resolve():
    hints = typing.get_type_hints(mp4writer.Writer.__init__)
    assert {"path", "fps", "pixel_format", "return"} <= set(hints)
    assert typing.get_type_hints(mp4writer.Writer.write)["return"] is type(None)
    assert set(typing.get_type_hints(mp4writer.cover)) == {"video", "seconds", "jpeg", "return"}
    assert (PACKAGE_SOURCE / "src" / "mp4writer" / "py.typed").exists()
