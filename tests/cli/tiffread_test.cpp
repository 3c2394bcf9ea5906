// TIFF input through the lumatic binary: files of tiffcp, ImageMagick, libvips and oiiotool give
// the pixels that libvips or PIL decode; LogLuv and LogL give libtiff's float decode; histogram
// tone mapping of float, 16-bit and LogLuv TIFFs matches that of the Radiance picture with the
// same pixels; hostile files fail with a reason.
#include "run_lumatic.h"

#include "test_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <tiffio.h>
#include <vector>

namespace {

// Runs the lumatic binary on TIFF files and compares what it writes with a reference: another
// decoder's pixels, a formula, libtiff's view of the tags, or a second run of lumatic. Inputs come
// from outside tools, from the libtiff and Radiance writers below, or from the two corpus
// directories. The fixture keeps the files of a test in a temporary directory, and readNative
// turns name.tif into name.RAW there, headerless pixels that can be compared byte by byte. Tests
// that need a missing tool are skipped.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> readFloats(const std::string& path) {
    // The bytes are taken as floats in the machine's own order, and a tail of fewer than four
    // bytes is dropped: 10 bytes give 2 floats. The size checks in the callers catch a short file.
    const std::vector<uint8_t> b = readBytes(path);
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

// Returns 0 when the command succeeds; a missing program gives a nonzero status from the shell.
// The redirection is appended to the text, so it covers just the last command if cmd holds
// several.
int sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Single quotes keep spaces, and the brackets of libvips save options such as
// "x.tif[compression=jpeg]", away from the shell. A name that itself holds a single quote would
// end the quoting early.
std::string q(const std::string& s) {
    return "'" + s + "'";
}

// A Python interpreter that has PIL, or "".
std::string pilPython() {
    // The import fails in the same way whether the interpreter or the module is missing, so one
    // status answers both questions. The system's interpreter is tried before the one on the PATH.
    for (const char* py : {"/usr/bin/python3", "python3"})
        if (sh(std::string(py) + " -c 'import PIL.Image'") == 0) return py;
    return "";
}

// GoogleTest builds a new fixture object for each test, so tmp is not shared between tests and
// short names such as out.RAW can be used again in another one.
class TiffInput : public ::testing::Test {
  protected:
    TempDir tmp{"lumatic-tiffcli"};
    std::string at(const std::string& name) const { return tmp.at(name); }
    // Used to check that a failed conversion leaves no output file behind.
    bool exists(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0;
    }
    // lumatic's native pixels of name.tif in name.RAW; true on success.
    bool readNative(const std::string& name) {
        // An EXPECT is needed here because the ASSERT macros return without a value and do not
        // compile in a function that returns bool. The failure is recorded at this point, and the
        // caller decides from the result whether to go on.
        const RunResult r = runLumatic({"-output", "in", at(name + ".tif"), at(name + ".RAW")});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return r.status == 0;
    }
};

// ---------------------------------------------------------------- peers' files

TEST_F(TiffInput, PeerFilesReadAsVipsAndPilDecodeThem) {
    if (!haveTool("vips") || !haveTool("tiffcp") || !haveTool("/usr/bin/convert"))
        GTEST_SKIP() << "needs vips, tiffcp and ImageMagick";
    const std::string convert = "/usr/bin/convert";
    // 8-bit and 16-bit RGB sources of many colors and odd sizes (tiles are 16 x 16).
    ASSERT_EQ(sh(convert + " -size 53x37 gradient:red-blue -swirl 120 \\( -size 53x37 "
                           "gradient:yellow-black -rotate 90 -resize 53x37! \\) -compose difference "
                           "-composite -type truecolor -depth 16 " + q(at("src16.tif"))),
              0);
    // The 8-bit source is made from the 16-bit one, so both show the same picture and differ in
    // depth.
    ASSERT_EQ(sh(convert + " " + q(at("src16.tif")) + " -depth 8 -compress none " +
                 q(at("src8.tif"))),
              0);
    struct Variant {
        const char* name;
        std::string command; // makes name.tif
    };
    const std::string s8 = q(at("src8.tif")), s16 = q(at("src16.tif"));
    auto out = [&](const char* name) { return q(at(std::string(name) + ".tif")); };
    // The commands run from top to bottom and the order matters: vips-float-lzw copies the file
    // that vips-float has just made. The variants span compressions, predictors, strip heights,
    // tiles, separate planes, gray and float samples.
    const std::vector<Variant> variants = {
        {"cp-none", "tiffcp -c none " + s8 + " " + out("cp-none")},
        {"cp-lzw", "tiffcp -c lzw " + s8 + " " + out("cp-lzw")},
        {"cp-lzw-pred", "tiffcp -c lzw:2 " + s16 + " " + out("cp-lzw-pred")},
        {"cp-zip", "tiffcp -c zip " + s8 + " " + out("cp-zip")},
        {"cp-packbits", "tiffcp -c packbits " + s8 + " " + out("cp-packbits")},
        {"cp-jpeg", "tiffcp -c jpeg -r 16 " + s8 + " " + out("cp-jpeg")},
        {"cp-jpeg-rgb", "tiffcp -c jpeg:r -r 16 " + s8 + " " + out("cp-jpeg-rgb")},
        {"cp-tiles", "tiffcp -t -w 16 -l 16 -c lzw " + s16 + " " + out("cp-tiles")},
        {"cp-separate", "tiffcp -p separate -r 5 " + s8 + " " + out("cp-separate")},
        {"cp-rows3", "tiffcp -r 3 -c zip " + s16 + " " + out("cp-rows3")},
        {"im-lzw", convert + " " + s8 + " -compress lzw " + out("im-lzw")},
        {"im-zip16", convert + " " + s16 + " -compress zip " + out("im-zip16")},
        {"im-gray8", convert + " " + s8 + " -colorspace gray " + out("im-gray8")},
        {"im-gray16", convert + " " + s16 + " -colorspace gray -depth 16 " + out("im-gray16")},
        {"im-float", convert + " " + s16 +
                         " -define quantum:format=floating-point -depth 32 -compress zip " +
                         out("im-float")},
        {"vips-float", "vips cast " + s8 + " " + out("vips-float") + " float"},
        {"vips-float-lzw", "vips copy " + out("vips-float") + " " +
                               q(at("vips-float-lzw.tif[compression=lzw,predictor=float]"))},
        {"vips-tiles", "vips copy " + s16 + " " +
                           q(at("vips-tiles.tif[tile,tile-width=16,tile-height=16,"
                                "compression=deflate]"))},
        {"vips-jpeg", "vips copy " + s8 + " " + q(at("vips-jpeg.tif[compression=jpeg]"))},
    };
    std::vector<std::string> names;
    for (const Variant& v : variants) {
        ASSERT_EQ(sh(v.command), 0) << v.command;
        names.push_back(v.name);
    }
    // oiiotool is an extra: without it the test still compares the files of the other writers.
    if (haveTool("oiiotool")) {
        ASSERT_EQ(sh("oiiotool " + s16 + " -d float -o " + out("oiio-float")), 0);
        ASSERT_EQ(sh("oiiotool " + s16 + " -d uint16 --tile 16 16 -o " + out("oiio-tiles")), 0);
        ASSERT_EQ(sh("oiiotool " + s8 + " --planarconfig separate -o " + out("oiio-separate")), 0);
        names.insert(names.end(), {"oiio-float", "oiio-tiles", "oiio-separate"});
    }
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        // readNative has already recorded the failure, so the remaining files are still compared.
        if (!readNative(n)) continue;
        // rawsave writes the decoded samples with no header, in the same layout as lumatic's RAW
        // file, so equal pixels mean equal bytes.
        ASSERT_EQ(sh("vips rawsave " + q(at(n + ".tif")) + " " + q(at(n + ".vraw"))), 0);
        const std::vector<uint8_t> ours = readBytes(at(n + ".RAW")), theirs = readBytes(at(n + ".vraw"));
        // 53 x 37 = 1961 bytes is the smallest right answer, one byte per pixel for 8-bit gray;
        // float RGB takes twelve times as much. Without this bound two empty files would compare
        // as equal.
        EXPECT_GE(ours.size(), 53u * 37);
        EXPECT_TRUE(ours == theirs) << ours.size() << " against " << theirs.size() << " bytes";
    }

