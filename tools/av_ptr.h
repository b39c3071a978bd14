// The library's owning pointers for FFmpeg objects, and the program's own for the
// filter graphs that only the program uses; nothing else frees them by hand. A graph
// exists only once libavfilter is loaded, so its deleters find the library loaded.
#pragma once

#include "ffmpeg/av_ptr.h"

#include "filter_library.h"

namespace cli {

using mp4w::CodecContextPtr;
using mp4w::FramePtr;
using mp4w::InputContextPtr;
using mp4w::MuxingContextPtr;
using mp4w::PacketPtr;
using mp4w::ResamplerPtr;
using mp4w::ScalerPtr;
using AvBytesPtr = mp4w::AvMemPtr<uint8_t>;

struct FilterGraphDeleter {
    void operator()(AVFilterGraph* p) const { loadedFilterLibrary()->graphFree(&p); }
};
struct FilterInOutDeleter {
    void operator()(AVFilterInOut* p) const { loadedFilterLibrary()->inoutFree(&p); }
};
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutDeleter>;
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
