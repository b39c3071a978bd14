// Creating, opening, writing the header of and closing an output.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#endif

#include "handle/output_context.h"
#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::MessageCapture;
using testing_support::TempDir;
using testing_support::ToneSource;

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

// A name no muxer takes is refused like a file that cannot be opened: the message, then a
// handle in the failed state on which every call refuses, and nothing on disk.
TEST(OutputCreation, ANameNoMuxerTakesGivesAFailedHandle) {
    TempDir dir;
    for (const char* name : {"noextension", "bad-name", "clip.nosuchformat"}) {
        SCOPED_TRACE(name);
        MessageCapture capture;
        const std::string path = dir.file(name);
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
        ASSERT_NE(ctx, nullptr);
        EXPECT_FALSE(ctx->muxer().isOpen());
        EXPECT_THAT(capture.messages(), testing::ElementsAre("Error!: Dont support this file format!"));
        EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), -1);
        EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2), -1);
        EXPECT_EQ(MP4SetInputFPS(ctx, 30, 1), 0);
        EXPECT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), -1);
        EXPECT_LT(MP4WriteHeader(ctx), 0);
        EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 0);
        CloseMP4OutputContext(ctx);
        EXPECT_THAT(capture.messages(), testing::ElementsAre("Error!: Dont support this file format!"));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

#ifndef _WIN32
// Runs body in a child process, which alarm() ends should it wait for good; returns the
// child's wait status.
int statusOfChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

void putPictures(MP4OutputContext* ctx, int count, int first = 0) {
    HostPicture picture(176, 144, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    for (int n = first; n < first + count; ++n) {
        picture.fillPattern(n);
        const std::vector<int16_t> sound = tone.next(2940);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2));
    }
}

MP4OutputContext* openVideoAndSound(const std::string& path) {
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
    if (MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1) != 0 ||
        MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2) != 0 || MP4WriteHeader(ctx) != 0) {
        CloseMP4OutputContext(ctx);
        return nullptr;
    }
    return ctx;
}

// One mistyped name does not end the host: the file it is writing on another handle is
// finished whole.
TEST(OutputCreation, ABadNameLeavesTheHostAndItsOtherFiles) {
    TempDir dir;
    const std::string busy = dir.file("busy.mp4");
    const std::string bad = dir.file("bad-name");
    const int status = statusOfChild([&] {
        MessageCapture quiet;
        MP4OutputContext* writing = openVideoAndSound(busy);
        if (writing == nullptr) return 2;
        putPictures(writing, 10);
        MP4OutputContext* refused = CreateMP4OutputContext(bad.c_str(), nullptr, 0, 176, 144, 176, 144);
        if (refused == nullptr) return 3;
        CloseMP4OutputContext(refused);
        putPictures(writing, 10, 10);
        CloseMP4OutputContext(writing);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto info = testing_support::readMedia(busy);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.packetsOf(0).size(), 20u);
    EXPECT_FALSE(std::filesystem::exists(bad));
}

// Every entry under a folder, folders included, relative to it.
std::vector<std::string> entriesUnder(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        entries.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Muxers that write folders, playlists, segments, several files or none at all are refused
// at creation, like a name no muxer takes, and leave nothing behind; the image muxer
// writing one picture to the one name goes on as before.
TEST(OutputNames, MuxersThatWriteMoreThanTheOneFileAreRefused) {
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {"x.smoothstreaming", true}, {"x.hds", true},     {"x.mpd", true},
        {"x.m3u8", true},            {"x.segment", true}, {"x.ssegment", true},
        {"x.tee", true},             {"x.fifo", true},    {"x.null", true},
        {"x.chk", true},             {"x%03d.png", true}, {"still.jpg", false},
        {"clip.mp4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path previous = std::filesystem::current_path();
        // Relative names: these muxers make their folders beside the working folder.
        std::filesystem::current_path(dir.path());
        MessageCapture capture;
        MP4OutputContext* ctx = CreateMP4OutputContext(c.name, nullptr, 0, 176, 144, 176, 144);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->muxer().isOpen(), !c.refused);
        // Sound only, as these muxers take it; one picture for the image muxer.
        const bool still = std::string(c.name) == "still.jpg";
        if (still) {
            EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), 0);
        } else {
            EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2), c.refused ? -1 : 0);
        }
        EXPECT_EQ(MP4WriteHeader(ctx) == 0, !c.refused);
        putPictures(ctx, still ? 1 : 3);
        CloseMP4OutputContext(ctx);
        std::filesystem::current_path(previous);
        if (c.refused) {
            EXPECT_THAT(capture.messages(), testing::ElementsAre("Error!: Dont support this file format!"));
            EXPECT_THAT(entriesUnder(dir.path()), testing::IsEmpty());
        } else {
            EXPECT_THAT(capture.messages(), testing::IsEmpty());
            EXPECT_THAT(entriesUnder(dir.path()), testing::ElementsAre(c.name));
            EXPECT_TRUE(testing_support::readMedia(dir.file(c.name)).opened);
        }
    }
}

