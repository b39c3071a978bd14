// Eight threads, each writing its own file in one of the profiles and cutting cover
// pictures from a shared input at the same time. Handles share nothing, so every
// output must come out as it would alone; the ThreadSanitizer build
// (scripts/test-tsan.sh) runs this program to look for races between them.
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::TempDir;
using testing_support::ToneSource;

namespace {

constexpr int kThreads = 8;
constexpr int kPictures = 45;        // three seconds at 15 fps
constexpr int kCoverEvery = 15;      // a cover after every 15th picture
constexpr int kCoversPerThread = kPictures / kCoverEvery;

struct Profile {
    const char* name;
    int mode;
    int videoKind;
    int audioKind;
    int inputRate;
    AVCodecID video;
    AVCodecID audio;
};

constexpr Profile kProfiles[] = {
    {"psp.mp4", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 44100, AV_CODEC_ID_MPEG4, AV_CODEC_ID_AAC},
    {"nb.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, MP4_CODEC_AMRNB, 44100, AV_CODEC_ID_H263, AV_CODEC_ID_AMR_NB},
    {"generic.mov", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 48000, AV_CODEC_ID_MPEG4, AV_CODEC_ID_AAC},
    {"generic.avi", MP4_OUTPUT_GENERIC, MP4_CODEC_H263, MP4_CODEC_AAC, 22050, AV_CODEC_ID_H263, AV_CODEC_ID_AAC},
};

// Writes kPictures pictures at 176x144 with sound; false when a call fails.
bool writeFile(const std::string& path, const Profile& p, int seed) {
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "thread", p.mode, 176, 144, 176, 144);
    if (ctx == nullptr) return false;
    bool ok = MP4AddVideoStream(ctx, p.videoKind, 200000, 15, 1) == 0 &&
              MP4AddAudioStream(ctx, p.audioKind, p.inputRate, p.audioKind == MP4_CODEC_AMRNB ? 12200 : 64000, 2) == 0 &&
              MP4SetInputFPS(ctx, 15, 1) == 1 && MP4WriteHeader(ctx) == 0;
    HostPicture picture(176, 144, MP4_CHROMA_420);
    ToneSource tone(p.inputRate, 440 + 20 * seed);
    for (int n = 0; ok && n < kPictures; ++n) {
        picture.fillPattern(n + seed);
        const auto sound = tone.next(testing_support::audioFramesForPicture(n, p.inputRate, 15, 1));
        ok = MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420) == 1 &&
             MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)) == 1;
    }
    CloseMP4OutputContext(ctx);
    return ok;
}

TEST(Concurrency, EightThreadsWriteFilesAndCoversAtTheSameTime) {
    TempDir dir;
    // The cover input, written before the threads start.
    const std::string source = dir.file("source.mp4");
    ASSERT_TRUE(writeFile(source, kProfiles[0], 0));

    std::latch start(kThreads);
    std::atomic<int> failedCalls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();  // all threads in the library at once
            const Profile& p = kProfiles[t % std::size(kProfiles)];
            if (!writeFile(dir.file(std::to_string(t) + p.name), p, t)) ++failedCalls;
            for (int c = 0; c < kCoversPerThread; ++c) {
                const std::string cover = dir.file("cover-" + std::to_string(t) + "-" + std::to_string(c) + ".jpg");
                if (MP4GenPSPCoverPicture(source.c_str(), c, cover.c_str()) != 0) ++failedCalls;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failedCalls.load(), 0);

    for (int t = 0; t < kThreads; ++t) {
        const Profile& p = kProfiles[t % std::size(kProfiles)];
        SCOPED_TRACE(std::to_string(t) + p.name);
        const auto info = testing_support::readMedia(dir.file(std::to_string(t) + p.name));
        ASSERT_TRUE(info.opened);
        ASSERT_EQ(info.streams.size(), 2u);
        EXPECT_EQ(info.streams[0].codecId, p.video);
        EXPECT_EQ(info.streams[1].codecId, p.audio);
        EXPECT_EQ(info.packetsOf(0).size(), static_cast<size_t>(kPictures));
        // Nothing lost: the sound lasts as long as the pictures, to within one frame.
        EXPECT_NEAR(info.streams[1].durationSeconds, kPictures / 15.0, 1.0 / 15 + 0.07);
        for (int c = 0; c < kCoversPerThread; ++c) {
            const auto cover = testing_support::decodeVideo(
                dir.file("cover-" + std::to_string(t) + "-" + std::to_string(c) + ".jpg"));
            ASSERT_EQ(cover.size(), 1u) << "cover " << c;
            EXPECT_EQ(cover[0].width, 160);
            EXPECT_EQ(cover[0].height, 120);
        }
    }
}

}  // namespace
