// libavfilter, which only rotation, deinterlacing, cropping and pixel-format conversion
// need: the program does not link it, so that a plain source or a cover starts without
// loading it and the many libraries it pulls in. It is loaded the first time a picture
// needs a filter graph, by the exact soname of the release the program was built
// against, and its functions are resolved here only.
#pragma once

#include <cstdint>  // before FFmpeg's headers, which C++ needs for UINT64_C
#include <memory>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace cli {

struct FilterLibrary {
    decltype(&avfilter_version) version = nullptr;
    decltype(&avfilter_get_by_name) getByName = nullptr;
    decltype(&avfilter_graph_alloc) graphAlloc = nullptr;
    decltype(&avfilter_graph_free) graphFree = nullptr;
    decltype(&avfilter_graph_create_filter) graphCreateFilter = nullptr;
    decltype(&avfilter_graph_parse_ptr) graphParse = nullptr;
    decltype(&avfilter_graph_config) graphConfig = nullptr;
    decltype(&avfilter_inout_alloc) inoutAlloc = nullptr;
    decltype(&avfilter_inout_free) inoutFree = nullptr;
    decltype(&av_buffersrc_add_frame) sourceAddFrame = nullptr;
    decltype(&av_buffersrc_add_frame_flags) sourceAddFrameFlags = nullptr;
    decltype(&av_buffersink_get_frame) sinkGetFrame = nullptr;
    decltype(&av_buffersink_get_w) sinkWidth = nullptr;
    decltype(&av_buffersink_get_h) sinkHeight = nullptr;
    decltype(&av_buffersink_get_time_base) sinkTimeBase = nullptr;
};

// The soname loaded, e.g. "libavfilter.so.8".
const char* filterLibraryName();

// The loaded library; the first call loads it (once per process, from any thread).
// Throws CliError(Input) naming the library when it cannot be loaded or lacks a
// function; `what` begins the message ("the pictures of 'x' need ...").
const FilterLibrary& filterLibrary(const std::string& what);

// The library when it is already loaded, else null; for freeing what it made.
const FilterLibrary* loadedFilterLibrary();

// The owners of what the library makes. A graph exists only once the library is
// loaded, so its deleters find it loaded.
struct FilterGraphDeleter {
    void operator()(AVFilterGraph* p) const { loadedFilterLibrary()->graphFree(&p); }
};
struct FilterInOutDeleter {
    void operator()(AVFilterInOut* p) const { loadedFilterLibrary()->inoutFree(&p); }
};
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutDeleter>;

}  // namespace cli
