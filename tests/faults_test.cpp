// Faults from outside: a full device, a folder removed under an open output, broken
// cover inputs. Every call returns what its documentation says, nothing crashes, and
// closing releases everything (the sanitizer build checks for leaks at exit).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::MessageCapture;
using testing_support::TempDir;
using testing_support::ToneSource;
namespace fs = std::filesystem;

namespace {

struct Output {
    const char* name;
    int mode;
    int videoKind;
    int audioKind;
};

constexpr Output kOutputs[] = {
    {"full.psp", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, MP4_CODEC_AAC},
    {"full.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, MP4_CODEC_AMRNB},
    {"full.mov", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC},
    {"full.avi", MP4_OUTPUT_GENERIC, MP4_CODEC_H263, MP4_CODEC_AAC},
};

// Runs this long write noise: more than the byte stream's buffer, so that a failure
// shows before closing (also in the device profiles, which hold the noise to their rate).
constexpr int kLongRun = 240;

// What one run through the calling order gave.
struct RunResults {
    int header = -1;
    std::vector<int> puts;              // MP4PutFrameData's result for each picture
    std::vector<std::string> messages;  // shown by the library, closing included
};

// The whole calling order with 30 pictures and their sound; checks every documented
// result that does not depend on the disk.
RunResults writeThrough(const std::string& path, const Output& o, int pictures = 30) {
    RunResults results;
    MessageCapture capture;
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "fault", o.mode, 176, 144, 176, 144);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) return results;
    EXPECT_EQ(MP4AddVideoStream(ctx, o.videoKind, 200000, 15, 1), 0);
    EXPECT_EQ(MP4AddAudioStream(ctx, o.audioKind, 44100, o.audioKind == MP4_CODEC_AMRNB ? 12200 : 64000, 2), 0);
    EXPECT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), 0);
    EXPECT_EQ(MP4SetInputFPS(ctx, 15, 1), 1);
    results.header = MP4WriteHeader(ctx);
    EXPECT_LE(results.header, 0);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    for (int n = 0; n < pictures; ++n) {
        if (pictures >= kLongRun) {
            // Noise: more bytes than the byte stream buffers, long before closing.
            picture.fill([n](int x, int y) { return static_cast<uint8_t>((x * 7919 + y * 104729 + n * 31337) * 2654435761u >> 24); });
        } else {
            picture.fillPattern(n);
        }
        const auto sound = tone.next(2940);
        EXPECT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420), 1);
        results.puts.push_back(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)));
    }
    CloseMP4OutputContext(ctx);
    results.messages = capture.messages();
    return results;
}

// A run that reached its file: every call said so and nothing was shown.
void expectWritten(const RunResults& r) {
    EXPECT_EQ(r.header, 0);
    EXPECT_EQ(r.puts, std::vector<int>(r.puts.size(), 1));
    EXPECT_TRUE(r.messages.empty());
}

// A run whose file could not be written: a header that could not be written says so
// and nothing is taken after it; otherwise the calls say 1 until the first failure and
// 0 from then on, and closing shows the error. Returns what broke that, or "".
std::string lossProblem(const RunResults& r) {
    const auto firstFailure = std::find(r.puts.begin(), r.puts.end(), 0);
    if (r.header < 0) {
        if (firstFailure != r.puts.begin() || std::count(r.puts.begin(), r.puts.end(), 1) != 0) {
            return "a call after a refused header said 1";
        }
        return r.messages.empty() ? "" : "a message after a refused header";
    }
    if (firstFailure == r.puts.end()) return "no call reported the failure";
    if (std::count(firstFailure, r.puts.end(), 1) != 0) return "a call after the failure said 1";
    if (r.messages != std::vector<std::string>{"Error!: Write File fails"}) {
        return "closing did not show the error";
    }
    return "";
}

void expectLost(const RunResults& r) { EXPECT_EQ(lossProblem(r), ""); }

// Writes on a full device: the writes fail underneath, and the host is told.
TEST(Faults, FullDeviceLosesTheFileAndSaysSo) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    for (const Output& o : kOutputs) {
        SCOPED_TRACE(o.name);
        // The name chooses the container, so a link with the right extension leads there.
        const std::string link = dir.file(o.name);
        fs::create_symlink("/dev/full", link);
        expectLost(writeThrough(link, o, kLongRun));
    }
    // The PSP profile writes its container whatever the name: straight onto the device.
    expectLost(writeThrough("/dev/full", kOutputs[0], kLongRun));
}

#ifndef _WIN32
constexpr rlim_t kFileSizeLimit = 20000;

// In the child: the run under the limit, exit status 0 when it went as documented.
[[noreturn]] void writeUnderTheLimit(const std::string& path, const Output& o) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = kFileSizeLimit;
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string problem = lossProblem(writeThrough(path, o, kLongRun));
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::_Exit(problem.empty() ? 0 : 1);
}

// The file may not grow past a limit (RLIMIT_FSIZE with SIGXFSZ ignored, which fails
// writes as a full disk does): in a child process, each container reports the loss,
// and the file never holds more than the limit.
TEST(FaultsDeathTest, FileSizeLimitIsReported) {
    TempDir dir;
    for (const Output& o : kOutputs) {
        SCOPED_TRACE(o.name);
        const std::string path = dir.file(o.name);
        EXPECT_EXIT(writeUnderTheLimit(path, o), testing::ExitedWithCode(0), "");
        ASSERT_TRUE(fs::exists(path));
        EXPECT_LE(fs::file_size(path), kFileSizeLimit);
        // The same output without the limit is written whole and says so.
        fs::remove(path);
        expectWritten(writeThrough(path, o, kLongRun));
    }
}
#endif

