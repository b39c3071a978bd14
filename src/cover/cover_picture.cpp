// The 160x120 JPEG cover picture: a picture of a qualifying type from the first video
// stream at about a given second, turned the way the stream asks to be shown,
// stretched, converted and encoded through the "mjpeg" muxer, and only then written to
// the file. Uses no record and keeps nothing between calls.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ffmpeg/av_ptr.h"
#include "ffmpeg/ffmpeg_compat.h"
#include "cover/cover_file.h"
#include "cover/cover_picture.h"
#include "cover/cover_input.h"
#include "common/picture_scaling.h"
#include "platform/host_path.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

namespace mp4w {
namespace {

constexpr int kCoverWidth = 160;
constexpr int kCoverHeight = 120;
// AVFrame::quality was in lambda units in the old API as well, so 10 keeps its effect:
// the encoder clamps it to qmin, its finest step.
constexpr int kCoverQuality = 10;
// Far more than any real stream needs between a seek point and its first intra,
// bidirectional or switching picture; a malformed file must not keep the call reading.
constexpr int kMaxPacketsPerPass = 1 << 16;
constexpr int64_t kMicroseconds = 1000000;
constexpr intptr_t kKeyPacketMark = 1;

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// How the stream asks its pictures to be shown, as a signed permutation of the axes: a
// source point (x, y) appears at (a x + c y, b x + d y), shifted back into the picture.
// Picture coordinates: y grows downwards.
struct Orientation {
    int a = 1, b = 0, c = 0, d = 1;
    bool identity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
    bool swapsAxes() const { return a == 0; }
};

// The quarter turns and flip of the stream's display matrix. Angles that are not right
// angles are left alone: a cover cannot show them without cutting or padding.
Orientation orientationOf(const AVStream& stream) {
    size_t size = 0;
    const uint8_t* data = streamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    int32_t matrix[9];
    if (data == nullptr || size < sizeof(matrix)) return Orientation{};
    std::memcpy(matrix, data, sizeof(matrix));
    // The matrix turns pictures counterclockwise by this angle; a flip shows as a
    // negative determinant and is taken as a mirror of y before the turn.
    const double counterclockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterclockwise)) return Orientation{};
    const double quarters = std::round(-counterclockwise / 90.0);
    if (std::fabs(-counterclockwise - quarters * 90.0) > 1.0) return Orientation{};
    const int turns = ((static_cast<int>(quarters) % 4) + 4) % 4;
    const bool flip = static_cast<double>(matrix[0]) * matrix[4] -
                          static_cast<double>(matrix[1]) * matrix[3] < 0;
    static constexpr int kCos[4] = {1, 0, -1, 0};
    static constexpr int kSin[4] = {0, 1, 0, -1};
    const int cosine = kCos[turns], sine = kSin[turns];
    return Orientation{cosine, sine, flip ? sine : -sine, flip ? -cosine : cosine};
}

// Copies one plane of source into target turned by o; target is the shown size.
void turnPlane(const uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
               uint8_t* target, int targetStride, int targetWidth, int targetHeight,
               const Orientation& o) {
    for (int y = 0; y < targetHeight; ++y) {
        uint8_t* row = target + static_cast<ptrdiff_t>(y) * targetStride;
        for (int x = 0; x < targetWidth; ++x) {
            // The inverse of a signed permutation is its transpose.
            const int sx = o.a != 0 ? (o.a > 0 ? x : sourceWidth - 1 - x)
                                    : (o.b > 0 ? y : sourceWidth - 1 - y);
            const int sy = o.c != 0 ? (o.c > 0 ? x : sourceHeight - 1 - x)
                                    : (o.d > 0 ? y : sourceHeight - 1 - y);
            row[x] = source[static_cast<ptrdiff_t>(sy) * sourceStride + sx];
        }
    }
}

