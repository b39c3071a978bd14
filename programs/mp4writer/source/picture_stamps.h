// The pictures' time stamps made usable: every picture gets one, later than the one
// before, and a cut in a recording is taken out of the time line.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

namespace cli {

// In formats whose stamps may jump (MPEG transport and program streams), a jump of
// more than this is a cut in the recording, not a pause.
inline constexpr double kStampJumpSeconds = 10;

class PictureStamps {
public:
    PictureStamps() = default;
    // timeBase: the stream's; frameRate: its nominal rate, for the stamps made up.
    // stampsMayJump: a jump of many seconds is a cut in the recording, not a pause.
    PictureStamps(AVRational timeBase, AVRational frameRate, bool stampsMayJump);

    // The stamp a decoded picture gets (its best-effort stamp, maybe AV_NOPTS_VALUE).
    int64_t next(int64_t decoded);
    // The last one given; AV_NOPTS_VALUE before the first.
    int64_t last() const { return last_; }

private:
    AVRational timeBase_{1, 1};
    int64_t step_ = 1;  // one nominal picture
    bool mayJump_ = false;
    int64_t last_ = AV_NOPTS_VALUE;
    int64_t shift_ = 0;  // takes the cuts of a recording out of the stamps
};

}  // namespace cli
