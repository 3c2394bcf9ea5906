// The JPEG reader through its kind: pixels against djpeg's floating-point decoding for files of
// every independent encoder and every DCT scale, requests the decoder cannot serve as asked,
// damaged and hostile files, metadata, the quality estimate, thumbnails and JPEG-HDR files.
#include "pjpegread.h"

#include "jhcodec.h"
#include "jpeg_files.h"
#include "pexif.h"
#include "qorlib/formats/exif/tiff_builder.h"
#include "scoped.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace jpegtest;

namespace {

ReaderPtr openJpeg(const std::string& path) {
    return ReaderPtr(jpegKind.IRopen(path.c_str()));
}

// What one read gave: the error code, the request as the reader left it, and the pixels (from
// our buffer, or from the one the reader substituted).
struct Got {
    int code = -1;
    ImgReadBuf rb{};
    bool substituted = false;
    std::vector<uint8_t> px;
    int w = 0, h = 0; // pixels per row, rows
};

Got readRect(ImgReader* r, const ImgColorSpace& cs, ImgRect rect, int step, bool nullBuf = false) {
    Got g;
    g.rb.cs = cs;
    g.rb.rect = rect;
    g.rb.subsample = step;
    ImgReadBuf aligned = g.rb;
    PalignReadRect(&aligned);
    const int w = (aligned.rect.xright - aligned.rect.xleft) / aligned.subsample;
    const int h = (aligned.rect.ybottom - aligned.rect.ytop) / aligned.subsample;
    std::vector<uint8_t> buf((size_t)w * h * PpixelSize(&cs));
    g.rb.buf = nullBuf ? nullptr : buf.data();
    g.code = r->kind->IRreadRec(r, &g.rb);
    const int s = g.rb.subsample > 0 ? g.rb.subsample : 1;
    g.w = (g.rb.rect.xright - g.rb.rect.xleft) / s;
    g.h = (g.rb.rect.ybottom - g.rb.rect.ytop) / s;
    if (g.rb.buf && g.rb.buf != buf.data()) {
        g.substituted = true;
        if (g.code == IREnone)
            g.px.assign(g.rb.buf, g.rb.buf + (size_t)g.w * g.h * PpixelSize(&g.rb.cs));
        std::free(g.rb.buf);
    } else {
        g.px = std::move(buf);
    }
    g.rb.buf = nullptr;
    return g;
}

// The whole frame at a step.
Got readAll(ImgReader* r, const ImgColorSpace& cs, int step = 1) {
    return readRect(r, cs, ImgRect{0, r->xres, 0, r->yres}, step);
}

// Largest difference between our pixels (w x h, n channels, from column x0 and row y0 of the
// peer's picture) and the peer's; 256 when the peer's picture is too small.
int maxDiff(const Got& g, const Pixels& peer, int x0 = 0, int y0 = 0) {
    const int n = PnComponents(&g.rb.cs);
    if (peer.n != n || x0 + g.w > peer.w || y0 + g.h > peer.h ||
        g.px.size() < (size_t)g.w * g.h * n)
        return 256;
    int d = 0;
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++)
            for (int c = 0; c < n; c++)
                d = std::max(d, std::abs((int)g.px[((size_t)y * g.w + x) * n + c] -
                                         (int)peer.at(x0 + x, y0 + y)[c]));
    return d;
}

class JpegRead : public QuietReports {
  protected:
    void SetUp() override {
        QuietReports::SetUp();
        JRuseDequantizingIdct(false); // libjpeg's own float transform, as djpeg's
    }
    void TearDown() override {
        JRuseDequantizingIdct(true);
        QuietReports::TearDown();
    }
    // A file of the pattern by an encoder; skips the test when the encoder is missing.
    std::string make(const std::string& name, int w, int h, int n, const std::string& writer) {
        const std::string path = dir.at(name);
        if (!encode(pattern(w, h, n), writer, path, dir.path())) return "";
        return path;
    }
    TempDir dir{"lumatic-jpegread"};
};

