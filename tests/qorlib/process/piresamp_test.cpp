// Resampling and blur: basis choice, the kernel routines in every sample type, and the blur path.
#include "piresamp.h"

#include "picolor.h"
#include "prowpool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Report {
    int kind;
    std::string msg;
};
std::vector<Report> reports;

// Collects every report and keeps traces and warnings off the terminal.
int collect(int kind, const char* msg, const char*, int) {
    reports.push_back({kind, msg});
    return kind >= ERwarning ? ERAprint : 0;
}

class Resample : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        reports.clear();
        PsetErrorFilter(collect);
    }
    void TearDown() override { PresetErrorState(); }

    static bool reported(int kind, const std::string& msg) {
        for (const Report& r : reports)
            if (r.kind == kind && r.msg == msg) return true;
        return false;
    }
    // Index of the first report with this text, or -1.
    static int indexOf(const std::string& msg) {
        for (size_t i = 0; i < reports.size(); i++)
            if (reports[i].msg == msg) return (int)i;
        return -1;
    }
};

// An image record that releases its pixels at the end of the scope.
struct Image {
    ImgStruct im{};
    Image(int w, int h, const ImgColorSpace* cs, bool alloc = true) {
        im.xres = w;
        im.yres = h;
        im.csp = cs;
        if (alloc) {
            EXPECT_TRUE(PnewImage(&im, 0));
        }
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() { PfreeImage(&im); }
    ImgStruct* operator->() { return &im; }
    ImgStruct* get() { return &im; }

    int nc() const { return PnComponents(im.csp); }
    double at(int x, int y, int c = 0) const {
        const uint8_t* p = PpixelAddr(&im, x, y);
        switch (im.csp->dtype) {
        case IDTubyte:
            return p[c];
        case IDTushort:
            return reinterpret_cast<const uint16_t*>(p)[c];
        default:
            return reinterpret_cast<const float*>(p)[c];
        }
    }
    void set(int x, int y, int c, double v) {
        uint8_t* p = PpixelAddr(&im, x, y);
        switch (im.csp->dtype) {
        case IDTubyte:
            p[c] = (uint8_t)v;
            break;
        case IDTushort:
            reinterpret_cast<uint16_t*>(p)[c] = (uint16_t)v;
            break;
        default:
            reinterpret_cast<float*>(p)[c] = (float)v;
            break;
        }
    }
    void fill(const std::function<double(int, int, int)>& f) {
        for (int y = 0; y < im.yres; y++)
            for (int x = 0; x < im.xres; x++)
                for (int c = 0; c < nc(); c++)
                    set(x, y, c, f(x, y, c));
    }
    // Row y, component c.
    std::vector<double> row(int y, int c = 0) const {
        std::vector<double> v;
        for (int x = 0; x < im.xres; x++)
            v.push_back(at(x, y, c));
        return v;
    }
    std::vector<double> column(int x, int c = 0) const {
        std::vector<double> v;
        for (int y = 0; y < im.yres; y++)
            v.push_back(at(x, y, c));
        return v;
    }
};

// Descriptors with a linear curve for every sample type, so that conversions through float are
// easy to follow by hand.
ImgColorSpace linear(const ImgColorSpace& base, ImgDataType type) {
    ImgColorSpace cs = PcopyColorSpace(base);
    cs.dtype = type;
    cs.gamma = 1;
    return cs;
}
const ImgColorSpace gray8Lin = linear(ICSgray8, IDTubyte);
const ImgColorSpace rgb24Lin = linear(ICSlinear709, IDTubyte);
const ImgColorSpace rgb48Lin = linear(ICSlinear709, IDTushort);

using Kernel = std::function<int(ImgStruct*, const ImgStruct*)>;

// The interp or gaussian routine of a sample type and component count.
Kernel interpFor(const ImgColorSpace* cs, int basis) {
    const int nc = PnComponents(cs);
    int (*f)(ImgStruct*, const ImgStruct*, int) = nullptr;
    switch (cs->dtype) {
    case IDTubyte:
        f = nc == 1 ? interpY8 : interpRGB24;
        break;
    case IDTushort:
        f = nc == 1 ? interpY16 : interpRGB48;
        break;
    default:
        f = nc == 1 ? interpY : interpRGB;
        break;
    }
    return [f, basis](ImgStruct* d, const ImgStruct* s) { return f(d, s, basis); };
}
Kernel gaussFor(const ImgColorSpace* cs, float radius) {
    const int nc = PnComponents(cs);
    int (*f)(ImgStruct*, const ImgStruct*, float) = nullptr;
    switch (cs->dtype) {
    case IDTubyte:
        f = nc == 1 ? gaussianY8 : gaussianRGB24;
        break;
    case IDTushort:
        f = nc == 1 ? gaussianY16 : gaussianRGB48;
        break;
    default:
        f = nc == 1 ? gaussianY : gaussianRGB;
        break;
    }
    return [f, radius](ImgStruct* d, const ImgStruct* s) { return f(d, s, radius); };
}

// ---------------------------------------------------------------- constant images

struct ConstCase {
    const ImgColorSpace* cs;
    double value[3];
};
const ConstCase constCases[] = {
    {&ICSgrayFloat, {0.37, 0, 0}}, {&ICSlinear709, {0.25, 0.5, 0.75}},
    {&ICSgray8, {200, 0, 0}},      {&ICSsRGB, {10, 128, 250}},
    {&ICSgray16, {40000, 0, 0}},   {&rgb48Lin, {100, 30000, 65535}},
};
struct Size {
    int w, h;
};
const Size srcSizes[] = {{7, 5}, {1, 1}, {40, 30}};
const Size dstSizes[] = {{13, 11}, {3, 2}, {7, 5}, {20, 3}, {1, 1}, {2, 9}};

// Allowed distance from a constant whose largest component is c. Gaussian integer routines keep
// constants exactly: the row buffer is sum(w s) * 256 / sum(w) and the output a weighted mean
// again; linear integer weights sum to 256 exactly. Cubic integer weights are rounded and sum to
// 255, 256 or 257 per axis (python3 over all float t), so a constant may move by up to
// c (257^2 / 65536 - 1) plus one for the rounding. Float keeps c up to float rounding.
double tolerance(const ConstCase& k, bool cubicInt) {
    const double c = std::max(k.value[0], std::max(k.value[1], k.value[2]));
    if (k.cs->dtype == IDTfloat) return 2e-6 + 1e-5 * c;
    if (cubicInt) return c * (257.0 * 257 / 65536 - 1) + 1;
    return 0;
}

void expectConstant(const Image& img, const ConstCase& k, double tol, const std::string& what) {
    for (int y = 0; y < img.im.yres; y++)
        for (int x = 0; x < img.im.xres; x++)
            for (int c = 0; c < img.nc(); c++)
                ASSERT_NEAR(img.at(x, y, c), k.value[c], tol)
                    << what << " at (" << x << ", " << y << ") component " << c;
}

TEST_F(Resample, ConstantStaysConstantInEveryKernel) {
    for (const ConstCase& k : constCases)
        for (const Size s : srcSizes)
            for (const Size d : dstSizes) {
                Image src(s.w, s.h, k.cs);
                src.fill([&](int, int, int c) { return k.value[c]; });
                struct {
                    Kernel f;
                    const char* name;
                    bool cubicInt;
                } kernels[] = {
                    {interpFor(k.cs, RBlinear), "linear", false},
                    {interpFor(k.cs, RBcubic), "cubic", k.cs->dtype != IDTfloat},
                    {gaussFor(k.cs, 0.42f), "gaussian 0.42", false},
                    {gaussFor(k.cs, 2.5f), "gaussian 2.5", false},
                    {gaussFor(k.cs, 0.05f), "gaussian 0.05", false},
                    {nearestResample, "nearest", false},
                };
                for (auto& kern : kernels) {
                    Image dst(d.w, d.h, k.cs);
                    ASSERT_EQ(kern.f(dst.get(), src.get()), 1) << kern.name;
                    const double tol = tolerance(k, kern.cubicInt);
                    expectConstant(dst, k, tol,
                                   std::string(kern.name) + " " + std::to_string(s.w) + "x" +
                                       std::to_string(s.h) + " to " + std::to_string(d.w) + "x" +
                                       std::to_string(d.h));
                }
            }
}

TEST_F(Resample, ConstantStaysConstantThroughEveryBasisAndBlur) {
    for (const ConstCase& k : constCases)
        for (const Size s : srcSizes) {
            Image src(s.w, s.h, k.cs);
            src.fill([&](int, int, int c) { return k.value[c]; });
            for (const Size d : dstSizes)
                for (int basis = RBfast; basis <= RBcubic; basis++) {
                    Image dst(d.w, d.h, k.cs, false);
                    ASSERT_EQ(PresampleImage(dst.get(), src.get(), basis), 1) << basis;
                    const bool cubic = basis == RBbest || basis == RBcubic;
                    double tol = tolerance(k, cubic && k.cs->dtype != IDTfloat);
                    // Box filters in linear float and converts back: one code step at most.
                    // Float box sums up to 1200 taps of 1/1200.
                    if (basis == RBbox) tol = k.cs->dtype != IDTfloat ? 1 : 1e-4;
                    expectConstant(dst, k, tol, "basis " + std::to_string(basis));
                }
            for (float radius : {0.1f, 0.3f, 2.f, 7.f, 100.f}) {
                Image dst(s.w, s.h, k.cs);
                ASSERT_EQ(PblurImage(dst.get(), src.get(), radius), 1) << radius;
                expectConstant(dst, k, k.cs->dtype == IDTfloat ? 1e-5 : 0,
                               "blur " + std::to_string(radius));
            }
        }
}

// ---------------------------------------------------------------- worked cases

// Two samples a, b on one row (or column) enlarged to four: u = x/2 - 0.25 gives the positions
// -0.25, 0.25, 0.75, 1.25, that is k = -1, 0, 0, 1 with t = 0.75, 0.25, 0.75, 0.25. Cubic weights
// for t = 0.25 are (-0.0703125, 0.8671875, 0.2265625, -0.0234375), for t = 0.75 the mirror
// image; times 256 and rounded: (-18, 222, 58, -6) and (-6, 58, 222, -18). Linear: (0.75, 0.25)
// and (0.25, 0.75), times 256: (192, 64) and (64, 192). The row is padded with copies of its
// end samples.
struct TwoToFour {
    const ImgColorSpace* cs;
    int basis;
    double a, b;
    double out[4];
};
const TwoToFour twoToFour[] = {
    // Float: overshoot is kept.
    {&ICSgrayFloat, RBcubic, 0, 1, {-0.0703125, 0.203125, 0.796875, 1.0703125}},
    {&ICSgrayFloat, RBlinear, 0, 1, {0, 0.25, 0.75, 1}},
    // 8-bit: vertical sums 256 s, horizontal sums g = 52 * 51200 = 2662400 and so on, then
    // (g + 0x8000) >> 16; x = 0 sums to -18 * 51200 < 0 and gives 0.
    {&ICSgray8, RBcubic, 0, 200, {0, 41, 159, 214}},
    {&ICSgray8, RBcubic, 200, 0, {214, 159, 41, 0}},
    {&ICSgray8, RBlinear, 0, 200, {0, 50, 150, 200}}, // 64 * 51200 / 65536 = 50 exactly
    // 255 at x = 3 sums to 274 * 65280 >= 0xFF0000: clamped to 255.
    {&ICSgray8, RBcubic, 0, 255, {0, 52, 203, 255}},
    // 16-bit: vertical (256 s + 128) >> 8 = s; horizontal (g + 128) >> 8 with
    // g = 52 * 65535 = 3407820 -> 13312, 204 * 65535 -> 52223, 274 * 65535 >= 0xFFFF00 -> 65535.
    {&ICSgray16, RBcubic, 0, 65535, {0, 13312, 52223, 65535}},
    {&ICSgray16, RBlinear, 0, 40000, {0, 10000, 30000, 40000}},
};

TEST_F(Resample, TwoSamplesToFourByHand) {
    for (const TwoToFour& k : twoToFour) {
        // Along a row, then along a column (the vertical pass).
        for (bool vertical : {false, true}) {
            Image src(vertical ? 1 : 2, vertical ? 2 : 1, k.cs);
            src.set(0, 0, 0, k.a);
            src.set(vertical ? 0 : 1, vertical ? 1 : 0, 0, k.b);
            Image dst(vertical ? 1 : 4, vertical ? 4 : 1, k.cs);
            ASSERT_EQ(interpFor(k.cs, k.basis)(dst.get(), src.get()), 1);
            const std::vector<double> got = vertical ? dst.column(0) : dst.row(0);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(got[i], k.out[i])
                    << "case " << (&k - twoToFour) << " vertical " << vertical << " sample " << i;
        }
    }
    // The three-component routines give the same per component.
    for (const ImgColorSpace* cs : {&ICSlinear709, (const ImgColorSpace*)&rgb24Lin, &rgb48Lin}) {
        const double top = cs->dtype == IDTfloat ? 1 : cs->dtype == IDTubyte ? 200 : 40000;
        Image src(2, 1, cs);
        src.fill([&](int x, int, int c) { return c == 0 ? x * top : c == 1 ? (1 - x) * top : 0; });
        Image dst(4, 1, cs);
        ASSERT_EQ(interpFor(cs, RBlinear)(dst.get(), src.get()), 1);
        const double lin[4] = {0, 0.25, 0.75, 1};
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(dst.at(x, 0, 0), lin[x] * top) << x;
            EXPECT_EQ(dst.at(x, 0, 1), lin[3 - x] * top) << x;
            EXPECT_EQ(dst.at(x, 0, 2), 0) << x;
        }
    }
}

