// Tests of the color-matrix routines.
//
// Expected values come from the published tables, from hand computation, or from an independent python3
// computation (noted where used): primaries rounded to float32 with struct.pack('f', v), the
// RGB->XYZ matrix built as P . diag(S) with S solved from P S = W by Cramer's rule in double
// (P = columns (x, y, 1-x-y), W = (xw/yw, 1, (1-xw-yw)/yw)), its inverse by the adjugate, and the
// Sharp adaptation as coneToXyz . diag(cone(dst)/cone(src)) . xyzToCone with the published cone tables.
#include "spec_rgb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Rec. 709 primaries with the D65 white.
const Primaries rec709 = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f}};

void expectMatrixNear(const ColorMatrix actual, const double expected[3][3], double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(actual[i][j], expected[i][j], tol) << "element " << i << "," << j;
}

void expectMatricesNear(const ColorMatrix actual, const ColorMatrix expected, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(actual[i][j], expected[i][j], tol) << "element " << i << "," << j;
}

void expectIdentity(const ColorMatrix m, double tol) {
    const double id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    expectMatrixNear(m, id, tol);
}

void expectExactIdentity(const ColorMatrix m) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m[i][j], i == j ? 1.f : 0.f) << i << "," << j;
}

void fillMatrix(ColorMatrix m, float v) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[i][j] = v;
}

void expectFilled(const ColorMatrix m, float v) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m[i][j], v);
}

// The stored matrices of stdPrimaries.
const double stdToXyz[3][3] = {{0.5141446, 0.3238845, 0.1619709},
                               {0.2651058, 0.6701058, 0.0647884},
                               {0.0241005, 0.1228527, 0.8530467}};
const double stdToRgb[3][3] = {{2.5653129, -1.1668496, -0.3984632},
                               {-1.0221082, 1.9782866, 0.0438216},
                               {0.0747244, -0.2519396, 1.1772152}};

} // namespace

TEST(SpecRgb, StdPrimariesValues) {
    EXPECT_EQ(stdPrimaries[0][0], 0.640f);
    EXPECT_EQ(stdPrimaries[0][1], 0.330f);
    EXPECT_EQ(stdPrimaries[1][0], 0.290f);
    EXPECT_EQ(stdPrimaries[1][1], 0.600f);
    EXPECT_EQ(stdPrimaries[2][0], 0.150f);
    EXPECT_EQ(stdPrimaries[2][1], 0.060f);
    EXPECT_EQ(stdPrimaries[3][0], 1.f / 3.f);
    EXPECT_EQ(stdPrimaries[3][1], 1.f / 3.f);
    EXPECT_EQ(primariesValid(stdPrimaries), 1);
}

TEST(SpecRgb, StoredMatricesExactForStdPrimaries) {
    ColorMatrix m;
    ASSERT_EQ(rgbToXyzMatrix(m, stdPrimaries), 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m[i][j], float(stdToXyz[i][j])) << i << "," << j;
    // The standard luminance coefficients are the Y row.
    EXPECT_EQ(m[1][0], 0.2651058f);
    EXPECT_EQ(m[1][1], 0.6701058f);
    EXPECT_EQ(m[1][2], 0.0647884f);
    ASSERT_EQ(xyzToRgbMatrix(m, stdPrimaries), 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m[i][j], float(stdToRgb[i][j])) << i << "," << j;
}

