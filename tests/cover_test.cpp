// The cover picture: which picture is taken, how it is stretched and converted, and
// what is left on disk when there is none.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffmpeg/av_ptr.h"
#include "ffmpeg/ffmpeg_compat.h"
#include "cover/cover_input.h"
#include "mp4writer.h"
#include "support/fixture_writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"

extern "C" {
#include <libavutil/display.h>
}

#if !defined(_WIN32)
#include <csignal>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Averages the samples of one plane over a half-open rectangle: x1 and y1 are not included.
// Coordinates count samples of that plane, so for a 4:2:0 picture the chroma calls use half the
// luma coordinates. The rectangle must not be empty, because its area is the divisor.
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

// The rectangles are fixed for a 160x120 4:2:0 picture, so decodeCover has to succeed before a
// picture is passed here. The bar covers columns 0 to 39 and is sampled from 4 to 33, while the
// main area starts at 50, which keeps blur from scaling and JPEG coding at the border out of both
// means. The chroma planes are 80x60 with their halves meeting at row 30, hence rows 4 to 25 and
// 34 to 55.
CoverReading read(const Picture& p) {
    CoverReading r;
    r.mainLuma = mean(p, 0, 50, 4, 156, 116);
    r.barLuma = mean(p, 0, 4, 4, 34, 116);
    // The fixture gives its frames different brightness levels, so the mean of the main area tells
    // which frame the cover was made from.
    r.frame = fixtureFrameFromFullRange(r.mainLuma);
    r.topU = mean(p, 1, 4, 4, 76, 26);
    r.topV = mean(p, 2, 4, 4, 76, 26);
    r.bottomU = mean(p, 1, 4, 34, 76, 56);
    r.bottomV = mean(p, 2, 4, 34, 76, 56);
    return r;
}

