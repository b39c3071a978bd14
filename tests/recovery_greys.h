// The pictures of the recovery tests' host: picture n is two flat greys, top and
// bottom half, that tell its number (784 distinct pictures).
#pragma once

#include <cmath>
#include <utility>

namespace recovery_test {

inline constexpr int kFps = 15;
inline constexpr int kStep = 8;
inline constexpr int kLevels = 28;  // 16 to 232 in steps of 8

inline std::pair<int, int> pictureGreys(int n) {
    return {16 + kStep * (n % kLevels), 16 + kStep * ((n / kLevels) % kLevels)};
}

// The picture two decoded greys tell; -1 when they are not near the levels used.
inline int pictureFromGreys(double top, double bottom) {
    const double a = (top - 16) / kStep, b = (bottom - 16) / kStep;
    const double ra = std::round(a), rb = std::round(b);
    if (std::fabs(a - ra) > 0.4 || std::fabs(b - rb) > 0.4 || ra < 0 || rb < 0 || ra >= kLevels || rb >= kLevels)
        return -1;
    return static_cast<int>(rb) * kLevels + static_cast<int>(ra);
}

}  // namespace recovery_test