TEST(SpecRgb, CopyOfStdPrimariesComputesStoredMatrixWithinRounding) {
    Primaries copy;
    std::memcpy(copy, stdPrimaries, sizeof copy);
    ASSERT_NE(static_cast<const void*>(copy), static_cast<const void*>(stdPrimaries));
    // The stored values have seven decimals: the python computation from the float32 primaries
    // differs from them by at most 6.4e-8 (RGB->XYZ) and 2.7e-7 (XYZ->RGB).
    ColorMatrix m;
    ASSERT_EQ(rgbToXyzMatrix(m, copy), 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(m[i][j], stdToXyz[i][j], 1e-6 * std::fabs(stdToXyz[i][j]) + 1e-7);
    ASSERT_EQ(xyzToRgbMatrix(m, copy), 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(m[i][j], stdToRgb[i][j], 1e-6 * std::fabs(stdToRgb[i][j]) + 1e-7);
}

TEST(SpecRgb, Rec709RgbToXyzMapsWhiteToD65) {
    ColorMatrix m;
    ASSERT_EQ(rgbToXyzMatrix(m, rec709), 1);
    // By hand: (1, 1, 1) goes to (xw/yw, 1, (1-xw-yw)/yw) = (0.3127/0.3290, 1, 0.3583/0.3290).
    const float one[3] = {1.f, 1.f, 1.f};
    float w[3];
    colorTransform(w, m, one);
    EXPECT_NEAR(w[0], 0.3127 / 0.3290, 1e-6); // 0.9504559
    EXPECT_NEAR(w[1], 1.0, 1e-6);
    EXPECT_NEAR(w[2], 0.3583 / 0.3290, 1e-6); // 1.0890578
    // Python (see top of file), from the float32 primaries.
    const double expected[3][3] = {{0.412390812, 0.357584328, 0.180480809},
                                   {0.212639026, 0.715168655, 0.072192319},
                                   {0.019330821, 0.119194729, 0.950532216}};
    expectMatrixNear(m, expected, 1e-6);
    // The published sRGB matrix of IEC 61966-2-1 (four decimals).
    const double srgb[3][3] = {
        {0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
    expectMatrixNear(m, srgb, 1e-4);
    // Each column is (x, y, 1-x-y) of its primary, scaled.
    for (int c = 0; c < 3; ++c) {
        const double sum = double(m[0][c]) + m[1][c] + m[2][c];
        EXPECT_NEAR(m[0][c] / sum, rec709[c][0], 1e-6);
        EXPECT_NEAR(m[1][c] / sum, rec709[c][1], 1e-6);
    }
}

TEST(SpecRgb, Rec709XyzToRgbValues) {
    ColorMatrix m;
    ASSERT_EQ(xyzToRgbMatrix(m, rec709), 1);
    // Python (see top of file): the adjugate inverse of the RGB->XYZ matrix.
    const double expected[3][3] = {{3.240969931, -1.537383201, -0.498610786},
                                   {-0.969243750, 1.875967603, 0.041555082},
                                   {0.055630032, -0.203976853, 1.056971444}};
    expectMatrixNear(m, expected, 2e-6);
}

TEST(SpecRgb, XyzToRgbIsInverseOfRgbToXyz) {
    const Primaries wide = {
        {0.7347f, 0.2653f}, {0.1152f, 0.8264f}, {0.1566f, 0.0177f}, {0.3457f, 0.3585f}};
    const Primaries odd = {{0.70f, 0.29f}, {0.17f, 0.80f}, {0.13f, 0.04f}, {0.28f, 0.29f}};
    const Primaries* sets[] = {&rec709, &wide, &odd};
    for (const Primaries* pr : sets) {
        Primaries copy; // a copy, so stdPrimaries-like shortcuts never apply
        std::memcpy(copy, *pr, sizeof copy);
        ColorMatrix fwd, inv, prod;
        ASSERT_EQ(rgbToXyzMatrix(fwd, copy), 1);
        ASSERT_EQ(xyzToRgbMatrix(inv, copy), 1);
        multiplyColorMatrix(prod, fwd, inv);
        expectIdentity(prod, 2e-6);
        multiplyColorMatrix(prod, inv, fwd);
        expectIdentity(prod, 2e-6);
    }
}

TEST(SpecRgb, MatrixBuildersFailForDegeneratePrimaries) {
    ColorMatrix m;
    fillMatrix(m, 7.f);
    // Collinear primaries (all on y = x): the determinant is 0.
    const Primaries collinear = {{0.2f, 0.2f}, {0.4f, 0.4f}, {0.6f, 0.6f}, {0.3f, 0.35f}};
    EXPECT_EQ(rgbToXyzMatrix(m, collinear), 0);
    EXPECT_EQ(xyzToRgbMatrix(m, collinear), 0);
    EXPECT_EQ(rgbToXyzWBMatrix(m, collinear), 0);
    EXPECT_EQ(xyzToRgbWBMatrix(m, collinear), 0);
    // Collinear, with the white on the same line: also every white-weighted cofactor is 0.
    const Primaries collinearWhite = {{0.2f, 0.2f}, {0.4f, 0.4f}, {0.6f, 0.6f}, {0.3f, 0.3f}};
    EXPECT_EQ(rgbToXyzMatrix(m, collinearWhite), 0);
    EXPECT_EQ(xyzToRgbMatrix(m, collinearWhite), 0);
    // White with y = 0, and with x = 0.
    const Primaries whiteY0 = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3f, 0.f}};
    EXPECT_EQ(rgbToXyzMatrix(m, whiteY0), 0);
    EXPECT_EQ(xyzToRgbMatrix(m, whiteY0), 0);
    const Primaries whiteX0 = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.00005f, 0.3f}};
    EXPECT_EQ(rgbToXyzMatrix(m, whiteX0), 0);
    EXPECT_EQ(xyzToRgbMatrix(m, whiteX0), 0);
    // A failed call leaves the output alone.
    expectFilled(m, 7.f);
}

