// One picture's scale (or 4:4:4 conversion) split into bands of output rows, each band
// scaled by a scaler of its own: the host's thread and helpers of the process's pool
// take the bands, and the host waits for the last. Every band is the scaler's own
// output-slice code run over the whole source, so the picture has the bytes of one
// whole-picture scale, however many helpers take part.
//
// The helpers are the process's (platform/helper_pool.h), at most one for each CPU
// whatever the handles: each picture takes those that are free and gives them back. They
// are the scaler's crew (platform/thread_crew.h): a helper reaches the handle only for a
// band it has taken, and the handle waits for a picture's bands, never for a thread.
// Where a helper no longer exists, the host's thread scales every band itself.
#pragma once

#include <cstdint>
#include <vector>

#include "common/thread_annotations.h"
#include "ffmpeg/av_ptr.h"
#include "platform/thread_crew.h"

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
    // From here each picture asks the pool for up to helpers helpers; where the bands
    // cannot be made, every picture is scaled whole.
    void start(int helpers);
    bool running() const { return crew_.formed(); }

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
    // Whether a picture went in bands: kWhole when it is not split (too small, an output
    // height no band layout fits, no helper free; the caller scales it whole).
    enum class Banding { kBanded, kWhole };
    // Scales the picture in bands; error gets the bands' result, 0 or a negative error.
    [[nodiscard]] Banding scale(const Picture& picture, int& error);

private:
    // A band is its taker's alone from when it is taken until it is counted done.
    struct Band {
        ScalerPtr scaler;
        FramePtr source, target;  // the planes, wrapped for the scaler without a copy
        int row = 0, rows = 0;
        int error = 0;
    };
    // What the handle and the helpers both own: the current picture's bands.
    struct Shared : platform::CrewBlock {
        Band* bands GUARDED_BY(mutex) = nullptr;
        int bandCount GUARDED_BY(mutex) = 0;  // the current picture's bands
        int nextBand GUARDED_BY(mutex) = 0;   // the first band nobody has taken yet
        int bandsDone GUARDED_BY(mutex) = 0;
    };

    [[nodiscard]] Banding prepare(const Picture& picture);
    static int scaleBand(Band& band);
    static void scaleFreeBands(Shared& shared) REQUIRES(shared.mutex);
    static void checkBands(const Shared& shared) REQUIRES(shared.mutex);
    static void help(Shared& shared);
    int firstError() const;

    std::vector<Band> bands_;  // one per thread; a band's scaler serves one thread at a time
    int bandCount_ = 0;        // the bands of the current picture
    int helpers_ = 0;          // the most helpers a picture asks for
    platform::ThreadCrew<Shared> crew_;
};

}  // namespace mp4w
