// Automatic white balance. Patches are built from Sharp chromaticities (r, g) with the
// colorimetric conversion; the weight cases are those of the reference segment from
// (0.2871, 0.3828) to (0.4517, 0.2034): on it 1, (0.25, 0.25) about 0.107 (counted),
// (0.2, 0.6) about 0.029 (ignored).
#include "picolor.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class WhiteBalance : public QuietReports {
  protected:
    void SetUp() override {
        QuietReports::SetUp();
        PsetErrorActions(ERtrace, PgetErrorActions(ERtrace) | ERAkeep);
    }
};

using Image = TestImage;

// Fill im with the color of Sharp chromaticity (r, g) and Sharp sum `sum`, expressed
// colorimetrically (without white adaptation) in im's descriptor.
void fillSharp(Image& im, double r, double g, double sum = 1.0) {
    const float sharp[3] = {(float)(r * sum), (float)(g * sum), (float)((1 - r - g) * sum)};
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, im.im.csp, &ICSlinearSharp, 1.f, 0), 1);
    uint8_t pixel[16];
    ASSERT_EQ(PconvertPixels(pixel, sharp, 1, &conv), 1);
    const int ps = PpixelSize(im.im.csp);
    for (int y = 0; y < im.im.yres; y++)
        for (int x = 0; x < im.im.xres; x++) std::memcpy(im.b(x, y), pixel, (size_t)ps);
}

// A uniform patch on the segment comes out neutral in the image's own descriptor, for any
// point of the segment and for the counted (0.25, 0.25), up to the rounding of the stored
// adaptation matrices (their four decimals are not exact inverses: about 5e-4).
TEST_F(WhiteBalance, PatchOnTheSegmentBecomesNeutral) {
    const double pts[][2] = {{0.2871, 0.3828}, {0.3694, 0.2931}, {0.4517, 0.2034}, {0.25, 0.25}};
    for (const auto& pt : pts) {
        Image im(64, 64, &ICSlinear709);
        fillSharp(im, pt[0], pt[1], 0.6);
        ASSERT_EQ(PautoWhiteBalance(&im.im, 1.f, 1), 1);
        for (const auto& [x, y] : {std::pair{0, 0}, {63, 63}, {20, 41}}) {
            const float* p = im.f(x, y);
            EXPECT_NEAR(p[0] / p[1], 1.0, 1e-3) << pt[0] << "," << pt[1];
            EXPECT_NEAR(p[2] / p[1], 1.0, 1e-3) << pt[0] << "," << pt[1];
        }
        EXPECT_EQ(im.im.csp, &ICSlinear709);
    }
    // 8-bit sRGB: equal codes.
    Image im(64, 64, &ICSsRGB);
    fillSharp(im, 0.40, 0.26, 0.5);
    ASSERT_EQ(PautoWhiteBalance(&im.im, 1.f, 1), 1);
    const uint8_t* p = im.b(10, 10);
    EXPECT_NEAR(p[0], p[1], 1);
    EXPECT_NEAR(p[2], p[1], 1);
}

// Half the amount moves half way in Sharp coordinates: the red-to-green ratio of a warm patch
// lies strictly between the original and neutral, and the trace names the image's white and
// the estimate.
TEST_F(WhiteBalance, PartialAmount) {
    Image im(32, 32, &ICSlinear709);
    fillSharp(im, 0.43, 0.23);
    const float before = im.f(0, 0)[0] / im.f(0, 0)[1];
    ASSERT_EQ(PautoWhiteBalance(&im.im, 0.5f, 1), 1);
    const float after = im.f(0, 0)[0] / im.f(0, 0)[1];
    EXPECT_GT(before, 1.2f);
    EXPECT_LT(after, before - 0.1f);
    EXPECT_GT(after, 1.05f);
    const std::string msg = lastMessage(ERtrace);
    EXPECT_EQ(msg.rfind("Shifting white from (0.3127,0.3290) 50% to estimated WPT (", 0), 0u) << msg;
}

