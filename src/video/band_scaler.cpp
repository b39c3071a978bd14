#include "video/band_scaler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/checks.h"
#include "platform/helper_pool.h"
#include "platform/process.h"

namespace mp4w {
namespace {

// Below this source area one picture's scale is too short for the hand-over to pay.
constexpr int64_t kMinSourceArea = 960 * 540;
// A helper for about every half 1280x720 picture of source: fewer bands of a smaller
// picture are as fast and cost less CPU. More bands than this add more hand-overs
// than they save.
constexpr int64_t kAreaPerHelper = 1280 * 720 / 2;
constexpr int kMaxBands = 5;

void keepPlanes(void*, uint8_t*) {}  // the planes belong to the host or the frame

// A frame that points at planes it does not own, for the scaler, which takes references.
FramePtr planeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    static uint8_t anchor;
    frame->buf[0] = av_buffer_create(&anchor, 1, keepPlanes, nullptr, AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) return nullptr;
    return frame;
}

void pointAt(AVFrame& frame, const uint8_t* const* planes, const int* strides, int width,
             int height, AVPixelFormat format) {
    for (int i = 0; i < 3; ++i) {
        frame.data[i] = const_cast<uint8_t*>(planes[i]);
        frame.linesize[i] = strides[i];
    }
    frame.width = width;
    frame.height = height;
    frame.format = format;
}

// Where sws_receive_slice writes a band's luma rows. Some releases offset every plane's
// start by the band's first row shifted by the chroma subsampling, the luma plane too,
// so a band starting at row y lands at row y / 2. Learnt once from a small picture;
// kUnknown leaves every picture whole; a probe that could not run (out of memory) is
// kNotProbed, and tried again with a later picture.
enum class LumaStart { kAtRow, kAtHalfRow, kUnknown, kNotProbed };

LumaStart probeLumaStart() {
    constexpr int kSrc = 64, kDst = 32, kBand = 16;
    OwnedPicture source, whole, band;
    if (source.allocate(kSrc, kSrc, AV_PIX_FMT_YUV420P) < 0 ||
        whole.allocate(kDst, kDst, AV_PIX_FMT_YUV420P) < 0 ||
        band.allocate(kDst, kDst, AV_PIX_FMT_YUV420P) < 0) {
        return LumaStart::kNotProbed;
    }
    for (int i = 0; i < 3; ++i) {
        const int rows = i == 0 ? kSrc : kSrc / 2;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < rows; ++x) {
                source.data[i][y * source.linesize[i] + x] = static_cast<uint8_t>(x * 3 + y * 5 + i * 40);
            }
        }
        std::memset(band.data[i], 0, static_cast<size_t>(band.linesize[i]) * (i == 0 ? kDst : kDst / 2));
    }
    ScalerPtr scaler(sws_getContext(kSrc, kSrc, AV_PIX_FMT_YUV420P, kDst, kDst, AV_PIX_FMT_YUV420P,
                                    SWS_BICUBIC, nullptr, nullptr, nullptr));
    ScalerPtr banded(sws_getContext(kSrc, kSrc, AV_PIX_FMT_YUV420P, kDst, kDst, AV_PIX_FMT_YUV420P,
                                    SWS_BICUBIC, nullptr, nullptr, nullptr));
    FramePtr in = planeFrame(), out = planeFrame();
    if (!scaler || !banded || !in || !out) return LumaStart::kNotProbed;
    if (sws_scale(scaler.get(), source.data, source.linesize, 0, kSrc, whole.data, whole.linesize) != kDst) {
        return LumaStart::kNotProbed;
    }
    pointAt(*in, source.data, source.linesize, kSrc, kSrc, AV_PIX_FMT_YUV420P);
    pointAt(*out, band.data, band.linesize, kDst, kDst, AV_PIX_FMT_YUV420P);
    int result = sws_frame_start(banded.get(), out.get(), in.get());
    if (result >= 0) result = sws_send_slice(banded.get(), 0, kSrc);
    if (result >= 0) result = sws_receive_slice(banded.get(), kBand, kBand);
    sws_frame_end(banded.get());
    if (result < 0) return result == AVERROR(ENOMEM) ? LumaStart::kNotProbed : LumaStart::kUnknown;
    auto rowsEqual = [&](int plane, int bandRow, int wholeRow, int rows) {
        for (int y = 0; y < rows; ++y) {
            if (std::memcmp(band.data[plane] + (bandRow + y) * band.linesize[plane],
                            whole.data[plane] + (wholeRow + y) * whole.linesize[plane],
                            plane == 0 ? kDst : kDst / 2) != 0) {
                return false;
            }
        }
        return true;
    };
    // The chroma rows must be in place either way.
    if (!rowsEqual(1, kBand / 2, kBand / 2, kBand / 2) || !rowsEqual(2, kBand / 2, kBand / 2, kBand / 2)) {
        return LumaStart::kUnknown;
    }
    if (rowsEqual(0, kBand, kBand, kBand)) return LumaStart::kAtRow;
    if (rowsEqual(0, kBand / 2, kBand, kBand)) return LumaStart::kAtHalfRow;
    return LumaStart::kUnknown;
}

