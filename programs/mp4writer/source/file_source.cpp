#include "source/file_source.h"

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "common/cli_error.h"
#include "common/cpus.h"
#include "common/ffmpeg_helpers.h"
#include "mp4writer.h"

namespace cli {
namespace {

// Pictures decoded ahead of the one shown, for the drawer to scale meanwhile.
constexpr size_t kPicturesAhead = 4;

// Sound that starts this much later than the sound before it ended has a gap.
constexpr double kSoundGapSeconds = 0.1;

// 4:4:4 sources keep their full chroma; the library converts it itself.
bool isFullChroma(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc != nullptr && desc->nb_components >= 3 && desc->log2_chroma_w == 0 &&
           desc->log2_chroma_h == 0;
}

CodecContextPtr openDecoder(const AVStream& stream, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) return nullptr;
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0)
        return nullptr;
    decoder->pkt_timebase = stream.time_base;
    decoder->thread_count = threads;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
    return decoder;
}

// For a picture shown at most half its size each way: H.264's and HEVC's deblocking
// filter smooths block edges that the downscale averages away. It is skipped only on
// pictures few others predict from, so that no error outlives its group of pictures.
// Measured against the whole decoding, both scaled to 320x180 and encoded alike: two
// 60 s H.264 films, skipped on B-pictures, 12% less decoding CPU at 0.07-0.09 dB of the
// files' PSNR, the picture before each key picture above 47 dB of the whole decoding;
// an HEVC film, whose B-pictures are references, lost 0.38 dB that way and 0.04 dB
// skipping it on unreferenced pictures only (4-8% less CPU). Skipping it on every
// picture drifted (4.6 dB lost); FFmpeg's fast flag changed neither time nor pixels.
void skipUnseenWork(AVCodecContext& decoder) {
    if (decoder.codec_id == AV_CODEC_ID_H264) decoder.skip_loop_filter = AVDISCARD_BIDIR;
    if (decoder.codec_id == AV_CODEC_ID_HEVC) decoder.skip_loop_filter = AVDISCARD_NONREF;
}

double toSeconds(int64_t stamp, AVRational timeBase) { return stamp * av_q2d(timeBase); }

// Frame threads of a decoder wait on one another's rows and on their caller, so more
// than the CPUs keep the CPUs busier (a 1080p H.264 movie on 4 CPUs: some 5% faster
// than one per CPU). Each holds its pictures: two more than the CPUs were as fast as
// twice the CPUs on that movie and peak below the ffmpeg program (4 CPUs: 111 MB against
// 130 and its 118; 8 CPUs: 143 against 161 and its 149); more than FFmpeg's own top
// count gains nothing.
int ownDecoderThreads() { return std::min({usableCpus() + 2, 2 * usableCpus(), 16}); }

}  // namespace

FileSource::FileSource(const std::string& path, int decoderThreads)
    : path_(path), reader_(path), frame_(av_frame_alloc()) {
    if (!frame_) throw std::bad_alloc();
    if (decoderThreads <= 0) decoderThreads = ownDecoderThreads();
    reader_.onDamage([this](int64_t pts, AVRational timeBase) { noteDamage(pts, timeBase); });
    openVideo(decoderThreads);
    if (!videoDecoder_) throw CliError(ExitCode::Input, "cannot decode the video of '" + path + "'");
    openAudio(decoderThreads);

    const AVFormatContext& input = reader_.input();
    if (input.duration > 0) info_.durationSeconds = input.duration / double(AV_TIME_BASE);
    info_.still = reader_.onePictureOnly();
    if (const AVDictionaryEntry* title = av_dict_get(input.metadata, "title", nullptr, 0)) info_.title = title->value;
    stamps_ = PictureStamps(reader_.videoStream().time_base, info_.frameRate, reader_.stampsMayJump());
    // Ogg's demuxer drops Theora's zero-length "unchanged picture" packets, so a
    // recording that ends on a still picture seems to end early: the last picture is
    // held to the end the file states. That end is its last page's, so a cut file
    // states where it was cut.
    if (std::string(input.iformat->name) == "ogg") {
        const AVStream& video = reader_.videoStream();
        if (video.duration > 0 && video.duration != AV_NOPTS_VALUE)
            statedPicturesEnd_ =
                toSeconds((video.start_time != AV_NOPTS_VALUE ? video.start_time : 0) + video.duration, video.time_base);
    }
}

