// Conversions between file formats through the lumatic binary, checked with independent tools
// where a format is involved: Radiance round trips, reader-side tone mapping, TIFF output.
//
// Expected pixel values are worked out by hand or with a few lines of python3 that follow the
// formulas of the tone mapper and of the encoders; each test says which.
#include "run_lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Output of a shell command.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A Radiance picture of flat RGBE pixels, rows top to bottom, behind the header lines given.
void writeRadiance(const std::string& path, int w, int h, const std::string& lines,
                   const std::vector<std::array<uint8_t, 4>>& px) {
    std::ofstream out(path, std::ios::binary);
    out << "#?RADIANCE\n" << lines << "FORMAT=32-bit_rle_rgbe\n\n-Y " << h << " +X " << w << "\n";
    for (const auto& p : px)
        out.write(reinterpret_cast<const char*>(p.data()), 4);
}

// The Rec. 709 primaries with the D65 white, those of every output encoding of the tests: such
// a picture is converted without a color matrix.
const std::string prims709 = "PRIMARIES= 0.6400 0.3300 0.3000 0.6000 0.1500 0.0600 0.3127 0.3290\n";

class Formats : public ::testing::Test {
  protected:
    void SetUp() override {
        scene = at("scene.hdr");
        ASSERT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " 64 48 " + scene).c_str()), 0);
    }
    std::string at(const std::string& name) const { return tmp.at(name); }
    long size(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0 ? (long)st.st_size : -1;
    }
    std::vector<std::string> names() const { return tmp.names(); }
    TempDir tmp{"lumatic-formats"};
    std::string scene;
};

