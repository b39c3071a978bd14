#include "output/exact_cover.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "common/cli_error.h"
#include "common/ffmpeg_helpers.h"
#include "source/picture_filters.h"

namespace cli {
namespace {

[[noreturn]] void noPicture(const std::string& video, const std::string& why) {
    throw CliError(ExitCode::Input, "cannot take the exact picture of '" + video + "': " + why);
}

struct Decoded {
    InputContextPtr input;
    int stream = -1;
    FramePtr picture;  // the one shown at the time asked for
};

// What decoding from the current position gives: the picture on screen at target (the
// last that starts at or before it, the first when all start later, the last when the
// input ends first), and whether the first key picture read starts at or before target,
// so that every picture from there to target was decoded with its references.
struct Shown {
    FramePtr picture;
    bool keyInTime = false;
};

Shown decodeTo(AVFormatContext* input, int index, AVCodecContext* decoder, int64_t target) {
    Shown shown;
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();
    const AVStream* stream = input->streams[index];
    const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    bool started = false;
    int64_t last = AV_NOPTS_VALUE;
    bool draining = false;
    for (;;) {
        if (!draining) {
            if (av_read_frame(input, packet.get()) < 0) {
                draining = true;
                avcodec_send_packet(decoder, nullptr);
            } else {
                if (packet->stream_index == index) avcodec_send_packet(decoder, packet.get());
                av_packet_unref(packet.get());
            }
        }
        int received = 0;
        while ((received = avcodec_receive_frame(decoder, frame.get())) >= 0) {
            int64_t at = frame->best_effort_timestamp;
            // Program streams leave some pictures without a time: they follow the last one.
            if (at == AV_NOPTS_VALUE && last != AV_NOPTS_VALUE) {
                const int64_t step = frameDuration(*frame) > 0 ? frameDuration(*frame)
                                     : rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), stream->time_base)
                                                                    : 0;
                if (step > 0) at = last + step;
            }
            if (at != AV_NOPTS_VALUE) last = at;
            // Pictures before the first key picture lack their references.
            if (!started && !(isKeyFrame(*frame) || frame->pict_type == AV_PICTURE_TYPE_I)) {
                av_frame_unref(frame.get());
                continue;
            }
            if (!started) shown.keyInTime = at == AV_NOPTS_VALUE || at <= target;
            started = true;
            if (at != AV_NOPTS_VALUE && at > target && shown.picture) return shown;
            shown.picture.reset(av_frame_clone(frame.get()));
            av_frame_unref(frame.get());
            if (!shown.picture) throw std::bad_alloc();
            if (at != AV_NOPTS_VALUE && at > target) return shown;
        }
        if (draining && received == AVERROR_EOF) break;
    }
    return shown;
}

void openVideo(const std::string& video, Decoded& d, CodecContextPtr& decoder) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, video.c_str(), nullptr, nullptr) < 0) noPicture(video, "cannot read it");
    d.input.reset(opened);
    if (avformat_find_stream_info(d.input.get(), nullptr) < 0) noPicture(video, "no stream information");
    const AVCodec* codec = nullptr;
    d.stream = av_find_best_stream(d.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (d.stream < 0 || codec == nullptr) noPicture(video, "no video stream it can decode");
    AVStream* stream = d.input->streams[d.stream];
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        noPicture(video, "no decoder");
    decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) noPicture(video, "no decoder");
}

