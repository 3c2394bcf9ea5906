// The TIFF reader on files that libtiff writes here: the fields of each accepted encoding, the
// refusals, rectangles at every step from every band layout, layers, the SGILog data-format
// switch, tone mapping of every kind against the tone mapper driven by hand, and every encoding
// of our TIFF writer read back.
#include "ptiffread.h"
#include "ptiffwrite.h"
#include "scoped.h"
#include "spec_rgb.h"
#include "test_tools.h"
#include "tonemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <jpeglib.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tiffio.h>
#include <vector>
#include <zlib.h>

namespace {

// ---------------------------------------------------------------- files made with libtiff

// One directory as libtiff should write it. Samples are given interleaved, as float values that
// are stored in the directory's sample type (8, 16 or 32-bit float; LogLuv and LogL from floats).
struct Dir {
    // The sides are deliberately no multiples of 16: with 16 x 16 tiles a row takes three tiles of
    // which the last holds 5 image columns (32 to 36), and the second row of tiles holds 13 image
    // rows. Partly filled tiles are thus covered by default.
    int w = 37, h = 29;
    int photometric = PHOTOMETRIC_RGB;
    int spp = 3;        // samples per pixel in the file
    int bits = 8;       // 8, 16 or 32
    int format = SAMPLEFORMAT_UINT;
    int compression = COMPRESSION_NONE;
    int planar = PLANARCONFIG_CONTIG;
    int rows = 0;                 // rows per strip (0: one strip)
    int tileW = 0, tileH = 0;     // tiles when set
    // It has to fit the sample type, because storeSample casts it like any other value: 77 works
    // for every type, while 8-bit data could not take 1e4.
    float padding = 0;            // value of the samples of tiles outside the image
    const char* software = nullptr;
    float xres = 0, yres = 0;     // resolution tags when set
    std::vector<float> prims;     // PrimaryChromaticities when set
    std::vector<float> white;     // WhitePoint when set
    double stonits = 0;           // StoNits when set
    // Fill this last: the pattern helpers take their size from w, h and spp, and intPattern takes
    // its range from bits, so a later change to those fields would leave too few samples or the
    // wrong range.
    std::vector<float> samples;   // w * h * spp
};

// A pattern of n samples with values in [lo, hi).
std::vector<float> pattern(size_t n, float lo, float hi, int seed = 1) {
    std::vector<float> v(n);
    // The same seed gives the same samples on every run, and different seeds keep two directories
    // of one file apart. Seed 1 starts the sequence at 12352.
    uint32_t s = 12345u * (uint32_t)seed + 7;
    for (float& x : v) {
        // Unsigned arithmetic wraps, so the overflow here is well defined. Bits 8 to 23 then give
        // a number from 0 to 65535, and dividing by 65536 keeps the fraction below 1.
        s = s * 1103515245u + 12345u;
        x = lo + (hi - lo) * (float)((s >> 8) & 0xFFFF) / 65536.f;
    }
    return v;
}

// Samples for an 8-bit or 16-bit directory: integers.
std::vector<float> intPattern(const Dir& d, int seed = 1) {
    // The upper bound is one above the largest sample, since the pattern stays below it. For 8
    // bits the largest value is 256 * 65535 / 65536 = 255.996, which the floor below makes 255;
    // for 16 bits it is 65535. The later casts to byte or ushort therefore lose nothing.
    std::vector<float> v = pattern((size_t)d.w * d.h * d.spp, 0, d.bits == 8 ? 256.f : 65536.f, seed);
    for (float& x : v)
        x = std::floor(x);
    return v;
}

// Puts one sample at p in the host's byte order, the form in which libtiff takes data. The float
// and log cases are tested before the depth, so a 32-bit sample cannot fall through to the single
// byte at the end. memcpy is used because p need not be aligned for the type, and v must already
// lie in the range of the integer it is cast to.
void storeSample(uint8_t* p, const Dir& d, float v) {
    if (d.format == SAMPLEFORMAT_IEEEFP || d.photometric == PHOTOMETRIC_LOGLUV ||
        d.photometric == PHOTOMETRIC_LOGL)
        std::memcpy(p, &v, 4);
    else if (d.bits == 16) {
        const uint16_t s = (uint16_t)v;
        std::memcpy(p, &s, 2);
    } else
        *p = (uint8_t)v;
}

// Writes one directory into an open file: first the tags, then the pixel data as tiles or strips,
// then the directory itself. The tags must come first because libtiff fixes its layout and sets up
// the codec when the first data arrives. Returns false at the first band that libtiff refuses.
bool writeDir(TIFF* tif, const Dir& d) {
    const bool log = d.photometric == PHOTOMETRIC_LOGLUV || d.photometric == PHOTOMETRIC_LOGL;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, d.w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, d.h);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, d.photometric);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, d.spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, d.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, d.format);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, d.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, d.planar);
    // The fourth sample has to be declared as an extra one, because RGB accounts for just three.
    // This tag takes a count and a pointer, unlike the scalar tags around it.
    if (d.spp == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // This is a setting of the SGILog codec and not a tag stored in the file. It exists once the
    // compression has been set, so it must come after TIFFTAG_COMPRESSION. It makes libtiff accept
    // plain floats and do the log encoding itself.
    if (log) TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    // Also a codec setting that needs the compression set first. With it libtiff takes RGB samples
    // and converts them to YCbCr, so d.samples stays RGB for this encoding too.
    if (d.compression == COMPRESSION_JPEG && d.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (d.software) TIFFSetField(tif, TIFFTAG_SOFTWARE, d.software);
    // Zero means that no tag is written, so a test that needs a zero resolution in the file has to
    // patch it in afterwards.
    if (d.xres != 0) TIFFSetField(tif, TIFFTAG_XRESOLUTION, d.xres);
    if (d.yres != 0) TIFFSetField(tif, TIFFTAG_YRESOLUTION, d.yres);
    if (!d.prims.empty()) TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, d.prims.data());
    if (!d.white.empty()) TIFFSetField(tif, TIFFTAG_WHITEPOINT, d.white.data());
    if (d.stonits > 0) TIFFSetField(tif, TIFFTAG_STONITS, d.stonits);
    const int bytes = log ? 4 : d.bits / 8;
    const bool sep = d.planar == PLANARCONFIG_SEPARATE;
    // For 16-bit RGB a contiguous band stores 6 bytes per pixel in a single plane, and a separate
    // one stores 2 bytes per pixel in each of three planes. The loops below cover both cases
    // through planes and per.
    const int px = sep ? bytes : bytes * d.spp; // bytes of one stored pixel of one plane
    const int planes = sep ? d.spp : 1, per = sep ? 1 : d.spp;
    // A band of bw x bh pixels at (x0, y0) of plane p, padded outside the image.
    auto band = [&](int x0, int y0, int bw, int bh, int p) {
        std::vector<uint8_t> b((size_t)bw * bh * px);
        for (int y = 0; y < bh; y++)
            for (int x = 0; x < bw; x++)
                for (int c = 0; c < per; c++) {
                    // In separate planes the sample is chosen by the plane, as c stays 0 there; in
                    // contiguous data c runs over the samples. The source index for pixel (2, 1),
                    // sample 1 of a 37-pixel-wide RGB picture is (1 * 37 + 2) * 3 + 1 = 118.
                    const int X = x0 + x, Y = y0 + y, s = sep ? p : c;
                    const float v = X < d.w && Y < d.h ? d.samples[((size_t)Y * d.w + X) * d.spp + s]
                                                       : d.padding;
                    storeSample(&b[((size_t)y * bw + x) * px + (size_t)c * bytes], d, v);
                }
        return b;
    };
    if (d.tileW) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, d.tileW);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, d.tileH);
        for (int p = 0; p < planes; p++)
            for (int y = 0; y < d.h; y += d.tileH)
                for (int x = 0; x < d.w; x += d.tileW) {
                    // Tiles are stored at full size even at the right and bottom edges, so band is
                    // asked for the whole tile and fills the part beyond the image with the
                    // padding value.
                    std::vector<uint8_t> b = band(x, y, d.tileW, d.tileH, p);
                    if (TIFFWriteTile(tif, b.data(), x, y, 0, (uint16_t)p) < 0) return false;
                }
    } else {
        const int rows = d.rows ? d.rows : d.h;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        // The number runs on across planes and does not restart: in separate planes the file
        // numbers all strips of the first plane, then those of the second. With 29 rows in strips
        // of 4 a plane has 8 strips, so the second plane starts at strip 8.
        uint32_t strip = 0;
        for (int p = 0; p < planes; p++)
            for (int y = 0; y < d.h; y += rows) {
                // The last strip may be short: 29 rows in strips of 3 leave 2 rows for the strip
                // that starts at row 27. Strips, unlike tiles, are not padded.
                const int n = std::min(rows, d.h - y);
                std::vector<uint8_t> b = band(0, y, d.w, n, p);
                if (TIFFWriteEncodedStrip(tif, strip++, b.data(), (tmsize_t)b.size()) < 0)
                    return false;
            }
    }
    // Writing the directory also makes libtiff start a fresh one, which is how writeTiff gets
    // several layers by calling this function in a loop.
    return TIFFWriteDirectory(tif) != 0;
}

