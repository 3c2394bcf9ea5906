// The driver's tone-mapping pieces on hand-made states: the global tables from histograms whose
// tails are worked out by hand, the curve read from a stream with its refusals, the context's
// preparation, and the comment.
#include "lumatic.h"
#include "qorimage.h"
#include "test_image.h"
#include "tonemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct StateDeleter {
    void operator()(TmState* s) const { tmDestroy(s); }
};
using State = std::unique_ptr<TmState, StateDeleter>;

// A state with display gamma 2.2 whose histogram holds count pixels of each brightness.
State stateWith(const std::vector<std::pair<int, int>>& levels) {
    State s(tmCreate(0, nullptr, 2.2));
    for (const auto& [b, count] : levels) {
        const std::vector<int16_t> px((size_t)count, (int16_t)b);
        EXPECT_EQ(tmAddHisto(s.get(), px.data(), count, 1), TM_OK);
    }
    return s;
}

int entry(const TmState* s, int b) { return s->lumMap[b - s->mapMin]; }

class ToneMapping : public QuietReports {};

// 50 pixels at brightness 8, 100 at 520, 50 at 1032 (bins 256, 288 and 320, whose centres are
// those brightnesses). Of 200 counts the low tail takes 4: the first bin, so lowB is the centre
// of the next one, 24; the high tail takes 1: the top bin, so highB is 1016.
State threeLevels() { return stateWith({{8, 50}, {520, 100}, {1032, 50}}); }

TEST_F(ToneMapping, GammaTableSpansTheTailsOver32To1) {
    const State s = threeLevels();
    ASSERT_TRUE(mapGamma(s.get(), TMO_GAMMA));
    ASSERT_EQ(s->mapMin, 8);
    ASSERT_EQ(s->mapMax, 1032);
    // 256 exp((B - 24) ln 32 / (992 * 2.2) - ln 32 / 2.2)
    EXPECT_EQ(entry(s.get(), 8), 51);
    EXPECT_EQ(entry(s.get(), 24), 52); // 256 / 32^(1/2.2)
    EXPECT_EQ(entry(s.get(), 520), 116);
    EXPECT_NEAR(entry(s.get(), 1016), 256, 1); // full scale at highB
    EXPECT_EQ(entry(s.get(), 1032), 262);
}

TEST_F(ToneMapping, PhotographicTable) {
    // Mean brightness 520 lies midway between the tails: key 0.18 and Lavg = exp(520 / 256).
    const State s = threeLevels();
    ASSERT_TRUE(mapPhotographic(s.get(), TMO_PHOTOGRAPHIC));
    EXPECT_EQ(entry(s.get(), 8), 46);
    EXPECT_EQ(entry(s.get(), 24), 48);
    EXPECT_EQ(entry(s.get(), 520), 108); // 256 (0.18 / 1.18)^(1/2.2)
    EXPECT_EQ(entry(s.get(), 1016), 195);
    EXPECT_EQ(entry(s.get(), 1032), 198);
}

TEST_F(ToneMapping, TablesRaiseWithBrightness) {
    for (auto map : {mapGamma, mapPhotographic, mapHistogram}) {
        const State s = stateWith({{-2000, 300}, {-700, 900}, {100, 2000}, {900, 700}, {3000, 40}});
        ASSERT_TRUE(map(s.get(), 0));
        for (int k = 1; k <= s->mapMax - s->mapMin; k++)
            ASSERT_LE(s->lumMap[k - 1], s->lumMap[k]) << k;
        EXPECT_GT(s->lumMap[s->mapMax - s->mapMin], s->lumMap[0]);
    }
}

TEST_F(ToneMapping, UniformPictureGetsTheFixedExposure) {
    // Tails in one bin: no span to stretch. The histogram operator's fixed exposure maps the
    // log-average 17.68 cd/m2 of a 100 cd/m2 display: 256 / 32^(0.5 / 2.2).
    PsetErrorActions(ERtrace, PgetErrorActions(ERtrace) | ERAkeep);
    for (auto map : {mapGamma, mapPhotographic}) {
        const State s = stateWith({{520, 100}});
        ASSERT_TRUE(map(s.get(), map == mapGamma ? TMO_GAMMA : TMO_PHOTOGRAPHIC));
        EXPECT_EQ(entry(s.get(), 520), 116);
        EXPECT_NE(lastMessage(ERtrace).find("a fixed exposure in place of global"),
                  std::string::npos)
            << lastMessage(ERtrace);
    }
    // Two neighbouring bins: the tails cross (lowB 536, highB 520), which would invert the
    // curve.
    for (auto map : {mapGamma, mapPhotographic}) {
        const State s = stateWith({{520, 100}, {536, 100}});
        ASSERT_TRUE(map(s.get(), TMO_GAMMA));
        EXPECT_LT(entry(s.get(), 520), entry(s.get(), 536));
    }
}

