/*
 * Judges whether an output path may be written, and deletes a half-made file when a run fails.
 * checkOutput rejects standard output, folders and inputs first; only an existing file that is
 * none of these reaches the overwrite policy. A guard must be constructed before its file is made,
 * told through created() once that has run, and settled with keep(); without that last call its
 * destructor deletes the file. The other functions find the cause of a failure or word it for a
 * message.
 */
#include "output/output_guard.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/cli_error.h"
#include "common/interrupt.h"

namespace cli {
namespace {

// An inode number is unique only within its device, so both must match. Links and different
// spellings of one file then compare equal.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One line from the terminal; false at its end or on Ctrl-C.
bool readAnswer(std::string& answer) {
    answer.clear();
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        // A read broken off by a signal is tried again, unless an interrupt was requested: then
        // the loop ends and askToOverwrite throws, whatever had been typed.
        if (got < 0 && errno == EINTR && !interruptRequested) continue;
        // Input that ends without a newline still counts as an answer when something was typed
        // before the end.
        if (got <= 0) return !answer.empty();
        if (c == '\n') return true;
        answer += c;
    }
}

bool askToOverwrite(const std::string& output) {
    std::fprintf(stderr, "mp4writer: '%s' already exists. Overwrite? [y/N] ", output.c_str());
    std::fflush(stderr);
    std::string answer;
    const bool answered = readAnswer(answer);
    if (interruptRequested) {
        std::fputc('\n', stderr);
        throw CliError(ExitCode::Interrupted, "interrupted");
    }
    if (!answered) std::fputc('\n', stderr);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

std::string folderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

}  // namespace

std::string reasonText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string creationProblem(const std::string& path) {
    const std::string folder = folderOf(path);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        return errno == ENOENT ? "no such folder '" + folder + "'" : "'" + folder + "': " + reasonText(errno);
    if (!S_ISDIR(info.st_mode)) return "'" + folder + "' is not a folder";
    if (access(folder.c_str(), W_OK | X_OK) != 0) return reasonText(errno);
    return "";
}

bool diskFull(const std::string& path) {
    struct stat info {};
    // A path that is not an existing folder, such as a file still to be made, is measured through
    // its parent folder.
    const bool folder = stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    struct statvfs space {};
    if (statvfs(folder ? path.c_str() : folderOf(path).c_str(), &space) != 0) return false;
    // Less than a write buffer's worth: what root may still use counts for root.
    const auto blocks = geteuid() == 0 ? space.f_bfree : space.f_bavail;
    // With 4096-byte fragments, 15 free ones (61440 bytes) count as full and 16 (65536) do not.
    return static_cast<unsigned long long>(blocks) * space.f_frsize < 64 * 1024;
}

void checkOutput(const std::string& output, const std::vector<std::string>& inputs,
                 Overwrite policy) {
    if (output == "-")
        throw CliError(ExitCode::Usage,
                       "cannot write to standard output: an MP4 file needs a seekable file; name one");
    struct stat target {};
    if (stat(output.c_str(), &target) != 0) return;  // nothing there yet (or unreachable: the open says why)
    if (S_ISDIR(target.st_mode))
        throw CliError(ExitCode::Usage, "'" + output + "' is a folder: name a file to write");
    // Checked before the policy, so even -y cannot overwrite an input. Standard input is compared
    // through its descriptor, which catches a file redirected into it.
    for (const std::string& input : inputs) {
        struct stat source {};
        const int found = input == "-" ? fstat(STDIN_FILENO, &source) : stat(input.c_str(), &source);
        if (found == 0 && sameFile(source, target))
            throw CliError(ExitCode::Usage, "'" + output + "' is the input '" + input +
                                                "': writing it would destroy it; choose another output name");
    }
    switch (policy) {
    case Overwrite::Always:
        return;
    case Overwrite::Never:
        throw CliError(ExitCode::Usage, "'" + output + "' already exists; not overwritten (-n)");
    case Overwrite::Ask:
        if (isatty(STDIN_FILENO) != 1)
            throw CliError(ExitCode::Usage,
                           "'" + output + "' already exists (-y overwrites it, -n never does)");
        if (!askToOverwrite(output))
            throw CliError(ExitCode::Usage, "'" + output + "' already exists; not overwritten");
        return;
    }
}

OutputGuard::OutputGuard(std::string path) : path_(std::move(path)) {
    struct stat info {};
    // lstat also sees a dangling link as existing. Failures other than ENOENT count as existing
    // too, since a doubtful file must not be deleted later.
    existed_ = lstat(path_.c_str(), &info) == 0 || errno != ENOENT;
}

void OutputGuard::created() {
    struct stat info {};
    // What existed before is never claimed, so the destructor leaves it alone.
    if (existed_ || lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    ours_ = true;
    device_ = info.st_dev;
    inode_ = info.st_ino;
}

OutputGuard::~OutputGuard() {
    if (keep_ || !ours_) return;
    struct stat info {};
    // Only the very file this run made: not one put there since, nor anything else.
    if (lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != device_ ||
        info.st_ino != inode_)
        return;
    unlink(path_.c_str());
}

}  // namespace cli