void FileSource::openVideo(int decoderThreads) {
    const AVStream& stream = reader_.videoStream();
    videoDecoder_ = openDecoder(stream, decoderThreads);
    if (!videoDecoder_) return;
    const AVCodecParameters& par = *stream.codecpar;
    pictureFormat_ = isFullChroma(static_cast<AVPixelFormat>(par.format)) ? AV_PIX_FMT_YUV444P
                                                                           : AV_PIX_FMT_YUV420P;
    info_.chroma = pictureFormat_ == AV_PIX_FMT_YUV444P ? MP4_CHROMA_444 : MP4_CHROMA_420;

    AVFormatContext* input = &reader_.input();
    AVStream* guessed = input->streams[reader_.videoIndex()];
    AVRational rate = av_guess_frame_rate(input, guessed, nullptr);
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
    av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);
    info_.frameRate = rate;

    AVRational aspect = av_guess_sample_aspect_ratio(input, guessed, nullptr);
    if (aspect.num <= 0 || aspect.den <= 0) aspect = {1, 1};
    av_reduce(&aspect.num, &aspect.den, aspect.num, aspect.den, 65535);

    const Rotation rotation = rotationOf(stream);
    info_.width = rotation.quarterTurn ? par.height : par.width;
    info_.height = rotation.quarterTurn ? par.width : par.height;
    info_.sampleAspect = rotation.quarterTurn ? av_inv_q(aspect) : aspect;

    FilterSetup filters;
    filters.path = path_;
    filters.timeBase = stream.time_base;
    filters.fieldOrder = par.field_order;
    filters.codedWidth = par.width;
    filters.codedHeight = par.height;
    filters.rotation = rotation;
    filters.shown = {info_.width, info_.height};
    filters.format = pictureFormat_;
    filters_.setup(std::move(filters));
}

void FileSource::openAudio(int decoderThreads) {
    if (reader_.audioIndex() < 0) return;
    audioDecoder_ = openDecoder(reader_.audioStream(), decoderThreads);
    if (!audioDecoder_ || audioDecoder_->sample_rate <= 0) {
        // A sound track we cannot decode is left out rather than refusing the file.
        audioDecoder_.reset();
        reader_.dropAudio();
        return;
    }
    info_.sampleRate = audioDecoder_->sample_rate;
}

PictureSize FileSource::prepare(const SourceSetup& setup) {
    setup_ = setup;
    if (setup_.sampleRate <= 0 || !audioDecoder_) {
        setup_.sampleRate = 0;
        audioDecoder_.reset();
        reader_.dropAudio();
    }
    filters_.ask(setup_.crop, setup_.deinterlace);
    if (setup_.fastDecode) skipUnseenWork(*videoDecoder_);
    while (pictures_.empty() && decodeVideoStep()) {
    }
    if (pictures_.empty())
        throw CliError(ExitCode::Input, "no picture of '" + path_ + "' could be decoded");
    originSeconds_ = pictures_.firstSeconds();
    if (setup_.sampleRate > 0) {
        // Sound that starts before the first picture moves the time line's start.
        // Sound that starts much later is placed by its stamps all the same.
        audioEnded_ = false;
        while (!soundStarted_ && !reader_.videoReadAheadFull() && decodeAudioStep()) {
        }
    }
    timelineFixed_ = true;
    const PictureSize size = canvas_.prepare(pictureFormat_, filters_.size(), setup_.scale, setup_.pad, path_);
    shownPlanes_ = canvas_.planes();
    drawer_ = std::make_unique<PictureDrawer>(canvas_);
    pictures_.forEachWaiting([this](uint64_t index, const AVFrame& picture) { drawer_->submit(index, picture); });
    return size;
}

void FileSource::noteDamage(int64_t pts, AVRational timeBase) {
    if (damage_) return;
    // Without a stamp: where the pictures had got to.
    damage_ = pts != AV_NOPTS_VALUE            ? toSeconds(pts, timeBase)
              : stamps_.last() != AV_NOPTS_VALUE ? toSeconds(stamps_.last(), reader_.videoStream().time_base)
                                                 : 0.0;
}

std::optional<double> FileSource::damageSeconds() const {
    if (!damage_) return std::nullopt;
    return std::max(0.0, *damage_ - originSeconds_);
}

// ---- pictures ----------------------------------------------------------------------

bool FileSource::decodeVideoStep() {
    if (videoEnded_) return false;
    std::deque<PacketPtr>& packets = reader_.videoPackets();
    if (packets.empty() && reader_.readOne()) return true;
    if (!packets.empty()) {
        PacketPtr packet = std::move(packets.front());
        packets.pop_front();
        // A damaged packet is skipped, as players do.
        if (avcodec_send_packet(videoDecoder_.get(), packet.get()) >= 0) receiveVideo();
        else noteDamage(packet->pts, reader_.videoStream().time_base);
        return true;
    }
    avcodec_send_packet(videoDecoder_.get(), nullptr);
    receiveVideo();
    filter(nullptr);
    videoEnded_ = true;
    return true;
}

void FileSource::receiveVideo() {
    const AVRational timeBase = reader_.videoStream().time_base;
    while (avcodec_receive_frame(videoDecoder_.get(), frame_.get()) >= 0) {
        // A picture the decoder had to patch up (concealed blocks, missing references).
        if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0)
            noteDamage(frame_->best_effort_timestamp, timeBase);
        frame_->pts = stamps_.next(frame_->best_effort_timestamp);
        lastDurationSeconds_ = frameDuration(*frame_) > 0 ? toSeconds(frameDuration(*frame_), timeBase) : 0;
        filter(frame_.get());
        av_frame_unref(frame_.get());
    }
}

