// The corrections through the lumatic binary: lens-flare removal, white balance, histogram
// matching and dequantization, with RAW pixel files and Radiance references written here.
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The tests write synthetic pictures into a temporary directory of their own, run the binary on
// them and read the result back as plain pixels. RAW files are bare samples with no header, so
// each run that reads one passes -dim, and -input where the samples are not the default floats.
// Results are judged against something known apart from the correction: the scene before flare was
// added, the reference as the binary itself converts it, or a formula. Warnings and errors are
// read from standard error through reports(), which drops the source position.
class Corrections : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumatic-corr-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first. There is no recursion:
        // tests must not create subdirectories.
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    std::remove((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const void* data, size_t n) const {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the binary is started.
        std::ofstream(at(name), std::ios::binary).write(static_cast<const char*>(data), (std::streamsize)n);
    }
    template <class T> void writeRaw(const std::string& name, const std::vector<T>& v) const {
        // Samples go out in the byte order of the machine, with no header.
        write(name, v.data(), v.size() * sizeof(T));
    }
    std::vector<uint8_t> read(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<float> readFloats(const std::string& name) const {
        const std::vector<uint8_t> b = read(name);
        // Bytes beyond a multiple of four are dropped, and a missing file gives an empty vector,
        // so tests check the size before they index the result.
        std::vector<float> v(b.size() / 4);
        std::memcpy(v.data(), b.data(), v.size() * 4);
        return v;
    }
    // A flat (not run-length encoded) Radiance picture with 709 primaries from RGBE quadruples.
    void writeHdr(const std::string& name, int w, int h, const std::vector<uint8_t>& rgbe) const {
        // The height comes before the width in the resolution line. Flat pixels are safe from
        // being read as run-length codes only if no scanline starts with bytes such as 2, 2; the
        // pictures here use mantissas of 88 and up, or all zeros.
        std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n"
                           "PRIMARIES= 0.640 0.330 0.300 0.600 0.150 0.060 0.3127 0.3290\n\n-Y " +
                           std::to_string(h) + " +X " + std::to_string(w) + "\n";
        std::string all = head + std::string(rgbe.begin(), rgbe.end());
        write(name, all.data(), all.size());
    }
    RunResult run(std::vector<std::string> args) const { return runLumatic(args); }

    std::string dir;
};

// Report lines without their "file@line>" prefix.
std::vector<std::string> reports(const std::string& err) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t eol = err.find('\n', pos);
        // A last line without a newline still counts; pos then becomes size + 1 and ends the loop.
        if (eol == std::string::npos) eol = err.size();
        std::string line = err.substr(pos, eol - pos);
        const size_t a = line.find('@'), g = line.find('>');
        // The prefix is cut only when '@' comes before '>', so "main.cpp@12>input: x" becomes
        // "input: x" and a line without a position stays whole.
        if (a != std::string::npos && g != std::string::npos && a < g) line = line.substr(g + 1);
        v.push_back(line);
        pos = eol + 1;
    }
    return v;
}

// The line must match in full, but other reports may stand beside it. Tests of refusals compare
// the whole list instead, which also rules out extra messages.
bool hasReport(const RunResult& r, const std::string& line) {
    const std::vector<std::string> v = reports(r.err);
    return std::find(v.begin(), v.end(), line) != v.end();
}

// ---------------------------------------------------------------- flare

