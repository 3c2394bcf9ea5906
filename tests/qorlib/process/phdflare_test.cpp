// Lens-flare removal and its least-squares solver. The synthetic scene is a dark ground with
// bright square sources plus flare from a known PSF, 2e-4 / d^2 per unit of source; the
// estimate must bring the ground within 30% of the added flare of the clean ground (mean
// absolute error) and never below 0.
#include "phdflare.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

class Flare : public QuietReports {
  protected:
    void SetUp() override {
        QuietReports::SetUp();
        PsetErrorActions(ERtrace, PgetErrorActions(ERtrace) | ERAkeep);
    }
};

using Image = TestImage;

TEST(FlareSolver, GaussJordanWithPivoting) {
    // The first column's first entry is 0: a row swap is needed. x = (1, 2, 3).
    const double M[9] = {0, 2, 1, 1, 1, 1, 2, 1, 0}, v[3] = {7, 6, 4};
    double x[3];
    ASSERT_TRUE(solveLinear(3, M, v, x));
    EXPECT_NEAR(x[0], 1, 1e-12);
    EXPECT_NEAR(x[1], 2, 1e-12);
    EXPECT_NEAR(x[2], 3, 1e-12);
    const double S[4] = {1, 2, 2, 4}, w[2] = {1, 2};
    EXPECT_FALSE(solveLinear(2, S, w, x));
}

TEST(FlareSolver, LeastSquares) {
    // b = 2 + 3t for t = 0..4: AtA = [[5, 10], [10, 30]], Atb = [40, 110], x = (2, 3).
    std::vector<double> A, b;
    for (int t = 0; t < 5; t++) {
        A.insert(A.end(), {1.0, (double)t});
        b.push_back(2 + 3 * t);
    }
    double x[2], AtA[4], Atb[2];
    ASSERT_TRUE(solveLeastSquares(2, 5, A.data(), b.data(), x, AtA, Atb));
    EXPECT_NEAR(x[0], 2, 1e-12);
    EXPECT_NEAR(x[1], 3, 1e-12);
    EXPECT_EQ(std::vector<double>(AtA, AtA + 4), (std::vector<double>{5, 10, 10, 30}));
    EXPECT_EQ(std::vector<double>(Atb, Atb + 2), (std::vector<double>{40, 110}));
    // Square: solved directly, A and b copied out.
    ASSERT_TRUE(solveLeastSquares(2, 2, A.data() + 2, b.data() + 1, x, AtA, Atb));
    EXPECT_NEAR(x[0], 2, 1e-12);
    EXPECT_EQ(AtA[3], 2.0);
    EXPECT_EQ(Atb[1], 8.0);
    EXPECT_FALSE(solveLeastSquares(2, 1, A.data(), b.data(), x));
    EXPECT_FALSE(solveLeastSquares(0, 3, A.data(), b.data(), x));
}

struct Source {
    int x, y;
    float color[3];
};

// Ground (dark, and black over half of it: the flare floor shows there), sources (4 x 4 pixels
// each) and flare of every source pixel, 2e-4 * color / d^2.
void makeScene(Image& clean, Image& flared, const std::vector<Source>& sources) {
    const int W = clean.im.xres, H = clean.im.yres, nc = PnComponents(clean.im.csp);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < nc; c++)
                clean.f(x, y)[c] =
                    (float)(0.02 * std::max(0.0, std::sin(x / 37.0 + c) * std::cos(y / 23.0)));
    for (const Source& s : sources)
        for (int y = s.y; y < s.y + 4; y++)
            for (int x = s.x; x < s.x + 4; x++)
                for (int c = 0; c < nc; c++) clean.f(x, y)[c] = s.color[c];
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < nc; c++) {
                double f = 0;
                for (const Source& s : sources)
                    for (int sy = s.y; sy < s.y + 4; sy++)
                        for (int sx = s.x; sx < s.x + 4; sx++) {
                            const double d2 = std::max(1.0, (double)(x - sx) * (x - sx) +
                                                                (double)(y - sy) * (y - sy));
                            f += 2e-4 * s.color[c] / d2;
                        }
                flared.f(x, y)[c] = clean.f(x, y)[c] + (float)f;
            }
}

// Mean |a - clean| over the ground at least 12 pixels from every source.
double groundError(Image& a, Image& clean, const std::vector<Source>& sources) {
    double sum = 0;
    long n = 0;
    const int nc = PnComponents(a.im.csp);
    for (int y = 0; y < a.im.yres; y++)
        for (int x = 0; x < a.im.xres; x++) {
            bool near = false;
            for (const Source& s : sources)
                near = near || (std::abs(x - s.x - 2) < 12 && std::abs(y - s.y - 2) < 12);
            if (near) continue;
            for (int c = 0; c < nc; c++) sum += std::fabs(a.f(x, y)[c] - clean.f(x, y)[c]);
            n += nc;
        }
    return sum / n;
}

