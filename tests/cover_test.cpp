// The cover picture: which picture is taken, how it is stretched and converted, and
// what is left on disk when there is none.
#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mp4writer.h"
#include "support/fixture_writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

double mean(const Picture& p, int plane, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += p.at(plane, x, y);
    return sum / ((x1 - x0) * (y1 - y0));
}

// What a cover shows: the fixture frame its level belongs to, and the levels of the bar
// (the left quarter of the source) and of the two chroma halves.
struct CoverReading {
    int frame = -1;
    double mainLuma = 0;
    double barLuma = 0;
    double topU = 0, topV = 0, bottomU = 0, bottomV = 0;
};

CoverReading read(const Picture& p) {
    CoverReading r;
    r.mainLuma = mean(p, 0, 50, 4, 156, 116);
    r.barLuma = mean(p, 0, 4, 4, 34, 116);
    r.frame = fixtureFrameFromFullRange(r.mainLuma);
    r.topU = mean(p, 1, 4, 4, 76, 26);
    r.topV = mean(p, 2, 4, 4, 76, 26);
    r.bottomU = mean(p, 1, 4, 34, 76, 56);
    r.bottomV = mean(p, 2, 4, 34, 76, 56);
    return r;
}

// The cover's one picture, checked for what every cover must be: 160x120, full range.
::testing::AssertionResult decodeCover(const std::string& path, Picture& out) {
    const std::vector<Picture> pictures = decodeVideo(path);
    if (pictures.size() != 1) {
        return ::testing::AssertionFailure() << path << " holds " << pictures.size() << " pictures";
    }
    out = pictures[0];
    if (out.width != 160 || out.height != 120) {
        return ::testing::AssertionFailure() << "size " << out.width << "x" << out.height;
    }
    if (out.format != AV_PIX_FMT_YUVJ420P || out.colorRange != AVCOL_RANGE_JPEG) {
        return ::testing::AssertionFailure() << "format " << out.format << " range " << out.colorRange;
    }
    return ::testing::AssertionSuccess();
}

FixtureVideo withBFrames(int gop) {
    FixtureVideo v;
    v.encoders = {"libx264", "mpeg4"};
    v.gop = gop;
    v.bFrames = 2;
    return v;
}