bool writeTiff(const std::string& path, const std::vector<Dir>& dirs) {
    // Mode "w" writes in the host's byte order. The helpers that later patch such files read and
    // write their numbers without swapping, and depend on this.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    bool ok = true;
    // After a failure the remaining directories are skipped, but the loop still reaches TIFFClose,
    // so the handle is released either way.
    for (const Dir& d : dirs)
        ok = ok && writeDir(tif, d);
    TIFFClose(tif);
    return ok;
}

// The samples libtiff itself decodes from a LogLuv or LogL file in data format fmt, one 32-bit
// (or, for LogL codes, 16-bit) word per value, all rows.
template <class T> std::vector<T> libtiffDecode(const std::string& path, int fmt, int perPixel) {
    // Stays empty when the file cannot be opened, which a comparison with the reader's pixels then
    // shows as a mismatch.
    std::vector<T> out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return out;
    // The format must be chosen before the first scanline, because it decides both the decoding
    // and the size of a decoded row. T and perPixel have to agree with it: floats with 3 values
    // per pixel for LogLuv, but one 32-bit word per pixel for the raw codes.
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, fmt);
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    out.resize((size_t)w * h * perPixel);
    // Rows are read in ascending order, since a compressed strip can be decoded only from its
    // start onward.
    for (uint32_t y = 0; y < h; y++)
        TIFFReadScanline(tif, &out[(size_t)y * w * perPixel], y, 0);
    TIFFClose(tif);
    return out;
}

// ---------------------------------------------------------------- reading through the kind

struct Reader {
    ReaderPtr r;
    // A file that cannot be used still gives a reader, with the error in errCode and errMsg. The
    // conversion to bool therefore tells just whether there is an object to ask, and tests check
    // errCode separately.
    explicit Reader(const std::string& path) : r(tiffKind.IRopen(path.c_str())) {}
    ImgReader* operator->() const { return r.get(); }
    explicit operator bool() const { return r != nullptr; }
};

// Read rect at step in cs into a buffer of ours (or, with own, one of the reader's). Returns the
// error code; out receives the bytes and got the request as the reader left it.
int readRect(ImgReader* r, const ImgColorSpace& cs, ImgRect rect, int step,
             std::vector<uint8_t>* out, ImgReadBuf* got = nullptr, bool own = false) {
    // The request is built once and copied, so that the alignment used for sizing the buffer does
    // not change what is sent to the reader. The reader is expected to do its own alignment, and
    // tests compare the rectangle it reports.
    ImgReadBuf rb{};
    rb.cs = cs;
    rb.rect = rect;
    rb.subsample = step;
    ImgReadBuf aligned = rb;
    PalignReadRect(&aligned);
    // Each bound is divided before subtracting, which counts the samples of an aligned rectangle.
    // The request 6 to 44 by 3 to 37 at step 2 becomes rows 2 to 36, so it has 22 - 3 = 19 columns
    // and 18 - 1 = 17 rows.
    const int64_t n = (int64_t)(aligned.rect.xright / step - aligned.rect.xleft / step) *
                      (aligned.rect.ybottom / step - aligned.rect.ytop / step);
    // Sixteen bytes per pixel leave room for the widest pixel read here, three floats of 12 bytes.
    // The minimum of one pixel matters for bad requests: an empty rectangle gives 0 and an
    // inverted one a negative count, which must not become a huge size.
    std::vector<uint8_t> mine((size_t)std::max<int64_t>(n, 1) * 16);
    rb.buf = own ? nullptr : mine.data();
    const int code = tiffKind.IRreadRec(r, &rb);
    // Takes ownership of a buffer the reader allocated, whether none was offered or the reader
    // used its own instead of ours, and frees it on return. For this reason callers may look at
    // the rectangle and color space in got, but must not follow its buf pointer.
    const MallocPtr<uint8_t> theirs(rb.buf != mine.data() ? rb.buf : nullptr);
    if (code == IREnone && out) {
        // The size comes from the color space the reader left in rb, not from the one asked for,
        // because the reader may answer in its native encoding with another pixel size.
        const int64_t bytes = (int64_t)(rb.rect.xright / step - rb.rect.xleft / step) *
                              (rb.rect.ybottom / step - rb.rect.ytop / step) * PpixelSize(&rb.cs);
        out->assign(rb.buf, rb.buf + bytes);
    }
    if (got) *got = rb;
    return code;
}

// The fields of ImgRect come in the order left, right, top, bottom, with right and bottom
// exclusive. This order applies to each literal rectangle in these tests.
ImgRect whole(const ImgReader* r) {
    return ImgRect{0, r->xres, 0, r->yres};
}

// The samples of d at rect and step, in the reader's native bytes (float, ushort or byte).
std::vector<uint8_t> expected(const Dir& d, int nc, int type, ImgRect q, int step) {
    // The result is built straight from the source samples, independent of any band layout. nc may
    // be smaller than d.spp, which drops trailing samples such as alpha, while the index still
    // advances by the full d.spp. The rectangle must lie inside the image, as nothing is clipped
    // here.
    std::vector<uint8_t> out;
    for (int y = q.ytop; y < q.ybottom; y += step)
        for (int x = q.xleft; x < q.xright; x += step)
            for (int c = 0; c < nc; c++) {
                const float v = d.samples[((size_t)y * d.w + x) * d.spp + c];
                uint8_t b[4];
                if (type == IDTfloat)
                    std::memcpy(b, &v, 4);
                else if (type == IDTushort) {
                    const uint16_t s = (uint16_t)v;
                    std::memcpy(b, &s, 2);
                } else
                    b[0] = (uint8_t)v;
                out.insert(out.end(), b, b + ImgDataSize[type]);
            }
    return out;
}

class TiffRead : public ::testing::Test {
  protected:
    TempDir tmp{"lumatic-tiffread"};
    std::string path(const std::string& name) const { return tmp.at(name); }
    // One directory written to name.tif; its path.
    std::string file(const std::string& name, const Dir& d) {
        // A failure is reported with EXPECT and not ASSERT, since ASSERT returns without a value
        // and cannot be used in a function that returns one. Loops that pass the same name again
        // overwrite the earlier file, so a reader on it should be gone by then.
        const std::string p = path(name + ".tif");
        EXPECT_TRUE(writeTiff(p, {d})) << name;
        return p;
    }
};

// ---------------------------------------------------------------- fields

