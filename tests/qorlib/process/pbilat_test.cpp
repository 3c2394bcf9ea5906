// The bilateral filter. Two references are computed here, in double precision and without the
// sliding window, ring of slots or random splats under test:
// - bilateralSum: the filter itself, each output pixel the mean over a disc of radius R of
//   source pixels weighted by exp(-0.5 (d^2 / sigmaS^2 + dc^2 / sigmaI^2));
// - levelGridSum: what the level grid computes, written as one direct sum per output pixel over
//   the (2R + 1)^2 window: vertical and horizontal Gaussians times the Gaussian of 1.5 levels
//   between the output's level position and each source pixel's level.
#include "pbilat.h"

#include "phisto.h"
#include "picolor.h"
#include "piresamp.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Report {
    int kind;
    std::string msg;
};
std::vector<Report> reports;

int collect(int kind, const char* msg, const char*, int) {
    reports.push_back({kind, msg});
    return ERAprint;
}

class Bilateral : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        reports.clear();
        PsetErrorFilter(collect);
    }
    void TearDown() override { PresetErrorState(); }
    static bool reported(int kind, const std::string& msg) {
        for (const Report& r : reports)
            if (r.kind == kind && r.msg == msg) return true;
        return false;
    }
};

using Image = TestImage;

// A deterministic value in [-1, 1] for each position.
float noise(int x, int y, int c = 0) {
    uint32_t h = (uint32_t)x * 73856093u ^ (uint32_t)y * 19349663u ^ (uint32_t)c * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xFFFFFF) / (float)0x7FFFFF - 1.f;
}

// A test picture: a slope, a step at x = step, noise, and a bright first column (so that the
// left edge of every window is exercised).
void paint(Image& im, int step, float noiseAmp) {
    const int n = PnComponents(im.im.csp);
    for (int y = 0; y < im.im.yres; y++)
        for (int x = 0; x < im.im.xres; x++)
            for (int c = 0; c < n; c++) {
                float v = 0.2f + 0.1f * c + 0.002f * y + (x >= step ? 0.4f : 0.f) +
                          noiseAmp * noise(x, y, c);
                if (x == 0) v += 0.3f;
                im.f(x, y)[c] = v;
            }
}

// Control pixel maps: the control has the source's size when the source is at least as wide as
// the output, else the output's size.
struct Maps {
    int sw, sh, dw, dh;
    double sx, sy;
    bool srcSized;
    void ctrlAtSource(int y, int x, int& cy, int& cx) const {
        cy = srcSized ? y : std::min(dh - 1, (int)((y + 0.5) * sy));
        cx = srcSized ? x : std::min(dw - 1, (int)((x + 0.5) * sx));
    }
    void ctrlAtOutput(int v, int u, int& cy, int& cx) const {
        cy = srcSized ? std::min(sh - 1, (int)((v + 0.5) / sy)) : v;
        cx = srcSized ? std::min(sw - 1, (int)((u + 0.5) / sx)) : u;
    }
};
Maps mapsOf(const ImgStruct& src, int dw, int dh) {
    return Maps{src.xres, src.yres, dw, dh, (double)dw / src.xres, (double)dh / src.yres,
                src.xres >= dw};
}

float sample(const ImgStruct& im, int x, int y, int c) {
    return reinterpret_cast<const float*>(PpixelAddr(&im, x, y))[c];
}

int radiusOf(float sigmaS) {
    return (int)(4.52 * sigmaS + 0.5);
}

// The bilateral filter by its definition, for output pixel (u, v), channel c.
double bilateralSum(const ImgStruct& src, const ImgStruct& ctrl, int dw, int dh, int u, int v,
                    int c, double ss, double si) {
    const Maps M = mapsOf(src, dw, dh);
    const int R = radiusOf((float)ss);
    const double hy = (v + 0.5) / M.sy, tx = (u + 0.5) / M.sx;
    const int m = (int)hy, tc = (int)tx;
    int oy, ox;
    M.ctrlAtOutput(v, u, oy, ox);
    const double w0 = sample(ctrl, ox, oy, c);
    double sum = 0, wsum = 0;
    for (int k = std::max(0, m - R); k <= std::min(M.sh - 1, m + R); k++) {
        const int half = (int)(std::sqrt((double)R * R - (double)(k - m) * (k - m)) + 0.5);
        for (int l = std::max(0, tc - half); l <= std::min(M.sw - 1, tc + half); l++) {
            int cy, cx;
            M.ctrlAtSource(k, l, cy, cx);
            const double dx = l + 0.5 - tx, dy = k + 0.5 - hy;
            const double dc = sample(ctrl, cx, cy, c) - w0;
            const double w = std::exp(-0.5 * ((dx * dx + dy * dy) / (ss * ss) + dc * dc / (si * si)));
            sum += w * sample(src, l, k, c);
            wsum += w;
        }
    }
    return wsum > 0 ? sum / wsum : sample(src, tc, m, c);
}

