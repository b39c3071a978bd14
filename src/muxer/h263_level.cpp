/*
 * Patches a single byte of an already written file. The file is read back through a second,
 * read-only handle, while the change goes out through the muxer's still open stream. The search
 * first walks the top-level boxes to the movie box, then scans only that box for the exact default
 * record, so equal bytes in the media data are not touched.
 */
#include "muxer/h263_level.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mp4w {
namespace {

// The box exactly as the muxer writes it: size 15, vendor "FFMP", version 0, level 10,
// profile 0.
constexpr uint8_t kMuxersBox[] = {0, 0, 0, 15, 'd', '2', '6', '3', 'F', 'F', 'M', 'P', 0, 10, 0};
// Size, type and vendor take 4 bytes each and the version 1, so the level, the 10 above, is at
// index 13.
constexpr int64_t kLevelOffset = 13;

// Where the top-level movie box starts and how long it is; false when there is none.
bool findMovieBox(AVIOContext* in, int64_t& start, int64_t& size) {
    const int64_t end = avio_size(in);
    for (int64_t position = 0; end > 0 && position + 8 <= end;) {
        if (avio_seek(in, position, SEEK_SET) < 0) return false;
        int64_t boxSize = avio_rb32(in);
        const uint32_t type = avio_rb32(in);
        int64_t header = 8;
        if (boxSize == 1) {
            boxSize = static_cast<int64_t>(avio_rb64(in));
            header = 16;
        } else if (boxSize == 0) {
            boxSize = end - position;
        }
        // The lower bound keeps position moving forward and refuses a 64-bit size that turned
        // negative; comparing with the bytes left avoids an overflowing sum.
        if (in->error < 0 || boxSize < header || boxSize > end - position) return false;
        if (type == MKBETAG('m', 'o', 'o', 'v')) {
            start = position;
            size = boxSize;
            return true;
        }
        position += boxSize;
    }
    return false;
}

// The file position of the muxer's d263 box inside the movie box, or -1.
int64_t findBox(AVIOContext* in, int64_t start, int64_t size) {
    constexpr int kChunk = 65536;
    // A box starting on a chunk's last byte, 65535, ends at 65549, still inside the 65550 bytes
    // read.
    constexpr int kOverlap = sizeof(kMuxersBox) - 1;
    std::vector<uint8_t> chunk(kChunk + kOverlap);
    for (int64_t offset = 0; offset < size; offset += kChunk) {
        const int wanted = static_cast<int>(std::min<int64_t>(kChunk + kOverlap, size - offset));
        if (avio_seek(in, start + offset, SEEK_SET) < 0) return -1;
        const int got = avio_read(in, chunk.data(), wanted);
        if (got <= 0) return -1;
        const auto found = std::search(chunk.begin(), chunk.begin() + got, std::begin(kMuxersBox),
                                       std::end(kMuxersBox));
        if (found != chunk.begin() + got) return start + offset + (found - chunk.begin());
    }
    return -1;
}

}  // namespace

int signalH263Level(AVFormatContext* formatContext, const std::string& url, int level) {
    AVIOContext* out = formatContext->pb;
    if (out == nullptr || level == kMuxersBox[kLevelOffset]) return 0;
    // The trailer may still sit in the write buffer, where the second handle could not see it.
    avio_flush(out);
    if (out->error < 0) return out->error;

    AVDictionary* rawOptions = nullptr;
    if (av_dict_set(&rawOptions, "protocol_whitelist", "file", 0) < 0) return AVERROR(ENOMEM);
    DictionaryPtr options(rawOptions);
    AVIOContext* rawIn = nullptr;
    // avio_open2 may replace the dictionary, so ownership is given up for the call and whatever
    // remains is taken back.
    rawOptions = options.release();
    const int opened = avio_open2(&rawIn, url.c_str(), AVIO_FLAG_READ, nullptr, &rawOptions);
    options.reset(rawOptions);
    if (opened < 0) return opened;
    IoContextPtr in(rawIn);

    int64_t start = 0;
    int64_t size = 0;
    if (!findMovieBox(in.get(), start, size)) return 0;
    const int64_t box = findBox(in.get(), start, size);
    if (box < 0) return 0;
    if (avio_seek(out, box + kLevelOffset, SEEK_SET) < 0) return AVERROR(EIO);
    avio_w8(out, level);
    // Pushes the byte out now, so that a failed write shows in the returned error.
    avio_flush(out);
    return out->error;
}

}  // namespace mp4w
