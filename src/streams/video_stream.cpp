// Adding the video stream: the fixed encoder parameter set and everything the
// per-picture path works with.
#include "context/output_context.h"
#include "mp4writer.h"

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

    AVStream* stream = avformat_new_stream(formatContext.get(), nullptr);
    if (stream == nullptr) return -1;
    stream->id = 0;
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
    cc->flags |= videoCodecFlags | AV_CODEC_FLAG_BITEXACT;
    cc->mb_decision = FF_MB_DECISION_RD;
    cc->pix_fmt = AV_PIX_FMT_YUV420P;
    cc->max_b_frames = 0;
    if (codec == nullptr || avcodec_open2(cc, codec, nullptr) < 0) return -1;
    if (avcodec_parameters_from_context(stream->codecpar, cc) < 0) return -1;
    stream->time_base = cc->time_base;

    videoFrameCounter = 0;
    encodeFrame.reset(av_frame_alloc());
    if (encodeFrame) {
        encodeFrame->format = AV_PIX_FMT_YUV420P;
        encodeFrame->width = outputWidth;
        encodeFrame->height = outputHeight;
    }
    videoPacketBufferSize = outputWidth * 3 * outputHeight / 2;
    videoPacketBuffer.reset(av_packet_alloc());
    // The whole input picture in 4:2:0, for a 4:4:4 host picture that needs no scaling.
    const bool converted =
        convertedPicture.allocate(inputWidth, inputHeight, AV_PIX_FMT_YUV420P) >= 0;
    if (converted) {
        chromaConverter.reset(sws_getContext(inputWidth, inputHeight, AV_PIX_FMT_YUV444P,
                                             inputWidth, inputHeight, AV_PIX_FMT_YUV420P,
                                             SWS_BICUBIC, nullptr, nullptr, nullptr));
    }
    if (!encodeFrame || !videoPacketBuffer || !converted || !chromaConverter) return -1;

    videoTimeBaseDen = timeBaseDen;
    videoTimeBaseNum = timeBaseNum;
    return 0;
}

extern "C" MP4WRITER_API int MP4WRITER_CALL MP4AddVideoStream(MP4OutputContext* context,
                                                              int codecKind, int bitRate,
                                                              int timeBaseDen, int timeBaseNum) {
    return context->AddVideoStream(codecKind, bitRate, timeBaseDen, timeBaseNum);
}
