// Reads titles back from the boxes FFmpeg's demuxer does not read: the PSP muxer keeps the
// title in the MTDT box inside the USMT uuid box, as UTF-16BE entries; the 3GP muxer in a
// 'titl' box, as UTF-8. A host-side check needs them too, so this is header-only and uses
// nothing but the C++ library.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace title_boxes {

struct Metadata {
    int declaredEntries = 0;  // the count at the head of MTDT
    int entries = 0;          // the entries actually in it
    std::optional<std::string> title;  // entry type 1, in UTF-8
};

inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

inline void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Parses the MTDT box whose header starts at boxStart; empty when malformed.
inline std::optional<Metadata> parseBox(const std::vector<uint8_t>& b, size_t boxStart,
                                        uint32_t* firstType) {
    const size_t at = boxStart + 4;
    const size_t boxEnd = boxStart + be32(b, boxStart);
    if (boxEnd > b.size() || boxEnd < at + 6) return std::nullopt;
    Metadata m;
    m.declaredEntries = be16(b, at + 4);
    size_t entry = at + 6;
    *firstType = 0;
    while (entry + 10 <= boxEnd) {
        const size_t size = be16(b, entry);
        if (size < 10 || entry + size > boxEnd) return std::nullopt;
        const uint32_t type = be32(b, entry + 2);
        if (m.entries++ == 0) *firstType = type;
        if (type == 1) {
            std::string text;
            for (size_t c = entry + 10; c + 2 <= entry + size; c += 2) {
                const uint16_t unit = be16(b, c);
                if (unit == 0) break;
                appendUtf8(text, unit);
            }
            m.title = text;
        }
        entry += size;
    }
    if (entry != boxEnd) return std::nullopt;
    return m;
}

// The file's own MTDT box (the tracks have theirs too): the one the muxer opens with an
// entry of type 0x0B. Empty when there is none or it is malformed.
inline std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::optional<Metadata> pspMetadata(const std::string& path) {
    const std::vector<uint8_t> b = bytesOf(path);
    for (size_t at = 4; at + 10 <= b.size(); ++at) {
        if (b[at] != 'M' || b[at + 1] != 'T' || b[at + 2] != 'D' || b[at + 3] != 'T') continue;
        uint32_t firstType = 0;
        const auto m = parseBox(b, at - 4, &firstType);
        if (firstType == 0x0B) return m;
    }
    return std::nullopt;
}

// The text of the first 'titl' box (version, flags, language, then UTF-8 up to a NUL).
inline std::optional<std::string> threeGppTitle(const std::string& path) {
    const std::vector<uint8_t> b = bytesOf(path);
    for (size_t at = 4; at + 4 <= b.size(); ++at) {
        if (b[at] != 't' || b[at + 1] != 'i' || b[at + 2] != 't' || b[at + 3] != 'l') continue;
        const size_t end = at - 4 + be32(b, at - 4);
        if (end > b.size() || end < at + 10) continue;
        std::string text;
        for (size_t c = at + 10; c < end && b[c] != 0; ++c) text += static_cast<char>(b[c]);
        return text;
    }
    return std::nullopt;
}

}  // namespace title_boxes
