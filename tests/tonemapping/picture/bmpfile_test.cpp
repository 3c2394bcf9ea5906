// The BMP decoder: header checks, pixels of every bit count, masks, palettes, RLE escapes,
// seeking, and the memory a hostile size may take.
#include "bmpfile.h"

#include "support/bmp_builder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace bmptest;

// Bytes in memory behind the decoder's callbacks.
struct Source {
    Bytes b;
    size_t pos = 0;
    int seeks = 0;
    int reads = 0; // bytes delivered
};

int srcByte(void* c) {
    Source* s = static_cast<Source*>(c);
    if (s->pos >= s->b.size()) return -1;
    s->reads++;
    return s->b[s->pos++];
}

int srcSeek(void* c, int64_t p) {
    Source* s = static_cast<Source*>(c);
    s->seeks++;
    if (p < 0) return 1;
    s->pos = (size_t)p;
    return 0;
}

struct Freer {
    void operator()(BmpDecoder* d) const { bmpDecFree(d); }
};
using Dec = std::unique_ptr<BmpDecoder, Freer>;

Dec open(Source& s, bool seekable = true, BmpOpenError* why = nullptr) {
    return Dec(bmpDecOpen(srcByte, seekable ? srcSeek : nullptr, &s, why));
}

// The pixels of scanline y as packed values.
std::vector<uint32_t> scanline(BmpDecoder* d, int y) {
    EXPECT_EQ(bmpDecSeekRow(y, d), BMP_OK) << "scanline " << y;
    std::vector<uint32_t> v;
    for (int x = 0; x < d->info.width; x++)
        v.push_back(bmpDecPixel(x, d));
    return v;
}

// ---------------------------------------------------------------- header

TEST(BmpHeader, SignatureIsBMOrBA) {
    BmpSpec s;
    s.data = paddedRows({{1, 2, 3}});
    Source good{makeBmp(s)};
    EXPECT_TRUE(open(good));
    s.sig1 = 'A';
    Source ba{makeBmp(s)};
    EXPECT_TRUE(open(ba));
    s.sig1 = 'X';
    Source bx{makeBmp(s)};
    BmpOpenError why{};
    EXPECT_FALSE(open(bx, true, &why));
    EXPECT_EQ(why.code, BMP_NOT_BMP);
    Source jpeg{{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}};
    EXPECT_FALSE(open(jpeg, true, &why));
    EXPECT_EQ(why.code, BMP_NOT_BMP);
}

struct Refusal {
    const char* name;
    void (*change)(BmpSpec&);
    int code;
    const char* detail;
};