TEST_F(Resample, BestOnTwoBytesIsCubic) {
    Image src(2, 1, &ICSgray8);
    src.set(0, 0, 0, 0);
    src.set(1, 0, 0, 200);
    Image dst(4, 1, &ICSgray8, false);
    ASSERT_EQ(PresampleImage(dst.get(), src.get(), RBbest), 1);
    EXPECT_EQ(dst.row(0), (std::vector<double>{0, 41, 159, 214}));
    EXPECT_TRUE(reported(ERtrace, "Cubic interpolation of 2x1 to 4x1 byte Y image"));
}

TEST_F(Resample, NearestCopiesBytes) {
    // Source column truncate((x + 0.5) * 4 / 3) = 0, 2, 3; rows truncate((y + 0.5) * 2 / 5) =
    // 0, 0, 1, 1, 1.
    for (const ImgColorSpace* cs : {&ICSgray8, (const ImgColorSpace*)&rgb48Lin, &ICSlinear709}) {
        Image src(4, 2, cs);
        src.fill([](int x, int y, int c) { return 10 * x + 100 * y + c; });
        Image dst(3, 5, cs);
        ASSERT_EQ(nearestResample(dst.get(), src.get()), 1);
        const int cols[3] = {0, 2, 3}, rows[5] = {0, 0, 1, 1, 1};
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 3; x++)
                for (int c = 0; c < dst.nc(); c++)
                    EXPECT_EQ(dst.at(x, y, c), 10 * cols[x] + 100 * rows[y] + c);
    }
    EXPECT_TRUE(reported(ERtrace, "Nearest neighbor resample of 4x2 to 3x5 image"));
}

