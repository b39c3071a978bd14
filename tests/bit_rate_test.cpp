// The two device profiles keep their players' bit rate on every stretch of the file:
// the video track's average within 5% of the rate asked for and no second above 1.5x
// it, on pictures that defeat an encoder given only an average to aim at.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::TempDir;

namespace {

enum class Pictures {
    Noise,          // a moving pattern under strong noise that changes every picture
    CutEverySecond  // another picture every second, each under lighter noise
};

struct RateCase {
    const char* name;
    int profile;
    int codec;
    int outputWidth, outputHeight;
    int rateNum, rateDen;  // output frames per second = rateNum / rateDen
    int bitRate;
    Pictures pictures;
    int seconds;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// Picture n of the source, 30 pictures a second.
void fillPicture(HostPicture& picture, int width, int height, Pictures kind, int n, std::mt19937& noise) {
    const int scene = kind == Pictures::CutEverySecond ? n / 30 : 0;
    const int amplitude = kind == Pictures::Noise ? 40 : 12;
    std::uniform_int_distribution<int> grain(-amplitude, amplitude);
    // Each scene its own stripes and slant; the stripes drift a little each picture.
    const int period = 6 + 5 * (scene % 7);
    const int slant = scene % 3;
    picture.fill(
        [&](int x, int y) {
            const int phase = (x + slant * y + 2 * n) % (2 * period);
            const int base = phase < period ? 60 + 3 * scene % 100 : 170 - 2 * scene % 60;
            const int ring = ((x - width / 2) * (x - width / 2) + (y - height / 2) * (y - height / 2)) / (400 + 90 * scene % 600);
            return static_cast<uint8_t>(std::clamp(base + (ring % 2) * 30 + grain(noise), 16, 235));
        },
        static_cast<uint8_t>(90 + 17 * scene % 80), static_cast<uint8_t>(170 - 13 * scene % 80));
}

std::string writeCase(const TempDir& dir, const RateCase& c) {
    const std::string path = dir.file(std::string(c.name) + (c.profile == MP4_OUTPUT_PSP ? ".mp4" : ".3gp"));
    const int inputWidth = 352, inputHeight = 288;
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, c.profile, inputWidth, inputHeight,
                                                   c.outputWidth, c.outputHeight);
    EXPECT_EQ(MP4AddVideoStream(ctx, c.codec, c.bitRate, c.rateNum, c.rateDen), 0);
    // The PSP's container takes no file without sound.
    const bool aac = c.profile == MP4_OUTPUT_PSP;
    EXPECT_EQ(MP4AddAudioStream(ctx, aac ? MP4_CODEC_AAC : MP4_CODEC_AMRNB, 44100, aac ? 96000 : 12200, 2), 0);
    EXPECT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), 0);
    MP4SetInputFPS(ctx, 30, 1);
    EXPECT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(inputWidth, inputHeight, MP4_CHROMA_420);
    std::mt19937 noise(7);
    testing_support::ToneSource tone(44100, 440);
    for (int n = 0; n < 30 * c.seconds; ++n) {
        fillPicture(picture, inputWidth, inputHeight, c.pictures, n, noise);
        const auto sound = tone.next(1470);
        EXPECT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420), 1);
        EXPECT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)), 1);
    }
    CloseMP4OutputContext(ctx);
    return path;
}

struct TrackRate {
    double averageBits = 0;    // per second, over the track's whole length
    double busiestSecond = 0;  // bits in the fullest second, starting at any picture
};

TrackRate videoRate(const std::string& path) {
    const auto info = testing_support::readMedia(path);
    EXPECT_TRUE(info.opened);
    const int stream = info.firstStreamOf(AVMEDIA_TYPE_VIDEO);
    if (stream < 0) return {};
    const double unit = av_q2d(info.streams[static_cast<size_t>(stream)].timeBase);
    auto packets = info.packetsOf(stream);
    std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.pts < b.pts; });
    if (packets.empty()) return {};
    TrackRate rate;
    double bits = 0;
    for (const auto& p : packets) bits += 8.0 * p.size;
    const double seconds = (packets.back().pts + packets.back().duration - packets.front().pts) * unit;
    rate.averageBits = bits / seconds;
    double window = 0;
    size_t end = 0;
    for (size_t start = 0; start < packets.size(); ++start) {
        while (end < packets.size() && (packets[end].pts - packets[start].pts) * unit < 1.0 - 1e-9) {
            window += 8.0 * packets[end++].size;
        }
        rate.busiestSecond = std::max(rate.busiestSecond, window);
        window -= 8.0 * packets[start].size;
    }
    return rate;
}

class DeviceBitRate : public testing::TestWithParam<RateCase> {};

TEST_P(DeviceBitRate, AverageAndEverySecondStayWithinTheProfilesRate) {
    TempDir dir;
    const RateCase& c = GetParam();
    const TrackRate rate = videoRate(writeCase(dir, c));
    EXPECT_LE(rate.averageBits, 1.05 * c.bitRate);
    // Not starved either: the rate is there to be used.
    EXPECT_GE(rate.averageBits, 0.8 * c.bitRate);
    EXPECT_LE(rate.busiestSecond, 1.5 * c.bitRate);
}

constexpr int kPsp = MP4_OUTPUT_PSP, kNarrow = MP4_OUTPUT_NARROWBAND;
constexpr int kMpeg4 = MP4_CODEC_MPEG4, kH263 = MP4_CODEC_H263;

INSTANTIATE_TEST_SUITE_P(
    Profiles, DeviceBitRate,
    testing::Values(RateCase{"psp_noise", kPsp, kMpeg4, 320, 240, 30000, 1001, 768000, Pictures::Noise, 6},
                    RateCase{"psp_cuts", kPsp, kMpeg4, 320, 240, 30000, 1001, 768000, Pictures::CutEverySecond, 6},
                    RateCase{"psp_short", kPsp, kMpeg4, 320, 240, 30000, 1001, 768000, Pictures::Noise, 3},
                    RateCase{"psp_wide", kPsp, kMpeg4, 480, 272, 30000, 1001, 768000, Pictures::CutEverySecond, 3},
                    RateCase{"narrowband_noise", kNarrow, kH263, 176, 144, 15, 1, 128000, Pictures::Noise, 6},
                    RateCase{"narrowband_cuts", kNarrow, kH263, 176, 144, 15, 1, 128000, Pictures::CutEverySecond, 6},
                    RateCase{"narrowband_short", kNarrow, kH263, 176, 144, 15, 1, 128000, Pictures::Noise, 3},
                    RateCase{"narrowband_mpeg4", kNarrow, kMpeg4, 176, 144, 15, 1, 128000, Pictures::CutEverySecond, 3}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// A slow output rate still opens: the buffer holds at least two of its frames.
TEST(DeviceBitRateSlow, OneFrameEveryTwoSecondsStillEncodes) {
    TempDir dir;
    const RateCase c{"psp_slow", kPsp, kMpeg4, 320, 240, 1, 2, 768000, Pictures::Noise, 4};
    const auto info = testing_support::readMedia(writeCase(dir, c));
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.packetsOf(info.firstStreamOf(AVMEDIA_TYPE_VIDEO)).size(), 2u);
}

}  // namespace
