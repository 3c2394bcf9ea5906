// BMP input through the lumatic binary: bitmaps written by ImageMagick and by PIL, and hand-made
// RLE bitmaps, give exactly the pixels of PIL's decoder; hostile bitmaps fail with a reason.
#include "run_lumatic.h"

#include "support/bmp_builder.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace bmptest;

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

// A Python interpreter that has PIL, or "".
std::string pilPython() {
    for (const char* py : {"python3", "/usr/bin/python3"}) {
        const std::string cmd = std::string(py) + " -c 'import PIL.Image' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return py;
    }
    return "";
}

// Compares each NAME.RAW (lumatic's pixels: RGB triples, or one gray byte a pixel) with PIL's
// decode of NAME.bmp (gray: its green channel); prints one line per file.
const char* COMPARE_PY = R"(import sys
from PIL import Image
for name in sys.argv[1:]:
    im = Image.open(name + ".bmp")
    w, h = im.size
    rgb = im.convert("RGB").tobytes()
    raw = open(name + ".RAW", "rb").read()
    ref = rgb[1::3] if len(raw) == w * h else rgb
    if raw == ref:
        print("same", name)
    else:
        bad = [i for i in range(min(len(raw), len(ref))) if raw[i] != ref[i]]
        print("differ", name, len(raw), len(ref), bad[:1])
)";

class Bmp : public ::testing::Test {
  protected:
    TempDir tmp{"lumatic-bmpcli"};
    const std::string& dir = tmp.path();
    std::string at(const std::string& name) const { return tmp.at(name); }
    long size(const std::string& name) const {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0 ? (long)st.st_size : -1;
    }
    void write(const std::string& name, const Bytes& b) const {
        std::ofstream(at(name), std::ios::binary)
            .write((const char*)b.data(), (std::streamsize)b.size());
    }
    // Convert every NAME.bmp to NAME.RAW with lumatic, then compare all with PIL.
    void expectSameAsPil(const std::vector<std::string>& names, const std::string& py) {
        std::string args;
        for (const std::string& n : names) {
            const RunResult r = runLumatic({"-output", "in", at(n + ".bmp"), at(n + ".RAW")});
            EXPECT_EQ(r.status, 0) << n << ": " << r.err;
            args += " '" + at(n) + "'";
        }
        { std::ofstream(at("compare.py")) << COMPARE_PY; }
        const std::string out = capture(py + " '" + at("compare.py") + "'" + args + " 2>&1");
        for (const std::string& n : names)
            EXPECT_NE(out.find("same " + at(n) + "\n"), std::string::npos) << n << "\n" << out;
    }
};

TEST_F(Bmp, ImageMagickFilesDecodeAsPilDoes) {
    const std::string py = pilPython();
    if (!haveTool("convert") || py.empty()) GTEST_SKIP() << "ImageMagick or PIL is missing";
    // A picture with many colors and odd sizes (rows need padding at every bit count).
    ASSERT_EQ(std::system(("convert -size 37x23 gradient:red-blue -swirl 120 \\( -size 37x23 "
                           "gradient:yellow-black -rotate 90 -resize 37x23! \\) -compose "
                           "difference -composite '" +
                           at("src.png") + "'")
                              .c_str()),
              0);
    struct Variant {
        const char* name;
        const char* options; // for the picture
        const char* writer;  // ImageMagick's BMP writer: its default, or BMP3: or BMP2:
    };
    const Variant variants[] = {
        {"v5", "", ""},                     // the default: V5 header, 24 bits
        {"bmp3", "", "BMP3:"},              // 40-byte header
        {"bmp2", "", "BMP2:"},              // OS/2 core header
        {"bmp2-16", "-colors 16", "BMP2:"}, // core header, 3-byte palette entries
        {"colors2", "-colors 2", ""},       // 1 bit
        {"colors16", "-colors 16", ""},     // 4 bits
        {"colors16-bmp3", "-colors 16", "BMP3:"},
        {"colors256", "-colors 256 -type palette -compress none", ""}, // 8 bits
        {"rle8", "-colors 256 -type palette -compress RLE", ""},
        {"rle8-16", "-colors 16 -compress RLE", ""},
        {"rgb565", "-define bmp:subtype=RGB565", ""}, // bit fields
        {"rgb555", "-define bmp:subtype=RGB555", ""},
        {"alpha32", "-alpha set -channel A -fx i/w +channel", ""}, // 32 bits with alpha
        {"gray", "-colorspace gray -colors 64 -type palette -compress none", ""},
    };
    std::vector<std::string> names;
    for (const Variant& v : variants) {
        const std::string cmd = std::string("convert '") + at("src.png") + "' " + v.options + " '" +
                                v.writer + at(std::string(v.name) + ".bmp") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        names.push_back(v.name);
    }
    expectSameAsPil(names, py);
    // The gray palette gives one gray byte a pixel.
    EXPECT_EQ(size("gray.RAW"), 37L * 23);
    EXPECT_EQ(size("v5.RAW"), 37L * 23 * 3);
}