TEST_F(JpegRead, EveryEncoderAndScaleEqualsDjpegFloat) {
    struct Case {
        const char* writer;
        int n;
    } cases[] = {
        {"cjpeg -quality 85", 3},
        {"cjpeg -sample 1x1", 3},
        {"cjpeg -sample 2x1", 3},
        {"cjpeg -grayscale", 1},
        {"cjpeg -progressive", 3},
        {"cjpeg -restart 1 -sample 2x2", 3},
        {"cjpeg -rgb -quality 95", 3},
        {"magick -quality 80 -sampling-factor 4:2:2", 3},
        {"magick -quality 70 -interlace Plane", 3},
        {"magick -quality 90", 1},
        {"vips Q=75,interlace", 3},
        {"vips Q=85,subsample-mode=off", 3},
        {"pil quality=80, subsampling=0", 3},
        {"pil quality=60, subsampling=1, progressive=True", 3},
        {"pil quality=75", 1},
    };
    int tried = 0;
    for (const Case& c : cases) {
        const std::string path = make("e.jpg", 301, 203, c.n, c.writer);
        if (path.empty()) continue;
        tried++;
        for (int step : {1, 2, 4, 8}) {
            ReaderPtr r = openJpeg(path);
            ASSERT_TRUE(r) << c.writer;
            ASSERT_EQ(r->errCode, IREnone) << c.writer << ": " << r->errMsg;
            EXPECT_EQ(r->xres, 301);
            EXPECT_EQ(r->yres, 203);
            const ImgColorSpace& want = c.n == 1 ? ICSgray8 : ICSsRGB;
            const Got g = readAll(r.get(), PcopyColorSpace(want), step);
            ASSERT_EQ(g.code, IREnone) << c.writer << " 1/" << step << ": " << r->errMsg;
            EXPECT_FALSE(g.substituted) << c.writer;
            EXPECT_EQ(g.rb.subsample, step);
            EXPECT_EQ(g.w, 301 / step);
            EXPECT_EQ(g.h, 203 / step);
            const Pixels peer = djpeg(path, step);
            // libjpeg rounds scaled sizes up; the request covers whole steps.
            EXPECT_EQ(peer.w, (301 + step - 1) / step);
            EXPECT_EQ(maxDiff(g, peer), 0) << c.writer << " 1/" << step;
        }
        // A rectangle inside the frame: rows skipped, columns copied out.
        ReaderPtr r = openJpeg(path);
        const ImgColorSpace want = PcopyColorSpace(c.n == 1 ? ICSgray8 : ICSsRGB);
        const Got g = readRect(r.get(), want, ImgRect{37, 250, 101, 180}, 2);
        ASSERT_EQ(g.code, IREnone) << c.writer;
        EXPECT_EQ(g.w, (250 - 36) / 2);
        EXPECT_EQ(maxDiff(g, djpeg(path, 2), 18, 50), 0) << c.writer;
    }
    EXPECT_GE(tried, 7); // cjpeg alone gives seven
}

TEST_F(JpegRead, DequantizingTransformTakesEffectAndRepeats) {
    const std::string path = make("q.jpg", 160, 120, 1, "cjpeg -grayscale -quality 40");
    ASSERT_FALSE(path.empty());
    JRuseDequantizingIdct(true);
    Got a, b;
    {
        ReaderPtr r = openJpeg(path);
        a = readAll(r.get(), PcopyColorSpace(ICSgray8));
    }
    {
        ReaderPtr r = openJpeg(path);
        b = readAll(r.get(), PcopyColorSpace(ICSgray8));
    }
    ASSERT_EQ(a.code, IREnone);
    EXPECT_EQ(a.px, b.px);
    const int d = maxDiff(a, djpeg(path));
    EXPECT_GT(d, 0);
    EXPECT_LT(d, 64);
}

TEST_F(JpegRead, StepsAreServedAtTheNearestDctScale) {
    const std::string path = make("s.jpg", 100, 90, 3, "cjpeg");
    ASSERT_FALSE(path.empty());
    struct Case {
        int asked, served;
    } cases[] = {{3, 2}, {5, 4}, {7, 4}, {9, 8}, {16, 8}};
    for (const Case& c : cases) {
        ReaderPtr r = openJpeg(path);
        const Got g = readAll(r.get(), PcopyColorSpace(ICSsRGB), c.asked);
        ASSERT_EQ(g.code, IREnone) << c.asked;
        EXPECT_EQ(g.rb.subsample, c.served) << c.asked;
        // One full-width row in a buffer of the reader's.
        EXPECT_TRUE(g.substituted);
        EXPECT_EQ(g.rb.rect.ytop, 0);
        EXPECT_EQ(g.rb.rect.ybottom, c.served);
        EXPECT_EQ(g.w, 100 / c.served);
        EXPECT_EQ(maxDiff(g, djpeg(path, c.served)), 0) << c.asked;
    }
}

TEST_F(JpegRead, ReadingAboveTheNextRowRestartsFromTheTop) {
    const std::string path = make("r.jpg", 120, 240, 3, "cjpeg -progressive");
    ASSERT_FALSE(path.empty());
    ReaderPtr r = openJpeg(path);
    const ImgColorSpace srgb = PcopyColorSpace(ICSsRGB);
    const Got lower = readRect(r.get(), srgb, ImgRect{0, 120, 100, 200}, 1);
    const Got upper = readRect(r.get(), srgb, ImgRect{0, 120, 0, 100}, 1);
    ASSERT_EQ(lower.code, IREnone);
    ASSERT_EQ(upper.code, IREnone);
    const Pixels peer = djpeg(path);
    EXPECT_EQ(maxDiff(lower, peer, 0, 100), 0);
    EXPECT_EQ(maxDiff(upper, peer, 0, 0), 0);
    // After a restart the scale may change.
    const Got scaled = readAll(r.get(), srgb, 4);
    ASSERT_EQ(scaled.code, IREnone);
    EXPECT_EQ(maxDiff(scaled, djpeg(path, 4)), 0);
}