    // Tiles with separate planes, which libvips does not read: PIL's decode.
    const std::string py = pilPython();
    // The comparisons above have run by now, so a missing PIL ends the test early instead of
    // marking it as skipped.
    if (py.empty()) return;
    ASSERT_EQ(sh("tiffcp -p separate -t -w 16 -l 16 " + s8 + " " + out("cp-separate-tiles")), 0);
    ASSERT_TRUE(readNative("cp-separate-tiles"));
    {
        // The stream is a temporary that is destroyed at the end of the statement, which flushes
        // and closes the script before Python opens it.
        std::ofstream(at("pil.py")) << "import sys\nfrom PIL import Image\n"
                                       "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1])."
                                       "convert('RGB').tobytes())\n";
    }
    ASSERT_EQ(sh(py + " " + q(at("pil.py")) + " " + out("cp-separate-tiles") + " " +
                 q(at("pil.raw"))),
              0);
    EXPECT_TRUE(readBytes(at("cp-separate-tiles.RAW")) == readBytes(at("pil.raw")));
    // PIL's own TIFF writer.
    {
        std::ofstream(at("pilsave.py"))
            << "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
               "im.save(sys.argv[2] + '/pil-rgb.tif')\nim.convert('L').save(sys.argv[2] + "
               "'/pil-l.tif', compression='tiff_lzw')\n";
    }
    ASSERT_EQ(sh(py + " " + q(at("pilsave.py")) + " " + s8 + " " + q(tmp.path())), 0);
    // No convert('RGB') here: pil-l is a gray picture, and its bytes must stay one per pixel to
    // match lumatic's native output.
    for (const char* n : {"pil-rgb", "pil-l"}) {
        ASSERT_TRUE(readNative(n));
        ASSERT_EQ(sh(py + " -c \"import sys; from PIL import Image; open(sys.argv[2], 'wb')."
                          "write(Image.open(sys.argv[1]).tobytes())\" " +
                     out(n) + " " + q(at(std::string(n) + ".pil"))),
                  0);
        EXPECT_TRUE(readBytes(at(std::string(n) + ".RAW")) == readBytes(at(std::string(n) + ".pil")))
            << n;
    }
}

