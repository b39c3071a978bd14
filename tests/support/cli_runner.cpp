/*
 * Joins quoted words into one POSIX shell command, runs it to completion with std::system, then
 * reads back the files its output was redirected to.
 */
#include "support/cli_runner.h"

#ifdef MP4WRITER_CLI

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace testing_support {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string quoted(const std::string& word) {
    std::string text = "'";
    // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string commandLine(const std::vector<std::string>& args) {
    std::string command = quoted(MP4WRITER_CLI);
    for (const std::string& arg : args) command += " " + quoted(arg);
    return command;
}

RunResult runCli(const std::vector<std::string>& args, const TempDir& dir, const std::string& feed) {
    std::string command = commandLine(args);
    const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    command += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    // The redirections are already attached, so they bind to the program and not to cat; being
    // last in the pipe, the program also supplies the exit status.
    command = feed.empty() ? command + " </dev/null" : "cat " + quoted(feed) + " | " + command;
    const int status = std::system(command.c_str());
    RunResult result;
    // -1 lies outside the 0 to 255 of a normal exit.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readText(out);
    result.err = readText(err);
    return result;
}

}  // namespace testing_support

#endif  // MP4WRITER_CLI
