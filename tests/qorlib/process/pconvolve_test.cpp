// Convolution with a kernel image and sampling through tap lists.
//
// Expected values are worked out by hand from the correlation and tap-sum formulas; the 8-bit
// sRGB case with a few lines of python3 (below) that emulate float32 through struct.pack('f').
#include "pconvolve.h"

#include "picolor.h"
#include "prowpool.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

class Convolve : public QuietReports {};

using Image = TestImage;

// A float gray image with the given rows.
void fillGray(Image& img, const std::vector<std::vector<float>>& rows) {
    for (int y = 0; y < img.im.yres; y++)
        for (int x = 0; x < img.im.xres; x++)
            *img.f(x, y) = rows[y][x];
}

// ---------------------------------------------------------------- PconvolveImage

TEST_F(Convolve, BoxOfThreeAveragesNeighboursAndRepeatsTheEdge) {
    Image src(5, 2, &ICSgrayFloat);
    fillGray(src, {{0, 3, 6, 9, 12}, {30, 0, 0, 0, 0}});
    Image k(3, 1, &ICSgrayFloat);
    for (int u = 0; u < 3; u++)
        *k.f(u, 0) = 1.f / 3;
    Image dst(0, 0, &ICSgrayFloat, false);
    ASSERT_EQ(PconvolveImage(&dst.im, &src.im, &k.im), 1);
    ASSERT_EQ(dst.im.xres, 5);
    ASSERT_EQ(dst.im.yres, 2);
    // Column 0 is (R0 + R0 + R1)/3, column 4 is (R3 + R4 + R4)/3.
    const float want[2][5] = {{1, 3, 6, 9, 11}, {20, 10, 0, 0, 0}};
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_NEAR(*dst.f(x, y), want[y][x], 1e-5f) << x << "," << y;
}

// A single weight 1 at kernel pixel (u, v) copies R[clamp(y + v - hy)][clamp(x + u - hx)]: the
// kernel is not mirrored, and zero pixels add nothing.
TEST_F(Convolve, CorrelationShiftsWithoutMirroring) {
    Image src(4, 4, &ICSgrayFloat);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            *src.f(x, y) = (float)(10 * y + x);
    struct Case {
        int kx, ky, u, v;
        int dx, dy; // the shift u - hx, v - hy
    } cases[] = {{3, 3, 2, 0, 1, -1}, {3, 3, 0, 2, -1, 1}, {3, 1, 0, 0, -1, 0},
                 {1, 3, 0, 2, 0, 1},  {2, 3, 1, 1, 1, 0},  {3, 2, 1, 1, 0, 1}};
    for (const Case& c : cases) {
        Image k(c.kx, c.ky, &ICSgrayFloat);
        *k.f(c.u, c.v) = 1.f;
        Image dst(4, 4, &ICSgrayFloat);
        ASSERT_EQ(PconvolveImage(&dst.im, &src.im, &k.im), 1) << c.kx << "x" << c.ky;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int sx = std::min(3, std::max(0, x + c.dx));
                const int sy = std::min(3, std::max(0, y + c.dy));
                EXPECT_EQ(*dst.f(x, y), (float)(10 * sy + sx))
                    << c.kx << "x" << c.ky << " at " << x << "," << y;
            }
    }
}

