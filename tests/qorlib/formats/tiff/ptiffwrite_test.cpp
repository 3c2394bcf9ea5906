// The TIFF writer: descriptions, tags and encodings checked with libtiff's tools, pixels read back
// by libvips and ImageMagick, metadata by exiftool, the Software rule, the conversion records, the
// libtiff message handlers and failing writes (full disk, unopenable files, files over 2 GiB).
#include "prandom.h"
#include "ptiffwrite.h"
#include "qorimage.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- tools

// Run a shell command; returns its standard output, rc receives the exit status.
std::string run(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One tag as tiffdump prints it: type name, count and the values between the angle brackets.
struct DumpTag {
    std::string type;
    long count = 0;
    std::string values;
};

// The tags of the first directory, by number, from tiffdump's lines
// "Name (number) TYPE (type number) count<values>".
std::map<int, DumpTag> tiffTags(const std::string& path) {
    std::map<int, DumpTag> tags;
    std::istringstream out(run("tiffdump " + quoted(path)));
    std::string l;
    while (std::getline(out, l)) {
        if (l.rfind("Directory 1", 0) == 0) break;
        const std::size_t open = l.find('<');
        if (open == std::string::npos || l.back() != '>') continue;
        std::istringstream head(l.substr(0, open));
        std::vector<std::string> words;
        for (std::string w; head >> w;)
            words.push_back(w);
        if (words.size() < 4) continue;
        const std::string& number = words[words.size() - 4];
        if (number.size() < 3 || number.front() != '(' || number.back() != ')') continue;
        tags[std::stoi(number.substr(1))] = {words[words.size() - 3], std::stol(words.back()),
                                             l.substr(open + 1, l.size() - open - 2)};
    }
    return tags;
}

std::vector<double> numbers(const std::string& s) {
    std::vector<double> v;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char* end;
        const double d = std::strtod(s.c_str() + pos, &end);
        if (end == s.c_str() + pos) break;
        v.push_back(d);
        pos = end - s.c_str();
    }
    return v;
}

// exiftool's tags of a file as name -> value (numbers unformatted).
std::map<std::string, std::string> exifTags(const std::string& path) {
    std::map<std::string, std::string> tags;
    const std::string out = run("exiftool -S -n " + quoted(path));
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string l = out.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t colon = l.find(": ");
        if (colon != std::string::npos) tags[l.substr(0, colon)] = l.substr(colon + 2);
    }
    return tags;
}

// The pixels of a file as libvips reads them (raw samples in native order).
std::vector<uint8_t> vipsPixels(const std::string& tif, const std::string& dir) {
    const std::string raw = dir + "/vips.raw";
    int rc = 0;
    run("vips rawsave " + quoted(tif) + " " + quoted(raw), &rc);
    if (rc != 0) return {};
    std::vector<uint8_t> v = readFile(raw);
    fs::remove(raw);
    return v;
}

// The pixels of an 8-bit or 16-bit file as ImageMagick reads them.
std::vector<uint8_t> magickPixels(const std::string& tif, const std::string& dir, bool gray,
                                  int bits) {
    const std::string raw = dir + "/magick.raw";
    int rc = 0;
    run("/usr/bin/convert " + quoted(tif) + " -depth " + std::to_string(bits) + " -endian LSB " +
            (gray ? "gray:" : "rgb:") + quoted(raw),
        &rc);
    if (rc != 0) return {};
    std::vector<uint8_t> v = readFile(raw);
    fs::remove(raw);
    return v;
}

// ---------------------------------------------------------------- fixtures

class TiffWriteTest : public ::testing::Test {
  protected:
    TempDir tmp{"tiffwrite-test"};
    const std::string dir = tmp.path();

    void SetUp() override {
        PresetErrorState();
        PregisterWriter(&tiffWriter);
    }
    void TearDown() override { PresetErrorState(); }

    std::string path(const std::string& name) const { return tmp.at(name); }
    // The path of file stem + n + ".tif".
    std::string numbered(const char* stem, int n) const {
        std::string name = stem;
        name += std::to_string(n);
        name += ".tif";
        return path(name);
    }

    // Names of the files in the work folder.
    std::vector<std::string> files() const { return tmp.names(); }