// A file that cannot be opened gives an empty vector and no error, so callers that compare
// contents must first make sure they read something.
std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The JFIF segment right after the start of the image: "JFIF", version, square pixels.
::testing::AssertionResult hasJfifHeader(const std::vector<uint8_t>& jpeg) {
    // Start of image (FF D8), the APP0 marker (FF E0), the segment length 0x0010 = 16, then the
    // zero-terminated identifier.
    static const uint8_t kStart[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    // The size is tested first so that memcmp and the reads up to index 17 below stay inside the
    // vector.
    if (jpeg.size() < 18 || std::memcmp(jpeg.data(), kStart, sizeof(kStart)) != 0) {
        return ::testing::AssertionFailure() << "no JFIF segment at the start";
    }
    // Both densities are stored high byte first: the bytes 00 01 read as 0 << 8 | 1 = 1.
    const int xDensity = jpeg[14] << 8 | jpeg[15], yDensity = jpeg[16] << 8 | jpeg[17];
    // Unit 0 means that the densities only express a pixel aspect ratio, and equal values then
    // mean square pixels.
    if (jpeg[13] != 0 || xDensity != yDensity) {
        return ::testing::AssertionFailure() << "pixel aspect " << xDensity << ":" << yDensity
                                             << " in units " << int{jpeg[13]};
    }
    return ::testing::AssertionSuccess();
}

// The cover's one picture, checked for what every cover must be: 160x120, full range,
// with its JFIF header.
::testing::AssertionResult decodeCover(const std::string& path, Picture& out) {
    // The raw bytes are checked before decoding because a decoded picture no longer shows whether
    // the JFIF segment was there. When this fails, out is left as it was.
    if (::testing::AssertionResult jfif = hasJfifHeader(bytesOf(path)); !jfif) return jfif;
    const std::vector<Picture> pictures = decodeVideo(path);
    if (pictures.size() != 1) {
        return ::testing::AssertionFailure() << path << " holds " << pictures.size() << " pictures";
    }
    // Assigned before the remaining checks, so after a size or format failure out already holds
    // the rejected picture.
    out = pictures[0];
    if (out.width != 160 || out.height != 120) {
        return ::testing::AssertionFailure() << "size " << out.width << "x" << out.height;
    }
    if (out.format != AV_PIX_FMT_YUVJ420P || out.colorRange != AVCOL_RANGE_JPEG) {
        return ::testing::AssertionFailure() << "format " << out.format << " range " << out.colorRange;
    }
    return ::testing::AssertionSuccess();
}

// A video whose decoding order differs from its showing order. The encoders are alternatives, with
// mpeg4 as the fallback; gop is the distance in frames between intra pictures, so 5 means one
// every half second at 10 pictures a second.
FixtureVideo withBFrames(int gop) {
    FixtureVideo v;
    v.encoders = {"libx264", "mpeg4"};
    v.gop = gop;
    v.bFrames = 2;
    return v;
}

// Common base of the cover tests. GoogleTest builds a new object for each test, so neither the
// folder nor the skip flag carries over. GTEST_SKIP would only leave the helper it stands in,
// which is why fixture() records the need to skip and SKIP_WITHOUT_ENCODER acts on it in the test
// body.
class CoverTest : public ::testing::Test {
protected:
    // Writes a fixture, or skips the test when this FFmpeg lacks its encoder or muxer
    // (the Windows build's own FFmpeg reads more formats than it writes).
    std::string fixture(const std::string& name, const FixtureRecipe& recipe) {
        const std::string path = dir_.file(name);
        const std::string error = writeFixture(path, recipe);
        // rfind with start position 0 can only match at the beginning, so these are prefix tests
        // on the error text. Rewording those messages in writeFixture would turn skips into
        // failures.
        if (error.rfind("no encoder", 0) == 0 || error.rfind("no muxer", 0) == 0) {
            skipped_ = true;
            return path;
        }
        // ASSERT_EQ needs a function returning void, so this records a failure and the test goes
        // on with the path.
        EXPECT_EQ(error, "") << name;
        return path;
    }
    std::string output(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;
    bool skipped_ = false;
};

// Has to stand directly in a test body, after the call to fixture() that may set the flag, because
// GTEST_SKIP returns from the function it is expanded in.
#define SKIP_WITHOUT_ENCODER() \
    if (skipped_) GTEST_SKIP() << "this FFmpeg cannot write the fixture (encoder or muxer)"

// --- The picture: size, range, stretch and chroma layout --------------------------

struct LayoutCase {
    // Becomes both the test's suffix and part of the input's file name, so it may hold only
    // letters, digits and underscores.
    const char* name;
    const char* container;
    std::vector<std::string> encoders;
    AVPixelFormat format;
    bool fullRange;
    int width;
    int height;
};

class CoverLayout : public CoverTest, public ::testing::WithParamInterface<LayoutCase> {};

// Runs one request for second 2, frame 20 at 10 pictures a second, against sources that differ in
// size, chroma layout, bit depth and range. The expected levels are the same for every row, so a
// source that is already full range must not be expanded a second time.
TEST_P(CoverLayout, StretchesTheWholePictureTo160x120AtFullRange) {
    const LayoutCase& c = GetParam();
    FixtureRecipe recipe;
    recipe.container = c.container;
    recipe.video[0].encoders = c.encoders;
    recipe.video[0].format = c.format;
    recipe.video[0].fullRange = c.fullRange;
    recipe.video[0].width = c.width;
    recipe.video[0].height = c.height;
    // The extension says nothing about the format; the recipe's container decides what is written,
    // and the library has to find the format without help from the name.
    const std::string input = fixture(std::string(c.name) + ".src", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    const CoverReading r = read(picture);
    EXPECT_EQ(r.frame, 20);
    // Full-range luma is (Y - 16) * 255 / 219. A cover that skipped the conversion would leave the
    // bar near 16 instead of 0, well outside the tolerance of 3.
    EXPECT_NEAR(r.mainLuma, toFullRangeLuma(fixtureLuma(20)), 3);
    // The source's limited-range black becomes 0; the bar keeps its quarter of the width.
    EXPECT_NEAR(r.barLuma, 0, 3);
    // The two halves are checked separately, so a picture turned upside down or chroma rows read
    // with the wrong spacing would show here even when the luma levels are right.
    EXPECT_NEAR(r.topU, toFullRangeChroma(kFixtureTopU), 4);
    EXPECT_NEAR(r.topV, toFullRangeChroma(kFixtureTopV), 4);
    EXPECT_NEAR(r.bottomU, toFullRangeChroma(kFixtureBottomU), 4);
    EXPECT_NEAR(r.bottomV, toFullRangeChroma(kFixtureBottomV), 4);
}

// The rows sit around the conditions for skipping a conversion: 160x120 already has the target
// size, 161x120 and 160x121 miss it by one in a single direction, and planar_422_160x120 has the
// right size but the wrong chroma layout. The odd sizes and unusual layouts use the lossless ffv1
// coder in nut.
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

// The target frame is seconds * 10, and the cover comes from the last seek point not after it.
// With a GOP of 15 the seek points are frames 0, 15, 30 and 45, so second 2 (frame 20) gives frame
// 15. Negative seconds count as the start, and INT_MIN and INT_MAX check that converting seconds
// to a time stamp does not overflow.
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
                      // From the end on, what a seek to the end gives: the last key picture.
                      SeekCase{"at_the_end", 5, 45, 5},
                      SeekCase{"past_the_end", 7, 45, 5},
                      SeekCase{"largest", INT_MAX, 45, 5}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// Seeking to second 2 (frame 20) lands on the false seek point at frame 18, where decoding begins
// with a predicted picture. Such pictures are passed over until the next intra one, so the cover
// shows frame 30, although that lies after the second asked for.
TEST_F(CoverTest, SkipsPredictedPicturesAfterTheSeekPoint) {
    FixtureRecipe recipe;
    recipe.video[0].gop = 15;               // intra pictures at frames 0, 15, 30, 45
    recipe.video[0].forcedSeekPoints = {18};  // a predicted picture the index calls a seek point
    const std::string input = fixture("predicted_seek_point.mp4", recipe);
    const std::vector<SeekedPicture> after = picturesAfterSeek(input, 2, 1);
    ASSERT_FALSE(after.empty());
    // Checks that the index really sends the seek to a P picture; otherwise a failure below would
    // say nothing about skipping.
    ASSERT_EQ(after[0].type, AV_PICTURE_TYPE_P) << "the fixture must start decoding on a P picture";
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, 30);
}

// An intra picture is not the only one accepted: a B picture qualifies too, even when it comes out
// before the next intra picture. Decoding starts at the false seek point, frame 18, gives a
// picture that does not qualify and then a B picture, which must be taken instead of the intra
// picture at frame 30.
TEST_F(CoverTest, TakesABidirectionalPictureThatFollowsThePredictedOnes) {
    FixtureRecipe recipe;
    recipe.video[0].gop = 15;
    recipe.video[0].bFrames = 2;
    recipe.video[0].forcedSeekPoints = {18};
    const std::string input = fixture("predicted_then_b.mp4", recipe);
    // Decoded without its references the pictures no longer show their frame's level,
    // so the B picture is recognised by the level the decoder gives it.
    const std::vector<SeekedPicture> after = picturesAfterSeek(input, 2, 16);
    // Guards the access to after[1] below.
    ASSERT_GE(after.size(), 2u);
    // FFmpeg 7 types a P picture decoded without its reference NONE; neither qualifies.
    ASSERT_TRUE(after[0].type == AV_PICTURE_TYPE_P || after[0].type == AV_PICTURE_TYPE_NONE);
    ASSERT_EQ(after[1].type, AV_PICTURE_TYPE_B);
    const auto intra = std::find_if(after.begin(), after.end(), [](const SeekedPicture& p) {
        return p.type == AV_PICTURE_TYPE_I;
    });
    // Without an intra picture in the list, find_if returns end(), which the next line must not
    // dereference.
    ASSERT_NE(intra, after.end());
    // The final comparison allows a difference of 3, so a gap of more than 8 between the
    // candidates makes a cover taken from the intra picture fail it.
    ASSERT_GT(std::abs(intra->mainLuma - after[1].mainLuma), 8) << "the I and B levels must differ";
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_NEAR(read(picture).mainLuma, toFullRangeLuma(after[1].mainLuma), 3);
}

// --- Containers that seek by byte position ---------------------------------------------

struct ByteSeekCase {
    const char* name;
    const char* container;
    int seconds;
};

class CoverByteSeek : public CoverTest, public ::testing::WithParamInterface<ByteSeekCase> {};

TEST_P(CoverByteSeek, TakesTheLastKeyPictureAtOrBeforeTheTarget) {
    const ByteSeekCase& c = GetParam();
    // MPEG-4 with B-pictures, 10 pictures a second, 48 in all; the encoder puts its key
    // pictures about every 0.7 s, at frames the file itself tells.
    FixtureRecipe recipe;
    recipe.container = c.container;
    recipe.frames = 48;
    recipe.video[0].gop = 7;
    recipe.video[0].bFrames = 2;
    const std::string input = fixture(std::string(c.name) + ".src", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::vector<Picture> all = decodeVideo(input);
    ASSERT_EQ(all.size(), 48u);
    int expected = -1;
    for (int n = 0; n < 48; ++n) {
        if (all[n].pictType == AV_PICTURE_TYPE_I && n <= c.seconds * 10) expected = n;
    }
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), c.seconds, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    const CoverReading r = read(picture);
    EXPECT_EQ(r.frame, expected);
    // A whole picture, not one decoded without its references.
    EXPECT_NEAR(r.mainLuma, toFullRangeLuma(fixtureLuma(expected)), 3);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramAndTransportStreams, CoverByteSeek,
    ::testing::Values(ByteSeekCase{"mpg_start", "mpeg", 0}, ByteSeekCase{"mpg_second_1", "mpeg", 1},
                      ByteSeekCase{"mpg_second_2", "mpeg", 2}, ByteSeekCase{"mpg_second_3", "mpeg", 3},
                      ByteSeekCase{"mpg_second_4", "mpeg", 4}, ByteSeekCase{"mpg_past_the_end", "mpeg", 10},
                      ByteSeekCase{"vob_start", "vob", 0}, ByteSeekCase{"vob_second_3", "vob", 3},
                      ByteSeekCase{"ts_start", "mpegts", 0}, ByteSeekCase{"ts_second_1", "mpegts", 1},
                      ByteSeekCase{"ts_second_2", "mpegts", 2}, ByteSeekCase{"ts_second_3", "mpegts", 3},
                      ByteSeekCase{"ts_second_4", "mpegts", 4}, ByteSeekCase{"ts_past_the_end", "mpegts", 10}),
    [](const ::testing::TestParamInfo<ByteSeekCase>& info) { return std::string(info.param.name); });

// Second 5 would be frame 50, past the end, so the seek falls back to the last seek point, frame
// 45. That is also the last packet, and a decoder that reorders pictures returns it only once it
// is told that no more input follows. A reader that stops at the end of the file without draining
// the decoder would find no picture.
TEST_F(CoverTest, FindsTheIntraPictureTheDecoderStillHoldsAtTheEnd) {
    FixtureRecipe recipe;
    recipe.frames = 46;  // the last picture, frame 45, is intra and the last packet
    recipe.video = {withBFrames(5)};
    const std::string input = fixture("held_back.mp4", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::vector<SeekedPicture> after = picturesAfterSeek(input, 5, 1);
    ASSERT_FALSE(after.empty());
    // If the decoder returned the picture straight away, the test would pass without exercising
    // the drain.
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

// The streams show the same frames and differ only in the side of the bar, so its position in the
// cover reveals which stream was used. Second 4 is frame 40 and the last seek point before it is
// frame 30.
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
    // The comparison adds 1 when there is audio: audio_then_two_video gives 2 + 1 = 3 streams.
    ASSERT_EQ(info.streams.size(), static_cast<size_t>(c.videoStreams) + (c.audio != FixtureAudio::None));
    // Confirms that the muxer kept the audio at index 0; only then does the row show that a
    // leading stream of another type is passed over.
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
    // The right edge must have the main level. A later video stream has its bar there, which would
    // bring this mean down to about 0.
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

// Each row fails at a different stage: opening the input, recognising its format, finding a video
// stream, or creating the output. All of them must return -1 and leave nothing behind.
TEST_P(CoverFailure, ReturnsMinusOneAndCreatesNoFile) {
    const FailureCase& c = GetParam();
    // Input::Missing enters neither branch below and keeps this path, which no one creates.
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
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the library opens the file.
        std::ofstream(input) << "not a media file\n";
    }
    const std::string out = output(c.output);

    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 1, out.c_str()), -1);

    EXPECT_FALSE(fs::exists(out));
    // Matters for missing_output_folder: the call must not create the folder it was asked to write
    // into.
    EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoverFailure,
    ::testing::Values(FailureCase{"missing_input", Input::Missing, "cover.jpg"},
                      FailureCase{"audio_only", Input::AudioOnly, "cover.jpg"},
                      FailureCase{"not_media", Input::NotMedia, "cover.jpg"},
                      FailureCase{"missing_output_folder", Input::Video, "absent/cover.jpg"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(CoverTest, PastTheEndOfATransportStreamGivesItsLastKeyPicture) {
    FixtureRecipe recipe;
    recipe.container = "mpegts";  // positions at the end rather than on the last seek point
    const std::string input = fixture("clip.ts", recipe);
    for (const SeekedPicture& p : picturesAfterSeek(input, 100, 50)) {
        ASSERT_EQ(p.type & 1, 0) << "the fixture must offer no qualifying picture past its end";
    }
    const std::string out = output("cover.jpg");
    std::ofstream(out) << "an older file";

    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 100, out.c_str()), 0);

    // Key pictures every second.
    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, 40);
}

// Between two identical requests come a failing call, a request for another second and an open
// output context. State kept from one call to the next would show up as a wrong frame or as
// differing bytes.
TEST_F(CoverTest, RepeatedCallsDoNotInfluenceEachOther) {
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    const std::string first = output("first.jpg"), second = output("second.jpg"),
                      again = output("again.jpg"), failed = output("failed.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 3, first.c_str()), 0);
    ASSERT_EQ(MP4GenPSPCoverPicture(dir_.file("missing.mp4").c_str(), 3, failed.c_str()), -1);
    MP4OutputContext* unrelated =
        CreateMP4OutputContext(output("unrelated.mp4").c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_NE(unrelated, nullptr);
    // Made while the unrelated context is still open, to show that a cover does not depend on or
    // disturb a file being written.
    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 1, second.c_str()), 0);
    CloseMP4OutputContext(unrelated);
    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 3, again.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(second, picture));
    EXPECT_EQ(read(picture).frame, 10);
    ASSERT_TRUE(decodeCover(first, picture));
    EXPECT_EQ(read(picture).frame, 30);
    // Compares whole files, which is stricter than comparing the frame: the encoder settings and
    // the header must repeat as well.
    EXPECT_EQ(bytesOf(first), bytesOf(again));
}