TEST(BmpHeader, RefusesWithAReason) {
    const Refusal cases[] = {
        {"2 bits", [](BmpSpec& s) { s.bits = 2; }, BMP_UNSUPPORTED, "2 bits per pixel"},
        {"7 bits", [](BmpSpec& s) { s.bits = 7; }, BMP_UNSUPPORTED, "7 bits per pixel"},
        {"RLE8 at 24 bits", [](BmpSpec& s) { s.compression = 1; }, BMP_UNSUPPORTED,
         "compression 1 (RLE8) with 24 bits per pixel"},
        {"JPEG", [](BmpSpec& s) { s.compression = 4; }, BMP_UNSUPPORTED, "(JPEG)"},
        {"PNG", [](BmpSpec& s) { s.compression = 5; }, BMP_UNSUPPORTED, "(PNG)"},
        {"compression 77", [](BmpSpec& s) { s.compression = 77; }, BMP_UNSUPPORTED,
         "compression 77"},
        {"OS/2 Huffman", [](BmpSpec& s) { s.headerSize = 64, s.bits = 16, s.compression = 3; },
         BMP_UNSUPPORTED, "compression 3"},
        {"width 0", [](BmpSpec& s) { s.width = 0; }, BMP_BAD_HEADER, "width 0"},
        {"width -5", [](BmpSpec& s) { s.width = -5; }, BMP_BAD_HEADER, "width -5"},
        {"height 0", [](BmpSpec& s) { s.height = 0; }, BMP_BAD_HEADER, "height 0"},
        {"height INT32_MIN", [](BmpSpec& s) { s.height = INT32_MIN; }, BMP_BAD_HEADER,
         "height -2147483648"},
        {"2 planes", [](BmpSpec& s) { s.planes = 2; }, BMP_BAD_HEADER, "2 planes"},
        {"header of 20 bytes", [](BmpSpec& s) { s.headerSize = 20; }, BMP_UNSUPPORTED,
         "info header of 20 bytes"},
        {"palette beyond the bit count",
         [](BmpSpec& s) { s.bits = 4, s.palette = indexPalette(16), s.clrUsed = 17; },
         BMP_BAD_HEADER, "17 palette entries for 4 bits"},
        {"too many important colors",
         [](BmpSpec& s) { s.bits = 4, s.palette = indexPalette(16), s.clrImportant = 17; },
         BMP_BAD_HEADER, "important colors"},
        {"palette at 24 bits", [](BmpSpec& s) { s.palette = indexPalette(4); }, BMP_UNSUPPORTED,
         "a palette of 4 entries"},
        {"masks sharing a bit",
         [](BmpSpec& s) {
             s.bits = 16, s.compression = 3, s.masks[0] = s.masks[1] = s.masks[2] = 0x10;
         },
         BMP_BAD_HEADER, "share bits"},
        {"pixel data inside the header", [](BmpSpec& s) { s.offset = 30; }, BMP_BAD_HEADER,
         "pixel data at 30"},
        {"pixel data inside the palette",
         [](BmpSpec& s) { s.bits = 8, s.palette = indexPalette(4), s.offset = 60; }, BMP_BAD_HEADER,
         "pixel data at 60"},
    };
    for (const Refusal& c : cases) {
        BmpSpec s;
        s.width = 3;
        s.data = Bytes(64, 0);
        c.change(s);
        Source src{makeBmp(s)};
        BmpOpenError why{};
        EXPECT_FALSE(open(src, true, &why)) << c.name;
        EXPECT_EQ(why.code, c.code) << c.name;
        EXPECT_NE(std::string(why.detail).find(c.detail), std::string::npos)
            << c.name << ": " << why.detail;
        EXPECT_EQ(std::strchr(why.detail, '\n'), nullptr) << c.name;
    }
}

TEST(BmpHeader, ShortFilesAreTruncated) {
    BmpSpec s;
    s.bits = 8;
    s.width = 4;
    s.palette = indexPalette(256);
    s.data = paddedRows({{1, 2, 3, 4}});
    const Bytes full = makeBmp(s);
    // Cut inside the file header, the info header, the palette and the first scanline.
    for (size_t cut : {(size_t)0, (size_t)2, (size_t)10, (size_t)20, (size_t)40, (size_t)54 + 10,
                       (size_t)54 + 1023, full.size() - 1}) {
        Source src{Bytes(full.begin(), full.begin() + (ptrdiff_t)cut)};
        BmpOpenError why{};
        EXPECT_FALSE(open(src, true, &why)) << cut;
        EXPECT_EQ(why.code, cut < 2 ? BMP_NOT_BMP : BMP_TRUNCATED) << cut << ": " << why.detail;
    }
    Source whole{full};
    EXPECT_TRUE(open(whole));
}