TEST_F(Resample, BoxMeansByHand) {
    // 10 x 10 with value = column, to 4 x 4: blocks of 2 x 2 starting at
    // truncate((x + 0.5) * 2.5) - 1 = 0, 2, 5, 7.
    Image src(10, 10, &ICSgrayFloat);
    src.fill([](int x, int, int) { return x; });
    Image dst(4, 4, &ICSgrayFloat, false);
    ASSERT_EQ(PresampleImage(dst.get(), src.get(), RBbox), 1);
    for (int y = 0; y < 4; y++)
        EXPECT_EQ(dst.row(y), (std::vector<double>{0.5, 2.5, 5.5, 7.5}));
    EXPECT_TRUE(reported(ERtrace, "Box downsample of 10x10 to 4x4 image"));

    // Integer samples go through linear float: with a linear curve code s decodes to
    // (s + 0.5) / 2^bits and the mean is encoded by truncation. 8-bit: (10.5 + 20.5 + 30.5 +
    // 40.5) / 4 = 25.5 -> 25; (100.5 + 110.5 + 120.5 + 130.5) / 4 = 115.5 -> 115.
    // 16-bit: (1000.5 + 3000.5 + 5000.5 + 7000.5) / 4 = 4000.5 -> 4000, and 100.5 -> 100.
    const double b8[2][4] = {{10, 20, 100, 110}, {30, 40, 120, 130}};
    const double b16[2][4] = {{1000, 3000, 100, 100}, {5000, 7000, 100, 100}};
    for (bool wide : {false, true}) {
        const ImgColorSpace* cs = wide ? &ICSgray16 : &gray8Lin;
        Image s(4, 2, cs);
        s.fill([&](int x, int y, int) { return wide ? b16[y][x] : b8[y][x]; });
        Image d(2, 1, cs);
        ASSERT_EQ(boxDownsample(d.get(), s.get()), 1);
        EXPECT_EQ(d.row(0),
                  wide ? (std::vector<double>{4000, 100}) : (std::vector<double>{25, 115}));
    }
    // Float RGB: every component on its own.
    Image s(4, 2, &ICSlinear709);
    s.fill([](int x, int y, int c) { return (x + 4 * y) * (c + 1); });
    Image d(2, 1, &ICSlinear709);
    ASSERT_EQ(boxDownsample(d.get(), s.get()), 1);
    for (int c = 0; c < 3; c++) {
        EXPECT_FLOAT_EQ(d.at(0, 0, c), 2.5 * (c + 1)); // mean of 0, 1, 4, 5
        EXPECT_FLOAT_EQ(d.at(1, 0, c), 4.5 * (c + 1)); // mean of 2, 3, 6, 7
    }
}

TEST_F(Resample, BoxOnAGrowingAxisSamplesNearest) {
    // 8 x 2 to 4 x 4: columns shrink by 2 (blocks of two starting at
    // truncate((x + 0.5) * 2) - 1 = 2x); rows grow and take row truncate((y + 0.5) / 2).
    Image src(8, 2, &ICSgrayFloat);
    src.fill([](int x, int y, int) { return x + 10 * y; });
    Image dst(4, 4, &ICSgrayFloat, false);
    ASSERT_EQ(PresampleImage(dst.get(), src.get(), RBbox), 1);
    const int rows[4] = {0, 0, 1, 1};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(dst.at(x, y), 2 * x + 0.5 + 10 * rows[y]);
    // Both axes growing, called directly: nearest sampling.
    Image up(16, 4, &ICSgrayFloat);
    ASSERT_EQ(boxDownsample(up.get(), src.get()), 1);
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(up.at(x, 3), x / 2 + 10);
}

TEST_F(Resample, GaussianByHand) {
    // [0, 1, 0] at equal size with radius 1: half-width truncate(3.2 + 0.5) = 3, weights
    // exp(-j^2 / 2) for j = -3..3, the row padded with zeros. python3: sum(b[x+j] * w[j]) /
    // sum(w) = 0.242036231, 0.399050278, 0.242036231.
    for (const ImgColorSpace* cs : {&ICSgrayFloat, &ICSlinear709}) {
        Image src(3, 1, cs);
        src.fill([](int x, int, int c) { return x == 1 ? 1.0 + c : 0.0; });
        Image dst(3, 1, cs);
        ASSERT_EQ(gaussFor(cs, 1)(dst.get(), src.get()), 1);
        const double want[3] = {0.242036231, 0.399050278, 0.242036231};
        for (int x = 0; x < 3; x++)
            for (int c = 0; c < dst.nc(); c++)
                EXPECT_NEAR(dst.at(x, 0, c), want[x] * (1 + c), 1e-6);
    }
    // Integers: weights truncate(32767/3 * exp(-j^2/2) + 0.5) = 121, 1478, 6625, 10922, ...
    // (sum 27370). 8-bit: row buffer 255 * 256 = 65280 at x = 1; q = 6625 * 65280 / 27370 = 15801
    // and 10922 * 65280 / 27370 = 26049, shifted down by 8 (truncated): 61, 101.
    // 16-bit: q = 6625 * 65535 / 27370 = 15862 and 26151.
    for (const ImgColorSpace* cs :
         {&ICSgray8, (const ImgColorSpace*)&rgb24Lin, &ICSgray16, &rgb48Lin}) {
        const bool wide = cs->dtype == IDTushort;
        Image src(3, 1, cs);
        src.fill([&](int x, int, int) { return x == 1 ? (wide ? 65535 : 255) : 0; });
        Image dst(3, 1, cs);
        ASSERT_EQ(gaussFor(cs, 1)(dst.get(), src.get()), 1);
        const std::vector<double> want =
            wide ? std::vector<double>{15862, 26151, 15862} : std::vector<double>{61, 101, 61};
        for (int c = 0; c < dst.nc(); c++)
            EXPECT_EQ(dst.row(0, c), want);
    }
    EXPECT_TRUE(reported(ERtrace, "Gaussian resample of 3x1 to 3x1 16-bit by 3-channel image"));
}