// The level grid's result by a direct sum over the window. Level positions use the filter's
// float arithmetic, so that samples on a level boundary fall on the same side.
double levelGridSum(const ImgStruct& src, const ImgStruct& ctrl, int dw, int dh, int u, int v,
                    int c, float ss, float si) {
    const Maps M = mapsOf(src, dw, dh);
    const int R = radiusOf(ss);
    float lo = 1e30f, hi = -1e30f;
    for (int y = 0; y < ctrl.yres; y++)
        for (int x = 0; x < ctrl.xres; x++) {
            lo = std::min(lo, sample(ctrl, x, y, c));
            hi = std::max(hi, sample(ctrl, x, y, c));
        }
    int L = (int)((hi - lo) * 1.5f / si);
    if (L == 0) L = 1;
    float C = (L - 0.03f) / (hi - lo);
    if (!std::isfinite(C)) C = 1;
    const float lo3 = lo - 3.01f / C;
    int oy, ox;
    M.ctrlAtOutput(v, u, oy, ox);
    const float Q = (sample(ctrl, ox, oy, c) - lo3) * C;
    const int k = (int)Q;
    const double f = Q - (k + 0.5f);
    const double E = (v + 0.5) / M.sy, X = (u + 0.5) / M.sx;
    const int F = (int)E, I = (int)X;
    double sum = 0, wsum = 0;
    for (int y = std::max(0, F - R); y <= std::min(M.sh - 1, F + R); y++)
        for (int x = std::max(0, I - R); x <= std::min(M.sw - 1, I + R); x++) {
            int cy, cx;
            M.ctrlAtSource(y, x, cy, cx);
            const int t = (int)((sample(ctrl, cx, cy, c) - lo3) * C) - k;
            if (t < -3 || t > 3) continue;
            const double dy = y + 0.5 - E, dx = x + 0.5 - X;
            const double w = std::exp(-(dy * dy + dx * dx) / (2.0 * ss * ss)) *
                             std::exp(-(t - f) * (t - f) * (2.0 / 9.0));
            sum += w * sample(src, x, y, c);
            wsum += w;
        }
    return wsum > 0 ? sum / wsum : sample(src, I, F, c);
}

struct Crop {
    int x0, y0, x1, y1;
};

// Largest and mean absolute difference between dst and a reference over a crop.
template <class Ref> void compare(const ImgStruct& dst, const Crop& crop, Ref ref, double& maxErr,
                                  double& meanErr) {
    const int n = PnComponents(dst.csp);
    maxErr = 0;
    double total = 0;
    int count = 0;
    for (int v = crop.y0; v < crop.y1; v++)
        for (int u = crop.x0; u < crop.x1; u++)
            for (int c = 0; c < n; c++) {
                const double d = std::fabs(sample(dst, u, v, c) - ref(u, v, c));
                maxErr = std::max(maxErr, d);
                total += d;
                count++;
            }
    meanErr = total / count;
}

Crop whole(const ImgStruct& im) {
    return Crop{0, 0, im.xres, im.yres};
}

// ---------------------------------------------------------------- the level grid

