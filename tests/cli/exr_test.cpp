// OpenEXR through the lumatic binary: files of oiiotool and ImageMagick read as those tools decode
// them; ours read by oiiotool, vips and exrheader with their attributes; the output names users
// type; hostile files fail with one line; tone mapping as the Radiance reader's.
#include "run_lumatic.h"

#include "test_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <vector>

extern char** environ;

namespace {

int sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string q(const std::string& s) {
    return "'" + s + "'";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<float> floatsOf(const std::string& bytes) {
    std::vector<float> f(bytes.size() / 4);
    std::memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
}

// The samples of an uncompressed float TIFF of one strip configuration, rows top to bottom.
std::vector<float> readFloatTiff(const std::string& path, int* w, int* h, int* spp) {
    std::vector<float> px;
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return px;
    uint32_t W = 0, H = 0;
    uint16_t n = 1, bits = 0, fmt = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &W);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &H);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &n);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &fmt);
    if (bits == 32 && fmt == SAMPLEFORMAT_IEEEFP) {
        px.resize((size_t)W * H * n);
        for (uint32_t y = 0; y < H; y++)
            if (TIFFReadScanline(tif, px.data() + (size_t)y * W * n, y, 0) < 0) px.clear();
    }
    TIFFClose(tif);
    *w = (int)W, *h = (int)H, *spp = n;
    return px;
}

// oiiotool's decode of channels of an image file as floats; make, when given, are the oiiotool
// arguments that write the file first (in the same run).
std::vector<float> oiioDecode(const std::string& path, const std::string& channels,
                              const std::string& scratch, const std::string& make = "") {
    const std::string tif = scratch + "/oiio-decode.tif";
    std::remove(tif.c_str());
    // The data window alone, as scanlines.
    if (sh("oiiotool " + (make.empty() ? "" : make + " -o " + q(path) + " ") + "-i " + q(path) +
           " --ch " + channels +
           " --origin +0+0 --fullpixels -d float --scanline --compression none -o " + q(tif)) != 0)
        return {};
    int w, h, n;
    return readFloatTiff(tif, &w, &h, &n);
}

// Counts the samples that differ by more than tol times the larger of 1 and the wanted value
// (NaN equals NaN), with the first position.
std::string compare(const std::vector<float>& got, const std::vector<float>& want, double tol) {
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const bool same =
            got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])) ||
            std::fabs((double)got[i] - want[i]) <= tol * std::max(1.0, std::fabs((double)want[i]));
        if (!same && !bad++) first = i;
    }
    if (!bad) return "";
    std::ostringstream s;
    s << bad << " samples differ, first " << first << ": " << got[first] << " vs " << want[first];
    return s.str();
}

class Exr : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!haveTool("oiiotool")) GTEST_SKIP() << "oiiotool is not installed";
    }
    std::string at(const std::string& name) const { return tmp.at(name); }
    // lumatic's float RGB (or gray) samples of an image, through a RAW file.
    std::vector<float> ours(const std::string& in, std::vector<std::string> opts = {}) {
        opts.push_back(in);
        opts.push_back(at("ours.RAW"));
        const RunResult r = runLumatic(opts);
        EXPECT_EQ(r.status, 0) << r.err;
        return floatsOf(readFile(at("ours.RAW")));
    }
    TempDir tmp{"lumatic-cli-exr"};
};

