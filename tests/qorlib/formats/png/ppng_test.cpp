// The PNG reader and writer: files of every color type and depth made by PIL, ImageMagick and
// vips read as PIL decodes them (whole, in rectangles and subsampled); the chunks that give the
// color space and the text; our files read back by PIL with their chunks.
#include "ppng.h"

#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* PY = "/usr/bin/python3";

bool havePil() {
    return haveTool(PY) &&
           std::system("/usr/bin/python3 -c 'import PIL.Image, numpy' >/dev/null 2>&1") == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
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

struct Reader {
    ImgReader* r;
    explicit Reader(const std::string& path) : r(pngKind.IRopen(path.c_str())) {}
    ~Reader() {
        if (r) r->kind->IRclose(r);
    }
};

// The reader's pixels of a rectangle at a step, in its own encoding or the one asked for (which
// the reader must deliver into the request's buffer).
std::string read(ImgReader* r, ImgRect rect, int step, int* code,
                 const ImgColorSpace* want = nullptr) {
    ImgReadBuf rb{};
    rb.cs = want ? *want : r->cs;
    rb.rect = rect;
    rb.subsample = step;
    PalignReadRect(&rb);
    const int64_t w = rb.rect.xright / step - rb.rect.xleft / step;
    const int64_t h = rb.rect.ybottom / step - rb.rect.ytop / step;
    std::string buf((size_t)(w * h * PpixelSize(&rb.cs)), '\0');
    rb.buf = reinterpret_cast<uint8_t*>(buf.data());
    *code = r->kind->IRreadRec(r, &rb);
    EXPECT_EQ(rb.buf, reinterpret_cast<uint8_t*>(buf.data()));
    EXPECT_TRUE(PmatchColorSpace(&rb.cs, want ? want : &r->cs, PCMall));
    return buf;
}

// Every n-th of the first k bytes of each group of n (the color of RGBA pixels, the gray of
// replicated gray).
std::string firstOf(const std::string& s, size_t n, size_t k) {
    std::string out;
    for (size_t i = 0; i + n <= s.size(); i += n)
        out += s.substr(i, k);
    return out;
}

// The high bytes of 16-bit samples, as PIL keeps them.
std::string highBytes(const std::string& s) {
    std::string out(s.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); i++) {
        uint16_t v;
        std::memcpy(&v, s.data() + 2 * i, 2);
        out[i] = (char)(v >> 8);
    }
    return out;
}

class PngFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!havePil() || !haveTool("convert") || !haveTool("vips")) return;
        dir = new TempDir("png-fixtures");
        const std::string script = std::string(PNG_TEST_DIR) + "/make_png_fixtures.py";
        std::istringstream names(capture(std::string(PY) + " " + script + " " + dir->path()));
        for (std::string n; names >> n;)
            made.push_back(n);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!dir) GTEST_SKIP() << "needs PIL with numpy, ImageMagick and vips";
        ASSERT_GE(made.size(), 20u);
    }
    static TempDir* dir;
    static std::vector<std::string> made;
};
TempDir* PngFiles::dir = nullptr;
std::vector<std::string> PngFiles::made;

TEST_F(PngFiles, EveryColorTypeAndDepthReadsAsPilDecodesIt) {
    for (const std::string& name : made) {
        SCOPED_TRACE(name);
        Reader rd(dir->at(name + ".png"));
        ASSERT_NE(rd.r, nullptr);
        ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
        const std::string kind = slurp(dir->at(name + ".kind"));
        const std::string expect = slurp(dir->at(name + ".expect"));
        EXPECT_EQ(rd.r->cs.dtype, kind == "8" ? IDTubyte : IDTushort);
        int code = 0;
        const std::string got = read(rd.r, ImgRect{0, rd.r->xres, 0, rd.r->yres}, 1, &code);
        ASSERT_EQ(code, IREnone) << rd.r->errMsg;
        EXPECT_EQ(kind == "16" ? highBytes(got) : got, expect);
    }
}

