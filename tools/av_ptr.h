// The library's owning pointers for FFmpeg objects; the header is self-contained,
// so the program still links nothing but the public library.
#pragma once

#include "context/av_ptr.h"

namespace cli {

using mp4w::CodecContextPtr;
using mp4w::FramePtr;
using mp4w::InputContextPtr;
using mp4w::OutputContextPtr;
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

}  // namespace cli
