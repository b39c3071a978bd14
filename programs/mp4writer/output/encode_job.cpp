#include "output/encode_job.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "common/cli_error.h"
#include "common/ffmpeg_helpers.h"
#include "common/interrupt.h"
#include "mp4writer.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

struct OutputCloser {
    void operator()(MP4OutputContext* context) const;  // with its lines named
};
using OutputPtr = std::unique_ptr<MP4OutputContext, OutputCloser>;

// PSP players need a sound track: a source without one gets silence at the rate the
// profile encodes, so that nothing is resampled.
constexpr int kSilenceRate = 24000;

thread_local std::string libraryLinesLabel;  // empty: the library's lines go out as they are

// What the library writes to standard error while one lives, held back in a pipe and
// written out after a line naming the file, when this thread names its files.
class LibraryLines {
public:
    LibraryLines() {
        if (libraryLinesLabel.empty()) return;
        lock_ = std::unique_lock(standardErrorLock());
        int ends[2];
        // Non-blocking: a line that does not fit is lost rather than the write hanging.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        std::fflush(stderr);
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
            if (saved_ >= 0) close(saved_);
            saved_ = -1;
            close(ends[0]);
            close(ends[1]);
            return;
        }
        close(ends[1]);
        read_ = ends[0];
    }
    ~LibraryLines() {
        if (read_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        clearerr(stderr);  // a full pipe may have failed a write
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
        close(read_);
        if (text.empty()) return;
        text = "mp4writer: " + libraryLinesLabel + ":\n" + text;
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    }
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    int saved_ = -1;
    int read_ = -1;
};

void OutputCloser::operator()(MP4OutputContext* context) const {
    const LibraryLines named;
    CloseMP4OutputContext(context);
}

// The library's handle for the file at PATH, taking pictures of the source's prepared
// size; its lines named as it opens.
OutputPtr createOutput(const EncodeSettings& settings, const std::string& path, PictureSize picture);

// The file being written: at PATH, called OUTPUT in the messages.
struct Target {
    const std::string& path;
    const std::string& output;
    // What the user is told when the library refuses WHAT: that the file could not be
    // created, that the disk is full, or the refusal itself.
    CliError refusal(const std::string& what) const;
};

// The sound the file carries: the source's, or silence where PSP players need a track.
struct SoundPlan {
    bool fromSource = false;
    int sampleRate = 0;    // the rate handed to the library
    bool encoded = false;  // the file has a sound track
};
SoundPlan planSound(const EncodeSettings& settings);

// The streams, the crop and the header, in the order the library takes them.
void setUpOutput(MP4OutputContext* context, const EncodeSettings& settings, const SoundPlan& sound,
                 const Target& target);

// Hands the source to the library frame by frame until both pictures and sound end;
// answers the pictures handed in.
int64_t encodeFrames(Source& source, MP4OutputContext* context, const EncodeSettings& settings,
                     const SoundPlan& sound, const Target& target, const ProgressCallback& onProgress);

}  // namespace

std::mutex& standardErrorLock() {
    static std::mutex lock;
    return lock;
}

NamedLibraryLines::NamedLibraryLines(std::string label) : before_(std::move(libraryLinesLabel)) {
    libraryLinesLabel = std::move(label);
}

NamedLibraryLines::~NamedLibraryLines() { libraryLinesLabel = std::move(before_); }

// False when the written file reads back without a single coded picture. A file that
// does not read back at all is the caller's read-back to report.
bool hasPicture(const std::string& path) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return true;
    InputContextPtr input(opened);
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const AVMediaType type = input->streams[packet->stream_index]->codecpar->codec_type;
        const bool video = type == AVMEDIA_TYPE_VIDEO && packet->size > 0;
        av_packet_unref(packet.get());
        if (video) return true;
    }
    return false;
}