TEST_F(TiffRead, FieldsOfEachEncoding) {
    struct Case {
        const char* name;
        int photometric, spp, bits, format, compression;
        const char* encoding;
        ImgDataType dtype;
        ImgPixelFormat pf;
        float gamma;
    };
    const Case cases[] = {
        {"rgb8", PHOTOMETRIC_RGB, 3, 8, 1, COMPRESSION_NONE, "24-bit RGB", IDTubyte, IPFrgb, 2.2f},
        {"rgb8lzw", PHOTOMETRIC_RGB, 3, 8, 1, COMPRESSION_LZW, "LZW RGB", IDTubyte, IPFrgb, 2.2f},
        {"rgb8zip", PHOTOMETRIC_RGB, 3, 8, 1, COMPRESSION_ADOBE_DEFLATE, "Deflated RGB", IDTubyte,
         IPFrgb, 2.2f},
        {"rgb8pack", PHOTOMETRIC_RGB, 3, 8, 1, COMPRESSION_PACKBITS, "RLE RGB", IDTubyte, IPFrgb,
         2.2f},
        {"ycbcr", PHOTOMETRIC_YCBCR, 3, 8, 1, COMPRESSION_JPEG, "DCT YCbCr", IDTubyte, IPFrgb,
         2.2f},
        {"gray16", PHOTOMETRIC_MINISBLACK, 1, 16, 1, COMPRESSION_NONE, "16-bit grayscale",
         IDTushort, IPFgray, 2.2f},
        {"rgb48", PHOTOMETRIC_RGB, 3, 16, 1, COMPRESSION_NONE, "48-bit RGB", IDTushort, IPFrgb,
         2.2f},
        {"float", PHOTOMETRIC_RGB, 3, 32, 3, COMPRESSION_NONE, "real RGB", IDTfloat, IPFrgb, 1.f},
        {"floatgray", PHOTOMETRIC_MINISBLACK, 1, 32, 3, COMPRESSION_LZW, "LZW grayscale",
         IDTfloat, IPFgray, 1.f},
        {"luv", PHOTOMETRIC_LOGLUV, 3, 32, 3, COMPRESSION_SGILOG, "RLE-Log Luv", IDTfloat, IPFxyz,
         1.f},
        {"luv24", PHOTOMETRIC_LOGLUV, 3, 32, 3, COMPRESSION_SGILOG24, "24-bit-Log Luv", IDTfloat,
         IPFxyz, 1.f},
        {"logl", PHOTOMETRIC_LOGL, 1, 32, 3, COMPRESSION_SGILOG, "RLE-Log luminance", IDTfloat,
         IPFgray, 1.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        // The height of a JPEG strip must be a multiple of 16 rows with the default halved chroma,
        // so one 16-row strip suits every compression in the table.
        d.w = 32, d.h = 16, d.rows = 16;
        d.photometric = c.photometric, d.spp = c.spp, d.bits = c.bits, d.format = c.format;
        d.compression = c.compression;
        // The float samples start at 0.01 and not at zero or below, because the log encodings have
        // no way to hold the logarithm of such values.
        d.samples = c.bits == 32 ? pattern((size_t)d.w * d.h * d.spp, 0.01f, 4.f) : intPattern(d);
        Reader r(file(c.name, d));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        EXPECT_STREQ(r->encoding, c.encoding);
        EXPECT_EQ(r->cs.dtype, c.dtype);
        EXPECT_EQ(r->cs.format, c.pf);
        EXPECT_FLOAT_EQ(r->cs.gamma, c.gamma);
        EXPECT_EQ(r->cs.logorig, 0.f);
        EXPECT_EQ(r->cs.permanent, 0);
        EXPECT_EQ(r->xres, 32);
        EXPECT_EQ(r->yres, 16);
        // A newly opened reader stands on the first layer and does not know how many there are.
        // The count of 0 means unknown, and becomes known when a seek runs off the end, as the
        // Layers test shows.
        EXPECT_EQ(r->frame, 0);
        EXPECT_EQ(r->nframes, 0);
        EXPECT_EQ(r->seqKind, 1);
        EXPECT_FLOAT_EQ(r->pixAspect, 1.f);
        // No chromaticity tags are written in this test, so the primaries must be the defaults for
        // the pixel format, compared byte for byte: gray, XYZ or sRGB.
        const ImgColorSpace* base = c.pf == IPFgray ? &ICSgray8 : c.pf == IPFxyz ? &ICSxyz : &ICSsRGB;
        EXPECT_EQ(std::memcmp(r->cs.prims, base->prims, sizeof r->cs.prims), 0);
    }
}

TEST_F(TiffRead, SixteenBitGammaFollowsTheSoftwareTag) {
    // The cast gives the null pointer the type of the other elements; a bare nullptr would keep
    // the compiler from deducing the list's type.
    for (const char* software : {"dcraw v9.28", "lumatic", static_cast<const char*>(nullptr)}) {
        Dir d;
        d.bits = 16, d.software = software;
        d.samples = intPattern(d);
        Reader r(file("s16", d));
        ASSERT_TRUE(r);
        // A name containing dcraw marks the 16-bit data as linear, gamma 1. Another program's name
        // and a missing tag both give 2.2, so the tag's mere presence must not matter.
        EXPECT_FLOAT_EQ(r->cs.gamma, software && std::strstr(software, "dcraw") ? 1.f : 2.2f)
            << (software ? software : "none");
    }
}

// Make the entry of tag in the first directory a FLOAT holding v (inline), whatever it was.
void patchFloatTag(const std::string& p, int tag, float v) {
    // The function returns void because ASSERT_TRUE needs that. It reads the file whole, changes
    // entries in place and writes the same number of bytes back, so every offset in the file stays
    // valid. The buffer of 1 MiB bounds the size of file it can take.
    FILE* fp = std::fopen(p.c_str(), "r+b");
    ASSERT_TRUE(fp);
    std::vector<uint8_t> b(1 << 20);
    b.resize(std::fread(b.data(), 1, b.size(), fp));
    // Bytes 4 to 7 of the header hold the offset of the first directory. A directory starts with a
    // 16-bit count, followed by entries of 12 bytes each: tag, type, count and value.
    uint32_t ifd;
    std::memcpy(&ifd, &b[4], 4);
    uint16_t n;
    std::memcpy(&n, &b[ifd], 2);
    for (int i = 0; i < n; i++) {
        uint8_t* e = &b[ifd + 2 + 12 * i];
        uint16_t t;
        std::memcpy(&t, e, 2);
        if (t != tag) continue;
        // Type 11 is FLOAT. One float takes exactly the four bytes of the value field, so the
        // value is stored there itself and the former offset to a rational is simply overwritten.
        const uint16_t type = 11;
        const uint32_t count = 1;
        std::memcpy(e + 2, &type, 2);
        std::memcpy(e + 4, &count, 4);
        std::memcpy(e + 8, &v, 4);
    }
    // The stream was last used for reading, and C requires a reposition before it may be written.
    std::fseek(fp, 0, SEEK_SET);
    std::fwrite(b.data(), 1, b.size(), fp);
    std::fclose(fp);
}

TEST_F(TiffRead, PixelAspectFromTheResolutions) {
    struct Case {
        float xres, yres, aspect;
    };
    // Only a positive finite ratio of positive resolutions counts; anything else gives 1.
    // (libtiff itself turns an infinite value into the largest float.)
    const Case cases[] = {{72, 144, 2.f},      {300, 100, 1.f / 3}, {72, 0.f, 1.f},
                          {0.f, 72, 1.f},      {-72, 144, 1.f},     {72, -72, 1.f},
                          {1e-38f, 1e38f, 1.f}, {1e38f, 1e-38f, 1.f}, {72, NAN, 1.f},
                          {NAN, NAN, 1.f},     {0.f, 0.f, 1.f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.xres) + " " + std::to_string(c.yres));
        Dir d;
        // Both tags are written with a harmless value first, because patchFloatTag changes entries
        // that exist and adds none, and writeDir would leave out a zero.
        d.xres = d.yres = 72;
        d.samples = intPattern(d);
        const std::string p = file("aspect", d);
        patchFloatTag(p, TIFFTAG_XRESOLUTION, c.xres);
        patchFloatTag(p, TIFFTAG_YRESOLUTION, c.yres);
        Reader r(p);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        // The aspect is yres / xres: 144 / 72 = 2 and 100 / 300 = 1/3. The pair 1e-38 and 1e38
        // gives a ratio beyond the range of a float, and the reverse pair one that vanishes to
        // zero, so both fall back to 1, as do two negative or NaN values.
        EXPECT_FLOAT_EQ(r->pixAspect, c.aspect);
    }
}

TEST_F(TiffRead, ChromaticitiesWhereTheyBelong) {
    const std::vector<float> adobe = {0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f};
    const std::vector<float> d50 = {0.3457f, 0.3585f};
    Dir d;
    d.prims = adobe, d.white = d50;
    d.samples = intPattern(d);
    {
        Reader r(file("adobe", d));
        // The expected order is red, green, blue, then white, so the WhitePoint tag fills the
        // fourth pair.
        const float want[4][2] = {{0.64f, 0.33f}, {0.21f, 0.71f}, {0.15f, 0.06f}, {0.3457f, 0.3585f}};
        EXPECT_EQ(std::memcmp(r->cs.prims, want, sizeof want), 0);
    }
    {
        // Primaries that describe no color space leave the standard ones.
        Dir bad = d;
        // Red and green are the same point, so the three primaries span no triangle. All four
        // pairs are compared below, which means that the file's white point is dropped together
        // with its primaries.
        bad.prims = {0.64f, 0.33f, 0.64f, 0.33f, 0.15f, 0.06f};
        Reader r(file("bad", bad));
        EXPECT_EQ(std::memcmp(r->cs.prims, ICSsRGB.prims, sizeof r->cs.prims), 0);
    }
    {
        // Gray keeps its white in the first pair; primaries mean nothing to it.
        Dir g = d;
        g.photometric = PHOTOMETRIC_MINISBLACK, g.spp = 1;
        g.samples = intPattern(g);
        Reader r(file("gray", g));
        const float want[4][2] = {{0.3457f, 0.3585f}, {0, 0}, {0, 0}, {0, 0}};
        EXPECT_EQ(std::memcmp(r->cs.prims, want, sizeof want), 0);
    }
}

// Refusals and damaged files, with their codes and reasons: the hostile files of the crash
// corpus, and a few made here.
// A deflate strip that inflates to more than the strip: libtiff takes it as the whole strip and
// libdeflate may leave the end of the buffer unwritten. The reader clears the buffer first, so
// a caller's buffer holds the strip's samples or zeros there, never its old bytes.
TEST_F(TiffRead, OverlongDeflateStripsLeaveNoOldBytes) {
    const std::string file = path("overlong.tif");
    // With 10 rows per strip the picture has two strips of 1000 bytes each, and the streams made
    // below inflate to 3000.
    const int W = 100, H = 20, rows = 10;
    {
        TIFF* tif = TIFFOpen(file.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, H);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        for (uint32_t strip = 0; strip < 2; strip++) {
            // Three strips' worth of one value: long matches, the last one crossing the end.
            std::vector<uint8_t> src(3 * W * rows, (uint8_t)(77 + 22 * strip));
            std::vector<uint8_t> z(compressBound((uLong)src.size()));
            uLongf n = (uLongf)z.size();
            ASSERT_EQ(compress2(z.data(), &n, src.data(), (uLong)src.size(), 9), Z_OK);
            // The raw write stores the prepared stream as it is. Going through the encoder would
            // produce a strip of the proper length.
            ASSERT_GT(TIFFWriteRawStrip(tif, strip, z.data(), (tmsize_t)n), 0);
        }
        TIFFClose(tif);
    }
    Reader r(file);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    // The fill value differs from 77, from 99 and from 0, the values accepted below, so a byte
    // that the reader failed to write or clear shows up.
    std::vector<uint8_t> buf((size_t)W * H, 0xAA);
    ImgReadBuf rb{};
    rb.cs = r->cs;
    rb.rect = whole(r.r.get());
    rb.subsample = 1;
    rb.buf = buf.data();
    ASSERT_EQ(tiffKind.IRreadRec(r.r.get(), &rb), IREnone) << r->errMsg;
    // Confirms that the reader used the buffer with the known fill. If it had allocated another,
    // the loop below would not be looking at what it delivered.
    ASSERT_EQ(rb.buf, buf.data());
    for (size_t i = 0; i < buf.size(); i++) {
        // The first 1000 bytes belong to the first strip and hold 77, the rest hold 77 + 22 = 99.
        // Zero is accepted as well, because the cleared end of a buffer may remain visible.
        const uint8_t value = i < (size_t)W * rows ? 77 : 99;
        ASSERT_TRUE(buf[i] == value || buf[i] == 0) << "byte " << i << " is " << (int)buf[i];
    }
}

