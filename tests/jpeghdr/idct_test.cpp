// The dequantizing inverse DCT: when it is installed, that it takes effect, that the neutral
// tables give the plain float transform, and that the natural tables bring decoded pictures
// closer to their lossless originals; and that the transform gives exactly the samples and
// consumes exactly the random numbers of a straightforward reference.
#include "jh_test_util.h"
#include "prandom.h"

#include "jhidct.h"

#include <cstring>
#include <random>

using namespace jhtest;

namespace {

// Decodes small JPEGs through libjpeg with the dequantizing transform swapped in, and compares the
// pixels with djpeg, with libjpeg's own float method and with lossless originals. decodeInto
// carries the picture tests: it opens a file, starts the decompressor, optionally installs the
// transform and collects the samples in a Plain. The last test skips files and calls the installed
// function pointer on synthetic blocks, next to the plain version in namespace reference. The
// active tables are set by jhSetIdctTables outside any decompressor, so a test picks them before
// decoding and puts nullptr back afterwards.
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
    // Zeroing matters for the error path: jpeg_destroy_decompress looks at the memory manager
    // pointer, which must be null if an error strikes before the object is created.
    std::memset(&d, 0, sizeof d);
    jump.warning = 0;
    d.err = jhStdError(&jerr);
    d.client_data = &jump;
    // Errors raised by any libjpeg call below come back here, so cleanup and the false result live
    // in one place. The jump buffer has to be filled before the first such call.
    if (setjmp(jump.env)) {
        jpeg_destroy_decompress(&d);
        std::fclose(fp);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, fp);
    jpeg_read_header(&d, TRUE);
    // The settings go between the header and the start call: jpeg_read_header fills in defaults
    // that would overwrite earlier values, and jpeg_start_decompress fixes the method and output
    // size.
    d.dct_method = method;
    d.scale_denom = scale;
    if (ycc && d.jpeg_color_space == JCS_YCbCr) d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    // Installing has to wait until jpeg_start_decompress has chosen the inverse DCT methods,
    // because that choice would replace ours, and has to come before the first scanline is read.
    if (install) out->installed = jhUseDequantizingIdct(&d);
    // Starts true and is ANDed over the components, so one component still on libjpeg's method
    // makes it false.
    out->dequantizing = true;
    for (int ci = 0; ci < d.num_components; ci++)
        out->dequantizing = out->dequantizing && jhIsDequantizingIdct(d.idct->inverse_DCT[ci]);
    out->w = (int)d.output_width;
    out->h = (int)d.output_height;
    const size_t row = (size_t)d.output_width * d.output_components;
    out->px.resize(row * d.output_height);
    // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and moves the
    // row pointer. With 96 RGB pixels a row takes 288 bytes, so scanline 2 lands at offset 576.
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
                // A fixed seed and wrapping unsigned arithmetic give the same texture on each run,
                // so the thresholds in the tests see the same picture.
                seed = seed * 1103515245 + 12345;
                // The channel number shifts the phase of the sine, so the channels differ and the
                // JPEG gets real chroma. The sum stays within 110 - 60 - 30 - 8 = 12 and 110 + 60
                // + 30 + 8 = 208.
                double v = 110 + 60 * std::sin(x / 9.0 + c) * std::cos(y / 13.0) +
                           ((x / 16 + y / 16) % 2 ? 30 : -30) + ((seed >> 16) % 17) - 8;
                px[((size_t)y * w + x) * comps + c] = (char)std::clamp((int)v, 0, 255);
            }
    return px;
}

// Makes one color and one gray JPEG for each test in a folder of its own. The tear-down also runs
// after a skip or a failed assertion, so tables chosen by one test don't leak into the next.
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

