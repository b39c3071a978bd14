// Adding the video stream: the fixed encoder parameter set and everything the
// per-picture path works with.
#include <climits>
#include <cstdint>
#include <iterator>

#include "video/video_track.h"

namespace mp4w {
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

bool VideoTrack::isVideoKind(int codecKind) {
    return codecKind == static_cast<int>(CodecKind::Mpeg4) ||
           codecKind == static_cast<int>(CodecKind::H263);
}

bool VideoTrack::takesTimeBase(int timeBaseDen, int timeBaseNum) {
    return timeBaseDen > 0 && timeBaseNum > 0 &&
           int64_t{timeBaseNum} <= kMaxFrameSeconds * timeBaseDen;
}

int VideoTrack::open(StreamMaker& streams, int codecKind, int bitRate, int timeBaseDen,
                     int timeBaseNum, int codecFlags) {
    // A size no encoder takes (FFmpeg's own picture size bound, which the encoder would
    // apply) is refused before anything is worked out from it.
    const int64_t widthBound = int64_t{8} * outputWidth + 1024;
    if (outputWidth <= 0 || outputHeight <= 0 || widthBound >= INT_MAX ||
        widthBound * (int64_t{outputHeight} + 128) >= INT_MAX) {
        return -1;
    }
    const AVCodecID codecId =
        codecKind == static_cast<int>(CodecKind::H263) ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4;

    // Everything is made first and joins the track and the muxer only once all of it is
    // ready, so that a refused call leaves the track as it was.
    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (codec == nullptr) return -1;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return -1;
    AVCodecContext* cc = context.get();
    cc->codec_type = AVMEDIA_TYPE_VIDEO;
    cc->codec_id = codecId;
    cc->bit_rate = bitRate;
    cc->time_base = AVRational{timeBaseNum, timeBaseDen};
    cc->width = outputWidth;
    cc->height = outputHeight;
    cc->flags |= codecFlags | AV_CODEC_FLAG_BITEXACT;
    cc->mb_decision = FF_MB_DECISION_RD;
    cc->pix_fmt = AV_PIX_FMT_YUV420P;
    cc->max_b_frames = 0;
    cc->level = codecId == AV_CODEC_ID_MPEG4
                    ? mpeg4SimpleLevel(outputWidth, outputHeight, bitRate, timeBaseDen, timeBaseNum)
                    : h263Level(outputWidth, outputHeight, bitRate, timeBaseDen, timeBaseNum);
    if (avcodec_open2(cc, codec, nullptr) < 0) return -1;

    PacketPtr packet(av_packet_alloc());
    if (!packet) return -1;
    FramePool frames;
    if (!frames.initPictures(outputWidth, outputHeight, AV_PIX_FMT_YUV420P)) return -1;
    // 4:4:4 -> 4:2:0 for a 4:4:4 host picture that needs no scaling.
    ScalerPtr converter(sws_getContext(inputWidth, inputHeight, AV_PIX_FMT_YUV444P, inputWidth,
                                       inputHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                       nullptr, nullptr));
    // The whole input picture in 4:2:0, for a picture with short chroma rows that is scaled.
    if (!converter || convertedPicture.allocate(inputWidth, inputHeight, AV_PIX_FMT_YUV420P) < 0) {
        return -1;
    }
    const int index = streams.addStream(0, cc, AVRational{timeBaseDen, timeBaseNum});
    if (index < 0) {
        convertedPicture.release();
        return -1;
    }

    // From here nothing can fail.
    videoStreamIndex = index;
    videoCodecContext = std::move(context);
    videoPacketBuffer = std::move(packet);
    pictureFrames = std::move(frames);
    chromaConverter = std::move(converter);
    videoFrameCounter = 0;
    videoPacketBufferSize = outputWidth * 3 * outputHeight / 2;
    videoTimeBaseDen = timeBaseDen;
    videoTimeBaseNum = timeBaseNum;
    return 0;
}

VideoTrack::Inspection VideoTrack::inspect() const {
    return Inspection{videoCodecContext.get(), videoFrameCounter,  frameRateRatio,
                      inputFrameCount,         emittedFrameTotal,  videoPacketBufferSize,
                      videoStreamIndex,        inputPixelFormat,   inputPicture,
                      frameScaler != nullptr,  scalingEnabled};
}

}  // namespace mp4w
