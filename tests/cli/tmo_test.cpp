// Tone mapping and the percentile limit through the lumatic binary: every operator and
// combination of the usage text, properties of the global operators (monotonic in luminance,
// unchanged by doubling the input, -scale against the halved picture, gray, RGB and XYZ output
// against each other), the gamma and photographic tables against an independent computation,
// the human modifier, the curve on standard input, hostile pictures, and -limit.
#include "run_lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Run lumatic with standard input read from a file; a sanitizer report fails the test as with
// runLumatic.
RunResult runWithInput(std::vector<std::string> args, const std::string& inputPath) {
    args.insert(args.begin(), {"-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", inputPath,
                               lumaticPath()});
    RunResult res = runProgram("/bin/sh", args);
    EXPECT_TRUE(res.sanitizer.empty() && res.status != ASAN_EXIT_STATUS &&
                res.status != UBSAN_EXIT_STATUS)
        << "sanitizer report (exit status " << res.status << "):\n"
        << res.err;
    return res;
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

// A Python interpreter with numpy, or "".
std::string pythonWithNumpy() {
    for (const char* py : {"python3", "/usr/bin/python3"})
        if (std::system((std::string(py) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0)
            return py;
    return "";
}

// Report lines without their source position: "kind: message".
std::vector<std::string> reports(const std::string& err) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(pos, end - pos);
        const size_t gt = line.find('>');
        if (gt != std::string::npos && line.find('@') < gt) line = line.substr(gt + 1);
        v.push_back(line);
        pos = end + 1;
    }
    return v;
}

// Brightness levels at bin centres (b + 4096 = 16 q + 8), so that neither the encoders'
// rounding nor doubling the input (177.4 units) moves a pixel across a bin edge.
float levelValue(int q) { return (float)std::exp((16.0 * q + 8 - 4096) / 256); }

// Deterministic pseudo-random numbers for the fixtures.
struct Lcg {
    uint32_t s;
    uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

// The operator texts of the usage: each operator, the human modifier, and combinations.
const char* const operatorTexts[] = {
    "histogram",    "map",          "photographic",          "gamma",
    "bilateral",    "multiscale",   "human+histo",           "bilateral+histogram",
    "photo+multis", "histo/bilat",  "human+bilateral+gamma", "multis,map",
    "ga:multi",     "human+photo",
};

const char* const globalOperators[] = {"histogram", "gamma", "photographic", "map"};

class ToneMappingCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
        curve = at("curve.txt");
        // Luminance up to 5000 cd/m2 onto the display, steeper in the shadows.
        std::ofstream(curve) << "0.001 0\n0.1 2\n1 5\n10 8\n100 9.5\n5000 10\n";
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }

    // The sample scene as a Radiance picture (calibrated: 179 cd/m2 per unit) or float RAW.
    std::string scene(int w, int h, const char* suffix) const {
        const std::string path =
            at("scene" + std::to_string(w) + "x" + std::to_string(h) + "." + suffix);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            EXPECT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " " + std::to_string(w) + " " +
                                   std::to_string(h) + " " + path)
                                      .c_str()),
                      0);
        }
        return path;
    }
    void writeFloats(const std::string& name, const std::vector<float>& v) const {
        std::ofstream(at(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), (std::streamsize)(v.size() * 4));
    }
    void writeShorts(const std::string& name, const std::vector<uint16_t>& v) const {
        std::ofstream(at(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), (std::streamsize)(v.size() * 2));
    }
    std::vector<uint8_t> bytes(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<float> floats(const std::string& name) const {
        const std::vector<uint8_t> b = bytes(name);
        std::vector<float> v(b.size() / 4);
        std::memcpy(v.data(), b.data(), v.size() * 4);
        return v;
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0;
    }
    // Tone-map with the operator text (the curve on standard input for "map") into out; the
    // output's bytes, empty after a failure (reported with its stderr).
    std::vector<uint8_t> toneMap(const std::string& op, std::vector<std::string> args,
                                 const std::string& in, const std::string& out) {
        std::remove(at(out).c_str());
        args.insert(args.begin(), {"-tmo", op});
        args.push_back(in);
        args.push_back(at(out));
        last = runWithInput(args, curve);
        EXPECT_EQ(last.status, 0) << op << ": " << last.err;
        return last.status == 0 ? bytes(out) : std::vector<uint8_t>{};
    }
    // The largest difference between two byte arrays of the same size (256 when they differ in
    // size).
    static int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        if (a.size() != b.size() || a.empty()) return 256;
        int m = 0;
        for (size_t i = 0; i < a.size(); i++)
            m = std::max(m, std::abs(a[i] - b[i]));
        return m;
    }

    // A gray float picture of w x h pixels at bin-centre levels 60 .. 260 (brightness -3128 ..
    // 72), with a few pixels without luminance.
    std::vector<float> levelPicture(int w, int h, uint32_t seed) const {
        Lcg r{seed};
        std::vector<float> v((size_t)w * h);
        for (float& x : v)
            x = levelValue(60 + (int)(r.next() % 201));
        for (size_t i = 0; i < v.size(); i += 97)
            v[i] = 0;
        return v;
    }

    TempDir tmp{"lumatic-tmocli"};
    std::string dir, curve;
    RunResult last;
};