TEST_F(JpegRead, RowsAreDescribedAsDelivered) {
    // A gray file asked for RGB: libjpeg delivers three bytes a pixel, and the request says so.
    const std::string gray = make("g.jpg", 75, 41, 1, "cjpeg -grayscale");
    ASSERT_FALSE(gray.empty());
    {
        ReaderPtr r = openJpeg(gray);
        EXPECT_STREQ(r->encoding, "DCT grayscale");
        EXPECT_EQ(r->cs.format, IPFgray);
        const Got g = readAll(r.get(), PcopyColorSpace(ICSsRGB), 2);
        ASSERT_EQ(g.code, IREnone);
        EXPECT_EQ(g.rb.cs.format, IPFrgb);
        EXPECT_FALSE(g.substituted);
        const Pixels peer = djpeg(gray, 2);
        for (int y = 0; y < g.h; y++)
            for (int x = 0; x < g.w; x++)
                for (int c = 0; c < 3; c++)
                    ASSERT_EQ(g.px[((size_t)y * g.w + x) * 3 + c], peer.at(x, y)[0]);
    }
    {
        // Asked for float RGB (not an HDR file): one row of bytes in the reader's own buffer,
        // described as what libjpeg gives.
        ReaderPtr r = openJpeg(gray);
        const Got g = readAll(r.get(), PcopyColorSpace(ICSlinear709), 1);
        ASSERT_EQ(g.code, IREnone);
        EXPECT_TRUE(g.substituted);
        EXPECT_EQ(g.rb.cs.dtype, IDTubyte);
        EXPECT_EQ(g.rb.cs.format, IPFrgb);
        EXPECT_EQ(g.w, 75);
        EXPECT_EQ(g.h, 1);
    }
    // A color file asked for gray with another gamma: the rows are gray at the file's gamma.
    const std::string color = make("c.jpg", 64, 48, 3, "cjpeg");
    ASSERT_FALSE(color.empty());
    ReaderPtr r = openJpeg(color);
    // (Gray with the file's white: only the gamma differs from what is delivered.)
    ImgColorSpace g18 = PcopyColorSpace(ICSgray8);
    g18.prims[0][0] = ICSsRGB.prims[3][0];
    g18.prims[0][1] = ICSsRGB.prims[3][1];
    g18.gamma = 1.8f;
    const Got g = readAll(r.get(), g18, 1);
    ASSERT_EQ(g.code, IREnone);
    EXPECT_TRUE(g.substituted);
    EXPECT_EQ(g.rb.cs.format, IPFgray);
    EXPECT_FLOAT_EQ(g.rb.cs.gamma, 2.2f);
    EXPECT_FLOAT_EQ(g.rb.cs.prims[0][0], ICSsRGB.prims[3][0]); // the file's white
    // The same request at the file's gamma is served as asked.
    ImgColorSpace same = g.rb.cs;
    const Got again = readRect(r.get(), same, ImgRect{0, 64, 0, 48}, 1);
    ASSERT_EQ(again.code, IREnone);
    EXPECT_FALSE(again.substituted);
}

TEST_F(JpegRead, CmykFilesReadAsCmykOnly) {
    const std::string path = make("k.jpg", 40, 30, 3, "magick -colorspace cmyk");
    if (path.empty()) GTEST_SKIP() << "ImageMagick is not installed";
    ReaderPtr r = openJpeg(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cs.format, IPFcmyk);
    ImgColorSpace cmyk = r->cs;
    const Got g = readAll(r.get(), cmyk, 1);
    ASSERT_EQ(g.code, IREnone);
    EXPECT_EQ(PpixelSize(&g.rb.cs), 4);
    EXPECT_EQ(g.px.size(), 40u * 30 * 4);
    ReaderPtr rgb = openJpeg(path);
    const Got f = readAll(rgb.get(), PcopyColorSpace(ICSsRGB), 1);
    EXPECT_EQ(f.code, IREunknown);
    EXPECT_STREQ(rgb->errMsg, "Unsupported color conversion request");
}

