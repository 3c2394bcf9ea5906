// The BMP reader (prefix BR) over the BMP decoder.
#include "pbmp.h"

#include "bmpfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {

// The reader record. The ImgReader head comes first (as a base), so the registry can treat it
// as an ImgReader; BRclose frees the decoder, closes the stream and frees the record.
struct BmpReader : ImgReader {
    BmpReader() : ImgReader{} {}
    ~BmpReader() {
        bmpDecFree(dec);
        if (fp) std::fclose(fp);
    }
    BmpReader(const BmpReader&) = delete;
    BmpReader& operator=(const BmpReader&) = delete;

    FILE* fp = nullptr;
    BmpDecoder* dec = nullptr;
};

BmpReader* bmp(ImgReader* r) {
    return static_cast<BmpReader*>(r);
}

int readByte(void* client) {
    return getc_unlocked(static_cast<FILE*>(client));
}

int seekTo(void* client, int64_t pos) {
    return fseeko(static_cast<FILE*>(client), (off_t)pos, SEEK_SET) != 0;
}

// Reader error code of a decoder code.
int readerCode(int code) {
    switch (code) {
    case BMP_TRUNCATED:
        return IREtruncated;
    case BMP_UNSUPPORTED:
        return IREunsupported;
    case BMP_RLE_ERROR:
    case BMP_BAD_HEADER:
    case BMP_NOT_BMP:
        return IREformat;
    case BMP_SEEK_ERROR:
        return IREread;
    case BMP_NO_MEMORY:
        return IREmemory;
    default:
        return IREunknown;
    }
}

int decodeError(BmpReader* br, int code) {
    if (code == BMP_END) return PsetReaderError(br, IREunknown, "unexpected read past end");
    return PsetReaderError(br, readerCode(code), bmpErrorText(code));
}

const char* encodingName(int bits, bool gray) {
    switch (bits) {
    case 1:
        return "Bilevel bitmap";
    case 4:
        return gray ? "4-bit grayscale" : "4-bit color";
    case 8:
        return gray ? "8-bit grayscale" : "8-bit color";
    case 16:
        return "16-bit RGB";
    case 24:
        return "24-bit RGB";
    default:
        return "32-bit RGB";
    }
}

// The picture row of file scanline s.
int32_t pictureRow(const BmpReader* br, int64_t s) {
    return br->dec->info.topDown ? (int32_t)s : (int32_t)(br->yres - 1 - s);
}

void setNextBand(BmpReader* br) {
    const int64_t s = (int64_t)br->dec->row + 1;
    if (br->dec->row < 0 || s >= br->yres) return;
    const int32_t y = pictureRow(br, s);
    br->nextBand = ImgRect{0, br->xres, y, y + 1};
}

ImgReader* BRopen(const char* path) {
    if (!path) return nullptr;
    BmpReader* br = new (std::nothrow) BmpReader;
    if (!br) return nullptr;
    br->fp = std::fopen(path, "rb");
    if (!br->fp) {
        delete br;
        return nullptr;
    }
    std::setvbuf(br->fp, nullptr, _IOFBF, 1 << 16);
    br->kind = &bmpKind;
    Pstrlcpy(br->file, path, sizeof br->file);
    br->frame = 0;
    br->nframes = 1;
    br->seqKind = 0;
    br->frameTime = 0;
    br->pixAspect = 1.f;
    BmpOpenError why{};
    br->dec = bmpDecOpen(readByte, seekTo, br->fp, &why);
    if (!br->dec) {
        // The reader goes back with its reason; the registry reports it and closes the reader.
        PsetReaderError(br, readerCode(why.code), why.detail);
        return br;
    }
    const BmpHeaderInfo& h = br->dec->info;
    // Uncompressed pixel data must all be there: a short file fails now, before anything
    // the size of the picture is allocated.
    if (h.compression == BMP_RGB || h.compression == BMP_BITFIELDS) {
        struct stat st;
        const int64_t need = h.dataOffset + br->dec->rowLen * (int64_t)h.height;
        if (fstat(fileno(br->fp), &st) == 0 && S_ISREG(st.st_mode) && (int64_t)st.st_size < need) {
            PsetReaderError(br, IREtruncated,
                            PformatMsg("%s: pixel data ends at byte %lld, the file at %lld",
                                       bmpErrorText(BMP_TRUNCATED), (long long)need,
                                       (long long)st.st_size));
            return br;
        }
    }
    br->xres = h.width;
    br->yres = h.height;
    // Pixel shapes beyond 1:10 are taken for damage, not for a picture's intent.
    if (h.xPelsPerMeter > 0 && h.yPelsPerMeter > 0) {
        const double a = (double)h.yPelsPerMeter / h.xPelsPerMeter;
        if (a >= 0.1 && a <= 10) br->pixAspect = (float)a;
    }
    const bool gray = bmpDecIsGray(&h) == 1;
    br->cs = PcopyColorSpace(gray ? ICSgray8 : ICSsRGB);
    br->encoding = encodingName(h.bitsPerPixel, gray);
    br->firstBand =
        h.topDown ? ImgRect{0, br->xres, 0, 1} : ImgRect{0, br->xres, br->yres - 1, br->yres};
    br->nextBand = br->firstBand;
    br->errCode = IREnone;
    return br;
}

