// The smoothing of a clock's error estimate: 0.7 of the previous estimate plus 0.3 of the
// newest difference, with the weights as single-precision numbers widened to double.
#pragma once

#include <cstdint>

namespace timesync {

constexpr double EPSILON_KEEP = static_cast<double>(0.7f);
constexpr double EPSILON_GAIN = static_cast<double>(0.3f);

// |KEEP * previous + GAIN * delta|, truncated; beyond the unsigned range (or not a number)
// it saturates at the largest value.
uint64_t smoothEpsilon(double previous, double delta);

}  // namespace timesync

// The smoothing on unsigned readings: x is the previous estimate, a the new difference.
uint64_t update_epsilon(uint64_t x, uint64_t a, uint64_t unused);
