// The encoders on their own threads: every file is byte for byte the file the
// one-thread schedule (MP4WRITER_THREADS=1) writes, the threads live from the header
// to the close, closing drains full queues, and many handles run at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "handle/output_context.h"
#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/sample_jobs.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::SampleJob;
using testing_support::TempDir;
using testing_support::threadCount;
using testing_support::threadsComeBackTo;
using testing_support::ToneSource;
namespace fs = std::filesystem;

namespace {

// Sets MP4WRITER_THREADS while alive (null: unset); the library reads it when the
// header is written.
class ThreadsSetting {
public:
    explicit ThreadsSetting(const char* value) {
        if (const char* old = std::getenv(kName)) previous_ = old, had_ = true;
        set(value);
    }
    ~ThreadsSetting() { set(had_ ? previous_.c_str() : nullptr); }

private:
    static constexpr const char* kName = "MP4WRITER_THREADS";
    static void set(const char* value) {
#ifdef _WIN32
        _putenv_s(kName, value != nullptr ? value : "");  // "" removes it
#else
        if (value != nullptr) {
            setenv(kName, value, 1);
        } else {
            unsetenv(kName);
        }
#endif
    }
    std::string previous_;
    bool had_ = false;
};

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The encoder threads of handles closed earlier in this process have left.
constexpr const char* kEncoderThreads = "mp4w-";
bool earlierEncoderThreadsLeft() { return threadsComeBackTo(0, kEncoderThreads); }

// Writes the job with MP4WRITER_THREADS=1 and then threaded (afterPicture runs after
// each picture of both, afterOneThread between the two) and expects the same bytes in a
// file with the job's streams.
void expectSameFileBothWays(const SampleJob& job, const std::function<void()>& afterPicture = nullptr,
                            const std::function<void()>& afterOneThread = nullptr) {
    TempDir dir;
    const std::string reference = dir.file("one-" + job.name);
    const std::string threaded = dir.file("threads-" + job.name);
    {
        ThreadsSetting one("1");
        ASSERT_EQ(testing_support::writeSampleJob(job, reference, afterPicture), "");
    }
    if (afterOneThread) afterOneThread();
    {
        ThreadsSetting workers(nullptr);
        ASSERT_EQ(testing_support::writeSampleJob(job, threaded, afterPicture), "");
    }
    const auto a = readAll(reference);
    const auto b = readAll(threaded);
    ASSERT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == b) << "sizes " << a.size() << " and " << b.size();
    const auto info = testing_support::readMedia(threaded);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.streams.size(), job.audioCodec >= 0 ? 2u : 1u);
}

class SameBytes : public testing::TestWithParam<SampleJob> {};

TEST_P(SameBytes, ThreadedFileEqualsTheOneThreadFile) { expectSameFileBothWays(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Jobs, SameBytes, testing::ValuesIn(testing_support::sampleJobs()),
                         [](const testing::TestParamInfo<SampleJob>& info) {
                             return testing_support::testName(info.param.name);
                         });

// The CPUs this process may run on; -1 where that cannot be read.
int usableCpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return -1;
}

// Large pictures are scaled in bands on threads of their own ("mp4w-scale") next to the
// host's: the file is still byte for byte the one-thread file, whatever band layout the
// CPUs give, and the bands were really used.
class SameBytesInBands : public testing::TestWithParam<SampleJob> {};