TEST_F(CoverTest, WritesToAnOutputPathOfAnyLength) {
#if defined(_WIN32)
    GTEST_SKIP() << "paths beyond MAX_PATH need the host's long-path support";
#endif
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    fs::path folder = dir_.path();
    // Each folder name has 200 characters, below the usual limit of 255 for one name, while the
    // whole path grows long. The five folders with their separators add 1005 characters and
    // "/cover.jpg" adds 10, so a temporary folder path of 10 characters or more passes the 1024
    // asserted below.
    for (char c : std::string("abcde")) folder /= std::string(200, c);
    fs::create_directories(folder);
    const std::string out = (folder / "cover.jpg").string();
    ASSERT_GT(out.size(), 1024u);

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, 20);
}

// --- Files made from a fixture: another clock, a display matrix ---------------------

struct RemuxChanges {
    // The defaults describe a plain copy into mp4. The matrix is borrowed, so the array must stay
    // alive until remux returns.
    const char* container = "mp4";
    int64_t clockOffset = 0;  // microseconds added to every time stamp
    const int32_t* displayMatrix = nullptr;  // nine values for the first stream, or none
    int dropFirstPackets = 0;
};

// Copies every packet of in into a new file, with the changes asked for.
std::string remux(const std::string& in, const std::string& out, const RemuxChanges& how) {
    AVFormatContext* rawInput = nullptr;
    if (avformat_open_input(&rawInput, in.c_str(), nullptr, nullptr) < 0) return "cannot open " + in;
    mp4w::InputContextPtr input(rawInput);
    if (avformat_find_stream_info(rawInput, nullptr) < 0) return "no stream information";
    AVFormatContext* rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, nullptr, how.container, out.c_str()) < 0) {
        return std::string("no muxer ") + how.container;
    }
    mp4w::MuxingContextPtr output(rawOutput);
    for (unsigned i = 0; i < rawInput->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(rawOutput, nullptr);
        if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, rawInput->streams[i]->codecpar) < 0) {
            return "stream";
        }
        stream->codecpar->codec_tag = 0;
        stream->time_base = rawInput->streams[i]->time_base;
        if (how.displayMatrix != nullptr && i == 0) {
            uint8_t* side = mp4w::newStreamSideData(*stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
            if (side == nullptr) return "side data";
            std::memcpy(side, how.displayMatrix, 9 * sizeof(int32_t));
        }
    }
    rawOutput->output_ts_offset = how.clockOffset;
    if (avio_open(&rawOutput->pb, out.c_str(), AVIO_FLAG_WRITE) < 0) return "cannot create " + out;
    // The byte stream is closed before the context is freed.
    struct ByteStreamCloser {
        AVFormatContext* context;
        ~ByteStreamCloser() { avio_closep(&context->pb); }
    } closer{rawOutput};
    if (avformat_write_header(rawOutput, nullptr) < 0) return "header";
    mp4w::PacketPtr packet(av_packet_alloc());
    for (int read = 0; av_read_frame(rawInput, packet.get()) >= 0; av_packet_unref(packet.get())) {
        if (read++ < how.dropFirstPackets) continue;
        const int index = packet->stream_index;
        av_packet_rescale_ts(packet.get(), rawInput->streams[index]->time_base,
                             rawOutput->streams[index]->time_base);
        packet->pos = -1;
        if (av_interleaved_write_frame(rawOutput, packet.get()) < 0) return "packet";
    }
    return av_write_trailer(rawOutput) < 0 ? "trailer" : "";
}

