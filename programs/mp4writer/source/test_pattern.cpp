/*
 * Draws colour bars, a grey ramp, a moving square and a flash each second into 4:2:0 planes, and
 * computes a tone to match. prepare fixes the sizes and allocates the planes, so it comes before
 * planes and readSound. showPictureAt only chooses a picture number; planes draws it when first
 * asked, over the same buffers. The sound keeps its own position and shares only the picture count
 * and rate, which set its length.
 */
#include "source/test_pattern.h"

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
}

PictureSize TestPattern::prepare(const SourceSetup& setup) {
    setup_ = setup;
    // The pattern is drawn at the size asked for, inside the bands.
    const Bands& p = setup_.pad;
    // The scale width decides for both dimensions: at 0 the pattern keeps its own width and
    // height.
    drawWidth_ = setup_.scale.width > 0 ? setup_.scale.width : info_.width;
    drawHeight_ = setup_.scale.width > 0 ? setup_.scale.height : info_.height;
    canvasWidth_ = drawWidth_ + p.left + p.right;
    canvasHeight_ = drawHeight_ + p.top + p.bottom;
    // 16 and 128 are black in limited range. drawPicture writes only inside the bands, so filling
    // them once is enough.
    planes_[0].assign(static_cast<size_t>(canvasWidth_) * canvasHeight_, 16);
    planes_[1].assign(static_cast<size_t>(canvasWidth_ / 2) * (canvasHeight_ / 2), 128);
    planes_[2].assign(planes_[1].size(), 128);
    return {canvasWidth_, canvasHeight_};
}

void TestPattern::drawPicture(int number) {
    const int w = drawWidth_, h = drawHeight_;
    const int fps = info_.frameRate.num;
    // At 30 fps the flash covers pictures 0 to 2 of each second; at 5 fps the product truncates to
    // 0 and the minimum keeps one picture.
    const bool mark = number % fps < std::max(1, static_cast<int>(fps * kMarkSeconds));
    const int barsBottom = h * 2 / 3;
    // A square that crosses the picture once every two seconds.
    const int side = h / 6;
    // For a 640x360 pattern at 30 fps the side is 60 and the path 580 pixels: picture 30 stands at
    // 290, and picture 60 wraps to 0.
    const int boxX = (number * (w - side) / (2 * fps)) % (w - side);
    const int boxY = barsBottom + (h - barsBottom - side) / 2;
    const int left = setup_.pad.left, top = setup_.pad.top;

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
            planes_[0][static_cast<size_t>(y + top) * canvasWidth_ + x + left] = luma;
        }
    }
    const int cw = w / 2, canvasChroma = canvasWidth_ / 2;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < cw; ++x) {
            const bool bars = y * 2 < barsBottom;
            // Scaling by the chroma width keeps colour and luma edges together: at width 640, bar
            // 1 starts at luma column 80 and chroma column 40.
            const Yuv& bar = kBars[static_cast<size_t>(x * 8 / cw)];
            const size_t at = static_cast<size_t>(y + top / 2) * canvasChroma + x + left / 2;
            planes_[1][at] = bars ? bar.u : 128;
            planes_[2][at] = bars ? bar.v : 128;
        }
    }
}

bool TestPattern::showPictureAt(double seconds) {
    // The small addend keeps a time that rounding left just under a picture's start from choosing
    // the one before. Times past the end hold the last picture.
    const int wanted = std::clamp(static_cast<int>(std::floor(seconds * info_.frameRate.num + 1e-9)), 0,
                                  std::max(pictureCount_ - 1, 0));
    // number_ starts at -1, which no clamped value equals, so the first call reports a new
    // picture.
    if (wanted == number_) return false;
    number_ = wanted;
    drawn_ = false;
    return true;
}

double TestPattern::picturesEndSeconds() const {
    return static_cast<double>(pictureCount_) / info_.frameRate.num;
}

PicturePlanes TestPattern::planes() {
    if (!drawn_) drawPicture(number_);
    drawn_ = true;
    PicturePlanes result;
    for (int i = 0; i < 3; ++i) result.planes[i] = planes_[i].data();
    result.lineSize = canvasWidth_;
    return result;
}

int TestPattern::readSound(int16_t* out, int frames) {
    if (setup_.sampleRate <= 0) return 0;
    const int64_t rate = setup_.sampleRate;
    // Multiplying first, in 64 bits, keeps the length exact: 300 pictures at 30 fps and 48000 Hz
    // give 480000 frames.
    const int64_t total = static_cast<int64_t>(pictureCount_) * rate / info_.frameRate.num;
    const int n = static_cast<int>(std::clamp<int64_t>(total - soundFrames_, 0, frames));
    for (int i = 0; i < n; ++i) {
        const int64_t at = soundFrames_ + i;
        const double t = static_cast<double>(at) / rate;
        const bool beep = at % rate < static_cast<int64_t>(rate * kMarkSeconds);
        // The phase comes from the absolute position, so the tone runs on unbroken across calls.
        // In 0.1 s both tones complete whole cycles, 100 and 44, so the change between them falls
        // at a zero crossing.
        const double value = 0.25 * std::sin(2 * M_PI * (beep ? 1000.0 : 440.0) * t);
        const auto sample = static_cast<int16_t>(std::lround(32767 * value));
        out[2 * static_cast<size_t>(i)] = sample;
        out[2 * static_cast<size_t>(i) + 1] = sample;
    }
    soundFrames_ += n;
    return n;
}

}  // namespace cli
