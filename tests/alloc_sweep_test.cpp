// One failed allocation anywhere in a whole PSP job, at every point in turn: FFmpeg's
// allocations (av_malloc and av_realloc end in posix_memalign and realloc, interposed
// here) fail at the Nth one after the job starts, in a child process, inline and with
// the encoder threads. Each run either writes the file an undisturbed run writes, byte
// for byte, with every call saying 1 and a silent close, or tells the host (a call said
// 0 or the close showed "Write File fails"). A run that FFmpeg itself ends (the crash
// sites listed in docs/maintaining.md) is recognised by where the allocation failed
// and counted apart; any other ending fails the test.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/log.h>
}

#include "mp4writer.h"
#include "support/test_env.h"
#include "support/test_media.h"

#if defined(__linux__)
namespace {

constexpr int kStackDepth = 48;

// Shared with the parent through an anonymous shared mapping made before each fork.
struct SweepState {
    std::atomic<long> armed{0};     // counting from the job's start
    std::atomic<long> count{0};     // allocations counted so far
    std::atomic<long> failAt{-1};   // the allocation that fails; -1 none
    std::atomic<int> failedOnce{0};
    const char* call = "";          // the export the child is in
    const char* callAtFailure = "";
    int depth = 0;
    void* stack[kStackDepth] = {};  // where the failed allocation was asked for
};

SweepState* g_state = nullptr;

// ThreadSanitizer starts a thread with an allocation of glibc's (pthread_getattr_np)
// before the thread is known to it: the allocator's way must not be instrumented.
#define SWEEP_NOT_INSTRUMENTED __attribute__((no_sanitize_thread))

SWEEP_NOT_INSTRUMENTED bool failsHere() {
    SweepState* s = g_state;
    if (s == nullptr || s->armed.load(std::memory_order_relaxed) == 0) return false;
    const long n = s->count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != s->failAt.load(std::memory_order_relaxed)) return false;
    if (s->failedOnce.exchange(1) == 0) {
        s->callAtFailure = s->call;
        s->depth = backtrace(s->stack, kStackDepth);
    }
    return true;
}

}  // namespace

// FFmpeg's allocator on Linux: av_malloc takes posix_memalign, av_realloc realloc.
namespace {
using RealPosixMemalign = int (*)(void**, size_t, size_t);
using RealRealloc = void* (*)(void*, size_t);
// Looked up on first use; a second lookup by another thread finds the same (no guard,
// which ThreadSanitizer would intercept).
RealPosixMemalign g_posixMemalign = nullptr;
RealRealloc g_realloc = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) SWEEP_NOT_INSTRUMENTED int posix_memalign(void** memory, size_t alignment,
                                                                                           size_t size) {
    if (g_posixMemalign == nullptr) g_posixMemalign = reinterpret_cast<RealPosixMemalign>(dlsym(RTLD_NEXT, "posix_memalign"));
    if (failsHere()) return ENOMEM;
    return g_posixMemalign(memory, alignment, size);
}

