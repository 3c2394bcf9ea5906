// JPEG-HDR decoding: round trips of the project's HDR scene, and files whose segments were
// edited by hand.
#include "jh_test_util.h"

#include <cstring>

using namespace jhtest;

namespace {

class Decode : public ::testing::Test {
  protected:
    ScratchDir dir;
};

// decode(encode(x)) for every operator, correction method and quality of the writer.
TEST_F(Decode, RoundTripOfTheSampleScene) {
    const FloatImage scene = sampleScene(dir, 320, 240);
    struct Bound {
        const char* corr;
        double median, p99;
    };
    // The ratio codes step by (ln1 - ln0) / 256 natural-log units, at most 16 / 256 (6.5 %), and
    // are dithered: a decoded ratio is off by less than one step, half a step typically, plus
    // the foreground's own JPEG loss. So the median stays below half the largest step and the
    // 99th percentile below two and a half. Post-correction rebuilds the ratio from a ratio image
    // of at most 0.8 times the size, sharpened against the foreground: one more half step in
    // the median, and at the edges of the multiscale operator's local adjustment (which the
    // small ratio image blurs) errors of a few steps more in the 99th percentile.
    const Bound bounds[] = {{"fullsamp", 0.032, 0.16}, {"precorrect", 0.032, 0.16},
                            {"postcorrect", 0.064, 0.32}};
    for (const char* tmo : {"global", "multiscale"})
        for (const Bound& b : bounds)
            for (int q : {80, 90, 95}) {
                const std::string name = std::string(tmo) + "-" + b.corr + std::to_string(q) + ".jpg";
                const std::string params =
                    std::string("JHtmo=") + tmo + "\nJHcorr=" + b.corr + "\n";
                ASSERT_GT(writeHdr(dir.at(name), scene, params, q), 0) << name;
                const Decoded d = decode(dir.at(name));
                ASSERT_EQ(d.code, JH_HEADER_HDR) << name;
                EXPECT_EQ(d.warning, 0) << name;
                ASSERT_EQ(d.hdr.w, 320);
                ASSERT_EQ(d.hdr.h, 240);
                const ErrorStats e = luminanceErrors(scene, d.hdr);
                std::printf("%-40s median %.4f  p99 %.4f\n", name.c_str(), e.median, e.p99);
                EXPECT_LT(e.median, b.median) << name;
                EXPECT_LT(e.p99, b.p99) << name;
            }
}

// A small HDR file of the writer, and its segments.
struct Fixture {
    std::vector<Segment> segs;
    std::string rest;
    size_t first = 0; // index of the first APP11 segment
};

Fixture smallHdr(const ScratchDir& dir, const std::string& params = "", int q = 90) {
    FloatImage im;
    im.w = 40;
    im.h = 24;
    im.px.resize((size_t)im.w * im.h * 3);
    for (int y = 0; y < im.h; y++)
        for (int x = 0; x < im.w; x++) {
            float* p = im.at(x, y);
            const float v = std::exp((x - 20) / 3.f);
            p[0] = v, p[1] = 0.8f * v, p[2] = 0.5f * v * (1 + y / 24.f);
        }
    const std::string path = dir.at("small.jpg");
    EXPECT_GT(writeHdr(path, im, params, q), 0);
    const std::string bytes = readFile(path);
    Fixture f;
    size_t scan = 0;
    f.segs = segments(bytes, &scan);
    f.rest = bytes.substr(scan);
    while (f.first < f.segs.size() && f.segs[f.first].marker != 0xEB) f.first++;
    return f;
}

// The first segment with its header text replaced.
std::string withText(const Fixture& f, const std::string& text) {
    std::vector<Segment> segs = f.segs;
    std::string& p = segs[f.first].payload;
    p = p.substr(0, 7) + text + p.substr(p.find('\0', 7));
    return rebuild(segs, f.rest);
}

TEST_F(Decode, PostCorrectionSharpensTheRatioImage) {
    // The same file decoded with post-correction (cor=2) and without it (its header edited to
    // cor=1, which only enlarges the small ratio image): the correction brings edges back. (With
    // the multiscale operator's local adjustment the correction's edge model does not hold, and
    // it does worse; the round trip above bounds that.)
    const FloatImage scene = sampleScene(dir, 320, 240);
    for (const char* tmo : {"global"}) {
        ASSERT_GT(writeHdr(dir.at("p.jpg"), scene, std::string("JHcorr=post\nJHtmo=") + tmo + "\n", 80), 0);
        const std::string bytes = readFile(dir.at("p.jpg"));
        const size_t at = bytes.find("cor=2\n~");
        ASSERT_NE(at, std::string::npos);
        std::string plain = bytes;
        plain[at + 4] = '1';
        writeFile(dir.at("q.jpg"), plain);
        const Decoded post = decode(dir.at("p.jpg")), enlarged = decode(dir.at("q.jpg"));
        ASSERT_EQ(post.code, JH_HEADER_HDR);
        ASSERT_EQ(enlarged.code, JH_HEADER_HDR);
        const ErrorStats a = luminanceErrors(scene, post.hdr), b = luminanceErrors(scene, enlarged.hdr);
        EXPECT_LT(a.p99, b.p99) << tmo;
    }
}

TEST_F(Decode, NonFiniteSamplesBecomeBlackOrTheBrightest) {
    FloatImage im;
    im.w = 32;
    im.h = 16;
    im.px.assign((size_t)32 * 16 * 3, 0.2f);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++) im.at(x, y)[0] = 0.05f + 0.01f * x;
    for (int y = 4; y < 12; y++)
        for (int x = 0; x < 8; x++)
            for (int c = 0; c < 3; c++) im.at(x, y)[c] = std::nanf("");
    for (int y = 4; y < 12; y++)
        for (int x = 24; x < 32; x++)
            for (int c = 0; c < 3; c++) im.at(x, y)[c] = HUGE_VALF;
    ASSERT_GT(writeHdr(dir.at("n.jpg"), im, "JHtmo=global\n", 95), 0);
    const Decoded d = decode(dir.at("n.jpg"));
    ASSERT_EQ(d.code, JH_HEADER_HDR);
    for (float v : d.hdr.px) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT(luminance(d.hdr.at(3, 8)), 1e-3);    // NaN: black
    // Infinity: the largest float, so the brightest of the picture (clipped to the ratio range).
    for (int x = 8; x < 24; x++) EXPECT_GT(luminance(d.hdr.at(28, 8)), 4 * luminance(d.hdr.at(x, 8)));
    EXPECT_NEAR(luminance(d.hdr.at(16, 1)), luminance(im.at(16, 1)), 0.02);
}