TEST_F(Resample, StrongShrinkIsGaussianByHand) {
    // [10, 20, 30, 40] to 2 pixels: sx = 0.5, radius 0.42, half-width truncate(3.2 * 0.42 / 0.5
    // + 0.5) = 3; e = 1 and 3, distances (j + 0.5) * 0.5. python3 with these formulas: float
    // 16.0796736 and 33.9227467; 8-bit weights 2, 130, 2218, 9149, 9149, 2218, 130 (scale
    // 32767/3) give 16 and 33.
    Image f(4, 1, &ICSgrayFloat);
    f.fill([](int x, int, int) { return 10 * (x + 1); });
    Image fd(2, 1, &ICSgrayFloat, false);
    ASSERT_EQ(PresampleImage(fd.get(), f.get(), RBbest), 1);
    EXPECT_NEAR(fd.at(0, 0), 16.0796736, 2e-5);
    EXPECT_NEAR(fd.at(1, 0), 33.9227467, 2e-5);
    Image b(4, 1, &ICSgray8);
    b.fill([](int x, int, int) { return 10 * (x + 1); });
    Image bd(2, 1, &ICSgray8, false);
    ASSERT_EQ(PresampleImage(bd.get(), b.get(), RBbest), 1);
    EXPECT_EQ(bd.row(0), (std::vector<double>{16, 33}));
    EXPECT_TRUE(reported(ERtrace, "Gaussian resample of 4x1 to 2x1 byte Y image"));
}

