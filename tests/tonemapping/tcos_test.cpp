// The tabulated cosine: the nearest of 4096 steps per turn, in every quadrant and for any angle.
#include "tcos.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Half a step of 2 pi / 4096 bounds the error of the nearest step.
constexpr double halfStep = M_PI / 4096;

// Exact table values at whole steps, folded into each quadrant.
TEST(Tcos, WholeStepsAreTableValues) {
    for (int i = 0; i < 4096; i += 7) {
        const double x = i * (2 * M_PI / 4096);
        EXPECT_NEAR(tcos(x), std::cos(x), 1e-12) << i;
        EXPECT_NEAR(tcos(-x), std::cos(x), 1e-12) << i;
    }
    EXPECT_EQ(tcos(0), 1.0);
    EXPECT_EQ(tcos(M_PI), -1.0);
}

// Between steps, over several turns of both signs.
TEST(Tcos, WithinHalfAStep) {
    for (double x = -40; x <= 40; x += 0.0137)
        ASSERT_LE(std::fabs(tcos(x) - std::cos(x)), halfStep + 1e-12) << x;
}

// Far angles are reduced by a remainder (no loop over turns), and stay accurate; angles
// without a value give none.
TEST(Tcos, FarAndNonFiniteAngles) {
    for (double x : {65538.0 * 2 * M_PI + 0.3, 1e9 + 0.25, -3e12, 1e300})
        EXPECT_LE(std::fabs(tcos(x) - std::cos(x)), 2 * halfStep) << x;
    EXPECT_TRUE(std::isnan(tcos(INFINITY)));
    EXPECT_TRUE(std::isnan(tcos(NAN)));
}

} // namespace
