// Dilation and erosion over a disc.
//
// The main check is a brute-force reference computed here: each output pixel is the largest
// (smallest for a negative radius) input value over all offsets (dx, dy) with dx^2 + dy^2 <= r^2
// inside the image. It shares nothing with the winner reuse and edge scans under test.
#include "pdilate.h"

#include "picolor.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

class Dilate : public QuietReports {};

using Image = TestImage;

// The extreme over the disc of each pixel, for nc interleaved components.
template <typename T>
std::vector<T> reference(const std::vector<T>& in, int w, int h, int nc, float radius) {
    const double r2 = (double)(radius * radius);
    const int reach = (int)std::fabs(radius) + 1;
    std::vector<T> out(in.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < nc; c++) {
                T best = in[((size_t)y * w + x) * nc + c];
                for (int dy = -reach; dy <= reach; dy++)
                    for (int dx = -reach; dx <= reach; dx++) {
                        const int sx = x + dx, sy = y + dy;
                        if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
                        if ((double)dx * dx + (double)dy * dy > r2) continue;
                        const T v = in[((size_t)sy * w + sx) * nc + c];
                        if (radius > 0 ? v > best : v < best) best = v;
                    }
                out[((size_t)y * w + x) * nc + c] = best;
            }
    return out;
}

// Index of the first differing element, or -1.
template <typename T> long firstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i]) return (long)i;
    return a.size() == b.size() ? -1 : (long)std::min(a.size(), b.size());
}

// ---------------------------------------------------------------- the disc

// A bright pixel dilated with radius 2.5 becomes the disc of half-widths 2, 2, 2, 1, 1 at row
// offsets 0, +-1, +-2 (truncate(sqrt(6.25 - i^2))), clipped by the image; erosion removes it.
// The positions include the right border on an odd row, visited right to left.
TEST_F(Dilate, BrightPixelBecomesTheDisc) {
    const int halfWidth[5] = {1, 2, 2, 2, 1}; // offsets -2..2
    const int spots[][2] = {{4, 4}, {8, 3}, {8, 5}, {0, 0}, {8, 8}, {0, 7}};
    for (const auto& s : spots) {
        Image src(9, 9, &ICSgray8);
        std::memset(src.at<uint8_t>(0, 0), 10, 81);
        *src.at<uint8_t>(s[0], s[1]) = 200;
        Image dst(0, 0, &ICSgray8, false);
        ASSERT_EQ(PdilateImage(&dst.im, &src.im, 2.5f), 1);
        ASSERT_EQ(dst.im.xres, 9);
        for (int y = 0; y < 9; y++)
            for (int x = 0; x < 9; x++) {
                const int dy = y - s[1], dx = x - s[0];
                const bool in = dy >= -2 && dy <= 2 && std::abs(dx) <= halfWidth[dy + 2];
                EXPECT_EQ(*dst.at<uint8_t>(x, y), in ? 200 : 10)
                    << "spot " << s[0] << "," << s[1] << " at " << x << "," << y;
            }
        Image eroded(9, 9, &ICSgray8);
        ASSERT_EQ(PdilateImage(&eroded.im, &src.im, -2.5f), 1);
        for (int y = 0; y < 9; y++)
            for (int x = 0; x < 9; x++)
                EXPECT_EQ(*eroded.at<uint8_t>(x, y), 10);
    }
}

// Radii whose square is below 1 only convert: 8-bit code c becomes ((c + 0.5)/256)^2.2.
TEST_F(Dilate, SmallRadiusOnlyConverts) {
    for (float radius : {0.5f, -0.9f, 0.f}) {
        Image src(3, 2, &ICSgray8);
        *src.at<uint8_t>(1, 1) = 200;
        Image same(0, 0, &ICSgray8, false);
        ASSERT_EQ(PdilateImage(&same.im, &src.im, radius), 1);
        EXPECT_EQ(same.get<uint8_t>(), src.get<uint8_t>());
        Image lin(0, 0, &ICSgrayFloat, false);
        ASSERT_EQ(PdilateImage(&lin.im, &src.im, radius), 1);
        EXPECT_NEAR(*lin.at<float>(1, 1), std::pow(200.5 / 256, 2.2), 1e-6);
        EXPECT_NEAR(*lin.at<float>(0, 1), std::pow(0.5 / 256, 2.2), 1e-9);
    }
}

// ---------------------------------------------------------------- against the reference

