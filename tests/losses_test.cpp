// Losses of every kind are reported: when memory runs out anywhere on the way (a
// picture's frame, the scaler, the converter, the FIFO, the encoders, a packet record),
// in a child process with FFmpeg's allocation limit or the address space capped, either
// the whole file is written or a call returned 0 and closing said "Write File fails".
// A call's sound takes a bounded amount of memory whatever its size, and a host thread
// cancelled inside a call ends after it, without taking the process or the file along.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/mem.h>
}

#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::QuietMessages;
using testing_support::TempDir;
using testing_support::ToneSource;
namespace fs = std::filesystem;

// Child processes, address-space limits and thread cancellation: POSIX only.
#ifndef _WIN32
namespace {

using testing_support::kSanitized;  // the sanitizers reserve more address space than any cap

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


// The address space in use now, in bytes.
size_t addressSpace() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void capAddressSpace(size_t extra) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = addressSpace() + extra;
    setrlimit(RLIMIT_AS, &limit);
}

struct Job {
    const char* name;
    int mode, videoKind, audioKind, width, height, audioBitRate;  // audioBitRate 0: no sound
};

constexpr Job kJobs[] = {
    {"psp.mp4", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 320, 240, 64000},
    {"narrow.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, MP4_CODEC_AMRNB, 176, 144, 12200},
    // Pictures alone: what runs out is the video's (with the address space capped, the
    // encoder fails on its own thread when there is one).
    {"pictures.mp4", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 320, 240, 0},
};

constexpr int kPictures = 30;

enum class Cap { None, MaxAlloc, AddressSpace };
enum class When { BeforeHeader, AfterHeader, AfterTenPictures };

struct CapCase {
    const char* what;
    Cap cap;
    When when;
    size_t amount;  // FFmpeg's largest allocation, or address space beyond what is in use
};

void applyCap(const CapCase& c) {
    if (c.cap == Cap::MaxAlloc) av_max_alloc(c.amount);
    if (c.cap == Cap::AddressSpace) capAddressSpace(c.amount);
}

// How a capped run ended.
enum Outcome { kWhole = 0, kReported = 1, kSilentLoss = 2, kLateOne = 3, kNoMessage = 4 };

// One whole job: 30 moving pictures, each with its sound, the cap applied at its point.
// Allocates nothing of its own once the job starts.
Outcome runJob(const std::string& path, const Job& job, const CapCase& c) {
    HostPicture picture(job.width, job.height, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    std::vector<std::vector<int16_t>> sounds;
    for (int n = 0; n < kPictures; ++n) sounds.push_back(tone.next(2940 + n % 3));
    QuietMessages messages;
    if (c.when == When::BeforeHeader) applyCap(c);
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "cap", job.mode, job.width,
                                                   job.height, job.width, job.height);
    if (ctx == nullptr) return kReported;  // nothing was promised
    const bool streams = MP4AddVideoStream(ctx, job.videoKind, 300000, 15, 1) == 0 &&
                         (job.audioBitRate == 0 ||
                          MP4AddAudioStream(ctx, job.audioKind, 44100, job.audioBitRate, 2) == 0);
    MP4SetInputFPS(ctx, 15, 1);
    const int header = streams ? MP4WriteHeader(ctx) : -1;
    if (c.when == When::AfterHeader) applyCap(c);
    bool failed = header < 0, lateOne = false;
    for (int n = 0; n < kPictures; ++n) {
        if (n == 10 && c.when == When::AfterTenPictures) applyCap(c);
        picture.fillPattern(n);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        const int bytes = job.audioBitRate == 0 ? 0 : static_cast<int>(sounds[n].size() * 2);
        const int put = MP4PutFrameData(ctx, sounds[n].data(), bytes);
        if (put == 0) failed = true;
        if (put == 1 && failed) lateOne = true;
    }
    const int before = messages.count;
    CloseMP4OutputContext(ctx);
    if (!streams || header < 0) return lateOne ? kLateOne : kReported;
    if (lateOne) return kLateOne;
    const bool shown = messages.count == before + 1 && std::strcmp(messages.last, "Write File fails") == 0;
    // A loss at closing is shown there alone.
    if (!failed) return messages.count == 0 ? kWhole : shown ? kReported : kSilentLoss;
    return shown ? kReported : kNoMessage;
}

[[noreturn]] void runCapped(const std::string& path, const Job& job, const CapCase& c, bool threads) {
    setenv("MP4WRITER_THREADS", threads ? "0" : "1", 1);
    std::_Exit(runJob(path, job, c));
}

const char* outcomeText(int code) {
    switch (code) {
        case kWhole: return "written whole";
        case kReported: return "loss reported";
        case kSilentLoss: return "closing showed another message";
        case kLateOne: return "a call after a 0 said 1";
        case kNoMessage: return "a call said 0 but closing showed nothing";
        default: return "the process ended otherwise";
    }
}

// The exit code of a child that runs fn.
template <typename Fn>
int inChild(Fn&& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) fn();
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Every capped run, inline and with the encoder threads, ends one of two ways: the file
// is the one an uncapped run writes, byte for byte, or the host was told.
TEST(Losses, EveryLossIsReportedWhateverRunsOut) {
    std::vector<CapCase> cases = {
        {"FFmpeg allocations up to 600000 bytes from the start", Cap::MaxAlloc, When::BeforeHeader, 600000},
        {"FFmpeg allocations up to 600000 bytes after the header", Cap::MaxAlloc, When::AfterHeader, 600000},
        {"FFmpeg allocations up to 100000 bytes after the header", Cap::MaxAlloc, When::AfterHeader, 100000},
        {"FFmpeg allocations up to 20000 bytes after ten pictures", Cap::MaxAlloc, When::AfterTenPictures, 20000},
    };
    if (!kSanitized) {
        cases.push_back({"no address space beyond the start", Cap::AddressSpace, When::BeforeHeader, 0});
        cases.push_back({"1 MB of address space after the header", Cap::AddressSpace, When::AfterHeader, 1 << 20});
        cases.push_back({"no address space after ten pictures", Cap::AddressSpace, When::AfterTenPictures, 0});
    }
    TempDir dir;
    int reported = 0;
    for (const Job& job : kJobs) {
        const std::string reference = dir.file(std::string("reference-") + job.name);
        ASSERT_EQ(inChild([&] { runCapped(reference, job, CapCase{"", Cap::None, When::AfterHeader, 0}, false); }), kWhole);
        const std::vector<char> whole = readAll(reference);
        ASSERT_GT(whole.size(), 10000u);
        for (const CapCase& c : cases) {
            for (const bool threads : {false, true}) {
                SCOPED_TRACE(testing::Message() << job.name << ", " << c.what << (threads ? ", threaded" : ", inline"));
                const std::string path = dir.file(job.name);
                fs::remove(path);
                const int code = inChild([&] { runCapped(path, job, c, threads); });
                EXPECT_TRUE(code == kWhole || code == kReported) << outcomeText(code) << " (" << code << ")";
                if (code == kWhole) {
                    EXPECT_TRUE(readAll(path) == whole) << "a file said whole is not";
                }
                if (code == kReported) ++reported;
            }
        }
    }
    EXPECT_GT(reported, 0);  // the caps do take something away
}

constexpr int kBigCallBytes = 12 << 20;  // 65 s of 48 kHz stereo in one call
constexpr size_t kBigCallRoom = size_t{16} << 20;

// In the child: a generic 48 kHz file whose fourth call carries kBigCallBytes of sound,
// with the address space capped to kBigCallRoom beyond what is in use before that call.
// Exit status 0 when every call said 1 and nothing was shown.
[[noreturn]] void writeBigCall(const std::string& path, bool threads) {
    setenv("MP4WRITER_THREADS", threads ? "0" : "1", 1);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    ToneSource tone(48000, 440);
    const std::vector<int16_t> small = tone.next(3200);
    const std::vector<int16_t> big = tone.next(kBigCallBytes / 4);
    QuietMessages messages;
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
    bool ok = MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 15, 1) == 0 &&
              MP4AddAudioStream(ctx, MP4_CODEC_AAC, 48000, 128000, 2) == 0 && MP4WriteHeader(ctx) == 0;
    for (int n = 0; n < 6; ++n) {
        if (n == 3) capAddressSpace(kBigCallRoom);  // the encoders have made what they keep
        picture.fillPattern(n);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        const std::vector<int16_t>& sound = n == 3 ? big : small;
        ok = MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)) == 1 && ok;
    }
    CloseMP4OutputContext(ctx);
    std::_Exit(ok && messages.count == 0 ? 0 : 1);
}

