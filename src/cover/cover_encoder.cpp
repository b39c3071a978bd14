#include "cover/cover_encoder.h"

#include "cover/cover_size.h"

namespace mp4w::cover {
namespace {

// AVFrame::quality was in lambda units in the old API as well, so 10 keeps its effect:
// the encoder clamps it to qmin, its finest step.
constexpr int kCoverQuality = 10;

}  // namespace

int CoverEncoder::prepare() {
    const AVOutputFormat* format = av_guess_format("mjpeg", nullptr, nullptr);
    if (format == nullptr) return AVERROR_MUXER_NOT_FOUND;
    AVFormatContext* raw = nullptr;
    int result = avformat_alloc_output_context2(&raw, format, nullptr, nullptr);
    if (result < 0) return result;
    muxer_.reset(raw);
    AVStream* stream = avformat_new_stream(muxer_.get(), nullptr);
    if (stream == nullptr) return AVERROR(ENOMEM);
    stream->id = 0;
    result = openEncoder(stream);
    if (result < 0) return result;
    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!picture_ || !packet_) return AVERROR(ENOMEM);
    picture_->format = encoder_->pix_fmt;
    picture_->width = kCoverWidth;
    picture_->height = kCoverHeight;
    picture_->color_range = AVCOL_RANGE_JPEG;
    return av_frame_get_buffer(picture_.get(), 0);
}

int CoverEncoder::openEncoder(AVStream* stream) {
    const AVCodec* codec = avcodec_find_encoder(muxer_->oformat->video_codec);
    if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return AVERROR(ENOMEM);
    encoder_->width = kCoverWidth;
    encoder_->height = kCoverHeight;
    encoder_->time_base = AVRational{1, 25};
    encoder_->flags |= AV_CODEC_FLAG_QSCALE;
    encoder_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    encoder_->color_range = AVCOL_RANGE_JPEG;
    // A known aspect ratio makes the encoder write the JFIF header thumbnail readers look for.
    encoder_->sample_aspect_ratio = AVRational{1, 1};
    int result = avcodec_open2(encoder_.get(), codec, nullptr);
    if (result < 0) return result;
    result = avcodec_parameters_from_context(stream->codecpar, encoder_.get());
    if (result < 0) return result;
    stream->time_base = encoder_->time_base;
    return 0;
}

int CoverEncoder::encode(std::vector<uint8_t>& jpeg) {
    int result = avio_open_dyn_buf(&muxer_->pb);
    if (result < 0) return result;
    result = avformat_write_header(muxer_.get(), nullptr);
    if (result < 0) return result;
    result = writePicture();
    if (result < 0) return result;
    result = av_write_trailer(muxer_.get());
    if (result < 0) return result;
    uint8_t* bytes = nullptr;
    const int size = avio_close_dyn_buf(muxer_->pb, &bytes);
    muxer_->pb = nullptr;
    AvMemPtr<uint8_t> owned(bytes);
    // The memory byte stream drops what it has no memory for.
    if (size <= 0 || bytes == nullptr) return AVERROR(ENOMEM);
    jpeg.assign(bytes, bytes + size);
    return 0;
}

int CoverEncoder::writePicture() {
    picture_->quality = kCoverQuality;
    picture_->pts = 0;
    const int sent = avcodec_send_frame(encoder_.get(), picture_.get());
    if (sent < 0) return sent;
    int written = AVERROR_EXTERNAL;  // until a packet with data reaches the muxer
    while (avcodec_receive_packet(encoder_.get(), packet_.get()) == 0) {
        if (written < 0 && packet_->size > 0) {
            packet_->stream_index = 0;
            packet_->pts = 0;
            packet_->dts = 0;
            packet_->duration = 0;
            packet_->pos = -1;
            written = av_write_frame(muxer_.get(), packet_.get());
        }
        av_packet_unref(packet_.get());
    }
    return written < 0 ? written : 0;
}

CoverEncoder::~CoverEncoder() {
    // The memory byte stream belongs to the muxer context: close it before the context is freed.
    if (muxer_ && muxer_->pb != nullptr) {
        uint8_t* bytes = nullptr;
        avio_close_dyn_buf(muxer_->pb, &bytes);
        AvMemPtr<uint8_t> release(bytes);
        muxer_->pb = nullptr;
    }
}

}  // namespace mp4w::cover
