// The command line: option matching, values, rotation codes and operator texts.
#include "lumatic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fixture around parseOptions. The parse helper builds an argument vector, runs it on new
// DriverSettings and leaves the result in st and the printed text in err. The settings hold
// pointers into args, so st can be read until the next parse, which replaces both.
class Options : public ::testing::Test {
  protected:
    // humanMode and localMap are globals that -tmo changes, outside DriverSettings, so a new st
    // does not reset them. The parse helper leaves them alone as well: a test that parses several
    // operators has to reset them itself.
    void SetUp() override {
        PresetErrorState();
        humanMode = false;
        localMap = TMO_GAMMA;
    }
    void TearDown() override { PresetErrorState(); }

    // Parse "lumatic args... in.tif out.tif" (file names appended unless files is false).
    OptionResult parse(std::vector<std::string> list, bool files = true) {
        args = std::move(list); // kept: the settings point into the arguments
        args.insert(args.begin(), "lumatic");
        if (files) {
            args.push_back("in.tif");
            args.push_back("out.tif");
        }
        // The pointers are taken after the last insertion into args, because a growing vector
        // moves its strings and would leave earlier pointers dangling. The closing null follows
        // the convention for argv and is not counted in argc.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        st = DriverSettings();
        testing::internal::CaptureStderr();
        const OptionResult r = parseOptions(st, (int)args.size(), argv.data());
        err = testing::internal::GetCapturedStderr();
        return r;
    }
    // The message of the single report line in err.
    std::string message() const {
        // Without a '>' the whole text is returned, so a failed comparison shows what was printed.
        // Otherwise everything after the first '>' comes back, including further lines such as a
        // list of operators.
        const size_t gt = err.find('>');
        return gt == std::string::npos ? err : err.substr(gt + 1);
    }

    std::vector<std::string> args;
    DriverSettings st;
    std::string err;
};

// The negative numbers mean "not given". For calib that takes -101, because -limit stores its
// percentile negated and refuses 100 and above, so no option given here can produce it.
TEST_F(Options, StartUpDefaults) {
    ASSERT_EQ(parse({}), OPTS_OK);
    EXPECT_STREQ(st.inpPath, "in.tif");
    EXPECT_STREQ(st.outPath, "out.tif");
    EXPECT_TRUE(PmatchColorSpace(&st.inpCS, &ICSlinear709, PCMall));
    EXPECT_EQ(st.inpCS.permanent, 0);
    EXPECT_EQ(st.outCS.permanent, 0);
    EXPECT_EQ(st.quality, -1);
    EXPECT_EQ(st.calib, -101);
    EXPECT_EQ(st.orientCode, -1);
    EXPECT_EQ(st.tmIndex, -1);
    EXPECT_TRUE(PgetErrorActions(ERwarning) & ERAprint);
    EXPECT_TRUE(PgetErrorActions(ERinfo) & ERAprint);
    EXPECT_FALSE(PgetErrorActions(ERtrace) & ERAprint);
    // Comes after the default checks because -verbose changes the error actions, which the parse
    // helper does not reset.
    ASSERT_EQ(parse({"-verbose"}), OPTS_OK);
    EXPECT_TRUE(PgetErrorActions(ERtrace) & ERAprint);
}

// A sign makes the value a number of stops, a power of two: +2 gives 4, -1 gives 0.5 and +0.5 the
// square root of 2. An unsigned value is the multiplier itself, except that 0 gives 1, as zero
// stops would.
TEST_F(Options, Exposure) {
    const std::pair<const char*, double> cases[] = {
        {"2", 2}, {"+2", 4}, {"-1", 0.5}, {"0", 1}, {"0.5", 0.5}, {"+0.5", 1.4142135623730951}};
    for (auto [val, mult] : cases) {
        ASSERT_EQ(parse({"-expose", val}), OPTS_OK) << val;
        EXPECT_DOUBLE_EQ(st.expMult, mult) << val;
    }
}

