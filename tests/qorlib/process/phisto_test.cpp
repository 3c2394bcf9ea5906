// Histograms and percentiles. Expected values are worked out by hand from the bin and walk
// formulas (shown beside each case); the 8-bit property test compares with sorted samples.
#include "phisto.h"

#include "picolor.h"
#include "prowpool.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

class Histogram : public QuietReports {};

using Image = TestImage;

// A descriptor for IDTint gray samples (no predefined one exists).
ImgColorSpace intGray() {
    ImgColorSpace cs = PcopyColorSpace(ICSgrayFloat);
    cs.dtype = IDTint;
    return cs;
}

// ---------------------------------------------------------------- percentiles, 8-bit

// Gray filled with 100: the walk stops in bin 100 with half of it left, f = 100.5/256, and
// 255.999 f = 99.9996 + 0.5 truncates to 100. Percentile 100 ends at the top of bin 100
// (255.999 * 101/256 = 100.9996), percentile 0 at the bottom of the fixed range.
TEST_F(Histogram, EightBitUniformGray) {
    Image im(7, 5, &ICSgray8);
    std::fill_n(im.b(0, 0), 35, 100);
    const float p[3] = {50, 100, 0};
    uint8_t r[3] = {};
    ASSERT_EQ(PgetPercentiles(r, p, 3, &im.im, PHCgray), 1);
    EXPECT_EQ(r[0], 100);
    EXPECT_EQ(r[1], 100);
    EXPECT_EQ(r[2], 0);
}

// Four samples 10, 20, 30, 40: targets trunc(p * 0.04 + 0.5) are 1 (25 %), 2 (50 %), 3 (75 %),
// 4 (100 %) and 0 (10 %); each ends at the top of the sample's bin.
TEST_F(Histogram, EightBitWalk) {
    Image im(4, 1, &ICSgray8);
    im.set<uint8_t>({10, 20, 30, 40});
    const float p[5] = {25, 50, 75, 100, 10};
    uint8_t r[5] = {};
    ASSERT_EQ(PgetPercentiles(r, p, 5, &im.im, PHCred), 1);
    EXPECT_EQ(std::vector<int>(r, r + 5), (std::vector<int>{10, 20, 30, 40, 0}));
}

// Every channel mode on 8-bit RGB. PHCrgb3 walks each channel against its own count (two
// samples each, so 100 % is the larger one); PHCall pools the six samples; green and blue pick
// their component; a mode outside 0..5 counts the first component.
TEST_F(Histogram, EightBitChannelModes) {
    Image im(2, 1, &ICSsRGB);
    im.set<uint8_t>({10, 20, 30, 50, 60, 70});
    const float p[2] = {50, 100};
    uint8_t r[6] = {};
    ASSERT_EQ(PgetPercentiles(r, p, 2, &im.im, PHCrgb3), 1);
    // Target for 50 % of two samples: trunc(1.5) = 1, the smaller one.
    EXPECT_EQ(std::vector<int>(r, r + 6), (std::vector<int>{10, 50, 20, 60, 30, 70}));
    ASSERT_EQ(PgetPercentiles(r, p, 2, &im.im, PHCall), 1);
    // Six samples: trunc(3.5) = 3 ends in bin 30; all six in bin 70.
    EXPECT_EQ(r[0], 30);
    EXPECT_EQ(r[1], 70);
    ASSERT_EQ(PgetPercentiles(r, p, 2, &im.im, PHCgreen), 1);
    EXPECT_EQ(r[0], 20);
    EXPECT_EQ(r[1], 60);
    ASSERT_EQ(PgetPercentiles(r, p, 2, &im.im, PHCblue), 1);
    EXPECT_EQ(r[0], 30);
    EXPECT_EQ(r[1], 70);
    ASSERT_EQ(PgetPercentiles(r, p, 2, &im.im, 17), 1);
    EXPECT_EQ(r[0], 10);
    EXPECT_EQ(r[1], 50);
}

// Green and blue of a gray image are its only component.
TEST_F(Histogram, MissingComponentIsTheLast) {
    Image im(3, 1, &ICSgray8);
    im.set<uint8_t>({5, 9, 200});
    const float p[1] = {100};
    for (int mode : {PHCgreen, PHCblue}) {
        uint8_t r = 0;
        ASSERT_EQ(PgetPercentiles(&r, p, 1, &im.im, mode), 1);
        EXPECT_EQ(r, 200) << mode;
    }
}

