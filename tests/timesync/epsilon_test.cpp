// The error-estimate smoothing: its single-precision weights, hand-computed values and the
// saturation of results beyond the unsigned range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "timesync/Epsilon.h"

namespace {

// Copies the double's bytes so that weights are compared bit for bit, not by value.
uint64_t bitsOf(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

TEST(EpsilonTest, WeightsAreSinglePrecisionSevenAndThreeTenths) {
    // Exact bit patterns catch a weight computed in double precision, which would compare almost
    // equal but not identical.
    EXPECT_EQ(bitsOf(timesync::EPSILON_KEEP), 0x3FE6666660000000u);
    EXPECT_EQ(bitsOf(timesync::EPSILON_GAIN), 0x3FD3333340000000u);
}

TEST(EpsilonTest, UnsignedFormulaTruncatesTheWeightedSum) {
    struct Case {
        uint64_t previous;
        uint64_t delta;
        uint64_t expected;
    };
    // The single-precision weights fall just short of 0.7 and 0.3 (699.99998... for 1000).
    const Case cases[] = {
        {0, 0, 0},
        {1000, 0, 699},
        {10, 0, 6},
        {0, 10, 3},
        {1000, 100, 729},
        {1000, 5000, 2200},
        {6701, 1500, 5140},
        {0, MAX, 5534023442015191040u},
        {MAX, 0, 12912720631694360576u},
        {MAX, MAX, MAX},  // 2^64 itself: saturates
    };
    // For example, 6701 × 0.69999998 ≈ 4690.70 plus 1500 × 0.30000001 ≈ 450.00 gives 5140.70,
    // which truncates to 5140.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.previous) + ", " + std::to_string(c.delta));
        EXPECT_EQ(update_epsilon(c.previous, c.delta, 0), c.expected);
    }
}

TEST(EpsilonTest, SignedDeltaTakesTheMagnitudeOfTheSum) {
    struct Case {
        double previous;
        double delta;
        uint64_t expected;
    };
    const Case cases[] = {
        {1000, -5000, 800},
        {1000, -2000, 99},
        {0, -10, 3},
        {1000, -0x1p63, 2767011721007595008u},
        {0, -0x1p80, MAX},
        {0, INFINITY, MAX},
        {0, NAN, MAX},  // never a value to trust
    };
    // 1000 × 0.69999998 minus 2000 × 0.30000001 is 99.99996, so 99; with -5000 the sum is
    // -800.00008, whose magnitude gives 800.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.previous) + ", " + std::to_string(c.delta));
        // Results beyond the unsigned range, infinity and NaN all come back as MAX.
        EXPECT_EQ(timesync::smoothEpsilon(c.previous, c.delta), c.expected);
    }
}

}  // namespace