// Checks both the return value of the install call and the method pointers, since a refused
// install must also leave the pointers alone.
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
        // The size of the text header is whatever precedes the samples at the end of the output.
        // If djpeg gave too little, this unsigned subtraction wraps, but the assertion below
        // leaves the test before head is used.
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
        // Asking for YCbCr output skips the color conversion, so errors of the three planes aren't
        // mixed. The gray file ignores the request, because its color space isn't YCbCr.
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
    // Class 0 for each position and bin means that zeroed coefficients get an estimate at once,
    // without a walk to lower bins.
    std::memset(loud.A, 0, sizeof loud.A);
    // 128 is the zero point of the slope, so nonzero coefficients fall in bucket 0, and the zeroed
    // E table then adds nothing to them. What changes in the picture therefore comes from the zero
    // coefficients alone.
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
    // The signs of the estimates come from random numbers, so equal pixels also show that the
    // random sequence is the same for each decode.
    ASSERT_TRUE(decodeInto(dir.at("g.jpg").c_str(), JDCT_FLOAT, 1, true, &again));
    EXPECT_EQ(changed.px, again.px);
    // In a color file only the Y plane moves.
    Plain yn, yl;
    jhSetIdctTables(&jhNeutralIdctTables);
    ASSERT_TRUE(decodeInto(dir.at("p.jpg").c_str(), JDCT_FLOAT, 1, true, &yn, true));
    jhSetIdctTables(&loud);
    ASSERT_TRUE(decodeInto(dir.at("p.jpg").c_str(), JDCT_FLOAT, 1, true, &yl, true));
    int yMoved = 0, cMoved = 0;
    // Samples are interleaved as Y, Cb, Cr, so index i % 3 == 0 is luminance. The conditional
    // yields a reference to one of the two counters, and the comparison adds 0 or 1 to it.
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
            // Slot 0 holds the error with the neutral tables, slot 1 the one with the natural
            // tables.
            double err[2];
            for (int t = 0; t < 2; t++) {
                jhSetIdctTables(t == 0 ? &jhNeutralIdctTables : &jhNaturalIdctTables);
                Plain p;
                ASSERT_TRUE(decodeInto(jpg.c_str(), JDCT_FLOAT, 1, true, &p));
                // A gray picture has one byte per pixel, so the decoded size is also the size of
                // the sample block at the end of the PGM, and the rest is its header.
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

// The straightforward transform, as first written: the reference for the fast one.
namespace reference {

// Bin edges are evenly spaced on a logarithmic scale over three decades: edge(1) is about 0.00154,
// edge(8) about 0.0316 and edge(16) is 1. Edge 0 is set to 0 so that the first bin takes in the
// smallest magnitudes.
float edge(int k) { return k == 0 ? 0.f : (float)std::pow(10.0, -3 + 3.0 * k / 16); }

// Fills out with dequantized coefficients: zero ones get a random-signed guess from A and D, the
// others a small correction from B and E. Sizes are judged relative to x, so x must not be zero;
// idct calls this only for x >= 1.
void estimate(const JHIdctTables& t, float out[64], const JCOEF* coef, const float* q, float x) {
    float T[17];
    for (int k = 0; k <= 16; k++) T[k] = edge(k);
    unsigned rho[8];
    // One number is drawn for each row of eight coefficients, before any is looked at. A block
    // thus uses eight draws whatever its contents, and the fast transform has to match that.
    for (unsigned& r : rho) r = (unsigned)std::rand();
    for (int i = 0; i < 64; i++) {
        const unsigned r = rho[i >> 3];
        const float qi = q[i];
        if (coef[i] == 0) {
            const float qr = qi / x;
            float a = 0.67f;
            int bin;
            // From 0.21 on the last bin is used and a shrinks as qr grows, so a * qi stops growing
            // with the quantizer. For qr = 0.42, a falls from 0.67 to 0.335.
            if (qr >= 0.21f) {
                bin = 15;
                a = a * 0.21f / qr;
            } else {
                // Spreads 0 to 0.21 over 16 bins: qr = 0.1 gives 7.6, so bin 7.
                bin = (int)(qr * 76.190475f);
            }
            int c = t.A[i][bin];
            // Classes above 19 mean no estimate, so the walk tries lower bins and scales a down in
            // proportion: from bin 4 to bin 2 it is multiplied by 3/4 and 2/3, which is 1/2. The
            // step into bin 0 multiplies by 0, so bin 0 yields a nonzero estimate only when the
            // walk starts there.
            while (c > 19 && bin > 0) {
                c = t.A[i][bin - 1];
                a *= (float)(bin - 1) / bin;
                bin--;
            }
            if (c > 19) {
                out[i] = 0;
                continue;
            }
            const float v = a * t.D[c][(i ^ r) % 37] * qi;
            // Coefficients in a row share r but read different bits, 3 to 10, so their signs are
            // separate. For i = 10 it is bit 5.
            const bool negative = (r >> ((i & 7) + 3)) & 1;
            out[i] = negative ? -v : v;
        } else {
            float value = coef[i] * qi;
            const float mag = std::fabs(value) / x;
            // Finds the last edge not above mag, capped at bin 15 for magnitudes of 1 and more. A
            // mag of 0.05 lies between edge(9), about 0.0487, and edge(10), about 0.0750, so b is
            // 9.
            int b = 0;
            while (b < 15 && !(mag < T[b + 1])) b++;
            const float width = T[b + 1] - (b > 0 ? T[b] : 0);
            // The B entry maps 0 to 255 onto about -2 to 2 with 128 as zero, and is scaled by how
            // much of the bin one quantizer step covers.
            const float u = (qi / x) / width * (t.B[i][b] - 128) / 64.f;
            // The cast truncates toward zero, so u = 1.5 gives 9 and u = -0.1 gives 0. Both tails
            // share the last bucket, 11, which keeps the index inside E.
            const int bucket = u <= -2 ? -11 : u >= 2 ? 11 : (int)(6 * u);
            const float d = 0.67f * t.E[bucket < 0 ? -bucket : bucket][(i ^ r) % 29] * qi;
            // With a positive table value, a bucket of zero or more pushes the coefficient away
            // from zero and a negative bucket pulls it toward zero. For coef -3 and bucket 2 the
            // signs differ, so d is subtracted and the magnitude grows.
            const bool differ = (coef[i] < 0) != (bucket < 0);
            value = differ ? value - d : value + d;
            out[i] = value;
        }
    }
}

JSAMPLE outSample(float x) {
    // The cast truncates before 4 is added, and the tests depend on that order: -4.9 becomes -4,
    // then 0, and gives 128, where rounding to the nearest would give 127.
    const int v = (((int)x + 4) >> 3) + 128;
    return (JSAMPLE)(v < 0 ? 0 : v > 255 ? 255 : v);
}

void idct(const JHIdctTables& t, int componentId, const JCOEF* coef, const float* q,
          JSAMPARRAY output_buf, JDIMENSION output_col) {
    float in[64];
    // Adding 1024, which is 8 * 128, undoes the level shift, so x is eight times the mean sample
    // value of the block.
    const float x = coef[0] * q[0] + 1024;
    const bool estimated = componentId == 1 && x >= 1;
    if (estimated)
        estimate(t, in, coef, q, x);
    else
        for (int i = 0; i < 64; i++) in[i] = coef[i] * q[i];
    float ws[64];
    for (int c = 0; c < 8; c++) {
        const float* p = in + c;
        float* w = ws + c;
        // A column with only its first coefficient is constant, so the butterflies can be skipped.
        // This isn't allowed after estimate, which may have put values where coef is zero.
        if (!estimated && coef[c + 8] == 0 && coef[c + 16] == 0 && coef[c + 24] == 0 &&
            coef[c + 32] == 0 && coef[c + 40] == 0 && coef[c + 48] == 0 && coef[c + 56] == 0) {
            for (int k = 0; k < 8; k++) w[8 * k] = p[0];
            continue;
        }
        // Even half of the column, from rows 0, 2, 4 and 6. Keep the order of the operations here
        // and below: float rounding depends on it, and the test compares samples for equality.
        float tmp0 = p[0], tmp1 = p[16], tmp2 = p[32], tmp3 = p[48];
        float tmp10 = tmp0 + tmp2, tmp11 = tmp0 - tmp2;
        float tmp13 = tmp1 + tmp3, tmp12 = (tmp1 - tmp3) * 1.414213562f - tmp13;
        tmp0 = tmp10 + tmp13;
        tmp3 = tmp10 - tmp13;
        tmp1 = tmp11 + tmp12;
        tmp2 = tmp11 - tmp12;
        // Odd half, from rows 1, 3, 5 and 7. o6, o5 and o4 each build on the one before, so they
        // can't be reordered.
        const float tmp4 = p[8], tmp5 = p[24], tmp6 = p[40], tmp7 = p[56];
        const float z13 = tmp6 + tmp5, z10 = tmp6 - tmp5, z11 = tmp4 + tmp7, z12 = tmp4 - tmp7;
        const float o7 = z11 + z13;
        const float o11 = (z11 - z13) * 1.414213562f;
        const float z5 = (z10 + z12) * 1.847759065f;
        const float o10 = 1.082392200f * z12 - z5;
        const float o12 = -2.613125930f * z10 + z5;
        const float o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
        // Each sum and difference pair fills rows k and 7 - k. The last pair is turned round: row
        // 4 takes the sum and row 3 the difference.
        w[0] = tmp0 + o7;
        w[56] = tmp0 - o7;
        w[8] = tmp1 + o6;
        w[48] = tmp1 - o6;
        w[16] = tmp2 + o5;
        w[40] = tmp2 - o5;
        w[32] = tmp3 + o4;
        w[24] = tmp3 - o4;
    }
    for (int r = 0; r < 8; r++) {
        const float* w = ws + 8 * r;
        JSAMPROW out = output_buf[r] + output_col;
        // The same butterflies run along each row of the workspace, now without a shortcut for
        // constant rows.
        const float tmp10 = w[0] + w[4], tmp11 = w[0] - w[4];
        const float tmp13 = w[2] + w[6], tmp12 = (w[2] - w[6]) * 1.414213562f - tmp13;
        const float tmp0 = tmp10 + tmp13, tmp3 = tmp10 - tmp13;
        const float tmp1 = tmp11 + tmp12, tmp2 = tmp11 - tmp12;
        const float z13 = w[5] + w[3], z10 = w[5] - w[3], z11 = w[1] + w[7], z12 = w[1] - w[7];
        const float o7 = z11 + z13;
        const float o11 = (z11 - z13) * 1.414213562f;
        const float z5 = (z10 + z12) * 1.847759065f;
        const float o10 = 1.082392200f * z12 - z5;
        const float o12 = -2.613125930f * z10 + z5;
        const float o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
        out[0] = outSample(tmp0 + o7);
        out[7] = outSample(tmp0 - o7);
        out[1] = outSample(tmp1 + o6);
        out[6] = outSample(tmp1 - o6);
        out[2] = outSample(tmp2 + o5);
        out[5] = outSample(tmp2 - o5);
        out[4] = outSample(tmp3 + o4);
        out[3] = outSample(tmp3 - o4);
    }
}

} // namespace reference

// The installed method, taken from a decompressor of a small JPEG made in memory.
inverse_DCT_method_ptr installedIdct() {
    unsigned char px[16 * 16 * 3];
    for (size_t i = 0; i < sizeof px; i++) px[i] = (unsigned char)(i * 7);
    jpeg_compress_struct c;
    jpeg_error_mgr cerr;
    c.err = jpeg_std_error(&cerr);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // With a null pointer and size 0 libjpeg allocates the buffer itself and leaves it to the
    // caller. The decompressor reads from it in place, so it is freed only after that object is
    // gone.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = c.image_height = 16;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < 16) {
        JSAMPROW r = px + 48 * c.next_scanline;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    jpeg_decompress_struct d;
    jpeg_error_mgr derr;
    d.err = jpeg_std_error(&derr);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, mem, size);
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_FLOAT;
    jpeg_start_decompress(&d);
    inverse_DCT_method_ptr m = jhUseDequantizingIdct(&d) ? d.idct->inverse_DCT[0] : nullptr;
    // No scanlines were read, and jpeg_finish_decompress would report that as an error, so the
    // decode is aborted instead. The method is a plain function pointer and outlives the
    // decompressor.
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::free(mem);
    return m;
}

