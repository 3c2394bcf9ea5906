// Tests of the tone mapper's pixel encoders on hand-computed pixels.
//
// Expected values come from the formulas, worked out with a few lines of python3 run once:
// brightness round(256 ln(Y inScale)) through the encoders' own quantizations (float bit table,
// 16-bit shift counts and ln(0.5 + i/4096) rounded to float32, RGBE integer products with
// coefficients round(4096 lumCoef) = 1086, 2745, 265, LogL words (trunc(L 256 ln 2 + 0.5) >> 8)
// - offset); chroma bytes trunc(256 ((i + 0.5)/n)^(1/2.2)) of the encoders' indices, and for
// LogLuv codes x = 9u'/(6u' - 16v' + 12), y = 4v'/(...), rgb = stored XYZ-to-RGB matrix . XYZ,
// pulled to black-free gamut towards white, byte trunc(256 (lumCoef rgb)^(1/2.2)). libtiff's own
// LogLuv decoders serve as an independent check of the LogL brightness.
#include "tonemap.h"
#include "tmprivate.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct StateDeleter {
    void operator()(TmState* s) const { tmDestroy(s); }
};
using StatePtr = std::unique_ptr<TmState, StateDeleter>;
using Rgb = std::array<int, 3>;

// Standard display primaries, gamma 2.2, input in the given space and scale.
StatePtr state(int flags, TmPrimaries in, double scale) {
    StatePtr s(tmCreate(flags | TM_FLAG_QUIET, nullptr, 2.2));
    EXPECT_TRUE(s);
    EXPECT_EQ(tmSetSpace(s.get(), in, scale, nullptr), TM_OK);
    return s;
}

Rgb bytes(const uint8_t* p) {
    return {p[0], p[1], p[2]};
}

// Chroma of a neutral pixel: trunc(1024 lumCoef) = 271, 686, 66 through the 1024-entry gamma.
const Rgb neutral = {140, 213, 73};

TEST(TmMesopic, TableStaysInItsByte) {
    const uint8_t* m = tmMesopicTable();
    // trunc((e^(b/256) - 0.00562) 256 / 5.61438): 0 at -1326, 45 at -1, 5 at -544, and 256.06
    // at 442, which is full color 255 rather than a wrapped 0.
    EXPECT_EQ(m[-1326 - TM_MESOPIC_LOW], 0);
    EXPECT_EQ(m[-544 - TM_MESOPIC_LOW], 5);
    EXPECT_EQ(m[-1 - TM_MESOPIC_LOW], 45);
    EXPECT_EQ(m[442 - TM_MESOPIC_LOW], 255);
}

TEST(TmCvGrays, Brightness) {
    StatePtr s = state(0, stdPrimaries, 179);
    const float inf = std::numeric_limits<float>::infinity();
    const float in[] = {1.f, 0.f, -1.f, inf, -inf, std::nanf(""), 1e-20f};
    const int16_t want[] = {1328,        TM_BRT_NONE, TM_BRT_NONE, TM_BRT_NONE,
                            TM_BRT_NONE, TM_BRT_NONE, TM_BRT_NONE};
    int16_t b[7];
    ASSERT_EQ(tmCvGrays(s.get(), b, in, 7), TM_OK);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(b[i], want[i]) << in[i];
    EXPECT_EQ(tmCvGrays(s.get(), nullptr, in, 1), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmCvGrays(s.get(), b, in, -1), TM_ERR_ARGUMENT);
}