// The sliding window gives the direct sum of the level grid, to float rounding: same size, a
// reduction, an enlargement with an output-sized control, three channels, and a radius beyond
// the picture.
TEST_F(Bilateral, LevelGridIsItsDirectSum) {
    struct Case {
        int sw, sh, dw, dh;
        const ImgColorSpace* cs;
        float ss, si;
    };
    const Case cases[] = {
        {31, 23, 31, 23, &ICSgrayFloat, 2.2f, 0.08f},
        {40, 30, 17, 13, &ICSgrayFloat, 1.7f, 0.12f},
        {12, 9, 30, 22, &ICSgrayFloat, 1.3f, 0.1f},
        {20, 15, 20, 15, &ICSlinear709, 1.5f, 0.07f},
        {31, 23, 31, 23, &ICSgrayFloat, 30.f, 0.08f}, // a window wider than the picture
    };
    for (const Case& t : cases) {
        Image src(t.sw, t.sh, t.cs);
        paint(src, t.sw / 2, 0.05f);
        const bool up = t.dw > t.sw;
        Image ctrlImg(t.dw, t.dh, t.cs);
        if (up) paint(ctrlImg, t.dw / 2, 0.05f);
        const ImgStruct& ctrl = up ? ctrlImg.im : src.im;
        Image dst(t.dw, t.dh, t.cs);
        ASSERT_EQ(bilateralFilter(&dst.im, &src.im, t.ss, t.si, &ctrl), 1) << t.sw;
        double maxErr, meanErr;
        compare(dst.im, whole(dst.im),
                [&](int u, int v, int c) {
                    return levelGridSum(src.im, ctrl, t.dw, t.dh, u, v, c, t.ss, t.si);
                },
                maxErr, meanErr);
        EXPECT_LT(maxErr, 2e-5) << t.sw << "x" << t.sh << " to " << t.dw << "x" << t.dh;
    }
}

// The level grid is a bilateral filter: within a tenth of sigmaI of the definition, the
// intensity Gaussian being sampled at level centres 1.5 levels per sigmaI apart. The grid cuts
// that Gaussian at three levels (2 sigmaI), so the bright first column, 3 sigmaI above its
// neighbours, loses their small weights: there it is within 0.3 sigmaI.
TEST_F(Bilateral, LevelGridApproximatesTheFilter) {
    Image src(48, 40, &ICSgrayFloat);
    paint(src, 24, 0.06f);
    const float ss = 2.5f, si = 0.1f;
    Image dst(48, 40, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, ss, si, nullptr), 1);
    EXPECT_TRUE(reported(ERtrace, "Bilateral filter of 48x40 to 48x40 1-channel image"));
    auto ref = [&](int u, int v, int c) {
        return bilateralSum(src.im, src.im, 48, 40, u, v, c, ss, si);
    };
    double maxErr, meanErr;
    compare(dst.im, Crop{1, 0, 48, 40}, ref, maxErr, meanErr);
    EXPECT_LT(maxErr, 0.1 * si);
    EXPECT_LT(meanErr, 0.02 * si);
    compare(dst.im, Crop{0, 0, 1, 40}, ref, maxErr, meanErr);
    EXPECT_LT(maxErr, 0.3 * si);
    // The step survives: the filter does not blur across it.
    EXPECT_GT(sample(dst.im, 24, 20, 0) - sample(dst.im, 23, 20, 0), 0.3f);
}

// A channel whose range needs 2049 levels or more is filtered by the brute-force sum: range 1
// with sigmaI 2^-11 needs 1.5 * 2048 = 3072 levels.
TEST_F(Bilateral, TooManyLevelsTakesTheBruteForceSum) {
    Image src(21, 17, &ICSgrayFloat);
    for (int y = 0; y < 17; y++)
        for (int x = 0; x < 21; x++)
            *src.f(x, y) = ((x * 7 + y * 3) % 5) * 0.25f; // 0 .. 1, equal values repeat
    const float ss = 1.8f, si = 1.f / 2048;
    Image dst(21, 17, &ICSgrayFloat);
    ASSERT_EQ(bilateralFilter(&dst.im, &src.im, ss, si, &src.im), 1);
    EXPECT_TRUE(reported(ERwarning, "Intensity sigma in channel 0 would require 3072 levels"));
    double maxErr, meanErr;
    compare(dst.im, whole(dst.im),
            [&](int u, int v, int c) { return bilateralSum(src.im, src.im, 21, 17, u, v, c, ss, si); },
            maxErr, meanErr);
    EXPECT_LT(maxErr, 1e-5);

    // The disc: R = trunc(4.52 * 1.8 + 0.5) = 8, and two rows off the centre it reaches
    // trunc(sqrt(64 - 4) + 0.5) = 8 columns out. Pixels (10, 10) and (18, 12) alone share a
    // control value (all others are 0.01 = 20 sigmaI apart), so each output there mixes in the
    // other with weight w = exp(-(8^2 + 2^2) / (2 * 1.8^2)) = 2.76e-5.
    Image ctrl(21, 17, &ICSgrayFloat);
    Image pair(21, 17, &ICSgrayFloat);
    for (int y = 0; y < 17; y++)
        for (int x = 0; x < 21; x++) {
            *ctrl.f(x, y) = 0.01f * (y * 21 + x);
            *pair.f(x, y) = 1.f;
        }
    *ctrl.f(18, 12) = *ctrl.f(10, 10);
    *pair.f(10, 10) = 0.f;
    ASSERT_EQ(bilateralFilter(&dst.im, &pair.im, ss, si, &ctrl.im), 1);
    const double w = std::exp(-68.0 / (2 * 1.8 * 1.8));
    EXPECT_NEAR(*dst.f(10, 10), w / (1 + w), 1e-6);
    EXPECT_NEAR(*dst.f(18, 12), 1 / (1 + w), 1e-6);
    EXPECT_EQ(*dst.f(3, 3), 1.f);
}

