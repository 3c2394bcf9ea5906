// The BMP reader: what it says at open, rectangles and steps in both row orders, buffers of its
// own, the pixel type it insists on, and its error codes.
#include "pbmp.h"

#include "scoped.h"
#include "support/bmp_builder.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace bmptest;

class BmpReaderTest : public ::testing::Test {
  protected:
    TempDir tmp{"lumatic-bmp"};
    fs::path dir{tmp.path()};
    void SetUp() override { PresetErrorState(); }
    void TearDown() override { PresetErrorState(); }
    // Write the bitmap and open it.
    ReaderPtr openBmp(const BmpSpec& s, const char* name = "t.bmp") {
        const std::string p = (dir / name).string();
        const Bytes b = makeBmp(s);
        std::ofstream(p, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
        return ReaderPtr(bmpKind.IRopen(p.c_str()));
    }
};

// A 24-bit picture w x h whose pixel (x, y) of the picture (top row 0) is (x, y, 7).
BmpSpec rgbPicture(int w, int h, bool topDown) {
    BmpSpec s;
    s.width = w;
    s.height = topDown ? -h : h;
    std::vector<Bytes> rows;
    for (int k = 0; k < h; k++) {
        const int y = topDown ? k : h - 1 - k;
        Bytes r;
        for (int x = 0; x < w; x++) {
            r.push_back(7);
            r.push_back((uint8_t)y);
            r.push_back((uint8_t)x);
        }
        rows.push_back(r);
    }
    s.data = paddedRows(rows);
    return s;
}

int readRect(ImgReader* r, ImgReadBuf* rb, std::vector<uint8_t>* out, ImgRect rect, int step,
             const ImgColorSpace& cs) {
    rb->cs = PcopyColorSpace(cs);
    rb->rect = rect;
    rb->subsample = step;
    const int64_t w = rect.xright / step - rect.xleft / step;
    const int64_t h = rect.ybottom / step - rect.ytop / step;
    out->assign((size_t)(w * h * PpixelSize(&cs)), 0xAA);
    rb->buf = out->data();
    return r->kind->IRreadRec(r, rb);
}

TEST_F(BmpReaderTest, OpenFillsTheCommonFields) {
    BmpSpec s = rgbPicture(5, 3, false);
    s.xppm = 1000, s.yppm = 2000;
    ReaderPtr r = openBmp(s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    EXPECT_EQ(r->kind, &bmpKind);
    EXPECT_STREQ(bmpKind.names, "BMP.rle");
    EXPECT_EQ(r->xres, 5);
    EXPECT_EQ(r->yres, 3);
    EXPECT_EQ(r->frame, 0);
    EXPECT_EQ(r->nframes, 1);
    EXPECT_EQ(r->seqKind, 0);
    EXPECT_FLOAT_EQ(r->pixAspect, 2.0f);
    EXPECT_STREQ(r->encoding, "24-bit RGB");
    EXPECT_TRUE(PmatchColorSpace(&r->cs, &ICSsRGB, PCMall));
    EXPECT_EQ(r->cs.permanent, 0);
    EXPECT_EQ(r->firstBand.ytop, 2); // bottom-up: the bottom row comes first
    EXPECT_EQ(r->firstBand.ybottom, 3);
    EXPECT_EQ(r->firstBand.xright, 5);
    EXPECT_EQ(fs::path(r->file).filename(), "t.bmp");
    EXPECT_EQ(bmpKind.IRseekFrame, nullptr);
    EXPECT_EQ(bmpKind.IRgetInfo, nullptr);
    EXPECT_EQ(bmpKind.IRsetToneMap, nullptr);

    s = rgbPicture(2, 4, true);
    s.xppm = 1, s.yppm = 1000; // no pixel is a thousand times taller than wide
    r = openBmp(s);
    ASSERT_TRUE(r);
    EXPECT_FLOAT_EQ(r->pixAspect, 1.0f);
    EXPECT_EQ(r->firstBand.ytop, 0);
    EXPECT_EQ(r->firstBand.ybottom, 1);
}

TEST_F(BmpReaderTest, EncodingsAndGrayPalettes) {
    struct Case {
        int bits;
        bool gray;
        const char* encoding;
    };
    for (const Case& c : {Case{1, true, "Bilevel bitmap"}, Case{4, true, "4-bit grayscale"},
                          Case{4, false, "4-bit color"}, Case{8, true, "8-bit grayscale"},
                          Case{8, false, "8-bit color"}, Case{16, false, "16-bit RGB"},
                          Case{32, false, "32-bit RGB"}}) {
        BmpSpec s;
        s.bits = c.bits;
        s.width = 4;
        if (c.bits <= 8) {
            s.palette = grayPalette(1 << c.bits);
            if (!c.gray) s.palette.back() = 0x00FF00;
        }
        s.data = Bytes(16, 0);
        ReaderPtr r = openBmp(s);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << c.encoding << ": " << r->errMsg;
        EXPECT_STREQ(r->encoding, c.encoding);
        EXPECT_TRUE(PmatchColorSpace(&r->cs, c.gray ? &ICSgray8 : &ICSsRGB, PCMall)) << c.encoding;
    }
}

TEST_F(BmpReaderTest, FullRectanglesInBothRowOrders) {
    for (bool topDown : {false, true}) {
        ReaderPtr r = openBmp(rgbPicture(5, 4, topDown));
        ASSERT_TRUE(r);
        ImgReadBuf rb{};
        std::vector<uint8_t> px;
        ASSERT_EQ(readRect(r.get(), &rb, &px, ImgRect{0, 5, 0, 4}, 1, ICSsRGB), IREnone);
        ASSERT_EQ(rb.buf, px.data());
        // The top row first in the buffer: (x, y, 7) everywhere.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 5; x++) {
                const uint8_t* p = &px[(size_t)(y * 5 + x) * 3];
                EXPECT_EQ(p[0], x) << topDown << " " << x << "," << y;
                EXPECT_EQ(p[1], y) << topDown << " " << x << "," << y;
                EXPECT_EQ(p[2], 7);
            }
        // Every second pixel of every second row of the lower right part, then the top row
        // again (backwards through the file for top-down pictures, forwards otherwise).
        ASSERT_EQ(readRect(r.get(), &rb, &px, ImgRect{1, 5, 1, 4}, 2, ICSsRGB), IREnone);
        // Aligned to (0, 4, 0, 4): rows 0 and 2, columns 0 and 2.
        EXPECT_EQ(rb.rect.xleft, 0);
        EXPECT_EQ(rb.rect.ybottom, 4);
        const std::vector<uint8_t> want{0, 0, 7, 2, 0, 7, 0, 2, 7, 2, 2, 7};
        EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 12), want) << topDown;
        ASSERT_EQ(readRect(r.get(), &rb, &px, ImgRect{3, 5, 0, 1}, 1, ICSsRGB), IREnone);
        EXPECT_EQ(px, (std::vector<uint8_t>{3, 0, 7, 4, 0, 7}));
    }
}

