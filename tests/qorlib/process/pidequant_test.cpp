// Dequantization of 8-bit input. Expected values are the window means of the source codes
// worked out from the rule (code sum / ((2r - 1)^2 * 256) + 1/512) or the plain conversion
// (code + 0.5) / 256 of linear 8-bit samples.
#include "pidequant.h"

#include "picolor.h"
#include "prowpool.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

class Dequantize : public QuietReports {};

using Image = TestImage;

// Linear 8-bit gray, so that code c means (c + 0.5) / 256 in the float result.
ImgColorSpace gray8linear() {
    ImgColorSpace cs = PcopyColorSpace(ICSgray8);
    cs.gamma = 1;
    return cs;
}

// A uniform picture: every block grows until its rings leave the grid, and each changed pixel
// still gets (v + 0.5) / 256, so the result is exactly the plain conversion. Gamma 2.2 in and
// out (the gamma folds away exactly) and linear in, linear out.
TEST_F(Dequantize, UniformIsThePlainConversion) {
    const ImgColorSpace lin = gray8linear();
    ImgColorSpace float22 = PcopyColorSpace(ICSgrayFloat);
    float22.gamma = 2.2f;
    for (const auto& [src, dst] : {std::pair{&lin, &ICSgrayFloat}, {&ICSgray8, &float22}}) {
        Image in(160, 130, src);
        std::fill_n(in.b(0, 0), 160 * 130, 77);
        Image plain(160, 130, dst, false), out(160, 130, dst, false);
        ASSERT_EQ(PconvertImage(&plain.im, &in.im, 1.f), 1);
        ASSERT_EQ(PdequantizeImage2(&out.im, &in.im, 1.f, 0, 0), 1);
        EXPECT_EQ(out.get<float>(), plain.get<float>());
    }
    Image in(64, 64, &lin);
    std::fill_n(in.b(0, 0), 64 * 64, 200);
    Image out(64, 64, &ICSgrayFloat, false);
    ASSERT_EQ(PdequantizeImage2(&out.im, &in.im, 2.f, 0, 0), 1); // scale doubles
    EXPECT_EQ(*out.f(30, 30), 2 * 200.5f / 256);
}

// One step every 20 pixels, block 15, tolerance 1. Blocks holding one value (columns 45-59 and
// 60-74) pass their first ring and fail the second, so both get radius 15; around x = 60 the
// pixels are 29-pixel window means: columns 46..74 hold 14 twos and 15 threes. Blocks across a
// step (75-89) stay at radius 0 and keep their plain values.
TEST_F(Dequantize, RampWindowMeans) {
    const ImgColorSpace lin = gray8linear();
    const int W = 300, H = 150;
    Image in(W, H, &lin);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) *in.b(x, y) = (uint8_t)(x / 20);
    Image out(W, H, &ICSgrayFloat, false);
    ASSERT_EQ(PdequantizeImage2(&out.im, &in.im, 1.f, 1, 15), 1);
    // The window mean worked out from the codes, radius 15.
    auto mean = [&](int x) {
        double s = 0;
        for (int i = x - 14; i <= x + 14; i++) s += i / 20;
        return (float)(s / 29 / 256 + 1.0 / 512);
    };
    EXPECT_FLOAT_EQ(*out.f(60, 75), mean(60));
    EXPECT_FLOAT_EQ(mean(60), (float)((14 * 2 + 15 * 3) / 29.0 / 256 + 1.0 / 512));
    EXPECT_FLOAT_EQ(*out.f(58, 40), mean(58));
    EXPECT_EQ(*out.f(82, 75), 4.5f / 256); // radius 0
    // The first and last block rows never grow (their rings leave the grid).
    EXPECT_EQ(*out.f(60, 2), 3.5f / 256);
}