Decoded decodeAt(const std::string& video, double seconds) {
    Decoded d;
    CodecContextPtr decoder;
    openVideo(video, d, decoder);
    // Seconds count from the file's first time stamp (the sound's, when it starts first),
    // as the library counts them.
    const int64_t start = d.input->start_time != AV_NOPTS_VALUE ? d.input->start_time : 0;
    const int64_t targetUs = start + std::llround(seconds * AV_TIME_BASE);
    const AVRational timeBase = d.input->streams[d.stream]->time_base;
    // Cut down, not rounded: in a coarse time base (AVI, Ogg: one tick a picture) a time
    // inside a picture's stretch would otherwise round up to the next picture.
    const int64_t target = av_rescale_q_rnd(targetUs, AV_TIME_BASE_Q, timeBase, AV_ROUND_DOWN);
    // Program and transport streams seek by byte position and may land after the key
    // picture the time needs: then from 1, 2, 4... seconds earlier, and from the start.
    for (int64_t step = 0;; step = step == 0 ? AV_TIME_BASE : step * 2) {
        const int64_t from = std::max(targetUs - step, start);
        if (av_seek_frame(d.input.get(), -1, from, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(decoder.get());
            Shown shown = decodeTo(d.input.get(), d.stream, decoder.get(), target);
            if (shown.picture && shown.keyInTime) {
                d.picture = std::move(shown.picture);
                return d;
            }
        }
        if (from <= start) break;
    }
    // Opened anew, the file is read from its first byte.
    openVideo(video, d, decoder);
    d.picture = decodeTo(d.input.get(), d.stream, decoder.get(), target).picture;
    if (!d.picture) noPicture(video, "no picture decodes");
    return d;
}

// PICTURE scaled to boxW x boxH in the middle of a canvasW x canvasH black picture,
// in full-range 4:4:4.
FramePtr boxed(const AVFrame& picture, int boxW, int boxH, int canvasW, int canvasH) {
    FramePtr canvas(av_frame_alloc());
    if (!canvas) throw std::bad_alloc();
    canvas->width = canvasW;
    canvas->height = canvasH;
    canvas->format = AV_PIX_FMT_YUVJ444P;
    if (av_frame_get_buffer(canvas.get(), 0) < 0) throw std::bad_alloc();
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < canvasH; ++y)
            std::fill_n(canvas->data[plane] + size_t(y) * canvas->linesize[plane], canvasW, plane == 0 ? 0 : 128);
    ScalerPtr scaler(sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format), boxW,
                                    boxH, AV_PIX_FMT_YUVJ444P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) throw CliError(ExitCode::Input, "cannot convert the picture");
    const int x = (canvasW - boxW) / 2, y = (canvasH - boxH) / 2;
    uint8_t* planes[3];
    for (int plane = 0; plane < 3; ++plane)
        planes[plane] = canvas->data[plane] + size_t(y) * canvas->linesize[plane] + x;
    sws_scale(scaler.get(), picture.data, picture.linesize, 0, picture.height, planes, canvas->linesize);
    canvas->sample_aspect_ratio = {1, 1};
    return canvas;
}

int evenAtLeastTwo(double size) { return std::max(2, 2 * static_cast<int>(std::lround(size / 2))); }

// The picture in square pixels between black bands, 4:3 once the display matrix has
// turned it (3:4 as stored, for a quarter turn); no larger than 1280 pixels a side,
// far more than the cover keeps.
FramePtr padded(const AVFrame& picture, AVRational sampleAspect, bool quarterTurn) {
    const double sar = sampleAspect.num > 0 && sampleAspect.den > 0 ? av_q2d(sampleAspect) : 1.0;
    double w = picture.width * std::max(sar, 1.0), h = picture.height / std::min(sar, 1.0);
    const double shape = quarterTurn ? 3.0 / 4 : 4.0 / 3;
    double cw = std::max(w, h * shape), ch = cw / shape;
    const double fit = std::min(1.0, 1280 / std::max(cw, ch));
    w *= fit, h *= fit, cw *= fit, ch *= fit;
    return boxed(picture, evenAtLeastTwo(w), evenAtLeastTwo(h), evenAtLeastTwo(cw), evenAtLeastTwo(ch));
}

// The MJPEG encoder at its highest quality, for pictures the size and shape of PICTURE.
CodecContextPtr openJpegEncoder(const AVFrame& picture);

// PICTURE in the encoder's pixel format.
FramePtr convertedFor(const AVFrame& picture, const AVCodecContext& encoder);

// A QuickTime muxer for PATH with one stream of what the encoder makes, turned as the
// source is (no source: upright).
MuxingContextPtr movieFor(const std::string& path, const AVCodecContext& encoder, const AVStream* source);

// The one packet the encoder makes of the picture.
PacketPtr encoded(AVCodecContext* encoder, const AVFrame* picture);

// The muxer's file with the packet as its only picture, lasting one of TIMEBASE.
void writeMovie(AVFormatContext* muxer, AVPacket* packet, AVRational timeBase, const std::string& path);

// One high-quality JPEG picture in a QuickTime file, in the source's orientation and
// shape (no source: upright, square pixels).
void writePicture(const std::string& path, const AVFrame& picture, const AVStream* source) {
    const CodecContextPtr encoder = openJpegEncoder(picture);
    const FramePtr converted = convertedFor(picture, *encoder);
    const MuxingContextPtr muxer = movieFor(path, *encoder, source);
    const PacketPtr packet = encoded(encoder.get(), converted.get());
    writeMovie(muxer.get(), packet.get(), encoder->time_base, path);
}

CodecContextPtr openJpegEncoder(const AVFrame& picture) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) throw CliError(ExitCode::Output, "no JPEG encoder");
    CodecContextPtr encoder(avcodec_alloc_context3(codec));
    if (!encoder) throw std::bad_alloc();
    encoder->width = picture.width;
    encoder->height = picture.height;
    encoder->pix_fmt = AV_PIX_FMT_YUVJ444P;  // no chroma lost on the way
    encoder->time_base = {1, 25};
    encoder->sample_aspect_ratio = picture.sample_aspect_ratio.num > 0 ? picture.sample_aspect_ratio
                                                                       : AVRational{1, 1};
    encoder->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_GLOBAL_HEADER;
    encoder->global_quality = FF_QP2LAMBDA * 1;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0)
        throw CliError(ExitCode::Output, "cannot open the JPEG encoder");
    return encoder;
}

