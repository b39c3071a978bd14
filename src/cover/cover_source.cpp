#include "cover/cover_source.h"

#include <algorithm>

#include "ffmpeg/ffmpeg_compat.h"

namespace mp4w::cover {
namespace {

// Far more than any real stream needs between a seek point and its first intra,
// bidirectional or switching picture; a malformed file must not keep the call reading.
constexpr int kMaxPacketsPerPass = 1 << 16;
constexpr intptr_t kKeyPacketMark = 1;

}  // namespace

int CoverSource::open(const std::string& url) {
    url_ = url;
    decoder_.reset();
    input_.close();
    streamIndex_ = -1;
    packetsRead_ = 0;
    streamPackets_ = 0;
    lastKeyPacket_ = -1;
    readEnd_.reset();
    keyPacketTimes_.clear();
    lastTime_ = AV_NOPTS_VALUE;
    draining_ = false;
    int result = input_.open(url_);
    if (result < 0) return result;
    result = avformat_find_stream_info(input_.get(), nullptr);
    if (result < 0) return result;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            streamIndex_ = static_cast<int>(i);
            break;
        }
    }
    if (streamIndex_ < 0) return AVERROR_STREAM_NOT_FOUND;
    return openDecoder();
}

int CoverSource::openDecoder() {
    const AVStream* stream = input_->streams[streamIndex_];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) return AVERROR(ENOMEM);
    int result = avcodec_parameters_to_context(decoder_.get(), stream->codecpar);
    if (result < 0) return result;
    decoder_->pkt_timebase = stream->time_base;
    // Packets' opaque values reach their pictures: they tell which came from key packets.
    enablePacketMarks(*decoder_);
    result = avcodec_open2(decoder_.get(), codec, nullptr);
    if (result < 0) return result;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
    intraOnly_ = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    untyped_ = codec->id == AV_CODEC_ID_CINEPAK || codec->id == AV_CODEC_ID_MSVIDEO1 ||
               codec->id == AV_CODEC_ID_RPZA || codec->id == AV_CODEC_ID_INDEO3;
    if (!picture_) picture_.reset(av_frame_alloc());
    if (!packet_) packet_.reset(av_packet_alloc());
    return picture_ && packet_ ? 0 : AVERROR(ENOMEM);
}

std::optional<int64_t> CoverSource::duration() const {
    if (input_->duration == AV_NOPTS_VALUE || input_->duration <= 0) return std::nullopt;
    return input_->duration;
}

int CoverSource::seek(int64_t target) {
    const int result = av_seek_frame(input_.get(), -1, target, AVSEEK_FLAG_BACKWARD);
    if (result < 0) return result;
    avcodec_flush_buffers(decoder_.get());
    decodeKeyPicturesOnly(false);
    packetsRead_ = 0;
    keyPacketTimes_.clear();
    lastTime_ = AV_NOPTS_VALUE;
    draining_ = false;
    return 0;
}

const AVFrame* CoverSource::nextPicture() {
    for (;;) {
        // Pictures already inside the decoder come first: one packet may yield several.
        av_frame_unref(picture_.get());
        if (avcodec_receive_frame(decoder_.get(), picture_.get()) == 0) {
            noteTime(*picture_);
            return picture_.get();
        }
        if (draining_) return nullptr;
        const PacketRead read = readPacket();
        if (read == PacketRead::End) {
            // Pictures held back for reordering still come out at the end.
            draining_ = true;
            avcodec_send_packet(decoder_.get(), nullptr);
            continue;
        }
        // A packet the decoder rejects just yields no picture.
        if (read == PacketRead::OfStream) avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
    }
}

void CoverSource::noteTime(const AVFrame& picture) {
    int64_t at = picture.best_effort_timestamp;
    // Program streams leave some packets without times, and FFmpeg cannot always guess
    // them: such a picture follows the last one that had a time.
    if (at == AV_NOPTS_VALUE && lastTime_ != AV_NOPTS_VALUE) {
        int64_t step = frameDuration(picture);
        const AVStream& s = stream();
        AVRational rate = s.avg_frame_rate.num > 0 && s.avg_frame_rate.den > 0 ? s.avg_frame_rate : s.r_frame_rate;
        if (step <= 0 && rate.num > 0 && rate.den > 0) step = av_rescale_q(1, av_inv_q(rate), s.time_base);
        if (step > 0) at = saturatingAdd(lastTime_, step);
    }
    if (at != AV_NOPTS_VALUE) lastTime_ = at;
    pictureTime_ = at;
}