TEST_F(Convolve, RefusedKernelsAndDestinations) {
    Image src(5, 4, &ICSgrayFloat);
    struct Case {
        int kx, ky;
    } refused[] = {{2, 2}, {1, 1}, {2, 1}, {5, 1}, {3, 4}, {6, 3}};
    for (const Case& c : refused) {
        Image k(c.kx, c.ky, &ICSgrayFloat);
        Image dst(5, 4, &ICSgrayFloat);
        EXPECT_EQ(PconvolveImage(&dst.im, &src.im, &k.im), 0) << c.kx << "x" << c.ky;
    }
    EXPECT_EQ(PworstKind(), ERnone); // refused without a report

    Image k(3, 3, &ICSgrayFloat);
    Image small(4, 4, &ICSgrayFloat);
    EXPECT_EQ(PconvolveImage(&small.im, &src.im, &k.im), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Mismatched image dimensions");
    EXPECT_NE(small.im.img, nullptr); // untouched before the size is accepted

    // A float linear source convolved onto itself shares the accumulator's memory.
    Image self(5, 4, &ICSgrayFloat);
    EXPECT_EQ(PconvolveImage(&self.im, &self.im, &k.im), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Cannot convolve image onto itself");

    Image none(0, 0, &ICSgrayFloat, false);
    EXPECT_EQ(PconvolveImage(&self.im, &none.im, &k.im), 0);
    EXPECT_EQ(PconvolveImage(&self.im, &src.im, &none.im), 0);
    EXPECT_EQ(PconvolveImage(nullptr, &src.im, &k.im), 0);
}

// Wider images against the correlation computed directly here (in double): random float images
// of 1, 3 and 4 components, kernels with some zero pixels, widths that leave partial blocks.
TEST_F(Convolve, MatchesDirectCorrelationOnRandomImages) {
    ImgColorSpace rgba = PcopyColorSpace(ICSlinear709);
    rgba.format = IPFrgba;
    struct Case {
        const ImgColorSpace* cs;
        int w, h, kx, ky;
    } cases[] = {{&ICSgrayFloat, 53, 9, 3, 5},
                 {&ICSgrayFloat, 20, 6, 5, 1},
                 {&ICSlinear709, 37, 11, 5, 3},
                 {&ICSlinear709, 12, 4, 3, 3},
                 {&rgba, 29, 7, 7, 3}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-1.f, 4.f);
    for (const Case& c : cases) {
        const int nc = PnComponents(c.cs);
        Image src(c.w, c.h, c.cs), k(c.kx, c.ky, c.cs);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w * nc; x++)
                src.f(0, y)[x] = val(rng);
        for (int v = 0; v < c.ky; v++)
            for (int u = 0; u < c.kx; u++)
                for (int n = 0; n < nc; n++)
                    k.f(u, v)[n] = (u + v) % 3 == 1 ? 0.f : val(rng);
        Image dst(0, 0, c.cs, false);
        ASSERT_EQ(PconvolveImage(&dst.im, &src.im, &k.im), 1);
        const int hx = (c.kx - 1) / 2, hy = (c.ky - 1) / 2;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                for (int n = 0; n < nc; n++) {
                    double sum = 0, mag = 0;
                    for (int v = 0; v < c.ky; v++)
                        for (int u = 0; u < c.kx; u++) {
                            const int sx = std::min(c.w - 1, std::max(0, x + u - hx));
                            const int sy = std::min(c.h - 1, std::max(0, y + v - hy));
                            const double t = (double)k.f(u, v)[n] * src.f(sx, sy)[n];
                            sum += t;
                            mag += std::fabs(t);
                        }
                    ASSERT_NEAR(dst.f(x, y)[n], sum, 1e-6 * mag + 1e-7)
                        << c.w << "x" << c.h << " at " << x << "," << y << " comp " << n;
                }
    }
}

// Decoded with the source table ((c + 0.5)/256)^2.2, averaged in float with weights 1/3, encoded
// with the 1024-entry table truncate(((j + 0.5)/1024)^(1/2.2) x 256) at j = truncate(v x 1024), or
// truncate(v^(1/2.2) x 256) below 0.012:
//   f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]
//   lin = [f32(((i + .5) / 256) ** f32(2.2)) for i in range(256)]; w = f32(1 / 3)
//   s = 0; for each tap: s = f32(s + f32(w * lin[c]))    (columns clamped at both ends)
// Every result lies at least 1e-4 away from a table step.
TEST_F(Convolve, EightBitSRGBIsFilteredInLinearFloat) {
    const uint8_t in[2][5][3] = {
        {{0, 255, 128}, {60, 200, 128}, {120, 30, 128}, {180, 30, 128}, {240, 5, 128}},
        {{240, 5, 9}, {180, 30, 9}, {120, 30, 9}, {60, 200, 9}, {0, 255, 9}}};
    const uint8_t want[2][5][3] = {
        {{36, 238, 128}, {80, 191, 128}, {131, 123, 128}, {188, 25, 128}, {222, 18, 128}},
        {{222, 18, 9}, {188, 25, 9}, {131, 123, 9}, {80, 191, 9}, {36, 238, 9}}};
    Image src(5, 2, &ICSsRGB);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 5; x++)
            for (int k = 0; k < 3; k++)
                src.b(x, y)[k] = in[y][x][k];
    Image k(3, 1, &ICSlinear709);
    for (int u = 0; u < 3; u++)
        for (int c = 0; c < 3; c++)
            k.f(u, 0)[c] = 1.f / 3;
    Image dst(5, 2, &ICSsRGB);
    ASSERT_EQ(PconvolveImage(&dst.im, &src.im, &k.im), 1);
    EXPECT_EQ(dst.im.csp, &ICSsRGB);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 5; x++)
            for (int c = 0; c < 3; c++)
                EXPECT_EQ(dst.b(x, y)[c], want[y][x][c]) << x << "," << y << " comp " << c;
}

