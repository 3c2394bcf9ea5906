// Color-space conversion: building conversions, the decoders and encoders, pixel runs, images,
// single colors and the conversion cache.
//
// Expected values are worked out from the conversion formulas by hand or with a few lines of
// python3 that emulate float32 by rounding through struct.pack('f'); each case says how.
// White adaptation goes through cone matrices given to four decimals, which are inverses of each
// other only to about 1e-4: results that pass through an adaptation are compared within 3e-4.
#include "picolor.h"
#include "prowpool.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
constexpr float third = 1.f / 3.f;

// Forget earlier reports; keep the messages of new ones, print nothing.
void resetReports() {
    PresetErrorState();
    PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
}

class ColorConv : public ::testing::Test {
  protected:
    void SetUp() override { resetReports(); }
    void TearDown() override { PresetErrorState(); }
};

// Descriptors of the tests (not permanent unless said).
ImgColorSpace makeCs(ImgDataType dt, ImgPixelFormat fmt, float gamma, float logorig,
                     const ImgColorSpace& primsFrom) {
    ImgColorSpace cs = PcopyColorSpace(primsFrom);
    cs.dtype = dt;
    cs.format = fmt;
    cs.gamma = gamma;
    cs.logorig = logorig;
    return cs;
}

// Convert the samples of `in` (whole pixels of src) with a fresh conversion.
template <class D, class S>
std::vector<D> convert(const ImgColorSpace& dst, const ImgColorSpace& src, const std::vector<S>& in,
                       float scale = 1.f, int wb = 1) {
    ImgColorConv conv;
    EXPECT_EQ(PinitColorConv(&conv, &dst, &src, scale, wb), 1) << lastMessage(ERparameter);
    const int n = (int)(in.size() * sizeof(S)) / conv.srcPixelSize;
    std::vector<D> out((size_t)n * conv.dstPixelSize / sizeof(D));
    EXPECT_EQ(PconvertPixels(out.data(), in.data(), n, &conv), 1);
    return out;
}

std::string formatTextOf(const ImgColorSpace* cs) {
    return std::string(ImgDataTypeName[cs->dtype]) + " " + ImgPixelFormatName[cs->format];
}

// ---------------------------------------------------------------- building

TEST_F(ColorConv, TagsAndFieldsOfAConversion) {
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, &ICSlinear709, &ICSsRGB, 1.f, 1), 1);
    EXPECT_EQ(conv.tag, 0x51F8571Eu);
    EXPECT_EQ(conv.srcPixelSize, 3);
    EXPECT_EQ(conv.dstPixelSize, 12);
    // Same primaries and white: no matrix; 2.2 folds into the source, the destination is linear.
    EXPECT_EQ(conv.useMatrix, 0);
    EXPECT_EQ(conv.srcGamma, 2.2f);
    EXPECT_EQ(conv.dstInvGamma, 1.f);
    EXPECT_EQ(conv.offset, 0.f);
    // Code 0 is the centre of its interval: (0.5/256)^2.2 = 1.0954838e-06, code 255
    // (255.5/256)^2.2.
    EXPECT_NEAR(conv.srcTable[0] / 1.0954838e-06f, 1.f, 1e-6);
    EXPECT_NEAR(conv.srcTable[255], std::pow(255.5 / 256, (double)2.2f), 1e-7);

    // A failed build leaves the construction tag.
    ImgColorSpace bad = ICSsRGB;
    bad.format = IPFcmyk;
    EXPECT_EQ(PinitColorConv(&conv, &ICSlinear709, &bad, 1.f, 1), 0);
    EXPECT_EQ(conv.tag, 0xAE07A8E1u);
    EXPECT_EQ(PconvertPixels(&conv, &conv, 1, &conv), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Invalid color conversion");
}

TEST_F(ColorConv, RefusedScalesAndGammas) {
    const ImgColorSpace gamma0 = makeCs(IDTubyte, IPFrgb, 0.f, 0.f, ICSsRGB);
    const ImgColorSpace gammaNeg = makeCs(IDTfloat, IPFrgb, -1.f, 0.f, ICSsRGB);
    const ImgColorSpace gammaNaN = makeCs(IDTfloat, IPFgray, kNaN, 0.f, ICSgrayFloat);
    struct Case {
        const ImgColorSpace* dst;
        const ImgColorSpace* src;
        float scale;
        const char* msg; // null: accepted
    } cases[] = {
        {&ICSsRGB, &ICSlinear709, -1.f, "Illegal scale factor (-1.000000e+00)"},
        {&ICSgray16, &ICSgrayFloat, -0.5f, "Illegal scale factor (-5.000000e-01)"},
        {&ICSlog709, &ICSlinear709, 0.f, "Illegal scale factor (0.000000e+00)"},
        {&ICSlogL16, &ICSgrayFloat, -2.f, "Illegal scale factor (-2.000000e+00)"},
        {&ICSlinear709, &ICSsRGB, -2.f, nullptr},
        {&ICSnormal, &ICSvector, -1.f, nullptr},
        {&ICSsRGB, &ICSlinear709, 0.f, nullptr},
        {&ICSlinear709, &gamma0, 1.f, "Illegal gamma"},
        {&gammaNeg, &ICSlinear709, 1.f, "Illegal gamma"},
        {&ICSgrayFloat, &gammaNaN, 1.f, "Illegal gamma"},
    };
    for (const Case& c : cases) {
        resetReports();
        ImgColorConv conv;
        EXPECT_EQ(PinitColorConv(&conv, c.dst, c.src, c.scale, 1), c.msg ? 0 : 1) << c.msg;
        EXPECT_EQ(lastMessage(ERparameter), c.msg ? c.msg : "");
        ImgColorConv* made = PcreateColorConv(c.dst, c.src, c.scale, 1);
        EXPECT_EQ(made != nullptr, c.msg == nullptr);
        std::free(made);
    }
    EXPECT_EQ(PcreateColorConv(nullptr, &ICSsRGB, 1.f, 1), nullptr);
    ImgColorConv* conv = PcreateColorConv(&ICSxyz, &ICSlinear709, 1.f, 1);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->tag, ICCtagValid);
    std::free(conv);
}

TEST_F(ColorConv, UnsupportedPairs) {
    const ImgColorSpace rgba = makeCs(IDTfloat, IPFrgba, 1.f, 0.f, ICSlinear709);
    const ImgColorSpace uv = makeCs(IDTfloat, IPFuv, 1.f, 0.f, ICSdepth);
    const ImgColorSpace cmy = makeCs(IDTubyte, IPFcmy, 2.2f, 0.f, ICSsRGB);
    const ImgColorSpace intRGB = makeCs(IDTint, IPFrgb, 1.f, 0.f, ICSsRGB);
    ImgColorSpace badFormat = ICSlinear709, negFormat = ICSlinear709, badType = ICSlinear709;
    badFormat.format = (ImgPixelFormat)42;
    negFormat.format = (ImgPixelFormat)-1;
    badType.dtype = (ImgDataType)9;
    const std::pair<const ImgColorSpace*, const ImgColorSpace*> pairs[] = {
        {&ICSlinear709, &rgba},
        {&rgba, &ICSlinear709},
        {&rgba, &rgba},
        {&ICSlinear709, &uv},
        {&ICSsRGB, &cmy},
        {&cmy, &ICSsRGB},
        {&ICSlinear709, &intRGB},
        {&intRGB, &ICSlinear709},
        {&ICSnormal, &ICSlinear709},
        {&ICSlinear709, &ICSvector},
        {&ICSlinear709, &badFormat},
        {&badFormat, &ICSlinear709},
        {&negFormat, &ICSlinear709},
        {&ICSlinear709, &negFormat},
        {&ICSlinear709, &badType},
        {&badType, &ICSlinear709},
    };
    for (const auto& [dst, src] : pairs) {
        resetReports();
        ImgColorConv conv;
        EXPECT_EQ(PinitColorConv(&conv, dst, src, 1.f, 1), 0);
        EXPECT_EQ(lastMessage(ERparameter), "Unsupported color space conversion");
    }
    // The message texts of a conversion name unknown types without reading past the tables.
    ImgStruct src = described(2, 2, &ICSlinear709), dst = described(2, 2, &badType);
    ASSERT_EQ(PnewImage(&src, 0), 1);
    EXPECT_EQ(PconvertImage(&dst, &src, 1.f), 0);
    ImgColor c = PconvertColor(PcolorRGB(10, 20, 30), &badFormat);
    EXPECT_EQ(c.csp, nullptr);
    PfreeImage(&src);
}