// A uniform control puts everything into one level: the result is the spatial Gaussian of the
// source (the square window and the disc differ only where the weight is below e^-10).
TEST_F(Bilateral, UniformControlIsASpatialGaussian) {
    Image src(30, 20, &ICSgrayFloat);
    paint(src, 11, 0.1f);
    Image ctrl(30, 20, &ICSgrayFloat);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 30; x++)
            *ctrl.f(x, y) = 0.5f;
    const float ss = 1.6f, si = 0.05f;
    Image dst(30, 20, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, ss, si, &ctrl.im), 1);
    double maxErr, meanErr;
    compare(dst.im, whole(dst.im),
            [&](int u, int v, int c) { return bilateralSum(src.im, ctrl.im, 30, 20, u, v, c, ss, si); },
            maxErr, meanErr);
    EXPECT_LT(maxErr, 1e-4);
}

// Tiny and thin pictures are filtered without fault; a single pixel stays itself.
TEST_F(Bilateral, TinyPictures) {
    for (auto [w, h] : {std::pair{1, 1}, {1, 50}, {50, 1}, {3, 3}}) {
        Image src(w, h, &ICSgrayFloat);
        paint(src, w / 2, 0.05f);
        Image dst(w, h, &ICSgrayFloat, false);
        ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, 5.f, 0.1f, nullptr), 1) << w << "x" << h;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                EXPECT_NEAR(*dst.f(x, y), levelGridSum(src.im, src.im, w, h, x, y, 0, 5.f, 0.1f),
                            2e-5);
    }
}

// ---------------------------------------------------------------- the wide worker

// A 1600 x 1400 picture (2.24 megapixels) with sigmaS 20 goes to the wide worker. On crops
// across the step and in a flat area it matches the filter's definition to within 0.01, a
// fifth of the noise (+-0.05) that an unfiltered result would keep, and to 0.004 on average.
TEST_F(Bilateral, WideWorkerOnALargePicture) {
    const int w = 1600, h = 1400;
    Image src(w, h, &ICSgrayFloat);
    for (int y = 0; y < h; y++) {
        float* row = src.f(0, y);
        for (int x = 0; x < w; x++)
            row[x] = (x < 800 ? 0.25f : 0.75f) + 0.05f * noise(x, y);
    }
    const float ss = 20, si = 0.1f;
    Image dst(w, h, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, ss, si, nullptr), 1);
    EXPECT_TRUE(reported(ERtrace, "Wide bilateral filter of 1600x1400 to 1600x1400 1-channel image"));
    for (const Crop& crop : {Crop{792, 700, 808, 712}, Crop{300, 300, 308, 308}}) {
        double maxErr, meanErr;
        compare(dst.im, crop,
                [&](int u, int v, int c) { return bilateralSum(src.im, src.im, w, h, u, v, c, ss, si); },
                maxErr, meanErr);
        EXPECT_LT(maxErr, 0.01) << crop.x0;
        EXPECT_LT(meanErr, 0.004) << crop.x0;
    }
}