TEST(TmCvColors, WhiteBlackAndInvalid) {
    StatePtr s = state(0, stdPrimaries, 179);
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    const float in[] = {1, 1, 1, 0, 0, 0, -1, nan, inf};
    int16_t b[3];
    uint8_t c[9];
    ASSERT_EQ(tmCvColors(s.get(), b, c, in, 3), TM_OK);
    EXPECT_EQ(b[0], 1328);
    EXPECT_EQ(bytes(c), neutral); // white: each channel's share of the luminance, gamma-encoded
    EXPECT_EQ(b[1], TM_BRT_NONE);
    EXPECT_EQ(bytes(c + 3), neutral);
    EXPECT_EQ(b[2], TM_BRT_NONE);
    EXPECT_EQ(bytes(c + 6), neutral);
    // Without chroma only the brightness is written.
    int16_t b2[3];
    ASSERT_EQ(tmCvColors(s.get(), b2, nullptr, in, 3), TM_OK);
    EXPECT_EQ(b2[0], 1328);

    // XYZ input: (1, 1, 1) is the equal-energy white, display white of the standard primaries.
    StatePtr x = state(0, nullptr, 179);
    ASSERT_EQ(tmCvColors(x.get(), b, c, in, 1), TM_OK);
    EXPECT_EQ(b[0], 1328);
    EXPECT_EQ(bytes(c), neutral);
}

TEST(TmCvColors, MesopicAndLuminanceOnly) {
    StatePtr s = state(TM_FLAG_MESOPIC, stdPrimaries, 1);
    // Green 1e-5 cd/m2: scotopic gray S = 0.608e-5, v = lumCoef S / Y -> indices 246, 622, 60.
    // Green 1: m = (0.6701 - 0.00562) / 5.61438, rgb = m rgb + (1 - m) S -> 217, 670, 53.
    const float in[] = {0, 1e-5f, 0, 0, 1, 0};
    int16_t b[2];
    uint8_t c[6];
    ASSERT_EQ(tmCvColors(s.get(), b, c, in, 2), TM_OK);
    EXPECT_EQ(bytes(c), (Rgb{134, 204, 70}));
    EXPECT_EQ(bytes(c + 3), (Rgb{126, 211, 66}));

    StatePtr m = state(TM_FLAG_MONO, stdPrimaries, 1);
    const float color[] = {1, 0.5f, 0.25f};
    ASSERT_EQ(tmCvColors(m.get(), b, c, color, 1), TM_OK);
    EXPECT_EQ(bytes(c), neutral);
}

TEST(TmCvGray16, Brightness) {
    const struct {
        uint16_t v;
        double gamma, scale;
        int16_t b;
    } cases[] = {
        {32768, 1, 1, -177},                             // 256 ln 0.5
        {65535, 2.2, 179, 1328},  {65535, 0, 179, 1328}, // gamma <= 0 is 2.2
        {1, 1, 1, -2839},                                // 256 ln 2^-16
        {3000, 2.2, 179, -409},   {200, 1.8, 10, -2080}, {0, 2.2, 179, TM_BRT_NONE},
        {1, 100, 1, TM_BRT_NONE}, // far below the scale: clamped to its bottom, not wrapped
    };
    for (const auto& c : cases) {
        StatePtr s = state(0, stdPrimaries, c.scale);
        int16_t b;
        ASSERT_EQ(tmCvGray16(s.get(), &b, &c.v, 1, c.gamma), TM_OK);
        EXPECT_EQ(b, c.b) << c.v << " gamma " << c.gamma;
    }
}

TEST(TmCvRGB48, SameSpace) {
    StatePtr s = state(0, stdPrimaries, 179);
    const uint16_t white[] = {65535, 65535, 65535, 0, 0, 0};
    int16_t b[2];
    uint8_t c[6];
    ASSERT_EQ(tmCvRGB48(s.get(), b, c, white, 2, 1), TM_OK);
    EXPECT_EQ(b[0], 1328);
    EXPECT_EQ(bytes(c), neutral);
    EXPECT_EQ(b[1], TM_BRT_NONE);
    EXPECT_EQ(bytes(c + 3), neutral);

    // Green with a little blue, gamma 2.2: indices 0, 1023, 0 (full green share).
    const uint16_t green[] = {0, 40000, 1000};
    ASSERT_EQ(tmCvRGB48(s.get(), b, c, green, 1, 2.2), TM_OK);
    EXPECT_EQ(b[0], 947);
    EXPECT_EQ(bytes(c), (Rgb{8, 255, 8}));
}

