/*
 * Gives tests quiet FFmpeg logging, names built from any text, a list of the library's messages
 * and a folder of their own, with the message sink and the folder held only for the life of the
 * object that set them up.
 */
#include "support/test_env.h"

#include <atomic>
#include <cctype>
#include <random>
#include <unistd.h>

#include "platform/platform.h"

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
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return text;
}

MessageCapture::MessageCapture() { mp4w::platform::setMessageSink(&MessageCapture::collect, this); }
// Clears the sink instead of putting back an earlier one, so captures must not overlap.
MessageCapture::~MessageCapture() { mp4w::platform::setMessageSink(nullptr, nullptr); }

void MessageCapture::collect(void* user, const char* caption, const char* text) {
    static_cast<MessageCapture*>(user)->messages_.push_back(std::string(caption) + ": " + text);
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("mp4writer-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form does not throw on a failed removal, which in a destructor would end the
    // process.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
