// The video half of every picture: conversion, crop and scale, rate conversion and
// encoding.
#include "context/output_context.h"
#include "pipeline/emit_packet.h"
#include "pipeline/picture_scaling.h"
#include "pipeline/rate_conversion.h"

bool MP4OutputContext::videoEncoderReady() const {
    return videoCodecContext && avcodec_is_open(videoCodecContext.get()) && encodeFrame;
}

int MP4OutputContext::EncodeVideo() {
    if (!videoEncoderReady()) return -1;
    const auto format = static_cast<AVPixelFormat>(inputPixelFormat);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV444P) return -1;

    // The encoder works at the output size: a picture of another size is never
    // handed to it unscaled.
    if (scalingEnabled == 0 && (inputWidth != outputWidth || inputHeight != outputHeight)) {
        if (setUpScaler(0, 0, 0, 0) < 0) return -1;
    }

    const uint8_t* const* planes = inputPicture.data;
    const int* lineSizes = inputPicture.linesize;
    if (scalingEnabled != 0) {
        // Crop by starting the source planes at the bands; 4:2:0 chroma bands are halved.
        const int chromaShift = format == AV_PIX_FMT_YUV420P ? 1 : 0;
        const uint8_t* cropped[4] = {};
        for (int i = 0; i < 3; ++i) {
            const int shift = i == 0 ? 0 : chromaShift;
            cropped[i] = inputPicture.data[i] +
                         static_cast<ptrdiff_t>(cropTop >> shift) * inputPicture.linesize[i] +
                         (cropLeft >> shift);
        }
        const int width = inputWidth - cropLeft - cropRight;
        const int height = inputHeight - cropTop - cropBottom;
        // Scaling and 4:4:4 -> 4:2:0 conversion run as one pass; the scaler follows the
        // registered layout.
        frameScaler.reset(sws_getCachedContext(frameScaler.release(), width, height, format,
                                               outputWidth, outputHeight, AV_PIX_FMT_YUV420P,
                                               mp4w::kScalerFlags, nullptr, nullptr, nullptr));
        if (!frameScaler) {
            scalingEnabled = 0;
            return -1;
        }
        sws_scale(frameScaler.get(), cropped, inputPicture.linesize, 0, height,
                  scaledPicture.data, scaledPicture.linesize);
        planes = scaledPicture.data;
        lineSizes = scaledPicture.linesize;
    } else if (format == AV_PIX_FMT_YUV444P) {
        sws_scale(chromaConverter.get(), inputPicture.data, inputPicture.linesize, 0,
                  inputHeight, convertedPicture.data, convertedPicture.linesize);
        planes = convertedPicture.data;
        lineSizes = convertedPicture.linesize;
    }
    for (int i = 0; i < 4; ++i) {
        encodeFrame->data[i] = const_cast<uint8_t*>(planes[i]);
        encodeFrame->linesize[i] = lineSizes[i];
    }

    const int count = mp4w::dueOutputFrames(frameRateRatio, inputFrameCount, emittedFrameTotal);
    for (int i = 0; i < count; ++i) {
        ++videoFrameCounter;
        encodeFrame->pts = videoFrameCounter;
        encodeVideoFrame(encodeFrame.get());
    }
    return 1;
}

// Sends one frame (null: the end of the stream) and emits every packet it yields.
void MP4OutputContext::encodeVideoFrame(const AVFrame* frame) {
    AVCodecContext* cc = videoCodecContext.get();
    if (avcodec_send_frame(cc, frame) < 0) return;
    AVStream* stream = formatContext->streams[videoStreamIndex];
    AVPacket* packet = videoPacketBuffer.get();
    while (avcodec_receive_packet(cc, packet) == 0) {
        // Each picture lasts one frame; FFmpeg 5.1's encoders leave the duration 0 and
        // the track would come out one frame short.
        if (packet->duration == 0) packet->duration = 1;
        mp4w::emitPacket(formatContext.get(), headerWritten, cc->time_base, stream, packet,
                         mp4w::KeyRule::FromEncoder);
    }
}
