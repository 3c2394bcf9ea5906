// Conversions between file formats through the lumatic binary, checked with independent tools
// where a format is involved: Radiance round trips, reader-side tone mapping, TIFF output.
#include "run_lumatic.h"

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

bool haveTool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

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
        char tmpl[] = "/tmp/lumatic-formats-XXXXXX";
        dir = mkdtemp(tmpl);
        scene = at("scene.hdr");
        ASSERT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " 64 48 " + scene).c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    long size(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0 ? (long)st.st_size : -1;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }
    std::string dir, scene;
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

} // namespace
