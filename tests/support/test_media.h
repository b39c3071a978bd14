// Pictures and sound for the tests, in the layouts a host hands in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

// A planar YUV picture whose three planes are separate blocks of exactly the
// picture's size, so that a read past a plane is caught by AddressSanitizer.
class HostPicture {
public:
    // chroma: 1 (4:2:0) or 3 (4:4:4). lineSize 0 means the width.
    HostPicture(int width, int height, int chroma, int lineSize = 0);

    // Fills Y with value(x, y) and U, V with constants.
    template <typename Luma>
    void fill(Luma&& value, uint8_t u = 128, uint8_t v = 128) {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) y_[static_cast<size_t>(y) * lineSize_ + x] = value(x, y);
        std::fill(u_.begin(), u_.end(), u);
        std::fill(v_.begin(), v_.end(), v);
    }
    // A moving test pattern: vertical bars shifted by the picture number.
    void fillPattern(int number);

    unsigned char** planes() { return pointers_; }
    int lineSize() const { return lineSize_; }
    int chroma() const { return chroma_; }
    uint8_t* plane(int i) { return pointers_[i]; }
    int chromaLineSize() const { return chromaLineSize_; }
    int chromaHeight() const { return chromaHeight_; }

private:
    int width_, height_, chroma_, lineSize_, chromaLineSize_, chromaHeight_;
    std::vector<uint8_t> y_, u_, v_;
    unsigned char* pointers_[3];
};

// 16-bit interleaved stereo sine at the given rate; phase continues across calls.
class ToneSource {
public:
    ToneSource(int sampleRate, double frequency, double amplitude = 0.5)
        : sampleRate_(sampleRate), frequency_(frequency), amplitude_(amplitude) {}
    std::vector<int16_t> next(int sampleFrames);
    int64_t framesProduced() const { return produced_; }

private:
    int sampleRate_;
    double frequency_;
    double amplitude_;
    int64_t produced_ = 0;
};

// Sample frames that go with picture number n (0-based) at fps, so that the totals
// never drift from rate x time.
int audioFramesForPicture(int64_t n, int sampleRate, int fpsNum, int fpsDen);

// Counts sign changes of one channel of interleaved audio and returns the frequency.
double estimateFrequency(const std::vector<float>& interleaved, int channels, int channel,
                         int sampleRate, int64_t skipFrames = 0);

}  // namespace testing_support
