// Adding the video stream: the fixed encoder parameter set and everything the
// per-picture path works with.
#include <climits>
#include <cstdint>

#include "common/log_level.h"
#include "video/video_track.h"

namespace mp4w {
namespace {

// The slowest output rate taken: one frame an hour. The MPEG-4 encoder counts whole
// seconds between pictures in its headers, and the MOV family stores a frame's
// duration in 32 bits of a clock of at least 10000 ticks per second.
constexpr int64_t kMaxFrameSeconds = 3600;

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
    quietInfoLines(cc);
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
    // A rate the host gave before the stream; one this output rate would repeat too
    // often leaves every picture encoded once.
    if (inputRateNum > 0) setInputRate(inputRateNum, inputRateDen);
    return 0;
}

VideoTrack::Inspection VideoTrack::inspect() const {
    return Inspection{videoCodecContext.get(), videoFrameCounter,  frameRateRatio,
                      inputFrameCount,         emittedFrameTotal,  videoPacketBufferSize,
                      videoStreamIndex,        inputPixelFormat,   inputPicture,
                      frameScaler != nullptr,  scalingEnabled};
}

}  // namespace mp4w