// The wide worker with a uniform control: one level (not an infinite level step), and a noisy
// slope comes out as the slope inside the picture, within 0.01 where the noise is +-0.05.
// Filtered again after other uses of the random generator, the result is identical.
TEST_F(Bilateral, WideWorkerUniformControl) {
    const int w = 400, h = 200;
    Image src(w, h, &ICSgrayFloat);
    Image ctrl(w, h, &ICSgrayFloat);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            *src.f(x, y) = x / 400.f + 0.05f * noise(x, y);
            *ctrl.f(x, y) = 0.5f;
        }
    Image dst(w, h, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, 20.f, 0.1f, &ctrl.im), 1);
    EXPECT_TRUE(reported(ERtrace, "Wide bilateral filter of 400x200 to 400x200 1-channel image"));
    for (int y = 60; y < 140; y += 7)
        for (int x = 60; x < 340; x += 11)
            ASSERT_NEAR(*dst.f(x, y), x / 400.f, 0.01) << x << "," << y;
    std::srand(99);
    (void)std::rand();
    Image again(w, h, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&again.im, &src.im, 20.f, 0.1f, &ctrl.im), 1);
    EXPECT_EQ(dst.get<float>(), again.get<float>());
}

// Pictures whose grid would be less than one cell across (600 x 3 and 3 x 600 with sigmaS 20):
// the grid keeps one cell that way, and the result is the filter within 0.02 of the noise-free
// values, all of it finite.
TEST_F(Bilateral, WideWorkerThinPictures) {
    for (auto [w, h] : {std::pair{600, 3}, {3, 600}}) {
        Image src(w, h, &ICSgrayFloat);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                *src.f(x, y) = 0.5f + 0.05f * noise(x, y);
        Image dst(w, h, &ICSgrayFloat, false);
        ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, 20.f, 0.5f, nullptr), 1);
        EXPECT_TRUE(reported(ERtrace, "Wide bilateral filter of " + std::to_string(w) + "x" +
                                          std::to_string(h) + " to " + std::to_string(w) + "x" +
                                          std::to_string(h) + " 1-channel image"));
        const std::vector<float> out = dst.get<float>();
        for (float v : out)
            ASSERT_TRUE(std::isfinite(v));
        // Away from the ends of the long side.
        const int along = std::max(w, h);
        for (int i = 100; i < along - 100; i += 9) {
            const int x = w > h ? i : 1, y = w > h ? 1 : i;
            EXPECT_NEAR(*dst.f(x, y), 0.5f, 0.02) << w << "x" << h << " at " << i;
        }
    }
}

// The wide kernel is close to the Gaussian of sigmaS in every direction: with a uniform control
// two plane waves, along x + y and along x - y, of wavelength 5.3 sigmaS each, come out with the
// Gaussian's attenuation exp(-sigmaS^2 k^2 / 2) = 0.50, within 0.02 of the Gaussian's result
// (the splats' own spread is about 0.96 sigmaS).
TEST_F(Bilateral, WideWorkerKernelIsGaussian) {
    const int w = 400, h = 300;
    const double ss = 20, lambda = 5.3 * ss, k = 2 * M_PI / lambda;
    const double A = std::exp(-ss * ss * k * k / 2);
    Image src(w, h, &ICSgrayFloat);
    Image ctrl(w, h, &ICSgrayFloat);
    auto wave = [&](int x, int y, double amp) {
        const double a = k * (x + 0.5) / std::sqrt(2.0), b = k * (y + 0.5) / std::sqrt(2.0);
        return 0.5 + 0.15 * amp * (std::sin(a + b) + std::sin(a - b));
    };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            *src.f(x, y) = (float)wave(x, y, 1);
            *ctrl.f(x, y) = 0.5f;
        }
    Image dst(w, h, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, (float)ss, 0.1f, &ctrl.im), 1);
    EXPECT_TRUE(reported(ERtrace, "Wide bilateral filter of 400x300 to 400x300 1-channel image"));
    EXPECT_NEAR(A, 0.50, 0.01);
    for (int y = 80; y < h - 80; y += 5)
        for (int x = 80; x < w - 80; x += 7)
            ASSERT_NEAR(*dst.f(x, y), wave(x, y, A), 0.02) << x << "," << y;
}