// The demuxer, its first video stream and that stream's decoder.
class CoverSource {
public:
    // False when the input cannot be opened or probed, or has no decodable video stream.
    bool open(const std::string& url);
    // Back to the very start, for inputs that cannot seek: opens the input again.
    bool restart() { return open(url_); }
    const AVCodecContext& decoder() const { return *decoder_; }
    const AVStream& stream() const { return *input_->streams[streamIndex_]; }
    // Whether the input's packets carry time stamps to seek by.
    bool canSeek() const { return (input_->iformat->flags & AVFMT_NOTIMESTAMPS) == 0; }
    // The file's first time stamp, and how long it lasts from there, in microseconds.
    int64_t startTime() const { return input_->start_time != AV_NOPTS_VALUE ? input_->start_time : 0; }
    std::optional<int64_t> duration() const;
    // Positions reading at the nearest seek point at or before target (microseconds).
    bool seek(int64_t target);
    // The next decoded picture; null once the input and the decoder are exhausted.
    const AVFrame* nextPicture();
    // Intra, bidirectional and switching-intra pictures; a picture without a type when
    // the decoder calls it a key picture, every picture of the codec is intra, or its
    // decoder never types pictures and it came from a key packet.
    bool qualifies(const AVFrame& picture) const;
    // A key picture, or one from a key packet read since the seek: the pictures after it
    // have their references.
    bool startsDecoding(const AVFrame& picture) const;
    // Microseconds from the file's start to the picture nextPicture gave last; none when
    // the stream has no times.
    std::optional<int64_t> pictureTime() const;
    // Microseconds from the file's start to the stream's first picture, when known.
    std::optional<int64_t> streamStart() const {
        if (stream().start_time == AV_NOPTS_VALUE) return std::nullopt;
        return saturatingAdd(av_rescale_q(stream().start_time, stream().time_base, AV_TIME_BASE_Q), -startTime());
    }

    // For reading from the start of an input that cannot seek. The decoder skips all
    // but key pictures, which is cheap, while the parameter sets still reach it.
    void decodeKeyPicturesOnly(bool only) { decoder_->skip_frame = only ? AVDISCARD_NONKEY : AVDISCARD_DEFAULT; }
    // The number of the last key packet read so far (counting the stream's packets from
    // 0), -1 when none was, and whether all packets read so far end at or before target.
    int64_t lastKeyPacket() const { return lastKeyPacket_; }
    bool endsAtOrBefore(int64_t target) const { return readEnd_ && *readEnd_ <= target; }
    // What a seek to packet number would do: reads up to it with only key pictures
    // decoded, then empties the decoder and decodes everything from that packet on.
    bool skipTo(int64_t number);

private:
    bool openDecoder();
    // Reads the next packet; for the chosen stream also numbers it, gives it a time
    // where the stream has none and notes key packets. False at the end of the pass.
    bool readPacket(bool& ofStream);
    void noteTime(const AVFrame& picture);

    std::string url_;
    cover::SingleFileInput input_;
    CodecContextPtr decoder_;
    FramePtr picture_;
    PacketPtr packet_;
    int streamIndex_ = -1;
    int packetsRead_ = 0;
    int64_t streamPackets_ = 0;
    int64_t lastKeyPacket_ = -1;
    std::optional<int64_t> readEnd_;
    std::vector<int64_t> keyPacketTimes_;  // since the seek, the latest few
    int64_t pictureTime_ = AV_NOPTS_VALUE;  // in the stream's time base
    int64_t lastTime_ = AV_NOPTS_VALUE;
    bool draining_ = false;
    bool intraOnly_ = false;
    bool untyped_ = false;  // the decoder never types pictures
};

bool CoverSource::open(const std::string& url) {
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
    if (!input_.open(url_)) return false;
    if (avformat_find_stream_info(input_.get(), nullptr) < 0) return false;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            streamIndex_ = static_cast<int>(i);
            break;
        }
    }
    if (streamIndex_ < 0) return false;
    return openDecoder();
}