TEST(TmCvRGB48, TinyLuminanceTakesTheLogarithm) {
    // Blue 16 under gamma 13: Y = 0.0647884 ((256.5/512)^13) = 8.1e-6, so trunc(Y 65536) = 0
    // has no shift count; 256 (ln Y - 11 * 13 ln 2 + ln 179) = -27047.6.
    StatePtr s = state(0, stdPrimaries, 179);
    const uint16_t blue[] = {0, 0, 16};
    int16_t b;
    uint8_t c[3];
    ASSERT_EQ(tmCvRGB48(s.get(), &b, c, blue, 1, 13), TM_OK);
    EXPECT_EQ(b, -27048);
    EXPECT_EQ(bytes(c), (Rgb{8, 8, 255}));
}

TEST(TmCvRGB48, OtherSpaceGoesThroughFloats) {
    // Linear 16-bit XYZ is v / 65536 per component handed to the float encoder.
    StatePtr s = state(0, nullptr, 179);
    const uint16_t in[] = {65535, 32768, 100, 0, 0, 0, 1000, 2000, 3000};
    std::vector<float> f;
    for (uint16_t v : in)
        f.push_back(v / 65536.f);
    int16_t b1[3], b2[3];
    uint8_t c1[9], c2[9];
    ASSERT_EQ(tmCvRGB48(s.get(), b1, c1, in, 3, 1), TM_OK);
    ASSERT_EQ(tmCvColors(s.get(), b2, c2, f.data(), 3), TM_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b1[i], b2[i]);
        EXPECT_EQ(bytes(c1 + 3 * i), bytes(c2 + 3 * i));
    }
}

TEST(TmCvRGB48, OtherSpaceLongRowMatchesTheFloatRow) {
    // A row long enough to be encoded in several pieces: every pixel, brightness and chroma,
    // equals the float encoder's result for v / 65536.
    StatePtr s = state(0, nullptr, 179);
    constexpr int n = 1500;
    std::vector<uint16_t> in(3 * n);
    for (int i = 0; i < 3 * n; ++i)
        in[i] = uint16_t((i * 7919u + 13u * (i / 3)) % 65536u);
    std::vector<float> f(in.begin(), in.end());
    for (float& v : f)
        v /= 65536.f;
    std::vector<int16_t> b1(n), b2(n);
    std::vector<uint8_t> c1(3 * n), c2(3 * n);
    ASSERT_EQ(tmCvRGB48(s.get(), b1.data(), c1.data(), in.data(), n, 1), TM_OK);
    ASSERT_EQ(tmCvColors(s.get(), b2.data(), c2.data(), f.data(), n), TM_OK);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(c1, c2);
    std::vector<int16_t> b3(n);
    ASSERT_EQ(tmCvRGB48(s.get(), b3.data(), nullptr, in.data(), n, 1), TM_OK);
    EXPECT_EQ(b3, b2);
}

TEST(TmCvL16, Brightness) {
    StatePtr s = state(0, nullptr, 1);
    const uint16_t w[] = {16384, 0x8000, 0xFFFF};
    int16_t b[3];
    ASSERT_EQ(tmCvL16(s.get(), b, w, 3), TM_OK);
    EXPECT_EQ(b[0], -1); // (2907266 >> 8) - 11357
    EXPECT_EQ(b[1], TM_BRT_NONE);
    EXPECT_EQ(b[2], TM_BRT_NONE);

    // Against libtiff's decoder: the word's log steps are floored, 0.8 to 1.8 units below
    // 256 ln Y.
    StatePtr t = state(0, nullptr, 179);
    for (int word = 1; word < 0x8000; word += 97) {
        const uint16_t v = uint16_t(word);
        int16_t got;
        ASSERT_EQ(tmCvL16(t.get(), &got, &v, 1), TM_OK);
        const double exact = 256 * std::log(LogL16toY(word) * 179);
        EXPECT_GT(got - exact, -1.9) << word;
        EXPECT_LT(got - exact, -0.7) << word;
    }
}

