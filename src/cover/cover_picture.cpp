// The 160x120 JPEG cover picture: the first picture of a qualifying type from the
// first video stream at about a given second, stretched, converted and written
// through the "mjpeg" muxer. Uses no record and keeps nothing between calls.
#include <cstdint>
#include <string>

#include "context/av_ptr.h"
#include "mp4writer.h"
#include "video/picture_scaling.h"
#include "platform/platform.h"

extern "C" {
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
constexpr int kMaxPacketsAfterSeek = 1 << 16;

// The demuxer, its first video stream and that stream's decoder.
class CoverSource {
public:
    // False when the input cannot be opened or probed, or has no decodable video stream.
    bool open(const char* inputFile);
    const AVCodecContext& decoder() const { return *decoder_; }
    // Positions reading at the nearest seek point at or before target (microseconds).
    bool seek(int64_t target);
    // The next decoded picture whose type code has its lowest bit set (intra,
    // bidirectional, switching-intra); null once the input and the decoder are exhausted.
    const AVFrame* nextQualifyingPicture();

private:
    bool openInput(const char* inputFile);
    bool openDecoder();
    bool receiveQualifying();

    InputContextPtr input_;
    CodecContextPtr decoder_;
    FramePtr picture_;
    PacketPtr packet_;
    int streamIndex_ = -1;
    int packetsRead_ = 0;
    bool draining_ = false;
};

bool CoverSource::open(const char* inputFile) {
    if (!openInput(inputFile)) return false;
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

bool CoverSource::openInput(const char* inputFile) {
    AVDictionary* rawOptions = nullptr;
    // Demuxers that open further files (playlists, references) stay on local files too.
    const int set = av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
    DictionaryPtr options(rawOptions);
    if (set < 0) return false;
    const std::string url = platform::fileUrl(inputFile);
    AVFormatContext* raw = nullptr;
    rawOptions = options.release();
    const int result = avformat_open_input(&raw, url.c_str(), nullptr, &rawOptions);
    options.reset(rawOptions);
    if (result < 0) return false;
    input_.reset(raw);
    return true;
}

bool CoverSource::openDecoder() {
    const AVStream* stream = input_->streams[streamIndex_];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return false;
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0) return false;
    decoder_->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) return false;
    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    return picture_ && packet_;
}

bool CoverSource::seek(int64_t target) {
    return av_seek_frame(input_.get(), -1, target, AVSEEK_FLAG_BACKWARD) >= 0;
}

const AVFrame* CoverSource::nextQualifyingPicture() {
    for (;;) {
        // Pictures already inside the decoder come first: one packet may yield several.
        if (receiveQualifying()) return picture_.get();
        if (draining_) return nullptr;
        if (packetsRead_ >= kMaxPacketsAfterSeek || av_read_frame(input_.get(), packet_.get()) < 0) {
            // A picture held back for reordering is still a candidate at the end.
            draining_ = true;
            avcodec_send_packet(decoder_.get(), nullptr);
            continue;
        }
        ++packetsRead_;
        // A packet the decoder rejects just yields no picture.
        if (packet_->stream_index == streamIndex_) avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
    }
}

bool CoverSource::receiveQualifying() {
    av_frame_unref(picture_.get());
    while (avcodec_receive_frame(decoder_.get(), picture_.get()) == 0) {
        // A bit test on purpose: B and SI/BI pictures qualify along with I.
        if ((picture_->pict_type & 1) != 0) return true;
        av_frame_unref(picture_.get());
    }
    return false;
}

// Stretches a decoded picture to 160x120 and converts it to full-range 4:2:0 in one
// step, from the layout the decoder actually produced (4:2:2, 4:4:4, packed, 10-bit...).
class CoverConverter {
public:
    // Sets up for the size and layout the stream announces, so an unusable one fails
    // before the output exists.
    bool prepare(const AVCodecContext& decoder);
    bool convert(const AVFrame& source, AVFrame& target);

private:
    bool prepareFor(int width, int height, AVPixelFormat format, bool fullRange);

    ScalerPtr scaler_;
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
    return sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, target.data,
                     target.linesize) == kCoverHeight;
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
        av_opt_set_int(s, "dstw", kCoverWidth, 0) < 0 ||
        av_opt_set_int(s, "dsth", kCoverHeight, 0) < 0 ||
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