TEST_F(Exr, OiiotoolFilesReadAsOiiotoolDecodesThem) {
    const struct {
        const char* what;
        const char* options; // of oiiotool, after the pattern
        int channels;
    } cases[] = {
        {"half, uncompressed", "-d half --compression none", 3},
        {"half, ZIP", "-d half --compression zip", 3},
        {"half, PIZ", "-d half --compression piz", 3},
        {"half, DWAA", "-d half --compression dwaa", 3},
        {"float, ZIP", "-d float --compression zip", 3},
        {"float, PIZ", "-d float --compression piz", 3},
        {"half tiles, ZIP", "-d half --tile 16 16 --compression zip", 3},
        {"float tiles 7x5, uncompressed", "-d float --tile 7 5 --compression none", 3},
        {"half RGBA, ZIP", "-d half --compression zip", 4},
        {"half Y, ZIP", "--chnames Y -d half --compression zip", 1},
        {"float Y tiles, PIZ", "--chnames Y -d float --tile 8 8 --compression piz", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = at("in.exr");
        // Values over the range of half, a data window off the origin.
        const bool gray = c.channels == 1;
        const std::vector<float> want =
            oiioDecode(in, gray ? "Y" : "R,G,B", tmp.path(),
                       "--pattern noise:type=uniform:min=0:max=30:seed=7 45x31 " +
                           std::to_string(c.channels) + " --origin +3-2 " + c.options);
        ASSERT_EQ(want.size(), (size_t)45 * 31 * (gray ? 1 : 3));
        EXPECT_EQ(compare(ours(in, gray ? std::vector<std::string>{"-output", "gray"}
                                        : std::vector<std::string>{}),
                          want, 0),
                  "");
        // Our float output of it decodes the same in oiiotool.
        const RunResult r = runLumatic({"-quality", "100", gray ? "-output" : "-quality",
                                        gray ? "gray" : "100", in, at("out.exr")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(compare(oiioDecode(at("out.exr"), gray ? "Y" : "R,G,B", tmp.path()), want, 0), "");
    }
}

TEST_F(Exr, TheFirstPartOfAMultiPartFileIsRead) {
    ASSERT_EQ(sh("oiiotool --pattern constant:color=0.25,0.5,2 6x4 3 -d half -o " + q(at("a.exr"))),
              0);
    ASSERT_EQ(sh("oiiotool --pattern constant:color=7,8,9 6x4 3 -d half -o " + q(at("b.exr"))), 0);
    ASSERT_EQ(sh("oiiotool " + q(at("a.exr")) + " " + q(at("b.exr")) + " --siappend -o " +
                 q(at("parts.exr"))),
              0);
    ASSERT_NE(capture("exrheader " + q(at("parts.exr"))).find("part 1:"), std::string::npos);
    const std::vector<float> px = ours(at("parts.exr"));
    ASSERT_EQ(px.size(), 72u);
    EXPECT_EQ(px[0], 0.25f);
    EXPECT_EQ(px[71], 2.f);
}

TEST_F(Exr, ImageMagickFilesReadAsTheyDecodeThem) {
    if (!haveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
    for (const char* type : {"RGB", "RGBA", "YC", "YCA", "Y"}) {
        SCOPED_TRACE(type);
        const std::string in = at("im.exr");
        ASSERT_EQ(sh(std::string("/usr/bin/convert -size 30x20 gradient:red-blue "
                                 "-define exr:color-type=") +
                     type + " " + q(in)),
                  0);
        // ImageMagick's own decode (16-bit quantum: within 2/65535 of the half values); of a
        // luminance file, gray.
        ASSERT_EQ(sh("/usr/bin/convert " + q(in) +
                     " -set colorspace sRGB -depth 32 -define quantum:format=floating-point rgb:" +
                     q(at("im.raw"))),
                  0);
        std::vector<float> im = floatsOf(readFile(at("im.raw")));
        const bool gray = std::strcmp(type, "Y") == 0;
        if (gray)
            for (size_t i = 0; i < im.size() / 3; i++)
                im[i] = im[3 * i];
        if (gray) im.resize(im.size() / 3);
        const std::vector<std::string> opts =
            gray ? std::vector<std::string>{"-output", "gray"} : std::vector<std::string>{};
        EXPECT_EQ(compare(ours(in, opts), im, 2.0 / 65535), "");
        // Where oiiotool reads it (it takes no subsampled chroma), exactly its decode.
        if (type[1] != 'C') {
            EXPECT_EQ(compare(ours(in, opts), oiioDecode(in, gray ? "Y" : "R,G,B", tmp.path()), 0),
                      "");
        }
    }
}

// A float image over the range of half and with values half cannot hold exactly, as a RAW file.
std::vector<float> sourcePixels(int W, int H) {
    std::vector<float> px((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++)
                px[((size_t)y * W + x) * 3 + c] =
                    (float)(0.001 + std::pow(1.37, (x * 3 + y * 5 + c * 7) % 40) / 97.0);
    return px;
}

TEST_F(Exr, OursReadInOiiotoolAndVips) {
    const int W = 37, H = 21;
    const std::vector<float> src = sourcePixels(W, H);
    writeFile(at("src.RAW"), std::string((const char*)src.data(), src.size() * 4));
    // The nearest halves of the samples, as oiiotool converts them: from a float file of ours
    // (which the case of quality 100 checks).
    ASSERT_EQ(runLumatic({"-dim", std::to_string(W), std::to_string(H), "-quality", "100",
                          at("src.RAW"), at("src.exr")})
                  .status,
              0);
    ASSERT_EQ(sh("oiiotool " + q(at("src.exr")) + " -d half -o " + q(at("half.exr"))), 0);
    const std::vector<float> halves = oiioDecode(at("half.exr"), "R,G,B", tmp.path());
    const struct {
        const char* quality;
        const char* compression; // as exrheader names it
        bool half;
        double tol;
    } cases[] = {
        {nullptr, "zip, multi-scanline blocks", true, 0},
        {"100", "zip, multi-scanline blocks", false, 0},
        {"60", "piz", true, 0},
        {"30", "dwa, small scanline blocks", true, 0.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality ? c.quality : "none");
        std::vector<std::string> args = {"-dim", std::to_string(W), std::to_string(H)};
        if (c.quality) args.insert(args.end(), {"-quality", c.quality});
        args.insert(args.end(), {at("src.RAW"), at("out.exr")});
        const RunResult r = runLumatic(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string header = capture("exrheader " + q(at("out.exr")));
        EXPECT_NE(header.find(std::string("compression (type compression): ") + c.compression),
                  std::string::npos)
            << header;
        EXPECT_NE(header.find(c.half ? "R, 16-bit floating-point" : "R, 32-bit floating-point"),
                  std::string::npos)
            << header;
        const std::vector<float> got = oiioDecode(at("out.exr"), "R,G,B", tmp.path());
        EXPECT_EQ(compare(got, c.half && c.tol == 0 ? halves : src, c.tol), "");
        // vips reads it too (four bands: it adds alpha); its pixel (5, 3).
        if (haveTool("vips")) {
            const std::string v = capture("vips getpoint " + q(at("out.exr")) + " 5 3");
            float a = 0, b = 0, d = 0;
            ASSERT_EQ(std::sscanf(v.c_str(), "%f %f %f", &a, &b, &d), 3) << v;
            const size_t i = ((size_t)3 * W + 5) * 3;
            // Through its RGBA interface of half samples.
            EXPECT_NEAR(a, got[i], std::fabs(got[i]) / 1024);
            EXPECT_NEAR(b, got[i + 1], std::fabs(got[i + 1]) / 1024);
            EXPECT_NEAR(d, got[i + 2], std::fabs(got[i + 2]) / 1024);
        }
    }
    // Gray output is one channel, Y.
    const RunResult r = runLumatic({"-dim", std::to_string(W), std::to_string(H), "-output",
                                    "gray", at("src.RAW"), at("gray.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = capture("exrheader " + q(at("gray.exr")));
    EXPECT_NE(header.find("channels (type chlist):\n    Y, 16-bit floating-point, sampling 1 1\n"),
              std::string::npos)
        << header;
}

TEST_F(Exr, HalfOutputClampsWithOneWarningAndFloatKeepsNaN) {
    const float in[] = {1e5f, 2.f, -1e6f, INFINITY, NAN, 0.5f, 65504.f, 3.f, 70000.f,
                        NAN,  NAN, NAN};
    writeFile(at("big.RAW"), std::string((const char*)in, sizeof in));
    RunResult r = runLumatic({"-dim", "4", "1", at("big.RAW"), at("half.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line: (1e5, -1e6), (inf) and (70000) are clamped, 65504 itself is not.
    const std::string line = ">warning: 3 pixels above 65504 clamped to it for half-float output "
                             "of '" + at("half.exr") + "'\n";
    EXPECT_EQ(r.err.rfind("pexr.cpp@", 0), 0u) << r.err;
    ASSERT_GE(r.err.size(), line.size());
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::vector<float> want = {65504.f, 2.f, -65504.f, 65504.f, 0.f, 0.5f,
                                     65504.f, 3.f, 65504.f,  0.f,     0.f, 0.f};
    EXPECT_EQ(compare(oiioDecode(at("half.exr"), "R,G,B", tmp.path()), want, 0), "");
    r = runLumatic({"-dim", "4", "1", "-quality", "100", at("big.RAW"), at("float.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(compare(oiioDecode(at("float.exr"), "R,G,B", tmp.path()),
                      std::vector<float>(in, in + 12), 0),
              "");
}

TEST_F(Exr, NaNBecomesZeroInIntegerOutput) {
    // A float file of ours with NaN in one channel, in all three and in the last.
    const float in[] = {0.5f, NAN, 0.25f, NAN, NAN, NAN, 0.75f, 0.5f, 0.25f, 0.5f, 0.5f, NAN};
    writeFile(at("nan.RAW"), std::string((const char*)in, sizeof in));
    RunResult r = runLumatic({"-dim", "4", "1", "-quality", "100", at("nan.RAW"), at("nan.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(compare(oiioDecode(at("nan.exr"), "R,G,B", tmp.path()),
                      std::vector<float>(in, in + 12), 0),
              "");
    for (const char* mode : {"short+linear", "byte+linear"}) {
        SCOPED_TRACE(mode);
        r = runLumatic({"-output", mode, at("nan.exr"), at("out.tif")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The other samples as they are (within the integer step), NaN as 0.
        std::vector<float> want(in, in + 12);
        for (float& v : want)
            if (std::isnan(v)) v = 0;
        EXPECT_EQ(compare(oiioDecode(at("out.tif"), "R,G,B", tmp.path()), want,
                          mode[0] == 's' ? 1.0 / 65535 : 1.0 / 255),
                  "");
    }
    // Gray: the luminance of a pixel with any NaN is 0.
    r = runLumatic({"-output", "gray+short+linear", at("nan.exr"), at("gray.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> gray = oiioDecode(at("gray.tif"), "0", tmp.path());
    ASSERT_EQ(gray.size(), 4u);
    EXPECT_EQ(gray[0], 0.f);
    EXPECT_EQ(gray[1], 0.f);
    EXPECT_GT(gray[2], 0.4f);
    EXPECT_EQ(gray[3], 0.f);
}

// The lines of exrheader's listing, by attribute name.
std::map<std::string, std::string> attributes(const std::string& path) {
    std::map<std::string, std::string> a;
    std::istringstream in(capture("exrheader " + q(path)));
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty() || line.rfind("file ", 0) == 0) continue;
        if (line[0] == ' ') {
            a[name] += "\n" + line; // the rest of a multi-line value
            continue;
        }
        name = line.substr(0, line.find(' '));
        a[name] = line;
    }
    return a;
}

TEST_F(Exr, AttributesSurviveAConversion) {
    const std::string in = at("attr.exr");
    ASSERT_EQ(sh("oiiotool --pattern noise 20x10 3 -d half --origin +5+3 --fullsize 40x30+0+0 "
                 "--attrib owner 'Ann Owner' --attrib comments 'line one' "
                 "--attrib:type=float utcOffset -7200 --attrib:type=float longitude 2.35 "
                 "--attrib:type=float latitude 48.85 --attrib:type=float altitude 35 "
                 "--attrib:type=float expTime 0.01 --attrib:type=float aperture 2.8 "
                 "--attrib:type=float isoSpeed 200 --attrib:type=float focus 3.5 "
                 "--attrib:type=float whiteLuminance 250 --attrib:type=float xDensity 300 -o " +
                 q(in)),
              0);
    const RunResult r = runLumatic({in, at("out.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> before = attributes(in), after = attributes(at("out.exr"));
    for (const char* name : {"owner", "comments", "capDate", "utcOffset", "longitude", "latitude",
                             "altitude", "expTime", "aperture", "isoSpeed", "focus",
                             "whiteLuminance", "xDensity", "dataWindow", "displayWindow",
                             "pixelAspectRatio"}) {
        ASSERT_TRUE(before.count(name)) << name;
        EXPECT_EQ(after[name], before[name]) << name;
    }
    EXPECT_EQ(after["chromaticities"], "chromaticities (type chromaticities):\n"
                                       "    red   (0.64 0.33)\n    green (0.3 0.6)\n"
                                       "    blue  (0.15 0.06)\n    white (0.3127 0.329)");
}

TEST_F(Exr, RadianceMetadataBecomesAttributesAndBack) {
    const std::string pic = "#?RADIANCE\nOWNER= Ann Owner\nCAPDATE= 2021:06:07 08:09:10\n"
                            "GMT= 2021:06:07 06:09:10\nLATLONG= 48.850000 2.350000\n"
                            "EXPOSURE=2\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n"
                            "\x80\x80\x80\x81\x80\x80\x80\x81";
    writeFile(at("in.hdr"), pic);
    RunResult r = runLumatic({at("in.hdr"), at("out.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> a = attributes(at("out.exr"));
    EXPECT_EQ(a["owner"], "owner (type string): \"Ann Owner\"");
    EXPECT_EQ(a["capDate"], "capDate (type string): \"2021:06:07 08:09:10\"");
    EXPECT_EQ(a["utcOffset"], "utcOffset (type float): -7200");
    EXPECT_EQ(a["latitude"], "latitude (type float): 48.85");
    EXPECT_EQ(a["longitude"], "longitude (type float): 2.35");
    EXPECT_EQ(a["whiteLuminance"], "whiteLuminance (type float): 89.5"); // 179 / 2
    // And back into a Radiance header.
    r = runLumatic({at("out.exr"), at("back.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string back = readFile(at("back.hdr"));
    for (const char* line : {"\nOWNER= Ann Owner\n", "\nCAPDATE= 2021:06:07 08:09:10\n",
                             "\nGMT= 2021:06:07 06:09:10\n", "\nEXPOSURE=2.000000e+00\n"})
        EXPECT_NE(back.find(line), std::string::npos) << line << back.substr(0, 300);
}

TEST_F(Exr, OutputNamesUsersType) {
    ASSERT_EQ(sh("oiiotool --pattern noise 12x7 3 -d half -o " + q(at("in.exr"))), 0);
    const struct {
        std::string alias, name;
        std::vector<std::string> opts;
    } cases[] = {{"tiff", "tif", {}},
                 {"TIFF", "tif", {"-tmo", "histogram"}},
                 {"pic", "hdr", {}},
                 {"jpeg", "jpg", {"-tmo", "histogram"}},
                 {"JPEG", "jpg", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        std::vector<std::string> a = c.opts, b = c.opts;
        a.insert(a.end(), {at("in.exr"), at("out." + c.alias)});
        b.insert(b.end(), {at("in.exr"), at("out." + c.name)});
        const RunResult ra = runLumatic(a), rb = runLumatic(b);
        // What the writer of the usual name does, byte for byte; or the same refusal.
        EXPECT_EQ(ra.status, rb.status) << ra.err << rb.err;
        if (rb.status == 0) {
            EXPECT_EQ(ra.err, "");
            EXPECT_EQ(readFile(at("out." + c.alias)), readFile(at("out." + c.name)));
        } else {
            std::string err = ra.err;
            for (size_t p; (p = err.find(c.alias)) != std::string::npos;)
                err.replace(p, c.alias.size(), c.name);
            EXPECT_EQ(err, rb.err);
        }
    }
    // Names that are no format stay unknown.
    const RunResult r = runLumatic({at("in.exr"), at("out.tifff")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unknown image suffix 'tifff'"), std::string::npos) << r.err;
}

// Exit 1 with one line naming the file, and nothing written, in bounded memory: a run on a small
// file stays under 64 MiB. (Hangs are CTest's time-out's to catch: no timing here.)
// (Where no least size of the data is known, as with DWA, the program reserves the declared
// picture's memory before reading but touches none of it before the missing data fail the read;
// the address sanitizer's shadow of it is touched, an eighth of its size, so it is not checked
// there.)
void expectCleanFailure(const std::string& in, const std::string& out, const std::string& dir) {
    std::remove(out.c_str());
    const RunResult r = runLumatic({in, out});
    EXPECT_GE(r.peakKiB, 0) << "could not run lumatic";
    if (!SANITIZED) {
        EXPECT_LT(r.peakKiB, 64 * 1024);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(in), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0) << "output left behind";
    // No temporary file either.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            EXPECT_EQ(std::string(e->d_name).find(".tmp-"), std::string::npos) << e->d_name;
        closedir(d);
    }
}

// A copy of a file with its data and display windows replaced, cut after keep bytes.
std::string withWindow(const std::string& bytes, int x0, int y0, int x1, int y1, size_t keep) {
    std::string b = bytes;
    for (const char* name : {"dataWindow", "displayWindow"}) {
        const std::string key = std::string(name) + '\0' + "box2i" + '\0';
        const size_t at = b.find(key);
        if (at == std::string::npos) return "";
        const int32_t v[4] = {x0, y0, x1, y1};
        std::memcpy(&b[at + key.size() + 4], v, sizeof v);
    }
    return b.substr(0, std::min(keep, b.size()));
}

TEST_F(Exr, BadFilesFailWithOneLine) {
    ASSERT_EQ(sh("oiiotool --pattern noise 64x48 3 -d float --compression none -o " +
                 q(at("good.exr"))),
              0);
    ASSERT_EQ(sh("oiiotool --pattern noise 64x48 3 -d half --tile 1 1 -o " + q(at("tiles.exr"))),
              0);
    ASSERT_EQ(sh("oiiotool --pattern noise 64x48 3 -d half --compression dwab -o " +
                 q(at("dwab.exr"))),
              0);
    const std::string good = readFile(at("good.exr")), tiles = readFile(at("tiles.exr")),
                      dwab = readFile(at("dwab.exr"));
    // 48 uncompressed rows of 64 float RGB pixels behind their 48 offsets and the header.
    const size_t pixels = 48 * (8 + 64 * 3 * 4), headerEnd = good.size() - pixels - 48 * 8;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"wrong-magic", "P6\n64 48\n255\n" + std::string(200, 'x')},
        {"magic-only", good.substr(0, 4)},
        {"cut-in-header", good.substr(0, 200)},
        {"cut-in-offsets", good.substr(0, headerEnd + 40)},
        {"cut-in-pixels", good.substr(0, good.size() / 2)},
        {"cut-last-byte", good.substr(0, good.size() - 1)},
        {"huge-window", withWindow(good, 0, 0, (1 << 20) - 1, (1 << 20) - 1, 4000)},
        {"window-over-limit", withWindow(good, 0, 0, 1 << 20, 5, good.size())},
        {"window-inverted", withWindow(good, 10, 10, 0, 0, good.size())},
        {"window-int-range", withWindow(good, INT32_MIN, 0, INT32_MAX, 0, good.size())},
        {"huge-tiled-window", withWindow(tiles, 0, 0, (1 << 20) - 1, (1 << 20) - 1, 3000)},
        {"tiles-16000-square", withWindow(tiles, 0, 0, 15999, 15999, tiles.size())},
        // DWA data have no least size: the chunks that are not there fail.
        {"dwab-wide-cut", withWindow(dwab, 0, 0, (1 << 20) - 1, 47, dwab.size() - 10)},
        {"dwab-16000-square", withWindow(dwab, 0, 0, 15999, 15999, dwab.size())},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string in = at(name + ".exr");
        writeFile(in, bytes);
        expectCleanFailure(in, at("out.hdr"), tmp.path());
        std::remove(in.c_str());
    }
}

TEST_F(Exr, CrashCorpusFailsWithOneLine) {
    DIR* d = opendir(EXR_CORPUS_DIR);
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        SCOPED_TRACE(e->d_name);
        // The corpus keeps its own names; the reader is chosen by the suffix.
        const std::string in = at("in.exr");
        writeFile(in, readFile(std::string(EXR_CORPUS_DIR) + "/" + e->d_name));
        expectCleanFailure(in, at("out.tif"), tmp.path());
        files++;
    }
    closedir(d);
    EXPECT_GT(files, 10);
}

// Per-sample differences of two byte images.
struct ByteDiff {
    int max = 0;
    double mean = 0;
};
ByteDiff diff(const std::string& a, const std::string& b) {
    ByteDiff d;
    if (a.size() != b.size() || a.empty()) return ByteDiff{999, 999};
    for (size_t i = 0; i < a.size(); i++) {
        const int v = std::abs((unsigned char)a[i] - (unsigned char)b[i]);
        d.max = std::max(d.max, v);
        d.mean += v;
    }
    d.mean /= (double)a.size();
    return d;
}

TEST_F(Exr, ToneMappingAsTheRadianceReaders) {
    // The same samples as a Radiance picture (exact in RGBE) and as float EXR with the
    // Radiance reader's luminance scale (179) and primaries, over four decades.
    const int W = 240, H = 160;
    for (bool gray : {true, false}) {
        SCOPED_TRACE(gray ? "gray" : "color");
        std::vector<float> px((size_t)W * H * 3);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int c = 0; c < 3; c++) {
                    const int e = (x * 7 + y * 3) % 14 - 7, m = 128 + (x * 5 + y * 11) % 127;
                    const int mc = gray ? m : 128 + (x * 5 + y * 11 + c * 40) % 127;
                    px[((size_t)y * W + x) * 3 + c] = std::ldexp((float)mc / 256.f, e);
                }
        writeFile(at("src.RAW"), std::string((const char*)px.data(), px.size() * 4));
        const std::string dim[] = {"-dim", std::to_string(W), std::to_string(H)};
        ASSERT_EQ(runLumatic({dim[0], dim[1], dim[2], "-quality", "100", at("src.RAW"),
                              at("src.hdr")})
                      .status,
                  0);
        // The picture read back gives the EXR its samples, luminance scale and primaries.
        ASSERT_EQ(runLumatic({"-quality", "100", at("src.hdr"), at("src.exr")}).status, 0);
        for (const char* op : {"histogram", "human+histogram"}) {
            SCOPED_TRACE(op);
            const RunResult a = runLumatic({"-tmo", op, at("src.hdr"), at("rad.RAW")});
            const RunResult b = runLumatic({"-tmo", op, at("src.exr"), at("exr.RAW")});
            ASSERT_EQ(a.status, 0) << a.err;
            ASSERT_EQ(b.status, 0) << b.err;
            const ByteDiff d = diff(readFile(at("rad.RAW")), readFile(at("exr.RAW")));
            // The encoders of RGBE and float pixels round chroma differently.
            if (gray) {
                EXPECT_LE(d.max, 1);
            } else {
                EXPECT_LT(d.mean, 1.0);
            }
        }
    }
}

} // namespace
