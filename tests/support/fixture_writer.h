// Small video files made with FFmpeg's own encoders and muxers, whose pictures tell
// which frame they are: frame n is a flat luma level fixtureLuma(n) beside a black bar
// over a quarter of the width, with chroma split at half height (top blue-ish, bottom
// red-ish), so position, stretch, range and chroma layout can all be read back.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

struct AVFormatContext;
struct AVStream;

namespace testing_support {

// Limited-range luma of frame n; distinct for the first 54 frames.
int fixtureLuma(int frame);
// The frame whose level a full-range luma sample shows (inverse of fixtureLuma).
int fixtureFrameFromFullRange(double luma);
// What limited-range levels become at full range.
double toFullRangeLuma(double limited);
double toFullRangeChroma(double limited);

inline constexpr int kFixtureBarLuma = 16;
inline constexpr int kFixtureTopU = 96, kFixtureTopV = 160;
inline constexpr int kFixtureBottomU = 160, kFixtureBottomV = 96;

struct FixtureVideo {
    std::vector<std::string> encoders{"mpeg4"};  // the first one libavcodec has is used
    int width = 192;
    int height = 144;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    bool fullRange = false;
    int gop = 10;
    int bFrames = 0;
    bool barOnRight = false;              // tells a second video stream apart
    std::vector<int> forcedSeekPoints;    // predicted frames flagged as key frames anyway
};

enum class FixtureAudio { None, First, Last };

struct FixtureRecipe {
    std::string container = "mp4";  // muxer short name
    int fps = 10;
    int frames = 50;
    FixtureAudio audio = FixtureAudio::None;
    std::vector<FixtureVideo> video{FixtureVideo{}};
    // Frames from this one on (-1: none) are written as zero-length packets, which is
    // how Theora says "the picture before, unchanged".
    int unchangedFrom = -1;
};

// Writes the file. Returns "" on success, else what went wrong.
std::string writeFixture(const std::string& path, const FixtureRecipe& recipe);

// A stream of uncompressed 16-bit stereo sound at sampleRate, its time base one sample
// frame, added to a file a test writes packet by packet; nullptr when it cannot be.
AVStream* addStereoPcmStream(AVFormatContext* file, int sampleRate);

// What a decoder hands out after seeking the first video stream to seconds (backward, to
// the seek point at or before it): each picture's type, and whether it came out only when
// the decoder was drained at the end of the input.
struct SeekedPicture {
    AVPictureType type = AV_PICTURE_TYPE_NONE;
    bool fromDrain = false;
    double mainLuma = 0;  // mean 8-bit luma right of the bar, as decoded (limited range)
};
std::vector<SeekedPicture> picturesAfterSeek(const std::string& path, int seconds,
                                             int maxPictures);

}  // namespace testing_support