TEST(SpecRgb, XyzToRgbFailsWhenWhiteIsOnLineOfTwoPrimaries) {
    // White (0.225, 0.33) is the midpoint of green (0.30, 0.60) and blue (0.15, 0.06), so red
    // gets a zero scale: RGB->XYZ exists (with a null red column), XYZ->RGB does not.
    const Primaries pr = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.225f, 0.33f}};
    ColorMatrix m;
    ASSERT_EQ(rgbToXyzMatrix(m, pr), 1);
    EXPECT_NEAR(m[0][0], 0.0, 1e-6);
    EXPECT_NEAR(m[1][0], 0.0, 1e-6);
    EXPECT_NEAR(m[2][0], 0.0, 1e-6);
    EXPECT_EQ(xyzToRgbMatrix(m, pr), 0);
}

TEST(SpecRgb, WhiteBalanceEqualWhitesIsExactIdentity) {
    ColorMatrix m;
    const float d65[2] = {0.3127f, 0.3290f};
    ASSERT_EQ(whiteBalanceMatrix(m, d65, d65), 1);
    expectExactIdentity(m);
    // Equal within 1e-4 counts as equal.
    const float nearD65[2] = {0.31275f, 0.32895f};
    fillMatrix(m, 7.f);
    ASSERT_EQ(whiteBalanceMatrix(m, d65, nearD65), 1);
    expectExactIdentity(m);
    // Even the null white is "equal" to itself.
    const float zero[2] = {0.f, 0.f};
    ASSERT_EQ(whiteBalanceMatrix(m, zero, zero), 1);
    expectExactIdentity(m);
}

TEST(SpecRgb, WhiteBalanceD65ToEqualEnergy) {
    const float d65[2] = {0.3127f, 0.3290f};
    const float ee[2] = {1.f / 3.f, 1.f / 3.f};
    ColorMatrix m;
    ASSERT_EQ(whiteBalanceMatrix(m, d65, ee), 1);
    // Python (see top of file).
    const double expected[3][3] = {{1.0889669, -0.0100216, -0.0229540},
                                   {0.0612825, 0.9524922, -0.0099133},
                                   {-0.0031260, 0.0012751, 0.9196889}};
    expectMatrixNear(m, expected, 1e-6);
    // Von Kries scaling maps the source white (Y = 1) to the destination white (Y = 1), up to
    // the four-decimal mismatch of the two cone tables.
    const float src[3] = {0.3127f / 0.3290f, 1.f, 0.3583f / 0.3290f};
    float out[3];
    colorTransform(out, m, src);
    EXPECT_NEAR(out[0], 1.0, 5e-4);
    EXPECT_NEAR(out[1], 1.0, 5e-4);
    EXPECT_NEAR(out[2], 1.0, 5e-4);
}