    template <class F> static std::string stderrOf(F f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
};

int occurrences(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// The Rec. 709 primaries (D65 white) with their RGB-to-XYZ matrix adapted to the equal-energy
// white: computed once in double precision with python3 from the chromaticities (columns scaled
// so that RGB 1 gives the white with Y = 1), followed by von Kries scaling in the Sharp cone space
// (XYZ-to-cone and cone-to-XYZ rows of the colour-matrix routines) from D65 to (1/3, 1/3).
const double rgb709ToXyz[3][3] = {{0.4465052, 0.3794944, 0.1739957},
                                  {0.2276177, 0.7019246, 0.0704000},
                                  {0.0167603, 0.1094161, 0.8737218}};

// An image of W x H pixels in cs, filled by a pattern that covers the sample range.
struct TestImage {
    QorImage im;
    TestImage(int w, int h, const ImgColorSpace* cs) {
        im.Init(w, h, cs, PICwrite);
        const int nc = PnComponents(cs);
        for (int y = 0; y < h; y++) {
            uint8_t* row = im.GetRowW(y);
            for (int x = 0; x < w; x++)
                for (int c = 0; c < nc; c++) {
                    const int i = x * nc + c;
                    switch (cs->dtype) {
                    case IDTubyte:
                        row[i] = (uint8_t)(x * 7 + y * 31 + c * 101 + (x * y) % 13);
                        break;
                    case IDTushort:
                        reinterpret_cast<uint16_t*>(row)[i] =
                            (uint16_t)((x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u));
                        break;
                    default:
                        reinterpret_cast<float*>(row)[i] = floatSample(x, y, c, w);
                    }
                }
        }
    }
    // Plain floats take any value; the log encodings get positive ones in a range that
    // SGILog24 holds (2^-12 to 16).
    static float floatSample(int x, int y, int c, int w) {
        return (float)(0.02 + 4.0 * std::pow((x + 1.0) / w, 1.0 + c) *
                                  (1.0 + 0.5 * std::sin(y * 0.3 + c)));
    }
    const ImgStruct* img() const { return im.GetImg(); }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> v;
        const int rowBytes = im.Width() * PpixelSize(im.GetCS());
        for (int y = 0; y < im.Height(); y++) {
            const uint8_t* r = im.GetRow(y);
            v.insert(v.end(), r, r + rowBytes);
        }
        return v;
    }
};

// Plain float samples: signed values over many decades, and zeros, denormals and extremes.
void fillPlainFloats(QorImage& im) {
    const int nc = im.NComp();
    for (int y = 0; y < im.Height(); y++) {
        float* row = im.GetRowWF(y);
        for (int x = 0; x < im.Width(); x++)
            for (int c = 0; c < nc; c++)
                row[x * nc + c] = (float)((x - 150) * 0.37 * std::pow(10.0, y % 9 - 4) + c * 1e-3);
    }
    float* first = im.GetRowWF(0);
    const float specials[] = {0.f, -0.f, 1e-40f, 3.0e38f, -3.0e38f, 1.17549435e-38f};
    for (int i = 0; i < (int)(sizeof specials / sizeof *specials) && i < nc * im.Width(); i++)
        first[i] = specials[i];
}

// Turn the pattern of an XYZ image into colours that exist: XYZ of the RGB pattern.
void rgbPatternToXyz(QorImage& im) {
    for (int y = 0; y < im.Height(); y++) {
        float* row = im.GetRowWF(y);
        for (int x = 0; x < im.Width(); x++) {
            const double rgb[3] = {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
            for (int i = 0; i < 3; i++)
                row[3 * x + i] = (float)(rgb709ToXyz[i][0] * rgb[0] + rgb709ToXyz[i][1] * rgb[1] +
                                         rgb709ToXyz[i][2] * rgb[2]);
        }
    }
}

// ---------------------------------------------------------------- descriptions

TEST_F(TiffWriteTest, DescribeTable) {
    ImgColorSpace u16rgb = PcopyColorSpace(ICSsRGB), rgba = PcopyColorSpace(ICSsRGB),
                  xyz8 = PcopyColorSpace(ICSsRGB), intRGB = PcopyColorSpace(ICSsRGB),
                  floatGamma = PcopyColorSpace(ICSlinear709),
                  floatGrayGamma = PcopyColorSpace(ICSgrayFloat);
    u16rgb.dtype = IDTushort;
    rgba.format = IPFrgba;
    xyz8.format = IPFxyz;
    intRGB.dtype = IDTint;
    floatGamma.gamma = 2.2f;
    floatGrayGamma.gamma = 1.8f;
    struct Case {
        const ImgColorSpace* cs;
        int quality;
        const char* expect; // null: refused
    } cases[] = {
        {&ICSsRGB, 100, "TIFF 24-bit RGB"},
        {&ICSsRGB, 99, "TIFF LZW RGB"},
        {&ICSsRGB, -1, "TIFF LZW RGB"}, // no quality: 90
        {&ICSgray8, 100, "TIFF 8-bit grayscale"},
        {&ICSgray8, 0, "TIFF LZW grayscale"},
        {&u16rgb, 100, "TIFF 48-bit RGB"},
        {&u16rgb, 10, "TIFF 48-bit RGB"},
        {&ICSgray16, 50, "TIFF 16-bit grayscale"},
        {&ICSlinear709, 100, "TIFF 96-bit RGB"},
        {&ICSgrayFloat, 100, "TIFF 32-bit grayscale"},
        {&ICSlinear709, 50, "TIFF 24-bit-Log Luv"},
        {&ICSlinear709, 51, "TIFF RLE-Log Luv"},
        {&ICSlinear709, -1, "TIFF RLE-Log Luv"},
        {&ICSxyz, 40, "TIFF 24-bit-Log Luv"},
        {&ICSxyz, 100, "TIFF RLE-Log Luv"},
        {&ICSgrayFloat, 99, "TIFF RLE-Log luminance"},
        {&ICSgrayFloat, 0, "TIFF RLE-Log luminance"},
        {&ICSlog709, 100, nullptr}, // log encodings are refused
        {&ICSlogL16, 100, nullptr},
        {&floatGamma, 100, nullptr}, // float samples must be linear
        {&floatGamma, 90, nullptr},
        {&floatGrayGamma, 40, nullptr},
        {&rgba, 100, nullptr},
        {&xyz8, 100, nullptr},
        {&intRGB, 100, nullptr},
        {&ICSalphaFloat, 100, nullptr},
        {nullptr, 100, nullptr},
    };
    for (const Case& c : cases) {
        const char* got = TWdescribe(c.cs, c.quality);
        if (!c.expect)
            EXPECT_EQ(got, nullptr) << (got ? got : "") << " at quality " << c.quality;
        else
            EXPECT_STREQ(got, c.expect) << "quality " << c.quality;
    }
    EXPECT_STREQ(tiffWriter.suffix, "tif");
    EXPECT_EQ(tiffWriter.IWdescribe, &TWdescribe);
    EXPECT_EQ(tiffWriter.IWwrite, &TWwrite);
}

TEST_F(TiffWriteTest, NonlinearFloatIsRefusedByTheProtocol) {
    ImgColorSpace cs = PcopyColorSpace(ICSlinear709);
    cs.gamma = 2.2f;
    QorImage im(4, 4, &cs, PICzero);
    long result = 1;
    const std::string err =
        stderrOf([&] { result = PwriteImage(path("g.tif").c_str(), im.GetImg(), nullptr, 100); });
    EXPECT_EQ(result, 0);
    EXPECT_NE(err.find("Unsupported color space for tif output"), std::string::npos) << err;
    EXPECT_TRUE(files().empty());
}

// ---------------------------------------------------------------- encodings

enum Check { exact, logLuv32, logLuv24, logL };

struct EncodingCase {
    const char* name;
    const ImgColorSpace* cs;
    int quality; // -1: none given
    const char* description;
    int photometric, compression, samples, bits, sampleFormat; // as stored in the file
    int rowsPerStrip;                                          // for a 300 x 23 image
    bool prims;
    Check check;
};

const ImgColorSpace& u16rgbLinear() {
    static const ImgColorSpace cs = [] {
        ImgColorSpace c = PcopyColorSpace(ICSsRGB);
        c.dtype = IDTushort;
        c.gamma = 1.f;
        return c;
    }();
    return cs;
}

// Rows per strip: 8192 / row bytes, clamped to 1..23 (for LogLuv and LogL the encoded bytes:
// 4, 3 and 2 per pixel). The SGILog codec stores 16-bit signed samples in the file whatever data
// format the writer hands it.
const EncodingCase encodingCases[] = {
    {"rgb8-q100", &ICSsRGB, 100, "TIFF 24-bit RGB", 2, 1, 3, 8, 1, 9, true, exact},
    {"rgb8-q90", &ICSsRGB, 90, "TIFF LZW RGB", 2, 5, 3, 8, 1, 9, true, exact},
    {"gray8-q100", &ICSgray8, 100, "TIFF 8-bit grayscale", 1, 1, 1, 8, 1, 23, false, exact},
    {"gray8-q80", &ICSgray8, 80, "TIFF LZW grayscale", 1, 5, 1, 8, 1, 23, false, exact},
    {"rgb16", &u16rgbLinear(), 90, "TIFF 48-bit RGB", 2, 1, 3, 16, 1, 4, true, exact},
    {"gray16", &ICSgray16, 90, "TIFF 16-bit grayscale", 1, 1, 1, 16, 1, 13, false, exact},
    {"rgbf-q100", &ICSlinear709, 100, "TIFF 96-bit RGB", 2, 1, 3, 32, 3, 2, true, exact},
    {"grayf-q100", &ICSgrayFloat, 100, "TIFF 32-bit grayscale", 1, 1, 1, 32, 3, 6, false, exact},
    {"rgbf-q60", &ICSlinear709, 60, "TIFF RLE-Log Luv", 32845, 34676, 3, 16, 2, 6, false, logLuv32},
    {"rgbf-default", &ICSlinear709, -1, "TIFF RLE-Log Luv", 32845, 34676, 3, 16, 2, 6, false,
     logLuv32},
    {"rgbf-q50", &ICSlinear709, 50, "TIFF 24-bit-Log Luv", 32845, 34677, 3, 16, 2, 9, false,
     logLuv24},
    {"xyz-q90", &ICSxyz, 90, "TIFF RLE-Log Luv", 32845, 34676, 3, 16, 2, 6, false, logLuv32},
    {"xyz-q40", &ICSxyz, 40, "TIFF 24-bit-Log Luv", 32845, 34677, 3, 16, 2, 9, false, logLuv24},
    {"grayf-q99", &ICSgrayFloat, 99, "TIFF RLE-Log luminance", 32844, 34676, 1, 16, 2, 13, false,
     logL},
};

// CIE 1976 (u', v') of an XYZ triple.
void uvOf(const double xyz[3], double& u, double& v) {
    const double d = xyz[0] + 15 * xyz[1] + 3 * xyz[2];
    u = 4 * xyz[0] / d;
    v = 9 * xyz[1] / d;
}

TEST_F(TiffWriteTest, EveryEncodingRowInteroperates) {
    if (!haveTool("tiffdump") || !haveTool("tiffinfo") || !haveTool("vips"))
        GTEST_SKIP() << "needs tiffdump, tiffinfo and vips";
    const bool magick = haveTool("/usr/bin/convert");
    const int W = 300, H = 23;
    for (const EncodingCase& c : encodingCases) {
        SCOPED_TRACE(c.name);
        TestImage ti(W, H, c.cs);
        if (c.cs->dtype == IDTfloat && c.check == exact) fillPlainFloats(ti.im);
        if (c.cs->format == IPFxyz) rgbPatternToXyz(ti.im);
        const std::string file = path(std::string(c.name) + ".tif");
        EXPECT_STREQ(TWdescribe(c.cs, c.quality), c.description);
        const long size = PwriteImage(file.c_str(), ti.img(), nullptr, c.quality);
        ASSERT_GT(size, 0);
        EXPECT_EQ(size, (long)fs::file_size(file));

        // The directory as libtiff's tools see it: exactly the tags written.
        auto tags = tiffTags(file);
        std::vector<int> numbersSeen;
        for (const auto& t : tags)
            numbersSeen.push_back(t.first);
        std::vector<int> expectTags = {256, 257, 258, 259, 262, 273, 274, 277,
                                       278, 279, 282, 283, 284, 296, 339};
        if (c.cs->dtype == IDTushort) expectTags.push_back(305); // Software "dcraw"
        if (c.prims) expectTags.insert(expectTags.end(), {318, 319});
        std::sort(expectTags.begin(), expectTags.end());
        EXPECT_EQ(numbersSeen, expectTags);
        EXPECT_EQ(tags[256].values, std::to_string(W));
        EXPECT_EQ(tags[257].values, std::to_string(H));
        EXPECT_EQ(tags[262].values, std::to_string(c.photometric));
        EXPECT_EQ(tags[259].values, std::to_string(c.compression));
        EXPECT_EQ(tags[277].values, std::to_string(c.samples));
        EXPECT_EQ(tags[278].values, std::to_string(c.rowsPerStrip));
        EXPECT_EQ(tags[284].values, "1");
        EXPECT_EQ(tags[274].values, "1");
        EXPECT_EQ(tags[296].values, "2");
        EXPECT_EQ(numbers(tags[282].values), std::vector<double>{72});
        EXPECT_EQ(numbers(tags[283].values), std::vector<double>{72});
        EXPECT_EQ(tags[273].count, (H + c.rowsPerStrip - 1) / c.rowsPerStrip);
        for (double b : numbers(tags[258].values))
            EXPECT_EQ(b, c.bits);
        EXPECT_EQ(tags[258].count, c.samples);
        for (double f : numbers(tags[339].values))
            EXPECT_EQ(f, c.sampleFormat);
        if (c.cs->dtype == IDTushort) {
            EXPECT_EQ(tags[305].values, "dcraw\\0");
        }
        if (c.prims) {
            const std::vector<double> p = numbers(tags[319].values), w = numbers(tags[318].values);
            const double expectP[6] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
            ASSERT_EQ(p.size(), 6u);
            ASSERT_EQ(w.size(), 2u);
            for (int i = 0; i < 6; i++)
                EXPECT_NEAR(p[i], expectP[i], 1e-6);
            EXPECT_NEAR(w[0], 0.3127, 1e-6);
            EXPECT_NEAR(w[1], 0.3290, 1e-6);
        }
        int rc = 0;
        run("tiffinfo -D " + quoted(file) + " >/dev/null", &rc); // decodes every strip
        EXPECT_EQ(rc, 0);

        // The pixels as an independent reader decodes them.
        const std::vector<uint8_t> got = vipsPixels(file, dir);
        const std::vector<uint8_t> ours = ti.bytes();
        const int n = W * H * c.samples;
        switch (c.check) {
        case exact:
            ASSERT_EQ(got.size(), ours.size());
            EXPECT_TRUE(got == ours);
            if (magick && c.cs->dtype != IDTfloat) {
                const std::vector<uint8_t> m =
                    magickPixels(file, dir, c.samples == 1, c.cs->dtype == IDTubyte ? 8 : 16);
                EXPECT_TRUE(m == ours) << "ImageMagick reads other pixels";
            }
            break;
        case logLuv32:
        case logLuv24: {
            // libvips decodes LogLuv to float XYZ on its own scale: each component multiplied by
            // its D65 white (95.047, 100, 108.8827).
            ASSERT_EQ(got.size(), (size_t)n * 4);
            const double vipsWhite[3] = {95.047, 100.0, 108.8827};
            const float* xyz = reinterpret_cast<const float*>(got.data());
            const float* in = reinterpret_cast<const float*>(ours.data());
            // Luminance steps of 2^(1/256) and 2^(1/64); (u', v') steps of 1/410 and 0.0035.
            const double tolY = c.check == logLuv32 ? 0.003 : 0.011;
            const double tolUV = c.check == logLuv32 ? 1.0 / 410 : 0.0035;
            double worstY = 0, worstUV = 0;
            for (int p = 0; p < W * H; p++) {
                double expect[3];
                for (int i = 0; i < 3; i++) {
                    expect[i] = in[3 * p + i];
                    if (c.cs->format == IPFrgb)
                        expect[i] = rgb709ToXyz[i][0] * in[3 * p] +
                                    rgb709ToXyz[i][1] * in[3 * p + 1] +
                                    rgb709ToXyz[i][2] * in[3 * p + 2];
                }
                const double have[3] = {xyz[3 * p] / vipsWhite[0], xyz[3 * p + 1] / vipsWhite[1],
                                        xyz[3 * p + 2] / vipsWhite[2]};
                double eu, ev, hu, hv;
                uvOf(expect, eu, ev);
                uvOf(have, hu, hv);
                worstY = std::max(worstY, std::fabs(have[1] / expect[1] - 1));
                worstUV = std::max({worstUV, std::fabs(hu - eu), std::fabs(hv - ev)});
            }
            EXPECT_LE(worstY, tolY);
            EXPECT_LE(worstUV, tolUV);
            break;
        }
        case logL: {
            // libvips hands over LogL's 16-bit codes L: Y = 2^((L + 0.5)/256 - 64).
            ASSERT_EQ(got.size(), (size_t)n * 2);
            const int16_t* code = reinterpret_cast<const int16_t*>(got.data());
            const float* in = reinterpret_cast<const float*>(ours.data());
            double worst = 0;
            for (int p = 0; p < n; p++) {
                const double y = std::exp2((code[p] + 0.5) / 256 - 64);
                worst = std::max(worst, std::fabs(y / in[p] - 1));
            }
            EXPECT_LE(worst, 0.003);
            break;
        }
        }
    }
    EXPECT_EQ(TWconversionRecords(), 0);
}

// A sub-image (rows wider than its pixels) and a bottom-up record (negative rowsize) are written
// row by row as they appear.
TEST_F(TiffWriteTest, RowLayouts) {
    if (!haveTool("vips")) GTEST_SKIP() << "needs vips";
    TestImage ti(40, 12, &ICSsRGB);
    QorImage sub;
    const ImgRect rect{5, 25, 2, 9};
    ASSERT_TRUE(sub.Link(&ti.im, &rect));
    ASSERT_GT(PwriteImage(path("sub.tif").c_str(), sub.GetImg(), nullptr, 90), 0);
    std::vector<uint8_t> expect;
    for (int y = rect.ytop; y < rect.ybottom; y++)
        expect.insert(expect.end(), ti.im.GetRow(y) + 3 * rect.xleft,
                      ti.im.GetRow(y) + 3 * rect.xright);
    EXPECT_TRUE(vipsPixels(path("sub.tif"), dir) == expect);

    ImgStruct flipped = *ti.img();
    flipped.mbase = nullptr;
    flipped.img = const_cast<uint8_t*>(ti.im.GetRow(11));
    flipped.rowsize = -flipped.rowsize;
    ASSERT_GT(PwriteImage(path("flip.tif").c_str(), &flipped, nullptr, 100), 0);
    expect.clear();
    for (int y = 11; y >= 0; y--)
        expect.insert(expect.end(), ti.im.GetRow(y), ti.im.GetRow(y) + 120);
    EXPECT_TRUE(vipsPixels(path("flip.tif"), dir) == expect);
}

// Compressed strips are made on the row pool (this suite runs with every core): a 613 x 509 image
// in strips of several rows and a short last one. Rows gathered from a sub-image or a bottom-up
// record give the same file as the same pixels stored contiguously; libtiff's tools decode every
// strip and copy the file to the same pixels, and libvips reads the 8-bit pixels back exactly.
TEST_F(TiffWriteTest, StripsCompressedOnThePool) {
    if (!haveTool("tiffinfo") || !haveTool("tiffcp") || !haveTool("vips"))
        GTEST_SKIP() << "needs tiffinfo, tiffcp and vips";
    const int W = 613, H = 509;
    struct Case {
        const char* name;
        const ImgColorSpace* cs;
        int quality;
    } cases[] = {
        {"lzw-rgb", &ICSsRGB, 90},           {"lzw-gray", &ICSgray8, 90},
        {"logluv-rgb", &ICSlinear709, 90},   {"logluv-xyz", &ICSxyz, 90},
        {"logl", &ICSgrayFloat, 90},         {"logluv24-rgb", &ICSlinear709, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage big(W + 27, H + 21, c.cs);
        const ImgRect rect{13, 13 + W, 7, 7 + H};
        QorImage sub;
        ASSERT_TRUE(sub.Link(&big.im, &rect));
        // The same pixels stored contiguously, top-down and bottom-up.
        const int rowBytes = W * PpixelSize(c.cs);
        QorImage flat(W, H, c.cs, PICwrite), reversed(W, H, c.cs, PICwrite);
        for (int y = 0; y < H; y++) {
            std::memcpy(flat.GetRowW(y), sub.GetRow(y), rowBytes);
            std::memcpy(reversed.GetRowW(H - 1 - y), sub.GetRow(y), rowBytes);
        }
        ImgStruct flipped = *reversed.GetImg();
        flipped.mbase = nullptr;
        flipped.img = const_cast<uint8_t*>(reversed.GetRow(H - 1));
        flipped.rowsize = -flipped.rowsize;

        const std::string a = path(std::string(c.name) + "-flat.tif"),
                          b = path(std::string(c.name) + "-sub.tif"),
                          d = path(std::string(c.name) + "-flip.tif");
        ASSERT_GT(PwriteImage(a.c_str(), flat.GetImg(), nullptr, c.quality), 0);
        ASSERT_GT(PwriteImage(b.c_str(), sub.GetImg(), nullptr, c.quality), 0);
        ASSERT_GT(PwriteImage(d.c_str(), &flipped, nullptr, c.quality), 0);
        const auto tags = tiffTags(a);
        ASSERT_GT(tags.at(273).count, 20); // many strips
        if (c.quality > 50) { // SGILog24 dithers with rand: its files differ from run to run
            EXPECT_TRUE(readFile(a) == readFile(b)) << "sub-image";
            EXPECT_TRUE(readFile(a) == readFile(d)) << "bottom-up";
        }
        int rc = 0;
        run("tiffinfo -D " + quoted(a) + " >/dev/null", &rc);
        EXPECT_EQ(rc, 0);
        const std::string copy = path(std::string(c.name) + "-copy.tif");
        // Plain 8-bit samples; the log encodings copied through libtiff's own SGILog codec.
        const std::string mode = c.cs->dtype == IDTubyte ? "-c none " : "";
        run("tiffcp " + mode + quoted(a) + " " + quoted(copy), &rc);
        EXPECT_EQ(rc, 0);
        const std::vector<uint8_t> pixels = vipsPixels(a, dir);
        EXPECT_FALSE(pixels.empty());
        if (c.quality > 50) { // SGILog24 dithers
            EXPECT_TRUE(vipsPixels(copy, dir) == pixels);
        }
        if (c.cs->dtype == IDTubyte) {
            TestImage expect(W, H, c.cs);
            for (int y = 0; y < H; y++)
                std::memcpy(expect.im.GetRowW(y), sub.GetRow(y), rowBytes);
            EXPECT_TRUE(pixels == expect.bytes());
        }
    }
    EXPECT_EQ(TWconversionRecords(), 0);
}

// ---------------------------------------------------------------- tags

TEST_F(TiffWriteTest, MetadataReadByExiftool) {
    if (!haveTool("exiftool")) GTEST_SKIP() << "needs exiftool";
    TestImage ti(16, 8, &ICSlinear709);
    ImgInfo* info = ti.im.GetInfo();
    info->flags |= IIFsource | IIFcapdate | IIFowner | IIFstonits | IIFparams | IIFcomments |
                   IIFhdensity | IIForientation;
    Pstrlcpy(info->make, "Acme Optics", sizeof info->make);
    Pstrlcpy(info->model, "HDR-9000", sizeof info->model);
    Pstrlcpy(info->version, "lumatic test 1.0", sizeof info->version);
    Pstrlcpy(info->capdate, "2021:03:04 05:06:07", sizeof info->capdate);
    Pstrlcpy(info->owner, "Jane Q. Doe", sizeof info->owner);
    Pstrlcpy(info->params, "JHtmo=multiscale\nexposure=1.5\n", sizeof info->params);
    Pstrlcpy(info->comments, "first comment\nsecond one\n", sizeof info->comments);
    info->stonits = 179.f;
    info->hdensity = 300.f;
    info->orientation = 6;
    ASSERT_GT(ti.im.Write(path("meta.tif").c_str(), 100), 0);

    auto t = exifTags(path("meta.tif"));
    EXPECT_EQ(t["Make"], "Acme Optics");
    EXPECT_EQ(t["Model"], "HDR-9000");
    EXPECT_EQ(t["Software"], "lumatic test 1.0");
    EXPECT_EQ(t["ModifyDate"], "2021:03:04 05:06:07"); // DateTime (306)
    EXPECT_EQ(t["Artist"], "Jane Q. Doe");
    EXPECT_EQ(t["ImageDescription"], "JHtmo=multiscale;exposure=1.5;first comment;second one");
    EXPECT_EQ(t["StoNits"], "179");
    EXPECT_EQ(t["XResolution"], "300");
    EXPECT_EQ(t["YResolution"], "300");
    EXPECT_EQ(t["ResolutionUnit"], "2");
    EXPECT_EQ(t["Orientation"], "6");
    const std::vector<double> p = numbers(t["PrimaryChromaticities"]), w = numbers(t["WhitePoint"]);
    const double expectP[6] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
    ASSERT_EQ(p.size(), 6u);
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(p[i], expectP[i], 1e-6);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NEAR(w[0], 0.3127, 1e-6);
    EXPECT_NEAR(w[1], 0.3290, 1e-6);
}

// ImageDescription packs params and comments into one line; fixed-size fields need no
// terminator; a pixel aspect other than 1 scales YResolution.
TEST_F(TiffWriteTest, TextTagsAndResolution) {
    if (!haveTool("tiffdump") || !haveTool("exiftool")) GTEST_SKIP() << "needs tiffdump, exiftool";
    struct Case {
        uint32_t flags;
        const char* params;
        const char* comments;
        const char* expect; // null: no ImageDescription
    } cases[] = {
        {IIFparams, "a=1\nb=2\n", "", "a=1;b=2"},
        {IIFparams | IIFcomments, "a=1\n", "note\n", "a=1;note"},
        {IIFcomments, "", "one\ntwo\n\n", "one;two;"},
        {IIFcomments, "", "no newline", "no newline"},
        {IIFcomments, "stale=1\n", "only this\n", "only this"}, // params without its flag
        {0, "a=1\n", "x\n", nullptr},
    };
    TestImage ti(4, 2, &ICSgray8);
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect ? c.expect : "(none)");
        ImgInfo info = defImgInfo;
        info.flags = c.flags;
        Pstrlcpy(info.params, c.params, sizeof info.params);
        Pstrlcpy(info.comments, c.comments, sizeof info.comments);
        const std::string file = numbered("d", i++);
        ASSERT_GT(PwriteImage(file.c_str(), ti.img(), &info, 100), 0);
        auto tags = tiffTags(file);
        if (!c.expect)
            EXPECT_EQ(tags.count(270), 0u);
        else
            EXPECT_EQ(tags[270].values, std::string(c.expect) + "\\0");
    }

    // Full fields without terminators, through TWwrite directly with a pixel aspect of 2.
    ImgWriteBuf wb{};
    wb.xres = ti.im.Width();
    wb.yres = ti.im.Height();
    wb.rowsize = ti.img()->rowsize;
    wb.pixAspect = 2.f;
    wb.csp = ti.im.GetCS();
    wb.img = ti.img()->img;
    wb.info = defImgInfo;
    wb.info.flags = IIFsource | IIFowner | IIFparams | IIFcomments | IIFcapdate;
    std::memset(wb.info.make, 'M', sizeof wb.info.make);
    std::memset(wb.info.model, 'm', sizeof wb.info.model);
    std::memset(wb.info.version, 'v', sizeof wb.info.version);
    std::memset(wb.info.owner, 'o', sizeof wb.info.owner);
    std::memset(wb.info.params, 'p', sizeof wb.info.params);
    std::memset(wb.info.comments, 'c', sizeof wb.info.comments);
    std::memcpy(wb.info.capdate, "2020:01:02 03:04:05\0", sizeof wb.info.capdate);
    ASSERT_GT(TWwrite(path("full.tif").c_str(), &wb), 0);
    auto t = exifTags(path("full.tif"));
    EXPECT_EQ(t["Make"], std::string(64, 'M'));
    EXPECT_EQ(t["Model"], std::string(64, 'm'));
    EXPECT_EQ(t["Software"], std::string(64, 'v'));
    EXPECT_EQ(t["Artist"], std::string(256, 'o'));
    EXPECT_EQ(t["ImageDescription"], std::string(2048, 'p') + std::string(2048, 'c'));
    EXPECT_EQ(t["ModifyDate"], "2020:01:02 03:04:05");
    EXPECT_EQ(t["XResolution"], "72");
    EXPECT_EQ(t["YResolution"], "144");
}

// Software: a "dcraw" text marks 16-bit linear data only, since the reader takes 16-bit data with
// it for linear and without it for gamma 2.2.
TEST_F(TiffWriteTest, SoftwareRule) {
    if (!haveTool("tiffdump")) GTEST_SKIP() << "needs tiffdump";
    ImgColorSpace lin16 = PcopyColorSpace(ICSsRGB), g11 = lin16, g22 = lin16, g12 = lin16;
    lin16.dtype = g11.dtype = g22.dtype = g12.dtype = IDTushort;
    lin16.gamma = 1.f;
    g11.gamma = 1.1f;
    g12.gamma = 1.2f;
    struct Case {
        const ImgColorSpace* cs;
        bool source;
        const char* version;
        const char* expect; // null: no Software tag
    } cases[] = {
        {&lin16, false, "", "dcraw"},
        {&ICSgray16, false, "", "dcraw"},
        {&g11, false, "", "dcraw"},
        {&lin16, true, "lumatic 2", "dcraw"},
        {&lin16, true, "dcraw v9.28", "dcraw v9.28"},
        {&g11, true, "dcraw v9.28", "dcraw v9.28"},
        {&g12, false, "", nullptr},
        {&g22, true, "dcraw v9.28", nullptr}, // would read back as linear
        {&g22, true, "lumatic 2", "lumatic 2"},
        {&g22, false, "lumatic 2", nullptr},
        {&ICSsRGB, true, "lumatic 2", "lumatic 2"},
        {&ICSsRGB, true, "dcraw v9.28", nullptr},
        {&ICSsRGB, true, "", ""},
        {&ICSsRGB, false, "", nullptr},
        {&ICSlinear709, true, "dcraw v9.28", nullptr},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        TestImage ti(3, 2, c.cs);
        ImgInfo* info = ti.im.GetInfo();
        if (c.source) info->flags |= IIFsource;
        Pstrlcpy(info->version, c.version, sizeof info->version);
        const std::string file = numbered("s", i++);
        ASSERT_GT(ti.im.Write(file.c_str(), 100), 0);
        auto tags = tiffTags(file);
        if (!c.expect)
            EXPECT_EQ(tags.count(305), 0u);
        else
            EXPECT_EQ(tags[305].values, std::string(c.expect) + "\\0");
    }
}

TEST_F(TiffWriteTest, RowsPerStrip) {
    if (!haveTool("tiffdump")) GTEST_SKIP() << "needs tiffdump";
    struct Case {
        int w, h;
        const ImgColorSpace* cs;
        int quality;
        const char* expect;
    } cases[] = {
        {10000, 2, &ICSsRGB, 100, "1"},    // 8192 / 30000 is 0
        {2731, 3, &ICSsRGB, 100, "1"},     // 8193 bytes a row
        {2730, 3, &ICSsRGB, 100, "1"},     // 8190 bytes a row
        {1365, 3, &ICSsRGB, 100, "2"},     // 4095 bytes a row
        {16, 5, &ICSsRGB, 100, "5"},       // 170 rows, clamped to the height
        {2048, 9, &ICSgrayFloat, 90, "2"}, // LogL: 2 encoded bytes a pixel
        {2048, 9, &ICSlinear709, 90, "1"}, // LogLuv: 4
        {1365, 9, &ICSlinear709, 50, "2"}, // LogLuv24: 3
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        QorImage im(c.w, c.h, c.cs, PICzero);
        const std::string file = numbered("r", i++);
        ASSERT_GT(im.Write(file.c_str(), c.quality), 0);
        EXPECT_EQ(tiffTags(file)[278].values, c.expect);
    }
}

// ---------------------------------------------------------------- set-up and records

ImgWriteBuf bufferOf(const ImgStruct* im, int quality) {
    ImgWriteBuf wb{};
    wb.xres = im->xres;
    wb.yres = im->yres;
    wb.rowsize = im->rowsize;
    wb.pixAspect = 1.f;
    wb.csp = im->csp;
    wb.img = im->img;
    wb.info = defImgInfo;
    if (quality >= 0) {
        wb.info.flags |= IIFquality;
        wb.info.quality = quality;
    }
    return wb;
}

TEST_F(TiffWriteTest, ConversionRecordsLiveWhileTheFileIsOpen) {
    TWinstallHandlers(); // libtiff's complaints about files closed without rows stay quiet
    TestImage ti(8, 4, &ICSlinear709);
    ImgWriteBuf wb = bufferOf(ti.img(), 90);
    TIFF* a = TIFFOpen(path("a.tif").c_str(), "w");
    TIFF* b = TIFFOpen(path("b.tif").c_str(), "w");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(TWconversionRecords(), 0);
    EXPECT_NE(TWsetup(a, &wb), nullptr);
    EXPECT_EQ(TWconversionRecords(), 1);
    wb.info.quality = 40;
    EXPECT_NE(TWsetup(a, &wb), nullptr); // replaces the record of the same file
    EXPECT_EQ(TWconversionRecords(), 1);
    const TWrowWriter rowB = TWsetup(b, &wb);
    ASSERT_NE(rowB, nullptr);
    EXPECT_EQ(TWconversionRecords(), 2);
    TWclose(a);
    EXPECT_EQ(TWconversionRecords(), 1);
    for (int y = 0; y < 4; y++)
        EXPECT_TRUE(rowB(b, ti.im.GetRow(y), y));
    TWclose(b);
    EXPECT_EQ(TWconversionRecords(), 0);

    // Without a conversion record the RGB-to-XYZ row writer fails; plain rows need none.
    wb.info.quality = 100;
    TIFF* c = TIFFOpen(path("c.tif").c_str(), "w");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(TWsetup(c, &wb), nullptr);
    EXPECT_EQ(TWconversionRecords(), 0);
    TWclose(c);
    wb.info.quality = 90;
    TIFF* d = TIFFOpen(path("d.tif").c_str(), "w");
    const TWrowWriter rowD = TWsetup(d, &wb);
    ASSERT_NE(rowD, nullptr);
    TWclose(d);
    TIFF* e = TIFFOpen(path("e.tif").c_str(), "w");
    EXPECT_FALSE(rowD(e, ti.im.GetRow(0), 0));
    TIFFClose(e);
}

TEST_F(TiffWriteTest, SetupRefusals) {
    ImgColorSpace rgba = PcopyColorSpace(ICSlinear709), flat = PcopyColorSpace(ICSlinear709),
                  intRGB = PcopyColorSpace(ICSsRGB);
    rgba.format = IPFrgba;
    intRGB.dtype = IDTint;
    for (int i = 0; i < 3; i++)
        flat.prims[i][0] = flat.prims[i][1] = 0.3f; // no matrix
    QorImage good(4, 4, &ICSsRGB, PICzero), a(4, 4, &rgba, PICzero), f(4, 4, &flat, PICzero),
        n(4, 4, &intRGB, PICzero);
    struct Case {
        const char* name;
        ImgWriteBuf wb;
    } cases[] = {
        {"rgba", bufferOf(a.GetImg(), 100)},         {"int", bufferOf(n.GetImg(), 100)},
        {"flat-q90", bufferOf(f.GetImg(), 90)},      {"flat-q40", bufferOf(f.GetImg(), 40)},
        {"no-width", bufferOf(good.GetImg(), 100)},  {"no-height", bufferOf(good.GetImg(), 100)},
        {"no-pixels", bufferOf(good.GetImg(), 100)},
    };
    cases[4].wb.xres = 0;
    cases[5].wb.yres = -1;
    cases[6].wb.img = nullptr;
    TWinstallHandlers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIFF* tif = TIFFOpen(path("x.tif").c_str(), "w");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TWsetup(tif, &c.wb), nullptr);
        TWclose(tif);
        EXPECT_EQ(TWwrite(path("y.tif").c_str(), &c.wb), 0);
        EXPECT_EQ(TWconversionRecords(), 0);
    }
    // The flat primaries still make a plain float file.
    ImgWriteBuf plain = bufferOf(f.GetImg(), 100);
    EXPECT_GT(TWwrite(path("z.tif").c_str(), &plain), 0);
    ImgWriteBuf ok = bufferOf(good.GetImg(), 100);
    EXPECT_EQ(TWwrite(nullptr, &ok), 0);
    EXPECT_EQ(TWwrite("", &ok), 0);
    EXPECT_EQ(TWwrite(path("w.tif").c_str(), nullptr), 0);
}

