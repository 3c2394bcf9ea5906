// Conversions between file formats through the lumatic binary, checked with independent tools
// where a format is involved: Radiance round trips, reader-side tone mapping, TIFF output.
#include "run_lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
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

} // namespace
