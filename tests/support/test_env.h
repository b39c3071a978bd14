// Test environment helpers: message capture, temporary folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which reserve more
// address space than any cap and slow every allocation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A test name from any text: characters GoogleTest does not take become '_'.
std::string testName(std::string text);

// Collects the library's error messages ("caption: text") while alive.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
    const std::vector<std::string>& messages() const { return messages_; }

private:
    static void collect(void* user, const char* caption, const char* text);
    std::vector<std::string> messages_;
};

// The library's error messages counted, and the last one kept, without allocating: for a
// process that may have no memory left.
struct QuietMessages {
    QuietMessages();
    ~QuietMessages();
    QuietMessages(const QuietMessages&) = delete;
    QuietMessages& operator=(const QuietMessages&) = delete;
    char last[128] = {};
    int count = 0;

private:
    static void collect(void* user, const char* caption, const char* text);
};

// A fresh folder under the system's temp folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The threads of this process (Linux), or -1 where that cannot be read; with a name,
// only the threads whose name starts with it.
int threadCount(const char* name = nullptr);

// The library's threads are never joined: a closed handle's threads leave on their own
// right after the close. Whether the count of threads (with a name: of those threads)
// comes back to count, waiting for them to leave for at most a minute; true where
// threads cannot be counted. A test that forks waits for them first: a thread the child
// starts may get the stack of one that was leaving, which ThreadSanitizer reports.
bool threadsComeBackTo(int count, const char* name = nullptr);

}  // namespace testing_support