FramePtr convertedFor(const AVFrame& picture, const AVCodecContext& encoder) {
    FramePtr converted(av_frame_alloc());
    if (!converted) throw std::bad_alloc();
    converted->width = picture.width;
    converted->height = picture.height;
    converted->format = encoder.pix_fmt;
    if (av_frame_get_buffer(converted.get(), 0) < 0) throw std::bad_alloc();
    ScalerPtr scaler(sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
                                    picture.width, picture.height, encoder.pix_fmt, SWS_BICUBIC, nullptr,
                                    nullptr, nullptr));
    if (!scaler) throw CliError(ExitCode::Input, "cannot convert the picture");
    sws_scale(scaler.get(), picture.data, picture.linesize, 0, picture.height, converted->data,
              converted->linesize);
    converted->pts = 0;
    converted->quality = encoder.global_quality;
    return converted;
}

MuxingContextPtr movieFor(const std::string& path, const AVCodecContext& encoder, const AVStream* source) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mov", path.c_str()) < 0) throw std::bad_alloc();
    MuxingContextPtr muxer(raw);
    AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
    if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, &encoder) < 0)
        throw std::bad_alloc();
    stream->time_base = encoder.time_base;
    stream->sample_aspect_ratio = encoder.sample_aspect_ratio;
    size_t matrixSize = 0;
    if (const uint8_t* matrix =
            source != nullptr ? streamSideData(*source, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize) : nullptr) {
        uint8_t* copy = newStreamSideData(*stream, AV_PKT_DATA_DISPLAYMATRIX, matrixSize);
        if (copy != nullptr) std::copy(matrix, matrix + matrixSize, copy);
    }
    return muxer;
}

PacketPtr encoded(AVCodecContext* encoder, const AVFrame* picture) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    const bool ok = avcodec_send_frame(encoder, picture) >= 0 && avcodec_receive_packet(encoder, packet.get()) >= 0;
    if (!ok) throw CliError(ExitCode::Output, "cannot encode the picture");
    return packet;
}

void writeMovie(AVFormatContext* muxer, AVPacket* packet, AVRational timeBase, const std::string& path) {
    const AVStream* stream = muxer->streams[0];
    if (avio_open(&muxer->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE) < 0)
        throw CliError(ExitCode::Output, "cannot write a temporary file in '" + path + "'");
    bool ok = avformat_write_header(muxer, nullptr) >= 0;
    if (ok) {
        packet->stream_index = stream->index;
        packet->pts = packet->dts = 0;
        packet->duration = 1;
        av_packet_rescale_ts(packet, timeBase, stream->time_base);
        ok = av_write_frame(muxer, packet) >= 0 && av_write_trailer(muxer) >= 0;
    }
    ok = avio_closep(&muxer->pb) >= 0 && ok;
    if (!ok) throw CliError(ExitCode::Output, "cannot write a temporary file in '" + path + "'");
}

}  // namespace

std::optional<double> shownAspect(const std::string& video) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, video.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    InputContextPtr input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    AVStream* stream = input->streams[index];
    if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0) return std::nullopt;
    const AVRational sar = av_guess_sample_aspect_ratio(input.get(), stream, nullptr);
    double aspect = double(stream->codecpar->width) / stream->codecpar->height *
                    (sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0);
    if (rotationOf(*stream).quarterTurn) aspect = 1 / aspect;
    return aspect;
}

namespace {

// A picture whose middle half of luma levels (from the quarter to the three quarters
// of its pixels) spans fewer levels than this is nearly uniform. Measured on pictures
// at full range: black, a logo or titles on black (a fifth of the picture) 0, a film's
// picture faded to a tenth 10 and to a quarter 26; test charts, fractals, gradients
// and a graph 20 to 112. As decoded here (limited range) that is 17 levels.
constexpr int kUniformSpread = 17;

int lumaSpread(const AVFrame& picture) {
    int counts[256] = {};
    int total = 0;
    // Every fourth pixel each way tells the levels as well as all of them.
    for (int y = 0; y < picture.height; y += 4)
        for (int x = 0; x < picture.width; x += 4, ++total) ++counts[picture.data[0][size_t(y) * picture.linesize[0] + x]];
    auto level = [&](int rank) {
        int seen = 0;
        for (int v = 0; v < 256; ++v)
            if ((seen += counts[v]) > rank) return v;
        return 255;
    };
    return level(total * 3 / 4) - level(total / 4);
}

}  // namespace