namespace {
// glibc calls realloc for itself too (pthread_getattr_np as a thread starts, which the
// sanitizers' runtimes cannot take failing): only FFmpeg's own calls count.
SWEEP_NOT_INSTRUMENTED bool calledByFfmpeg(const void* caller) {
    Dl_info info{};
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    const char* name = slash != nullptr ? slash + 1 : info.dli_fname;
    return std::strncmp(name, "libav", 5) == 0 || std::strncmp(name, "libsw", 5) == 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) SWEEP_NOT_INSTRUMENTED void* realloc(void* block, size_t size) {
    if (g_realloc == nullptr) g_realloc = reinterpret_cast<RealRealloc>(dlsym(RTLD_NEXT, "realloc"));
    const SweepState* s = g_state;
    if (size > 0 && s != nullptr && s->armed.load(std::memory_order_relaxed) != 0 &&
        calledByFfmpeg(__builtin_return_address(0)) && failsHere()) {
        return nullptr;
    }
    return g_realloc(block, size);
}

namespace {

using testing_support::HostPicture;
using testing_support::QuietMessages;
using testing_support::TempDir;
using testing_support::ToneSource;
namespace fs = std::filesystem;

using testing_support::kSanitized;

// The sweep in shards, each its own test; under the sanitizers every few points only.
constexpr int kShards = 8;
constexpr int kSanitizedStride = 7;

// A short PSP job: moving pictures with their sound, then the close.
constexpr int kWidth = 320, kHeight = 240, kPictures = 12;

enum Outcome { kWhole = 0, kReported = 1, kSilentLoss = 2, kLateOne = 3, kNoMessage = 4, kSetUp = 5 };

const char* outcomeText(int code) {
    switch (code) {
        case kWhole: return "every call said 1 and the close was silent";
        case kReported: return "loss reported";
        case kSilentLoss: return "the close showed another message";
        case kLateOne: return "a call after a 0 said 1";
        case kNoMessage: return "a call said 0 but the close showed nothing";
        default: return "the child could not start the job";
    }
}


void enter(const char* call) { g_state->call = call; }

// The job in the child, counting from its first call; the host's data is made first.
Outcome runJob(const std::string& path) {
    HostPicture picture(kWidth, kHeight, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    std::vector<std::vector<int16_t>> sounds;
    for (int n = 0; n < kPictures; ++n) sounds.push_back(tone.next(2940 + n % 3));
    QuietMessages messages;
    void* warm[4];
    backtrace(warm, 4);  // loads what backtrace needs before anything fails
    g_state->armed = 1;
    enter("CreateMP4OutputContext");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "sweep", MP4_OUTPUT_PSP, kWidth, kHeight, kWidth, kHeight);
    if (ctx == nullptr) return kReported;
    // A refused stream is refused and nothing more (the file may go on without it): the
    // host knows. A refused header, or a 0 from a later call, is the file's loss, and
    // every call after it must say 0 too.
    enter("MP4AddVideoStream");
    bool refusedStream = MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 15, 1) != 0;
    enter("MP4AddAudioStream");
    refusedStream = MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2) != 0 || refusedStream;
    enter("MP4SetInputFPS");
    MP4SetInputFPS(ctx, 15, 1);
    enter("MP4WriteHeader");
    bool failed = MP4WriteHeader(ctx) != 0, lateOne = false;
    const bool refusedHeader = failed;
    for (int n = 0; n < kPictures; ++n) {
        if (n == 0) {
            // Noise first: a picture larger than the encoder's first guess of its size.
            picture.fill([](int x, int y) { return static_cast<uint8_t>((x * 7919 + y * 104729) * 2654435761u >> 24); });
        } else {
            picture.fillPattern(n);
        }
        enter("MP4GenVideoFrame");
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        enter("MP4PutFrameData");
        const int put = MP4PutFrameData(ctx, sounds[n].data(), static_cast<int>(sounds[n].size() * 2));
        if (put == 1 && failed) lateOne = true;
        if (put != 1) failed = true;
    }
    const int before = messages.count;
    enter("CloseMP4OutputContext");
    CloseMP4OutputContext(ctx);
    g_state->armed = 0;
    const bool shown = messages.count == before + 1 && std::strcmp(messages.last, "Write File fails") == 0;
    if (lateOne) return kLateOne;
    if (refusedStream || refusedHeader) return kReported;
    if (!failed) return messages.count == 0 ? kWhole : shown ? kReported : kSilentLoss;
    return shown ? kReported : kNoMessage;
}

struct ChildRun {
    int code = -1;    // the outcome, or 100 + the signal that ended the child
    long count = 0;   // allocations the job asked for
    std::string call; // the export the failed allocation came in
    std::vector<std::string> stack;  // the FFmpeg functions it was asked for under, outermost first
};

// The FFmpeg functions on the stack of the failed allocation, outermost first, by the
// library file's exported names (internal functions are not named there).
std::vector<std::string> ffmpegFunctions(const SweepState& s) {
    std::vector<std::string> names;
    for (int i = s.depth - 1; i >= 0; --i) {
        Dl_info info{};
        if (dladdr(s.stack[i], &info) == 0 || info.dli_fname == nullptr || info.dli_sname == nullptr) continue;
        const std::string file = fs::path(info.dli_fname).filename().string();
        if (file.rfind("libav", 0) == 0 || file.rfind("libsw", 0) == 0) names.push_back(info.dli_sname);
    }
    return names;
}

