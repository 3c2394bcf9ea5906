// A table of conversions run at OMP_NUM_THREADS=1, 2, 4 and 16: every output file has the same
// bytes at every thread count.
#include "run_lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A picture of flat RGBE pixels with noise, runs of every length up to 300 and black stretches,
// so that every packet kind and both codecs' special cases are written.
void writeNoisyRadiance(const std::string& path, int w, int h) {
    std::ofstream out(path, std::ios::binary);
    out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << h << " +X " << w << "\n";
    std::mt19937 rng(4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w;) {
            const int len = 1 + (int)(rng() % (y % 3 == 0 ? 4 : 300));
            uint8_t p[4] = {(uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng(),
                            (uint8_t)(rng() % 8 == 0 ? 0 : 110 + rng() % 30)};
            if (p[0] == 1 && p[1] == 1 && p[2] == 1) p[0] = 2; // not a repeat record
            for (int k = 0; k < len && x < w; k++, x++) {
                if (y % 3 == 0) p[0] = (uint8_t)(p[0] + (k & 1)); // short runs and literals
                out.write(reinterpret_cast<const char*>(p), 4);
            }
        }
    }
}

class Threads : public ::testing::Test {
  protected:
    void SetUp() override {
        scene = at("scene.hdr");
        ASSERT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " 517 301 " + scene).c_str()), 0);
        noisy = at("noisy.hdr");
        writeNoisyRadiance(noisy, 1031, 67);
        // Above 262144 pixels the histogram pass samples every other scanline; 509 rows leave a
        // short last strip in every TIFF encoding.
        tall = at("tall.hdr");
        writeNoisyRadiance(tall, 613, 509);
        // Run-length copies (read a chunk of scanlines at a time, unlike flat ones).
        setenv("OMP_NUM_THREADS", "1", 1);
        for (const std::string* in : {&scene, &noisy, &tall}) {
            const std::string out = in->substr(0, in->size() - 4) + "-rle.hdr";
            const RunResult r = runLumatic({*in, out});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        // Tone-mapping inputs: 16-bit TIFFs (RGB in the display primaries, in other primaries,
        // gray), and a picture large enough for the wide bilateral worker (spatial sigma
        // sqrt(w h) / 64 of 20 or more) and for sampled JPEG-HDR statistics (over 400 000 pixels).
        for (const auto& [mode, name] : {std::pair<const char*, const char*>{"short", "s16.tif"},
                                         {"short+AdobeRGB", "a16.tif"},
                                         {"short+gray", "g16.tif"}}) {
            const RunResult r = runLumatic({"-output", mode, scene, at(name)});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string wide = at("wide.hdr");
        ASSERT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " 1281 1281 " + wide).c_str()), 0);
    }
    // A name with a suffix is a file of its own, otherwise a Radiance picture.
    std::string input(const std::string& name) const {
        return at(name.find('.') == std::string::npos ? name + ".hdr" : name);
    }
    // One conversion at 1, 2, 4 and 16 threads, into files named stem-N.suffix: every run
    // succeeds and writes the bytes of the first.
    void sameBytesAtEveryThreadCount(const std::string& name, const std::string& in,
                                     const std::vector<std::string>& options,
                                     const std::string& suffix, const std::string& stem) {
        std::string label = name;
        for (const auto& o : options)
            label += " " + o;
        SCOPED_TRACE(label + " -> " + suffix);
        std::string first;
        for (const char* threads : {"1", "2", "4", "16"}) {
            setenv("OMP_NUM_THREADS", threads, 1);
            const std::string out = at(stem + "-" + threads + "." + suffix);
            std::vector<std::string> args = options;
            args.push_back(in);
            args.push_back(out);
            const RunResult r = runLumatic(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string bytes = slurp(out);
            ASSERT_FALSE(bytes.empty());
            if (first.empty())
                first = bytes;
            else
                EXPECT_TRUE(bytes == first) << "differs at " << threads << " threads";
        }
    }
    void TearDown() override { unsetenv("OMP_NUM_THREADS"); }
    std::string at(const std::string& name) const { return tmp.at(name); }
    TempDir tmp{"lumatic-threads"};
    std::string scene, noisy, tall;
};

