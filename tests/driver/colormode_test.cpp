// Color-mode texts applied to the default descriptor.
#include "lumatic.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fixture around PparseColorMode. The parse helper leaves the edited descriptor in cs and the
// printed text in err, so a test reads both after each call; the next call replaces them. The
// error state is reset before and after each test, so no test depends on what another one
// reported.
class ColorMode : public ::testing::Test {
  protected:
    void SetUp() override { PresetErrorState(); }
    void TearDown() override { PresetErrorState(); }

    // Parse spec on a fresh copy of the default descriptor; stderr goes to err.
    bool parse(const char* spec) {
        // PparseColorMode edits the descriptor in place, so without this new copy the keywords of
        // one spec would carry over into the next.
        cs = PcopyColorSpace(ICSlinear709);
        testing::internal::CaptureStderr();
        const bool ok = PparseColorMode(&cs, spec);
        // Capturing has to end on success and on failure alike, as gtest allows just one stderr
        // capture at a time; hence ok is kept and returned afterwards.
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
    static bool samePrims(const ImgColorSpace& a, const ImgColorSpace& b) {
        // The rows are red, green, blue and white, the columns x and y. Exact comparison works
        // here because the expected values are those of a built-in descriptor, not computed ones.
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 2; j++)
                if (a.prims[i][j] != b.prims[i][j]) return false;
        return true;
    }

    ImgColorSpace cs{};
    std::string err;
};

// Each keyword acts on what the earlier ones left, so order counts: byte+linear ends at gamma 1,
// but linear+byte at 2.2, because byte raises a gamma of 1. Likewise float lowers 1.8 to 1 yet
// leaves 1.5 alone, and float+sRGB ends as bytes where sRGB+float stays float. The rows also cover
// the separators and upper or lower case.
TEST_F(ColorMode, KeywordsEditTheirAspectsInOrder) {
    struct {
        const char* spec;
        ImgDataType dtype;
        ImgPixelFormat format;
        float gamma;
        const ImgColorSpace* prims; // descriptor whose four pairs are expected
    } cases[] = {
        {"short+AdobeRGB", IDTushort, IPFrgb, 1.f, &ICSadobeRGB},
        {"byte", IDTubyte, IPFrgb, 2.2f, &ICSlinear709},
        {"byte+linear", IDTubyte, IPFrgb, 1.f, &ICSlinear709},
        {"linear+byte", IDTubyte, IPFrgb, 2.2f, &ICSlinear709},
        {"gamma=1.5+float", IDTfloat, IPFrgb, 1.5f, &ICSlinear709},
        {"gamma=1.8+float", IDTfloat, IPFrgb, 1.f, &ICSlinear709},
        {"sRGB+float", IDTfloat, IPFrgb, 1.f, &ICSsRGB},
        {"float+sRGB", IDTubyte, IPFrgb, 2.2f, &ICSsRGB},
        {"gray", IDTfloat, IPFgray, 1.f, &ICSlinear709},
        {"grey/8-bit", IDTubyte, IPFgray, 2.2f, &ICSlinear709},
        {"Y:16-bit", IDTushort, IPFgray, 1.f, &ICSlinear709},
        {"XYZ", IDTfloat, IPFxyz, 1.f, &ICSxyz},
        {"P3 HDR", IDTfloat, IPFrgb, 1.f, &ICSlinearP3},
        {"SHORT+adobergb+GAMMA=2.5", IDTushort, IPFrgb, 2.5f, &ICSadobeRGB},
        {"gamma=10", IDTfloat, IPFrgb, 10.f, &ICSlinear709},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parse(c.spec)) << c.spec << ": " << err;
        EXPECT_EQ(cs.dtype, c.dtype) << c.spec;
        EXPECT_EQ(cs.format, c.format) << c.spec;
        EXPECT_EQ(cs.gamma, c.gamma) << c.spec;
        EXPECT_EQ(cs.permanent, 0) << c.spec;
        EXPECT_EQ(cs.logorig, 0.f) << c.spec;
        EXPECT_TRUE(samePrims(cs, *c.prims)) << c.spec;
        // An accepted text must print nothing, not even a warning.
        EXPECT_EQ(err, "") << c.spec;
    }
}