TEST(BmpHeader, FieldsAndDefaults) {
    BmpSpec s;
    s.bits = 4;
    s.width = 5;
    s.height = -2; // top-down
    s.palette = indexPalette(16);
    s.clrUsed = 0; // 2^4 by default
    s.xppm = 1000, s.yppm = 2000;
    s.gap = {9, 9, 9};
    s.data = paddedRows({{0x12, 0x34, 0x50}, {0, 0, 0}});
    Source src{makeBmp(s)};
    Dec d = open(src);
    ASSERT_TRUE(d);
    const BmpHeaderInfo& h = d->info;
    EXPECT_EQ(h.topDown, 1);
    EXPECT_EQ(h.width, 5);
    EXPECT_EQ(h.height, 2);
    EXPECT_EQ(h.bitsPerPixel, 4);
    EXPECT_EQ(h.paletteSize, 16);
    EXPECT_EQ(h.importantColors, 16);
    EXPECT_EQ(h.xPelsPerMeter, 1000);
    EXPECT_EQ(h.yPelsPerMeter, 2000);
    EXPECT_EQ(h.extraInfoSize, 3);
    EXPECT_EQ(h.dataOffset, 14 + 40 + 64 + 3);
    EXPECT_EQ(d->row, 0);
    EXPECT_EQ(scanline(d.get(), 0), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------- pixels

struct PixelCase {
    const char* name;
    BmpSpec spec;
    std::vector<uint32_t> want; // scanline 0
};

BmpSpec spec(int bits, int width, Bytes row, std::vector<uint32_t> palette = {},
             uint32_t compression = 0, uint32_t r = 0, uint32_t g = 0, uint32_t b = 0) {
    BmpSpec s;
    s.bits = bits;
    s.width = width;
    s.palette = palette;
    s.compression = compression;
    s.masks[0] = r, s.masks[1] = g, s.masks[2] = b;
    s.data = paddedRows({row});
    return s;
}

TEST(BmpPixels, EveryBitCount) {
    const std::vector<uint32_t> two{0x102030, 0xA0B0C0};
    const PixelCase cases[] = {
        // Most significant bit first.
        {"1 bit",
         spec(1, 10, {0xB0, 0x40}, two),
         {0xA0B0C0, 0x102030, 0xA0B0C0, 0xA0B0C0, 0x102030, 0x102030, 0x102030, 0x102030, 0x102030,
          0xA0B0C0}},
        // 0x12: pixel 0 from entry 1, pixel 1 from entry 2.
        {"4 bits", spec(4, 3, {0x12, 0xF0}, indexPalette(16)), {1, 2, 15}},
        // An index past a palette of 3 entries reads as entry 0.
        {"8 bits",
         spec(8, 4, {2, 1, 7, 255}, {0x111111, 0x222222, 0x333333}),
         {0x333333, 0x222222, 0x111111, 0x111111}},
        // 5-5-5: each field scaled by 255 / 31: 0x0421 is 1,1,1 -> 8; 16 -> 131.
        {"16 bits 555",
         spec(16, 4, {0xFF, 0x7F, 0x21, 0x04, 0x00, 0x7C, 0x10, 0x00}),
         {0xFFFFFF, 0x080808, 0xFF0000, 0x000083}},
        // 5-6-5 masks: green 1 of 63 -> 4, 32 of 63 -> 129.
        {"16 bits 565",
         spec(16, 3, {0x00, 0xF8, 0x20, 0x00, 0x00, 0x04}, {}, 3, 0xF800, 0x07E0, 0x1F),
         {0xFF0000, 0x000400, 0x008100}},
        {"24 bits", spec(24, 2, {1, 2, 3, 0xFA, 0xFB, 0xFC}), {0x030201, 0xFCFBFA}},
        {"32 bits", spec(32, 1, {1, 2, 3, 4}), {0x030201}},
        {"32 bits ABGR masks",
         spec(32, 1, {0x11, 0x22, 0x33, 0x44}, {}, 3, 0xFF000000, 0xFF0000, 0xFF00),
         {0x443322}},
        // 10-bit fields keep their bits: 1023 -> 255, 512 -> 127, 1 -> 0.
        {"32 bits 10-bit masks",
         spec(32, 1, {0x01, 0x00, 0xF8, 0x3F}, {}, 3, 0x3FF00000, 0x000FFC00, 0x3FF),
         {0xFF7F00}},
        // A mask of all 32 bits scales without dividing by zero: 2^31 -> 127.
        {"32 bits full mask",
         spec(32, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}, {}, 3, 0xFFFFFFFF, 0, 0),
         {0xFF0000, 0x7F0000}},
    };
    for (const PixelCase& c : cases) {
        Source src{makeBmp(c.spec)};
        BmpOpenError why{};
        Dec d = open(src, true, &why);
        ASSERT_TRUE(d) << c.name << ": " << why.detail;
        EXPECT_EQ(scanline(d.get(), 0), c.want) << c.name;
        // The run form gives the same values, and gray takes the green byte.
        const int n = d->info.width;
        std::vector<uint8_t> rgb((size_t)n * 3), gray((size_t)n);
        bmpDecPixels(d.get(), 0, 1, n, rgb.data(), 3);
        bmpDecPixels(d.get(), 0, 1, n, gray.data(), 1);
        for (int x = 0; x < n; x++) {
            const uint32_t v = c.want[(size_t)x];
            EXPECT_EQ(rgb[3 * x], v >> 16) << c.name << " x " << x;
            EXPECT_EQ(rgb[3 * x + 1], (v >> 8) & 255) << c.name << " x " << x;
            EXPECT_EQ(rgb[3 * x + 2], v & 255) << c.name << " x " << x;
            EXPECT_EQ(gray[x], (v >> 8) & 255) << c.name << " x " << x;
        }
        EXPECT_EQ(bmpDecPixel(-1, d.get()), 0u) << c.name;
        EXPECT_EQ(bmpDecPixel(n, d.get()), 0u) << c.name;
    }
}

TEST(BmpPixels, SubsampledRuns) {
    Source src{makeBmp(spec(4, 7, {0x12, 0x34, 0x56, 0x70}, indexPalette(16)))};
    Dec d = open(src);
    ASSERT_TRUE(d);
    uint8_t px[9];
    bmpDecPixels(d.get(), 1, 3, 3, px, 3); // pixels 1, 4, 7... of indices 1..7: 2, 5
    EXPECT_EQ(px[2], 2);
    EXPECT_EQ(px[5], 5);

    // The rest of an RLE scanline after its end of line reads as palette entry 0.
    BmpSpec r;
    r.bits = 8;
    r.compression = 1;
    r.width = 6;
    r.palette = {0x102030, 0x405060};
    r.data = {2, 1, 0, 0, 0, 1};
    Source rle{makeBmp(r)};
    d = open(rle);
    ASSERT_TRUE(d);
    uint8_t rgb[9], gray[3];
    bmpDecPixels(d.get(), 1, 2, 3, rgb, 3); // pixels 1, 3, 5
    bmpDecPixels(d.get(), 1, 2, 3, gray, 1);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 9),
              (std::vector<uint8_t>{0x40, 0x50, 0x60, 0x10, 0x20, 0x30, 0x10, 0x20, 0x30}));
    EXPECT_EQ(std::vector<uint8_t>(gray, gray + 3), (std::vector<uint8_t>{0x50, 0x20, 0x20}));
}