class CoverTest : public ::testing::Test {
protected:
    // Writes a fixture, or skips the test when this libavcodec lacks its encoder.
    std::string fixture(const std::string& name, const FixtureRecipe& recipe) {
        const std::string path = dir_.file(name);
        const std::string error = writeFixture(path, recipe);
        if (error.rfind("no encoder", 0) == 0) {
            skipped_ = true;
            return path;
        }
        EXPECT_EQ(error, "") << name;
        return path;
    }
    std::string output(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;
    bool skipped_ = false;
};

#define SKIP_WITHOUT_ENCODER() \
    if (skipped_) GTEST_SKIP() << "this libavcodec has none of the fixture's encoders"

// --- The picture: size, range, stretch and chroma layout --------------------------

struct LayoutCase {
    const char* name;
    const char* container;
    std::vector<std::string> encoders;
    AVPixelFormat format;
    bool fullRange;
    int width;
    int height;
};

class CoverLayout : public CoverTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CoverLayout, StretchesTheWholePictureTo160x120AtFullRange) {
    const LayoutCase& c = GetParam();
    FixtureRecipe recipe;
    recipe.container = c.container;
    recipe.video[0].encoders = c.encoders;
    recipe.video[0].format = c.format;
    recipe.video[0].fullRange = c.fullRange;
    recipe.video[0].width = c.width;
    recipe.video[0].height = c.height;
    const std::string input = fixture(std::string(c.name) + ".src", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    const CoverReading r = read(picture);
    EXPECT_EQ(r.frame, 20);
    EXPECT_NEAR(r.mainLuma, toFullRangeLuma(fixtureLuma(20)), 3);
    // The source's limited-range black becomes 0; the bar keeps its quarter of the width.
    EXPECT_NEAR(r.barLuma, 0, 3);
    EXPECT_NEAR(r.topU, toFullRangeChroma(kFixtureTopU), 4);
    EXPECT_NEAR(r.topV, toFullRangeChroma(kFixtureTopV), 4);
    EXPECT_NEAR(r.bottomU, toFullRangeChroma(kFixtureBottomU), 4);
    EXPECT_NEAR(r.bottomV, toFullRangeChroma(kFixtureBottomV), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CoverLayout,
    ::testing::Values(
        LayoutCase{"mpeg4_192x144", "mp4", {"mpeg4"}, AV_PIX_FMT_YUV420P, false, 192, 144},
        LayoutCase{"exact_160x120", "mp4", {"mpeg4"}, AV_PIX_FMT_YUV420P, false, 160, 120},
        LayoutCase{"one_wider_161x120", "nut", {"ffv1"}, AV_PIX_FMT_YUV420P, false, 161, 120},
        LayoutCase{"one_taller_160x121", "nut", {"ffv1"}, AV_PIX_FMT_YUV420P, false, 160, 121},
        LayoutCase{"wide_640x160", "mp4", {"mpeg4"}, AV_PIX_FMT_YUV420P, false, 640, 160},
        LayoutCase{"planar_422", "nut", {"ffv1"}, AV_PIX_FMT_YUV422P, false, 192, 144},
        LayoutCase{"planar_444", "nut", {"ffv1"}, AV_PIX_FMT_YUV444P, false, 192, 144},
        LayoutCase{"planar_422_160x120", "nut", {"ffv1"}, AV_PIX_FMT_YUV422P, false, 160, 120},
        LayoutCase{"ten_bit_420", "nut", {"ffv1"}, AV_PIX_FMT_YUV420P10LE, false, 192, 144},
        LayoutCase{"packed_yuyv", "avi", {"rawvideo"}, AV_PIX_FMT_YUYV422, false, 192, 144},
        LayoutCase{"full_range_jpeg_422", "avi", {"mjpeg"}, AV_PIX_FMT_YUVJ422P, true, 192, 144},
        LayoutCase{"full_range_h264", "mp4", {"libx264"}, AV_PIX_FMT_YUV420P, true, 192, 144}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// --- Which picture: the seek point and the picture types after it -----------------

struct SeekCase {
    const char* name;
    int seconds;
    int expectedFrame;
    int gop;
};

class CoverSeek : public CoverTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(CoverSeek, TakesTheIntraPictureAtTheSeekPointAtOrBeforeTheTarget) {
    const SeekCase& c = GetParam();
    FixtureRecipe recipe;
    recipe.video = {withBFrames(c.gop)};
    const std::string input = fixture("bframes.mp4", recipe);
    SKIP_WITHOUT_ENCODER();
    // The expected frames are libx264's seek points; the mpeg4 fallback with B-frames puts
    // its intra pictures every 3 frames, and the mov demuxer seeks on their decode times.
    if (avcodec_find_encoder_by_name("libx264") == nullptr)
        GTEST_SKIP() << "expected frames assume libx264's seek points";
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), c.seconds, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, c.expectedFrame);
}

// 10 pictures a second, 50 in all; with a GOP of 5 every half second is a seek point.
INSTANTIATE_TEST_SUITE_P(
    Seconds, CoverSeek,
    ::testing::Values(SeekCase{"start", 0, 0, 5}, SeekCase{"second_1", 1, 10, 5},
                      SeekCase{"second_3", 3, 30, 5}, SeekCase{"second_4", 4, 40, 5},
                      // Seek points at 0, 1.5, 3 and 4.5 s: reading resumes before the target.
                      SeekCase{"between_seek_points", 2, 15, 15},
                      SeekCase{"negative", -1, 0, 5},
                      SeekCase{"most_negative", INT_MIN, 0, 5},
                      // This demuxer positions on the last seek point when asked beyond the end.
                      SeekCase{"largest", INT_MAX, 45, 5}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

TEST_F(CoverTest, SkipsPredictedPicturesAfterTheSeekPoint) {
    FixtureRecipe recipe;
    recipe.video[0].gop = 15;               // intra pictures at frames 0, 15, 30, 45
    recipe.video[0].forcedSeekPoints = {18};  // a predicted picture the index calls a seek point
    const std::string input = fixture("predicted_seek_point.mp4", recipe);
    const std::vector<SeekedPicture> after = picturesAfterSeek(input, 2, 1);
    ASSERT_FALSE(after.empty());
    ASSERT_EQ(after[0].type, AV_PICTURE_TYPE_P) << "the fixture must start decoding on a P picture";
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, 30);
}

TEST_F(CoverTest, TakesABidirectionalPictureThatFollowsThePredictedOnes) {
    FixtureRecipe recipe;
    recipe.video[0].gop = 15;
    recipe.video[0].bFrames = 2;
    recipe.video[0].forcedSeekPoints = {18};
    const std::string input = fixture("predicted_then_b.mp4", recipe);
    // Decoded without its references the pictures no longer show their frame's level,
    // so the B picture is recognised by the level the decoder gives it.
    const std::vector<SeekedPicture> after = picturesAfterSeek(input, 2, 16);
    ASSERT_GE(after.size(), 2u);
    // FFmpeg 7 types a P picture decoded without its reference NONE; neither qualifies.
    ASSERT_TRUE(after[0].type == AV_PICTURE_TYPE_P || after[0].type == AV_PICTURE_TYPE_NONE);
    ASSERT_EQ(after[1].type, AV_PICTURE_TYPE_B);
    const auto intra = std::find_if(after.begin(), after.end(), [](const SeekedPicture& p) {
        return p.type == AV_PICTURE_TYPE_I;
    });
    ASSERT_NE(intra, after.end());
    ASSERT_GT(std::abs(intra->mainLuma - after[1].mainLuma), 8) << "the I and B levels must differ";
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_NEAR(read(picture).mainLuma, toFullRangeLuma(after[1].mainLuma), 3);
}

TEST_F(CoverTest, FindsTheIntraPictureTheDecoderStillHoldsAtTheEnd) {
    FixtureRecipe recipe;
    recipe.frames = 46;  // the last picture, frame 45, is intra and the last packet
    recipe.video = {withBFrames(5)};
    const std::string input = fixture("held_back.mp4", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::vector<SeekedPicture> after = picturesAfterSeek(input, 5, 1);
    ASSERT_FALSE(after.empty());
    ASSERT_TRUE(after[0].fromDrain) << "the fixture's decoder must hold the picture back";
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 5, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, 45);
}

// --- Which stream -----------------------------------------------------------------

struct StreamCase {
    const char* name;
    const char* container;
    FixtureAudio audio;
    int videoStreams;
};

class CoverStreams : public CoverTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(CoverStreams, UsesTheVideoStreamWithTheLowestIndex) {
    const StreamCase& c = GetParam();
    FixtureRecipe recipe;
    recipe.container = c.container;
    recipe.audio = c.audio;
    recipe.video.assign(static_cast<size_t>(c.videoStreams), FixtureVideo{});
    for (size_t i = 0; i < recipe.video.size(); ++i) {
        // Seek points at 0, 1.5, 3 and 4.5 s, so a muxer that shifts everything by the
        // audio's priming delay still leaves frame 30 as the one before 4 s.
        recipe.video[i].gop = 15;
        // Later video streams put their bar on the right.
        recipe.video[i].barOnRight = i > 0;
    }
    const std::string input = fixture(std::string(c.name) + ".src", recipe);
    const MediaInfo info = readMedia(input);
    ASSERT_EQ(info.streams.size(), static_cast<size_t>(c.videoStreams) + (c.audio != FixtureAudio::None));
    if (c.audio == FixtureAudio::First) {
        ASSERT_EQ(info.streams[0].type, AVMEDIA_TYPE_AUDIO);
    }
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 4, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    const CoverReading r = read(picture);
    EXPECT_EQ(r.frame, 30);
    EXPECT_NEAR(r.barLuma, 0, 3);
    EXPECT_NEAR(mean(picture, 0, 126, 4, 156, 116), r.mainLuma, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CoverStreams,
    ::testing::Values(StreamCase{"audio_first", "mp4", FixtureAudio::First, 1},
                      StreamCase{"two_video", "matroska", FixtureAudio::None, 2},
                      StreamCase{"audio_then_two_video", "matroska", FixtureAudio::First, 2}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// --- Failures and empty results ---------------------------------------------------

enum class Input { Missing, AudioOnly, NotMedia, Video };

struct FailureCase {
    const char* name;
    Input input;
    const char* output;  // inside the temp folder
};

class CoverFailure : public CoverTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CoverFailure, ReturnsMinusOneAndCreatesNoFile) {
    const FailureCase& c = GetParam();
    std::string input = dir_.file("missing.mp4");
    if (c.input == Input::AudioOnly || c.input == Input::Video) {
        FixtureRecipe recipe;
        if (c.input == Input::AudioOnly) {
            recipe.video.clear();
            recipe.audio = FixtureAudio::Last;
        }
        input = fixture("input.mp4", recipe);
    } else if (c.input == Input::NotMedia) {
        input = dir_.file("notes.mp4");
        std::ofstream(input) << "not a media file\n";
    }
    const std::string out = output(c.output);

    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 1, out.c_str()), -1);

    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoverFailure,
    ::testing::Values(FailureCase{"missing_input", Input::Missing, "cover.jpg"},
                      FailureCase{"audio_only", Input::AudioOnly, "cover.jpg"},
                      FailureCase{"not_media", Input::NotMedia, "cover.jpg"},
                      FailureCase{"missing_output_folder", Input::Video, "absent/cover.jpg"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(CoverTest, SeekPastTheEndOverwritesTheFileWithoutAPicture) {
    FixtureRecipe recipe;
    recipe.container = "mpegts";  // positions at the end rather than on the last seek point
    const std::string input = fixture("clip.ts", recipe);
    for (const SeekedPicture& p : picturesAfterSeek(input, 100, 50)) {
        ASSERT_EQ(p.type & 1, 0) << "the fixture must offer no qualifying picture past its end";
    }
    const std::string out = output("cover.jpg");
    std::ofstream(out) << "an older file";

    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 100, out.c_str()), 0);

    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
    EXPECT_THAT(decodeVideo(out), ::testing::IsEmpty());
}

TEST_F(CoverTest, RepeatedCallsDoNotInfluenceEachOther) {
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    const std::string first = output("first.jpg"), second = output("second.jpg"),
                      again = output("again.jpg"), failed = output("failed.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 3, first.c_str()), 0);
    ASSERT_EQ(MP4GenPSPCoverPicture(dir_.file("missing.mp4").c_str(), 3, failed.c_str()), -1);
    MP4OutputContext* unrelated =
        CreateMP4OutputContext(output("unrelated.mp4").c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_NE(unrelated, nullptr);
    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 1, second.c_str()), 0);
    CloseMP4OutputContext(unrelated);
    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 3, again.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(second, picture));
    EXPECT_EQ(read(picture).frame, 10);
    ASSERT_TRUE(decodeCover(first, picture));
    EXPECT_EQ(read(picture).frame, 30);
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes(first), bytes(again));
}

TEST_F(CoverTest, WritesToAnOutputPathOfAnyLength) {
#if defined(_WIN32)
    GTEST_SKIP() << "paths beyond MAX_PATH need the host's long-path support";
#endif
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    fs::path folder = dir_.path();
    for (char c : std::string("abcde")) folder /= std::string(200, c);
    fs::create_directories(folder);
    const std::string out = (folder / "cover.jpg").string();
    ASSERT_GT(out.size(), 1024u);

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, 20);
}

}  // namespace
