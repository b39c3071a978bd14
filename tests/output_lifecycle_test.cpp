// Creating, opening, writing the header of and closing an output.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "context/output_context.h"
#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"

using testing_support::MessageCapture;
using testing_support::TempDir;

namespace {

// One row of the table below: creating an output called name under profile must open the muxer
// called muxer, and globalHeaders tells whether both codecs get the global header flag. The rows
// are brace lists in this field order, and since name and muxer are both plain strings, swapping
// them would still compile.
struct ContainerCase {
    int profile;
    const char* name;  // file name inside the temp folder
    const char* muxer;
    bool globalHeaders;
};

class ContainerChoice : public testing::TestWithParam<ContainerCase> {};

// Runs once per table row and stops before any stream is added, so it sees just what creation
// itself decides: the muxer, the codec flags and an empty file.
TEST_P(ContainerChoice, PicksTheMuxerAndTheCodecFlags) {
    const ContainerCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.name);
    // Some rows name a file inside backup.old, and creation does not make folders: without this
    // line those rows would get a failed handle. For the other rows the folder is already there,
    // which create_directories accepts.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, c.profile, 320, 240, 320, 240);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(ctx->muxer().isOpen());
    EXPECT_STREQ(ctx->muxer().context()->oformat->name, c.muxer);
    // The whole flag word is compared, so the AVI rows demand exactly 0 and the others this one
    // flag with nothing beside it.
    const int expected = c.globalHeaders ? AV_CODEC_FLAG_GLOBAL_HEADER : 0;
    EXPECT_EQ(ctx->videoCodecFlags(), expected);
    EXPECT_EQ(ctx->audioCodecFlags(), expected);
    // Pins the number itself. The two checks above use FFmpeg's constant and would go on passing
    // if its value changed.
    EXPECT_EQ(AV_CODEC_FLAG_GLOBAL_HEADER, 0x400000);
    // The file exists once the call returns, with nothing written yet.
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    CloseMP4OutputContext(ctx);
}

// Profiles 0, 2 and 7 choose by file name, and 7 shows that a number outside 0 to 2 does so too. A
// new row needs a profile and name pair not yet listed, because the test names are built from
// those two.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ContainerChoice,
    testing::Values(ContainerCase{0, "a.mp4", "mp4", true}, ContainerCase{0, "a.mov", "mov", true},
                    ContainerCase{0, "a.3gp", "3gp", true}, ContainerCase{0, "a.avi", "avi", false},
                    ContainerCase{0, "a.psp", "psp", true}, ContainerCase{2, "a.mp4", "mp4", true},
                    ContainerCase{2, "a.3gp", "3gp", true}, ContainerCase{2, "a.avi", "avi", false},
                    ContainerCase{7, "a.mov", "mov", true},
                    // Profile 1 forces the PSP muxer whatever the name.
                    ContainerCase{1, "a.mp4", "psp", true}, ContainerCase{1, "a.3gp", "psp", true},
                    ContainerCase{1, "a.avi", "psp", true}, ContainerCase{1, "noextension", "psp", true},
                    // The text after the first '.' names no muxer: the last extension decides.
                    ContainerCase{0, "backup.old/clip.mp4", "mp4", true},
                    ContainerCase{0, "backup.old/clip.avi", "avi", false},
                    // The first '.' decides when it names a muxer.
                    ContainerCase{0, "clip.mov", "mov", true}),
    [](const testing::TestParamInfo<ContainerCase>& info) {
        // googletest wants unique names of letters, digits and underscores, while file names here
        // hold '.' and '/', so the text goes through testName. The profile prefix keeps the three
        // a.mp4 rows apart.
        return testing_support::testName("profile" + std::to_string(info.param.profile) + "_" +
                                         info.param.name);
    });