// Both options share calib, told apart by sign: -calibrate stores a positive number, -limit the
// negated percentile. So -limit 2.5 is kept as -2.5, and 0 can come from -limit alone, as
// -calibrate refuses it.
TEST_F(Options, CalibrationAndLimit) {
    ASSERT_EQ(parse({"-calibrate", "179"}), OPTS_OK);
    EXPECT_EQ(st.calib, 179);
    ASSERT_EQ(parse({"-limit", "2.5"}), OPTS_OK);
    EXPECT_EQ(st.calib, -2.5);
    ASSERT_EQ(parse({"-limit", "0"}), OPTS_OK);
    EXPECT_EQ(st.calib, 0);
    for (const char* v : {"0", "-3", "x"}) {
        EXPECT_EQ(parse({"-calibrate", v}), OPTS_FAILED) << v;
        EXPECT_EQ(message(), "input: Illegal calibration value\n");
    }
    for (const char* v : {"100", "-1", "250"}) {
        EXPECT_EQ(parse({"-limit", v}), OPTS_FAILED) << v;
        EXPECT_EQ(message(), "input: Illegal percentile limit\n");
    }
}

// An abbreviation goes to the first option it begins, so the order of the options is part of the
// interface: -s is scale and swapping needs -sw, -c is calibrate rather than comment, and -e is
// expose rather than erode. Case is ignored.
TEST_F(Options, PrefixesSelectTheFirstOptionInOrder) {
    ASSERT_EQ(parse({"-s", "0.5", "-c", "100", "-e", "3", "-q", "150", "-b", "2"}), OPTS_OK);
    EXPECT_EQ(st.scale, 0.5);
    EXPECT_EQ(st.calib, 100);
    EXPECT_EQ(st.expMult, 3);
    EXPECT_EQ(st.quality, 100);
    EXPECT_EQ(st.blurRad, 2);
    ASSERT_EQ(parse({"-QUALITY", "-7", "-ERODE", "2.5", "-sw", "-fl", "-WB", "0.5"}), OPTS_OK);
    EXPECT_EQ(st.quality, 0);
    // Erosion is stored as a dilation with a negative radius.
    EXPECT_EQ(st.dilateRad, -2.5);
    EXPECT_TRUE(st.swapRaw);
    EXPECT_TRUE(st.doFlare);
    EXPECT_EQ(st.wbAmount, 0.5);
    ASSERT_EQ(parse({"-x", "640", "-y", "480", "-m", "ref.hdr"}), OPTS_OK);
    EXPECT_EQ(st.dimX, 640);
    EXPECT_EQ(st.dimY, 480);
    EXPECT_STREQ(st.matchPath, "ref.hdr");
}

TEST_F(Options, DimNeedsTwoValuesElseDilate) {
    ASSERT_EQ(parse({"-d", "100", "75"}), OPTS_OK);
    EXPECT_EQ(st.dimX, 100);
    EXPECT_EQ(st.dimY, 75);
    EXPECT_EQ(st.dilateRad, 0);
    // Here three arguments follow -d, too few for two sizes and two file names, so -dim is passed
    // over and the next match, dilate, takes the 3.
    ASSERT_EQ(parse({"-d", "3"}), OPTS_OK);
    EXPECT_EQ(st.dilateRad, 3);
    EXPECT_EQ(st.dimX, 0);
    ASSERT_EQ(parse({"-dim", "abc", "12"}), OPTS_OK); // malformed numbers read as 0
    EXPECT_EQ(st.dimX, 0);
    EXPECT_EQ(st.dimY, 12);
}

TEST_F(Options, QualityClampsWithoutWrapping) {
    // Read as int, 2^32 would wrap to 0 and 1 - 2^32 to 1.
    const std::pair<const char*, int> cases[] = {
        {"4294967296", 100}, {"-4294967295", 0}, {"99999999999999999999", 100}, {"42", 42}};
    // The value of twenty nines exceeds even 64 bits, so reading into a wider integer would not be
    // enough to clamp it.
    for (auto [val, q] : cases) {
        ASSERT_EQ(parse({"-quality", val}), OPTS_OK) << val;
        EXPECT_EQ(st.quality, q) << val;
    }
}