TEST_F(TiffRead, RefusalsGiveTheirReason) {
    struct Case {
        const char* file;
        int code;
        const char* reason; // the start of errMsg
        bool atRead;        // the failure comes with the first read, not at opening
    };
    const Case cases[] = {
        {"ycbcr-uncompressed.tif", IREunsupported, "cannot convert YCbCr color space", false},
        {"logluv-lzw.tif", IREunsupported, "LogLuv format must be SGILOG compressed", false},
        {"logl-uncompressed.tif", IREunsupported, "LogL format must be SGILOG compressed", false},
        {"logluv-separate.tif", IREunsupported, "LogLuv format must be contiguous", false},
        {"photometric-palette.tif", IREunsupported, "unsupported photometric interpretation (3)",
         false},
        {"photometric-cmyk.tif", IREunsupported, "unsupported photometric interpretation (5)",
         false},
        {"bits-12.tif", IREunsupported, "unsupported bits/sample (12)", false},
        {"float-64.tif", IREunsupported, "unsupported float size (64 bits)", false},
        {"signed-samples.tif", IREunsupported, "unsupported data format (2)", false},
        {"rgba-contiguous.tif", IREunsupported, "inconsistent samples/pixel (alpha?)", false},
        {"compression-unknown.tif", IREunsupported, "unsupported compression (12345)", false},
        {"tile-wider-than-image.tif", IREunsupported, "tiles wider than image", false},
        {"tile-taller-than-image.tif", IREunsupported, "tiles taller than image", false},
        {"side-over-limit.tif", IREunsupported, "picture of 1048577x20 pixels", false},
        {"huge-strip-tiny-file.tif", IREformat, "60000x60000 picture of 10800000000 bytes", false},
        {"jpeg-named-tif.tif", IREformat, "", false},
        {"strip-bytecounts-zero.tif", IREread, "TIFFFillStrip: Invalid strip byte count", true},
        {"strip-offset-past-end.tif", IREread, "TIFFFillStrip: Read error on strip 4", true},
        {"lzw-strips-cut.tif", IREread, "LZWDecode:", true},
        {"zip-strips-cut.tif", IREread, "ZIPDecode:", true},
        {"packbits-strips-cut.tif", IREread, "PackBitsDecode:", true},
        // Damage that libtiff only warns about fails the read all the same.
        {"packbits-overrun.tif", IREread, "PackBitsDecode: Warning, Discarding", true},
        {"jpeg-strips-cut.tif", IREread, "JPEGLib: Warning, Premature end of JPEG file", true},
        {"sgilog-strips-cut.tif", IREread, "LogLuvDecode32: Not enough data", true},
        {"logl-strips-cut.tif", IREread, "LogL16Decode: Not enough data", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Reader r(std::string(CORPUS_DIR) + "/" + c.file);
        ASSERT_TRUE(r);
        if (!c.atRead) {
            EXPECT_EQ(r->errCode, c.code) << r->errMsg;
            // A search pinned to position 0 is a test for a prefix, so the text after the reason
            // may vary with libtiff. An empty reason matches any message and leaves only the code
            // to be checked.
            EXPECT_EQ(std::string(r->errMsg).rfind(c.reason, 0), 0u) << r->errMsg;
            std::vector<uint8_t> px;
            // A reader that refused its file at opening must go on refusing: a request for a
            // single pixel may not succeed on a half-initialized state.
            EXPECT_NE(readRect(r.r.get(), r->cs, ImgRect{0, 1, 0, 1}, 1, &px), IREnone);
            continue;
        }
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        // Opening succeeds for these files, since their directories are sound and the damage lies
        // in the strips. The whole picture is requested so that the damaged strip is reached
        // wherever it is.
        std::vector<uint8_t> px;
        EXPECT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &px), c.code);
        EXPECT_EQ(std::string(r->errMsg).rfind(c.reason, 0), 0u) << r->errMsg;
        // The same error again, not stale pixels.
        EXPECT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &px), c.code);
    }
}

TEST_F(TiffRead, AlphaPlaneIsDroppedOnlyFromSeparatePlanes) {
    Dir d;
    // Strips of 5 rows in separate planes give several bands per plane, so the alpha plane's
    // strips have numbers of their own that the reader has to leave alone.
    d.spp = 4, d.planar = PLANARCONFIG_SEPARATE, d.rows = 5;
    d.samples = intPattern(d);
    Reader r(file("rgba-sep", d));
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    EXPECT_STREQ(r->encoding, "24-bit RGB");
    std::vector<uint8_t> px;
    ASSERT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &px), IREnone) << r->errMsg;
    // The source still has four samples per pixel; asking for three skips the alpha value of each
    // pixel.
    EXPECT_EQ(px, expected(d, 3, IDTubyte, ImgRect{0, d.w, 0, d.h}, 1));

    // Here alpha is interleaved with the colors, and the same picture is refused when it is
    // opened.
    d.planar = PLANARCONFIG_CONTIG;
    Reader c(file("rgba", d));
    EXPECT_EQ(c->errCode, IREunsupported);
    EXPECT_STREQ(c->errMsg, "inconsistent samples/pixel (alpha?)");
}

// ---------------------------------------------------------------- rectangles

TEST_F(TiffRead, RectanglesFromEveryLayout) {
    struct Layout {
        const char* name;
        int rows, tileW, tileH, planar, compression;
    };
    // The planar column uses the file's own values: 1 for contiguous samples and 2 for separate
    // planes. The layouts differ in how many bands a rectangle touches and in whether a band must
    // be decompressed to reach one of its rows.
    const Layout layouts[] = {
        {"one-strip", 0, 0, 0, 1, COMPRESSION_NONE},
        {"rows1", 1, 0, 0, 1, COMPRESSION_NONE},
        {"rows3-lzw", 3, 0, 0, 1, COMPRESSION_LZW},
        {"rows4-sep", 4, 0, 0, 2, COMPRESSION_NONE},
        {"rows7-sep-zip", 7, 0, 0, 2, COMPRESSION_ADOBE_DEFLATE},
        {"tiles", 0, 16, 16, 1, COMPRESSION_NONE},
        {"tiles-lzw", 0, 16, 16, 1, COMPRESSION_LZW},
        {"tiles-sep", 0, 16, 16, 2, COMPRESSION_NONE},
        {"tiles-sep-packbits", 0, 32, 16, 2, COMPRESSION_PACKBITS},
    };
    struct Type {
        int bits, format, photometric, spp;
        ImgDataType dtype;
    };
    const Type types[] = {{8, 1, PHOTOMETRIC_RGB, 3, IDTubyte},
                          {16, 1, PHOTOMETRIC_MINISBLACK, 1, IDTushort},
                          {32, 3, PHOTOMETRIC_RGB, 3, IDTfloat}};
    struct Request {
        ImgRect rect;
        int step;
    };
    // Rectangles inside the image, at its edges, and some whose step moves them.
    const Request requests[] = {{{0, 37, 0, 29}, 1},  {{0, 37, 7, 29}, 1},  {{0, 37, 3, 20}, 1},
                                {{5, 31, 3, 27}, 1},  {{0, 37, 0, 29}, 2},
                                {{5, 33, 3, 28}, 3},  {{17, 37, 15, 29}, 4}, {{36, 37, 28, 29}, 1},
                                {{30, 33, 20, 22}, 5}, {{0, 37, 0, 29}, 16}};
    for (const Layout& l : layouts)
        for (const Type& t : types) {
            SCOPED_TRACE(std::string(l.name) + " " + std::to_string(t.bits));
            Dir d;
            d.rows = l.rows, d.tileW = l.tileW, d.tileH = l.tileH, d.planar = l.planar;
            d.compression = l.compression;
            d.bits = t.bits, d.format = t.format, d.photometric = t.photometric, d.spp = t.spp;
            d.padding = 77;
            // The float samples include negative values and values far above 1, so any clamping or
            // conversion on the native path would break the exact comparison.
            d.samples = t.bits == 32 ? pattern((size_t)d.w * d.h * d.spp, -2, 1000) : intPattern(d);
            Reader r(file("layout", d));
            ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
            if (l.tileW) {
                // The first band is reported at the full tile size even where it exceeds what
                // remains of the image: a 32-pixel-wide tile is taken whole, not cut at column 37.
                EXPECT_EQ(r->firstBand.xright, l.tileW);
                EXPECT_EQ(r->firstBand.ybottom, l.tileH);
            } else {
                // libtiff cuts one uncompressed strip into strips of about 8 KB.
                EXPECT_EQ(r->firstBand.xright, 37);
                // The rows per strip come back as written if they were given. Otherwise the split
                // depends on the bytes in a row: float RGB has 37 * 3 * 4 = 444, so 8192 / 444 =
                // 18 rows, while 8-bit RGB has 111 and its 73 rows are limited to the 29 there
                // are.
                if (l.rows)
                    EXPECT_EQ(r->firstBand.ybottom, l.rows);
                else
                    EXPECT_EQ(r->firstBand.ybottom, std::min(29, std::max(1, 8192 / (37 * d.spp * d.bits / 8))));
            }
            for (const Request& q : requests) {
                SCOPED_TRACE(std::to_string(q.rect.xleft) + "," + std::to_string(q.rect.ytop) +
                             " step " + std::to_string(q.step));
                // The request is aligned to its step (PalignReadRect) before it is read.
                ImgReadBuf want{};
                want.rect = q.rect, want.subsample = q.step;
                PalignReadRect(&want);
                // Two rectangles are needed: want is the aligned request that the reader must
                // report, and taken is that rectangle cut at the image's edges, because expected
                // indexes the samples directly and would read past them.
                ImgRect taken = want.rect;
                taken.xright = std::min(taken.xright, d.w);
                taken.ybottom = std::min(taken.ybottom, d.h);
                std::vector<uint8_t> px;
                ImgReadBuf got{};
                ASSERT_EQ(readRect(r.r.get(), r->cs, q.rect, q.step, &px, &got), IREnone)
                    << r->errMsg;
                // A caller learns from the rectangle in the request which pixels it received, so
                // the reader has to write the aligned one back.
                EXPECT_EQ(std::memcmp(&got.rect, &want.rect, sizeof want.rect), 0);
                EXPECT_EQ(px, expected(d, t.spp, t.dtype, taken, q.step));
            }
            // A buffer of the reader's own when none is given.
            std::vector<uint8_t> px;
            // The rectangle begins inside the first band and away from the left edge, so the
            // reader's own buffer must hold just the requested part and not whole bands.
            ASSERT_EQ(readRect(r.r.get(), r->cs, ImgRect{3, 20, 2, 9}, 1, &px, nullptr, true),
                      IREnone);
            EXPECT_EQ(px, expected(d, t.spp, t.dtype, ImgRect{3, 20, 2, 9}, 1));
        }
}