std::optional<std::string> videoProblem(const EncodeSettings& settings) {
    if (settings.videoCodec != MP4_CODEC_H263) return std::nullopt;
    static constexpr PictureSize kSizes[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    for (const PictureSize& size : kSizes)
        if (size.width == settings.width && size.height == settings.height) return std::nullopt;
    return "h263 video cannot be " + std::to_string(settings.width) + "x" + std::to_string(settings.height) +
           ": it takes 128x96, 176x144, 352x288, 704x576 or 1408x1152 (--size), or use --video mpeg4";
}

EncodeReport encodeToFile(Source& source, const EncodeSettings& settings, const std::string& path,
                          const std::string& output, OutputGuard& guard, const ProgressCallback& onProgress) {
    const auto started = std::chrono::steady_clock::now();
    // Before the output exists: a source without a picture leaves no file.
    const PictureSize size = source.prepare(settings.source);
    // Closed before the guard looks at the file.
    OutputPtr context = createOutput(settings, path, size);
    guard.created();
    if (!context) throw CliError(ExitCode::Output, "out of memory");
    const Target target{path, output};
    const SoundPlan sound = planSound(settings);
    setUpOutput(context.get(), settings, sound, target);
    EncodeReport report;
    report.pictures = encodeFrames(source, context.get(), settings, sound, target, onProgress);
    // A stop asked for while the source was ending still stops: no file counts as done then.
    if (interruptRequested) throw CliError(ExitCode::Interrupted, "interrupted");
    context.reset();  // writes the rest and the trailer
    if (!hasPicture(path))
        throw CliError(ExitCode::Output, "cannot write '" + output + "': the video encoder gave no picture");
    report.reachedSeconds = static_cast<double>(report.pictures) * settings.fps.den / settings.fps.num;
    report.damageSeconds = source.damageSeconds();
    report.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

namespace {

OutputPtr createOutput(const EncodeSettings& settings, const std::string& path, PictureSize picture) {
    const LibraryLines named;
    return OutputPtr(CreateMP4OutputContext(path.c_str(), settings.title.empty() ? nullptr : settings.title.c_str(),
                                            settings.profile->outputMode, picture.width, picture.height,
                                            settings.width, settings.height));
}

CliError Target::refusal(const std::string& what) const {
    std::error_code error;
    if (!fs::exists(path, error)) {
        const std::string why = creationProblem(path);
        return CliError(ExitCode::Output, "cannot create '" + output + "'" + (why.empty() ? "" : ": " + why));
    }
    if (diskFull(path)) return CliError(ExitCode::Output, "cannot write '" + output + "': no space left on device");
    return CliError(ExitCode::Output, "cannot write '" + output + "': the library refused " + what);
}

SoundPlan planSound(const EncodeSettings& settings) {
    SoundPlan sound;
    sound.fromSource = settings.source.sampleRate > 0;
    const bool silence = !sound.fromSource && settings.profile->outputMode == MP4_OUTPUT_PSP;
    sound.sampleRate = sound.fromSource ? settings.source.sampleRate : kSilenceRate;
    sound.encoded = settings.audioCodec != kNoAudio && (sound.fromSource || silence);
    return sound;
}

void setUpOutput(MP4OutputContext* context, const EncodeSettings& settings, const SoundPlan& sound,
                 const Target& target) {
    const AVRational fps = settings.fps;
    if (MP4AddVideoStream(context, settings.videoCodec, settings.videoBitRate, fps.num, fps.den) != 0) {
        throw target.refusal(std::string("the ") + videoCodecName(settings.videoCodec) + " video stream at " +
                             std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                             (settings.videoCodec == MP4_CODEC_H263
                                  ? " (h263 takes 128x96, 176x144, 352x288, 704x576 or 1408x1152)"
                                  : ""));
    }
    if (sound.encoded && MP4AddAudioStream(context, settings.audioCodec, sound.sampleRate,
                                           settings.audioBitRate, 2) != 0) {
        throw target.refusal(std::string("the ") + audioCodecName(settings.audioCodec) + " audio stream from " +
                             std::to_string(sound.sampleRate) + " Hz");
    }
    const Crop& c = settings.crop;
    if (MP4CropVideoFrame(context, c.top, c.bottom, c.left, c.right) != 0)
        throw target.refusal("the crop bands");
    // Pictures come on the output's own grid, one per frame, so the library's rate
    // conversion passes each one once.
    MP4SetInputFPS(context, fps.num, fps.den);
    if (const int result = MP4WriteHeader(context); result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        throw target.refusal(std::string("the header (") + text + ")");
    }
}

int64_t encodeFrames(Source& source, MP4OutputContext* context, const EncodeSettings& settings,
                     const SoundPlan& sound, const Target& target, const ProgressCallback& onProgress) {
    // Frame k lasts from k to k + 1 output frames. It shows the source picture shown
    // at its middle, and carries the sound of its own stretch of time: pictures are
    // repeated or dropped by time, and both end together however the source is timed.
    // The last picture stays while sound goes on; silence fills up the last frame.
    const AVRational fps = settings.fps;
    const double frameSeconds = av_q2d(av_inv_q(fps));
    const auto soundBefore = [&](int64_t frame) { return frame * sound.sampleRate * fps.den / fps.num; };
    std::vector<int16_t> block;
    int64_t pictures = 0;
    for (int64_t k = 0;; ++k) {
        if (interruptRequested) throw CliError(ExitCode::Interrupted, "interrupted");
        const double seconds = static_cast<double>(k) * fps.den / fps.num;
        source.showPictureAt(seconds + frameSeconds / 2);
        const bool picturesGoOn = seconds < source.picturesEndSeconds() - 1e-3 * frameSeconds;
        const auto frames = static_cast<int>(soundBefore(k + 1) - soundBefore(k));
        block.assign(static_cast<size_t>(frames) * 2, 0);
        const int heard = sound.fromSource ? source.readSound(block.data(), frames) : 0;
        if (!picturesGoOn && heard == 0) break;

        PicturePlanes picture = source.planes();
        if (MP4GenVideoFrame(context, picture.planes, picture.lineSize, source.info().chroma) != 1)
            throw target.refusal("the picture layout");
        // 0: the library could not get this work into the file (disk full, size limit).
        if (MP4PutFrameData(context, sound.encoded ? block.data() : nullptr, sound.encoded ? frames * 4 : 0) != 1)
            throw CliError(ExitCode::Output, "cannot write '" + target.output + "': " +
                                                 (diskFull(target.path) ? "no space left on device"
                                                                        : "the file could not be written"));
        ++pictures;
        if (onProgress) onProgress(seconds, pictures);
    }
    return pictures;
}

}  // namespace

}  // namespace cli
