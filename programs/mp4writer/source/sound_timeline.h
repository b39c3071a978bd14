// The sound on its way out: converted to 16-bit stereo at the rate asked for, then
// laid on the time line with the silences between, and read back in order. Every
// count here is in sample frames (one left and one right sample).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/ffmpeg_helpers.h"

namespace cli {

class SoundTimeline {
public:
    // Sample frames on the time line so far, silence included.
    int64_t placed() const { return placed_; }
    // Silence is only noted where it goes, so that a long pause costs no memory.
    void addSilence(int64_t frames);
    // Room for up to `frames` sample frames after the last; commit says how many went in.
    int16_t* reserve(int frames);
    void commit(int frames);
    // Up to `frames` of what is there, sound and silence, continuing where the last
    // call ended; fewer when more must be placed first.
    int take(int16_t* out, int frames);
    // Drops what was taken once it is most of what is held.
    void compact();

private:
    struct Silence {
        int64_t at;      // before this sample frame of the whole run
        int64_t frames;
    };
    int64_t held() const { return static_cast<int64_t>(sound_.size() / 2); }

    std::vector<int16_t> sound_;  // interleaved stereo, silences left out
    size_t reserved_ = 0;         // samples of sound_ before the room reserve made
    int64_t read_ = 0;            // sample frames of sound_ already taken
    int64_t base_ = 0;            // sample frames taken and dropped from sound_ before
    std::deque<Silence> silences_;
    int64_t placed_ = 0;
};

// Converts decoded sound of any layout, rate and format into the time line's. Sound
// whose layout or rate changes midway (a broadcast going from stereo to 5.1) gets a
// converter for the new one; the old one hands out what it holds first.
class SoundConverter {
public:
    explicit operator bool() const { return bool(resampler_); }
    // Whether frame's sound is what the converter was made for.
    bool takes(const AVFrame& frame) const;
    // A converter for frame's sound to stereo at rate; false when FFmpeg has none.
    bool start(const AVFrame& frame, int rate);
    void stop() { resampler_.reset(); }
    // Converts `frames` sample frames of data (null: what the converter still holds)
    // onto the end of the time line.
    void convert(const uint8_t* const* data, int frames, SoundTimeline& into);

private:
    ResamplerPtr resampler_;
    int format_ = -1, rate_ = 0, channels_ = 0;  // what it converts from
    uint64_t mask_ = 0;
};

}  // namespace cli