// 8-bit percentiles of small random images are the sample of rank target (counting from 1) in
// sorted order, or 0 for target 0: each result is truncated from just below the top of that
// sample's bin. Checked for every single-channel mode and each PHCrgb3 channel.
TEST_F(Histogram, EightBitMatchesSortedSamples) {
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> val(0, 255);
    const float p[7] = {0, 1, 12.5, 50, 63, 99, 100};
    const int w = 13, h = 7; // 91 pixels
    Image im(w, h, &ICSsRGB);
    std::vector<uint8_t> px((size_t)w * h * 3);
    for (auto& v : px)
        v = (uint8_t)val(rng);
    im.set(px);
    auto expectFrom = [&](std::vector<int> samples, const uint8_t* got, const char* what) {
        std::sort(samples.begin(), samples.end());
        for (int i = 0; i < 7; i++) {
            const unsigned target = (unsigned)(p[i] * 0.01 * samples.size() + 0.5);
            const int want = target == 0 ? 0 : samples[target - 1];
            EXPECT_EQ(got[i], want) << what << " at " << p[i];
        }
    };
    for (int mode : {PHCred, PHCgreen, PHCblue, PHCall}) {
        uint8_t r[7] = {};
        ASSERT_EQ(PgetPercentiles(r, p, 7, &im.im, mode), 1);
        std::vector<int> s;
        for (size_t i = 0; i < px.size(); i++)
            if (mode == PHCall || (int)(i % 3) == mode) s.push_back(px[i]);
        expectFrom(s, r, "mode");
    }
    uint8_t r3[21] = {};
    ASSERT_EQ(PgetPercentiles(r3, p, 7, &im.im, PHCrgb3), 1);
    for (int c = 0; c < 3; c++) {
        std::vector<int> s;
        for (size_t i = c; i < px.size(); i += 3)
            s.push_back(px[i]);
        expectFrom(s, r3 + 7 * c, "rgb3 channel");
    }
}

// PHCgray of 8-bit RGB counts luminance in the image's own encoding: the same as the
// percentiles of the image converted to gray.
TEST_F(Histogram, EightBitLuminance) {
    Image im(16, 4, &ICSsRGB);
    std::vector<uint8_t> px(16 * 4 * 3);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (uint8_t)(i * 37 % 251);
    im.set(px);
    ImgColorSpace g = PcopyColorSpace(ICSsRGB);
    g.format = IPFgray;
    Image gray(16, 4, &g, false);
    ASSERT_EQ(PconvertImage(&gray.im, &im.im, 1.f), 1);
    const float p[3] = {10, 50, 90};
    uint8_t a[3], b[3];
    ASSERT_EQ(PgetPercentiles(a, p, 3, &im.im, PHCgray), 1);
    ASSERT_EQ(PgetPercentiles(b, p, 3, &gray.im, PHCgray), 1);
    EXPECT_EQ(std::vector<int>(a, a + 3), std::vector<int>(b, b + 3));
    EXPECT_LT(a[0], a[2]);
}

// ---------------------------------------------------------------- percentiles, 16-bit

// Found range (1000, 5000) over 1024 bins: bin = 1024 (v - 1000) / 4001 puts 2000 into 255,
// 3000 into 511 and 5000 into 1023. Targets 2 and 3 end at the tops of bins 255 and 511
// (f = 1/4 and 1/2), 4 at the top of bin 1023 (f = 1).
TEST_F(Histogram, SixteenBit) {
    Image im(4, 1, &ICSgray16);
    im.set<uint16_t>({1000, 2000, 3000, 5000});
    const float p[4] = {0, 50, 75, 100};
    uint16_t r[4] = {};
    ASSERT_EQ(PgetPercentiles(r, p, 4, &im.im, PHCgray), 1);
    EXPECT_EQ(std::vector<int>(r, r + 4), (std::vector<int>{1000, 2000, 3000, 5000}));
}

// ---------------------------------------------------------------- percentiles, float

// Linear float samples 0, 1, 2, 4: range (0, 4), bins 0, 255, 511, 1023 (1024 v / 4.000001),
// results (1 - f) * 0 + f * 4 with f = 1/4, 1/2, 1.
TEST_F(Histogram, FloatLinear) {
    Image im(4, 1, &ICSlinear709);
    im.set<float>({0, 9, 9, 1, 9, 9, 2, 9, 9, 4, 9, 9});
    const float p[4] = {0, 50, 75, 100};
    float r[4] = {};
    ASSERT_EQ(PgetPercentiles(r, p, 4, &im.im, PHCred), 1);
    EXPECT_FLOAT_EQ(r[0], 0.f);
    EXPECT_FLOAT_EQ(r[1], 1.f);
    EXPECT_FLOAT_EQ(r[2], 2.f);
    EXPECT_FLOAT_EQ(r[3], 4.f);
}

