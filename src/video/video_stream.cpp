// Adding the video stream: the fixed encoder parameter set and everything the
// per-picture path works with.
#include "video/video_track.h"

namespace mp4w {

bool VideoTrack::isVideoKind(int codecKind) {
    return codecKind == static_cast<int>(CodecKind::Mpeg4) ||
           codecKind == static_cast<int>(CodecKind::H263);
}

int VideoTrack::open(AVStream* stream, int codecKind, int bitRate, int timeBaseDen,
                     int timeBaseNum, int codecFlags) {
    const AVCodecID codecId =
        codecKind == static_cast<int>(CodecKind::H263) ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4;
    videoStreamIndex = stream->index;

    const AVCodec* codec = avcodec_find_encoder(codecId);
    videoCodecContext.reset(avcodec_alloc_context3(codec));
    if (!videoCodecContext) return -1;
    AVCodecContext* cc = videoCodecContext.get();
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
    if (codec == nullptr || avcodec_open2(cc, codec, nullptr) < 0) return -1;
    if (avcodec_parameters_from_context(stream->codecpar, cc) < 0) return -1;
    stream->time_base = cc->time_base;

    videoFrameCounter = 0;
    videoPacketBufferSize = outputWidth * 3 * outputHeight / 2;
    videoPacketBuffer.reset(av_packet_alloc());
    const bool frames = pictureFrames.initPictures(outputWidth, outputHeight, AV_PIX_FMT_YUV420P);
    // The whole input picture in 4:2:0, for a picture with short chroma rows that is scaled.
    const bool converted =
        convertedPicture.allocate(inputWidth, inputHeight, AV_PIX_FMT_YUV420P) >= 0;
    // 4:4:4 -> 4:2:0 for a 4:4:4 host picture that needs no scaling.
    chromaConverter.reset(sws_getContext(inputWidth, inputHeight, AV_PIX_FMT_YUV444P,
                                         inputWidth, inputHeight, AV_PIX_FMT_YUV420P,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!videoPacketBuffer || !frames || !converted || !chromaConverter) return -1;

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
