// The dequantizing inverse DCT: when it is installed, that it takes effect, that the neutral
// tables give the plain float transform, and that the natural tables bring decoded pictures
// closer to their lossless originals.
#include "jh_test_util.h"

#include "jhidct.h"

#include <cstring>

using namespace jhtest;

namespace {

struct Plain {
    bool installed = false;
    bool dequantizing = false; // every method is ours after the call
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

// Decode path with libjpeg (RGB or gray output), optionally installing the dequantizing IDCT.
bool decodeInto(const char* path, J_DCT_METHOD method, unsigned scale, bool install, Plain* out,
                bool ycc = false) {
    FILE* fp = std::fopen(path, "rb");
    if (!fp) return false;
    jpeg_decompress_struct d;
    jpeg_error_mgr jerr;
    JHErrorJump jump;
    std::memset(&d, 0, sizeof d);
    jump.warning = 0;
    d.err = jhStdError(&jerr);
    d.client_data = &jump;
    if (setjmp(jump.env)) {
        jpeg_destroy_decompress(&d);
        std::fclose(fp);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, fp);
    jpeg_read_header(&d, TRUE);
    d.dct_method = method;
    d.scale_denom = scale;
    if (ycc && d.jpeg_color_space == JCS_YCbCr) d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    if (install) out->installed = jhUseDequantizingIdct(&d);
    out->dequantizing = true;
    for (int ci = 0; ci < d.num_components; ci++)
        out->dequantizing = out->dequantizing && jhIsDequantizingIdct(d.idct->inverse_DCT[ci]);
    out->w = (int)d.output_width;
    out->h = (int)d.output_height;
    const size_t row = (size_t)d.output_width * d.output_components;
    out->px.resize(row * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out->px.data() + row * d.output_scanline;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::fclose(fp);
    return true;
}

// A photograph-like test picture: smooth shading, edges and fine texture.
std::string picture(int w, int h, int comps) {
    std::string px((size_t)w * h * comps, '\0');
    unsigned seed = 99;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++) {
                seed = seed * 1103515245 + 12345;
                double v = 110 + 60 * std::sin(x / 9.0 + c) * std::cos(y / 13.0) +
                           ((x / 16 + y / 16) % 2 ? 30 : -30) + ((seed >> 16) % 17) - 8;
                px[((size_t)y * w + x) * comps + c] = (char)std::clamp((int)v, 0, 255);
            }
    return px;
}

class Idct : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!haveTool("cjpeg") || !haveTool("djpeg")) GTEST_SKIP() << "cjpeg/djpeg missing";
        const std::string px = picture(96, 72, 3);
        writeFile(dir.at("p.ppm"), "P6 96 72 255\n" + px);
        capture("cjpeg -quality 50 '" + dir.at("p.ppm") + "' > '" + dir.at("p.jpg") + "'");
        writeFile(dir.at("g.pgm"), "P5 96 72 255\n" + picture(96, 72, 1));
        capture("cjpeg -quality 50 -grayscale '" + dir.at("g.pgm") + "' > '" + dir.at("g.jpg") + "'");
    }
    void TearDown() override { jhSetIdctTables(nullptr); }
    ScratchDir dir;
};

TEST_F(Idct, InstalledOnlyForTheFloatMethodAtFullScale) {
    for (const char* f : {"p.jpg", "g.jpg"}) {
        Plain p;
        ASSERT_TRUE(decodeInto(dir.at(f).c_str(), JDCT_FLOAT, 1, true, &p));
        EXPECT_TRUE(p.installed) << f;
        EXPECT_TRUE(p.dequantizing) << f;
        for (J_DCT_METHOD m : {JDCT_ISLOW, JDCT_IFAST}) {
            Plain q;
            ASSERT_TRUE(decodeInto(dir.at(f).c_str(), m, 1, true, &q));
            EXPECT_FALSE(q.installed) << f << m;
            EXPECT_FALSE(q.dequantizing) << f << m; // left untouched
        }
        Plain s;
        ASSERT_TRUE(decodeInto(dir.at(f).c_str(), JDCT_FLOAT, 2, true, &s));
        EXPECT_FALSE(s.installed) << f; // scaled decoding keeps libjpeg's own transform
    }
}