TEST_F(Dilate, MatchesBruteForceOnRandomImages) {
    std::mt19937 rng(12345);
    const float radii[] = {1.f, 1.5f, 2.f, 2.5f, 3.f, 3.6f, 4.2f, 5.9f, -1.f, -2.5f, -3.7f, -5.f};
    const int sizes[][2] = {{23, 17}, {7, 13}, {16, 9}};
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1];
        // Dense noise, and sparse bright points on black that move the winners around.
        std::vector<uint8_t> dense(w * h), sparse(w * h);
        for (auto& v : dense)
            v = (uint8_t)(rng() % 256);
        for (auto& v : sparse)
            v = rng() % 100 < 4 ? (uint8_t)(1 + rng() % 255) : 0;
        // Distinct integer steps far above the float tolerance of 1e-5 relative.
        std::vector<float> fl(w * h);
        for (auto& v : fl)
            v = (float)(rng() % 1000);
        std::vector<uint16_t> sh(w * h);
        for (auto& v : sh)
            v = (uint16_t)(rng() % 65536);
        for (float r : radii) {
            if (std::trunc(std::fabs(r) + 0.9999) >= std::min(w, h)) continue;
            for (const auto* in : {&dense, &sparse}) {
                Image src(w, h, &ICSgray8);
                src.set(*in);
                Image dst(0, 0, &ICSgray8, false);
                ASSERT_EQ(PdilateImage(&dst.im, &src.im, r), 1);
                EXPECT_EQ(firstDifference(dst.get<uint8_t>(), reference(*in, w, h, 1, r)), -1)
                    << w << "x" << h << " radius " << r << (in == &dense ? " dense" : " sparse");
            }
            Image fsrc(w, h, &ICSgrayFloat);
            fsrc.set(fl);
            Image fdst(w, h, &ICSgrayFloat);
            ASSERT_EQ(PdilateImage(&fdst.im, &fsrc.im, r), 1);
            EXPECT_EQ(firstDifference(fdst.get<float>(), reference(fl, w, h, 1, r)), -1)
                << w << "x" << h << " float radius " << r;
            Image ssrc(w, h, &ICSgray16);
            ssrc.set(sh);
            Image sdst(w, h, &ICSgray16);
            ASSERT_EQ(PdilateImage(&sdst.im, &ssrc.im, r), 1);
            EXPECT_EQ(firstDifference(sdst.get<uint16_t>(), reference(sh, w, h, 1, r)), -1)
                << w << "x" << h << " 16-bit radius " << r;
        }
    }
}

// 8-bit source into a float destination: the window holds converted rows, and the encoding is
// monotonic, so the result is the 8-bit extreme decoded as ((c + 0.5)/256)^2.2.
TEST_F(Dilate, ConvertsIntoTheDestinationEncoding) {
    std::mt19937 rng(7);
    const int w = 12, h = 8;
    std::vector<uint8_t> in(w * h);
    for (auto& v : in)
        v = (uint8_t)(rng() % 256);
    Image src(w, h, &ICSgray8);
    src.set(in);
    Image dst(w, h, &ICSgrayFloat);
    ASSERT_EQ(PdilateImage(&dst.im, &src.im, -2.2f), 1);
    const std::vector<uint8_t> want = reference(in, w, h, 1, -2.2f);
    const std::vector<float> got = dst.get<float>();
    for (int i = 0; i < w * h; i++)
        EXPECT_NEAR(got[i], std::pow((want[i] + 0.5) / 256, 2.2), 2e-6) << i;
}

// Positions beyond 32767 neither wrap nor read outside the image.
TEST_F(Dilate, ImagesWiderAndTallerThanInt16) {
    const int n = 40000;
    const int spots[][2] = {{5, 1}, {32766, 0}, {32767, 2}, {32768, 1}, {39990, 2}, {39999, 1}};
    for (bool wide : {true, false}) {
        const int w = wide ? n : 3, h = wide ? 3 : n;
        std::vector<uint8_t> in((size_t)w * h, 3);
        int k = 0;
        for (const auto& s : spots) {
            const int x = wide ? s[0] : s[1], y = wide ? s[1] : s[0];
            in[(size_t)y * w + x] = (uint8_t)(100 + 20 * k++);
        }
        Image src(w, h, &ICSgray8);
        src.set(in);
        for (float r : {1.5f, -1.f}) {
            Image dst(0, 0, &ICSgray8, false);
            ASSERT_EQ(PdilateImage(&dst.im, &src.im, r), 1);
            EXPECT_EQ(firstDifference(dst.get<uint8_t>(), reference(in, w, h, 1, r)), -1)
                << (wide ? "wide" : "tall") << " radius " << r;
        }
    }
}

// ---------------------------------------------------------------- color images

// Per component: between a red point at (2,2) and a green one at (4,2), pixel (3,2) takes the
// red of one and the green of the other. In place and into a new image.
TEST_F(Dilate, ColorImagesDilatePerComponent) {
    const int w = 7, h = 5;
    std::vector<uint8_t> in(w * h * 3, 0);
    in[(2 * w + 2) * 3 + 0] = 200;
    in[(2 * w + 4) * 3 + 1] = 150;
    in[(0 * w + 6) * 3 + 2] = 90;
    std::mt19937 rng(3);
    std::vector<uint8_t> noise(w * h * 3);
    for (auto& v : noise)
        v = (uint8_t)(rng() % 256);
    for (const auto* pix : {&in, &noise})
        for (float r : {1.5f, 2.f, -1.5f}) {
            const std::vector<uint8_t> want = reference(*pix, w, h, 3, r);
            Image other(0, 0, &ICSsRGB, false);
            Image src(w, h, &ICSsRGB);
            src.set(*pix);
            ASSERT_EQ(PdilateImage(&other.im, &src.im, r), 1);
            EXPECT_EQ(firstDifference(other.get<uint8_t>(), want), -1) << "into another, " << r;
            EXPECT_EQ(src.get<uint8_t>(), *pix); // the source is left alone
            ASSERT_EQ(PdilateImage(&src.im, &src.im, r), 1);
            EXPECT_EQ(firstDifference(src.get<uint8_t>(), want), -1) << "in place, " << r;
        }
    const std::vector<uint8_t> d = reference(in, w, h, 3, 1.5f);
    EXPECT_EQ(d[(2 * w + 3) * 3 + 0], 200);
    EXPECT_EQ(d[(2 * w + 3) * 3 + 1], 150);

    // A gray image in place takes the detour through a temporary.
    std::vector<uint8_t> g(w * h);
    for (auto& v : g)
        v = (uint8_t)(rng() % 256);
    Image gray(w, h, &ICSgray8);
    gray.set(g);
    ASSERT_EQ(PdilateImage(&gray.im, &gray.im, 2.f), 1);
    EXPECT_EQ(firstDifference(gray.get<uint8_t>(), reference(g, w, h, 1, 2.f)), -1);
}