TEST_F(ColorConv, RgbaCopiesButDoesNotConvert) {
    const ImgColorSpace rgbaA = makeCs(IDTfloat, IPFrgba, 1.f, 0.f, ICSlinear709);
    const ImgColorSpace rgbaB = rgbaA; // equal content, another object
    ImgStruct src = described(3, 2, &rgbaA);
    ASSERT_EQ(PnewImage(&src, 0), 1);
    for (int i = 0; i < 3 * 2 * 4; i++)
        reinterpret_cast<float*>(src.img)[i] = 0.25f * i;
    ImgStruct dst = described(0, 0, &rgbaB);
    ASSERT_EQ(PconvertImage(&dst, &src, 1.f), 1);
    EXPECT_EQ(std::memcmp(dst.img, src.img, 3 * 2 * 16), 0);
    PfreeImage(&dst);

    ImgStruct rgb = described(0, 0, &ICSlinear709);
    EXPECT_EQ(PconvertImage(&rgb, &src, 1.f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Unsupported color space conversion");
    EXPECT_EQ(rgb.img, nullptr); // released after the failure
    PfreeImage(&src);
}

TEST_F(ColorConv, BadPrimariesFallBackToStandard) {
    // Red, green and blue on one point: degenerate. The standard primaries' stored RGB-to-XYZ
    // matrix is used instead, without adaptation.
    ImgColorSpace flat = ICSlinear709;
    for (int i = 0; i < 3; i++)
        flat.prims[i][0] = 0.3f, flat.prims[i][1] = 0.3f;
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, &ICSxyz, &flat, 1.f, 1), 1);
    EXPECT_EQ(lastMessage(ERwarning), "Bad color conversion from source");
    const float stdRgbToXyz[3][3] = {{0.5141446f, 0.3238845f, 0.1619709f},
                                     {0.2651058f, 0.6701058f, 0.0647884f},
                                     {0.0241005f, 0.1228527f, 0.8530467f}};
    EXPECT_EQ(conv.useMatrix, 1);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(conv.matrix[i][j], stdRgbToXyz[i][j], 1e-7);

    resetReports();
    ImgColorSpace noWhite = ICSlinear709;
    noWhite.prims[3][0] = kNaN;
    ASSERT_EQ(PinitColorConv(&conv, &noWhite, &ICSxyz, 1.f, 1), 1);
    EXPECT_EQ(lastMessage(ERwarning), "Bad color conversion to destination");
    const float stdXyzToRgb[3][3] = {{2.5653129f, -1.1668496f, -0.3984632f},
                                     {-1.0221082f, 1.9782866f, 0.0438216f},
                                     {0.0747244f, -0.2519396f, 1.1772152f}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(conv.matrix[i][j], stdXyzToRgb[i][j], 1e-6);
}

// ---------------------------------------------------------------- decoders and encoders

TEST_F(ColorConv, ByteEncoderTableAndLowPath) {
    // Linear float with 709 primaries into 8-bit gamma 2.2: no matrix, dstInvGamma 1/2.2.
    // python3: table j -> int(((j+0.5)/1024)**(1/2.2)*256), below 0.012 int(v**(1/2.2)*256):
    // 0.03 -> j 30 -> 51; 0.5 -> j 512 -> 186; 0.2 -> j 204 -> 123; 0.9999 -> j 1023 -> 255;
    // 0.011 -> 32.94 -> 32 without the table.
    const std::vector<float> in = {0.03f, 0.5f, 0.011f, 0.2f,  0.9999f, 1.f,    7.f,  0.f,
                                   -1.f,  kNaN, kInf,   -kInf, 1e-30f,  0.012f, 0.5f, 0.5f};
    const std::vector<uint8_t> want = {51, 186, 32,  123, 255, 255, 255, 0,
                                       0,  0,   255, 0,   0,   34,  186, 186};
    // 0.012 itself takes the table: j 12 -> int((12.5/1024)**(1/2.2)*256) = 34.
    const ImgColorSpace lin = ICSlinear709;
    std::vector<float> px(in);
    px.resize(18, 0.5f);
    std::vector<uint8_t> out = convert<uint8_t>(ICSsRGB, lin, px);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(out[i], want[i]) << "sample " << in[i];

    // Gamma 1 bytes: 0.011 gives int(0.011*256) = 2 without the table; 0.9999 table entry 1023 is
    // int(1023.5/4) = 255; 0.5 gives entry 512 = 128.
    const ImgColorSpace byteLin = makeCs(IDTubyte, IPFrgb, 1.f, 0.f, ICSsRGB);
    out = convert<uint8_t>(byteLin, lin, std::vector<float>{0.011f, 0.9999f, 0.5f});
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 255, 128}));
}

TEST_F(ColorConv, ByteDecoderCentresAndScaleFolding) {
    // sRGB into itself with scale 2: 2.2 * (1/2.2) rounds to exactly 1 in float, so both gammas
    // fold away and the stored values are scaled by 2^(1/2.2) = 1.3703510. Sample 26:
    // 26.5/256 * 1.370351 = 0.1418527 -> table entry int(0.1418527*1024) = 145 -> int(145.5/4)
    // = 36. (Decoding, scaling and encoding one by one would give 35.) Sample 200: 1.073 -> 255.
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, &ICSsRGB, &ICSsRGB, 2.f, 1), 1);
    EXPECT_EQ(conv.srcGamma, 1.f);
    EXPECT_EQ(conv.dstInvGamma, 1.f);
    EXPECT_NEAR(conv.matrix[0][0], 1.3703510f, 1e-6);
    const uint8_t in[6] = {26, 26, 26, 200, 0, 255};
    uint8_t out[6];
    ASSERT_EQ(PconvertPixels(out, in, 2, &conv), 1);
    EXPECT_EQ(out[0], 36);
    EXPECT_EQ(out[3], 255);
    // Sample 0 -> 0.5/256*1.370351 = 0.002676 < 0.012: int(0.002676*256) = 0.
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 255);

    // Scale 1 between identical descriptors is a byte copy.
    std::vector<uint8_t> bytes(3 * 256);
    for (int i = 0; i < 3 * 256; i++)
        bytes[i] = (uint8_t)(i / 3);
    ImgStruct src = described(256, 1, &ICSsRGB);
    src.img = bytes.data();
    src.rowsize = 3 * 256;
    ImgStruct dst = described(0, 0, &ICSsRGB);
    ASSERT_EQ(PconvertImage(&dst, &src, 1.f), 1);
    EXPECT_EQ(std::memcmp(dst.img, bytes.data(), bytes.size()), 0);
    PfreeImage(&dst);
}

TEST_F(ColorConv, NegativeScaleIntoFloatKeepsTheSign) {
    // Code 128 decodes to (128.5/256)^2.2 = 0.21951234; times -2.
    std::vector<float> out =
        convert<float>(ICSlinear709, ICSsRGB, std::vector<uint8_t>{128, 0, 255}, -2.f);
    EXPECT_NEAR(out[0], -0.43902469f, 1e-6);
    // A log source keeps decoding logarithmically under a negative scale: stored 0 is 1 and
    // stored 10 is 10^(10 * 0.1) = 10, so -1 and -10.
    out = convert<float>(ICSlinear709, ICSlog709, std::vector<float>{0.f, 10.f, 0.f}, -1.f);
    EXPECT_NEAR(out[0], -1.f, 1e-6);
    EXPECT_NEAR(out[1], -10.f, 1e-5);
    // Scale 0 from a log source gives 0, not a power of the stored value.
    out = convert<float>(ICSlinear709, ICSlog709, std::vector<float>{3.f, 3.f, 3.f}, 0.f);
    EXPECT_EQ(out[0], 0.f);
}

TEST_F(ColorConv, ShortEncoderTruncatesAndClamps) {
    // Gamma 1: int(v * 65536). 0.49999 -> 32767.34 -> 32767; 0.99999994 -> 65535.996 -> 65535.
    const std::vector<float> in = {0.5f, 0.49999f, 0.99999994f, 1.f, 2.f, -0.5f, kNaN, kInf, 0.f};
    std::vector<uint16_t> out = convert<uint16_t>(ICSgray16, ICSgrayFloat, in);
    EXPECT_EQ(out, (std::vector<uint16_t>{32768, 32767, 65535, 65535, 65535, 0, 0, 65535, 0}));

    // Gamma 2.2: 0.99999994^(1/2.2) = 1 - 2.7e-8 rounds to 1 in float, * 65536 = 65536, which
    // clamps to 65535 instead of wrapping to 0. 0.5^(1/2.2) * 65536 = 47824.24 -> 47824.
    const ImgColorSpace gray16g = makeCs(IDTushort, IPFgray, 2.2f, 0.f, ICSgray16);
    out = convert<uint16_t>(gray16g, ICSgrayFloat, std::vector<float>{0.99999994f, 0.5f, kNaN});
    EXPECT_EQ(out[0], 65535);
    EXPECT_EQ(out[1], 47824);
    EXPECT_EQ(out[2], 0);
}