// Without keeping the descriptor, the pixels keep their colors and the descriptor takes the
// new white: the patch's own chromaticity at amount 1.
TEST_F(WhiteBalance, NewDescriptorKeepsColors) {
    Image im(40, 30, &ICSlinear709);
    fillSharp(im, 0.40, 0.30, 0.8);
    ImgColorConv toXyz;
    ASSERT_EQ(PinitColorConv(&toXyz, &ICSxyz, &ICSlinear709, 1.f, 0), 1);
    float before[3];
    ASSERT_EQ(PconvertPixels(before, im.f(0, 0), 1, &toXyz), 1);
    ASSERT_EQ(PautoWhiteBalance(&im.im, 1.f, 0), 1);
    const ImgColorSpace* cs = im.im.csp;
    ASSERT_NE(cs, &ICSlinear709);
    EXPECT_EQ(cs->permanent, 0);
    const double sum = before[0] + before[1] + before[2];
    EXPECT_NEAR(cs->prims[3][0], before[0] / sum, 2e-4);
    EXPECT_NEAR(cs->prims[3][1], before[1] / sum, 2e-4);
    // The same XYZ, read through the new descriptor.
    ImgColorConv back;
    ASSERT_EQ(PinitColorConv(&back, &ICSxyz, cs, 1.f, 0), 1);
    float after[3];
    ASSERT_EQ(PconvertPixels(after, im.f(5, 5), 1, &back), 1);
    for (int c = 0; c < 3; c++) EXPECT_NEAR(after[c], before[c], 1e-4 * before[1]);
}

// Cases that change nothing: a small amount, too few plausible pixels (black, or all far from
// the segment; a warning), the equal-energy white of an image whose white it already is.
TEST_F(WhiteBalance, NothingToChange) {
    Image im(20, 20, &ICSlinear709);
    fillSharp(im, 0.45, 0.21);
    const std::vector<float> warm = im.get<float>();
    EXPECT_EQ(PautoWhiteBalance(&im.im, 0.01f, 1), 1);
    EXPECT_EQ(im.get<float>(), warm);

    Image black(20, 20, &ICSlinear709), far(20, 20, &ICSlinear709);
    fillSharp(far, 0.2, 0.6);
    const std::vector<float> farBefore = far.get<float>();
    for (Image* p : {&black, &far}) {
        PresetErrorState();
        PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
        EXPECT_EQ(PautoWhiteBalance(&p->im, 1.f, 1), 1);
        EXPECT_EQ(lastMessage(ERwarning),
                  "Too few pixels of plausible color for white balance; colors left unchanged");
    }
    EXPECT_EQ(far.get<float>(), farBefore);
    for (float v : black.get<float>()) ASSERT_EQ(v, 0.f);

    Image sharp(20, 20, &ICSlinearSharp);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++) std::fill_n(sharp.f(x, y), 3, 0.5f);
    ASSERT_EQ(PautoWhiteBalance(&sharp.im, 1.f, 1), 1);
    for (float v : sharp.get<float>()) ASSERT_NEAR(v, 0.5f, 1e-4);
}

TEST_F(WhiteBalance, Refusals) {
    Image gray(10, 10, &ICSgrayFloat);
    EXPECT_EQ(PautoWhiteBalance(&gray.im, 1.f, 1), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Input to PautoWhiteBalance not in color");
    Image im(10, 10, &ICSlinear709);
    fillSharp(im, 0.4, 0.3);
    for (float amount : {1.5f, NAN}) {
        EXPECT_EQ(PautoWhiteBalance(&im.im, amount, 1), 0);
        char expect[96];
        std::snprintf(expect, sizeof expect,
                      "White balance amount %g out of range (above 0, at most 1)", amount);
        EXPECT_EQ(lastMessage(ERparameter), expect);
    }
    Image empty(10, 10, &ICSlinear709, false);
    EXPECT_EQ(PautoWhiteBalance(&empty.im, 1.f, 1), 0);
    EXPECT_EQ(PautoWhiteBalance(nullptr, 1.f, 1), 0);
}

} // namespace
