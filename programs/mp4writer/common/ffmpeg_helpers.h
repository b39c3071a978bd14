// The library's FFmpeg helpers, which the program shares: its owning pointers and its
// answers to FFmpeg's moved fields and calls, under the program's names, and the
// program's own owners of what only it makes; nothing else frees them by hand.
#pragma once

#include "av_ptr.h"
#include "ffmpeg_compat.h"

namespace cli {

using mp4w::CodecContextPtr;
using mp4w::FramePtr;
using mp4w::InputContextPtr;
using mp4w::MuxingContextPtr;
using mp4w::PacketPtr;
using mp4w::ResamplerPtr;
using mp4w::ScalerPtr;
using AvBytesPtr = mp4w::AvMemPtr<uint8_t>;

// A byte stream into memory (avio_open_dyn_buf): closing it also frees its bytes.
struct DynamicBufferDeleter {
    void operator()(AVIOContext* io) const {
        uint8_t* bytes = nullptr;
        avio_close_dyn_buf(io, &bytes);
        av_free(bytes);
    }
};
using DynamicBufferPtr = std::unique_ptr<AVIOContext, DynamicBufferDeleter>;

using mp4w::frameDuration;
using mp4w::isInterlacedFrame;
using mp4w::isKeyFrame;
using mp4w::newStreamSideData;
using mp4w::streamSideData;
using mp4w::supportedSampleRates;

}  // namespace cli