TEST_F(Decode, HeaderValuesDecideWhetherTheFileIsHdr) {
    const Fixture f = smallHdr(dir);
    const char* t = "ver=%d\n ln0=%s, ln1=%s, s2n=1.000000e+00 alp=%s bet=%s cor=0\n~";
    struct Case {
        int version;
        const char *ln0, *ln1, *alpha, *beta;
        int code;           // expected result
        bool rangeWarning;  // "out of range" message
    } const cases[] = {
        {11, "-1.0", "3.0", "1.0", "1.0", JH_HEADER_HDR, false},
        {19, "-1.0", "3.0", "1.0", "1.0", JH_HEADER_HDR, false},
        {0, "-1.0", "3.0", "1.0", "1.0", JH_HEADER_HDR, false},
        {20, "-1.0", "3.0", "1.0", "1.0", JPEG_HEADER_OK, false},
        {11, "3.0", "3.0", "1.0", "1.0", JPEG_HEADER_OK, false},
        {11, "4.0", "3.0", "1.0", "1.0", JPEG_HEADER_OK, false},
        {11, "-30.0", "3.0", "1.0", "1.0", JPEG_HEADER_OK, true},  // 33 units
        {11, "-29.0", "3.0", "1.0", "1.0", JH_HEADER_HDR, false},  // 32 units
        {11, "-1.0", "inf", "1.0", "1.0", JPEG_HEADER_OK, true},
        {11, "-1.0", "3.0", "-0.5", "1.0", JPEG_HEADER_OK, true},
        {11, "-1.0", "3.0", "0.5", "0", JPEG_HEADER_OK, true},
        {11, "-1.0", "3.0", "nan", "1.0", JPEG_HEADER_OK, true},
        {-1, "-1.0", "3.0", "1.0", "1.0", JPEG_HEADER_OK, true},
    };
    for (const Case& c : cases) {
        char text[200];
        std::snprintf(text, sizeof text, t, c.version, c.ln0, c.ln1, c.alpha, c.beta);
        const std::string path = dir.at("edited.jpg");
        writeFile(path, withText(f, text));
        jhMessage[0] = 0;
        const Decoded d = decode(path);
        EXPECT_EQ(d.code, c.code) << text;
        EXPECT_EQ(std::string(jhMessage).find("out of range") != std::string::npos, c.rangeWarning)
            << text << ": " << jhMessage;
        if (c.code == JH_HEADER_HDR) {
            ASSERT_EQ(d.hdr.w, 40);
        } else if (c.code == JPEG_HEADER_OK) {
            EXPECT_TRUE(d.hdr.px.empty());
            EXPECT_EQ(d.ldr.size(), 40u * 24 * 3); // the foreground as an ordinary picture
        }
    }
}