// A dark ground, black over half of it, three 4 x 4 sources of about 2000, and their flare
// 2e-4 * color / d^2 (d in pixels, at least 1).
struct FlareScene {
    int W = 400, H = 400;
    std::vector<float> clean, flared;
    struct Src {
        int x, y;
        float c[3];
    };
    std::vector<Src> sources = {{100, 96, {2000, 2000, 2000}},
                                {300, 260, {2500, 2000, 1500}},
                                {150, 320, {1500, 1800, 2600}}};
    FlareScene() {
        clean.resize((size_t)W * H * 3);
        // Adding c to the phase makes the three channels differ, and clamping at zero leaves black
        // areas where flare is the only light. The ground never exceeds 0.02.
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int c = 0; c < 3; c++)
                    clean[(y * W + x) * 3 + c] =
                        (float)(0.02 * std::max(0.0, std::sin(x / 37.0 + c) * std::cos(y / 23.0)));
        // Sources replace the ground and are part of the clean picture, so the copy into flared
        // must come after this loop.
        for (const Src& s : sources)
            for (int y = s.y; y < s.y + 4; y++)
                for (int x = s.x; x < s.x + 4; x++)
                    for (int c = 0; c < 3; c++) clean[(y * W + x) * 3 + c] = s.c[c];
        flared = clean;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (const Src& s : sources)
                    for (int sy = s.y; sy < s.y + 4; sy++)
                        for (int sx = s.x; sx < s.x + 4; sx++) {
                            // Without the lower bound, a source pixel's flare on itself would
                            // divide by zero.
                            const double d2 = std::max(
                                1.0, (double)(x - sx) * (x - sx) + (double)(y - sy) * (y - sy));
                            // Each of a source's 16 pixels adds its own flare. At 12 pixels from a
                            // source of 2000, one adds 2e-4 * 2000 / 144 = 0.0028 and all 16 about
                            // 0.044, twice the brightest ground.
                            for (int c = 0; c < 3; c++)
                                flared[(y * W + x) * 3 + c] += (float)(2e-4 * s.c[c] / d2);
                        }
    }
    // Mean absolute difference from the clean ground, 12 pixels or more from the sources.
    double error(const std::vector<float>& v) const {
        double sum = 0;
        long n = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // The excluded zone is a square around the center of the 4 x 4 source, hence the
                // 2. For a source at x = 100 it spans columns 91 to 113.
                bool near = false;
                for (const Src& s : sources)
                    near = near || (std::abs(x - s.x - 2) < 12 && std::abs(y - s.y - 2) < 12);
                if (near) continue;
                for (int c = 0; c < 3; c++)
                    sum += std::fabs(v[(y * W + x) * 3 + c] - clean[(y * W + x) * 3 + c]);
                // n counts samples, not pixels, to match the three differences added to sum.
                n += 3;
            }
        return sum / n;
    }
};