void FileSource::filter(AVFrame* frame) {
    filters_.push(frame, [this](FramePtr picture, AVRational timeBase) {
        const AVFrame& pushed = *picture;
        const uint64_t index = pictures_.push(std::move(picture), timeBase);
        if (drawer_) drawer_->submit(index, pushed);
    });
}

bool FileSource::showPictureAt(double seconds) {
    const double at = seconds + originSeconds_;
    bool changed = false;
    for (;;) {
        // No further picture yet is a safe answer only once the file has been read well
        // on with no video packet waiting.
        while (pictures_.empty() && !reader_.videoPaused() && decodeVideoStep()) {
        }
        if (!pictures_.showNext(at)) break;
        changed = true;
    }
    // The next pictures decode while this one is drawn and encoded. The same pictures
    // come, only earlier: no more is read than the pictures' own wait allows.
    while (pictures_.size() < kPicturesAhead && !reader_.videoPaused() && !reader_.videoReadAheadFull() &&
           decodeVideoStep()) {
    }
    if (changed) canvasReady_ = false;
    return changed;
}

double FileSource::picturesEndSeconds() const {
    if (!videoEnded_ || !pictures_.empty()) return std::numeric_limits<double>::infinity();
    const double end = pictures_.shownEnd(lastDurationSeconds_, 1 / av_q2d(info_.frameRate));
    return std::max(end, statedPicturesEnd_) - originSeconds_;
}

PicturePlanes FileSource::planes() {
    if (!canvasReady_ && pictures_.shown() != nullptr) {
        shownPlanes_ = drawer_->take(pictures_.shownIndex(), *pictures_.shown());
        canvasReady_ = true;
    }
    return shownPlanes_;
}

// ---- sound -------------------------------------------------------------------------

bool FileSource::decodeAudioStep() {
    if (audioEnded_) return false;
    std::deque<PacketPtr>& packets = reader_.audioPackets();
    if (packets.empty() && reader_.readOne()) return true;
    if (!packets.empty()) {
        PacketPtr packet = std::move(packets.front());
        packets.pop_front();
        if (avcodec_send_packet(audioDecoder_.get(), packet.get()) >= 0) receiveAudio();
        else noteDamage(packet->pts, reader_.audioStream().time_base);
        return true;
    }
    avcodec_send_packet(audioDecoder_.get(), nullptr);
    receiveAudio();
    if (converter_) converter_.convert(nullptr, 0, sound_);  // what the converter still holds
    audioEnded_ = true;
    return true;
}

void FileSource::receiveAudio() {
    const AVRational timeBase = reader_.audioStream().time_base;
    for (;;) {
        if (const int received = avcodec_receive_frame(audioDecoder_.get(), frame_.get()); received < 0) {
            // A sound frame the decoder could not decode is lost (silence takes its place).
            if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) noteDamage(AV_NOPTS_VALUE, timeBase);
            break;
        }
        if (converter_ && !converter_.takes(*frame_)) {
            converter_.convert(nullptr, 0, sound_);
            converter_.stop();
        }
        if (!converter_ && !converter_.start(*frame_, setup_.sampleRate)) {
            av_frame_unref(frame_.get());
            continue;
        }
        const double seconds = frame_->best_effort_timestamp == AV_NOPTS_VALUE
                                   ? inputSoundSeconds_
                                   : toSeconds(frame_->best_effort_timestamp, timeBase);
        placeSound(*frame_, seconds);
        if (frame_->sample_rate > 0)
            inputSoundSeconds_ = seconds + double(frame_->nb_samples) / frame_->sample_rate;
        av_frame_unref(frame_.get());
    }
}

// The sound goes on the time line where its stamps say: a late start or a gap in the
// sound is silence, so that sound stays with its pictures.
void FileSource::placeSound(const AVFrame& frame, double rawSeconds) {
    const bool first = !soundStarted_;
    if (first) {
        soundStarted_ = true;
        // Once pictures went out, the time line stays where it is.
        if (!timelineFixed_) originSeconds_ = std::min(originSeconds_, rawSeconds);
        inputSoundSeconds_ = rawSeconds;
    }
    const double gap = rawSeconds - inputSoundSeconds_;
    if (first || (gap > kSoundGapSeconds && !(reader_.stampsMayJump() && gap > kStampJumpSeconds))) {
        const int64_t wanted = std::llround((rawSeconds - originSeconds_) * setup_.sampleRate);
        sound_.addSilence(wanted - sound_.placed());
    }
    converter_.convert(const_cast<const uint8_t* const*>(frame.extended_data), frame.nb_samples, sound_);
}

int FileSource::readSound(int16_t* out, int frames) {
    if (setup_.sampleRate <= 0) return 0;
    int done = 0;
    for (;;) {
        done += sound_.take(out + size_t(done) * 2, frames - done);
        if (done >= frames || audioEnded_) break;
        // The file read well on without any sound for here: the sound pauses here.
        if (reader_.audioPaused()) sound_.addSilence(frames - done);
        else decodeAudioStep();
    }
    sound_.compact();
    return done;
}

}  // namespace cli