TEST_F(ColorConv, LogEncodersAndDecoders) {
    // LogL16: 1 cd/m2 is 64 - 1/512 octaves above the origin, times 256 steps: 16383.5 -> 16383.
    // At or below the origin (and NaN): 0; far above: 65535.
    const float orig = ICSlogL16.logorig;
    std::vector<uint16_t> out = convert<uint16_t>(
        ICSlogL16, ICSgrayFloat, std::vector<float>{1.f, orig, orig / 2, -1.f, kNaN, 1e30f, kInf});
    EXPECT_EQ(out, (std::vector<uint16_t>{16383, 0, 0, 0, 0, 65535, 65535}));
    // Back: code 16383 decodes to orig * exp(16383.5 * 77.063683 * ln10 / 65536) = 1 (within
    // float rounding of the exponent).
    std::vector<float> back = convert<float>(ICSgrayFloat, ICSlogL16, std::vector<uint16_t>{16383});
    EXPECT_NEAR(back[0], 1.f, 1e-4);

    // Float log: log10(v / 1) / 0.1; a non-positive value gives -30 / 0.1 = -300.
    std::vector<float> lg = convert<float>(ICSlog709, ICSlinear709,
                                           std::vector<float>{10.f, 1.f, -1.f, 0.f, 0.01f, 0.5f});
    EXPECT_NEAR(lg[0], 10.f, 1e-5);
    EXPECT_EQ(lg[1], 0.f);
    EXPECT_EQ(lg[2], -300.f);
    EXPECT_EQ(lg[3], -300.f);
    EXPECT_NEAR(lg[4], -20.f, 1e-4);

    // 8-bit log, 0.05 decades per unit of the normalised sample (gamma 0.05), origin 1:
    // v = 10 is log10(10) / 0.05 * 256 = 5120 -> 255; v = 1.01: 0.0043214 * 20 * 256 = 22.12 -> 22.
    const ImgColorSpace byteLog = makeCs(IDTubyte, IPFgray, 0.05f, 1.f, ICSgray8);
    std::vector<uint8_t> b =
        convert<uint8_t>(byteLog, ICSgrayFloat, std::vector<float>{10.f, 1.01f, 1.f, 0.5f, kNaN});
    EXPECT_EQ(b, (std::vector<uint8_t>{255, 22, 0, 0, 0}));
    // Its decoder: code 22 is 1 * exp(22.5 * 0.05 * ln10 / 256) = 1.0101701.
    back = convert<float>(ICSgrayFloat, byteLog, std::vector<uint8_t>{22});
    EXPECT_NEAR(back[0], 1.0101701f, 1e-6);
}

TEST_F(ColorConv, LogToLogShortcut) {
    // Origins 1 and 10, both 0.1 decades per unit: out = in + log10(1 / 10) / 0.1 = in - 10,
    // without log or exp, so exactly the float sum.
    const ImgColorSpace log10orig = makeCs(IDTfloat, IPFrgb, 0.1f, 10.f, ICSlog709);
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, &log10orig, &ICSlog709, 1.f, 1), 1);
    EXPECT_EQ(conv.srcLogorig, 0.f);
    EXPECT_EQ(conv.dstLogorig, 0.f);
    EXPECT_EQ(conv.useMatrix, 0);
    EXPECT_FLOAT_EQ(conv.offset, -10.f);
    const float in[3] = {3.7f, -2.25f, 0.f};
    float out[3];
    ASSERT_EQ(PconvertPixels(out, in, 1, &conv), 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(out[i], in[i] + conv.offset);

    // Gamma 0.1 to 0.2 at the same origin: out = 0.5 * in; scale 100 adds log10(100) / 0.2 = 10.
    const ImgColorSpace log02 = makeCs(IDTfloat, IPFrgb, 0.2f, 1.f, ICSlog709);
    ASSERT_EQ(PinitColorConv(&conv, &log02, &ICSlog709, 100.f, 1), 1);
    EXPECT_EQ(conv.useMatrix, 1);
    EXPECT_FLOAT_EQ(conv.offset, 10.f);
    ASSERT_EQ(PconvertPixels(out, in, 1, &conv), 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(out[i], 0.5f * in[i] + conv.offset);
}

TEST_F(ColorConv, OneComponentFormatsUseY) {
    // XYZ to gray keeps Y; gray to XYZ repeats the value.
    std::vector<float> out =
        convert<float>(ICSgrayFloat, ICSxyz, std::vector<float>{0.1f, 0.7f, 0.3f, 5.f, -1.f, 2.f});
    EXPECT_EQ(out, (std::vector<float>{0.7f, -1.f}));
    out = convert<float>(ICSxyz, ICSgrayFloat, std::vector<float>{0.25f});
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0.25f, 0.25f}));
    // Depth and alpha are one-component too.
    out = convert<float>(ICSdepth, ICSalphaFloat, std::vector<float>{0.5f, 2.f});
    EXPECT_EQ(out, (std::vector<float>{0.5f, 2.f}));
}

TEST_F(ColorConv, DirectionCodes) {
    // A unit vector survives the 32-bit code within its quantisation (1/11585 per step).
    std::vector<int32_t> codes =
        convert<int32_t>(ICSnormal, ICSvector,
                         std::vector<float>{0.6f, 0.f, 0.8f, 0.f, 0.f, 0.f, kNaN, 0.f, 1.f, 0.f,
                                            kInf, 0.f, 0.f, 0.f, -2.f});
    ASSERT_EQ(codes.size(), 5u);
    EXPECT_NE(codes[0], 0);
    EXPECT_EQ(codes[1], 0); // the null vector
    EXPECT_EQ(codes[2], 0); // not finite: no code
    EXPECT_EQ(codes[3], 0);
    std::vector<float> v = convert<float>(ICSvector, ICSnormal, codes);
    EXPECT_NEAR(v[0], 0.6f, 2e-4);
    EXPECT_NEAR(v[1], 0.f, 2e-4);
    EXPECT_NEAR(v[2], 0.8f, 2e-4);
    EXPECT_EQ(v[3], 0.f);
    EXPECT_EQ(v[4], 0.f);
    EXPECT_EQ(v[5], 0.f);
    // (0, 0, -2) is normalised before coding.
    EXPECT_NEAR(v[12], 0.f, 2e-4);
    EXPECT_NEAR(v[14], -1.f, 2e-4);
}

// ---------------------------------------------------------------- color transforms

TEST_F(ColorConv, EqualEnergyTestOfXyz) {
    // Within 2e-4 of 1/3 in both coordinates (0.3335 is 1.7e-4 off): no matrix at all.
    ImgColorSpace nearEE = ICSxyz;
    nearEE.permanent = 0;
    nearEE.prims[3][0] = 0.3335f;
    nearEE.prims[3][1] = 0.3332f;
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, &ICSxyz, &nearEE, 1.f, 0), 1);
    EXPECT_EQ(conv.useMatrix, 0);
    ASSERT_EQ(PinitColorConv(&conv, &nearEE, &ICSxyz, 1.f, 0), 1);
    EXPECT_EQ(conv.useMatrix, 0);

    // White (0.34, 0.33) goes through its own primaries (1,0), (0,1), (0,0): the matrix scales
    // (1,1,1) to the white's XYZ, (0.34/0.33, 1, 0.33/0.33) = (1.030303, 1, 1); with white
    // balance the white is carried onto the equal-energy white (1, 1, 1).
    ImgColorSpace warm = nearEE;
    warm.prims[3][0] = 0.34f;
    warm.prims[3][1] = 0.33f;
    std::vector<float> out =
        convert<float>(ICSxyz, warm, std::vector<float>{1.f, 1.f, 1.f}, 1.f, 0);
    EXPECT_NEAR(out[0], 1.030303f, 1e-5);
    EXPECT_NEAR(out[1], 1.f, 1e-5);
    EXPECT_NEAR(out[2], 1.f, 1e-5);
    out = convert<float>(ICSxyz, warm, std::vector<float>{1.f, 1.f, 1.f}, 1.f, 1);
    for (float c : out)
        EXPECT_NEAR(c, 1.f, 3e-4);
    // 0.3336 is 2.7e-4 off: no longer equal-energy.
    warm.prims[3][0] = 0.3336f;
    warm.prims[3][1] = third;
    ASSERT_EQ(PinitColorConv(&conv, &ICSxyz, &warm, 1.f, 0), 1);
    EXPECT_EQ(conv.useMatrix, 1);
}

