// JPEG and JPEG-HDR output through the lumatic binary, checked with independent tools: cjpeg makes
// the same bytes from the same pixels, djpeg, PIL, ImageMagick and vips read our files without a
// warning, exiftool parses the HDR segments and jpegtran keeps them.
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The name goes into the shell command unquoted and may be a bare command or an absolute path such
// as /usr/bin/python3, since command -v accepts both. Tests use the result to skip, or to leave
// out one decoder, instead of failing on a machine without the tool.
bool haveTool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Standard output and error of a shell command, and its exit status.
std::string capture(const std::string& cmd, int* status = nullptr) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int st = pclose(p);
        // The status is that of the shell, so for a pipeline it is the status of the last command.
        // A command ended by a signal gives -1. If popen fails, the caller's variable is left as
        // it was, which is why callers start it at -1.
        if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return out;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, without an error.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const std::string& path, const void* data, size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), (std::streamsize)n);
}

// Payloads of the APP11 segments of a JPEG stream, in order (a plain walk over the markers in
// front of the first scan).
std::vector<std::string> app11Payloads(const std::string& jpg) {
    std::vector<std::string> out;
    // Starts behind the two bytes of the SOI marker, which has no length field.
    size_t p = 2;
    while (p + 4 <= jpg.size() && (unsigned char)jpg[p] == 0xFF) {
        const int marker = (unsigned char)jpg[p + 1];
        // The big-endian length counts its own two bytes but not the marker. With a length of 16
        // the payload is the 14 bytes from p + 4, and the next marker stands at p + 18.
        const size_t len = ((unsigned char)jpg[p + 2] << 8) | (unsigned char)jpg[p + 3];
        // Behind the start-of-scan header comes entropy-coded data, which has no segment lengths
        // to step by, so the walk has to end here.
        if (marker == 0xDA) break;
        if (marker == 0xEB) out.push_back(jpg.substr(p + 4, len - 2));
        p += 2 + len;
    }
    return out;
}

// The ratio-image stream: what follows the text's terminating 0 in every segment.
std::string ratioStream(const std::vector<std::string>& segs) {
    std::string s;
    // The search starts at 7, the length of "HDR_RI ". For the text "HDR_RI ext=1\n~" the 0 is
    // found at 14 and the data begins at 15. A segment without a 0 is taken whole, because npos +
    // 1 wraps to 0.
    for (const std::string& seg : segs) s += seg.substr(seg.find('\0', 7) + 1);
    return s;
}

// An 8-bit test pattern: ramps with a block of noise (JPEG's worst case) in the middle.
std::vector<unsigned char> pattern8(int w, int h, int comps) {
    std::vector<unsigned char> px((size_t)w * h * comps);
    // A fixed seed gives the same picture in every run, so the RAW file and the PNM file made from
    // one call, and the results of repeated runs, can be compared byte for byte.
    unsigned seed = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++) {
                unsigned char& v = px[((size_t)y * w + x) * comps + c];
                // The generator advances for every sample, also outside the noise block; unsigned
                // arithmetic wraps, which is well defined. The noise takes bits 16 to 23, as the
                // low bits of such a generator have short periods.
                seed = seed * 1103515245 + 12345;
                // For 83 x 61 pixels the integer divisions give x from 21 to 61 and y from 21 to
                // 39.
                const bool noise = x > w / 4 && x < 3 * w / 4 && y > h / 3 && y < 2 * h / 3;
                // The slope in y depends on the component, so the ramps are colored rather than
                // gray: pixel (10, 5) gets 35, 40 and 45. The mask makes the ramp start again at 0
                // after 255.
                v = noise ? (unsigned char)(seed >> 16) : (unsigned char)((x * 3 + y * (c + 1)) & 255);
            }
    return px;
}

