// What the program may do to the files it is told to write: never write over an
// input, overwrite only with the user's consent, and clean up only what it made.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace cli {

enum class Overwrite { Ask, Always, Never };  // neither, -y, -n

// Throws CliError(Usage) when OUTPUT must not be written: it is "-", a folder, one of
// INPUTS (the same file, however spelled; "-" stands for standard input), or it
// exists and the policy (asking on a terminal) does not allow overwriting it.
// Throws CliError(Interrupted) when the question is interrupted. Opens nothing
// for writing.
void checkOutput(const std::string& output, const std::vector<std::string>& inputs,
                 Overwrite policy);

// Why no new file can be made at PATH ("no such folder 'd'", "permission denied",
// ...); empty when one can, as far as can be told without making it.
std::string creationProblem(const std::string& path);

// True when the file system that holds PATH (a file or a name in a folder) has no
// room left: the likely reason a write there failed.
bool diskFull(const std::string& path);

// The reason of a C library call's failure as the messages give it: "permission denied".
std::string reasonText(int error);

// Removes, unless kept, the file at the path when this run created it: a regular
// file that was not there before and is still the one noted by created().
class OutputGuard {
public:
    explicit OutputGuard(std::string path);
    ~OutputGuard();
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;

    // Call once whatever creates the file has run.
    void created();
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool existed_ = false;
    bool ours_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool keep_ = false;
};

}  // namespace cli