// --- Seconds count from the file's first time stamp ------------------------------

struct ClockCase {
    const char* name;
    int seconds;
    int expectedFrame;
};

class CoverClock : public CoverTest, public ::testing::WithParamInterface<ClockCase> {};

// The copy has the same pictures with every time stamp 100 s later. Second 2 must still give frame
// 20, and second 100 must count as past the end and give frame 49; a call that took seconds as
// absolute time stamps would return the first picture for it.
TEST_P(CoverClock, CountsSecondsFromTheFirstTimeStampOfTheFile) {
    const ClockCase& c = GetParam();
    FixtureRecipe recipe;
    recipe.container = "mpegts";
    const std::string plain = fixture("plain.ts", recipe);
    const std::string input = dir_.file("late_clock.ts");
    RemuxChanges changes;
    changes.container = "mpegts";
    changes.clockOffset = int64_t{100} * 1000000;
    ASSERT_EQ(remux(plain, input, changes), "");
    // Makes sure the offset reached the file. at(0) throws when no stream was found, which fails
    // the test instead of reading outside the vector.
    ASSERT_GE(readMedia(input).streams.at(0).startSeconds, 100);
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), c.seconds, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, c.expectedFrame);
}

// A transport stream whose clock starts past 100 s, intra pictures every second.
INSTANTIATE_TEST_SUITE_P(
    LateClock, CoverClock,
    ::testing::Values(ClockCase{"second_0", 0, 0}, ClockCase{"second_2", 2, 20},
                      ClockCase{"second_4", 4, 40}, ClockCase{"second_100", 100, 40}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// --- Streams that cannot be seeked -------------------------------------------------

struct RawCase {
    const char* name;
    const char* container;
    std::vector<std::string> encoders;
    int seconds;
    int expectedFrame;
    // Has a default so that rows without reordering can leave it out.
    int bFrames = 0;
};

class CoverRawStream : public CoverTest, public ::testing::WithParamInterface<RawCase> {};

// Raw streams carry no time stamps and no index, so the position has to be worked out from the
// pictures: second 3 at 10 pictures a second is frame 30. The rows with B-frames check that the
// count follows showing order, and those for second 100 that the last picture, frame 49, is
// returned when the stream ends first.
TEST_P(CoverRawStream, DecodesFromTheStartToTheSecondAsked) {
    const RawCase& c = GetParam();
    FixtureRecipe recipe;
    recipe.container = c.container;
    recipe.video[0].encoders = c.encoders;
    recipe.video[0].bFrames = c.bFrames;
    const std::string input = fixture(std::string(c.name) + ".raw", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), c.seconds, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, c.expectedFrame);
}

// Elementary streams without time stamps; intra pictures every second.
INSTANTIATE_TEST_SUITE_P(
    Elementary, CoverRawStream,
    ::testing::Values(RawCase{"h264_start", "h264", {"libx264"}, 0, 0},
                      RawCase{"h264_second_2", "h264", {"libx264"}, 2, 20},
                      RawCase{"h264_last_stretch", "h264", {"libx264"}, 4, 40},
                      RawCase{"h264_past_the_end", "h264", {"libx264"}, 100, 49},
                      RawCase{"h264_reordered_second_3", "h264", {"libx264"}, 3, 30, 2},
                      RawCase{"h264_reordered_past_the_end", "h264", {"libx264"}, 100, 49, 2},
                      RawCase{"mpeg4_start", "m4v", {"mpeg4"}, 0, 0},
                      RawCase{"mpeg4_second_3", "m4v", {"mpeg4"}, 3, 30}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// --- Codecs whose decoders give pictures no type -----------------------------------

struct TypelessCase {
    const char* name;
    const char* container;
    const char* encoder;
    AVPixelFormat format;
    int expectedFrame;  // the encoder's key picture at or before second 2
};

class CoverTypeless : public CoverTest, public ::testing::WithParamInterface<TypelessCase> {};

// These decoders leave the type at 0, the same value an undecodable reference can give, so the
// type alone cannot qualify a picture and its key flag has to count. The 25 frames reach just past
// second 2, which is frame 20.
TEST_P(CoverTypeless, TakesKeyPicturesThatHaveNoType) {
    const TypelessCase& c = GetParam();
    FixtureRecipe recipe;
    recipe.container = c.container;
    recipe.frames = 25;  // the cinepak coder is slow
    recipe.video[0].encoders = {c.encoder};
    recipe.video[0].format = c.format;
    const std::string input = fixture(std::string(c.name) + ".src", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::vector<SeekedPicture> after = picturesAfterSeek(input, 2, 1);
    ASSERT_FALSE(after.empty());
    // If a decoder did set a type, the row would pass through the ordinary rule and prove nothing
    // about typeless pictures.
    ASSERT_EQ(after[0].type, AV_PICTURE_TYPE_NONE) << "the fixture's decoder must set no type";
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    // These coders round levels by a few steps; a wrong second would be 10 frames off.
    EXPECT_NEAR(read(picture).frame, c.expectedFrame, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CoverTypeless,
    ::testing::Values(TypelessCase{"cinepak", "avi", "cinepak", AV_PIX_FMT_RGB24, 20},
                      // Its only key picture is the first.
                      TypelessCase{"msvideo1", "avi", "msvideo1", AV_PIX_FMT_RGB555LE, 0},
                      TypelessCase{"rpza", "mov", "rpza", AV_PIX_FMT_RGB555LE, 20}),
    [](const ::testing::TestParamInfo<TypelessCase>& info) { return std::string(info.param.name); });

// --- The stream's display matrix ------------------------------------------------------

enum class Side { Left, Right, Top, Bottom };

Side opposite(Side side) {
    switch (side) {
        case Side::Left: return Side::Right;
        case Side::Right: return Side::Left;
        case Side::Top: return Side::Bottom;
        default: return Side::Top;
    }
}

// Mean of the band along one side of a plane, fraction of its width or height deep,
// kept off the edges and off the band's inner border.
double bandMean(const Picture& p, int plane, Side side, double fraction) {
    // Uses the plane's own size, so the same fraction covers the same part of the picture in luma
    // and in the smaller chroma planes.
    const int w = p.planeWidth[plane], h = p.planeHeight[plane];
    const int margin = 2;
    // The depth is measured along the width for left and right and along the height for top and
    // bottom. On a 160-wide luma plane a fraction of 0.25 gives 40, and the left band then
    // averages columns 2 to 37. The depth must exceed twice the margin, or the rectangle is empty.
    const int across = static_cast<int>((side == Side::Left || side == Side::Right ? w : h) * fraction);
    switch (side) {
        case Side::Left: return mean(p, plane, margin, margin, across - margin, h - margin);
        case Side::Right: return mean(p, plane, w - across + margin, margin, w - margin, h - margin);
        case Side::Top: return mean(p, plane, margin, margin, w - margin, across - margin);
        default: return mean(p, plane, margin, h - across + margin, w - margin, h - margin);
    }
}

struct OrientationCase {
    const char* name;
    double clockwise;  // degrees
    bool mirror;       // left and right swapped before the turn
    Side bar;          // where the source's left edge is shown
    Side topHalf;      // where the source's top half is shown
};

class CoverOrientation : public CoverTest, public ::testing::WithParamInterface<OrientationCase> {};

// Copies the fixture with a display matrix added and checks where the bar and the upper chroma
// half end up. Two neighbouring sides together tell all eight orientations apart; the bar alone
// could not separate turned_90 from mirrored_turned_90, since both show it on top.
TEST_P(CoverOrientation, ShowsThePictureAsTheDisplayMatrixAsks) {
    const OrientationCase& c = GetParam();
    const std::string plain = fixture("plain.mp4", FixtureRecipe{});
    int32_t matrix[9];
    av_display_rotation_set(matrix, c.clockwise);
    // Must follow the rotation, which fills in the whole matrix. The flip negates the resulting x
    // coordinates, so it acts on the turned picture: for mirrored_turned_90 the turn takes the bar
    // to the top and the upper half to the right, and the flip then moves that half to the left
    // and leaves the bar on top.
    av_display_matrix_flip(matrix, c.mirror ? 1 : 0, 0);
    const std::string input = dir_.file("turned.mp4");
    RemuxChanges changes;
    changes.displayMatrix = matrix;
    ASSERT_EQ(remux(plain, input, changes), "");
    const std::string out = output("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 2, out.c_str()), 0);

    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    const double main = toFullRangeLuma(fixtureLuma(20));
    EXPECT_NEAR(bandMean(picture, 0, c.bar, 0.25), 0, 4);
    // Half the picture on the far side stays clear of the bar, which fills only a quarter, so this
    // must be the plain level of frame 20.
    EXPECT_NEAR(bandMean(picture, 0, opposite(c.bar), 0.5), main, 4);
    EXPECT_NEAR(bandMean(picture, 1, c.topHalf, 0.5), toFullRangeChroma(kFixtureTopU), 4);
    EXPECT_NEAR(bandMean(picture, 2, c.topHalf, 0.5), toFullRangeChroma(kFixtureTopV), 4);
    EXPECT_NEAR(bandMean(picture, 1, opposite(c.topHalf), 0.5), toFullRangeChroma(kFixtureBottomU), 4);
}

// The fixture shows its black bar on the left and its blue-ish half on top.
INSTANTIATE_TEST_SUITE_P(
    Matrices, CoverOrientation,
    ::testing::Values(OrientationCase{"upright", 0, false, Side::Left, Side::Top},
                      OrientationCase{"turned_90", 90, false, Side::Top, Side::Right},
                      OrientationCase{"turned_180", 180, false, Side::Right, Side::Bottom},
                      OrientationCase{"turned_270", 270, false, Side::Bottom, Side::Left},
                      OrientationCase{"mirrored", 0, true, Side::Right, Side::Top},
                      OrientationCase{"mirrored_turned_90", 90, true, Side::Top, Side::Left},
                      OrientationCase{"mirrored_turned_180", 180, true, Side::Left, Side::Bottom},
                      OrientationCase{"mirrored_turned_270", 270, true, Side::Bottom, Side::Right}),
    [](const ::testing::TestParamInfo<OrientationCase>& info) { return std::string(info.param.name); });

// --- What reaches the disk ------------------------------------------------------------

enum class Alias { SamePath, OtherSpelling, SymbolicLink, HardLink };

struct AliasCase {
    const char* name;
    Alias alias;
};

class CoverOutputIsInput : public CoverTest, public ::testing::WithParamInterface<AliasCase> {};

// Opening the output for writing would empty the input, so the call has to notice that both paths
// lead to the same file before it writes. Comparing the strings catches only same_path, and a hard
// link has no target to resolve, so the identity of the file itself must be compared.
TEST_P(CoverOutputIsInput, RefusesAndLeavesTheInputAsItWas) {
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    const std::vector<uint8_t> before = bytesOf(input);
    // bytesOf returns an empty vector for an unreadable file, and two empty vectors would compare
    // equal at the end.
    ASSERT_FALSE(before.empty());
    std::string out = input;
    // Passed to the link functions so that they report failure here instead of throwing; the two
    // cases that make no link leave it clear.
    std::error_code error;
    switch (GetParam().alias) {
        case Alias::SamePath: break;
        // Joining paths does not remove the ".", so the text differs from input while naming the
        // same file.
        case Alias::OtherSpelling: out = (dir_.path() / "." / "clip.mp4").string(); break;
        case Alias::SymbolicLink:
            out = dir_.file("link.jpg");
            fs::create_symlink(input, out, error);
            break;
        case Alias::HardLink:
            out = dir_.file("hard.jpg");
            fs::create_hard_link(input, out, error);
            break;
    }
    if (error) GTEST_SKIP() << "this system makes no such link: " << error.message();

    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 1, out.c_str()), -1);

    EXPECT_EQ(bytesOf(input), before);
}

INSTANTIATE_TEST_SUITE_P(
    Aliases, CoverOutputIsInput,
    ::testing::Values(AliasCase{"same_path", Alias::SamePath},
                      AliasCase{"other_spelling", Alias::OtherSpelling},
                      AliasCase{"symbolic_link", Alias::SymbolicLink},
                      AliasCase{"hard_link", Alias::HardLink}),
    [](const ::testing::TestParamInfo<AliasCase>& info) { return std::string(info.param.name); });

TEST_F(CoverTest, NoPictureGivesMinusOneAndLeavesTheOutputAlone) {
    // Only predicted pictures: the one intra picture is left out.
    FixtureRecipe recipe;
    recipe.video[0].gop = 100;
    const std::string whole = fixture("whole.mp4", recipe);
    const std::string input = dir_.file("predicted_only.mp4");
    RemuxChanges changes;
    changes.dropFirstPackets = 1;
    ASSERT_EQ(remux(whole, input, changes), "");
    const std::vector<Picture> pictures = decodeVideo(input);
    ASSERT_FALSE(pictures.empty());
    for (const Picture& p : pictures) ASSERT_EQ(p.pictType, AV_PICTURE_TYPE_P);
    const std::string fresh = output("fresh.jpg"), older = output("older.jpg");
    std::ofstream(older) << "an older file";

    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 0, fresh.c_str()), -1);
    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 0, older.c_str()), -1);

    EXPECT_FALSE(fs::exists(fresh));
    const std::vector<uint8_t> kept = bytesOf(older);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older file");
}

