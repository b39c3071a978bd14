// Where the pictures and sound of an encode come from: a media file or the demo's
// test pattern. Pictures come in the layout the library takes, each with the audio
// that plays until the next picture.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

namespace cli {

struct SourceInfo {
    int width = 0;
    int height = 0;
    int chroma = 0;              // MP4_CHROMA_420 or MP4_CHROMA_444
    AVRational frameRate{0, 1};  // pictures per second as the source delivers them
    int sampleRate = 0;          // 0 when the source has no sound
    double durationSeconds = 0;  // 0 when unknown
};

struct SourcePicture {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    int lineSize = 0;
    double seconds = 0;  // from the first picture
    // 16-bit interleaved stereo at info().sampleRate; valid until the next call.
    const int16_t* samples = nullptr;
    int sampleFrames = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual const SourceInfo& info() const = 0;
    // The next picture and its sound; false after the last one.
    virtual bool next(SourcePicture& picture) = 0;
};

}  // namespace cli
