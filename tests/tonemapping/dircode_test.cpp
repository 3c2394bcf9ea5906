// Tests of the direction codes and vector normalization.
//
// Expected codes are worked out by hand from the code layout: each |component| times 11585.2,
// truncated; e.g. 0.6 -> 6951 (6951.12), 0.8 -> 9268 (9268.16), 0.48 -> 5560 (5560.896),
// 0.64 -> 7414 (7414.528), 0.36 -> 4170 (4170.672).
#include "dircode.h"
#include "fvect.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int32_t SIGN_X = 1, SIGN_Y = 2, SIGN_Z = 4, F1X = 8, F2Z = 16;

// The decoded components are within this of the original ones: the stored two are off by at
// most 1/11585.2 (truncation, then +0.5 on decoding puts them within half of that), the
// reconstructed largest one (at least 1/sqrt(3)) by at most (d1 + d2)/d3 times that.
constexpr double QUANT_TOL = 2.5e-4;

void expectRoundTrip(double x, double y, double z) {
    double v[3] = {x, y, z};
    const int32_t code = encodeDirection(v);
    double d[3];
    decodeDirection(d, code);
    EXPECT_NEAR(d[0], x, QUANT_TOL) << x << "," << y << "," << z;
    EXPECT_NEAR(d[1], y, QUANT_TOL) << x << "," << y << "," << z;
    EXPECT_NEAR(d[2], z, QUANT_TOL) << x << "," << y << "," << z;
    EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-12);
}

} // namespace

// Hand-computed codes, and the decoding of the codes of the axes and of the null vector.
TEST(DirCode, EncodesHandComputedCodes) {
    const double s2 = 1. / std::sqrt(2.);
    const struct {
        const char* what;
        double v[3];
        int32_t code;
    } cases[] = {
        // |x| = |y| = 0: x goes to field 1 (bit 3), and z = 11585 exceeds the maximum 0, so
        // field 2 holds y = 0: the code is just bit 3.
        {"+z", {0., 0., 1.}, F1X},
        {"-z sets bit 2", {0., 0., -1.}, F1X | SIGN_Z},
        // The null vector, and components that truncate to 0.
        {"null", {0., 0., 0.}, 0},
        {"tiny", {-1e-5, 2e-5, 0.}, 0},
        // |x| <= |y| -> bit 3, field 1 = 6951, max 9268; z = 0 <= max -> bit 4, field 2 = 0.
        {"(0.6, 0.8, 0)", {0.6, 0.8, 0.}, F1X | F2Z | (6951 << 5)},
        // Signs x, z; 5560 <= 6951 -> bit 3, field 1 = 5560, max 6951; 7414 > 6951 ->
        // field 2 = 6951.
        {"(-0.48, 0.6, -0.64)",
         {-0.48, 0.6, -0.64},
         SIGN_X | SIGN_Z | F1X | (5560 << 5) | (6951 << 18)},
        // 9268 > 6951 -> field 1 = 6951 (y), max 9268; 0 <= max -> bit 4.
        {"(0.8, -0.6, 0)", {0.8, -0.6, 0.}, SIGN_Y | F2Z | (6951 << 5)},
        // 5560 > 4170 -> field 1 = 4170 (y), max 5560; 9268 > 5560 -> field 2 = 5560, no bit 4.
        {"(0.48, -0.36, 0.8)", {0.48, -0.36, 0.8}, SIGN_Y | (4170 << 5) | (5560 << 18)},
        // Ties prefer x and z in the fields. 8191.97 truncates to 8191 for x and z; |x| > |y| ->
        // field 1 = y = 0, max 8191; z = 8191 does not exceed it -> bit 4, field 2 = z = 8191.
        {"tie of x and z", {s2, 0., s2}, F2Z | (8191 << 18)},
        // sqrt 0.28 = 0.52915. 6951 = 6951 -> bit 3, field 1 = x, max 6951; z -> 6130 (6130.31)
        // <= max -> bit 4, field 2 = 6130.
        {"tie of x and y", {0.6, 0.6, std::sqrt(0.28)}, F1X | F2Z | (6951 << 5) | (6130 << 18)},
    };
    // Three of the codes as plain numbers, worked out by hand.
    static_assert((F1X | F2Z | (6951 << 5)) == 222456);
    static_assert((SIGN_X | SIGN_Z | F1X | (5560 << 5) | (6951 << 18)) == 1822340877);
    static_assert((F1X | F2Z | (6951 << 5) | (6130 << 18)) == 1607165176);
    for (const auto& c : cases)
        EXPECT_EQ(encodeDirection(c.v), c.code) << c.what;

    // Empty fields decode to 0.5/11585.2; code 0 decodes to the null vector.
    const double small = 0.5 / 11585.2;
    const struct {
        int32_t code;
        double back[3], tol[3];
    } decodes[] = {
        {F1X, {small, small, 1.}, {1e-12, 1e-12, 1e-8}},
        {F1X | SIGN_Z, {small, small, -1.}, {1e-12, 1e-12, 1e-8}},
        {0, {0., 0., 0.}, {0., 0., 0.}},
    };
    for (const auto& c : decodes) {
        double d[3] = {5., 5., 5.};
        decodeDirection(d, c.code);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(d[i], c.back[i], c.tol[i]) << c.code << " " << i;
    }
}

