#include "cover/cover_input.h"

#include <cstring>

namespace mp4w::cover {
namespace {

// Demuxers whose whole input is a list of other files, opened through contexts of their
// own that do not ask this one: nothing would stop them.
constexpr const char* kListDemuxers[] = {"concat"};

bool readsOtherFiles(const AVInputFormat& format) {
    for (const char* name : kListDemuxers) {
        if (std::strcmp(format.name, name) == 0) return true;
    }
    return false;
}

// Every file a demuxer asks for beyond the one opened here.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

}  // namespace

void SingleFileInput::close() {
    context_.reset();
    file_.reset();
}

bool SingleFileInput::open(const std::string& url) {
    close();
    AVDictionary* rawOptions = nullptr;
    if (av_dict_set(&rawOptions, "protocol_whitelist", "file", 0) < 0) {
        av_dict_free(&rawOptions);
        return false;
    }
    DictionaryPtr options(rawOptions);
    AVIOContext* rawFile = nullptr;
    rawOptions = options.release();
    const int opened = avio_open2(&rawFile, url.c_str(), AVIO_FLAG_READ, nullptr, &rawOptions);
    options.reset(rawOptions);
    if (opened < 0) return false;
    file_.reset(rawFile);

    const AVInputFormat* format = nullptr;
    if (av_probe_input_buffer2(file_.get(), &format, url.c_str(), nullptr, 0, 0) < 0 ||
        format == nullptr || readsOtherFiles(*format)) {
        return false;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return false;
    // The context reads file_ and leaves it open when it is closed (custom I/O).
    raw->pb = file_.get();
    raw->io_open = refuseNestedOpen;
    raw->protocol_whitelist = av_strdup("file");
    if (raw->protocol_whitelist == nullptr) {
        avformat_free_context(raw);
        return false;
    }
    // On failure avformat_open_input frees the context itself.
    if (avformat_open_input(&raw, url.c_str(), format, nullptr) < 0) return false;
    context_.reset(raw);
    return true;
}

}  // namespace mp4w::cover