TEST(SpecRgb, WhiteBalanceFailures) {
    ColorMatrix m;
    fillMatrix(m, 7.f);
    const float good[2] = {0.3127f, 0.3290f};
    const float y0[2] = {0.3f, 0.00009f};
    const float x0[2] = {-0.00009f, 0.3f};
    EXPECT_EQ(whiteBalanceMatrix(m, y0, good), 0);
    EXPECT_EQ(whiteBalanceMatrix(m, good, y0), 0);
    EXPECT_EQ(whiteBalanceMatrix(m, x0, good), 0);
    EXPECT_EQ(whiteBalanceMatrix(m, good, x0), 0);
    // A source white whose first cone component is 0: by hand, 1.2694 x/y - 0.0988
    // - 0.1706 (1-x-y)/y = 0 gives 1.44 x + 0.0718 y = 0.1706; with y = 0.5, x = 0.1347/1.44.
    const float coneless[2] = {float(0.1347 / 1.44), 0.5f};
    EXPECT_EQ(whiteBalanceMatrix(m, coneless, good), 0);
    expectFilled(m, 7.f);
    // Only the source white's cone components are checked.
    EXPECT_EQ(whiteBalanceMatrix(m, good, coneless), 1);
}

TEST(SpecRgb, AdaptedConversionsForStdPrimariesUseStoredMatrices) {
    // The white of stdPrimaries is (1/3, 1/3), so no adaptation is composed.
    ColorMatrix m;
    ASSERT_EQ(rgbToXyzWBMatrix(m, stdPrimaries), 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m[i][j], float(stdToXyz[i][j]));
    ASSERT_EQ(xyzToRgbWBMatrix(m, stdPrimaries), 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m[i][j], float(stdToRgb[i][j]));
}

TEST(SpecRgb, AdaptedConversionsMapWhiteToEqualEnergy) {
    const float ee[2] = {1.f / 3.f, 1.f / 3.f};
    const float one[3] = {1.f, 1.f, 1.f};
    float out[3];
    ColorMatrix m, conv, wb, composed;

    // RGB (1, 1, 1) is the D65 white, adapted to equal-energy XYZ (1, 1, 1).
    ASSERT_EQ(rgbToXyzWBMatrix(m, rec709), 1);
    colorTransform(out, m, one);
    for (float v : out)
        EXPECT_NEAR(v, 1.0, 5e-4);
    ASSERT_EQ(rgbToXyzMatrix(conv, rec709), 1);
    ASSERT_EQ(whiteBalanceMatrix(wb, rec709[3], ee), 1);
    multiplyColorMatrix(composed, conv, wb); // convert, then adapt
    expectMatricesNear(m, composed, 1e-6);

    // XYZ (1, 1, 1) is adapted to D65 and then converted to RGB (1, 1, 1).
    ASSERT_EQ(xyzToRgbWBMatrix(m, rec709), 1);
    colorTransform(out, m, one);
    for (float v : out)
        EXPECT_NEAR(v, 1.0, 5e-4);
    ASSERT_EQ(xyzToRgbMatrix(conv, rec709), 1);
    ASSERT_EQ(whiteBalanceMatrix(wb, ee, rec709[3]), 1);
    multiplyColorMatrix(composed, wb, conv); // adapt, then convert
    expectMatricesNear(m, composed, 1e-6);
}

TEST(SpecRgb, AdaptedConversionsFailWhenAStepFails) {
    ColorMatrix m;
    // Valid matrices, but a white whose first cone component is 0 (see WhiteBalanceFailures).
    const Primaries pr = {
        {0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {float(0.1347 / 1.44), 0.5f}};
    ASSERT_EQ(rgbToXyzMatrix(m, pr), 1);
    EXPECT_EQ(rgbToXyzWBMatrix(m, pr), 0); // adaptation from that white fails
    EXPECT_EQ(rgbToRgbWBMatrix(m, pr, rec709), 0);
    EXPECT_EQ(rgbToRgbWBMatrix(m, rec709, pr), 1); // only the source white is checked
    const Primaries whiteY0 = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3f, 0.f}};
    EXPECT_EQ(rgbToRgbWBMatrix(m, rec709, whiteY0), 0);
    EXPECT_EQ(rgbToRgbWBMatrix(m, whiteY0, rec709), 0);
}