TEST_F(Options, ArgumentCounts) {
    // An option without room for its value and the two names ends the options.
    EXPECT_EQ(parse({"-quality", "in.tif", "out.tif"}, false), OPTS_USAGE);
    EXPECT_EQ(parse({"in.tif"}, false), OPTS_USAGE);
    EXPECT_EQ(parse({}, false), OPTS_USAGE);
    EXPECT_EQ(parse({"a", "b", "c"}, false), OPTS_USAGE);
    EXPECT_EQ(parse({"-bogus"}), OPTS_USAGE); // matches nothing: three arguments remain
    // The given text must be a prefix of an option's name; a text that goes on beyond the name
    // does not match.
    EXPECT_EQ(parse({"-scalex", "2"}), OPTS_USAGE);
    // A usage result comes without a report from parseOptions; err holds the latest parse, the one
    // of -scalex.
    EXPECT_EQ(err, "");
    // With fewer than four arguments nothing is read as an option.
    ASSERT_EQ(parse({"-verbose", "out.tif"}, false), OPTS_OK);
    EXPECT_STREQ(st.inpPath, "-verbose");
    // A lone "-" is a file name, not an option.
    ASSERT_EQ(parse({"-", "out.tif"}, false), OPTS_OK);
    EXPECT_STREQ(st.inpPath, "-");
}

// A trailing h or v adds a mirroring to the turn, so different texts can meet in one code: 180H
// and 0v are both 4, 90h and -90v both 5. Only the first letter counts (90hv is 90h), and an
// unknown one is ignored (90x is 90). The code 0 differs from the default -1: it says that -rotate
// 0 was given.
TEST_F(Options, RotationCodes) {
    const std::pair<const char*, int> cases[] = {
        {"0", 0},    {"90", 6},   {"180", 3},   {"-180", 3},  {"270", 8},  {"-90", 8},
        {"0h", 2},   {"180H", 4}, {"90h", 5},   {"270h", 7},  {"0v", 4},   {"180v", 2},
        {"90V", 7},  {"-90v", 5}, {"90x", 6},   {"90hv", 5},
    };
    for (auto [val, code] : cases) {
        ASSERT_EQ(parse({"-rotate", val}), OPTS_OK) << val;
        EXPECT_EQ(st.orientCode, code) << val;
    }
    // Negative angles go down to -180, so -270 is refused although it would be the same turn as
    // 90.
    for (const char* val : {"45", "360", "91", "-270"}) {
        EXPECT_EQ(parse({"-rotate", val}), OPTS_FAILED) << val;
        EXPECT_EQ(message(), "input: Illegal rotation angle\n");
    }
}

TEST_F(Options, CommentsAndParameters) {
    ASSERT_EQ(parse({"-comment", "first", "-c", "1", "-comment", "second"}), OPTS_OK);
    EXPECT_STREQ(st.outComments, "first\nsecond\n");
    // Each text is closed with a newline unless it already ends in one, so the second parameter
    // does not get two.
    ASSERT_EQ(parse({"-p", "gamma=2", "-par", "JHtmo=multiscale\n"}), OPTS_OK);
    EXPECT_STREQ(st.outParams, "gamma=2\nJHtmo=multiscale\n");
    // A value that does not start with a letter or lacks "=" ends the options.
    EXPECT_EQ(parse({"-p", "2gamma=2"}), OPTS_USAGE);
    EXPECT_EQ(parse({"-p", "gamma"}), OPTS_USAGE);
}

TEST_F(Options, CollectedTextMustFitItsBuffer) {
    const std::string c1000(1000, 'c');
    ASSERT_EQ(parse({"-comment", c1000, "-comment", c1000}), OPTS_OK); // 2002 of 2047
    // Each comment takes 1001 characters with its newline; the third would bring the total to
    // 3003, and the parse fails instead of cutting the text.
    EXPECT_EQ(parse({"-comment", c1000, "-comment", c1000, "-comment", c1000}),
              OPTS_FAILED);
    EXPECT_EQ(message(), "input: Too much comment text (at most 2047 characters in all)\n");
    // 2 + 2044 characters and the newline fill the 2047 exactly, so the one extra v below is the
    // smallest text that must fail.
    const std::string p2046 = "a=" + std::string(2044, 'v');
    ASSERT_EQ(parse({"-p", p2046}), OPTS_OK); // with its newline 2047 characters
    EXPECT_EQ(std::string(st.outParams).size(), 2047u);
    EXPECT_EQ(parse({"-p", p2046 + "v"}), OPTS_FAILED);
    EXPECT_EQ(message(), "input: Too much parameter text (at most 2047 characters in all)\n");
}

