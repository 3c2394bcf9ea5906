// The encoder's parts: the 8-bit resizer, the foreground's colors, the record's checks, the two
// operators, and the writer's JFIF density. Expected values are worked out from the formulas by
// a few lines of Python.
#include "jh_test_util.h"

#include <cstring>

using namespace jhtest;

namespace {

// Run body on a fresh compressor record; returns false (message in jhMessage) on a libjpeg error.
// The record is destroyed either way; body may inspect it before that.
using Body = void (*)(JHCompress* jc, void* arg);
bool withCompressor(Body body, void* arg, int codecVersion = JH_VERSION,
                    size_t codecSize = sizeof(JHCompress)) {
    JHCompress jc;
    jpeg_error_mgr jerr;
    JHErrorJump jump;
    std::memset(&jc, 0, sizeof jc);
    jump.warning = 0;
    jc.err = jhStdError(&jerr);
    jc.client_data = &jump;
    jhMessage[0] = 0;
    if (setjmp(jump.env)) {
        jhDestroyCompress(&jc);
        return false;
    }
    jhCreateCompress(&jc, JPEG_LIB_VERSION, codecVersion, sizeof(jpeg_compress_struct), codecSize);
    body(&jc, arg);
    jhDestroyCompress(&jc);
    return true;
}

TEST(Resizer, GaussianShrinkAndCubicEnlarge) {
    const uint8_t step[8] = {0, 0, 0, 0, 255, 255, 255, 255};
    uint8_t out[8];
    ASSERT_TRUE(jhResize8(out, 4, 1, step, 8, 1, true));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 26, 228, 255}));
    const uint8_t three[3] = {0, 255, 100};
    uint8_t wide[7];
    ASSERT_TRUE(jhResize8(wide, 7, 1, three, 3, 1, true));
    EXPECT_EQ(std::vector<uint8_t>(wide, wide + 7),
              (std::vector<uint8_t>{0, 27, 161, 255, 209, 117, 89}));
    ASSERT_TRUE(jhResize8(wide, 7, 1, three, 3, 1, false)); // the corner variant
    EXPECT_EQ(std::vector<uint8_t>(wide, wide + 7),
              (std::vector<uint8_t>{0, 113, 237, 236, 144, 92, 92}));
    // The same axes transposed give the same values.
    ASSERT_TRUE(jhResize8(out, 1, 4, step, 1, 8, true));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 26, 228, 255}));
    // A shrink so strong that every Gaussian weight rounds to 0 still gives a value.
    std::vector<uint8_t> column(70000, 77);
    uint8_t one = 0;
    ASSERT_TRUE(jhResize8(&one, 1, 1, column.data(), 1, 70000, true));
    EXPECT_EQ(one, 77);
}

TEST(Foreground, EncodingAndDesaturation) {
    struct Case {
        float c[3];
        uint8_t ycc[3];
    } const cases[] = {
        {{0.2f, 0.5f, 0.1f}, {157, 89, 103}},
        {{0.002f, 0.001f, -0.01f}, {1, 113, 132}}, // linear segment and a negative component
        {{1.2f, 0.3f, 0.05f}, {177, 63, 198}},     // out of gamut: clipped bytes
    };
    for (const Case& k : cases) {
        uint8_t out[3];
        jhEncodeYCC(out, k.c);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(k.ycc, k.ycc + 3));
    }
    float c[3] = {0.2f, 0.5f, 0.1f};
    const float Y = jhLuminance(c);
    jhDesaturate(c, Y, 0.8f, 1.25f);
    EXPECT_NEAR(c[0], 0.2527474, 1e-5);
    EXPECT_NEAR(c[1], 0.4764272, 1e-5);
    EXPECT_NEAR(c[2], 0.1781875, 1e-5);
    float d[3] = {0.2f, 0.5f, 0.1f};
    jhDesaturate(d, Y, 0.67f, 1.0f);
    EXPECT_NEAR(d[0], 0.2684222, 1e-5);
    EXPECT_NEAR(d[2], 0.2014222, 1e-5);
    float e[3] = {0.2f, 0.5f, 0.1f};
    jhDesaturate(e, Y, 1.00005f, 0.99995f); // within 1e-4 of 1: untouched
    EXPECT_EQ(e[0], 0.2f);
}