TEST(SpecRgb, RgbToRgbSamePointerIsExactIdentity) {
    ColorMatrix m;
    fillMatrix(m, 7.f);
    ASSERT_EQ(rgbToRgbWBMatrix(m, rec709, rec709), 1);
    expectExactIdentity(m);
    ASSERT_EQ(rgbToRgbWBMatrix(m, stdPrimaries, stdPrimaries), 1);
    expectExactIdentity(m);
}

TEST(SpecRgb, RgbToRgbEqualPrimariesNearlyIdentity) {
    Primaries copy;
    std::memcpy(copy, rec709, sizeof copy);
    ColorMatrix m;
    ASSERT_EQ(rgbToRgbWBMatrix(m, rec709, copy), 1);
    expectIdentity(m, 2e-6);
    std::memcpy(copy, stdPrimaries, sizeof copy);
    ASSERT_EQ(rgbToRgbWBMatrix(m, stdPrimaries, copy), 1);
    expectIdentity(m, 2e-6);
}

TEST(SpecRgb, RgbToRgbAdaptsWhite) {
    // 709 (D65) to stdPrimaries (equal energy): the white (1, 1, 1) stays (1, 1, 1) up to the
    // cone tables' mismatch, and the matrix is the composition of the three steps.
    ColorMatrix m, toXyz, wb, toRgb, composed;
    ASSERT_EQ(rgbToRgbWBMatrix(m, rec709, stdPrimaries), 1);
    const float one[3] = {1.f, 1.f, 1.f};
    float out[3];
    colorTransform(out, m, one);
    for (float v : out)
        EXPECT_NEAR(v, 1.0, 5e-4);
    ASSERT_EQ(rgbToXyzMatrix(toXyz, rec709), 1);
    ASSERT_EQ(whiteBalanceMatrix(wb, rec709[3], stdPrimaries[3]), 1);
    ASSERT_EQ(xyzToRgbMatrix(toRgb, stdPrimaries), 1);
    multiplyColorMatrix(composed, toXyz, wb);
    multiplyColorMatrix(composed, composed, toRgb);
    expectMatricesNear(m, composed, 1e-6);
}

TEST(SpecRgb, ColorTransformValuesAndAliasing) {
    const ColorMatrix m = {{1.f, 2.f, 3.f}, {0.f, -1.f, 0.5f}, {2.f, 0.f, -1.f}};
    float c[3] = {1.f, 2.f, 4.f};
    float out[3];
    colorTransform(out, m, c);
    // By hand: (1+4+12, -2+2, 2-4).
    EXPECT_FLOAT_EQ(out[0], 17.f);
    EXPECT_FLOAT_EQ(out[1], 0.f);
    EXPECT_FLOAT_EQ(out[2], -2.f);
    colorTransform(c, m, c);
    EXPECT_FLOAT_EQ(c[0], 17.f);
    EXPECT_FLOAT_EQ(c[1], 0.f);
    EXPECT_FLOAT_EQ(c[2], -2.f);
}