// No block within 2t steps: nothing changes. A checkerboard of 0 and 3 ranges over 3 steps in
// every block.
TEST_F(Dequantize, NoFlatBlockKeepsPlainValues) {
    const ImgColorSpace lin = gray8linear();
    Image in(100, 100, &lin);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) *in.b(x, y) = (uint8_t)((x + y) % 2 ? 3 : 0);
    Image out(100, 100, &ICSgrayFloat, false);
    ASSERT_EQ(PdequantizeImage2(&out.im, &in.im, 1.f, 1, 0), 1);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) ASSERT_EQ(*out.f(x, y), ((x + y) % 2 ? 3.5f : 0.5f) / 256);
}

// Every component gets its own pass: uniform red and a checkerboard in green and blue.
TEST_F(Dequantize, ComponentsSeparately) {
    ImgColorSpace rgb = PcopyColorSpace(ICSsRGB);
    rgb.gamma = 1;
    ImgColorSpace frgb = PcopyColorSpace(ICSlinear709);
    Image in(96, 96, &rgb);
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 96; x++) {
            uint8_t* p = in.b(x, y);
            p[0] = 10;
            p[1] = p[2] = (uint8_t)((x + y) % 2 ? 40 : 0);
        }
    Image out(96, 96, &frgb, false);
    ASSERT_EQ(PdequantizeImage2(&out.im, &in.im, 1.f, 0, 0), 1);
    EXPECT_EQ(out.f(48, 48)[0], 10.5f / 256);
    EXPECT_EQ(out.f(48, 48)[1], 0.5f / 256);
    EXPECT_EQ(out.f(49, 48)[2], 40.5f / 256);
}

// A window radius above 1448 makes (2r - 1)^2 * 256 overflow 32-bit signed arithmetic: a
// uniform 3000 x 3000 picture (block 46, centre radius 46 * 32 = 1472) must stay uniform.
TEST_F(Dequantize, HugeWindowsStayExact) {
    const ImgColorSpace lin = gray8linear();
    const int N = 3000;
    Image in(N, N, &lin);
    std::fill_n(in.b(0, 0), (size_t)N * N, 100);
    Image out(N, N, &ICSgrayFloat, false);
    ASSERT_EQ(PdequantizeImage2(&out.im, &in.im, 1.f, 0, 0), 1);
    for (const auto& [x, y] : {std::pair{1500, 1500}, {1480, 1530}, {10, 10}, {2999, 0}})
        EXPECT_EQ(*out.f(x, y), 100.5f / 256) << x << "," << y;
}

TEST_F(Dequantize, Refusals) {
    const ImgColorSpace lin = gray8linear();
    Image in8(40, 40, &lin), in16(40, 40, &ICSgray16);
    Image outF(40, 40, &ICSgrayFloat, false), out8(40, 40, &ICSgray8, false);
    Image wrongSize(30, 40, &ICSgrayFloat);
    struct Case {
        ImgStruct* dst;
        const ImgStruct* src;
        const char* message;
    } cases[] = {
        {&outF.im, &in16.im, "Input image not 8-bits/channel"},
        {&out8.im, &in8.im, "Output image not floating point"},
        {&wrongSize.im, &in8.im, "Mismatched image dimensions"},
    };
    for (const Case& c : cases) {
        PresetErrorState();
        PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
        EXPECT_EQ(PdequantizeImage2(c.dst, c.src, 1.f, 0, 0), 0) << c.message;
        EXPECT_EQ(lastMessage(ERparameter), c.message);
        EXPECT_EQ(PdequantizeImage(c.dst, c.src, 1.f), 0) << c.message;
        EXPECT_EQ(lastMessage(ERparameter), c.message);
    }
    EXPECT_EQ(PdequantizeImage2(&in8.im, &in8.im, 1.f, 0, 0), 0); // onto itself
    EXPECT_EQ(outF.im.csp, &ICSgrayFloat);                        // untouched after a refusal
}