// ---------------------------------------------------------------- PsampleImage

// One tap of weight 1 at (0, 0) with the default axes samples src at
// (truncate((x + 0.5) x 5/2), truncate((y + 0.5) x 3/2)) = columns 1, 3 and rows 0, 2.
TEST_F(Convolve, OneTapIsNearestNeighbourSampling) {
    Image src(5, 3, &ICSgrayFloat);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            *src.f(x, y) = (float)(10 * y + x);
    const SampleTap one[] = {{1.f, 0, 0}, {0.f, 0, 0}};
    const SampleTap* taps[] = {one};
    Image dst(2, 2, &ICSgrayFloat, false);
    ASSERT_EQ(
        PsampleImage(&dst.im, &src.im, taps, 1, 1, 0, 0, nullptr, nullptr, PHCall, ImgColor()), 1);
    ASSERT_NE(dst.im.img, nullptr);
    EXPECT_EQ(*dst.f(0, 0), 1.f);
    EXPECT_EQ(*dst.f(1, 0), 3.f);
    EXPECT_EQ(*dst.f(0, 1), 21.f);
    EXPECT_EQ(*dst.f(1, 1), 23.f);

    // Explicit axes and offsets: a transposing step (0, 1) per column and (1, 0) per row, shifted
    // by (0.5, -0.5): px = truncate(y + 0.5 + 0.5), py = truncate(x + 0.5 - 0.5).
    const double xa[2] = {0, 1}, ya[2] = {1, 0};
    Image tr(3, 3, &ICSgrayFloat);
    ASSERT_EQ(PsampleImage(&tr.im, &src.im, taps, 1, 1, 0.5, -0.5, xa, ya, PHCall, ImgColor()), 1);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(*tr.f(x, y), (float)(10 * x + y + 1)) << x << "," << y;
}