TEST_P(SameBytesInBands, ThreadedFileEqualsTheOneThreadFile) {
    const SampleJob& job = GetParam();
    ASSERT_GE(job.audioCodec, 0) << "the HD jobs carry sound";
    ASSERT_TRUE(threadsComeBackTo(0, "mp4w-scale"));
    int scaleThreads = 0;
    expectSameFileBothWays(
        job, [&] { scaleThreads = std::max(scaleThreads, threadCount("mp4w-scale")); },
        [&] { EXPECT_EQ(scaleThreads, 0) << "one thread means no helpers"; });
    const int cpus = usableCpus();
    if (cpus >= 2) {
        // Started with the first picture cut into bands, as many as the CPUs left
        // beside the host's thread and the two encoders allow: at least one, at most
        // four. An output height off the band alignment is scaled whole: none.
        if (job.outputHeight % 2 == 0) {
            EXPECT_GE(scaleThreads, 1);
        }
        EXPECT_LE(scaleThreads, std::clamp(cpus - 3, 1, 4));
    }
    // They leave with the close.
    EXPECT_TRUE(threadsComeBackTo(0, "mp4w-scale"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, SameBytesInBands, testing::ValuesIn(testing_support::hdSampleJobs()),
                         [](const testing::TestParamInfo<SampleJob>& info) {
                             return testing_support::testName(info.param.name);
                         });

#ifdef __linux__
// The most mp4w-scale threads seen after any picture of hosts handles written at once,
// each on a host thread of its own (kept to one CPU when narrowed); -1 when a job failed.
int mostScaleThreadsWriting(const TempDir& dir, int hosts, const cpu_set_t* narrowed) {
    std::atomic<int> most{0};
    std::atomic<bool> written{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < hosts; ++i) {
        threads.emplace_back([&, i] {
            if (narrowed != nullptr && sched_setaffinity(0, sizeof *narrowed, narrowed) != 0) written = false;
            SampleJob job = testing_support::hdSampleJobs().front();
            job.pictures = 6;
            const std::string error = testing_support::writeSampleJob(
                job, dir.file("host" + std::to_string(i) + ".mp4"), [&] {
                    const int now = threadCount("mp4w-scale");
                    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                });
            if (!error.empty()) written = false;
        });
    }
    for (std::thread& thread : threads) thread.join();
    return written ? most.load() : -1;
}

// The scale threads are the process's: however many handles scale large pictures at
// once, there are never more of them than the CPUs the process may use; and the CPUs
// counted are the process's, not those of a host thread that keeps itself to one.
TEST(ScaleThreads, NoMoreThanTheProcessHasCpus) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
    ASSERT_TRUE(threadsComeBackTo(0, "mp4w-"));
    TempDir dir;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Two CPUs for the process.
        cpu_set_t two, one;
        CPU_ZERO(&two);
        CPU_ZERO(&one);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (!CPU_ISSET(cpu, &all)) continue;
            CPU_SET(cpu, &two);
            if (taken++ == 0) CPU_SET(cpu, &one);
        }
        if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(2);
        // A host thread kept to one CPU still gets a helper on the other.
        const int narrowed = mostScaleThreadsWriting(dir, 1, &one);
        if (narrowed != 1) _exit(10 + narrowed);
        // Three handles at once share the process's two CPUs.
        const int shared = mostScaleThreadsWriting(dir, 3, nullptr);
        _exit(shared >= 0 && shared <= 2 ? 0 : 20 + shared);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 10 + the scale threads of the narrowed host, or 20 + the most of the three.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// Small pictures gain nothing from bands: no scale threads are started for them.
TEST(ScaleThreads, NoneForSmallPictures) {
    TempDir dir;
    SampleJob job = testing_support::hdSampleJobs().front();
    job.inputWidth = 640, job.inputHeight = 480;
    int scaleThreads = 0;
    ASSERT_TRUE(threadsComeBackTo(0, "mp4w-scale"));
    ASSERT_EQ(testing_support::writeSampleJob(job, dir.file("small.mp4"),
                                              [&] { scaleThreads = std::max(scaleThreads, threadCount("mp4w-scale")); }),
              "");
    EXPECT_EQ(scaleThreads, 0);
}

// Writes pictures 640x480 without sound as fast as the host can hand them in, so that
// the queues are full when the handle is closed; returns the path.
std::string writeBurst(const TempDir& dir, const std::string& name, int pictures, bool* threaded) {
    const std::string path = dir.file(name);
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, 640, 480, 640, 480);
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 4000000, 30, 1), 0);
    EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 48000, 128000, 2), 0);
    EXPECT_EQ(MP4WriteHeader(ctx), 0);
    *threaded = ctx->encodersThreaded();
    HostPicture picture(640, 480, MP4_CHROMA_420);
    ToneSource tone(48000, 440);
    for (int n = 0; n < pictures; ++n) {
        picture.fillPattern(n);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        // A picture's sound of 1600 sample frames, and now and then a whole second at once.
        const auto sound = tone.next(n % 10 == 9 ? 48000 : 1600);
        EXPECT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)), 1);
    }
    CloseMP4OutputContext(ctx);
    return path;
}

TEST(Threads, ClosingWithFullQueuesLosesNothing) {
    TempDir dir;
    bool threaded = false;
    std::string reference;
    {
        ThreadsSetting one("1");
        reference = writeBurst(dir, "one.mp4", 40, &threaded);
        EXPECT_FALSE(threaded);
    }
    ThreadsSetting workers(nullptr);  // threads, whatever the run's environment asks
    const std::string path = writeBurst(dir, "threads.mp4", 40, &threaded);
    EXPECT_TRUE(threaded);
    EXPECT_TRUE(readAll(reference) == readAll(path));
    const auto info = testing_support::readMedia(path);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.packetsOf(0).size(), 40u);
    // 4 x 48000 + 36 x 1600 sample frames of sound, all of it in the file.
    const auto sound = testing_support::decodeAudio(path);
    EXPECT_NEAR(static_cast<double>(sound.frames()), 4 * 48000 + 36 * 1600, 1024);
}

