/*
 * Loads libavfilter at run time instead of linking it, and hands out its functions as a table of
 * pointers. The first request from either accessor opens the library, looks up each symbol and
 * checks the major version; the outcome, success or failure, is kept for the rest of the process.
 * One accessor turns a failure into a CliError that carries the reason, the other into a null
 * pointer.
 */
#include "source/filter_library.h"

#include <dlfcn.h>

#include <mutex>

extern "C" {
#include <libavfilter/version.h>
#include <libavutil/avutil.h>
}

#include "common/cli_error.h"

namespace cli {
namespace {

// Two steps because # does not expand its argument: MP4W_STR expands the version macro first, so a
// major of 10 gives "libavfilter.so.10" and not the macro's name.
#define MP4W_STR2(x) #x
#define MP4W_STR(x) MP4W_STR2(x)
// Only the exact release the program was built against; the dynamic linker's own search
// finds it, as it finds the libraries the program links.
constexpr const char kSoname[] = "libavfilter.so." MP4W_STR(LIBAVFILTER_VERSION_MAJOR);

struct Loaded {
    FilterLibrary functions;
    std::string failure;  // empty: loaded
};

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

Loaded load() {
    Loaded loaded;
    // The handle is never closed: graphs may be freed until the process ends.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        loaded.failure = why != nullptr ? why : "not found";
        return loaded;
    }
    FilterLibrary& f = loaded.functions;
    const char* missing = nullptr;
// After the first symbol that is not found the remaining lookups are skipped, so missing names
// that one.
#define MP4W_RESOLVE(field, symbol) \
    if (missing == nullptr && !resolve(handle, #symbol, f.field)) missing = #symbol
    MP4W_RESOLVE(version, avfilter_version);
    MP4W_RESOLVE(getByName, avfilter_get_by_name);
    MP4W_RESOLVE(graphAlloc, avfilter_graph_alloc);
    MP4W_RESOLVE(graphFree, avfilter_graph_free);
    MP4W_RESOLVE(graphCreateFilter, avfilter_graph_create_filter);
    MP4W_RESOLVE(graphParse, avfilter_graph_parse_ptr);
    MP4W_RESOLVE(graphConfig, avfilter_graph_config);
    MP4W_RESOLVE(inoutAlloc, avfilter_inout_alloc);
    MP4W_RESOLVE(inoutFree, avfilter_inout_free);
    MP4W_RESOLVE(sourceAddFrame, av_buffersrc_add_frame);
    MP4W_RESOLVE(sourceAddFrameFlags, av_buffersrc_add_frame_flags);
    MP4W_RESOLVE(sinkGetFrame, av_buffersink_get_frame);
    MP4W_RESOLVE(sinkWidth, av_buffersink_get_w);
    MP4W_RESOLVE(sinkHeight, av_buffersink_get_h);
    MP4W_RESOLVE(sinkTimeBase, av_buffersink_get_time_base);
#undef MP4W_RESOLVE
    if (missing != nullptr) {
        // This test comes first because version() may be called only once every symbol has
        // resolved.
        loaded.failure = std::string("it has no ") + missing;
    } else if (AV_VERSION_MAJOR(f.version()) != LIBAVFILTER_VERSION_MAJOR) {
        loaded.failure = "it is release " + std::to_string(AV_VERSION_MAJOR(f.version())) + ", not " +
                         std::to_string(LIBAVFILTER_VERSION_MAJOR);
    }
    // A failed load leaves no half-filled table behind.
    if (!loaded.failure.empty()) loaded.functions = FilterLibrary{};
    return loaded;
}

std::once_flag loadOnce;
const Loaded* loadedOnce = nullptr;

const Loaded& loadedLibrary() {
    // Never deleted, so references and pointers into it stay valid even while static objects are
    // destroyed. A failed load is not tried again.
    std::call_once(loadOnce, [] { loadedOnce = new Loaded(load()); });
    return *loadedOnce;
}

}  // namespace

const char* filterLibraryName() { return kSoname; }

const FilterLibrary& filterLibrary(const std::string& what) {
    const Loaded& loaded = loadedLibrary();
    if (!loaded.failure.empty())
        throw CliError(ExitCode::Input, what + " need " + kSoname +
                                            " to be turned, deinterlaced, cropped or converted, and it cannot be loaded (" +
                                            loaded.failure + ")");
    return loaded.functions;
}

// Also loads the library on first use, but reports failure as null for callers that can do without
// it.
const FilterLibrary* loadedFilterLibrary() {
    const Loaded& loaded = loadedLibrary();
    return loaded.failure.empty() ? &loaded.functions : nullptr;
}

}  // namespace cli