// A few pictures with sound at PATH, for the tests that cut a cover from them.
bool writeShortVideo(const std::string& path) {
    MP4OutputContext* source = openVideoAndSound(path);
    if (source == nullptr) return false;
    putPictures(source, 5);
    CloseMP4OutputContext(source);
    return true;
}

// A FIFO nobody reads does not hold the host for good: the output fails as a file that
// cannot be opened once its reader has not come for five seconds, and a cover fails at
// once; nothing is made beside the FIFOs.
TEST(OutputCreation, AFifoNobodyReadsIsRefusedAfterTheWait) {
    TempDir dir;
    const std::string input = dir.file("input.mp4");
    ASSERT_TRUE(writeShortVideo(input));
    const std::string output = dir.file("live.mp4");
    const std::string cover = dir.file("cover.jpg");
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(cover.c_str(), 0600), 0);
    const int status = statusOfChild([&] {
        MessageCapture capture;
        MP4OutputContext* ctx = CreateMP4OutputContext(output.c_str(), nullptr, 0, 176, 144, 176, 144);
        if (ctx == nullptr) return 2;
        const bool failed = !ctx->muxer().isOpen() && MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1) == -1;
        CloseMP4OutputContext(ctx);
        if (!failed || capture.messages() != std::vector<std::string>{"Error!: Open File fails"}) return 3;
        return MP4GenPSPCoverPicture(input.c_str(), 0, cover.c_str()) == -1 ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the child waited until its alarm: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(entriesUnder(dir.path()), testing::ElementsAre("cover.jpg", "input.mp4", "live.mp4"));
    EXPECT_TRUE(std::filesystem::is_fifo(output));
    EXPECT_TRUE(std::filesystem::is_fifo(cover));
}