TEST(SpecRgb, MultiplyColorMatrixOrderAndAliasing) {
    // first scales the channels by (1, 2, 3); second moves channel 0 to 1, 1 to 2, 2 to 0.
    const ColorMatrix first = {{1.f, 0.f, 0.f}, {0.f, 2.f, 0.f}, {0.f, 0.f, 3.f}};
    const ColorMatrix second = {{0.f, 0.f, 1.f}, {1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}};
    // Applying first, then second, to (1, 1, 1): (1, 2, 3), then (3, 1, 2).
    // By hand, second . first = rows (0, 0, 3), (1, 0, 0), (0, 2, 0).
    const double expected[3][3] = {{0, 0, 3}, {1, 0, 0}, {0, 2, 0}};
    ColorMatrix out;
    multiplyColorMatrix(out, first, second);
    expectMatrixNear(out, expected, 0);
    const float one[3] = {1.f, 1.f, 1.f};
    float c[3];
    colorTransform(c, out, one);
    EXPECT_EQ(c[0], 3.f);
    EXPECT_EQ(c[1], 1.f);
    EXPECT_EQ(c[2], 2.f);

    ColorMatrix a, b;
    std::memcpy(a, first, sizeof a);
    multiplyColorMatrix(a, a, second); // out aliases first
    expectMatrixNear(a, expected, 0);
    std::memcpy(b, second, sizeof b);
    multiplyColorMatrix(b, first, b); // out aliases second
    expectMatrixNear(b, expected, 0);
    // Both inputs and the output the same: the square of first is diag(1, 4, 9).
    std::memcpy(a, first, sizeof a);
    multiplyColorMatrix(a, a, a);
    const double square[3][3] = {{1, 0, 0}, {0, 4, 0}, {0, 0, 9}};
    expectMatrixNear(a, square, 0);
}

TEST(SpecRgb, PrimariesValid) {
    EXPECT_EQ(primariesValid(rec709), 1);
    // Wide but plausible: blue x + y slightly negative, red beyond the spectrum locus.
    const Primaries wide = {{1.2f, -0.2f}, {-0.5f, 1.5f}, {0.1f, -0.3f}, {0.3f, 0.3f}};
    EXPECT_EQ(primariesValid(wide), 1);

    auto modified = [](int point, int coord, float v) {
        Primaries p;
        std::memcpy(p, rec709, sizeof p);
        p[point][coord] = v;
        return primariesValid(p);
    };
    EXPECT_EQ(modified(0, 0, 3.f), 0);    // red x at 3
    EXPECT_EQ(modified(1, 1, 3.f), 0);    // green y at 3
    EXPECT_EQ(modified(2, 0, -2.f), 0);   // blue x at -2
    EXPECT_EQ(modified(0, 0, 2.6f), 1);   // red x inside, x + y = 2.93
    EXPECT_EQ(modified(0, 1, 2.7f), 0);   // red x + y = 0.64 + 2.7 >= 3
    EXPECT_EQ(modified(2, 1, -1.9f), 1);  // blue y inside, x + y = -1.75
    EXPECT_EQ(modified(2, 1, -2.16f), 0); // blue y outside
    EXPECT_EQ(modified(3, 0, 1.f), 0);    // white x at 1
    EXPECT_EQ(modified(3, 0, 0.f), 0);    // white x at 0
    EXPECT_EQ(modified(3, 1, 1.f), 0);    // white y at 1
    EXPECT_EQ(modified(3, 1, 0.f), 0);    // white y at 0
    EXPECT_EQ(modified(0, 0, std::numeric_limits<float>::quiet_NaN()), 0);

    // Equal points (within 1e-4 in both coordinates).
    Primaries p;
    std::memcpy(p, rec709, sizeof p);
    p[1][0] = p[0][0];
    p[1][1] = p[0][1] + 0.00005f;
    EXPECT_EQ(primariesValid(p), 0); // green equals red
    std::memcpy(p, rec709, sizeof p);
    p[2][0] = p[3][0];
    p[2][1] = p[3][1];
    EXPECT_EQ(primariesValid(p), 0); // blue equals white
    std::memcpy(p, rec709, sizeof p);
    p[2][0] = p[3][0];
    p[2][1] = p[3][1] + 0.001f;
    EXPECT_EQ(primariesValid(p), 1); // close but distinct
}

TEST(SpecRgb, ClipGamutQuarterTowardsGray) {
    const float black[3] = {0.f, 0.f, 0.f};
    const float white[3] = {1.f, 1.f, 1.f};
    float c[3] = {-0.1f, 0.5f, 0.5f};
    // By hand: neutral 0.3, factor (0 - 0.3)/(-0.1 - 0.3) = 0.75, so c * 0.75 + 0.3 * 0.25.
    EXPECT_EQ(clipGamut(c, 0.3f, 1, black, white), 1);
    EXPECT_NEAR(c[0], 0.0, 1e-7);
    EXPECT_NEAR(c[1], 0.45, 1e-7);
    EXPECT_NEAR(c[2], 0.45, 1e-7);
}

