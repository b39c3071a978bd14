// Where the pictures and sound of an encode come from: a media file or the demo's
// test pattern. Pictures come in source order, each with the stretch of time it is
// shown; the sound is a separate run of samples on the same time line, so that the
// encode can pick pictures by time for any frame rate the source has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

namespace cli {

enum class Deinterlace { Auto, On, Off };

// Bands in pixels: cut off (crop) or added in black (pad).
struct Bands {
    int top = 0, bottom = 0, left = 0, right = 0;
    bool any() const { return top != 0 || bottom != 0 || left != 0 || right != 0; }
};

struct SourceInfo {
    // The picture as it is to be shown: after the rotation the file asks for.
    int width = 0;
    int height = 0;
    AVRational sampleAspect{1, 1};  // shape of one pixel of that picture
    int chroma = 0;                 // MP4_CHROMA_420 or MP4_CHROMA_444
    AVRational frameRate{0, 1};     // the source's nominal rate
    bool still = false;             // one picture only: its rate says nothing
    int sampleRate = 0;             // 0 when the source has no sound
    double durationSeconds = 0;     // 0 when unknown
    std::string title;              // the file's own title; empty when it has none
};

// What the encode asks of the pictures and the sound before they reach the library.
struct PictureSize {
    int width = 0, height = 0;
};

struct SourceSetup {
    Bands crop;            // cut off the shown picture first
    PictureSize scale;     // then scaled to this size (0: kept as it is)
    Bands pad;             // then black bands around it
    Deinterlace deinterlace = Deinterlace::Auto;
    int sampleRate = 0;    // sound handed out at this rate; 0: no sound wanted
    // The file shows the picture at most half the source's size each way, so the
    // decoder may skip work that the downscale averages away.
    bool fastDecode = false;
};

struct PicturePlanes {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    int lineSize = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual const SourceInfo& info() const = 0;
    // Called once, first. Returns the size of the pictures that planes() hands out;
    // throws CliError(Input) when the source has no picture at all.
    virtual PictureSize prepare(const SourceSetup& setup) = 0;
    // Moves to the picture shown at `seconds` on the time line: the last one that
    // starts by then (before the first one starts, the first one). Calls come with
    // growing times. True when that is another picture than the one shown before.
    virtual bool showPictureAt(double seconds) = 0;
    // When the last picture stops being shown; infinity while more may follow.
    virtual double picturesEndSeconds() const = 0;
    // The pixels of the picture shown, in the layout the library takes; valid until
    // the next call of showPictureAt.
    virtual PicturePlanes planes() = 0;
    // Up to `frames` sample frames of 16-bit interleaved stereo at the rate
    // SourceSetup asked for, continuing where the last call ended (sample 0 plays at
    // time 0 of the time line). Fewer only when the sound has ended.
    virtual int readSound(int16_t* out, int frames) = 0;
    // Where on the time line the source first failed to read or decode, if it did.
    virtual std::optional<double> damageSeconds() const { return std::nullopt; }
};

}  // namespace cli
