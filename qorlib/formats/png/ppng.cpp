// PNG files: the reader (prefix NR) and the writer (prefix NW), over libspng.
#include "ppng.h"

#include "pexif.h"
#include "picolor.h"
#include "ptiffdir.h"
#include "scoped.h"

#include <spng.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <sys/stat.h>

namespace {

// ---------------------------------------------------------------- reader

// Ancillary chunks (text, profiles, Exif) are held in memory whole: no single one may be larger
// than this, nor all of them together larger than the cache limit.
constexpr size_t CHUNK_LIMIT = 1 << 24;
constexpr size_t CHUNK_CACHE_LIMIT = 1 << 26;
constexpr int64_t INTERLACED_LIMIT = (int64_t)1 << 30;

using SpngPtr = OwnedPtr<spng_ctx, spng_ctx_free>;

// The reader record. The ImgReader head comes first (as a base), so the registry can treat it
// as an ImgReader; NRclose frees the decoder, the buffers, the stream and the record.
struct PngReader : ImgReader {
    PngReader() : ImgReader{} {}
    ~PngReader() {
        ctx.reset();
        if (fp) std::fclose(fp);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    FILE* fp = nullptr;
    SpngPtr ctx;
    spng_ihdr ihdr{};
    int fmt = SPNG_FMT_PNG; // what the decoder delivers
    int flags = 0;          // decoder flags (transparency)
    int channels = 0;       // of the delivered pixels
    int64_t rowBytes = 0;   // of one delivered row
    int32_t nextRow = -1;   // the next row the decoder delivers; -1 before decoding starts
    bool interlaced = false;
    MallocPtr<uint8_t> row;   // one row, for reads that do not take every pixel of it
    MallocPtr<uint8_t> image; // the whole picture, for interlaced files
    bool imageDone = false;
    // What the file's pixels are without their alpha: RGB, and for gray files with alpha (or a
    // transparent gray) also gray. Requests without alpha get these.
    ImgColorSpace rgbCs{};
    ImgColorSpace grayCs{};
    bool grayAlpha = false;
};

PngReader* png(ImgReader* r) {
    return static_cast<PngReader*>(r);
}

int spngError(PngReader* pr, int rc) {
    int code = IREformat;
    if (rc == SPNG_IO_EOF)
        code = IREtruncated;
    else if (rc == SPNG_IO_ERROR)
        code = IREread;
    else if (rc == SPNG_EMEM)
        code = IREmemory;
    else if (rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT || rc == SPNG_ECHUNK_LIMITS)
        code = IREunsupported;
    return PsetReaderError(pr, code, spng_strerror(rc));
}

// A fresh decoder at the start of the file, its header read.
int newDecoder(PngReader* pr) {
    pr->ctx.reset();
    pr->nextRow = -1;
    if (fseeko(pr->fp, 0, SEEK_SET) != 0) return PsetReaderError(pr, IREread, "seek error");
    pr->ctx.reset(spng_ctx_new(0));
    spng_ctx* ctx = pr->ctx.get();
    if (!ctx) return PsetReaderError(pr, IREmemory, "cannot create PNG decoder");
    // A damaged chunk fails the file, whichever chunk it is.
    int rc = spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    if (!rc) rc = spng_set_chunk_limits(ctx, CHUNK_LIMIT, CHUNK_CACHE_LIMIT);
    if (!rc) rc = spng_set_image_limits(ctx, MAX_PICTURE_SIDE, MAX_PICTURE_SIDE);
    if (!rc) rc = spng_set_png_file(ctx, pr->fp);
    if (!rc) rc = spng_get_ihdr(ctx, &pr->ihdr);
    // Asking for any chunk reads all of them up to the pixels: damage there shows now, and not
    // as a broken decoder state later.
    spng_trns trns{};
    if (!rc) rc = spng_get_trns(ctx, &trns);
    if (rc == SPNG_ECHUNKAVAIL) rc = 0;
    if (rc) return spngError(pr, rc);
    return IREnone;
}

bool containsSRGB(const char* s, size_t n) {
    for (size_t i = 0; i + 4 <= n; i++)
        if (strncasecmp(s + i, "srgb", 4) == 0) return true;
    // The description tag of version 4 profiles is UTF-16.
    for (size_t i = 0; i + 7 <= n; i++)
        if (s[i] == 's' && s[i + 1] == 0 && s[i + 2] == 'R' && s[i + 3] == 0 && s[i + 4] == 'G' &&
            s[i + 5] == 0 && s[i + 6] == 'B')
            return true;
    return false;
}

// A descriptor of the file's curve, primaries and sample type for the given pixel format.
ImgColorSpace pngSpace(const PngReader* pr, ImgPixelFormat format, float gamma,
                       const float prims[4][2]) {
    ImgColorSpace cs = PcopyColorSpace(format == IPFgray ? ICSgray8 : ICSsRGB);
    std::memset(cs.prims, 0, sizeof cs.prims);
    if (format == IPFgray) {
        cs.prims[0][0] = prims[3][0];
        cs.prims[0][1] = prims[3][1];
    } else {
        std::memcpy(cs.prims, prims, sizeof cs.prims);
    }
    cs.dtype = pr->ihdr.bit_depth == 16 ? IDTushort : IDTubyte;
    cs.format = format;
    cs.gamma = gamma;
    return cs;
}

// The color space that the chunks before the pixels give: sRGB or an sRGB ICC profile first,
// then gAMA and cHRM; sRGB where they say nothing.
void readColorSpace(PngReader* pr) {
    spng_ctx* ctx = pr->ctx.get();
    float gamma = 2.2f;
    float prims[4][2];
    std::memcpy(prims, ICSsRGB.prims, sizeof prims);
    uint8_t intent = 0;
    spng_iccp iccp{};
    bool srgb = spng_get_srgb(ctx, &intent) == 0;
    if (!srgb && spng_get_iccp(ctx, &iccp) == 0) {
        srgb =
            containsSRGB(iccp.profile_name, strnlen(iccp.profile_name, sizeof iccp.profile_name)) ||
            (iccp.profile && containsSRGB(iccp.profile, iccp.profile_len));
        if (!srgb)
            PERROR(ERtrace, PformatMsg("ICC profile '%.79s' of '%s' is not sRGB: ignored",
                                       iccp.profile_name, pr->file));
    }
    if (!srgb) {
        double g = 0;
        if (spng_get_gama(ctx, &g) == 0 && g > 0.01 && g <= 10) gamma = (float)(1.0 / g);
        spng_chrm c{};
        if (spng_get_chrm(ctx, &c) == 0) {
            const double v[8] = {c.red_x,  c.red_y,  c.green_x,       c.green_y,
                                 c.blue_x, c.blue_y, c.white_point_x, c.white_point_y};
            bool usable = c.white_point_y > 0;
            for (double x : v)
                usable = usable && std::isfinite(x) && x >= 0 && x <= 1;
            // Gray files take only the white.
            const int first = pr->channels == 1 ? 3 : 0;
            for (int i = first; usable && i < 4; i++) {
                prims[i][0] = (float)v[2 * i];
                prims[i][1] = (float)v[2 * i + 1];
            }
        }
    }
    const ImgPixelFormat format = pr->channels == 1   ? IPFgray
                                  : pr->channels == 4 ? IPFrgba
                                                      : IPFrgb;
    pr->cs = pngSpace(pr, format, gamma, prims);
    pr->rgbCs = pngSpace(pr, IPFrgb, gamma, prims);
    pr->grayCs = pngSpace(pr, IPFgray, gamma, prims);
}

// What the decoder delivers for the file's color type and depth.
void chooseFormat(PngReader* pr) {
    const spng_ihdr& h = pr->ihdr;
    spng_trns trns{};
    const bool hasTrns = spng_get_trns(pr->ctx.get(), &trns) == 0;
    const bool deep = h.bit_depth == 16;
    pr->flags = hasTrns ? SPNG_DECODE_TRNS : 0;
    switch (h.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
        if (hasTrns) {
            pr->fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, pr->channels = 4;
            pr->encoding = deep ? "16-bit gray with transparency" : "gray with transparency";
        } else {
            pr->fmt = deep ? SPNG_FMT_PNG : SPNG_FMT_G8, pr->channels = 1;
            pr->encoding = deep ? "16-bit gray" : h.bit_depth == 8 ? "8-bit gray" : "low-bit gray";
        }
        break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        pr->fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, pr->channels = 4;
        pr->encoding = deep ? "16-bit gray+alpha" : "8-bit gray+alpha";
        break;
    case SPNG_COLOR_TYPE_INDEXED:
        pr->fmt = hasTrns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8, pr->channels = hasTrns ? 4 : 3;
        pr->encoding = "palette color";
        break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
        if (hasTrns)
            pr->fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, pr->channels = 4;
        else
            pr->fmt = deep ? SPNG_FMT_PNG : SPNG_FMT_RGB8, pr->channels = 3;
        pr->encoding = deep ? "48-bit RGB" : "24-bit RGB";
        break;
    default:
        pr->fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, pr->channels = 4;
        pr->encoding = deep ? "64-bit RGBA" : "32-bit RGBA";
        break;
    }
    pr->grayAlpha = pr->channels == 4 && (h.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                          h.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA);
    // Palette indices and low-bit gray become bytes; 16-bit samples stay 16 bits.
    if (h.color_type == SPNG_COLOR_TYPE_INDEXED) pr->ihdr.bit_depth = 8;
    if (h.bit_depth < 8) pr->ihdr.bit_depth = 8;
}

// Start decoding the pixels from the first row.
int startDecoding(PngReader* pr) {
    if (pr->nextRow != -1) {
        const uint8_t depth = pr->ihdr.bit_depth;
        if (newDecoder(pr) != IREnone) return pr->errCode;
        pr->ihdr.bit_depth = depth; // as chooseFormat left it
    }
    const int rc =
        spng_decode_image(pr->ctx.get(), nullptr, 0, pr->fmt, pr->flags | SPNG_DECODE_PROGRESSIVE);
    if (rc) return spngError(pr, rc);
    pr->nextRow = 0;
    return IREnone;
}

int finishDecoding(PngReader* pr) {
    const int rc = spng_decode_chunks(pr->ctx.get());
    if (rc) {
        pr->nextRow = pr->yres;
        return spngError(pr, rc);
    }
    return IREnone;
}

// Decode the next row into out; a decoder at its end delivers nothing more.
int decodeRow(PngReader* pr, uint8_t* out) {
    if (pr->nextRow < 0 || pr->nextRow >= pr->yres)
        return PsetReaderError(pr, IREunknown, "attempt to read past end of image");
    const int rc = spng_decode_row(pr->ctx.get(), out, (size_t)pr->rowBytes);
    if (rc != 0 && rc != SPNG_EOI) {
        pr->nextRow = pr->yres; // the decoder cannot go on: a new read starts again
        return spngError(pr, rc);
    }
    pr->nextRow++;
    // After the last row the rest of the file is read: the CRC of the last IDAT chunk and the
    // chunks behind it are checked only then.
    if (pr->nextRow == pr->yres) return finishDecoding(pr);
    return IREnone;
}

// Decode an interlaced picture whole (its passes spread every row over the file).
int decodeImage(PngReader* pr) {
    if (pr->imageDone) return IREnone;
    const int64_t size = PcheckedSize(pr->yres, 1, pr->rowBytes);
    // Interlaced files are rare and small; a picture buffer of more than the rendering's budget
    // (asked for without changing it), and at least 1 GiB, is refused rather than risked.
    const int64_t budget = PsetRenderBudget(0);
    if (size <= 0 || size > (budget > INTERLACED_LIMIT ? budget : INTERLACED_LIMIT))
        return PsetReaderError(pr, IREmemory, "interlaced picture too large for memory");
    pr->image = PallocArray<uint8_t>(size);
    if (!pr->image) return PsetReaderError(pr, IREmemory, "cannot allocate picture buffer");
    if (startDecoding(pr) != IREnone) return pr->errCode;
    for (;;) {
        spng_row_info ri{};
        int rc = spng_get_row_info(pr->ctx.get(), &ri);
        if (rc == SPNG_EOI) break;
        if (rc) return spngError(pr, rc);
        if ((int64_t)ri.row_num >= pr->yres) return PsetReaderError(pr, IREformat, "bad row");
        rc = spng_decode_row(pr->ctx.get(), pr->image.get() + (int64_t)ri.row_num * pr->rowBytes,
                             (size_t)pr->rowBytes);
        if (rc == SPNG_EOI) break;
        if (rc) return spngError(pr, rc);
    }
    if (finishDecoding(pr) != IREnone) return pr->errCode;
    pr->imageDone = true;
    return IREnone;
}

ImgReader* NRopen(const char* path) {
    if (!path) return nullptr;
    PngReader* pr = new (std::nothrow) PngReader;
    if (!pr) return nullptr;
    pr->fp = std::fopen(path, "rb");
    if (!pr->fp) {
        delete pr;
        return nullptr;
    }
    std::setvbuf(pr->fp, nullptr, _IOFBF, 1 << 16);
    pr->kind = &pngKind;
    Pstrlcpy(pr->file, path, sizeof pr->file);
    pr->frame = 0;
    pr->nframes = 1;
    pr->pixAspect = 1.f;
    // The reader goes back with its reason; the registry reports it and closes the reader.
    if (newDecoder(pr) != IREnone) return pr;
    pr->xres = (int32_t)pr->ihdr.width;
    pr->yres = (int32_t)pr->ihdr.height;
    pr->interlaced = pr->ihdr.interlace_method != SPNG_INTERLACE_NONE;
    chooseFormat(pr);
    readColorSpace(pr);
    spng_phys phys{};
    if (spng_get_phys(pr->ctx.get(), &phys) == 0 && phys.ppu_x > 0 && phys.ppu_y > 0) {
        // Pixel shapes beyond 1:10 are taken for damage, not for a picture's intent.
        const double a = (double)phys.ppu_y / phys.ppu_x;
        if (a >= 0.1 && a <= 10) pr->pixAspect = (float)a;
    }
    pr->rowBytes = ProwSize(pr->xres, &pr->cs);
    if (pr->rowBytes <= 0) {
        PsetReaderError(pr, IREunsupported, "row too long");
        return pr;
    }
    pr->row = PallocArray<uint8_t>(pr->rowBytes);
    if (!pr->row) {
        PsetReaderError(pr, IREmemory, "cannot allocate row buffer");
        return pr;
    }
    pr->firstBand = pr->interlaced ? ImgRect{0, pr->xres, 0, pr->yres} : ImgRect{0, pr->xres, 0, 1};
    pr->nextBand = pr->firstBand;
    pr->errCode = IREnone;
    return pr;
}

// Copy the first `take` bytes of every step-th pixel of a decoded row from column x0 on (take is
// less than the pixel where the alpha is dropped).
template <int TAKE> void copyFixed(uint8_t* dst, const uint8_t* s, int64_t stride, int64_t n) {
    for (int64_t k = 0; k < n; k++, s += stride, dst += TAKE)
        std::memcpy(dst, s, TAKE);
}

void copyPixels(uint8_t* dst, const uint8_t* row, int64_t x0, int step, int64_t n, int pixel,
                int take) {
    const uint8_t* s = row + x0 * pixel;
    const int64_t stride = (int64_t)step * pixel;
    if (step == 1 && take == pixel) {
        std::memcpy(dst, s, (size_t)(n * pixel));
        return;
    }
    switch (take) {
    case 1:
        return copyFixed<1>(dst, s, stride, n);
    case 2:
        return copyFixed<2>(dst, s, stride, n);
    case 3:
        return copyFixed<3>(dst, s, stride, n);
    case 4:
        return copyFixed<4>(dst, s, stride, n);
    case 6:
        return copyFixed<6>(dst, s, stride, n);
    case 8:
        return copyFixed<8>(dst, s, stride, n);
    default:
        for (int64_t k = 0; k < n; k++, s += stride, dst += take)
            std::memcpy(dst, s, (size_t)take);
    }
}

// What a request gets: the file's own pixels, or without their alpha when it asks for none
// (as gray when it asks for gray and the file is gray).
const ImgColorSpace* deliveredSpace(const PngReader* pr, const ImgColorSpace& want) {
    if (pr->cs.format != IPFrgba || want.format == IPFrgba) return &pr->cs;
    return want.format == IPFgray && pr->grayAlpha ? &pr->grayCs : &pr->rgbCs;
}

int NRreadRec(ImgReader* r, ImgReadBuf* rb) {
    if (!r || !rb) return IREunknown;
    PngReader* pr = png(r);
    if (!pr->ctx || !pr->row) return pr->errCode = IREunknown;
    pr->errCode = IREnone;
    bool allocate = rb->buf == nullptr;
    // The request's pixel type or none: other curves and primaries are converted afterwards.
    const ImgColorSpace* const cs = deliveredSpace(pr, rb->cs);
    if (!PmatchColorSpace(&rb->cs, cs, PCMtype)) {
        rb->cs = PcopyColorSpace(*cs);
        allocate = true;
    }
    const ImgRect& q = rb->rect;
    if (q.xleft >= q.xright || q.ytop >= q.ybottom || q.xleft < 0 || q.ytop < 0 ||
        q.xright > pr->xres || q.ybottom > pr->yres)
        return PsetReaderError(pr, IREunknown, "illegal read rectangle");
    PalignReadRect(rb);
    const int step = rb->subsample;
    const int pixel = PpixelSize(&pr->cs); // decoded
    const int take = PpixelSize(cs);       // delivered
    if (allocate) {
        // One row at full width, in a buffer of our own that the caller frees.
        rb->rect = ImgRect{0, pr->xres, rb->rect.ytop, rb->rect.ytop + step};
        PalignReadRect(rb);
        const int64_t size = PcheckedSize(1, pr->xres / step, take);
        if (size <= 0) return PsetReaderError(pr, IREunknown, "internal buffer size error");
        rb->buf = static_cast<uint8_t*>(std::malloc((size_t)size));
        if (!rb->buf) return PsetReaderError(pr, IREmemory, "cannot allocate new read buffer");
    }
    const ImgRect& rect = rb->rect;
    const int64_t nrows = ((int64_t)rect.ybottom - rect.ytop + step - 1) / step;
    const int64_t ncols = ((int64_t)rect.xright - rect.xleft + step - 1) / step;
    const int64_t stride = ncols * take;
    if (pr->interlaced) {
        if (decodeImage(pr) != IREnone) return pr->errCode;
        for (int64_t i = 0; i < nrows; i++)
            copyPixels(rb->buf + i * stride,
                       pr->image.get() + (rect.ytop + i * step) * pr->rowBytes, rect.xleft, step,
                       ncols, pixel, take);
    } else {
        if ((pr->nextRow < 0 || pr->nextRow > rect.ytop) && startDecoding(pr) != IREnone)
            return pr->errCode;
        // Whole rows are decoded straight into the request.
        const bool direct =
            step == 1 && rect.xleft == 0 && rect.xright == pr->xres && take == pixel;
        for (int64_t i = 0; i < nrows; i++) {
            const int64_t y = rect.ytop + i * step;
            while (pr->nextRow < y)
                if (decodeRow(pr, pr->row.get()) != IREnone) return pr->errCode;
            uint8_t* out = rb->buf + i * stride;
            if (direct) {
                if (decodeRow(pr, out) != IREnone) return pr->errCode;
            } else {
                if (decodeRow(pr, pr->row.get()) != IREnone) return pr->errCode;
                copyPixels(out, pr->row.get(), rect.xleft, step, ncols, pixel, take);
            }
        }
        if (pr->nextRow < pr->yres)
            pr->nextBand = ImgRect{0, pr->xres, pr->nextRow, pr->nextRow + 1};
    }
    if (!PmatchColorSpace(&rb->cs, cs, PCMall)) {
        // Same pixel type, another curve or other primaries: convert a copy of what was read
        // back into the request's buffer.
        const int64_t bytes = PcheckedSize(nrows, ncols, take);
        MallocPtr<uint8_t> copy = PallocArray<uint8_t>(bytes);
        if (bytes <= 0 || !copy) return PsetReaderError(pr, IREmemory, "cannot allocate buffer");
        std::memcpy(copy.get(), rb->buf, (size_t)bytes);
        const ImgStruct src{(int32_t)ncols,  (int32_t)nrows, cs,
                            (int32_t)stride, nullptr,        copy.get()};
        ImgStruct dst{(int32_t)ncols, (int32_t)nrows, &rb->cs, (int32_t)stride, nullptr, rb->buf};
        const bool ok = PconvertImage(&dst, &src, 1.f) && dst.img == rb->buf;
        if (dst.img != rb->buf) PfreeImage(&dst);
        if (!ok)
            return PsetReaderError(pr, IREunsupported, "cannot convert to the requested encoding");
    }
    return IREnone;
}

// Append a text chunk's value to a metadata text as lines.
void appendText(char* dst, size_t size, const char* text, size_t len) {
    char line[IMG_TEXT_SIZE];
    const size_t n = len < sizeof line - 2 ? len : sizeof line - 2;
    std::memcpy(line, text, n);
    line[n] = 0;
    const size_t l = strlen(line);
    if (l == 0) return;
    if (line[l - 1] != '\n') line[l] = '\n', line[l + 1] = 0;
    Pstrlcat(dst, line, size);
}

int NRgetInfo(ImgReader* r, ImgInfo* info) {
    if (!r || !info) return IREunknown;
    PngReader* pr = png(r);
    if (!pr->ctx) return pr->errCode = IREunknown;
    *info = defImgInfo;
    spng_ctx* ctx = pr->ctx.get();
    // The eXIf chunk first, as a JPEG's Exif block is read; the file's own chunks come after it
    // and take precedence.
    spng_exif exif{};
    if (spng_get_exif(ctx, &exif) == 0 && exif.data && exif.length > 0) {
        TiffDirReader dir;
        if (TDopenMemory(&dir, exif.data, exif.length)) ExifReadInfo(info, &dir);
    }
    spng_phys phys{};
    if (spng_get_phys(ctx, &phys) == 0 && phys.unit_specifier == 1 && phys.ppu_x > 0 &&
        phys.ppu_x < 1000000) {
        info->hdensity = (float)(phys.ppu_x * 0.0254);
        info->flags |= IIFhdensity;
    }
    uint32_t n = 0;
    if (spng_get_text(ctx, nullptr, &n) == 0 && n > 0 && n < 100000) {
        MallocPtr<spng_text> texts = PallocArray<spng_text>(n);
        if (texts && spng_get_text(ctx, texts.get(), &n) == 0) {
            for (uint32_t i = 0; i < n; i++) {
                const spng_text& t = texts[i];
                if (!t.text) continue;
                if (strcasecmp(t.keyword, "Comment") == 0 ||
                    strcasecmp(t.keyword, "Description") == 0) {
                    appendText(info->comments, sizeof info->comments, t.text, t.length);
                    info->flags |= IIFcomments;
                } else if (strcasecmp(t.keyword, "Author") == 0) {
                    const size_t len =
                        t.length < sizeof info->owner - 1 ? t.length : sizeof info->owner - 1;
                    std::memcpy(info->owner, t.text, len);
                    info->owner[len] = 0;
                    info->flags |= IIFowner;
                }
            }
        }
    }
    return pr->errCode = IREnone;
}

void NRclose(ImgReader* r) {
    delete png(r);
}

// ---------------------------------------------------------------- writer

bool writable(const ImgColorSpace* cs) {
    return cs && cs->logorig <= 0 && (cs->dtype == IDTubyte || cs->dtype == IDTushort) &&
           (cs->format == IPFrgb || cs->format == IPFrgba || cs->format == IPFgray) &&
           cs->gamma > 0.01f && cs->gamma < 100.f;
}

const char* NWdescribe(const ImgColorSpace* cs, int) {
    if (!writable(cs)) return nullptr;
    const bool deep = cs->dtype == IDTushort;
    switch (cs->format) {
    case IPFgray:
        return deep ? "PNG 16-bit gray" : "PNG 8-bit gray";
    case IPFrgba:
        return deep ? "PNG 16-bit RGBA" : "PNG 8-bit RGBA";
    default:
        return deep ? "PNG 16-bit RGB" : "PNG 8-bit RGB";
    }
}

bool near(float a, float b, float tol) {
    return std::fabs(a - b) < tol;
}

// sRGB: the 709 primaries and white with the 2.2 curve (gray: the curve and a D65 white).
bool isSRGB(const ImgColorSpace* cs) {
    if (!near(cs->gamma, 2.2f, 0.01f)) return false;
    if (cs->format == IPFgray)
        return near(cs->prims[0][0], ICSsRGB.prims[3][0], 1e-3f) &&
               near(cs->prims[0][1], ICSsRGB.prims[3][1], 1e-3f);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
            if (!near(cs->prims[i][j], ICSsRGB.prims[i][j], 1e-3f)) return false;
    return true;
}

// A little-endian TIFF structure with one entry: the orientation.
void exifOrientation(uint8_t out[26], int orientation) {
    static const uint8_t head[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    std::memset(out, 0, 26);
    std::memcpy(out, head, sizeof head);
    out[18] = (uint8_t)orientation;
}

long NWwrite(const char* path, const ImgWriteBuf* wb) {
    if (!path || !*path || !wb || wb->xres <= 0 || wb->yres <= 0 || !wb->img || !writable(wb->csp))
        return 0;
    const char* name = wb->outName ? wb->outName : path;
    OutFile out(std::fopen(path, "wb"));
    if (!out) return 0;
    FILE* const fp = out.get();
    struct stat st;
    const bool regular = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
    const ImgColorSpace* cs = wb->csp;
    const ImgInfo& info = wb->info;
    const int64_t rowBytes = ProwSize(wb->xres, cs);
    if (rowBytes <= 0) return 0;
    SpngPtr ctxOwner(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx* ctx = ctxOwner.get();
    if (!ctx) return 0;
    spng_ihdr ihdr{};
    ihdr.width = (uint32_t)wb->xres;
    ihdr.height = (uint32_t)wb->yres;
    ihdr.bit_depth = cs->dtype == IDTushort ? 16 : 8;
    ihdr.color_type = cs->format == IPFgray   ? SPNG_COLOR_TYPE_GRAYSCALE
                      : cs->format == IPFrgba ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                              : SPNG_COLOR_TYPE_TRUECOLOR;
    int rc = spng_set_png_file(ctx, fp);
    if (!rc) rc = spng_set_ihdr(ctx, &ihdr);
    // Quality 0..100 picks the zlib level 0..9 (the library's default 6 when none is given).
    int level = 6;
    if ((info.flags & IIFquality) && info.quality >= 0 && info.quality <= 100)
        level = (info.quality * 9 + 50) / 100;
    if (!rc) rc = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    // The row filter by level: none for stored data; the Up filter alone up to the default level,
    // which costs a third of trying all five on every row for files 1 to 3 % larger; all five,
    // chosen row by row, for the smallest files.
    const int filters = level == 0  ? SPNG_FILTER_CHOICE_NONE
                        : level < 7 ? SPNG_FILTER_CHOICE_UP
                                    : SPNG_FILTER_CHOICE_ALL;
    if (!rc) rc = spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);
    if (!rc && isSRGB(cs)) {
        rc = spng_set_srgb(ctx, 0);
        if (!rc) rc = spng_set_gama_int(ctx, 45455); // for readers that know no sRGB chunk
    } else if (!rc) {
        rc = spng_set_gama_int(ctx, (uint32_t)std::lround(100000.0 / cs->gamma));
        if (!rc && cs->format != IPFgray) {
            spng_chrm c{cs->prims[3][0], cs->prims[3][1], cs->prims[0][0], cs->prims[0][1],
                        cs->prims[1][0], cs->prims[1][1], cs->prims[2][0], cs->prims[2][1]};
            rc = spng_set_chrm(ctx, &c);
        }
    }
    spng_text texts[2]{};
    uint32_t ntext = 0;
    auto addText = [&](const char* key, const char* value) {
        spng_text& t = texts[ntext++];
        Pstrlcpy(t.keyword, key, sizeof t.keyword);
        t.type = SPNG_ITXT;
        t.text = const_cast<char*>(value);
        t.length = strlen(value);
        t.language_tag = const_cast<char*>("");
        t.translated_keyword = const_cast<char*>("");
    };
    if ((info.flags & IIFcomments) && info.comments[0]) addText("Comment", info.comments);
    if ((info.flags & IIFowner) && info.owner[0]) addText("Author", info.owner);
    if (!rc && ntext) rc = spng_set_text(ctx, texts, ntext);
    uint8_t exif[26];
    if (!rc && (info.flags & IIForientation) && info.orientation >= 1 && info.orientation <= 8) {
        exifOrientation(exif, info.orientation);
        spng_exif e{sizeof exif, reinterpret_cast<char*>(exif)};
        rc = spng_set_exif(ctx, &e);
    }
    if (!rc)
        rc = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                               SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    for (int y = 0; !rc && y < wb->yres; y++) {
        rc = spng_encode_row(ctx, wb->img + (ptrdiff_t)y * wb->rowsize, (size_t)rowBytes);
        if (rc == SPNG_EOI) rc = y == wb->yres - 1 ? 0 : rc;
    }
    if (rc) {
        if (rc != SPNG_IO_ERROR)
            PERROR(ERresource, PformatMsg("Cannot write PNG '%s': %s", name, spng_strerror(rc)));
        return 0;
    }
    ctxOwner.reset();
    if (std::fflush(fp) != 0) return 0;
    const int64_t size = regular ? (int64_t)ftello(fp) : 1;
    if (!out.Close() || size <= 0) return 0;
    return (long)size;
}

} // namespace

const ImgReaderKind pngKind = {"PNG.png", NRopen,  nullptr,   NRgetInfo,
                               nullptr,   nullptr, NRreadRec, NRclose};

const ImgWriter pngWriter = {"png", NWdescribe, NWwrite};