uint32_t luv32(unsigned L, unsigned u, unsigned v) {
    return L << 16 | u << 8 | v;
}

TEST(TmCvLuv32, BrightnessAndChroma) {
    StatePtr s = state(0, nullptr, 1);
    const uint32_t w[] = {luv32(16384, 86, 194), luv32(16384, 100, 180), luv32(17023, 30, 100),
                          0x8000u << 16 | 22210};
    int16_t b[4];
    uint8_t c[12];
    ASSERT_EQ(tmCvLuv32(s.get(), b, c, w, 4), TM_OK);
    EXPECT_EQ(b[0], -1);
    EXPECT_EQ(b[2], 442);
    EXPECT_EQ(b[3], TM_BRT_NONE);
    EXPECT_EQ(bytes(c), neutral);                 // the white code 22210
    EXPECT_EQ(bytes(c + 3), (Rgb{167, 188, 88})); // u' = 100.5/409.6, v' = 180.5/409.6
    EXPECT_EQ(bytes(c + 6), (Rgb{0, 230, 125}));  // out of gamut: red pulled to 0
    // A second row reuses the cached codes.
    uint8_t again[12];
    ASSERT_EQ(tmCvLuv32(s.get(), b, again, w, 4), TM_OK);
    EXPECT_EQ(std::vector<uint8_t>(c, c + 12), std::vector<uint8_t>(again, again + 12));

    for (int word = 1; word < 0x8000; word += 101) {
        const uint32_t v = luv32(unsigned(word), 86, 194);
        int16_t got;
        ASSERT_EQ(tmCvLuv32(s.get(), &got, nullptr, &v, 1), TM_OK);
        float xyz[3];
        LogLuv32toXYZ(v, xyz);
        const double exact = 256 * std::log(double(xyz[1]));
        EXPECT_GT(got - exact, -1.9) << word;
        EXPECT_LT(got - exact, -0.7) << word;
    }
}

TEST(TmCvLuv32, LuminanceOnlyWritesTheWhiteCode) {
    StatePtr s = state(TM_FLAG_MONO, nullptr, 1);
    const uint32_t w[] = {luv32(16384, 100, 180), luv32(20000, 30, 100), luv32(1000, 86, 194)};
    int16_t b[3];
    uint8_t c[9];
    ASSERT_EQ(tmCvLuv32(s.get(), b, c, w, 3), TM_OK);
    // Luminance-only XYZ: coefficients (0, 1, 0), so the white code gives (0, 255, 0).
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bytes(c + 3 * i), (Rgb{0, 255, 0})) << i;
}

TEST(TmCvLuv32, Mesopic) {
    StatePtr s = state(TM_FLAG_MESOPIC, nullptr, 1);
    const uint32_t w[] = {luv32(16384, 86, 194), 0x8000u << 16 | 22210, luv32(17023, 100, 180),
                          luv32(100, 100, 180)};
    int16_t b[4];
    uint8_t c[12];
    ASSERT_EQ(tmCvLuv32(s.get(), b, c, w, 4), TM_OK);
    // b = -1: weight (45 + 0.5)/256, a = -0.00809, b + 256 ln(1 + a) = -3.08; white stays white.
    EXPECT_EQ(b[0], -3);
    EXPECT_EQ(bytes(c), neutral);
    // No luminance stays none (a shift would wrap it to a bright value).
    EXPECT_EQ(b[1], TM_BRT_NONE);
    EXPECT_EQ(bytes(c + 3), neutral);
    // b = 442 is fully photopic (weight 255.5/256): code and brightness unchanged.
    EXPECT_EQ(b[2], 442);
    EXPECT_EQ(bytes(c + 6), (Rgb{167, 188, 88}));
    // Deep scotopic (b far below -1326): gray chroma of the white code.
    EXPECT_EQ(bytes(c + 9), neutral);
}

