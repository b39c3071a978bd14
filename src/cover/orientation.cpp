/*
 * Reduces a stream's display matrix to a signed axis permutation and applies it to one picture
 * plane at a time. orientationOf falls back to identity for a missing, short, singular or
 * skewed-angle matrix. turnPlane walks the target, fetching each sample through the inverse
 * permutation.
 */
#include "cover/orientation.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "ffmpeg/ffmpeg_compat.h"

extern "C" {
#include <libavutil/display.h>
}

namespace mp4w::cover {

Orientation orientationOf(const AVStream& stream) {
    size_t size = 0;
    const uint8_t* data = streamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    int32_t matrix[9];
    if (data == nullptr || size < sizeof(matrix)) return Orientation{};
    std::memcpy(matrix, data, sizeof(matrix));
    // The matrix turns pictures counterclockwise by this angle; a flip shows as a
    // negative determinant and is taken as a mirror of y before the turn.
    const double counterclockwise = av_display_rotation_get(matrix);
    // NaN, from a singular matrix, would pass the tolerance test below and make the int cast
    // undefined.
    if (std::isnan(counterclockwise)) return Orientation{};
    const double quarters = std::round(-counterclockwise / 90.0);
    if (std::fabs(-counterclockwise - quarters * 90.0) > 1.0) return Orientation{};
    // The remainder keeps its sign: 90 degrees counterclockwise gives quarters -1, so 3 clockwise
    // turns.
    const int turns = ((static_cast<int>(quarters) % 4) + 4) % 4;
    // In doubles, since two 16.16 entries of 1.0 multiply to 2^32, beyond int32_t.
    const bool flip = static_cast<double>(matrix[0]) * matrix[4] -
                          static_cast<double>(matrix[1]) * matrix[3] < 0;
    static constexpr int kCos[4] = {1, 0, -1, 0};
    static constexpr int kSin[4] = {0, 1, 0, -1};
    const int cosine = kCos[turns], sine = kSin[turns];
    return Orientation{cosine, sine, flip ? sine : -sine, flip ? -cosine : cosine};
}

// Samples are one byte wide; when o swaps the axes, target must be sourceHeight by sourceWidth.
void turnPlane(const uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
               uint8_t* target, int targetStride, int targetWidth, int targetHeight,
               const Orientation& o) {
    for (int y = 0; y < targetHeight; ++y) {
        uint8_t* row = target + static_cast<ptrdiff_t>(y) * targetStride;
        for (int x = 0; x < targetWidth; ++x) {
            // The inverse of a signed permutation is its transpose.
            const int sx = o.a != 0 ? (o.a > 0 ? x : sourceWidth - 1 - x)
                                    : (o.b > 0 ? y : sourceWidth - 1 - y);
            // One clockwise turn {0, 1, -1, 0} of a 4x3 source: target (0, 0) reads (0, 2), the
            // bottom left.
            const int sy = o.c != 0 ? (o.c > 0 ? x : sourceHeight - 1 - x)
                                    : (o.d > 0 ? y : sourceHeight - 1 - y);
            row[x] = source[static_cast<ptrdiff_t>(sy) * sourceStride + sx];
        }
    }
}

}  // namespace mp4w::cover