// Linear float luminance is binned as 10 log10(Y): Y = 1, 10, 100, 1000 become 0, 10, 20, 30,
// bins 0, 341, 682, 1023 (1024 v / 30.000001). The 50 % target 2 ends at the top of bin 341,
// f = 342/1024, and the result interpolates geometrically: 1000^f = 10.0450736. Gray and
// neutral RGB give the same.
TEST_F(Histogram, FloatLuminanceIsGeometric) {
    Image gray(4, 1, &ICSgrayFloat);
    gray.set<float>({1, 10, 100, 1000});
    Image rgb(4, 1, &ICSlinear709);
    rgb.set<float>({1, 1, 1, 10, 10, 10, 100, 100, 100, 1000, 1000, 1000});
    const float p[3] = {0, 50, 100};
    for (const Image* im : {&gray, &rgb}) {
        float r[3] = {};
        ASSERT_EQ(PgetPercentiles(r, p, 3, &im->im, PHCgray), 1);
        // Within the float rounding of the log conversions (1e-4 relative).
        EXPECT_NEAR(r[0], 1.f, 1e-4);
        EXPECT_NEAR(r[1] / 10.0450736f, 1.f, 1e-4);
        EXPECT_NEAR(r[2] / 1000.f, 1.f, 1e-4);
    }
}

// Black is stored as -300 in the log bins, so the minimum is 1e-30. With a luminance of 1e30 the
// range ratio is 1e60, beyond float; in double 100 % gives 1e30 and 50 % (target 1, the top of
// bin 0, f = 1/1024) gives 1e-30 * 1e60^(1/1024) = 1.14444e-30.
TEST_F(Histogram, FloatLuminanceRatioBeyondFloat) {
    Image im(2, 1, &ICSgrayFloat);
    im.set<float>({0, 1e30f});
    const float p[3] = {0, 50, 100};
    float r[3] = {};
    ASSERT_EQ(PgetPercentiles(r, p, 3, &im.im, PHCgray), 1);
    EXPECT_NEAR(r[0] / 1e-30f, 1.f, 1e-4);
    EXPECT_NEAR(r[1] / 1.14444e-30f, 1.f, 1e-4);
    EXPECT_TRUE(std::isfinite(r[2]));
    EXPECT_NEAR(r[2] / 1e30f, 1.f, 1e-4);
}

// Log-encoded luminance is counted as stored and interpolated linearly: component 1 (Y) of log
// XYZ, the only component of log gray. Stored 0, 1, 2, 4 give the values of FloatLinear.
TEST_F(Histogram, LogEncodedLuminanceIsCountedAsStored) {
    Image xyz(4, 1, &ICSlogXYZ);
    xyz.set<float>({7, 0, -7, 7, 1, -7, 7, 2, -7, 7, 4, -7});
    Image gray(4, 1, &ICSlogGray);
    gray.set<float>({0, 1, 2, 4});
    const float p[2] = {50, 75};
    for (const Image* im : {&xyz, &gray}) {
        float r[2] = {};
        ASSERT_EQ(PgetPercentiles(r, p, 2, &im->im, PHCgray), 1);
        EXPECT_FLOAT_EQ(r[0], 1.f);
        EXPECT_FLOAT_EQ(r[1], 2.f);
    }
}

