// The video half of every picture: conversion, crop and scale, rate conversion and
// encoding.
#include "context/output_context.h"
#include "pipeline/emit_packet.h"
#include "pipeline/picture_scaling.h"
#include "pipeline/rate_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace {

// Copies rows of width bytes. A source row may hold fewer bytes than that: an odd-width
// 4:2:0 picture whose line size is its width has chroma rows of lineSize/2 bytes, one
// short of the chroma width; only those bytes are read and the last one is repeated.
// A one-pixel-wide picture has chroma rows of 0 bytes that all start at the plane's one
// sample.
void copyRows(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width,
              int rows) {
    if (width <= 0) return;
    const int have = std::clamp(std::abs(srcStride), 1, width);
    for (int y = 0; y < rows; ++y) {
        uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
        std::memcpy(out, src + static_cast<ptrdiff_t>(y) * srcStride, static_cast<size_t>(have));
        if (have < width) std::memset(out + have, out[have - 1], static_cast<size_t>(width - have));
    }
}

// Whether the chroma rows of the registered picture are shorter than the chroma width.
bool chromaRowsShort(const mp4w::PictureRef& picture, AVPixelFormat format, int width) {
    return format == AV_PIX_FMT_YUV420P && std::abs(picture.linesize[1]) < (width + 1) / 2;
}

// The number of pictures after which the conversion's pattern repeats: the reduced
// denominator of output frames per input picture.
int64_t conversionPeriod(int64_t outputPerInput, int64_t inputPerOutput) {
    if (outputPerInput <= 0 || inputPerOutput <= 0) return 1;
    return inputPerOutput / std::gcd(outputPerInput, inputPerOutput);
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

    const int64_t period =
        inputRateNum > 0 ? conversionPeriod(int64_t{videoTimeBaseDen} * inputRateDen,
                                            int64_t{inputRateNum} * videoTimeBaseNum)
                         : 1;
    const int count =
        mp4w::dueOutputFrames(frameRateRatio, period, inputFrameCount, emittedFrameTotal);
    // A dropped picture is never read, so its pixels are neither converted nor scaled.
    if (count > 0) renderPicture(path, format);
    if (count > 0 && videoFrameCounter == 0) {
        // The file's first picture keeps its own time on the output grid, so that the
        // picture starts with the sound; later stamps run on from it.
        firstVideoStamp = std::llround((inputFrameCount - 1) * frameRateRatio);
    }
    for (int i = 0; i < count; ++i) {
        encodeFrame->pts = firstVideoStamp + videoFrameCounter;
        ++videoFrameCounter;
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
        // Short chroma rows are completed in convertedPicture before the scaler reads them.
        if (chromaRowsShort(inputPicture, format, inputWidth) && convertedPicture.empty()) {
            return PicturePath::None;
        }
        return PicturePath::Scaled;
    }
    PicturePath path = PicturePath::HostPlanes;
    if (format == AV_PIX_FMT_YUV444P) {
        path = PicturePath::Converted;
    } else if (chromaRowsShort(inputPicture, format, inputWidth)) {
        // The encoder copies a picture it does not own, and FFmpeg aborts the process on
        // chroma rows shorter than the chroma width.
        path = PicturePath::Copied;
    }
    if (path != PicturePath::HostPlanes && convertedPicture.empty()) return PicturePath::None;
    return path;
}

// Brings the registered picture into the picture that the path reads.
void MP4OutputContext::renderPicture(PicturePath path, AVPixelFormat format) {
    switch (path) {
        case PicturePath::Scaled: {
            const uint8_t* const* source = inputPicture.data;
            const int* lineSizes = inputPicture.linesize;
            if (chromaRowsShort(inputPicture, format, inputWidth)) {
                copyPicture();
                source = convertedPicture.data;
                lineSizes = convertedPicture.linesize;
            }
            // Crop by starting the source planes at the bands; 4:2:0 chroma bands are halved.
            const int chromaShift = format == AV_PIX_FMT_YUV420P ? 1 : 0;
            const uint8_t* cropped[4] = {};
            for (int i = 0; i < 3; ++i) {
                const int shift = i == 0 ? 0 : chromaShift;
                cropped[i] = source[i] + static_cast<ptrdiff_t>(cropTop >> shift) * lineSizes[i] +
                             (cropLeft >> shift);
            }
            sws_scale(frameScaler.get(), cropped, lineSizes, 0,
                      inputHeight - cropTop - cropBottom, scaledPicture.data,
                      scaledPicture.linesize);
            break;
        }
        case PicturePath::Converted:
            sws_scale(chromaConverter.get(), inputPicture.data, inputPicture.linesize, 0,
                      inputHeight, convertedPicture.data, convertedPicture.linesize);
            break;
        case PicturePath::Copied:
            copyPicture();
            break;
        case PicturePath::HostPlanes:
        case PicturePath::None:
            break;
    }
}

// Copies the registered 4:2:0 picture into convertedPicture, completing short rows.
void MP4OutputContext::copyPicture() {
    copyRows(convertedPicture.data[0], convertedPicture.linesize[0], inputPicture.data[0],
             inputPicture.linesize[0], inputWidth, inputHeight);
    const int chromaWidth = (inputWidth + 1) / 2;
    const int chromaHeight = (inputHeight + 1) / 2;
    for (int i = 1; i < 3; ++i) {
        copyRows(convertedPicture.data[i], convertedPicture.linesize[i], inputPicture.data[i],
                 inputPicture.linesize[i], chromaWidth, chromaHeight);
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
        mp4w::emitPacket(formatContext.get(), headerWritten, cc->time_base, stream, packet,
                         mp4w::KeyRule::FromEncoder);
    }
}
