// Portable Float Maps: the reader (prefix FR) and the writer (prefix FW).
#include "ppfm.h"

#include "scoped.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {

// ---------------------------------------------------------------- reader

constexpr int TOKEN_MAX = 64; // a header number longer than this is damage

// The reader record. The ImgReader head comes first (as a base), so the registry can treat it
// as an ImgReader; FRclose frees the row, closes the stream and frees the record.
struct PfmReader : ImgReader {
    PfmReader() : ImgReader{} {}
    ~PfmReader() {
        if (fp) std::fclose(fp);
    }
    PfmReader(const PfmReader&) = delete;
    PfmReader& operator=(const PfmReader&) = delete;

    FILE* fp = nullptr;
    int64_t dataPos = 0;  // offset of the bottom row
    int64_t rowBytes = 0; // of one row in the file
    int channels = 0;
    bool swap = false;     // the file's byte order is not ours
    int64_t nextScan = -1; // the file row the stream is at; -1 when unknown
    MallocPtr<float> row;  // one file row
};

PfmReader* pfm(ImgReader* r) {
    return static_cast<PfmReader*>(r);
}

// The next blank-separated header token; false at the end of the file or for one too long.
bool readToken(FILE* fp, char* tok) {
    int c = getc(fp);
    while (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        c = getc(fp);
    int n = 0;
    while (c != EOF && !std::isspace(c)) {
        if (n >= TOKEN_MAX) return false;
        tok[n++] = (char)c;
        c = getc(fp);
    }
    tok[n] = 0;
    if (c != EOF) ungetc(c, fp);
    return n > 0;
}

// A side length: decimal digits only, from 1 to MAX_PICTURE_SIDE.
bool parseSide(const char* tok, int32_t* v) {
    int64_t x = 0;
    if (!*tok) return false;
    for (const char* p = tok; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        x = x * 10 + (*p - '0');
        if (x > MAX_PICTURE_SIDE) return false;
    }
    if (x <= 0) return false;
    *v = (int32_t)x;
    return true;
}

int readHeader(PfmReader* fr) {
    FILE* fp = fr->fp;
    char magic[3] = {};
    if (std::fread(magic, 1, 2, fp) != 2 || magic[0] != 'P' || (magic[1] != 'F' && magic[1] != 'f'))
        return PsetReaderError(fr, IREformat, "not a Portable Float Map (no PF or Pf)");
    fr->channels = magic[1] == 'F' ? 3 : 1;
    char tok[TOKEN_MAX + 1];
    int32_t w = 0, h = 0;
    if (!readToken(fp, tok) || !parseSide(tok, &w))
        return PsetReaderError(fr, IREformat, "bad width");
    if (!readToken(fp, tok) || !parseSide(tok, &h))
        return PsetReaderError(fr, IREformat, "bad height");
    if (!readToken(fp, tok)) return PsetReaderError(fr, IREformat, "missing scale");
    char* end = nullptr;
    const double scale = std::strtod(tok, &end);
    if (end == tok || *end) return PsetReaderError(fr, IREformat, "bad scale");
    if (!std::isfinite(scale) || scale == 0)
        return PsetReaderError(fr, IREformat, "scale is 0 or not finite: no byte order");
    // Exactly one blank ends the header; the pixels follow.
    const int c = getc(fp);
    if (c == EOF) return PsetReaderError(fr, IREtruncated, "end of file in header");
    if (!std::isspace(c)) return PsetReaderError(fr, IREformat, "bad scale");
    const bool little = scale < 0;
    fr->swap = little != (std::endian::native == std::endian::little);
    fr->xres = w;
    fr->yres = h;
    fr->cs = PcopyColorSpace(fr->channels == 3 ? ICSlinear709 : ICSgrayFloat);
    fr->encoding = fr->channels == 3 ? "float RGB" : "float gray";
    fr->dataPos = (int64_t)ftello(fp);
    fr->nextScan = 0;
    fr->rowBytes = ProwSize(w, &fr->cs);
    const int64_t size = PcheckedSize(h, 1, fr->rowBytes);
    if (fr->rowBytes <= 0 || size <= 0)
        return PsetReaderError(fr, IREunsupported, "picture too large");
    // The pixel block must all be there: a short file fails now, before anything the size of
    // the picture is allocated.
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) &&
        (int64_t)st.st_size - fr->dataPos < size)
        return PsetReaderError(fr, IREtruncated,
                               PformatMsg("pixel block of %lld bytes, %lld in the file",
                                          (long long)size, (long long)(st.st_size - fr->dataPos)));
    fr->row = PallocArray<float>(fr->rowBytes / (int64_t)sizeof(float));
    if (!fr->row) return PsetReaderError(fr, IREmemory, "cannot allocate row buffer");
    return IREnone;
}