int BRreadRec(ImgReader* r, ImgReadBuf* rb) {
    if (!r || !rb) return IREunknown;
    BmpReader* br = bmp(r);
    if (!br->dec) return br->errCode = IREunknown;
    br->errCode = IREnone;
    bool allocate = rb->buf == nullptr;
    if (!PmatchColorSpace(&rb->cs, &br->cs, PCMtype)) {
        rb->cs = PcopyColorSpace(br->cs);
        allocate = true;
    }
    const ImgRect& q = rb->rect;
    if (q.xleft >= q.xright || q.ytop >= q.ybottom || q.xleft < 0 || q.ytop < 0 ||
        q.xright > br->xres || q.ybottom > br->yres)
        return PsetReaderError(br, IREunknown, "illegal read rectangle");
    PalignReadRect(rb);
    const int step = rb->subsample;
    const int channels = rb->cs.format == IPFgray ? 1 : 3;
    if (allocate) {
        // One row at full width, in a buffer of our own that the caller frees.
        rb->rect = ImgRect{0, br->xres, rb->rect.ytop, rb->rect.ytop + step};
        PalignReadRect(rb);
        const int64_t size = PcheckedSize(1, br->xres / step, channels);
        if (size <= 0) return PsetReaderError(br, IREunknown, "internal buffer size error");
        rb->buf = static_cast<uint8_t*>(std::malloc((size_t)size));
        if (!rb->buf) return PsetReaderError(br, IREmemory, "cannot allocate new read buffer");
    }
    // The picture rows ytop, ytop + step, ... below ybottom; for bottom-up files they are
    // visited from the last, so that the file is read forwards.
    const ImgRect& rect = rb->rect;
    const int64_t nrows = ((int64_t)rect.ybottom - rect.ytop + step - 1) / step;
    const int64_t ncols = ((int64_t)rect.xright - rect.xleft + step - 1) / step;
    const int64_t stride = ncols * channels;
    const bool topDown = br->dec->info.topDown;
    for (int64_t k = 0; k < nrows; k++) {
        const int64_t i = topDown ? k : nrows - 1 - k;
        const int64_t y = rect.ytop + i * step;
        const int64_t scan = topDown ? y : (int64_t)br->yres - 1 - y;
        const int rc = bmpDecSeekRow((int)scan, br->dec);
        if (rc != BMP_OK) return decodeError(br, rc);
        bmpDecPixels(br->dec, rect.xleft, step, ncols, rb->buf + i * stride, channels);
    }
    setNextBand(br);
    return IREnone;
}

void BRclose(ImgReader* r) {
    delete bmp(r);
}

} // namespace

const ImgReaderKind bmpKind = {"BMP.rle", BRopen,  nullptr,   nullptr,
                               nullptr,   nullptr, BRreadRec, BRclose};