// The creating call runs in a child process, so its exit does not end the test run. The DeathTest
// suffix makes googletest run this suite ahead of the ordinary ones.
TEST(ContainerChoiceDeathTest, NoMatchingMuxerEndsTheProcess) {
    TempDir dir;
    const std::string path = dir.file("noextension");
#ifdef _WIN32
    // Windows keeps the whole status, and the message goes to a box rather than stderr.
    EXPECT_EXIT(CreateMP4OutputContext(path.c_str(), nullptr, 0, 320, 240, 320, 240),
                testing::ExitedWithCode(-1), "");
#else
    // POSIX keeps the low 8 bits of an exit status, so -1 arrives as 255.
    EXPECT_EXIT(CreateMP4OutputContext(path.c_str(), nullptr, 0, 320, 240, 320, 240),
                testing::ExitedWithCode(255), "Error!: Dont support this file format!");
#endif
    // The child shares the file system with this process, so a file it had made before exiting
    // would show up here.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OutputCreation, TitleGoesIntoTheMetadata) {
    TempDir dir;
    struct Case { const char* title; const char* expected; };
#ifdef _WIN32
    // Windows hosts pass the title in the active code page; these are its 1252 bytes.
    if (GetACP() != 1252) GTEST_SKIP() << "needs code page 1252, not " << GetACP();
    const char* const hostTitle = "Holiday 2026 \xe9t\xe9";
#else
    // The same title in UTF-8, where each accented letter takes two bytes. The metadata must hold
    // UTF-8 whichever form the host passed.
    const char* const hostTitle = "Holiday 2026 \xc3\xa9t\xc3\xa9";
#endif
    // A null title must leave no entry at all, not an empty one. Both rounds use the same path, so
    // each closes its handle before the next opens the file.
    for (const Case c : {Case{hostTitle, "Holiday 2026 \xc3\xa9t\xc3\xa9"}, Case{nullptr, nullptr}}) {
        const std::string path = dir.file("t.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), c.title, 0, 176, 144, 176, 144);
        ASSERT_TRUE(ctx->muxer().isOpen());
        const AVDictionaryEntry* entry = av_dict_get(ctx->muxer().context()->metadata, "title", nullptr, 0);
        if (c.expected == nullptr) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry->value, c.expected);
        }
        CloseMP4OutputContext(ctx);
    }
}

TEST(OutputCreation, LongPathsAndTitlesAreKeptWhole) {
    TempDir dir;
    std::string folder = dir.path().string();
    // Six folders of 121 characters with their slash give 726, and the file name adds 9, so the
    // path passes 600 whatever the temp folder is. Each single name stays at 120 because file
    // systems commonly limit one to 255.
    for (int i = 0; i < 6; ++i) folder += "/" + std::string(120, 'd');
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/clip.mp4";
    const std::string title(2000, 't');
    ASSERT_GT(path.size(), 600u);
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), title.c_str(), 0, 176, 144, 176, 144);
    ASSERT_TRUE(ctx->muxer().isOpen());
    EXPECT_EQ(ctx->fileName(), path);
    EXPECT_STREQ(av_dict_get(ctx->muxer().context()->metadata, "title", nullptr, 0)->value, title.c_str());
    EXPECT_TRUE(std::filesystem::exists(path));
    CloseMP4OutputContext(ctx);
}

TEST(OutputCreation, ProtocolLikeNamesStayFileNames) {
#ifdef _WIN32
    GTEST_SKIP() << "':' cannot stand in a Windows file name";
#endif
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "http:" / "host");
    const std::filesystem::path previous = std::filesystem::current_path();
    // The names have to start with their protocol-like text, so they are relative and need the
    // temp folder as current folder. That setting belongs to the whole process; the loop uses
    // EXPECT rather than ASSERT so that a failure cannot return before it is restored.
    std::filesystem::current_path(dir.path());
    for (const char* name : {"pipe:1.mp4", "http://host/clip.mp4"}) {
        MP4OutputContext* ctx = CreateMP4OutputContext(name, nullptr, 0, 176, 144, 176, 144);
        EXPECT_TRUE(ctx->muxer().isOpen()) << name;
        EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
        CloseMP4OutputContext(ctx);
    }
    std::filesystem::current_path(previous);
}

TEST(OutputCreation, MissingFolderGivesAFailedHandleThatCloses) {
    TempDir dir;
    MessageCapture capture;
    const std::string path = dir.file("missing/clip.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "x", 0, 320, 240, 320, 240);
    // A file that cannot be opened still gives a handle, unlike a name without a muxer, which ends
    // the process. The host must close it as usual.
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->muxer().isOpen());
    EXPECT_THAT(capture.messages(), testing::ElementsAre("Error!: Open File fails"));
    CloseMP4OutputContext(ctx);
}