// Everything that can be read from fd until the writers are gone.
std::vector<uint8_t> readToEnd(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

// The read end of a FIFO, opened at once (no writer yet) and then blocking.
int openReadEnd(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A reader that opens the FIFO a moment after the output was created gets the file: the
// creation waits for it.
TEST(OutputCreation, AFifoWhoseReaderComesLaterTakesTheFile) {
    TempDir dir;
    const std::string output = dir.file("late.ts");
    const std::string copy = dir.file("copy.ts");
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
    const int status = statusOfChild([&] {
        std::vector<uint8_t> streamed;
        std::thread reader([&] {
            usleep(300 * 1000);
            const int stream = open(output.c_str(), O_RDONLY | O_CLOEXEC);
            if (stream < 0) return;
            streamed = readToEnd(stream);
            close(stream);
        });
        MessageCapture capture;
        MP4OutputContext* ctx = openVideoAndSound(output);
        if (ctx != nullptr) putPictures(ctx, 20);
        CloseMP4OutputContext(ctx);
        reader.join();
        std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(streamed.data()),
                                                    static_cast<std::streamsize>(streamed.size()));
        if (ctx == nullptr) return 2;
        return capture.messages().empty() ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing_support::readMedia(copy).packetsOf(0).size(), 20u);
}

// A FIFO that is read takes the whole stream, and a cover the whole JPEG.
TEST(OutputCreation, AFifoThatIsReadTakesTheFile) {
    TempDir dir;
    const std::string input = dir.file("input.mp4");
    ASSERT_TRUE(writeShortVideo(input));
    const std::string output = dir.file("live.ts");
    const std::string copy = dir.file("copy.ts");
    const std::string cover = dir.file("cover.jpg");
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(cover.c_str(), 0600), 0);
    const int status = statusOfChild([&] {
        const int stream = openReadEnd(output);
        if (stream < 0) return 2;
        MP4OutputContext* ctx = openVideoAndSound(output);
        if (ctx == nullptr) return 3;
        // Read while it is written: more than the FIFO holds.
        std::vector<uint8_t> streamed;
        std::thread reader([&] { streamed = readToEnd(stream); });
        putPictures(ctx, 80);
        CloseMP4OutputContext(ctx);
        reader.join();
        close(stream);
        std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(streamed.data()),
                                                    static_cast<std::streamsize>(streamed.size()));
        const int picture = openReadEnd(cover);
        if (picture < 0) return 4;
        if (MP4GenPSPCoverPicture(input.c_str(), 0, cover.c_str()) != 0) return 5;
        const std::vector<uint8_t> jpeg = readToEnd(picture);
        close(picture);
        const bool whole = jpeg.size() > 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 &&
                           jpeg[jpeg.size() - 2] == 0xFF && jpeg[jpeg.size() - 1] == 0xD9;
        return whole ? 0 : 6;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(std::filesystem::file_size(copy), 65536u);
    EXPECT_EQ(testing_support::readMedia(copy).packetsOf(0).size(), 80u);
}

// A reader that leaves the FIFO loses the file, not the host: the writes fail (SIGPIPE
// does not end the process), the calls from then on return 0 and the close says so;
// with the encoders on the host's thread and on their own.
TEST(OutputCreation, AFifoWhoseReaderLeavesFailsTheFileNotTheHost) {
    TempDir dir;
    const std::string output = dir.file("live.ts");
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
    for (const bool inline_ : {true, false}) {
        SCOPED_TRACE(inline_ ? "MP4WRITER_THREADS=1" : "encoder threads");
        const int status = statusOfChild([&] {
            std::signal(SIGPIPE, SIG_DFL);
            if (inline_) setenv("MP4WRITER_THREADS", "1", 1);
            else unsetenv("MP4WRITER_THREADS");
            MessageCapture capture;
            const int stream = openReadEnd(output);
            MP4OutputContext* ctx = openVideoAndSound(output);
            if (stream < 0 || ctx == nullptr) return 2;
            close(stream);  // the reader goes
            HostPicture picture(176, 144, MP4_CHROMA_420);
            ToneSource tone(44100, 440);
            int result = 1;
            for (int n = 0; n < 60 && result == 1; ++n) {
                picture.fillPattern(n);
                const std::vector<int16_t> sound = tone.next(2940);
                MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
                result = MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2));
            }
            CloseMP4OutputContext(ctx);
            if (result != 0) return 3;
            return capture.messages() == std::vector<std::string>{"Error!: Write File fails"} ? 0 : 4;
        });
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The same for a cover: a reader that leaves while the JPEG is written (a one-page pipe,
// so the writer waits with the rest) makes the call fail, not the host.
TEST(OutputCreation, ACoverWhoseFifoReaderLeavesFailsTheCallNotTheHost) {
    TempDir dir;
    // Noise, so that the cover's JPEG is more than a page.
    const std::string input = dir.file("input.mp4");
    MP4OutputContext* source = openVideoAndSound(input);
    ASSERT_NE(source, nullptr);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    uint32_t noise = 1;
    for (int n = 0; n < 3; ++n) {
        for (size_t i = 0; i < size_t{176} * 144; ++i) {
            noise = noise * 1664525u + 1013904223u;
            picture.plane(0)[i] = static_cast<uint8_t>(noise >> 24);
        }
        MP4GenVideoFrame(source, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        MP4PutFrameData(source, nullptr, 0);
    }
    CloseMP4OutputContext(source);
    const std::string cover = dir.file("cover.jpg");
    ASSERT_EQ(mkfifo(cover.c_str(), 0600), 0);
    // The child starts a thread: the closed handle's threads must have left first.
    ASSERT_TRUE(testing_support::threadsComeBackTo(0, "mp4w-"));
    const int status = statusOfChild([&] {
        std::signal(SIGPIPE, SIG_DFL);
        const int stream = openReadEnd(cover);
        if (stream < 0 || fcntl(stream, F_SETPIPE_SZ, 4096) < 0) return 2;
        std::thread reader([&] {
            // A page arrives and the writer waits with the rest: take a little, then go.
            pollfd ready{stream, POLLIN, 0};
            poll(&ready, 1, -1);
            usleep(100000);
            char some[16];
            if (read(stream, some, sizeof some) < 0) return;
            close(stream);
        });
        const int result = MP4GenPSPCoverPicture(input.c_str(), 0, cover.c_str());
        reader.join();
        return result == -1 ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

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
    EXPECT_EQ(MP4SetInputFPS(ctx, 30, 1), 0);
    EXPECT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), -1);
    EXPECT_FALSE(ctx->pictureIntake().inspect().hasScaler);  // a failed handle writes no file
    EXPECT_LT(MP4WriteHeader(ctx), 0);
    std::vector<uint8_t> plane(640 * 480, 0);
    unsigned char* planes[3] = {plane.data(), plane.data(), plane.data()};
    EXPECT_EQ(MP4GenVideoFrame(ctx, planes, 640, 1), 0);
    std::vector<int16_t> audio(1470 * 2, 0);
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
    // What was never made shows in no file: no audio encoder, converter or FIFO, and no
    // scaler for a picture of the output size.
    EXPECT_FALSE(ctx->audioEncoder().exists());
    EXPECT_FALSE(ctx->soundIntake().inspect().converter);
    EXPECT_EQ(ctx->soundIntake().inspect().fifoSpace, 0);
    EXPECT_FALSE(ctx->pictureIntake().inspect().hasScaler);
    EXPECT_FALSE(ctx->pictureIntake().inspect().scaling);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    CloseMP4OutputContext(ctx);
    EXPECT_TRUE(testing_support::readMedia(path).opened);
}


// The MOV family's muxer leaves out the track of a stream that got no packet: a file
// closed right after its header, or one whose sound never came, is as whole as the
// writes made it, and the close says nothing.
TEST(Closing, AStreamWithoutPacketsIsNoLoss) {
    for (const int pictures : {0, 10}) {
        SCOPED_TRACE(testing::Message() << pictures << " pictures, no sound");
        TempDir dir;
        const std::string path = dir.file("empty.mp4");
        const MessageCapture messages;
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_PSP, 320, 240, 320, 240);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 768000, 15, 1), 0);
        ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2), 0);
        ASSERT_EQ(MP4SetInputFPS(ctx, 15, 1), 1);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(320, 240, MP4_CHROMA_420);
        for (int n = 0; n < pictures; ++n) {
            picture.fillPattern(n);
            ASSERT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420), 1);
            ASSERT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
        }
        CloseMP4OutputContext(ctx);
        EXPECT_TRUE(messages.messages().empty()) << messages.messages().front();
        EXPECT_EQ(testing_support::readMedia(path).packetsOf(0).size(), static_cast<size_t>(pictures));
    }
}
}  // namespace