// Three valid files that ordinary tools write but the reader refuses: a palette picture, 16-bit
// floats and an alpha channel. The test fixes the whole text on standard error, so a changed
// wording or a second line fails it.
TEST_F(TiffInput, UnsupportedPeerEncodingsNameWhatIsMissing) {
    if (!haveTool("/usr/bin/convert")) GTEST_SKIP() << "needs ImageMagick";
    ASSERT_EQ(sh("/usr/bin/convert -size 16x16 gradient: -type palette -colors 16 " +
                 q(at("palette.tif"))),
              0);
    ASSERT_EQ(sh("/usr/bin/convert -size 16x16 gradient: -define quantum:format=floating-point "
                 "-depth 16 -compress zip " + q(at("half.tif"))),
              0);
    ASSERT_EQ(sh("/usr/bin/convert -size 16x16 gradient: -alpha set -channel A -fx 0.5 " +
                 q(at("rgba.tif"))),
              0);
    const struct {
        const char* file;
        const char* line;
    } cases[] = {
        {"palette.tif", "Unsupported feature: unsupported photometric interpretation (3)"},
        {"half.tif", "Unsupported feature: unsupported float size (16 bits)"},
        {"rgba.tif", "Unsupported feature: inconsistent samples/pixel (alpha?)"},
    };
    for (const auto& c : cases) {
        // The cases share the name out.hdr; since none of them may create it, a file found
        // afterwards comes from a run that should have refused its input.
        const RunResult r = runLumatic({at(c.file), at("out.hdr")});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.err, "parameter: " + at(c.file) + ": " + c.line + "\n");
        EXPECT_FALSE(exists("out.hdr"));
    }
}

// ---------------------------------------------------------------- LogLuv and LogL

// A Radiance picture of w x h pixels from RGBE quadruples made by f(x, y, quad).
template <class F> void writeRadiance(const std::string& path, int w, int h, F f) {
    std::ofstream o(path, std::ios::binary);
    // The pixels follow as plain quadruples, although the format line names the run-length
    // variant, which also covers flat data. A first pixel starting with 2, 2 would announce a
    // run-length scanline and 1, 1, 1 a repeat record; the pictures made in these tests keep every
    // mantissa at 40 or more, so neither can occur.
    o << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << h << " +X " << w << "\n";
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t p[4];
            // The array starts out uninitialized, so f has to set all four bytes.
            f(x, y, p);
            o.write(reinterpret_cast<const char*>(p), 4);
        }
}

// Decoded value of mantissa m at exponent e: (m + 0.5) 2^(e - 136).
double rgbeValue(int m, int e) {
    // For example, m = 128 and e = 128 give 128.5 / 256 = 0.501953125.
    return std::ldexp(m + 0.5, e - 136);
}