// Alpha (an alpha channel or tRNS) goes only to requests with alpha: one for RGB gets the
// color, one for gray of a gray file its gray, whole, in rectangles and at steps.
TEST_F(PngFiles, RequestsWithoutAlphaGetThePixelsWithoutIt) {
    int tested = 0;
    for (const std::string& name : made) {
        SCOPED_TRACE(name);
        Reader rd(dir->at(name + ".png"));
        ASSERT_NE(rd.r, nullptr);
        ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
        if (rd.r->cs.format != IPFrgba) continue;
        tested++;
        const std::string kind = slurp(dir->at(name + ".kind"));
        const std::string expect = slurp(dir->at(name + ".expect")); // RGBA bytes
        const bool gray =
            name.find("la") != std::string::npos || name.find("gtrns") != std::string::npos;
        ImgColorSpace want = PcopyColorSpace(rd.r->cs);
        for (ImgPixelFormat f : {IPFrgb, IPFgray}) {
            if (f == IPFgray && !gray) continue;
            want.format = f;
            if (f == IPFgray) { // a gray descriptor keeps its white in the first pair
                want.prims[0][0] = rd.r->cs.prims[3][0];
                want.prims[0][1] = rd.r->cs.prims[3][1];
            }
            const size_t nc = f == IPFgray ? 1 : 3;
            int code = 0;
            const std::string got =
                read(rd.r, ImgRect{0, rd.r->xres, 0, rd.r->yres}, 1, &code, &want);
            ASSERT_EQ(code, IREnone) << rd.r->errMsg;
            EXPECT_EQ(kind == "16" ? highBytes(got) : got, firstOf(expect, 4, nc));
            // Every 2nd pixel of every 2nd row from (2, 2) on.
            const std::string part = read(rd.r, ImgRect{2, 11, 2, 9}, 2, &code, &want);
            ASSERT_EQ(code, IREnone) << rd.r->errMsg;
            const size_t px = got.size() / (size_t)(rd.r->xres * rd.r->yres);
            std::string step;
            for (int y = 2; y < 8; y += 2)
                for (int x = 2; x < 10; x += 2)
                    step += got.substr((size_t)(y * rd.r->xres + x) * px, px);
            EXPECT_EQ(part, step);
        }
    }
    EXPECT_GE(tested, 8);
}

TEST_F(PngFiles, RectanglesAndStepsTakeThePixelsOfTheWholeRead) {
    for (const char* name : {"pil_rgb8", "im_rgb8i", "im_g16i", "pil_p2"}) {
        SCOPED_TRACE(name);
        Reader rd(dir->at(std::string(name) + ".png"));
        ASSERT_NE(rd.r, nullptr);
        int code = 0;
        const std::string all = read(rd.r, ImgRect{0, rd.r->xres, 0, rd.r->yres}, 1, &code);
        const int px = PpixelSize(&rd.r->cs), W = rd.r->xres;
        // Every 2nd pixel of every 2nd row from (2, 2) on, then the first rows again.
        const std::string part = read(rd.r, ImgRect{2, 11, 2, 9}, 2, &code);
        ASSERT_EQ(code, IREnone) << rd.r->errMsg;
        std::string want;
        for (int y = 2; y < 8; y += 2)
            for (int x = 2; x < 10; x += 2)
                want += all.substr((size_t)((y * W + x) * px), (size_t)px);
        EXPECT_EQ(part, want);
        const std::string top = read(rd.r, ImgRect{0, W, 0, 2}, 1, &code);
        ASSERT_EQ(code, IREnone) << rd.r->errMsg;
        EXPECT_EQ(top, all.substr(0, (size_t)(2 * W * px)));
    }
}

