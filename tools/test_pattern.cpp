/*
 * Generates a picture and its matching sound on each call to next, with no input file. The
 * constructor fixes the format and sizes the planes; each call then redraws them whole, refills
 * the sound buffer and hands out pointers into both. The picture number drives everything, so
 * flash and beep fall together at the start of each second. A caller must use or copy a picture
 * before asking for the next, which overwrites it.
 */
#include "test_pattern.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "mp4writer.h"

namespace cli {
namespace {

struct Yuv {
    unsigned char y, u, v;
};

// The eight colour bars at 75 %, in limited-range BT.601.
constexpr std::array<Yuv, 8> kBars = {{{180, 128, 128}, {162, 44, 142}, {131, 156, 44},
                                       {112, 72, 58},   {84, 184, 198}, {65, 100, 212},
                                       {35, 212, 114},  {16, 128, 128}}};

// Each second starts with a short flash and beep, to check sync by eye and ear.
constexpr double kMarkSeconds = 0.1;

}  // namespace

TestPattern::TestPattern(int width, int height, int fps, int sampleRate, int seconds)
    : pictureCount_(fps * seconds) {
    info_.width = width;
    info_.height = height;
    info_.chroma = MP4_CHROMA_420;
    info_.frameRate = {fps, 1};
    info_.sampleRate = sampleRate;
    info_.durationSeconds = seconds;
    planes_[0].resize(static_cast<size_t>(width) * height);
    planes_[1].resize(static_cast<size_t>(width / 2) * (height / 2));
    planes_[2].resize(planes_[1].size());
}

void TestPattern::drawPicture(int number) {
    const int w = info_.width, h = info_.height;
    const int fps = info_.frameRate.num;
    // At least one picture flashes, even below 10 fps, where the product rounds down to 0. At 25
    // fps it is 2 pictures, at 30 it is 3.
    const bool mark = number % fps < std::max(1, static_cast<int>(fps * kMarkSeconds));
    const int barsBottom = h * 2 / 3;
    // A square that crosses the picture once every two seconds.
    const int side = h / 6;
    // With w 480, h 272 and 30 fps the side is 45 and the travel 435: picture 30 puts the square
    // at 217, picture 60 wraps to 0.
    const int boxX = (number * (w - side) / (2 * fps)) % (w - side);
    const int boxY = barsBottom + (h - barsBottom - side) / 2;

    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool inBox = x >= boxX && x < boxX + side && y >= boxY && y < boxY + side;
            unsigned char luma;
            if (y < barsBottom)
                luma = kBars[static_cast<size_t>(x * 8 / w)].y;
            else if (inBox || mark)
                luma = 235;
            else
                luma = static_cast<unsigned char>(16 + x * 219 / w);  // grey ramp
            planes_[0][static_cast<size_t>(y) * w + x] = luma;
        }
    }
    const int cw = w / 2;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < cw; ++x) {
            // A chroma row covers two luma rows, so it is doubled to compare with the bars' lower
            // edge. Below that, 128 means no colour.
            const bool bars = y * 2 < barsBottom;
            const Yuv& bar = kBars[static_cast<size_t>(x * 8 / cw)];
            planes_[1][static_cast<size_t>(y) * cw + x] = bars ? bar.u : 128;
            planes_[2][static_cast<size_t>(y) * cw + x] = bars ? bar.v : 128;
        }
    }
}

// Relies on soundFrames_, the total handed out so far, so pictures must come in order, once each.
void TestPattern::makeSound(int number) {
    const int64_t rate = info_.sampleRate, fps = info_.frameRate.num;
    // Whole sample frames per picture without drift: the totals follow rate x time.
    const int64_t end = (number + 1) * rate / fps;
    // At 44100 Hz and 24 fps the totals are 1837, then 3675, so the pictures get 1837 and 1838
    // frames in turn.
    const int frames = static_cast<int>(end - soundFrames_);
    sound_.resize(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const int64_t at = soundFrames_ + i;
        // Time counts from the start of the stream, not of this picture, so the wave runs on
        // unbroken between calls.
        const double t = static_cast<double>(at) / rate;
        const bool beep = at % rate < static_cast<int64_t>(rate * kMarkSeconds);
        const double value = 0.25 * std::sin(2 * M_PI * (beep ? 1000.0 : 440.0) * t);
        const auto sample = static_cast<int16_t>(std::lround(32767 * value));
        sound_[2 * static_cast<size_t>(i)] = sample;
        sound_[2 * static_cast<size_t>(i) + 1] = sample;
    }
    soundFrames_ = end;
}

bool TestPattern::next(SourcePicture& picture) {
    // Past the end, neither the picture nor the sound total is touched.
    if (number_ >= pictureCount_) return false;
    drawPicture(number_);
    makeSound(number_);
    for (int i = 0; i < 3; ++i) picture.planes[i] = planes_[i].data();
    picture.lineSize = info_.width;
    picture.seconds = static_cast<double>(number_) / info_.frameRate.num;
    picture.samples = sound_.data();
    picture.sampleFrames = static_cast<int>(sound_.size() / 2);
    ++number_;
    return true;
}

}  // namespace cli