// NaN and infinite samples take no part: the range and the counts come from 1 and 3 alone.
TEST_F(Histogram, NonFiniteSamplesAreSkipped) {
    const float inf = std::numeric_limits<float>::infinity();
    Image im(5, 1, &ICSgrayFloat);
    im.set<float>({1, NAN, inf, 3, -inf});
    float range[2] = {0, 0};
    std::vector<int32_t> bins(16, 77);
    EXPECT_EQ(PcomputeHistogram(range, bins.data(), 16, &im.im, PHCred), 2);
    EXPECT_EQ(range[0], 1.f);
    EXPECT_EQ(range[1], 3.f);
    EXPECT_EQ(bins[0], 1);
    EXPECT_EQ(bins[15], 1);
    // Also against a given range that reaches infinity.
    float open[2] = {0, inf};
    std::vector<int32_t> four(4, 0);
    EXPECT_EQ(PcomputeHistogram(open, four.data(), 4, &im.im, PHCred), 2);
    EXPECT_EQ(four, (std::vector<int32_t>{2, 0, 0, 0}));
    const float p[2] = {0, 100};
    float r[2] = {};
    ASSERT_EQ(PgetPercentiles(r, p, 2, &im.im, PHCred), 1);
    EXPECT_FLOAT_EQ(r[0], 1.f);
    EXPECT_FLOAT_EQ(r[1], 3.f);
    // Luminance too: infinity and NaN stay out of the log bins (minus infinity is a negative
    // luminance there, which is black like any other).
    Image lum(4, 1, &ICSgrayFloat);
    lum.set<float>({1, NAN, inf, 3});
    ASSERT_EQ(PgetPercentiles(r, p, 2, &lum.im, PHCgray), 1);
    EXPECT_NEAR(r[0], 1.f, 1e-5);
    EXPECT_NEAR(r[1], 3.f, 1e-4);
}

// A picture without a single finite sample has no percentiles.
TEST_F(Histogram, NoFiniteSampleFails) {
    Image im(2, 1, &ICSgrayFloat);
    im.set<float>({NAN, NAN});
    const float p[1] = {50};
    float r = 0;
    EXPECT_EQ(PgetPercentiles(&r, p, 1, &im.im, PHCred), 0);
}

// ---------------------------------------------------------------- PcomputeHistogram

// A given range adds to the caller's counts: twice doubles them. Range (0, 255) with 256 bins
// puts value v into bin v.
TEST_F(Histogram, GivenRangeAddsToCounts) {
    Image im(3, 1, &ICSgray8);
    im.set<uint8_t>({0, 7, 255});
    uint8_t range[2] = {0, 255};
    std::vector<int32_t> bins(256, 0);
    EXPECT_EQ(PcomputeHistogram(range, bins.data(), 256, &im.im, PHCred), 3);
    EXPECT_EQ(PcomputeHistogram(range, bins.data(), 256, &im.im, PHCred), 3);
    EXPECT_EQ(bins[0], 2);
    EXPECT_EQ(bins[7], 2);
    EXPECT_EQ(bins[255], 2);
    // Only samples inside a narrower range count: bin = 4 (v - 5) / (9 - 5 + 1).
    uint8_t narrow[2] = {5, 9};
    std::vector<int32_t> four(4, 0);
    EXPECT_EQ(PcomputeHistogram(narrow, four.data(), 4, &im.im, PHCred), 1);
    EXPECT_EQ(four, (std::vector<int32_t>{0, 1, 0, 0}));
}

// Finding the range clears the bins; nbins <= 0 only finds the range (and returns 1), for every
// sample type. Rows are all visited.
TEST_F(Histogram, RangeOnly) {
    Image b(2, 2, &ICSgray8);
    b.set<uint8_t>({40, 3, 250, 17});
    uint8_t rb[2] = {0, 0};
    EXPECT_EQ(PcomputeHistogram(rb, nullptr, 0, &b.im, PHCred), 1);
    EXPECT_EQ(rb[0], 3);
    EXPECT_EQ(rb[1], 250);
    Image s(1, 3, &ICSgray16);
    s.set<uint16_t>({300, 65535, 2});
    uint16_t rs[2] = {9, 9};
    EXPECT_EQ(PcomputeHistogram(rs, nullptr, -1, &s.im, PHCall), 1);
    EXPECT_EQ(rs[0], 2);
    EXPECT_EQ(rs[1], 65535);
    // XYZ luminance without bins is component 1 itself.
    Image x(2, 1, &ICSxyz);
    x.set<float>({5, 0.25f, 9, -3, 2.5f, 11});
    float rx[2] = {1, 1};
    EXPECT_EQ(PcomputeHistogram(rx, nullptr, 0, &x.im, PHCgray), 1);
    EXPECT_EQ(rx[0], 0.25f);
    EXPECT_EQ(rx[1], 2.5f);
    // With bins, a found range starts from cleared counts.
    std::vector<int32_t> bins(2, 1000);
    uint8_t again[2] = {0, 0};
    EXPECT_EQ(PcomputeHistogram(again, bins.data(), 2, &b.im, PHCred), 4);
    EXPECT_EQ(bins[0] + bins[1], 4);
    // A given range with no bins counts nothing.
    uint8_t given[2] = {0, 255};
    EXPECT_EQ(PcomputeHistogram(given, nullptr, 0, &b.im, PHCred), 0);
}