TEST(TmCvLuv24, BrightnessAndChroma) {
    StatePtr s = state(0, nullptr, 1);
    const int white = uv_encode(0.210526316, 0.473684211, SGILOGENCODE_NODITHER); // 12266
    const uint32_t w[] = {512u << 14 | unsigned(white), 512u << 14 | 16383, 700u << 14 | 5000};
    int16_t b[3];
    uint8_t c[9];
    ASSERT_EQ(tmCvLuv24(s.get(), b, c, w, 3), TM_OK);
    EXPECT_EQ(b[0], -710); // (90852 >> 6) - 2129
    // uv_decode of 12266 gives (0.210266, 0.473690): rgb (0.99666, 1.00129, 1.00031).
    EXPECT_EQ(bytes(c), (Rgb{139, 213, 73}));
    EXPECT_EQ(bytes(c + 3), neutral);            // a code the codec rejects counts as white
    EXPECT_EQ(bytes(c + 6), (Rgb{214, 0, 153})); // (0.283540, 0.295190): green clipped to 0

    StatePtr m = state(TM_FLAG_MONO | TM_FLAG_MESOPIC, nullptr, 1);
    ASSERT_EQ(tmCvLuv24(m.get(), b, c, w, 3), TM_OK);
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(bytes(c + 3 * i), bytes(c)) << i;

    for (unsigned L = 1; L < 1024; L += 7) {
        const uint32_t v = L << 14 | unsigned(white);
        int16_t got;
        ASSERT_EQ(tmCvLuv24(s.get(), &got, nullptr, &v, 1), TM_OK);
        float xyz[3];
        LogLuv24toXYZ(v, xyz);
        const double exact = 256 * std::log(double(xyz[1]));
        EXPECT_GT(got - exact, -2.1) << L;
        EXPECT_LT(got - exact, -0.9) << L;
    }
}

TEST(TmCvLuv, RequireXyzInput) {
    const uint32_t w = luv32(16384, 86, 194);
    int16_t b;
    EXPECT_EXIT(
        {
            StatePtr s = state(0, stdPrimaries, 1);
            tmCvLuv32(s.get(), &b, nullptr, &w, 1);
        },
        testing::ExitedWithCode(1), "Improper input color space in luv32NewSpace!");
    EXPECT_EXIT(
        {
            StatePtr s = state(0, stdPrimaries, 1);
            tmCvLuv24(s.get(), &b, nullptr, &w, 1);
        },
        testing::ExitedWithCode(1), "Improper input color space in luv24NewSpace!");
}

RgbePixel px(int r, int g, int b, int e) {
    return RgbePixel{uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(e)};
}

TEST(TmCvColrs, BrightnessAndChroma) {
    StatePtr s = state(0, stdPrimaries, 179);
    const RgbePixel p[] = {px(128, 128, 128, 130), px(0, 0, 0, 0), px(0, 255, 0, 130)};
    int16_t b[3];
    uint8_t c[9];
    ASSERT_EQ(tmCvColrs(s.get(), b, c, p, 3), TM_OK);
    // round(2 * 256 ln 2) + round(256 ln 179) + round(256 ln(128.5/256)) = 355 + 1328 - 176.
    EXPECT_EQ(b[0], 1507);
    EXPECT_EQ(bytes(c), neutral); // indices 1086, 2745, 265 of the 4096-entry gamma
    EXPECT_LT(b[1], TM_BRT_MIN);  // -22713 + 1328 - 1597
    EXPECT_EQ(b[1], -22982);
    // Pure green 255: bi = 2745 * 255 >> 12 = 170, green index 2745 * 255 / 170 = 4117 -> 255
    // (the 32-bit product (2745 << 12) * 255 would be negative).
    EXPECT_EQ(b[2], 1579);
    EXPECT_EQ(bytes(c + 6), (Rgb{4, 255, 4}));

    StatePtr m = state(TM_FLAG_MONO, stdPrimaries, 179);
    const RgbePixel color = px(200, 50, 20, 130);
    ASSERT_EQ(tmCvColrs(m.get(), b, c, &color, 1), TM_OK);
    EXPECT_EQ(bytes(c), neutral);
}