TEST(Record, VersionAndSizeChecks) {
    auto nothing = [](JHCompress*, void*) {};
    EXPECT_FALSE(withCompressor(nothing, nullptr, 12));
    EXPECT_STREQ(jhMessage, "Wrong JPEG library version: library is 11, caller expects 12");
    EXPECT_FALSE(withCompressor(nothing, nullptr, JH_VERSION, sizeof(JHCompress) + 4));
    EXPECT_NE(std::string(jhMessage).find("JPEG parameter struct mismatch"), std::string::npos);
    EXPECT_FALSE(withCompressor([](JHCompress* jc, void*) { jhSetFloatRGB(jc, nullptr, 4, 4); },
                                nullptr));
    EXPECT_STREQ(jhMessage, "Empty JPEG image (DNL not supported)");
    // Defaults.
    EXPECT_TRUE(withCompressor(
        [](JHCompress* jc, void*) {
            EXPECT_FLOAT_EQ(jc->gamma, 2.2f);
            EXPECT_EQ(jc->quality, 90);
            EXPECT_EQ(jc->correction, 1);
            EXPECT_EQ(jc->alpha, 1.f);
            EXPECT_EQ(jc->beta, 1.f);
            EXPECT_EQ(jc->sampleToNits, 0.f);
        },
        nullptr));
}

struct TmoRun {
    const float* px;
    int w, h;
    bool multiscale;
    std::vector<uint8_t> codes;
};

void runTmo(JHCompress* jc, void* arg) {
    TmoRun* t = static_cast<TmoRun*>(arg);
    jhSetFloatRGB(jc, t->px, t->w, t->h);
    if (t->multiscale)
        jhMultiscaleTmo(jc);
    else
        jhGlobalTmo(jc);
    t->codes.assign(jc->tmoBuf, jc->tmoBuf + (size_t)t->w * t->h);
}

TEST(Operators, GlobalLinearMode) {
    // Luminances 1, 1.5, 2, 2 span less than 4 natural-log units: linear, scale 0.7 / Lmax with
    // Lmax the centre of the top bin; gray stays in gamut, so the white level stays 1.
    const float px[] = {1, 1, 1, 1.5f, 1.5f, 1.5f, 2, 2, 2, 2, 2, 2, 0, 0, 0, -1, -1, -1};
    TmoRun t{px, 6, 1, false, {}};
    ASSERT_TRUE(withCompressor(runTmo, &t));
    EXPECT_EQ(t.codes, (std::vector<uint8_t>{159, 191, 218, 218, 0, 0}));
}

TEST(Operators, MultiscaleFallsBackToGlobal) {
    // A range of 3 natural-log units (at most 3.8), and two far-apart pixels whose adjusted
    // histogram ceiling rounds to 0: the multiscale operator gives the global operator's codes.
    std::vector<float> narrow;
    for (int i = 0; i < 64; i++) {
        const float v = std::exp(3.f * i / 63);
        narrow.insert(narrow.end(), {v, v * 0.9f, v * 0.8f});
    }
    std::vector<float> two = {1e-5f, 1e-5f, 1e-5f, 1e5f, 1e5f, 1e5f};
    for (const auto& [px, w] : {std::pair{&narrow, 8}, std::pair{&two, 2}}) {
        const int h = (int)px->size() / 3 / w;
        TmoRun g{px->data(), w, h, false, {}}, m{px->data(), w, h, true, {}};
        ASSERT_TRUE(withCompressor(runTmo, &g));
        ASSERT_TRUE(withCompressor(runTmo, &m));
        EXPECT_EQ(g.codes, m.codes) << w;
    }
}

TEST(Operators, CodesOfAHighRangeScene) {
    ScratchDir dir;
    const FloatImage scene = sampleScene(dir, 160, 120);
    for (bool ms : {false, true}) {
        TmoRun t{scene.px.data(), 160, 120, ms, {}};
        ASSERT_TRUE(withCompressor(runTmo, &t));
        // The sun is white, the shadowed strip dark but not black, brighter stays brighter.
        EXPECT_EQ(t.codes[(size_t)30 * 160 + 112], 255) << ms;
        const int shadow = t.codes[(size_t)118 * 160 + 10], ground = t.codes[(size_t)80 * 160 + 10];
        EXPECT_GT(shadow, 0) << ms;
        EXPECT_LT(shadow, ground) << ms;
        EXPECT_LT(ground, t.codes[(size_t)60 * 160 + 10]) << ms; // sky above the horizon
    }
}

TEST(Compress, NeedsSomeLight) {
    // Every code at 20 or below: nothing to write.
    EXPECT_FALSE(withCompressor(
        [](JHCompress* jc, void*) {
            static const float px[12] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
            jhSetFloatRGB(jc, px, 2, 2);
            jhGlobalTmo(jc);
            std::memset(jc->tmoBuf, 20, 4);
            jpeg_stdio_dest(jc, stdout);
            jhCompress(jc);
        },
        nullptr));
    EXPECT_STREQ(jhMessage, "Unsupported color conversion request");
}