bool CoverSource::openDecoder() {
    const AVStream* stream = input_->streams[streamIndex_];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return false;
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0) return false;
    decoder_->pkt_timebase = stream->time_base;
    // Packets' opaque values reach their pictures: they tell which came from key packets.
    enablePacketMarks(*decoder_);
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) return false;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
    intraOnly_ = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    untyped_ = codec->id == AV_CODEC_ID_CINEPAK || codec->id == AV_CODEC_ID_MSVIDEO1 ||
               codec->id == AV_CODEC_ID_RPZA || codec->id == AV_CODEC_ID_INDEO3;
    if (!picture_) picture_.reset(av_frame_alloc());
    if (!packet_) packet_.reset(av_packet_alloc());
    return picture_ && packet_;
}

std::optional<int64_t> CoverSource::duration() const {
    if (input_->duration == AV_NOPTS_VALUE || input_->duration <= 0) return std::nullopt;
    return input_->duration;
}

bool CoverSource::seek(int64_t target) {
    if (av_seek_frame(input_.get(), -1, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(decoder_.get());
    decodeKeyPicturesOnly(false);
    packetsRead_ = 0;
    keyPacketTimes_.clear();
    lastTime_ = AV_NOPTS_VALUE;
    draining_ = false;
    return true;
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
        bool ofStream = false;
        if (!readPacket(ofStream)) {
            // Pictures held back for reordering still come out at the end.
            draining_ = true;
            avcodec_send_packet(decoder_.get(), nullptr);
            continue;
        }
        // A packet the decoder rejects just yields no picture.
        if (ofStream) avcodec_send_packet(decoder_.get(), packet_.get());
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

bool CoverSource::readPacket(bool& ofStream) {
    if (packetsRead_ >= kMaxPacketsPerPass || av_read_frame(input_.get(), packet_.get()) < 0) return false;
    ++packetsRead_;
    ofStream = packet_->stream_index == streamIndex_;
    if (!ofStream) return true;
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
    return true;
}

bool CoverSource::skipTo(int64_t number) {
    decodeKeyPicturesOnly(true);
    for (;;) {
        if (streamPackets_ == number) break;
        bool ofStream = false;
        if (!readPacket(ofStream)) return false;
        if (ofStream) avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
        while (avcodec_receive_frame(decoder_.get(), picture_.get()) == 0) av_frame_unref(picture_.get());
    }
    // As after a seek: nothing decoded before the packet comes out.
    avcodec_flush_buffers(decoder_.get());
    lastTime_ = AV_NOPTS_VALUE;
    decodeKeyPicturesOnly(false);
    packetsRead_ = 0;
    return true;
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

bool CoverSource::startsDecoding(const AVFrame& picture) const {
    if (packetMark(picture) == kKeyPacketMark) return true;
    // Decoders that never type pictures may call every picture a key picture.
    if (!untyped_ && (picture.pict_type == AV_PICTURE_TYPE_I || isKeyFrame(picture))) return true;
    return picture.pts != AV_NOPTS_VALUE &&
           std::find(keyPacketTimes_.begin(), keyPacketTimes_.end(), picture.pts) != keyPacketTimes_.end();
}

std::optional<int64_t> CoverSource::pictureTime() const {
    if (pictureTime_ == AV_NOPTS_VALUE) return std::nullopt;
    const int64_t at = av_rescale_q(pictureTime_, stream().time_base, AV_TIME_BASE_Q);
    return saturatingAdd(at, -startTime());
}

// A reference to a decoded picture that outlives the decoder's next output.
class HeldPicture {
public:
    bool hold(const AVFrame& picture) {
        if (!frame_) frame_.reset(av_frame_alloc());
        if (!frame_) return false;
        av_frame_unref(frame_.get());
        held_ = av_frame_ref(frame_.get(), &picture) >= 0;
        return held_;
    }
    void release() {
        if (frame_) av_frame_unref(frame_.get());
        held_ = false;
    }
    const AVFrame* get() const { return held_ ? frame_.get() : nullptr; }
    explicit operator bool() const { return held_; }

private:
    FramePtr frame_;
    bool held_ = false;
};

// The cover's picture is chosen by answering three questions, each in one place:
// - where reading starts: startsToTry, a seek to the target, then ever earlier, and
//   the input's first byte last (scanFromStart for inputs that cannot seek);
// - which picture qualifies: CoverSource::qualifies (intra, bidirectional and
//   switching pictures; the codec cases), and which key picture the pictures after it
//   decode from: CoverSource::startsDecoding;
// - when reading stops: at the first picture past the target once one is chosen
//   (pastTarget).

// A picture past the target; one without a time counts as past it, since no later
// picture can be told to be nearer.
bool pastTarget(const std::optional<int64_t>& at, int64_t target) { return !at || *at > target; }

// What the seek rule gives from the current position on: the first qualifying picture
// from the key picture that leads to target (microseconds from the file's start).
// Pictures before the first key picture lack their references and never count. Where
// the first key picture starts after target, the first qualifying picture from it,
// marked late. The first key picture read leads, unless toTarget: then the last one
// that starts at or before target, for a position that can be well before it.
struct Pick {
    HeldPicture picture;
    bool late = false;
    std::optional<int64_t> lead;  // the time of the key picture it comes from
};

Pick pickFrom(CoverSource& source, int64_t target, bool toTarget) {
    Pick pick;
    bool started = false;         // a key picture was decoded since the seek
    bool taken = false;           // the leading key picture has its qualifying picture
    while (const AVFrame* picture = source.nextPicture()) {
        const std::optional<int64_t> at = source.pictureTime();
        if (pick.picture && pastTarget(at, target)) break;
        if (source.startsDecoding(*picture)) {
            const bool after = at && *at > target;
            // A decoder that lacks a reference may show a stand-in with the time of the
            // picture it decodes, which then comes again: that is not a later key picture.
            const bool later = !started || !at || !pick.lead || *at > *pick.lead;
            if (later && (!after || !started)) {
                pick.picture.release();
                pick.late = after;
                pick.lead = at;
                started = true;
                taken = false;
            }
        }
        if (!started || taken || !source.qualifies(*picture)) continue;
        if (!pick.picture.hold(*picture)) return Pick{};
        taken = true;
        if (!toTarget || pastTarget(at, target)) break;
    }
    return pick;
}

// The last picture from the current position to the end; pictures before the first
// qualifying one may lack their references and do not count.
HeldPicture lastPicture(CoverSource& source) {
    HeldPicture last;
    while (const AVFrame* picture = source.nextPicture()) {
        if (last || source.qualifies(*picture)) {
            if (!last.hold(*picture)) break;
        }
    }
    return last;
}

// For inputs that cannot seek: reads from the start and takes what a backward seek to
// the target would have given, the last qualifying key picture at or before it (the
// first one when none is); the last picture when the input ends before the target.
HeldPicture scanFromStart(CoverSource& source, int64_t target) {
    source.decodeKeyPicturesOnly(true);
    HeldPicture chosen;
    while (const AVFrame* picture = source.nextPicture()) {
        if (!source.qualifies(*picture)) continue;
        const std::optional<int64_t> at = source.pictureTime();
        // Without times the first qualifying picture is all that can be told.
        if (chosen && pastTarget(at, target)) return chosen;
        if (!chosen.hold(*picture)) return HeldPicture{};
    }
    if (chosen && !source.endsAtOrBefore(target)) return chosen;
    // The last picture: decode the stretch from the last key packet fully.
    const int64_t lastKey = std::max<int64_t>(source.lastKeyPacket(), 0);
    if (!source.restart() || !source.skipTo(lastKey)) return HeldPicture{};
    return lastPicture(source);
}

// Where reading starts for a target in microseconds from the file's start, in the
// order tried. Program and transport streams seek by byte position: the seek can land
// after the key picture that leads to target, or past every key picture near the end.
// Then reading starts 1, 2, 4... seconds earlier, down to the start, and at the first
// byte of the file opened anew last.
struct Start {
    std::optional<int64_t> seekTo;  // none: the first byte
    bool toTarget = false;          // the last key picture by the target leads, not the first
};

std::vector<Start> startsToTry(int64_t target) {
    std::vector<Start> starts;
    for (int64_t step = 0;; step = step == 0 ? kMicroseconds : std::min(step, INT64_MAX / 2) * 2) {
        const int64_t from = std::max<int64_t>(saturatingAdd(target, -step), 0);
        starts.push_back({from, step > 0});
        if (from == 0) break;
    }
    starts.push_back({std::nullopt, true});
    return starts;
}

HeldPicture choosePicture(CoverSource& source, int seconds) {
    // Seconds count from the file's first time stamp, not from the clock's zero.
    const int64_t offset = int64_t{seconds} * kMicroseconds;
    if (source.canSeek()) {
        // At or past the end: what a seek to the end gives, since some demuxers refuse
        // targets far beyond it.
        const std::optional<int64_t> length = source.duration();
        const int64_t target = length && offset >= *length ? *length : offset;
        bool seeks = false;
        for (const Start& start : startsToTry(target)) {
            if (start.seekTo) {
                if (!source.seek(saturatingAdd(source.startTime(), *start.seekTo))) continue;
                seeks = true;
            } else if (!seeks) {
                break;
            } else if (!source.restart()) {
                return HeldPicture{};
            }
            Pick pick = pickFrom(source, target, start.toTarget);
            // A late key picture is taken from the first byte, or when it is the
            // stream's first: nothing comes before it.
            const bool first = pick.lead && source.streamStart() && *pick.lead <= *source.streamStart();
            if (pick.picture && (!start.seekTo || !pick.late || first)) return std::move(pick.picture);
        }
    }
    // Inputs that cannot seek, or that no start above gave a picture for (a refused
    // seek may have read on): from the top again.
    if (!source.restart()) return HeldPicture{};
    return scanFromStart(source, offset);
}

// Stretches a decoded picture to 160x120 and converts it to full-range 4:2:0 in one
// step, from the layout the decoder actually produced (4:2:2, 4:4:4, packed, 10-bit...),
// then turns it as the stream asks.
class CoverConverter {
public:
    explicit CoverConverter(Orientation orientation) : orientation_(orientation) {}
    // Sets up for the size and layout the stream announces, so an unusable one fails
    // before any decoding.
    bool prepare(const AVCodecContext& decoder);
    bool convert(const AVFrame& source, AVFrame& target);

private:
    bool prepareFor(int width, int height, AVPixelFormat format, bool fullRange);
    int scaledWidth() const { return orientation_.swapsAxes() ? kCoverHeight : kCoverWidth; }
    int scaledHeight() const { return orientation_.swapsAxes() ? kCoverWidth : kCoverHeight; }

    Orientation orientation_;
    ScalerPtr scaler_;
    FramePtr unturned_;  // the stretched picture before its turn
    int width_ = 0;
    int height_ = 0;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    bool fullRange_ = false;
};

// The deprecated yuvj formats stand for "planar YUV at full range"; swscale wants the
// plain layout with the range given separately, and warns otherwise.
AVPixelFormat withoutJpegRange(AVPixelFormat format, bool& fullRange) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: fullRange = true; return AV_PIX_FMT_YUV411P;
        default: return format;
    }
}

bool CoverConverter::prepare(const AVCodecContext& decoder) {
    if (decoder.width <= 0 || decoder.height <= 0) return false;
    if (!orientation_.identity()) {
        unturned_.reset(av_frame_alloc());
        if (!unturned_) return false;
        unturned_->format = AV_PIX_FMT_YUV420P;
        unturned_->width = scaledWidth();
        unturned_->height = scaledHeight();
        if (av_frame_get_buffer(unturned_.get(), 0) < 0) return false;
    }
    // A layout the probe could not tell is settled by the first decoded picture.
    if (decoder.pix_fmt == AV_PIX_FMT_NONE) return true;
    return prepareFor(decoder.width, decoder.height, decoder.pix_fmt,
                      decoder.color_range == AVCOL_RANGE_JPEG);
}

bool CoverConverter::convert(const AVFrame& source, AVFrame& target) {
    // The stream may change size or layout after the headers.
    if (!prepareFor(source.width, source.height, static_cast<AVPixelFormat>(source.format),
                    source.color_range == AVCOL_RANGE_JPEG)) {
        return false;
    }
    // The encoder may still hold a reference to the previous picture's planes.
    if (av_frame_make_writable(&target) < 0) return false;
    AVFrame& scaled = orientation_.identity() ? target : *unturned_;
    if (sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, scaled.data,
                  scaled.linesize) != scaledHeight()) {
        return false;
    }
    if (orientation_.identity()) return true;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        turnPlane(scaled.data[plane], scaled.linesize[plane], scaledWidth() >> shift,
                  scaledHeight() >> shift, target.data[plane], target.linesize[plane],
                  kCoverWidth >> shift, kCoverHeight >> shift, orientation_);
    }
    return true;
}

