// What an encoder accepts, asked the way the FFmpeg at hand offers it: newer releases
// answer through avcodec_get_supported_config and deprecate the AVCodec fields.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace mp4w {

// The encoder's preferred sample format, or `fallback` when it names none.
inline AVSampleFormat preferredSampleFormat(const AVCodec* codec, AVSampleFormat fallback) {
    if (codec == nullptr) return fallback;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* formats = nullptr;
    int count = 0;
    if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats,
                                     &count) < 0 ||
        formats == nullptr || count <= 0)
        return fallback;
    return static_cast<const AVSampleFormat*>(formats)[0];
#else
    return codec->sample_fmts != nullptr ? codec->sample_fmts[0] : fallback;
#endif
}

}  // namespace mp4w
