"""Writes MP4, MOV, 3GP and PSP video files from numpy pictures and sound, and cuts
160x120 JPEG cover pictures, through the mp4writer shared library (libmp4writer.so).

    import numpy as np, mp4writer
    with mp4writer.Writer("clip.mp4", 320, 240, fps=25) as out:
        out.write(np.zeros((360, 320), np.uint8), np.zeros((1764, 2), np.int16))
    mp4writer.cover("clip.mp4", 0, "clip.jpg")

The library is found where the environment variable MP4WRITER_LIBRARY says, else as an
installed library (libmp4writer.so.1). Calls into it release the GIL, so writers on
several threads encode in parallel; one writer is used by one thread at a time (a lock
keeps a second thread waiting).
"""

import ctypes
import ctypes.util
import os
import sys
import tempfile
import threading
from fractions import Fraction

import numpy as np

__all__ = ["Writer", "cover", "Error", "load_library"]
__version__ = "1.0.0"


class Error(RuntimeError):
    """A call into the library failed. `function` is the C function, `result` its result."""

    def __init__(self, message, function=None, result=None):
        super().__init__(message)
        self.function = function
        self.result = result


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


def load_library():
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
           audio_bitrate=None, crop=None, title=None, recoverable=False,
           recovery_interval=None)

    width, height: the size of the pictures you write; size: the file's (psp 320x240,
    narrowband 176x144, generic your size); fps: the rate of your pictures; file_fps:
    the file's frame rate (psp 30000/1001, narrowband 15, generic fps). video: "mpeg4" or
    "h263"; audio: "aac", "amrnb" or None for no sound track; audio_rate: the rate of
    your sound; crop: (top, bottom, left, right) pixels cut off before scaling.
    recoverable=True (or recovery_interval=milliseconds, 1000 by default): a recovery
    file beside an MP4/MOV/3GP/PSP file while it is written, so that repair() rebuilds
    it if the process dies; a clean close writes the same file and removes it.
    """

    def __init__(self, path, width, height, *, fps=25, profile="psp", size=None,
                 file_fps=None, video=None, video_bitrate=None, audio="default",
                 audio_rate=44100, audio_bitrate=None, crop=None, title=None,
                 recoverable=False, recovery_interval=None):
        self._handle = None
        self._lock = threading.Lock()
        self._picture = None
        self.path = path
        raw_path = _name_bytes(path, "path")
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

        lib = load_library()
        self._lib = lib
        handle, messages = _call_reporting(lib.CreateMP4OutputContext, raw_path, raw_title, mode,
                                           self.width, self.height, out_w, out_h)
        if not handle:
            raise MemoryError("CreateMP4OutputContext: out of memory")
        self._handle = handle
        try:
            if messages:
                raise Error(f"cannot write {path!r}: {messages[-1]}", "CreateMP4OutputContext")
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
            lib.MP4SetInputFPS(handle, in_rate.numerator, in_rate.denominator)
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
            raise

    def write(self, picture, sound=None):
        """Encodes one picture, and the sound that plays until the next one.

        picture: three uint8 planes (Y, U, V) of shapes (H, W) and (H/2, W/2) for 4:2:0 or
        all (H, W) for 4:4:4; or one array, (H*3/2, W) I420 or (3*H, W) 4:4:4.
        sound: int16 array of shape (N, 2), stereo at audio_rate; None for none.
        """
        planes, chroma, keep = self._planes(picture)
        samples, byte_count = self._sound(sound)
        with self._lock:
            if not self._handle:
                raise Error(f"{self.path!r} is closed", "MP4PutFrameData")
            pointers = (ctypes.c_void_p * 3)(*(p.ctypes.data for p in planes))
            if self._lib.MP4GenVideoFrame(self._handle, pointers, self.width, chroma) != 1:
                raise Error("the picture was refused", "MP4GenVideoFrame", 0)
            self._picture = keep  # the library reads the planes until the next picture
            if self._lib.MP4PutFrameData(self._handle, samples, byte_count) != 1:
                raise Error(f"{self.path!r} cannot be written any more (a write failed: disk full, "
                            "file size limit?); the file is lost", "MP4PutFrameData", 0)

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
        if not handle:
            return []
        _, messages = _call_reporting(self._lib.CloseMP4OutputContext, handle)
        return messages

    def close(self):
        """Encodes what is left, writes the trailer and closes the file; raises Error when
        the file could not be written whole. Closing again does nothing."""
        with self._lock:
            messages = self._close_handle()
        if messages:
            raise Error(f"{self.path!r}: {messages[-1]}", "CloseMP4OutputContext")

    @property
    def closed(self):
        return not self._handle

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            self.close()
        except Error:
            if kind is None:
                raise
        return False

    def __del__(self):
        try:
            if self._handle:
                self._close_handle()
        except Exception:
            pass


def _name_of(mode):
    return {v: k for k, v in _PROFILES.items()}[mode]


def repair(path, output=None):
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


def cover(video, seconds, jpeg):
    """Writes jpeg as a 160x120 JPEG cut from video's first video stream at or before
    seconds (the last picture when seconds is past the end)."""
    raw_video = _name_bytes(video, "video")
    raw_jpeg = _name_bytes(jpeg, "jpeg")
    seconds = _whole(seconds, "seconds", 0)
    result = load_library().MP4GenPSPCoverPicture(raw_video, seconds, raw_jpeg)
    if result != 0:
        raise Error(f"no cover was cut from {video!r} at {seconds} s into {jpeg!r}: no picture "
                    "there, the video unreadable, the JPEG not writable, or the JPEG is the video",
                    "MP4GenPSPCoverPicture", result)