TEST_F(Formats, RadianceRoundTripKeepsEveryPixel) {
    if (!haveTool("oiiotool")) GTEST_SKIP() << "oiiotool is not installed";
    const RunResult r = runLumatic({"-output", "in", scene, at("copy.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    // oiiotool decodes both files; identical RGBE bytes give identical floats.
    const std::string diff =
        capture("oiiotool '" + scene + "' '" + at("copy.hdr") + "' --diff 2>&1; echo rc=$?");
    EXPECT_NE(diff.find("PASS"), std::string::npos) << diff;
    EXPECT_NE(diff.find("rc=0"), std::string::npos) << diff;
}

TEST_F(Formats, HistogramToneMappingWhileReading) {
    RunResult r = runLumatic({"-tmo", "histogram", scene, at("mapped.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size("mapped.RAW"), 64L * 48 * 3);
    std::ifstream in(at("mapped.RAW"), std::ios::binary);
    const std::vector<unsigned char> px((std::istreambuf_iterator<char>(in)), {});
    // The sun saturates; the shadowed strip at the bottom stays dark but not black.
    ASSERT_EQ(px.size(), 64u * 48 * 3);
    const size_t sun = 3 * ((size_t)12 * 64 + 45);
    EXPECT_EQ(px[sun], 255);
    const size_t shadow = 3 * ((size_t)47 * 64 + 10);
    EXPECT_LT(px[shadow], 80);
    r = runLumatic({"-tmo", "human+histo", scene, at("human.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size("human.RAW"), 64L * 48 * 3);
}

// The "human" modifier reaches the reader: a dim gray scene of 8 pixels at luminances of about
// 0.01 and 0.0025 cd/m2 (mantissa 128 at exponents 129 and 127, EXPOSURE=17900 gives
// 179/17900 cd/m2 per unit). Too few pixels for histogram adjustment, so both map linearly:
// the plain operator scales the log-average world luminance Lw = exp(-1352/256) (the centres of
// the two histogram bins) to the display's sqrt(100 * 100/32) = 17.68 cd/m2, a factor 3475.7;
// human vision scales by the ratio of the threshold-versus-intensity function,
// tCT(17.68) / tCT(Lw) = 415.0, so the dim scene stays dim. The bytes are
// trunc(256 (exp(b/256) factor/100)^(1/2.2)) for the encoded brightness b (-1178 and -1532),
// with chroma bytes equal to the channel divisors for gray (python3 following the tone mapper).
TEST_F(Formats, HumanVisionKeepsADimSceneDim) {
    const std::string dim = at("dim.hdr");
    std::vector<std::array<uint8_t, 4>> px(8, {128, 128, 128, 129});
    for (int i = 4; i < 8; i++)
        px[i][3] = 127; // the bottom row
    writeRadiance(dim, 4, 2, "EXPOSURE=17900\n" + prims709, px);
    const struct {
        const char* tmo;
        uint8_t brighter, darker;
    } cases[] = {{"histogram", 158, 84}, {"human+histogram", 60, 32}};
    for (const auto& c : cases) {
        const RunResult r = runLumatic({"-tmo", c.tmo, dim, at("dim.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> want(24, c.brighter);
        std::fill(want.begin() + 12, want.end(), c.darker); // the bottom row
        EXPECT_EQ(fileBytes(at("dim.RAW")), want) << c.tmo;
    }
}

TEST_F(Formats, BlackPictureCannotBeToneMapped) {
    const std::string black = at("black.hdr");
    {
        std::ofstream out(black, std::ios::binary);
        out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 8\n";
        out << std::string(4 * 8 * 4, '\0');
    }
    const RunResult r = runLumatic({"-tmo", "histogram", black, at("black.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot tone-map black image"), std::string::npos) << r.err;
    EXPECT_EQ(size("black.RAW"), -1);
}

TEST_F(Formats, ReaderErrorsGiveTheirReason) {
    const std::string bad = at("nores.hdr");
    {
        std::ofstream out(bad, std::ios::binary);
        out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
    }
    const RunResult r = runLumatic({bad, at("out.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("data: " + bad + ": Format error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Cannot open"), std::string::npos) << r.err;
}

TEST_F(Formats, ToneMappedTiffCarriesTheComment) {
    if (!haveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
    const RunResult r = runLumatic({"-tmo", "histogram", scene, at("mapped.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = capture("tiffinfo '" + at("mapped.tif") + "' 2>&1");
    EXPECT_NE(info.find("Image Width: 64 Image Length: 48"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
    EXPECT_NE(info.find("HDR mapped to 8-bit/channel using global histogram adjustment"),
              std::string::npos)
        << info;
    EXPECT_EQ(names().size(), 2u); // the scene and the TIFF: no temporary file left
}

TEST_F(Formats, HostilePicturesFailCleanly) {
    // Every picture of the crash corpus: status 1, a reason on standard error, no output file.
    // (Pictures whose damage lies in a second frame convert their good first frame.)
    DIR* d = opendir(CORPUS_DIR);
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".hdr") != 0) continue;
        if (name.rfind("second-frame", 0) == 0) continue;
        files++;
        const RunResult r = runLumatic({std::string(CORPUS_DIR) + "/" + name, at("out.tif")});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.signal, 0) << name;
        EXPECT_NE(r.err.find(": "), std::string::npos) << name;
        EXPECT_EQ(size("out.tif"), -1) << name;
        std::remove(at("out.tif").c_str());
    }
    closedir(d);
    EXPECT_GT(files, 40);
}

TEST_F(Formats, RadianceMetadataReachesTheTiff) {
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const std::string pic = at("meta.hdr");
    {
        std::ofstream out(pic, std::ios::binary);
        out << "#?RADIANCE\nCAPDATE= 2024:01:02 03:04:05\nOWNER= Jane Doe\nEXPOSURE=0.5\n"
               "FORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n";
        for (int i = 0; i < 16; i++) out << "\x80\x80\x80\x81"; // (1.0, 1.0, 1.0) each
    }
    const RunResult r = runLumatic({"-quality", "100", "-comment", "made for a test", "-p",
                                    "JHalpha=0.5", pic, at("meta.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tags = capture("exiftool -s -s -s -ModifyDate -Artist -ImageDescription "
                                     "-StoNits '" + at("meta.tif") + "' 2>&1");
    EXPECT_NE(tags.find("2024:01:02 03:04:05"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Jane Doe"), std::string::npos) << tags;
    EXPECT_NE(tags.find("made for a test"), std::string::npos) << tags;
    EXPECT_NE(tags.find("JHalpha=0.5"), std::string::npos) << tags;
    // Radiance samples are watts; 179 lm/W over the exposure 0.5 gives 358 cd/m2 per unit.
    EXPECT_NE(tags.find("358"), std::string::npos) << tags;
}

// The pixels of a file as libvips reads them (raw samples in native order).
std::vector<uint8_t> vipsPixels(const std::string& file, const std::string& raw) {
    if (std::system(("vips rawsave '" + file + "' '" + raw + "' 2>/dev/null").c_str()) != 0)
        return {};
    return fileBytes(raw);
}

// The pixels of an 8-bit or 16-bit RGB file as ImageMagick reads them.
std::vector<uint8_t> magickPixels(const std::string& file, const std::string& raw, int bits) {
    const std::string cmd = "/usr/bin/convert '" + file + "' -depth " + std::to_string(bits) +
                            " -endian LSB rgb:'" + raw + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return fileBytes(raw);
}

// A TIFF tag as tiffdump prints it: "Name (number) TYPE (n) count<values>" gives "count<values>".
std::string tiffTag(const std::string& dump, int number) {
    std::string key = "(";
    key += std::to_string(number) + ") ";
    const size_t pos = dump.find(key);
    if (pos == std::string::npos) return "";
    const size_t type = dump.find(") ", pos + key.size()), eol = dump.find('\n', pos);
    return dump.substr(type + 2, eol - type - 2);
}

// CIE 1976 (u', v') of an XYZ triple.
std::pair<double, double> uvOf(const double xyz[3]) {
    const double d = xyz[0] + 15 * xyz[1] + 3 * xyz[2];
    return {4 * xyz[0] / d, 9 * xyz[1] / d};
}

// TIFF output in the three encodings a float picture is written in most often: LogLuv by
// default, 16-bit and 8-bit sRGB when asked; the tags as tiffdump shows them and the pixels as
// libvips and ImageMagick decode them. The 4 x 3 picture has the Rec. 709 primaries and
// components (m + 0.5)/256, m running through the mantissas below.
TEST_F(Formats, TiffOutputsReadByIndependentTools) {
    if (!haveTool("tiffdump") || !haveTool("vips")) GTEST_SKIP() << "needs tiffdump and vips";
    const bool magick = haveTool("/usr/bin/convert");
    const int m[12] = {1, 2, 3, 10, 50, 100, 128, 200, 255, 0, 77, 160};
    std::vector<std::array<uint8_t, 4>> px;
    for (int i = 0; i < 12; i++)
        px.push_back({(uint8_t)m[i], (uint8_t)m[(i + 4) % 12], (uint8_t)m[(i + 8) % 12], 128});
    const std::string pic = at("pic.hdr");
    writeRadiance(pic, 4, 3, prims709, px);
    auto sample = [&](int p, int c) { return m[(p + 4 * c) % 12]; };

    // Default: float RGB becomes SGILog-compressed LogLuv, pixels turned into XYZ with the matrix
    // of the primaries adapted to the equal-energy white (computed in double precision with
    // python3 from the chromaticities and the Sharp cone matrices). libvips decodes LogLuv to
    // XYZ times its D65 white; LogLuv keeps luminance to 2^(1/256) and (u', v') to 1/410.
    {
        const RunResult r = runLumatic({pic, at("logluv.tif")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string dump = capture("tiffdump '" + at("logluv.tif") + "'");
        EXPECT_EQ(tiffTag(dump, 259), "1<34676>") << dump; // SGILog
        EXPECT_EQ(tiffTag(dump, 262), "1<32845>") << dump; // CIE Log2(L) (u', v')
        EXPECT_EQ(tiffTag(dump, 37439), "1<179>") << dump; // StoNits of the picture
        const std::vector<uint8_t> got = vipsPixels(at("logluv.tif"), at("logluv.raw"));
        ASSERT_EQ(got.size(), 12u * 3 * 4);
        const float* xyz = reinterpret_cast<const float*>(got.data());
        const double toXyz[3][3] = {{0.4465052, 0.3794944, 0.1739957},
                                    {0.2276177, 0.7019246, 0.0704000},
                                    {0.0167603, 0.1094162, 0.8737218}};
        const double vipsWhite[3] = {95.047, 100.0, 108.8827};
        for (int p = 0; p < 12; p++) {
            double want[3], have[3];
            for (int i = 0; i < 3; i++) {
                want[i] = 0;
                for (int j = 0; j < 3; j++)
                    want[i] += toXyz[i][j] * (sample(p, j) + 0.5) / 256;
                have[i] = xyz[3 * p + i] / vipsWhite[i];
            }
            EXPECT_NEAR(have[1] / want[1], 1, 0.003) << "pixel " << p;
            const auto [wu, wv] = uvOf(want);
            const auto [hu, hv] = uvOf(have);
            EXPECT_NEAR(hu, wu, 1 / 410.) << "pixel " << p;
            EXPECT_NEAR(hv, wv, 1 / 410.) << "pixel " << p;
        }
    }
    // 16-bit: linear samples trunc(65536 (m + 0.5)/256) = 256 m + 128, uncompressed, with the
    // Software tag "dcraw" that tells readers they are linear. sRGB: LZW-compressed bytes of gamma
    // 2.2, trunc(256 ((trunc(1024 v) + 0.5)/1024)^(1/2.2)), or trunc(256 v^(1/2.2)) below 0.012
    // (m = 0, 1 and 2); by hand with python3.
    const int code[12] = {24, 31, 36, 60, 122, 167, 187, 229, 255, 15, 148, 207}; // of m[i]
    std::vector<uint8_t> shorts, bytes;
    for (int p = 0; p < 12; p++)
        for (int c = 0; c < 3; c++) {
            const int v = 256 * sample(p, c) + 128;
            shorts.insert(shorts.end(), {(uint8_t)(v & 255), (uint8_t)(v >> 8)});
            bytes.push_back((uint8_t)code[(p + 4 * c) % 12]);
        }
    const struct {
        const char* mode;
        int bits;
        const char *bitsTag, *compression;
        const std::vector<uint8_t>& want;
    } integers[] = {
        {"short", 16, "3<16 16 16>", "1<1>", shorts},
        {"sRGB", 8, "3<8 8 8>", "1<5>", bytes},
    };
    for (const auto& c : integers) {
        SCOPED_TRACE(c.mode);
        const std::string file = at(std::string(c.mode) + ".tif");
        const RunResult r = runLumatic({"-output", c.mode, pic, file});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string dump = capture("tiffdump '" + file + "'");
        EXPECT_EQ(tiffTag(dump, 258), c.bitsTag) << dump;
        EXPECT_EQ(tiffTag(dump, 259), c.compression) << dump;
        EXPECT_EQ(tiffTag(dump, 262), "1<2>") << dump; // RGB
        EXPECT_EQ(tiffTag(dump, 305), c.bits == 16 ? "6<dcraw\\0>" : "") << dump;
        EXPECT_EQ(vipsPixels(file, at("vips.raw")), c.want);
        if (magick) {
            EXPECT_EQ(magickPixels(file, at("magick.raw"), c.bits), c.want);
        }
    }
}

} // namespace