// An HDR scene in float RGB: sky, a sun 10^4 brighter, saturated patches, a dark strip.
std::vector<float> sceneHdr(int w, int h) {
    std::vector<float> px((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float* p = &px[((size_t)y * w + x) * 3];
            const float t = (float)y / h;
            p[0] = 0.3f + t, p[1] = 0.5f + t, p[2] = 1.5f + 0.5f * t;
            // The extra 1 in the radius keeps the sun several pixels wide in the smallest scenes.
            // At 96 x 64 the center is (67.2, 19.2) and the radius 6.76.
            if (std::hypot(x - 0.7 * w, y - 0.3 * h) < 0.06 * w + 1) p[0] = p[1] = p[2] = 5000;
            // The later steps overwrite the earlier ones, so their order counts: patches replace
            // the sky below the middle, then the dark strip replaces the bottom of the patches.
            if (y > h / 2) {
                // k runs from 0 to 3 across the width. Quarters 0, 1 and 2 are red, green and
                // blue; no component matches k = 3, so the last quarter stays a neutral 0.05.
                const int k = x * 4 / w;
                p[0] = k == 0 ? 0.4f : 0.05f;
                p[1] = k == 1 ? 0.4f : 0.05f;
                p[2] = k == 2 ? 0.4f : 0.05f;
            }
            if (y > 7 * h / 8) p[0] = p[1] = p[2] = 0.002f;
        }
    return px;
}

// Each test works in a temporary directory of its own, so tests can use the same file names and
// run side by side. The helpers take bare names and resolve them with at(), except hdr's options,
// which are passed on unchanged.
class Jpeg : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/lumatic-jpeg-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // googletest calls this also after a failed ASSERT in the test body, so a failing test leaves
    // no directory behind either.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    bool exists(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0;
    }
    // Write an 8-bit picture as RAW for us and as PPM/PGM for cjpeg.
    void write8(const std::string& base, int w, int h, int comps) {
        const std::vector<unsigned char> px = pattern8(w, h, comps);
        // The RAW file is samples only, so whoever converts it must repeat the size and color
        // space with -dim and -input.
        writeFile(at(base + ".RAW"), px.data(), px.size());
        // The header ends with exactly one whitespace byte after the maximum value; the samples
        // follow at once, and a second one would be read as a sample.
        const std::string head =
            std::string(comps == 3 ? "P6 " : "P5 ") + std::to_string(w) + " " + std::to_string(h) + " 255\n";
        std::string pnm = head + std::string(px.begin(), px.end());
        writeFile(at(base + (comps == 3 ? ".ppm" : ".pgm")), pnm.data(), pnm.size());
    }
    // Samples are written in the byte order of the machine, three floats per pixel without a
    // header.
    void writeFloat(const std::string& name, const std::vector<float>& px) {
        writeFile(at(name), px.data(), px.size() * sizeof(float));
    }
    // Convert a float RAW of w x h into out with extra options.
    RunResult hdr(const std::string& in, int w, int h, const std::string& out,
                  std::vector<std::string> opts = {}) {
        std::vector<std::string> args = {"-dim", std::to_string(w), std::to_string(h), "-input",
                                         "float"};
        // Extra options go behind the fixed ones and in front of the two file names, input first.
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(at(in));
        args.push_back(at(out));
        return runLumatic(args);
    }
    // Independent decoders read the file without a warning.
    void decodesCleanly(const std::string& name) {
        const std::string f = at(name);
        int st = -1;
        std::string out = capture("djpeg '" + f + "' > /dev/null", &st);
        // djpeg ends with a nonzero status when the decoder gave warnings, not just on errors, so
        // a damaged but decodable file fails here.
        EXPECT_EQ(st, 0) << name;
        EXPECT_EQ(out, "") << name; // djpeg prints every libjpeg warning
        if (haveTool("/usr/bin/python3")) { // Debian's, where python3-pil installs PIL
            // Image.open reads just the header; load() forces the whole picture to be decoded.
            // With -W error a Python warning becomes an exception and so a nonzero status.
            out = capture("/usr/bin/python3 -W error -c \"from PIL import Image; im = Image.open('" + f +
                              "'); im.load(); print(im.size)\"",
                          &st);
            // The interpreter can be present without PIL; then this check is passed over.
            if (out.find("No module named") == std::string::npos) {
                EXPECT_EQ(st, 0) << name << out;
            }
        }
        if (haveTool("identify")) {
            out = capture("identify -regard-warnings '" + f + "'", &st);
            // (ImageMagick's own policy refuses sides above 16000 pixels.)
            if (out.find("exceeds limit") == std::string::npos) {
                EXPECT_EQ(st, 0) << name << out;
            }
        }
        if (haveTool("vips")) {
            // Copying to a .v file makes vips decode all the pixels rather than the header alone.
            out = capture("vips copy '" + f + "' '" + at("vipscheck.v") + "'", &st);
            EXPECT_EQ(st, 0) << name << out;
            // Leaving out the first letter matches both "Warning" and "warning".
            EXPECT_EQ(out.find("arning"), std::string::npos) << name << out;
        }
    }
    std::string dir;
};

