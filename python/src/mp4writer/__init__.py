"""Writes MP4, MOV, 3GP and PSP video files from numpy pictures and sound, and cuts
160x120 JPEG cover pictures, through the mp4writer shared library (libmp4writer.so).

    import numpy as np, mp4writer
    with mp4writer.Writer("clip.mp4", 320, 240, fps=25) as out:
        out.write(np.zeros((360, 320), np.uint8), np.zeros((1764, 2), np.int16))
    mp4writer.cover("clip.mp4", 0, "clip.jpg")

Pictures from plotting, imaging and capture libraries come as (H, W, 3) or (H, W, 4)
uint8 arrays: Writer(..., pixel_format="rgb") (or "bgr", "rgba", "bgra") takes them,
converted by libyuv (where installed; else, and for odd sizes, by FFmpeg's swscale) to
the BT.601 limited-range YUV the library encodes.

The library is found where the environment variable MP4WRITER_LIBRARY says, else as an
installed library (libmp4writer.so.1). Calls into it release the GIL, so writers on
several threads encode in parallel; one writer is used by one thread at a time (a lock
keeps a second thread waiting). A process forked while a writer is open (multiprocessing's
default on Linux) cannot use that writer: it belongs to the parent, whose threads encode
it; in the child it counts as closed, and the child's exit leaves it alone.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import errno as _errno
import os
import stat
import sys
import tempfile
import threading
import weakref
from fractions import Fraction
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["Writer", "cover", "repair", "Error", "load_library"]
__version__ = "1.0.0"


PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Rate = Union[int, float, str, Fraction, Tuple[int, int]]
Picture = Union[np.ndarray, Sequence[np.ndarray]]


class Error(RuntimeError):
    """A call into the library failed. `function` is the C function, `result` its result,
    `errno` the system's error number when the cause is known to be one (else None)."""

    def __init__(self, message: str, function: Optional[str] = None, result: Optional[int] = None,
                 errno: Optional[int] = None) -> None:
        super().__init__(message)
        self.function = function
        self.result = result
        self.errno = errno


# Numberings of include/mp4writer.h.
_PROFILES = {"psp": 1, "narrowband": 2, "generic": 0}
_VIDEO_CODECS = {"mpeg4": 1, "h263": 2}
_AUDIO_CODECS = {"aac": 0, "amrnb": 3}
_CHROMA_420, _CHROMA_444 = 1, 3
_INT_MAX = 2**31 - 1

# What the program takes by default for each profile.
_DEFAULTS = {
    1: dict(size=(320, 240), file_fps=Fraction(30000, 1001), video="mpeg4",
            video_bitrate=768000, audio="aac", audio_bitrate=96000),
    2: dict(size=(176, 144), file_fps=Fraction(15), video="h263",
            video_bitrate=128000, audio="amrnb", audio_bitrate=12200),
    0: dict(size=None, file_fps=None, video="mpeg4", video_bitrate=None,
            audio="aac", audio_bitrate=128000),
}
_NTSC = {"23.976": Fraction(24000, 1001), "29.97": Fraction(30000, 1001),
         "59.94": Fraction(60000, 1001)}

_library = None
_library_lock = threading.Lock()