// One picture whose encoding fails (its packet cannot be allocated) is the only thing
// lost: the call says 0, every later call says 0 too and closing says "Write File
// fails", but the pictures after it and the whole sound still reach the file.
TEST(Losses, AFailedEncodeLosesOnlyThatPicture) {
    TempDir dir;
    const std::string path = dir.file("one_lost.psp");
    const int status = inChild([&] {
        setenv("MP4WRITER_THREADS", "1", 1);  // the cap meets this call's encode only
        QuietMessages messages;
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_PSP, 320, 240, 320, 240);
        if (MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 768000, 15, 1) != 0 ||
            MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2) != 0 || MP4SetInputFPS(ctx, 15, 1) != 1 ||
            MP4WriteHeader(ctx) != 0) {
            std::_Exit(2);
        }
        HostPicture picture(320, 240, MP4_CHROMA_420);
        ToneSource tone(44100, 440);
        for (int n = 0; n < 30; ++n) {
            picture.fillPattern(n);
            const auto sound = tone.next(2940);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            // Picture 12 is a key picture (FFmpeg's 12-picture groups): its packet takes
            // some kilobytes, the sound's packets and every other block of the call fewer.
            if (n == 12) av_max_alloc(2048);
            const int put = MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2));
            if (n == 12) av_max_alloc(INT_MAX);
            if (put != (n < 12 ? 1 : 0)) std::_Exit(10 + n);
        }
        CloseMP4OutputContext(ctx);
        std::_Exit(messages.count == 1 && std::strcmp(messages.last, "Write File fails") == 0 ? 0 : 4);
    });
    ASSERT_EQ(status, 0);
    const auto media = testing_support::readMedia(path);
    ASSERT_TRUE(media.opened);
    EXPECT_EQ(media.packetsOf(0).size(), 29u);
    EXPECT_EQ(testing_support::decodeVideo(path).size(), 29u);
    const auto audio = testing_support::decodeAudio(path);
    EXPECT_NEAR(static_cast<double>(audio.frames()) / audio.sampleRate, 2.0, 0.1);
}