// Worked out once per process. Not a static local: its guard would give a Windows host's
// thread winpthreads state that outlives the DLL (a thread handle and an event).
LumaStart lumaStart() {
    static std::atomic<LumaStart> known{LumaStart::kNotProbed};
    LumaStart start = known.load(std::memory_order_acquire);
    if (start != LumaStart::kNotProbed) return start;
    start = probeLumaStart();
    if (start != LumaStart::kNotProbed) known.store(start, std::memory_order_release);
    return start;
}

}  // namespace

BandScaler::~BandScaler() {
    if (!crew_.formed()) return;
    crew_.stop();  // a late helper finds nothing
    platform::HelperPool::process().leave(helpers_);
}

int BandScaler::helpersFor(int64_t sourceArea) {
    if (sourceArea < kMinSourceArea) return 0;
    // The host's thread and the two encoder threads are busy already: a helper beyond
    // the CPUs left takes turns with them, and the host waits for its band (on 4 CPUs
    // two helpers made a 1920x1080 job a quarter slower than one). With two or three
    // CPUs one helper still takes the host's turn while an encoder waits.
    const int cpus = platform::usableCpuCount();
    if (cpus < 2) return 0;
    const int bySize = static_cast<int>(std::clamp<int64_t>(sourceArea / kAreaPerHelper, 1, kMaxBands - 1));
    return std::clamp(cpus - 3, 1, bySize);
}

void BandScaler::start(int helpers) {
    if (crew_.formed() || helpers <= 0) return;
    try {
        bands_.resize(static_cast<size_t>(helpers) + 1);
        for (Band& band : bands_) {
            band.source = planeFrame();
            band.target = planeFrame();
            if (!band.source || !band.target) throw std::bad_alloc();
        }
    } catch (...) {
        bands_.clear();
        return;
    }
    if (crew_.form(platform::CrewThreads::Kind::kPoolHelpers) != 0) {
        bands_.clear();
        return;
    }
    helpers_ = helpers;
    platform::HelperPool::process().join(helpers_);
}

// The band layout and the band scalers for this picture, unless it stays whole.
BandScaler::Banding BandScaler::prepare(const Picture& picture) {
    if (int64_t{picture.srcWidth} * picture.srcHeight < kMinSourceArea) return Banding::kWhole;
    const LumaStart start = lumaStart();
    if (start != LumaStart::kAtRow && start != LumaStart::kAtHalfRow) return Banding::kWhole;
    for (Band& band : bands_) {
        band.scaler.reset(sws_getCachedContext(band.scaler.release(), picture.srcWidth, picture.srcHeight,
                                               picture.srcFormat, picture.dstWidth, picture.dstHeight,
                                               AV_PIX_FMT_YUV420P, picture.flags, nullptr, nullptr, nullptr));
        if (!band.scaler) return Banding::kWhole;
    }
    // Bands start and end on the scaler's alignment; only the whole picture may end
    // between, so an output height off that alignment stays whole.
    const int align = static_cast<int>(sws_receive_slice_alignment(bands_[0].scaler.get()));
    if (align <= 0 || picture.dstHeight % align != 0) return Banding::kWhole;
    const int count = static_cast<int>(bands_.size());
    const int step = ((picture.dstHeight + count - 1) / count + align - 1) / align * align;
    bandCount_ = 0;
    for (Band& band : bands_) {
        band.row = std::min(bandCount_ * step, picture.dstHeight);
        band.rows = std::min(step, picture.dstHeight - band.row);
        band.error = 0;
        if (band.rows > 0) ++bandCount_;
        pointAt(*band.source, picture.src, picture.srcStrides, picture.srcWidth, picture.srcHeight,
                picture.srcFormat);
        pointAt(*band.target, picture.target->data, picture.target->linesize, picture.dstWidth,
                picture.dstHeight, AV_PIX_FMT_YUV420P);
        if (band.rows > 0 && lumaStart() == LumaStart::kAtHalfRow) {
            // Undoes the offset that scaler applies to the luma plane (see lumaStart).
            band.target->data[0] += static_cast<ptrdiff_t>(band.row - band.row / 2) * band.target->linesize[0];
        }
    }
    return bandCount_ > 1 ? Banding::kBanded : Banding::kWhole;
}