// The blur fallback keeps a blurred value only within 3/1024 of the original: a staircase of
// one step every 40 pixels is smoothed across its steps (a blur changes a step by half of
// 1/256 there) while a jump of 100 steps keeps its plain values.
TEST_F(Dequantize, BlurFallback) {
    const ImgColorSpace lin = gray8linear();
    const int W = 400, H = 60;
    Image in(W, H, &lin);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) *in.b(x, y) = (uint8_t)(x < 300 ? x / 40 : 150);
    Image out(W, H, &ICSgrayFloat, false);
    ASSERT_EQ(PdequantizeImage(&out.im, &in.im, 1.f), 1);
    const float at80 = *out.f(80, 30), at79 = *out.f(79, 30); // either side of the step 1 -> 2
    EXPECT_GT(at79, 1.5f / 256);
    EXPECT_LT(at80, 2.5f / 256);
    EXPECT_LT(at79, at80);
    EXPECT_NEAR(*out.f(60, 30), 1.5f / 256, 1e-6); // flat stair interior
    EXPECT_EQ(*out.f(299, 30), 7.5f / 256);        // beside the jump: kept
    EXPECT_EQ(*out.f(300, 30), 150.5f / 256);
}

// 2^24 pixels or more take the fallback, with a warning.
TEST_F(Dequantize, LargeImagesFallBack) {
    const ImgColorSpace lin = gray8linear();
    const int W = 1 << 22, H = 4;
    Image in(W, H, &lin);
    Image out(W, H, &ICSgrayFloat, false);
    ASSERT_EQ(PdequantizeImage2(&out.im, &in.im, 1.f, 0, 0), 1);
    EXPECT_EQ(lastMessage(ERwarning), "Image too large for PdequantizeImage2");
    EXPECT_NEAR(*out.f(W / 2, 2), 0.5f / 256, 1e-7);
}

// Block extrema, block radii and window means go to the thread pool in pieces of rows: the same
// bytes as on one thread, on a picture of flat patches, ramps and noise in three components.
TEST_F(Dequantize, RowsOnThePoolMatchOneThread) {
    const int W = 640, H = 481;
    Image in(W, H, &ICSsRGB);
    std::mt19937 rng(5);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint8_t* p = in.b(x, y);
            p[0] = (uint8_t)(x / 23 + y / 31);
            p[1] = (uint8_t)(x < W / 2 ? 90 : 90 + rng() % 3);
            p[2] = (uint8_t)((x / 40 + y / 40) % 2 ? 200 : rng());
        }
    std::vector<float> out[2];
    for (int serial = 0; serial < 2; serial++) {
        PsetSerialForTesting(serial == 1);
        Image dst(W, H, &ICSlinear709, false);
        ASSERT_EQ(PdequantizeImage2(&dst.im, &in.im, 1.f, 2, 0), 1);
        out[serial] = dst.get<float>();
        PsetSerialForTesting(false);
    }
    EXPECT_TRUE(out[0] == out[1]);
    // A ramp along x of one step per 100 columns: every block row is alike, so every row far
    // from the top and bottom gets the same window means (and not the plain values), whichever
    // piece of rows it falls in.
    const ImgColorSpace lin = gray8linear();
    const int RW = 1000, RH = 600;
    Image ramp(RW, RH, &lin);
    for (int y = 0; y < RH; y++)
        for (int x = 0; x < RW; x++)
            *ramp.b(x, y) = (uint8_t)(x / 100);
    Image dst(RW, RH, &ICSgrayFloat, false);
    ASSERT_EQ(PdequantizeImage2(&dst.im, &ramp.im, 1.f, 1, 0), 1);
    const std::vector<float> v = dst.get<float>();
    const float* mid = &v[(size_t)RW * (RH / 2)];
    int changed = 0;
    for (int x = 0; x < RW; x++)
        changed += mid[x] != ((float)(x / 100) + 0.5f) / 256;
    EXPECT_GT(changed, RW / 4);
    for (int y = RH / 3; y < 2 * RH / 3; y++)
        ASSERT_TRUE(std::equal(mid, mid + RW, &v[(size_t)RW * y])) << "row " << y;
}

} // namespace