// 65536 bins over (0, 65535): bin = 65536 v / 65536 must be v, which needs 64-bit products
// (65536 * 40000 does not fit in 32 bits).
TEST_F(Histogram, SixteenBitFullResolutionBins) {
    Image im(4, 1, &ICSgray16);
    im.set<uint16_t>({0, 1, 40000, 65535});
    uint16_t range[2] = {0, 65535};
    std::vector<int32_t> bins(65536, 0);
    EXPECT_EQ(PcomputeHistogram(range, bins.data(), 65536, &im.im, PHCred), 4);
    EXPECT_EQ(bins[0], 1);
    EXPECT_EQ(bins[1], 1);
    EXPECT_EQ(bins[40000], 1);
    EXPECT_EQ(bins[65535], 1);
}

// With a range of 1e20 the 1e-6 in the divisor vanishes and the maximum computes to bin nbins:
// it goes into the last bin (the bin array here has exactly nbins entries).
TEST_F(Histogram, FloatMaximumStaysInTheLastBin) {
    Image im(2, 1, &ICSgrayFloat);
    im.set<float>({0, 1e20f});
    float range[2] = {0, 0};
    std::vector<int32_t> bins(8, 0);
    EXPECT_EQ(PcomputeHistogram(range, bins.data(), 8, &im.im, PHCred), 2);
    EXPECT_EQ(bins[0], 1);
    EXPECT_EQ(bins[7], 1);
}

// PHCrgb3 counts three channels with their own bins and ranges.
TEST_F(Histogram, ThreeChannelBins) {
    Image im(2, 1, &ICSsRGB);
    im.set<uint8_t>({0, 10, 255, 255, 20, 0});
    uint8_t ranges[6] = {0, 255, 0, 255, 0, 255};
    std::vector<int32_t> bins(3 * 256, 0);
    EXPECT_EQ(PcomputeHistogram(ranges, bins.data(), 256, &im.im, PHCrgb3), 6);
    EXPECT_EQ(bins[0], 1);
    EXPECT_EQ(bins[255], 1);
    EXPECT_EQ(bins[256 + 10], 1);
    EXPECT_EQ(bins[256 + 20], 1);
    EXPECT_EQ(bins[512 + 0], 1);
    EXPECT_EQ(bins[512 + 255], 1);
}

// ---------------------------------------------------------------- errors