ImgReader* FRopen(const char* path) {
    if (!path) return nullptr;
    PfmReader* fr = new (std::nothrow) PfmReader;
    if (!fr) return nullptr;
    fr->fp = std::fopen(path, "rb");
    if (!fr->fp) {
        delete fr;
        return nullptr;
    }
    std::setvbuf(fr->fp, nullptr, _IOFBF, 1 << 16);
    fr->kind = &pfmKind;
    Pstrlcpy(fr->file, path, sizeof fr->file);
    fr->frame = 0;
    fr->nframes = 1;
    fr->pixAspect = 1.f;
    // The reader goes back with its reason; the registry reports it and closes the reader.
    if (readHeader(fr) != IREnone) return fr;
    // The file starts with the bottom row.
    fr->firstBand = ImgRect{0, fr->xres, fr->yres - 1, fr->yres};
    fr->nextBand = fr->firstBand;
    fr->errCode = IREnone;
    return fr;
}

uint32_t swapped(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Read file row s into the row buffer, in our byte order.
int readScan(PfmReader* fr, int64_t s) {
    if (s != fr->nextScan &&
        fseeko(fr->fp, (off_t)(fr->dataPos + s * fr->rowBytes), SEEK_SET) != 0) {
        fr->nextScan = -1;
        return PsetReaderError(fr, IREread, "seek error");
    }
    if (std::fread(fr->row.get(), 1, (size_t)fr->rowBytes, fr->fp) != (size_t)fr->rowBytes) {
        fr->nextScan = -1;
        return PsetReaderError(fr, IREtruncated,
                               PformatMsg("unexpected EOF (row %lld)", (long long)s));
    }
    fr->nextScan = s + 1;
    if (fr->swap) {
        uint32_t* v = reinterpret_cast<uint32_t*>(fr->row.get());
        const int64_t n = fr->rowBytes / 4;
        for (int64_t i = 0; i < n; i++)
            v[i] = swapped(v[i]);
    }
    return IREnone;
}

int FRreadRec(ImgReader* r, ImgReadBuf* rb) {
    if (!r || !rb) return IREunknown;
    PfmReader* fr = pfm(r);
    if (!fr->row) return fr->errCode = IREunknown;
    fr->errCode = IREnone;
    bool allocate = rb->buf == nullptr;
    if (!PmatchColorSpace(&rb->cs, &fr->cs, PCMall)) {
        rb->cs = PcopyColorSpace(fr->cs);
        allocate = true;
    }
    const ImgRect& q = rb->rect;
    if (q.xleft >= q.xright || q.ytop >= q.ybottom || q.xleft < 0 || q.ytop < 0 ||
        q.xright > fr->xres || q.ybottom > fr->yres)
        return PsetReaderError(fr, IREunknown, "illegal read rectangle");
    PalignReadRect(rb);
    const int step = rb->subsample;
    const int nc = fr->channels;
    if (allocate) {
        // One row at full width, in a buffer of our own that the caller frees.
        rb->rect = ImgRect{0, fr->xres, rb->rect.ytop, rb->rect.ytop + step};
        PalignReadRect(rb);
        const int64_t size = PcheckedSize(1, fr->xres / step, (int64_t)nc * 4);
        if (size <= 0) return PsetReaderError(fr, IREunknown, "internal buffer size error");
        rb->buf = static_cast<uint8_t*>(std::malloc((size_t)size));
        if (!rb->buf) return PsetReaderError(fr, IREmemory, "cannot allocate new read buffer");
    }
    // Picture rows from the last one taken upwards, so that the file is read forwards.
    const ImgRect& rect = rb->rect;
    const int64_t nrows = ((int64_t)rect.ybottom - rect.ytop + step - 1) / step;
    const int64_t ncols = ((int64_t)rect.xright - rect.xleft + step - 1) / step;
    const int64_t stride = ncols * nc * (int64_t)sizeof(float);
    for (int64_t i = nrows - 1; i >= 0; i--) {
        const int64_t y = rect.ytop + i * step;
        if (readScan(fr, (int64_t)fr->yres - 1 - y) != IREnone) return fr->errCode;
        float* out = reinterpret_cast<float*>(rb->buf + i * stride);
        const float* src = fr->row.get() + (int64_t)rect.xleft * nc;
        if (step == 1) {
            std::memcpy(out, src, (size_t)(ncols * nc) * sizeof(float));
        } else {
            for (int64_t k = 0; k < ncols; k++, src += (int64_t)step * nc, out += nc)
                std::memcpy(out, src, (size_t)nc * sizeof(float));
        }
    }
    const int64_t y = fr->yres - 1 - fr->nextScan; // the picture row the stream is at
    if (fr->nextScan >= 0 && y >= 0)
        fr->nextBand = ImgRect{0, fr->xres, (int32_t)y, (int32_t)y + 1};
    return IREnone;
}

void FRclose(ImgReader* r) {
    delete pfm(r);
}

// ---------------------------------------------------------------- writer

bool writable(const ImgColorSpace* cs) {
    return cs && cs->dtype == IDTfloat && cs->logorig <= 0 &&
           std::fabs(cs->gamma - 1.f) < 0.0001f && (cs->format == IPFrgb || cs->format == IPFgray);
}

const char* FWdescribe(const ImgColorSpace* cs, int) {
    if (!writable(cs)) return nullptr;
    return cs->format == IPFrgb ? "PFM float RGB" : "PFM float gray";
}

long FWwrite(const char* path, const ImgWriteBuf* wb) {
    if (!path || !*path || !wb || wb->xres <= 0 || wb->yres <= 0 || !wb->img || !writable(wb->csp))
        return 0;
    OutFile out(std::fopen(path, "wb"));
    if (!out) return 0;
    FILE* const fp = out.get();
    struct stat st;
    const bool regular = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
    const bool rgb = wb->csp->format == IPFrgb;
    // Our own byte order, which the sign of the scale names.
    const bool little = std::endian::native == std::endian::little;
    std::fprintf(fp, "%s\n%d %d\n%s\n", rgb ? "PF" : "Pf", wb->xres, wb->yres,
                 little ? "-1.0" : "1.0");
    const int64_t rowBytes = ProwSize(wb->xres, wb->csp);
    bool ok = rowBytes > 0;
    for (int64_t y = (int64_t)wb->yres - 1; ok && y >= 0; y--)
        ok = std::fwrite(wb->img + y * wb->rowsize, 1, (size_t)rowBytes, fp) == (size_t)rowBytes;
    if (!ok || std::fflush(fp) != 0) return 0;
    const int64_t size = regular ? (int64_t)ftello(fp) : 1;
    if (!out.Close() || size <= 0) return 0;
    return (long)size;
}

} // namespace

const ImgReaderKind pfmKind = {"PFM.pfm", FRopen,  nullptr,   nullptr,
                               nullptr,   nullptr, FRreadRec, FRclose};

const ImgWriter pfmWriter = {"pfm", FWdescribe, FWwrite};
