// The progress bar of a long encode, drawn on standard error when it is a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace cli {

class Progress {
public:
    // Draws nothing when disabled or when standard error is not a terminal.
    Progress(bool enabled, double totalSeconds);
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(double sourceSeconds, int64_t pictures);
    // Clears the bar, leaving the line to the summary.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    bool active_;
    double total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
};

}  // namespace cli
