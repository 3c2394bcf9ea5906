// PNG and PFM through the lumatic binary: files of PIL, ImageMagick and oiiotool in, ours read
// back by them; damaged files fail with one line and leave no output behind.
#include "run_lumatic.h"

#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

const char* PY = "/usr/bin/python3";

bool havePil() {
    return haveTool(PY) &&
           std::system("/usr/bin/python3 -c 'import PIL.Image, numpy' >/dev/null 2>&1") == 0;
}

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int lines(const std::string& s) {
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// Python that compares the pixels of two images read by PIL: prints "same" or what differs.
std::string pilSame(const std::string& a, const std::string& b) {
    return capture(std::string(PY) +
                   " -c \"from PIL import Image\nimport numpy as np\n"
                   "x = np.array(Image.open('" +
                   a + "')); y = np.array(Image.open('" + b +
                   "'))\n"
                   "print('same' if x.shape == y.shape and (x == y).all() else 'differ %s %s' % "
                   "(x.shape, y.shape))\"");
}

TEST(PngCli, EightBitFilesOfPilRoundTripExactlyInPilAndImageMagick) {
    if (!havePil() || !haveTool("convert")) GTEST_SKIP() << "needs PIL and ImageMagick";
    TempDir d;
    for (const char* mode : {"RGB", "L"}) {
        SCOPED_TRACE(mode);
        const std::string in = d.at("in.png"), out = d.at("out.png");
        ASSERT_EQ(
            std::system(
                (std::string(PY) +
                 " -c \"from PIL import Image\nimport numpy as np\n"
                 "a = np.random.default_rng(3).integers(0, 256, (17, 23, 4), dtype=np.uint8)\n"
                 "Image.fromarray(a, 'RGBA').convert('" +
                 mode + "').save('" + in + "')\"")
                    .c_str()),
            0);
        const std::string cs = std::string(mode) == "L" ? "gray+byte" : "byte";
        const RunResult r = runLumatic({"-output", cs, in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pilSame(in, out), "same\n");
        // ImageMagick's decode of ours equals its decode of PIL's.
        const std::string fmt = std::string(mode) == "L" ? "gray:" : "rgb:";
        EXPECT_EQ(capture("convert " + out + " -depth 8 " + fmt + "-"),
                  capture("convert " + in + " -depth 8 " + fmt + "-"));
    }
}

TEST(PngCli, SixteenBitFilesOfImageMagickRoundTrip) {
    if (!haveTool("convert")) GTEST_SKIP() << "needs ImageMagick";
    TempDir d;
    const std::string in = d.at("in.png"), out = d.at("out.png"), tif = d.at("out.tif");
    ASSERT_EQ(std::system(("convert -size 31x7 gradient:red-blue -depth 16 " + in).c_str()), 0);
    RunResult r = runLumatic({"-output", "sRGB+short", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(capture("convert " + out + " -depth 16 rgb:- | md5sum"),
              capture("convert " + in + " -depth 16 rgb:- | md5sum"));
    r = runLumatic({"-output", "sRGB+short", in, tif});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(capture("convert " + tif + " -depth 16 rgb:- | md5sum"),
              capture("convert " + in + " -depth 16 rgb:- | md5sum"));
}

// A PFM by numpy of 5 x 3 color pixels, values k / 64 (exact in 16 bits too), written in the
// given byte order.
void numpyPfm(const std::string& path, bool little) {
    const std::string cmd = std::string(PY) +
                            " -c \"import numpy as np\n"
                            "a = (np.arange(45, dtype=np.float32) / 64).reshape(3, 5, 3)\n"
                            "f = open('" +
                            path +
                            "', 'wb')\n"
                            "f.write(b'PF\\n5 3\\n" +
                            (little ? "-1.0" : "1.0") +
                            "\\n')\n"
                            "f.write(a[::-1].astype('" +
                            (little ? "<f4" : ">f4") + "').tobytes())\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// "ok" when a PFM holds the pixels of numpyPfm (top row first) within tol.
std::string checkPfm(const std::string& path, double tol) {
    return capture(std::string(PY) +
                   " -c \"import numpy as np\n"
                   "b = open('" +
                   path +
                   "', 'rb').read()\n"
                   "parts = b.split(None, 4)\n"
                   "w, h, s = int(parts[1]), int(parts[2]), float(parts[3])\n"
                   "px = np.frombuffer(parts[4][-w*h*12:], dtype='<f4' if s < 0 else "
                   "'>f4').reshape(h, w, 3)[::-1]\n"
                   "a = (np.arange(45, dtype=np.float32) / 64).reshape(3, 5, 3)\n"
                   "print('ok' if (w, h) == (5, 3) and np.abs(px - a).max() <= " +
                   std::to_string(tol) + " else 'differ %g' % np.abs(px - a).max())\"");
}

TEST(PfmCli, FilesOfNumpyAndImageMagickInOursReadByImageMagickAndOiiotool) {
    if (!haveTool(PY) || !haveTool("convert") || !haveTool("oiiotool"))
        GTEST_SKIP() << "needs numpy, ImageMagick and oiiotool";
    TempDir d;
    for (bool little : {true, false}) {
        const std::string src = d.at("src.pfm");
        numpyPfm(src, little);
        const std::string ours = d.at("ours.pfm");
        RunResult r = runLumatic({src, ours});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(checkPfm(ours, 0), "ok\n");
        // Theirs in.
        ASSERT_EQ(std::system(("convert " + src + " " + d.at("im.pfm")).c_str()), 0);
        r = runLumatic({d.at("im.pfm"), d.at("back.pfm")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(checkPfm(d.at("back.pfm"), 1.0 / 65535), "ok\n");
        // Ours read by them.
        ASSERT_EQ(std::system(("convert " + ours + " " + d.at("im2.pfm")).c_str()), 0);
        EXPECT_EQ(checkPfm(d.at("im2.pfm"), 1.0 / 65535), "ok\n");
        // oiiotool here reads PFM but writes none: its dump of our pixels, top row first.
        EXPECT_EQ(capture(std::string(PY) +
                          " -c \"import subprocess, numpy as np\n"
                          "t = subprocess.run(['oiiotool', '--dumpdata', '" +
                          ours +
                          "'], capture_output=True, text=True).stdout\n"
                          "v = [float(x) for l in t.splitlines() if l.strip().startswith('Pixel') "
                          "for x in l.split(':')[1].split()]\n"
                          "a = (np.arange(45, dtype=np.float32) / 64)\n"
                          "print('ok' if len(v) == 45 and np.abs(np.array(v) - a).max() < 1e-6 "
                          "else 'differ', len(v))\""),
                  "ok 45\n");
    }
}

TEST(PngPfmCli, DamagedFilesFailWithOneLineAndNoOutput) {
    TempDir d;
    const std::string px(16, '\x3f');
    // A valid 2 x 2 gray PNG (made with Python's zlib), then damaged copies.
    const std::string png("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
                          "\x00\x00\x00\x02\x00\x00\x00\x02\x08\x00\x00\x00\x00\x57\xdd\x52"
                          "\xf8\x00\x00\x00\x0e\x49\x44\x41\x54\x78\x9c\x63\x10\x50\x60\x30"
                          "\x70\x00\x00\x01\x76\x00\xa1\xec\x30\x8a\xf4\x00\x00\x00\x00\x49"
                          "\x45\x4e\x44\xae\x42\x60\x82",
                          71);
    std::string crc = png;
    crc[30] ^= 0x10;
    std::string len = png;
    len[34] = 0x7f; // IDAT's length
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"crc.png", crc, "checksum"},
        {"len.png", len, ""},
        {"cut.png", png.substr(0, 45), ""},
        {"scale0.pfm", "Pf\n2 2\n0\n" + px, "scale"},
        {"nan.pfm", "Pf\n2 2\nnan\n" + px, "scale"},
        {"short.pfm", "PF\n2 2\n-1\n" + px, "Truncated file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(d.at(c.name), std::ios::binary) << c.bytes;
        for (const char* out : {"out.tif", "out.png", "out.pfm"}) {
            const RunResult r = runLumatic({d.at(c.name), d.at(out)});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(lines(r.err), 1) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_FALSE(exists(d.at(out)));
        }
    }
    // The control: the undamaged file converts.
    std::ofstream(d.at("good.png"), std::ios::binary) << png;
    const RunResult r = runLumatic({d.at("good.png"), d.at("good.pfm")});
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
