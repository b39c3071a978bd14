/*
 * mp4writer: writes MP4, MOV, 3GP and PSP video files from planar YUV pictures
 * and 16-bit stereo PCM, and cuts 160x120 JPEG cover pictures out of video files.
 *
 * Calling order for one output file:
 *   CreateMP4OutputContext
 *   MP4AddVideoStream, then MP4AddAudioStream when the file has sound
 *   MP4CropVideoFrame (optional: without it a picture of another size is scaled whole)
 *   MP4SetInputFPS
 *   MP4WriteHeader
 *   for every picture: MP4GenVideoFrame, then MP4PutFrameData
 *   CloseMP4OutputContext
 * A handle is used by one thread at a time; different handles are independent.
 * Every function that takes a handle refuses a null one with its failure result.
 * FFmpeg's log lines from the library's encoders come one level lower than FFmpeg
 * gives them (info lines such as statistics at close become verbose, warnings info,
 * errors warnings), so that a host at FFmpeg's default level sees warnings and errors
 * only; the host's log level and callback are left as they are.
 *
 * Threads: from MP4WriteHeader to CloseMP4OutputContext a handle runs its two encoders
 * on two threads of the library's own (see MP4PutFrameData). They block every signal,
 * so signals the host sends to its process reach the host's threads. They are never
 * joined: closing waits for their work, not for their end, so a host may close from a
 * DLL's DllMain(DLL_PROCESS_DETACH) or from a global destructor, also at process exit
 * (where Windows has already ended them and the closing thread does what they left).
 * The threads cannot begin while the host holds the loader lock: write the header
 * outside DllMain (or set MP4WRITER_THREADS=1), else the pictures handed in before the
 * lock is free may wait for ever. On Linux the threads are named mp4w-video and
 * mp4w-audio. A handle whose input pictures are large (960x540 pixels or more) scales each
 * picture in bands of rows on up to four more such threads (mp4w-scale; one per half
 * 720p picture of source), as many as
 * the CPUs the process may use leave free beside the host's thread and the encoders',
 * with the same bytes as one thread's scale (a single CPU gets none). While such a
 * thread exists the library stays loaded: the threads leave a few milliseconds after the
 * close, and on Windows each holds the DLL until it has ended, even after FreeLibrary
 * (a host that must see the DLL gone waits for its thread count); the Linux library is never
 * unloaded by dlclose. After fork(), a child may only exit (_exit) or exec: it must not use or
 * close a handle of its parent (its encoder threads do not exist in the child; such a
 * call waits for ever), and the parent's files stay as the parent writes them.
 */
#ifndef MP4WRITER_H
#define MP4WRITER_H