TEST(BmpHeader, LongInfoHeadersAndTheirMasks) {
    // A V5 header (ImageMagick's default) is skipped, and a gap before the pixels honoured.
    BmpSpec s = spec(24, 2, {1, 2, 3, 4, 5, 6});
    s.headerSize = 124;
    s.gap = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    Source v5{makeBmp(s)};
    Dec d = open(v5);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->info.headerSize, 124);
    EXPECT_EQ(d->info.extraInfoSize, 5);
    EXPECT_EQ(scanline(d.get(), 0), (std::vector<uint32_t>{0x030201, 0x060504}));
    // V4 bit fields: the masks are those of the header.
    for (uint32_t size : {52u, 56u, 108u, 124u}) {
        BmpSpec m = spec(16, 2, {0x00, 0xF8, 0x1F, 0x00}, {}, 3, 0xF800, 0x07E0, 0x1F);
        m.headerSize = size;
        Source src{makeBmp(m)};
        BmpOpenError why{};
        Dec dm = open(src, true, &why);
        ASSERT_TRUE(dm) << size << ": " << why.detail;
        EXPECT_EQ(dm->info.palette[0], 0xF800u) << size;
        EXPECT_EQ(scanline(dm.get(), 0), (std::vector<uint32_t>{0xFF0000, 0x0000FF})) << size;
    }
    // The masks of a long header do not count for uncompressed 16-bit pixels (5-5-5).
    BmpSpec plain = spec(16, 1, {0x00, 0x7C});
    plain.headerSize = 124;
    plain.masks[0] = 0xF800;
    Source p{makeBmp(plain)};
    Dec dp = open(p);
    ASSERT_TRUE(dp);
    EXPECT_EQ(scanline(dp.get(), 0), (std::vector<uint32_t>{0xFF0000}));
}