TEST_F(TiffInput, LogLuvAndLogLGiveLibtiffsFloats) {
    if (!haveTool("vips")) GTEST_SKIP() << "needs vips";
    // The remainders stay below 216 and 20, so mantissas lie in 40..255 and exponents in 118..137,
    // and no byte overflows. Pixel (1, 1) gets 40 + 48 = 88 for red and the exponent 118 + 4 =
    // 122. The different multipliers make the three channels vary independently.
    writeRadiance(at("scene.hdr"), 61, 43, [](int x, int y, uint8_t* p) {
        p[0] = (uint8_t)(40 + (x * 37 + y * 11) % 216);
        p[1] = (uint8_t)(40 + (x * 13 + y * 29) % 216);
        p[2] = (uint8_t)(40 + (x * 7 + y * 41) % 216);
        p[3] = (uint8_t)(118 + (x + 3 * y) % 20);
    });
    // vips gives LogLuv as XYZ scaled to its D65 white, and LogL as the 16-bit codes.
    const double vipsWhite[3] = {95.047, 100, 108.8827};
    for (const char* q90 : {"90", "40"}) {
        SCOPED_TRACE(q90);
        // Encodes the picture with lumatic itself; both decoders then read the same luv.tif, so
        // the loss in the encoding does not enter the comparison. The second round overwrites the
        // files of the first.
        const RunResult w = runLumatic({"-quality", q90, at("scene.hdr"), at("luv.tif")});
        ASSERT_EQ(w.status, 0) << w.err;
        ASSERT_TRUE(readNative("luv"));
        ASSERT_EQ(sh("vips rawsave " + q(at("luv.tif")) + " " + q(at("luv.vraw"))), 0);
        const std::vector<float> ours = readFloats(at("luv.RAW")), theirs = readFloats(at("luv.vraw"));
        // Both sizes are checked before the loop, which indexes the two arrays with one counter.
        ASSERT_EQ(ours.size(), 61u * 43 * 3);
        ASSERT_EQ(theirs.size(), ours.size());
        double worst = 0;
        for (size_t i = 0; i < ours.size(); i++)
            worst = std::max(worst, std::fabs(ours[i] * vipsWhite[i % 3] - theirs[i]) / theirs[i]);
        // The error is relative, so dark pixels count as much as bright ones. The limit is about
        // 17 times the rounding error of a float (2^-24), which leaves room for a different order
        // of arithmetic but not for a different code.
        EXPECT_LT(worst, 1e-6);
    }
    const RunResult w = runLumatic({"-output", "Y", at("scene.hdr"), at("logl.tif")});
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_TRUE(readNative("logl"));
    ASSERT_EQ(sh("vips rawsave " + q(at("logl.tif")) + " " + q(at("logl.vraw"))), 0);
    const std::vector<float> ours = readFloats(at("logl.RAW"));
    const std::vector<uint8_t> codes = readBytes(at("logl.vraw"));
    // One 2-byte code faces one 4-byte float, so the byte count must be twice the number of
    // floats.
    ASSERT_EQ(codes.size(), ours.size() * 2);
    double worst = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        int16_t L;
        // Copied because a byte buffer cannot be read through an int16_t pointer portably. As an
        // example, L = 16384 gives 2^(16384.5 / 256 - 64) = 2^(0.5 / 256), about 1.00135.
        std::memcpy(&L, &codes[2 * i], 2);
        // The LogL code L stands for 2^((L + 0.5)/256 - 64).
        const double Y = std::exp2((L + 0.5) / 256 - 64);
        worst = std::max(worst, std::fabs(ours[i] - Y) / Y);
    }
    EXPECT_LT(worst, 1e-6);
}

// ---------------------------------------------------------------- tone mapping

// One directory written by libtiff from floats (RGB or XYZ) or 16-bit values, with StoNits
// (unless 0) and the primaries of Radiance's RGB.
bool writeTiff(const std::string& path, int w, int h, int photometric, int compression, int bits,
               const std::vector<float>& samples, double stonits = 179) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    const bool log = photometric == PHOTOMETRIC_LOGLUV;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    // bits selects the sample type as well: 16 means unsigned integers, and the callers' other
    // value, 32, means floats.
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, bits == 16 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Low strips make the reader cross many strip borders: 48 rows give 12 strips, and 30 rows
    // give 8, the last with 2 rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    // The value travels through a variable argument list, where libtiff expects a double for this
    // tag.
    if (stonits > 0) TIFFSetField(tif, TIFFTAG_STONITS, stonits);
    // Tells the codec that the scanlines arrive as float XYZ, which it encodes itself. The tag
    // belongs to the codec, so the compression must be set before it.
    if (log) TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    if (bits == 16) TIFFSetField(tif, TIFFTAG_SOFTWARE, "dcraw (linear)");
    if (!log) {
        // Chromaticities describe RGB samples; a LogLuv file holds XYZ-based color and needs none.
        float prims[6] = {0.640f, 0.330f, 0.290f, 0.600f, 0.150f, 0.060f};
        float white[2] = {1.f / 3, 1.f / 3};
        TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, prims);
        TIFFSetField(tif, TIFFTAG_WHITEPOINT, white);
    }
    bool ok = true;
    // Twelve bytes per pixel hold three floats; 16-bit rows use the first half.
    std::vector<uint8_t> row((size_t)w * 12);
    for (int y = 0; y < h && ok; y++) {
        for (int i = 0; i < 3 * w; i++) {
            const float v = samples[(size_t)y * 3 * w + i];
            if (bits == 16) {
                // The cast drops any fraction and needs a value below 65536. The caller's values
                // meet both: the smallest exponent, 121, gives (m + 0.5) * 2, a whole number, and
                // the largest pixel gives 255.5 * 256 = 65408.
                const uint16_t s = (uint16_t)v;
                std::memcpy(&row[2 * i], &s, 2);
            } else {
                std::memcpy(&row[4 * i], &v, 4);
            }
        }
        // A failed row ends the loop, but the file is still closed below and the caller gets
        // false.
        ok = TIFFWriteScanline(tif, row.data(), y, 0) > 0;
    }
    TIFFClose(tif);
    return ok;
}

