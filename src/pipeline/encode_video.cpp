// The video half of every picture: conversion, crop and scale, rate conversion and
// encoding.
#include "context/output_context.h"
#include "pipeline/emit_packet.h"
#include "pipeline/picture_scaling.h"
#include "pipeline/rate_conversion.h"

#include <cstdlib>
#include <cstring>

namespace {

// Copies rows whose source stride may be shorter than a row: an odd line size gives
// 4:2:0 chroma rows of lineSize/2 bytes, one less than the chroma width, so they overlap.
void copyRows(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width,
              int rows) {
    for (int y = 0; y < rows; ++y) {
        std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride,
                    src + static_cast<ptrdiff_t>(y) * srcStride, static_cast<size_t>(width));
    }
}

}  // namespace

bool MP4OutputContext::videoEncoderReady() const {
    return videoCodecContext && avcodec_is_open(videoCodecContext.get()) && encodeFrame;
}

int MP4OutputContext::EncodeVideo() {
    if (!videoEncoderReady()) return -1;
    const auto format = static_cast<AVPixelFormat>(inputPixelFormat);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV444P) return -1;

    const PicturePath path = choosePicturePath(format);
    if (path == PicturePath::None) return -1;
    uint8_t* const* planes = inputPicture.data;
    const int* lineSizes = inputPicture.linesize;
    if (path == PicturePath::Scaled) {
        planes = scaledPicture.data;
        lineSizes = scaledPicture.linesize;
    } else if (path == PicturePath::Converted || path == PicturePath::Copied) {
        planes = convertedPicture.data;
        lineSizes = convertedPicture.linesize;
    }
    for (int i = 0; i < 4; ++i) {
        encodeFrame->data[i] = planes[i];
        encodeFrame->linesize[i] = lineSizes[i];
    }

    const int count = mp4w::dueOutputFrames(frameRateRatio, inputFrameCount, emittedFrameTotal);
    // A dropped picture is never read, so its pixels are neither converted nor scaled.
    if (count > 0) renderPicture(path, format);
    for (int i = 0; i < count; ++i) {
        ++videoFrameCounter;
        encodeFrame->pts = videoFrameCounter;
        encodeVideoFrame(encodeFrame.get());
    }
    return 1;
}

// Which picture the encoder reads, with the scaler made ready for the registered layout.
MP4OutputContext::PicturePath MP4OutputContext::choosePicturePath(AVPixelFormat format) {
    // The encoder works at the output size: a picture of another size is never handed
    // to it unscaled.
    if (scalingEnabled == 0 && (inputWidth != outputWidth || inputHeight != outputHeight)) {
        if (setUpScaler(0, 0, 0, 0) < 0) return PicturePath::None;
    }
    if (scalingEnabled != 0) {
        // Scaling and 4:4:4 -> 4:2:0 conversion run as one pass; the scaler follows the
        // registered layout.
        frameScaler.reset(sws_getCachedContext(
            frameScaler.release(), inputWidth - cropLeft - cropRight,
            inputHeight - cropTop - cropBottom, format, outputWidth, outputHeight,
            AV_PIX_FMT_YUV420P, mp4w::kScalerFlags, nullptr, nullptr, nullptr));
        if (!frameScaler) {
            scalingEnabled = 0;
            return PicturePath::None;
        }
        return PicturePath::Scaled;
    }
    PicturePath path = PicturePath::HostPlanes;
    if (format == AV_PIX_FMT_YUV444P) {
        path = PicturePath::Converted;
    } else if (std::abs(inputPicture.linesize[1]) < (inputWidth + 1) / 2) {
        // The encoder copies a picture it does not own, and FFmpeg aborts the process on
        // chroma rows shorter than the chroma width, which an odd line size gives.
        path = PicturePath::Copied;
    }
    if (path != PicturePath::HostPlanes && convertedPicture.empty()) return PicturePath::None;
    return path;
}

// Brings the registered picture into the picture that the path reads.
void MP4OutputContext::renderPicture(PicturePath path, AVPixelFormat format) {
    switch (path) {
        case PicturePath::Scaled: {
            // Crop by starting the source planes at the bands; 4:2:0 chroma bands are halved.
            const int chromaShift = format == AV_PIX_FMT_YUV420P ? 1 : 0;
            const uint8_t* cropped[4] = {};
            for (int i = 0; i < 3; ++i) {
                const int shift = i == 0 ? 0 : chromaShift;
                cropped[i] = inputPicture.data[i] +
                             static_cast<ptrdiff_t>(cropTop >> shift) * inputPicture.linesize[i] +
                             (cropLeft >> shift);
            }
            sws_scale(frameScaler.get(), cropped, inputPicture.linesize, 0,
                      inputHeight - cropTop - cropBottom, scaledPicture.data,
                      scaledPicture.linesize);
            break;
        }
        case PicturePath::Converted:
            sws_scale(chromaConverter.get(), inputPicture.data, inputPicture.linesize, 0,
                      inputHeight, convertedPicture.data, convertedPicture.linesize);
            break;
        case PicturePath::Copied: {
            copyRows(convertedPicture.data[0], convertedPicture.linesize[0], inputPicture.data[0],
                     inputPicture.linesize[0], inputWidth, inputHeight);
            const int chromaWidth = (inputWidth + 1) / 2;
            const int chromaHeight = (inputHeight + 1) / 2;
            for (int i = 1; i < 3; ++i) {
                copyRows(convertedPicture.data[i], convertedPicture.linesize[i],
                         inputPicture.data[i], inputPicture.linesize[i], chromaWidth,
                         chromaHeight);
            }
            break;
        }
        case PicturePath::HostPlanes:
        case PicturePath::None:
            break;
    }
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
        noteWrite(mp4w::emitPacket(formatContext.get(), headerWritten, cc->time_base, stream,
                                   packet, mp4w::KeyRule::FromEncoder));
    }
}