// Each operator and combination in one setting of size, encoding or input; a test per setting.
struct Setting {
    const char* name;
    std::vector<std::string> args;
    bool sixteenBit; // the 16-bit RAW copy of the scene rather than the Radiance picture
    size_t size;     // of the output
};

class EveryOperator : public ToneMappingCli, public ::testing::WithParamInterface<Setting> {};

TEST_P(EveryOperator, MapsTheScene) {
    const Setting& v = GetParam();
    std::string in = scene(64, 48, "hdr");
    if (v.sixteenBit) {
        ASSERT_EQ(runLumatic({"-output", "short", in, at("scene16.RAW")}).status, 0);
        in = at("scene16.RAW");
    }
    for (const char* op : operatorTexts) {
        const std::vector<uint8_t> out = toneMap(op, v.args, in, "out.RAW");
        EXPECT_EQ(out.size(), v.size) << op;
        // Neither black nor white throughout.
        const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
        if (!out.empty()) {
            EXPECT_LT(*lo, *hi) << op;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EveryOperator,
    ::testing::Values(Setting{"rgb", {}, false, 64 * 48 * 3},
                      Setting{"gray", {"-output", "gray"}, false, 64 * 48},
                      Setting{"xyz", {"-output", "XYZ"}, false, 64 * 48 * 3},
                      Setting{"scaled", {"-scale", "0.5"}, false, 32 * 24 * 3},
                      Setting{"boxed", {"-dim", "40", "40", "-output", "gray"}, false, 40 * 30},
                      Setting{"rotated", {"-rotate", "90"}, false, 48 * 64 * 3},
                      Setting{"blurred", {"-blur", "1"}, false, 64 * 48 * 3},
                      Setting{"short", {"-d", "64", "48", "-input", "short"}, true, 64 * 48 * 3}),
    [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

TEST_F(ToneMappingCli, OutputCommentNamesTheOperator) {
    if (!haveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
    const std::string hdr = scene(32, 24, "hdr");
    const struct {
        const char* op;
        std::string comment;
    } cases[] = {
        {"gamma", "global gamma curve"},
        {"histogram", "global histogram adjustment"}, // tone-mapped by the reader
        {"photo", "global photographic TMO"},
        {"map", "global curve from stdin"},
        {"bilateral+histo", "bilateral filter TMO"},
        {"photo+multis", "multiscale local TMO"},
    };
    for (const auto& c : cases) {
        toneMap(c.op, {"-comment", "after"}, hdr, "out.tif");
        const std::string info = capture("tiffinfo '" + at("out.tif") + "' 2>&1");
        EXPECT_NE(info.find("HDR mapped to 8-bit/channel using " + c.comment + ";after"),
                  std::string::npos)
            << c.op << ": " << info;
        EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
    }
}

// Gray output sorted by input luminance never decreases.
// The larger picture (over 8 MB of floats) is encoded while the memory of its first rows goes
// back to the system.
TEST_F(ToneMappingCli, GlobalOperatorsAreMonotonicInLuminance) {
    const int W = 1024, H = 768;
    scene(96, 64, "RAW");
    const std::vector<float> rgb = floats("scene96x64.RAW");
    scene(W, H, "RAW");
    std::vector<float> in = floats("scene1024x768.RAW");
    ASSERT_EQ(rgb.size(), 96u * 64 * 3);
    ASSERT_EQ(in.size(), (size_t)W * H * 3);
    // Add a luminance ramp, so that many levels are present besides the scene's flat areas.
    for (size_t i = 0; i < in.size(); i++)
        in[i] *= (float)std::exp((double)(i / 3 % W) / 256);
    writeFloats("ramp.RAW", in);
    const std::vector<float>* const pictures[] = {&rgb, &in};
    for (const std::vector<float>* pic : pictures) {
        const std::string file = pic == &rgb ? "scene96x64.RAW" : "ramp.RAW";
        const std::vector<std::string> size =
            pic == &rgb ? std::vector<std::string>{"-d", "96", "64"}
                        : std::vector<std::string>{"-d", std::to_string(W), std::to_string(H)};
        std::vector<double> lum(pic->size() / 3);
        for (size_t i = 0; i < lum.size(); i++)
            lum[i] = 0.2126 * (*pic)[3 * i] + 0.7152 * (*pic)[3 * i + 1] +
                     0.0722 * (*pic)[3 * i + 2];
        std::vector<size_t> order(lum.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lum[a] < lum[b]; });
        for (const char* op : globalOperators) {
            std::vector<std::string> args = size;
            args.insert(args.end(), {"-output", "gray"});
            const std::vector<uint8_t> out = toneMap(op, args, at(file), "out.RAW");
            ASSERT_EQ(out.size(), lum.size()) << op;
            // Pixels whose luminance differs by less than 0.1% may come in either order.
            int highest = 0;
            size_t j = 0;
            for (size_t i = 0; i < order.size(); i++) {
                while (lum[order[j]] * 1.001 < lum[order[i]])
                    highest = std::max(highest, (int)out[order[j++]]);
                ASSERT_GE(out[order[i]], highest) << op << " " << file << " at " << lum[order[i]];
            }
            EXPECT_GT(*std::max_element(out.begin(), out.end()), 200) << op << " " << file;
        }
    }
}

// Luminance times 2 leaves the histogram, gamma and photographic output as it was: all of them
// depend on luminance ratios only.
TEST_F(ToneMappingCli, DoublingTheInputChangesNothing) {
    const std::vector<float> v = levelPicture(64, 32, 7);
    std::vector<float> twice = v;
    for (float& x : twice)
        x *= 2;
    writeFloats("once.RAW", v);
    writeFloats("twice.RAW", twice);
    for (const char* op : {"histogram", "gamma", "photographic", "human+histo"})
        for (const char* out : {"gray", "sRGB"}) {
            const std::vector<std::string> args{"-d", "64", "32", "-input", "gray", "-output", out};
            const std::vector<uint8_t> a = toneMap(op, args, at("once.RAW"), "a.RAW");
            const std::vector<uint8_t> b = toneMap(op, args, at("twice.RAW"), "b.RAW");
            EXPECT_LE(maxDiff(a, b), 1) << op << " " << out;
        }
}

// Gray output is tone-mapped like RGB output, not converted from clipped linear values, so its
// brightness does not follow the exposure of the file either.
TEST_F(ToneMappingCli, GrayOutputOfRadianceInputIsToneMapped) {
    const std::string hdr = scene(64, 48, "hdr");
    ASSERT_EQ(runLumatic({"-expose", "2", hdr, at("twice.RAW")}).status, 0);
    ASSERT_EQ(runLumatic({"-d", "64", "48", at("twice.RAW"), at("twice.hdr")}).status, 0);
    auto median = [](std::vector<uint8_t> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v.empty() ? -1 : (int)v[v.size() / 2];
    };
    for (const char* op : {"histogram", "gamma"}) {
        const std::vector<uint8_t> a = toneMap(op, {"-output", "gray"}, hdr, "a.RAW");
        const std::vector<uint8_t> b = toneMap(op, {"-output", "gray"}, at("twice.hdr"), "b.RAW");
        const std::vector<uint8_t> rgb = toneMap(op, {}, hdr, "c.RAW");
        ASSERT_EQ(a.size(), 64u * 48);
        EXPECT_LE(std::abs(median(a) - median(b)), 1) << op;
        // The median of the gray output is that of the RGB output's green channel (the scene's
        // median pixel is neutral gray ground).
        std::vector<uint8_t> green;
        for (size_t i = 1; i < rgb.size(); i += 3)
            green.push_back(rgb[i]);
        EXPECT_LE(std::abs(median(a) - median(green)), 2) << op;
    }
}

// -scale 0.5 tone-maps the picture as it would the picture halved beforehand. The Radiance
// picture is exposed to 1 cd/m2 per unit, like the halved RAW file that carries no calibration.
TEST_F(ToneMappingCli, ScaledLikeThePictureHalvedFirst) {
    ASSERT_EQ(runLumatic({"-expose", "179", scene(128, 96, "hdr"), at("nits.hdr")}).status, 0);
    ASSERT_EQ(runLumatic({"-scale", "0.5", at("nits.hdr"), at("half.RAW")}).status, 0);
    for (const char* op : globalOperators)
        for (const char* out : {"gray", "sRGB"}) {
            const std::vector<uint8_t> a =
                toneMap(op, {"-d", "64", "48", "-output", out}, at("half.RAW"), "a.RAW");
            const std::vector<uint8_t> b =
                toneMap(op, {"-output", out, "-scale", "0.5"}, at("nits.hdr"), "b.RAW");
            EXPECT_LE(maxDiff(a, b), 1) << op << " " << out;
        }
}

// -scale rounds each side by itself; the reader fits the size to the picture's aspect ratio
// (1031 x 67 at 0.9: 928 x 60 asked, 60 / (67 / 1031) = 923.3, so 923 x 60 read). Every
// operator maps the picture as read, to the size the plain conversion gives.
TEST_F(ToneMappingCli, ScaleThatTheAspectFitChangesKeepsTheReadSize) {
    const std::string in = scene(1031, 67, "hdr");
    ASSERT_EQ(runLumatic({"-scale", "0.9", in, at("plain.RAW")}).status, 0);
    ASSERT_EQ(bytes("plain.RAW").size(), (size_t)923 * 60 * 12);
    for (const char* op : {"histogram", "gamma", "photographic", "bilateral", "multiscale"}) {
        const std::vector<uint8_t> b = toneMap(op, {"-scale", "0.9"}, in, "scaled.RAW");
        EXPECT_EQ(b.size(), (size_t)923 * 60 * 3) << op;
    }
}

// Neutral input: every channel of RGB and XYZ output equals the gray output.
TEST_F(ToneMappingCli, GrayRgbAndXyzOutputAgree) {
    const std::vector<float> gray = levelPicture(48, 40, 3);
    std::vector<float> rgb;
    for (float v : gray)
        rgb.insert(rgb.end(), {v, v, v});
    writeFloats("neutral.RAW", rgb);
    const std::vector<std::string> dim{"-d", "48", "40"};
    for (const char* op : operatorTexts) {
        auto with = [&](const char* out) {
            std::vector<std::string> args = dim;
            args.insert(args.end(), {"-output", out});
            return toneMap(op, args, at("neutral.RAW"), std::string(out) + ".RAW");
        };
        const std::vector<uint8_t> g = with("gray"), c = with("sRGB"), x = with("XYZ");
        ASSERT_EQ(g.size(), gray.size()) << op;
        ASSERT_EQ(c.size(), 3 * gray.size()) << op;
        ASSERT_EQ(x.size(), 3 * gray.size()) << op;
        int worst = 0;
        for (size_t i = 0; i < c.size(); i++)
            worst = std::max({worst, std::abs(c[i] - g[i / 3]), std::abs(x[i] - g[i / 3])});
        EXPECT_LE(worst, 1) << op;
    }
}

// The gamma and photographic tables against a computation from the histogram in numpy.
TEST_F(ToneMappingCli, GammaAndPhotographicTablesMatchAnIndependentComputation) {
    const std::string py = pythonWithNumpy();
    if (py.empty()) GTEST_SKIP() << "python3 with numpy is not installed";
    std::ofstream(at("tables.py")) << R"(
import sys, numpy as np
op, src, dst = sys.argv[1:]
v = np.fromfile(src, dtype=np.float32).astype(np.float64)
ok = np.isfinite(v) & (v > 1e-17)
x = 256 * np.log(np.where(ok, v, 1))
b = np.where(ok, np.sign(x) * np.floor(np.abs(x) + 0.5), -32768).astype(np.int64)
c = b[b >= -4096]
lo, hi = c.min(), c.max()
start = (lo + 4096) // 16
hist = np.bincount((c + 4096) // 16 - start)
n, total = len(hist), hist.sum()
centre = lambda i: 16 * (start + i) - 4088
k, budget = 0, total // 50
while k < n - 1 and budget > 0:
    budget -= hist[k]; k += 1
lowB = centre(k)
i, budget = n, total // 200
while i >= 2 and budget > 0:
    i -= 1; budget -= hist[i]
highB = centre(i - 1)
g = 2.2
B = np.arange(lo, hi + 1, dtype=np.float64)
if op == 'gamma':
    h = np.log(32) / ((highB - lowB) * g)
    m = np.minimum(np.floor(256 * np.exp((B - lowB) * h - np.log(32) / g)), 65535)
else:
    avg = (centre(np.arange(n)) * hist).sum() / total
    key = 0.18 * 4.0 ** ((2 * avg - lowB - highB) / (highB - lowB))
    l = key / np.exp(avg / 256) * np.exp(B / 256)
    m = np.floor(256 * (l / (1 + l)) ** (1 / g))
out = np.where(b < lo, 0, m[np.clip(b, lo, hi) - lo])
np.minimum(out, 255).astype(np.uint8).tofile(dst)
)";
    // Levels, and brightness spread over 184 bins (5 decades), up to 5 units around the bin
    // centres: the encoders' rounding of a unit moves no pixel into another bin.
    std::vector<float> v = levelPicture(64, 32, 11);
    Lcg r{5};
    for (size_t i = 0; i < v.size(); i += 2)
        v[i] = (float)std::exp((16.0 * (80 + r.next() % 184) + 8 - 4096 +
                                (r.next() % 1001) / 100.0 - 5) / 256);
    writeFloats("in.RAW", v);
    for (const char* op : {"gamma", "photographic"}) {
        const std::vector<uint8_t> ours = toneMap(
            op, {"-d", "64", "32", "-input", "gray", "-output", "gray"}, at("in.RAW"), "ours.RAW");
        ASSERT_EQ(std::system((py + " '" + at("tables.py") + "' " + op + " '" + at("in.RAW") +
                               "' '" + at("expected.RAW") + "'")
                                  .c_str()),
                  0);
        const std::vector<uint8_t> expected = bytes("expected.RAW");
        EXPECT_LE(maxDiff(ours, expected), 1) << op;
        // Not a trivial picture: the output spans most of the display.
        const auto [lo, hi] = std::minmax_element(expected.begin(), expected.end());
        EXPECT_LT(*lo, 40);
        EXPECT_GT(*hi, 200);
    }
}

// Small pictures (a spatial sigma of 0.4 pixels or less) leave the bilateral filter nothing to
// smooth: the bilateral operator then gives exactly its global table's picture.
TEST_F(ToneMappingCli, BilateralOfASmallPictureIsItsGlobalOperator) {
    const std::string raw = scene(24, 24, "RAW"); // sqrt(24 * 24) / 64 = 0.375
    for (const char* global : {"gamma", "histogram", "photographic"})
        for (const char* out : {"gray", "sRGB"}) {
            const std::vector<std::string> args{"-d", "24", "24", "-output", out};
            const std::vector<uint8_t> a = toneMap(global, args, raw, "a.RAW");
            const std::vector<uint8_t> b =
                toneMap(std::string("bilateral+") + global, args, raw, "b.RAW");
            EXPECT_EQ(maxDiff(a, b), 0) << global << " " << out;
        }
    // A larger picture keeps detail that the global table alone flattens.
    const std::string big = scene(96, 64, "RAW");
    const std::vector<uint8_t> a = toneMap("gamma", {"-d", "96", "64"}, big, "a.RAW");
    const std::vector<uint8_t> b = toneMap("bilateral", {"-d", "96", "64"}, big, "b.RAW");
    EXPECT_GT(maxDiff(a, b), 5);
}

// Local operators keep fine texture: over a smooth ramp of 4 decades, a pixel 1.5 times as
// bright as its left neighbour stays brighter on the display.
TEST_F(ToneMappingCli, LocalOperatorsKeepTheOrderOfNeighbours) {
    const int w = 96, h = 64;
    std::vector<float> v((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            v[(size_t)y * w + x] =
                (float)(std::pow(10.0, 4.0 * (x + y) / (w + h) - 2) * ((x + y) % 2 ? 1.5 : 1));
    writeFloats("texture.RAW", v);
    for (const char* op : {"bilateral", "multiscale", "bilateral+histo", "photo+multis"}) {
        const std::vector<uint8_t> out = toneMap(
            op, {"-d", "96", "64", "-input", "gray", "-output", "gray"}, at("texture.RAW"), "o.RAW");
        ASSERT_EQ(out.size(), v.size()) << op;
        int kept = 0, pairs = 0;
        for (int y = 0; y < h; y++)
            for (int x = 1; x < w; x++) {
                const size_t i = (size_t)y * w + x;
                const bool brighter = v[i] > v[i - 1];
                if (out[i] == 255 || out[i - 1] == 255 || out[i] == 0 || out[i - 1] == 0) continue;
                pairs++;
                kept += brighter ? out[i] > out[i - 1] : out[i] < out[i - 1];
            }
        EXPECT_GT(pairs, w * h / 2) << op;
        EXPECT_GT(kept, pairs * 95 / 100) << op << ": " << kept << " of " << pairs;
    }
}

// A 3 x 3 picture has one pyramid level: the gain of the global table is applied as it is, and
// the 99th percentile becomes full display. A pixel without luminance stays black.
TEST_F(ToneMappingCli, MultiscaleOfThreeByThree) {
    std::vector<float> v;
    for (int q : {100, 0, 130, 150, 170, 190, 210, 230, 250})
        v.push_back(q ? levelValue(q) : 0.f);
    writeFloats("in.RAW", v);
    const std::vector<std::string> args{"-d", "3", "3", "-input", "gray", "-output", "gray"};
    const std::vector<uint8_t> g = toneMap("gamma", args, at("in.RAW"), "g.RAW");
    const std::vector<uint8_t> m = toneMap("multiscale", args, at("in.RAW"), "m.RAW");
    ASSERT_EQ(m.size(), 9u);
    // Brightness -4096 with the gain of the darkest pixel (-2488): 1 / e^6.3 of its display.
    EXPECT_LE(m[1], 4);
    EXPECT_GT(m[0], 40);
    EXPECT_GE(m[8], 250);
    // The display values of the gamma table, times one factor.
    for (int i : {0, 2, 3, 4, 5, 6, 7})
        EXPECT_NEAR(m[i], g[i] * (double)m[8] / g[8], 2.5) << i;
    // The curve keeps the brightest pixel (0.71) well below full display; the multiscale
    // operator on the curve scales it up to full display.
    const std::vector<uint8_t> p = toneMap("map", args, at("in.RAW"), "p.RAW");
    const std::vector<uint8_t> pm = toneMap("multis+map", args, at("in.RAW"), "pm.RAW");
    ASSERT_EQ(pm.size(), 9u);
    EXPECT_LT(p[8], 230);
    EXPECT_GE(pm[8], 250);
    // Too small for one level.
    writeFloats("thin.RAW", std::vector<float>(2 * 100, 1.f));
    const RunResult r = runLumatic(
        {"-tmo", "multiscale", "-d", "2", "100", "-input", "gray", at("thin.RAW"), at("t.RAW")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(reports(r.err)[0], "parameter: Image resolution too low for multiscale local TMO");
    EXPECT_FALSE(exists("t.RAW"));
}

TEST_F(ToneMappingCli, HumanModifierNeedsCalibration) {
    // RAW input carries no calibration: "human" changes nothing.
    const std::string raw = scene(64, 48, "RAW");
    for (const char* op : {"histogram", "gamma", "bilateral", "multiscale"})
        for (const char* out : {"gray", "sRGB"}) {
            const std::vector<std::string> args{"-d", "64", "48", "-output", out};
            const std::vector<uint8_t> a = toneMap(op, args, raw, "a.RAW");
            const std::vector<uint8_t> b = toneMap(std::string("human+") + op, args, raw, "b.RAW");
            EXPECT_EQ(maxDiff(a, b), 0) << op << " " << out;
        }
    // A Radiance picture is calibrated: contrast sensitivity changes the histogram adjustment
    // (in the reader for RGB, in the driver for gray), mesopic vision the colors below 5.6
    // cd/m2 (the scene dimmed 1000 times).
    ASSERT_EQ(runLumatic({"-expose", "0.001", scene(64, 48, "hdr"), at("dim.RAW")}).status, 0);
    ASSERT_EQ(runLumatic({"-d", "64", "48", at("dim.RAW"), at("dim.hdr")}).status, 0);
    const std::string hdr = at("dim.hdr");
    for (const auto& [op, out] : {std::pair{"histogram", "sRGB"}, std::pair{"histogram", "gray"},
                                  std::pair{"gamma", "sRGB"}, std::pair{"bilateral", "sRGB"}}) {
        const std::vector<uint8_t> a = toneMap(op, {"-output", out}, hdr, "a.RAW");
        const std::vector<uint8_t> b =
            toneMap(std::string("human+") + op, {"-output", out}, hdr, "b.RAW");
        ASSERT_EQ(a.size(), b.size());
        EXPECT_GT(maxDiff(a, b), 2) << op << " " << out;
    }
}

// The curve on standard input: luminance in the input's units to the display.
TEST_F(ToneMappingCli, CurveFromStandardInput) {
    // Pixels of luminance 1, 10 and 100: the curve "1 0 / 100 1" maps them to 0, (9 / 99)^(1/2.2)
    // and full display.
    writeFloats("in.RAW", {1.f, 10.f, 100.f});
    std::ofstream(curve) << "1 0\n100 1\n";
    const std::vector<uint8_t> out = toneMap(
        "map", {"-d", "3", "1", "-input", "gray", "-output", "gray"}, at("in.RAW"), "out.RAW");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 0);
    EXPECT_NEAR(out[1], 256 * std::pow(9 / 99.0, 1 / 2.2), 1); // 86.5
    EXPECT_EQ(out[2], 255);

    const struct {
        std::string text, report;
    } refusals[] = {
        {"1 0\n0.5 1\n", "Input TM not monotonic at line 2"},
        {"1 -1\n", "Negative TM value at line 1"},
        {"", "input: No tone-mapping curve on standard input"},
        {"1 5\n10 5\n", "input: Tone-mapping curve has no output range"},
    };
    for (const auto& c : refusals) {
        std::ofstream(curve) << c.text;
        const RunResult r = runWithInput({"-tmo", "map", "-d", "3", "1", "-input", "gray",
                                          at("in.RAW"), at("refused.RAW")},
                                         curve);
        EXPECT_EQ(r.status, 1) << c.report;
        EXPECT_EQ(reports(r.err), std::vector<std::string>{c.report});
        EXPECT_FALSE(exists("refused.RAW"));
    }
}

// 16-bit samples and float samples with a curve are tone-mapped like linear floats.
TEST_F(ToneMappingCli, SixteenBitAndCurvedFloatInput) {
    Lcg r{9};
    std::vector<uint16_t> s(40 * 30);
    std::vector<float> lin(s.size()), curved(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        s[i] = (uint16_t)(1 + r.next() % 65535);
        lin[i] = s[i] / 65536.f;
        curved[i] = std::sqrt(lin[i]);
    }
    writeShorts("s.RAW", s);
    writeFloats("lin.RAW", lin);
    writeFloats("curved.RAW", curved);
    for (const char* op : {"gamma", "bilateral", "multiscale"}) {
        const std::vector<std::string> dim{"-d", "40", "30", "-output", "gray", "-input"};
        auto run = [&](const char* in, const char* cs) {
            std::vector<std::string> args = dim;
            args.push_back(cs);
            return toneMap(op, args, at(in), std::string("o") + in);
        };
        // The brightness of either encoder is rounded to a unit; the bilateral operator's
        // detail, a difference of two of them, may add a code.
        const int within = op[0] == 'b' ? 2 : 1;
        const std::vector<uint8_t> a = run("lin.RAW", "gray");
        EXPECT_LE(maxDiff(a, run("s.RAW", "gray+short")), within) << op;
        EXPECT_LE(maxDiff(a, run("curved.RAW", "gray+gamma=2")), within) << op;
    }
}

// Hostile pictures end with a picture or one line of reason and exit 1; never a crash or hang.
// Hostile pictures end with a picture or one line of reason and exit 1; never a crash or hang.
struct Hostile {
    const char* name;
    int w, h;
    std::vector<float> v; // gray
};

class HostilePicture : public ToneMappingCli, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostilePicture, EndsCleanly) {
    const Hostile& f = GetParam();
    writeFloats("in.RAW", f.v);
    for (const char* op : operatorTexts)
        for (const char* out : {"gray", "sRGB"}) {
            std::remove(at("out.RAW").c_str());
            const RunResult r = runWithInput({"-tmo", op, "-d", std::to_string(f.w),
                                              std::to_string(f.h), "-input", "gray", "-output",
                                              out, at("in.RAW"), at("out.RAW")},
                                             curve);
            const std::string what = std::string(op) + " " + out;
            ASSERT_EQ(r.signal, 0) << what;
            ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": " << r.err;
            if (r.status == 0) {
                EXPECT_EQ(bytes("out.RAW").size(), f.v.size() * (out[0] == 'g' ? 1 : 3)) << what;
            } else {
                EXPECT_EQ(reports(r.err).size(), 1u) << what << ": " << r.err;
                EXPECT_FALSE(exists("out.RAW")) << what;
            }
        }
}

std::vector<float> sawtooth(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = 1 + (float)(i % 37);
    return v;
}

const float inf = INFINITY, nan = NAN;
INSTANTIATE_TEST_SUITE_P(
    Pictures, HostilePicture,
    ::testing::Values(
        Hostile{"special", 4, 4, {1, nan, 2, inf, -inf, -3, 5, 0, 1e-30f, 1e30f, 7, 8, 9, 10, 11, 12}},
        Hostile{"zero", 5, 5, std::vector<float>(25, 0.f)},
        Hostile{"negative", 3, 3, std::vector<float>(9, -1.f)},
        Hostile{"nan", 3, 3, std::vector<float>(9, nan)},
        Hostile{"single", 1, 1, {3.f}},
        Hostile{"uniform", 3, 3, std::vector<float>(9, 0.25f)},
        Hostile{"column", 1, 10000, sawtooth(10000)}, Hostile{"row", 10000, 1, sawtooth(10000)}),
    [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

// Black and negative pictures are refused with their reason.
TEST_F(ToneMappingCli, BlackPicturesAreRefused) {
    for (const std::vector<float>& v : {std::vector<float>(4, 0.f), std::vector<float>(4, -1.f)})
        for (const char* op : {"gamma", "photographic", "histogram", "bilateral", "multiscale"}) {
            writeFloats("black.RAW", v);
            const RunResult r = runLumatic({"-tmo", op, "-d", "2", "2", "-input", "gray",
                                            at("black.RAW"), at("out.RAW")});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(reports(r.err),
                      std::vector<std::string>{"data: Cannot tone-map black image"})
                << op;
        }
}

TEST_F(ToneMappingCli, RefusedCombinations) {
    writeFloats("in.RAW", std::vector<float>(12, 1.f));
    const struct {
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {{"-tmo", "gamma", "-d", "2", "2", "-scale", "2"},
         "parameter: Cannot simultaneously resize and tone-map RAW input"},
        {{"-tmo", "bilateral", "-d", "2", "2", "-input", "byte"},
         "input: Tone-mapping requires HDR input"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {at("in.RAW"), at("out.RAW")});
        const RunResult r = runLumatic(args);
        EXPECT_EQ(r.status, 1) << c.report;
        EXPECT_EQ(reports(r.err), std::vector<std::string>{c.report});
    }
    // -d gives the RAW input's size: rotated, it is not resized.
    EXPECT_EQ(runLumatic({"-tmo", "gamma", "-d", "4", "1", "-rotate", "90", at("in.RAW"),
                          at("out.RAW")})
                  .status,
              0);
}

// -limit P divides by the value at percentile 100 - P of all samples (1024 linear bins between
// the smallest and the largest sample, interpolated within the bin).
TEST_F(ToneMappingCli, PercentileLimit) {
    const struct {
        std::vector<float> in;
        const char* input;
        const char* limit;
        double value; // hand-worked percentile value
    } cases[] = {
        // Samples 0..3: the 2nd of 4 lies in bin 341 of 1024 (1024 / 3.000001): f = 342 / 1024.
        {{0, 1, 2, 3}, "gray", "50", 342 / 1024.0 * 3},
        // All samples of RGB pixels pooled: the 3rd of 6 (0..5) in bin 409: f = 410 / 1024.
        {{0, 1, 2, 3, 4, 5}, "sRGB+float+linear", "50", 410 / 1024.0 * 5},
        // Percentile 100: the top of the highest occupied bin, the largest sample.
        {{0.5f, 2, 8, 4}, "gray", "0", 8},
    };
    for (const auto& c : cases) {
        writeFloats("in.RAW", c.in);
        const int n = c.input[0] == 'g' ? (int)c.in.size() : (int)c.in.size() / 3;
        const RunResult r =
            runLumatic({"-limit", c.limit, "-d", std::to_string(n), "1", "-input", c.input,
                        "-output", "in", at("in.RAW"), at("out.RAW")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<float> out = floats("out.RAW");
        ASSERT_EQ(out.size(), c.in.size());
        for (size_t i = 0; i < out.size(); i++)
            EXPECT_NEAR(out[i], c.in[i] / c.value, 2e-6 * c.in[i] / c.value + 1e-9) << i;
    }
    // Radiance input: the 99th percentile of the scene becomes 1.
    const std::string hdr = scene(64, 48, "hdr");
    ASSERT_EQ(runLumatic({"-limit", "1", hdr, at("lim.RAW")}).status, 0);
    std::vector<float> v = floats("lim.RAW");
    ASSERT_EQ(v.size(), 64u * 48 * 3);
    std::sort(v.begin(), v.end());
    EXPECT_NEAR(v[v.size() * 99 / 100], 1.0, 0.05);
    // Tone mapping takes precedence: -limit has no effect.
    const std::vector<uint8_t> a = toneMap("gamma", {"-limit", "10"}, hdr, "a.RAW");
    const std::vector<uint8_t> b = toneMap("gamma", {}, hdr, "b.RAW");
    EXPECT_EQ(maxDiff(a, b), 0);

    // A picture whose percentile value is not above 0 cannot be limited.
    for (const std::vector<float>& black : {std::vector<float>{0, 0, 0, 0},
                                            std::vector<float>{-4, -3, -2, -1},
                                            std::vector<float>{-1, 0, 0, 5}}) {
        writeFloats("black.RAW", black);
        std::remove(at("out.RAW").c_str());
        const RunResult r = runLumatic({"-limit", "50", "-d", "4", "1", "-input", "gray",
                                        at("black.RAW"), at("out.RAW")});
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> lines = reports(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("data: Cannot limit exposure: the 50 percentile of the input is ",
                                 0),
                  0u)
            << lines[0];
        EXPECT_FALSE(exists("out.RAW"));
    }
}

} // namespace