bool CoverConverter::prepareFor(int width, int height, AVPixelFormat format, bool fullRange) {
    const AVPixelFormat plain = withoutJpegRange(format, fullRange);
    if (scaler_ && width == width_ && height == height_ && plain == format_ && fullRange == fullRange_) {
        return true;
    }
    scaler_.reset();
    if (width <= 0 || height <= 0 || plain == AV_PIX_FMT_NONE) return false;
    ScalerPtr scaler(sws_alloc_context());
    if (!scaler) return false;
    SwsContext* s = scaler.get();
    // The ranges go in before initialisation so that swscale picks a path honouring them
    // (a same-size copy would otherwise ignore the range change).
    if (av_opt_set_int(s, "srcw", width, 0) < 0 || av_opt_set_int(s, "srch", height, 0) < 0 ||
        av_opt_set_int(s, "src_format", plain, 0) < 0 ||
        av_opt_set_int(s, "src_range", fullRange ? 1 : 0, 0) < 0 ||
        av_opt_set_int(s, "dstw", scaledWidth(), 0) < 0 ||
        av_opt_set_int(s, "dsth", scaledHeight(), 0) < 0 ||
        av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
        av_opt_set_int(s, "dst_range", 1, 0) < 0 ||
        av_opt_set_int(s, "sws_flags", kScalerFlags, 0) < 0 ||
        sws_init_context(s, nullptr, nullptr) < 0) {
        return false;
    }
    scaler_ = std::move(scaler);
    width_ = width;
    height_ = height;
    format_ = plain;
    fullRange_ = fullRange;
    return true;
}