// Random tables with every kind of A entry (estimated rows and 20 ... 255 for none).
JHIdctTables randomTables(std::mt19937& g) {
    JHIdctTables t;
    std::uniform_real_distribution<float> unit(0, 1);
    // The share of entries without an estimate is drawn once per table set, so some sets walk
    // through many bins and others hardly at all.
    const float noneShare = unit(g);
    for (auto& row : t.A)
        for (uint8_t& v : row) v = unit(g) < noneShare ? (uint8_t)(20 + g() % 236) : (uint8_t)(g() % 20);
    for (auto& row : t.B)
        for (uint8_t& v : row) v = (uint8_t)g();
    for (auto& row : t.D)
        for (float& v : row) v = unit(g);
    // Negative values are included so that corrections also run against the direction given by the
    // bucket.
    for (auto& row : t.E)
        for (float& v : row) v = unit(g) - 0.5f;
    return t;
}

TEST(IdctReference, SamplesAndRandomNumbersMatchTheStraightforwardTransform) {
    const inverse_DCT_method_ptr fast = installedIdct();
    ASSERT_NE(fast, nullptr);
    std::mt19937 g(7);
    std::uniform_real_distribution<float> unit(0, 1);
    // Scale factors that this form of the transform expects to be multiplied into the quantizers,
    // one for the row and one for the column, as libjpeg does for its float method.
    const float aan[8] = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                          1.0f, 0.785694958f, 0.541196100f, 0.275899379f};
    std::vector<JHIdctTables> sets = {jhNaturalIdctTables, jhNeutralIdctTables};
    for (int k = 0; k < 6; k++) sets.push_back(randomTables(g));
    // Walks whose start bin alone decides the estimate: one column estimated at bin 0 only.
    sets.push_back(jhNeutralIdctTables);
    // i % 20 stays within the classes 0 to 19 that mean an estimate. A walk that arrives at bin 0
    // has been multiplied by 0, so these entries count only for quantizers small enough to start
    // there.
    for (int i = 1; i < 64; i++) sets.back().A[i][0] = (uint8_t)(i % 20);
    unsigned char buf[8][20];
    JSAMPROW rows[8];
    for (int r = 0; r < 8; r++) rows[r] = buf[r];
    int blocks = 0;
    for (size_t s = 0; s < sets.size(); s++) {
        jhSetIdctTables(&sets[s]);
        for (int n = 0; n < 3000; n++) {
            float q[64];
            JCOEF coef[64];
            // Kinds 2 and 3 widen the coefficient range, 4 and 5 the quantizer range, and 0 and 1
            // stay small as in ordinary pictures.
            const int kind = n % 6;
            const float zeroShare = unit(g);
            for (int i = 0; i < 64; i++) {
                const unsigned quant = kind == 5 ? g() % 65536 : 1 + g() % (kind == 4 ? 255 : 40);
                q[i] = (float)((double)quant * aan[i >> 3] * aan[i & 7]);
                if (unit(g) < 0.02f) q[i] = 0;
                const int range = kind == 3 ? 32767 : kind == 2 ? 2047 : 40;
                coef[i] = unit(g) < zeroShare ? 0 : (JCOEF)((int)(g() % (2 * range + 1)) - range);
            }
            // DC levels across the whole range, including x below 1, exactly 1 and 1024.
            const int dc = n % 5;
            if (dc == 0) coef[0] = 0;
            // Gives x = 1 or x = 0, the two sides of the x >= 1 test that decides whether
            // coefficients are estimated.
            if (dc == 1) q[0] = 1, coef[0] = (JCOEF)(-1023 - (int)(g() % 2));
            if (dc == 2) coef[0] = (JCOEF)(-(int)(g() % 128));
            // Edges: |value| / x on a bin edge or one step beside it, q / x on 0.21 or a
            // bin boundary of the zero-coefficient estimate (x = 1024, exact).
            if (n % 7 == 0) {
                coef[0] = 0;
                for (int i = 1; i < 64; i++) {
                    const int e = 1 + (int)(g() % 16), side = (int)(g() % 3) - 1;
                    float v = reference::edge(e) * 1024;
                    if (g() % 3 == 0) v = g() % 2 ? 0.21f * 1024 : (float)(g() % 17) / 76.190475f * 1024;
                    // Moves v by a single float step, so a comparison with < instead of <=, or a
                    // differently rounded edge, shows up as a different bin.
                    if (side) v = std::nextafter(v, side < 0 ? 0.f : 1e9f);
                    q[i] = v;
                    coef[i] = (JCOEF)(g() % 3 == 0 ? 0 : g() % 2 ? 1 : -1);
                }
            }
            // Component 1 takes the estimating path and component 2 the plain one, with the same
            // coefficients and quantizers.
            for (int id : {1, 2}) {
                jpeg_component_info comp{};
                comp.component_id = id;
                comp.dct_table = q;
                const unsigned seed = g();
                // Both buffers get the same filler, and the block covers only columns 5 to 12 of
                // 20, so the comparison of whole buffers also catches writes outside the block.
                std::memset(buf, 0xA5, sizeof buf);
                Psrand(seed); // the fast transform draws from our sequence, the reference
                fast(nullptr, &comp, coef, rows, 5); // from the C library's
                // The next number after the transform shows how many were consumed: one draw more
                // or less would leave the two generators at different places.
                const int afterFast = Prand();
                unsigned char want[8][20];
                std::memset(want, 0xA5, sizeof want);
                JSAMPROW wantRows[8];
                for (int r = 0; r < 8; r++) wantRows[r] = want[r];
                std::srand(seed);
                reference::idct(sets[s], id, coef, q, wantRows, 5);
                const int afterReference = std::rand();
                ASSERT_EQ(0, std::memcmp(buf, want, sizeof buf))
                    << "tables " << s << " block " << n << " component " << id;
                ASSERT_EQ(afterFast, afterReference) << "tables " << s << " block " << n;
                blocks++;
            }
        }
    }
    jhSetIdctTables(nullptr);
    // 6000 is 3000 blocks for each of two components. The nine table sets make 54000, which proves
    // that no loop ended early.
    EXPECT_EQ(blocks, (int)sets.size() * 6000);
}

} // namespace