// No thread before the header: the threads start with it and end with the close.
TEST(Threads, StartWithTheHeaderAndEndAtTheClose) {
    TempDir dir;
    ASSERT_TRUE(earlierEncoderThreadsLeft());
    const int before = threadCount();
    // Where the threads cannot be counted, before stays -1 and so does every count.
    const auto expectThreads = [&](int extra) {
        if (before >= 0) {
            EXPECT_EQ(threadCount(), before + extra);
        }
    };
    for (const char* setting : {static_cast<const char*>(nullptr), "0", "4", "1"}) {
        SCOPED_TRACE(setting == nullptr ? "unset" : setting);
        ThreadsSetting threads(setting);
        const std::string path = dir.file("t.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), 0);
        ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
        expectThreads(0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        const bool one = setting != nullptr && std::string(setting) == "1";
        EXPECT_EQ(ctx->encodersThreaded(), !one);
        expectThreads(one ? 0 : 2);
        if (before >= 0) {
            EXPECT_EQ(threadCount(kEncoderThreads), one ? 0 : 2);
        }
        CloseMP4OutputContext(ctx);
        EXPECT_TRUE(threadsComeBackTo(before));
    }
    // A header that fails starts nothing.
    const std::string empty = dir.file("empty.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(empty.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
    EXPECT_LT(MP4WriteHeader(ctx), 0);
    EXPECT_FALSE(ctx->encodersThreaded());
    expectThreads(0);
    CloseMP4OutputContext(ctx);
}

// Sixteen handles at once, each with its own two encoder threads: every file is the
// file that handle writes alone on one thread.
TEST(Threads, SixteenHandlesAtOnce) {
    constexpr int kHandles = 16;
    const auto jobs = testing_support::sampleJobs();
    TempDir dir;
    std::vector<std::string> references;
    {
        ThreadsSetting one("1");
        for (int i = 0; i < kHandles; ++i) {
            references.push_back(dir.file("one-" + std::to_string(i) + "-" + jobs[i % jobs.size()].name));
            ASSERT_EQ(testing_support::writeSampleJob(jobs[i % jobs.size()], references.back()), "");
        }
    }
    std::vector<std::string> paths(kHandles), errors(kHandles);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHandles; ++i) {
        paths[i] = dir.file("threads-" + std::to_string(i) + "-" + jobs[i % jobs.size()].name);
        hosts.emplace_back([&, i] { errors[i] = testing_support::writeSampleJob(jobs[i % jobs.size()], paths[i]); });
    }
    for (auto& host : hosts) host.join();
    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(errors[i], "");
        EXPECT_TRUE(readAll(references[i]) == readAll(paths[i]));
    }
}

// Writes that fail underneath the encoder threads, in a child process whose files may
// not grow past 64 KB: a later call returns 0, and every call after it; the close
// drains both threads, says the file was not written and ends the threads; no signal
// or hang ends the child instead.
TEST(Threads, WriteFailureUnderTheEncoderThreads) {
#ifdef _WIN32
    GTEST_SKIP() << "no RLIMIT_FSIZE";
#else
    TempDir dir;
    const std::string path = dir.file("limited.mp4");
    ThreadsSetting workers(nullptr);  // the child runs threads, whatever the run's environment asks
    ASSERT_TRUE(earlierEncoderThreadsLeft());  // a fork from one thread only
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a hang ends the child with SIGALRM
        const int before = threadCount();
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_PSP, 640, 480, 320, 240);
        if (MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 2000000, 30000, 1001) != 0 ||
            MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2) != 0 || MP4WriteHeader(ctx) != 0) {
            _exit(11);
        }
        if (!ctx->encodersThreaded()) _exit(12);
        MP4SetInputFPS(ctx, 30, 1);
        HostPicture picture(640, 480, MP4_CHROMA_420);
        ToneSource tone(44100, 440);
        int firstRefused = -1;
        for (int n = 0; n < 120; ++n) {
            picture.fillPattern(n);
            const auto sound = tone.next(1470);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            const int result = MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2));
            if (result == 0 && firstRefused < 0) firstRefused = n;
            if (result != (firstRefused >= 0 ? 0 : 1)) _exit(14);  // once 0, always 0
        }
        if (firstRefused < 0) _exit(15);  // the failure was never reported
        testing_support::MessageCapture capture;
        CloseMP4OutputContext(ctx);
        if (capture.messages() != std::vector<std::string>{"Error!: Write File fails"}) _exit(16);
        _exit(threadsComeBackTo(before) ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LE(fs::file_size(path), 64u * 1024);
#endif
}

}  // namespace