TEST_F(Options, ColorModeOptions) {
    ASSERT_EQ(parse({"-input", "byte", "-output", "short+AdobeRGB"}), OPTS_OK);
    EXPECT_TRUE(st.inpCSgiven);
    EXPECT_EQ(st.inpCS.dtype, IDTubyte);
    EXPECT_EQ(st.outCS.dtype, IDTushort);
    EXPECT_FALSE(st.outMatchesIn);
    ASSERT_EQ(parse({"-output", "INput"}), OPTS_OK);
    EXPECT_TRUE(st.outMatchesIn);
    // Matching the input is recorded in the flag alone; the output descriptor keeps its default
    // here.
    EXPECT_TRUE(PmatchColorSpace(&st.outCS, &ICSlinear709, PCMall));
    EXPECT_EQ(parse({"-input", "nonsense"}), OPTS_FAILED);
    // The flag must stay clear when the text is refused.
    EXPECT_FALSE(st.inpCSgiven);
}

// Bilateral and multiscale set tmIndex alone, while the other operators also set localMap. So a
// pair gives the same result in either order: histogram+bilateral and bilateral+histogram both end
// as bilateral over histogram. Of two operators of the first sort the earlier stays; of the others
// the later wins, as in p:g-m. human is a switch, and alone it leaves tmIndex at -1.
TEST_F(Options, ToneMappingOperators) {
    struct {
        const char* spec;
        int tmIndex;
        int localMap;
        bool human;
    } cases[] = {
        {"histogram", TMO_HISTOGRAM, TMO_HISTOGRAM, false},
        {"hi", TMO_HISTOGRAM, TMO_HISTOGRAM, false},
        {"h", -1, TMO_GAMMA, true},
        {"HUMAN+histo", TMO_HISTOGRAM, TMO_HISTOGRAM, true},
        {"photo+multis", TMO_MULTISCALE, TMO_PHOTOGRAPHIC, false},
        {"bilateral+histogram", TMO_BILATERAL, TMO_HISTOGRAM, false},
        {"histogram+bilateral", TMO_BILATERAL, TMO_HISTOGRAM, false},
        {"bilateral+multiscale", TMO_BILATERAL, TMO_GAMMA, false},
        {"m", TMO_MAP, TMO_MAP, false},
        {"mu/gamma", TMO_MULTISCALE, TMO_GAMMA, false},
        {"b,p", TMO_BILATERAL, TMO_PHOTOGRAPHIC, false},
        {"p:g-m", TMO_MAP, TMO_MAP, false}, // "m" is map, the first operator it begins
        {"bilat photo", TMO_BILATERAL, TMO_PHOTOGRAPHIC, false},
    };
    for (const auto& c : cases) {
        // Without this reset, human from the "h" row would still be set in the rows after it.
        humanMode = false;
        localMap = TMO_GAMMA;
        ASSERT_EQ(parse({"-tmo", c.spec}), OPTS_OK) << c.spec << ": " << err;
        EXPECT_EQ(st.tmIndex, c.tmIndex) << c.spec;
        EXPECT_EQ(localMap, c.localMap) << c.spec;
        EXPECT_EQ(humanMode, c.human) << c.spec;
    }
}

TEST_F(Options, UnknownOperatorsListTheOperators) {
    testing::internal::CaptureStdout();
    printTMOs(stdout);
    const std::string list = testing::internal::GetCapturedStdout();
    // The second text is the part reported as unknown. It is empty where a separator has no name
    // after it: at the end of bilateral+ and between the two signs of hist++gamma.
    const std::pair<const char*, const char*> cases[] = {
        {"bilateral+", ""},
        {"nothing", "nothing"},
        {"humans", "humans"},
        {"histogramhistogram", "histogramhistogram"}, // longer than a name field
        {"hist++gamma", ""},
    };
    for (auto [spec, part] : cases) {
        EXPECT_EQ(parse({"-tmo", spec}), OPTS_FAILED) << spec;
        const size_t eol = err.find('\n');
        ASSERT_NE(eol, std::string::npos);
        // The list of operators follows the report, so the message is cut at its first newline
        // before comparing; the rest of err must then equal the list.
        EXPECT_EQ(message().substr(0, message().find('\n')),
                  std::string("input: Unknown tone-mapping operator: ") + part);
        EXPECT_EQ(err.substr(eol + 1), list) << spec;
    }
}

} // namespace
