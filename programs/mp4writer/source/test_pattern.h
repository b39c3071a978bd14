// The demo's source: a moving test pattern with a tone, made on the fly.
#pragma once

#include <vector>

#include "source/source.h"

namespace cli {

class TestPattern : public Source {
public:
    TestPattern(int width, int height, int fps, int sampleRate, int seconds);

    const SourceInfo& info() const override { return info_; }
    // Draws at the size asked for and pads as asked; the pattern is never cropped.
    PictureSize prepare(const SourceSetup& setup) override;
    bool showPictureAt(double seconds) override;
    double picturesEndSeconds() const override;
    PicturePlanes planes() override;
    int readSound(int16_t* out, int frames) override;

private:
    void drawPicture(int number);

    SourceInfo info_;
    SourceSetup setup_;
    int pictureCount_;
    int number_ = -1;  // the picture shown
    bool drawn_ = false;
    int drawWidth_ = 0, drawHeight_ = 0;
    int canvasWidth_ = 0, canvasHeight_ = 0;
    std::vector<unsigned char> planes_[3];
    int64_t soundFrames_ = 0;
};

}  // namespace cli
