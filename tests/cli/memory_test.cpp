// Memory from tiny files through the binary: a picture that claims a side over 1048576 pixels is
// refused at once with its reason, whatever it holds; the longest side allowed still converts.
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Memory : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumatic-memory-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    bool exists(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0;
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(at(name), std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir;
};

// A Radiance picture with the resolution string res whose scanlines of n pixels are each one
// pixel (1.0039, 0.5039, 0.2539) and an old-style run of it for the rest: a few bytes a scanline.
std::string runPicture(const std::string& res, int scanlines, long n) {
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + res + "\n";
    for (int s = 0; s < scanlines; s++) {
        out += "\x80\x40\x20\x81";
        for (long rest = n - 1; rest > 0; rest >>= 8) out += std::string("\x01\x01\x01", 3) + (char)(rest & 255);
    }
    return out;
}

TEST_F(Memory, SidesOverTheLimitAreRefusedAtOnce) {
    const struct {
        std::string bytes, size;
    } cases[] = {
        // The 113 bytes that took 4.65 GB: three valid scanlines of 119,000,000 pixels.
        {runPicture("-Y 3 +X 119000000", 3, 119000000), "119000000x3"},
        {runPicture("-Y 1 +X 1048577", 1, 1048577), "1048577x1"},
        {runPicture("+X 1048577 +Y 2", 1048577, 2).substr(0, 200), "1048577x2"},
    };
    ASSERT_EQ(cases[0].bytes.size(), 113u);
    for (const auto& c : cases) {
        write("big.hdr", c.bytes);
        const RunResult r = runLumatic({at("big.hdr"), at("out.hdr")});
        EXPECT_EQ(r.status, 1) << c.size;
        EXPECT_EQ(r.err, "parameter: " + at("big.hdr") + ": Unsupported feature: picture of " +
                             c.size + " pixels: sides over 1048576 pixels are not supported\n");
        EXPECT_FALSE(exists("out.hdr")) << c.size;
    }
}

TEST_F(Memory, TheLongestSideAllowedConverts) {
    write("long.hdr", runPicture("-Y 2 +X 1048576", 2, 1048576));
    const RunResult r = runLumatic({at("long.hdr"), at("out.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = read("out.hdr");
    EXPECT_NE(out.find("\n-Y 2 +X 1048576\n"), std::string::npos);
}

} // namespace
