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

// Converting a float picture to fewer bits at its own size needs no second picture: the pixels
// shrink where they are. A 4096 x 2048 picture (96 MiB as floats, 24 MiB in 8 bits) to 8 and
// 16 bits through the writers adds less than a tenth of the float picture to what a tiny
// picture's run takes, and the lossless 8-bit files hold the RAW output's pixels.
TEST_F(Memory, FewerBitsNeedNoSecondPicture) {
    if (SANITIZED) GTEST_SKIP() << "the address sanitizer's shadow memory adds to every peak";
    const int w = 4096, h = 2048;
    std::string pic = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2048 +X 4096\n";
    for (int s = 0; s < h; s++) {
        // A scanline of its own color, then a run of it to the end.
        pic += std::string{'\x01', '\x02', '\x02', '\x04'};
        pic += std::string{(char)(128 + s % 128), (char)(64 + s / 32), (char)(255 - s % 100), (char)129};
        for (long rest = w - 2; rest > 0; rest >>= 8)
            pic += std::string("\x01\x01\x01", 3) + (char)(rest & 255);
    }
    write("big.hdr", pic);
    write("tiny.hdr", runPicture("-Y 2 +X 2", 2, 2));
    const RunResult base = runLumatic({"-output", "sRGB", at("tiny.hdr"), at("tiny.tif")});
    ASSERT_EQ(base.status, 0) << base.err;
    const double floatKiB = w * (double)h * 12 / 1024;
    for (const char* out : {"o.tif", "o.jpg", "o.png", "o.RAW", "o16.tif"}) {
        const bool sixteen = std::string(out) == "o16.tif";
        const RunResult r = runLumatic(
            {"-quality", "100", "-output", sixteen ? "short" : "sRGB", at("big.hdr"), at(out)});
        ASSERT_EQ(r.status, 0) << out << ": " << r.err;
        EXPECT_LT(r.peakKiB - base.peakKiB, 0.1 * floatKiB + floatKiB) << out;
    }
    // Lossless 8-bit files, decoded by vips when it is here, against the RAW bytes.
    const std::string raw = read("o.RAW");
    ASSERT_EQ(raw.size(), (size_t)w * h * 3);
    EXPECT_EQ(raw.substr(3, 3), raw.substr((size_t)(w - 1) * 3, 3)); // a run of one color
    for (const char* out : {"o.tif", "o.png"}) {
        const RunResult v =
            runProgram("/usr/bin/vips", {"rawsave", at(out), at(std::string(out) + ".v")});
        if (v.status != 0) GTEST_SKIP() << "vips could not decode " << out << ": " << v.err;
        EXPECT_TRUE(read(std::string(out) + ".v") == raw) << out;
    }
}

} // namespace