TEST_F(ToneMapping, BlackPictureIsRefusedByEveryTable) {
    for (auto map : {mapHistogram, mapGamma, mapPhotographic, mapCurve}) {
        PresetErrorState();
        PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
        const State s = stateWith({{-32768, 10}, {-5000, 10}}); // nothing counted
        EXPECT_FALSE(map(s.get(), 0));
        EXPECT_EQ(lastMessage(ERdata), "Cannot tone-map black image");
    }
}

// The curve table from a text, with what was printed on standard error.
struct CurveResult {
    bool ok;
    std::string err;
};
CurveResult curve(TmState* s, const std::string& text) {
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (text.empty()) fp = std::fopen("/dev/null", "r");
    testing::internal::CaptureStderr();
    const bool ok = mapCurveFrom(s, fp);
    const std::string err = testing::internal::GetCapturedStderr();
    std::fclose(fp);
    return {ok, err};
}

TEST_F(ToneMapping, CurveInterpolatesBetweenItsPairs) {
    const State s = stateWith({{0, 10}, {1200, 10}});
    // Luminance 1 gives 0, 100 and above full display, in between linearly.
    ASSERT_TRUE(curve(s.get(), "1 0\n100 10\n").ok);
    EXPECT_EQ(entry(s.get(), 0), 0);
    EXPECT_EQ(entry(s.get(), 1004), 186); // exp(1004 / 256) = 50.495: 256 (0.49972)^(1/2.2)
    EXPECT_EQ(entry(s.get(), 1178), 255); // 99.64
    EXPECT_EQ(entry(s.get(), 1179), 256); // 100.03: clamped to the last output
    EXPECT_EQ(entry(s.get(), 1200), 256);

    // Several segments; below the first input the first output holds.
    ASSERT_TRUE(curve(s.get(), "2 1\n10 1\n50 5\n100 9\n").ok);
    EXPECT_EQ(entry(s.get(), 0), 0);          // 1 < 2
    EXPECT_EQ(entry(s.get(), 512), 0);        // 7.39 on the flat first segment
    EXPECT_EQ(entry(s.get(), 887), 142);      // 31.97: 1 + 4 * 21.97 / 40 = 3.197
    EXPECT_EQ(entry(s.get(), 1130), 234);     // 82.60: 5 + 4 * 32.60 / 50 = 7.608
    EXPECT_EQ(entry(s.get(), 1200), 256);
}

TEST_F(ToneMapping, CurveRefusals) {
    const State s = stateWith({{0, 10}, {1200, 10}});
    std::string many;
    for (int i = 1; i <= 500; i++)
        many += std::to_string(i) + " " + std::to_string(i) + "\n";
    const struct {
        std::string text, printed, reported;
    } cases[] = {
        {"1 0\n-2 3\n", "Negative TM value at line 2\n", ""},
        {"1 0\n2 -3\n", "Negative TM value at line 2\n", ""},
        {"5 0\n3 1\n", "Input TM not monotonic at line 2\n", ""},
        {"1 0\n2 1\n2 2\n", "Input TM not monotonic at line 3\n", ""},
        {"1 2\n3 1\n", "Input TM not monotonic at line 2\n", ""},
        {"1 0\nnan 1\n", "Illegal TM value at line 2\n", ""},
        {many + "501 501\n", "Input TM has more than 500 entries\n", ""},
        {"", "", "No tone-mapping curve on standard input"},
        {"garbage\n", "", "No tone-mapping curve on standard input"},
        {"5 3\n", "", "Tone-mapping curve has no output range"},
        {"5 3\n9 3\n", "", "Tone-mapping curve has no output range"},
    };
    for (const auto& c : cases) {
        PresetErrorState();
        PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
        const CurveResult r = curve(s.get(), c.text);
        EXPECT_FALSE(r.ok) << c.printed << c.reported;
        EXPECT_EQ(r.err, c.printed);
        EXPECT_EQ(lastMessage(ERinput), c.reported);
    }
    // 500 pairs are allowed, and whitespace after them is no further entry.
    EXPECT_TRUE(curve(s.get(), many).ok);
    EXPECT_TRUE(curve(s.get(), many + "\n  \n").ok);
}

TEST_F(ToneMapping, CommentAppendsOrReplaces) {
    ImgInfo info = defImgInfo;
    std::strcpy(info.comments, "stale text\n");
    addTmComment(&info, "global gamma curve");
    EXPECT_STREQ(info.comments, "HDR mapped to 8-bit/channel using global gamma curve\n");
    EXPECT_TRUE(info.flags & IIFcomments);
    addTmComment(&info, "bilateral filter TMO");
    EXPECT_STREQ(info.comments, "HDR mapped to 8-bit/channel using global gamma curve\n"
                                "HDR mapped to 8-bit/channel using bilateral filter TMO\n");
}