TEST_F(JpegRead, DamagedFilesFailWithLibjpegsText) {
    const std::string path = make("d.jpg", 200, 160, 3, "cjpeg -quality 90");
    const std::string prog = make("p.jpg", 200, 160, 3, "cjpeg -progressive");
    ASSERT_FALSE(path.empty());
    const std::string bytes = readFile(path), pbytes = readFile(prog);
    struct Case {
        const char* name;
        std::string data;
        int code;
        const char* text;
    } cases[] = {
        {"cut in the scan", bytes.substr(0, bytes.size() / 2), IREtruncated,
         "Premature end of JPEG file"},
        {"cut progressive", pbytes.substr(0, pbytes.size() / 2), IREtruncated,
         "Premature end of JPEG file"},
        {"bytes of the scan replaced by a marker",
         bytes.substr(0, bytes.size() / 2) + "\xFF\xD9" + bytes.substr(bytes.size() / 2 + 2),
         IREformat, "Corrupt JPEG data: premature end of data segment"},
    };
    for (const Case& c : cases) {
        const std::string f = dir.at("bad.jpg");
        writeFile(f, c.data);
        ReaderPtr r = openJpeg(f);
        ASSERT_TRUE(r) << c.name;
        ASSERT_EQ(r->errCode, IREnone) << c.name;
        const Got g = readAll(r.get(), PcopyColorSpace(ICSsRGB), 1);
        EXPECT_EQ(g.code, c.code) << c.name;
        EXPECT_STREQ(r->errMsg, c.text) << c.name;
        // Final: later calls fail.
        const Got again = readAll(r.get(), PcopyColorSpace(ICSsRGB), 1);
        EXPECT_EQ(again.code, IREunknown);
        EXPECT_STREQ(r->errMsg, "JPEG reader routine failure");
        ImgInfo info;
        EXPECT_EQ(r->kind->IRgetInfo(r.get(), &info), IREunknown);
    }
    // Flipped entropy-coded bits: a corrupt-data warning of some kind.
    std::string flipped = bytes;
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 40; i++)
        flipped[i] ^= 0x5A;
    writeFile(dir.at("flip.jpg"), flipped);
    ReaderPtr r = openJpeg(dir.at("flip.jpg"));
    ASSERT_TRUE(r);
    const Got g = readAll(r.get(), PcopyColorSpace(ICSsRGB), 1);
    EXPECT_NE(g.code, IREnone);
    EXPECT_NE(std::string(r->errMsg).find("JPEG"), std::string::npos) << r->errMsg;
}

TEST_F(JpegRead, FilesThatAreNoPictureAtAll) {
    // Not a JPEG: no reader and no message, so that another kind can try.
    writeFile(dir.at("png.jpg"), "\x89PNG\r\n\x1a\n0000000000000000");
    EXPECT_FALSE(openJpeg(dir.at("png.jpg")));
    EXPECT_EQ(PworstKind(), ERnone);
    EXPECT_FALSE(openJpeg(dir.at("missing.jpg")));
    struct Case {
        const char* name;
        std::string data;
        int code;
        const char* text;
    } cases[] = {
        {"empty", "", IREtruncated, "Empty input file"},
        {"only a marker", "\xFF\xD8", IREtruncated, "JPEG datastream contains no image"},
        {"a bad segment length", std::string("\xFF\xD8\xFF\xDB\x00\x01\x00\x00", 8), IREformat,
         "Bogus marker length"},
    };
    for (const Case& c : cases) {
        writeFile(dir.at("x.jpg"), c.data);
        ReaderPtr r = openJpeg(dir.at("x.jpg"));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->errCode, c.code) << c.name;
        EXPECT_STREQ(r->errMsg, c.text) << c.name;
        EXPECT_NE(r->kind->IRreadRec(r.get(), nullptr), IREnone);
    }
}

// A frame of side x side with one component (SOF marker sof: 0xC0 baseline, 0xC2 progressive,
// 0xCA progressive arithmetic) and a scan of n zero bytes.
std::string frame(int sof, int side, size_t n) {
    std::string s("\xFF\xD8", 2);
    // DQT: table 0 of ones.
    s += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
    // DHT: DC and AC table 0, each with one code of length 1 (DC category 0, AC end of block).
    for (char tc : {'\x00', '\x10'})
        s += std::string("\xFF\xC4\x00\x14", 4) + tc + std::string("\x01", 1) +
             std::string(15, '\0') + std::string("\x00", 1);
    s += "\xFF";
    s += (char)sof;
    s += std::string("\x00\x0B\x08", 3);
    for (int k = 0; k < 2; k++) {
        s += (char)(side >> 8);
        s += (char)(side & 255);
    }
    s += std::string("\x01\x01\x11\x00", 4);
    // SOS: a scan with DC and AC table 0 (baseline), or the DC scan (progressive).
    s += sof == 0xC0 ? std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10)
                     : std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);
    return s + std::string(n, '\0');
}

TEST_F(JpegRead, FramesLargerThanTheirDataFailEarly) {
    struct Case {
        int sof, side;
        size_t bytes;
        int code; // at the open, or of the read when the open succeeds
        const char* text;
    } cases[] = {
        // Beyond libjpeg's largest side.
        {0xC0, 65535, 16, IREunknown, "Maximum supported image dimension is 65500 pixels"},
        // One bit per block is more than the file has.
        {0xC0, 65500, 16, IREtruncated, "file too small for a 65500x65500 image"},
        {0xC2, 65500, 16, IREtruncated, "file too small for a 65500x65500 image"},
        {0xC0, 1000, 1700, IREtruncated, "file too small for a 1000x1000 image"},
        // Enough for the open, not for the rows: two bits a block run out in row 537.
        {0xC0, 1000, 2100, IREtruncated, "Premature end of JPEG file"},
        // Arithmetic coding is not judged by its size; the coefficients of the whole frame are
        // more memory than a file of this size can need.
        {0xCA, 65500, 16, IREmemory, "Backing store not supported"},
    };
    for (const Case& c : cases) {
        writeFile(dir.at("huge.jpg"), frame(c.sof, c.side, c.bytes));
        ReaderPtr r = openJpeg(dir.at("huge.jpg"));
        ASSERT_TRUE(r);
        if (r->errCode == IREnone) {
            EXPECT_EQ(r->xres, c.side);
            // At 1/8 scale, at most 512 rows in a buffer of ours.
            const int rows = std::min(c.side, 512 * 8);
            const Got g =
                readRect(r.get(), PcopyColorSpace(ICSgray8), ImgRect{0, c.side, 0, rows}, 8);
            EXPECT_EQ(g.code, c.code) << c.side;
        } else {
            EXPECT_EQ(r->errCode, c.code) << c.side;
        }
        EXPECT_STREQ(r->errMsg, c.text) << c.side << " " << c.bytes;
    }
}