// Large images are counted in pieces over the pool: ranges (bit for bit, the first of equal
// values such as 0 and -0 kept), bins and counts equal one visit on the calling thread, for
// every sample type, channel mode and bin count, with non-finite samples among them.
TEST_F(Histogram, PiecesOnThePoolCountAsOneVisit) {
    const int w = 1031, h = 777;
    std::mt19937 g(11);
    Image f(w, h, &ICSlinear709), s(w, h, &ICSgray16), b(w, h, &ICSsRGB);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                const unsigned r = g();
                float v = (float)std::ldexp((double)(r % 100000), (int)(r % 23) - 16);
                if (r % 1009 == 0) v = std::numeric_limits<float>::quiet_NaN();
                if (r % 1013 == 0) v = -std::numeric_limits<float>::infinity();
                if (r % 997 == 0) v = y >= h / 2 ? -0.f : 0.f; // the visit meets -0 first
                f.f(x, y)[c] = v;
                b.b(x, y)[c] = (uint8_t)(r >> 7);
            }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            reinterpret_cast<uint16_t*>(s.b(x, y))[0] = (uint16_t)(g() >> 9);
    struct Case {
        Image* im;
        int mode, nbins;
    } cases[] = {{&f, PHCgray, 1024}, {&f, PHCall, 1024},   {&f, PHCrgb3, 65536},
                 {&f, PHCgreen, 0},   {&s, PHCgray, 65536}, {&s, PHCred, 1000},
                 {&b, PHCrgb3, 256},  {&b, PHCgray, 256},   {&b, PHCall, 7}};
    for (const Case& c : cases) {
        const int nch = c.mode == PHCrgb3 ? 3 : 1;
        std::vector<int32_t> bins[2];
        uint8_t ranges[2][24] = {};
        int counted[2];
        for (int serial : {0, 1}) {
            PsetSerialForTesting(serial == 1);
            bins[serial].assign((size_t)nch * std::max(c.nbins, 1), 5);
            counted[serial] =
                PcomputeHistogram(ranges[serial], bins[serial].data(), c.nbins, &c.im->im, c.mode);
            PsetSerialForTesting(false);
        }
        const std::string what = std::to_string(c.mode) + "/" + std::to_string(c.nbins) + "/" +
                                 std::to_string(c.im->im.csp->dtype);
        EXPECT_EQ(counted[0], counted[1]) << what;
        EXPECT_GT(counted[0], 0) << what;
        EXPECT_EQ(std::memcmp(ranges[0], ranges[1], sizeof ranges[0]), 0) << what;
        EXPECT_TRUE(bins[0] == bins[1]) << what;
        if (c.im != &f || c.mode == PHCgray || c.nbins <= 0) continue;
        // One straightforward visit of the float samples, last row first: the range's first
        // extreme values and the bins of the bin formula.
        const int first = c.mode == PHCgreen ? 1 : 0, count = c.mode == PHCrgb3 ? 3 : 1;
        const int step = c.mode == PHCall ? 1 : 3;
        const int64_t perRow = c.mode == PHCall ? 3 * w : w;
        float want[6];
        std::vector<int32_t> wantBins((size_t)count * c.nbins, 0); // finding the range clears
        for (int k = 0; k < count; k++) {
            want[2 * k] = 1e10f;
            want[2 * k + 1] = -1e10f;
        }
        for (int pass = 0; pass < 2; pass++)
            for (int y = h - 1; y >= 0; y--)
                for (int k = 0; k < count; k++)
                    for (int64_t i = 0; i < perRow; i++) {
                        const float v = f.f(0, y)[first + k + i * step];
                        if (!std::isfinite(v)) continue;
                        float& lo = want[2 * k];
                        float& hi = want[2 * k + 1];
                        if (pass == 0) {
                            if (v < lo) lo = v;
                            if (v > hi) hi = v;
                            continue;
                        }
                        const double span = 1e-6 + (double)hi - (double)lo;
                        const double bin = (double)c.nbins * ((double)v - lo) / span;
                        wantBins[(size_t)k * c.nbins +
                                 (size_t)(bin < c.nbins ? (int64_t)bin : c.nbins - 1)]++;
                    }
        EXPECT_EQ(std::memcmp(ranges[0], want, (size_t)count * 2 * sizeof(float)), 0) << what;
        EXPECT_TRUE(bins[0] == wantBins) << what;
    }
}

TEST_F(Histogram, Errors) {
    Image gray(2, 2, &ICSgray8);
    const float p[1] = {50};
    uint8_t r[3] = {};
    EXPECT_EQ(PgetPercentiles(r, p, 1, &gray.im, PHCrgb3), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Bad color space for PHCrgb3");

    const float bad[2] = {50, 100.5f};
    EXPECT_EQ(PgetPercentiles(r, bad, 2, &gray.im, PHCred), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Illegal percentile: 100.500000");
    const float negative[1] = {-1};
    EXPECT_EQ(PgetPercentiles(r, negative, 1, &gray.im, PHCred), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Illegal percentile: -1.000000");
    const float nan[1] = {NAN};
    EXPECT_EQ(PgetPercentiles(r, nan, 1, &gray.im, PHCred), 0);

    const ImgColorSpace ics = intGray();
    Image ints(2, 2, &ics);
    int32_t ri = 0;
    EXPECT_EQ(PgetPercentiles(&ri, p, 1, &ints.im, PHCred), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Unsupported image data type");
    int32_t range[2] = {0, 0};
    EXPECT_EQ(PcomputeHistogram(range, nullptr, 0, &ints.im, PHCred), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Unsupported image data type for histogram");

    EXPECT_EQ(PgetPercentiles(r, p, 0, &gray.im, PHCred), 0);
    EXPECT_EQ(PgetPercentiles(nullptr, p, 1, &gray.im, PHCred), 0);
    EXPECT_EQ(PgetPercentiles(r, p, 1, nullptr, PHCred), 0);
    Image empty(2, 2, &ICSgray8, false);
    EXPECT_EQ(PgetPercentiles(r, p, 1, &empty.im, PHCred), 0);
    uint8_t r8[2] = {0, 255};
    EXPECT_EQ(PcomputeHistogram(r8, nullptr, 4, &gray.im, PHCred), 0);
}

} // namespace