// Plain transcriptions of the integer formulas, one sample at a time, on images wide enough for
// every vector width of the routines and their tails.
uint32_t xorshift(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Integer Gaussian: weights truncate(32767/h * exp(-g^2 / 2r^2) + 0.5), rows above 19 used,
// row buffer sum(w s) * 256 / sum(w) (bytes) or sum(w s) / sum(w), output the weighted mean of
// the padded buffer, truncated (bytes: >> 8) and saturated.
std::vector<double> referenceGaussian(const Image& src, int dw, int dh, float r) {
    const int sw = src.im.xres, sh = src.im.yres, nc = src.nc();
    const bool bytes = src.im.csp->dtype == IDTubyte;
    const float sx = (float)dw / sw, sy = (float)dh / sh;
    const int hx = std::max(1, (int)(3.2 * r / sx + 0.5)),
              hy = std::max(1, (int)(3.2 * r / sy + 0.5));
    auto weight = [&](int h, double g) {
        return (int64_t)((32767 / h) * std::exp(-g * g / (2.0 * r * r)) + 0.5);
    };
    std::vector<double> out;
    for (int y = 0; y < dh; y++) {
        const float ey = (float)((y + 0.5) / sy);
        const int fy = (int)ey;
        std::vector<int64_t> buf((size_t)sw * nc);
        for (int x = 0; x < sw; x++)
            for (int c = 0; c < nc; c++) {
                int64_t acc = 0, sum = 0;
                for (int j = -hy; j <= hy; j++) {
                    const int64_t w = weight(hy, (fy + j + 0.5 - ey) * sy);
                    if (w <= 19) continue;
                    acc += w * (int64_t)src.at(x, std::clamp(fy + j, 0, sh - 1), c);
                    sum += w;
                }
                buf[(size_t)x * nc + c] = (bytes ? acc * 256 : acc) / sum;
            }
        for (int x = 0; x < dw; x++) {
            const float ex = (float)((x + 0.5) / sx);
            const int fx = (int)ex;
            for (int c = 0; c < nc; c++) {
                int64_t q = 0, sum = 0;
                for (int j = -hx; j <= hx; j++) {
                    const int64_t w = weight(hx, (fx + j + 0.5 - ex) * sx);
                    q += w * buf[(size_t)std::clamp(fx + j, 0, sw - 1) * nc + c];
                    sum += w;
                }
                q /= sum;
                out.push_back(bytes ? std::min<int64_t>(q, 65280) >> 8
                                    : std::min<int64_t>(q, 65535));
            }
        }
    }
    return out;
}

std::vector<double> samples(const Image& img) {
    std::vector<double> v;
    for (int y = 0; y < img.im.yres; y++)
        for (int x = 0; x < img.im.xres; x++)
            for (int c = 0; c < img.nc(); c++)
                v.push_back(img.at(x, y, c));
    return v;
}

TEST_F(Resample, IntegerGaussianMatchesTheFormulas) {
    uint32_t state = 12345;
    struct {
        int sw, sh, dw, dh;
        float r;
    } cases[] = {{45, 23, 45, 23, 1.3f},
                 {45, 23, 45, 23, 2.7f},
                 {61, 37, 20, 11, 0.42f},
                 {45, 23, 30, 17, 0.8f}};
    for (const ImgColorSpace* cs :
         {&ICSgray8, (const ImgColorSpace*)&rgb24Lin, &ICSgray16, &rgb48Lin})
        for (auto& k : cases) {
            const double top = cs->dtype == IDTubyte ? 256 : 65536;
            Image src(k.sw, k.sh, cs);
            src.fill([&](int, int, int) { return xorshift(state) % (uint32_t)top; });
            Image dst(k.dw, k.dh, cs);
            ASSERT_EQ(gaussFor(cs, k.r)(dst.get(), src.get()), 1);
            EXPECT_EQ(samples(dst), referenceGaussian(src, k.dw, k.dh, k.r))
                << k.sw << "x" << k.sh << " to " << k.dw << "x" << k.dh << " r " << k.r;
        }
    // Extremes: black and white stay exactly (the weighted mean of 255 is 65280 >> 8).
    for (const ImgColorSpace* cs : {(const ImgColorSpace*)&rgb24Lin, &rgb48Lin}) {
        const double top = cs->dtype == IDTubyte ? 255 : 65535;
        Image src(45, 23, cs);
        src.fill([&](int x, int y, int) { return (x / 4 + y / 3) % 2 ? top : 0; });
        Image dst(45, 23, cs);
        ASSERT_EQ(gaussFor(cs, 1.1f)(dst.get(), src.get()), 1);
        EXPECT_EQ(samples(dst), referenceGaussian(src, 45, 23, 1.1f));
    }
}

// Integer interpolation: weights as in TwoSamplesToFourByHand for any t, rows clamped, the row
// padded by its end pixels.
std::vector<double> referenceInterp(const Image& src, int dw, int dh, bool linear) {
    const int sw = src.im.xres, sh = src.im.yres, nc = src.nc();
    const bool bytes = src.im.csp->dtype == IDTubyte;
    auto weights = [&](int i, int n, int m, int& k, int64_t w[4]) {
        const float u = (float)((i + 0.5) * n / m - 0.5);
        k = u < 0 ? (int)(u - 0.999999) : (int)u;
        const float t = u - k, t2 = t * t, t3 = t2 * t;
        if (linear) {
            const int a = (int)(256 * t + 0.5);
            w[0] = 0, w[1] = 256 - a, w[2] = a, w[3] = 0;
        } else {
            w[0] = (int)(128 * (2 * t2 - t3 - t) - 0.5);
            w[1] = (int)(128 * (3 * t3 - 5 * t2 + 2) + 0.5);
            w[2] = (int)(128 * (-3 * t3 + 4 * t2 + t) + 0.5);
            w[3] = (int)(128 * (t3 - t2) - 0.5);
        }
    };
    std::vector<double> out;
    for (int y = 0; y < dh; y++) {
        int ky;
        int64_t wy[4];
        weights(y, sh, dh, ky, wy);
        std::vector<int64_t> buf((size_t)sw * nc);
        for (int x = 0; x < sw; x++)
            for (int c = 0; c < nc; c++) {
                int64_t s = 0;
                for (int i = 0; i < 4; i++)
                    s += wy[i] * (int64_t)src.at(x, std::clamp(ky - 1 + i, 0, sh - 1), c);
                buf[(size_t)x * nc + c] = bytes ? s : (s + 128) >> 8;
            }
        for (int x = 0; x < dw; x++) {
            int kx;
            int64_t wx[4];
            weights(x, sw, dw, kx, wx);
            for (int c = 0; c < nc; c++) {
                int64_t g = 0;
                for (int i = 0; i < 4; i++)
                    g += wx[i] * buf[(size_t)std::clamp(kx - 1 + i, 0, sw - 1) * nc + c];
                if (bytes)
                    out.push_back(g <= 0 ? 0 : g < 0xFF0000 ? (g + 0x8000) >> 16 : 255);
                else
                    out.push_back(g <= 0 ? 0 : g < 0xFFFF00 ? (g + 128) >> 8 : 65535);
            }
        }
    }
    return out;
}

TEST_F(Resample, IntegerInterpolationMatchesTheFormulas) {
    uint32_t state = 987;
    struct {
        int sw, sh, dw, dh;
    } cases[] = {{13, 9, 45, 31}, {45, 31, 29, 20}, {7, 40, 50, 3}};
    for (const ImgColorSpace* cs :
         {&ICSgray8, (const ImgColorSpace*)&rgb24Lin, &ICSgray16, &rgb48Lin})
        for (auto& k : cases)
            for (int basis : {RBlinear, RBcubic}) {
                const double top = cs->dtype == IDTubyte ? 256 : 65536;
                Image src(k.sw, k.sh, cs);
                src.fill([&](int, int, int) { return xorshift(state) % (uint32_t)top; });
                Image dst(k.dw, k.dh, cs);
                ASSERT_EQ(interpFor(cs, basis)(dst.get(), src.get()), 1);
                EXPECT_EQ(samples(dst), referenceInterp(src, k.dw, k.dh, basis == RBlinear))
                    << k.sw << "x" << k.sh << " to " << k.dw << "x" << k.dh << " basis " << basis;
            }
}

// ---------------------------------------------------------------- basis choice

TEST_F(Resample, BasisChoiceAtTheShrinkThreshold) {
    Image src(100, 100, &ICSgray8);
    src.fill([](int x, int y, int) { return (x * 7 + y * 3) % 256; });
    struct {
        int size, basis;
        const char* trace;
    } cases[] = {
        // 62 * 1.62 = 100.44 truncates to 100: not a strong shrink.
        {62, RBbest, "Cubic interpolation of 100x100 to 62x62 byte Y image"},
        {61, RBbest, "Gaussian resample of 100x100 to 61x61 byte Y image"},
        {62, RBbox, "Nearest neighbor resample of 100x100 to 62x62 image"},
        {61, RBbox, "Box downsample of 100x100 to 61x61 image"},
        {62, RBfast, "Nearest neighbor resample of 100x100 to 62x62 image"},
        {61, RBlinear, "Gaussian resample of 100x100 to 61x61 byte Y image"},
        {62, RBlinear, "Linear interpolation of 100x100 to 62x62 byte Y image"},
        {61, RBcubic, "Gaussian resample of 100x100 to 61x61 byte Y image"},
        // Gaussian stays Gaussian unless the image grows in both directions.
        {99, RBgaussian, "Gaussian resample of 100x100 to 99x99 byte Y image"},
        {101, RBgaussian, "Linear interpolation of 100x100 to 101x101 byte Y image"},
        {61, RBnearest, "Nearest neighbor resample of 100x100 to 61x61 image"},
    };
    for (auto& k : cases) {
        reports.clear();
        Image dst(k.size, k.size, &ICSgray8, false);
        ASSERT_EQ(PresampleImage(dst.get(), src.get(), k.basis), 1);
        EXPECT_TRUE(reported(ERtrace, k.trace)) << k.trace;
    }
}

TEST_F(Resample, SameSizeOnlyConverts) {
    Image src(5, 4, &ICSgray8);
    src.fill([](int x, int y, int) { return 10 * x + y; });
    Image dst(5, 4, &ICSgray8, false);
    ASSERT_EQ(PresampleImage(dst.get(), src.get(), RBgaussian), 1);
    for (int y = 0; y < 4; y++)
        EXPECT_EQ(dst.row(y), src.row(y));
    for (const Report& r : reports) {
        EXPECT_EQ(r.msg.find("resample"), std::string::npos) << r.msg;
        EXPECT_EQ(r.msg.find("interpolation"), std::string::npos) << r.msg;
    }
    EXPECT_EQ(PresampleImage(src.get(), src.get(), RBbest), 1); // the same record
}

TEST_F(Resample, Refusals) {
    Image src(10, 10, &ICSgray8);
    src.fill([](int, int, int) { return 1; });
    for (int basis : {7, -1}) {
        Image dst(5, 5, &ICSgray8, false);
        EXPECT_EQ(PresampleImage(dst.get(), src.get(), basis), 0);
        EXPECT_TRUE(reported(ERparameter, "Unknown resampling basis"));
    }
    ImgStruct part{};
    const ImgRect r{2, 7, 2, 7};
    ASSERT_TRUE(PlinkSubimage(&part, src.get(), &r));
    EXPECT_EQ(PresampleImage(&part, src.get(), RBbest), 0);
    EXPECT_TRUE(reported(ERparameter, "Cannot resample image onto itself"));
    PfreeImage(&part);

    ImgColorSpace rgba = PcopyColorSpace(ICSlinear709);
    rgba.format = IPFrgba;
    Image s4(6, 6, &rgba);
    Image d4(3, 3, &rgba, false);
    EXPECT_EQ(PresampleImage(d4.get(), s4.get(), RBlinear), 0);
    EXPECT_TRUE(reported(ERparameter, "Unsupported pixel type"));
    EXPECT_EQ(d4->img, nullptr);

    Image none(5, 5, &ICSgray8, false);
    Image empty(0, 5, &ICSgray8, false);
    EXPECT_EQ(PresampleImage(empty.get(), src.get(), RBbest), 0);
    EXPECT_EQ(PresampleImage(src.get(), none.get(), RBbest), 0); // source without pixels
}

// ---------------------------------------------------------------- float first, blur

TEST_F(Resample, FloatSourceShrinksInFloatIntoBytes) {
    Image src(100, 100, &ICSgrayFloat);
    src.fill([](int x, int y, int) { return (x + y) / 200.0; });
    for (bool allocated : {false, true}) {
        reports.clear();
        Image dst(61, 61, &gray8Lin, allocated);
        ASSERT_EQ(PresampleImage(dst.get(), src.get(), RBbest), 1);
        const int g = indexOf("Gaussian resample of 100x100 to 61x61 float Y image");
        const int c = indexOf("Converting IEEE-float/sample Gray to 8-bit/sample Gray");
        EXPECT_GE(g, 0);
        EXPECT_GT(c, g) << "converted once, after filtering";
        EXPECT_EQ(indexOf("Gaussian resample of 100x100 to 61x61 byte Y image"), -1);
        EXPECT_EQ(dst->csp->dtype, IDTubyte);
        // Value (x + y) / 200 at source position (x + 0.5) * 100 / 61 - 0.5; with a linear curve
        // the code is the value times 256, truncated.
        const double v = ((30 + 0.5) * 100 / 61 - 0.5) * 2 / 200;
        EXPECT_NEAR(dst.at(30, 30), v * 256, 1.01);
    }
    // Growing: the source is converted to bytes first and the byte routine runs.
    reports.clear();
    Image up(150, 150, &gray8Lin, false);
    ASSERT_EQ(PresampleImage(up.get(), src.get(), RBbest), 1);
    const int c = indexOf("Converting IEEE-float/sample Gray to 8-bit/sample Gray");
    EXPECT_GE(c, 0);
    EXPECT_GT(indexOf("Cubic interpolation of 100x100 to 150x150 byte Y image"), c);
}

TEST_F(Resample, LargeBlurGoesThroughReducedImage) {
    Image src(1000, 800, &ICSgrayFloat);
    src.fill([](int x, int y, int) { return x == 500 && y == 400 ? 1e4 : 1; });
    Image dst(1000, 800, &ICSgrayFloat);
    ASSERT_EQ(PblurImage(dst.get(), src.get(), 10), 1);
    // sqrt(10) = 3.162: 1000 / 3.162 + 1 = 317.2 and 800 / 3.162 + 1 = 253.98.
    const int g = indexOf("Gaussian resample of 1000x800 to 317x253 float Y image");
    EXPECT_GE(g, 0);
    EXPECT_GT(indexOf("Linear interpolation of 317x253 to 1000x800 float Y image"), g);
    // Far from the peak the image keeps 1; the peak is spread: its energy stays (up to the
    // edges) and the centre is far below 1e4.
    EXPECT_NEAR(dst.at(10, 10), 1, 1e-5);
    EXPECT_LT(dst.at(500, 400), 1e4 / 100);
    EXPECT_GT(dst.at(500, 400), dst.at(520, 400));
    EXPECT_GT(dst.at(520, 400), dst.at(540, 400));
    EXPECT_NEAR(dst.at(530, 400) - 1, dst.at(470, 400) - 1, 0.5); // roughly symmetric
}

TEST_F(Resample, BlurIntermediateDescriptor) {
    // Different data types: the larger (float) one; same types: the one with fewer components.
    Image src(40, 40, &ICSsRGB);
    src.fill([](int x, int, int) { return x * 6; });
    Image dst(40, 40, &ICSgrayFloat);
    ASSERT_EQ(PblurImage(dst.get(), src.get(), 8), 1);
    EXPECT_GE(indexOf("Gaussian resample of 40x40 to 15x15 float Y image"), 0);
    reports.clear();
    Image g8(40, 40, &ICSgray8);
    ASSERT_EQ(PblurImage(g8.get(), src.get(), 8), 1);
    EXPECT_GE(indexOf("Gaussian resample of 40x40 to 15x15 byte Y image"), 0);
}

TEST_F(Resample, BlurInPlaceAndSmallRadii) {
    Image img(30, 20, &ICSgray8);
    img.fill([](int x, int y, int) { return (x * 37 + y * 91) % 256; });
    Image copy(30, 20, &ICSgray8);
    ASSERT_EQ(PconvertImage(copy.get(), img.get(), 1), 1);

    // Radius 0.1: the half-width would be truncate(0.32 + 0.5) = 0; it is kept at 1, where the
    // neighbour weights 32767 exp(-50) round to 0: the image is unchanged.
    ASSERT_EQ(PblurImage(img.get(), img.get(), 0.1f), 1);
    EXPECT_TRUE(reported(ERwarning, "Non-blurring radius (0.100000)"));
    for (int y = 0; y < 20; y++)
        EXPECT_EQ(img.row(y), copy.row(y));
    for (const ImgColorSpace* cs : {&ICSgray8, &ICSgray16, &ICSgrayFloat})
        for (int routine = 0; routine < 2; routine++) {
            // Float weights exp(-50) do not vanish, exp(-5000) does.
            if (cs->dtype == IDTfloat && routine == 0) continue;
            Image s(30, 20, cs);
            s.fill([](int x, int y, int) { return (x * 37 + y * 91) % 256; });
            Image d(30, 20, cs);
            ASSERT_EQ(gaussFor(cs, routine ? 0.01f : 0.1f)(d.get(), s.get()), 1);
            for (int y = 0; y < 20; y++)
                EXPECT_EQ(d.row(y), s.row(y));
        }

    // Radius 0.3 warns and still filters, in place.
    reports.clear();
    ASSERT_EQ(PblurImage(img.get(), img.get(), 0.3f), 1);
    EXPECT_TRUE(reported(ERwarning, "Non-blurring radius (0.300000)"));
    EXPECT_GE(indexOf("Gaussian resample of 30x20 to 30x20 byte Y image"), 0);

    // Radius 2 in place: a smoothed image, the same as into another image.
    Image other(30, 20, &ICSgray8);
    ASSERT_EQ(PblurImage(other.get(), copy.get(), 2), 1);
    ASSERT_EQ(PblurImage(copy.get(), copy.get(), 2), 1);
    for (int y = 0; y < 20; y++)
        EXPECT_EQ(copy.row(y), other.row(y));

    EXPECT_EQ(PblurImage(img.get(), img.get(), 0), 0);
    EXPECT_EQ(PblurImage(img.get(), img.get(), -1), 0);
    EXPECT_EQ(PblurImage(img.get(), img.get(), NAN), 0);
}

// ---------------------------------------------------------------- hard sizes

TEST_F(Resample, HugeRadiiAndTinyImagesStaySound) {
    for (const ConstCase& k : constCases) {
        for (const Size s : {Size{1, 1}, Size{3, 2}, Size{8, 8}}) {
            Image src(s.w, s.h, k.cs);
            src.fill([&](int, int, int c) { return k.value[c]; });
            for (float radius : {5.f, 100.f, 1e6f, INFINITY}) {
                Image dst(s.w, s.h, k.cs);
                ASSERT_EQ(PblurImage(dst.get(), src.get(), radius), 1) << radius;
                // The widest kernels add 65535 float terms one after the other.
                const double tol = k.cs->dtype != IDTfloat ? 0 : radius > 1e5 ? 5e-3 : 1e-5;
                expectConstant(dst, k, tol, "blur " + std::to_string(radius));
            }
        }
    }
    // A wide blur on a pattern: the result is an average of the source, inside its range.
    Image src(8, 8, &ICSgray16);
    src.fill([](int x, int y, int) { return (x + y) % 2 ? 65535 : 0; });
    Image dst(8, 8, &ICSgray16);
    ASSERT_EQ(PblurImage(dst.get(), src.get(), 1e6f), 1);
    EXPECT_NEAR(dst.at(3, 3), 32767, 2000);
}

TEST_F(Resample, OneAxisGrowingWhileTheOtherShrinksStrongly) {
    // 100 x 100 to 1000 x 50 with RBbest is a Gaussian (50 * 1.62 < 100) of radius 0.42
    // destination pixels while columns are 10 destination pixels apart: most column weights
    // round to 0 in integers and the nearest column is taken alone.
    for (const ConstCase& k : constCases) {
        Image src(100, 100, k.cs);
        src.fill([&](int, int, int c) { return k.value[c]; });
        Image dst(1000, 50, k.cs, false);
        ASSERT_EQ(PresampleImage(dst.get(), src.get(), RBbest), 1);
        expectConstant(dst, k, k.cs->dtype == IDTfloat ? 1e-5 : 0, "1000x50");
        Image tall(50, 1000, k.cs, false);
        ASSERT_EQ(PresampleImage(tall.get(), src.get(), RBbest), 1);
        expectConstant(tall, k, k.cs->dtype == IDTfloat ? 1e-5 : 0, "50x1000");
    }
    // A ramp stays ordered across the enlarged axis.
    Image ramp(100, 100, &ICSgray8);
    ramp.fill([](int x, int, int) { return 2 * x; });
    Image wide(1000, 50, &ICSgray8, false);
    ASSERT_EQ(PresampleImage(wide.get(), ramp.get(), RBbest), 1);
    for (int x = 1; x < 1000; x++)
        EXPECT_LE(wide.at(x - 1, 10), wide.at(x, 10)) << x;
    EXPECT_EQ(wide.at(5, 10), 0);
    EXPECT_EQ(wide.at(995, 10), 198);
}

TEST_F(Resample, RowStridesOfViews) {
    // A bottom-up view (negative rowsize) of a wider image: nearest sampling sees the rows in
    // view order.
    Image big(6, 4, &ICSgray16);
    big.fill([](int x, int y, int) { return 100 * y + x; });
    ImgStruct view{};
    view.xres = 4;
    view.yres = 4;
    view.csp = big->csp;
    view.rowsize = -big->rowsize;
    view.img = PpixelAddr(big.get(), 1, 3);
    Image dst(2, 2, &ICSgray16);
    ASSERT_EQ(nearestResample(dst.get(), &view), 1);
    // Columns truncate((x + 0.5) * 2) = 1, 3 of the view (2 and 4 of the image); rows 1 and 3
    // of the view (image rows 2 and 0).
    EXPECT_EQ(dst.row(0), (std::vector<double>{202, 204}));
    EXPECT_EQ(dst.row(1), (std::vector<double>{2, 4}));
    Image lin(8, 8, &ICSgray16);
    ASSERT_EQ(interpY16(lin.get(), &view, RBlinear), 1);
    EXPECT_EQ(lin.at(0, 0), 301);
    EXPECT_EQ(lin.at(7, 7), 4);
    Image gs(4, 4, &ICSgray16);
    ASSERT_EQ(gaussianY16(gs.get(), &view, 0.05f), 1);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(gs.at(x, y), 100 * (3 - y) + x + 1);
}

TEST_F(Resample, KernelsRefuseOtherSampleTypes) {
    Image f(4, 4, &ICSgrayFloat);
    Image b(4, 4, &ICSgray8);
    EXPECT_EQ(interpY8(b.get(), f.get(), RBlinear), 0);
    EXPECT_TRUE(reported(ERparameter, "Unsupported pixel type"));
    EXPECT_EQ(gaussianRGB(f.get(), f.get(), 1), 0);
    Image none(4, 4, &ICSgray8, false);
    EXPECT_EQ(interpY8(none.get(), b.get(), RBlinear), 0);
    EXPECT_EQ(gaussianY8(b.get(), b.get(), 0), 0);
    EXPECT_STREQ(ResampleBasisText[RBgaussian], "Gaussian");
    EXPECT_STREQ(ResampleBasisText[RBfast], "Fast");
}

// ---------------------------------------------------------------- sources in bands

// Deterministic noise over the range of a sample type: floats over six decades with both signs
// and signed zeros, so that any change in the order of the arithmetic shows in the bytes.
double noise(uint32_t& state, ImgDataType type) {
    state = state * 1664525u + 1013904223u;
    const uint32_t v = state >> 8;
    switch (type) {
    case IDTubyte:
        return v & 255;
    case IDTushort:
        return v & 65535;
    default:
        if (v % 17 == 0) return v % 2 ? -0.0 : 0.0;
        return ((double)(v % 20011) - 5000) / 3717.0 * std::pow(10.0, (int)(v >> 20) % 6 - 3);
    }
}

// PbandResample fed with the source in bands of n rows gives exactly the bytes PresampleImage
// gives over the whole source, for every kernel path: Gaussians whose rows shrink (sums carried
// from band to band, also over more rows than a band holds) or grow (rows kept above the band),
// cubic interpolation, a float source filtered in float into bytes (into fresh pixels or into
// pixels the destination has), a source converted to another pixel size first, and a source of
// the destination's size.
TEST_F(Resample, BandsGiveTheBytesOfTheWholeSource) {
    static const ImgColorSpace gray16Gamma = linear(ICSgray16, IDTushort);
    const struct {
        const ImgColorSpace *src, *dst;
        Size from, to;
        bool allocated;
    } cases[] = {
        {&ICSlinear709, &ICSlinear709, {200, 150}, {20, 15}, false},
        {&ICSgrayFloat, &ICSgrayFloat, {200, 150}, {3, 2}, false},
        {&ICSsRGB, &ICSsRGB, {120, 90}, {12, 9}, false},
        {&ICSgray16, &ICSgray16, {120, 90}, {12, 9}, false},
        {&ICSgray8, &ICSgray8, {300, 10}, {30, 25}, false},
        {&ICSlinear709, &ICSlinear709, {300, 10}, {30, 25}, false},
        {&ICSlinear709, &ICSlinear709, {40, 30}, {50, 37}, false},
        {&ICSsRGB, &ICSsRGB, {40, 30}, {30, 22}, false},
        {&rgb48Lin, &rgb48Lin, {40, 30}, {90, 67}, false},
        {&ICSgrayFloat, &ICSgrayFloat, {40, 30}, {31, 23}, false},
        {&ICSlinear709, &ICSsRGB, {160, 120}, {16, 12}, false},
        {&ICSlinear709, &ICSsRGB, {160, 120}, {16, 12}, true},
        {&ICSsRGB, &rgb48Lin, {160, 120}, {16, 12}, false},
        {&ICSgray8, &gray16Gamma, {40, 30}, {50, 37}, true},
        {&ICSsRGB, &ICSlinear709, {40, 30}, {40, 30}, true},
        {&ICSlinear709, &ICSlinear709, {40, 30}, {40, 30}, false},
    };
    uint32_t state = 12345;
    for (const auto& c : cases) {
        Image src(c.from.w, c.from.h, c.src);
        src.fill([&](int, int, int) { return noise(state, c.src->dtype); });
        Image whole(c.to.w, c.to.h, c.dst, c.allocated);
        ASSERT_EQ(PresampleImage(whole.get(), src.get(), RBbest), 1);
        const int64_t rowBytes = (int64_t)c.to.w * PpixelSize(whole->csp);
        for (int n : {1, 2, 3, 7, 50}) {
            const std::string what = std::to_string(c.from.w) + "x" + std::to_string(c.from.h) +
                                     " to " + std::to_string(c.to.w) + "x" +
                                     std::to_string(c.to.h) + " in bands of " + std::to_string(n);
            Image banded(c.to.w, c.to.h, c.dst, c.allocated);
            PbandResample br;
            ASSERT_TRUE(br.Start(banded.get(), c.from.w, c.from.h, c.src)) << what;
            for (int first = 0; first < c.from.h; first += n) {
                ImgStruct part{};
                const ImgRect r{0, c.from.w, first, std::min(first + n, c.from.h)};
                ASSERT_TRUE(PlinkSubimage(&part, src.get(), &r));
                EXPECT_TRUE(br.Band(&part, first)) << what;
                PfreeImage(&part);
            }
            ASSERT_TRUE(br.Finish()) << what;
            ASSERT_TRUE(PmatchColorSpace(banded->csp, whole->csp, PCMall)) << what;
            for (int y = 0; y < c.to.h; y++)
                ASSERT_EQ(std::memcmp(PpixelAddr(banded.get(), 0, y), PpixelAddr(whole.get(), 0, y),
                                      (size_t)rowBytes),
                          0)
                    << what << ", row " << y;
        }
    }
}

// Bands out of order, or too few, fail and leave the destination without pixels.
TEST_F(Resample, BandsMustComeInOrderAndCoverTheSource) {
    Image src(40, 30, &ICSgray8);
    src.fill([](int x, int y, int) { return x + y; });
    for (bool skip : {false, true}) {
        Image dst(10, 7, &ICSgray8, false);
        PbandResample br;
        ASSERT_TRUE(br.Start(dst.get(), 40, 30, &ICSgray8));
        ImgStruct part{};
        const ImgRect r{0, 40, 0, 10};
        ASSERT_TRUE(PlinkSubimage(&part, src.get(), &r));
        EXPECT_TRUE(br.Band(&part, 0));
        if (skip) {
            EXPECT_FALSE(br.Band(&part, 20));
        }
        EXPECT_FALSE(br.Finish());
        EXPECT_EQ(dst->img, nullptr);
        PfreeImage(&part);
    }
    EXPECT_TRUE(reported(ERparameter, "Resampling source bands out of order"));
    EXPECT_TRUE(reported(ERparameter, "Resampling source ended early"));
}

} // namespace

