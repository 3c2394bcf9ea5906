// Conversions through the lumatic binary with headerless RAW files and small Radiance pictures:
// lengths, byte order, resizing, pixel aspect, rotation, exposure and calibration, color modes,
// blur and dilation, failures and their exit status.
//
// Expected pixel values are worked out by hand or with a few lines of python3 that follow the
// formulas of the resampling, blur, dilation and encoding steps; each test says which.
#include "run_lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class Pipeline : public ::testing::Test {
  protected:
    std::string at(const std::string& name) const { return tmp.at(name); }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(at(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }
    std::vector<uint8_t> read(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static std::vector<uint8_t> floats(const std::vector<float>& v) {
        std::vector<uint8_t> b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    }
    static std::vector<float> asFloats(const std::vector<uint8_t>& b) {
        std::vector<float> v(b.size() / 4);
        std::memcpy(v.data(), b.data(), v.size() * 4);
        return v;
    }
    // A Radiance picture of w x h flat RGBE pixels, rows top to bottom, behind the header lines
    // given (each ending in a newline).
    void radiance(const std::string& name, int w, int h, const std::string& lines,
                  const std::vector<std::array<uint8_t, 4>>& px) const {
        std::ofstream out(at(name), std::ios::binary);
        out << "#?RADIANCE\n"
            << lines << "FORMAT=32-bit_rle_rgbe\n\n-Y " << h << " +X " << w << "\n";
        for (const auto& p : px)
            out.write(reinterpret_cast<const char*>(p.data()), 4);
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0;
    }
    // Names in the folder other than the given ones (temporary files left behind).
    std::vector<std::string> others(std::initializer_list<std::string> known) const {
        std::vector<std::string> v;
        for (const std::string& n : tmp.names())
            if (std::find(known.begin(), known.end(), n) == known.end()) v.push_back(n);
        return v;
    }

    TempDir tmp{"lumatic-pipe"};
};

// The Rec. 709 primaries with the D65 white, those of the default output: such a picture is
// read without a color conversion.
const std::string prims709 = "PRIMARIES= 0.6400 0.3300 0.3000 0.6000 0.1500 0.0600 0.3127 0.3290\n";

// A gray RGBE pixel: mantissa m and exponent e stand for (m + 0.5) * 2^(e - 136).
std::array<uint8_t, 4> gray(int m, int e = 136) {
    return {(uint8_t)m, (uint8_t)m, (uint8_t)m, (uint8_t)e};
}

// Every value of got within tol of want.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], tol) << "value " << i;
}

// "file@line>kind: message" lines reduced to "kind: message"; lines without a file stay.
std::vector<std::string> reports(const std::string& err) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t eol = err.find('\n', pos);
        if (eol == std::string::npos) eol = err.size();
        std::string line = err.substr(pos, eol - pos);
        const size_t at = line.find('@'), gt = line.find('>');
        if (at != std::string::npos && gt != std::string::npos && at < gt) line = line.substr(gt + 1);
        v.push_back(line);
        pos = eol + 1;
    }
    return v;
}