// Every export given a failed handle returns its failure value and crashes nothing.
TEST(OutputCreation, FailedHandleRefusesEverything) {
    TempDir dir;
    MessageCapture capture;
    const std::string path = dir.file("missing/clip.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 1, 640, 480, 320, 240);
    EXPECT_EQ(MP4AddVideoStream(ctx, 1, 768000, 30000, 1001), -1);
    EXPECT_EQ(MP4AddAudioStream(ctx, 0, 44100, 96000, 2), -1);
    // Not every call reports the failed handle: this one and MP4GenVideoFrame below still return
    // 1.
    EXPECT_EQ(MP4SetInputFPS(ctx, 30, 1), 1);
    EXPECT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), -1);
    // Input and output sizes differ here, yet the refused crop must not have left a scaler.
    EXPECT_FALSE(ctx->video().inspect().hasScaler);
    EXPECT_LT(MP4WriteHeader(ctx), 0);
    std::vector<uint8_t> plane(640 * 480, 0);
    unsigned char* planes[3] = {plane.data(), plane.data(), plane.data()};
    EXPECT_EQ(MP4GenVideoFrame(ctx, planes, 640, 1), 1);
    std::vector<int16_t> audio(1470 * 2, 0);
    // The length is in bytes: 1470 stereo frames are 2940 samples, or 5880 bytes.
    EXPECT_EQ(MP4PutFrameData(ctx, audio.data(), static_cast<int>(audio.size() * 2)), 0);
    CloseMP4OutputContext(ctx);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OutputClosing, NullHandleIsIgnored) { CloseMP4OutputContext(nullptr); }

TEST(OutputHeader, PassesTheMuxerResultThrough) {
    TempDir dir;
    // No streams: the muxer refuses, and closing still releases everything.
    const std::string empty = dir.file("empty.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(empty.c_str(), nullptr, 0, 176, 144, 176, 144);
    // The exact FFmpeg code is expected, not just a negative number, which shows the result is
    // handed on unchanged.
    EXPECT_EQ(MP4WriteHeader(ctx), AVERROR(EINVAL));
    CloseMP4OutputContext(ctx);

    // The PSP muxer wants one video and one audio stream: a video-only file is refused.
    const std::string psp = dir.file("video-only.mp4");
    ctx = CreateMP4OutputContext(psp.c_str(), nullptr, 1, 320, 240, 320, 240);
    ASSERT_EQ(MP4AddVideoStream(ctx, 1, 768000, 30000, 1001), 0);
    EXPECT_LT(MP4WriteHeader(ctx), 0);
    std::vector<uint8_t> y(320 * 240, 90), c(160 * 120, 128);
    unsigned char* planes[3] = {y.data(), c.data(), c.data()};
    MP4GenVideoFrame(ctx, planes, 320, 1);
    EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 0);  // nothing can reach the file
    CloseMP4OutputContext(ctx);

    // With a stream the header is written and the closed file opens.
    const std::string good = dir.file("good.mp4");
    ctx = CreateMP4OutputContext(good.c_str(), "Title", 0, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, 1, 200000, 15, 1), 0);
    EXPECT_EQ(MP4WriteHeader(ctx), 0);
    std::vector<uint8_t> y2(176 * 144, 90), c2(88 * 72, 128);
    unsigned char* planes2[3] = {y2.data(), c2.data(), c2.data()};
    MP4GenVideoFrame(ctx, planes2, 176, 1);
    // Null sound of length 0 suits a file without audio; the call still has to follow each picture
    // to get it written.
    MP4PutFrameData(ctx, nullptr, 0);
    CloseMP4OutputContext(ctx);
    const auto info = testing_support::readMedia(good);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.title, "Title");
    ASSERT_EQ(info.streams.size(), 1u);
    EXPECT_EQ(info.streams[0].codecId, AV_CODEC_ID_MPEG4);
}

// Closes with video, audio and crop set up but no header written, a state a host reaches when it
// gives up early.
TEST(OutputClosing, WithoutAHeaderReleasesEverything) {
    TempDir dir;
    const std::string path = dir.file("noheader.mov");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 320, 240, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, 2, 128000, 15, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, 0, 44100, 64000, 2), 0);
    ASSERT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), 0);
    CloseMP4OutputContext(ctx);  // LeakSanitizer checks the rest
}

TEST(OutputClosing, VideoOnlyRecordSkipsTheAudioParts) {
    TempDir dir;
    const std::string path = dir.file("video.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, 1, 200000, 15, 1), 0);
    EXPECT_FALSE(ctx->audio().exists());
    // Inspecting the audio side must work without a stream and report no converter and no buffer
    // space.
    EXPECT_FALSE(ctx->audio().inspect().converter);
    EXPECT_EQ(ctx->audio().inspect().fifoSpace, 0);
    // Input and output are both 176x144 and no crop was requested, so no scaler is expected.
    EXPECT_FALSE(ctx->video().inspect().hasScaler);
    EXPECT_EQ(ctx->video().inspect().scalingEnabled, 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    CloseMP4OutputContext(ctx);
    // Not one picture was handed in, yet header and close alone must leave a file that opens.
    EXPECT_TRUE(testing_support::readMedia(path).opened);
}

}  // namespace