// Changing a primary of XYZ makes the format RGB, since the data are no longer XYZ, while a new
// white point leaves the format as it was. Pairs that are not named keep their values.
TEST_F(ColorMode, Chromaticities) {
    ASSERT_TRUE(parse("XYZ+R=0.7,0.3"));
    EXPECT_EQ(cs.format, IPFrgb);
    EXPECT_EQ(cs.prims[0][0], 0.7f);
    EXPECT_EQ(cs.prims[0][1], 0.3f);
    EXPECT_EQ(cs.prims[1][1], 1.f); // green, blue and white of XYZ stay
    EXPECT_EQ(cs.prims[2][0], 0.f);
    EXPECT_EQ(cs.prims[3][0], 1.f / 3.f);

    ASSERT_TRUE(parse("gray+W=0.3457,0.3585"));
    EXPECT_EQ(cs.format, IPFgray); // the white point leaves the format alone
    EXPECT_EQ(cs.prims[3][0], 0.3457f);
    EXPECT_EQ(cs.prims[3][1], 0.3585f);
    EXPECT_EQ(cs.prims[0][0], 0.64f);

    // 0 and 1 are themselves legal coordinates; the refused values in the next test lie outside
    // them.
    ASSERT_TRUE(parse("G=0,1+B=1,0"));
    EXPECT_EQ(cs.prims[1][0], 0.f);
    EXPECT_EQ(cs.prims[2][0], 1.f);
}

// The message quotes just the offending value, even when a good keyword such as byte comes before
// it. Gamma 10 is accepted in the first table and 11 refused here. The nan row matters because nan
// compares false with both limits, so a plain range test could let it through.
TEST_F(ColorMode, RefusedValues) {
    struct {
        const char* spec;
        const char* message;
    } cases[] = {
        {"W=1.2,0.3", "input: Illegal W chromaticity: 1.2,0.3\n"},
        {"R=0.6", "input: Illegal R chromaticity: 0.6\n"},
        {"byte+G=0.3,-0.1", "input: Illegal G chromaticity: 0.3,-0.1\n"},
        {"B=x,y", "input: Illegal B chromaticity: x,y\n"},
        {"gamma=0", "input: Illegal gamma: 0\n"},
        {"gamma=11", "input: Illegal gamma: 11\n"},
        {"gamma=-2", "input: Illegal gamma: -2\n"},
        {"gamma=nan", "input: Illegal gamma: nan\n"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse(c.spec)) << c.spec;
        const size_t gt = err.find('>');
        // Without this stop a missing '>' would make gt + 1 wrap to 0 and the whole text would be
        // compared. What stands between '@' and '>' is not checked.
        ASSERT_NE(gt, std::string::npos) << err;
        EXPECT_EQ(err.substr(0, err.find('@')), "lumaticmain.cpp") << err;
        EXPECT_EQ(err.substr(gt + 1), c.message) << c.spec;
    }
}

TEST_F(ColorMode, UnknownWordsListTheModes) {
    testing::internal::CaptureStdout();
    // The expected list comes from the printing function itself, so a new mode needs no change
    // here.
    PprintColorModes(stdout);
    const std::string list = testing::internal::GetCapturedStdout();
    for (const char* spec : {"bogus", "byte+", "byte++short", "srgbx"}) {
        EXPECT_FALSE(parse(spec)) << spec;
        const size_t eol = err.find('\n');
        ASSERT_NE(eol, std::string::npos);
        const std::string line = err.substr(0, eol);
        // In both specs that start with byte the failing token is the empty one after a '+', so
        // the reported word is empty; the other two are reported whole.
        const std::string word = std::string(spec).find("byte") == 0 ? "" : spec;
        EXPECT_EQ(line.substr(line.find('>') + 1), "input: Unknown conversion option: " + word);
        EXPECT_EQ(err.substr(eol + 1), list);
    }
    // Checks that the list has its heading; if it were empty, the comparisons above could pass
    // with nothing printed.
    EXPECT_EQ(list.substr(0, 25), "\tRecognized color modes:\n");
}

TEST_F(ColorMode, LongTokens) {
    // "gamma=1." has 8 characters and the 23 zeros make 31, the longest token allowed before a
    // separator. The zeros leave the value at 1.
    const std::string g31 = "gamma=1." + std::string(23, '0'); // 31 characters
    ASSERT_EQ(g31.size(), 31u);
    EXPECT_TRUE(parse((g31 + "+byte").c_str())) << err;
    EXPECT_EQ(cs.gamma, 2.2f); // gamma 1 read, then raised by the byte rule
    EXPECT_EQ(cs.dtype, IDTubyte);

    // One more zero keeps the same value but makes 32 characters, so the refusal is due to length
    // alone.
    const std::string g32 = g31 + "0";
    EXPECT_FALSE(parse((g32 + "+byte").c_str()));
    EXPECT_NE(err.find(">input: Color mode keyword too long (over 31 characters): " + g32 + "\n"),
              std::string::npos)
        << err;

    // The last token has no such limit.
    EXPECT_TRUE(parse(("byte+" + g32).c_str())) << err;

    // A huge unknown word is reported cut, not overflowing the message buffer.
    const std::string huge(5000, 'q');
    EXPECT_FALSE(parse(huge.c_str()));
    // The extra 64 leaves room for the prefix before the message. A missing newline fails too,
    // since npos is larger than the bound.
    EXPECT_LT(err.find('\n'), (size_t)ERR_BUF_SIZE + 64);
}

} // namespace