TEST_F(JpegRead, HeaderFieldsAndMetadata) {
    const std::string path = make("m.jpg", 80, 60, 3, "cjpeg -quality 75");
    ASSERT_FALSE(path.empty());
    std::string bytes = readFile(path);
    ASSERT_EQ(bytes.substr(6, 5), std::string("JFIF\0", 5));
    // JFIF density: 100 by 50 dots per cm.
    bytes[13] = 2;
    bytes[14] = 0, bytes[15] = 100, bytes[16] = 0, bytes[17] = 50;
    // Exif: Adobe RGB, an orientation, a camera.
    tifftest::TiffBuilder b;
    const int d0 = b.ifd(), de = b.ifd();
    b.ascii(d0, 271, "Maker");
    b.ascii(d0, 272, "Cam");
    b.shorts(d0, 274, {8});
    b.link(d0, EXIF_TAG_IFD, de);
    b.rationals(de, 33437, {{4, 1}});
    b.shorts(de, 40961, {2});
    const std::string withExif = tifftest::insertSegment(bytes, tifftest::exifSegment(b.build()));
    writeFile(dir.at("exif.jpg"), withExif);
    ReaderPtr r = openJpeg(dir.at("exif.jpg"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frame, 0);
    EXPECT_EQ(r->nframes, 1);
    EXPECT_STREQ(r->encoding, "DCT YCbCr");
    EXPECT_FLOAT_EQ(r->pixAspect, 0.5f); // Y density over X density
    EXPECT_TRUE(PmatchColorSpace(&r->cs, &ICSadobeRGB, PCMall));
    EXPECT_EQ(r->firstBand.xright, 80);
    ImgInfo info;
    ASSERT_EQ(r->kind->IRgetInfo(r.get(), &info), IREnone);
    EXPECT_FLOAT_EQ(info.hdensity, 254.f);
    EXPECT_EQ(info.orientation, 8);
    EXPECT_STREQ(info.make, "Maker");
    EXPECT_FLOAT_EQ(info.aperture, 4.f);
    EXPECT_EQ(info.quality, 74); // 75 gives 74 by rounding
    const uint32_t flags = IIFhdensity | IIFsource | IIForientation | IIFaperture | IIFquality;
    EXPECT_EQ(info.flags, flags);
    // Metadata stays available while and after the pixels are read.
    EXPECT_EQ(readAll(r.get(), r->cs, 1).code, IREnone);
    ImgInfo after;
    ASSERT_EQ(r->kind->IRgetInfo(r.get(), &after), IREnone);
    EXPECT_EQ(std::memcmp(&after, &info, sizeof info), 0);

    // A gray file keeps its gray descriptor whatever its Exif block says.
    const std::string gray = make("g.jpg", 32, 32, 1, "cjpeg -grayscale");
    writeFile(dir.at("gexif.jpg"),
              tifftest::insertSegment(readFile(gray), tifftest::exifSegment(b.build())));
    ReaderPtr g = openJpeg(dir.at("gexif.jpg"));
    ASSERT_TRUE(g);
    EXPECT_TRUE(PmatchColorSpace(&g->cs, &ICSgray8, PCMall));
    // A color file whose Exif block says one sample per pixel stays RGB.
    tifftest::TiffBuilder one;
    const int o0 = one.ifd(), oe = one.ifd();
    one.shorts(o0, 277, {1});
    one.link(o0, EXIF_TAG_IFD, oe);
    writeFile(dir.at("one.jpg"),
              tifftest::insertSegment(readFile(path), tifftest::exifSegment(one.build())));
    ReaderPtr o = openJpeg(dir.at("one.jpg"));
    ASSERT_TRUE(o);
    EXPECT_TRUE(PmatchColorSpace(&o->cs, &ICSsRGB, PCMall));
    // RGB components (cjpeg -rgb).
    const std::string rgb = make("rgb.jpg", 32, 32, 3, "cjpeg -rgb");
    ReaderPtr c = openJpeg(rgb);
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->encoding, "DCT RGB");
    EXPECT_TRUE(PmatchColorSpace(&c->cs, &ICSsRGB, PCMall));
}