TEST_F(Idct, NeutralTablesReproduceTheFloatTransform) {
    jhSetIdctTables(&jhNeutralIdctTables);
    for (const char* f : {"p.jpg", "g.jpg"}) {
        Plain ours;
        ASSERT_TRUE(decodeInto(dir.at(f).c_str(), JDCT_FLOAT, 1, true, &ours));
        ASSERT_TRUE(ours.installed);
        const std::string peer = capture("djpeg -dct float -pnm '" + dir.at(f) + "'");
        const size_t head = peer.size() - ours.px.size();
        ASSERT_GT(peer.size(), ours.px.size());
        int maxDiff = 0, differing = 0;
        for (size_t i = 0; i < ours.px.size(); i++) {
            const int d = std::abs((int)ours.px[i] - (unsigned char)peer[head + i]);
            maxDiff = std::max(maxDiff, d);
            differing += d != 0;
        }
        // Gray samples are the transform's own output; RGB ones mix three planes (one step of
        // Y, Cb and Cr moves R by up to 1 + 1.402).
        EXPECT_LE(maxDiff, std::string(f) == "g.jpg" ? 1 : 3) << f;
        // The planes themselves, against libjpeg's float transform: within 1.
        Plain a, b;
        ASSERT_TRUE(decodeInto(dir.at(f).c_str(), JDCT_FLOAT, 1, true, &a, true));
        ASSERT_TRUE(decodeInto(dir.at(f).c_str(), JDCT_FLOAT, 1, false, &b, true));
        ASSERT_EQ(a.px.size(), b.px.size());
        int planeDiff = 0;
        for (size_t i = 0; i < a.px.size(); i++)
            planeDiff = std::max(planeDiff, std::abs((int)a.px[i] - (int)b.px[i]));
        EXPECT_LE(planeDiff, 1) << f;
        // Our rounding ((trunc(x) + 4) / 8) differs from libjpeg-turbo's now and then: proof that
        // the replacement ran rather than libjpeg's own transform.
        EXPECT_GT(differing, 0) << f;
    }
}

TEST_F(Idct, EstimatesChangeOnlyTheLuminance) {
    // Tables that estimate every zeroed coefficient: luminance changes, chroma stays.
    static JHIdctTables loud;
    std::memset(loud.A, 0, sizeof loud.A);
    std::memset(loud.B, 128, sizeof loud.B);
    for (auto& row : loud.D)
        for (float& v : row) v = 0.45f;
    std::memset(loud.E, 0, sizeof loud.E);
    Plain neutral, changed;
    jhSetIdctTables(&jhNeutralIdctTables);
    ASSERT_TRUE(decodeInto(dir.at("g.jpg").c_str(), JDCT_FLOAT, 1, true, &neutral));
    jhSetIdctTables(&loud);
    ASSERT_TRUE(decodeInto(dir.at("g.jpg").c_str(), JDCT_FLOAT, 1, true, &changed));
    EXPECT_NE(neutral.px, changed.px);
    // The same file decodes to the same pixels every time.
    Plain again;
    ASSERT_TRUE(decodeInto(dir.at("g.jpg").c_str(), JDCT_FLOAT, 1, true, &again));
    EXPECT_EQ(changed.px, again.px);
    // In a color file only the Y plane moves.
    Plain yn, yl;
    jhSetIdctTables(&jhNeutralIdctTables);
    ASSERT_TRUE(decodeInto(dir.at("p.jpg").c_str(), JDCT_FLOAT, 1, true, &yn, true));
    jhSetIdctTables(&loud);
    ASSERT_TRUE(decodeInto(dir.at("p.jpg").c_str(), JDCT_FLOAT, 1, true, &yl, true));
    int yMoved = 0, cMoved = 0;
    for (size_t i = 0; i < yn.px.size(); i++) (i % 3 == 0 ? yMoved : cMoved) += yn.px[i] != yl.px[i];
    EXPECT_GT(yMoved, 0);
    EXPECT_EQ(cMoved, 0);
}

TEST(IdctStatistics, NaturalTablesBringHeldOutPhotographsCloser) {
    if (!haveTool("cjpeg")) GTEST_SKIP() << "cjpeg is not installed";
    ScratchDir dir;
    // Photographs not used to derive the tables (tests/jpeghdr/data, see
    // jpeghdr/tables/make-photos), as grayscale JPEGs: the RMS error against the lossless
    // original with the natural tables is below that of the plain float transform.
    for (const char* name : {"chelsea", "coffee"}) {
        const std::string pgm = std::string(JH_TEST_DATA) + "/" + name + ".pgm";
        const std::string original = readFile(pgm);
        ASSERT_GT(original.size(), 1000u) << pgm;
        for (int q : {30, 50, 75, 90}) {
            const std::string jpg = dir.at("h.jpg");
            capture("cjpeg -grayscale -quality " + std::to_string(q) + " '" + pgm + "' > '" + jpg + "'");
            double err[2];
            for (int t = 0; t < 2; t++) {
                jhSetIdctTables(t == 0 ? &jhNeutralIdctTables : &jhNaturalIdctTables);
                Plain p;
                ASSERT_TRUE(decodeInto(jpg.c_str(), JDCT_FLOAT, 1, true, &p));
                const size_t head = original.size() - p.px.size();
                double s = 0;
                for (size_t i = 0; i < p.px.size(); i++) {
                    const double d = (double)p.px[i] - (unsigned char)original[head + i];
                    s += d * d;
                }
                err[t] = std::sqrt(s / p.px.size());
            }
            jhSetIdctTables(nullptr);
            std::printf("%-8s quality %2d: RMS error plain %.4f, natural tables %.4f\n", name, q,
                        err[0], err[1]);
            EXPECT_LT(err[1], err[0]) << name << " " << q;
        }
    }
}

} // namespace