// The "mjpeg" muxer with its one stream, the JPEG encoder and the encoder's picture;
// the muxer writes into memory, so no file exists until the JPEG is complete.
class CoverEncoder {
public:
    CoverEncoder() = default;
    CoverEncoder(const CoverEncoder&) = delete;
    CoverEncoder& operator=(const CoverEncoder&) = delete;
    ~CoverEncoder();

    bool prepare();
    AVFrame& picture() { return *picture_; }
    // Header, picture() as one JPEG picture, trailer; false unless all of it came out.
    bool encode(std::vector<uint8_t>& jpeg);

private:
    bool openEncoder(AVStream* stream);
    bool writePicture();

    MuxingContextPtr muxer_;
    CodecContextPtr encoder_;
    FramePtr picture_;
    PacketPtr packet_;
};

CoverEncoder::~CoverEncoder() {
    // The memory byte stream belongs to the muxer context: close it before the context is freed.
    if (muxer_ && muxer_->pb != nullptr) {
        uint8_t* bytes = nullptr;
        avio_close_dyn_buf(muxer_->pb, &bytes);
        AvMemPtr<uint8_t> release(bytes);
        muxer_->pb = nullptr;
    }
}

bool CoverEncoder::prepare() {
    const AVOutputFormat* format = av_guess_format("mjpeg", nullptr, nullptr);
    if (format == nullptr) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, format, nullptr, nullptr) < 0) return false;
    muxer_.reset(raw);
    AVStream* stream = avformat_new_stream(muxer_.get(), nullptr);
    if (stream == nullptr) return false;
    stream->id = 0;
    if (!openEncoder(stream)) return false;
    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!picture_ || !packet_) return false;
    picture_->format = encoder_->pix_fmt;
    picture_->width = kCoverWidth;
    picture_->height = kCoverHeight;
    picture_->color_range = AVCOL_RANGE_JPEG;
    return av_frame_get_buffer(picture_.get(), 0) >= 0;
}