// A PNG made by PIL with the given chunks (Python keyword arguments of save).
std::string makePng(const TempDir& d, const char* name, const char* mode, const char* save) {
    const std::string path = d.at(name);
    const std::string cmd = std::string(PY) +
                            " -c \"from PIL import Image, ImageCms\n"
                            "from PIL.PngImagePlugin import PngInfo\n"
                            "info = PngInfo()\n"
                            "info.add_text('Comment', 'first line')\n"
                            "info.add_itxt('Author', 'J\\u00f6rg')\n"
                            "info.add_text('Software', 'x')\n"
                            "im = Image.new('" +
                            mode + "', (4, 3), 200)\nim.save('" + path + "', pnginfo=info" + save +
                            ")\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

TEST(PngChunks, ColorSpaceAndTextComeFromTheChunks) {
    if (!havePil()) GTEST_SKIP() << "needs PIL";
    TempDir d;
    struct Case {
        const char* mode;
        const char* save;
        float gamma;
        float redX, whiteX;
    } cases[] = {
        {"RGB", "", 2.2f, 0.64f, 0.3127f},
        {"RGB", ", gamma=1.0", 1.f, 0.64f, 0.3127f}, // PIL passes unknown keywords: ignored
        {"RGB", ", icc_profile=ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()",
         2.2f, 0.64f, 0.3127f},
        {"L", "", 2.2f, 0.3127f, 0.3127f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + c.save);
        const std::string path = makePng(d, "c.png", c.mode, c.save);
        Reader rd(path);
        ASSERT_NE(rd.r, nullptr);
        ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
        EXPECT_NEAR(rd.r->cs.gamma, 2.2f, 1e-4);
        EXPECT_NEAR(rd.r->cs.prims[0][0], c.redX, 1e-4);
        ImgInfo info;
        ASSERT_EQ(rd.r->kind->IRgetInfo(rd.r, &info), IREnone);
        EXPECT_STREQ(info.comments, "first line\n");
        EXPECT_STREQ(info.owner, "J\xc3\xb6rg");
        EXPECT_TRUE(info.flags & IIFcomments);
    }
}

// A PNG of 2 x 1 gray pixels with the given ancillary chunks before IDAT, by hand.
std::string pngBytes(const std::vector<std::string>& chunks, bool color) {
    auto crc = [](const std::string& s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : s) {
            c ^= b;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be = [](uint32_t v) {
        return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be((uint32_t)data.size()) + type + data + be(crc(type + data));
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    png += chunk("IHDR", be(2) + be(1) + std::string{8, (char)(color ? 2 : 0), 0, 0, 0});
    for (const std::string& c : chunks)
        png += chunk(c.substr(0, 4), c.substr(4));
    // zlib stream of the filter byte and the samples, stored uncompressed.
    const std::string raw =
        color ? std::string("\0\x10\x20\x30\x40\x50\x60", 7) : std::string("\0\x10\x20", 3);
    uint32_t a = 1, b = 0;
    for (unsigned char x : raw)
        a = (a + x) % 65521, b = (b + a) % 65521;
    std::string z = "\x78\x01\x01";
    z += (char)raw.size();
    z += (char)0;
    z += (char)~raw.size();
    z += (char)0xFF;
    z += raw + be((b << 16) | a);
    png += chunk("IDAT", z) + chunk("IEND", "");
    return png;
}

TEST(PngChunks, GammaAndChromaticitiesOfHandMadeFiles) {
    TempDir d;
    auto be = [](uint32_t v) {
        return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    };
    // gAMA 1/1.8, cHRM of Adobe RGB (x 100000).
    const std::string gama = "gAMA" + be(55556);
    const std::string chrm = "cHRM" + be(31270) + be(32900) + be(64000) + be(33000) + be(21000) +
                             be(71000) + be(15000) + be(6000);
    struct Case {
        std::vector<std::string> chunks;
        float gamma, greenX;
    } cases[] = {
        {{gama, chrm}, 1.8f, 0.21f},
        {{"gAMA" + be(100000)}, 1.f, 0.30f},
        {{"sRGB" + std::string(1, '\0'), gama, chrm}, 2.2f, 0.30f}, // sRGB wins
        {{}, 2.2f, 0.30f},
    };
    for (const Case& c : cases) {
        const std::string path = d.at("h.png");
        std::ofstream(path, std::ios::binary) << pngBytes(c.chunks, true);
        Reader rd(path);
        ASSERT_NE(rd.r, nullptr);
        ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
        EXPECT_NEAR(rd.r->cs.gamma, c.gamma, 1e-3);
        EXPECT_NEAR(rd.r->cs.prims[1][0], c.greenX, 1e-4);
        int code = 0;
        EXPECT_EQ(read(rd.r, ImgRect{0, 2, 0, 1}, 1, &code),
                  std::string("\x10\x20\x30\x40\x50\x60"));
        EXPECT_EQ(code, IREnone);
    }
}

// Exif from exiftool (an independent writer) lands in the metadata as a JPEG's does; the PNG's own
// texts win over it.
TEST(PngChunks, ExifChunkFillsTheMetadata) {
    if (!havePil() || !haveTool("exiftool")) GTEST_SKIP() << "needs PIL and exiftool";
    TempDir d;
    const std::string path = makePng(d, "e.png", "RGB", "");
    const std::string cmd = "exiftool -q -overwrite_original -EXIF:Orientation#=8 -EXIF:Make=Cam "
                            "-EXIF:Model=Z9 -EXIF:ExposureTime=1/250 -EXIF:FNumber=2.8 "
                            "-EXIF:ISO=400 '-EXIF:DateTimeOriginal=2020:01:02 03:04:05' "
                            "-EXIF:Artist=Ann " +
                            path;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_NE(slurp(path).find("eXIf"), std::string::npos);
    Reader rd(path);
    ASSERT_NE(rd.r, nullptr);
    ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
    ImgInfo info;
    ASSERT_EQ(rd.r->kind->IRgetInfo(rd.r, &info), IREnone);
    EXPECT_EQ(info.orientation, 8);
    EXPECT_TRUE(info.flags & IIForientation);
    EXPECT_STREQ(info.make, "Cam");
    EXPECT_STREQ(info.model, "Z9");
    EXPECT_TRUE(info.flags & IIFsource);
    EXPECT_STREQ(info.capdate, "2020:01:02 03:04:05");
    EXPECT_TRUE(info.flags & IIFcapdate);
    EXPECT_NEAR(info.exptime, 0.004, 1e-6);
    EXPECT_NEAR(info.aperture, 2.8, 1e-6);
    EXPECT_NEAR(info.asa, 400, 1e-6);
    EXPECT_EQ(info.flags & (IIFexptime | IIFaperture | IIFasa), IIFexptime | IIFaperture | IIFasa);
    EXPECT_STREQ(info.owner, "J\xc3\xb6rg");
    EXPECT_STREQ(info.comments, "first line\n");
}

// Hand-made eXIf chunks: one that is no TIFF structure and one whose directory lies past its end
// are ignored; a big-endian one with an orientation is read.
TEST(PngChunks, DamagedExifIsIgnored) {
    TempDir d;
    struct Case {
        std::string exif;
        int orientation;
    } cases[] = {
        {"garbage!", 1},
        {std::string("II*\0\xff\xff\xff\x7f", 8), 1},
        {std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x03\0\0\0\0\0\0", 26), 3},
    };
    for (const Case& c : cases) {
        const std::string path = d.at("x.png");
        std::ofstream(path, std::ios::binary) << pngBytes({"eXIf" + c.exif}, false);
        Reader rd(path);
        ASSERT_NE(rd.r, nullptr);
        ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
        ImgInfo info;
        ASSERT_EQ(rd.r->kind->IRgetInfo(rd.r, &info), IREnone);
        EXPECT_EQ(info.orientation, c.orientation);
        int code = 0;
        EXPECT_EQ(read(rd.r, ImgRect{0, 2, 0, 1}, 1, &code), std::string("\x10\x20"));
        EXPECT_EQ(code, IREnone);
    }
}

TEST(PngChunks, DamagedChunksFailWithTheLibrarysReason) {
    TempDir d;
    const std::string good = pngBytes({}, false);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string badCrc = good;
    badCrc[29] ^= 1; // the last byte of IHDR's CRC
    std::string badIdatCrc = good;
    badIdatCrc[good.size() - 13] ^= 1; // IDAT's CRC, before IEND
    std::string longLen = good;
    longLen[33] = 0x7F; // IDAT's length: far past the end of the file
    const Case cases[] = {
        {"IHDR CRC", badCrc},
        {"IDAT CRC", badIdatCrc},
        {"IDAT length", longLen},
        {"truncated", good.substr(0, good.size() - 20)},
        {"no signature", "\x89PNX" + good.substr(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = d.at("bad.png");
        std::ofstream(path, std::ios::binary) << c.bytes;
        Reader rd(path);
        ASSERT_NE(rd.r, nullptr);
        int code = rd.r->errCode;
        if (code == IREnone) read(rd.r, ImgRect{0, 2, 0, 1}, 1, &code);
        EXPECT_NE(code, IREnone);
        EXPECT_NE(rd.r->errMsg[0], 0);
    }
}

// Our file of the given encoding, and PIL's view of it: mode, size, the pixels as hex, then the
// gamma, the sRGB intent, the comment, the author and the Exif orientation.
std::string writeAndDescribe(const TempDir& d, const ImgColorSpace& cs,
                             const std::vector<uint16_t>& samples, int w, int h,
                             const ImgInfo& info) {
    const std::string path = d.at("ours.png");
    const int size = PsampleSize(&cs);
    std::vector<uint8_t> pix(samples.size() * size);
    for (size_t i = 0; i < samples.size(); i++) {
        if (size == 1)
            pix[i] = (uint8_t)samples[i];
        else
            std::memcpy(&pix[2 * i], &samples[i], 2);
    }
    ImgWriteBuf wb{};
    wb.xres = w;
    wb.yres = h;
    wb.rowsize = (int32_t)(pix.size() / h);
    wb.pixAspect = 1;
    wb.csp = &cs;
    wb.info = info;
    wb.img = pix.data();
    EXPECT_NE(pngWriter.IWdescribe(&cs, -1), nullptr);
    EXPECT_GT(pngWriter.IWwrite(path.c_str(), &wb), 0);
    const std::string py =
        std::string(PY) +
        " -c \"from PIL import Image\nimport numpy as np\n"
        "im = Image.open('" +
        path +
        "')\n"
        "a = np.array(im)\n"
        "print(im.mode, im.size, a.astype('>u2').tobytes().hex() if a.dtype != np.uint8 else "
        "a.tobytes().hex())\n"
        "print(im.info.get('gamma'), im.info.get('srgb'), im.info.get('Comment'), "
        "im.info.get('Author'), im.getexif().get(274))\"";
    return capture(py);
}

TEST(PngWriter, PilReadsOurFilesWithTheirChunks) {
    if (!havePil()) GTEST_SKIP() << "needs PIL";
    TempDir d;
    ImgInfo info = defImgInfo;
    info.flags |= IIFcomments | IIFowner | IIForientation;
    Pstrlcpy(info.comments, "made by us\n", sizeof info.comments);
    Pstrlcpy(info.owner, "someone", sizeof info.owner);
    info.orientation = 6;
    EXPECT_EQ(writeAndDescribe(d, ICSsRGB, {1, 2, 3, 250, 251, 252}, 2, 1, info),
              "RGB (2, 1) 010203fafbfc\n0.45455 0 made by us\n someone 6\n");
    ImgColorSpace g16 = PcopyColorSpace(ICSgray16); // linear
    EXPECT_EQ(writeAndDescribe(d, g16, {0x0102, 0xFFFE, 0x8000}, 3, 1, defImgInfo),
              "I (3, 1) 0102fffe8000\n1.0 None None None None\n");
    ImgColorSpace rgba = PcopyColorSpace(ICSsRGB);
    rgba.format = IPFrgba;
    rgba.gamma = 1.8f;
    EXPECT_EQ(writeAndDescribe(d, rgba, {9, 8, 7, 6}, 1, 1, defImgInfo),
              "RGBA (1, 1) 09080706\n0.55556 None None None None\n");
}

// The row filters by quality: none at 0, Up up to the default level, the best of all five from
// level 7. Bytes x + 7 y (x the byte of the row) form a plane, which Paeth predicts exactly
// (residue 0, against 3 for Sub and 7 for Up).
TEST(PngWriter, RowFiltersFollowTheQuality) {
    if (!haveTool(PY)) GTEST_SKIP() << "needs Python";
    TempDir d;
    const int W = 40, H = 6;
    std::vector<uint8_t> pix((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W * 3; x++)
            pix[(size_t)(y * W * 3 + x)] = (uint8_t)(x + y * 7);
    ImgWriteBuf wb{};
    wb.xres = W;
    wb.yres = H;
    wb.rowsize = W * 3;
    wb.pixAspect = 1;
    wb.csp = &ICSsRGB;
    wb.img = pix.data();
    // The filter byte of every row, from the inflated IDAT data.
    auto filters = [&](int quality) {
        wb.info = defImgInfo;
        if (quality >= 0) {
            wb.info.quality = quality;
            wb.info.flags |= IIFquality;
        }
        const std::string path = d.at("f.png");
        EXPECT_GT(pngWriter.IWwrite(path.c_str(), &wb), 0);
        return capture(std::string(PY) +
                       " -c \"import struct, zlib\n"
                       "b = open('" +
                       path +
                       "', 'rb').read(); i = 8; z = b''\n"
                       "while i < len(b):\n"
                       "    n = struct.unpack('>I', b[i:i+4])[0]\n"
                       "    z += b[i+8:i+8+n] if b[i+4:i+8] == b'IDAT' else b''\n"
                       "    i += 12 + n\n"
                       "r = zlib.decompress(z)\n"
                       "print(''.join(str(r[k]) for k in range(0, len(r), 121)))\"");
    };
    EXPECT_EQ(filters(-1), "222222\n");
    EXPECT_EQ(filters(72), "222222\n"); // level 6
    EXPECT_EQ(filters(0), "000000\n");
    EXPECT_EQ(filters(100).substr(1), "44444\n");
    EXPECT_EQ(filters(73).substr(1), "44444\n");
}

TEST(PngWriter, RefusesWhatPngCannotHold) {
    EXPECT_EQ(pngWriter.IWdescribe(&ICSlinear709, -1), nullptr);
    EXPECT_EQ(pngWriter.IWdescribe(&ICSlogL16, -1), nullptr);
    EXPECT_EQ(pngWriter.IWdescribe(&ICSxyz, -1), nullptr);
    EXPECT_STREQ(pngWriter.IWdescribe(&ICSgray8, 50), "PNG 8-bit gray");
}

} // namespace