TEST(SpecRgb, ClipGamutModes) {
    const float black[3] = {0.f, 0.f, 0.f};
    const float white[3] = {1.f, 1.f, 1.f};
    // Mode 0 does nothing.
    float c[3] = {-0.1f, 0.5f, 0.5f};
    EXPECT_EQ(clipGamut(c, 0.3f, 0, black, white), 0);
    EXPECT_EQ(c[0], -0.1f);
    EXPECT_EQ(c[1], 0.5f);
    // Inside the gamut nothing changes.
    float in[3] = {0.2f, 0.9f, 0.4f};
    EXPECT_EQ(clipGamut(in, 0.5f, 3, black, white), 0);
    EXPECT_EQ(in[0], 0.2f);
    EXPECT_EQ(in[1], 0.9f);
    EXPECT_EQ(in[2], 0.4f);
    // Bit 1 ignores components above the upper color.
    float up[3] = {1.2f, 0.5f, 0.4f};
    EXPECT_EQ(clipGamut(up, 0.7f, 1, black, white), 0);
    EXPECT_EQ(up[0], 1.2f);
    // Bit 2: neutral 0.7, factor (1 - 0.7)/(1.2 - 0.7) = 0.6, so c * 0.6 + 0.7 * 0.4 (by hand).
    EXPECT_EQ(clipGamut(up, 0.7f, 2, black, white), 2);
    EXPECT_NEAR(up[0], 1.0, 1e-6);
    EXPECT_NEAR(up[1], 0.58, 1e-6);
    EXPECT_NEAR(up[2], 0.52, 1e-6);
    // Both limits: neutral 0.5, factors 0.5/0.6 (lower) and 0.5/0.7 (upper); the smaller wins.
    float both[3] = {-0.1f, 1.2f, 0.5f};
    EXPECT_EQ(clipGamut(both, 0.5f, 3, black, white), 3);
    const double s = 0.5 / 0.7;
    EXPECT_NEAR(both[0], -0.1 * s + 0.5 * (1 - s), 1e-6); // 1/14
    EXPECT_NEAR(both[1], 1.0, 1e-6);
    EXPECT_NEAR(both[2], 0.5, 1e-6);
}

TEST(SpecRgb, ClipGamutBrightnessOutsideLimits) {
    const float lower[3] = {0.1f, 0.2f, 0.3f}; // brightness 0.2
    const float upper[3] = {0.9f, 1.0f, 0.8f}; // brightness 0.9
    float c[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(clipGamut(c, 0.1f, 1, lower, upper), 1);
    EXPECT_EQ(c[0], 0.1f);
    EXPECT_EQ(c[1], 0.2f);
    EXPECT_EQ(c[2], 0.3f);
    float d[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(clipGamut(d, 0.95f, 2, lower, upper), 2);
    EXPECT_EQ(d[0], 0.9f);
    EXPECT_EQ(d[1], 1.0f);
    EXPECT_EQ(d[2], 0.8f);
    // Without the matching bit the brightness test is skipped; the color (0.5, 0.5, 0.5) is
    // within both limits and stays.
    float e[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(clipGamut(e, 0.1f, 2, lower, upper), 0);
    EXPECT_EQ(e[0], 0.5f);
    // Neutral between unequal limits: brightness 0.55 gives t = 0.5 and neutral
    // (0.5, 0.6, 0.55); the color (0.0, 0.6, 0.55) clips at red with factor
    // (0.1 - 0.5)/(0.0 - 0.5) = 0.8, giving red 0.0 * 0.8 + 0.5 * 0.2 = 0.1 (by hand).
    float f[3] = {0.0f, 0.6f, 0.55f};
    EXPECT_EQ(clipGamut(f, 0.55f, 1, lower, upper), 1);
    EXPECT_NEAR(f[0], 0.1, 1e-6);
    EXPECT_NEAR(f[1], 0.6, 1e-6);
    EXPECT_NEAR(f[2], 0.55, 1e-6);
}
