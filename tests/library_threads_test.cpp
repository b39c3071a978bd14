// The encoder threads live in someone else's process: a signal the host sends itself
// reaches the host, unloading the library with handles open does not crash, and a
// forked child that only exits leaves the parent's file alone. Each case runs in a
// child process, since what fails here ends the process.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "mp4writer.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::TempDir;
using testing_support::ToneSource;

namespace {

// The library's exports, taken from the shared library itself or from this program.
struct Exports {
    decltype(&CreateMP4OutputContext) create = &CreateMP4OutputContext;
    decltype(&MP4AddVideoStream) addVideo = &MP4AddVideoStream;
    decltype(&MP4AddAudioStream) addAudio = &MP4AddAudioStream;
    decltype(&MP4WriteHeader) writeHeader = &MP4WriteHeader;
    decltype(&MP4GenVideoFrame) genFrame = &MP4GenVideoFrame;
    decltype(&MP4PutFrameData) putFrame = &MP4PutFrameData;
    decltype(&CloseMP4OutputContext) close = &CloseMP4OutputContext;

    // From a dlopen handle; false when one is missing.
    bool load(void* library) {
        return take(library, "CreateMP4OutputContext", create) && take(library, "MP4AddVideoStream", addVideo) &&
               take(library, "MP4AddAudioStream", addAudio) && take(library, "MP4WriteHeader", writeHeader) &&
               take(library, "MP4GenVideoFrame", genFrame) && take(library, "MP4PutFrameData", putFrame) &&
               take(library, "CloseMP4OutputContext", close);
    }

private:
    template <typename Function>
    static bool take(void* library, const char* name, Function& function) {
        function = reinterpret_cast<Function>(dlsym(library, name));
        return function != nullptr;
    }
};

// A PSP file with sound whose header is written: the encoder threads run. Null on failure.
MP4OutputContext* openWithThreads(const Exports& api, const std::string& path) {
    MP4OutputContext* ctx = api.create(path.c_str(), nullptr, MP4_OUTPUT_PSP, 640, 480, 320, 240);
    if (ctx == nullptr) return nullptr;
    if (api.addVideo(ctx, MP4_CODEC_MPEG4, 800000, 30, 1) != 0 || api.addAudio(ctx, MP4_CODEC_AAC, 44100, 96000, 2) != 0 ||
        api.writeHeader(ctx) != 0) {
        return nullptr;
    }
    return ctx;
}

// Hands in pictures first .. first + count - 1 with their sound; false when one is refused.
bool putPictures(const Exports& api, MP4OutputContext* ctx, int first, int count) {
    HostPicture picture(640, 480, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    for (int n = first; n < first + count; ++n) {
        picture.fillPattern(n);
        const auto sound = tone.next(1470);
        if (api.genFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420) != 1) return false;
        if (api.putFrame(ctx, sound.data(), static_cast<int>(sound.size() * 2)) != 1) return false;
    }
    return true;
}

// Runs body in a child process with the encoder threads on; the child's exit status
// (its own code, or 128 + the signal that ended it).
template <typename Body>
int inChild(Body body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        unsetenv("MP4WRITER_THREADS");
        alarm(60);  // a hang ends the child with SIGALRM
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A host that blocks a signal on its thread after the header and then waits for it with
// sigtimedwait gets it, while the encoder threads are busy: they block every signal.
class SignalsReachTheHost : public testing::TestWithParam<int> {};

TEST_P(SignalsReachTheHost, WhileTheEncodersRun) {
    const int signalNumber = GetParam();
    TempDir dir;
    const std::string path = dir.file("signal.mp4");
    const int status = inChild([&] {
        Exports api;
        MP4OutputContext* ctx = openWithThreads(api, path);
        if (ctx == nullptr) return 10;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signalNumber);
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 11;
        if (!putPictures(api, ctx, 0, 6)) return 12;  // tickets in flight: the threads work
        if (kill(getpid(), signalNumber) != 0) return 13;
        if (!putPictures(api, ctx, 6, 6)) return 14;
        const timespec timeout{20, 0};
        if (sigtimedwait(&set, nullptr, &timeout) != signalNumber) return 15;
        api.close(ctx);
        return 0;
    });
    EXPECT_EQ(status, 0) << "above 128: ended by signal " << status - 128;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsReachTheHost,
                         testing::Values(SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGRTMIN + 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return "signal" + std::to_string(info.param);
                         });

// dlclose of the library with one idle handle (header written, nothing handed in) and
// one busy handle (tickets in flight), then two seconds of the host's own work: the
// encoder threads still run the library's code, which stays mapped.
TEST(Unloading, WithHandlesOpenDoesNotCrash) {
    TempDir dir;
    const std::string idlePath = dir.file("idle.mp4");
    const std::string busyPath = dir.file("busy.mp4");
    const int status = inChild([&] {
        void* library = dlopen(MP4WRITER_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return 10;
        Exports api;
        if (!api.load(library)) return 11;
        MP4OutputContext* idle = openWithThreads(api, idlePath);
        MP4OutputContext* busy = openWithThreads(api, busyPath);
        if (idle == nullptr || busy == nullptr) return 12;
        if (!putPictures(api, busy, 0, 8)) return 13;
        if (dlclose(library) != 0) return 14;
        // The host's own work: memory in use and time on the clock.
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        std::vector<unsigned> work(1 << 16, 1);
        do {
            for (size_t i = 1; i < work.size(); ++i) work[i] = work[i - 1] * 2654435761u + work[i];
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 2000);
        return work[0] == 1 ? 0 : 15;
    });
    EXPECT_EQ(status, 0) << "above 128: ended by signal " << status - 128;
}

// A child forked while the encoders run and that only exits (or execs) leaves the file
// alone: the parent goes on, closes, and its file is the file written without a fork.
class ForkedChild : public testing::TestWithParam<bool> {};

TEST_P(ForkedChild, ThatExitsLeavesTheParentsFileWhole) {
    const bool exec = GetParam();
    TempDir dir;
    const std::string reference = dir.file("reference.mp4");
    const std::string path = dir.file("forked.mp4");
    const int status = inChild([&] {
        Exports api;
        setenv("MP4WRITER_THREADS", "1", 1);
        MP4OutputContext* one = openWithThreads(api, reference);
        if (one == nullptr || !putPictures(api, one, 0, 10) || !putPictures(api, one, 10, 10)) return 10;
        api.close(one);
        unsetenv("MP4WRITER_THREADS");
        MP4OutputContext* ctx = openWithThreads(api, path);
        if (ctx == nullptr || !putPictures(api, ctx, 0, 10)) return 11;
        const pid_t grandchild = fork();
        if (grandchild < 0) return 12;
        if (grandchild == 0) {
            if (exec) execl("/bin/true", "true", static_cast<char*>(nullptr));
            _exit(0);
        }
        int childStatus = 0;
        if (waitpid(grandchild, &childStatus, 0) != grandchild || !WIFEXITED(childStatus) ||
            WEXITSTATUS(childStatus) != 0) {
            return 13;
        }
        if (!putPictures(api, ctx, 10, 10)) return 14;
        api.close(ctx);
        return 0;
    });
    ASSERT_EQ(status, 0);
    const auto expected = readAll(reference);
    ASSERT_GT(expected.size(), 10000u);
    EXPECT_TRUE(readAll(path) == expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, ForkedChild, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("execs") : std::string("exits");
                         });

}  // namespace