TEST_F(JpegRead, ExiftoolColorSpacesChooseTheDescriptor) {
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const std::string path = make("c.jpg", 32, 24, 3, "cjpeg");
    ASSERT_FALSE(path.empty());
    struct Case {
        const char* tags;
        const ImgColorSpace* cs;
    } cases[] = {
        {"-ColorSpace=1", &ICSsRGB},
        {"-ColorSpace=2", &ICSadobeRGB},
        {"-ColorSpace=65535 -InteropIndex=R03", &ICSadobeRGB}, // uncalibrated, Adobe's index
        {"-ColorSpace=65535 -InteropIndex=R98", &ICSsRGB},
    };
    for (const Case& c : cases) {
        const std::string f = dir.at("tagged.jpg");
        writeFile(f, readFile(path));
        ASSERT_EQ(
            std::system(("exiftool -q -overwrite_original -n " + std::string(c.tags) + " " + shq(f))
                            .c_str()),
            0);
        ReaderPtr r = openJpeg(f);
        ASSERT_TRUE(r);
        EXPECT_TRUE(PmatchColorSpace(&r->cs, c.cs, PCMall)) << c.tags;
        EXPECT_EQ(r->cs.permanent, 0);
    }
}

TEST_F(JpegRead, HostileExifBlocksOpenWithoutMetadata) {
    const std::string path = make("h.jpg", 48, 32, 3, "cjpeg");
    ASSERT_FALSE(path.empty());
    const std::string bytes = readFile(path);
    std::vector<std::string> blocks;
    {
        // IFD offsets past the segment.
        tifftest::TiffBuilder b;
        const int d = b.ifd();
        b.raw(d, EXIF_TAG_IFD, 4, 1, 0xFFFFFF00u);
        b.raw(d, EXIF_TAG_GPS_IFD, 4, 1, 60000);
        b.raw(d, 271, 2, 100, 0x7FFFFFFFu);
        b.chainRaw(d, 0xFFFFFFF0u);
        blocks.push_back(tifftest::exifSegment(b.build()));
    }
    {
        // A huge declared entry count, text without a terminator, IFD1 pointing to itself.
        tifftest::TiffBuilder b;
        const int d0 = b.ifd(), d1 = b.ifd();
        b.ascii(d0, 272, std::string(300, 'M'), false);
        b.declareCount(d0, 65535);
        b.chain(d0, d1);
        b.chain(d1, d1);
        b.raw(d1, 259, 3, 1, 6);
        b.raw(d1, 513, 4, 1, 8);
        b.raw(d1, 514, 4, 1, 0xFFFFFFFFu);
        blocks.push_back(tifftest::exifSegment(b.build()));
    }
    // Just the Exif header and a TIFF header.
    blocks.push_back(tifftest::exifSegment({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
    for (const std::string& seg : blocks) {
        writeFile(dir.at("x.jpg"), tifftest::insertSegment(bytes, seg));
        ReaderPtr r = openJpeg(dir.at("x.jpg"));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        EXPECT_TRUE(PmatchColorSpace(&r->cs, &ICSsRGB, PCMall));
        ImgInfo info;
        EXPECT_EQ(r->kind->IRgetInfo(r.get(), &info), IREnone);
        EXPECT_EQ(info.flags & ~(IIFquality | IIFhdensity), 0u);
        ScopedImage thumb(0, 0, &ICSsRGB);
        EXPECT_EQ(r->kind->IRgetThumbnail(r.get(), &thumb.im), IREunsupported);
        EXPECT_STREQ(r->errMsg, "no thumbnail");
        EXPECT_EQ(readAll(r.get(), r->cs).code, IREnone);
    }
}

TEST_F(JpegRead, QualityEstimatesOfCjpegTables) {
    // Our estimate: s = mean of table / standard table over the top-left 4 x 4 (entries of 255
    // and more skipped), rounded; quality (200 - s) / 2 or 5000 / s. Worked out by hand from
    // cjpeg's tables (standard table * scale / 100, rounded, clamped to 1..255):
    //   50: scale 100, the standard table itself: s = 100, quality 50.
    //   75: scale 50; 11, 13, 17, 19 and 29 halve to x.5 and round up, so s = int(50.98 + 0.5)
    //       = 51 and (200 - 51) / 2 = 74 by integer division.
    //   90: scale 20: s = int(19.60 + 0.5) = 20, quality 90.
    //   95: scale 10; entries of 1 count nothing: s = int(5.47 + 0.5) = 5, (200 - 5) / 2 = 97.
    //   100: all entries 1: s = 0, quality 100.
    //   5, 10: scale 1000, 500; entries clamped at 255 are skipped: s = 1000, 500, 5000 / s.
    // ImageMagick (identify -format %Q) compares the sums of all 64 entries of both tables with
    // its own reference sums instead, so it finds 75 and 95 exactly, and for the clamped
    // tables of 5 and 10 no close reference (it says 92). It agrees at 25, 50, 90 and 100.
    struct Case {
        int q, expected, magick;
    } cases[] = {{5, 5, 92},   {10, 10, 92}, {25, 25, 25}, {50, 50, 50},
                 {75, 74, 75}, {90, 90, 90}, {95, 97, 95}, {100, 100, 100}};
    const bool magick = haveTool("identify");
    for (const Case& c : cases) {
        const std::string path = make("q.jpg", 64, 64, 3, "cjpeg -quality " + std::to_string(c.q));
        ASSERT_FALSE(path.empty());
        ReaderPtr r = openJpeg(path);
        ASSERT_TRUE(r);
        ImgInfo info;
        ASSERT_EQ(r->kind->IRgetInfo(r.get(), &info), IREnone);
        EXPECT_EQ(info.quality, c.expected) << c.q;
        EXPECT_TRUE(info.flags & IIFquality);
        if (magick) {
            EXPECT_EQ(shell("identify -format %Q " + shq(path)), std::to_string(c.magick)) << c.q;
        }
    }
}

TEST_F(JpegRead, ExifThumbnails) {
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const std::string path = make("t.jpg", 320, 240, 3, "cjpeg");
    const std::string thumb = make("th.jpg", 160, 120, 3, "cjpeg -quality 90");
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(std::system(
                  ("exiftool -q -overwrite_original '-ThumbnailImage<=" + thumb + "' " + shq(path))
                      .c_str()),
              0);
    ReaderPtr r = openJpeg(path);
    ASSERT_TRUE(r);
    // At its own size, and scaled towards a size asked for.
    struct Case {
        int askW, askH, w, h;
        const char* what;
    } cases[] = {{0, 0, 160, 120, "own size"},
                 {80, 80, 80, 60, "half (limited by the width)"},
                 {40, 100, 40, 30, "a quarter"},
                 {1, 1, 20, 15, "at most an eighth"}};
    for (const Case& c : cases) {
        ScopedImage t(c.askW, c.askH, &ICSsRGB);
        ASSERT_EQ(r->kind->IRgetThumbnail(r.get(), &t.im), IREnone) << c.what << r->errMsg;
        EXPECT_EQ(t.im.xres, c.w) << c.what;
        EXPECT_EQ(t.im.yres, c.h) << c.what;
        const Pixels peer = djpeg(thumb, 160 / c.w, "int");
        ASSERT_EQ(peer.w, c.w) << c.what;
        int d = 0;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                for (int k = 0; k < 3; k++)
                    d = std::max(d, std::abs(PpixelAddr(&t.im, x, y)[k] - peer.at(x, y)[k]));
        EXPECT_EQ(d, 0) << c.what; // libjpeg's default (integer) transform on both sides
    }
    // Pixels already there, more than the thumbnail has but in fewer rows, are replaced, not
    // overrun: a size of 1000 x 10 asks for an eighth, 20 x 15.
    TestImage wide(1000, 10, &ICSsRGB);
    ASSERT_EQ(r->kind->IRgetThumbnail(r.get(), &wide.im), IREnone);
    EXPECT_EQ(wide.im.xres, 20);
    EXPECT_EQ(wide.im.yres, 15);
    // Fresh pixels: libjpeg's rows (written where the sanitizers do not look) fit them.
    EXPECT_EQ(wide.im.rowsize, 60);
    // An image that is not 8-bit RGB gets none.
    ScopedImage f(0, 0, &ICSlinear709);
    EXPECT_EQ(r->kind->IRgetThumbnail(r.get(), &f.im), IREunsupported);
    EXPECT_FALSE(f.im.img);
    // A file without one.
    ReaderPtr plain = openJpeg(thumb);
    ScopedImage none(0, 0, &ICSsRGB);
    EXPECT_EQ(plain->kind->IRgetThumbnail(plain.get(), &none.im), IREunsupported);
    EXPECT_STREQ(plain->errMsg, "no thumbnail");
}

TEST_F(JpegRead, ThumbnailBoundsAreCheckedAgainstTheBlock) {
    const std::string path = make("b.jpg", 64, 48, 3, "cjpeg");
    const std::string thumb = readFile(make("tb.jpg", 16, 16, 3, "cjpeg"));
    ASSERT_FALSE(path.empty());
    const std::string bytes = readFile(path);
    struct Case {
        const char* what;
        int64_t offset, length; // -1: where the thumbnail is, its length
        bool ok;
    } cases[] = {
        {"in place", -1, -1, true},
        {"one byte too long", -1, (int64_t)thumb.size() + 1, false},
        {"offset past the block", 0x7FFFFFF0, -1, false},
        {"offset and length wrapping 32 bits", -1, 0xFFFFFFFF, false},
        {"cut in the tables", -1, (int64_t)thumb.size() / 2, false},
        {"cut in the scan", -1, (int64_t)thumb.size() - 20, false},
    };
    for (const Case& c : cases) {
        tifftest::TiffBuilder b;
        const int d0 = b.ifd(), d1 = b.ifd();
        b.chain(d0, d1);
        b.shorts(d1, 259, {6});
        b.longs(d1, 513, {0}); // placed below
        b.longs(d1, 514, {0});
        tifftest::Bytes tiff = b.build();
        const uint32_t at = (uint32_t)tiff.size();
        tiff.insert(tiff.end(), thumb.begin(), thumb.end());
        tifftest::TiffBuilder real;
        const int r0 = real.ifd(), r1 = real.ifd();
        real.chain(r0, r1);
        real.shorts(r1, 259, {6});
        real.longs(r1, 513, {c.offset < 0 ? at : (uint32_t)c.offset});
        real.longs(r1, 514, {c.length < 0 ? (uint32_t)thumb.size() : (uint32_t)c.length});
        tifftest::Bytes t2 = real.build();
        ASSERT_EQ(t2.size(), (size_t)at);
        t2.insert(t2.end(), thumb.begin(), thumb.end());
        writeFile(dir.at("x.jpg"), tifftest::insertSegment(bytes, tifftest::exifSegment(t2)));
        ReaderPtr r = openJpeg(dir.at("x.jpg"));
        ASSERT_TRUE(r);
        ScopedImage im(0, 0, &ICSsRGB);
        EXPECT_EQ(r->kind->IRgetThumbnail(r.get(), &im.im) == IREnone, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(im.im.xres, 16) << c.what;
        }
    }
}

TEST_F(JpegRead, JpegHdrFilesReadAsTheDecoderDecodesThem) {
    const int W = 96, H = 64;
    std::vector<float> rgb((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float* p = &rgb[((size_t)y * W + x) * 3];
            const float l = std::pow(10.f, (float)x / W * 4 - 1) * (1 + 0.5f * (y % 7));
            p[0] = l * 0.8f, p[1] = l, p[2] = l * (0.3f + (float)y / H);
        }
    const std::string path = dir.at("hdr.jpg");
    ASSERT_GT(jhWriteFile(path.c_str(), rgb.data(), W, H, 90, 1, 1, 1, 123.f), 0);
    float* ref = nullptr;
    int w = 0, h = 0, warning = 0;
    ASSERT_EQ(jhReadFile(path.c_str(), &ref, nullptr, &w, &h, 1, &warning), JH_HEADER_HDR);
    MallocPtr<float> refOwner(ref);
    ReaderPtr r = openJpeg(path);
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->encoding, "HDR YCbCr");
    EXPECT_TRUE(PmatchColorSpace(&r->cs, &ICSlinear709, PCMall));
    const Got g = readAll(r.get(), PcopyColorSpace(ICSlinear709), 1);
    ASSERT_EQ(g.code, IREnone) << r->errMsg;
    EXPECT_FALSE(g.substituted);
    ASSERT_EQ(g.px.size(), (size_t)W * H * 12);
    EXPECT_EQ(std::memcmp(g.px.data(), ref, g.px.size()), 0);
    ImgInfo info;
    ASSERT_EQ(r->kind->IRgetInfo(r.get(), &info), IREnone);
    EXPECT_FLOAT_EQ(info.stonits, 123.f);
    EXPECT_TRUE(info.flags & IIFstonits);
    // As bytes: the sRGB foreground, as libjpeg decodes it.
    const Got fg = readAll(r.get(), PcopyColorSpace(ICSsRGB), 1);
    ASSERT_EQ(fg.code, IREnone);
    EXPECT_FALSE(fg.substituted);
    EXPECT_EQ(maxDiff(fg, djpeg(path)), 0);
    // Scaled: the decoder's own half-size output.
    float* half = nullptr;
    ASSERT_EQ(jhReadFile(path.c_str(), &half, nullptr, &w, &h, 2, &warning), JH_HEADER_HDR);
    MallocPtr<float> halfOwner(half);
    const Got s = readAll(r.get(), PcopyColorSpace(ICSlinear709), 2);
    ASSERT_EQ(s.code, IREnone);
    ASSERT_EQ(s.px.size(), (size_t)w * h * 12);
    EXPECT_EQ(std::memcmp(s.px.data(), half, s.px.size()), 0);

    // An odd width: the decoder's half-size rows are one pixel wider than the request, so they
    // pass through the reader's own row (sized from the decoder's output width).
    const int OW = W - 1;
    std::vector<float> odd((size_t)OW * H * 3);
    for (int y = 0; y < H; y++)
        std::memcpy(&odd[(size_t)y * OW * 3], &rgb[(size_t)y * W * 3], (size_t)OW * 12);
    const std::string oddPath = dir.at("odd.jpg");
    ASSERT_GT(jhWriteFile(oddPath.c_str(), odd.data(), OW, H, 90, 1, 1, 1, 123.f), 0);
    float* oddHalf = nullptr;
    ASSERT_EQ(jhReadFile(oddPath.c_str(), &oddHalf, nullptr, &w, &h, 2, &warning), JH_HEADER_HDR);
    MallocPtr<float> oddOwner(oddHalf);
    ASSERT_EQ(w, (OW + 1) / 2);
    ReaderPtr ro = openJpeg(oddPath);
    ASSERT_TRUE(ro);
    const Got so = readAll(ro.get(), PcopyColorSpace(ICSlinear709), 2);
    ASSERT_EQ(so.code, IREnone) << ro->errMsg;
    ASSERT_EQ(so.w, OW / 2);
    ASSERT_EQ(so.px.size(), (size_t)so.w * so.h * 12);
    for (int y = 0; y < so.h; y++)
        EXPECT_EQ(std::memcmp(&so.px[(size_t)y * so.w * 12], &oddHalf[(size_t)y * w * 3],
                              (size_t)so.w * 12),
                  0)
            << y;
}

} // namespace