TEST(BmpHeader, OS2CoreHeader) {
    // 16-bit sizes and 3-byte palette entries; the palette holds what fits before the pixels.
    BmpSpec s = spec(8, 3, {0, 1, 2}, {0x0000FF, 0x00FF00, 0xFF0000});
    s.headerSize = 12;
    s.height = 2;
    s.data = paddedRows({{0, 1, 2}, {2, 2, 1}});
    Source src{makeBmp(s)};
    BmpOpenError why{};
    Dec d = open(src, true, &why);
    ASSERT_TRUE(d) << why.detail;
    EXPECT_EQ(d->info.paletteSize, 3);
    EXPECT_EQ(d->info.topDown, 0);
    EXPECT_EQ(scanline(d.get(), 1), (std::vector<uint32_t>{0xFF0000, 0xFF0000, 0x00FF00}));
    EXPECT_EQ(scanline(d.get(), 0), (std::vector<uint32_t>{0x0000FF, 0x00FF00, 0xFF0000}));
}

TEST(BmpHeader, GrayPalettes) {
    BmpHeaderInfo h{};
    EXPECT_EQ(bmpDecIsGray(nullptr), -1);
    h.bitsPerPixel = 8;
    h.paletteSize = h.importantColors = 4;
    const std::vector<uint32_t> gray = grayPalette(4);
    std::copy(gray.begin(), gray.end(), h.palette);
    EXPECT_EQ(bmpDecIsGray(&h), 1);
    // A colored entry anywhere in the palette makes it color, important or not.
    h.importantColors = 2;
    h.palette[3] = 0x102030;
    EXPECT_EQ(bmpDecIsGray(&h), 0);
    h.palette[3] = 0x303030;
    h.bitsPerPixel = 24;
    EXPECT_EQ(bmpDecIsGray(&h), 0);
}

TEST(BmpErrors, Texts) {
    EXPECT_STREQ(bmpErrorText(-1), "End of BMP image");
    EXPECT_STREQ(bmpErrorText(0), "No error");
    EXPECT_STREQ(bmpErrorText(1), "Truncated BMP image");
    EXPECT_STREQ(bmpErrorText(2), "Unsupported BMP feature");
    EXPECT_STREQ(bmpErrorText(3), "BMP runlength encoding error");
    EXPECT_STREQ(bmpErrorText(4), "BMP seek error");
    EXPECT_STREQ(bmpErrorText(99), "Unknown BMP error");
}

// ---------------------------------------------------------------- scanlines and seeking