TEST_F(Decode, MalformedSegmentsMakeAPlainJpegOrAnError) {
    const Fixture f = smallHdr(dir);
    ASSERT_EQ(decode(dir.at("small.jpg")).code, JH_HEADER_HDR);
    const Segment& first = f.segs[f.first];
    std::vector<Segment> segs;
    auto with = [&](std::vector<Segment> s) {
        writeFile(dir.at("e.jpg"), rebuild(s, f.rest));
        return decode(dir.at("e.jpg"));
    };
    // No 0 after the text within the first 511 bytes: an unknown segment.
    segs = f.segs;
    std::string& p = segs[f.first].payload;
    const size_t zero = p.find('\0', 7);
    p = p.substr(0, zero) + std::string(520, 'x') + p.substr(zero);
    EXPECT_EQ(with(segs).code, JPEG_HEADER_OK);
    // The stream split in two: a proper continuation is accepted...
    const std::string data = first.payload.substr(first.payload.find('\0', 7) + 1);
    const std::string head = first.payload.substr(0, first.payload.find('\0', 7) + 1);
    segs = f.segs;
    segs[f.first].payload = head + data.substr(0, 100);
    segs.insert(segs.begin() + f.first + 1, Segment{0xEB, "HDR_RI ext=1\n~" + std::string(1, '\0') + data.substr(100)});
    Decoded d = with(segs);
    EXPECT_EQ(d.code, JH_HEADER_HDR);
    const Decoded whole = decode(dir.at("small.jpg"));
    EXPECT_EQ(d.hdr.px, whole.hdr.px);
    // ...one out of sequence turns the file into a plain JPEG.
    segs[f.first + 1].payload.replace(11, 1, "2");
    EXPECT_EQ(with(segs).code, JPEG_HEADER_OK);
    // A continuation whose text has no terminating 0 inside the segment.
    segs[f.first + 1].payload = "HDR_RI ext=1\n~";
    EXPECT_EQ(with(segs).code, JPEG_HEADER_OK);
    // APP11 lengths 0 and 1 are errors.
    for (const char* len : {"\x00\x00", "\x00\x01"}) {
        std::string bytes = rebuild(f.segs, f.rest);
        const size_t at = bytes.find("\xFF\xEB");
        bytes.replace(at + 2, 2, std::string(len, 2));
        writeFile(dir.at("len.jpg"), bytes);
        jhMessage[0] = 0;
        EXPECT_EQ(decode(dir.at("len.jpg")).code, 0);
        EXPECT_STREQ(jhMessage, "Bogus marker length");
    }
}

