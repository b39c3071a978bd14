/*
 * Builds the pictures and the sound that tests feed to the writer, and measures the sound that
 * comes back. Planes end at the last sample of their last row, and the tone keeps a running sample
 * position between calls. Picture times are turned into whole sample counts by differencing
 * running totals, so rounding does not add up.
 */
#include "support/test_media.h"

#include <algorithm>
#include <cmath>

namespace testing_support {

HostPicture::HostPicture(int width, int height, int chroma, int lineSize)
    : width_(width), height_(height), chroma_(chroma), lineSize_(lineSize > 0 ? lineSize : width) {
    const bool sub = chroma == 1;
    chromaLineSize_ = sub ? lineSize_ / 2 : lineSize_;
    chromaHeight_ = sub ? (height + 1) / 2 : height;
    const int chromaWidth = sub ? (width + 1) / 2 : width;
    // The last row stops at the width, without the padding of the line size: 178x146 with line
    // size 181 takes 181 x 145 + 178 = 26423 bytes.
    y_.assign(static_cast<size_t>(lineSize_) * (height - 1) + width, 16);
    // The last chroma row holds what the line size gives it: one sample short of the
    // chroma width for an odd-width 4:2:0 picture whose line size is its width.
    const size_t chromaBytes = static_cast<size_t>(chromaLineSize_) * (chromaHeight_ - 1) +
                               std::clamp(chromaLineSize_, 1, chromaWidth);
    u_.assign(chromaBytes, 128);
    v_.assign(chromaBytes, 128);
    pointers_[0] = y_.data();
    pointers_[1] = u_.data();
    pointers_[2] = v_.data();
}

void HostPicture::fillPattern(int number) {
    fill([&](int x, int y) { return static_cast<uint8_t>(((x + 4 * number) / 16 % 2) ? 200 : 40 + (y % 32)); },
         static_cast<uint8_t>(64 + number % 128), 160);
}

std::vector<int16_t> ToneSource::next(int sampleFrames) {
    std::vector<int16_t> out(static_cast<size_t>(sampleFrames) * 2);
    for (int i = 0; i < sampleFrames; ++i) {
        const double t = static_cast<double>(produced_ + i) / sampleRate_;
        const auto v = static_cast<int16_t>(std::lround(32767.0 * amplitude_ * std::sin(2 * M_PI * frequency_ * t)));
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    produced_ += sampleFrames;
    return out;
}

int audioFramesForPicture(int64_t n, int sampleRate, int fpsNum, int fpsDen) {
    // At 44100 Hz and 30000/1001 pictures a second the totals are 0, 1471, 2942 and 4414, so the
    // first three pictures get 1471, 1471 and 1472 sample frames.
    auto total = [&](int64_t pictures) { return pictures * sampleRate * fpsDen / fpsNum; };
    return static_cast<int>(total(n + 1) - total(n));
}

double estimateFrequency(const std::vector<float>& interleaved, int channels, int channel,
                         int sampleRate, int64_t skipFrames) {
    // Upward crossings with hysteresis, so coding noise near zero adds none.
    const int64_t frames = static_cast<int64_t>(interleaved.size()) / channels;
    constexpr float kThreshold = 0.05f;
    int64_t first = -1, last = -1, crossings = 0;
    bool below = false;
    for (int64_t i = skipFrames; i < frames; ++i) {
        const float v = interleaved[i * channels + channel];
        if (v < -kThreshold) {
            below = true;
        } else if (below && v > kThreshold) {
            below = false;
            if (first < 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 3) return 0;
    // The first and last crossings enclose one period fewer than there are crossings.
    return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

}  // namespace testing_support