// One call with a minute of sound fits in a few megabytes: it is converted, framed and
// encoded a few seconds at a time, not all at once. The file is the same either way.
TEST(Losses, ALargeSoundCallTakesBoundedMemory) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' address space cannot be capped";
    TempDir dir;
    const std::string inlinePath = dir.file("inline.mp4"), threadedPath = dir.file("threaded.mp4");
    EXPECT_EQ(inChild([&] { writeBigCall(inlinePath, false); }), 0) << "inline";
    EXPECT_EQ(inChild([&] { writeBigCall(threadedPath, true); }), 0) << "threaded";
    EXPECT_TRUE(readAll(inlinePath) == readAll(threadedPath));
    const auto audio = testing_support::decodeAudio(inlinePath);
    const int64_t given = 5 * 3200 + kBigCallBytes / 4;
    EXPECT_NEAR(static_cast<double>(audio.frames()), static_cast<double>(given), 2048);
}

// The host thread is cancelled while it hands in pictures and sound: the thread ends
// after the call it was in (the process goes on), and the file closed by another
// thread holds every picture of the calls that returned.
TEST(Losses, CancelledHostThreadLeavesTheHandleWhole) {
    TempDir dir;
    const std::string path = dir.file("cancelled.mp4");
    struct Shared {
        MP4OutputContext* ctx;
        HostPicture picture{176, 144, MP4_CHROMA_420};
        std::vector<int16_t> sound;
        std::atomic<int> returned{0};  // calls that returned 1
    };
    const int code = inChild([&] {
        Shared shared;
        shared.sound = ToneSource(44100, 440).next(2940);
        shared.ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_PSP, 176, 144, 176, 144);
        MP4AddVideoStream(shared.ctx, MP4_CODEC_MPEG4, 300000, 15, 1);
        MP4AddAudioStream(shared.ctx, MP4_CODEC_AAC, 44100, 64000, 2);
        if (MP4WriteHeader(shared.ctx) != 0) std::_Exit(2);
        pthread_t host;
        pthread_create(&host, nullptr, [](void* arg) -> void* {
            auto* s = static_cast<Shared*>(arg);
            for (int n = 0;; ++n) {
                s->picture.fillPattern(n);
                MP4GenVideoFrame(s->ctx, s->picture.planes(), s->picture.lineSize(), MP4_CHROMA_420);
                if (MP4PutFrameData(s->ctx, s->sound.data(), static_cast<int>(s->sound.size() * 2)) == 1) {
                    ++s->returned;
                }
                pthread_testcancel();
            }
        }, &shared);
        while (shared.returned < 20) usleep(1000);
        pthread_cancel(host);
        void* result = nullptr;
        pthread_join(host, &result);
        if (result != PTHREAD_CANCELED) std::_Exit(3);
        QuietMessages messages;
        CloseMP4OutputContext(shared.ctx);
        std::ofstream(dir.file("returned")) << shared.returned.load();
        std::_Exit(messages.count == 0 ? 0 : 4);
    });
    ASSERT_EQ(code, 0);
    size_t returned = 0;
    std::ifstream(dir.file("returned")) >> returned;
    EXPECT_GE(returned, 20u);
    const auto info = testing_support::readMedia(path);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.packetsOf(0).size(), returned);  // one picture per call, each in the file
}