TEST_F(BmpReaderTest, NullBufferGetsOneRowOfItsOwn) {
    ReaderPtr r = openBmp(rgbPicture(6, 3, false));
    ASSERT_TRUE(r);
    ImgReadBuf rb{};
    rb.cs = PcopyColorSpace(ICSsRGB);
    rb.rect = ImgRect{2, 4, 1, 3};
    rb.subsample = 1;
    ASSERT_EQ(r->kind->IRreadRec(r.get(), &rb), IREnone);
    MallocPtr<uint8_t> own(rb.buf);
    ASSERT_NE(rb.buf, nullptr);
    EXPECT_EQ(rb.rect.xleft, 0);
    EXPECT_EQ(rb.rect.xright, 6);
    EXPECT_EQ(rb.rect.ytop, 1);
    EXPECT_EQ(rb.rect.ybottom, 2);
    for (int x = 0; x < 6; x++) {
        EXPECT_EQ(rb.buf[3 * x], x);
        EXPECT_EQ(rb.buf[3 * x + 1], 1);
    }
}

TEST_F(BmpReaderTest, InsistsOnItsPixelType) {
    // A gray bitmap asked for RGB answers with gray, in a row of its own.
    BmpSpec g;
    g.bits = 8;
    g.width = 3;
    g.palette = grayPalette(256);
    g.data = paddedRows({{10, 20, 30}});
    ReaderPtr r = openBmp(g);
    ASSERT_TRUE(r);
    ImgReadBuf rb{};
    std::vector<uint8_t> px;
    ASSERT_EQ(readRect(r.get(), &rb, &px, ImgRect{0, 3, 0, 1}, 1, ICSsRGB), IREnone);
    MallocPtr<uint8_t> own(rb.buf);
    ASSERT_NE(rb.buf, px.data());
    EXPECT_EQ(rb.cs.format, IPFgray);
    EXPECT_EQ(std::vector<uint8_t>(rb.buf, rb.buf + 3), (std::vector<uint8_t>{10, 20, 30}));
    // A color bitmap asked for gray answers with RGB.
    ReaderPtr c = openBmp(rgbPicture(2, 2, false), "c.bmp");
    ASSERT_TRUE(c);
    ASSERT_EQ(readRect(c.get(), &rb, &px, ImgRect{0, 2, 0, 2}, 1, ICSgray8), IREnone);
    MallocPtr<uint8_t> own2(rb.buf);
    EXPECT_EQ(rb.cs.format, IPFrgb);
    EXPECT_EQ(rb.rect.ybottom, 1);
    // Floats of the same format are another pixel type as well.
    ASSERT_EQ(readRect(c.get(), &rb, &px, ImgRect{0, 2, 0, 2}, 1, ICSlinear709), IREnone);
    MallocPtr<uint8_t> own3(rb.buf);
    EXPECT_EQ(rb.cs.dtype, IDTubyte);
}

