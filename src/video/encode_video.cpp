// The video half of every picture: conversion, crop and scale, rate conversion, and
// the encoder.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/picture_scaling.h"
#include "video/rate_conversion.h"
#include "video/video_track.h"

namespace mp4w {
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
bool chromaRowsShort(const PictureRef& picture, AVPixelFormat format, int width) {
    return format == AV_PIX_FMT_YUV420P && std::abs(picture.linesize[1]) < (width + 1) / 2;
}

}  // namespace

bool VideoTrack::encoderReady() const {
    return videoCodecContext && avcodec_is_open(videoCodecContext.get()) && pictureFrames.ready();
}

int VideoTrack::takePicture(VideoWork& work) {
    if (!encoderReady()) return 0;
    const auto format = static_cast<AVPixelFormat>(inputPixelFormat);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV444P) return 0;

    // Without a scaler (out of memory) the picture cannot reach the file.
    const PicturePath path = choosePicturePath(format);
    if (path == PicturePath::None) return AVERROR(ENOMEM);
    const int count =
        dueOutputFrames(frameRateRatio, conversionPeriod, inputFrameCount, emittedFrameTotal);
    // A dropped picture is never read, so its pixels are neither converted nor scaled.
    if (count <= 0) return 1;
    // The encoder may run after the call has returned, when the host's planes are no
    // longer the picture: the picture goes into a frame of the library's own.
    FramePtr frame = pictureFrames.get();
    if (!frame) return AVERROR(ENOMEM);
    const int rendered = renderPicture(path, format, frame.get());
    if (rendered < 0) return rendered;
    work.frame = std::move(frame);
    if (videoFrameCounter == 0) {
        // The file's first picture keeps its own time on the output grid, so that the
        // picture starts with the sound; later stamps run on from it.
        firstVideoStamp = std::llround((inputFrameCount - 1) * frameRateRatio);
    }
    work.count = count;
    work.firstPts = firstVideoStamp + videoFrameCounter;
    videoFrameCounter += count;
    return 1;
}

void VideoTrack::endStream(VideoWork& work) { work.endOfStream = encoderReady(); }

int VideoTrack::encode(VideoWork& work, PacketSink& sink) {
    // An encoder that failed once is not fed again: FFmpeg's encoders are not made to go
    // on after a failure (out of memory, say), and the file is lost already.
    if (encoderFailed) {
        work = VideoWork{};
        return 0;
    }
    int error = 0;
    // A repeated picture is the same frame encoded again with the next time stamp.
    for (int i = 0; i < work.count && work.frame && error == 0; ++i) {
        work.frame->pts = work.firstPts + i;
        error = encodeVideoFrame(work.frame.get(), sink);
    }
    if (work.endOfStream && error == 0) error = encodeVideoFrame(nullptr, sink);
    work = VideoWork{};  // the picture's buffer goes back to the pool
    encoderFailed = error < 0;
    return error;
}

// How the registered picture reaches the encoder's frame, with the scaler made ready
// for the registered layout.
VideoTrack::PicturePath VideoTrack::choosePicturePath(AVPixelFormat format) {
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
            AV_PIX_FMT_YUV420P, kScalerFlags, nullptr, nullptr, nullptr));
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
    if (format == AV_PIX_FMT_YUV444P) {
        return chromaConverter ? PicturePath::Converted : PicturePath::None;
    }
    // Copied row by row, which completes short chroma rows: FFmpeg's own picture copy
    // aborts the process on chroma rows shorter than the chroma width.
    return PicturePath::Copied;
}

// Brings the registered picture into the encoder's frame (output size, 4:2:0): 0, or a
// negative error when the scaler failed.
int VideoTrack::renderPicture(PicturePath path, AVPixelFormat format, AVFrame* target) {
    if (path == PicturePath::Copied) {
        copyPicture(target->data, target->linesize);
        return 0;
    }
    if (path == PicturePath::None) return AVERROR(EINVAL);
    const bool scaled = path == PicturePath::Scaled;
    const uint8_t* source[4] = {inputPicture.data[0], inputPicture.data[1], inputPicture.data[2]};
    int strides[4] = {inputPicture.linesize[0], inputPicture.linesize[1], inputPicture.linesize[2]};
    // The bytes of each plane's last row: the host's last row may end at its width.
    const int chromaWidth = format == AV_PIX_FMT_YUV420P ? (inputWidth + 1) / 2 : inputWidth;
    int lastRowBytes[3] = {std::min(std::abs(strides[0]), inputWidth),
                           std::min(std::abs(strides[1]), chromaWidth),
                           std::min(std::abs(strides[2]), chromaWidth)};
    if (scaled && chromaRowsShort(inputPicture, format, inputWidth)) {
        // Short chroma rows are completed in a picture of the library's own first.
        copyPicture(convertedPicture.data, convertedPicture.linesize);
        for (int i = 0; i < 3; ++i) {
            source[i] = convertedPicture.data[i];
            strides[i] = convertedPicture.linesize[i];
            lastRowBytes[i] = strides[i];
        }
    }
    const int top = scaled ? cropTop : 0, left = scaled ? cropLeft : 0;
    const int width = inputWidth - (scaled ? cropLeft + cropRight : 0);
    const int height = inputHeight - (scaled ? cropTop + cropBottom : 0);
    const int guarded = keepReadsInside(source, strides, lastRowBytes, format, width, height, top, left);
    if (guarded < 0) return guarded;
    const int rows = sws_scale(scaled ? frameScaler.get() : chromaConverter.get(), source, strides, 0,
                               height, target->data, target->linesize);
    // The scaler gives the rows it wrote: none means no picture.
    return rows > 0 ? 0 : rows < 0 ? rows : AVERROR(EINVAL);
}