// A horizontal three-tap box (weights 1/3 at dx = -1, 0, 1) on a uniform 3: outside taps are
// skipped at the edges, giving 2 there; a border color of 9 gives (3 + 3 + 9)/3 = 5 instead.
// Tap lists repeat over the destination: with nx = 2 the odd columns use a null list.
TEST_F(Convolve, OutsideTapsAreSkippedOrTakeTheBorder) {
    Image src(4, 2, &ICSgrayFloat);
    fillGray(src, {{3, 3, 3, 3}, {3, 3, 3, 3}});
    const float t = 1.f / 3;
    const SampleTap box[] = {{t, -1, 0}, {t, 0, 0}, {t, 1, 0}, {0.f, 0, 0}};
    const SampleTap* taps[] = {box};
    Image skipped(4, 2, &ICSgrayFloat, false);
    ASSERT_EQ(
        PsampleImage(&skipped.im, &src.im, taps, 1, 1, 0, 0, nullptr, nullptr, PHCall, ImgColor()),
        1);
    ImgColor border;
    border.csp = &ICSgrayFloat;
    border.v.f[0] = 9.f;
    Image bordered(4, 2, &ICSgrayFloat);
    ASSERT_EQ(
        PsampleImage(&bordered.im, &src.im, taps, 1, 1, 0, 0, nullptr, nullptr, PHCgray, border),
        1);
    const SampleTap* alternate[] = {box, nullptr};
    Image every2(4, 2, &ICSgrayFloat);
    ASSERT_EQ(PsampleImage(&every2.im, &src.im, alternate, 2, 1, 0, 0, nullptr, nullptr, PHCall,
                           ImgColor()),
              1);
    for (int y = 0; y < 2; y++) {
        const float wantSkip[4] = {2, 3, 3, 2}, wantBorder[4] = {5, 3, 3, 5},
                    want2[4] = {2, 0, 3, 0};
        for (int x = 0; x < 4; x++) {
            EXPECT_NEAR(*skipped.f(x, y), wantSkip[x], 1e-5f) << x;
            EXPECT_NEAR(*bordered.f(x, y), wantBorder[x], 1e-5f) << x;
            EXPECT_NEAR(*every2.f(x, y), want2[x], 1e-5f) << x;
        }
    }
}

// PHCgreen samples only the second component; red and blue of dst keep their values.
TEST_F(Convolve, SingleComponentLeavesTheOthersUntouched) {
    Image src(2, 2, &ICSlinear709);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            for (int c = 0; c < 3; c++)
                src.f(x, y)[c] = (float)(100 * c + 10 * y + x);
    const SampleTap one[] = {{0.5f, 0, 0}, {0.f, 0, 0}};
    const SampleTap* taps[] = {one};
    Image dst(2, 2, &ICSlinear709);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            dst.f(x, y)[0] = 7.f;
            dst.f(x, y)[1] = 8.f;
            dst.f(x, y)[2] = 9.f;
        }
    ASSERT_EQ(
        PsampleImage(&dst.im, &src.im, taps, 1, 1, 0, 0, nullptr, nullptr, PHCgreen, ImgColor()),
        1);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            EXPECT_EQ(dst.f(x, y)[0], 7.f);
            EXPECT_EQ(dst.f(x, y)[1], 0.5f * (100 + 10 * y + x));
            EXPECT_EQ(dst.f(x, y)[2], 9.f);
        }

    // Into an 8-bit sRGB destination: only the blue bytes change. Blue of src is 200 + ..., so
    // 0.5 x that is above 1 and encodes to 255.
    Image d8(2, 2, &ICSsRGB);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            std::memset(d8.b(x, y), 17, 3);
    ASSERT_EQ(
        PsampleImage(&d8.im, &src.im, taps, 1, 1, 0, 0, nullptr, nullptr, PHCblue, ImgColor()), 1);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            EXPECT_EQ(d8.b(x, y)[0], 17);
            EXPECT_EQ(d8.b(x, y)[1], 17);
            EXPECT_EQ(d8.b(x, y)[2], 255);
        }
}