TEST_F(TiffInput, HistogramToneMappingMatchesTheRadiancePicture) {
    // Mantissas 100..255 at exponents 121..128: values (m + 0.5) 2^(e - 136), which 16 bits hold
    // exactly as (m + 0.5) 2^(e - 120) (a 16-bit value v stands for v / 65536). Over eight
    // stops, so that histogram adjustment runs.
    const int W = 64, H = 48;
    std::vector<uint8_t> quads;
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same picture on
    // every platform.
    uint32_t seed = 99;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        // The upper half is used because the low bits of such a generator repeat after short
        // periods. n must be positive.
        return (int)((seed >> 16) % (uint32_t)n);
    };
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int e = 121 + next(8);
            // The top bit stays set, as in a normalized RGBE pixel. For m = 200 the other two
            // channels are 200 less 0..59, so 141..200. The braced list below is evaluated from
            // left to right, which fixes the order of the calls to next.
            const int m = 128 + next(128);
            // Mild colors: each channel within 30 % of the largest.
            quads.insert(quads.end(), {(uint8_t)m, (uint8_t)(m - next(m * 3 / 10)),
                                       (uint8_t)(m - next(m * 3 / 10)), (uint8_t)e});
        }
    writeRadiance(at("scene.hdr"), W, H, [&](int x, int y, uint8_t* p) {
        std::memcpy(p, &quads[4 * ((size_t)y * W + x)], 4);
    });
    std::vector<float> rgb, rgb16, xyz;
    // XYZ of Radiance's RGB primaries (white (1/3, 1/3)).
    const double M[3][3] = {{0.5141446, 0.3238845, 0.1619709},
                            {0.2651058, 0.6701058, 0.0647884},
                            {0.0241005, 0.1228527, 0.8530467}};
    // The three sample sets come from one decoded pixel, so the files differ in encoding alone. A
    // channel with m = 128 and e = 121 is 128.5 / 32768 = 0.0039215 as a float and exactly 257 as
    // a 16-bit sample.
    for (size_t i = 0; i < quads.size(); i += 4) {
        double c[3];
        for (int k = 0; k < 3; k++) {
            c[k] = rgbeValue(quads[i + k], quads[i + 3]);
            rgb.push_back((float)c[k]);
            rgb16.push_back((float)(c[k] * 65536));
        }
        for (int k = 0; k < 3; k++)
            xyz.push_back((float)(M[k][0] * c[0] + M[k][1] * c[1] + M[k][2] * c[2]));
    }
    // The default StoNits of 179 is what one unit means in a Radiance picture without an EXPOSURE
    // line, so these files and scene.hdr describe the same luminances.
    ASSERT_TRUE(writeTiff(at("float.tif"), W, H, PHOTOMETRIC_RGB, COMPRESSION_LZW, 32, rgb));
    ASSERT_TRUE(writeTiff(at("short.tif"), W, H, PHOTOMETRIC_RGB, COMPRESSION_NONE, 16, rgb16));
    ASSERT_TRUE(writeTiff(at("luv.tif"), W, H, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 32, xyz));

    RunResult r = runLumatic({"-tmo", "histogram", at("scene.hdr"), at("ref.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> ref = readBytes(at("ref.RAW"));
    ASSERT_EQ(ref.size(), (size_t)W * H * 3);
    // Filled by the first file in the list, float, which therefore has to come before short. The
    // luv result is compared with the Radiance one alone, since its encoding is lossy.
    std::vector<uint8_t> floatBytes;
    for (const char* n : {"float", "short", "luv"}) {
        SCOPED_TRACE(n);
        r = runLumatic({"-tmo", "histogram", at(std::string(n) + ".tif"), at("out.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> got = readBytes(at("out.RAW"));
        ASSERT_EQ(got.size(), ref.size());
        // The same values as floats and as 16-bit samples: the same bytes.
        if (floatBytes.empty()) {
            floatBytes = got;
        } else if (n == std::string("short")) {
            EXPECT_TRUE(got == floatBytes);
        }
        // Against the Radiance picture: the tone mapper's RGBE encoder rounds the brightness of
        // the same pixels 1 to 3 units lower than its float encoder, which moves the histogram
        // a little; most bytes agree within 1, none by much.
        int worst = 0;
        size_t close = 0;
        for (size_t i = 0; i < got.size(); i++) {
            // Both bytes are promoted to int before the subtraction, so the difference can be
            // negative and does not wrap.
            const int diff = std::abs(got[i] - ref[i]);
            worst = std::max(worst, diff);
            close += diff <= 1;
        }
        EXPECT_LE(worst, 8);
        // Of the 64 * 48 * 3 = 9216 bytes, at least 7834 have to agree within 1.
        EXPECT_GE((double)close / got.size(), 0.85);
    }
}

// ---------------------------------------------------------------- Exif metadata

// The header lines of a Radiance picture, up to the empty line.
std::vector<std::string> headerLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    // Stopping at the empty line matters: the lines after it are the resolution and binary pixels,
    // where a stray match would mean nothing.
    for (std::string line; std::getline(in, line) && !line.empty();)
        lines.push_back(line);
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    // The whole line has to match, so extra text or another number of digits fails.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The number after key in the first line that starts with it, or NaN.
double valueAfter(const std::vector<std::string>& lines, const std::string& key) {
    // rfind with position 0 can match just at the start of the line. atof then reads as far as the
    // text is a number.
    for (const std::string& l : lines)
        if (l.rfind(key, 0) == 0) return std::atof(l.c_str() + key.size());
    // NaN makes a following EXPECT_NEAR fail, so a missing line is reported without a separate
    // check.
    return NAN;
}

// exiftool's Exif and GPS directories of a camera picture, as options.
const char* const cameraExif =
    "-Make=Maker '-Model=Cam 1' -Software=Shooter -Artist=Someone -ExposureTime=0.01 "
    "-FNumber=2.8 -ISO=100 '-DateTimeOriginal=2021:05:06 07:08:09' -FocalLengthIn35mmFormat=35 "
    "-GPSLatitude=48.5 -GPSLatitudeRef=S -GPSLongitude=2.25 -GPSLongitudeRef=W -GPSAltitude=100 "
    "-GPSAltitudeRef#=1 -GPSDateStamp=2021:05:06 -GPSTimeStamp=10:20:30 "
    "'-ImageDescription=a=1;hello'";

TEST_F(TiffInput, ExiftoolMetadataReachesTheHeaderAndOurTags) {
    if (!haveTool("exiftool") || !haveTool("/usr/bin/convert"))
        GTEST_SKIP() << "needs exiftool and ImageMagick";
    // Both byte orders: exiftool keeps the file's own.
    for (const char* endian : {"lsb", "msb"}) {
        SCOPED_TRACE(endian);
        ASSERT_EQ(sh("/usr/bin/convert -size 32x16 gradient:red-blue -depth 8 -type truecolor "
                     "-define tiff:endian=" + std::string(endian) + " " + q(at("cam.tif"))),
                  0);
        // A TIFF starts with "II" for little-endian and "MM" for big-endian data. Checking it
        // proves that the two rounds really test different byte orders, even if convert ignored
        // the define.
        char order[2] = {};
        FILE* fp = std::fopen(at("cam.tif").c_str(), "rb");
        ASSERT_TRUE(fp);
        EXPECT_EQ(std::fread(order, 1, 2, fp), 2u);
        std::fclose(fp);
        EXPECT_EQ(order[0], endian[0] == 'm' ? 'M' : 'I');
        ASSERT_EQ(sh("exiftool -q -overwrite_original " + std::string(cameraExif) + " " +
                     q(at("cam.tif"))),
                  0);
        RunResult r = runLumatic({at("cam.tif"), at("cam.hdr")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> h = headerLines(at("cam.hdr"));
        // The description "a=1;hello" is expected as two separate header lines, and the references
        // S and W as minus signs on the coordinates.
        for (const char* line : {"CAMERA= Maker Cam 1 version Shooter", "hello", "a=1",
                                 "OWNER= Someone", "CAPDATE= 2021:05:06 07:08:09",
                                 "GMT= 2021:05:06 10:20:30", "LATLONG= -48.500000 -2.250000"})
            EXPECT_TRUE(hasLine(h, line)) << line;
        // stonits = 87 f^2 / (t ISO) = 87 * 2.8^2 / (0.01 * 100) = 682.08;
        // EXPOSURE = 179 / stonits.
        EXPECT_NEAR(valueAfter(h, "EXPOSURE="), 179 / 682.08, 1e-6);
        // 35 mm equivalent focal length 35: 2 atan(17.5 / 35) = 53.1301 degrees across.
        EXPECT_NEAR(valueAfter(h, "VIEW= -vtv -vh "), 53.130102, 1e-4);

        // The same metadata is now followed into a TIFF and read back through libtiff rather than
        // through lumatic.
        r = runLumatic({at("cam.tif"), at("out.tif")});
        ASSERT_EQ(r.status, 0) << r.err;
        TIFF* tif = TIFFOpen(at("out.tif").c_str(), "r");
        ASSERT_TRUE(tif);
        double stonits = 0;
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_STONITS, &stonits));
        EXPECT_NEAR(stonits, 682.08, 682.08 * 1e-6);
        // Unlike the Radiance header, the TIFF keeps the description in one piece, and DateTime
        // carries the time that was given as DateTimeOriginal.
        const struct {
            int tag;
            const char* value;
        } texts[] = {{TIFFTAG_MAKE, "Maker"},
                     {TIFFTAG_MODEL, "Cam 1"},
                     {TIFFTAG_SOFTWARE, "Shooter"},
                     {TIFFTAG_ARTIST, "Someone"},
                     {TIFFTAG_DATETIME, "2021:05:06 07:08:09"},
                     {TIFFTAG_IMAGEDESCRIPTION, "a=1;hello"}};
        for (const auto& t : texts) {
            // Stays null when the tag is absent, which the condition tests before building a
            // string. The text belongs to tif, so it must be compared before TIFFClose.
            const char* v = nullptr;
            EXPECT_TRUE(TIFFGetField(tif, t.tag, &v) && v && std::string(v) == t.value)
                << t.tag << ": " << (v ? v : "(none)");
        }
        TIFFClose(tif);
    }
}

TEST_F(TiffInput, StoredOrientationTurnsThePictureOnRequest) {
    if (!haveTool("exiftool") || !haveTool("/usr/bin/convert"))
        GTEST_SKIP() << "needs exiftool and ImageMagick";
    const int W = 32, H = 16;
    ASSERT_EQ(sh("/usr/bin/convert -size 32x16 gradient:red-blue -swirl 90 -depth 8 "
                 "-type truecolor " + q(at("o.tif"))),
              0);
    // The # makes exiftool take 6 as the stored number instead of a description.
    ASSERT_EQ(sh("exiftool -q -overwrite_original -Orientation#=6 " + q(at("o.tif"))), 0);
    // Without -rotate the pixels come out in the order in which they are stored, which gives the
    // reference for the turned picture.
    ASSERT_TRUE(readNative("o"));
    const std::vector<uint8_t> stored = readBytes(at("o.RAW"));
    ASSERT_EQ(stored.size(), (size_t)W * H * 3);
    const RunResult r = runLumatic({"-rotate", "0", "-output", "in", at("o.tif"), at("t.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> turned = readBytes(at("t.RAW"));
    ASSERT_EQ(turned.size(), stored.size());
    // Orientation 6: turned a quarter clockwise, H x W; its pixel (x, y) is the stored
    // pixel (y, H - 1 - x).
    size_t wrong = 0;
    // The loop bounds are swapped because the turned picture is 16 wide and 32 high. Its first
    // pixel (0, 0) is the stored pixel (0, 15), the bottom left one, at byte (15 * 32 + 0) * 3 =
    // 1440.
    for (int y = 0; y < W; y++)
        for (int x = 0; x < H; x++)
            for (int c = 0; c < 3; c++)
                wrong += turned[((size_t)y * H + x) * 3 + c] !=
                         stored[((size_t)(H - 1 - x) * W + y) * 3 + c];
    EXPECT_EQ(wrong, 0u);
}

TEST_F(TiffInput, ExifExposureSetsTheToneMappingsLuminance) {
    if (!haveTool("exiftool")) GTEST_SKIP() << "needs exiftool";
    // Float RGB over five decades.
    const int W = 40, H = 30;
    std::vector<float> rgb;
    // The remainder runs over 0..96, so the exponent goes from -3 to 2. Sample 1 has the remainder
    // 37 and the value 10^(-3 + 5 * 37 / 96), about 0.0845.
    for (int i = 0; i < W * H * 3; i++)
        rgb.push_back((float)std::pow(10.0, -3 + 5.0 * ((i * 37 + i / 3 * 11) % 97) / 96));
    // Three files with the same pixels: one states the calibration in StoNits, one receives it as
    // Exif exposure below, and one has neither.
    ASSERT_TRUE(writeTiff(at("tag.tif"), W, H, PHOTOMETRIC_RGB, COMPRESSION_NONE, 32, rgb, 682.08));
    ASSERT_TRUE(writeTiff(at("exif.tif"), W, H, PHOTOMETRIC_RGB, COMPRESSION_NONE, 32, rgb, 0));
    ASSERT_TRUE(writeTiff(at("none.tif"), W, H, PHOTOMETRIC_RGB, COMPRESSION_NONE, 32, rgb, 0));
    ASSERT_EQ(sh("exiftool -q -overwrite_original -ExposureTime=0.01 -FNumber=2.8 -ISO=100 " +
                 q(at("exif.tif"))),
              0);
    std::vector<uint8_t> out[3];
    const char* names[3] = {"tag", "exif", "none"};
    for (int i = 0; i < 3; i++) {
        const RunResult r = runLumatic(
            {"-tmo", "histogram", at(std::string(names[i]) + ".tif"), at("out.RAW")});
        ASSERT_EQ(r.status, 0) << names[i] << ": " << r.err;
        out[i] = readBytes(at("out.RAW"));
        ASSERT_EQ(out[i].size(), (size_t)W * H * 3);
    }
    // The factor the Exif exposure gives (682.08) is the one the StoNits tag gives; without
    // either the reader takes 100, which maps differently.
    EXPECT_TRUE(out[1] == out[0]);
    // This guards the check before it: if the calibration had no effect on the mapping, all three
    // outputs would be equal and the first comparison would prove nothing.
    EXPECT_FALSE(out[2] == out[0]);
}

TEST_F(TiffInput, HostileExifLeavesThePictureReadable) {
    DIR* d = opendir(EXIF_CORPUS_DIR);
    ASSERT_TRUE(d);
    std::vector<std::string> files;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(e->d_name);
    closedir(d);
    // A lower bound, because an empty directory would let the loop below pass without testing
    // anything.
    ASSERT_GE(files.size(), 8u);
    // Every file holds the same 24 x 20 RGB picture: byte i is 7 i mod 251.
    std::vector<uint8_t> want(24 * 20 * 3);
    for (size_t i = 0; i < want.size(); i++)
        want[i] = (uint8_t)(i * 7 % 251);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const std::string path = std::string(EXIF_CORPUS_DIR) + "/" + f;
        // Removes the previous file's output, which holds the same pixels and would otherwise hide
        // a run that wrote nothing.
        std::remove(at("out.RAW").c_str());
        RunResult r = runLumatic({"-output", "in", path, at("out.RAW")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readBytes(at("out.RAW")) == want);
        // The metadata is asked for first when the stored orientation is applied, and written.
        r = runLumatic({"-rotate", "0", path, at("out.hdr")});
        EXPECT_EQ(r.status, 0) << r.err;
        // No -rotate this time: the metadata goes into TIFF tags instead of header lines. For both
        // of these runs the exit status alone is checked.
        r = runLumatic({path, at("out.tif")});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// ---------------------------------------------------------------- hostile files

TEST_F(TiffInput, HostileFilesFailWithTheirReason) {
    DIR* d = opendir(CORPUS_DIR);
    ASSERT_TRUE(d);
    std::vector<std::string> files;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(e->d_name);
    closedir(d);
    // Guards against a missing or partly copied corpus, which would make the loop pass with little
    // tested.
    ASSERT_GT(files.size(), 40u);
    for (const std::string& f : files) {
        // The first directory of the looping chain is sound: the loop matters only for layers.
        if (f == "ifd-loop.tif") continue;
        SCOPED_TRACE(f);
        // Clears the name first, so that a file found after the run was written by that run.
        std::remove(at("out.hdr").c_str());
        const std::string path = std::string(CORPUS_DIR) + "/" + f;
        const RunResult r = runLumatic({path, at("out.hdr")});
        // Status 1 is the program's own refusal. A crash leaves -1 in status and fails here, and a
        // sanitizer report fails inside runLumatic.
        EXPECT_EQ(r.status, 1) << r.err;
        // One report line that names the file and says why.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(": " + path + ": "), std::string::npos) << r.err;
        EXPECT_FALSE(exists("out.hdr"));
    }
}

} // namespace