TEST_F(BmpReaderTest, IllegalRectangles) {
    ReaderPtr r = openBmp(rgbPicture(4, 4, false));
    ASSERT_TRUE(r);
    for (ImgRect q : {ImgRect{0, 0, 0, 4}, ImgRect{0, 4, 2, 2}, ImgRect{-1, 4, 0, 4},
                      ImgRect{0, 5, 0, 4}, ImgRect{0, 4, 0, 5}}) {
        ImgReadBuf rb{};
        std::vector<uint8_t> px(64);
        rb.cs = PcopyColorSpace(ICSsRGB);
        rb.rect = q;
        rb.subsample = 1;
        rb.buf = px.data();
        EXPECT_EQ(r->kind->IRreadRec(r.get(), &rb), IREunknown);
        EXPECT_STREQ(r->errMsg, "illegal read rectangle");
    }
    EXPECT_EQ(bmpKind.IRreadRec(nullptr, nullptr), IREunknown);
}

TEST_F(BmpReaderTest, OpenFailuresCarryTheirReason) {
    struct Case {
        const char* name;
        BmpSpec spec;
        int code;
        const char* msg;
    };
    BmpSpec two = rgbPicture(4, 2, false);
    two.bits = 2;
    BmpSpec jpeg = rgbPicture(4, 2, false);
    jpeg.compression = 4;
    BmpSpec notBmp = rgbPicture(4, 2, false);
    notBmp.sig1 = 'X';
    BmpSpec shortData = rgbPicture(4, 3, false);
    shortData.data.resize(shortData.data.size() - 1);
    BmpSpec bad = rgbPicture(4, 2, false);
    bad.height = INT32_MIN;
    for (const Case& c : {Case{"2 bits", two, IREunsupported, "2 bits per pixel"},
                          Case{"JPEG", jpeg, IREunsupported, "compression 4 (JPEG)"},
                          Case{"no BMP", notBmp, IREformat, "Not a BMP file"},
                          Case{"short data", shortData, IREtruncated,
                               "Truncated BMP image: pixel data ends at byte 90, the file at 89"},
                          Case{"height", bad, IREformat, "Invalid BMP header: height"}}) {
        ReaderPtr r = openBmp(c.spec);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->errCode, c.code) << c.name;
        EXPECT_NE(std::string(r->errMsg).find(c.msg), std::string::npos)
            << c.name << ": " << r->errMsg;
    }
    EXPECT_EQ(bmpKind.IRopen(nullptr), nullptr);
    EXPECT_EQ(bmpKind.IRopen((dir / "missing.bmp").c_str()), nullptr);
}

TEST_F(BmpReaderTest, DecoderErrorsMapToReaderCodes) {
    // RLE8 whose third scanline is cut short: the first two read, the third is truncated.
    BmpSpec s;
    s.bits = 8;
    s.compression = 1;
    s.width = 4;
    s.height = -3; // top-down, so that the good scanlines are the top rows
    s.palette = indexPalette(4);
    s.data = {4, 1, 0, 0, 4, 2, 0, 0, 2, 3};
    ReaderPtr r = openBmp(s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    ImgReadBuf rb{};
    std::vector<uint8_t> px;
    EXPECT_EQ(readRect(r.get(), &rb, &px, ImgRect{0, 4, 0, 2}, 1, ICSsRGB), IREnone);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[2], 1);
    EXPECT_EQ(px[14], 2);
    EXPECT_EQ(readRect(r.get(), &rb, &px, ImgRect{0, 4, 0, 3}, 1, ICSsRGB), IREtruncated);
    EXPECT_STREQ(r->errMsg, "Truncated BMP image");
    // After the failure the good rows still read.
    EXPECT_EQ(readRect(r.get(), &rb, &px, ImgRect{0, 4, 1, 2}, 1, ICSsRGB), IREnone);
    EXPECT_EQ(px[2], 2);
}

std::vector<uint32_t> indexPaletteRGB() {
    return {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
}

TEST_F(BmpReaderTest, RendersThroughTheLibrary) {
    // RLE4 with a delta: rendered into 8-bit RGB of its own size, and into linear floats.
    BmpSpec s;
    s.bits = 4;
    s.compression = 2;
    s.width = 3;
    s.height = 2;
    s.palette = indexPaletteRGB();
    s.data = {3, 0x12, 0, 0, 0, 2, 1, 0, 2, 0x33, 0, 1}; // bottom: 1 2 1; top: 0 3 3
    ReaderPtr r = openBmp(s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    ScopedImage rgb(3, 2, &ICSsRGB);
    ASSERT_EQ(PrenderImageR(&rgb.im, r.get(), 0), 1);
    const std::vector<uint8_t> want{0, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255, 0, 255, 0, 0};
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(rgb.im.img[(i / 9) * rgb.im.rowsize + i % 9], want[i]);
    ScopedImage lin(3, 2, &ICSlinear709);
    ASSERT_EQ(PrenderImageR(&lin.im, r.get(), 0), 1);
    const float* top = reinterpret_cast<const float*>(lin.im.img);
    // Blue of pixel (1, 0), the resampler's filter taking a little from its black neighbour.
    EXPECT_GT(top[5], 0.95f);
    EXPECT_LT(top[3], 0.05f);
}

} // namespace
