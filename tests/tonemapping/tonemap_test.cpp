// Tests of the tone-mapping core: the state, the histogram, the mappings and pixel mapping.
//
// Expected values are worked out from the formulas by hand or by a few lines of python3 run once:
// brightness round(256 ln L) with halves away from zero; the linear mapping
// trunc(256 exp((b/256 + ln(inScale factor / displayMax / inScale)) / gamma)) with factor
// Ldavg / Lwavg (or the ratio of contrast thresholds), Ldavg = sqrt(100 * 100/32) and Lwavg the
// exponential of the count-weighted mean bin centre / 256; the histogram adjustment reimplemented
// step by step in python (cumulative sums stored as float32) for the adjusted cases.
#include "tmprivate.h"
#include "tonemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

const Primaries rec709 = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f}};

struct StateDeleter {
    void operator()(TmState* s) const { tmDestroy(s); }
};
using StatePtr = std::unique_ptr<TmState, StateDeleter>;

StatePtr quietState(int flags = 0) {
    return StatePtr(tmCreate(flags | TM_FLAG_QUIET, nullptr, 2.2));
}

// count copies of each brightness in order.
std::vector<int16_t> repeated(std::initializer_list<std::pair<int, int>> values) {
    std::vector<int16_t> out;
    for (auto [b, n] : values)
        out.insert(out.end(), n, int16_t(b));
    return out;
}

int mapOf(const TmState* s, int b) {
    return s->lumMap[b - s->mapMin];
}

TEST(TmCreate, Defaults) {
    StatePtr s(tmCreate(0x5B, nullptr, 0.5));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flags, 0x03);
    EXPECT_EQ(s->monGamma, 2.2);
    EXPECT_EQ(s->monPrims, stdPrimaries);
    EXPECT_EQ(s->inPrims, stdPrimaries);
    EXPECT_FLOAT_EQ(s->lumCoef[0], 0.2651058f);
    EXPECT_FLOAT_EQ(s->lumCoef[1], 0.6701058f);
    EXPECT_FLOAT_EQ(s->lumCoef[2], 0.0647884f);
    // trunc(256 coef^(1/2.2))
    EXPECT_EQ(s->chromaDiv[0], 140);
    EXPECT_EQ(s->chromaDiv[1], 213);
    EXPECT_EQ(s->chromaDiv[2], 73);
    EXPECT_EQ(s->inScale, 179.);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(s->inToMon[i][j], i == j ? 179.f : 0.f);
    EXPECT_EQ(s->histMin, 10);
    EXPECT_EQ(s->histMax, -10);
    EXPECT_EQ(s->mapMin, 10);
    EXPECT_EQ(s->mapMax, -10);
    EXPECT_EQ(s->hist, nullptr);
    EXPECT_EQ(s->lumMap, nullptr);
    for (void* p : s->pkgData)
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(s->errCode, TM_OK);
    EXPECT_STREQ(s->errFunc, "NoErr");
}

TEST(TmCreate, LuminanceOnlyDropsMesopicAndOwnPrimaries) {
    StatePtr s(tmCreate(0x5B | TM_FLAG_MONO, rec709, 1.8));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flags, 0x81);
    EXPECT_EQ(s->monPrims, stdPrimaries);
    EXPECT_EQ(s->monGamma, 1.8);
}

TEST(TmCreate, OwnPrimariesTakeTheirLuminanceRow) {
    StatePtr s(tmCreate(0, rec709, 2.2));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->monPrims, rec709);
    ColorMatrix m;
    ASSERT_TRUE(rgbToXyzMatrix(m, rec709));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(s->lumCoef[c], m[1][c]);
        EXPECT_EQ(s->chromaDiv[c], int(256 * std::pow(double(m[1][c]), 1 / 2.2)));
    }
}

TEST(TmBrightness, LumToBright) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double L;
        int16_t b;
    } cases[] = {
        {179, 1328}, // 256 ln 179 = 1327.97
        {1, 0},      //
        {0.5, -177}, // -177.45
        {0.1, -589}, // -589.46
        {1e-17, TM_BRT_NONE},
        {0, TM_BRT_NONE},
        {-1, TM_BRT_NONE},
        {inf, TM_BRT_NONE},
        {-inf, TM_BRT_NONE},
        {std::nan(""), TM_BRT_NONE},
        {1e300, 32767}, // beyond the scale: clamped, not wrapped
    };
    for (const auto& c : cases)
        EXPECT_EQ(tmLumToBright(c.L), c.b) << c.L;
}