CoverSource::PacketRead CoverSource::readPacket() {
    if (packetsRead_ >= kMaxPacketsPerPass || av_read_frame(input_.get(), packet_.get()) < 0) {
        return PacketRead::End;
    }
    ++packetsRead_;
    if (packet_->stream_index != streamIndex_) return PacketRead::OfOtherStream;
    const AVStream& s = stream();
    const int64_t number = streamPackets_++;
    const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    if (key) lastKeyPacket_ = number;
    markPacket(*packet_, key ? kKeyPacketMark : 0);
    // Raw streams carry no time stamps: count their pictures at the rate their headers
    // declare, else at the one FFmpeg guesses.
    AVRational rate = declaredFrameRate(*s.codecpar);
    if (rate.num <= 0 || rate.den <= 0) rate = s.avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = s.r_frame_rate;
    const bool rateKnown = rate.num > 0 && rate.den > 0;
    if (packet_->pts == AV_NOPTS_VALUE && packet_->dts == AV_NOPTS_VALUE && rateKnown) {
        packet_->pts = packet_->dts = av_rescale_q(number, av_inv_q(rate), s.time_base);
        packet_->duration = av_rescale_q(1, av_inv_q(rate), s.time_base);
    }
    if (key && packet_->pts != AV_NOPTS_VALUE) {
        // Pictures keep their packet's time: a few are enough to recognise them by.
        if (keyPacketTimes_.size() >= 16) keyPacketTimes_.erase(keyPacketTimes_.begin());
        keyPacketTimes_.push_back(packet_->pts);
    }
    const int64_t at = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    if (at != AV_NOPTS_VALUE) {
        const int64_t end = saturatingAdd(av_rescale_q(at, s.time_base, AV_TIME_BASE_Q),
                                          av_rescale_q(packet_->duration, s.time_base, AV_TIME_BASE_Q));
        const int64_t fromStart = saturatingAdd(end, -startTime());
        if (!readEnd_ || fromStart > *readEnd_) readEnd_ = fromStart;
    }
    return PacketRead::OfStream;
}

std::optional<int64_t> CoverSource::pictureTime() const {
    if (pictureTime_ == AV_NOPTS_VALUE) return std::nullopt;
    const int64_t at = av_rescale_q(pictureTime_, stream().time_base, AV_TIME_BASE_Q);
    return saturatingAdd(at, -startTime());
}

bool CoverSource::startsDecoding(const AVFrame& picture) const {
    if (packetMark(picture) == kKeyPacketMark) return true;
    // Decoders that never type pictures may call every picture a key picture.
    if (!untyped_ && (picture.pict_type == AV_PICTURE_TYPE_I || isKeyFrame(picture))) return true;
    return picture.pts != AV_NOPTS_VALUE &&
           std::find(keyPacketTimes_.begin(), keyPacketTimes_.end(), picture.pts) != keyPacketTimes_.end();
}

bool CoverSource::qualifies(const AVFrame& picture) const {
    // Cinepak, MS Video 1, RPZA and Indeo 3 never set a type, and some no key flag. Other
    // decoders leave pictures they could not decode properly untyped (a P picture whose
    // reference is missing): the packet's key flag says nothing about those.
    if (picture.pict_type == AV_PICTURE_TYPE_NONE)
        return isKeyFrame(picture) || intraOnly_ || (untyped_ && packetMark(picture) == kKeyPacketMark);
    // A bit test on purpose: B and SI/BI pictures qualify along with I.
    return (picture.pict_type & 1) != 0;
}

int CoverSource::skipTo(int64_t number) {
    decodeKeyPicturesOnly(true);
    while (streamPackets_ != number) {
        const PacketRead read = readPacket();
        if (read == PacketRead::End) return AVERROR_EOF;
        if (read == PacketRead::OfStream) avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
        while (avcodec_receive_frame(decoder_.get(), picture_.get()) == 0) av_frame_unref(picture_.get());
    }
    // As after a seek: nothing decoded before the packet comes out.
    avcodec_flush_buffers(decoder_.get());
    lastTime_ = AV_NOPTS_VALUE;
    decodeKeyPicturesOnly(false);
    packetsRead_ = 0;
    return 0;
}

}  // namespace mp4w::cover