TEST_F(Bmp, PilFilesDecodeAsPilDoes) {
    const std::string py = pilPython();
    if (!haveTool("convert") || py.empty()) GTEST_SKIP() << "ImageMagick or PIL is missing";
    ASSERT_EQ(std::system(
                  ("convert -size 29x17 gradient:green-magenta -swirl 200 '" + at("src.png") + "'")
                      .c_str()),
              0);
    const std::string script = "import sys\nfrom PIL import Image\n"
                               "im = Image.open(sys.argv[1]).convert('RGB')\n"
                               "for m in ('RGB', 'RGBA', 'L', 'P', '1'):\n"
                               "    im.convert(m).save(sys.argv[2] + '/pil-' + m + '.bmp')\n";
    { std::ofstream(at("save.py")) << script; }
    ASSERT_EQ(std::system(
                  (py + " '" + at("save.py") + "' '" + at("src.png") + "' '" + dir + "'").c_str()),
              0);
    expectSameAsPil({"pil-RGB", "pil-RGBA", "pil-L", "pil-P", "pil-1"}, py);
    EXPECT_EQ(size("pil-L.RAW"), 29L * 17);
}

TEST_F(Bmp, HandMadeRleDecodesAsPilDoes) {
    // RLE escapes that this PIL's decoder handles: runs of odd length, runs past the row (cut),
    // absolute runs of odd length (RLE8) and of even length (RLE4), end of line before the
    // row is full, end of bitmap.
    const std::string py = pilPython();
    if (py.empty()) GTEST_SKIP() << "PIL is missing";
    const std::vector<uint32_t> pal = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                                       0x00FFFF, 0xFF00FF, 0x808080, 0xFFFFFF, 0x102030};
    BmpSpec s;
    s.bits = 8;
    s.compression = 1;
    s.width = 7;
    s.height = 4;
    s.palette = pal;
    s.data = {3, 1, 0, 3, 2, 3, 4, 0, 1, 5, 0, 0, // 1 1 1 2 3 4 5
              9, 7, 0, 0,                         // a run past the row: 7 7 7 7 7 7 7
              2, 8, 0, 3, 9, 1, 2, 0, 0, 0,       // 8 8 9 1 2, then 0 to the end
              7, 4, 0, 0, 0, 1};                  // 4 4 4 4 4 4 4, end of bitmap
    write("rle8.bmp", makeBmp(s));
    BmpSpec f = s;
    f.bits = 4;
    f.compression = 2;
    f.width = 9;
    f.height = 3;
    f.data = {5, 0x12, 0, 4,    0x34, 0x56, 0, 0, // 1 2 1 2 1 3 4 5 6
              3, 0x78, 7, 0x99, 0,    0,          // 7 8 7 9 9 9 9 9 9 (cut)
              9, 0x90, 0, 1};                     // 9 0 9 0 9 0 9 0 9, end of bitmap
    write("rle4.bmp", makeBmp(f));
    expectSameAsPil({"rle8", "rle4"}, py);
}

TEST_F(Bmp, HostileBitmapsFailCleanly) {
    // Every bitmap of the crash corpus: status 1, one reason on standard error, no output.
    DIR* d = opendir(BMP_CORPUS_DIR);
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        files++;
        const std::string path = std::string(BMP_CORPUS_DIR) + "/" + name;
        const RunResult r = runLumatic({path, at("out.tif")});
        EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
        EXPECT_EQ(r.signal, 0) << name;
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << name << "\n" << r.err;
        EXPECT_EQ(r.err.find("Cannot open"), std::string::npos) << name << "\n" << r.err;
        EXPECT_EQ(size("out.tif"), -1) << name;
        std::remove(at("out.tif").c_str());
    }
    closedir(d);
    EXPECT_GT(files, 40);
}

TEST_F(Bmp, ReasonsNameTheFault) {
    struct Case {
        const char* file;
        const char* line;
    };
    const Case cases[] = {
        {"bits-2.bmp", ": Unsupported feature: Unsupported BMP feature: 2 bits per pixel\n"},
        {"compression-jpeg.bmp",
         ": Unsupported feature: Unsupported BMP feature: compression 4 (JPEG) with 24 bits per "
         "pixel\n"},
        {"jpeg-named-bmp.bmp", ": Format error: Not a BMP file: no BM signature\n"},
        {"height-int32-min.bmp", ": Format error: Invalid BMP header: height -2147483648\n"},
        {"huge-24bit-100-bytes.bmp", ": Truncated file: Truncated BMP image (first scanline)\n"},
        {"truncated-24bit-last-row.bmp",
         ": Truncated file: Truncated BMP image: pixel data ends at byte 102, the file at 95\n"},
        {"truncated-rle8-run.bmp", ": Truncated file: Truncated BMP image\n"},
        {"palette-past-file.bmp", ": Truncated file: Truncated BMP image: palette cut short\n"},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(BMP_CORPUS_DIR) + "/" + c.file;
        const RunResult r = runLumatic({path, at("out.RAW")});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(path + c.line), std::string::npos) << c.file << "\n" << r.err;
    }
}

TEST_F(Bmp, RleSuffixAndTopDownFiles) {
    // A top-down 8-bit bitmap named .RLE converts; the top row comes first in the output.
    BmpSpec s;
    s.bits = 8;
    s.width = 2;
    s.height = -2;
    s.palette = {0x0000FF, 0xFF0000};
    s.data = paddedRows({{1, 0}, {0, 0}});
    write("top.RLE", makeBmp(s));
    const RunResult r = runLumatic({"-output", "in", at("top.RLE"), at("top.RAW")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(at("top.RAW"), std::ios::binary);
    const std::string px((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(px, std::string("\xFF\0\0\0\0\xFF\0\0\xFF\0\0\xFF", 12));
}

} // namespace
