// The lumatic command line as users see it: usage text, option errors and exit status.
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// The tests run the binary with chosen arguments and compare exit status, standard output and
// standard error with the text built here. This list and the color mode list are used twice:
// usage() joins both for standard output, and the option error table points to the one that must
// follow a report line on standard error. A report is checked in two halves, its first line by
// expectReport and the rest by afterFirstLine. Comparison is by exact text, so even the padding
// spaces before a newline count.
const std::string tmoList = "\tRecognized TMOs:\n"
                            "\t\thistogram        - global histogram adjustment     \n"
                            "\t\tmap              - global curve from stdin         \n"
                            "\t\tphotographic     - global photographic TMO         \n"
                            "\t\tgamma            - global gamma curve              \n"
                            "\t\tbilateral        - bilateral filter TMO            \n"
                            "\t\tmultiscale       - multiscale local TMO            \n"
                            "\tBilateral and multiscale may be combined with other operators,\n"
                            "\te.g, 'bilateral+histogram' or 'photo+multis'\n"
                            "\tModifier 'human' may be applied as well, e.g. 'human+histo'\n";

const std::string colorModeList = "\tRecognized color modes:\n"
                                  "\t\tsRGB           - Standard 24-bit RGB\n"
                                  "\t\tAdobeRGB       - Adobe 1998 RGB\n"
                                  "\t\tP3             - P3 gamut RGB\n"
                                  "\t\tXYZ            - CIE XYZ\n"
                                  "\t\tgray           - grayscale (Y)\n"
                                  "\t\tfloat          - floating-point (HDR)\n"
                                  "\t\tshort          - unsigned short (16-bit)\n"
                                  "\t\tbyte           - unsigned byte (8-bit)\n"
                                  "\t\tgamma=VAL      - set output gamma value\n"
                                  "\t\tlinear         - synonym for 'gamma=1'\n"
                                  "\t\tR=x,y          - set red chromaticity\n"
                                  "\t\tG=x,y          - set green chromaticity\n"
                                  "\t\tB=x,y          - set blue chromaticity\n"
                                  "\t\tW=x,y          - set white chromaticity\n"
                                  "\tCombine with space or '+', e.g., 'short+AdobeRGB'\n"
                                  "\tDefault is linear float with CCIR-709 (RGB) primaries\n";

// prog must be the path the program was started with, so callers pass lumaticPath(). tmoList
// already ends in a newline; the extra one makes the blank line between the lists.
std::string usage(const std::string& prog) {
    return "Usage: " + prog +
           " [-verbose][-dim X Y | -scale F][-quality Q][-expose E][-calibrate M | -limit %]"
           "[-flare][-wb F][-rotate {0|90|180|270}[hv]][-blur b][-dilate r][-comment C]"
           "[-p param=val][-match match.img | -tmo T][-input ICS][-output OCS][-swap] "
           "input.img output.img\n\n" +
           tmoList + "\n" + colorModeList;
}

// One report line from the driver: "lumaticmain.cpp@<line>>kind: message".
void expectReport(const std::string& line, const std::string& kindAndMessage) {
    const std::string unit = "lumaticmain.cpp@";
    // A failed ASSERT leaves only this helper; the calling test goes on to its next check.
    ASSERT_EQ(line.compare(0, unit.size(), unit), 0) << line;
    // The source line number is skipped, not compared, so edits to the driver don't break the
    // tests. For "lumaticmain.cpp@12>input: x", pos goes from 16 to 18, where the '>' must be.
    size_t pos = unit.size();
    while (pos < line.size() && std::isdigit((unsigned char)line[pos])) pos++;
    ASSERT_GT(pos, unit.size()) << line;
    // When the line ends after the digits, line[pos] is the terminating null character, so this
    // fails without reading out of range.
    ASSERT_EQ(line[pos], '>') << line;
    EXPECT_EQ(line.substr(pos + 1), kindAndMessage);
}