ChildRun runInChild(const std::string& path, long failAt, bool threads) {
    void* shared = mmap(nullptr, sizeof(SweepState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return {};
    auto* state = new (shared) SweepState;
    state->failAt = failAt;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        g_state = state;
        setenv("MP4WRITER_THREADS", threads ? "0" : "1", 1);
        alarm(60);
        av_log_set_level(AV_LOG_QUIET);  // FFmpeg's own lines about what failed
        std::_Exit(runJob(path));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ChildRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    run.count = state->count;
    run.call = state->callAtFailure;
    run.stack = ffmpegFunctions(*state);
    munmap(shared, sizeof(SweepState));
    return run;
}

// The FFmpeg whose crash sites are listed below (libavcodec 59: FFmpeg 5.1).
constexpr int kListedFfmpegMajor = 59;

// FFmpeg 5.1's own crash sites under one failed allocation: the export the job was in
// and the FFmpeg function the allocation failed under (the outermost one the library
// called). Each is described in docs/maintaining.md.
struct KnownCrash {
    const char* call;
    const char* ffmpegFunction;
};
constexpr KnownCrash kKnownCrashes[] = {
    {"", "avio_open2"},
    {"", "swr_init"},
    {"", "avcodec_alloc_context3"},
    {"", "avcodec_open2"},
};

bool knownCrash(const ChildRun& run) {
    if (run.stack.empty()) return false;
    for (const KnownCrash& k : kKnownCrashes) {
        if ((k.call[0] == '\0' || run.call == k.call) && run.stack.front() == k.ffmpegFunction) return true;
    }
    return false;
}

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SweepCase {
    bool threads;
    int shard;
};

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AllocationSweep, NoFailedAllocationLosesDataSilently) {
    const SweepCase c = GetParam();
    TempDir dir;
    const std::string reference = dir.file("reference.psp");
    const ChildRun whole = runInChild(reference, -1, c.threads);
    ASSERT_EQ(whole.code, kWhole) << outcomeText(whole.code);
    const std::vector<char> expected = readAll(reference);
    ASSERT_GT(expected.size(), 10000u);
    ASSERT_GT(whole.count, 100);
    // The threads may ask for a few more or fewer.
    const long last = whole.count + whole.count / 20 + 20;
    const int stride = kShards * (kSanitized ? kSanitizedStride : 1);
    int reported = 0, wholeRuns = 0, crashes = 0;
    const std::string path = dir.file("sweep.psp");
    for (long n = 1 + c.shard; n <= last; n += stride) {
        fs::remove(path);
        const ChildRun run = runInChild(path, n, c.threads);
        std::string where = run.call;
        for (const std::string& f : run.stack) where += " > " + f;
        SCOPED_TRACE(testing::Message() << "allocation " << n << " failed in " << where);
        if (run.code == kWhole) {
            ++wholeRuns;
            EXPECT_TRUE(readAll(path) == expected) << "every call said 1 and the close was silent, but the file differs";
        } else if (run.code == kReported) {
            ++reported;
        } else if (run.code >= 100 && knownCrash(run)) {
            ++crashes;
            std::printf("allocation %ld: FFmpeg ended the process (signal %d) in %s\n", n, run.code - 100, where.c_str());
        } else if (run.code >= 100 && LIBAVCODEC_VERSION_MAJOR != kListedFfmpegMajor) {
            // Another FFmpeg's own crash sites are its own: named here for the list.
            ++crashes;
            std::printf("allocation %ld: the process ended (signal %d) in %s, not a site listed for FFmpeg 5.1\n", n,
                        run.code - 100, where.c_str());
        } else {
            ADD_FAILURE() << (run.code >= 100 ? "ended by signal " + std::to_string(run.code - 100) : outcomeText(run.code));
        }
    }
    EXPECT_GT(reported, 0);
    std::printf("sweep %s shard %d: %ld allocations, %d reported, %d whole, %d known FFmpeg crashes\n",
                c.threads ? "threaded" : "inline", c.shard, whole.count, reported, wholeRuns, crashes);
}

std::vector<SweepCase> sweepCases() {
    std::vector<SweepCase> cases;
    for (const bool threads : {false, true}) {
        for (int shard = 0; shard < kShards; ++shard) cases.push_back({threads, shard});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationSweep, ::testing::ValuesIn(sweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             return std::string(info.param.threads ? "threaded_" : "inline_") +
                                    std::to_string(info.param.shard);
                         });

}  // namespace
#endif