TEST_F(Threads, OutputBytesDoNotDependOnTheThreadCount) {
    const struct {
        std::vector<std::string> options;
        const char* input; // "scene" or "noisy", flat; with "-rle" run-length
        const char* suffix;
    } cases[] = {
        {{}, "scene", "hdr"},
        {{}, "noisy", "hdr"},
        {{}, "scene-rle", "hdr"},
        {{}, "noisy-rle", "hdr"},
        {{"-output", "XYZ"}, "noisy-rle", "hdr"},
        {{}, "noisy-rle", "RAW"},
        {{"-quality", "100"}, "scene-rle", "tif"},
        {{"-output", "short"}, "noisy-rle", "tif"},
        {{"-tmo", "histogram"}, "scene-rle", "tif"},
        {{"-tmo", "histogram"}, "noisy-rle", "tif"},
        {{"-scale", "0.25"}, "scene-rle", "hdr"},
        {{"-blur", "10"}, "noisy-rle", "hdr"},
        {{"-rotate", "270"}, "scene-rle", "hdr"},
        {{"-output", "XYZ"}, "noisy", "hdr"},
        {{"-quality", "100"}, "noisy", "hdr"},
        {{}, "noisy", "RAW"},
        {{"-output", "short"}, "scene", "RAW"},
        {{}, "scene", "tif"}, // LogLuv
        {{"-quality", "100"}, "scene", "tif"},
        {{"-output", "short"}, "scene", "tif"},
        {{"-output", "sRGB"}, "noisy", "tif"},
        {{"-tmo", "histogram"}, "scene", "tif"},
        {{"-tmo", "histogram"}, "noisy", "tif"},
        {{"-scale", "0.25"}, "scene", "hdr"},
        {{"-scale", "0.37"}, "noisy", "hdr"},
        {{"-scale", "1.7"}, "scene", "RAW"},
        {{"-blur", "10"}, "scene", "hdr"},
        {{"-blur", "2"}, "noisy", "hdr"},
        {{"-blur", "0.2"}, "scene", "RAW"},
        {{"-rotate", "90"}, "noisy", "hdr"},
        // Tone mapping: the driver's operators (histogram by the driver, not the reader, when
        // the size changes), 16-bit input, gray output, and JPEG-HDR with both of its operators
        // and ratio-image methods.
        {{"-tmo", "gamma"}, "scene-rle", "tif"},
        {{"-tmo", "photographic"}, "noisy", "tif"},
        {{"-tmo", "human+histogram", "-scale", "0.5"}, "scene", "tif"},
        {{"-tmo", "histogram", "-scale", "0.5", "-output", "gray"}, "noisy", "tif"},
        {{"-tmo", "bilateral"}, "scene", "tif"},
        {{"-tmo", "bilateral+photo", "-output", "gray"}, "noisy", "RAW"},
        {{"-tmo", "bilateral"}, "wide", "RAW"},
        {{"-tmo", "multiscale"}, "scene", "tif"},
        {{"-tmo", "multiscale+histo", "-output", "gray"}, "noisy", "RAW"},
        {{"-tmo", "gamma"}, "s16.tif", "tif"},
        {{"-tmo", "multiscale"}, "a16.tif", "tif"},
        {{"-tmo", "bilateral"}, "g16.tif", "RAW"},
        {{}, "scene", "jpg"},
        {{"-quality", "70"}, "noisy", "jpg"},
        {{"-p", "JHtmo=global", "-quality", "98"}, "scene-rle", "jpg"},
        {{"-p", "JHtmo=global"}, "noisy", "jpg"},
        {{}, "wide", "jpg"},
        // TIFF strips compressed on the pool, 613 x 509 (strips of 4, 13, 3, 6 rows and a short
        // last one): LZW RGB and gray, SGILog RGB and XYZ, SGILog24, LogL, 16-bit and float.
        // The histogram pass passes the scanlines it does not sample by their packet headers
        // (runs, short runs and literals of every length in the run-length copy).
        {{"-tmo", "histogram"}, "tall-rle", "tif"},
        {{"-tmo", "histogram"}, "tall", "tif"},
        {{"-tmo", "histogram", "-quality", "100"}, "tall-rle", "tif"},
        {{"-output", "sRGB"}, "tall-rle", "tif"},
        {{"-output", "sRGB+gray"}, "tall-rle", "tif"},
        {{}, "tall-rle", "tif"},
        {{"-output", "XYZ"}, "tall-rle", "tif"},
        {{"-quality", "40"}, "tall-rle", "tif"},
        {{"-output", "gray"}, "tall-rle", "tif"},
        {{"-output", "short"}, "tall-rle", "tif"},
        {{"-quality", "100"}, "tall-rle", "tif"},
        {{"-output", "sRGB"}, "noisy-rle", "tif"},
        {{}, "tall-rle", "hdr"},
        {{"-quality", "100"}, "tall", "hdr"},
    };
    int index = 0;
    for (const auto& c : cases)
        sameBytesAtEveryThreadCount(c.input, input(c.input), c.options, c.suffix,
                                    "out" + std::to_string(index++));
}

// Color conversion, resampling, blur and dequantization on the thread pool: 8-bit and 16-bit
// output, -dim, rotation with resampling, 16-bit input scaled up and down, 8-bit input
// dequantized into floats.
TEST_F(Threads, ConversionResamplingAndDequantizationDoNotDependOnTheThreadCount) {
    // 16-bit and 8-bit TIFF inputs made from the scene.
    const std::string scene16 = at("scene16.tif"), scene8 = at("scene8.tif");
    for (const auto& [mode, out] : {std::pair{"short", scene16}, {"sRGB", scene8}}) {
        const RunResult r = runLumatic({"-output", mode, scene, out});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const struct {
        std::vector<std::string> options;
        std::string input;
        const char* suffix;
    } cases[] = {
        {{"-output", "sRGB"}, at("scene-rle.hdr"), "tif"},
        {{"-output", "sRGB", "-scale", "0.25"}, noisy, "tif"},
        {{"-dim", "300", "200"}, scene, "hdr"},
        {{"-dim", "1200", "90"}, noisy, "tif"},
        {{"-rotate", "90", "-scale", "0.6"}, scene, "hdr"},
        {{"-rotate", "180h", "-dim", "400", "700"}, scene, "RAW"},
        {{"-output", "short", "-scale", "0.3"}, scene16, "tif"},
        {{"-output", "short", "-scale", "2.2"}, scene16, "tif"},
        {{"-scale", "0.5"}, scene16, "hdr"},
        {{}, scene8, "hdr"},
        {{"-output", "sRGB", "-blur", "3"}, scene8, "tif"},
        {{"-output", "sRGB", "-blur", "12"}, scene8, "tif"},
        {{"-blur", "25"}, at("noisy-rle.hdr"), "hdr"},
        {{"-wb", "0.8"}, scene, "hdr"},
    };
    int index = 0;
    for (const auto& c : cases)
        sameBytesAtEveryThreadCount(c.input.substr(c.input.rfind('/') + 1), c.input, c.options,
                                    c.suffix, "proc" + std::to_string(index++));
}

} // namespace
