// Histogram matching. The small tables are worked out by hand with the cumulative rule; the
// float cases check percentiles of log luminance against the reference within one bin (16
// brightness units of 256 ln L).
#include "phistomatch.h"

#include "picolor.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <random>
#include <vector>

namespace {

class Match : public QuietReports {};

using Image = TestImage;

// Image {0, 1, 2, 3} to reference {10, 10, 20, 20}, ratio 1: after value 0 the accumulated
// count 1 is short of R[10] = 2, so 1 -> 10; after 1 the count 2 consumes bin 10 and 2 -> 20;
// 3 -> 20; map[0] is always 0.
TEST_F(Match, ByteRuleByHand) {
    Image im(4, 1, &ICSgray8), ref(4, 1, &ICSgray8);
    im.set<uint8_t>({0, 1, 2, 3});
    ref.set<uint8_t>({10, 10, 20, 20});
    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    EXPECT_EQ(im.get<uint8_t>(), (std::vector<uint8_t>{0, 10, 20, 20}));
    // The reference's counts are scaled to the image's: with ref {5, 6} (ratio 1/2) value 1,
    // after trunc(1 * 0.5 + 0.5) = 1 count, passes bin 5 and stops at 6; value 2, after two,
    // has used up the reference, and the walk runs on to the top bin.
    Image ref2(2, 1, &ICSgray8);
    ref2.set<uint8_t>({5, 6});
    im.set<uint8_t>({0, 1, 2, 3});
    ASSERT_EQ(PmatchHistogram(&im.im, &ref2.im), 1);
    EXPECT_EQ(im.get<uint8_t>(), (std::vector<uint8_t>{0, 6, 255, 255}));
}

// The same rule on 16-bit samples: {0, 1000, 1000, 60000} to {7, 7, 9, 9}: after value 0 one
// count, short of R[7] = 2, so 1000 -> 7; after 1000 three counts, past bin 7 (one left, short
// of R[9]), so 60000 -> 9.
TEST_F(Match, UshortRuleByHand) {
    Image im(4, 1, &ICSgray16), ref(4, 1, &ICSgray16);
    im.set<uint16_t>({0, 1000, 1000, 60000});
    ref.set<uint16_t>({7, 7, 9, 9});
    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    EXPECT_EQ(im.get<uint16_t>(), (std::vector<uint16_t>{0, 7, 7, 9}));
}

// Matching an 8-bit picture to itself keeps every value that occurs in it; matching to
// another gives per-channel percentiles within one bin of the reference's wherever the
// reference's bins are no sparser than the image's scaled ones (uniform, triangular, and
// even values only).
TEST_F(Match, BytePercentilesFollowTheReference) {
    const int W = 64, H = 48, RW = 128, RH = 96;
    Image im(W, H, &ICSsRGB), ref(RW, RH, &ICSsRGB), copy(W, H, &ICSsRGB);
    std::mt19937 rng(7);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++) im.b(x, y)[c] = (uint8_t)(rng() % 256);
    for (int y = 0; y < RH; y++)
        for (int x = 0; x < RW; x++) {
            uint8_t* p = ref.b(x, y);
            p[0] = (uint8_t)(100 + rng() % 100);
            p[1] = (uint8_t)(50 + (rng() % 100 + rng() % 100) / 2);
            p[2] = (uint8_t)(2 * (rng() % 100));
        }
    std::memcpy(copy.b(0, 0), im.b(0, 0), (size_t)W * H * 3);
    ASSERT_EQ(PmatchHistogram(&im.im, &copy.im), 1);
    EXPECT_EQ(im.get<uint8_t>(), copy.get<uint8_t>());

    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    for (int c = 0; c < 3; c++) {
        std::vector<int> a, b;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) a.push_back(im.b(x, y)[c]);
        for (int y = 0; y < RH; y++)
            for (int x = 0; x < RW; x++) b.push_back(ref.b(x, y)[c]);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        for (int p = 5; p <= 95; p += 10)
            EXPECT_NEAR(a[a.size() * p / 100], b[b.size() * p / 100], c == 2 ? 2 : 1)
                << "channel " << c << " percentile " << p;
    }
}

// RGBA: components 2, 1, 0 are matched, alpha is left alone.
TEST_F(Match, AlphaUntouched) {
    ImgColorSpace rgba = PcopyColorSpace(ICSsRGB);
    rgba.format = IPFrgba;
    Image im(2, 1, &rgba), ref(2, 1, &rgba);
    im.set<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8});
    ref.set<uint8_t>({50, 60, 70, 80, 90, 100, 110, 120});
    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    // Per component the larger value takes the reference's larger value; 0-based maps keep
    // the smaller one at the reference's smaller (after the first image bin's count).
    EXPECT_EQ(im.get<uint8_t>(), (std::vector<uint8_t>{50, 60, 70, 4, 90, 100, 110, 8}));
}

