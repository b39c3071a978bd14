// Running the mp4writer program as a user runs it, from a shell, with what it
// prints captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace testing_support {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The whole text of a file; "" when it cannot be read.
std::string readText(const std::filesystem::path& path);

// WORD as one shell word, whatever it holds.
std::string quoted(const std::string& word);

// The shell command line that runs the program with ARGS.
std::string commandLine(const std::vector<std::string>& args);

// Runs the program with its standard output and error captured (neither is a terminal)
// in files in DIR. Standard input is empty, or a pipe that FEED (a file) is copied into.
RunResult runCli(const std::vector<std::string>& args, const TempDir& dir, const std::string& feed = "");

}  // namespace testing_support