bool CoverEncoder::openEncoder(AVStream* stream) {
    const AVCodec* codec = avcodec_find_encoder(muxer_->oformat->video_codec);
    if (codec == nullptr) return false;
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return false;
    encoder_->width = kCoverWidth;
    encoder_->height = kCoverHeight;
    encoder_->time_base = AVRational{1, 25};
    encoder_->flags |= AV_CODEC_FLAG_QSCALE;
    encoder_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    encoder_->color_range = AVCOL_RANGE_JPEG;
    // A known aspect ratio makes the encoder write the JFIF header thumbnail readers look for.
    encoder_->sample_aspect_ratio = AVRational{1, 1};
    if (avcodec_open2(encoder_.get(), codec, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(stream->codecpar, encoder_.get()) < 0) return false;
    stream->time_base = encoder_->time_base;
    return true;
}

bool CoverEncoder::encode(std::vector<uint8_t>& jpeg) {
    if (avio_open_dyn_buf(&muxer_->pb) < 0) return false;
    if (avformat_write_header(muxer_.get(), nullptr) < 0) return false;
    if (!writePicture()) return false;
    if (av_write_trailer(muxer_.get()) < 0) return false;
    uint8_t* bytes = nullptr;
    const int size = avio_close_dyn_buf(muxer_->pb, &bytes);
    muxer_->pb = nullptr;
    AvMemPtr<uint8_t> owned(bytes);
    if (size <= 0 || bytes == nullptr) return false;
    jpeg.assign(bytes, bytes + size);
    return true;
}

bool CoverEncoder::writePicture() {
    picture_->quality = kCoverQuality;
    picture_->pts = 0;
    if (avcodec_send_frame(encoder_.get(), picture_.get()) < 0) return false;
    bool written = false;
    while (avcodec_receive_packet(encoder_.get(), packet_.get()) == 0) {
        if (!written && packet_->size > 0) {
            packet_->stream_index = 0;
            packet_->pts = 0;
            packet_->dts = 0;
            packet_->duration = 0;
            packet_->pos = -1;
            written = av_write_frame(muxer_.get(), packet_.get()) >= 0;
        }
        av_packet_unref(packet_.get());
    }
    return written;
}

}  // namespace

namespace cover {

int generateCover(const char* inputFile, int seconds, const char* outputFile) {
    if (inputFile == nullptr || outputFile == nullptr) return -1;
    // An output that is the input (another spelling, a link) would destroy the video.
    const cover::FileIdentity input = cover::identifyFile(inputFile);
    if (input.sameAs(cover::identifyFile(outputFile))) return -1;

    CoverSource source;
    if (!source.open(platform::fileUrl(inputFile))) return -1;
    CoverConverter converter(orientationOf(source.stream()));
    if (!converter.prepare(source.decoder())) return -1;
    CoverEncoder encoder;
    if (!encoder.prepare()) return -1;

    const HeldPicture picture = choosePicture(source, seconds);
    if (!picture) return -1;
    std::vector<uint8_t> jpeg;
    if (!converter.convert(*picture.get(), encoder.picture()) || !encoder.encode(jpeg)) return -1;
    return cover::writeWholeFile(outputFile, jpeg.data(), jpeg.size(), input) ? 0 : -1;
}

}  // namespace cover
}  // namespace mp4w