TEST_F(Pipeline, RawLengths) {
    // 2 x 2 16-bit gray: 8 bytes of pixels.
    const std::vector<uint8_t> pix = {1, 0, 2, 0, 3, 0, 4, 0};
    const std::vector<std::string> common = {"-dim", "2", "2", "-input", "short+gray",
                                             "-output", "in"};
    write("exact.RAW", pix);
    std::vector<std::string> args = common;
    args.insert(args.end(), {at("exact.RAW"), at("o1.RAW")});
    RunResult r = runLumatic(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reports(r.err),
              std::vector<std::string>{"info: Writing 2x2x1 16-bit RAW image to '" + at("o1.RAW") +
                                       "'"});
    EXPECT_EQ(read("o1.RAW"), pix);

    std::vector<uint8_t> headed = {0xAA, 0xBB};
    headed.insert(headed.end(), pix.begin(), pix.end());
    write("headed.RAW", headed);
    args = common;
    args.insert(args.end(), {at("headed.RAW"), at("o2.RAW")});
    r = runLumatic(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reports(r.err)[0],
              "warning: Skipping first 2 bytes in RAW input '" + at("headed.RAW") + "'");
    EXPECT_EQ(read("o2.RAW"), pix);

    for (auto [name, size] : {std::pair{"long.RAW", 4106}, {"short.RAW", 7}}) {
        write(name, std::vector<uint8_t>((size_t)size, 0));
        args = common;
        args.insert(args.end(), {at(name), at("o3.RAW")});
        r = runLumatic(args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(reports(r.err),
                  std::vector<std::string>{"data: RAW input '" + at(name) +
                                           "' unexpected length (" + std::to_string(size) +
                                           " rather than 8 bytes)"});
        EXPECT_FALSE(exists("o3.RAW"));
    }
}

TEST_F(Pipeline, SwapByteOrder) {
    // 16-bit samples 0x12 0x34 read swapped are 0x1234, decoded linearly to
    // (0x1234 + 0.5) / 65536 = 0.0711135864 (float bytes 00 a4 91 3d little-endian), and the
    // float output is written swapped too.
    write("s.RAW", {0x12, 0x34});
    RunResult r = runLumatic({"-verbose", "-swap", "-d", "1", "1", "-input", "short+gray",
                              "-output", "float+gray", at("s.RAW"), at("f.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("trace: Loading 1x1x1 swapped 16-bit RAW image from"), std::string::npos)
        << r.err;
    EXPECT_EQ(read("f.RAW"), (std::vector<uint8_t>{0x3d, 0x91, 0xa4, 0x00}));
    r = runLumatic({"-d", "1", "1", "-input", "short+gray", "-output", "float+gray", at("s.RAW"),
                    at("g.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FLOAT_EQ(asFloats(read("g.RAW"))[0], (0x3412 + 0.5f) / 65536);

    // Bytes are never swapped.
    write("b.RAW", {7, 9});
    r = runLumatic({"-verbose", "-swap", "-d", "2", "1", "-input", "byte+gray", "-output", "in",
                    at("b.RAW"), at("c.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("trace: Loading 2x1x1 8-bit RAW image from"), std::string::npos) << r.err;
    EXPECT_EQ(read("c.RAW"), (std::vector<uint8_t>{7, 9}));
}

TEST_F(Pipeline, FloatRoundTrip) {
    const std::vector<float> v = {0.1f, 2.5f, 1000.f, -0.5f, 0.f, 3.25e-5f, 7.f, 8.f, 9.f};
    write("f.RAW", floats(v));
    const RunResult r = runLumatic({"-dim", "3", "1", at("f.RAW"), at("g.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("g.RAW").size(), 36u);
    EXPECT_EQ(asFloats(read("g.RAW")), v);
}

TEST_F(Pipeline, ScaleAndIllegalSizes) {
    write("big.RAW", std::vector<uint8_t>(400 * 300 * 4, 0));
    RunResult r = runLumatic({"-dim", "400", "300", "-input", "gray", "-output", "in", "-scale",
                              "0.375", at("big.RAW"), at("s.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("s.RAW").size(), 150u * 113 * 4); // 112.5 and 150 rounded
    r = runLumatic({"-dim", "400", "300", "-input", "gray", "-scale", "0.001", at("big.RAW"),
                    at("z.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(reports(r.err), std::vector<std::string>{"parameter: Illegal output resolution"});
    r = runLumatic({"-input", "gray", at("big.RAW"), at("z.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(reports(r.err), std::vector<std::string>{"input: Need dimensions for RAW input"});
    EXPECT_FALSE(exists("z.RAW"));
}

// Rotations of the 3 x 2 bytes [[1 2 3] [11 12 13]]: the output keeps all pixels, turned.
TEST_F(Pipeline, Rotations) {
    write("r.RAW", {1, 2, 3, 11, 12, 13});
    const struct {
        const char* angle;
        std::vector<uint8_t> out;
    } cases[] = {
        {"90", {11, 1, 12, 2, 13, 3}},   {"180", {13, 12, 11, 3, 2, 1}},
        {"270", {3, 13, 2, 12, 1, 11}},  {"-90", {3, 13, 2, 12, 1, 11}},
        {"90h", {1, 11, 2, 12, 3, 13}},  {"90v", {13, 3, 12, 2, 11, 1}},
        {"0h", {3, 2, 1, 13, 12, 11}},   {"0v", {11, 12, 13, 1, 2, 3}},
        {"180h", {11, 12, 13, 1, 2, 3}}, {"270v", {1, 11, 2, 12, 3, 13}},
        {"0", {1, 2, 3, 11, 12, 13}},
    };
    for (const auto& c : cases) {
        const RunResult r = runLumatic({"-rotate", c.angle, "-dim", "3", "2", "-input",
                                        "byte+gray", "-output", "in", at("r.RAW"), at("o.RAW")});
        ASSERT_EQ(r.status, 0) << c.angle << ": " << r.err;
        EXPECT_EQ(read("o.RAW"), c.out) << c.angle;
    }
    // A flip by the row size followed by a conversion in place (16-bit linear gray doubles the
    // width of each sample: 8-bit code c becomes trunc(65536 ((c + 0.5) / 256)^2.2)).
    {
        const RunResult r = runLumatic({"-rotate", "0v", "-dim", "3", "2", "-input", "byte+gray",
                                        "-output", "short+gray", at("r.RAW"), at("o.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> o = read("o.RAW");
        ASSERT_EQ(o.size(), 12u);
        const int first = o[0] | o[1] << 8; // code 11, the old bottom-left pixel
        EXPECT_EQ(first, (int)(65536 * std::pow(11.5 / 256, 2.2f)));
    }
    // A transposing rotation with a conversion still keeps every pixel (2 x 3 output).
    const RunResult r = runLumatic({"-rotate", "90", "-dim", "3", "2", "-input", "byte+gray",
                                    "-output", "byte+gray+linear", at("r.RAW"), at("o.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("o.RAW").size(), 6u);
}

TEST_F(Pipeline, ExposureOnEitherSide) {
    write("q.RAW", floats({0.25f}));
    // Float to float: the output is multiplied after rendering.
    const std::pair<const char*, float> floatCases[] = {
        {"2", 0.5f}, {"+2", 1.f}, {"-1", 0.125f}, {"0", 0.25f}};
    for (auto [e, want] : floatCases) {
        const RunResult r = runLumatic({"-expose", e, "-d", "1", "1", "-input", "gray", "-output",
                                        "in", at("q.RAW"), at("o.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FLOAT_EQ(asFloats(read("o.RAW"))[0], want) << e;
    }
    // Float to 8-bit gamma 2.2: the input is multiplied before rendering; the encoder gives
    // trunc(256 ((trunc(1024 v) + 0.5) / 1024)^(1/2.2)): 0.5 -> 186, 0.125 -> 99, 0.25 -> 136,
    // and 1.0 saturates at 255.
    const std::pair<const char*, int> byteCases[] = {{"2", 186}, {"+2", 255}, {"-1", 99}, {"0", 136}};
    for (auto [e, want] : byteCases) {
        const RunResult r = runLumatic({"-expose", e, "-d", "1", "1", "-input", "gray", "-output",
                                        "byte+gray", at("q.RAW"), at("o.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read("o.RAW"), std::vector<uint8_t>{(uint8_t)want}) << e;
    }
}

TEST_F(Pipeline, ColorModes) {
    // 16-bit linear gray 32768 decodes to (32768 + 0.5) / 65536 = 0.5 + 2^-17; as XYZ with the
    // equal-energy white it is (Y, Y, Y).
    write("h.RAW", {0x00, 0x80});
    const RunResult r = runLumatic({"-d", "1", "1", "-input", "short+gray", "-output", "XYZ",
                                    at("h.RAW"), at("x.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> xyz = asFloats(read("x.RAW"));
    ASSERT_EQ(xyz.size(), 3u);
    for (float v : xyz) EXPECT_NEAR(v, 0.5f + 1.f / 131072, 1e-6);
}

TEST_F(Pipeline, FailingDilationAndBlurDoNotStopTheConversion) {
    write("r.RAW", {1, 2, 3, 11, 12, 13});
    RunResult r = runLumatic({"-dilate", "100", "-dim", "3", "2", "-input", "byte+gray",
                              "-output", "in", at("r.RAW"), at("o.RAW")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reports(r.err)[0], "parameter: Radius too large for image");
    EXPECT_EQ(read("o.RAW"), (std::vector<uint8_t>{1, 2, 3, 11, 12, 13}));
    r = runLumatic({"-blur", "0.3", "-dim", "3", "2", "-input", "byte+gray", "-output", "in",
                    at("r.RAW"), at("p.RAW")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reports(r.err)[0], "data: PconvolveImage() failed!");
    EXPECT_EQ(read("p.RAW").size(), 6u);
}

TEST_F(Pipeline, FailuresAndTheirOrder) {
    write("in.RAW", {0});
    const struct {
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {{"in", "out.RAW"}, "input: Input file name 'in' missing suffix"},
        // The output suffix is checked before the input is opened.
        {{at("missing.RAW"), at("out")}, "input: Output file name '" + at("out") + "' missing suffix"},
        {{"-d", "1", "1", at("missing.RAW"), at("out.RAW")},
         "resource: Cannot open '" + at("missing.RAW") + "' for reading: No such file or directory"},
        {{"-d", "1", "1", "-input", "byte+gray", "-output", "in", at("in.RAW"), at("out.xyz")},
         "parameter: Unknown image suffix 'xyz'"},
        {{at("in.RAW"), at("out.RAW")}, "input: Need dimensions for RAW input"},
        {{"-d", "1", "1", "-input", "byte+gray", "-output", "in", at("in.RAW"),
          "/nonexistent-dir/out.RAW"},
         "resource: Cannot open '/nonexistent-dir/out.RAW' for writing: No such file or directory"},
        {{"-tmo", "gamma", "-d", "1", "1", "-scale", "2", at("in.RAW"), at("out.RAW")},
         "parameter: Cannot simultaneously resize and tone-map RAW input"},
        {{"-tmo", "histogram", "-d", "1", "1", "-input", "byte", at("in.RAW"), at("out.RAW")},
         "input: Tone-mapping requires HDR input"},
        {{"-tmo", "histogram", "-output", "in", "-d", "1", "1", at("in.RAW"), at("out.RAW")},
         "input: Cannot match color space with tone-mapping"},
        {{"-tmo", "gamma", "-match", "m.hdr", at("in.RAW"), at("out.RAW")},
         "input: Cannot match histogram while tone-mapping"},
    };
    for (const auto& c : cases) {
        const RunResult r = runLumatic(c.args);
        EXPECT_EQ(r.status, 1) << c.report;
        const auto lines = reports(r.err);
        ASSERT_FALSE(lines.empty()) << c.report;
        EXPECT_EQ(lines[0], c.report);
    }
    EXPECT_EQ(others({"in.RAW"}), std::vector<std::string>{});
    // A file the registry has no reader for.
    write("pic.gif", {1, 2, 3});
    const RunResult r = runLumatic({at("pic.gif"), at("out.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(reports(r.err),
              std::vector<std::string>{"parameter: Unsupported image format '" + at("pic.gif") + "'"});
}

TEST_F(Pipeline, LongNamesAreReportedCut) {
    const std::string name(1100, 'n'); // no dot: no suffix
    const RunResult r = runLumatic({name, "out.RAW"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    const auto lines = reports(r.err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("input: Input file name 'nnnn", 0), 0u);
    EXPECT_LT(lines[0].size(), 1040u);
}

TEST_F(Pipeline, OutputReplacedOnlyWhenComplete) {
    write("in.RAW", {5, 6});
    write("out.RAW", {9, 9, 9});
    ASSERT_EQ(chmod(at("out.RAW").c_str(), 0640), 0);
    const RunResult r = runLumatic({"-d", "2", "1", "-input", "byte+gray", "-output", "in",
                                    at("in.RAW"), at("out.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("out.RAW"), (std::vector<uint8_t>{5, 6}));
    struct stat st;
    ASSERT_EQ(stat(at("out.RAW").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the replaced file keeps its mode
    EXPECT_EQ(others({"in.RAW", "out.RAW"}), std::vector<std::string>{});
}

// The reader's rendering resamples a Radiance picture to the output size with the best basis:
// Catmull-Rom cubic interpolation when enlarging, a Gaussian of radius 0.42 output pixels when
// shrinking by more than 1.62. The 4 x 2 picture has pixels (m, m, 255 - m) at exponent 136,
// that is (v, v, 256 - v) with v = m + 0.5; both filters keep weights that sum to 1, so every
// output pixel is (v', v', 256 - v'). v' from python3 following the interpolation and Gaussian
// formulas of the resampler (nearest neighbours would give the input values themselves).
TEST_F(Pipeline, RadianceResizedWhileReading) {
    const int m[2][4] = {{10, 40, 70, 100}, {120, 60, 130, 5}};
    std::vector<std::array<uint8_t, 4>> px;
    for (const auto& row : m)
        for (int v : row)
            px.push_back({(uint8_t)v, (uint8_t)v, (uint8_t)(255 - v), 136});
    radiance("r.hdr", 4, 2, prims709, px);
    const struct {
        std::vector<std::string> size;
        std::vector<double> v; // rows of v', top to bottom
    } cases[] = {
        // Enlarged to 6 x 3: cubic, with the overshoot below 0 that float output keeps.
        {{"-scale", "1.5"},
         {2.0967, 20.0081, 44.2615, 61.8476, 88.2431, 108.2529, //
          66.3681, 54.8750, 56.2002, 97.0567, 79.8750, 50.2512, //
          130.6394, 89.7419, 68.1389, 132.2658, 71.5069, -7.7506}},
        // Shrunk to 2 x 1: Gaussian.
        {{"-dim", "2", "0"}, {62.8355, 71.7281}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size[0]);
        std::vector<std::string> args = c.size;
        args.insert(args.end(), {at("r.hdr"), at("o.RAW")});
        const RunResult r = runLumatic(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<double> want;
        for (double v : c.v)
            want.insert(want.end(), {v, v, 256 - v});
        expectNear(asFloats(read("o.RAW")), want, 2e-3);
    }
}

// RAW input is read at its own size and the output rendered from the image, with the same
// basis: 4 x 2 floats enlarged to 6 x 3 by cubic interpolation (python3, as above).
TEST_F(Pipeline, RawResizedFromTheImage) {
    write("g.RAW", floats({0.25f, 1.5f, -0.5f, 4.f, 2.f, 0.125f, 3.f, 1.f}));
    const RunResult r = runLumatic({"-dim", "4", "2", "-scale", "1.5", "-input", "gray", "-output",
                                    "in", at("g.RAW"), at("o.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    expectNear(asFloats(read("o.RAW")),
               {0.065923, 1.006782, 1.331239, -0.693471, 1.592900, 4.455796, //
                1.143084, 0.941406, 0.832610, 1.121383, 1.902344, 2.572338,  //
                2.220246, 0.876031, 0.333981, 2.936237, 2.211787, 0.688880},
               2e-6);
}

// Pixels that are not square: the input size describes square pixels, so PIXASPECT=0.8 (pixels
// 1.25 times as wide as high) on 8 x 5 pixels is a picture of 8 x 4, and PIXASPECT=1.25 on 10 x 4
// pixels one of 8 x 4. A bounding box on the side that the correction keeps must give that
// size too. Gray pictures: rows (first) or columns (second) of mantissas at exponent 136,
// resampled along the corrected side by cubic interpolation (python3, as above).
TEST_F(Pipeline, PixelAspectCorrection) {
    const int rows[5] = {10, 60, 110, 160, 210},
              cols[10] = {5, 30, 55, 80, 105, 130, 155, 180, 205, 230};
    std::vector<std::array<uint8_t, 4>> tall, wide;
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 8; x++)
            tall.push_back(gray(rows[y]));
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 10; x++)
            wide.push_back(gray(cols[x]));
    radiance("tall.hdr", 8, 5, prims709 + "PIXASPECT=0.8\n", tall);
    radiance("wide.hdr", 10, 4, prims709 + "PIXASPECT=1.25\n", wide);
    const double rowsOut[4] = {14.357421875, 79.25, 141.75, 206.642578125};
    const double colsOut[8] = {7.4287109375, 39.875,  71.125,  102.375,
                               133.625,      164.875, 196.125, 228.5712890625};
    std::vector<double> tallWant, wideWant;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) {
            tallWant.insert(tallWant.end(), 3, rowsOut[y]);
            wideWant.insert(wideWant.end(), 3, colsOut[x]);
        }
    const struct {
        const char* file;
        std::vector<std::string> box;
        const std::vector<double>& want;
    } cases[] = {
        {"tall.hdr", {}, tallWant},
        {"tall.hdr", {"-dim", "0", "4"}, tallWant},
        {"wide.hdr", {}, wideWant},
        {"wide.hdr", {"-dim", "8", "0"}, wideWant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) +
                     (c.box.empty() ? "" : " -dim " + c.box[1] + " " + c.box[2]));
        std::vector<std::string> args = c.box;
        args.insert(args.end(), {at(c.file), at("o.RAW")});
        const RunResult r = runLumatic(args);
        ASSERT_EQ(r.status, 0) << r.err;
        expectNear(asFloats(read("o.RAW")), c.want, 1e-4);
    }
}

// -calibrate M multiplies the pixels by stonits / M, where the Radiance reader's stonits is 179
// over the file's EXPOSURE. Float output is multiplied after rendering; 8-bit output before,
// then encoded as trunc(256 ((trunc(1024 v) + 0.5) / 1024)^(1/2.2)) (by hand).
TEST_F(Pipeline, CalibrationUsesTheStoredLuminanceFactor) {
    // (1, 1, 1) and (127.5, 63.5, 31.5).
    const std::vector<std::array<uint8_t, 4>> px = {{0, 0, 0, 137}, {127, 63, 31, 136}};
    radiance("exposed.hdr", 2, 1, prims709 + "EXPOSURE=0.5\n", px);
    radiance("plain.hdr", 2, 1, prims709, px);
    const std::pair<const char*, double> floatCases[] = {
        {"exposed.hdr", 3.58}, // 179 / 0.5 = 358 cd/m2 per unit, over 100
        {"plain.hdr", 1.79},
    };
    for (auto [file, factor] : floatCases) {
        SCOPED_TRACE(file);
        const RunResult r = runLumatic({"-calibrate", "100", at(file), at("o.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> in = {1, 1, 1, 127.5, 63.5, 31.5};
        std::vector<double> want;
        for (double v : in)
            want.push_back(v * factor);
        expectNear(asFloats(read("o.RAW")), want, 1e-4);
    }
    // (63.5, 31.5, 15.5) / 256 times 358 / 200 = (0.44400, 0.22025, 0.10838): codes 454, 225
    // and 110 of 1024 give the bytes 176, 128 and 93.
    radiance("dim.hdr", 1, 1, prims709 + "EXPOSURE=0.5\n", {{63, 31, 15, 128}});
    const RunResult r =
        runLumatic({"-calibrate", "200", "-output", "sRGB", at("dim.hdr"), at("b.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("b.RAW"), (std::vector<uint8_t>{176, 128, 93}));
}

// A blur that works: a Gaussian of standard deviation 1 pixel, taps out to trunc(3.2 + 0.5) = 3
// pixels, weights exp(-j^2 / 2) normalised, rows clamped at the edges and columns padded with
// the edge pixels (python3). Dilation takes the largest value within the disc of the radius,
// erosion the smallest (by hand).
TEST_F(Pipeline, BlurAndDilation) {
    // 7 x 5 floats: 1 at (3, 2), 0.5 at (0, 0).
    std::vector<float> spikes(35, 0.f);
    spikes[2 * 7 + 3] = 1.f;
    spikes[0] = 0.5f;
    write("spikes.RAW", floats(spikes));
    RunResult r = runLumatic({"-blur", "1", "-dim", "7", "5", "-input", "gray", "-output", "in",
                              at("spikes.RAW"), at("blurred.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reports(r.err),
              std::vector<std::string>{"info: Writing 7x5x1 IEEE-float RAW image to '" +
                                       at("blurred.RAW") + "'"});
    expectNear(asFloats(read("blurred.RAW")),
               {0.244907, 0.108011, 0.033511, 0.023101, 0.013071, 0.002917, 0.000239,
                0.106168, 0.058214, 0.067361, 0.097251, 0.058582, 0.013071, 0.001073,
                0.022209, 0.030331, 0.098292, 0.159371, 0.096585, 0.021551, 0.001769,
                0.002623, 0.013737, 0.058711, 0.096594, 0.058582, 0.013071, 0.001073,
                0.000239, 0.002917, 0.013071, 0.021551, 0.013071, 0.002917, 0.000239},
               2e-6);

    // 9 x 7 bytes of 10 (o) with pixels of 200 (X). Radius 2.5 dilates by the disc whose rows at
    // offsets 0 and +-1 reach 2 pixels to each side, those at +-2 only trunc(sqrt(6.25 - 4)) = 1;
    // radius -1.5 erodes by the 3 x 3 square (trunc(sqrt(2.25 - 1)) = 1).
    constexpr uint8_t o = 10, X = 200;
    const struct {
        const char* radius;
        std::vector<uint8_t> in, out;
    } morphs[] = {
        {"2.5",
         {o, o, o, o, o, o, o, o, o, //
          o, o, o, o, o, o, o, o, o, //
          o, o, o, o, o, o, o, o, o, //
          o, o, o, o, X, o, o, o, o, //
          o, o, o, o, o, o, o, o, o, //
          o, o, o, o, o, o, o, o, o, //
          o, o, o, o, o, o, o, o, o},
         {o, o, o, o, o, o, o, o, o, //
          o, o, o, X, X, X, o, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, o, X, X, X, o, o, o, //
          o, o, o, o, o, o, o, o, o}},
        {"-1.5",
         {o, o, o, o, o, o, o, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, X, X, X, X, X, o, o, //
          o, o, o, o, o, o, o, o, o},
         {o, o, o, o, o, o, o, o, o, //
          o, o, o, o, o, o, o, o, o, //
          o, o, o, X, X, X, o, o, o, //
          o, o, o, X, X, X, o, o, o, //
          o, o, o, X, X, X, o, o, o, //
          o, o, o, o, o, o, o, o, o, //
          o, o, o, o, o, o, o, o, o}},
    };
    for (const auto& c : morphs) {
        write("bytes.RAW", c.in);
        r = runLumatic({"-dilate", c.radius, "-dim", "9", "7", "-input", "byte+gray", "-output",
                        "in", at("bytes.RAW"), at("morphed.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(reports(r.err).size(), 1u) << r.err; // only the writing line
        EXPECT_EQ(read("morphed.RAW"), c.out) << c.radius;
    }
}

} // namespace
