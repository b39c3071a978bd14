// The progress line of a long encode, drawn on standard error when it is a terminal,
// fitted to the terminal's width and redrawn in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class Progress {
public:
    // Draws nothing when disabled or when standard error is not a terminal.
    explicit Progress(bool enabled);
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool active() const { return active_; }
    double elapsedSeconds() const;

    // One file: a bar with percent, speed and time left when the length is known
    // (totalSeconds > 0); pictures, elapsed time and speed when it is not.
    void showFile(double totalSeconds, double sourceSeconds, int64_t pictures);
    // Several files: FRACTION of all the work, then the counts in TEXT.
    void showBatch(double fraction, const std::string& text);
    // Clears the line, leaving it to the summary.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    // PARTS in order of importance: those that do not fit are left out, and the bar
    // (when FRACTION >= 0) takes the width that is left.
    void draw(double fraction, const std::vector<std::string>& parts);
    bool due();

    bool active_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
};

}  // namespace cli