TEST_F(Decode, RatioImagesOfOtherSizes) {
    if (!haveTool("cjpeg")) GTEST_SKIP() << "cjpeg is not installed";
    // A gray foreground (128, 128, 128) and constant ratio images made by cjpeg.
    auto pnm = [&](const char* name, int w, int h, int comps, int value) {
        std::string px((size_t)w * h * comps, (char)value);
        writeFile(dir.at(name), std::string(comps == 3 ? "P6 " : "P5 ") + std::to_string(w) + " " +
                                    std::to_string(h) + " 255\n" + px);
    };
    pnm("fore.ppm", 32, 16, 3, 128);
    capture("cjpeg -quality 100 '" + dir.at("fore.ppm") + "' > '" + dir.at("fore.jpg") + "'");
    const std::string fore = readFile(dir.at("fore.jpg"));
    const std::string text = "ver=11\n ln0=-2.000000, ln1=6.000000, s2n=1.000000e+00 alp=1.000000 "
                             "bet=1.000000 cor=0\n~";
    struct Case {
        int w, h, code; // ratio size and code
        bool decodes;
    } const cases[] = {
        {32, 16, 0, true},    // code 0: the smallest ratio, not 0
        {320, 160, 77, true}, // ten times wider: decoded at 1/8, then resized
        {4, 2, 200, true},    // eight times smaller: enlarged
        {1, 1, 200, false},   // 32 and 16 times smaller: refused
        {1, 16, 100, false},  // 32 times narrower: refused
        {2, 1, 100, true},    // 16 times smaller: still accepted
    };
    for (const Case& c : cases) {
        pnm("ratio.pgm", c.w, c.h, 1, c.code);
        capture("cjpeg -quality 100 -grayscale '" + dir.at("ratio.pgm") + "' > '" + dir.at("ratio.jpg") + "'");
        const std::string ratio = readFile(dir.at("ratio.jpg"));
        const std::string seg = "HDR_RI " + text + std::string(1, '\0') + ratio;
        std::vector<Segment> segs = {{0xEB, seg}};
        size_t scan = 0;
        std::vector<Segment> fs = segments(fore, &scan);
        fs.insert(fs.begin() + 1, segs[0]);
        writeFile(dir.at("t.jpg"), rebuild(fs, fore.substr(scan)));
        const Decoded d = decode(dir.at("t.jpg"));
        if (!c.decodes) {
            EXPECT_EQ(d.code, 0) << c.w << "x" << c.h;
            continue;
        }
        ASSERT_EQ(d.code, JH_HEADER_HDR) << c.w << "x" << c.h;
        // sRGB decoding of 128 (divisor 256) times exp((code + 0.5) / 256 * 8 - 2).
        const double expect = 0.21404114048223255 * std::exp((c.code + 0.5) / 256 * 8 - 2);
        for (int i = 0; i < 32 * 16 * 3; i++)
            ASSERT_NEAR(d.hdr.px[(size_t)i], expect, 1e-5 * expect) << c.w << "x" << c.h << " at " << i;
    }
}

TEST_F(Decode, BlackForegroundStaysBlack) {
    FloatImage im;
    im.w = 16;
    im.h = 8;
    im.px.assign((size_t)16 * 8 * 3, 0.f);
    for (int x = 8; x < 16; x++)
        for (int y = 0; y < 8; y++) im.at(x, y)[0] = im.at(x, y)[1] = im.at(x, y)[2] = 2.f;
    ASSERT_GT(writeHdr(dir.at("b.jpg"), im, "JHtmo=global\n", 95), 0);
    const Decoded d = decode(dir.at("b.jpg"));
    ASSERT_EQ(d.code, JH_HEADER_HDR);
    // Columns well inside the black half decode to 0 exactly (foreground 0, 128, 128).
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 4; x++)
            for (int c = 0; c < 3; c++) EXPECT_EQ(d.hdr.at(x, y)[c], 0.f) << x << "," << y;
    EXPECT_NEAR(luminance(d.hdr.at(14, 4)), 2.0, 0.1);
}