// The flare is removed to within 30% of its mean on the ground, and nothing goes negative.
TEST_F(Corrections, FlareRemovedFromSyntheticScene) {
    const FlareScene sc;
    writeRaw("scene.RAW", sc.flared);
    const RunResult r = run({"-flare", "-dim", "400", "400", at("scene.RAW"), at("out.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> out = readFloats("out.RAW");
    // error() indexes its argument by the size of the scene, so a short output has to stop the
    // test here.
    ASSERT_EQ(out.size(), sc.flared.size());
    const double before = sc.error(sc.flared), after = sc.error(out);
    EXPECT_LT(after, 0.3 * before) << before << " -> " << after;
    std::printf("flare error on the ground: %.3g -> %.3g\n", before, after);
    for (float v : out) ASSERT_GE(v, 0.f);
}

// Nothing to remove: a warning and the picture unchanged (exit 0). 16-bit RAW input cannot be
// read as floats: a warning, no removal. 8-bit input is refused.
TEST_F(Corrections, FlareWarningsAndRefusals) {
    // The width is one below the minimum of 200 while the height is well above it, so a single
    // short side must be enough for the warning.
    std::vector<float> narrow(199 * 300 * 3, 0.05f);
    // One very bright red sample at column 100 of row 150 offers a possible source, so the size is
    // what stops the removal.
    narrow[3 * (150 * 199 + 100)] = 5000;
    writeRaw("narrow.RAW", narrow);
    RunResult r = run({"-flare", "-dim", "199", "300", at("narrow.RAW"), at("n.RAW")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasReport(r, "warning: Picture of 199x300 too small for flare removal (200x200 "
                             "at least); picture left unchanged"))
        << r.err;
    EXPECT_EQ(readFloats("n.RAW"), narrow);

    // This one is large enough but has no bright spot, which leads to the other warning.
    std::vector<float> flat(220 * 210 * 3, 0.05f);
    writeRaw("flat.RAW", flat);
    r = run({"-flare", "-dim", "220", "210", at("flat.RAW"), at("f.RAW")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasReport(r, "warning: No lens flare found; picture left unchanged")) << r.err;
    EXPECT_EQ(readFloats("f.RAW"), flat);

    std::vector<uint16_t> shorts(220 * 210, 1000);
    writeRaw("s.RAW", shorts);
    r = run({"-flare", "-dim", "220", "210", "-input", "short+gray", "-output", "in", at("s.RAW"),
             at("s2.RAW")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasReport(r, "warning: Flare removal needs floating-point pixels; -flare "
                             "ignored for 16-bit RAW input"))
        << r.err;
    // Input and output are both 16-bit gray, so an ignored -flare must give back the same bytes.
    EXPECT_EQ(read("s2.RAW"), read("s.RAW"));

    std::vector<uint8_t> bytes(220 * 210, 9);
    writeRaw("b.RAW", bytes);
    r = run({"-flare", "-dim", "220", "210", "-input", "8-bit+gray", at("b.RAW"), at("b2.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(reports(r.err), std::vector<std::string>{"input: Flare removal requires HDR input"});
    struct stat stt;
    // stat has to fail: a refused run leaves no output file.
    EXPECT_NE(stat(at("b2.RAW").c_str(), &stt), 0);
}

// ---------------------------------------------------------------- white balance

// sRGB (156, 127, 130) has the Sharp chromaticity (0.3527, 0.3113), on the reference segment
// (worked out with the 709 and Sharp primaries). -wb 1 makes it neutral, also at 4000 x 3000,
// where float sums would drift.
TEST_F(Corrections, WhiteBalanceMakesAPatchNeutral) {
    // Both sizes reuse the same file names; opening the files for writing truncates them, so
    // nothing of the first round is left in the second.
    for (const auto& [w, h] : {std::pair{64, 64}, {4000, 3000}}) {
        std::vector<uint8_t> patch((size_t)w * h * 3);
        for (size_t i = 0; i < patch.size(); i += 3) {
            patch[i] = 156;
            patch[i + 1] = 127;
            patch[i + 2] = 130;
        }
        writeRaw("wb.RAW", patch);
        const RunResult r = run({"-wb", "1", "-dim", std::to_string(w), std::to_string(h),
                                 "-input", "sRGB", "-output", "sRGB", at("wb.RAW"), at("o.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> out = read("o.RAW");
        ASSERT_EQ(out.size(), patch.size());
        for (size_t i = 0; i < out.size(); i += 3) {
            // With up to 12 million pixels to check, ASSERT stops at the first bad one instead of
            // reporting each.
            ASSERT_NEAR(out[i], out[i + 1], 1) << w << "x" << h << " pixel " << i / 3;
            ASSERT_NEAR(out[i + 2], out[i + 1], 1) << w << "x" << h << " pixel " << i / 3;
        }
        // Black or white output would be neutral too, so the level must also stay near the
        // original green of 127.
        EXPECT_GT(out[1], 120);
        EXPECT_LT(out[1], 150);
    }
}

TEST_F(Corrections, WhiteBalanceRefusalsAndBlack) {
    std::vector<uint8_t> gray(32 * 32, 80);
    writeRaw("g.RAW", gray);
    RunResult r = run({"-wb", "1", "-dim", "32", "32", "-input", "8-bit+gray", "-output", "in",
                       at("g.RAW"), at("o.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(reports(r.err),
              std::vector<std::string>{"parameter: Input to PautoWhiteBalance not in color"});

    std::vector<float> rgb(32 * 32 * 3, 0.2f);
    writeRaw("c.RAW", rgb);
    // One value lies on each side of the allowed range. The negative one also shows that a leading
    // minus after -wb is read as its value, not as another option.
    for (const char* amount : {"1.5", "-0.5"}) {
        r = run({"-wb", amount, "-dim", "32", "32", at("c.RAW"), at("o.RAW")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(reports(r.err),
                  std::vector<std::string>{std::string("input: Illegal white balance amount ") +
                                           amount + " (from 0 to 1)"});
    }
    // Black has no color to judge by, so the run must succeed with a warning and return the floats
    // exactly, without a division by zero turning them into NaN.
    std::vector<float> black(32 * 32 * 3, 0.f);
    writeRaw("k.RAW", black);
    r = run({"-wb", "1", "-dim", "32", "32", at("k.RAW"), at("k2.RAW")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasReport(r, "warning: Too few pixels of plausible color for white balance; "
                             "colors left unchanged"))
        << r.err;
    EXPECT_EQ(readFloats("k2.RAW"), black);
}

// ---------------------------------------------------------------- histogram matching

// RGBE of a gray value: mantissa m and exponent e give (m + 0.5) / 256 * 2^(e - 128).
void grayRgbe(std::vector<uint8_t>& out, double v) {
    int e;
    const double f = std::frexp(v, &e); // v = f * 2^e, f in [0.5, 1)
    // For v = 10, frexp gives 0.625 * 2^4, so m = 160 and the exponent byte is 132; that reads
    // back as 160.5 / 256 * 16 = 10.03. v must be above zero.
    const uint8_t m = (uint8_t)std::min(255.0, std::floor(f * 256));
    out.insert(out.end(), {m, m, m, (uint8_t)(e + 128)});
}

// In logs a fixed tolerance means a fixed ratio: 16/256 allows about 6%. Samples must be positive,
// as the log of zero is minus infinity.
std::vector<double> sortedLogs(const std::vector<float>& v) {
    std::vector<double> l;
    for (float x : v) l.push_back(std::log(x));
    std::sort(l.begin(), l.end());
    return l;
}

// Float input matched to a Radiance reference: percentiles of log luminance within one bin
// (16/256 in ln) of the reference's as lumatic reads it; the comment names the reference.
TEST_F(Corrections, MatchFloatToReference) {
    std::mt19937 rng(3);
    // Values are spread evenly in the log. The input covers 0.01 to 1 and the reference 10 to
    // 10000, so the ranges don't overlap and unmatched output can't pass.
    std::uniform_real_distribution<double> dIn(std::log(0.01), std::log(1.0)),
        dRef(std::log(10.0), std::log(1e4));
    std::vector<float> in(120 * 80);
    for (float& v : in) v = (float)std::exp(dIn(rng));
    writeRaw("in.RAW", in);
    std::vector<uint8_t> rgbe;
    for (int i = 0; i < 100 * 90; i++) grayRgbe(rgbe, std::exp(dRef(rng)));
    writeHdr("ref.hdr", 100, 90, rgbe);

    RunResult r = run({"-match", at("ref.hdr"), "-dim", "120", "80", "-input", "float+gray",
                       "-output", "float+gray", at("in.RAW"), at("out.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The reference goes through the same reader and gray conversion as in the match, so rounding
    // in RGBE doesn't count as a matching error.
    r = run({"-output", "float+gray", at("ref.hdr"), at("ref.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> a = sortedLogs(readFloats("out.RAW")),
                              b = sortedLogs(readFloats("ref.RAW"));
    ASSERT_EQ(a.size(), in.size());
    // The pictures differ in pixel count, so the same fraction of each sorted list is compared: at
    // p = 50, index 4800 of 9600 against 4500 of 9000. The outermost 2% are left out.
    for (int p = 2; p <= 98; p += 8)
        EXPECT_NEAR(a[a.size() * p / 100], b[b.size() * p / 100], 16.0 / 256) << "percentile " << p;

    // The match is repeated with Radiance output, because a RAW file has no header to hold the
    // comment.
    r = run({"-match", at("ref.hdr"), "-dim", "120", "80", "-input", "float+gray", at("in.RAW"),
             at("out.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> file = read("out.hdr");
    const std::string text(file.begin(), file.end());
    EXPECT_NE(text.find("Matched histogram to '" + at("ref.hdr") + "'"), std::string::npos);
}

// 8-bit input with a float reference: the reference becomes 8-bit like the output, and each
// channel's percentiles land within one code of the reference's.
TEST_F(Corrections, MatchBytesToReference) {
    std::mt19937 rng(5);
    std::vector<uint8_t> in(96 * 64 * 3);
    for (uint8_t& v : in) v = (uint8_t)(rng() % 256);
    writeRaw("in.RAW", in);
    std::vector<uint8_t> rgbe;
    for (int i = 0; i < 192 * 128; i++) {
        // Red mantissas run from 128 to 227, green from 88 to 187 and blue from 128 to 187. With
        // exponent 127, red spans about 0.25 to 0.44. The channels differ in distribution, so one
        // curve shared by all three would not fit.
        const uint8_t m = (uint8_t)(128 + rng() % 100);
        rgbe.insert(rgbe.end(), {m, (uint8_t)(m - 40), (uint8_t)(128 + rng() % 60), 127});
    }
    writeHdr("ref.hdr", 192, 128, rgbe);
    RunResult r = run({"-match", at("ref.hdr"), "-dim", "96", "64", "-input", "sRGB", "-output",
                       "sRGB", at("in.RAW"), at("out.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-output", "sRGB", at("ref.hdr"), at("ref.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> a = read("out.RAW"), b = read("ref.RAW");
    ASSERT_EQ(a.size(), in.size());
    for (int c = 0; c < 3; c++) {
        std::vector<int> ca, cb;
        // Samples are interleaved, so starting at c and stepping by 3 picks out one channel.
        for (size_t i = c; i < a.size(); i += 3) ca.push_back(a[i]);
        for (size_t i = c; i < b.size(); i += 3) cb.push_back(b[i]);
        std::sort(ca.begin(), ca.end());
        std::sort(cb.begin(), cb.end());
        for (int p = 5; p <= 95; p += 10)
            EXPECT_NEAR(ca[ca.size() * p / 100], cb[cb.size() * p / 100], 1)
                << "channel " << c << " percentile " << p;
    }
}

TEST_F(Corrections, MatchRefusals) {
    std::vector<float> in(40 * 30 * 3, 0.3f);
    writeRaw("in.RAW", in);
    RunResult r = run({"-match", at("missing.hdr"), "-dim", "40", "30", at("in.RAW"), at("o.RAW")});
    EXPECT_EQ(r.status, 1);
    // Only the file name is looked for, which leaves the wording of the message free.
    EXPECT_NE(r.err.find("missing.hdr"), std::string::npos) << r.err;

    // In RGBE an exponent byte of zero means black, so this reference is a valid picture without
    // any luminance.
    std::vector<uint8_t> zeros(20 * 10 * 4, 0);
    writeHdr("black.hdr", 20, 10, zeros);
    r = run({"-match", at("black.hdr"), "-dim", "40", "30", at("in.RAW"), at("o.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(reports(r.err), std::vector<std::string>{"parameter: Reference image has no pixel "
                                                       "with luminance: no histogram to match"});
    struct stat stt;
    // Both refused runs named o.RAW as output, so this one check covers them.
    EXPECT_NE(stat(at("o.RAW").c_str(), &stt), 0);
}

// ---------------------------------------------------------------- dequantization

// A uniform 8-bit picture dequantizes to exactly the plain conversion: every pixel as in a
// picture too small for any window to grow, and ((77 + 0.5) / 256)^2.2.
TEST_F(Corrections, DequantizeUniform) {
    std::vector<uint8_t> big(200 * 150, 77), tiny(4 * 4, 77);
    writeRaw("big.RAW", big);
    writeRaw("tiny.RAW", tiny);
    RunResult r = run({"-dim", "200", "150", "-input", "8-bit+gray", "-output", "float+gray",
                       at("big.RAW"), at("big.f.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasReport(r, "info: Dequantizing 8-bit input")) << r.err;
    r = run({"-dim", "4", "4", "-input", "8-bit+gray", "-output", "float+gray", at("tiny.RAW"),
             at("tiny.f.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> a = readFloats("big.f.RAW"), b = readFloats("tiny.f.RAW");
    ASSERT_EQ(a.size(), big.size());
    // Exact equality is meant: dequantization must not add even rounding noise to a flat area.
    for (float v : a) ASSERT_EQ(v, b[0]);
    // A code stands for the middle of its step, hence the added 0.5; the value is about 0.0722.
    // The tolerance is relative, one part in a million.
    EXPECT_NEAR(b[0], std::pow(77.5 / 256, 2.2), 1e-6 * b[0]);
}

// A smooth ramp quantized to 8 bits (one step every 24 pixels, codes truncated from
// w(x) = (x + 0.5) / (24 * 256)) comes back far closer to w than a quarter step (0.05 steps rms, 0.1 at worst).
TEST_F(Corrections, DequantizeRamp) {
    const int W = 512, H = 256, S = 24;
    std::vector<uint8_t> ramp((size_t)W * H);
    // This is (x + 0.5) / 24 in whole numbers, free of float rounding: x = 23 gives 47 / 48 = 0
    // and x = 24 gives 49 / 48 = 1. The last column gets 21, so the codes fit in a byte.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) ramp[(size_t)y * W + x] = (uint8_t)((2 * x + 1) / (2 * S));
    writeRaw("ramp.RAW", ramp);
    // The linear input mode keeps codes proportional to w; with a gamma the result could not be
    // compared with the straight ramp.
    const RunResult r = run({"-dim", std::to_string(W), std::to_string(H), "-input",
                             "8-bit+gray+linear", "-output", "float+gray", at("ramp.RAW"),
                             at("r.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> out = readFloats("r.RAW");
    ASSERT_EQ(out.size(), ramp.size());
    double sum2 = 0, worst = 0, plain2 = 0;
    long n = 0;
    // A border of 64 pixels is left out on each side, so only the interior of the ramp is judged.
    for (int y = 64; y < H - 64; y++)
        for (int x = 64; x < W - 64; x++) {
            const double w = (x + 0.5) / (S * 256.0);
            const double e = (out[(size_t)y * W + x] - w) * 256; // in steps
            // q is the error of reading each code as the middle of its step. It is not yet in
            // steps, so its square is scaled by 65536 = 256^2 below.
            const double q = (ramp[(size_t)y * W + x] + 0.5) / 256 - w;
            sum2 += e * e;
            plain2 += q * q * 65536;
            worst = std::max(worst, std::fabs(e));
            n++;
        }
    const double rms = std::sqrt(sum2 / n);
    // An error spread evenly over one step has an rms of 1 / sqrt(12) = 0.289. This check proves
    // the input really is coarse, so the small errors required next come from dequantization.
    EXPECT_GT(std::sqrt(plain2 / n), 0.25); // the quantized ramp itself: about 0.29 steps
    EXPECT_LT(rms, 0.05); // measured: 0.024
    EXPECT_LT(worst, 0.1); // measured: 0.036
    std::printf("ramp error: rms %.4f, worst %.4f steps\n", rms, worst);
}

} // namespace