TEST_F(Convolve, SamplingRefusals) {
    Image src(4, 4, &ICSgrayFloat);
    const SampleTap one[] = {{1.f, 0, 0}, {0.f, 0, 0}};
    const SampleTap* taps[] = {one, one, one, one};
    Image dst(2, 2, &ICSgrayFloat);
    EXPECT_EQ(
        PsampleImage(&dst.im, &src.im, taps, 1, 1, 0, 0, nullptr, nullptr, PHCred, ImgColor()), 0);
    EXPECT_EQ(lastMessage(ERparameter), "PsampleImage() expects RGB image");

    PresetErrorState();
    PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
    // Tap tables larger than dst, empty arguments: refused without a report.
    EXPECT_EQ(
        PsampleImage(&dst.im, &src.im, taps, 4, 1, 0, 0, nullptr, nullptr, PHCall, ImgColor()), 0);
    EXPECT_EQ(
        PsampleImage(&dst.im, &src.im, taps, 1, 3, 0, 0, nullptr, nullptr, PHCall, ImgColor()), 0);
    EXPECT_EQ(
        PsampleImage(&dst.im, &src.im, taps, 0, 1, 0, 0, nullptr, nullptr, PHCall, ImgColor()), 0);
    EXPECT_EQ(
        PsampleImage(&dst.im, &src.im, nullptr, 1, 1, 0, 0, nullptr, nullptr, PHCall, ImgColor()),
        0);
    EXPECT_EQ(PworstKind(), ERnone);

    // Huge steps put every tap far outside the source: nothing is added, nothing overflows.
    const double far[2] = {1e300, -1e300};
    ASSERT_EQ(PsampleImage(&dst.im, &src.im, taps, 1, 1, 0, 0, far, far, PHCall, ImgColor()), 1);
    EXPECT_EQ(*reinterpret_cast<float*>(PpixelAddr(&dst.im, 1, 1)), 0.f);
}

// Rows go to the thread pool: convolution (1, 3 and 4 components, and a kernel of more taps than
// a piece keeps on its stack) and sampling give the bytes of one thread.
TEST_F(Convolve, RowsOnThePoolMatchOneThread) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-1.f, 2.f);
    ImgColorSpace rgba = PcopyColorSpace(ICSlinear709);
    rgba.format = IPFrgba;
    for (const ImgColorSpace* cs : {&ICSgrayFloat, &ICSlinear709, (const ImgColorSpace*)&rgba}) {
        const int nc = PnComponents(cs);
        Image src(700, 150, cs);
        for (int y = 0; y < 150; y++)
            for (int x = 0; x < 700 * nc; x++)
                src.f(0, y)[x] = val(rng);
        for (int k : {5, 11}) {
            Image kernel(k, k, cs);
            for (int v = 0; v < k; v++)
                for (int u = 0; u < k * nc; u++)
                    kernel.f(0, v)[u] = val(rng);
            std::vector<float> out[2];
            for (int serial = 0; serial < 2; serial++) {
                PsetSerialForTesting(serial == 1);
                Image dst(700, 150, cs, false);
                EXPECT_EQ(PconvolveImage(&dst.im, &src.im, &kernel.im), 1);
                out[serial] = dst.get<float>();
                PsetSerialForTesting(false);
            }
            EXPECT_TRUE(out[0] == out[1]) << nc << " components, kernel " << k;
        }
    }
    Image src(700, 150, &ICSlinear709);
    for (int y = 0; y < 150; y++)
        for (int x = 0; x < 700 * 3; x++)
            src.f(0, y)[x] = val(rng);
    const SampleTap taps[] = {{0.5f, 0, 0}, {0.25f, -3, 1}, {0.25f, 2, -2}, {0.f, 0, 0}};
    const SampleTap* list = taps;
    std::vector<float> out[2];
    for (int serial = 0; serial < 2; serial++) {
        PsetSerialForTesting(serial == 1);
        Image dst(350, 300, &ICSlinear709, false);
        EXPECT_EQ(PsampleImage(&dst.im, &src.im, &list, 1, 1, 0.3, -0.2, nullptr, nullptr, PHCall,
                               ImgColor{}),
                  1);
        out[serial] = dst.get<float>();
        PsetSerialForTesting(false);
    }
    EXPECT_TRUE(out[0] == out[1]);
}

} // namespace
