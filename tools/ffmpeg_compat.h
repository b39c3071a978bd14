// The library's answers to FFmpeg's moved fields and calls, and the program's own: what an
// encoder accepts, which newer releases answer through avcodec_get_supported_config.
#pragma once

#include <vector>

#include "common/ffmpeg_compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace cli {

using mp4w::frameDuration;
using mp4w::isInterlacedFrame;
using mp4w::isKeyFrame;
using mp4w::newStreamSideData;
using mp4w::streamSideData;

// The sample rates the encoder names, in its order; empty when it names none.
inline std::vector<int> supportedSampleRates(const AVCodec* codec) {
    std::vector<int> rates;
    if (codec == nullptr) return rates;
    const int* list = nullptr;
    int count = -1;  // the old list ends with a 0 instead
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* config = nullptr;
    if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &config, &count) < 0)
        return rates;
    list = static_cast<const int*>(config);
#else
    list = codec->supported_samplerates;
#endif
    for (int i = 0; list != nullptr && (count < 0 ? list[i] != 0 : i < count); ++i) rates.push_back(list[i]);
    return rates;
}

}  // namespace cli
