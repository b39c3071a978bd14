// The DLL's cover cutter reads the video formats people keep, as the Linux library does.
// make_cover_inputs.sh writes the clips (one solid colour, with sound) with the Linux
// ffmpeg program; each must give a 160x120 JPEG of that colour.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"

using testing_support::TempDir;

namespace {

const char* const kClips[] = {
    "h264.mp4",  "h264.mkv",  "h264.ts",   "h264.flv",    "hevc.mp4",   "hevc.mkv",  "vp8.webm",
    "vp9.webm",  "mpeg2.mpg", "mpeg1.mpg", "mpeg2.ts",    "wmv2.wmv",   "wmv1.asf",  "msmpeg4.avi",
    "mpeg4.avi", "mjpeg.avi", "flv1.flv",  "prores.mov",  "theora.ogv", "h263.3gp",
};

// 0xC04020 in the JPEG's full-range BT.601 YCbCr.
constexpr int kLuma = 99, kCb = 90, kCr = 195;
constexpr int kTolerance = 12;  // two lossy codecs and two conversions in between

std::string inputFolder() {
    const char* dir = std::getenv("MP4WRITER_COVER_INPUTS");
    return dir != nullptr ? dir : "";
}

class CoverFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(CoverFormats, GivesA160x120PictureOfTheClip) {
    ASSERT_FALSE(inputFolder().empty()) << "MP4WRITER_COVER_INPUTS is not set";
    const std::string input = inputFolder() + "/" + GetParam();
    ASSERT_TRUE(std::filesystem::exists(input)) << input;
    TempDir temp;
    const std::string out = temp.file("cover.jpg");

    ASSERT_EQ(MP4GenPSPCoverPicture(input.c_str(), 1, out.c_str()), 0);

    const auto pictures = testing_support::decodeVideo(out, 1);
    ASSERT_EQ(pictures.size(), 1u) << "no picture in the cover of " << GetParam();
    const testing_support::Picture& p = pictures[0];
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_NEAR(p.at(0, 80, 60), kLuma, kTolerance);
    EXPECT_NEAR(p.at(1, p.planeWidth[1] / 2, p.planeHeight[1] / 2), kCb, kTolerance);
    EXPECT_NEAR(p.at(2, p.planeWidth[2] / 2, p.planeHeight[2] / 2), kCr, kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Clips, CoverFormats, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return testing_support::testName(info.param);
                         });

}  // namespace
