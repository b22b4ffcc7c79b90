#include "timesync/Epsilon.h"

#include <cmath>
#include <limits>

namespace timesync {

uint64_t smoothEpsilon(double previous, double delta) {
    const double magnitude = std::fabs(EPSILON_KEEP * previous + EPSILON_GAIN * delta);
    // Converting a double at or past 2^64 (or NaN) to an integer is undefined.
    if (!(magnitude < 0x1p64)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(magnitude);
}

}  // namespace timesync

uint64_t update_epsilon(uint64_t x, uint64_t a, uint64_t /*unused*/) {
    return timesync::smoothEpsilon(static_cast<double>(x), static_cast<double>(a));
}