TEST_F(ColorConv, RgbToXyzAgainstTheStandardMatrix) {
    // Colorimetric (no white balance): 709 red is the first column of the usual 709/D65 matrix,
    // python3: (0.412391, 0.212639, 0.019331); white has Y = 1.
    std::vector<float> out = convert<float>(
        ICSxyz, ICSlinear709, std::vector<float>{1.f, 0.f, 0.f, 1.f, 1.f, 1.f}, 1.f, 0);
    EXPECT_NEAR(out[0], 0.412391f, 2e-5);
    EXPECT_NEAR(out[1], 0.212639f, 2e-5);
    EXPECT_NEAR(out[2], 0.019331f, 2e-5);
    EXPECT_NEAR(out[4], 1.f, 2e-5);
    // Equal-energy gray 0.5 into 709 without adaptation shows the tint: python3 with the inverse
    // matrix gives (0.602488, 0.474139, 0.454312).
    out = convert<float>(ICSlinear709, ICSxyz, std::vector<float>{0.5f, 0.5f, 0.5f}, 1.f, 0);
    EXPECT_NEAR(out[0], 0.602488f, 5e-5);
    EXPECT_NEAR(out[1], 0.474139f, 5e-5);
    EXPECT_NEAR(out[2], 0.454312f, 5e-5);
    // With white balance the 709 white is the equal-energy white.
    out = convert<float>(ICSxyz, ICSlinear709, std::vector<float>{0.5f, 0.5f, 0.5f});
    for (float c : out)
        EXPECT_NEAR(c, 0.5f, 1.5e-4);
}

TEST_F(ColorConv, WhiteBalancedRgbToGrayAndBack) {
    // RGB white to gray: Y of the adapted white, 0.5; and gray back to neutral RGB.
    std::vector<float> g = convert<float>(ICSgrayFloat, ICSlinear709,
                                          std::vector<float>{0.5f, 0.5f, 0.5f, 1.f, 0.f, 0.f});
    EXPECT_NEAR(g[0], 0.5f, 1.5e-4);
    std::vector<float> rgb = convert<float>(ICSlinear709, ICSgrayFloat, std::vector<float>{0.5f});
    for (float c : rgb)
        EXPECT_NEAR(c, 0.5f, 1.5e-4);
    // Without white balance gray is equal-energy XYZ, which 709 shows tinted (see above).
    rgb = convert<float>(ICSlinear709, ICSgrayFloat, std::vector<float>{0.5f}, 1.f, 0);
    EXPECT_NEAR(rgb[0], 0.602488f, 5e-5);
    EXPECT_NEAR(rgb[2], 0.454312f, 5e-5);

    // 8-bit: sRGB 128 is 0.2195123 linear, j = 224, int((224.5/1024)^(1/2.2) * 256) = 128; 255 is
    // 0.995710, j = 1019 -> 255.
    std::vector<uint8_t> g8 =
        convert<uint8_t>(ICSgray8, ICSsRGB, std::vector<uint8_t>{128, 128, 128, 255, 255, 255});
    EXPECT_EQ(g8, (std::vector<uint8_t>{128, 255}));
    std::vector<uint8_t> back = convert<uint8_t>(ICSsRGB, ICSgray8, g8);
    EXPECT_EQ(back, (std::vector<uint8_t>{128, 128, 128, 255, 255, 255}));
}

// ---------------------------------------------------------------- round trips

TEST_F(ColorConv, ByteRoundTripThroughLinearFloat) {
    // Every code comes back except 37: it decodes to (37.5/256)^2.2 = 0.0146130, above 0.012, so
    // it takes table entry int(0.014613*1024) = 14, whose centre 14.5/1024 lies just below code
    // 37's interval (it starts at (37/256)^2.2 * 1024 = 14.528): int((14.5/1024)^(1/2.2)*256) = 36.
    // python3 over all 256 codes with these formulas finds no other exception.
    std::vector<uint8_t> codes(3 * 256);
    for (int i = 0; i < 3 * 256; i++)
        codes[i] = (uint8_t)(i / 3);
    std::vector<float> lin = convert<float>(ICSlinear709, ICSsRGB, codes);
    std::vector<uint8_t> back = convert<uint8_t>(ICSsRGB, ICSlinear709, lin);
    for (int i = 0; i < 3 * 256; i++)
        EXPECT_EQ(back[i], i / 3 == 37 ? 36 : i / 3) << "code " << i / 3;
}

TEST_F(ColorConv, ShortRoundTripThroughFloat) {
    // Codes stand for the centres of their intervals, so linear and gamma 2.2 both come back.
    std::vector<uint16_t> codes(65536);
    for (int i = 0; i < 65536; i++)
        codes[i] = (uint16_t)i;
    const ImgColorSpace gray16g = makeCs(IDTushort, IPFgray, 2.2f, 0.f, ICSgray16);
    for (const ImgColorSpace* cs : {&ICSgray16, &gray16g}) {
        std::vector<float> f = convert<float>(ICSgrayFloat, *cs, codes);
        EXPECT_EQ(convert<uint16_t>(*cs, ICSgrayFloat, f), codes) << "gamma " << cs->gamma;
    }
    // Code 0 of gamma 2.2 is (0.5/65536)^2.2.
    std::vector<float> f = convert<float>(ICSgrayFloat, gray16g, std::vector<uint16_t>{0});
    EXPECT_NEAR(f[0] / std::pow(0.5 / 65536, 2.2), 1.0, 1e-5);
}

TEST_F(ColorConv, RgbRoundTripThroughXyz) {
    // Colorimetric RGB -> XYZ -> RGB reproduces values in [0, 1] within 2e-6 (float rounding of
    // two matrices). With white adaptation there and back: within 1e-3, since each adaptation is
    // off by up to 8.5e-5 (cone matrices times each other, python3) and RGB amplifies it.
    std::vector<float> rgb;
    for (int i = 0; i < 300; i++)
        rgb.push_back((float)((i * 37) % 101) / 100.f);
    for (const ImgColorSpace* cs :
         {&ICSlinear709, &ICSlinearP3, &ICSlinearAdobe, &ICSlinearSharp}) {
        for (int wb : {0, 1}) {
            std::vector<float> xyz = convert<float>(ICSxyz, *cs, rgb, 1.f, wb);
            std::vector<float> back = convert<float>(*cs, ICSxyz, xyz, 1.f, wb);
            for (size_t i = 0; i < rgb.size(); i++)
                ASSERT_NEAR(back[i], rgb[i], wb ? 1e-3 : 2e-6) << i << " wb " << wb;
        }
    }
}

// ---------------------------------------------------------------- long runs
// Long runs take tables that give the same results as the formulas; these compare long runs with
// the formulas computed here, over many values (near every step where it matters).

float fromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}
uint32_t toBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST_F(ColorConv, LongShortDecodesMatchTheFormulas) {
    // 16-bit gamma 2.2: ((s + 0.5)/65536)^2.2 in float; LogL16: orig * exp((s + 0.5) * k) with
    // k = float(gamma * ln10 / 65536). Each conversion runs twice: the second finds the table.
    std::vector<uint16_t> codes(3 * 65536);
    for (int i = 0; i < 3 * 65536; i++)
        codes[i] = (uint16_t)(i / 3);
    const ImgColorSpace rgb16g = makeCs(IDTushort, IPFrgb, 2.2f, 0.f, ICSlinear709);
    for (int pass = 0; pass < 2; pass++) {
        std::vector<float> f = convert<float>(ICSlinear709, rgb16g, codes);
        for (int i = 0; i < 3 * 65536; i++)
            ASSERT_EQ(f[i], std::pow(((float)(i / 3) + 0.5f) * (1.f / 65536.f), 2.2f)) << i;
        std::vector<uint16_t> gray(codes.begin(), codes.begin() + 65536);
        for (int i = 0; i < 65536; i++)
            gray[i] = (uint16_t)i;
        f = convert<float>(ICSgrayFloat, ICSlogL16, gray);
        const float k = (float)(ICSlogL16.gamma * M_LN10 / 65536.0);
        for (int i = 0; i < 65536; i++)
            ASSERT_EQ(f[i], ICSlogL16.logorig * std::exp(((float)i + 0.5f) * k)) << i;
    }
}

