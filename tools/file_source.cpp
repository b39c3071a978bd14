#include "file_source.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include "cli_error.h"
#include "mp4writer.h"

namespace cli {
namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// 4:4:4 sources keep their full chroma; the library converts it itself.
bool isFullChroma(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc != nullptr && desc->nb_components >= 3 && desc->log2_chroma_w == 0 &&
           desc->log2_chroma_h == 0;
}

CodecContextPtr openDecoder(const AVStream& stream) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) return nullptr;
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0)
        return nullptr;
    decoder->pkt_timebase = stream.time_base;
    decoder->thread_count = 0;  // as many threads as the machine has
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
    return decoder;
}

}  // namespace

FileSource::FileSource(const std::string& path)
    : packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
    AVFormatContext* opened = nullptr;
    const int result = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
    if (result < 0) throw CliError(ExitCode::Input, "cannot read '" + path + "': " + errorText(result));
    input_.reset(opened);
    if (avformat_find_stream_info(input_.get(), nullptr) < 0)
        throw CliError(ExitCode::Input, "cannot read '" + path + "': no stream information");

    // Cover art of a sound file is a one-picture "video" stream, not a video.
    auto isCoverArt = [&](int i) {
        return (input_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    };
    videoIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex_ >= 0 && isCoverArt(videoIndex_)) {
        videoIndex_ = -1;
        for (unsigned i = 0; i < input_->nb_streams && videoIndex_ < 0; ++i) {
            if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isCoverArt(int(i)))
                videoIndex_ = int(i);
        }
    }
    if (videoIndex_ < 0) throw CliError(ExitCode::Input, "'" + path + "' has no video stream");
    openVideo();
    if (!videoDecoder_) throw CliError(ExitCode::Input, "cannot decode the video of '" + path + "'");
    openAudio();

    if (input_->duration > 0) info_.durationSeconds = input_->duration / double(AV_TIME_BASE);
}

void FileSource::openVideo() {
    AVStream* stream = input_->streams[videoIndex_];
    videoDecoder_ = openDecoder(*stream);
    if (!videoDecoder_) return;
    const AVCodecParameters& par = *stream->codecpar;
    info_.width = par.width;
    info_.height = par.height;
    pictureFormat_ = isFullChroma(static_cast<AVPixelFormat>(par.format)) ? AV_PIX_FMT_YUV444P
                                                                           : AV_PIX_FMT_YUV420P;
    info_.chroma = pictureFormat_ == AV_PIX_FMT_YUV444P ? MP4_CHROMA_444 : MP4_CHROMA_420;

    AVRational rate = av_guess_frame_rate(input_.get(), stream, nullptr);
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
    av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);
    info_.frameRate = rate;

    // Rows far apart enough for the widest SIMD scaler; chroma rows are half of it for 4:2:0.
    lineSize_ = FFALIGN(std::max(par.width, 1), 64);
    const bool half = pictureFormat_ == AV_PIX_FMT_YUV420P;
    const int chromaLine = half ? lineSize_ / 2 : lineSize_;
    const int chromaRows = half ? (par.height + 1) / 2 : par.height;
    planes_[0].reset(static_cast<uint8_t*>(av_malloc(size_t(lineSize_) * par.height)));
    planes_[1].reset(static_cast<uint8_t*>(av_malloc(size_t(chromaLine) * chromaRows)));
    planes_[2].reset(static_cast<uint8_t*>(av_malloc(size_t(chromaLine) * chromaRows)));
    if (!planes_[0] || !planes_[1] || !planes_[2]) throw std::bad_alloc();
}

void FileSource::openAudio() {
    audioIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, videoIndex_, nullptr, 0);
    if (audioIndex_ < 0) return;
    audioDecoder_ = openDecoder(*input_->streams[audioIndex_]);
    if (!audioDecoder_ || audioDecoder_->sample_rate <= 0) {
        // A sound track we cannot decode is left out rather than refusing the file.
        audioDecoder_.reset();
        audioIndex_ = -1;
        return;
    }
    info_.sampleRate = audioDecoder_->sample_rate;
}

double FileSource::frameSeconds(const AVFrame& frame, const AVStream& stream) {
    if (frame.best_effort_timestamp == AV_NOPTS_VALUE) return -1;
    return frame.best_effort_timestamp * av_q2d(stream.time_base);
}

bool FileSource::readMore() {
    if (endOfFile_) return false;
    const int result = av_read_frame(input_.get(), packet_.get());
    if (result < 0) {
        // The end, or a read error that ends the file as players treat it: drain.
        endOfFile_ = true;
        avcodec_send_packet(videoDecoder_.get(), nullptr);
        receiveVideo();
        if (audioDecoder_) {
            avcodec_send_packet(audioDecoder_.get(), nullptr);
            receiveAudio();
            appendAudio(nullptr, 0);
        }
        return true;
    }
    // A damaged packet is skipped, as players do.
    if (packet_->stream_index == videoIndex_) {
        if (avcodec_send_packet(videoDecoder_.get(), packet_.get()) >= 0) receiveVideo();
    } else if (packet_->stream_index == audioIndex_) {
        if (avcodec_send_packet(audioDecoder_.get(), packet_.get()) >= 0) receiveAudio();
    }
    av_packet_unref(packet_.get());
    return true;
}