// SGILog24 holds luminance from 2^-12 to 16: pixels beyond that (black excepted, it is held
// exactly) are counted in one warning. Y is the second sample of XYZ data, or for RGB data the
// luminance of the conversion record (row 1 of the adapted Rec. 709 matrix above).
TEST_F(TiffWriteTest, LogLuv24CountsClippedPixels) {
    PsetErrorActions(ERwarning, PgetErrorActions(ERwarning) | ERAprint);
    // XYZ: Y of 0 (held), 1e-5, 2^-12 * 1.01, 1, 16, 16.5, -1, 1e30: four clipped.
    const float ys[8] = {0.f, 1e-5f, 1.01f / 4096, 1.f, 16.f, 16.5f, -1.f, 1e30f};
    QorImage xyz(8, 1, &ICSxyz, PICzero);
    for (int x = 0; x < 8; x++)
        xyz.GetRowWF(0)[3 * x + 1] = ys[x];
    // RGB: (100, 100, 100) gives Y = 100 and (0, 0, 1e-3) Y = 7.04e-5, both clipped;
    // (1, 1, 1) gives 0.9999423 and (0, 0, 0) black.
    const float rgb[4][3] = {{100, 100, 100}, {0, 0, 1e-3f}, {1, 1, 1}, {0, 0, 0}};
    QorImage lin(4, 1, &ICSlinear709, PICzero);
    std::memcpy(lin.GetRowWF(0), rgb, sizeof rgb);
    struct Case {
        const QorImage* im;
        int quality;
        int clipped; // 0: no warning
    } cases[] = {{&xyz, 40, 4}, {&lin, 40, 2}, {&xyz, 90, 0}, {&lin, 90, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.im->Width()) + " q" + std::to_string(c.quality));
        ImgWriteBuf wb = bufferOf(c.im->GetImg(), c.quality);
        wb.outName = "luv.tif";
        long size = 0;
        const std::string err = stderrOf([&] { size = TWwrite(path("luv.tif").c_str(), &wb); });
        EXPECT_GT(size, 0);
        if (c.clipped)
            EXPECT_EQ(err, "ptiffwrite.cpp@" + std::to_string(PlastReport(ERwarning)->line) +
                               ">warning: LogLuv24 output 'luv.tif': " + std::to_string(c.clipped) +
                               " pixels with luminance outside 2^-12..16 clipped\n");
        else
            EXPECT_EQ(err, "");
        int rc = 0;
        if (haveTool("tiffinfo")) {
            run("tiffinfo -D " + quoted(path("luv.tif")) + " >/dev/null", &rc);
            EXPECT_EQ(rc, 0);
        }
    }
}