// Values for the encoders: a sweep over the bit patterns of (0, 1.5), and a few floats on both
// sides of every 1/1024 step, of 0.012 and of 1.
std::vector<float> sweep() {
    std::vector<float> v;
    for (uint32_t b = toBits(1e-12f); b < toBits(1.5f); b += 613)
        v.push_back(fromBits(b));
    for (int j = 1; j <= 1024; j++)
        for (int d = -2; d <= 2; d++)
            v.push_back(fromBits(toBits(j / 1024.f) + d));
    for (int d = -40; d <= 40; d++)
        v.push_back(fromBits(toBits(0.012f) + d));
    v.push_back(0.f);
    v.push_back(-0.5f);
    v.push_back(kNaN);
    while (v.size() % 3)
        v.push_back(0.25f);
    return v;
}

TEST_F(ColorConv, LongByteEncodesMatchTheFormulas) {
    // v <= 0 and NaN: 0; v >= 1: 255; v < 0.012: int(float(v^ig) * 256) with the power in double;
    // else int(((j + 0.5)/1024)^ig * 256) for j = int(v * 1024). For gamma 2.2, 1 and 3.
    const std::vector<float> in = sweep();
    for (float gamma : {2.2f, 1.f, 3.f}) {
        const ImgColorSpace dst = makeCs(IDTubyte, IPFrgb, gamma, 0.f, ICSsRGB);
        const double ig = (float)(1.0 / gamma);
        auto want = [ig](float v) -> int {
            if (!(v > 0.f)) return 0;
            if (v >= 1.f) return 255;
            if (v < 0.012f) return std::min(255, (int)((float)std::pow((double)v, ig) * 256.f));
            const int j = (int)(v * 1024.f);
            return ig == 1.0 ? j / 4 : std::min(255, (int)(std::pow((j + 0.5) / 1024, ig) * 256));
        };
        for (int pass = 0; pass < 2; pass++) {
            std::vector<uint8_t> out = convert<uint8_t>(dst, ICSlinear709, in);
            for (size_t i = 0; i < in.size(); i++)
                ASSERT_EQ(out[i], want(in[i])) << "gamma " << gamma << " v " << in[i];
        }
    }
}

TEST_F(ColorConv, LongShortEncodesMatchTheFormulas) {
    // v <= 0 and NaN: 0; v >= 1: 65535; else int(float(v^ig) * 65536) with the power in double,
    // at most 65535. For gamma 2.2 and 0.7.
    std::vector<float> in = sweep();
    for (int c = 1; c < 65536; c += 7) // around the steps of gamma 2.2
        for (int d = -1; d <= 1; d++)
            in.push_back(fromBits(toBits((float)std::pow(c / 65536.0, 2.2)) + d));
    while (in.size() % 3)
        in.push_back(0.5f);
    for (float gamma : {2.2f, 0.7f}) {
        const ImgColorSpace dst = makeCs(IDTushort, IPFrgb, gamma, 0.f, ICSlinear709);
        const double ig = (float)(1.0 / gamma);
        for (int pass = 0; pass < 2; pass++) {
            std::vector<uint16_t> out = convert<uint16_t>(dst, ICSlinear709, in);
            for (size_t i = 0; i < in.size(); i++) {
                const float v = in[i];
                const int want =
                    !(v > 0.f) ? 0
                    : v >= 1.f ? 65535
                               : std::min(65535, (int)((float)std::pow((double)v, ig) * 65536.f));
                ASSERT_EQ(out[i], want) << "gamma " << gamma << " v " << v;
            }
        }
    }
}

TEST_F(ColorConv, LongByteRunsMatchShortOnes) {
    // Byte sources without a matrix map long runs through the results of all 256 codes: compare
    // with the same conversion one pixel at a time (runs of one take the ordinary path).
    const ImgColorSpace rgb16 = makeCs(IDTushort, IPFrgb, 1.f, 0.f, ICSsRGB);
    const ImgColorSpace xyz8 = makeCs(IDTubyte, IPFxyz, 2.2f, 0.f, ICSxyz);
    const std::pair<const ImgColorSpace*, const ImgColorSpace*> pairs[] = {
        {&ICSlinear709, &ICSsRGB}, {&rgb16, &ICSsRGB}, {&ICSsRGB, &ICSsRGB},
        {&ICSxyz, &ICSgray8},      {&ICSgray8, &xyz8}, {&ICSgray16, &ICSgray8},
        {&ICSgrayFloat, &ICSgray8}};
    for (const auto& [dst, src] : pairs) {
        ImgColorConv conv;
        ASSERT_EQ(PinitColorConv(&conv, dst, src, 1.7f, 1), 1);
        const int n = 3000;
        std::vector<uint8_t> in((size_t)n * conv.srcPixelSize);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = (uint8_t)((i * 37 + i / 7) % 256);
        std::vector<uint8_t> whole((size_t)n * conv.dstPixelSize), single(whole.size());
        ASSERT_EQ(PconvertPixels(whole.data(), in.data(), n, &conv), 1);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(PconvertPixels(single.data() + (size_t)i * conv.dstPixelSize,
                                     in.data() + (size_t)i * conv.srcPixelSize, 1, &conv),
                      1);
        EXPECT_EQ(whole, single) << formatTextOf(dst) << " from " << formatTextOf(src);
    }
}

// Every byte of an image's pixels, row after row.
std::vector<uint8_t> pixelBytes(const ImgStruct& im) {
    const size_t row = (size_t)im.xres * PpixelSize(im.csp);
    std::vector<uint8_t> v(row * im.yres);
    for (int y = 0; y < im.yres; y++)
        std::memcpy(&v[row * y], PpixelAddr(&im, 0, y), row);
    return v;
}

// Images convert row by row on the thread pool: the same bytes as on one thread, for conversions
// that take each of the lazily built tables (fresh exponents, so the pool run builds them) and
// for conversions in place.
TEST_F(ColorConv, ImagesOnThePoolMatchOneThread) {
    const int W = 1500, H = 97;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> val(-0.05f, 1.3f);
    TestImage fsrc(W, H, &ICSlinear709), s16(W, H, &ICSgray16), b8(W, H, &ICSsRGB);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            for (int c = 0; c < 3; c++)
                fsrc.f(x, y)[c] = val(rng);
            *s16.at<uint16_t>(x, y) = (uint16_t)rng();
            for (int c = 0; c < 3; c++)
                b8.b(x, y)[c] = (uint8_t)rng();
        }
    const ImgColorSpace byteG = makeCs(IDTubyte, IPFrgb, 2.37f, 0.f, ICSsRGB);
    const ImgColorSpace shortG = makeCs(IDTushort, IPFrgb, 2.41f, 0.f, ICSlinearAdobe);
    const ImgColorSpace grayG = makeCs(IDTushort, IPFgray, 1.83f, 0.f, ICSgray16);
    const ImgColorSpace xyzF = makeCs(IDTfloat, IPFxyz, 1.f, 0.f, ICSxyz);
    const struct {
        const ImgStruct* src;
        const ImgColorSpace* dst;
        float scale;
    } cases[] = {
        {&fsrc.im, &byteG, 1.f},         // 8-bit codes table
        {&fsrc.im, &shortG, 1.f},        // 16-bit codes table, with a matrix
        {&s16.im, &xyzF, 1.f},           // 16-bit decode table
        {&s16.im, &grayG, 1.f},          // folded gamma
        {&s16.im, &ICSlogL16, 1.f},      // 16-bit log
        {&b8.im, &ICSlinear709, 1.f},    // byte runs through all 256 codes
        {&b8.im, &ICSlinearAdobe, 0.6f}, // byte decode with a matrix
        {&fsrc.im, &ICSlinear709, 2.f},  // same descriptor, scaled
        {&fsrc.im, &ICSlinear709, 1.f},  // row copy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(formatTextOf(c.dst) + " from " + formatTextOf(c.src->csp));
        TestImage pool(W, H, c.dst), one(W, H, c.dst);
        ASSERT_EQ(PconvertImage(&pool.im, c.src, c.scale), 1);
        PsetSerialForTesting(true);
        ASSERT_EQ(PconvertImage(&one.im, c.src, c.scale), 1);
        PsetSerialForTesting(false);
        EXPECT_TRUE(pixelBytes(pool.im) == pixelBytes(one.im));
    }
    // In place, each row in its own place: float RGB to float XYZ, and 8-bit codes at the start
    // of float rows growing into the floats.
    std::vector<uint8_t> results[2][2];
    for (int serial = 0; serial < 2; serial++) {
        PsetSerialForTesting(serial == 1);
        TestImage im(W, H, &ICSlinear709);
        im.set(fsrc.get<float>());
        EXPECT_EQ(PconvertImageCS(&im.im, &ICSxyz, 1.f), 1);
        results[serial][0] = pixelBytes(im.im);
        ImgStruct codes = im.im;
        codes.csp = &ICSsRGB;
        for (int y = 0; y < H; y++)
            std::memcpy(PpixelAddr(&codes, 0, y), b8.b(0, y), (size_t)W * 3);
        ImgColorConv conv;
        ASSERT_EQ(PinitColorConv(&conv, &ICSlinear709, &ICSsRGB, 1.f, 1), 1);
        im.im.csp = &ICSlinear709;
        EXPECT_EQ(PapplyColorConv(&im.im, &codes, &conv), 1);
        results[serial][1] = pixelBytes(im.im);
        PsetSerialForTesting(false);
    }
    EXPECT_TRUE(results[0][0] == results[1][0]);
    EXPECT_TRUE(results[0][1] == results[1][1]);
    // Rows of more than 4096 growing pixels in place are refused, as single runs are.
    TestImage wide(5000, 3, &ICSlinear709);
    ImgStruct codes = wide.im;
    codes.csp = &ICSsRGB;
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, &ICSlinear709, &ICSsRGB, 1.f, 1), 1);
    EXPECT_EQ(PapplyColorConv(&wide.im, &codes, &conv), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Cannot map pixel buffer onto itself");
}