TEST(BmpSeek, UncompressedRows) {
    BmpSpec s = spec(8, 2, {}, indexPalette(256));
    s.height = 3;
    s.data = paddedRows({{1, 2}, {3, 4}, {5, 6}});
    Source src{makeBmp(s)};
    Dec d = open(src);
    ASSERT_TRUE(d);
    EXPECT_EQ(scanline(d.get(), 2), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(scanline(d.get(), 0), (std::vector<uint32_t>{1, 2})); // backwards
    EXPECT_EQ(scanline(d.get(), 1), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(bmpDecSeekRow(3, d.get()), BMP_END);
    EXPECT_EQ(bmpDecSeekRow(-1, d.get()), BMP_SEEK_ERROR);
    EXPECT_EQ(bmpDecSeekRow(2, d.get()), BMP_OK);
    EXPECT_EQ(bmpDecReadRow(d.get()), BMP_END);

    // Without a seek callback only forwards.
    Source fwd{makeBmp(s)};
    Dec f = open(fwd, false);
    ASSERT_TRUE(f);
    EXPECT_EQ(scanline(f.get(), 2), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(bmpDecSeekRow(0, f.get()), BMP_SEEK_ERROR);
}

TEST(BmpSeek, TruncatedScanlineFailsAndSeekingRecovers) {
    BmpSpec s = spec(24, 2, {});
    s.height = 3;
    s.data = paddedRows({{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {3, 3, 3}});
    Source src{makeBmp(s)};
    Dec d = open(src);
    ASSERT_TRUE(d);
    EXPECT_EQ(bmpDecSeekRow(2, d.get()), BMP_TRUNCATED);
    EXPECT_EQ(bmpDecReadRow(d.get()), BMP_TRUNCATED); // the position is lost
    EXPECT_EQ(scanline(d.get(), 1), (std::vector<uint32_t>{0x020202, 0x020202}));
}

// RLE8 data of a 6 x 5 picture with every escape (scanlines in file order):
//   0: run, absolute run of odd length (padded), end of line
//   1: run, delta right 2, run, end of line
//   2: run, delta right 1 and down 2: the rest of 2 and all of 3 are 0; 4 resumes at x 2
//   4: a run past the row (cut), a run after it (dropped), end of line
Bytes rle8Escapes() {
    return {3,  5, 0, 3, 1, 2, 3, 0, 0, 0, // scanline 0
            2,  7, 0, 2, 2, 0, 1, 9, 0, 0, // scanline 1
            1,  4, 0, 2, 1, 2,             // scanline 2, delta into 4
            10, 6, 2, 8, 0, 0,             // scanline 4
            0,  1};
}

TEST(BmpRle, Rle8Escapes) {
    for (bool seekable : {true, false}) {
        BmpSpec s;
        s.bits = 8;
        s.compression = 1;
        s.width = 6;
        s.height = 5;
        s.palette = indexPalette(16);
        s.data = rle8Escapes();
        Source src{makeBmp(s)};
        BmpOpenError why{};
        Dec d = open(src, seekable, &why);
        ASSERT_TRUE(d) << why.detail;
        using V = std::vector<uint32_t>;
        EXPECT_EQ(scanline(d.get(), 0), (V{5, 5, 5, 1, 2, 3}));
        EXPECT_EQ(scanline(d.get(), 1), (V{7, 7, 0, 0, 9, 0}));
        EXPECT_EQ(scanline(d.get(), 2), (V{4, 0, 0, 0, 0, 0}));
        EXPECT_EQ(scanline(d.get(), 3), (V{0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(scanline(d.get(), 4), (V{0, 0, 6, 6, 6, 6}));
        if (!seekable) continue;
        // Backwards through the recorded scanline starts, delta state included.
        EXPECT_EQ(scanline(d.get(), 1), (V{7, 7, 0, 0, 9, 0}));
        EXPECT_EQ(scanline(d.get(), 4), (V{0, 0, 6, 6, 6, 6}));
        EXPECT_EQ(scanline(d.get(), 3), (V{0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(scanline(d.get(), 0), (V{5, 5, 5, 1, 2, 3}));
        EXPECT_EQ(d->rowPos.size(), 5u);
        // Straight to a recorded start: only that scanline's 6 bytes are read.
        const int before = src.reads;
        EXPECT_EQ(scanline(d.get(), 4), (V{0, 0, 6, 6, 6, 6}));
        EXPECT_EQ(src.reads - before, 6);
    }
}

TEST(BmpRle, EndOfBitmapAndDeltaPastThePicture) {
    using V = std::vector<uint32_t>;
    BmpSpec s;
    s.bits = 8;
    s.compression = 1;
    s.width = 3;
    s.height = 4;
    s.palette = indexPalette(4);
    // End of bitmap in scanline 1; the bytes behind it are never read.
    s.data = {3, 1, 0, 0, 1, 2, 0, 1, 0xFF, 0xFF};
    Source eob{makeBmp(s)};
    Dec d = open(eob);
    ASSERT_TRUE(d);
    EXPECT_EQ(scanline(d.get(), 3), (V{0, 0, 0}));
    EXPECT_EQ(scanline(d.get(), 1), (V{2, 0, 0}));
    EXPECT_EQ(scanline(d.get(), 2), (V{0, 0, 0}));
    EXPECT_EQ(scanline(d.get(), 0), (V{1, 1, 1}));
    // A delta down past the last scanline ends the picture.
    s.data = {2, 3, 0, 2, 0, 9, 0xFF, 0xFF};
    Source past{makeBmp(s)};
    d = open(past);
    ASSERT_TRUE(d);
    EXPECT_EQ(scanline(d.get(), 0), (V{3, 3, 0}));
    EXPECT_EQ(scanline(d.get(), 3), (V{0, 0, 0}));
}

TEST(BmpRle, Rle4OddRuns) {
    // Runs alternate the two nibbles; absolute runs of odd length; padding to 16 bits.
    BmpSpec s;
    s.bits = 4;
    s.compression = 2;
    s.width = 7;
    s.height = 2;
    s.palette = indexPalette(16);
    s.data = {3, 0x12, 0,    3,    0x34, 0x50, 1, 0x60, 0, 0,           // 1 2 1 3 4 5 6
              0, 5,    0x12, 0x34, 0x50, 0,    2, 0x77, 9, 0x88, 0, 1}; // 1 2 3 4 5 7 7 (cut)
    Source src{makeBmp(s)};
    BmpOpenError why{};
    Dec d = open(src, true, &why);
    ASSERT_TRUE(d) << why.detail;
    EXPECT_EQ(scanline(d.get(), 0), (std::vector<uint32_t>{1, 2, 1, 3, 4, 5, 6}));
    EXPECT_EQ(scanline(d.get(), 1), (std::vector<uint32_t>{1, 2, 3, 4, 5, 7, 7}));
}

TEST(BmpRle, TruncatedData) {
    BmpSpec s;
    s.bits = 8;
    s.compression = 1;
    s.width = 4;
    s.height = 2;
    s.palette = indexPalette(4);
    // The first scanline cut short: refused at open.
    s.data = {2, 1};
    Source cut{makeBmp(s)};
    BmpOpenError why{};
    EXPECT_FALSE(open(cut, true, &why));
    EXPECT_EQ(why.code, BMP_TRUNCATED);
    // A scanline filled exactly, then the end of the file: that scanline is whole, the next
    // one is missing.
    s.data = {4, 3};
    Source full{makeBmp(s)};
    Dec d = open(full);
    ASSERT_TRUE(d);
    EXPECT_EQ(scanline(d.get(), 0), (std::vector<uint32_t>{3, 3, 3, 3}));
    EXPECT_EQ(bmpDecSeekRow(1, d.get()), BMP_TRUNCATED);
    // Cut inside an absolute run.
    s.data = {0, 4, 1, 2};
    Source abs{makeBmp(s)};
    EXPECT_FALSE(open(abs, true, &why));
    EXPECT_EQ(why.code, BMP_TRUNCATED);
}

// ---------------------------------------------------------------- hostile sizes

TEST(BmpHostile, HugeSizesTakeLittleMemoryAndTime) {
    // RLE8, 2^31 - 1 pixels wide and high, a few bytes of data: the scanline buffer holds only
    // what was decoded, the end of the bitmap makes every later scanline 0 at once, and no
    // table the size of the height is made.
    BmpSpec s;
    s.bits = 8;
    s.compression = 1;
    s.width = INT32_MAX;
    s.height = INT32_MAX;
    s.palette = indexPalette(4);
    s.data = {5, 2, 0, 0, 0, 1};
    Source src{makeBmp(s)};
    Dec d = open(src);
    ASSERT_TRUE(d);
    EXPECT_EQ(bmpDecPixel(4, d.get()), 2u);
    EXPECT_EQ(bmpDecPixel(5, d.get()), 0u);
    EXPECT_LE(d->rowBuf.capacity(), (size_t)1 << 17);
    EXPECT_EQ(bmpDecSeekRow(INT32_MAX - 1, d.get()), BMP_OK);
    EXPECT_EQ(bmpDecPixel(4, d.get()), 0u);
    EXPECT_LE(d->rowPos.size(), 2u);
    EXPECT_EQ(bmpDecSeekRow(0, d.get()), BMP_OK);
    EXPECT_EQ(bmpDecPixel(4, d.get()), 2u);

    // Uncompressed, 2^31 - 1 pixels of 32 bits in a short file: the buffer grows with the data
    // that is there, and the first scanline is missing.
    BmpSpec w;
    w.bits = 32;
    w.width = INT32_MAX;
    w.data = Bytes(100, 7);
    Source wide{makeBmp(w)};
    BmpOpenError why{};
    EXPECT_FALSE(open(wide, true, &why));
    EXPECT_EQ(why.code, BMP_TRUNCATED);
}

} // namespace
