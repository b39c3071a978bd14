// Whether a fresh encoder may take over from another one in the same stream.
#pragma once

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace mp4w {

// Whether two opened encoders give the same global header: the file's stream description
// holds the first one's, so a fresh encoder that gives another cannot take over.
inline bool sameGlobalHeader(const AVCodecContext& a, const AVCodecContext& b) {
    return a.extradata_size == b.extradata_size &&
           (a.extradata_size <= 0 ||
            std::memcmp(a.extradata, b.extradata, static_cast<size_t>(a.extradata_size)) == 0);
}

}  // namespace mp4w