// libtiff dithers SGILog24 with rand(); the run's own draws (a JPEG's decoding) come from our
// copy of that sequence, and the dither goes on from them as if every draw had been rand()'s.
// The reference is libtiff itself, fed the same samples after srand and the same draws.
TEST_F(TiffWriteTest, LogLuv24DitherGoesOnFromTheRunsDraws) {
    TestImage xyz(97, 23, &ICSxyz);
    rgbPatternToXyz(xyz.im);
    auto decoded = [](const std::string& file) {
        std::vector<float> v;
        TIFF* t = TIFFOpen(file.c_str(), "r");
        if (!t) return v;
        TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        std::vector<float> row(97 * 3);
        for (uint32_t y = 0; y < 23; y++)
            if (TIFFReadScanline(t, row.data(), y) == 1) v.insert(v.end(), row.begin(), row.end());
        TIFFClose(t);
        return v;
    };
    for (int draws : {0, 5, 1000}) {
        SCOPED_TRACE(std::to_string(draws) + " draws before writing");
        std::srand(77); // the C library's generator elsewhere in its sequence
        std::rand();
        Psrand(31);
        for (int i = 0; i < draws; i++)
            Prand();
        ImgWriteBuf wb = bufferOf(xyz.img(), 40);
        ASSERT_GT(TWwrite(path("ours.tif").c_str(), &wb), 0);

        TIFF* t = TIFFOpen(path("ref.tif").c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 97);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 23);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGLUV);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG24);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 23);
        std::srand(31);
        for (int i = 0; i < draws; i++)
            std::rand();
        for (int y = 0; y < 23; y++) {
            std::vector<float> row(xyz.im.GetRowF(y), xyz.im.GetRowF(y) + 97 * 3);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), (uint32_t)y, 0), 1);
        }
        TIFFClose(t);
        const std::vector<float> ours = decoded(path("ours.tif")), ref = decoded(path("ref.tif"));
        ASSERT_EQ(ours.size(), 97u * 23 * 3);
        EXPECT_TRUE(ours == ref);
    }
}