// The output's folder disappears after the file was opened: the open file lives on
// until closing, and the next output in that folder fails the documented way.
TEST(Faults, FolderRemovedAfterCreation) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not remove a folder while a file in it is open";
#endif
    TempDir dir;
    for (const Output& o : kOutputs) {
        SCOPED_TRACE(o.name);
        const fs::path folder = dir.path() / "gone";
        fs::create_directories(folder);
        const std::string path = (folder / o.name).string();
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, o.mode, 176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, o.videoKind, 200000, 15, 1), 0);
        fs::remove_all(folder);
        ASSERT_EQ(MP4AddAudioStream(ctx, o.audioKind, 44100, o.audioKind == MP4_CODEC_AMRNB ? 12200 : 64000, 2), 0);
        EXPECT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(176, 144, MP4_CHROMA_420);
        std::vector<int16_t> sound(2 * 2940, 0);
        for (int n = 0; n < 10; ++n) {
            EXPECT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420), 1);
            EXPECT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)), 1);
        }
        CloseMP4OutputContext(ctx);
        EXPECT_FALSE(fs::exists(path));

        MessageCapture capture;
        MP4OutputContext* failed = CreateMP4OutputContext(path.c_str(), nullptr, o.mode, 176, 144, 176, 144);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(MP4AddVideoStream(failed, o.videoKind, 200000, 15, 1), -1);
        EXPECT_LT(MP4WriteHeader(failed), 0);
        CloseMP4OutputContext(failed);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"Error!: Open File fails"});
    }
    // A cover into the removed folder: -1 and no file.
    const std::string source = dir.file("source.mp4");
    expectWritten(writeThrough(source, kOutputs[2]));
    fs::create_directories(dir.path() / "gone");
    fs::remove_all(dir.path() / "gone");
    EXPECT_EQ(MP4GenPSPCoverPicture(source.c_str(), 1, (dir.path() / "gone" / "c.jpg").string().c_str()), -1);
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Cover inputs cut short anywhere: in the header, the index, the middle of a packet,
// one byte before the end. The result is 0 (a file, maybe without a picture) or -1
// (no file); either way the call returns and leaves nothing behind in memory.
TEST(Faults, TruncatedCoverInputs) {
    TempDir dir;
    int pictures = 0;
    for (const Output& o : kOutputs) {
        const std::string source = dir.file(std::string("source-") + o.name);
        expectWritten(writeThrough(source, o));
        const std::vector<char> whole = readAll(source);
        ASSERT_GT(whole.size(), 2000u);
        for (const size_t length : {size_t{0}, size_t{1}, size_t{8}, size_t{40}, size_t{300}, whole.size() / 4,
                                    whole.size() / 2, whole.size() * 3 / 4, whole.size() - 100, whole.size() - 1}) {
            SCOPED_TRACE(std::string(o.name) + " cut at " + std::to_string(length));
            const std::string cut = dir.file("cut" + std::string(o.name));
            std::ofstream(cut, std::ios::binary).write(whole.data(), static_cast<std::streamsize>(length));
            const std::string cover = dir.file("cover.jpg");
            fs::remove(cover);
            const int result = MP4GenPSPCoverPicture(cut.c_str(), 1, cover.c_str());
            ASSERT_TRUE(result == 0 || result == -1) << result;
            EXPECT_EQ(fs::exists(cover), result == 0);
            if (result == 0 && fs::file_size(cover) > 0) {
                const auto decoded = testing_support::decodeVideo(cover);
                ASSERT_EQ(decoded.size(), 1u);
                EXPECT_EQ(decoded[0].width, 160);
                ++pictures;
            }
        }
    }
    // The MOV, AVI and 3GP index come first or are not needed: some cut files still give a picture.
    EXPECT_GT(pictures, 0);
}

// A file whose video stream has a codec this FFmpeg cannot decode (AVS2 in MPEG-TS; the
// native libraries carry no AVS2 decoder): the decoder cannot be opened, so -1.
TEST(Faults, VideoDecoderThatCannotBeOpened) {
    if (avcodec_find_decoder(AV_CODEC_ID_AVS2) != nullptr) GTEST_SKIP() << "this FFmpeg decodes AVS2";
    TempDir dir;
    const std::string path = dir.file("avs2.ts");
    AVFormatContext* muxer = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&muxer, nullptr, "mpegts", path.c_str()), 0);
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_AVS2;
    stream->codecpar->width = 176;
    stream->codecpar->height = 144;
    stream->time_base = AVRational{1, 15};
    ASSERT_GE(avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(muxer, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    for (int n = 0; n < 30; ++n) {
        ASSERT_GE(av_new_packet(packet, 400), 0);
        for (int i = 0; i < 400; ++i) packet->data[i] = static_cast<uint8_t>(i * 31 + n);
        packet->data[0] = 0; packet->data[1] = 0; packet->data[2] = 1; packet->data[3] = 0xb3;
        packet->pts = packet->dts = n;
        packet->flags = AV_PKT_FLAG_KEY;
        packet->stream_index = 0;
        av_packet_rescale_ts(packet, AVRational{1, 15}, stream->time_base);
        ASSERT_GE(av_interleaved_write_frame(muxer, packet), 0);
    }
    av_packet_free(&packet);
    av_write_trailer(muxer);
    avio_closep(&muxer->pb);
    avformat_free_context(muxer);
    // The reader sees the stream, with the codec nobody decodes.
    const auto info = testing_support::readMedia(path);
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 1u);
    ASSERT_EQ(info.streams[0].codecId, AV_CODEC_ID_AVS2);

    const std::string cover = dir.file("cover.jpg");
    EXPECT_EQ(MP4GenPSPCoverPicture(path.c_str(), 0, cover.c_str()), -1);
    EXPECT_FALSE(fs::exists(cover));
}

}  // namespace
