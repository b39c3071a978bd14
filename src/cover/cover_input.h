// The demuxer of one named file and of nothing else.
#pragma once

#include <span>
#include <string>

#include "ffmpeg/av_ptr.h"

namespace mp4w::cover {

// Reads the file behind url (a file: URL) through a byte stream opened here, with a
// demuxer chosen from the file's own bytes before its header is read. Only demuxers
// that read nothing but the byte stream they are given are taken (see takesDemuxer);
// a QuickTime/MP4 file whose tracks refer to data in other files is refused, and every
// other open a demuxer asks for is refused too, so a file can never make the cover read
// another one.
class SingleFileInput {
public:
    // 0, or the error when the file cannot be opened, or is not media a demuxer of its
    // own reads (AVERROR(EPERM) for a refused demuxer or references to other files).
    [[nodiscard]] int open(const std::string& url);
    void close();
    AVFormatContext* get() const { return context_.get(); }
    AVFormatContext* operator->() const { return context_.get(); }

private:
    IoContextPtr file_;  // declared first: it outlives the context that reads it
    InputContextPtr context_;
};

// The demuxers a cover is cut through, by their exact names: containers and raw
// streams a video can be, each read from its one byte stream. A demuxer not named here
// (a new one in a later FFmpeg among them) is refused until it is looked at and listed.
std::span<const char* const> singleFileDemuxers();
bool takesDemuxer(const AVInputFormat& format);

// Whether the QuickTime/MP4 file in file (at its start) has a track whose samples are
// in another file, or is a reference movie; true as well when that cannot be told (a
// file that cannot seek, a box that does not fit). Leaves file at its start.
bool refersToOtherFiles(AVIOContext* file);

}  // namespace mp4w::cover
