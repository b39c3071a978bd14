/*
 * Draws a single status line on standard error and keeps rewriting it in place. showFile and
 * showBatch first ask due, which drops calls that come too soon or after the line is closed, then
 * turn their numbers into short texts for draw. draw fits those texts and a bar to the current
 * terminal width. finish wipes the line and ends drawing for good.
 */
#include "commands/progress.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {
namespace {

int terminalColumns() {
    winsize size{};
    // A terminal may report 0 columns when its size is not set; that falls back to 80 as a failed
    // query does.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Fractions are cut off and negative times become 0: 59.9 gives "0:59" and 3725 gives "1:02:05".
std::string clock(double seconds) {
    const auto s = static_cast<long>(std::max(seconds, 0.0));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// The pattern must hold exactly one conversion, and it must take a double.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string timeLeft(double fraction, double elapsed) {
    if (fraction <= 0.01) return "ETA --:--";
    return "ETA " + clock(elapsed * (1 - fraction) / fraction);
}

}  // namespace

Progress::Progress(bool enabled) : active_(enabled && isatty(STDERR_FILENO) == 1) {}

double Progress::elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

// A true answer also records the time of the draw, so ask once per redraw; a second call right
// after it says no.
bool Progress::due() {
    if (!active_) return false;
    const auto now = Clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return false;  // a steady, cheap redraw
    lastDraw_ = now;
    return true;
}

void Progress::showFile(double totalSeconds, double sourceSeconds, int64_t pictures) {
    if (!due()) return;
    const double elapsed = elapsedSeconds();
    const std::string rate = format("%.1f pictures/s", elapsed > 0 ? pictures / elapsed : 0);
    const std::string speed = format("%.2gx", elapsed > 0 ? sourceSeconds / elapsed : 0);
    if (totalSeconds > 0) {
        // Clamped because the source may run past its stated length, and draw needs at most 1 to
        // size the bar.
        const double fraction = std::clamp(sourceSeconds / totalSeconds, 0.0, 1.0);
        draw(fraction, {format("%3.0f%%", fraction * 100), timeLeft(fraction, elapsed), rate, speed});
    } else {
        draw(-1, {std::to_string(pictures) + " pictures", clock(elapsed) + " elapsed", rate, speed,
                  clock(sourceSeconds) + " of the source"});
    }
}

void Progress::showBatch(double fraction, const std::string& text) {
    if (!due()) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    draw(fraction, {format("%3.0f%%", fraction * 100), text, timeLeft(fraction, elapsedSeconds())});
}

void Progress::draw(double fraction, const std::vector<std::string>& parts) {
    // One column short of the width, so the cursor never wraps to a new line.
    const size_t room = static_cast<size_t>(std::max(terminalColumns() - 1, 1));
    std::string text;
    for (const std::string& part : parts) {
        const std::string longer = text.empty() ? part : text + "  " + part;
        // Stops at the first part that is too long, even if a later one would fit, so the order of
        // importance holds.
        if (longer.size() > room) break;
        text = longer;
    }
    constexpr size_t kMinimumBar = 8, kWidestBar = 40;
    // The min keeps the unsigned subtraction from wrapping; the extra 1 is the space after the
    // bar. With room 79 and 37 characters of text, 41 are left: the bar takes 40, 38 of them
    // inside the brackets, and at one half 19 are filled.
    const size_t left = room - std::min(room, text.size() + 1);
    if (fraction >= 0 && left >= kMinimumBar) {
        const size_t inside = std::min(left, kWidestBar) - 2;
        const auto filled = static_cast<size_t>(fraction * static_cast<double>(inside));
        text = "[" + std::string(filled, '#') + std::string(inside - filled, '-') + "] " + text;
    }
    // The escape sequence erases what a longer previous line left to the right.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
}

// Clearing the flag makes a second call harmless, which matters because the destructor calls this
// again.
void Progress::finish() {
    if (!active_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    active_ = false;
}

}  // namespace cli