TEST_F(Flare, RecoversTheCleanScene) {
    const std::vector<Source> sources = {
        {100, 96, {2000, 2000, 2000}}, {300, 260, {2500, 2000, 1500}}, {150, 320, {1500, 1800, 2600}}};
    Image clean(400, 400, &ICSlinear709), flared(400, 400, &ICSlinear709);
    makeScene(clean, flared, sources);
    const double before = groundError(flared, clean, sources);
    int outcome = -1;
    ASSERT_TRUE(PHDremoveFlare(&flared.im, nullptr, &outcome)) << lastMessage(ERwarning);
    EXPECT_EQ(outcome, PHDremoved);
    const double after = groundError(flared, clean, sources);
    EXPECT_LT(after, 0.3 * before) << before << " -> " << after;
    for (float v : flared.get<float>()) ASSERT_GE(v, 0.f);
    EXPECT_EQ(lastMessage(ERtrace), "Flare removed");
}

// Pictures without anything to remove are left unchanged with a warning.
TEST_F(Flare, NothingToRemove) {
    struct Case {
        int w, h;
        float ground;
        const char* warning;
    } cases[] = {
        {199, 300, 0.1f, "Picture of 199x300 too small for flare removal (200x200 at least); "
                         "picture left unchanged"},
        {250, 200, 0.1f, "No lens flare found; picture left unchanged"},
        {200, 220, 0.f, "No lens flare found (the picture has black pixels); picture left "
                        "unchanged"},
    };
    for (const Case& c : cases) {
        Image im(c.w, c.h, &ICSgrayFloat);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) *im.f(x, y) = c.ground;
        *im.f(c.w / 2, c.h / 2) = 5000; // bright, but the picture is too small or black
        if (c.w == 250) *im.f(c.w / 2, c.h / 2) = c.ground;
        const std::vector<float> before = im.get<float>();
        int outcome = -1;
        EXPECT_FALSE(PHDremoveFlare(&im.im, nullptr, &outcome));
        EXPECT_EQ(outcome, PHDnoFlare);
        EXPECT_EQ(lastMessage(ERwarning), c.warning);
        EXPECT_EQ(lastMessage(ERtrace), "Flare removal failed");
        EXPECT_EQ(im.get<float>(), before);
    }
}

TEST_F(Flare, Refusals) {
    Image b(300, 300, &ICSsRGB);
    int outcome = -1;
    EXPECT_FALSE(PHDremoveFlare(&b.im, nullptr, &outcome));
    EXPECT_EQ(outcome, PHDfailed);
    EXPECT_EQ(lastMessage(ERparameter), "PHDremoveFlare called with LDR image");
    ImgColorSpace cmy = PcopyColorSpace(ICSlinear709);
    cmy.format = IPFcmy;
    Image a(300, 300, &cmy);
    EXPECT_FALSE(PHDremoveFlare(&a.im, nullptr, &outcome));
    EXPECT_EQ(lastMessage(ERparameter), "Unsupported image format in Resample");
    EXPECT_FALSE(PHDremoveFlare(nullptr, nullptr));
}

// A 4 : 3 picture is analysed at 200 x 150, and a cancelling callback stops the run.
std::vector<std::string> traces;

TEST_F(Flare, AnalysisSizeAndCancel) {
    Image im(800, 600, &ICSgrayFloat);
    for (int y = 0; y < 600; y++)
        for (int x = 0; x < 800; x++) *im.f(x, y) = 0.01f;
    for (int y = 300; y < 308; y++)
        for (int x = 400; x < 408; x++) *im.f(x, y) = 1e4f;
    traces.clear();
    PsetErrorFilter([](int kind, const char* msg, const char* file, int) {
        if (kind == ERtrace && file && std::string(file).find("phdflare") != std::string::npos)
            traces.push_back(msg);
        return (int)ERAprint;
    });
    PHDremoveFlare(&im.im, nullptr);
    ASSERT_GE(traces.size(), 3u);
    EXPECT_EQ(traces[0], "Begin flare removal...");
    EXPECT_EQ(traces[1], "Image resampled");
    EXPECT_EQ(traces[2].rfind("Sources found (", 0), 0u);
    EXPECT_NE(traces[2].find("/30000 points)"), std::string::npos) << traces[2];

    const std::vector<float> before = im.get<float>();
    auto cancel = [](const char*, int percent) { return percent < 30 ? 1 : 0; };
    int outcome = -1;
    EXPECT_FALSE(PHDremoveFlare(&im.im, cancel, &outcome));
    EXPECT_EQ(outcome, PHDfailed);
    EXPECT_EQ(traces.back(), "User cancelled RemoveFlare");
    EXPECT_EQ(im.get<float>(), before);
}

} // namespace