TEST(DirCode, DecodePlacesFields) {
    const double d1 = 6951.5 / 11585.2, d2 = 0.5 / 11585.2;
    const double d3 = std::sqrt(1. - d1 * d1 - d2 * d2);
    const int32_t f = (6951 << 5) | (0 << 18);
    double v[3];
    decodeDirection(v, f); // (0, 0): y = d1, x = d2, z = d3
    EXPECT_DOUBLE_EQ(v[0], d2);
    EXPECT_DOUBLE_EQ(v[1], d1);
    EXPECT_DOUBLE_EQ(v[2], d3);
    decodeDirection(v, f | F1X); // x = d1, y = d2, z = d3
    EXPECT_DOUBLE_EQ(v[0], d1);
    EXPECT_DOUBLE_EQ(v[1], d2);
    EXPECT_DOUBLE_EQ(v[2], d3);
    decodeDirection(v, f | F2Z); // y = d1, z = d2, x = d3
    EXPECT_DOUBLE_EQ(v[0], d3);
    EXPECT_DOUBLE_EQ(v[1], d1);
    EXPECT_DOUBLE_EQ(v[2], d2);
    decodeDirection(v, f | F1X | F2Z | SIGN_X | SIGN_Y); // x = d1, z = d2, y = d3, signs
    EXPECT_DOUBLE_EQ(v[0], -d1);
    EXPECT_DOUBLE_EQ(v[1], -d3);
    EXPECT_DOUBLE_EQ(v[2], d2);
}

TEST(DirCode, RoundTripWithinQuantization) {
    expectRoundTrip(0.6, 0.8, 0.);
    expectRoundTrip(-0.48, 0.6, -0.64);
    expectRoundTrip(0.8, -0.6, 0.);
    expectRoundTrip(0.48, -0.36, 0.8);
    expectRoundTrip(1., 0., 0.);
    expectRoundTrip(0., -1., 0.);
    const double s3 = 1. / std::sqrt(3.);
    expectRoundTrip(s3, -s3, s3);
    const double s2 = 1. / std::sqrt(2.);
    expectRoundTrip(-s2, 0., s2);
    // An arbitrary direction, normalized: (2, -3, 6)/7.
    expectRoundTrip(2. / 7., -3. / 7., 6. / 7.);
    expectRoundTrip(-6. / 7., 2. / 7., -3. / 7.);
}

TEST(DirCode, SignBitsFollowComponents) {
    const double v[3] = {-2. / 7., -3. / 7., -6. / 7.};
    EXPECT_EQ(encodeDirection(v) & 7, SIGN_X | SIGN_Y | SIGN_Z);
    const double w[3] = {2. / 7., 3. / 7., 6. / 7.};
    EXPECT_EQ(encodeDirection(w) & 7, 0);
    // Bit 31 is never used.
    EXPECT_GE(encodeDirection(v), 0);
}

TEST(NormalizeVector, NullVectorLeftAlone) {
    double v[3] = {0., 0., 0.};
    EXPECT_EQ(normalizeVector(v), 0.);
    EXPECT_EQ(v[0], 0.);
    EXPECT_EQ(v[1], 0.);
    EXPECT_EQ(v[2], 0.);
}

TEST(NormalizeVector, ExactBranch) {
    double v[3] = {3., 0., -4.};
    EXPECT_NEAR(normalizeVector(v), 5., 1e-15);
    EXPECT_NEAR(v[0], 0.6, 1e-15);
    EXPECT_EQ(v[1], 0.);
    EXPECT_NEAR(v[2], -0.8, 1e-15);
    double w[3] = {0., 0.5, 0.};
    EXPECT_EQ(normalizeVector(w), 0.5);
    EXPECT_EQ(w[1], 1.);
    // Just outside the approximate band: len^2 = 1.000004, length sqrt of it.
    double u[3] = {0., 0., 1.000002};
    EXPECT_NEAR(normalizeVector(u), 1.000002, 1e-15);
    EXPECT_NEAR(u[2], 1., 1e-15);
}

TEST(NormalizeVector, ApproximateBranch) {
    // With v = (1 + e, 0, 0), e = 4e-7: len^2 = 1 + 2e + e^2 lies in [0.999999, 1.000001], so
    // the length is approximated as 0.5 len^2 + 0.5 = 1 + e + e^2/2 (not the exact 1 + e), and
    // v is scaled by 2 - that = 1 - e - e^2/2, giving 1 - 1.5 e^2 - 0.5 e^3 (by hand).
    const double e = 4e-7;
    double v[3] = {1. + e, 0., 0.};
    const double len = normalizeVector(v);
    EXPECT_NEAR(len, 1. + e + e * e / 2., 2e-15);
    EXPECT_GT(std::fabs(len - (1. + e)), 5e-14); // differs from the exact length by e^2/2
    EXPECT_NEAR(v[0], 1. - 1.5 * e * e, 2e-15);
    EXPECT_EQ(v[1], 0.);
    // A unit vector stays (0.6, 0.8, 0) up to rounding, with length about 1.
    double w[3] = {0.6, 0.8, 0.};
    EXPECT_NEAR(normalizeVector(w), 1., 1e-15);
    EXPECT_NEAR(w[0], 0.6, 1e-15);
    EXPECT_NEAR(w[1], 0.8, 1e-15);
}
