// The demuxer of one named file and of nothing else.
#pragma once

#include <string>

#include "common/av_ptr.h"

namespace mp4w::cover {

// Reads the file behind url (a file: URL) through a byte stream opened here. Every
// other file the demuxer would open by itself (playlist entries, segments, references,
// an image sequence's other pictures) is refused, and demuxers that open files without
// asking are not used at all, so a file can never make the cover read another one.
class SingleFileInput {
public:
    // False when the file cannot be opened, or is not media a demuxer of its own reads.
    bool open(const std::string& url);
    void close();
    AVFormatContext* get() const { return context_.get(); }
    AVFormatContext* operator->() const { return context_.get(); }

private:
    IoContextPtr file_;  // declared first: it outlives the context that reads it
    InputContextPtr context_;
};

}  // namespace mp4w::cover