TEST_F(TiffRead, RequestsOutsideTheImageOrUnconvertible) {
    Dir d;
    d.samples = intPattern(d);
    Reader r(file("rgb", d));
    // In order: one column too wide, a negative left edge, one row too tall, no columns at all,
    // and a bottom above the top. None is clipped to the image; each is an error.
    for (ImgRect q : {ImgRect{0, 38, 0, 29}, ImgRect{-1, 5, 0, 5}, ImgRect{0, 5, 0, 30},
                      ImgRect{5, 5, 0, 5}, ImgRect{0, 5, 7, 3}}) {
        std::vector<uint8_t> px;
        EXPECT_EQ(readRect(r.r.get(), r->cs, q, 1, &px), IREunknown);
        EXPECT_STREQ(r->errMsg, "bogus requested image rectangle");
    }
    // The call bypasses readRect, which divides by the step to size its buffer and could not take
    // a step of 0.
    ImgReadBuf rb{};
    rb.cs = r->cs, rb.rect = whole(r.r.get()), rb.subsample = 0;
    EXPECT_EQ(tiffKind.IRreadRec(r.r.get(), &rb), IREunknown);
    EXPECT_STREQ(r->errMsg, "TIFF reader routine failure");
    // An encoding the reader does not make: its own, in a buffer of its own.
    ImgReadBuf got{};
    std::vector<uint8_t> px;
    // The call succeeds although the file's bytes cannot be delivered as linear floats. A caller
    // therefore has to check the color space in the request after a read and must not assume that
    // it got what it asked for.
    ASSERT_EQ(readRect(r.r.get(), ICSlinear709, ImgRect{0, 10, 0, 4}, 1, &px, &got), IREnone);
    EXPECT_TRUE(PmatchColorSpace(&got.cs, &r->cs, PCMall));
    EXPECT_EQ(px, expected(d, 3, IDTubyte, ImgRect{0, 10, 0, 4}, 1));
}

// ---------------------------------------------------------------- layers

TEST_F(TiffRead, Layers) {
    Dir a, b;
    a.samples = intPattern(a);
    // The two layers differ in size, depth, channels and seed, so any field or buffer kept from
    // the previous layer would show in the checks below.
    b.w = 20, b.h = 10, b.bits = 16, b.photometric = PHOTOMETRIC_MINISBLACK, b.spp = 1;
    b.samples = intPattern(b, 2);
    const std::string p = path("layers.tif");
    ASSERT_TRUE(writeTiff(p, {a, b}));
    Reader r(p);
    ASSERT_EQ(r->errCode, IREnone);
    // The second argument is a layer number or a distance, and the last one says which: nonzero
    // moves relative to the current layer, zero counts from the start of the file.
    EXPECT_EQ(tiffKind.IRseekFrame(r.r.get(), 1, 1), IREnone);
    EXPECT_EQ(r->frame, 1);
    EXPECT_EQ(r->xres, 20);
    EXPECT_STREQ(r->encoding, "16-bit grayscale");
    std::vector<uint8_t> px;
    ASSERT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &px), IREnone);
    EXPECT_EQ(px, expected(b, 1, IDTushort, ImgRect{0, 20, 0, 10}, 1));
    // Past the last layer.
    EXPECT_EQ(tiffKind.IRseekFrame(r.r.get(), 1, 1), IREtruncated);
    EXPECT_STREQ(r->errMsg, "no more layers");
    // Stepping past the last layer is what reveals the count. It also leaves the reader on no
    // layer, frame -1, and reads fail until a seek succeeds.
    EXPECT_EQ(r->nframes, 2);
    EXPECT_EQ(r->frame, -1);
    EXPECT_NE(readRect(r.r.get(), r->cs, ImgRect{0, 1, 0, 1}, 1, &px), IREnone);
    // Back to the first.
    EXPECT_EQ(tiffKind.IRseekFrame(r.r.get(), 0, 0), IREnone);
    EXPECT_EQ(r->xres, 37);
    ASSERT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &px), IREnone);
    EXPECT_EQ(px, expected(a, 3, IDTubyte, ImgRect{0, 37, 0, 29}, 1));
    EXPECT_EQ(tiffKind.IRseekFrame(r.r.get(), 0, 1), IREnone); // the current layer
    EXPECT_EQ(tiffKind.IRseekFrame(r.r.get(), 5, 0), IREtruncated);
    EXPECT_EQ(r->nframes, 2); // only a move to the next layer tells the count

    // From layer 0 an absolute seek to layer 1 is also the move to the next layer, so its failure
    // tells that there is one.
    Reader one(file("one", a));
    EXPECT_EQ(tiffKind.IRseekFrame(one.r.get(), 1, 0), IREtruncated);
    EXPECT_EQ(one->nframes, 1);
}

TEST_F(TiffRead, OpeningFailuresKeepLibtiffsReason) {
    const std::string p = path("not.tif");
    FILE* fp = std::fopen(p.c_str(), "wb");
    // The text begins with the marker bytes of a JPEG. It holds no zero byte, so fputs writes all
    // of it.
    std::fputs("\xff\xd8\xff\xe0 not a TIFF file at all", fp);
    std::fclose(fp);
    Reader r(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errCode, IREformat);
    EXPECT_NE(std::strstr(r->errMsg, "Not a TIFF"), nullptr) << r->errMsg;
    // Without a path there is no reader at all, in contrast to an unusable file, which gives a
    // reader that carries an error.
    EXPECT_FALSE(tiffKind.IRopen(nullptr));
    // A long path is cut, never overflows.
    const std::string longPath = path(std::string(5000, 'x') + ".tif");
    Reader l(longPath);
    ASSERT_TRUE(l);
    EXPECT_NE(l->errCode, IREnone);
    // The stored name fills its array up to the terminator, so it was cut and is still a valid
    // string.
    EXPECT_EQ(std::strlen(l->file), sizeof l->file - 1);
}

// ---------------------------------------------------------------- LogLuv and LogL

struct LogCase {
    const char* name;
    int photometric, compression, spp;
};
const LogCase logCases[] = {{"luv32", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 3},
                            {"luv24", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 3},
                            {"logl", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, 1}};

Dir logDir(const LogCase& c) {
    Dir d;
    // Thirty rows in strips of 7 end with a strip of just 2 rows, and a change of data format has
    // to work across all five strips.
    d.w = 40, d.h = 30, d.rows = 7;
    d.photometric = c.photometric, d.compression = c.compression, d.spp = c.spp;
    d.bits = 32, d.format = SAMPLEFORMAT_IEEEFP;
    // The values stay positive and span more than four decades, as log encodings need.
    d.samples = pattern((size_t)d.w * d.h * d.spp, 0.001f, 30.f, 3);
    return d;
}

TEST_F(TiffRead, LogEncodingsReadAsLibtiffDecodesThem) {
    for (const LogCase& c : logCases) {
        SCOPED_TRACE(c.name);
        const std::string p = file(c.name, logDir(c));
        // The reference is libtiff's own decoding and not the original samples, because log
        // encoding rounds them. This allows an exact comparison with no tolerance.
        const std::vector<float> ref = libtiffDecode<float>(p, SGILOGDATAFMT_FLOAT, c.spp);
        std::vector<uint8_t> want(ref.size() * 4);
        std::memcpy(want.data(), ref.data(), want.size());
        Reader r(p);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        const ImgColorSpace native = r->cs;
        const ImgColorSpace display = PcopyColorSpace(c.spp == 1 ? ICSgray8 : ICSsRGB);
        // All results are kept apart, so that the second read in each format can be compared in
        // full with the reference or with the first.
        std::vector<uint8_t> floats, bytes, floats2, bytes2;
        // Floats, then display bytes, then floats again: the data format switches both ways, and
        // each time the whole directory reads right.
        ASSERT_EQ(readRect(r.r.get(), native, whole(r.r.get()), 1, &floats), IREnone);
        EXPECT_EQ(floats, want);
        ASSERT_EQ(readRect(r.r.get(), display, whole(r.r.get()), 1, &bytes), IREnone) << r->errMsg;
        ASSERT_EQ(readRect(r.r.get(), native, whole(r.r.get()), 1, &floats2), IREnone);
        EXPECT_EQ(floats2, want);
        ASSERT_EQ(readRect(r.r.get(), display, whole(r.r.get()), 1, &bytes2), IREnone);
        EXPECT_EQ(bytes2, bytes);
        // A fresh reader that starts with display bytes gives the same bytes.
        Reader fresh(p);
        // This shows that the tone-mapped bytes do not depend on a float read having come first.
        std::vector<uint8_t> bytes3;
        ASSERT_EQ(readRect(fresh.r.get(), display, whole(fresh.r.get()), 1, &bytes3), IREnone);
        EXPECT_EQ(bytes3, bytes);
    }
}