TEST_F(Match, Refusals) {
    Image b(4, 4, &ICSgray8), s(4, 4, &ICSgray16), rgb(4, 4, &ICSsRGB);
    EXPECT_EQ(PmatchHistogram(&b.im, &s.im), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Cannot match histograms with different pixel types");
    EXPECT_EQ(PmatchHistogram(&b.im, &rgb.im), 0);
    ImgColorSpace normal = PcopyColorSpace(ICSnormal);
    Image n1(4, 4, &normal), n2(4, 4, &normal);
    PresetErrorState();
    PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
    EXPECT_EQ(PmatchHistogram(&n1.im, &n2.im), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Unsupported histogram match type");
    Image empty(4, 4, &ICSgray8, false);
    EXPECT_EQ(PmatchHistogram(&empty.im, &b.im), 0);
}

// Log-uniform luminances.
void fillLogUniform(Image& im, double lo, double hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(std::log(lo), std::log(hi));
    const int nc = PnComponents(im.im.csp);
    for (int y = 0; y < im.im.yres; y++)
        for (int x = 0; x < im.im.xres; x++) {
            const float L = (float)std::exp(d(rng));
            for (int c = 0; c < nc; c++) im.f(x, y)[c] = L;
        }
}

std::vector<double> sortedLogs(Image& im, int comp) {
    std::vector<double> v;
    const int nc = PnComponents(im.im.csp);
    for (int y = 0; y < im.im.yres; y++)
        for (int x = 0; x < im.im.xres; x++) v.push_back(std::log(im.f(x, y)[comp % nc]));
    std::sort(v.begin(), v.end());
    return v;
}

// Gray float: log luminance percentiles land within one bin (16/256 in ln) of the reference's;
// a zero pixel keeps its value.
TEST_F(Match, FloatGrayPercentiles) {
    Image im(80, 60, &ICSgrayFloat), ref(100, 50, &ICSgrayFloat);
    fillLogUniform(im, 0.01, 1, 3);
    fillLogUniform(ref, 10, 1e4, 4);
    *im.f(5, 5) = 0;
    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    EXPECT_EQ(*im.f(5, 5), 0.f);
    *im.f(5, 5) = *im.f(6, 5);
    const std::vector<double> a = sortedLogs(im, 0), b = sortedLogs(ref, 0);
    for (int p = 2; p <= 98; p += 6) {
        const double qa = a[a.size() * p / 100], qb = b[b.size() * p / 100];
        EXPECT_NEAR(qa, qb, 16.0 / 256) << "percentile " << p;
    }
}

// Color float: luminance follows the reference, and so does the color cast (u', v').
TEST_F(Match, FloatColorFollowsLuminanceAndCast) {
    Image im(64, 64, &ICSxyz), ref(64, 64, &ICSxyz);
    fillLogUniform(im, 0.1, 10, 5);
    fillLogUniform(ref, 100, 1000, 6);
    // A warm reference: every pixel at the chromaticity of X:Y:Z = 1.2 : 1 : 0.6.
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            float* p = ref.f(x, y);
            p[0] = 1.2f * p[1];
            p[2] = 0.6f * p[1];
        }
    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    const double D = 1.2 + 15 + 3 * 0.6, u = 4 * 1.2 / D, v = 9 / D;
    for (const auto& [x, y] : {std::pair{3, 4}, {40, 50}, {63, 0}}) {
        const float* p = im.f(x, y);
        const double d = p[0] + 15.0 * p[1] + 3.0 * p[2];
        EXPECT_NEAR(4 * p[0] / d, u, 1.5 / 409);
        EXPECT_NEAR(9 * p[1] / d, v, 1.5 / 409);
    }
    const std::vector<double> a = sortedLogs(im, 1), b = sortedLogs(ref, 1);
    for (int p = 5; p <= 95; p += 10)
        EXPECT_NEAR(a[a.size() * p / 100], b[b.size() * p / 100], 16.0 / 256) << p;
}

// A pixel whose v' index is 0 is mapped to v index 0 (map[0] is always 0), which has no
// inverse; it must come out finite.
TEST_F(Match, ZeroVIndexStaysFinite) {
    Image im(16, 16, &ICSxyz), ref(16, 16, &ICSxyz);
    fillLogUniform(im, 1, 10, 8);
    fillLogUniform(ref, 1, 10, 9);
    float* p = im.f(2, 2);
    p[0] = 0;
    p[1] = 1e-4f; // u' = 0, v' = 9e-4 / 3.0015: index 0
    p[2] = 1;
    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            for (int c = 0; c < 3; c++) ASSERT_TRUE(std::isfinite(im.f(x, y)[c])) << x << "," << y;
}

// An all-black reference gives nothing to match: a clear error. An all-black image has
// nothing to change: a warning, and it stays black.
TEST_F(Match, BlackPictures) {
    Image im(8, 8, &ICSlinear709), black(8, 8, &ICSlinear709);
    fillLogUniform(im, 1, 10, 10);
    const std::vector<float> before = im.get<float>();
    EXPECT_EQ(PmatchHistogram(&im.im, &black.im), 0);
    EXPECT_EQ(lastMessage(ERparameter),
              "Reference image has no pixel with luminance: no histogram to match");
    EXPECT_EQ(im.get<float>(), before);
    EXPECT_EQ(PmatchHistogram(&black.im, &im.im), 1);
    EXPECT_EQ(lastMessage(ERwarning),
              "Image has no pixel with luminance: histogram matching changes nothing");
    for (float v : black.get<float>()) ASSERT_EQ(v, 0.f);
}

// A float image may take a reference of any type, converted on the fly; it returns to its own
// descriptor.
TEST_F(Match, FloatToByteReference) {
    Image im(32, 32, &ICSlinear709), ref(32, 32, &ICSsRGB);
    fillLogUniform(im, 0.001, 1, 11);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) std::fill_n(ref.b(x, y), 3, (uint8_t)(100 + x));
    ASSERT_EQ(PmatchHistogram(&im.im, &ref.im), 1);
    EXPECT_TRUE(PmatchColorSpace(im.im.csp, &ICSlinear709, PCMall));
    // sRGB codes 100..131 decode to ((c + 0.5) / 256)^2.2: 0.1274 .. 0.2291.
    std::vector<double> a = sortedLogs(im, 1);
    EXPECT_NEAR(a[a.size() / 2], std::log(std::pow(116.0 / 256, 2.2)), 0.1);
    EXPECT_GT(a.front(), std::log(0.115)); // within a bin of the reference's ends
    EXPECT_LT(a.back(), std::log(0.26));
}

} // namespace
