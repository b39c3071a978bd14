/*
 * Redraws one status line in place on standard error, at most every 100 ms, until finish erases it
 * and later calls do nothing.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace cli {

Progress::Progress(bool enabled, double totalSeconds)
    : active_(enabled && totalSeconds > 0 && isatty(STDERR_FILENO) == 1), total_(totalSeconds) {}

void Progress::update(double sourceSeconds, int64_t pictures) {
    if (!active_) return;
    const auto now = Clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return;  // a steady, cheap redraw
    lastDraw_ = now;

    // Without the clamp, a time past the total would make the '-' count below negative, a huge
    // size_t.
    const double fraction = std::clamp(sourceSeconds / total_, 0.0, 1.0);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? pictures / elapsed : 0;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    const std::string bar = std::string(static_cast<size_t>(filled), '#') +
                            std::string(static_cast<size_t>(kWidth - filled), '-');
    char eta[32] = "--:--";
    if (fraction > 0.01) {
        // Assumes the average speed so far holds: 30 s elapsed at fraction 0.25 leaves 30 * 0.75 /
        // 0.25 = 90 s, shown as 1:30.
        const auto left = static_cast<long>(elapsed * (1 - fraction) / fraction);
        std::snprintf(eta, sizeof eta, "%ld:%02ld", left / 60, left % 60);
    }
    std::fprintf(stderr, "\r[%s] %3d%%  %6.1f pictures/s  ETA %s \033[K", bar.c_str(),
                 static_cast<int>(fraction * 100), rate, eta);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!active_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    // Keeps the destructor's own call from erasing a line printed since.
    active_ = false;
}

}  // namespace cli