// ---------------------------------------------------------------- limits and failures

TEST_F(Dilate, LimitsAndFailures) {
    Image wide(100, 50, &ICSgray8);
    Image dst(0, 0, &ICSgray8, false);
    EXPECT_EQ(PdilateImage(&dst.im, &wide.im, 100.f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Radius too large for image");
    // R = truncate(49.5 + 0.9999) = 50 is not below the height either.
    PresetErrorState();
    PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
    EXPECT_EQ(PdilateImage(&dst.im, &wide.im, -49.5f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Radius too large for image");
    EXPECT_EQ(dst.im.img, nullptr);
    for (float r : {std::nanf(""), INFINITY, -INFINITY, 3e38f}) {
        EXPECT_EQ(PdilateImage(&dst.im, &wide.im, r), 0) << r;
        EXPECT_EQ(lastMessage(ERparameter), "Radius too large for image");
    }
    // One-pixel images: any real radius is too large, a small one only converts.
    Image one(1, 1, &ICSgray8);
    *one.at<uint8_t>(0, 0) = 77;
    Image oneOut(0, 0, &ICSgray8, false);
    EXPECT_EQ(PdilateImage(&oneOut.im, &one.im, 1.f), 0);
    ASSERT_EQ(PdilateImage(&oneOut.im, &one.im, 0.9f), 1);
    EXPECT_EQ(*oneOut.at<uint8_t>(0, 0), 77);
    Image line(1, 9, &ICSsRGB);
    EXPECT_EQ(PdilateImage(&line.im, &line.im, 1.f), 0);

    Image sized(7, 7, &ICSgray8);
    Image other(8, 7, &ICSgray8);
    EXPECT_EQ(PdilateImage(&other.im, &sized.im, 2.f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Mismatched image dimensions");

    EXPECT_EQ(newScanBar(&ICSsRGB, &sized.im, 2.f), nullptr);
    EXPECT_EQ(lastMessage(ERparameter), "Destination image must be grayscale");
    ImgColorSpace grayInt = PcopyColorSpace(ICSgray16);
    grayInt.dtype = IDTint;
    EXPECT_EQ(newScanBar(&grayInt, &sized.im, 2.f), nullptr);
    EXPECT_EQ(lastMessage(ERparameter), "Unsupported destination pixel type");
    EXPECT_EQ(PdilateImage(nullptr, &sized.im, 2.f), 0);
    EXPECT_EQ(PdilateImage(&other.im, nullptr, 2.f), 0);
}

TEST_F(Dilate, ScanRowsStrictlyInOrder) {
    std::mt19937 rng(5);
    const int w = 10, h = 8;
    std::vector<uint8_t> in(w * h);
    for (auto& v : in)
        v = (uint8_t)(rng() % 256);
    Image src(w, h, &ICSgray8);
    src.set(in);
    const std::vector<uint8_t> want = reference(in, w, h, 1, 1.5f);
    uint8_t row[w];

    ScanBar* bar = newScanBar(&ICSgray8, &src.im, 1.5f);
    ASSERT_NE(bar, nullptr);
    for (int y = 0; y <= 3; y++) {
        ASSERT_EQ(dilateScan(row, bar, y), 1);
        EXPECT_EQ(std::memcmp(row, &want[y * w], w), 0) << y;
    }
    EXPECT_EQ(dilateScan(row, bar, 5), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Bad y-position in call to dilateScan()");
    EXPECT_EQ(dilateScan(row, bar, 3), 0);
    for (int y = 4; y < h; y++)
        ASSERT_EQ(dilateScan(row, bar, y), 1);
    EXPECT_EQ(std::memcmp(row, &want[(h - 1) * w], w), 0);
    EXPECT_EQ(dilateScan(row, bar, h), 0); // past the end
    freeScanBar(bar);

    // With a conversion the bar owns its row buffers.
    bar = newScanBar(&ICSgrayFloat, &src.im, -1.f);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(dilateScan(row, bar, 1), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Bad y-position in call to dilateScan()");
    freeScanBar(bar);
    freeScanBar(nullptr);
}

} // namespace