int BandScaler::scaleBand(Band& band) {
    if (band.rows <= 0) return 0;
    SwsContext* scaler = band.scaler.get();
    int result = sws_frame_start(scaler, band.target.get(), band.source.get());
    if (result >= 0) result = sws_send_slice(scaler, 0, static_cast<unsigned>(band.source->height));
    if (result >= 0) {
        result = sws_receive_slice(scaler, static_cast<unsigned>(band.row), static_cast<unsigned>(band.rows));
    }
    sws_frame_end(scaler);
    return result < 0 ? result : 0;
}

BandScaler::Banding BandScaler::scale(const Picture& picture, int& error) {
    error = 0;
    if (!crew_.formed() || prepare(picture) == Banding::kWhole) return Banding::kWhole;
    Shared& shared = crew_.block();
    {
        platform::UniqueLock lock(shared.mutex, std::defer_lock);
        if (crew_.gone() || !lock.lockUnlessGone(crew_)) {
            // The helpers are gone (one may have held the lock): every band is scaled here.
            for (int i = 0; i < bandCount_; ++i) bands_[i].error = scaleBand(bands_[i]);
            error = firstError();
            return Banding::kBanded;
        }
        shared.bands = bands_.data();
        shared.bandCount = bandCount_;
        shared.nextBand = 0;
        shared.bandsDone = 0;
    }
    // As many helpers as are free now; where none is, one whole-picture scale is
    // cheaper than the bands one after the other.
    const int taken = platform::HelperPool::process().run(crew_.lend(help), std::min(helpers_, bandCount_ - 1));
    platform::UniqueLock lock(shared.mutex);
    if (taken == 0 && shared.nextBand == 0) {
        shared.bandCount = 0;
        return Banding::kWhole;
    }
    // The host takes bands like a helper, so that a helper the system has not yet run
    // leaves its band to the host instead of keeping it waiting.
    scaleFreeBands(shared);
    while (shared.bandsDone < shared.bandCount) {
        // A band taken by a helper that was ended cannot be trusted: the picture is lost,
        // and no band of it is taken after.
        if (!shared.waitForThreads(crew_)) {
            shared.nextBand = shared.bandCount;
            error = AVERROR(EPIPE);
            return Banding::kBanded;
        }
    }
    lock.unlock();
    error = firstError();
    return Banding::kBanded;
}

// Scales the bands nobody has taken, one at a time; the lock is held between them.
void BandScaler::scaleFreeBands(Shared& shared) {
    while (shared.nextBand < shared.bandCount) {
        Band& band = shared.bands[shared.nextBand++];
        {
            platform::Unlocked unlocked(shared.mutex);
            band.error = scaleBand(band);
        }
        ++shared.bandsDone;
        checkBands(shared);
    }
}

// Every band done was taken, and every band taken is the picture's.
void BandScaler::checkBands(const Shared& shared) {
    MP4W_ASSERT(0 <= shared.bandsDone && shared.bandsDone <= shared.nextBand &&
                shared.nextBand <= shared.bandCount);
}

int BandScaler::firstError() const {
    for (int i = 0; i < bandCount_; ++i) {
        if (bands_[i].error < 0) return bands_[i].error;
    }
    return 0;
}

// A helper of the pool, given this picture: it takes the bands nobody has taken. It
// reaches into the handle only for a band it has taken, and the handle waits for every
// band taken; one that comes after the picture, or after the handle, finds none.
void BandScaler::help(Shared& shared) {
    platform::UniqueLock lock(shared.mutex);
    if (shared.stopping) return;
    scaleFreeBands(shared);
    if (shared.bandsDone == shared.bandCount) shared.tellOwner();
}

}  // namespace mp4w