def _declare(lib):
    c_int, c_void_p, c_char_p = ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p
    signatures = {
        "CreateMP4OutputContext": (c_void_p, [c_char_p, c_char_p] + [c_int] * 5),
        "MP4WriteHeader": (c_int, [c_void_p]),
        "MP4SetRecoveryInterval": (c_int, [c_void_p, c_int]),
        "CloseMP4OutputContext": (None, [c_void_p]),
        "MP4AddVideoStream": (c_int, [c_void_p] + [c_int] * 4),
        "MP4AddAudioStream": (c_int, [c_void_p] + [c_int] * 4),
        "MP4SetInputFPS": (c_int, [c_void_p, c_int, c_int]),
        "MP4GenVideoFrame": (c_int, [c_void_p, ctypes.POINTER(c_void_p), c_int, c_int]),
        "MP4CropVideoFrame": (c_int, [c_void_p] + [c_int] * 4),
        "MP4PutFrameData": (c_int, [c_void_p, c_void_p, c_int]),
        "MP4GenPSPCoverPicture": (c_int, [c_char_p, c_int, c_char_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def load_library() -> ctypes.CDLL:
    """The library, loaded once: MP4WRITER_LIBRARY's path, else the installed one."""
    global _library
    with _library_lock:
        if _library is not None:
            return _library
        explicit = os.environ.get("MP4WRITER_LIBRARY")
        if explicit:
            names = [explicit]
        else:
            names = [n for n in (ctypes.util.find_library("mp4writer"), "libmp4writer.so.1") if n]
        failures = []
        for name in names:
            try:
                # CDLL, not PyDLL: every call is made with the GIL released.
                lib = ctypes.CDLL(name)
                _declare(lib)
                break
            except (OSError, AttributeError) as e:
                failures.append(f"{name}: {e}")
        else:
            where = (f"MP4WRITER_LIBRARY={explicit!r}" if explicit
                     else "no installed libmp4writer.so.1")
            raise Error(f"cannot load the mp4writer library ({where}): " + "; ".join(failures)
                        + ". Install mp4writer, or set MP4WRITER_LIBRARY to libmp4writer.so's path.")
        _library = lib
        return lib


# The library reports some failures only as one "Error!: TEXT" line on standard error.
# Around the calls that do, file descriptor 2 goes to a temporary file under one lock
# (so a line is the caller's own); anything else written meanwhile is passed on.
_stderr_lock = threading.Lock()


def _call_reporting(function, *args):
    try:
        sys.stderr.flush()
    except Exception:
        pass
    with _stderr_lock:
        try:
            saved = os.dup(2)
        except OSError:
            return function(*args), []
        try:
            with tempfile.TemporaryFile() as capture:
                os.dup2(capture.fileno(), 2)
                try:
                    result = function(*args)
                finally:
                    os.dup2(saved, 2)
                capture.seek(0)
                text = capture.read()
        finally:
            os.close(saved)
    messages, other = [], []
    for line in text.splitlines(keepends=True):
        if line.startswith(b"Error!: "):
            messages.append(line[len(b"Error!: "):].rstrip(b"\r\n").decode("utf-8", "replace"))
        else:
            other.append(line)
    if other:
        try:
            os.write(2, b"".join(other))
        except OSError:
            pass
    return result, messages


def _ffmpeg_error(lib, code):
    try:
        buffer = ctypes.create_string_buffer(256)
        lib.av_strerror.restype = ctypes.c_int
        lib.av_strerror.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
        if lib.av_strerror(code, buffer, len(buffer)) == 0:
            return buffer.value.decode("utf-8", "replace")
    except AttributeError:
        pass
    return os.strerror(-code) if -200 < code < 0 else f"FFmpeg error {code}"


# After fork the child has the parent's writers but none of the threads that encode them:
# a call on such a handle, also the close at the child's exit, would wait for ever. The
# child marks them closed and leaves them to the parent; its own new writers work.
_open_writers: "weakref.WeakSet[Writer]" = weakref.WeakSet()


def _after_fork_in_child():
    global _library_lock, _stderr_lock
    # A lock another thread of the parent held at the fork is never released here.
    _library_lock = threading.Lock()
    _stderr_lock = threading.Lock()
    for writer in list(_open_writers):
        writer._abandon()
    _open_writers.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# What the binding can find out itself when the library says only that a file failed.
def _os_cause(number, text):
    return f"{os.strerror(number)}: {text}", number


def _why_not_opened(raw_path):
    """The cause of "Open File fails" for raw_path, when the file system shows one."""
    folder = os.path.dirname(raw_path) or b"."
    try:
        info = os.stat(raw_path)
    except FileNotFoundError:
        info = None
    except OSError as e:
        return _os_cause(e.errno, "the file cannot be reached")
    if info is None:
        if not os.path.isdir(folder):
            return _os_cause(_errno.ENOENT, f"there is no folder {os.fsdecode(folder)!r}")
        if not os.access(folder, os.W_OK):
            return _os_cause(_errno.EACCES, f"no permission to create files in {os.fsdecode(folder)!r}")
    elif stat.S_ISDIR(info.st_mode):
        return _os_cause(_errno.EISDIR, "the name is a folder")
    elif stat.S_ISFIFO(info.st_mode):
        return _os_cause(_errno.ENXIO, "the name is a FIFO that no process has open for reading")
    elif not os.access(raw_path, os.W_OK):
        return _os_cause(_errno.EACCES, "no permission to write the file")
    return None, None


def _why_not_written(raw_path):
    """The cause of a failed write into raw_path, when the system shows one."""
    try:
        info = os.stat(raw_path)
    except OSError:
        return None, None
    if stat.S_ISFIFO(info.st_mode):
        return _os_cause(_errno.EPIPE, "the reader of the FIFO has gone")
    if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
        return None, None  # a device's own refusal (/dev/full: no space) is not visible
    try:
        import resource
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
        if limit != resource.RLIM_INFINITY and info.st_size + (1 << 20) >= limit:
            return _os_cause(_errno.EFBIG, f"the file reached the process's file size limit of "
                                           f"{limit} bytes (ulimit -f)")
    except (ImportError, OSError, ValueError):
        pass
    return _full_disk(raw_path)


def _full_disk(raw_path):
    try:
        space = os.statvfs(raw_path)
        free = space.f_bfree if os.geteuid() == 0 else space.f_bavail
        if free * space.f_frsize < (1 << 20):
            return _os_cause(_errno.ENOSPC, f"the file system of {os.fsdecode(raw_path)!r} is full")
    except (AttributeError, OSError):
        pass
    return None, None


def _why_no_cover(raw_video, raw_jpeg):
    """The cause of a refused cover, when the file system shows one."""
    try:
        info = os.stat(raw_video)
    except OSError as e:
        return _os_cause(e.errno, f"cannot read {os.fsdecode(raw_video)!r}")
    if stat.S_ISDIR(info.st_mode):
        return _os_cause(_errno.EISDIR, f"{os.fsdecode(raw_video)!r} is a folder")
    if not os.access(raw_video, os.R_OK):
        return _os_cause(_errno.EACCES, f"no permission to read {os.fsdecode(raw_video)!r}")
    try:
        if os.path.samefile(raw_video, raw_jpeg):
            return "the JPEG would be written over the video itself", None
    except OSError:
        pass
    folder = os.path.dirname(raw_jpeg) or b"."
    if not os.path.isdir(folder):
        return _os_cause(_errno.ENOENT, f"there is no folder {os.fsdecode(folder)!r} for the JPEG")
    if os.path.isdir(raw_jpeg):
        return _os_cause(_errno.EISDIR, f"{os.fsdecode(raw_jpeg)!r} is a folder")
    if not os.access(raw_jpeg if os.path.exists(raw_jpeg) else folder, os.W_OK):
        return _os_cause(_errno.EACCES, f"no permission to write {os.fsdecode(raw_jpeg)!r}")
    return _full_disk(folder)


# RGB pictures: FFmpeg's swscale (the one the library links) converts them to the planar
# YUV the library takes, BT.601 limited range like every picture the library encodes.
# Chroma is the mean of each pair of columns on one row of each pair (OpenCV's I420 takes
# one pixel in four): SWS_POINT converts only the rows it keeps, a third less work than
# averaging the rows too, and leaves every pair of rows independent of the others.
# SWS_ACCURATE_RND keeps BGR off a shortcut whose chroma differs from the other orders'.
# Large pictures are converted on swscale's own slice threads (sws_scale_frame), with the
# bytes of one thread; the call, and so the wait for those threads, is without the GIL.
# swscale converts odd sizes, and all of them where libyuv is not installed.
_PIXEL_FORMATS = {"rgb": (b"rgb24", 3), "bgr": (b"bgr24", 3), "rgba": (b"rgba", 4),
                 "bgra": (b"bgra", 4)}
_SWS_POINT, _SWS_ACCURATE_RND, _SWS_BITEXACT, _SWS_CS_ITU601 = 0x10, 0x40000, 0x80000, 5
_SWS_FLAGS = _SWS_POINT | _SWS_ACCURATE_RND | _SWS_BITEXACT
_OVERREAD = 1024  # more than swscale reads past a row's end or writes past its last pixel
_swscale = None
# libyuv (Debian's libyuv0), where installed, converts even-sized pictures about four times
# as fast per thread as swscale, fast enough on the calling thread alone: its chroma is the
# mean of each 2x2 block. Its names give the order of a little-endian word: RAW is R, G, B
# in memory, RGB24 is B, G, R, ABGR is R, G, B, A, ARGB is B, G, R, A.
_LIBYUV_FUNCTIONS = {"rgb": "RAWToI420", "bgr": "RGB24ToI420", "rgba": "ABGRToI420", "bgra": "ARGBToI420"}
_libyuv = None


class _FramePrefix(ctypes.Structure):
    # The first fields of FFmpeg's AVFrame, the same from FFmpeg 1 to 7.
    _fields_ = [("data", ctypes.c_void_p * 8), ("linesize", ctypes.c_int * 8),
                ("extended_data", ctypes.c_void_p), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("nb_samples", ctypes.c_int), ("format", ctypes.c_int)]


def _declare_swscale(lib):
    c_int, c_void_p = ctypes.c_int, ctypes.c_void_p
    signatures = {
        "av_get_pix_fmt": (c_int, [ctypes.c_char_p]),
        "sws_getContext": (c_void_p, [c_int] * 7 + [c_void_p] * 3),
        "sws_getCoefficients": (ctypes.POINTER(c_int), [c_int]),
        "sws_setColorspaceDetails": (c_int, [c_void_p, ctypes.POINTER(c_int), c_int,
                                             ctypes.POINTER(c_int), c_int, c_int, c_int, c_int]),
        "sws_scale": (c_int, [c_void_p, c_void_p, c_void_p, c_int, c_int, c_void_p, c_void_p]),
        "sws_freeContext": (None, [c_void_p]),
    }
    threaded = {  # FFmpeg 5 and later
        "sws_alloc_context": (c_void_p, []),
        "sws_init_context": (c_int, [c_void_p, c_void_p, c_void_p]),
        "sws_scale_frame": (c_int, [c_void_p, c_void_p, c_void_p]),
        "av_opt_set_int": (c_int, [c_void_p, ctypes.c_char_p, ctypes.c_int64, c_int]),
        "av_frame_alloc": (ctypes.POINTER(_FramePrefix), []),
        "av_frame_get_buffer": (c_int, [c_void_p, c_int]),
        "av_frame_free": (None, [c_void_p]),
    }
    for table, needed in ((signatures, True), (threaded, False)):
        for name, (restype, argtypes) in table.items():
            try:
                function = getattr(lib, name)
            except AttributeError:
                if needed:
                    raise
                lib.threaded = False
                continue
            function.restype = restype
            function.argtypes = argtypes
    if not hasattr(lib, "threaded"):
        lib.threaded = True
    return lib


def _load_swscale() -> ctypes.CDLL:
    """FFmpeg's swscale: the one libmp4writer itself links (found through its handle),
    else the installed libswscale (libswscale.so.6 on Debian 12, .so.8 on Debian 13)."""
    global _swscale
    lib = load_library()
    with _library_lock:
        if _swscale is not None:
            return _swscale
        failures = []
        candidates = [lib] + [n for n in (ctypes.util.find_library("swscale"), "libswscale.so.8",
                                           "libswscale.so.7", "libswscale.so.6", "libswscale.so.5") if n]
        for candidate in candidates:
            try:
                _swscale = _declare_swscale(candidate if isinstance(candidate, ctypes.CDLL)
                                            else ctypes.CDLL(candidate))
                return _swscale
            except (OSError, AttributeError) as e:
                failures.append(f"{getattr(candidate, '_name', candidate)}: {e}")
        raise Error("cannot load FFmpeg's swscale for RGB pictures: " + "; ".join(failures)
                    + ". Install libswscale (Debian: libswscale6 or libswscale8), or write YUV pictures.")


def _load_libyuv() -> Optional[ctypes.CDLL]:
    """libyuv with its four packed-RGB to I420 functions, or None (then swscale converts)."""
    global _libyuv
    with _library_lock:
        if _libyuv is None:
            _libyuv = False
            for name in (ctypes.util.find_library("yuv"), "libyuv.so.0"):
                try:
                    lib = ctypes.CDLL(name) if name else None
                    if lib is None:
                        continue
                    for function in _LIBYUV_FUNCTIONS.values():
                        getattr(lib, function).restype = ctypes.c_int
                        getattr(lib, function).argtypes = ([ctypes.c_void_p, ctypes.c_int] * 4
                                                           + [ctypes.c_int, ctypes.c_int])
                    _libyuv = lib
                    break
                except (OSError, AttributeError):
                    continue
        return _libyuv or None


def _threads_wanted():
    # The library's own switch keeps the conversion on the calling thread too.
    if os.environ.get("MP4WRITER_THREADS", "").strip() == "1":
        return 1
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class _BandHelper:
    """A thread that makes one call at a time for the converter, handed over through two locks."""

    def __init__(self) -> None:
        self.go, self.done = threading.Lock(), threading.Lock()
        self.go.acquire()
        self.done.acquire()
        self.job, self.result = None, 0
        threading.Thread(target=self._serve, args=(self,), name="mp4writer-rgb", daemon=True).start()

    @staticmethod
    def _serve(state):
        while True:
            state.go.acquire()
            job = state.job
            if job is None:
                return
            try:
                state.result = job[0](*job[1:])
            except BaseException:
                state.result = -1
            state.done.release()

    def run(self, function, source, row, band):
        self.job = (function, source, row, *band)
        self.go.release()

    def wait(self) -> int:
        self.done.acquire()
        self.job = ()
        return self.result

    def stop(self) -> None:
        self.job = None
        self.go.release()


class _RgbConverter:
    """Converts (H, W, 3|4) uint8 pictures into one reused planar YUV buffer: 4:2:0 for an
    even width and height, else 4:4:4 (4:2:0 has no half sample to give an odd edge)."""

    def __init__(self, width: int, height: int, pixel_format: str) -> None:
        self.width, self.height = width, height
        self.pixel_format = pixel_format
        name, self.channels = _PIXEL_FORMATS[pixel_format]
        self.chroma = _CHROMA_420 if width % 2 == 0 and height % 2 == 0 else _CHROMA_444
        self.contexts, self.frames, self.helpers = [], [], []
        self.libyuv = _load_libyuv() if self.chroma == _CHROMA_420 else None
        if self.libyuv is not None:
            # libyuv reads nothing past a row and writes nothing past a plane's pixels.
            self.convert_libyuv = getattr(self.libyuv, _LIBYUV_FUNCTIONS[pixel_format])
            self.line = width
            y_size, c_size = width * height, width * height // 4
            self.buffer = np.empty(y_size + 2 * c_size, np.uint8)
            self.planes = (self.buffer[:y_size], self.buffer[y_size:y_size + c_size],
                           self.buffer[y_size + c_size:])
            start = self.buffer.ctypes.data
            # Large pictures in bands of whole pairs of rows, all but the first on helper
            # threads of this converter's (the calls run without the GIL), with the bytes of
            # one call: two bands beside the library's threads on 4 CPUs, three on 8 or more.
            cpus = _threads_wanted()
            pairs = height // 2
            self.threads = 1 if cpus <= 2 else max(1, min(3, width * height // 250_000, cpus // 4 + 1, pairs))
            self.bands = []
            for n in range(self.threads):
                top, bottom = 2 * (pairs * n // self.threads), 2 * (pairs * (n + 1) // self.threads)
                c_top = top // 2 * (width // 2)
                self.bands.append((top, (start + top * width, width, start + y_size + c_top, width // 2,
                                         start + y_size + c_size + c_top, width // 2, width, bottom - top)))
            self.helpers = [_BandHelper() for _ in self.bands[1:]]
            return
        self.sws = sws = _load_swscale()
        # swscale writes whole SIMD blocks past a row's last pixel and reads past a row's
        # end: the rows it writes are 64-byte aligned with their padding (also after the
        # last plane), and the picture's last rows are read from a padded copy: at least
        # a kilobyte, in whole pairs of rows, converted by a context of their own.
        self.line = -(-width // 64) * 64
        c_line, c_h = (self.line // 2, height // 2) if self.chroma == _CHROMA_420 else (self.line, height)
        y_size, c_size = self.line * height, c_line * c_h
        self.buffer = np.zeros(y_size + 2 * c_size + _OVERREAD, np.uint8)
        self.planes = (self.buffer[:y_size], self.buffer[y_size:y_size + c_size],
                       self.buffer[y_size + c_size:y_size + 2 * c_size])
        row_bytes = width * self.channels
        self.tail_rows = min(height, 2 * -(-_OVERREAD // (2 * row_bytes)))
        self.tail = np.zeros(self.tail_rows * row_bytes + _OVERREAD, np.uint8)
        self.head_rows = height - self.tail_rows
        self.src_format = sws.av_get_pix_fmt(name)
        self.dst_format = sws.av_get_pix_fmt(b"yuv420p" if self.chroma == _CHROMA_420 else b"yuv444p")
        if self.src_format < 0 or self.dst_format < 0:
            raise Error(f"this swscale does not know {name.decode()} pictures", "av_get_pix_fmt",
                        self.src_format)
        # About a thread per 50000 pixels, up to 8 (more gain nothing), on all CPUs but one
        # (on 4, 3 threads were faster than 2 beside the library's two encoder threads).
        self.threads = max(1, min(8, _threads_wanted() - 1, width * height // 50_000))
        c_rows = 2 if self.chroma == _CHROMA_420 else 1

        def destination(top):
            offsets = [top * self.line] + [y_size + top // c_rows * c_line + n * c_size for n in (0, 1)]
            return [self.buffer.ctypes.data + o for o in offsets], [self.line, c_line, c_line]

        self.head = self.head_frames = None
        try:
            # The picture's own rows: swscale's frame call, on its threads.
            if self.head_rows and sws.threaded and self.threads > 1:
                context = self._context(self.head_rows, self.threads)
                frames = [self._frame() for _ in range(2)]
                source, target = (f.contents for f in frames)
                pointers, lines = destination(0)
                for n in range(3):
                    target.data[n], target.linesize[n] = pointers[n], lines[n]
                target.width, target.height, target.format = width, self.head_rows, self.dst_format
                source.width, source.height, source.format = width, self.head_rows, self.src_format
                self.head_frames = frames
            elif self.head_rows:
                context = self._context(self.head_rows, 1)
                self.threads = 1
            self.head = context if self.head_rows else None
            # The copied last rows: one thread.
            self.tail_context = self._context(self.tail_rows, 1)
            pointers, lines = destination(self.head_rows)
            self.arguments = ((ctypes.c_void_p * 4)(), (ctypes.c_int * 4)(),
                              (ctypes.c_void_p * 4)(*pointers, None), (ctypes.c_int * 4)(*lines, 0))
            self.head_destination = ((ctypes.c_void_p * 4)(*destination(0)[0], None),
                                     (ctypes.c_int * 4)(*destination(0)[1], 0))
        except BaseException:
            self.close()
            raise

    def _context(self, rows, threads):
        sws = self.sws
        if threads > 1:
            context = sws.sws_alloc_context()
            if not context:
                raise MemoryError("sws_alloc_context: out of memory")
            self.contexts.append(context)
            options = dict(srcw=self.width, srch=rows, src_format=self.src_format, dstw=self.width,
                           dsth=rows, dst_format=self.dst_format, sws_flags=_SWS_FLAGS, threads=threads)
            for key, value in options.items():
                if sws.av_opt_set_int(context, key.encode(), value, 0) < 0:
                    raise Error(f"swscale refused {key}={value}", "av_opt_set_int")
            if sws.sws_init_context(context, None, None) < 0:
                raise Error("swscale refused the RGB conversion", "sws_init_context")
        else:
            context = sws.sws_getContext(self.width, rows, self.src_format, self.width, rows,
                                         self.dst_format, _SWS_FLAGS, None, None, None)
            if not context:
                raise MemoryError("sws_getContext: out of memory")
            self.contexts.append(context)
        # RGB is full range; the pictures are BT.601 limited range (16-235).
        coefficients = sws.sws_getCoefficients(_SWS_CS_ITU601)
        sws.sws_setColorspaceDetails(context, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16)
        return context

    def _frame(self):
        # A frame that counts as reference-counted (a small buffer of its own), so that
        # swscale takes its data pointers, which name our memory, instead of copying it.
        frame = self.sws.av_frame_alloc()
        if not frame:
            raise MemoryError("av_frame_alloc: out of memory")
        self.frames.append(frame)
        prefix = frame.contents
        prefix.width, prefix.height, prefix.format = 16, 16, self.sws.av_get_pix_fmt(b"gray")
        if self.sws.av_frame_get_buffer(frame, 0) < 0:
            raise MemoryError("av_frame_get_buffer: out of memory")
        return frame

    def convert(self, picture: Any) -> Tuple[Tuple[np.ndarray, ...], int, np.ndarray, int]:
        a = self._checked(picture)
        if self.libyuv is not None:
            source, row, function = a.ctypes.data, a.strides[0], self.convert_libyuv
            for helper, (top, band) in zip(self.helpers, self.bands[1:]):
                helper.run(function, source + top * row, row, band)
            try:
                upper = function(source, row, *self.bands[0][1])
            finally:  # the helpers are done with the picture before it goes back to the host
                lower = [helper.wait() for helper in self.helpers]
            if upper or any(lower):
                raise Error(f"libyuv could not convert the {self.pixel_format} picture",
                            _LIBYUV_FUNCTIONS[self.pixel_format], -1)
            return self.planes, self.chroma, self.buffer, self.line
        sws, row = self.sws, a.strides[0]
        rows = a[self.height - self.tail_rows:]
        self.tail[:rows.size] = rows.reshape(-1)
        done = True
        if self.head_frames is not None:
            source = self.head_frames[0].contents
            source.data[0], source.linesize[0] = a.ctypes.data, row
            done = sws.sws_scale_frame(self.head, self.head_frames[1], self.head_frames[0]) >= 0
        elif self.head is not None:
            source = (ctypes.c_void_p * 4)(a.ctypes.data, None, None, None)
            done = sws.sws_scale(self.head, source, (ctypes.c_int * 4)(row, 0, 0, 0), 0, self.head_rows,
                                 *self.head_destination) == self.head_rows
        source, stride, target, lines = self.arguments
        source[0], stride[0] = self.tail.ctypes.data, self.width * self.channels
        done = sws.sws_scale(self.tail_context, source, stride, 0, self.tail_rows, target,
                             lines) == self.tail_rows and done
        if not done:
            raise Error(f"swscale could not convert the {self.pixel_format} picture", "sws_scale", 0)
        return self.planes, self.chroma, self.buffer, self.line

    def _checked(self, a):
        w, h, c = self.width, self.height, self.channels
        if not isinstance(a, np.ndarray):
            raise TypeError(f"the picture must be a numpy array of uint8, not {type(a).__name__} "
                            "(np.asarray() makes one of a buffer)")
        if a.dtype != np.uint8:
            raise TypeError(f"the picture must have dtype uint8, not {a.dtype}")
        if a.shape != (h, w, c):
            other = [f for f, (_, n) in _PIXEL_FORMATS.items() if a.ndim == 3 and a.shape[2] == n]
            hint = (f" (for {a.shape[2]} channels: pixel_format={other[0]!r} or {other[1]!r})"
                    if a.shape[:2] == (h, w) and other and a.shape[2] != c else "")
            raise ValueError(f"the picture has shape {a.shape}; this {self.pixel_format} writer takes "
                             f"({h}, {w}, {c}){hint}")
        # swscale takes any positive row stride; pixels within a row must be packed.
        if a.strides[2] != 1 or a.strides[1] != c or not w * c <= a.strides[0] <= _INT_MAX:
            a = np.ascontiguousarray(a)
        return a

    def close(self) -> None:
        helpers, self.helpers = self.helpers, []
        for helper in helpers:
            helper.stop()
        contexts, self.contexts = self.contexts, []
        frames, self.frames = self.frames, []
        for context in contexts:
            self.sws.sws_freeContext(context)
        for frame in frames:
            self.sws.av_frame_free(ctypes.byref(ctypes.c_void_p(ctypes.cast(frame, ctypes.c_void_p).value)))

    def abandon(self) -> None:
        # In a forked child: the parent's slice threads do not exist here (freeing their
        # context would wait for them for ever); nothing is freed.
        self.helpers = []
        self.contexts = []
        self.frames = []


def _name_bytes(value, what):
    if isinstance(value, (str, bytes, os.PathLike)):
        raw = os.fsencode(value)
    else:
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike), not {type(value).__name__}")
    if not raw:
        raise ValueError(f"{what} is empty")
    if b"\0" in raw:
        raise ValueError(f"{what} contains a NUL character")
    return raw


def _whole(value, what, low=None, high=_INT_MAX):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    value = int(value)
    if (low is not None and value < low) or value > high:
        raise ValueError(f"{what} is {value}; it must be from {low} to {high}")
    return value


def _rate(value, what):
    """A rate as an exact fraction: 25, 12.5, "30000/1001", (30000, 1001), Fraction."""
    try:
        if isinstance(value, tuple) and len(value) == 2:
            rate = Fraction(_whole(value[0], what), _whole(value[1], what, 1))
        elif isinstance(value, float):
            text = repr(value)
            rate = _NTSC.get(text) or Fraction(text)
        elif isinstance(value, str):
            rate = _NTSC.get(value.strip()) or Fraction(value.strip())
        elif isinstance(value, (int, np.integer, Fraction)) and not isinstance(value, bool):
            rate = Fraction(value)
        else:
            raise TypeError
    except (TypeError, ValueError, ZeroDivisionError):
        raise ValueError(f"{what} must be a rate such as 25, 12.5, '30000/1001' or (30000, 1001), "
                         f"not {value!r}") from None
    if rate <= 0 or rate.numerator > _INT_MAX or rate.denominator > _INT_MAX:
        raise ValueError(f"{what} is {value!r}; it must be above 0 and fit 32-bit integers")
    return rate


def _choice(value, table, what):
    if isinstance(value, str) and value.lower() in table:
        return table[value.lower()]
    raise ValueError(f"{what} must be one of {', '.join(table)}, not {value!r}")


def _uint8_plane(array, what):
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{what} must be a numpy array of uint8, not {type(array).__name__}")
    if array.dtype != np.uint8:
        raise TypeError(f"{what} must have dtype uint8, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{what} must be 2-D (rows, columns), not of shape {array.shape}")
    return np.ascontiguousarray(array)


class Writer:
    """One output file: opened (streams, header) at creation, closed by close() or the
    end of a `with` block.

    Writer(path, width, height, fps=25, profile="psp", size=None, file_fps=None,
           video=None, video_bitrate=None, audio=<profile's>, audio_rate=44100,
           audio_bitrate=None, crop=None, title=None, pixel_format="yuv",
           recoverable=False, recovery_interval=None)

    width, height: the size of the pictures you write; size: the file's (psp 320x240,
    narrowband 176x144, generic your size); fps: the rate of your pictures; file_fps:
    the file's frame rate (psp 30000/1001, narrowband 15, generic fps). video: "mpeg4" or
    "h263"; audio: "aac", "amrnb" or None for no sound track; audio_rate: the rate of
    your sound; crop: (top, bottom, left, right) pixels cut off before scaling.
    pixel_format: "yuv" for the planar layouts write() lists, or "rgb", "bgr", "rgba",
    "bgra" for (H, W, 3) or (H, W, 4) uint8 arrays in that channel order (alpha ignored),
    converted by libyuv (chroma: the mean of each 2x2 block) where it is installed, large
    ones in bands on up to 3 threads; else by swscale (chroma from one row of each pair),
    large ones on up to 8 of its threads. No helper threads with MP4WRITER_THREADS=1 in
    the environment; with or without them the bytes are the same.
    A PSP file always has a sound track: until write() is given sound, each picture
    comes with silence. A refused writer leaves no file that it created.
    recoverable=True (or recovery_interval=milliseconds, 1000 by default): a recovery
    file beside an MP4/MOV/3GP/PSP file while it is written, so that repair() rebuilds
    it if the process dies; a clean close writes the same file and removes it.
    """

    def __init__(self, path: PathLike, width: int, height: int, *, fps: Rate = 25,
                 profile: Union[str, int] = "psp", size: Optional[Tuple[int, int]] = None,
                 file_fps: Optional[Rate] = None, video: Optional[str] = None,
                 video_bitrate: Optional[int] = None, audio: Optional[str] = "default",
                 audio_rate: int = 44100, audio_bitrate: Optional[int] = None,
                 crop: Optional[Tuple[int, int, int, int]] = None, title: Optional[str] = None,
                 pixel_format: str = "yuv", recoverable: bool = False,
                 recovery_interval: Optional[int] = None) -> None:
        self._handle = None
        self._lock = threading.Lock()
        self._picture = None
        self._converter: Optional[_RgbConverter] = None
        self._forked = False
        self.path = path
        raw_path = _name_bytes(path, "path")
        self._raw_path = raw_path
        if isinstance(profile, int) and not isinstance(profile, bool) and profile in (0, 1, 2):
            mode = profile
        else:
            mode = _choice(profile, _PROFILES, "profile")
        defaults = _DEFAULTS[mode]
        self.width = _whole(width, "width", 1)
        self.height = _whole(height, "height", 1)
        out_w, out_h = defaults["size"] or (self.width, self.height)
        if size is not None:
            if not (isinstance(size, (tuple, list)) and len(size) == 2):
                raise ValueError(f"size must be (width, height), not {size!r}")
            out_w, out_h = _whole(size[0], "size's width", 1), _whole(size[1], "size's height", 1)
        self.size = (out_w, out_h)
        in_rate = _rate(fps, "fps")
        out_rate = _rate(file_fps, "file_fps") if file_fps is not None else (
            defaults["file_fps"] or in_rate)
        video_kind = _choice(video if video is not None else defaults["video"], _VIDEO_CODECS, "video")
        if video_bitrate is None:
            video_bitrate = defaults["video_bitrate"] or max(
                16000, min(50_000_000, int(0.15 * out_w * out_h * out_rate)))
        video_bitrate = _whole(video_bitrate, "video_bitrate", 1)
        if audio == "default":
            audio = defaults["audio"]
        audio_kind = None if audio is None else _choice(audio, _AUDIO_CODECS, "audio")
        self._audio_rate = _whole(audio_rate, "audio_rate", 1)
        if audio_kind is not None and audio_bitrate is None:
            audio_bitrate = (defaults["audio_bitrate"] if audio_kind == _AUDIO_CODECS[defaults["audio"]]
                             else {0: 128000, 3: 12200}[audio_kind])
        if audio_kind is not None:
            audio_bitrate = _whole(audio_bitrate, "audio_bitrate", 1)
        bands = None
        if crop is not None:
            if not (isinstance(crop, (tuple, list)) and len(crop) == 4):
                raise ValueError(f"crop must be (top, bottom, left, right), not {crop!r}")
            bands = [_whole(b, "a crop band", 0) for b in crop]
            if bands[0] + bands[1] >= self.height or bands[2] + bands[3] >= self.width:
                raise ValueError(f"crop {tuple(bands)} leaves nothing of a {self.width}x{self.height} picture")
        raw_title = None
        if title is not None:
            if not isinstance(title, str):
                raise TypeError(f"title must be a str, not {type(title).__name__}")
            raw_title = title.encode("utf-8")
            if b"\0" in raw_title:
                raise ValueError("title contains a NUL character")
        self.has_sound = audio_kind is not None
        if recovery_interval is not None:
            recovery_interval = _whole(recovery_interval, "recovery_interval", 0, 3_600_000)
        elif recoverable:
            recovery_interval = 1000
        if pixel_format != "yuv" and pixel_format not in _PIXEL_FORMATS:
            raise ValueError(f"pixel_format must be one of yuv, {', '.join(_PIXEL_FORMATS)}, "
                             f"not {pixel_format!r}")
        self.pixel_format = pixel_format
        # The PSP file's sound track gets silence for each picture until sound is given.
        self._silence = None
        if mode == 1 and self.has_sound:
            self._silence = _Silence(self._audio_rate, in_rate)

        lib = load_library()
        self._lib = lib
        if pixel_format != "yuv":
            self._converter = _RgbConverter(self.width, self.height, pixel_format)
        try:
            created = _NewFile(raw_path)
            handle, messages = _call_reporting(lib.CreateMP4OutputContext, raw_path, raw_title, mode,
                                               self.width, self.height, out_w, out_h)
            created.opened()
        except BaseException:
            self._drop_converter()
            raise
        if not handle:
            self._drop_converter()
            raise MemoryError("CreateMP4OutputContext: out of memory")
        self._handle = handle
        _open_writers.add(self)
        try:
            if messages:
                cause, number = (_why_not_opened(raw_path) if messages[-1] == "Open File fails"
                                 else (None, None))
                raise Error(f"cannot write {path!r}: {messages[-1]}" + (f" ({cause})" if cause else ""),
                            "CreateMP4OutputContext", errno=number)
            if lib.MP4AddVideoStream(handle, video_kind, video_bitrate, out_rate.numerator,
                                     out_rate.denominator) != 0:
                raise Error(f"the video stream was refused: {video} at {video_bitrate} bit/s, "
                            f"{out_rate} fps, {out_w}x{out_h} (H.263 takes only 128x96, 176x144, "
                            f"352x288, 704x576 and 1408x1152; MPEG-4 up to 65535 fps)",
                            "MP4AddVideoStream", -1)
            if audio_kind is not None and lib.MP4AddAudioStream(
                    handle, audio_kind, self._audio_rate, audio_bitrate, 2) != 0:
                raise Error(f"the sound stream was refused: {audio} at {audio_bitrate} bit/s from "
                            f"{self._audio_rate} Hz stereo in the {_name_of(mode)} profile "
                            f"(AMR-NB needs the narrowband profile)", "MP4AddAudioStream", -1)
            if bands is not None:
                result, messages = _call_reporting(lib.MP4CropVideoFrame, handle, *bands)
                if result != 0:
                    reason = messages[-1] if messages else "refused"
                    raise Error(f"crop {tuple(bands)}: {reason}", "MP4CropVideoFrame", result)
            result, messages = _call_reporting(lib.MP4SetInputFPS, handle, in_rate.numerator,
                                               in_rate.denominator)
            if result != 1:
                reason = messages[-1] if messages else (
                    "zero, negative and slower than one picture an hour are refused")
                raise Error(f"the input rate fps={fps!r} was refused at the file's {out_rate} fps: "
                            f"{reason}", "MP4SetInputFPS", result)
            if recovery_interval is not None:
                lib.MP4SetRecoveryInterval(handle, recovery_interval)
            result = lib.MP4WriteHeader(handle)
            if result != 0:
                hint = ("; the container cannot hold these streams (a PSP file needs one video "
                        "and one sound stream; H.263 and AMR-NB need .3gp or .mov)"
                        if result == -22 else "")
                raise Error(f"the header of {path!r} was not written: {_ffmpeg_error(lib, result)} "
                            f"({result}){hint}", "MP4WriteHeader", result)
        except BaseException:
            self._close_handle()
            created.remove()
            raise

    def write(self, picture: Picture, sound: Optional[np.ndarray] = None) -> None:
        """Encodes one picture, and the sound that plays until the next one; raises Error
        from the first picture that cannot reach the file (the file is then lost).

        picture, pixel_format "yuv": three uint8 planes (Y, U, V) of shapes (H, W) and
        (H/2, W/2) for 4:2:0 or all (H, W) for 4:4:4; or one array, (H*3/2, W) I420 or
        (3*H, W) 4:4:4. Pixel format "rgb", "bgr": (H, W, 3) uint8; "rgba", "bgra": (H, W, 4).
        sound: int16 array of shape (N, 2), stereo at audio_rate; None for none.
        """
        self._check_open()
        planes = chroma = keep = None
        line = self.width
        if self.pixel_format == "yuv":
            planes, chroma, keep = self._planes(picture)
        samples, byte_count = self._sound(sound)
        with self._lock:
            self._check_open()
            if self._converter is not None:
                planes, chroma, keep, line = self._converter.convert(picture)
            if self._silence is not None:
                if byte_count:
                    self._silence = None  # sound given: from now on it is the host's own
                else:
                    samples, byte_count = self._silence.next_picture()
            pointers = (ctypes.c_void_p * 3)(*(p.ctypes.data for p in planes))
            if self._lib.MP4GenVideoFrame(self._handle, pointers, line, chroma) != 1:
                raise Error("the picture was refused", "MP4GenVideoFrame", 0)
            self._picture = keep  # the library reads the planes until the next picture
            if self._lib.MP4PutFrameData(self._handle, samples, byte_count) != 1:
                cause, number = _why_not_written(self._raw_path)
                raise Error(f"{self.path!r} cannot be written any more: "
                            + (cause or "a write failed, or a picture or sound was lost on the way "
                               "(out of memory, an encoder failure)") + "; the file is lost",
                            "MP4PutFrameData", 0, number)

    def _check_open(self):
        if self._handle:
            return
        if self._forked:
            raise Error(f"{self.path!r} was opened by the parent process (pid {self._owner}) and "
                        "belongs to it; after fork this process cannot write it: open a Writer "
                        "of its own", "MP4PutFrameData")
        raise Error(f"{self.path!r} is closed", "MP4PutFrameData")

    def _planes(self, picture):
        w, h = self.width, self.height
        even = w % 2 == 0 and h % 2 == 0
        if isinstance(picture, (tuple, list)):
            if len(picture) != 3:
                raise TypeError("a picture is one uint8 numpy array or three planes (Y, U, V), "
                                f"not a {type(picture).__name__} of {len(picture)} items")
            y, u, v = (_uint8_plane(p, f"plane {n}") for n, p in zip("YUV", picture))
            if y.shape != (h, w):
                raise ValueError(f"the Y plane has shape {y.shape}; this writer takes ({h}, {w})")
            if u.shape == v.shape == (h, w):
                return (y, u, v), _CHROMA_444, (y, u, v)
            if even and u.shape == v.shape == (h // 2, w // 2):
                return (y, u, v), _CHROMA_420, (y, u, v)
            raise ValueError(f"the U and V planes have shapes {u.shape} and {v.shape}; a {w}x{h} "
                             f"picture takes ({h // 2}, {w // 2}) for 4:2:0 or ({h}, {w}) for 4:4:4"
                             + ("" if even else " (4:2:0 needs an even width and height)"))
        a = _uint8_plane(picture, "the picture")
        if even and a.shape == (h * 3 // 2, w):
            flat = a.reshape(-1)
            quarter = w * h // 4
            return (flat[:w * h], flat[w * h:w * h + quarter], flat[w * h + quarter:]), _CHROMA_420, a
        if a.shape == (3 * h, w):
            return (a[:h], a[h:2 * h], a[2 * h:]), _CHROMA_444, a
        raise ValueError(f"the picture has shape {a.shape}; a {w}x{h} picture is ({h * 3 // 2}, {w}) "
                         f"for I420 or ({3 * h}, {w}) for 4:4:4, or three planes"
                         + ("" if even else " (4:2:0 needs an even width and height)"))

    def _sound(self, sound):
        if sound is None:
            return None, 0
        if not self.has_sound:
            raise ValueError(f"{self.path!r} has no sound track (audio=None)")
        if not isinstance(sound, np.ndarray):
            raise TypeError(f"sound must be a numpy array of int16, not {type(sound).__name__}")
        if sound.dtype != np.dtype(np.int16):
            raise TypeError(f"sound must have dtype int16 (native byte order), not {sound.dtype}")
        if sound.ndim != 2 or sound.shape[1] != 2:
            raise ValueError(f"sound must have shape (N, 2): N stereo sample frames, not {sound.shape}")
        if sound.nbytes > _INT_MAX:
            raise ValueError(f"sound of {sound.nbytes} bytes is more than one call takes ({_INT_MAX})")
        sound = np.ascontiguousarray(sound)
        if sound.nbytes == 0:
            return None, 0
        return ctypes.c_void_p(sound.ctypes.data), sound.nbytes

    def _close_handle(self):
        handle, self._handle = self._handle, None
        self._picture = None
        _open_writers.discard(self)
        if not handle:
            self._drop_converter()
            return []
        try:
            _, messages = _call_reporting(self._lib.CloseMP4OutputContext, handle)
        finally:
            self._drop_converter()
        return messages

    def _drop_converter(self):
        converter, self._converter = self._converter, None
        if converter is not None:
            converter.close()

    def _abandon(self):
        # In a forked child: the handle and the conversion threads are the parent's.
        self._owner = os.getppid()
        self._forked = True
        self._handle = None
        self._picture = None
        self._lock = threading.Lock()
        if self._converter is not None:
            self._converter.abandon()
            self._converter = None

    def close(self) -> None:
        """Encodes what is left, writes the trailer and closes the file; raises Error when
        the file could not be written whole. Closing again does nothing, and so does
        closing in a forked child a writer of the parent (the parent finishes the file)."""
        with self._lock:
            messages = self._close_handle()
        if messages:
            cause, number = _why_not_written(self._raw_path)
            raise Error(f"{self.path!r}: {messages[-1]}" + (f" ({cause})" if cause else ""),
                        "CloseMP4OutputContext", errno=number)

    @property
    def closed(self) -> bool:
        return not self._handle

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> bool:
        try:
            self.close()
        except Error:
            if kind is None:
                raise
        return False

    def __del__(self):
        try:
            if self._handle or self._converter is not None:
                self._close_handle()
        except Exception:
            pass


class _Silence:
    """Silence for one picture after another: 16-bit stereo at rate, pictures at fps,
    the sample counts rounded so that their sum follows the pictures' time exactly."""

    def __init__(self, rate: int, fps: Fraction) -> None:
        self.per_picture = Fraction(rate) / fps
        self.pictures = 0
        self.zeros = np.zeros((int(self.per_picture) + 1, 2), np.int16)

    def next_picture(self):
        start = int(self.pictures * self.per_picture)
        self.pictures += 1
        count = int(self.pictures * self.per_picture) - start
        return ctypes.c_void_p(self.zeros.ctypes.data), count * 4


class _NewFile:
    """Whether path is created by this writer: only then may a refused writer remove it."""

    def __init__(self, raw_path: bytes) -> None:
        self.raw_path = raw_path
        self.existed = os.path.lexists(raw_path)
        self.identity = None

    def opened(self) -> None:
        if not self.existed:
            try:
                info = os.lstat(self.raw_path)
                if stat.S_ISREG(info.st_mode):
                    self.identity = (info.st_dev, info.st_ino)
            except OSError:
                pass

    def remove(self) -> None:
        # Only the regular file the library created; never one that was there or came since.
        try:
            info = os.lstat(self.raw_path)
            if self.identity == (info.st_dev, info.st_ino):
                os.unlink(self.raw_path)
        except OSError:
            pass


def _name_of(mode):
    return {v: k for k, v in _PROFILES.items()}[mode]


def repair(path: PathLike, output: Optional[PathLike] = None) -> str:
    """Rebuilds a recording whose writer died before closing it, from its recovery file
    (path + ".recovery"), with the mp4writer program: in place, or into output (which
    must not exist yet). Returns what was recovered ("recovered 3,597 pictures and
    59.95 s of sound, up to 0:59.9"); raises Error saying why when nothing could be.
    The program is the one MP4WRITER_PROGRAM names, else mp4writer on PATH."""
    import shutil
    import subprocess
    program = os.environ.get("MP4WRITER_PROGRAM") or shutil.which("mp4writer")
    if not program:
        raise Error("repair needs the mp4writer program: put it on PATH or name it in MP4WRITER_PROGRAM")
    args = [program, "repair"]
    if output is not None:
        args += ["-o", os.fsdecode(output)]
    args += ["--", os.fsdecode(path)]
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        reason = done.stderr.strip().removeprefix("mp4writer: ") or f"exit status {done.returncode}"
        raise Error(f"cannot repair {os.fsdecode(path)!r}: {reason}", "repair", done.returncode)
    return done.stdout.strip()


def cover(video: PathLike, seconds: int, jpeg: PathLike) -> None:
    """Writes jpeg as a 160x120 JPEG cut from video's first video stream at or before
    seconds (the last picture when seconds is past the end)."""
    raw_video = _name_bytes(video, "video")
    raw_jpeg = _name_bytes(jpeg, "jpeg")
    seconds = _whole(seconds, "seconds", 0)
    result, messages = _call_reporting(load_library().MP4GenPSPCoverPicture, raw_video, seconds,
                                       raw_jpeg)
    if result != 0:
        cause, number = _why_no_cover(raw_video, raw_jpeg)
        if cause is None:
            cause = messages[-1] if messages else (
                "the video has no picture that can be decoded there, or is not a video FFmpeg reads")
        raise Error(f"no cover was cut from {video!r} at {seconds} s into {jpeg!r}: {cause}",
                    "MP4GenPSPCoverPicture", result, number)