TEST(TmCvColrs, Mesopic) {
    StatePtr s = state(TM_FLAG_MESOPIC, stdPrimaries, 179);
    // (200, 50, 20): bi = 359750 >> 12 = 87, scotopic S = 12680 >> 8 = 49.
    const RgbePixel p[] = {px(200, 50, 20, 113), px(200, 50, 20, 119)};
    int16_t b[2];
    uint8_t c[6];
    ASSERT_EQ(tmCvColrs(s.get(), b, c, p, 2), TM_OK);
    EXPECT_EQ(b[0], -1609); // gray (49, 49, 49): indices 611, 1546, 149
    EXPECT_EQ(bytes(c), (Rgb{107, 164, 56}));
    EXPECT_EQ(b[1], -544); // weight 5: cmon (51, 49, 48), indices 636, 1546, 146
    EXPECT_EQ(bytes(c + 3), (Rgb{109, 164, 56}));
}

TEST(TmCvColrs, XyzThroughTheIntegerMatrix) {
    StatePtr s = state(0, nullptr, 179);
    // round(65536 M) of the stored XYZ-to-RGB matrix; (100, 180, 60) -> cmon (22, 256, 32),
    // bi 179: brightness 532 + 1328 - 91, indices 133, 3925, 47.
    const RgbePixel p = px(100, 180, 60, 131);
    int16_t b;
    uint8_t c[3];
    ASSERT_EQ(tmCvColrs(s.get(), &b, c, &p, 1), TM_OK);
    EXPECT_EQ(b, 1769);
    EXPECT_EQ(bytes(c), (Rgb{53, 251, 33}));
}

TEST(TmCvColrs, NegativeScotopicGrayIndexesNoLowerThanZero) {
    // Pure X at exponent 120 with mesopic vision: cmon (654, -260, 19), bi 1579 >> 12 = 0 -> 1,
    // brightness -1420 + 1328 - 1597 = -1689, deep scotopic, and its gray
    // S = (16 * 654 - 156 * 260 + 84 * 19) >> 8 = -112 is negative: chroma is gamma[0] = 4.
    StatePtr s = state(TM_FLAG_MESOPIC, nullptr, 179);
    const RgbePixel p = px(255, 0, 0, 120);
    int16_t b;
    uint8_t c[3];
    ASSERT_EQ(tmCvColrs(s.get(), &b, c, &p, 1), TM_OK);
    EXPECT_EQ(b, -1689);
    EXPECT_EQ(bytes(c), (Rgb{4, 4, 4}));
}

TEST(TmEncoders, ArgumentErrors) {
    StatePtr s = state(0, nullptr, 1);
    int16_t b[1];
    uint8_t c[3];
    const uint16_t w16[1] = {0};
    const uint32_t w32[1] = {0};
    const float f[3] = {0, 0, 0};
    const RgbePixel p[1] = {};
    EXPECT_EQ(tmCvColors(nullptr, b, c, f, 1), TM_ERR_STATE);
    EXPECT_EQ(tmCvColors(s.get(), b, c, nullptr, 1), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmCvGray16(s.get(), nullptr, w16, 1, 1), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmCvRGB48(s.get(), b, c, w16, -1, 1), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmCvL16(s.get(), b, nullptr, 1), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmCvLuv24(s.get(), nullptr, c, w32, 1), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmCvLuv32(s.get(), b, c, w32, -2), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmCvColrs(s.get(), b, c, nullptr, 1), TM_ERR_ARGUMENT);
    EXPECT_STREQ(s->errFunc, "tmCvColrs");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmCvColrs(nullptr, b, c, p, 1), TM_ERR_STATE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmCvColrs: invalid tone mapping!\n");
}

} // namespace
