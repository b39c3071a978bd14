// The program's failures: one line of text and the exit status that goes with it.
#pragma once

#include <stdexcept>
#include <string>

namespace cli {

// The exit statuses that --help documents.
enum class ExitCode : int {
    Ok = 0,
    Usage = 1,        // unknown command or option, value out of range
    Input = 2,        // input missing, unreadable, or without a video stream
    Output = 3,       // the library refused the output, or it could not be finished
    Interrupted = 130 // stopped by Ctrl-C (the shell's convention for SIGINT)
};

class CliError : public std::runtime_error {
public:
    CliError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

}  // namespace cli