// ---------------------------------------------------------------- tone mapping

// What the reader must deliver for 8-bit display bytes: the tone mapper driven by hand over the
// pixels libtiff decodes (raw codes for LogLuv and LogL).
std::vector<uint8_t> toneMapByHand(const std::string& p, const Dir& d, const ImgColorSpace& nativeCS,
                                   const ImgColorSpace& out, bool human, double stonits) {
    // Follows the order the tone mapper needs: set the input space, convert to luminances, add
    // them to the histogram, compute the mapping, and then map the pixels. The mapping depends on
    // every pixel of the picture, so the whole picture goes in even when a test later compares a
    // part.
    const bool gray = out.format == IPFgray;
    int flags = TM_FLAG_QUIET | (human ? 0x5B : 0) | (gray ? TM_FLAG_MONO : 0);
    OwnedPtr<TmState, tmDestroy> tms(tmCreate(flags, out.prims, out.gamma));
    const bool log = d.photometric == PHOTOMETRIC_LOGLUV || d.photometric == PHOTOMETRIC_LOGL;
    // The file's primaries are passed for RGB and plain gray. LogLuv and LogL pass none, since
    // their codes do not refer to the file's primaries.
    EXPECT_EQ(tmSetSpace(tms.get(), log ? nullptr : nativeCS.prims, stonits, nullptr), TM_OK);
    const int n = d.w * d.h;
    std::vector<int16_t> lum(n);
    std::vector<uint8_t> bytes((size_t)n * (gray ? 1 : 3));
    std::vector<float> f;
    std::vector<uint16_t> s;
    std::vector<uint32_t> codes;
    std::vector<uint16_t> lcodes;
    // One of the four source vectors is filled here, and encode picks the converter by which one
    // is not empty. The log codes hold a complete pixel in one word, 16 bits for LogL and 32 bits
    // for both LogLuv forms, hence one value per pixel.
    if (d.photometric == PHOTOMETRIC_LOGL)
        lcodes = libtiffDecode<uint16_t>(p, SGILOGDATAFMT_16BIT, 1);
    else if (log)
        codes = libtiffDecode<uint32_t>(p, SGILOGDATAFMT_RAW, 1);
    else if (d.bits == 16)
        for (float v : d.samples)
            s.push_back((uint16_t)v);
    else
        f = d.samples;
    auto encode = [&](uint8_t* chroma) {
        const double g = nativeCS.gamma;
        if (!lcodes.empty()) return tmCvL16(tms.get(), lum.data(), lcodes.data(), n);
        // Both LogLuv encodings arrive in 32-bit words, so the vector alone does not tell them
        // apart; the compression decides how the bits are read.
        if (!codes.empty())
            return d.compression == COMPRESSION_SGILOG24
                       ? tmCvLuv24(tms.get(), lum.data(), chroma, codes.data(), n)
                       : tmCvLuv32(tms.get(), lum.data(), chroma, codes.data(), n);
        if (!s.empty())
            return gray ? tmCvGray16(tms.get(), lum.data(), s.data(), n, g)
                        : tmCvRGB48(tms.get(), lum.data(), chroma, s.data(), n, g);
        return gray ? tmCvGrays(tms.get(), lum.data(), f.data(), n)
                    : tmCvColors(tms.get(), lum.data(), chroma, f.data(), n);
    };
    // The histogram needs luminance alone, so the first pass converts without asking for chroma.
    EXPECT_EQ(encode(nullptr), TM_OK);
    EXPECT_EQ(tmAddHisto(tms.get(), lum.data(), n, 1), TM_OK);
    EXPECT_EQ(tmComputeMapping(tms.get(), out.gamma, 32, 100), TM_OK);
    // The chroma is written into the output buffer itself, and tmMapPixels then replaces it in
    // place with the final colors. Gray has no chroma and passes null.
    uint8_t* chroma = gray ? nullptr : bytes.data();
    EXPECT_EQ(encode(chroma), TM_OK);
    EXPECT_EQ(tmMapPixels(tms.get(), bytes.data(), lum.data(), chroma, n), TM_OK);
    return bytes;
}

TEST_F(TiffRead, ToneMappingOfEveryKind) {
    struct Case {
        const char* name;
        int photometric, compression, spp, bits, format;
        const char* software;
        int tile;
        double stonits = 0; // StoNits tag, when set
        int w = 45;         // the picture is w x 38 pixels, w x 420 when wider than 45
    };
    const Case cases[] = {
        {"float-rgb", PHOTOMETRIC_RGB, COMPRESSION_NONE, 3, 32, 3, nullptr, 0},
        {"float-rgb-stonits", PHOTOMETRIC_RGB, COMPRESSION_NONE, 3, 32, 3, nullptr, 0, 7.5},
        // A factor that no tone mapping can scale by: 100 instead.
        {"float-rgb-huge-stonits", PHOTOMETRIC_RGB, COMPRESSION_NONE, 3, 32, 3, nullptr, 0, 1e30},
        {"float-rgb-tiles", PHOTOMETRIC_RGB, COMPRESSION_LZW, 3, 32, 3, nullptr, 16},
        {"float-gray", PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 32, 3, nullptr, 0},
        // More pixels than the tone converter takes at a time.
        {"float-gray-large", PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 1, 32, 3, nullptr, 0, 0, 640},
        {"float-rgb-large", PHOTOMETRIC_RGB, COMPRESSION_LZW, 3, 32, 3, nullptr, 0, 0, 640},
        {"rgb48", PHOTOMETRIC_RGB, COMPRESSION_NONE, 3, 16, 1, nullptr, 0},
        {"rgb48-linear", PHOTOMETRIC_RGB, COMPRESSION_LZW, 3, 16, 1, "dcraw", 16},
        {"gray16", PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 16, 1, "dcraw", 0},
        {"luv32", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 3, 32, 3, nullptr, 0, 0.3},
        {"luv24", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 3, 32, 3, nullptr, 0},
        {"logl", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, 1, 32, 3, nullptr, 0},
    };
    // Display primaries other than the file's, so that the color transform is exercised.
    ImgColorSpace rgbOut = PcopyColorSpace(ICSadobeRGB);
    rgbOut.gamma = 1.8f;
    // Gray for a display of another white: only luminance-only tone mapping makes it.
    ImgColorSpace grayOut = PcopyColorSpace(ICSgray8);
    grayOut.prims[0][0] = 0.3127f, grayOut.prims[0][1] = 0.3290f;
    for (const Case& c : cases)
        for (bool human : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (human ? " human" : ""));
            Dir d;
            // The large cases have 640 * 420 = 268800 pixels against 45 * 38 = 1710 for the small
            // ones. Strips of 5 rows make the picture arrive in many pieces, so the histogram must
            // be gathered over all of them.
            d.w = c.w, d.h = c.w > 45 ? 420 : 38, d.rows = 5;
            d.tileW = d.tileH = c.tile;
            d.padding = 1e4f; // beyond the image: must not reach the histogram
            d.photometric = c.photometric, d.compression = c.compression, d.spp = c.spp;
            d.bits = c.bits, d.format = c.format, d.software = c.software;
            d.stonits = c.stonits;
            if (c.bits == 16) {
                d.samples = intPattern(d, 4);
                // The largest ushort replaces 1e4, which would be an ordinary value in 16-bit
                // data. As the brightest possible sample, it would visibly change the histogram if
                // padding were counted.
                if (c.tile) d.padding = 65535;
            } else {
                // Five decades, so that histogram adjustment (not the linear fallback) runs.
                d.samples = pattern((size_t)d.w * d.h * d.spp, -2, 3, 4);
                for (float& v : d.samples)
                    v = std::pow(10.f, v);
            }
            // These differ from both the defaults and the output primaries, so a reader that
            // ignored the tags would give other colors.
            if (c.photometric == PHOTOMETRIC_RGB) d.prims = {0.7f, 0.3f, 0.2f, 0.75f, 0.14f, 0.05f};
            const std::string p = file(c.name, d);
            Reader r(p);
            ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
            // Set before the read, because the choice takes part in computing the mapping. Each
            // case runs with a new reader, so no mapping from the other setting can linger.
            tiffKind.IRsetToneMap(r.r.get(), 0, 0, human ? 1 : 0);
            const ImgColorSpace& out = c.spp == 1 ? grayOut : rgbOut;
            std::vector<uint8_t> got, part;
            ASSERT_EQ(readRect(r.r.get(), out, whole(r.r.get()), 1, &got), IREnone) << r->errMsg;
            // Mirrors the rule for the StoNits tag: 7.5 and 0.3 are used as they are, while a
            // missing tag and the 1e30 case both count as 100.
            const double stonits = c.stonits > 0 && c.stonits < 1e10 ? c.stonits : 100;
            const std::vector<uint8_t> want = toneMapByHand(p, d, r->cs, out, human, stonits);
            EXPECT_EQ(got, want);
            // A rectangle at a step maps the same way.
            ASSERT_EQ(readRect(r.r.get(), out, ImgRect{6, 44, 3, 37}, 2, &part), IREnone);
            const int nc = c.spp == 1 ? 1 : 3;
            std::vector<uint8_t> sub;
            // The rectangle with rows 3 to 37 is aligned to rows 2 to 36 at step 2; columns 6 to
            // 44 are even already. The expected bytes are picked from the fully mapped picture, so
            // the mapping must come from the whole image and not from the requested part.
            for (int y = 2; y < 36; y += 2)
                for (int x = 6; x < 44; x += 2)
                    sub.insert(sub.end(), &want[((size_t)y * d.w + x) * nc],
                               &want[((size_t)y * d.w + x) * nc] + nc);
            EXPECT_EQ(part, sub);
        }
}