#if defined(_WIN32)
#  define MP4WRITER_CALL __cdecl
#  if defined(MP4WRITER_BUILDING)
#    define MP4WRITER_API __declspec(dllexport)
#  else
#    define MP4WRITER_API __declspec(dllimport)
#  endif
#else
#  define MP4WRITER_CALL
#  define MP4WRITER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
class MP4OutputContext;
extern "C" {
#else
/* Opaque: the host keeps the pointer and passes it back. */
typedef struct MP4OutputContext MP4OutputContext;
#endif

/* Profiles (outputMode of CreateMP4OutputContext). */
#define MP4_OUTPUT_PSP 1        /* PSP container whatever the name; audio 24000 Hz stereo */
#define MP4_OUTPUT_NARROWBAND 2 /* container from the name; audio 8000 Hz mono */
#define MP4_OUTPUT_GENERIC 0    /* container from the name; audio at the host's rate, stereo */

/* Codec kinds of MP4AddVideoStream and MP4AddAudioStream. */
#define MP4_CODEC_AAC 0
#define MP4_CODEC_MPEG4 1
#define MP4_CODEC_H263 2
#define MP4_CODEC_AMRNB 3

/* Picture layouts of MP4GenVideoFrame. */
#define MP4_CHROMA_420 1
#define MP4_CHROMA_444 3

/*
 * Creates the output and opens fileName for writing. The container is the one the
 * text after the first '.' names, else the one of the last extension (profile 1
 * always writes a PSP file). fileName is always one local file, named exactly so:
 * never a protocol ("http://...", "pipe:1" are file names). title may be null; it is
 * cut, before a UTF-8 character, to what the container holds (PSP 32761 characters,
 * MOV 65535 bytes, ASF 32766 UTF-16 units, MPEG-TS 254 bytes, NUT 1023 bytes).
 * Returns the handle; null only when memory for the handle itself runs out. Every
 * other failure shows its message and returns the handle in a failed state, on which
 * every call refuses with its failure result and CloseMP4OutputContext frees it; the
 * host's other handles go on:
 * - "Dont support this file format!": no muxer takes the name (a name without a '.',
 *   for one), or its muxer writes something other than this one file: folders,
 *   playlists, segments or several files (.m3u8, .mpd, .smoothstreaming, .hds,
 *   .segment, .tee, an image sequence such as frame%03d.jpg) or no file at all (.null);
 * - "No Memory": the muxer cannot be set up;
 * - "Open File fails": the file cannot be opened for writing, also at once when it is
 *   a FIFO that no process has open for reading. A FIFO that is read takes the file
 *   as written, for containers that need no seeking (MPEG-TS; MP4 refuses it at
 *   MP4WriteHeader); when its reader leaves, the writes fail as on a full disk, and no
 *   SIGPIPE reaches the host.
 * Names taken: with profile 1 any name; otherwise a name whose text after the first
 * '.' is the short name of one of FFmpeg's muxers ("mp4", "mov", "3gp", "avi", ...),
 * or whose last extension is one of a muxer's extensions (.mp4, .mov, .3gp, .3g2,
 * .psp, .avi, .mkv, .ts, a single picture's .jpg, ...).
 */
MP4WRITER_API MP4OutputContext* MP4WRITER_CALL CreateMP4OutputContext(
    const char* fileName, const char* title, int outputMode,
    int inputWidth, int inputHeight, int outputWidth, int outputHeight);

/*
 * Writes the container header, after the streams are added and before the first
 * picture. Returns 0, or FFmpeg's negative error code (the PSP container, for one,
 * needs exactly one video and one audio stream). A container that cannot carry one of
 * the streams so that readers decode it is refused with AVERROR(EINVAL) and nothing is
 * written: H.263 or AMR-NB in .mp4 or .ts, MPEG-4 in .rm, H.263 in .mkv. Call it once:
 * a later call, also after a failure, returns AVERROR(EINVAL); close the handle and
 * start again.
 */
MP4WRITER_API int MP4WRITER_CALL MP4WriteHeader(MP4OutputContext* context);

/*
 * Finishes the file (everything handed in is encoded and written, then the trailer)
 * and releases the handle. Accepts null. The handle is dead afterwards. When the header
 * was written but the file could not be written whole (a write failed before or while
 * closing: disk full, file size limit; or a picture or sound was lost on the way: out
 * of memory, an encoder failure), "Write File fails" is shown.
 * Waits for the encoders' work only, never for a thread to end: it may run under the
 * Windows loader lock (DllMain, global destructors of a DLL). At process exit Windows
 * ends the encoder threads first; the calling thread then encodes what they left, and
 * the file is the same. A picture or sound whose encoding was cut off by that end is
 * lost: the file keeps what was finished and "Write File fails" is shown.
 */
MP4WRITER_API void MP4WRITER_CALL CloseMP4OutputContext(MP4OutputContext* context);

/*
 * Adds the video stream (stream 0): codecKind MP4_CODEC_MPEG4 or MP4_CODEC_H263 at
 * bitRate bit/s, output frame rate timeBaseDen/timeBaseNum (15 fps: 15, 1). Call
 * first after creation. Returns 0, or -1 when the kind is not a video kind, the
 * handle is in the failed state, the rate cannot be carried (a value 0 or negative,
 * fewer than one frame an hour, or more than the encoder takes: MPEG-4 up to
 * timeBaseDen 65535) or the encoder refuses (H.263 takes only its standard sizes such
 * as 176x144, and no encoder takes an output size whose (8 x width + 1024) x
 * (height + 128) reaches 2^31). A refused call adds nothing: call it again with other values. The
 * profile and level bytes are those FFmpeg writes (MPEG-4 Simple Profile level 1,
 * H.263 level 10 in 3GP and MOV), whatever the size and rates.
 */
MP4WRITER_API int MP4WRITER_CALL MP4AddVideoStream(MP4OutputContext* context, int codecKind,
                                                   int bitRate, int timeBaseDen,
                                                   int timeBaseNum);

/*
 * Adds the audio stream (stream 1) after the video stream: MP4_CODEC_AAC or
 * MP4_CODEC_AMRNB; the host's audio is 16-bit interleaved stereo at inputSampleRate
 * (inputChannels must be 2). The profile fixes what is encoded: PSP 24000 Hz stereo,
 * narrowband 8000 Hz mono, generic the host's rate in stereo. AMR-NB needs the
 * narrowband profile. Returns 0 or -1. A refused call adds nothing: call it again with
 * other values, or write the file without sound.
 */
MP4WRITER_API int MP4WRITER_CALL MP4AddAudioStream(MP4OutputContext* context, int codecKind,
                                                   int inputSampleRate, int bitRate,
                                                   int inputChannels);

/*
 * Sets the rate at which the host delivers pictures, fpsNum/fpsDen per second;
 * pictures are then dropped or repeated to reach the file's frame rate. A later call
 * restarts the conversion. Until the first call every picture is encoded once. A rate
 * given before MP4AddVideoStream is kept and used once the video stream is added
 * (unless that stream's frame rate would repeat each picture more than 1000 times).
 * The file's first encoded picture is stamped with its own time on the output grid
 * (0 when the first picture is encoded at once); later ones follow consecutively.
 * Returns 1 when the rate is taken; 0, with nothing changed, for zero or negative
 * values, for a rate that would encode each picture more than 1000 times (1000 output
 * frames per input picture), and for a null or failed handle.
 */
MP4WRITER_API int MP4WRITER_CALL MP4SetInputFPS(MP4OutputContext* context, int fpsNum,
                                                int fpsDen);

/*
 * Registers the host's current picture: planes points at three plane pointers
 * (Y, U, V); lineSize is the bytes from one Y row to the next (chroma rows are
 * lineSize/2 for 4:2:0, lineSize for 4:4:4), negative for rows stored bottom-up.
 * chroma is MP4_CHROMA_420 or MP4_CHROMA_444. Nothing outside the rows this layout
 * describes is read; an odd-width 4:2:0 picture whose chroma rows are one sample short
 * (lineSize equal to the width) gets its last chroma column repeated. No pixels are
 * copied here: every MP4PutFrameData reads the planes again (during that call only),
 * so they must stay valid until the next MP4GenVideoFrame or the close. Returns 1, or
 * 0 (with "Dont support chroma format currently!") for another layout, null planes or
 * plane pointers, a line size shorter than the input width, or |lineSize| x the input
 * height beyond 2147483647 (more than the scaler addresses); no picture is then
 * encoded until a layout is accepted again. Pictures and crops narrower than the
 * scaler's filter are copied before scaling, so a plane may end at an unreadable page.
 */
MP4WRITER_API int MP4WRITER_CALL MP4GenVideoFrame(MP4OutputContext* context,
                                                  unsigned char** planes, int lineSize,
                                                  int chroma);

/*
 * Crops top, bottom, left and right pixels off every input picture and scales the
 * rest to the output size. Call before the first picture; a later call replaces the
 * bands (all four 0 with equal sizes: no crop, no scaling). Returns 0 (also when
 * nothing needs scaling), or -1 with the bands as they were: "All the parameters must
 * be bigger than zero!" for a negative band, "Parameters are error" for bands that
 * leave nothing of the picture. When the sizes differ and this is never called, the
 * whole picture is scaled.
 */
MP4WRITER_API int MP4WRITER_CALL MP4CropVideoFrame(MP4OutputContext* context, int top,
                                                   int bottom, int left, int right);

/*
 * Encodes the registered picture (0, 1 or more times, by the rate conversion) and
 * then byteCount bytes of 16-bit interleaved stereo PCM that go with it (samples may
 * be null when byteCount is 0). The sound is one byte stream: 1 to 3 bytes after the
 * last whole sample frame are kept and continued by the next call's bytes. The call
 * reads the picture and the sound and returns; the encoders run on two threads of the
 * handle, which start with MP4WriteHeader and leave after CloseMP4OutputContext, and
 * the host waits only when it is a few pictures ahead of them. The environment
 * variable MP4WRITER_THREADS=1, as the process environment holds it when MP4WriteHeader
 * runs (on Windows also when set with SetEnvironmentVariable or any C runtime's
 * _putenv after the DLL was loaded), keeps them on the calling thread; the file is the
 * same byte for byte wherever the container writes the same bytes for the same packets
 * (MP4, MOV, 3GP, PSP, AVI, MPEG-TS, ...; not Matroska, which stamps each file with
 * random identifiers, so that two one-thread runs differ there as well).
 * A call's sound is converted and encoded a few seconds at a time, so the memory a
 * call takes does not grow with byteCount.
 * Returns 1, or 0 when the work cannot reach the file: no header is written (nothing
 * is encoded or counted then), or the muxer or the file reported a write error, or a
 * picture or sound could not reach the file for another reason (out of memory for a
 * frame, the scaler, the converter or a packet; an encoder failure), in this call or an
 * earlier one (with the encoder threads, a write or an encode of an earlier picture
 * may fail during this call). From the first 0 after the header every later call
 * returns 0 and encodes nothing; the file is lost, and closing shows "Write File
 * fails". A host thread cancelled (pthread_cancel) during this call, the header or
 * the close goes on to the end of the call and ends at its next cancellation point
 * after it; the handle stays whole.
 */
MP4WRITER_API int MP4WRITER_CALL MP4PutFrameData(MP4OutputContext* context, const void* samples,
                                                 int byteCount);

/*
 * Writes outputFile as a 160x120 JPEG (with a JFIF header) cut from inputFile's first
 * video stream: the first intra or bidirectional picture from the key picture at or
 * before seconds, counted from the file's first time stamp; pictures decoded before a
 * key picture (whose references are missing) never count. Where the seek lands after
 * that key picture (program and transport streams seek by byte position), reading
 * starts earlier. At or past the end: the last key picture, as a seek to the end gives;
 * a stream that cannot seek is decoded from its start, and gives its last picture
 * there. The picture is turned and mirrored as the stream's display matrix asks, then
 * stretched to 160x120 whatever its shape. Only inputFile itself is read: a playlist or
 * concat list that names other files gives -1, and no reference to another file is
 * followed. Pictures of codecs that give no picture type (Cinepak, MS Video 1, RPZA,
 * Indeo 3) count when they are key pictures.
 * Returns 0 once the whole JPEG reached outputFile (an existing file is replaced).
 * Returns -1 when there is no picture or it cannot be written, and when outputFile is
 * inputFile under any name or link (then nothing is opened for writing). On -1 no file
 * is left that this call created, and an existing outputFile keeps its content unless
 * writing it failed part way. Needs no handle; call at any time, from any thread. A
 * thread cancelled (pthread_cancel) during the call finishes it first and ends at its
 * next cancellation point after it.
 */
MP4WRITER_API int MP4WRITER_CALL MP4GenPSPCoverPicture(const char* inputFile, int seconds,
                                                       const char* outputFile);

#ifdef __cplusplus
}
#endif

#endif /* MP4WRITER_H */