// --- The cover reads only the file it is given ---------------------------------------

#if defined(__linux__)
// A number from /proc/self/status, in kB.
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

struct ChildCover {
    bool ended = false;  // the child returned from the call (no signal, no alarm)
    int result = 0;
    long residentGrowthKb = 0;
};

// The cover in a child whose address space may grow by 1 GiB at most and that is ended
// after 30 s, so an input that makes the call read on and on fails the test instead of
// taking the machine.
ChildCover coverInChild(const std::string& input, int seconds, const std::string& out) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) {
        close(channel[0]);
        alarm(30);
        rlimit limit{};
        const long virtualKb = statusKb("VmSize");
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(virtualKb + 1024 * 1024) * 1024;
        if (virtualKb < 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        // Resets the peak of resident memory to what is resident now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKb("VmRSS");
        ChildCover report;
        report.ended = true;
        report.result = MP4GenPSPCoverPicture(input.c_str(), seconds, out.c_str());
        report.residentGrowthKb = statusKb("VmHWM") - before;
        const bool sent = ::write(channel[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        _exit(sent ? 0 : 3);
    }
    close(channel[1]);
    ChildCover report;
    if (::read(channel[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) report = ChildCover{};
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report.ended = false;
    return report;
}

enum class Names { Itself, OtherVideo, TheOutput, AFifo };

struct NestedCase {
    const char* name;
    const char* inputName;
    const char* text;  // the input's text; %s is the file it names
    Names names;
};

class CoverReadsOneFile : public CoverTest, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(CoverReadsOneFile, RefusesAFileThatNamesAnother) {
    const NestedCase& c = GetParam();
    const std::string other = fixture("other.mp4", FixtureRecipe{});
    const std::string out = output(c.names == Names::TheOutput ? "video.mp4" : "cover.jpg");
    const std::string input = dir_.file(c.inputName);
    std::string named;
    switch (c.names) {
        case Names::Itself: named = c.inputName; break;
        case Names::OtherVideo: named = other; break;
        case Names::TheOutput:
            fs::copy_file(other, out);
            named = "video.mp4";
            break;
        case Names::AFifo:
            // Named beside the list, as lists name their own files.
            named = "nobody-writes.ts";
            ASSERT_EQ(mkfifo(dir_.file(named).c_str(), 0600), 0);
            break;
    }
    std::string text = c.text;
    text.replace(text.find("%s"), 2, named);
    std::ofstream(input) << text;
    const std::vector<uint8_t> before = bytesOf(out);

    const ChildCover cover = coverInChild(input, 0, out);

    ASSERT_TRUE(cover.ended) << "the call did not return within 30 s and 1 GiB";
    EXPECT_EQ(cover.result, -1);
    EXPECT_LT(cover.residentGrowthKb, 200 * 1024);
    if (c.names == Names::TheOutput) {
        EXPECT_TRUE(bytesOf(out) == before) << "the video the list names was overwritten";
    } else {
        EXPECT_FALSE(fs::exists(out));
    }
}

constexpr const char* kMasterPlaylist = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n%s\n";
constexpr const char* kMediaPlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\n%s\n#EXT-X-ENDLIST\n";
constexpr const char* kConcatList = "ffconcat version 1.0\nfile %s\n";

INSTANTIATE_TEST_SUITE_P(
    Lists, CoverReadsOneFile,
    ::testing::Values(NestedCase{"playlist_of_itself", "self.m3u8", kMasterPlaylist, Names::Itself},
                      NestedCase{"playlist_of_itself_named_mp4", "self.mp4", kMasterPlaylist, Names::Itself},
                      NestedCase{"playlist_of_another_video", "list.m3u8", kMediaPlaylist, Names::OtherVideo},
                      NestedCase{"playlist_named_mp4", "holiday.mp4", kMediaPlaylist, Names::OtherVideo},
                      NestedCase{"playlist_of_a_fifo", "list.m3u8", kMediaPlaylist, Names::AFifo},
                      NestedCase{"concat_of_the_output", "list.ffconcat", kConcatList, Names::TheOutput},
                      NestedCase{"concat_of_a_fifo", "list.ffconcat", kConcatList, Names::AFifo}),
    [](const ::testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

// Reports every open of one file by any process, from here on (inotify).
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_ >= 0 ? inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) : -1) {}
    ~OpenWatch() {
        if (fd_ >= 0) close(fd_);
    }
    bool watching() const { return watch_ >= 0; }
    bool opened() const {
        alignas(inotify_event) char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
    int watch_;
};

// The boxes a QuickTime file's data references sit in, outermost first.
constexpr const char* kReferencePath[] = {"moov", "trak", "mdia", "minf", "dinf", "dref"};

uint32_t bigEndian32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}
void putBigEndian32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Replaces the first track's data reference box with one whose one entry is a
// Macintosh alias to path (one level up from the file, one down to the target: the
// file beside it), growing the boxes around it. The movie box must follow the media,
// so that no chunk offset moves. "" on success.
std::string referToAnotherFile(std::vector<uint8_t>& bytes, const std::string& path) {
    std::vector<size_t> boxes;  // where each box of kReferencePath starts
    size_t at = 0, end = bytes.size();
    for (const char* name : kReferencePath) {
        bool found = false;
        while (at + 8 <= end) {
            const uint32_t size = bigEndian32(bytes, at);
            if (size < 8 || at + size > end) return "a box does not fit";
            if (std::memcmp(&bytes[at + 4], name, 4) == 0) {
                boxes.push_back(at);
                end = at + size;
                // The data reference box's entries follow its version, flags and count.
                at += std::strcmp(name, "dref") == 0 ? 0 : 8;
                found = true;
                break;
            }
            if (std::strcmp(name, "moov") != 0 && std::memcmp(&bytes[at + 4], "mdat", 4) == 0) return "media in the movie box?";
            at += size;
        }
        if (!found) return std::string("no ") + name + " box";
    }
    if (std::memcmp(&bytes[4], "ftyp", 4) == 0 && boxes[0] < 16) return "the movie box comes first";
    std::vector<uint8_t> entry(12 + 150, 0);
    putBigEndian32(entry, 4, 0x616C6973);  // alis; flags 0: not in this file
    entry[12 + 10] = 0;                    // no volume name
    entry[12 + 10 + 1 + 27 + 12] = static_cast<uint8_t>(std::min<size_t>(path.size(), 63));
    entry[12 + 10 + 1 + 27 + 12 + 1 + 63 + 16 + 1] = 1;      // up one level from the alias
    entry[12 + 10 + 1 + 27 + 12 + 1 + 63 + 16 + 2 + 1] = 1;  // down one level to the target
    std::string absolute = path;
    if (absolute.size() % 2 != 0) absolute += '\0';
    entry.insert(entry.end(), {0, 2, static_cast<uint8_t>(absolute.size() >> 8), static_cast<uint8_t>(absolute.size())});
    entry.insert(entry.end(), absolute.begin(), absolute.end());
    entry.insert(entry.end(), {0xFF, 0xFF, 0, 0});
    putBigEndian32(entry, 0, static_cast<uint32_t>(entry.size()));
    std::vector<uint8_t> dref(16, 0);
    putBigEndian32(dref, 4, 0x64726566);  // dref
    putBigEndian32(dref, 12, 1);          // one entry
    dref.insert(dref.end(), entry.begin(), entry.end());
    putBigEndian32(dref, 0, static_cast<uint32_t>(dref.size()));
    const size_t drefAt = boxes[5];
    const uint32_t oldSize = bigEndian32(bytes, drefAt);
    const int64_t growth = static_cast<int64_t>(dref.size()) - oldSize;
    bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(drefAt), bytes.begin() + static_cast<ptrdiff_t>(drefAt + oldSize));
    bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(drefAt), dref.begin(), dref.end());
    for (size_t i = 0; i < 5; ++i) {
        putBigEndian32(bytes, boxes[i], static_cast<uint32_t>(bigEndian32(bytes, boxes[i]) + growth));
    }
    return "";
}

// What the private file is to the input that names it.
enum class Naming { DashManifest, ImfComposition, QuickTimeReference, HlsPlaylist, ConcatList };

struct PrivateCase {
    const char* name;
    Naming naming;
};

class CoverNeverOpensAnotherFile : public CoverTest, public ::testing::WithParamInterface<PrivateCase> {
protected:
    // Writes the input naming private (a path beside it), returns the input's path.
    std::string inputNaming(const std::string& privatePath) {
        const std::string privateName = fs::path(privatePath).filename().string();
        switch (GetParam().naming) {
            case Naming::DashManifest: {
                const std::string input = dir_.file("manifest.mpd");
                std::ofstream(input)
                    << "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                       "mediaPresentationDuration=\"PT5S\" minBufferTime=\"PT1S\" "
                       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n<Period>\n"
                       "<AdaptationSet mimeType=\"video/mp4\">\n<Representation id=\"1\" bandwidth=\"100000\" "
                       "width=\"192\" height=\"144\">\n<BaseURL>"
                    << privatePath << "</BaseURL>\n</Representation>\n</AdaptationSet>\n</Period>\n</MPD>\n";
                return input;
            }
            case Naming::ImfComposition: {
                const std::string input = dir_.file("composition.xml");
                std::ofstream(input)
                    << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<CompositionPlaylist xmlns=\"http://www.smpte-ra.org/schemas/2067-3/2016\" "
                       "xmlns:cc=\"http://www.smpte-ra.org/schemas/2067-2/2016\">\n"
                       "<Id>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20b5</Id>\n"
                       "<ContentTitle>cover</ContentTitle>\n<EditRate>10 1</EditRate>\n<SegmentList>\n<Segment>\n"
                       "<Id>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20b6</Id>\n<SequenceList>\n"
                       "<cc:MainImageSequence>\n<Id>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20b7</Id>\n"
                       "<TrackId>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20b8</TrackId>\n<ResourceList>\n"
                       "<Resource><Id>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20b9</Id>"
                       "<IntrinsicDuration>50</IntrinsicDuration>"
                       "<TrackFileId>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20ba</TrackFileId></Resource>\n"
                       "</ResourceList>\n</cc:MainImageSequence>\n</SequenceList>\n</Segment>\n</SegmentList>\n"
                       "</CompositionPlaylist>\n";
                // The asset map beside it points the track file at the private file.
                std::ofstream(dir_.file("ASSETMAP.xml"))
                    << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<AssetMap xmlns=\"http://www.smpte-ra.org/schemas/429-9/2007/AM\">\n"
                       "<Id>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20bb</Id>\n<AssetList>\n<Asset>\n"
                       "<Id>urn:uuid:8713c020-2489-45f5-a9f7-87be539e20ba</Id>\n<ChunkList><Chunk><Path>"
                    << privateName << "</Path></Chunk></ChunkList>\n</Asset>\n</AssetList>\n</AssetMap>\n";
                return input;
            }
            case Naming::QuickTimeReference: {
                FixtureRecipe recipe;
                recipe.container = "mov";
                const std::string input = fixture("reference.mov", recipe);
                std::vector<uint8_t> bytes = bytesOf(input);
                EXPECT_EQ(referToAnotherFile(bytes, "/elsewhere/" + privateName), "");
                std::ofstream(input, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                return input;
            }
            case Naming::HlsPlaylist: {
                const std::string input = dir_.file("list.m3u8");
                std::ofstream(input) << "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\n" << privatePath << "\n#EXT-X-ENDLIST\n";
                return input;
            }
            case Naming::ConcatList: {
                const std::string input = dir_.file("list.ffconcat");
                std::ofstream(input) << "ffconcat version 1.0\nfile " << privateName << "\n";
                return input;
            }
        }
        return "";
    }
};

// Whether FFmpeg left to itself (its own opens, the QuickTime references switched on)
// opens the private file on the way to the first packet: the input does name it.
bool ffmpegAloneOpens(const std::string& input, const std::string& privatePath) {
    const OpenWatch watch(privatePath);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "enable_drefs", "1", 0);
        AVFormatContext* context = nullptr;
        if (avformat_open_input(&context, input.c_str(), nullptr, &options) >= 0) {
            avformat_find_stream_info(context, nullptr);
            AVPacket* packet = av_packet_alloc();
            av_read_frame(context, packet);
            av_packet_free(&packet);
            avformat_close_input(&context);
        }
        av_dict_free(&options);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return watch.opened();
}

TEST_P(CoverNeverOpensAnotherFile, RefusesTheInputAndNeverOpensTheFileItNames) {
    const std::string privatePath = fixture("private.mp4", FixtureRecipe{});
    SKIP_WITHOUT_ENCODER();
    const std::string input = inputNaming(privatePath);
    SKIP_WITHOUT_ENCODER();
    const std::string out = output("cover.jpg");
    const OpenWatch watch(privatePath);
    ASSERT_TRUE(watch.watching());

    const ChildCover cover = coverInChild(input, 1, out);

    ASSERT_TRUE(cover.ended);
    EXPECT_EQ(cover.result, -1);
    EXPECT_FALSE(watch.opened()) << "the cover opened the file the input names";
    EXPECT_FALSE(fs::exists(out));
    // The input is one that names the file: FFmpeg on its own goes there (the IMF
    // reader stops at a composition this small before it looks).
    if (GetParam().naming != Naming::ImfComposition) {
        const bool named = ffmpegAloneOpens(input, privatePath);
        // Checked on the FFmpeg these inputs were made for; a later one may stop short.
        if (LIBAVFORMAT_VERSION_MAJOR == 59) {
            EXPECT_TRUE(named);
        }
        if (!named) std::printf("note: this FFmpeg alone does not open the file the input names\n");
    }
}

// A single JPEG is read as the one picture it is, never as an image sequence: a name
// with a number pattern does not lead to the numbered files beside it.
TEST_F(CoverTest, APictureNamedLikeASequenceIsReadAsItself) {
    FixtureRecipe recipe;
    recipe.container = "mjpeg";
    recipe.frames = 1;
    recipe.video[0].encoders = {"mjpeg"};
    recipe.video[0].format = AV_PIX_FMT_YUVJ420P;
    recipe.video[0].fullRange = true;
    const std::string picture = fixture("still%03d.jpg", recipe);
    const std::string numbered = fixture("still001.jpg", recipe);
    SKIP_WITHOUT_ENCODER();
    const std::string out = output("cover.jpg");
    const OpenWatch watch(numbered);
    ASSERT_TRUE(watch.watching());

    const ChildCover cover = coverInChild(picture, 0, out);

    ASSERT_TRUE(cover.ended);
    EXPECT_EQ(cover.result, 0);
    EXPECT_FALSE(watch.opened()) << "the numbered file beside the picture was opened";
    Picture decoded;
    EXPECT_TRUE(decodeCover(out, decoded));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CoverNeverOpensAnotherFile,
    ::testing::Values(PrivateCase{"dash_manifest", Naming::DashManifest},
                      PrivateCase{"imf_composition", Naming::ImfComposition},
                      PrivateCase{"quicktime_alias", Naming::QuickTimeReference},
                      PrivateCase{"hls_playlist", Naming::HlsPlaylist},
                      PrivateCase{"concat_list", Naming::ConcatList}),
    [](const ::testing::TestParamInfo<PrivateCase>& info) { return std::string(info.param.name); });

TEST_F(CoverTest, AFileThatNamesNothingElseStillGivesItsPicture) {
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    const std::string out = output("cover.jpg");

    const ChildCover cover = coverInChild(input, 2, out);

    ASSERT_TRUE(cover.ended);
    EXPECT_EQ(cover.result, 0);
    Picture picture;
    ASSERT_TRUE(decodeCover(out, picture));
    EXPECT_EQ(read(picture).frame, 20);
}
#endif

// Demuxers known to open, list or refer to inputs of their own (in FFmpeg 5.1 or 7.1).
constexpr const char* kDemuxersOfOtherInputs[] = {
    "concat", "dash", "hls", "imf", "image2", "sdp", "rtp", "rtsp", "sap", "webm_dash_manifest",
    "vobsub", "dvdvideo", "ffmetadata",
};

// Every demuxer this FFmpeg has: one not on the list is refused (so one a later FFmpeg
// adds is too), and every listed one reads through the byte stream it is given and is
// none of those that open other inputs.
TEST(CoverDemuxers, OnlyListedSingleFileReadersAreTaken) {
    const auto listed = mp4w::cover::singleFileDemuxers();
    auto isListed = [&](const char* name) {
        return std::any_of(listed.begin(), listed.end(), [&](const char* n) { return std::strcmp(n, name) == 0; });
    };
    void* state = nullptr;
    int taken = 0, refused = 0;
    while (const AVInputFormat* format = av_demuxer_iterate(&state)) {
        SCOPED_TRACE(format->name);
        const bool takes = mp4w::cover::takesDemuxer(*format);
        EXPECT_EQ(takes, isListed(format->name));
        if (!takes) {
            ++refused;
            continue;
        }
        ++taken;
        EXPECT_EQ(format->flags & AVFMT_NOFILE, 0) << "opens its input itself";
        for (const char* other : kDemuxersOfOtherInputs) EXPECT_STRNE(format->name, other);
    }
    for (const char* other : kDemuxersOfOtherInputs) EXPECT_FALSE(isListed(other)) << other;
    // A demuxer this code has never seen, even one named like a listed one's part.
    AVInputFormat unknown{};
    unknown.name = "mp4";
    EXPECT_FALSE(mp4w::cover::takesDemuxer(unknown));
    unknown.name = "newformat";
    EXPECT_FALSE(mp4w::cover::takesDemuxer(unknown));
    // The containers of every build (the Windows build's FFmpeg has few demuxers).
    for (const char* name : {"mov", "matroska", "avi", "mpegts", "nut"}) {
        const AVInputFormat* format = av_find_input_format(name);
        ASSERT_NE(format, nullptr) << name;
        EXPECT_TRUE(mp4w::cover::takesDemuxer(*format)) << name;
    }
    EXPECT_GT(taken, 4);
    EXPECT_GT(refused, 0);
}

#if defined(__linux__)
TEST_F(CoverTest, AFullDiskIsAFailure) {
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    ASSERT_TRUE(fs::is_character_file("/dev/full"));

    EXPECT_EQ(MP4GenPSPCoverPicture(input.c_str(), 1, "/dev/full"), -1);

    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Files may grow to 200 bytes only, less than any cover: the write fails part way.
class CoverFileSizeLimit : public CoverTest, public ::testing::WithParamInterface<bool> {};

// The fixture and the older file are written before the limit is lowered, since the limit applies
// to the whole process. The older file has only 13 bytes; whether it keeps its text is not
// checked, only that it still exists.
TEST_P(CoverFileSizeLimit, ACoverCutShortIsAFailureAndOnlyAFileItCreatedIsRemoved) {
    const bool existed = GetParam();
    const std::string input = fixture("clip.mp4", FixtureRecipe{});
    const std::string out = output("cover.jpg");
    if (existed) std::ofstream(out) << "an older file";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays, so an ordinary process may raise the
    // soft one again afterwards.
    limited.rlim_cur = 200;
    // Writing past the limit then fails with EFBIG instead of ending the process.
    void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    const int result = MP4GenPSPCoverPicture(input.c_str(), 1, out.c_str());

    // Restored before the result is checked, so that a report GoogleTest writes to a file is not
    // cut off by the limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(result, -1);
    // A file the call created must be gone, and one that was there before must remain.
    EXPECT_EQ(fs::exists(out), existed);
}

INSTANTIATE_TEST_SUITE_P(Output, CoverFileSizeLimit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "existing_file" : "new_file");
                         });
#endif

}  // namespace