void FileSource::receiveVideo() {
    const AVStream& stream = *input_->streams[videoIndex_];
    while (avcodec_receive_frame(videoDecoder_.get(), frame_.get()) >= 0) {
        double seconds = frameSeconds(*frame_, stream);
        // Missing or repeated stamps: one source picture after the last.
        if (seconds < 0 || (lastSeconds_ >= 0 && seconds <= lastSeconds_))
            seconds = lastSeconds_ < 0 ? 0 : lastSeconds_ + 1 / av_q2d(info_.frameRate);
        if (!originKnown_) {
            originSeconds_ = seconds;
            originKnown_ = true;
            alignAudioStart();
        }
        lastSeconds_ = seconds;
        pictures_.emplace_back(av_frame_clone(frame_.get()));
        pictureSeconds_.push_back(seconds - originSeconds_);
        av_frame_unref(frame_.get());
    }
}

void FileSource::receiveAudio() {
    const AVStream& stream = *input_->streams[audioIndex_];
    while (avcodec_receive_frame(audioDecoder_.get(), frame_.get()) >= 0) {
        if (!resampler_) {
            AVChannelLayout inLayout;
            if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&inLayout, frame_->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&inLayout, &frame_->ch_layout);
            AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            SwrContext* created = nullptr;
            const int result = swr_alloc_set_opts2(
                &created, &stereo, AV_SAMPLE_FMT_S16, info_.sampleRate, &inLayout,
                static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&inLayout);
            resampler_.reset(created);
            if (result < 0 || swr_init(resampler_.get()) < 0) {
                resampler_.reset();
                av_frame_unref(frame_.get());
                continue;
            }
            const double start = frameSeconds(*frame_, stream);
            audioStartSeconds_ = start < 0 ? 0 : start;
            audioStarted_ = true;
            alignAudioStart();
        }
        appendAudio(const_cast<const uint8_t* const*>(frame_->extended_data), frame_->nb_samples);
        av_frame_unref(frame_.get());
    }
}

// The sound starts with the first picture: earlier samples are dropped, a late
// start is filled with silence, so that both play in step.
void FileSource::alignAudioStart() {
    if (audioAligned_ || !audioStarted_ || !originKnown_) return;
    audioAligned_ = true;
    const int64_t offset = std::llround((audioStartSeconds_ - originSeconds_) * info_.sampleRate);
    if (offset > 0) {
        audio_.insert(audio_.begin(), static_cast<size_t>(offset) * 2, 0);
    } else {
        audioToDrop_ = -offset;
    }
    const int64_t dropNow = std::min<int64_t>(audioToDrop_, static_cast<int64_t>(audio_.size() / 2));
    audio_.erase(audio_.begin(), audio_.begin() + dropNow * 2);
    audioToDrop_ -= dropNow;
}

void FileSource::appendAudio(const uint8_t* const* data, int inputFrames) {
    if (!resampler_) return;
    const int room = swr_get_out_samples(resampler_.get(), inputFrames);
    if (room <= 0) return;
    const size_t used = audio_.size();
    audio_.resize(used + static_cast<size_t>(room) * 2);
    uint8_t* out = reinterpret_cast<uint8_t*>(audio_.data() + used);
    const int produced = swr_convert(resampler_.get(), &out, room, const_cast<const uint8_t**>(data), inputFrames);
    audio_.resize(used + static_cast<size_t>(std::max(produced, 0)) * 2);
    if (audioAligned_ && audioToDrop_ > 0) {
        const int64_t dropNow = std::min<int64_t>(audioToDrop_, static_cast<int64_t>(audio_.size() / 2));
        audio_.erase(audio_.begin(), audio_.begin() + dropNow * 2);
        audioToDrop_ -= dropNow;
    }
}

void FileSource::convertPicture(const AVFrame& frame) {
    scaler_.reset(sws_getCachedContext(scaler_.release(), frame.width, frame.height,
                                       static_cast<AVPixelFormat>(frame.format), info_.width,
                                       info_.height, pictureFormat_, SWS_BICUBIC, nullptr,
                                       nullptr, nullptr));
    if (!scaler_) throw CliError(ExitCode::Input, "cannot convert the source's pictures");
    const int chromaLine = pictureFormat_ == AV_PIX_FMT_YUV420P ? lineSize_ / 2 : lineSize_;
    uint8_t* const dst[4] = {planes_[0].get(), planes_[1].get(), planes_[2].get(), nullptr};
    const int dstLines[4] = {lineSize_, chromaLine, chromaLine, 0};
    sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, dst, dstLines);
}

bool FileSource::next(SourcePicture& picture) {
    // A picture goes out once the next one's time is known: its sound ends there.
    while (pictures_.size() < 2 && readMore()) {
    }
    if (pictures_.empty()) return false;

    const double seconds = pictureSeconds_.front();
    const double until = pictures_.size() >= 2 ? pictureSeconds_[1]
                                               : seconds + 1 / av_q2d(info_.frameRate);
    convertPicture(*pictures_.front());
    pictures_.pop_front();
    pictureSeconds_.pop_front();

    // Sound still to be decoded is handed out with a later picture, so that the
    // total never drifts from the time the pictures cover.
    const int64_t due = std::llround(until * info_.sampleRate) - audioDelivered_;
    const int64_t frames =
        std::clamp<int64_t>(due, 0, static_cast<int64_t>(audio_.size() / 2));
    handedOut_.assign(audio_.begin(), audio_.begin() + frames * 2);
    audio_.erase(audio_.begin(), audio_.begin() + frames * 2);
    audioDelivered_ += frames;

    for (int i = 0; i < 3; ++i) picture.planes[i] = planes_[i].get();
    picture.lineSize = lineSize_;
    picture.seconds = seconds;
    picture.samples = handedOut_.empty() ? nullptr : handedOut_.data();
    picture.sampleFrames = static_cast<int>(frames);
    return true;
}

}  // namespace cli
