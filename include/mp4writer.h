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
 * FFmpeg's log lines from the library's encoders come at the levels FFmpeg gives them
 * (a host's callback that takes errors only gets an encoder's errors), except the
 * statistics an encoder gives as it is freed at close (info lines), which come one level
 * lower (verbose), so that a host at FFmpeg's default level does not see them; the
 * host's log level and callback are left as they are.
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
 * picture in bands of rows with helper threads (mp4w-scale), up to four for one picture,
 * with the same bytes as one thread's scale. The helpers are the process's, shared by
 * all its handles: never more of them than the CPUs the process may use (its affinity
 * mask, whatever a host thread narrowed its own to), less one for each handle that
 * scales in bands; each picture takes those free at that moment and gives them back,
 * and one that finds none is scaled whole on the host's thread (a single CPU gets none).
 * They start with the first picture that needs them and leave when the last such
 * handle is closed. While such a thread exists the library stays loaded: the threads leave
 * a few milliseconds after the close, and on Windows each holds the DLL until it has ended,
 * even after FreeLibrary (a host that must see the DLL gone waits for its thread count);
 * the Linux library is never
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
 * - "Open File fails": the file cannot be opened for writing, also when it is a FIFO
 *   that no process opens for reading within 5 seconds: for a FIFO this call waits up
 *   to 5 seconds for its reader, never longer. A FIFO that is read takes the file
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
 * Asks for a recording that survives its host: call after creation and before
 * MP4WriteHeader. While the file is written, a recovery file named like it with
 * ".recovery" after the name (movie.mp4.recovery, in the same folder) indexes the
 * packets already in the file; a host that crashes, is killed or loses power leaves a
 * file that `mp4writer repair FILE` makes whole again, with every picture and sound
 * handed in at least milliseconds before the end (while the host keeps calling
 * MP4PutFrameData). Twice an interval the written packets go into the recovery file;
 * a thread of the handle (mp4w-sync; the host's own with MP4WRITER_THREADS=1) then
 * syncs both files to the disk. A clean close writes the same bytes as without it and
 * removes the recovery file; it stays when the file could not be written whole.
 * milliseconds 0 (the default) asks for none. A host that does not call this gets the
 * interval of the environment variable MP4WRITER_RECOVERY=MILLISECONDS (1 to 3600000),
 * read when MP4WriteHeader runs. Only the MOV family (MP4, MOV, 3GP, 3G2, PSP, iPod)
 * gets one: other containers (MPEG-TS, Matroska, AVI, ...) get no recovery file.
 * MP4WriteHeader fails, writing nothing, with the error of the recovery file when it
 * cannot be made (an existing file of that name that is not a recovery file is never
 * replaced); a later failure to write or sync it is the handle's write error, as a
 * failed write of the file is. Returns 0, or -1 for a null or failed handle, after
 * MP4WriteHeader, or for a negative value.
 */
MP4WRITER_API int MP4WRITER_CALL MP4SetRecoveryInterval(MP4OutputContext* context, int milliseconds);

/*
 * Finishes the file (everything handed in is encoded and written, then the trailer)
 * and releases the handle. Accepts null. The handle is dead afterwards. When the header
 * was written but the file could not be written whole (a write failed before or while
 * closing: disk full, file size limit; or a picture or sound was lost on the way: out
 * of memory, an encoder failure; or the trailer failed), "Write File fails" is shown.
 * An MP4, MOV, 3GP or PSP file written to a regular file is read back here (its sample
 * tables only, through the file as it was created, so also after a rename; the file's
 * bytes do not change): an index that lacks a box FFmpeg writes for a track, or holds
 * fewer or more packets than were written, is a failed trailer too.
 * Waits for the encoders' work only, never for a thread to end: it may run under the
 * Windows loader lock (DllMain, global destructors of a DLL). At process exit Windows
 * ends the encoder threads first; the calling thread then encodes what they left, and
 * the file is the same. A picture or sound whose encoding was cut off by that end is
 * encoded again by a fresh encoder (a video one starts on a key picture); where that
 * cannot be (out of memory), it is lost: the file keeps what was finished and
 * "Write File fails" is shown.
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
 * (height + 128) reaches 2^31), or a rate given to MP4SetInputFPS before this call
 * would repeat each picture more than 2147483647 times at this output rate. A refused
 * call adds nothing (a rate given before is kept): call it again with other values. The
 * profile and level bytes are those FFmpeg writes (MPEG-4 Simple Profile level 1,
 * H.263 level 10 in 3GP and MOV), whatever the size and rates. In the PSP and
 * narrowband profiles bitRate is a player's limit that every stretch of the video
 * keeps (the rate as the maximum, with a rate-control buffer of one second at it);
 * generic files aim at it on average.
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
 * given before MP4AddVideoStream is kept and used once the video stream is added; an
 * output rate that cannot convert it (see below) makes MP4AddVideoStream return -1,
 * and the kept rate waits for a stream at another rate.
 * The file's first encoded picture is stamped with its own time on the output grid
 * (0 when the first picture is encoded at once); later ones follow consecutively.
 * Returns 1 when the rate is taken; 0, with nothing changed, for zero or negative
 * values, for a rate slower than one picture an hour (fpsDen > 3600 x fpsNum), for a
 * rate that would encode each picture more than 2147483647 times (only H.263 takes
 * output rates that fast), and for a null or failed handle.
 * Slideshows: every repeat of a picture is encoded in the MP4PutFrameData call of that
 * picture (a few dozen at a time, so memory stays flat however many), so a slow host
 * rate makes that call long. One picture a minute into a 30000/1001 file is 1798
 * encodes a call; one picture an hour is 107892, which took about 2.7 s at 176x144,
 * 6.5 s at 320x240 and 26 s at 640x480 on one core of an AMD EPYC server (with the
 * encoder threads the host's call waits for them as for any picture). A faster output
 * rate or a larger picture takes longer in proportion.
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
 * encoded until a layout is accepted again; 0 without a message on a null or failed
 * handle. Pictures and crops narrower than the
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
 * the host waits only when it is a few calls ahead of them (a call whose picture is
 * repeated many times or whose sound lasts more than a few seconds counts as several);
 * a call's packets are written once both encoders have finished them, during this
 * call or a later one. The environment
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
 * frame, the scaler, the converter or a packet; an encoder failure, a picture the
 * encoder cut short when its buffer could not grow, which FFmpeg does not report: a
 * packet that large is decoded alone to check it), in this call or an earlier one (with the encoder threads, a write or an encode of an earlier picture
 * may fail during this call). From the first 0 after the header every later call
 * returns 0 and closing shows "Write File fails": the file is not whole. What failed
 * is all that is lost: later pictures and sound are still encoded and written, so the
 * file plays with a gap. Only two things stop more: once the file itself takes no more
 * bytes (a failed write to it: disk full, a FIFO whose reader left) nothing more is
 * encoded; and a stream whose encoder cannot go on (FFmpeg answers that it has ended
 * or takes no input, AVERROR_EOF or AVERROR(EINVAL)) gets nothing more, while the
 * other stream goes on. A host thread cancelled (pthread_cancel) during this call, the header or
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
 * stretched to 160x120 whatever its shape. Only inputFile itself is read: the demuxer is
 * chosen from the file's own bytes before its header is read, and only demuxers that
 * read one file are taken (MP4/MOV/3GP, Matroska/WebM, AVI, MPEG program and transport
 * streams, FLV, ASF, Ogg, NUT, DV, RealMedia, MXF and other single-file containers, raw
 * video streams, GIF/APNG and single pictures of a byte stream); every other input
 * gives -1, among them playlists and manifests (HLS, DASH, IMF), concat lists, SDP,
 * numbered image sequences, and an MP4/MOV whose tracks refer to data in other files
 * (or one read from a pipe, whose references cannot be checked). Pictures of codecs
 * that give no picture type (Cinepak, MS Video 1, RPZA, Indeo 3) count when they are
 * key pictures.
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
