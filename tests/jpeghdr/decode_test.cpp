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
    // of at most 0.8 times the size, sharpened against the foreground: one more half step.
    const Bound bounds[] = {{"fullsamp", 0.032, 0.16}, {"precorrect", 0.032, 0.16},
                            {"postcorrect", 0.064, 0.16}};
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

} // namespace