// ---------------------------------------------------------------- 8-bit JPEG

TEST_F(Jpeg, EightBitEqualsCjpegAtTheSameSettings) {
    if (!haveTool("cjpeg")) GTEST_SKIP() << "cjpeg is not installed";
    write8("rgb", 83, 61, 3);
    write8("gray", 83, 61, 1);
    // Besides the plain settings, the cases pin down how parameter words are read: "opt", "PROG"
    // and "p" work like the full words, while "junk" and "optimizer" leave the defaults. Without
    // -quality the result equals cjpeg's at 90. The -baseline of cjpeg limits quantization steps
    // to 255, which matters at low qualities such as 0.
    struct Case {
        const char* input;                // "rgb" or "gray"
        std::vector<std::string> ours;    // our options
        const char* cjpeg;                // cjpeg's for the same file
    } const cases[] = {
        {"rgb", {}, "-quality 90 -baseline"},
        {"rgb", {"-quality", "75", "-p", "JCent=optimize"}, "-quality 75 -baseline -optimize"},
        {"rgb", {"-quality", "60", "-p", "JCscan=progressive"}, "-quality 60 -baseline -progressive"},
        {"rgb", {"-quality", "50", "-p", "JCent=opt", "-p", "JCscan=PROG"},
         "-quality 50 -baseline -optimize -progressive"},
        {"rgb", {"-quality", "0"}, "-quality 0 -baseline"},
        {"rgb", {"-quality", "100"}, "-quality 100 -baseline"},
        {"rgb", {"-p", "JCscan=junk", "-p", "JCent=optimizer"}, "-quality 90 -baseline"},
        {"gray", {}, "-quality 90 -baseline"},
        {"gray", {"-quality", "30", "-p", "JCscan=p"}, "-quality 30 -baseline -progressive"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string in = c.input, out = "out" + std::to_string(n++) + ".jpg";
        // Input and output name the same color space, because any change to the samples on the way
        // would break the byte comparison with cjpeg.
        const std::string cs = in == "rgb" ? "sRGB" : "gray+byte";
        std::vector<std::string> args = {"-dim", "83", "61", "-input", cs, "-output", cs};
        args.insert(args.end(), c.ours.begin(), c.ours.end());
        args.push_back(at(in + ".RAW"));
        args.push_back(at(out));
        const RunResult r = runLumatic(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string peer = at("peer.jpg");
        capture(std::string("cjpeg ") + c.cjpeg + " '" + at(in + (in == "rgb" ? ".ppm" : ".pgm")) +
                "' > '" + peer + "'");
        // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files, as
        // EXPECT_EQ would.
        EXPECT_TRUE(readFile(at(out)) == readFile(peer)) << out << ": cjpeg " << c.cjpeg;
    }
    // The numbers follow the order of the cases: 0 is RGB with default settings, 3 is optimized
    // and progressive, 7 is gray.
    decodesCleanly("out0.jpg");
    decodesCleanly("out3.jpg");
    decodesCleanly("out7.jpg");
}

TEST_F(Jpeg, EightBitRgbaAndSixteenBitAreRefused) {
    write8("rgb", 16, 8, 3);
    for (const char* cs : {"short", "short+gray"}) {
        const RunResult r =
            runLumatic({"-dim", "16", "8", "-input", "sRGB", "-output", cs, at("rgb.RAW"), at("x.jpg")});
        EXPECT_EQ(r.status, 1) << cs;
        EXPECT_NE(r.err.find("Unsupported color space for jpg output"), std::string::npos) << r.err;
        // A refused conversion must not leave an empty or partial file. As both color spaces use
        // one name, a file left by the first would fail the second as well.
        EXPECT_FALSE(exists("x.jpg"));
    }
}

// ---------------------------------------------------------------- JPEG-HDR

TEST_F(Jpeg, HdrFileReadsEverywhereAndCarriesTheRatioImage) {
    if (!haveTool("exiftool") || !haveTool("jpegtran")) GTEST_SKIP() << "exiftool/jpegtran missing";
    writeFloat("scene.RAW", sceneHdr(96, 64));
    for (const char* tmo : {"global", "multiscale"}) {
        const std::string out = std::string(tmo) + ".jpg";
        const RunResult r = hdr("scene.RAW", 96, 64, out, {"-p", std::string("JHtmo=") + tmo});
        ASSERT_EQ(r.status, 0) << r.err;
        decodesCleanly(out);
        // With -s exiftool prints tag names padded to a fixed column, so the spaces in the
        // expected strings are part of the match.
        const std::string tags = capture("exiftool -s -JPEG-HDR:all '" + at(out) + "'");
        EXPECT_NE(tags.find("JPEG-HDRVersion                 : 11"), std::string::npos) << tags;
        EXPECT_NE(tags.find("CorrectionMethod                : 0"), std::string::npos) << tags;
        EXPECT_NE(tags.find("Alpha                           : 1.000000"), std::string::npos) << tags;
        // The extracted ratio image is a grayscale JPEG of the foreground's size (full sampling
        // at quality 90) that djpeg decodes.
        capture("exiftool -b -RatioImage '" + at(out) + "' > '" + at("ratio.jpg") + "'");
        // Two independent readings of the segments have to agree: exiftool's extraction and the
        // marker walk above.
        EXPECT_EQ(readFile(at("ratio.jpg")), ratioStream(app11Payloads(readFile(at(out)))));
        const std::string pgm = capture("djpeg -pnm '" + at("ratio.jpg") + "' | head -c 2");
        EXPECT_EQ(pgm, "P5");
        decodesCleanly("ratio.jpg");
        EXPECT_NE(capture("identify '" + at("ratio.jpg") + "'").find("96x64"), std::string::npos);
        // jpegtran -copy all keeps the segments byte for byte.
        capture("jpegtran -copy all '" + at(out) + "' > '" + at("copy.jpg") + "'");
        EXPECT_EQ(app11Payloads(readFile(at("copy.jpg"))), app11Payloads(readFile(at(out))));
    }
}

TEST_F(Jpeg, HeaderTextFollowsQualityAndParameters) {
    writeFloat("scene.RAW", sceneHdr(64, 48));
    // Without JHcorr the quality decides: 79 gives cor=1 with a smaller ratio image, 80 gives
    // cor=0 at full size. JHcorr overrides this below 95. The word "po" leaves the result at
    // cor=0, the one quality 90 has by default. XYZ output brings its own alp and bet, and an
    // explicit JHbeta replaces bet alone. The "\n~" in the expectations ties cor to the end of the
    // text.
    struct Case {
        std::vector<std::string> opts;
        const char* expect; // in the first segment's text
        bool fullSize;      // ratio image of the foreground's size
    } const cases[] = {
        {{"-quality", "95"}, "alp=1.000000 bet=1.000000 cor=0\n~", true},
        {{"-quality", "79"}, "cor=1\n~", false},
        {{"-quality", "80"}, "cor=0\n~", true},
        {{"-quality", "90", "-p", "JHcorr=po"}, "cor=0\n~", true},
        {{"-quality", "90", "-p", "JHcorr=post"}, "cor=2\n~", false},
        {{"-quality", "90", "-p", "JHcorr=PRE"}, "cor=1\n~", false},
        {{"-quality", "50", "-p", "JHcorr=full"}, "cor=0\n~", true},
        {{"-quality", "97", "-p", "JHcorr=pre"}, "cor=0\n~", true}, // 95 and above: full size
        {{"-p", "JHalpha=0.8", "-p", "JHbeta=1.25"}, "alp=0.800000 bet=1.250000", true},
        {{"-output", "XYZ"}, "alp=0.670000 bet=0.750000", true},
        {{"-output", "XYZ", "-p", "JHbeta=0.5"}, "alp=0.670000 bet=0.500000", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = "h" + std::to_string(n++) + ".jpg";
        const RunResult r = hdr("scene.RAW", 64, 48, out, c.opts);
        ASSERT_EQ(r.status, 0) << out << r.err;
        const std::vector<std::string> segs = app11Payloads(readFile(at(out)));
        ASSERT_EQ(segs.size(), 1u) << out;
        ASSERT_EQ(segs[0].compare(0, 11, "HDR_RI ver="), 0) << out;
        EXPECT_NE(segs[0].find(c.expect), std::string::npos) << out << ": " << segs[0].substr(0, 90);
        const std::string ratio = at("r" + out);
        // Both temporary strings live until the end of the full expression, so the pointer stays
        // valid during the write.
        writeFile(ratio, ratioStream(segs).data(), ratioStream(segs).size());
        // The first 20 bytes are enough for the PGM header, which holds the width and height as
        // text.
        const std::string dims = capture("djpeg -pnm '" + ratio + "' | head -c 20");
        // The comparison works both ways: a full-size ratio image where a smaller one is expected
        // fails too.
        EXPECT_EQ(dims.find("64 48") != std::string::npos, c.fullSize) << out << ": " << dims;
    }
}

TEST_F(Jpeg, LongRatioStreamContinuesInExtensionSegments) {
    // Noise at quality 100 makes a ratio stream of more than one segment.
    const int w = 300, h = 300;
    std::vector<float> px((size_t)w * h * 3);
    unsigned seed = 7;
    for (float& v : px) {
        seed = seed * 1103515245 + 12345;
        // The exponent runs from -8 to 8.65, so values spread from about 0.0003 to 5700 with no
        // relation between neighbors, which compresses badly.
        v = std::exp(((seed >> 8) % 1000) / 60.0f - 8);
    }
    writeFloat("noise.RAW", px);
    const RunResult r = hdr("noise.RAW", w, h, "noise.jpg", {"-quality", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> segs = app11Payloads(readFile(at("noise.jpg")));
    // Asserted rather than expected, since with one segment the loop below would check nothing.
    ASSERT_GE(segs.size(), 2u);
    // Continuation numbers start at 1. For a one-digit number the text with its final 0 is 15
    // bytes long; the 0 is appended as a separate string because a literal would end at it.
    for (size_t k = 1; k < segs.size(); k++)
        EXPECT_EQ(segs[k].substr(0, 15), "HDR_RI ext=" + std::to_string(k) + "\n~" + std::string(1, '\0'));
    // The first segment is filled to 65280 bytes, header text included, which stays below the
    // 65533 a JPEG segment can hold.
    EXPECT_EQ(segs[0].size(), 65280u);
    decodesCleanly("noise.jpg");
    if (haveTool("exiftool")) {
        capture("exiftool -b -RatioImage '" + at("noise.jpg") + "' > '" + at("ratio.jpg") + "'");
        EXPECT_EQ(readFile(at("ratio.jpg")), ratioStream(segs));
    }
}

TEST_F(Jpeg, SameInputGivesTheSameFile) {
    // 800 x 600 pixels: more than 400 000, so the statistics are sampled at random.
    writeFloat("scene.RAW", sceneHdr(800, 600));
    for (const char* tmo : {"global", "multiscale"}) {
        const std::vector<std::string> opts = {"-quality", "70", "-p", std::string("JHtmo=") + tmo};
        // Both runs get identical input and options, so a random choice seeded differently from
        // run to run would show up as a difference between a.jpg and b.jpg.
        ASSERT_EQ(hdr("scene.RAW", 800, 600, "a.jpg", opts).status, 0);
        ASSERT_EQ(hdr("scene.RAW", 800, 600, "b.jpg", opts).status, 0);
        EXPECT_TRUE(readFile(at("a.jpg")) == readFile(at("b.jpg"))) << tmo;
    }
}

TEST_F(Jpeg, HostileFloatPixelsGiveAFileOrAReason) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    // Pictures with at least some usable positive pixels must be written, while all zeros or all
    // NaN must be refused. The sizes add extremes of shape: a single pixel, and sides of 1 next to
    // 20000.
    struct Case {
        const char* name;
        int w, h;
        std::vector<float> px; // repeated over the image
        bool writes;
    } const cases[] = {
        {"nan-inf", 32, 16, {nan, 1, 2, inf, inf, inf, -inf, 0.5f, 3, 0.2f, 0.3f, 0.4f, 1e30f, 1e-30f, 5}, true},
        {"negative", 32, 16, {-1, -2, -3, 0.5f, -0.1f, 0.2f}, true},
        {"zero", 32, 16, {0, 0, 0}, false},
        {"allnan", 8, 8, {nan, nan, nan}, false},
        {"one", 1, 1, {0.5f, 0.4f, 0.3f}, true},
        {"column", 1, 20000, {0.5f, 0.4f, 0.3f, 50, 40, 30, 0.01f, 0.02f, 0.03f}, true},
        {"row", 20000, 1, {0.5f, 0.4f, 0.3f, 5000, 4000, 3000, 0.001f, 0.002f, 0.003f}, true},
        {"two", 2, 1, {1e-5f, 1e-5f, 1e-5f, 1e5f, 1e5f, 1e5f}, true},
    };
    for (const Case& c : cases) {
        std::vector<float> px((size_t)c.w * c.h * 3);
        // Each list holds a multiple of three values, so repeating it keeps red, green and blue in
        // place; the 15 values of "nan-inf" make 5 pixels.
        for (size_t i = 0; i < px.size(); i++) px[i] = c.px[i % c.px.size()];
        writeFloat(std::string(c.name) + ".RAW", px);
        // Quality 79 selects the reduced ratio image, where a side of 1 must not shrink to
        // nothing; 100 selects the one of full size.
        for (const char* tmo : {"global", "multiscale"})
            for (const char* q : {"0", "79", "100"}) {
                const std::string out = std::string(c.name) + "-" + tmo + q + ".jpg";
                const RunResult r = hdr(std::string(c.name) + ".RAW", c.w, c.h, out,
                                        {"-quality", q, "-p", std::string("JHtmo=") + tmo});
                EXPECT_EQ(r.signal, 0) << out;
                EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
                // The undefined-behavior sanitizer by default reports and carries on, so the exit
                // status can still be 0 and the text on standard error is what gives it away.
                EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
                if (c.writes) {
                    ASSERT_EQ(r.status, 0) << out << r.err;
                    if (std::string(q) == "79") {
                        decodesCleanly(out);
                    } else {
                        int st = -1;
                        EXPECT_EQ(capture("djpeg '" + at(out) + "' > /dev/null", &st), "") << out;
                        EXPECT_EQ(st, 0) << out;
                    }
                } else {
                    EXPECT_EQ(r.status, 1) << out;
                    EXPECT_NE(r.err.find("Unsupported color conversion request"), std::string::npos)
                        << r.err;
                    EXPECT_FALSE(exists(out)) << out;
                }
            }
    }
}

TEST_F(Jpeg, BadSaturationParametersAreRefused) {
    writeFloat("scene.RAW", sceneHdr(16, 8));
    // Zero is refused along with negative values, and "nan" needs its own care because every
    // ordered comparison with it is false. 1e300 is a finite double but lies beyond the range of a
    // float, about 3.4e38.
    for (const char* p : {"JHalpha=-1", "JHbeta=0", "JHalpha=junk", "JHbeta=nan", "JHalpha=1e300"}) {
        const RunResult r = hdr("scene.RAW", 16, 8, "x.jpg", {"-p", p});
        EXPECT_EQ(r.status, 1) << p;
        EXPECT_NE(r.err.find("must be a positive number"), std::string::npos) << r.err;
        EXPECT_FALSE(exists("x.jpg")) << p;
    }
}

} // namespace