// The "mjpeg" muxer with its one stream, the JPEG encoder and the encoder's picture.
class CoverWriter {
public:
    CoverWriter() = default;
    CoverWriter(const CoverWriter&) = delete;
    CoverWriter& operator=(const CoverWriter&) = delete;
    ~CoverWriter();

    // Muxer, stream and encoder; creates no file.
    bool prepare(const std::string& url);
    bool openFile();
    bool allocatePicture();
    AVFrame& picture() { return *picture_; }
    bool writeHeader();
    // Encodes picture() and writes it; true once a picture reached the file.
    bool writePicture();
    void writeTrailer();

private:
    bool openEncoder(AVStream* stream);

    OutputContextPtr muxer_;
    CodecContextPtr encoder_;
    FramePtr picture_;
    PacketPtr packet_;
    std::string url_;
    bool fileOpen_ = false;
    bool headerWritten_ = false;
};

CoverWriter::~CoverWriter() {
    // The byte stream belongs to the muxer context: close it before the context is freed.
    if (muxer_ && fileOpen_) avio_closep(&muxer_->pb);
}

bool CoverWriter::prepare(const std::string& url) {
    const AVOutputFormat* format = av_guess_format("mjpeg", nullptr, nullptr);
    if (format == nullptr) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, format, nullptr, url.c_str()) < 0) return false;
    muxer_.reset(raw);
    url_ = url;
    AVStream* stream = avformat_new_stream(muxer_.get(), nullptr);
    if (stream == nullptr) return false;
    stream->id = 0;
    return openEncoder(stream);
}

bool CoverWriter::openEncoder(AVStream* stream) {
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
    if (avcodec_open2(encoder_.get(), codec, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(stream->codecpar, encoder_.get()) < 0) return false;
    stream->time_base = encoder_->time_base;
    return true;
}

bool CoverWriter::openFile() {
    if ((muxer_->oformat->flags & AVFMT_NOFILE) != 0) return true;
    if (avio_open(&muxer_->pb, url_.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    fileOpen_ = true;
    return true;
}

bool CoverWriter::allocatePicture() {
    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!picture_ || !packet_) return false;
    picture_->format = encoder_->pix_fmt;
    picture_->width = kCoverWidth;
    picture_->height = kCoverHeight;
    picture_->color_range = AVCOL_RANGE_JPEG;
    return av_frame_get_buffer(picture_.get(), 0) >= 0;
}

bool CoverWriter::writeHeader() {
    headerWritten_ = avformat_write_header(muxer_.get(), nullptr) >= 0;
    return headerWritten_;
}

bool CoverWriter::writePicture() {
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
            av_write_frame(muxer_.get(), packet_.get());
            written = true;
        }
        av_packet_unref(packet_.get());
    }
    return written;
}

void CoverWriter::writeTrailer() {
    // A muxer whose header failed must not be asked for a trailer.
    if (headerWritten_) av_write_trailer(muxer_.get());
}

int generateCover(const char* inputFile, int seconds, const char* outputFile) {
    const int64_t seekTarget = int64_t{seconds} * 1000000;

    CoverSource source;
    if (!source.open(inputFile)) return -1;
    CoverConverter converter;
    if (!converter.prepare(source.decoder())) return -1;
    CoverWriter writer;
    if (!writer.prepare(platform::fileUrl(outputFile))) return -1;
    if (!writer.openFile()) return -1;
    // From here on a failure leaves the (empty) file behind.
    if (!writer.allocatePicture()) return -1;

    // Without a header no picture can be written; the call still ends normally.
    if (writer.writeHeader() && source.seek(seekTarget)) {
        while (const AVFrame* decoded = source.nextQualifyingPicture()) {
            if (converter.convert(*decoded, writer.picture()) && writer.writePicture()) break;
        }
    }
    writer.writeTrailer();
    return 0;
}

}  // namespace
}  // namespace mp4w

extern "C" MP4WRITER_API int MP4WRITER_CALL MP4GenPSPCoverPicture(const char* inputFile,
                                                                  int seconds,
                                                                  const char* outputFile) {
    // Nothing may cross the C boundary; running out of memory is just another failure.
    try {
        return mp4w::generateCover(inputFile, seconds, outputFile);
    } catch (...) {
        return -1;
    }
}