// Runs converted on several threads at once, with exponents no table exists for yet: one thread
// builds each table while the others take the direct way, and all get the bytes of one run
// converted alone.
TEST_F(ColorConv, ConcurrentRunsShareTables) {
    const ImgColorSpace byteG = makeCs(IDTubyte, IPFrgb, 2.13f, 0.f, ICSsRGB);
    const ImgColorSpace shortG = makeCs(IDTushort, IPFrgb, 1.77f, 0.f, ICSsRGB);
    const ImgColorSpace shortIn = makeCs(IDTushort, IPFrgb, 2.61f, 0.f, ICSsRGB);
    const ImgColorSpace floatG = makeCs(IDTfloat, IPFrgb, 1.5f, 0.f, ICSsRGB);
    std::mt19937 rng(3);
    std::vector<float> lin(3 * 4000);
    for (float& v : lin)
        v = std::uniform_real_distribution<float>(-0.1f, 1.1f)(rng);
    std::vector<uint16_t> codes(3 * 4000);
    for (uint16_t& c : codes)
        c = (uint16_t)rng();
    const struct {
        const ImgColorSpace *dst, *src;
        const void* in;
    } cases[] = {{&byteG, &ICSlinear709, lin.data()},
                 {&shortG, &ICSlinear709, lin.data()},
                 {&floatG, &shortIn, codes.data()}};
    for (const auto& c : cases) {
        ImgColorConv conv;
        ASSERT_EQ(PinitColorConv(&conv, c.dst, c.src, 1.f, 1), 1);
        const size_t outBytes = (size_t)4000 * conv.dstPixelSize;
        std::vector<uint8_t> alone(outBytes);
        constexpr int T = 4, RUNS = 40;
        std::vector<std::vector<uint8_t>> got(T * RUNS, std::vector<uint8_t>(outBytes));
        std::vector<std::thread> threads;
        for (int t = 0; t < T; t++)
            threads.emplace_back([&, t] {
                for (int r = 0; r < RUNS; r++)
                    PconvertPixels(got[t * RUNS + r].data(), c.in, 4000, &conv);
            });
        for (auto& th : threads)
            th.join();
        ASSERT_EQ(PconvertPixels(alone.data(), c.in, 4000, &conv), 1);
        for (const auto& g : got)
            ASSERT_TRUE(g == alone) << formatTextOf(c.dst) << " from " << formatTextOf(c.src);
    }
}

// ---------------------------------------------------------------- runs

TEST_F(ColorConv, InPlaceRunLimit) {
    ImgColorConv conv;
    ASSERT_EQ(PinitColorConv(&conv, &ICSlinear709, &ICSsRGB, 1.f, 1), 1);
    // Room for 4097 float pixels; the bytes sit at the front.
    std::vector<float> buf(3 * 4097);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buf.data());
    for (int i = 0; i < 3 * 4097; i++)
        bytes[i] = (uint8_t)(i % 251);
    EXPECT_EQ(PconvertPixels(buf.data(), buf.data(), 4097, &conv), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Cannot map pixel buffer onto itself");
    ASSERT_EQ(PconvertPixels(buf.data(), buf.data(), 4096, &conv), 1);
    for (int i = 0; i < 3 * 4096; i += 97)
        EXPECT_EQ(buf[i], conv.srcTable[i % 251]) << i;

    // Shrinking pixels convert in place at any length.
    ImgColorConv back;
    ASSERT_EQ(PinitColorConv(&back, &ICSsRGB, &ICSlinear709, 1.f, 1), 1);
    std::vector<float> big(3 * 10000);
    for (int i = 0; i < 3 * 10000; i++)
        big[i] = conv.srcTable[i % 251];
    ASSERT_EQ(PconvertPixels(big.data(), big.data(), 10000, &back), 1);
    const uint8_t* out = reinterpret_cast<const uint8_t*>(big.data());
    for (int i = 0; i < 3 * 10000; i++)
        ASSERT_EQ(out[i], i % 251 == 37 ? 36 : i % 251) << i; // 37: see the round trip above

    EXPECT_EQ(PconvertPixels(buf.data(), bytes, 0, &conv), 1);
    EXPECT_EQ(PconvertPixels(buf.data(), bytes, -1, &conv), 0);
    EXPECT_EQ(PconvertPixels(nullptr, bytes, 1, &conv), 0);
    EXPECT_EQ(PconvertPixels(buf.data(), bytes, 1, nullptr), 0);
}

// ---------------------------------------------------------------- images