TEST_F(TiffRead, ToneMappingDeclinesWhatItCannotMake) {
    Dir d;
    d.bits = 32, d.format = 3;
    d.samples = pattern((size_t)d.w * d.h * 3, 0.1f, 5);
    Reader r(file("float", d));
    // 8-bit gray from RGB, a log-encoded byte encoding, and 8-bit data: the native floats.
    ImgColorSpace logBytes = PcopyColorSpace(ICSsRGB);
    logBytes.logorig = 0.01f;
    // The cast gives both pointers the same type, which the list needs because logBytes is not
    // const.
    for (const ImgColorSpace* cs : {&ICSgray8, static_cast<const ImgColorSpace*>(&logBytes)}) {
        ImgReadBuf got{};
        std::vector<uint8_t> px;
        ASSERT_EQ(readRect(r.r.get(), *cs, ImgRect{0, 4, 0, 4}, 1, &px, &got), IREnone);
        EXPECT_TRUE(PmatchColorSpace(&got.cs, &r->cs, PCMall));
        EXPECT_EQ(px, expected(d, 3, IDTfloat, ImgRect{0, 4, 0, 4}, 1));
    }
    // A black picture has nothing to adjust the display to.
    Dir black = d;
    // With no luminance above zero the histogram has nothing in it. The read must fail with a
    // message instead of delivering bytes from an undefined mapping.
    std::fill(black.samples.begin(), black.samples.end(), 0.f);
    Reader b(file("black", black));
    std::vector<uint8_t> px;
    EXPECT_EQ(readRect(b.r.get(), ICSsRGB, whole(b.r.get()), 1, &px), IREformat);
    EXPECT_STREQ(b->errMsg, "Cannot tone-map black image");
    // A damaged strip fails the tone-mapped read with libtiff's reason.
    Reader damaged(std::string(CORPUS_DIR) + "/sgilog-strips-cut.tif");
    // The file opens without error, so the failure comes from decoding during the tone-mapped
    // read, and the decoder's message has to survive on its way through that path.
    ASSERT_EQ(damaged->errCode, IREnone);
    EXPECT_EQ(readRect(damaged.r.get(), ICSsRGB, whole(damaged.r.get()), 1, &px), IREread);
    EXPECT_NE(std::strstr(damaged->errMsg, "Not enough data"), nullptr) << damaged->errMsg;
}

// ---------------------------------------------------------------- our own files

TEST_F(TiffRead, EveryEncodingOfOurWriterReadsBack) {
    struct Case {
        const char* name;
        const ImgColorSpace* cs;
        int quality;
        double tolerance; // of the LogLuv and LogL steps: relative to the pixel's largest sample
    };
    ImgColorSpace rgb16 = PcopyColorSpace(ICSsRGB);
    // There is no ready-made space for linear 16-bit RGB, so it is made from sRGB. The gray
    // variant below does the reverse and gives 16-bit gray a gamma, which shows that both values
    // return with either format.
    rgb16.dtype = IDTushort;
    rgb16.gamma = 1.f;
    ImgColorSpace gray16g = PcopyColorSpace(ICSgray16);
    gray16g.gamma = 2.2f;
    // The quality decides what the writer may lose. Linear RGB floats at 100 come back bit for
    // bit, at 90 they go through the finer LogLuv and at 40 through the coarser one. A tolerance
    // of 0 asks for identical pixels and the same color space.
    const Case cases[] = {
        {"srgb", &ICSsRGB, 100, 0},          {"srgb-lzw", &ICSsRGB, 90, 0},
        {"gray8", &ICSgray8, 100, 0},        {"gray8-lzw", &ICSgray8, 90, 0},
        {"rgb16", &rgb16, 90, 0},            {"gray16", &ICSgray16, 90, 0},
        {"gray16-gamma", &gray16g, 90, 0},   {"float", &ICSlinear709, 100, 0},
        {"floatgray", &ICSgrayFloat, 100, 0}, {"xyz-luv", &ICSxyz, 90, 0.02},
        {"xyz-luv24", &ICSxyz, 40, 0.06},    {"logl", &ICSgrayFloat, 90, 0.003},
        {"rgb-luv", &ICSlinearAdobe, 90, 0.02}, {"rgb-luv24", &ICSlinear709, 40, 0.06},
    };
    const int W = 53, H = 21;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int nc = PnComponents(c.cs);
        const size_t n = (size_t)W * H * nc;
        std::vector<uint8_t> pixels(n * PsampleSize(c.cs));
        std::vector<float> values = pattern(n, 0.05f, 8.f, 5);
        if (c.cs->format == IPFxyz) {
            // XYZ of positive RGB, so that every color lies inside the encoding's range.
            float m[3][3];
            ASSERT_TRUE(rgbToXyzMatrix(m, ICSlinear709.prims));
            for (size_t i = 0; i < n; i += 3) {
                // The input is copied first, because the result is written over the same three
                // values.
                const float in[3] = {values[i], values[i + 1], values[i + 2]};
                colorTransform(&values[i], m, in);
            }
        }
        // The factors keep integer samples in range: the values stay below 8, so 8 * 8000 = 64000
        // fits a ushort and 8 * 31 = 248 fits a byte. No conversion wraps, and exact comparison
        // makes sense.
        for (size_t i = 0; i < n; i++) {
            if (c.cs->dtype == IDTfloat)
                std::memcpy(&pixels[4 * i], &values[i], 4);
            else if (c.cs->dtype == IDTushort) {
                const uint16_t s = (uint16_t)(values[i] * 8000);
                std::memcpy(&pixels[2 * i], &s, 2);
            } else
                pixels[i] = (uint8_t)(values[i] * 31);
        }
        ImgWriteBuf wb{};
        wb.xres = W, wb.yres = H, wb.rowsize = (int32_t)(W * PpixelSize(c.cs));
        wb.pixAspect = 1, wb.csp = c.cs, wb.info = defImgInfo, wb.img = pixels.data();
        // The flag marks the quality as given; the flags tell which fields of the info hold a
        // value.
        wb.info.flags |= IIFquality;
        wb.info.quality = c.quality;
        const std::string p = path(std::string(c.name) + ".tif");
        ASSERT_GT(TWwrite(p.c_str(), &wb), 0);
        Reader r(p);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        EXPECT_EQ(r->cs.dtype, c.cs->dtype);
        EXPECT_FLOAT_EQ(r->cs.gamma, c.cs->gamma);
        std::vector<uint8_t> px;
        ASSERT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &px), IREnone) << r->errMsg;
        // The exact encodings end here. What follows handles the log encodings, whose samples are
        // read as floats.
        if (c.tolerance == 0) {
            EXPECT_TRUE(PmatchColorSpace(&r->cs, c.cs, PCMall));
            EXPECT_EQ(px, pixels);
            continue;
        }
        // LogLuv holds XYZ: RGB goes through the writer's matrix.
        std::vector<float> want = values;
        // The reader reports XYZ for a file that was written from RGB, so the original values are
        // converted before they are compared. Gray and XYZ input needs no such step.
        if (c.cs->format == IPFrgb) {
            EXPECT_EQ(r->cs.format, IPFxyz);
            float m[3][3];
            ASSERT_TRUE(rgbToXyzWBMatrix(m, c.cs->prims));
            for (size_t i = 0; i < n; i += 3) {
                float in[3] = {values[i], values[i + 1], values[i + 2]};
                colorTransform(&want[i], m, in);
            }
        }
        ASSERT_EQ(px.size(), want.size() * 4);
        // The encodings' steps are relative to the pixel (luminance in log steps, chromaticity
        // in steps of u' and v'), so each sample's error is measured against its pixel's largest.
        double worst = 0;
        for (size_t i = 0; i < want.size(); i++) {
            // Integer division finds the first sample of the pixel: for i = 7 with three
            // components it is 7 / 3 * 3 = 6. The largest of samples 6 to 8 then scales the error
            // of each of them.
            const size_t p0 = i / nc * nc;
            double big = 0;
            for (int k = 0; k < nc; k++)
                big = std::max(big, (double)std::fabs(want[p0 + k]));
            float v;
            std::memcpy(&v, &px[4 * i], 4);
            worst = std::max(worst, std::fabs((double)v - want[i]) / big);
        }
        EXPECT_LT(worst, c.tolerance);
    }
}