// A host thread that cuts covers may be cancelled too: the call it is in finishes (or
// fails) and the thread ends at its next cancellation point, without taking the process.
TEST(Losses, CancelledThreadCuttingCoversEndsCleanly) {
    TempDir dir;
    const std::string video = dir.file("video.mp4");
    {
        MP4OutputContext* ctx = CreateMP4OutputContext(video.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 15, 1), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(176, 144, MP4_CHROMA_420);
        for (int n = 0; n < 60; ++n) {
            picture.fillPattern(n);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            MP4PutFrameData(ctx, nullptr, 0);
        }
        CloseMP4OutputContext(ctx);
    }
    struct Shared {
        std::string video, cover;
        std::atomic<int> cut{0};
    } shared{video, dir.file("cover.jpg")};
    // The child starts a thread: the closed handle's threads must have left first.
    ASSERT_TRUE(testing_support::threadsComeBackTo(0, "mp4w-"));
    const int code = inChild([&] {
        pthread_t host;
        pthread_create(&host, nullptr, [](void* arg) -> void* {
            auto* s = static_cast<Shared*>(arg);
            for (;;) {
                if (MP4GenPSPCoverPicture(s->video.c_str(), 2, s->cover.c_str()) == 0) ++s->cut;
                pthread_testcancel();
            }
        }, &shared);
        while (shared.cut < 3) usleep(1000);
        pthread_cancel(host);
        void* result = nullptr;
        pthread_join(host, &result);
        std::_Exit(result == PTHREAD_CANCELED ? 0 : 3);
    });
    EXPECT_EQ(code, 0) << "the child ended with signal " << code - 100;
    EXPECT_EQ(testing_support::decodeVideo(shared.cover).size(), 1u);
}

}  // namespace
#endif