// Primaries without a conversion to XYZ give no LogLuv file: the one report says so and names
// the output (not the temporary file it was written to).
TEST_F(TiffWriteTest, PrimariesWithoutXyzConversionAreTheReportedCause) {
    ImgColorSpace flat = PcopyColorSpace(ICSlinear709);
    flat.prims[1][0] = flat.prims[0][0];
    flat.prims[1][1] = flat.prims[0][1];
    QorImage im(4, 4, &flat, PICzero);
    ASSERT_TRUE(PregisterWriter(&tiffWriter));
    const std::string out = path("flat.tif");
    long r = 1;
    const std::string err =
        stderrOf([&] { r = PwriteImage(out.c_str(), im.GetImg(), nullptr, 90); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, "ptiffwrite.cpp@" + std::to_string(PlastReport(ERresource)->line) +
                       ">resource: Error writing image file '" + out +
                       "': TWsetup: no conversion to XYZ for LogLuv from the image's primaries "
                       "(red 0.64,0.33 green 0.64,0.33 blue 0.15,0.06 white 0.3127,0.329)\n");
    EXPECT_TRUE(files().empty());
}

// A device or a pipe gets the finished file in one pass (libtiff itself moves back and forth):
// /dev/null takes it, and a pipe delivers the same bytes as a file.
TEST_F(TiffWriteTest, DevicesAndPipesGetTheWholeFile) {
    TestImage ti(40, 30, &ICSlinear709);
    ImgWriteBuf wb = bufferOf(ti.img(), 90);
    const long size = TWwrite(path("plain.tif").c_str(), &wb);
    ASSERT_GT(size, 0);
    EXPECT_EQ(TWwrite("/dev/null", &wb), size);
    // The reading end is held here, with room for the whole file.
    const std::string fifo = path("pipe.tif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    fcntl(in, F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(TWwrite(fifo.c_str(), &wb), size);
    std::vector<uint8_t> got(2 * (size_t)size);
    const ssize_t n = read(in, got.data(), got.size());
    close(in);
    got.resize(n > 0 ? (size_t)n : 0);
    EXPECT_TRUE(got == readFile(path("plain.tif")));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// ---------------------------------------------------------------- libtiff messages

TEST_F(TiffWriteTest, MessageHandlers) {
    TWinstallHandlers();
    EXPECT_STREQ(TWlibtiffMessage(), "");
    TIFFWarning("TIFFReadDirectory", "Unknown field with tag %d", 50000);
    EXPECT_STREQ(TWlibtiffMessage(), "TIFFReadDirectory: Warning, Unknown field with tag 50000");
    TIFFWarning(nullptr, "%s", "no module");
    EXPECT_STREQ(TWlibtiffMessage(), "Warning, no module");
    TIFFError("TIFFAppendToStrip", "Write error at scanline %u", 28u);
    EXPECT_STREQ(TWlibtiffMessage(), "TIFFAppendToStrip: Write error at scanline 28");
    TIFFWarning("later", "%s", "a warning does not hide the error");
    EXPECT_STREQ(TWlibtiffMessage(), "TIFFAppendToStrip: Write error at scanline 28");
    TIFFError(nullptr, "plain %s", "error");
    EXPECT_STREQ(TWlibtiffMessage(), "plain error");

    // Long texts are cut to the buffer.
    const std::string longModule(700, 'm'), longText(900, 't');
    TIFFError(longModule.c_str(), "%s", longText.c_str());
    const std::string cut = TWlibtiffMessage();
    EXPECT_EQ(cut.size(), (size_t)TIFF_MSG_SIZE - 1);
    EXPECT_EQ(cut, (longModule + ": " + longText).substr(0, TIFF_MSG_SIZE - 1));
    TIFFWarning(longText.c_str(), "%s", longModule.c_str());
    TWinstallHandlers();
    TIFFWarning(longText.c_str(), "%s", longModule.c_str());
    EXPECT_EQ(std::string(TWlibtiffMessage()),
              (longText + ": Warning, " + longModule).substr(0, TIFF_MSG_SIZE - 1));
    TWinstallHandlers();
    EXPECT_STREQ(TWlibtiffMessage(), "");
}

// ---------------------------------------------------------------- failing writes

// Run f in a child process whose files may not grow beyond limit bytes; the child's standard
// error goes to errFile. Returns the child's exit status.
template <class F> int withFileLimit(rlim_t limit, const std::string& errFile, F f) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* err = std::freopen(errFile.c_str(), "w", stderr);
        if (!err) _exit(99);
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &rl);
        const int code = f();
        std::fflush(stderr);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fileText(const std::string& path) {
    const std::vector<uint8_t> v = readFile(path);
    return std::string(v.begin(), v.end());
}

// A disk that fills up while strips are written, or only when the directory is written by the
// final flush, fails the write: nothing is left behind (an existing file stays as it was),
// libtiff's message is reported once and the temporary file is never named.
TEST_F(TiffWriteTest, FullDiskFailsTheWrite) {
    const TempDir errDir("tiffwrite-err");
    const std::string errFile = errDir.at("stderr.txt");
    // 100 x 100 8-bit gray: strips of 81 and 19 rows (8100 + 1900 bytes) behind an 8-byte header.
    struct Case {
        const char* name;
        const ImgColorSpace* cs;
        int quality;
        rlim_t limit;
        const char* message;
    } cases[] = {
        {"strips", &ICSgray8, 100, 4000,
         "TIFFAppendToStrip: Write error at scanline 81: File too large\n"},
        {"directory", &ICSgray8, 100, 10040, "IO error writing"},
        {"logluv", &ICSlinear709, 90, 600, "Write error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage ti(100, 100, c.cs);
        const std::string out = path("out.tif");
        { std::ofstream(out) << "old contents"; }
        const int code = withFileLimit(c.limit, errFile, [&] {
            PregisterWriter(&tiffWriter);
            if (PwriteImage(out.c_str(), ti.img(), nullptr, c.quality) != 0) return 1;
            return TWconversionRecords() == 0 ? 0 : 2;
        });
        EXPECT_EQ(code, 0);
        const std::string err = fileText(errFile);
        EXPECT_EQ(occurrences(err, c.message), 1) << err;
        EXPECT_EQ(occurrences(err, "ptiffwrite.cpp"), 1) << err; // libtiff's message, once
        EXPECT_EQ(occurrences(err, "Error writing image file '" + out + "'"), 1) << err;
        EXPECT_EQ(err.find(".tmp-"), std::string::npos) << err;
        EXPECT_EQ(files(), std::vector<std::string>{"out.tif"});
        EXPECT_EQ(fileText(out), "old contents");
    }
}

TEST_F(TiffWriteTest, UnopenableFiles) {
    TestImage ti(4, 4, &ICSsRGB);
    ImgWriteBuf wb = bufferOf(ti.img(), 100);
    wb.outName = "picture.tif";
    long r = 1;
    std::string err = stderrOf([&] { r = TWwrite((dir + "/none/x.tif").c_str(), &wb); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(occurrences(err, "TIFFOpen: picture.tif: Cannot open: No such file or directory\n"),
              1)
        << err;
    EXPECT_EQ(err.find("none/x.tif"), std::string::npos) << err;
    if (access("/dev/full", W_OK) == 0) {
        err = stderrOf([&] { r = TWwrite("/dev/full", &wb); });
        EXPECT_EQ(r, 0);
        // A device gets the finished file in one pass, which meets the full disk.
        EXPECT_EQ(occurrences(err, "Error writing image file 'picture.tif': TIFFFlush: "
                                   "picture.tif: Cannot write: No space left on device\n"),
                  1)
            << err;
    }
}

// Written straight to a path that holds a larger file, the writer empties it first.
TEST_F(TiffWriteTest, ReplacesAnExistingFile) {
    const std::string file = path("old.tif");
    { std::ofstream(file) << std::string(100000, 'x'); }
    TestImage ti(4, 4, &ICSgray8);
    ImgWriteBuf wb = bufferOf(ti.img(), 100);
    const long size = TWwrite(file.c_str(), &wb);
    EXPECT_GT(size, 16);
    EXPECT_LT(size, 1000);
    EXPECT_EQ(size, (long)fs::file_size(file));
    if (haveTool("vips")) {
        EXPECT_TRUE(vipsPixels(file, dir) == ti.bytes());
    }
}

// File sizes beyond 2 GiB come back positive: one row shown 34000 times (rowsize 0) makes a
// 65536 x 34000 8-bit gray file of 2228224000 pixel bytes.
TEST_F(TiffWriteTest, FileOver2GiB) {
    struct statvfs sv;
    if (statvfs(dir.c_str(), &sv) != 0 || (double)sv.f_bavail * sv.f_frsize < 6e9)
        GTEST_SKIP() << "needs 6 GB of free space";
    std::vector<uint8_t> row(65536);
    for (size_t i = 0; i < row.size(); i++)
        row[i] = (uint8_t)(i * 13);
    ImgWriteBuf wb{};
    wb.xres = 65536;
    wb.yres = 34000;
    wb.rowsize = 0;
    wb.pixAspect = 1.f;
    wb.csp = &ICSgray8;
    wb.img = row.data();
    wb.info = defImgInfo;
    wb.info.flags = IIFquality;
    wb.info.quality = 100;
    const long size = TWwrite(path("big.tif").c_str(), &wb);
    EXPECT_GT(size, 2228224000L);
    EXPECT_EQ(size, (long)fs::file_size(path("big.tif")));
    fs::remove(path("big.tif"));
}

} // namespace