// A steep ramp (one sigmaI per sigmaS) is its own bilateral filter inside the picture. The wide
// worker keeps it without bias (below 0.002 on average, a thirtieth of a level: its level
// weights are centred on the levels) and within 0.012 at any point (the splats' noise).
TEST_F(Bilateral, WideWorkerKeepsARamp) {
    const int w = 600, h = 200;
    Image src(w, h, &ICSgrayFloat);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            *src.f(x, y) = 0.005f * x;
    Image dst(w, h, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, 20.f, 0.1f, nullptr), 1);
    EXPECT_TRUE(reported(ERtrace, "Wide bilateral filter of 600x200 to 600x200 1-channel image"));
    double bias = 0, worst = 0;
    int count = 0;
    for (int y = 70; y < h - 70; y += 6)
        for (int x = 100; x < w - 100; x += 9) {
            const double d = *dst.f(x, y) - 0.005 * x;
            bias += d;
            worst = std::max(worst, std::fabs(d));
            count++;
        }
    bias /= count;
    EXPECT_LT(std::fabs(bias), 0.002);
    EXPECT_LT(worst, 0.012);
}

// ---------------------------------------------------------------- the entry

// sigmaS up to 0.4 or sigmaI up to 0 only resizes (the best basis).
TEST_F(Bilateral, SmallSigmasOnlyResize) {
    Image src(20, 16, &ICSgrayFloat);
    paint(src, 10, 0.05f);
    Image want(13, 9, &ICSgrayFloat, false);
    ASSERT_EQ(PresampleImage(&want.im, &src.im, RBbest), 1);
    for (auto [ss, si] : {std::pair{0.4f, 0.1f}, {3.f, 0.f}}) {
        Image dst(13, 9, &ICSgrayFloat, false);
        ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, ss, si, nullptr), 1);
        EXPECT_EQ(dst.get<float>(), want.get<float>()) << ss << " " << si;
    }
}

// 8-bit RGB into 8-bit gray works in one float channel (gray has fewer components), with the
// source's gamma-encoded luminance as control. Both halves are flat and far apart in control
// value, so every pixel keeps its half's luminance: that of the plain conversion.
TEST_F(Bilateral, EightBitRgbIntoGray) {
    Image src(20, 10, &ICSsRGB);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 20; x++)
            std::fill_n(src.b(x, y), 3, x < 9 ? 50 : 200);
    Image dst(20, 10, &ICSgray8, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, 2.f, 0.05f, nullptr), 1);
    EXPECT_TRUE(reported(ERtrace, "Bilateral filter of 20x10 to 20x10 1-channel image"));
    Image plain(20, 10, &ICSgray8, false);
    ASSERT_EQ(PconvertImage(&plain.im, &src.im, 1.f), 1);
    EXPECT_EQ(dst.get<uint8_t>(), plain.get<uint8_t>());
}

// A float destination of the working pixel size is filtered through a view of its own pixels
// and converted in place: the same as filtering into the source's descriptor and converting.
TEST_F(Bilateral, FloatIntoOtherPrimaries) {
    Image src(20, 16, &ICSlinear709);
    paint(src, 10, 0.05f);
    Image inSource(20, 16, &ICSlinear709, false);
    ASSERT_EQ(PbilateralFilter(&inSource.im, &src.im, 1.5f, 0.1f, nullptr), 1);
    EXPECT_TRUE(reported(ERtrace, "Bilateral filter of 20x16 to 20x16 3-channel image"));
    Image want(20, 16, &ICSlinearAdobe, false);
    ASSERT_EQ(PconvertImage(&want.im, &inSource.im, 1.f), 1);
    Image dst(20, 16, &ICSlinearAdobe, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, 1.5f, 0.1f, nullptr), 1);
    EXPECT_EQ(dst.get<float>(), want.get<float>());
}

// Control values that are NaN or infinite take no part; an output pixel whose own control value
// is one of them keeps its source value.
TEST_F(Bilateral, NonFiniteControlValues) {
    Image src(24, 18, &ICSgrayFloat);
    paint(src, 12, 0.05f);
    Image ctrl(24, 18, &ICSgrayFloat);
    paint(ctrl, 12, 0.05f);
    *ctrl.f(5, 5) = NAN;
    *ctrl.f(17, 9) = INFINITY;
    for (float ss : {2.f, 20.f}) { // a small kernel, and one wider than the picture
        Image dst(24, 18, &ICSgrayFloat, false);
        ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, ss, 0.1f, &ctrl.im), 1);
        for (float v : dst.get<float>())
            ASSERT_TRUE(std::isfinite(v));
        EXPECT_EQ(*dst.f(5, 5), *src.f(5, 5));
        EXPECT_EQ(*dst.f(17, 9), *src.f(17, 9));
    }
    Image wsrc(400, 200, &ICSgrayFloat);
    paint(wsrc, 200, 0.05f);
    Image wctrl(400, 200, &ICSgrayFloat);
    paint(wctrl, 200, 0.05f);
    *wctrl.f(50, 50) = NAN;
    Image wdst(400, 200, &ICSgrayFloat, false);
    ASSERT_EQ(PbilateralFilter(&wdst.im, &wsrc.im, 20.f, 0.1f, &wctrl.im), 1);
    EXPECT_TRUE(reported(ERtrace, "Wide bilateral filter of 400x200 to 400x200 1-channel image"));
    for (float v : wdst.get<float>())
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(*wdst.f(50, 50), *wsrc.f(50, 50));
}