TEST_F(ColorConv, ImageChecksAndZeroScale) {
    ImgStruct src = described(4, 3, &ICSlinear709);
    ASSERT_EQ(PnewImage(&src, 0), 1);
    for (int i = 0; i < 4 * 3 * 3; i++)
        reinterpret_cast<float*>(src.img)[i] = 0.5f;

    ImgStruct other = described(4, 2, &ICSsRGB);
    ASSERT_EQ(PnewImage(&other, 0), 1);
    EXPECT_EQ(PconvertImage(&other, &src, 1.f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Mismatched image dimensions");
    PfreeImage(&other);

    // Rows of 4 bytes cannot hold four 3-byte pixels.
    std::vector<uint8_t> small(4 * 3);
    ImgStruct narrow = described(4, 3, &ICSsRGB);
    narrow.img = small.data();
    narrow.rowsize = 4;
    EXPECT_EQ(PconvertImage(&narrow, &src, 1.f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "New pixel size does not fit");

    // Scale 0 fills with zero bytes; into a log image it warns first.
    ImgStruct zero = described(0, 0, &ICSsRGB);
    ASSERT_EQ(PconvertImage(&zero, &src, 0.f), 1);
    for (int i = 0; i < 4 * 3 * 3; i++)
        EXPECT_EQ(zero.img[i], 0);
    PfreeImage(&zero);
    ImgStruct lg = described(0, 0, &ICSlog709);
    ASSERT_EQ(PconvertImage(&lg, &src, 0.f), 1);
    EXPECT_EQ(lastMessage(ERwarning), "Scaling log image by zero");
    EXPECT_EQ(reinterpret_cast<float*>(lg.img)[5], 0.f);
    PfreeImage(&lg);

    // The trace names both encodings.
    ImgStruct xyz = described(0, 0, &ICSlogXYZ);
    ASSERT_EQ(PconvertImage(&xyz, &src, 1.f), 1);
    EXPECT_EQ(lastMessage(ERtrace),
              "Converting IEEE-float/sample RGB to log IEEE-float/sample XYZ");
    PfreeImage(&xyz);
    PfreeImage(&src);
}

TEST_F(ColorConv, FlippedImagesStayInsideTheirRows) {
    // Bottom-up images: img points at the last row and rowsize is negative. Exact-size buffers
    // let the address sanitizer catch any access outside the rows.
    const int w = 5, h = 4;
    std::vector<float> fbuf(3 * w * h);
    ImgStruct src = described(w, h, &ICSlinear709);
    src.rowsize = -3 * w * 4;
    src.img = reinterpret_cast<uint8_t*>(fbuf.data()) + (h - 1) * 3 * w * 4;
    // Row y holds the value 0.1 * (y + 1) in every sample.
    for (int y = 0; y < h; y++)
        for (int i = 0; i < 3 * w; i++)
            reinterpret_cast<float*>(src.img + (ptrdiff_t)y * src.rowsize)[i] = 0.1f * (y + 1);
    std::vector<uint8_t> bbuf(3 * w * h);
    ImgStruct dst = described(w, h, &ICSsRGB);
    dst.rowsize = -3 * w;
    dst.img = bbuf.data() + (h - 1) * 3 * w;
    ASSERT_EQ(PconvertImage(&dst, &src, 1.f), 1) << lastMessage(ERparameter);
    // python3: 0.1 -> j 102 -> 89; 0.2 -> 123; 0.3 -> j 307 -> 148; 0.4 -> j 409 -> 168.
    const int want[h] = {89, 123, 148, 168};
    for (int y = 0; y < h; y++)
        for (int i = 0; i < 3 * w; i++)
            EXPECT_EQ(dst.img[(ptrdiff_t)y * dst.rowsize + i], want[y]);

    // In place on a flipped image: equal pixel sizes convert row by row in its own memory.
    ASSERT_EQ(PconvertImageCS(&src, &ICSxyz, 1.f), 1);
    EXPECT_EQ(src.img, reinterpret_cast<uint8_t*>(fbuf.data()) + (h - 1) * 3 * w * 4);
    EXPECT_EQ(src.csp, &ICSxyz);
    // 709 gray 0.1 is equal-energy gray 0.1 after adaptation.
    EXPECT_NEAR(reinterpret_cast<float*>(src.img)[0], 0.1f, 3e-5);
}

TEST_F(ColorConv, OverlappingImages) {
    // One block of 12 rows of 2 float pixels; a stride of 24 bytes.
    const int w = 2, rows = 12, stride = 3 * 4 * w;
    ImgStruct all = described(w, rows, &ICSlinear709);
    ASSERT_EQ(PnewImage(&all, 0), 1);
    auto fill = [&] {
        for (int y = 0; y < rows; y++)
            for (int i = 0; i < 3 * w; i++)
                reinterpret_cast<float*>(all.img + y * stride)[i] = y;
    };
    auto value = [&](int row) { return reinterpret_cast<float*>(all.img + row * stride)[0]; };

    // Destination one row above the source: top to bottom; below: bottom to top.
    for (int shift : {-1, 1}) {
        fill();
        ImgRect upper = {0, w, 0, rows - 1}, lower = {0, w, 1, rows};
        ImgStruct dst{}, src{};
        ASSERT_EQ(PlinkSubimage(&dst, &all, shift < 0 ? &upper : &lower), 1);
        ASSERT_EQ(PlinkSubimage(&src, &all, shift < 0 ? &lower : &upper), 1);
        ASSERT_EQ(PconvertImage(&dst, &src, 2.f), 1);
        for (int r = 0; r < rows - 1; r++) {
            const int row = shift < 0 ? r : r + 1;
            EXPECT_EQ(value(row), 2.f * (row - shift)) << "shift " << shift << " row " << row;
        }
        PfreeImage(&dst);
        PfreeImage(&src);
    }

    // Source every other row from row 0 (ends at row 10), destination rows 1..5 (ends at row 6):
    // the destination starts later but ends earlier, so no row order is safe.
    ImgRect five = {0, w, 1, 6};
    ImgStruct dst{}, src{};
    ASSERT_EQ(PlinkSubimage(&dst, &all, &five), 1);
    ASSERT_EQ(PlinkSubimage(&src, &all, nullptr), 1);
    src.rowsize = 2 * stride;
    src.yres = 5;
    EXPECT_EQ(PconvertImage(&dst, &src, 2.f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Bad image overlap for color conversion");
    EXPECT_EQ(dst.img, nullptr);
    ASSERT_EQ(PlinkSubimage(&dst, &all, &five), 1);
    EXPECT_EQ(PconvertImage(&dst, &src, 1.f), 0);
    EXPECT_EQ(lastMessage(ERparameter), "Bad image overlap for copy");
    PfreeImage(&src);
    PfreeImage(&all);
}

TEST_F(ColorConv, ConvertInPlaceKeepsOrReplacesPixels) {
    // Growing pixels get fresh memory.
    ImgStruct im = described(3, 2, &ICSsRGB);
    ASSERT_EQ(PclearImage(&im, nullptr), 1);
    PsetPixel(&im, 1, 1, PcolorRGB(128, 128, 128));
    ASSERT_EQ(PconvertImageCS(&im, &ICSlinear709, 1.f), 1);
    EXPECT_EQ(im.csp, &ICSlinear709);
    EXPECT_NE(im.img, nullptr);
    EXPECT_NEAR(reinterpret_cast<float*>(PpixelAddr(&im, 1, 1))[2], 0.21951234f, 1e-6);

    // Equal sizes to a permanent descriptor: the same pixels.
    const uint8_t* pixels = im.img;
    ASSERT_EQ(PconvertImageCS(&im, &ICSlinearP3, 1.f), 1);
    EXPECT_EQ(im.img, pixels);
    EXPECT_EQ(im.csp, &ICSlinearP3);

    // Identical descriptor at scale 2: scaled in place.
    ASSERT_EQ(PconvertImageCS(&im, &ICSlinearP3, 2.f), 1);
    EXPECT_EQ(im.img, pixels);
    PfreeImage(&im);

    // An image owning a copy of its descriptor converts in place to a non-permanent descriptor
    // and keeps owning its copy (now holding the new content).
    const ImgColorSpace ownCs = makeCs(IDTfloat, IPFrgb, 1.f, 0.f, ICSlinear709);
    ImgColorSpace target = makeCs(IDTfloat, IPFxyz, 1.f, 0.f, ICSxyz);
    ImgStruct own = described(4, 4, &ownCs);
    ASSERT_EQ(PnewImage(&own, 0), 1);
    const ImgColorSpace* copy = own.csp;
    ASSERT_NE(copy, &ownCs);
    for (int i = 0; i < 4 * 4 * 3; i++)
        reinterpret_cast<float*>(own.img)[i] = 0.25f;
    pixels = own.img;
    ASSERT_EQ(PconvertImageCS(&own, &target, 1.f), 1);
    EXPECT_EQ(own.img, pixels);
    EXPECT_EQ(own.csp, copy);
    EXPECT_EQ(own.csp->format, IPFxyz);
    EXPECT_EQ(own.csp->permanent, 0);
    target.format = IPFrgb; // the caller may change its descriptor afterwards
    EXPECT_EQ(own.csp->format, IPFxyz);
    EXPECT_NEAR(reinterpret_cast<float*>(own.img)[7], 0.25f, 1e-4);

    // A second reference to the pixels forces fresh memory.
    ImgStruct ref{};
    ASSERT_EQ(PlinkSubimage(&ref, &own, nullptr), 1);
    ASSERT_EQ(PconvertImageCS(&own, &ICSlinear709, 1.f), 1);
    EXPECT_NE(own.img, ref.img);
    EXPECT_EQ(ref.csp->format, IPFxyz);
    PfreeImage(&ref);
    PfreeImage(&own);
}

// Pixels that shrink are converted where they are: the rows keep their old size, the bytes of
// each row equal a conversion into fresh memory, at one thread and on the pool, with rows longer
// than a conversion chunk (4096 pixels).
TEST_F(ColorConv, ShrinkingPixelsConvertInPlace) {
    const int w = 5000, h = 9;
    const ImgColorSpace* const targets[] = {&ICSsRGB, &ICSgray8};
    for (const ImgColorSpace* target : targets)
        for (bool serial : {true, false}) {
            PsetSerialForTesting(serial);
            ImgStruct im = described(w, h, &ICSlinear709);
            ASSERT_EQ(PnewImage(&im, 0), 1);
            for (int y = 0; y < h; y++)
                for (int i = 0; i < 3 * w; i++)
                    reinterpret_cast<float*>(PpixelAddr(&im, 0, y))[i] =
                        (float)((i * 7 + y * 131) % 997) / 700.f;
            ImgStruct fresh = described(w, h, target);
            ASSERT_EQ(PconvertImage(&fresh, &im, 1.f), 1);
            const uint8_t* pixels = im.img;
            const int rowsize = im.rowsize;
            ASSERT_EQ(PconvertImageCS(&im, target, 1.f), 1);
            EXPECT_EQ(im.img, pixels);
            EXPECT_EQ(im.rowsize, rowsize);
            EXPECT_EQ(im.csp, target);
            const size_t rowBytes = (size_t)w * PpixelSize(target);
            for (int y = 0; y < h; y++)
                EXPECT_EQ(std::memcmp(PpixelAddr(&im, 0, y), PpixelAddr(&fresh, 0, y), rowBytes), 0)
                    << "row " << y << (serial ? " serial" : " pool");
            PfreeImage(&fresh);
            PfreeImage(&im);
            PsetSerialForTesting(false);
        }
}

TEST_F(ColorConv, RowsThroughACallback) {
    ImgStruct im = described(3, 4, &ICSsRGB);
    ASSERT_EQ(PnewImage(&im, 0), 1);
    for (int i = 0; i < 3 * 3 * 4; i++)
        im.img[i] = (uint8_t)(i / 9 * 50); // row y: 50 y
    struct Seen {
        std::vector<const void*> rows;
        std::vector<float> first;
        int stopAt = -1;
    } seen;
    auto cb = [](const void* row, int xres, int y, void* ud) -> int {
        Seen* s = static_cast<Seen*>(ud);
        s->rows.push_back(row);
        float f; // rows of bytes need not be aligned for a float
        std::memcpy(&f, row, sizeof f);
        s->first.push_back(f);
        return y == s->stopAt ? -7 : xres;
    };
    // Identical descriptor: the image's own rows.
    EXPECT_EQ(PconvertImageCB(&im, &ICSsRGB, 1.f, +cb, &seen), 12);
    ASSERT_EQ(seen.rows.size(), 4u);
    EXPECT_EQ(seen.rows[2], im.img + 2 * im.rowsize);
    // Converted rows: row 1 holds code 50, (50.5/256)^2.2.
    seen = Seen();
    EXPECT_EQ(PconvertImageCB(&im, &ICSlinear709, 1.f, +cb, &seen), 12);
    EXPECT_NEAR(seen.first[1], std::pow(50.5 / 256, (double)2.2f), 1e-6);
    seen = Seen();
    seen.stopAt = 1;
    EXPECT_EQ(PconvertImageCB(&im, &ICSlinear709, 1.f, +cb, &seen), -7);
    EXPECT_EQ(seen.rows.size(), 2u);
    EXPECT_EQ(PconvertImageCB(&im, &ICSxyz, 1.f, nullptr, &seen), -1);
    const ImgColorSpace rgba = makeCs(IDTfloat, IPFrgba, 1.f, 0.f, ICSlinear709);
    EXPECT_EQ(PconvertImageCB(&im, &rgba, 1.f, +cb, &seen), -1);
    PfreeImage(&im);
}

// ---------------------------------------------------------------- colors and the cache

TEST_F(ColorConv, ColorsOfAnotherDescriptor) {
    // Equal-energy XYZ gray 0.5 is 709 gray 0.5 after adaptation: j 512 -> 186.
    ImgStruct im = described(3, 2, &ICSsRGB);
    const ImgColor gray = PcolorXYZ(0.5f, 0.5f, 0.5f);
    ASSERT_EQ(PclearImage(&im, &gray), 1);
    for (int i = 0; i < 3 * 3 * 2; i++)
        EXPECT_EQ(im.img[i], 186) << i;
    // XYZ gray 0.2: j 204 -> 123.
    ASSERT_EQ(PsetPixel(&im, 1, 1, PcolorXYZ(0.2f, 0.2f, 0.2f)), 1);
    const ImgColor c = PgetPixel(&im, 1, 1);
    EXPECT_EQ(c.v.b[0], 123);
    EXPECT_EQ(c.v.b[1], 123);
    EXPECT_EQ(c.v.b[2], 123);
    EXPECT_EQ(PgetPixel(&im, 0, 1).v.b[0], 186);
    PfreeImage(&im);

    // Identical descriptors pass the bytes with the new pointer; other bytes are cleared.
    const ImgColorSpace copy = PcopyColorSpace(ICSsRGB);
    ImgColor same = PconvertColor(PcolorRGB(1, 2, 3), &copy);
    EXPECT_EQ(same.csp, &copy);
    EXPECT_EQ(same.v.b[2], 3);
    ImgColor f = PconvertColor(PcolorRGB(255, 255, 255), &ICSgrayFloat);
    EXPECT_EQ(f.csp, &ICSgrayFloat);
    EXPECT_NEAR(f.v.f[0], std::pow(255.5 / 256, (double)2.2f), 3e-4);
    EXPECT_EQ(f.v.f[1], 0.f);
    EXPECT_EQ(PconvertColor(ImgColor(), &ICSsRGB).csp, nullptr);
    EXPECT_EQ(PconvertColor(PcolorRGB(1, 2, 3), nullptr).csp, nullptr);
    const ImgColorSpace rgba = makeCs(IDTfloat, IPFrgba, 1.f, 0.f, ICSlinear709);
    EXPECT_EQ(PconvertColor(PcolorRGB(1, 2, 3), &rgba).csp, nullptr);
}

// Descriptors that live for the whole run, as predefined ones do; the odd gammas keep them apart
// from what other tests put into the process-wide cache.
const ImgColorSpace permSrc = {
    IDTfloat, IPFrgb, 1,
    1.37f,    0.f,    {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f}}};
const ImgColorSpace permDst = {IDTubyte, IPFgray, 1, 1.93f, 0.f, {{third, third}}};

TEST_F(ColorConv, CacheSharesAndPrefersPermanentDescriptors) {
    // Two descriptor objects of equal content give one conversion.
    ImgColorSpace a = makeCs(IDTushort, IPFrgb, 1.61f, 0.f, ICSlinear709);
    ImgColorSpace b = a;
    const ImgColorConv* ca = PgetColorConv(&ICSlinearP3, &a);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(PgetColorConv(&ICSlinearP3, &b), ca);
    const ImgColorSpace *cd = nullptr, *cs = nullptr;
    ASSERT_EQ(PgetColorConvDescriptors(ca, &cd, &cs), 1);
    EXPECT_EQ(cd, &ICSlinearP3);
    EXPECT_NE(cs, &a);
    EXPECT_EQ(cs->permanent, 0);
    // The cache keeps its own copy: changing ours changes nothing there.
    a.gamma = 2.5f;
    EXPECT_EQ(cs->gamma, 1.61f);
    EXPECT_NE(PgetColorConv(&ICSlinearP3, &a), ca);

    // Source: a copy first, then the permanent descriptor replaces it.
    const ImgColorSpace srcCopy = PcopyColorSpace(permSrc);
    const ImgColorConv* c1 = PgetColorConv(&ICSgray16, &srcCopy);
    ASSERT_EQ(PgetColorConvDescriptors(c1, &cd, &cs), 1);
    EXPECT_NE(cs, &permSrc);
    EXPECT_EQ(PgetColorConv(&ICSgray16, &permSrc), c1);
    ASSERT_EQ(PgetColorConvDescriptors(c1, &cd, &cs), 1);
    EXPECT_EQ(cs, &permSrc);

    // Destination: a copy shared by a group of two nodes is replaced in both.
    const ImgColorSpace dstCopy = PcopyColorSpace(permDst);
    const ImgColorConv* d1 = PgetColorConv(&dstCopy, &ICSlinear709);
    const ImgColorConv* d2 = PgetColorConv(&dstCopy, &ICSsRGB);
    ASSERT_NE(d1, d2);
    const ImgColorSpace *g1 = nullptr, *g2 = nullptr;
    ASSERT_EQ(PgetColorConvDescriptors(d1, &g1, nullptr), 1);
    ASSERT_EQ(PgetColorConvDescriptors(d2, &g2, nullptr), 1);
    EXPECT_EQ(g1, g2);
    EXPECT_NE(g1, &dstCopy);
    EXPECT_EQ(PgetColorConv(&permDst, &ICSxyz) != nullptr, true);
    ASSERT_EQ(PgetColorConvDescriptors(d1, &g1, nullptr), 1);
    ASSERT_EQ(PgetColorConvDescriptors(d2, &g2, nullptr), 1);
    EXPECT_EQ(g1, &permDst);
    EXPECT_EQ(g2, &permDst);
    EXPECT_EQ(PgetColorConv(&permDst, &ICSsRGB), d2);

    // Failures are not cached and null arguments give null.
    const ImgColorSpace rgba = makeCs(IDTfloat, IPFrgba, 1.f, 0.f, ICSlinear709);
    EXPECT_EQ(PgetColorConv(&ICSlinear709, &rgba), nullptr);
    EXPECT_EQ(lastMessage(ERparameter), "Unsupported color space conversion");
    EXPECT_EQ(PgetColorConv(nullptr, &ICSsRGB), nullptr);
    EXPECT_EQ(PgetColorConvDescriptors(nullptr, &cd, &cs), 0);
}

} // namespace
