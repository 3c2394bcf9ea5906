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

// Inputs with alpha (RGBA, gray+alpha, palette with tRNS, transparent gray; 16-bit RGBA) into
// every writer: output without alpha gets the color (or the gray of gray files) unchanged and
// without the alpha; `-output in` keeps the alpha where the writer holds it (PNG, RAW) and drops
// it elsewhere.
TEST(PngCli, AlphaIsCarriedOrDroppedAsTheOutputAllows) {
    if (!havePil() || !haveTool("convert")) GTEST_SKIP() << "needs PIL and ImageMagick";
    TempDir d;
    ASSERT_EQ(std::system((std::string(PY) +
                           " -c \"from PIL import Image\nimport numpy as np\n"
                           "a = np.random.default_rng(5).integers(0, 256, (9, 11, 4), "
                           "dtype=np.uint8)\n"
                           "Image.fromarray(a, 'RGBA').save('" +
                           d.at("rgba.png") +
                           "')\n"
                           "Image.fromarray(a[:, :, :2].copy(), 'LA').save('" +
                           d.at("la.png") +
                           "')\n"
                           "Image.fromarray(a[:, :, :3].copy()).quantize(8).save('" +
                           d.at("pt.png") +
                           "', transparency=2)\n"
                           "Image.fromarray(a[:, :, 0].copy()).save('" +
                           d.at("gt.png") + "', transparency=int(a[0, 0, 0]))\"")
                              .c_str()),
              0);
    // Each check: what to compare, the input, our output (by PIL; RAW bytes directly; the size
    // of float files by ImageMagick).
    std::string checks, allOk;
    auto run = [&](const std::vector<std::string>& args, const std::string& check) {
        const RunResult r = runLumatic(args);
        EXPECT_EQ(r.status, 0) << r.err;
        checks += check + " " + args[args.size() - 2] + " " + args.back() + "\n";
        allOk += "ok\n";
    };
    for (const char* in : {"rgba", "la", "pt", "gt"}) {
        const std::string src = d.at(std::string(in) + ".png");
        const bool gray = in[0] == 'l' || in[0] == 'g';
        for (const char* out : {"o.png", "o.tif", "o.raw"})
            run({"-output", "byte", src, d.at(std::string(in) + out)},
                std::string(out) == "o.raw" ? "rgbraw" : "rgb");
        run({"-output", "byte", src, d.at(std::string(in) + "o.jpg")}, "size");
        run({src, d.at(std::string(in) + "o.pfm")}, "ident");
        run({src, d.at(std::string(in) + "o.hdr")}, "ident");
        run({"-output", "gray+byte", src, d.at(std::string(in) + "g.png")}, gray ? "gray" : "size");
        run({"-output", "gray+byte", src, d.at(std::string(in) + "g.tif")}, gray ? "gray" : "size");
        run({"-output", "in", src, d.at(std::string(in) + "i.png")}, "rgba");
        run({"-output", "in", src, d.at(std::string(in) + "i.tif")}, "rgb");
    }
    std::ofstream(d.at("checks.txt")) << checks;
    // PIL's view of each output against its view of the input (gray replicated, the palette
    // looked up, tRNS as alpha).
    EXPECT_EQ(capture(std::string(PY) +
                      " -c \"from PIL import Image\nimport numpy as np, subprocess\n"
                      "for l in open('" +
                      d.at("checks.txt") +
                      "'):\n"
                      "    what, i, o = l.split()\n"
                      "    a = np.array(Image.open(i).convert('RGBA'))\n"
                      "    if what == 'rgbraw':\n"
                      "        ok = open(o, 'rb').read() == a[:, :, :3].tobytes()\n"
                      "    elif what == 'ident':\n"
                      "        ok = subprocess.run(['identify', '-format', '%w %h', o], "
                      "capture_output=True, text=True).stdout == '11 9'\n"
                      "    else:\n"
                      "        b = Image.open(o); ok = b.size == (11, 9)\n"
                      "        want = {'rgb': ('RGB', a[:, :, :3]), 'gray': ('L', a[:, :, 0]),\n"
                      "                'rgba': ('RGBA', a)}.get(what)\n"
                      "        if want: ok = ok and b.mode == want[0] and (np.array(b) == "
                      "want[1]).all()\n"
                      "    print('ok' if ok else 'differ ' + l.strip())\""),
              allOk);
    // 16-bit RGBA of ImageMagick: its color in 16 bits, without the alpha.
    const std::string in16 = d.at("rgba16.png");
    ASSERT_EQ(std::system(("convert -size 13x5 gradient:red-blue -alpha set -channel A -fx 0.4 "
                           "+channel -depth 16 -define png:color-type=6 " +
                           in16)
                              .c_str()),
              0);
    for (const char* out : {"o16.png", "o16.tif"}) {
        const RunResult r = runLumatic({"-output", "sRGB+short", in16, d.at(out)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(capture("convert " + d.at(out) + " -depth 16 rgb:- | md5sum"),
                  capture("convert " + in16 + " -depth 16 rgb:- | md5sum"));
        EXPECT_EQ(capture("identify -format '%[channels]' " + d.at(out)), "srgb");
    }
}

// Exif of exiftool in a PNG goes on into our PNG (the orientation as eXIf) and TIFF files;
// -rotate 0 applies the stored orientation as PIL does.
TEST(PngCli, ExifTravelsAndTheOrientationIsWrittenAsExif) {
    if (!havePil() || !haveTool("exiftool")) GTEST_SKIP() << "needs PIL and exiftool";
    TempDir d;
    const std::string in = d.at("in.png");
    ASSERT_EQ(std::system((std::string(PY) +
                           " -c \"from PIL import Image\nimport numpy as np\n"
                           "a = np.random.default_rng(2).integers(0, 256, (5, 8, 3), "
                           "dtype=np.uint8)\n"
                           "Image.fromarray(a).save('" +
                           in +
                           "')\" && exiftool -q -overwrite_original -EXIF:Orientation#=8 "
                           "-EXIF:Make=Cam -EXIF:Model=Z9 " +
                           in)
                              .c_str()),
              0);
    // A PNG keeps the orientation (as eXIf), a TIFF the camera too.
    for (const char* out : {"o.png", "o.tif"}) {
        const RunResult r = runLumatic({"-output", "byte", in, d.at(out)});
        ASSERT_EQ(r.status, 0) << r.err;
        const bool png = std::string(out) == "o.png";
        EXPECT_EQ(capture("exiftool -s3 -EXIF:Orientation -EXIF:Make " + d.at(out)),
                  png ? "Rotate 270 CW\n" : "Rotate 270 CW\nCam\n");
    }
    // Applied: the pixels as PIL shows the input, stored upright.
    const RunResult r = runLumatic({"-rotate", "0", "-output", "byte", in, d.at("up.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(capture(std::string(PY) +
                      " -c \"from PIL import Image, ImageOps\nimport numpy as np\n"
                      "a = np.array(ImageOps.exif_transpose(Image.open('" +
                      in + "')))\nb = Image.open('" + d.at("up.png") +
                      "')\n"
                      "print(b.size, b.getexif().get(274, 1), (np.array(b) == a).all())\""),
              "(5, 8) 1 True\n");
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

// "Pf" gray of ImageMagick (big-endian, scale 1.0) in; ours "Pf" in our byte order with scale 1.0,
// the same values by numpy, ImageMagick and oiiotool, top row first.
TEST(PfmCli, GrayPfOfImageMagickBothWays) {
    if (!haveTool(PY) || !haveTool("convert") || !haveTool("oiiotool"))
        GTEST_SKIP() << "needs numpy, ImageMagick and oiiotool";
    TempDir d;
    const std::string im = d.at("im.pfm"), ours = d.at("ours.pfm");
    ASSERT_EQ(std::system(("convert -size 4x5 gradient: -colorspace gray -depth 32 -define "
                           "quantum:format=floating-point " +
                           im)
                              .c_str()),
              0);
    const RunResult r = runLumatic({"-output", "gray", im, ours});
    ASSERT_EQ(r.status, 0) << r.err;
    // The rows of a PFM (bottom-up in the file), top row first, as numpy reads them.
    auto rows = [](const std::string& path) {
        return "b = open('" + path +
               "', 'rb').read(); p = b.split(None, 4)\n"
               "w, h, s = int(p[1]), int(p[2]), float(p[3])\n"
               "v = np.frombuffer(p[4][-w*h*4:], dtype='<f4' if s < 0 else '>f4').reshape(h, "
               "w)[::-1]\n";
    };
    EXPECT_EQ(capture(std::string(PY) + " -c \"import numpy as np\n" + rows(im) + "a = v\n" +
                      rows(ours) +
                      "print(p[0].decode(), abs(s), (a == v).all(), a[0, 0], a[-1, 0])\""),
              "Pf 1.0 True 1.0 0.0\n");
    EXPECT_EQ(capture("convert " + ours + " -depth 16 gray:- | md5sum"),
              capture("convert " + im + " -depth 16 gray:- | md5sum"));
    EXPECT_EQ(capture(std::string(PY) + " -c \"import subprocess, numpy as np\n" + rows(im) +
                      "t = subprocess.run(['oiiotool', '--dumpdata', '" + ours +
                      "'], capture_output=True, text=True).stdout\n"
                      "o = [float(l.split(':')[1]) for l in t.splitlines() if "
                      "l.strip().startswith('Pixel')]\n"
                      "print(len(o), np.abs(np.array(o) - v.ravel()).max() < 1e-6)\""),
              "20 True\n");
}

// A 13-byte IHDR chunk of a PNG file with its CRC.
std::string ihdrChunk(uint32_t w, uint32_t h, int depth, int colorType) {
    auto be = [](uint32_t v) {
        return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    };
    const std::string body =
        "IHDR" + be(w) + be(h) + std::string{(char)depth, (char)colorType, 0, 0, 0};
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : body) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return be(13) + body + be(c ^ 0xFFFFFFFFu);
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
    std::string magic = png;
    magic[3] = 'X';
    // Sides of 2^20 and 40000 x 40000 16-bit RGBA in a file of 71 bytes.
    const std::string huge =
        png.substr(0, 8) + ihdrChunk(1u << 20, 1u << 20, 8, 2) + png.substr(33);
    const std::string big = png.substr(0, 8) + ihdrChunk(40000, 40000, 16, 6) + png.substr(33);
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"crc.png", crc, "checksum"},
        {"len.png", len, ""},
        {"cut.png", png.substr(0, 45), ""},
        {"magic.png", magic, "signature"},
        {"huge.png", huge, "too big"},
        {"big.png", big, "too big"},
        {"magic.pfm", "P6\n2 2\n255\n" + px, "Portable Float Map"},
        {"huge.pfm", "PF\n1048576 1048576\n-1\n" + px, "pixel block"},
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