TEST(TmBrightness, LumFloats) {
    const float inf = std::numeric_limits<float>::infinity();
    const float src[] = {179.f, 1.f, 0.5f, 1e-18f, 0.f, -3.f, inf, std::nanf("")};
    const int16_t want[] = {1328,        0,           -177,        TM_BRT_NONE,
                            TM_BRT_NONE, TM_BRT_NONE, TM_BRT_NONE, TM_BRT_NONE};
    int16_t dst[8];
    ASSERT_EQ(tmCvLumFloats(dst, src, 8), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(dst[i], want[i]) << src[i];
    EXPECT_EQ(tmCvLumFloats(dst, src, 0), 0);
    EXPECT_EQ(tmCvLumFloats(nullptr, src, 1), 2);
    EXPECT_EQ(tmCvLumFloats(dst, nullptr, 1), 2);
}

TEST(TmContrast, ThresholdPieces) {
    // La and 10^r from each piece (python): below 1.148e-4, l < -1.44, l < -0.0184, l < 1.9, above.
    const struct {
        double La, t;
    } cases[] = {
        {1e-5, 1.38e-3},         {1e-3, 0.0018400338361241832}, {0.1, 0.04027170343254591},
        {10, 1.071902478890919}, {1000, 55.59042572704037},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(tmContrastThreshold(c.La), c.t, c.t * 1e-12) << c.La;
}

TEST(TmHisto, CountsAndWidens) {
    StatePtr s = quietState();
    // Nothing countable: no histogram, no mapping.
    const int16_t dark[] = {-5000, TM_BRT_NONE, -4097};
    EXPECT_EQ(tmAddHisto(s.get(), dark, 3, 1), TM_OK);
    EXPECT_EQ(s->hist, nullptr);
    EXPECT_EQ(tmComputeMapping(s.get(), 0, 0, 0), TM_ERR_STATE);
    EXPECT_EQ(tmAllocMap(s.get()), 0);

    // bin(b) = (b + 4096) / 16: 100 -> 262, 116 -> 263, 20 -> 257.
    const int16_t first[] = {100, 116, 20, TM_BRT_NONE, 100};
    ASSERT_EQ(tmAddHisto(s.get(), first, 5, 2), TM_OK);
    EXPECT_EQ(s->histMin, 20);
    EXPECT_EQ(s->histMax, 116);
    ASSERT_NE(s->hist, nullptr);
    const int want1[] = {2, 0, 0, 0, 0, 4, 2};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(s->hist[i], want1[i]) << i;

    // Widening downwards moves the old bins up; -4096 is counted (bin 0).
    const int16_t second[] = {-4096, 116};
    ASSERT_EQ(tmAddHisto(s.get(), second, 2, 1), TM_OK);
    EXPECT_EQ(s->histMin, -4096);
    ASSERT_EQ(s->histMax, 116);
    EXPECT_EQ(s->hist[0], 1);
    EXPECT_EQ(s->hist[257], 2);
    EXPECT_EQ(s->hist[262], 4);
    EXPECT_EQ(s->hist[263], 3);

    // Weight 0 widens only.
    const int16_t third[] = {400};
    ASSERT_EQ(tmAddHisto(s.get(), third, 1, 0), TM_OK);
    EXPECT_EQ(s->histMax, 400);
    EXPECT_EQ(s->hist[tmHistBin(400)], 0);
    EXPECT_EQ(s->hist[263], 3);

    EXPECT_EQ(tmAddHisto(s.get(), third, 0, 1), TM_OK);
    EXPECT_EQ(tmAddHisto(s.get(), third, -1, 1), TM_ERR_ARGUMENT);
    EXPECT_EQ(tmAddHisto(s.get(), nullptr, 1, 1), TM_ERR_ARGUMENT);
}

// The exact case: 1000 values of 1179 (bin centre 1176) map linearly, 256 (17.678/98.87 * 179 /
// 100 / 179 * e^(1179/256))^(1/2.2) = 117.08.
TEST(TmMapping, SingleValueMapsLinearly) {
    StatePtr s = quietState();
    const auto v = repeated({{1179, 1000}});
    ASSERT_EQ(tmAddHisto(s.get(), v.data(), 1000, 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(s.get(), 2.2, 0, 0), TM_OK);
    EXPECT_EQ(s->mapMin, 1179);
    EXPECT_EQ(s->mapMax, 1179);
    EXPECT_EQ(mapOf(s.get(), 1179), 117);

    // With contrast sensitivity the factor is tct(17.678) / tct(98.87): 142.05.
    StatePtr h = quietState(TM_FLAG_CONTRAST);
    ASSERT_EQ(tmAddHisto(h.get(), v.data(), 1000, 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(h.get(), 0, 1, 0.5), TM_OK); // defaults: monGamma, 32, 100
    EXPECT_EQ(mapOf(h.get(), 1179), 142);
}

// Bins at -1000 and 1000 (centres -1000 and 1000: Lwavg = 1): the linear table is
// trunc(256 exp((b/256 + ln 0.17678)/2.2)).
void expectClusterLinear(const TmState* s) {
    EXPECT_EQ(mapOf(s, -1000), 19);
    EXPECT_EQ(mapOf(s, 0), 116);
    EXPECT_EQ(mapOf(s, 500), 282);
    EXPECT_EQ(mapOf(s, 1000), 687);
}

TEST(TmMapping, FallsBackToLinear) {
    // Fewer than 700 counts: threshold trunc(698 * 0.005 + 0.5) = 3 < 4.
    StatePtr few = quietState();
    auto v = repeated({{-1000, 349}, {1000, 349}});
    ASSERT_EQ(tmAddHisto(few.get(), v.data(), int(v.size()), 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(few.get(), 0, 0, 0), TM_OK);
    expectClusterLinear(few.get());

    // Two spikes: the ceilings trim them to 179 each, then 7 each, leaving 14 <= 50 counts.
    StatePtr trimmed = quietState();
    v = repeated({{-1000, 5000}, {1000, 5000}});
    ASSERT_EQ(tmAddHisto(trimmed.get(), v.data(), int(v.size()), 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(trimmed.get(), 0, 0, 0), TM_OK);
    expectClusterLinear(trimmed.get());

    // Scene contrast below the display's (880 < 256 ln 32): Lwavg = e^((500*8 + 500*888)/1000/256).
    StatePtr flat = quietState();
    v = repeated({{0, 500}, {880, 500}});
    ASSERT_EQ(tmAddHisto(flat.get(), v.data(), int(v.size()), 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(flat.get(), 0, 0, 0), TM_OK);
    EXPECT_EQ(mapOf(flat.get(), 0), 52);
    EXPECT_EQ(mapOf(flat.get(), 440), 114);
    EXPECT_EQ(mapOf(flat.get(), 880), 250);

    // No counts at all (weight 0): cannot compute.
    StatePtr empty = quietState();
    ASSERT_EQ(tmAddHisto(empty.get(), v.data(), int(v.size()), 0), TM_OK);
    EXPECT_EQ(tmComputeMapping(empty.get(), 0, 0, 0), TM_ERR_MAPPING);
}

// 126 bins of 100 counts from -1000 to 1000: nothing is trimmed and the table follows
// 256 ((32^(k/2000) - 1)/31)^(1/2.2).
std::vector<int16_t> uniformScene() {
    std::vector<int16_t> v;
    for (int j = 0; j < 126; ++j)
        v.insert(v.end(), 100, int16_t(-1000 + 16 * j));
    return v;
}

TEST(TmMapping, HistogramAdjustment) {
    StatePtr s = quietState();
    const auto v = uniformScene();
    ASSERT_EQ(tmAddHisto(s.get(), v.data(), int(v.size()), 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(s.get(), 0, 0, 0), TM_OK);
    ASSERT_EQ(s->mapMin, -1000);
    ASSERT_EQ(s->mapMax, 1000);
    const int want[][2] = {{0, 0},      {1, 2},      {250, 40},  {1000, 108},
                           {1500, 169}, {1999, 255}, {2000, 256}};
    for (auto [k, m] : want)
        EXPECT_EQ(s->lumMap[k], m) << k;

    // The same scene with TM_FLAG_LINEAR maps linearly.
    StatePtr lin = quietState(TM_FLAG_LINEAR);
    ASSERT_EQ(tmAddHisto(lin.get(), v.data(), int(v.size()), 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(lin.get(), 0, 0, 0), TM_OK);
    expectClusterLinear(lin.get()); // mean bin centre 0 here too
}

TEST(TmMapping, CeilingsWithAndWithoutContrastSensitivity) {
    // The uniform scene plus 5000 counts at brightness 0 (python reimplementation: 2 passes
    // plain, 7 with contrast sensitivity).
    auto v = uniformScene();
    v.insert(v.end(), 5000, int16_t(0));
    const int plain[][2] = {{0, 0},      {300, 44},   {900, 96},   {1000, 106},
                            {1010, 109}, {1100, 120}, {1500, 170}, {2000, 256}};
    const int human[][2] = {{0, 0},     {300, 43},  {900, 79},   {1000, 84},
                            {1010, 85}, {1100, 90}, {1500, 134}, {2000, 256}};
    for (bool contrast : {false, true}) {
        StatePtr s = quietState(contrast ? TM_FLAG_CONTRAST : 0);
        ASSERT_EQ(tmAddHisto(s.get(), v.data(), int(v.size()), 1), TM_OK);
        ASSERT_EQ(tmComputeMapping(s.get(), 2.2, 32, 100), TM_OK);
        for (auto [k, m] : contrast ? human : plain)
            EXPECT_EQ(s->lumMap[k], m) << k << (contrast ? " contrast" : " plain");
    }
}

TEST(TmMapping, FixedMapping) {
    StatePtr s = quietState();
    const int16_t range[] = {-500, 3000};
    ASSERT_EQ(tmAddHisto(s.get(), range, 2, 1), TM_OK);
    // Exposure 0 means 1: 256 (e^(b/256) / 179)^(1/gamma), 65535 at most.
    ASSERT_EQ(tmFixedMapping(s.get(), 0, 0), TM_OK);
    EXPECT_EQ(mapOf(s.get(), -500), 9);
    EXPECT_EQ(mapOf(s.get(), 0), 24);
    EXPECT_EQ(mapOf(s.get(), 1328), 256);
    EXPECT_EQ(mapOf(s.get(), 3000), 4983);
    ASSERT_EQ(tmFixedMapping(s.get(), -2, 1), TM_OK);
    EXPECT_EQ(mapOf(s.get(), -500), 0);
    EXPECT_EQ(mapOf(s.get(), 0), 1);
    EXPECT_EQ(mapOf(s.get(), 1328), 256);
    EXPECT_EQ(mapOf(s.get(), 3000), 65535);

    StatePtr none = quietState();
    EXPECT_EQ(tmFixedMapping(none.get(), 1, 2.2), TM_ERR_MEMORY); // no histogram: no table
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmFixedMapping(nullptr, 1, 2.2), TM_ERR_STATE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmFixedMapping: invalid tone mapping!\n");
}

// A state with its own 4-entry table for brightness 100 .. 103.
StatePtr ownTable(const uint16_t (&values)[4]) {
    StatePtr s = quietState();
    const int16_t range[] = {100, 103};
    EXPECT_EQ(tmAddHisto(s.get(), range, 2, 1), TM_OK);
    EXPECT_EQ(tmAllocMap(s.get()), 1);
    std::copy(values, values + 4, s->lumMap);
    return s;
}

TEST(TmMapPixels, GrayClipsAndClamps) {
    StatePtr s = ownTable({10, 128, 256, 300});
    const int16_t b[] = {TM_BRT_NONE, 99, 100, 101, 102, 103, 104, 30000};
    const uint8_t want[] = {0, 0, 10, 128, 255, 255, 255, 255};
    uint8_t out[8];
    ASSERT_EQ(tmMapPixels(s.get(), out, b, nullptr, 8), TM_OK);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], want[i]) << i;
    s->lumMap[3] = 200;
    ASSERT_EQ(tmMapPixels(s.get(), out, b + 6, nullptr, 1), TM_OK);
    EXPECT_EQ(out[0], 200); // above mapMax maps like mapMax
}

TEST(TmMapPixels, ChromaIsScaledAndDivided) {
    // min(chroma * v / chromaDiv, 255) with truncating division, for every chroma byte, long rows
    // and single pixels, divisors 1 to beyond 16 bits.
    StatePtr s = ownTable({0, 77, 256, 65535});
    const int divisors[][3] = {{140, 213, 73}, {1, 2, 3}, {65536, 65535, 255}, {70000, 9, 257}};
    for (const auto& d : divisors) {
        std::copy(d, d + 3, s->chromaDiv);
        for (int k = 0; k < 4; ++k) {
            std::vector<int16_t> b(256, int16_t(100 + k));
            std::vector<uint8_t> chroma(3 * 256), out(3 * 256);
            for (int i = 0; i < 256; ++i)
                chroma[3 * i] = chroma[3 * i + 1] = chroma[3 * i + 2] = uint8_t(i);
            ASSERT_EQ(tmMapPixels(s.get(), out.data(), b.data(), chroma.data(), 256), TM_OK);
            uint8_t one[3];
            ASSERT_EQ(tmMapPixels(s.get(), one, b.data(), &chroma[3 * 201], 1), TM_OK);
            const uint32_t v = s->lumMap[k];
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(out[3 * i + c], std::min<uint32_t>(i * v / d[c], 255))
                        << "chroma " << i << " v " << v << " div " << d[c];
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(one[c], std::min<uint32_t>(201 * v / d[c], 255));
            // In place, as the readers call it.
            ASSERT_EQ(tmMapPixels(s.get(), chroma.data(), b.data(), chroma.data(), 256), TM_OK);
            EXPECT_EQ(chroma, out);
        }
    }
}

TEST(TmErrors, ReportedOnStandardError) {
    const char* texts[] = {"no error",
                           "out of memory",
                           "illegal argument value",
                           "invalid tone mapping",
                           "cannot compute tone mapping",
                           "file cannot be opened or is the wrong type",
                           "code consistency error 1",
                           "code consistency error 2"};
    for (int code = 0; code < 8; ++code)
        EXPECT_STREQ(tmErrorText(code), texts[code]);

    StatePtr loud(tmCreate(0, nullptr, 2.2));
    uint8_t out[1];
    const int16_t b[1] = {0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmMapPixels(loud.get(), out, b, nullptr, 1), TM_ERR_STATE);
    EXPECT_EQ(tmMapPixels(nullptr, out, b, nullptr, 1), TM_ERR_STATE);
    EXPECT_EQ(tmSetSpace(loud.get(), nullptr, 1e-12, nullptr), TM_ERR_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tmMapPixels: invalid tone mapping!\ntmMapPixels: invalid tone mapping!\n"
              "tmSetSpace: illegal argument value!\n");
    EXPECT_EQ(loud->errCode, TM_ERR_ARGUMENT);
    EXPECT_STREQ(loud->errFunc, "tmSetSpace");

    StatePtr quiet = quietState();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmComputeMapping(quiet.get(), 0, 0, 0), TM_ERR_STATE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(quiet->errCode, TM_ERR_STATE);
    EXPECT_STREQ(quiet->errFunc, "tmComputeMapping");
    EXPECT_EQ(tmReportError("mine", quiet.get(), TM_ERR_FILE), TM_ERR_FILE);
    EXPECT_STREQ(quiet->errFunc, "mine");
}

TEST(TmSetSpace, SameSpaceDoesNothing) {
    StatePtr s = quietState();
    int tag;
    ASSERT_EQ(tmSetSpace(s.get(), stdPrimaries, 2.0, &tag), TM_OK);
    EXPECT_EQ(s->inToMon[0][0], 2.f);
    s->inToMon[0][0] = 7.f; // would be rewritten by a new space
    ASSERT_EQ(tmSetSpace(s.get(), stdPrimaries, 2.0 + 5e-6, &tag), TM_OK);
    EXPECT_EQ(s->inToMon[0][0], 7.f);
    EXPECT_EQ(s->inScale, 2.0);
    ASSERT_EQ(tmSetSpace(s.get(), stdPrimaries, 2.0, nullptr), TM_OK);
    EXPECT_EQ(s->inToMon[0][0], 2.f);
}

TEST(TmSetSpace, NearlyEqualPrimariesAreTheDisplays) {
    StatePtr s = quietState();
    Primaries copy;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j)
            copy[i][j] = stdPrimaries[i][j] + 4e-6f;
    ASSERT_EQ(tmSetSpace(s.get(), copy, 1, nullptr), TM_OK);
    EXPECT_EQ(s->inPrims, stdPrimaries);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(s->inToMon[i][j], i == j ? 1.f : 0.f);

    // Other primaries: the white-balanced RGB-to-RGB matrix times the scale.
    ASSERT_EQ(tmSetSpace(s.get(), rec709, 3, nullptr), TM_OK);
    EXPECT_EQ(s->inPrims, rec709);
    ColorMatrix m;
    ASSERT_TRUE(rgbToRgbWBMatrix(m, rec709, stdPrimaries));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_FLOAT_EQ(s->inToMon[i][j], m[i][j] * 3);

    // XYZ input: the XYZ-to-display matrix.
    ASSERT_EQ(tmSetSpace(s.get(), nullptr, 179, nullptr), TM_OK);
    ASSERT_TRUE(xyzToRgbWBMatrix(m, stdPrimaries));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_FLOAT_EQ(s->inToMon[i][j], m[i][j] * 179);
}

TEST(TmSetSpace, ImpossibleMatrixRecordsTheSpace) {
    StatePtr s = quietState();
    const Primaries flat = {{0.3f, 0.3f}, {0.3f, 0.3f}, {0.3f, 0.3f}, {0.3f, 0.3f}};
    EXPECT_EQ(tmSetSpace(s.get(), flat, 1, nullptr), TM_ERR_ARGUMENT);
    EXPECT_EQ(s->inPrims, flat);
    EXPECT_EQ(s->inScale, 1.);
}

TEST(TmSetSpace, LuminanceOnly) {
    StatePtr s = quietState(TM_FLAG_MONO);
    ASSERT_EQ(tmSetSpace(s.get(), nullptr, 3, nullptr), TM_OK);
    EXPECT_EQ(s->monPrims, nullptr);
    EXPECT_EQ(s->lumCoef[0], 0.f);
    EXPECT_EQ(s->lumCoef[1], 1.f);
    EXPECT_EQ(s->lumCoef[2], 0.f);
    // The scale applies twice on the diagonal.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(s->inToMon[i][j], i == j ? 9.f : 0.f);
    // trunc(256 max(coef, 0.001)^(1/2.2)): 11 for the zero coefficients, 256 for 1.
    EXPECT_EQ(s->chromaDiv[0], 11);
    EXPECT_EQ(s->chromaDiv[1], 256);
    EXPECT_EQ(s->chromaDiv[2], 11);
}

TEST(TmCopy, IsIndependent) {
    StatePtr s = quietState();
    const auto v = repeated({{1179, 1000}});
    ASSERT_EQ(tmAddHisto(s.get(), v.data(), 1000, 1), TM_OK);
    ASSERT_EQ(tmComputeMapping(s.get(), 2.2, 0, 0), TM_OK);
    StatePtr c(tmCopy(s.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(tmCopy(nullptr), nullptr);
    ASSERT_NE(c->hist, s->hist);
    ASSERT_NE(c->lumMap, s->lumMap);
    EXPECT_EQ(c->hist[0], 1000);
    EXPECT_EQ(mapOf(c.get(), 1179), 117);
    s->hist[0] = 5;
    s->lumMap[0] = 1;
    EXPECT_EQ(c->hist[0], 1000);
    EXPECT_EQ(c->lumMap[0], 117);
    EXPECT_EQ(c->flags, s->flags);
    EXPECT_EQ(c->inScale, s->inScale);
}

// A copy that cannot take the histogram or the table fails (no copy without them) and says so:
// on standard error, or for a quiet state in the source's error fields.
TEST(TmCopy, FailsWhenItCannotCopyEverything) {
    for (const int quiet : {0, TM_FLAG_QUIET}) {
        StatePtr s(tmCreate(quiet, nullptr, 2.2));
        const auto v = repeated({{1179, 1000}});
        ASSERT_EQ(tmAddHisto(s.get(), v.data(), 1000, 1), TM_OK);
        ASSERT_EQ(tmComputeMapping(s.get(), 2.2, 0, 0), TM_OK);
        for (const int which : {1, 2}) { // the histogram, then the table
            tmFailAllocationAfter(which);
            testing::internal::CaptureStderr();
            TmState* c = tmCopy(s.get());
            const std::string err = testing::internal::GetCapturedStderr();
            tmFailAllocationAfter(0);
            EXPECT_EQ(c, nullptr) << which;
            tmDestroy(c);
            EXPECT_EQ(err, quiet ? "" : "tmCopy: out of memory!\n") << which;
            EXPECT_EQ(s->errCode, TM_ERR_MEMORY);
            EXPECT_STREQ(s->errFunc, "tmCopy");
        }
        // Without the failure the copy has both.
        StatePtr c(tmCopy(s.get()));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->hist[0], 1000);
        EXPECT_EQ(mapOf(c.get(), 1179), 117);
    }
}

} // namespace