class Context : public QuietReports {
  protected:
    void SetUp() override {
        QuietReports::SetUp();
        humanMode = false;
    }
    void TearDown() override {
        humanMode = false;
        QuietReports::TearDown();
    }
};

TEST_F(Context, PrepareEncodesBrightnessAndChroma) {
    // 179 cd/m2 per unit: e^4 cd/m2 is brightness 1024.
    QorImage im(2, 1, &ICSlinear709, PICwrite);
    float* px = im.GetRowWF(0);
    const float v = (float)(std::exp(4.0) / 179);
    for (int i = 0; i < 3; i++) {
        px[i] = v;
        px[3 + i] = 0;
    }
    ImgInfo* info = im.GetInfo(IIFstonits);
    info->stonits = 179;
    humanMode = true;
    TmoContext ctx;
    ImgColorSpace out = PcopyColorSpace(ICSsRGB);
    ASSERT_TRUE(ctx.prepare(&im, &out));
    EXPECT_TRUE(humanMode); // calibrated input keeps the human modifier
    EXPECT_EQ(ctx.tms->flags, 0x03);
    EXPECT_FALSE(ctx.lumOnly());
    const int16_t* lum = reinterpret_cast<const int16_t*>(ctx.lumImg.img);
    EXPECT_NEAR(lum[0], 1024, 1);
    EXPECT_EQ(lum[1], TM_BRT_NONE);
    EXPECT_EQ(ctx.tms->histMin, lum[0]);
    EXPECT_EQ(ctx.tms->histMax, lum[0]);
    EXPECT_FLOAT_EQ(ctx.info.stonits, 179.f);
}

TEST_F(Context, GrayEitherSideIsLuminanceOnly) {
    QorImage gray(3, 2, &ICSgrayFloat, PICzero);
    QorImage rgb(3, 2, &ICSlinear709, PICzero);
    const ImgColorSpace toGray = PcopyColorSpace(ICSgray8), toRgb = PcopyColorSpace(ICSsRGB);
    for (auto [in, out] : {std::pair{&gray, &toRgb}, std::pair{&rgb, &toGray}}) {
        humanMode = true;
        TmoContext ctx;
        ASSERT_TRUE(ctx.prepare(in, out));
        EXPECT_TRUE(ctx.lumOnly());
        EXPECT_EQ(ctx.tms->flags & TM_FLAG_MONO, TM_FLAG_MONO);
        EXPECT_FALSE(humanMode); // no calibration: the human modifier is dropped
    }
}

TEST_F(Context, PrepareRefusals) {
    const ImgColorSpace out = PcopyColorSpace(ICSsRGB);
    {
        QorImage alpha(2, 2, &ICSalphaFloat, PICzero);
        TmoContext ctx;
        EXPECT_FALSE(ctx.prepare(&alpha, &out));
        EXPECT_EQ(lastMessage(ERparameter), "Tone-mapping input must be RGB, Y or XYZ");
    }
    {
        QorImage empty(2, 2, &ICSlinear709, PICsize);
        TmoContext ctx;
        EXPECT_FALSE(ctx.prepare(&empty, &out));
        EXPECT_EQ(lastMessage(ERparameter), "Tone-mapping input has no writable pixels");
    }
    {
        QorImage locked(2, 2, &ICSlinear709, PICzero);
        locked.SetLock(1);
        TmoContext ctx;
        PresetErrorState();
        PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
        EXPECT_FALSE(ctx.prepare(&locked, &out));
        EXPECT_EQ(lastMessage(ERparameter), "Tone-mapping input has no writable pixels");
    }
}

TEST_F(Context, MapToWidensLuminanceIntoRgb) {
    QorImage gray(2, 1, &ICSgrayFloat, PICwrite);
    gray.GetRowWF(0)[0] = 1;
    gray.GetRowWF(0)[1] = 4;
    const ImgColorSpace rgbOut = PcopyColorSpace(ICSsRGB);
    TmoContext ctx;
    ASSERT_TRUE(ctx.prepare(&gray, &rgbOut));
    ASSERT_TRUE(tmOperators[TMO_HISTOGRAM].globalMap(ctx.tms, TMO_HISTOGRAM));
    QorImage out(2, 1, &rgbOut, PICsize);
    ASSERT_TRUE(ctx.mapTo(&out));
    const uint8_t* px = out.GetRowB(0);
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(px[1], px[2]);
    EXPECT_EQ(px[3], px[4]);
    EXPECT_EQ(px[4], px[5]);
    EXPECT_LT(px[0], px[3]);
    EXPECT_EQ(out.HasInfo(IIFstonits), nullptr);
}

} // namespace
