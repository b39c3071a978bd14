// One picture's scale (or 4:4:4 conversion) split into bands of output rows, each band
// scaled by a scaler of its own: the host's thread and helpers of the process's pool
// take the bands, and the host waits for the last. Every band is the scaler's own
// output-slice code run over the whole source, so the picture has the bytes of one
// whole-picture scale, however many helpers take part.
//
// The helpers are the process's (platform/helper_pool.h), at most one for each CPU
// whatever the handles: each picture takes those that are free and gives them back. A
// helper reaches the handle only for a band it has taken, and the handle waits for a
// picture's bands, never for a thread. Where a helper no longer exists (Windows ends
// them before the unload notifications of an exiting process), the host's thread
// scales every band itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ffmpeg/av_ptr.h"
#include "platform/locks.h"

namespace mp4w {

class BandScaler {
public:
    BandScaler() = default;
    ~BandScaler();
    BandScaler(const BandScaler&) = delete;
    BandScaler& operator=(const BandScaler&) = delete;

    // How many helper threads a picture of this source area gains from, given the
    // CPUs this process may use: 0 for a small picture or too few CPUs.
    static int helpersFor(int64_t sourceArea);
    // From here each picture asks the pool for up to helpers helpers: false (and every
    // picture scaled whole) when the bands cannot be made.
    bool start(int helpers);
    bool running() const { return shared_ != nullptr; }

    // What one picture's scale needs: the scaler's settings and its planes.
    struct Picture {
        int srcWidth, srcHeight;
        AVPixelFormat srcFormat;
        int dstWidth, dstHeight;
        int flags;
        const uint8_t* const* src;
        const int* srcStrides;
        AVFrame* target;  // output-size 4:2:0, refcounted
    };
    // Scales the picture in bands: 1 when done, 0 when it is not split (too small, an
    // output height no band layout fits, no helper free; the caller scales it whole),
    // or a negative error.
    int scale(const Picture& picture);

private:
    struct Band {
        ScalerPtr scaler;
        FramePtr source, target;  // the planes, wrapped for the scaler without a copy
        int row = 0, rows = 0;
        int error = 0;
    };
    struct Shared;

    bool prepare(const Picture& picture);
    int scaleBand(Band& band) const;
    void scaleFreeBands(Shared& shared, std::unique_lock<platform::Mutex>& lock);
    int firstError() const;
    void help(Shared& shared);

    std::vector<Band> bands_;  // one per thread; a band's scaler serves one thread at a time
    int bandCount_ = 0;        // the bands of the current picture
    int helpers_ = 0;          // the most helpers a picture asks for
    std::shared_ptr<Shared> shared_;
};

}  // namespace mp4w