std::optional<double> contentTime(const std::string& video, double from, double bound) {
    Decoded d;
    CodecContextPtr decoder;
    try {
        openVideo(video, d, decoder);
    } catch (const CliError&) {
        return std::nullopt;
    }
    // Only key pictures: the ones a cover is cut from, and cheap to decode.
    decoder->skip_frame = AVDISCARD_NONKEY;
    const AVStream* stream = d.input->streams[d.stream];
    const double start = d.input->start_time != AV_NOPTS_VALUE ? d.input->start_time / double(AV_TIME_BASE) : 0;
    if (av_seek_frame(d.input.get(), -1, std::llround((start + from) * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(decoder.get());
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();
    FramePtr atFrom;  // the key picture at or before FROM, the library's pick
    double atFromSeconds = 0;
    bool first = true;
    int bestSpread = -1;
    double bestSeconds = from;
    // True once the search ends: a picture that shows something, or past the bound.
    auto consider = [&](const AVFrame& picture, double seconds) {
        const int spread = lumaSpread(picture);
        const bool shows = spread >= kUniformSpread;
        if (shows && first) return true;  // the usual picture will do
        if (spread > bestSpread) bestSpread = spread, bestSeconds = seconds;
        first = false;
        return shows || seconds >= bound;
    };
    bool draining = false;
    for (;;) {
        if (!draining) {
            if (av_read_frame(d.input.get(), packet.get()) < 0) {
                draining = true;
                avcodec_send_packet(decoder.get(), nullptr);
            } else {
                if (packet->stream_index == d.stream) avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
            }
        }
        int received = 0;
        while ((received = avcodec_receive_frame(decoder.get(), frame.get())) >= 0) {
            const int64_t stamp = frame->best_effort_timestamp;
            const double seconds = stamp == AV_NOPTS_VALUE ? from : stamp * av_q2d(stream->time_base) - start;
            if (seconds <= from + 1e-6) {
                atFrom.reset(av_frame_clone(frame.get()));
                if (!atFrom) throw std::bad_alloc();
                atFromSeconds = seconds;
            } else {
                if (atFrom && consider(*atFrom, atFromSeconds)) return first ? std::nullopt : std::optional(bestSeconds);
                atFrom.reset();
                if (consider(*frame, seconds)) return first ? std::nullopt : std::optional(bestSeconds);
            }
            av_frame_unref(frame.get());
        }
        if (draining && received == AVERROR_EOF) break;
    }
    if (atFrom && consider(*atFrom, atFromSeconds)) return first ? std::nullopt : std::optional(bestSeconds);
    return first ? std::nullopt : std::optional(bestSeconds);
}

bool coverShaped(double aspect) { return std::fabs(aspect / (4.0 / 3) - 1) < 0.01; }

ExactPicture::ExactPicture(const std::string& stretchedCover, double aspect) {
    Decoded d;
    CodecContextPtr decoder;
    openVideo(stretchedCover, d, decoder);
    d.picture = decodeTo(d.input.get(), d.stream, decoder.get(), 0).picture;
    if (!d.picture) noPicture(stretchedCover, "no picture decodes");
    const AVFrame& cover = *d.picture;
    // The shape on the cover's 160x120: as wide as it is, or as high.
    const double w = aspect >= 4.0 / 3 ? cover.width : cover.height * aspect;
    const double h = aspect >= 4.0 / 3 ? cover.width / aspect : cover.height;
    const FramePtr shaped = boxed(cover, std::max(2, int(std::lround(w))), std::max(2, int(std::lround(h))),
                                  cover.width, cover.height);
    makeFolder();
    try {
        writePicture(path_, *shaped, nullptr);
    } catch (...) {
        removeFiles();
        throw;
    }
}

ExactPicture::ExactPicture(const std::string& video, double seconds, bool pad) {
    const Decoded decoded = decodeAt(video, seconds);
    const AVStream& stream = *decoded.input->streams[decoded.stream];
    FramePtr shaped;
    if (pad)
        shaped = padded(*decoded.picture,
                        av_guess_sample_aspect_ratio(decoded.input.get(), decoded.input->streams[decoded.stream],
                                                     decoded.picture.get()),
                        rotationOf(stream).quarterTurn);
    makeFolder();
    try {
        writePicture(path_, shaped ? *shaped : *decoded.picture, &stream);
    } catch (...) {
        removeFiles();
        throw;
    }
}

void ExactPicture::makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mp4writer-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw CliError(ExitCode::Output, "cannot make a temporary folder in " +
                                             std::filesystem::temp_directory_path().string());
    folder_ = name.data();
    path_ = folder_ + "/picture.mov";
}

ExactPicture::~ExactPicture() { removeFiles(); }

void ExactPicture::removeFiles() {
    // Only what this object made: the one file and its folder.
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
}

}  // namespace cli