TEST_F(Decode, SaturationAndXyzRoundTrip) {
    const FloatImage scene = sampleScene(dir, 160, 120);
    // Desaturated by the writer, re-saturated by the decoder: colors come back.
    for (const char* params : {"JHalpha=0.8\nJHbeta=1.0\n", "JHalpha=0.7\nJHbeta=1.4\n"}) {
        ASSERT_GT(writeHdr(dir.at("s.jpg"), scene, params, 95), 0);
        const Decoded d = decode(dir.at("s.jpg"));
        ASSERT_EQ(d.code, JH_HEADER_HDR);
        const ErrorStats e = luminanceErrors(scene, d.hdr);
        EXPECT_LT(e.median, 0.032) << params;
        // The red patch (ground, second eighth of the width) keeps its chromaticity.
        const float* a = scene.at(30, 100);
        const float* b = d.hdr.at(30, 100);
        EXPECT_NEAR(b[0] / (b[0] + b[1] + b[2]), a[0] / (a[0] + a[1] + a[2]), 0.03) << params;
    }
    // XYZ input: the decoder delivers the same scene in 709 RGB. The XYZ of each pixel comes
    // from the 709 primaries with D65 adapted to equal energy (Bradford-like Sharp transform).
    const ImgColorSpace* xyz = &ICSxyz;
    FloatImage x = scene;
    // Convert 709 RGB to XYZ with the library's own matrix routine is what the writer inverts;
    // instead use the standard sRGB matrix, white D65, adapted to E by von Kries in XYZ: the
    // decoded luminance must match within the ratio quantization either way (Y is kept).
    for (size_t i = 0; i < x.px.size(); i += 3) {
        const float r = scene.px[i], g = scene.px[i + 1], b = scene.px[i + 2];
        const double X = 0.4124 * r + 0.3576 * g + 0.1805 * b;
        const double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const double Z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
        x.px[i] = (float)(X / 0.95047), x.px[i + 1] = (float)Y, x.px[i + 2] = (float)(Z / 1.08883);
    }
    ASSERT_GT(writeJpeg(dir.at("x.jpg"), x.px.data(), x.w, x.h, xyz, "", 95), 0);
    const Decoded d = decode(dir.at("x.jpg"));
    ASSERT_EQ(d.code, JH_HEADER_HDR);
    EXPECT_NEAR(d.hdr.at(80, 10)[2] / luminance(d.hdr.at(80, 10)),
                scene.at(80, 10)[2] / luminance(scene.at(80, 10)), 0.08); // blue sky stays blue
    EXPECT_LT(luminanceErrors(scene, d.hdr).median, 0.05);
}

TEST_F(Decode, JpegtranCopyReadsBackTheSame) {
    if (!haveTool("jpegtran")) GTEST_SKIP() << "jpegtran is not installed";
    const FloatImage scene = sampleScene(dir, 96, 64);
    for (const char* corr : {"fullsamp", "precorrect", "postcorrect"}) {
        ASSERT_GT(writeHdr(dir.at("a.jpg"), scene, std::string("JHcorr=") + corr + "\n", 85), 0);
        capture("jpegtran -copy all '" + dir.at("a.jpg") + "' > '" + dir.at("b.jpg") + "'");
        const Decoded a = decode(dir.at("a.jpg")), b = decode(dir.at("b.jpg"));
        ASSERT_EQ(a.code, JH_HEADER_HDR);
        ASSERT_EQ(b.code, JH_HEADER_HDR) << corr;
        EXPECT_EQ(a.hdr.px, b.hdr.px) << corr;
    }
}

TEST_F(Decode, ScaledDecodingGivesTheScaledSize) {
    const FloatImage scene = sampleScene(dir, 203, 101);
    for (const char* corr : {"fullsamp", "postcorrect"}) {
        ASSERT_GT(writeHdr(dir.at("a.jpg"), scene, std::string("JHcorr=") + corr + "\n", 85), 0);
        for (int s : {2, 4, 8}) {
            const Decoded d = decode(dir.at("a.jpg"), s);
            ASSERT_EQ(d.code, JH_HEADER_HDR) << corr << s;
            EXPECT_EQ(d.hdr.w, (203 + s - 1) / s);
            EXPECT_EQ(d.hdr.h, (101 + s - 1) / s);
            EXPECT_EQ(d.ldr.size(), (size_t)d.hdr.w * d.hdr.h * 3);
        }
    }
}

} // namespace