// Without a newline, find gives npos and the whole string is the first line.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }
// Without a newline, npos + 1 wraps to 0 and the whole string comes back, so a report that lacks
// its newline fails the comparison with "".
std::string afterFirstLine(const std::string& s) { return s.substr(s.find('\n') + 1); }

TEST(CommandLine, NoArgumentsPrintTheUsage) {
    const RunResult r = runLumatic({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage(lumaticPath()));
    EXPECT_EQ(r.err, "");
}

// Besides one and three file names, this covers an unknown option, a parameter name that starts
// with a digit, and -quality with no value of its own before the two names.
TEST(CommandLine, WrongArgumentCountsPrintTheUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"only.tif"}, {"a.tif", "b.tif", "c.tif"}, {"-bogus", "a.tif", "b.tif"},
             {"-p", "9lives=1", "a.tif", "b.tif"}, {"-quality", "a.tif", "b.tif"}}) {
        const RunResult r = runLumatic(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, usage(lumaticPath())) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST(CommandLine, OptionErrorsReportOnceAndExit) {
    const struct {
        std::vector<std::string> args;
        const char* report;
        const std::string* list; // what follows the report line on stderr
    } cases[] = {
        {{"-rotate", "45"}, "input: Illegal rotation angle", nullptr},
        {{"-calibrate", "0"}, "input: Illegal calibration value", nullptr},
        {{"-limit", "100"}, "input: Illegal percentile limit", nullptr},
        {{"-tmo", "bilateral+"}, "input: Unknown tone-mapping operator: ", &tmoList},
        {{"-tmo", "fancy"}, "input: Unknown tone-mapping operator: fancy", &tmoList},
        {{"-input", "bytes"}, "input: Unknown conversion option: bytes", &colorModeList},
        {{"-output", "short+gamma=0"}, "input: Illegal gamma: 0", nullptr},
        {{"-o", "W=1.2,0.3"}, "input: Illegal W chromaticity: 1.2,0.3", nullptr},
    };
    for (const auto& c : cases) {
        // Two file names complete the command, so the option value is the only thing to complain
        // about. As standard error must hold just the expected text, a report about in.hdr as well
        // would fail the test.
        std::vector<std::string> args = c.args;
        args.push_back("in.hdr");
        args.push_back("out.tif");
        const RunResult r = runLumatic(args);
        EXPECT_EQ(r.status, 1) << c.report;
        EXPECT_EQ(r.out, "") << c.report;
        expectReport(firstLine(r.err), c.report);
        EXPECT_EQ(afterFirstLine(r.err), c.list ? *c.list : "") << c.report;
    }
}

TEST(CommandLine, HugeValuesAreReportedCut) {
    const std::string huge(5000, 'z');
    for (const char* opt : {"-tmo", "-input"}) {
        const RunResult r = runLumatic({opt, huge, "in.hdr", "out.tif"});
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_EQ(r.signal, 0) << opt;
        const std::string line = firstLine(r.err);
        // The limit covers the whole line with its prefix, so the 5000 characters must have been
        // cut; the next check wants the start of the value kept.
        EXPECT_LT(line.size(), 1100u) << opt;
        EXPECT_NE(line.find(": zzzzzzzzzz"), std::string::npos) << line.substr(0, 80);
    }
}

// The input doesn't exist, so the run must end with the error of opening it. Getting that as the
// first report shows that each option before it was accepted, the short form -d included.
TEST(CommandLine, ValidOptionsReachTheConversion) {
    const RunResult r = runLumatic({"-verbose", "-d", "100", "75", "-rotate", "90h", "-expose",
                                    "+1", "-tmo", "human", "-input", "byte", "-comment", "hello",
                                    "-p", "JHalpha=0.5", "/nonexistent/in.jpg", "out.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string line = firstLine(r.err);
    EXPECT_EQ(line.substr(line.find('>') + 1),
              "resource: Cannot open '/nonexistent/in.jpg': No such file or directory");
}

} // namespace