// ---------------------------------------------------------------- metadata and thumbnails

TEST_F(TiffRead, MetadataOfOurWriterReadsBack) {
    std::vector<uint8_t> pixels(16 * 8 * 3, 90);
    ImgWriteBuf wb{};
    wb.xres = 16, wb.yres = 8, wb.rowsize = 48, wb.pixAspect = 1, wb.csp = &ICSsRGB;
    wb.img = pixels.data();
    wb.info = defImgInfo;
    ImgInfo& in = wb.info;
    // A flag is set for each group of fields filled below. Make, model and version share
    // IIFsource, and the comments get their flag further down.
    in.flags |= IIFstonits | IIForientation | IIFsource | IIFowner | IIFhdensity | IIFcapdate;
    in.stonits = 42.5f;
    in.orientation = 6;
    Pstrlcpy(in.make, "Maker", sizeof in.make);
    Pstrlcpy(in.model, "Model 7", sizeof in.model);
    Pstrlcpy(in.version, "v2.1", sizeof in.version);
    Pstrlcpy(in.owner, "Someone", sizeof in.owner);
    Pstrlcpy(in.capdate, "2024:05:06 07:08:09", sizeof in.capdate);
    in.hdensity = 300;
    // The parameter is stored as a line of text, which is why it is read back as the name, an
    // equals sign, the value and a newline.
    PsetInfoParam(&in, "a", "1");
    Pstrlcpy(in.comments, "hello\n", sizeof in.comments);
    in.flags |= IIFcomments;
    const std::string p = path("meta.tif");
    ASSERT_GT(TWwrite(p.c_str(), &wb), 0);
    Reader r(p);
    ImgInfo info;
    ASSERT_EQ(tiffKind.IRgetInfo(r.r.get(), &info), IREnone) << r->errMsg;
    EXPECT_TRUE(info.flags & IIFstonits);
    EXPECT_FLOAT_EQ(info.stonits, 42.5f);
    EXPECT_TRUE(info.flags & IIForientation);
    EXPECT_EQ(info.orientation, 6);
    EXPECT_STREQ(info.make, "Maker");
    EXPECT_STREQ(info.model, "Model 7");
    EXPECT_STREQ(info.owner, "Someone");
    EXPECT_STREQ(info.capdate, "2024:05:06 07:08:09");
    EXPECT_FLOAT_EQ(info.hdensity, 300);
    EXPECT_STREQ(info.params, "a=1\n");
    EXPECT_STREQ(info.comments, "hello\n");

    // A file with nothing but the image: no error, next to nothing known.
    Dir d;
    d.samples = intPattern(d);
    Reader plain(file("plain", d));
    // The structure still holds everything from the first file. The flags checked below must
    // therefore be cleared by the call and not merely left unset.
    ASSERT_EQ(tiffKind.IRgetInfo(plain.r.get(), &info), IREnone) << plain->errMsg;
    EXPECT_FALSE(info.flags & (IIFstonits | IIForientation | IIFparams));
    // The caller names the color space it wants in an otherwise empty image; the reader supplies
    // the size and the pixels.
    ImgStruct thumb{};
    thumb.csp = &ICSsRGB;
    EXPECT_EQ(tiffKind.IRgetThumbnail(plain.r.get(), &thumb), IREunsupported);
    EXPECT_STREQ(plain->errMsg, "no thumbnail");
}

// Exif and GPS links and values that point nowhere: the metadata call succeeds with what is
// sound, and the picture reads.
TEST_F(TiffRead, HostileExifLinksLeaveWhatIsSound) {
    for (const char* f : {"exif-past-end.tif", "exif-at-end.tif", "exif-odd-offset.tif",
                          "exif-loop-to-ifd0.tif", "exif-self-loop.tif", "exif-in-pixels.tif",
                          "exif-entry-count-huge.tif", "exif-values-past-end.tif"}) {
        SCOPED_TRACE(f);
        Reader r(std::string(EXIF_CORPUS_DIR) + "/" + f);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        ImgInfo info;
        EXPECT_EQ(tiffKind.IRgetInfo(r.r.get(), &info), IREnone) << r->errMsg;
        // No date, position or speed can come from them (a value at offset 0 reads the header).
        EXPECT_FALSE(info.flags & (IIFasa | IIFcapdate | IIFlatlong | IIFgmtdate));
        if (std::string(f) == "exif-values-past-end.tif") {
            // The one sound value: FocalLengthIn35mmFilm 35 inline, 2 atan(17.5 / 35) degrees.
            EXPECT_TRUE(info.flags & IIFhvangle);
            EXPECT_NEAR(info.hvangle, 53.130102, 1e-4);
        }
        // The pixels are compared in full, because following a bad link moves around in the file
        // and must not disturb the later reading of the strips. The pattern repeats every 251
        // bytes, so shifted data would not match.
        std::vector<uint8_t> px;
        ASSERT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &px), IREnone) << r->errMsg;
        ASSERT_EQ(px.size(), 24u * 20 * 3);
        for (size_t i = 0; i < px.size(); i++)
            ASSERT_EQ(px[i], (uint8_t)(i * 7 % 251)) << i;
    }
}

// A JPEG of w x h pixels of one color, written with libjpeg.
std::vector<uint8_t> solidJpeg(int w, int h, const uint8_t rgb[3]) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard handler ends the process on an error, so there is no failure path in this
    // function.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null pointer makes libjpeg allocate the memory itself and enlarge it as needed.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w, c.image_height = h, c.input_components = 3, c.in_color_space = JCS_RGB;
    // The defaults depend on the input color space, so it has to be set before this call, and the
    // quality after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row((size_t)w * 3);
    for (int x = 0; x < w; x++)
        std::memcpy(&row[3 * x], rgb, 3);
    JSAMPROW rows[1] = {row.data()};
    while (c.next_scanline < c.image_height)
        jpeg_write_scanlines(&c, rows, 1);
    // Finishing flushes the last bytes and sets out and size to their final values, so the copy
    // must come after it.
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&c);
    // Destroying the compressor does not release the memory destination's buffer, which belongs to
    // the caller and came from malloc.
    std::free(out);
    return bytes;
}

TEST_F(TiffRead, ThumbnailOfTheSecondDirectory) {
    Dir d;
    d.samples = intPattern(d);
    const std::string p = file("thumb", d);
    // Append a JPEG and a directory that points at it (Compression 6, JPEGInterchangeFormat and
    // its length), and chain it behind the first.
    const uint8_t color[3] = {200, 40, 30};
    const std::vector<uint8_t> jpeg = solidJpeg(24, 16, color);
    FILE* fp = std::fopen(p.c_str(), "r+b");
    ASSERT_TRUE(fp);
    std::fseek(fp, 0, SEEK_END);
    long at = std::ftell(fp);
    // TIFF wants offsets on even bytes, so a zero byte is added where the file has an odd length.
    // The same is done before the directory.
    if (at % 2) std::fputc(0, fp), at++;
    std::fwrite(jpeg.data(), 1, jpeg.size(), fp);
    long ifd = std::ftell(fp);
    if (ifd % 2) std::fputc(0, fp), ifd++;
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, fp); };
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, fp); };
    // A count of three, then three entries in ascending tag order. Each entry is tag, type, count
    // and value, 12 bytes in all; type 3 is SHORT and type 4 is LONG.
    u16(3);
    u16(259), u16(3), u32(1), u32(6);
    u16(513), u16(4), u32(1), u32((uint32_t)at);
    u16(514), u16(4), u32(1), u32((uint32_t)jpeg.size());
    // A next offset of zero ends the chain after this directory.
    u32(0);
    // The first directory's link to the next.
    uint32_t ifd0;
    uint16_t n;
    // Seeking also lets the stream change from writing to reading, and the seek before the last
    // write changes it back.
    std::fseek(fp, 4, SEEK_SET);
    ASSERT_EQ(std::fread(&ifd0, 4, 1, fp), 1u);
    std::fseek(fp, ifd0, SEEK_SET);
    ASSERT_EQ(std::fread(&n, 2, 1, fp), 1u);
    // The link follows the count and the entries: a directory with 10 entries has it 2 + 120 bytes
    // after its start. It held zero, as the file had one directory.
    std::fseek(fp, ifd0 + 2 + 12 * n, SEEK_SET);
    u32((uint32_t)ifd);
    std::fclose(fp);

    Reader r(p);
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    ImgStruct thumb{};
    thumb.csp = &ICSsRGB;
    ASSERT_EQ(tiffKind.IRgetThumbnail(r.r.get(), &thumb), IREnone) << r->errMsg;
    EXPECT_EQ(thumb.xres, 24);
    EXPECT_EQ(thumb.yres, 16);
    const uint8_t* px = PpixelAddr(&thumb, 11, 7);
    // JPEG is lossy even for a single color, because of the color conversion and rounding, so a
    // small difference is allowed.
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(px[c], color[c], 4);
    // The thumbnail's pixels belong to the caller, who has to free them.
    PfreeImage(&thumb);
    // The pixels of the image are still there.
    std::vector<uint8_t> got;
    // The thumbnail comes from another directory, so this read checks that the reader still
    // delivers the first one, with its size and layout unchanged.
    ASSERT_EQ(readRect(r.r.get(), r->cs, whole(r.r.get()), 1, &got), IREnone);
    EXPECT_EQ(got, expected(d, 3, IDTubyte, ImgRect{0, d.w, 0, d.h}, 1));
}

} // namespace
