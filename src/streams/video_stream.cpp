// Adding the video stream: the fixed encoder parameter set and everything the
// per-picture path works with.
#include <cstdint>
#include <iterator>

#include "context/output_context.h"
#include "mp4writer.h"

namespace {

// The slowest output rate taken: one frame an hour. The MPEG-4 encoder counts whole
// seconds between pictures in its headers, and the MOV family stores a frame's
// duration in 32 bits of a clock of at least 10000 ticks per second.
constexpr int64_t kMaxFrameSeconds = 3600;

// The lowest MPEG-4 Simple Profile level whose picture size, macroblock rate and bit
// rate hold the stream; the highest level when none does.
int mpeg4SimpleLevel(int width, int height, int bitRate, int timeBaseDen, int timeBaseNum) {
    struct Level {
        int level;
        int64_t macroblocks, macroblocksPerSecond, bitRate;
    };
    static constexpr Level levels[] = {
        {1, 99, 1485, 64000},       {2, 396, 5940, 128000},      {3, 396, 11880, 384000},
        {4, 1200, 36000, 4000000},  {5, 1620, 40500, 8000000},   {6, 3600, 108000, 12000000},
    };
    const int64_t macroblocks = int64_t{(width + 15) / 16} * ((height + 15) / 16);
    for (const Level& l : levels) {
        // macroblocks x rate <= limit, with the rate timeBaseDen / timeBaseNum
        if (macroblocks <= l.macroblocks &&
            macroblocks * timeBaseDen <= l.macroblocksPerSecond * timeBaseNum &&
            bitRate <= l.bitRate) {
            return l.level;
        }
    }
    return levels[std::size(levels) - 1].level;
}

// The H.263 level (10 ... 70) whose picture size, picture rate and bit rate hold the
// stream; the highest level when none does.
int h263Level(int width, int height, int bitRate, int timeBaseDen, int timeBaseNum) {
    struct Level {
        int level;
        int64_t pixels, framesNum, framesDen, bitRate;  // picture rate framesNum / framesDen
    };
    static constexpr Level levels[] = {
        {10, 176 * 144, 15000, 1001, 64000},    {20, 352 * 288, 15000, 1001, 128000},
        {30, 352 * 288, 30000, 1001, 384000},   {40, 352 * 288, 30000, 1001, 2048000},
        {50, 352 * 288, 60, 1, 4096000},        {60, 720 * 288, 60, 1, 8192000},
        {70, 720 * 576, 60, 1, 16384000},
    };
    const int64_t pixels = int64_t{width} * height;
    for (const Level& l : levels) {
        // Level 20 takes QCIF at twice the rate of CIF.
        const int64_t scale = l.level == 20 && pixels <= 176 * 144 ? 2 : 1;
        if (pixels <= l.pixels &&
            int64_t{timeBaseDen} * l.framesDen <= scale * l.framesNum * timeBaseNum &&
            bitRate <= l.bitRate) {
            return l.level;
        }
    }
    return levels[std::size(levels) - 1].level;
}

}  // namespace

int MP4OutputContext::AddVideoStream(int codecKind, int bitRate, int timeBaseDen,
                                     int timeBaseNum) {
    AVCodecID codecId;
    switch (static_cast<CodecKind>(codecKind)) {
        case CodecKind::Mpeg4: codecId = AV_CODEC_ID_MPEG4; break;
        case CodecKind::H263: codecId = AV_CODEC_ID_H263; break;
        default: return -1;
    }
    if (!formatContext) return -1;
    if (videoCodecContext) return -1;  // one video stream per file
    // The muxer sized its tracks at the header: a later stream would be written past them.
    if (headerWritten) return -1;
    if (timeBaseDen <= 0 || timeBaseNum <= 0 ||
        int64_t{timeBaseNum} > kMaxFrameSeconds * timeBaseDen) {
        return -1;
    }

    // Everything is made first and joins the record and the muxer only once all of it
    // is ready, so that a refused call leaves the record as it was.
    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (codec == nullptr) return -1;
    mp4w::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return -1;
    AVCodecContext* cc = context.get();
    cc->codec_type = AVMEDIA_TYPE_VIDEO;
    cc->codec_id = codecId;
    cc->bit_rate = bitRate;
    cc->time_base = AVRational{timeBaseNum, timeBaseDen};
    cc->width = outputWidth;
    cc->height = outputHeight;
    cc->flags |= videoCodecFlags | AV_CODEC_FLAG_BITEXACT;
    cc->mb_decision = FF_MB_DECISION_RD;
    cc->pix_fmt = AV_PIX_FMT_YUV420P;
    cc->max_b_frames = 0;
    cc->level = codecId == AV_CODEC_ID_MPEG4
                    ? mpeg4SimpleLevel(outputWidth, outputHeight, bitRate, timeBaseDen, timeBaseNum)
                    : h263Level(outputWidth, outputHeight, bitRate, timeBaseDen, timeBaseNum);
    if (avcodec_open2(cc, codec, nullptr) < 0) return -1;

    mp4w::FramePtr frame(av_frame_alloc());
    mp4w::PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) return -1;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = outputWidth;
    frame->height = outputHeight;
    // The whole input picture in 4:2:0, for a 4:4:4 host picture that needs no scaling.
    mp4w::ScalerPtr converter(sws_getContext(inputWidth, inputHeight, AV_PIX_FMT_YUV444P,
                                             inputWidth, inputHeight, AV_PIX_FMT_YUV420P,
                                             SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!converter || convertedPicture.allocate(inputWidth, inputHeight, AV_PIX_FMT_YUV420P) < 0) {
        return -1;
    }

    mp4w::CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters || avcodec_parameters_from_context(parameters.get(), cc) < 0) {
        convertedPicture.release();
        return -1;
    }
    AVStream* stream = avformat_new_stream(formatContext.get(), nullptr);
    if (stream == nullptr) {
        convertedPicture.release();
        return -1;
    }
    // From here nothing can fail: the stream takes the parameters made above.
    AVCodecParameters* empty = stream->codecpar;
    stream->codecpar = parameters.release();
    parameters.reset(empty);
    stream->id = 0;
    stream->time_base = cc->time_base;
    // Readers take the frame rate from the stream (the PSP metadata box among them).
    stream->avg_frame_rate = AVRational{timeBaseDen, timeBaseNum};
    stream->r_frame_rate = stream->avg_frame_rate;

    videoStreamIndex = stream->index;
    videoCodecContext = std::move(context);
    encodeFrame = std::move(frame);
    videoPacketBuffer = std::move(packet);
    chromaConverter = std::move(converter);
    videoFrameCounter = 0;
    videoPacketBufferSize = outputWidth * 3 * outputHeight / 2;
    videoTimeBaseDen = timeBaseDen;
    videoTimeBaseNum = timeBaseNum;
    return 0;
}

extern "C" MP4WRITER_API int MP4WRITER_CALL MP4AddVideoStream(MP4OutputContext* context,
                                                              int codecKind, int bitRate,
                                                              int timeBaseDen, int timeBaseNum) {
    if (context == nullptr) return -1;
    return context->AddVideoStream(codecKind, bitRate, timeBaseDen, timeBaseNum);
}