// A gray control for a color source is brought to the working format with the working
// primaries, so each channel is guided by (Y, Y, Y): the level grid of that control, without a
// warning about primaries.
TEST_F(Bilateral, GrayControlForColor) {
    Image src(18, 14, &ICSlinear709);
    paint(src, 9, 0.05f);
    Image gray(18, 14, &ICSgrayFloat);
    paint(gray, 6, 0.05f);
    Image triple(18, 14, &ICSlinear709);
    for (int y = 0; y < 14; y++)
        for (int x = 0; x < 18; x++)
            std::fill_n(triple.f(x, y), 3, *gray.f(x, y));
    Image dst(18, 14, &ICSlinear709, false);
    ASSERT_EQ(PbilateralFilter(&dst.im, &src.im, 1.5f, 0.08f, &gray.im), 1);
    for (const Report& r : reports)
        EXPECT_NE(r.kind, ERwarning) << r.msg;
    double maxErr, meanErr;
    compare(dst.im, whole(dst.im),
            [&](int u, int v, int c) {
                return levelGridSum(src.im, triple.im, 18, 14, u, v, c, 1.5f, 0.08f);
            },
            maxErr, meanErr);
    EXPECT_LT(maxErr, 1e-4);
}

TEST_F(Bilateral, RefusedRequests) {
    Image src(20, 16, &ICSgrayFloat);
    paint(src, 10, 0.05f);
    // Wider but shorter.
    Image wide(30, 10, &ICSgrayFloat);
    EXPECT_EQ(PbilateralFilter(&wide.im, &src.im, 2.f, 0.1f, nullptr), 0);
    EXPECT_TRUE(reported(ERparameter, "Ambiguous image dimensions"));
    EXPECT_EQ(wide.im.img, nullptr); // released on failure
    // A control of neither size; and an enlargement whose control is the smaller source.
    Image ctrl(19, 16, &ICSgrayFloat);
    Image same(20, 16, &ICSgrayFloat, false);
    EXPECT_EQ(PbilateralFilter(&same.im, &src.im, 2.f, 0.1f, &ctrl.im), 0);
    EXPECT_TRUE(reported(ERparameter, "Mismatched image dimensions"));
    reports.clear();
    Image big(40, 32, &ICSgrayFloat, false);
    EXPECT_EQ(PbilateralFilter(&big.im, &src.im, 2.f, 0.1f, nullptr), 0);
    EXPECT_TRUE(reported(ERparameter, "Mismatched image dimensions"));
    // Onto itself, and the destination as control.
    EXPECT_EQ(PbilateralFilter(&src.im, &src.im, 2.f, 0.1f, nullptr), 0);
    EXPECT_TRUE(reported(ERparameter, "Cannot filter image onto itself"));
    Image other(20, 16, &ICSgrayFloat);
    paint(other, 5, 0.f);
    Image dst(20, 16, &ICSgrayFloat);
    EXPECT_EQ(PbilateralFilter(&dst.im, &other.im, 2.f, 0.1f, &dst.im), 0);
    EXPECT_TRUE(reported(ERparameter, "Cannot use destination as control"));
    // No source, no destination descriptor.
    Image none(20, 16, &ICSgrayFloat, false);
    Image out(20, 16, &ICSgrayFloat, false);
    EXPECT_EQ(PbilateralFilter(&out.im, &none.im, 2.f, 0.1f, nullptr), 0);
    ImgStruct noCsp{};
    noCsp.xres = 20;
    noCsp.yres = 16;
    EXPECT_EQ(PbilateralFilter(&noCsp, &src.im, 2.f, 0.1f, nullptr), 0);
}

} // namespace