TEST(Writer, OneCallWriter) {
    ScratchDir dir;
    const FloatImage scene = sampleScene(dir, 64, 48);
    const std::string path = dir.at("one.jpg");
    const long n = jhWriteFile(path.c_str(), scene.px.data(), 64, 48, 85, 2, 0.9f, 1.1f, 179);
    ASSERT_GT(n, 0);
    EXPECT_EQ(n, (long)readFile(path).size());
    const std::string seg = segments(readFile(path))[1].payload;
    EXPECT_NE(seg.find("s2n=1.790000e+02 alp=0.900000 bet=1.100000 cor=2\n~"), std::string::npos) << seg;
    const Decoded d = decode(path);
    ASSERT_EQ(d.code, JH_HEADER_HDR);
    EXPECT_LT(luminanceErrors(scene, d.hdr).median, 0.064);
    EXPECT_EQ(jhWriteFile(path.c_str(), nullptr, 64, 48, 85, 2, 1, 1, 0), 0);
}

TEST(Writer, DensityAndDescriptions) {
    ScratchDir dir;
    const std::vector<uint8_t> gray(8 * 4, 100);
    ImgWriteBuf wb{};
    wb.xres = 8;
    wb.yres = 4;
    wb.rowsize = 8;
    wb.pixAspect = 0.5f;
    wb.csp = &ICSgray8;
    wb.info = defImgInfo;
    wb.info.flags |= IIFhdensity;
    wb.info.hdensity = 299.6f;
    wb.img = gray.data();
    const std::string path = dir.at("d.jpg");
    ASSERT_GT(JWwrite(path.c_str(), &wb), 0);
    // JFIF: "JFIF\0", version, units 1 (dots per inch), X 300, Y trunc(299.6 * 0.5 + 0.5) = 150.
    const std::vector<Segment> segs = segments(readFile(path));
    ASSERT_FALSE(segs.empty());
    ASSERT_EQ(segs[0].marker, 0xE0);
    const std::string& j = segs[0].payload;
    EXPECT_EQ(j.substr(0, 5), std::string("JFIF\0", 5));
    EXPECT_EQ((int)j[7], 1);
    EXPECT_EQ(((unsigned char)j[8] << 8) | (unsigned char)j[9], 300);
    EXPECT_EQ(((unsigned char)j[10] << 8) | (unsigned char)j[11], 150);
    if (haveTool("/usr/bin/python3")) { // Debian's, where python3-pil installs PIL
        const std::string dpi = capture("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('" +
                                        path + "').info.get('dpi'))\"");
        if (dpi.find("No module") == std::string::npos) {
            EXPECT_NE(dpi.find("(300"), std::string::npos) << dpi;
        }
    }
    // The JPEG-HDR writer keeps the density through libjpeg's defaults.
    FloatImage hdr;
    hdr.w = 8;
    hdr.h = 4;
    hdr.px.assign(8 * 4 * 3, 0.5f);
    hdr.at(3, 2)[0] = 40.f;
    ImgWriteBuf wh = wb;
    wh.csp = &ICSlinear709;
    wh.rowsize = 8 * 12;
    wh.img = reinterpret_cast<const uint8_t*>(hdr.px.data());
    ASSERT_GT(JWwrite(path.c_str(), &wh), 0);
    const std::string jh = segments(readFile(path))[0].payload;
    EXPECT_EQ((int)jh[7], 1);
    EXPECT_EQ(((unsigned char)jh[8] << 8) | (unsigned char)jh[9], 300);
    EXPECT_EQ(((unsigned char)jh[10] << 8) | (unsigned char)jh[11], 150);
    // Descriptions.
    ImgColorSpace log = PcopyColorSpace(ICSlog709);
    EXPECT_EQ(JWdescribe(&log, 90), nullptr);
    EXPECT_STREQ(JWdescribe(&ICSlinear709, 90), "JPEG HDR YCbCr");
    EXPECT_STREQ(JWdescribe(&ICSxyz, 90), "JPEG HDR YCbCr");
    EXPECT_STREQ(JWdescribe(&ICSsRGB, 90), "JPEG DCT YCbCr");
    EXPECT_STREQ(JWdescribe(&ICSgray8, 90), "JPEG DCT grayscale");
    EXPECT_EQ(JWdescribe(&ICSgray16, 90), nullptr);
    EXPECT_EQ(JWdescribe(&ICSgrayFloat, 90), nullptr);
    // Refused at once: no path, no pixels, another type.
    EXPECT_EQ(JWwrite("", &wb), 0);
    wb.csp = &ICSgray16;
    EXPECT_EQ(JWwrite(path.c_str(), &wb), 0);
}

} // namespace
