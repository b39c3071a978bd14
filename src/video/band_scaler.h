// One picture's scale (or 4:4:4 conversion) split into bands of output rows, each band
// scaled by a scaler of its own: the host's thread and helper threads of the library
// take the bands, and the host waits for the last. Every band is the
// scaler's own output-slice code run over the whole source, so the picture has the
// bytes of one whole-picture scale.
//
// The helpers follow the encoder threads' rules: they start with the header, block
// every signal, are never joined, and share their lock and counters with the handle in
// a block both own; the handle waits for a picture's bands, never for a thread. Where
// a helper no longer exists (Windows ends them before the unload notifications of an
// exiting process), the host's thread scales every band itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/av_ptr.h"
#include "platform/platform.h"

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
    // Starts the helpers: false (and every picture scaled whole) when they cannot be.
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
    // output height no band layout fits, no helpers; the caller scales it whole), or a
    // negative error.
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
    void work(Shared& shared);
    bool helperGone() const;

    std::vector<Band> bands_;  // one per thread; a band's scaler serves one thread at a time
    int bandCount_ = 0;        // the bands of the current picture
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<platform::WorkerThread[]> helpers_;
    size_t helperCount_ = 0;
};

}  // namespace mp4w
