// The demo's source: a moving test pattern with a tone, made on the fly.
#pragma once

#include <vector>

#include "source.h"

namespace cli {

class TestPattern : public Source {
public:
    TestPattern(int width, int height, int fps, int sampleRate, int seconds);

    const SourceInfo& info() const override { return info_; }
    bool next(SourcePicture& picture) override;

private:
    void drawPicture(int number);
    void makeSound(int number);

    SourceInfo info_;
    int pictureCount_;
    int number_ = 0;
    std::vector<unsigned char> planes_[3];
    std::vector<int16_t> sound_;
    int64_t soundFrames_ = 0;
};

}  // namespace cli