// Points planes at the area the scaler reads (width x height from the bands top, left;
// 4:2:0 chroma bands halved). A plane whose rows the scaler would read past its end
// (scalerReach) is copied into edgeRows, with room after every row, and read there; the
// others are read where they are. 0, or a negative error when edgeRows cannot be made.
int VideoTrack::keepReadsInside(const uint8_t* planes[4], int strides[4],
                                const int lastRowBytes[3], AVPixelFormat format, int width,
                                int height, int top, int left) {
    const int shift = format == AV_PIX_FMT_YUV420P ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        const int s = i == 0 ? 0 : shift;
        const int planeRows = i == 0 ? inputHeight : -((-inputHeight) >> s);
        const int planeTop = top >> s, planeLeft = left >> s;
        const int readWidth = -((-width) >> s), readRows = -((-height) >> s);
        const int dstWidth = i == 0 ? outputWidth : (outputWidth + 1) / 2;
        planes[i] += static_cast<ptrdiff_t>(planeTop) * strides[i] + planeLeft;
        // The bytes from the start of the read row highest in memory to the plane's end.
        const int64_t step = std::abs(int64_t{strides[i]});
        const int64_t rowsAfter = strides[i] >= 0 ? planeRows - planeTop - readRows : planeTop;
        const int64_t readable = rowsAfter * step + lastRowBytes[i] - planeLeft;
        if (scalerReach(readWidth, dstWidth) <= readable) continue;
        if (edgeRows.empty() &&
            edgeRows.allocate(inputWidth + 64, inputHeight, AV_PIX_FMT_YUV444P) < 0) {
            return AVERROR(ENOMEM);
        }
        for (int y = 0; y < readRows; ++y) {
            std::memcpy(edgeRows.data[i] + static_cast<ptrdiff_t>(y) * edgeRows.linesize[i],
                        planes[i] + static_cast<ptrdiff_t>(y) * strides[i],
                        static_cast<size_t>(readWidth));
        }
        planes[i] = edgeRows.data[i];
        strides[i] = edgeRows.linesize[i];
    }
    return 0;
}

// Copies the registered 4:2:0 picture, completing short rows.
void VideoTrack::copyPicture(uint8_t* const* data, const int* linesize) {
    copyRows(data[0], linesize[0], inputPicture.data[0], inputPicture.linesize[0], inputWidth,
             inputHeight);
    const int chromaWidth = (inputWidth + 1) / 2;
    const int chromaHeight = (inputHeight + 1) / 2;
    for (int i = 1; i < 3; ++i) {
        copyRows(data[i], linesize[i], inputPicture.data[i], inputPicture.linesize[i],
                 chromaWidth, chromaHeight);
    }
}

// Sends one frame (null: the end of the stream) and hands on every packet it yields.
// 0, or the encoder's error.
int VideoTrack::encodeVideoFrame(const AVFrame* frame, PacketSink& sink) {
    AVCodecContext* cc = videoCodecContext.get();
    const int sent = avcodec_send_frame(cc, frame);
    if (sent < 0) return sent;
    AVPacket* packet = videoPacketBuffer.get();
    int received;
    while ((received = avcodec_receive_packet(cc, packet)) == 0) {
        // Each picture lasts one frame; FFmpeg 5.1's encoders leave the duration 0 and
        // the track would come out one frame short.
        if (packet->duration == 0) packet->duration = 1;
        packet->time_base = cc->time_base;
        packet->stream_index = videoStreamIndex;
        sink.writePacket(packet);
    }
    return received == AVERROR(EAGAIN) || received == AVERROR_EOF ? 0 : received;
}

}  // namespace mp4w
