/*
 * Supports the tests with message capture, temporary folders and thread counts read from /proc.
 * Both capture types register a static function with their own address as user data, and their
 * destructors clear the sink without restoring an earlier one, so two captures must not overlap.
 * threadsComeBackTo polls threadCount until the numbers match.
 */
#include "support/test_env.h"

#include <atomic>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/message_box.h"

extern "C" {
#include <libavutil/log.h>
}

namespace testing_support {
namespace {

// Keep FFmpeg's own warnings out of test output unless asked for.
struct QuietFfmpeg {
    QuietFfmpeg() {
        if (std::getenv("MP4WRITER_TEST_VERBOSE") == nullptr) av_log_set_level(AV_LOG_ERROR);
    }
} quietFfmpeg;

}  // namespace

std::string testName(std::string text) {
    for (char& ch : text) {
        // The cast matters because isalnum is undefined for negative char values; "psp_44100.mp4"
        // becomes "psp_44100_mp4".
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return text;
}

MessageCapture::MessageCapture() { mp4w::platform::setMessageSink(&MessageCapture::collect, this); }
MessageCapture::~MessageCapture() { mp4w::platform::setMessageSink(nullptr, nullptr); }

QuietMessages::QuietMessages() { mp4w::platform::setMessageSink(&QuietMessages::collect, this); }
QuietMessages::~QuietMessages() { mp4w::platform::setMessageSink(nullptr, nullptr); }

void QuietMessages::collect(void* user, const char*, const char* text) {
    auto* self = static_cast<QuietMessages*>(user);
    ++self->count;
    // Cuts the text to 127 characters plus the terminator, in the fixed buffer.
    std::snprintf(self->last, sizeof(self->last), "%s", text);
}

void MessageCapture::collect(void* user, const char* caption, const char* text) {
    static_cast<MessageCapture*>(user)->messages_.push_back(std::string(caption) + ": " + text);
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The pid separates running processes, the counter separates folders within one, and the
    // random number avoids leftovers from a reused pid.
    path_ = std::filesystem::temp_directory_path() /
            ("mp4writer-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which would end the program from a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

int threadCount(const char* name) {
#ifdef _WIN32
    return -1;  // wine shows the Linux side's /proc
#endif
    std::error_code error;
    if (!std::filesystem::exists("/proc/self/task", error)) return -1;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        std::string comm;
        // A thread that exits during the walk leaves comm empty, so no non-empty name matches it.
        if (name != nullptr) std::getline(std::ifstream(it->path() / "comm"), comm);
        if (name == nullptr || comm.rfind(name, 0) == 0) ++count;
    }
    return error ? -1 : count;
}

bool threadsComeBackTo(int count, const char* name) {
    // A count of -1 saved earlier by the caller also lands here.
    if (count < 0 || threadCount(name) < 0) return true;
    for (int i = 0; i < 60000 && threadCount(name) != count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threadCount(name) == count;
}

}  // namespace testing_support