namespace {

// Every byte of an image's pixels, row after row.
std::vector<uint8_t> pixelBytes(const ImgStruct* im) {
    const size_t row = (size_t)im->xres * PpixelSize(im->csp);
    std::vector<uint8_t> v(row * im->yres);
    for (int y = 0; y < im->yres; y++)
        std::memcpy(&v[row * y], PpixelAddr(im, 0, y), row);
    return v;
}

// Destination rows go to the thread pool: every kernel, growing and shrinking, the blur (also in
// place and through the reduced image) and a banded source give the bytes of one thread.
TEST_F(Resample, RowsOnThePoolMatchOneThread) {
    const struct {
        const ImgColorSpace *src, *dst;
        Size from, to;
        int basis; // -1: blur by radius
        float radius;
    } cases[] = {
        {&ICSlinear709, &ICSlinear709, {613, 201}, {153, 50}, RBbest, 0},  // Gaussian float RGB
        {&ICSgrayFloat, &ICSgrayFloat, {613, 201}, {900, 333}, RBbest, 0}, // cubic float Y
        {&ICSsRGB, &ICSsRGB, {613, 201}, {153, 50}, RBbest, 0},            // Gaussian bytes
        {&ICSsRGB, &ICSsRGB, {613, 201}, {700, 250}, RBlinear, 0},         // linear bytes
        {&rgb48Lin, &rgb48Lin, {613, 201}, {153, 50}, RBbest, 0},          // Gaussian 16-bit
        {&rgb48Lin, &rgb48Lin, {613, 201}, {1000, 400}, RBbest, 0},        // cubic 16-bit
        {&ICSgray16, &ICSgray16, {613, 201}, {800, 300}, RBgaussian, 0},   // growing Gaussian
        {&ICSlinear709, &ICSsRGB, {613, 201}, {200, 70}, RBbest, 0},       // float into bytes
        {&ICSlinear709, &ICSlinear709, {613, 201}, {300, 300}, RBnearest, 0},
        {&ICSsRGB, &ICSsRGB, {613, 201}, {150, 50}, RBbox, 0},
        {&ICSlinear709, &ICSlinear709, {613, 201}, {613, 201}, -1, 10.f}, // reduced image
        {&ICSlinear709, &ICSlinear709, {613, 201}, {613, 201}, -1, 2.f},
        {&ICSsRGB, &ICSsRGB, {613, 201}, {613, 201}, -1, 3.f},
    };
    uint32_t state = 99;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from.w) + "x" + std::to_string(c.from.h) + " to " +
                     std::to_string(c.to.w) + "x" + std::to_string(c.to.h) + " basis " +
                     std::to_string(c.basis) + " radius " + std::to_string(c.radius));
        Image src(c.from.w, c.from.h, c.src);
        src.fill([&](int, int, int) { return noise(state, c.src->dtype); });
        std::vector<uint8_t> results[2], inPlace[2];
        for (int serial = 0; serial < 2; serial++) {
            PsetSerialForTesting(serial == 1);
            Image dst(c.to.w, c.to.h, c.dst, false);
            if (c.basis < 0) {
                ASSERT_EQ(PblurImage(dst.get(), src.get(), c.radius), 1);
                Image same(c.from.w, c.from.h, c.src);
                std::memcpy(same->img, src->img, (size_t)src->rowsize * src->yres);
                ASSERT_EQ(PblurImage(same.get(), same.get(), c.radius), 1);
                inPlace[serial] = pixelBytes(same.get());
            } else {
                ASSERT_EQ(PresampleImage(dst.get(), src.get(), c.basis), 1);
            }
            results[serial] = pixelBytes(dst.get());
            PsetSerialForTesting(false);
        }
        EXPECT_TRUE(results[0] == results[1]);
        EXPECT_TRUE(inPlace[0] == inPlace[1]);
    }
    // A banded source, each band in memory of its own (so that no row is read past its band):
    // rows in reach of each band go to the pool, and give the bytes of the whole source.
    Image src(500, 300, &ICSlinear709);
    src.fill([&](int, int, int) { return noise(state, IDTfloat); });
    for (Size to : {Size{100, 40}, Size{700, 420}}) {
        Image whole(to.w, to.h, &ICSlinear709, false);
        ASSERT_EQ(PresampleImage(whole.get(), src.get(), RBbest), 1);
        for (int serial = 0; serial < 2; serial++) {
            PsetSerialForTesting(serial == 1);
            Image dst(to.w, to.h, &ICSlinear709, false);
            PbandResample br;
            ASSERT_TRUE(br.Start(dst.get(), 500, 300, &ICSlinear709));
            for (int first = 0; first < 300; first += 37) {
                const int rows = std::min(37, 300 - first);
                Image band(500, rows, &ICSlinear709);
                for (int y = 0; y < rows; y++)
                    std::memcpy(PpixelAddr(band.get(), 0, y), PpixelAddr(src.get(), 0, first + y),
                                (size_t)500 * 12);
                EXPECT_TRUE(br.Band(band.get(), first));
            }
            ASSERT_TRUE(br.Finish());
            PsetSerialForTesting(false);
            EXPECT_TRUE(pixelBytes(dst.get()) == pixelBytes(whole.get()))
                << to.w << "x" << to.h << (serial ? " on one thread" : " on the pool");
        }
    }
}

} // namespace
