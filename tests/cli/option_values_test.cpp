// Option values that would make a wrong picture (not finite, wrapping integers, a white point
// with y = 0) and sizes too big to make: each is refused with one report line naming its cause,
// exit status 1 and no output file.
#include "run_lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The message of a single report line of the driver ("lumaticmain.cpp@<line>>" stripped), or
// the whole text when it is anything else.
std::string driverReport(const std::string& err) {
    const std::string unit = "lumaticmain.cpp@";
    if (err.compare(0, unit.size(), unit) != 0 || err.find('\n') != err.size() - 1) return err;
    size_t pos = unit.size();
    while (pos < err.size() && std::isdigit((unsigned char)err[pos]))
        pos++;
    if (pos == unit.size() || err[pos] != '>') return err;
    return err.substr(pos + 1, err.size() - pos - 2);
}

struct Case {
    std::vector<std::string> args; // options, then input and output names in the folder
    const char* report;
};

class OptionValues : public ::testing::Test {
  protected:
    void SetUp() override {
        // A 4 x 2 Radiance picture of flat scanlines, every pixel (1, 1, 1).
        std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 4\n";
        for (int i = 0; i < 8; i++)
            hdr += std::string("\x80\x80\x80\x81", 4);
        write("in.hdr", hdr);
        write("in.RAW", std::string(3 * 2 * 12, '\0')); // 3 x 2 float RGB
        write("tiny.RAW", "xxxx");
    }
    std::string at(const std::string& name) const { return tmp.at(name); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(at(name), std::ios::binary) << bytes;
    }
    // Each case fails with its report, and leaves nothing behind.
    void expectRefused(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::vector<std::string> args = c.args;
            args[args.size() - 2] = at(args[args.size() - 2]);
            args.back() = at(args.back());
            const RunResult r = runLumatic(args);
            const std::string what = c.args[0] + " " + c.args[1];
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(driverReport(r.err), c.report) << what;
            EXPECT_EQ(names().size(), 3u) << what << ": an output or temporary file was left";
            std::remove(args.back().c_str());
        }
    }

    std::vector<std::string> names() const { return tmp.names(); }

    TempDir tmp{"lumatic-values"};
};

TEST_F(OptionValues, NonFiniteNumbersAreRefused) {
    expectRefused({
        {{"-blur", "nan", "in.hdr", "o.hdr"}, "input: Illegal value for -blur: nan"},
        {{"-b", "1e999", "in.hdr", "o.hdr"}, "input: Illegal value for -blur: 1e999"},
        {{"-expose", "nan", "in.hdr", "o.hdr"}, "input: Illegal value for -expose: nan"},
        {{"-expose", "-inf", "in.hdr", "o.hdr"}, "input: Illegal value for -expose: -inf"},
        {{"-expose", "+2000", "in.hdr", "o.hdr"}, "input: Illegal value for -expose: +2000"},
        {{"-calibrate", "inf", "in.hdr", "o.hdr"}, "input: Illegal calibration value"},
        {{"-calibrate", "nan", "in.hdr", "o.hdr"}, "input: Illegal calibration value"},
        {{"-limit", "nan", "in.hdr", "o.hdr"}, "input: Illegal percentile limit"},
        {{"-scale", "inf", "in.hdr", "o.hdr"}, "input: Illegal value for -scale: inf"},
        {{"-scale", "NAN", "in.hdr", "o.hdr"}, "input: Illegal value for -scale: NAN"},
        {{"-dilate", "inf", "in.hdr", "o.hdr"}, "input: Illegal value for -dilate: inf"},
        {{"-erode", "nan", "in.hdr", "o.hdr"}, "input: Illegal value for -erode: nan"},
        {{"-wb", "nan", "in.hdr", "o.hdr"}, "input: Illegal value for -wb: nan"},
        {{"-wb", "infinity", "in.hdr", "o.hdr"}, "input: Illegal value for -wb: infinity"},
        {{"-quality", "nan", "in.hdr", "o.tif"}, "input: Illegal value for -quality: nan"},
        {{"-dim", "inf", "2", "in.hdr", "o.hdr"}, "input: Illegal value for -dim: inf"},
        {{"-dim", "4", "nan", "in.hdr", "o.hdr"}, "input: Illegal value for -dim: nan"},
        {{"-xres", "nan", "in.hdr", "o.hdr"}, "input: Illegal value for -xres: nan"},
        {{"-rotate", "nan", "in.hdr", "o.hdr"}, "input: Illegal rotation angle"},
    });
}

TEST_F(OptionValues, IntegersDoNotWrap) {
    expectRefused({
        // 2^32 + 4 would wrap to 4.
        {{"-dim", "4294967300", "2", "in.hdr", "o.hdr"},
         "input: Illegal value for -dim: 4294967300"},
        {{"-xres", "2147483648", "in.hdr", "o.hdr"}, "input: Illegal value for -xres: 2147483648"},
        {{"-yres", "-2147483649", "in.hdr", "o.hdr"},
         "input: Illegal value for -yres: -2147483649"},
        // 2^32 + 90 would wrap to a quarter turn.
        {{"-rotate", "4294967386", "in.hdr", "o.hdr"}, "input: Illegal rotation angle"},
    });
    // Quality is clamped, whatever its size.
    for (const char* q : {"4294967296", "-99999999999999999999"}) {
        const RunResult r = runLumatic({"-quality", q, at("in.hdr"), at("o.hdr")});
        EXPECT_EQ(r.status, 0) << q << ": " << r.err;
    }
}

TEST_F(OptionValues, WhitePointNeedsYAboveZero) {
    expectRefused({
        {{"-output", "byte+W=1,0", "in.hdr", "o.tif"}, "input: Illegal W chromaticity: 1,0"},
        {{"-o", "W=0,0", "in.hdr", "o.tif"}, "input: Illegal W chromaticity: 0,0"},
        {{"-input", "W=0.3,0", "in.hdr", "o.hdr"}, "input: Illegal W chromaticity: 0.3,0"},
    });
    // A primary may lie on y = 0 (the blue of CIE XYZ does).
    const RunResult r = runLumatic({"-output", "B=0.15,0", at("in.hdr"), at("o.hdr")});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(OptionValues, SizesTooBigGiveTheirReason) {
    expectRefused({
        // Dimensions were given: the picture they describe cannot be held.
        {{"-dim", "2147483647", "2147483647", "tiny.RAW", "o.RAW"},
         "parameter: 2147483647x2147483647 image too big for address space"},
        {{"-xres", "2000000000", "-yres", "1", "tiny.RAW", "o.RAW"},
         "parameter: 2000000000x1 image too big for address space"},
        {{"-xres", "2000000000", "in.hdr", "o.RAW"},
         "parameter: 2000000000x1000000000 image too big for address space"},
        {{"-dim", "3", "2", "-scale", "1e8", "in.RAW", "o.RAW"},
         "parameter: 300000000x200000000 image too big for address space"},
        {{"-scale", "1e8", "in.hdr", "o.RAW"},
         "parameter: 400000000x200000000 image too big for address space"},
        // Sides beyond any resolution.
        {{"-scale", "1e10", "in.hdr", "o.RAW"}, "parameter: Illegal output resolution"},
        {{"-dim", "3", "2", "-scale", "1e300", "in.RAW", "o.RAW"},
         "parameter: Illegal output resolution"},
    });
}

} // namespace
