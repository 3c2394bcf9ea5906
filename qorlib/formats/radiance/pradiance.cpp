// Radiance pictures: the reader (prefix RR) and the writer (prefix RW).
#include "pradiance.h"

#include "color.h"
#include "header.h"
#include "pradinfo.h"
#include "prowordered.h"
#include "prowpool.h"
#include "qorimage.h"
#include "resolu.h"
#include "scoped.h"
#include "spec_rgb.h"
#include "tonemap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- reader

constexpr double RAD_WHITE_EFFICACY = 179; // lm/W: Radiance RGB values to cd/m2
constexpr int HISTO_SAMPLES = 0x40000;     // pixels the histogram pass looks at, at most
constexpr int TM_HUMAN_FLAGS = 0x5B;       // contrast sensitivity and mesopic color

// The reader record. The ImgReader head comes first (as a base), so the registry can treat it
// as an ImgReader; RRclose frees the stream, the tables, the tone mapping and the record.
struct RadReader : ImgReader {
    RadReader() : ImgReader{} {}
    ~RadReader() {
        if (fp) std::fclose(fp);
        tmDestroy(tms);
    }
    RadReader(const RadReader&) = delete;
    RadReader& operator=(const RadReader&) = delete;

    FILE* fp = nullptr;
    std::unique_ptr<char[]> ioBuf; // the stream's buffer, kept as long as the stream
    std::vector<int64_t> framePos{0}; // header offsets of the frames passed so far
    PicResolution res{};
    TmPrimaries inPrims = stdPrimaries;   // null for XYZE pictures
    std::unique_ptr<RgbePixel[]> scanBuf; // one scanline
    // Offsets of scanlines 0 .. size-1 of the current frame, filled as scanlines are passed
    // (so its size follows what the file really holds, not what its resolution claims).
    std::vector<int64_t> scanPos;
    int32_t curScan = -1; // next scanline in the stream; -1 when unknown
    double stonits = RAD_WHITE_EFFICACY;
    double tmDynRange = 32;
    double tmMaxLum = 100;
    int32_t tmFlags = 0;
    TmState* tms = nullptr;
    std::unique_ptr<int16_t[]> lumBuf; // brightness of one scanline
    int32_t lumCap = 0;                // entries of lumBuf
    float filePrims[4][2]{};
    float outPrims[4][2]{};
    bool primariesWarned = false; // an unusable PRIMARIES= line was reported

    int32_t scanLen() const { return radScanLen(res); }
    int32_t scanCount() const { return radScanCount(res); }
    int64_t scanAt(int64_t s) const {
        return s >= 0 && s < (int64_t)scanPos.size() ? scanPos[(size_t)s] : 0;
    }
};

RadReader* rad(ImgReader* r) {
    return static_cast<RadReader*>(r);
}

int setError(RadReader* rr, int code, const char* msg) {
    return PsetReaderError(rr, code, msg);
}

bool primsEqual(const float a[4][2], const float b[4][2], double tol) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
            if (std::fabs((double)a[i][j] - b[i][j]) > tol) return false;
    return true;
}

// Why eight chromaticities cannot describe a color space, or null when they can: each must be
// a finite number in [0, 1], the white's y above 0, and the primaries must span a triangle: the
// conversions to XYZ and back, adapted to the white, must exist.
const char* unusablePrimaries(const float p[4][2]) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
            if (!std::isfinite(p[i][j])) return "values not finite";
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
            if (p[i][j] < 0.f || p[i][j] > 1.f) return "values outside 0..1";
    if (!(p[3][1] > 0.f)) return "white y is 0";
    ColorMatrix m;
    if (!primariesValid(p) || !rgbToXyzWBMatrix(m, p) || !xyzToRgbWBMatrix(m, p))
        return "degenerate primaries";
    return nullptr;
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The rectangle covered by scanline s.
ImgRect scanRect(const RadReader* rr, int32_t s) {
    const int32_t W = rr->xres, H = rr->yres;
    switch (rr->res.orient & 7) {
    case 0:
    case 2:
        return ImgRect{s, s + 1, 0, H};
    case 1:
    case 3:
        return ImgRect{W - s - 1, W - s, 0, H};
    case 4:
    case 5:
        return ImgRect{0, W, H - s - 1, H - s};
    default:
        return ImgRect{0, W, s, s + 1};
    }
}

bool readScan(RadReader* rr, bool decode = true);

// Position the stream at scanline s (the scanline count means the end of the pixel data).
bool seekScan(RadReader* rr, int64_t s) {
    const int32_t count = rr->scanCount();
    if (s < 0 || s > count) return false;
    // The stream is at curScan: remember where that is. Offsets are only ever appended, so the
    // known ones are always scanlines 0 .. size-1.
    if (rr->curScan >= 0 && rr->curScan == (int64_t)rr->scanPos.size())
        rr->scanPos.push_back((int64_t)ftello(rr->fp));
    if (s != rr->curScan) {
        if (rr->scanAt(s) > 0) {
            if (fseeko(rr->fp, (off_t)rr->scanAt(s), SEEK_SET) != 0) {
                rr->curScan = -1;
                setError(rr, IREread, "seek error");
                return false;
            }
            rr->curScan = (int32_t)s;
        } else {
            // Beyond everything passed so far: continue from the last scanline known.
            if (rr->scanPos.empty() || rr->scanPos[0] <= 0) {
                rr->curScan = -1;
                return false;
            }
            const int32_t k = (int32_t)rr->scanPos.size() - 1;
            if (rr->curScan != k) {
                if (fseeko(rr->fp, (off_t)rr->scanPos[(size_t)k], SEEK_SET) != 0) {
                    rr->curScan = -1;
                    setError(rr, IREread, "seek error");
                    return false;
                }
                rr->curScan = k;
            }
            while (rr->curScan < s)
                if (!readScan(rr, false)) {
                    rr->curScan = -1;
                    return false;
                }
        }
    }
    rr->nextBand = scanRect(rr, rr->curScan);
    return true;
}

// Read the scanline at curScan into scanBuf, or only pass over it.
bool readScan(RadReader* rr, bool decode) {
    if (rr->curScan < 0 || rr->curScan >= rr->scanCount()) {
        setError(rr, IREread, "attempt to read past end of file");
        return false;
    }
    const int rc = decode ? radReadScan(rr->fp, rr->scanBuf.get(), rr->scanLen())
                          : radSkipScan(rr->fp, rr->scanBuf.get(), rr->scanLen());
    if (rc < 0) {
        setError(rr, IREtruncated, PformatMsg("unexpected EOF (scanline %d)", rr->curScan));
        rr->curScan = -1; // somewhere inside the scanline
        return false;
    }
    rr->curScan++;
    seekScan(rr, rr->curScan);
    if (rr->nframes == 0 && rr->curScan == rr->scanCount()) {
        // End of file right after a frame: now the number of frames is known.
        const int c = getc(rr->fp);
        if (c == EOF)
            rr->nframes = rr->frame + 1;
        else
            ungetc(c, rr->fp);
    }
    return true;
}

int headerLine(const char* line, void* user) {
    RadReader* rr = static_cast<RadReader*>(user);
    if (radIsMagic(line)) return 0;
    char fmt[RAD_FORMAT_SIZE];
    if (radFormatValue(line, fmt)) {
        if (std::strcmp(fmt, "32-bit_rle_rgbe") == 0) {
            rr->encoding = "RLE RGBE";
        } else if (std::strcmp(fmt, "32-bit_rle_xyze") == 0) {
            rr->encoding = "RLE XYZE";
            rr->inPrims = nullptr;
            rr->stonits /= RAD_WHITE_EFFICACY;
        } else {
            setError(rr, IREformat, PformatMsg("unrecognized data format: %s", fmt));
            return -1;
        }
        return 0;
    }
    if (startsWith(line, "PIXASPECT=")) {
        const double v = std::strtod(line + 10, nullptr);
        if (v >= 0.1 && v <= 10) rr->pixAspect = (float)(rr->pixAspect / v);
        return 0;
    }
    if (startsWith(line, "PRIMARIES=")) {
        float p[4][2];
        const int got = std::sscanf(line + 10, "%f %f %f %f %f %f %f %f", &p[0][0], &p[0][1],
                                    &p[1][0], &p[1][1], &p[2][0], &p[2][1], &p[3][0], &p[3][1]);
        if (const char* why = got == 8 ? unusablePrimaries(p) : "not eight numbers") {
            // Some writers put all zeros here; such a line says nothing about the colors.
            if (!rr->primariesWarned)
                PERROR(ERwarning, PformatMsg("Ignoring PRIMARIES= line (%s) of '%s': standard "
                                             "primaries used",
                                             why, rr->file));
            rr->primariesWarned = true;
            return 0;
        }
        std::memcpy(rr->filePrims, p, sizeof p);
        rr->inPrims = primsEqual(p, stdPrimaries, 1e-4) ? stdPrimaries : rr->filePrims;
        return 0;
    }
    if (startsWith(line, "EXPOSURE=")) {
        const double v = std::strtod(line + 9, nullptr);
        if (v > 1e-10 && v < 1e10) rr->stonits /= v;
        return 0;
    }
    if (startsWith(line, "FRAME=")) {
        if (rr->nframes == 1) rr->nframes = 0;
        rr->seqKind = 2;
        rr->frameTime = 0.1f;
    }
    return 0;
}

// A frame whose header was read but whose scanlines cannot be reached: nothing can be read
// until another frame is loaded.
bool frameUnusable(RadReader* rr) {
    rr->frame = -1;
    rr->curScan = -1;
    rr->scanPos.clear();
    rr->scanBuf.reset();
    return false;
}

bool loadFrame(RadReader* rr, int64_t n);

// Reach frame n by passing the frames before it.
bool walkToFrame(RadReader* rr, int64_t n) {
    const int64_t k = (int64_t)rr->framePos.size() - 1; // the last frame whose header is known
    if (!loadFrame(rr, k)) return false;
    while (rr->frame < n)
        if (!loadFrame(rr, (int64_t)rr->frame + 1)) return false;
    return true;
}

bool loadFrame(RadReader* rr, int64_t n) {
    if (!rr->fp || n < 0 || n > INT32_MAX) {
        rr->errCode = IREunknown;
        return false;
    }
    if (n == rr->frame) {
        rr->nextBand = rr->firstBand;
        rr->errCode = IREnone;
        return true;
    }
    if (rr->frame == 0 && rr->nframes == 1) {
        setError(rr, IREtruncated, "single-frame picture");
        return false;
    }
    rr->errCode = IREnone;
    if (n == 0) {
        rr->curScan = -1;
        if (fseeko(rr->fp, (off_t)rr->framePos[0], SEEK_SET) != 0) {
            setError(rr, IREread, "seek error");
            return false;
        }
        rr->encoding = nullptr;
        rr->inPrims = stdPrimaries;
        rr->pixAspect = 1.f;
        rr->stonits = RAD_WHITE_EFFICACY;
    } else if (rr->frame >= 0 && n == (int64_t)rr->frame + 1) {
        // The next header starts where this frame's pixel data ends.
        if (!seekScan(rr, rr->scanCount())) {
            if (rr->errCode == IREnone) setError(rr, IREread, "seek error");
            return false;
        }
        const int64_t pos = (int64_t)ftello(rr->fp);
        if ((int64_t)rr->framePos.size() <= n) rr->framePos.resize((size_t)n + 1, 0);
        rr->framePos[(size_t)n] = pos;
        rr->curScan = -1; // the stream moves into the header
    } else if (n < (int64_t)rr->framePos.size() && rr->framePos[(size_t)n] > 0) {
        rr->curScan = -1;
        if (fseeko(rr->fp, (off_t)rr->framePos[(size_t)n], SEEK_SET) != 0) {
            setError(rr, IREread, "seek error");
            return false;
        }
    } else {
        return walkToFrame(rr, n);
    }

    if (radReadHeader(rr->fp, headerLine, rr) < 0) {
        if (rr->errCode == IREnone) {
            rr->nframes = (int32_t)n;
            setError(rr, IREtruncated, n > 0 ? "no more frames" : "end of file in header");
        }
        return false;
    }
    rr->frame = (int32_t)n;
    if (rr->inPrims) {
        rr->cs = ImgColorSpace{IDTfloat, IPFrgb, 0, 1.f, 0.f, {}};
        std::memcpy(rr->cs.prims, rr->inPrims, sizeof rr->cs.prims);
    } else {
        rr->cs = PcopyColorSpace(ICSxyz);
    }

    char line[RAD_RESOLU_SIZE];
    PicResolution res;
    if (!std::fgets(line, sizeof line, rr->fp) || !radParseResolution(line, &res)) {
        setError(rr, IREformat, "missing image resolution");
        return frameUnusable(rr);
    }
    rr->res = res;
    const int32_t len = rr->scanLen();
    // A scanline must fit one float row of an image (rows are addressed with 32 bits), so no
    // size from the file makes the reader's own buffers larger than that.
    if ((int64_t)len * 3 * (int64_t)sizeof(float) > INT32_MAX) {
        setError(rr, IREmemory, "cannot allocate input buffers");
        return frameUnusable(rr);
    }
    rr->scanPos.clear();
    rr->scanBuf.reset(new (std::nothrow) RgbePixel[(size_t)len]);
    if (!rr->scanBuf) {
        setError(rr, IREmemory, "cannot allocate input buffers");
        return frameUnusable(rr);
    }
    if (rr->lumBuf && rr->lumCap < len) {
        // A tone mapping made for an earlier frame now meets longer scanlines.
        rr->lumBuf.reset(new (std::nothrow) int16_t[(size_t)len]);
        rr->lumCap = rr->lumBuf ? len : 0;
    }
    rr->scanPos.push_back((int64_t)ftello(rr->fp));
    rr->xres = res.resX;
    rr->yres = res.resY;
    rr->curScan = 0;
    if (rr->scanPos[0] <= 0 || !seekScan(rr, 0)) {
        setError(rr, IREformat, "cannot initialize first scanline");
        return frameUnusable(rr);
    }
    rr->firstBand = rr->nextBand;
    rr->errCode = IREnone;
    return true;
}

// The scanlines [first, last) that hold the rows and columns of rect taken every step-th pixel,
// and the stream positioned at the first.
bool scanRange(RadReader* rr, const ImgRect& rect, int step, int64_t* first, int64_t* last) {
    const int32_t W = rr->xres, H = rr->yres;
    if (!rr->scanBuf || rect.xleft >= rect.xright || rect.ytop >= rect.ybottom || rect.xleft < 0 ||
        rect.xright > W || rect.ytop < 0 || rect.ybottom > H)
        return false;
    // Where scanlines run against the picture axis, the first one wanted is that of the last
    // row or column taken, step - 1 before the far edge.
    switch (rr->res.orient & 7) {
    case 0:
    case 2:
        *first = rect.xleft, *last = rect.xright;
        break;
    case 1:
    case 3:
        *first = (int64_t)W - rect.xright + step - 1, *last = (int64_t)W - rect.xleft;
        break;
    case 4:
    case 5:
        *first = (int64_t)H - rect.ybottom + step - 1, *last = (int64_t)H - rect.ytop;
        break;
    default:
        *first = rect.ytop, *last = rect.ybottom;
        break;
    }
    if (rr->curScan == *first) {
        rr->nextBand = scanRect(rr, rr->curScan); // in case a frame reload reset it
        return true;
    }
    return seekScan(rr, *first);
}

// Where the pixels of a scanline go: pixel k of the run is scanline pixel d + k*t, stored at
// byte q + k*stride of the request's buffer.
struct Placement {
    int64_t d, n, q, stride;
};

// The placement of the scanline whose rectangle starts at (bx, by).
Placement place(const RadReader* rr, const ImgReadBuf* rb, int64_t bx, int64_t by) {
    const int t = rb->subsample;
    const int64_t p = PpixelSize(&rb->cs);
    const ImgRect& r = rb->rect;
    const int64_t Wb = r.xright / t - r.xleft / t, Hb = r.ybottom / t - r.ytop / t;
    switch (rr->res.orient & 7) {
    case 0:
    case 1: // scanlines are columns, pixels run upwards
        return {(int64_t)rr->yres - r.ybottom + t - 1, Hb,
                p * Wb * (Hb - 1) + p * ((bx - r.xleft) / t), -p * Wb};
    case 2:
    case 3: // scanlines are columns, pixels run downwards
        return {r.ytop, Hb, p * ((bx - r.xleft) / t), p * Wb};
    case 4:
    case 6: // scanlines are rows, pixels run to the right
        return {r.xleft, Wb, p * Wb * ((by - r.ytop) / t), p};
    default: // scanlines are rows, pixels run to the left
        return {(int64_t)rr->xres - r.xright + t - 1, Wb,
                p * Wb * ((by - r.ytop) / t) + p * (Wb - 1), -p};
    }
}

// Store the taken pixels of one decoded scanline as floats (the request is in the file's
// encoding).
void storeFloats(const ImgReadBuf* rb, const Placement& pl, const RgbePixel* src) {
    const int t = rb->subsample;
    uint8_t* const buf = rb->buf;
    if (t == 1 && pl.stride == (int64_t)(3 * sizeof(float))) {
        radDecodeRow(src + pl.d, (int)pl.n, reinterpret_cast<float*>(buf + pl.q));
        return;
    }
    for (int64_t k = 0; k < pl.n; k++) {
        float v[3];
        radDecodePixel(src[pl.d + k * t], v);
        std::memcpy(buf + pl.q + k * pl.stride, v, sizeof v);
    }
}

bool wantsFloats(const RadReader* rr, const ImgReadBuf* rb) {
    return rb->cs.dtype == IDTfloat && rb->cs.format == rr->cs.format;
}

bool wantsToneMapped(const RadReader* rr, const ImgReadBuf* rb) {
    return rb->cs.dtype == IDTubyte && rb->cs.format == IPFrgb && rr->tms && rr->lumBuf;
}

// Store the taken pixels of one decoded scanline tone-mapped, with lum (a scanline of entries)
// as scratch. Once the histogram pass has prepared the tone mapping, this only reads its state,
// so scanlines may be mapped at the same time.
int storeToneMapped(const RadReader* rr, const ImgReadBuf* rb, const Placement& pl,
                    const RgbePixel* src, int16_t* lum) {
    const int t = rb->subsample;
    uint8_t* const buf = rb->buf;
    int rc = TM_OK;
    if (pl.stride == 3 && t == 1) {
        rc = tmCvColrs(rr->tms, lum, buf + pl.q, src + pl.d, (int)pl.n);
        if (rc == TM_OK) rc = tmMapPixels(rr->tms, buf + pl.q, lum, buf + pl.q, (int)pl.n);
        return rc;
    }
    for (int64_t k = 0; k < pl.n && rc == TM_OK; k++) {
        uint8_t* px = buf + pl.q + k * pl.stride;
        rc = tmCvColrs(rr->tms, lum, px, src + pl.d + k * t, 1);
        if (rc == TM_OK) rc = tmMapPixels(rr->tms, px, lum, px, 1);
    }
    return rc;
}

// Read scanline s and store the pixels of it that the request takes.
bool scanConvert(RadReader* rr, ImgReadBuf* rb, int64_t s) {
    if (rr->curScan != s && !seekScan(rr, s)) {
        if (rr->errCode == IREnone) setError(rr, IREunknown, "illegal read rectangle");
        return false;
    }
    const Placement pl = place(rr, rb, rr->nextBand.xleft, rr->nextBand.ytop);
    if (!readScan(rr)) return false;
    const RgbePixel* src = rr->scanBuf.get();
    if (wantsFloats(rr, rb)) {
        storeFloats(rb, pl, src);
        return true;
    }
    if (wantsToneMapped(rr, rb)) {
        const int rc = storeToneMapped(rr, rb, pl, src, rr->lumBuf.get());
        if (rc != TM_OK) {
            setError(rr, IREunknown, tmErrorText(rc));
            return false;
        }
        return true;
    }
    setError(rr, IREunknown, "pixel format mismatch in RRscanConvert");
    return false;
}

// Scanlines read a chunk of the file at a time: an index pass over their packet headers finds
// where each run-length scanline of the chunk starts, then the scanlines are decoded on the
// thread pool, each into its own place. Returns the first scanline of [s, last) not done: one
// that is not a whole run-length scanline within a chunk, damaged, or of another encoding is left
// to the scanline-by-scanline reading, which reports what is wrong with it.
int64_t parallelScans(RadReader* rr, ImgReadBuf* rb, int64_t s, int64_t last) {
    const int n = rr->scanLen();
    const bool floats = wantsFloats(rr, rb);
    if (rb->subsample != 1 || !(floats || wantsToneMapped(rr, rb)) || last - s < 16 || n < 8 ||
        n > 0x7fff || PthreadCount() < 2)
        return s;
    if (rr->curScan != s && !seekScan(rr, s)) return s;
    constexpr size_t CHUNK = 8 << 20;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[CHUNK]);
    if (!chunk) return s;
    PadviseHugePages(chunk.get(), CHUNK);
    std::vector<size_t> starts;
    while (s < last) {
        const int64_t base = (int64_t)ftello(rr->fp);
        if (base < 0) return s;
        const size_t got = fread_unlocked(chunk.get(), 1, CHUNK, rr->fp);
        starts.clear();
        size_t pos = 0, len = 0;
        while (s + (int64_t)starts.size() < last && radScanExtent(chunk.get() + pos, got - pos, n, &len)) {
            starts.push_back(pos);
            pos += len;
        }
        starts.push_back(pos); // the end of the last one
        const int64_t count = (int64_t)starts.size() - 1;
        // Back to where the scanline reading goes on.
        if (fseeko(rr->fp, (off_t)(base + (int64_t)pos), SEEK_SET) != 0) {
            rr->curScan = -1;
            return s;
        }
        if (count == 0) {
            rr->curScan = (int32_t)s;
            return s;
        }
        const uint8_t* const bytes = chunk.get();
        std::atomic<int64_t> failed{count}; // the first scanline whose mapping failed
        PparallelFor(count, 8, [&](int64_t b, int64_t e) {
            thread_local RgbePixel px[0x7fff];
            thread_local int16_t lum[0x7fff];
            for (int64_t i = b; i < e; i++) {
                const size_t at = starts[(size_t)i];
                radDecodeScanBytes(bytes + at, starts[(size_t)i + 1] - at, n, px);
                const ImgRect band = scanRect(rr, (int32_t)(s + i));
                const Placement pl = place(rr, rb, band.xleft, band.ytop);
                if (floats) {
                    storeFloats(rb, pl, px);
                } else if (storeToneMapped(rr, rb, pl, px, lum) != TM_OK) {
                    int64_t f = failed.load();
                    while (i < f && !failed.compare_exchange_weak(f, i)) {
                    }
                }
            }
        });
        // The offsets of the scanlines passed, as the scanline reading would note them.
        for (int64_t i = 1; i <= count; i++)
            if (s + i == (int64_t)rr->scanPos.size())
                rr->scanPos.push_back(base + (int64_t)starts[(size_t)i]);
        s += count;
        rr->curScan = (int32_t)s;
        seekScan(rr, s);
        // A scanline whose mapping failed is read again one by one, which reports it.
        if (failed.load() < count) return s - count + failed.load();
        if (rr->nframes == 0 && rr->curScan == rr->scanCount()) {
            const int c = getc(rr->fp);
            if (c == EOF)
                rr->nframes = rr->frame + 1;
            else
                ungetc(c, rr->fp);
        }
        if (got < CHUNK && pos == got) break; // the end of the file
    }
    return s;
}

// The brightness histogram of the whole frame, every k-th pixel of every k-th scanline for
// large pictures.
bool histogramPass(RadReader* rr) {
    TmState* tms = rr->tms;
    int16_t* lum = rr->lumBuf.get();
    const int32_t len = rr->scanLen(), count = rr->scanCount();
    const int64_t area = (int64_t)rr->xres * rr->yres;
    if (area > HISTO_SAMPLES) {
        const int64_t k = (int64_t)std::sqrt((double)area / HISTO_SAMPLES) + 1;
        for (int64_t s = 0; s < count; s += k) {
            if (!seekScan(rr, s) || !readScan(rr)) return false;
            const int64_t c = len / k;
            for (int64_t j = c - 1; j >= 0; j--)
                if (tmCvColrs(tms, lum + j, nullptr, rr->scanBuf.get() + j * k, 1) != TM_OK)
                    return false;
            if (tmAddHisto(tms, lum, (int)c, 1) != TM_OK) return false;
        }
        return true;
    }
    if (!seekScan(rr, 0)) return false;
    for (int32_t s = 0; s < count; s++) {
        if (!readScan(rr)) return false;
        if (tmCvColrs(tms, lum, nullptr, rr->scanBuf.get(), len) != TM_OK) return false;
        if (tmAddHisto(tms, lum, len, 1) != TM_OK) return false;
    }
    return true;
}

// Prepare the tone mapping to the request's 8-bit display encoding; false to read floats.
bool setupToneMap(RadReader* rr, const ImgReadBuf* rb) {
    if (rr->tms && primsEqual(rb->cs.prims, rr->outPrims, 1e-4)) return rr->lumBuf != nullptr;
    if (rb->cs.logorig > 0) return false; // log-encoded bytes are not tone-mapped
    std::memcpy(rr->outPrims, rb->cs.prims, sizeof rr->outPrims);
    tmDestroy(rr->tms);
    rr->tms = tmCreate(rr->tmFlags ? TM_HUMAN_FLAGS | TM_FLAG_QUIET : TM_FLAG_QUIET, rr->outPrims,
                       rb->cs.gamma);
    if (!rr->tms) return false;
    // The same primaries as the display's: the library then skips the color transform.
    TmPrimaries in = rr->inPrims;
    if (in && primsEqual(in, rr->outPrims, 1e-4)) in = rr->outPrims;
    const int32_t len = rr->scanLen();
    bool ok = tmSetSpace(rr->tms, in, rr->stonits, nullptr) == TM_OK;
    // No conversion from the picture's colors to the display's: the display primaries are
    // degenerate (the picture's own are checked when the header is read).
    if (!ok) setError(rr, IREunsupported, "cannot tone-map to degenerate output primaries");
    if (ok && !rr->lumBuf) {
        rr->lumBuf.reset(new (std::nothrow) int16_t[(size_t)len]);
        rr->lumCap = rr->lumBuf ? len : 0;
        ok = rr->lumBuf != nullptr;
    }
    ok = ok && histogramPass(rr) &&
         tmComputeMapping(rr->tms, rb->cs.gamma, rr->tmDynRange, rr->tmMaxLum) == TM_OK;
    if (!ok) {
        rr->lumBuf.reset();
        rr->lumCap = 0;
    }
    return ok;
}

ImgReader* RRopen(const char* path) {
    if (!path) return nullptr;
    RadReader* rr = new (std::nothrow) RadReader;
    if (!rr) return nullptr;
    rr->fp = std::fopen(path, "rb");
    if (!rr->fp) {
        delete rr;
        return nullptr;
    }
    // Fewer reads: glibc keeps its own 4 KiB buffer when it is asked for a size only.
    constexpr size_t IO_BUFFER = 1 << 20;
    rr->ioBuf.reset(new (std::nothrow) char[IO_BUFFER]);
    if (rr->ioBuf) std::setvbuf(rr->fp, rr->ioBuf.get(), _IOFBF, IO_BUFFER);
    rr->kind = &radianceKind;
    Pstrlcpy(rr->file, path, sizeof rr->file);
    rr->frame = -1;
    rr->nframes = 1;
    rr->seqKind = 0;
    rr->frameTime = 0;
    rr->pixAspect = 1.f;
    if (loadFrame(rr, 0)) return rr;
    // The reader goes back with its reason; the registry reports it and closes the reader.
    std::fclose(rr->fp);
    rr->fp = nullptr;
    rr->scanBuf.reset();
    rr->scanPos.clear();
    if (rr->errCode == IREnone) setError(rr, IREunknown, "cannot read picture");
    return rr;
}

int RRseekFrame(ImgReader* r, int n, int whence) {
    if (!r) return IREunknown;
    RadReader* rr = rad(r);
    int64_t target;
    if (whence == 0)
        target = n;
    else if (whence == 1 || whence == 2)
        target = (int64_t)rr->frame + n;
    else
        target = 0;
    loadFrame(rr, target);
    return rr->errCode;
}

int RRgetInfo(ImgReader* r, ImgInfo* info) {
    if (!r || !info) return IREunknown;
    RadReader* rr = rad(r);
    if (!rr->fp) return rr->errCode = IREunknown;
    *info = defImgInfo;
    rr->curScan = -1; // the stream is about to move
    if (fseeko(rr->fp, (off_t)rr->framePos[0], SEEK_SET) != 0)
        return setError(rr, IREread, "cannot rewind to picture header");
    info->flags |= IIFstonits;
    info->stonits = (float)rr->stonits;
    if (radReadInfo(rr->fp, info) < 0)
        return setError(rr, IREunknown, "error encountered reading info header");
    if (rr->frame > 0 && rr->frame < (int64_t)rr->framePos.size() &&
        rr->framePos[(size_t)rr->frame] > 0) {
        if (fseeko(rr->fp, (off_t)rr->framePos[(size_t)rr->frame], SEEK_SET) != 0 ||
            radReadInfo(rr->fp, info) < 0)
            return setError(rr, IREunknown, "error encountered reading frame header");
    }
    return rr->errCode = IREnone;
}

int RRsetToneMap(ImgReader* r, double dynRange, double maxLum, int flags) {
    if (!r) return IREunknown;
    RadReader* rr = rad(r);
    rr->tmDynRange = dynRange;
    rr->tmMaxLum = maxLum;
    rr->tmFlags = flags;
    tmDestroy(rr->tms);
    rr->tms = nullptr;
    return IREnone;
}

int RRreadRec(ImgReader* r, ImgReadBuf* rb) {
    if (!r || !rb) return IREunknown;
    RadReader* rr = rad(r);
    if (!rr->fp) return rr->errCode = IREunknown;
    bool allocate = rb->buf == nullptr;
    // The caller gets either tone-mapped display bytes or exactly the file's float encoding.
    if (rb->cs.dtype == IDTubyte && rb->cs.format == IPFrgb) {
        rr->errCode = IREnone;
        if (!setupToneMap(rr, rb)) {
            // A damaged picture or one without any light fails with its reason; otherwise the
            // caller gets the native floats.
            if (rr->errCode != IREnone) return rr->errCode;
            if (rr->tms && rr->tms->histMin > rr->tms->histMax)
                return setError(rr, IREformat, "Cannot tone-map black image");
            rb->cs = PcopyColorSpace(rr->cs);
            allocate = true;
        }
    } else if (!PmatchColorSpace(&rb->cs, &rr->cs, PCMall)) {
        rb->cs = PcopyColorSpace(rr->cs);
        allocate = true;
    }
    PalignReadRect(rb);
    rr->errCode = IREnone;
    int64_t first, last;
    if (!scanRange(rr, rb->rect, rb->subsample, &first, &last)) {
        if (rr->errCode == IREnone) setError(rr, IREunknown, "illegal read rectangle");
        return rr->errCode;
    }
    if (allocate) {
        // Deliver the first scanline of the range in a buffer of our own.
        rb->rect = rr->nextBand;
        PalignReadRect(rb);
        last = first + rb->subsample;
        const int t = rb->subsample;
        const ImgRect& q = rb->rect;
        const int64_t size = PcheckedSize(q.ybottom / t - q.ytop / t, q.xright / t - q.xleft / t,
                                          PpixelSize(&rb->cs));
        if (size <= 0) return setError(rr, IREunknown, "internal buffer size error");
        rb->buf = static_cast<uint8_t*>(std::malloc((size_t)size));
        if (!rb->buf) return setError(rr, IREmemory, "cannot allocate new read buffer");
    }
    {
        const int t = rb->subsample;
        const ImgRect& q = rb->rect;
        PadviseHugePages(rb->buf, PcheckedSize(q.ybottom / t - q.ytop / t,
                                              q.xright / t - q.xleft / t, PpixelSize(&rb->cs)));
    }
    for (int64_t s = parallelScans(rr, rb, first, last); s < last; s += rb->subsample)
        if (!scanConvert(rr, rb, s)) break;
    return rr->errCode;
}

void RRclose(ImgReader* r) {
    delete rad(r);
}

// ---------------------------------------------------------------- writer

const char* RWdescribe(const ImgColorSpace* cs, int quality) {
    if (!cs || cs->logorig > 0 || cs->dtype != IDTfloat) return nullptr;
    // The file holds linear values; a gamma-encoded float image would be mislabelled.
    if (std::fabs(cs->gamma - 1.f) >= 0.0001f) return nullptr;
    if (cs->format != IPFrgb && cs->format != IPFxyz) return nullptr;
    const bool xyz = cs->format == IPFxyz;
    if (quality >= 100) return xyz ? "Radiance 32-bit XYZE" : "Radiance 32-bit RGBE";
    return xyz ? "Radiance RLE XYZE" : "Radiance RLE RGBE";
}

void writeHeader(FILE* fp, const ImgWriteBuf* wb, bool xyz) {
    const ImgInfo& info = wb->info;
    radWriteInfo(&info, fp);
    if (info.flags & IIFstonits)
        std::fprintf(fp, "%s%e\n",
                     "EXPOSURE=", (xyz ? 1.0 : RAD_WHITE_EFFICACY) / (double)info.stonits);
    if ((info.flags & IIFhvangle) && !(info.flags & IIFview) && info.hvangle > 0.1f) {
        const double vv = std::atan((double)wb->yres / (wb->xres * (double)wb->pixAspect) *
                                    std::tan(info.hvangle * 0.008726646259971648)) *
                          114.59155902616465;
        std::fprintf(fp, "VIEW= -vtv -vh %f -vv %f\n", (double)info.hvangle, vv);
    }
    if (!xyz) {
        const float(&p)[4][2] = wb->csp->prims;
        std::fprintf(fp, "%s %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", "PRIMARIES=", p[0][0],
                     p[0][1], p[1][0], p[1][1], p[2][0], p[2][1], p[3][0], p[3][1]);
    }
    if (wb->pixAspect < 0.99f || wb->pixAspect > 1.01f)
        std::fprintf(fp, "%s%f\n", "PIXASPECT=", 1.0 / wb->pixAspect);
    radWriteFormat(fp, xyz ? "32-bit_rle_xyze" : "32-bit_rle_rgbe");
    std::fputc('\n', fp);
}

// Resolution-string orientation for each Exif orientation 1..8 (the pixels stay in stored order).
constexpr int exifToRadOrient[9] = {6, 6, 7, 5, 4, 2, 3, 1, 0};

// Lift negative components of a flat RGB pixel towards the gray of its brightness.
void clipBlack(float c[3]) {
    static const float black[3] = {0, 0, 0}, white[3] = {1, 1, 1};
    const double Y =
        0.26510582010582007 * c[0] + 0.6701058201058199 * c[1] + 0.06478835978835978 * c[2];
    clipGamut(c, (float)Y, 1, black, white);
}

// Buffered data meets a full disk only at the flush and the close: they decide. The file size,
// 1 for a device or a pipe, or 0 on failure.
long finish(OutFile& out, bool regular) {
    FILE* const fp = out.get();
    if (std::fflush(fp) != 0) return 0;
    const int64_t size = regular ? (int64_t)ftello(fp) : 1;
    if (!out.Close() || size <= 0) return 0;
    return (long)size;
}

// The rows as run-length scanlines: groups of rows are coded on the thread pool, each into a
// slot of a ring, and written in order as they are done.
bool writeCodedRows(FILE* fp, const ImgWriteBuf* wb) {
    const int n = wb->xres;
    const size_t bound = radScanBound(n);
    constexpr size_t GROUP_BYTES = 256 << 10, RING_BYTES = 8 << 20;
    const int group = (int)std::max<size_t>(1, std::min<size_t>(64, GROUP_BYTES / bound));
    const int64_t groups = ((int64_t)wb->yres + group - 1) / group;
    const int slots = (int)std::max<size_t>(1, RING_BYTES / (bound * (size_t)group));
    const size_t slotBytes = bound * (size_t)group;
    std::unique_ptr<uint8_t[]> coded(new (std::nothrow) uint8_t[slotBytes * (size_t)slots]);
    std::vector<size_t> lengths((size_t)slots * (size_t)group);
    if (!coded) return false;
    PadviseHugePages(coded.get(), (int64_t)(slotBytes * (size_t)slots));
    auto make = [&](int64_t g, int slot) {
        thread_local std::vector<RgbePixel> px;
        if (px.size() < (size_t)n) {
            try {
                px.resize((size_t)n);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        const int64_t y0 = g * group, rows = std::min<int64_t>(group, wb->yres - y0);
        for (int64_t i = 0; i < rows; i++) {
            const auto* row =
                reinterpret_cast<const float*>(wb->img + (ptrdiff_t)(y0 + i) * wb->rowsize);
            radEncodeRow(row, n, px.data());
            lengths[(size_t)slot * group + (size_t)i] =
                radEncodeScan(px.data(), n, coded.get() + slotBytes * slot + (size_t)i * bound);
        }
        return true;
    };
    auto take = [&](int64_t g, int slot) {
        const int64_t rows = std::min<int64_t>(group, wb->yres - g * group);
        for (int64_t i = 0; i < rows; i++) {
            const size_t len = lengths[(size_t)slot * group + (size_t)i];
            if (std::fwrite(coded.get() + slotBytes * slot + (size_t)i * bound, 1, len, fp) != len)
                return false;
        }
        return true;
    };
    return PparallelOrdered(groups, slots, make, take);
}

long RWwrite(const char* path, const ImgWriteBuf* wb) {
    if (!path || !*path || !wb || wb->xres <= 0 || wb->yres <= 0 || !wb->img || !wb->csp ||
        wb->csp->dtype != IDTfloat || (wb->csp->format != IPFrgb && wb->csp->format != IPFxyz))
        return 0;
    // The stream's buffer outlives the stream.
    constexpr size_t IO_BUFFER = 1 << 20;
    std::unique_ptr<char[]> ioBuf(new (std::nothrow) char[IO_BUFFER]);
    OutFile out(PopenForWriting(path));
    if (!out) return 0;
    FILE* const fp = out.get();
    if (ioBuf) std::setvbuf(fp, ioBuf.get(), _IOFBF, IO_BUFFER);
    // A device or a pipe is written as it is, but has no file size to give back.
    struct stat st;
    const bool regular = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
    const bool xyz = wb->csp->format == IPFxyz;
    const ImgInfo& info = wb->info;
    writeHeader(fp, wb, xyz);
    int orient = ORI_STANDARD;
    if (info.flags & IIForientation) {
        int o = info.orientation;
        if (o < 1 || o > 8) {
            if (wb->outName)
                PERROR(ERwarning, PformatMsg("Orientation %d of '%s' is not 1..8: taken as 1", o,
                                             wb->outName));
            else
                PERROR(ERwarning, PformatMsg("Orientation %d is not 1..8: taken as 1", o));
            o = 1;
        }
        orient = exifToRadOrient[o];
    }
    bool ok = radWriteResolution(fp, orient, wb->xres, wb->yres) == 0;
    const bool flat = (info.flags & IIFquality) && info.quality >= 100;
    if (!flat) return ok && writeCodedRows(fp, wb) ? finish(out, regular) : 0;
    for (int y = 0; ok && y < wb->yres; y++) {
        const float* row = reinterpret_cast<const float*>(wb->img + (ptrdiff_t)y * wb->rowsize);
        RgbePixel* px = radScratch((size_t)wb->xres);
        if (!px) {
            ok = false;
            break;
        }
        for (int x = 0; x < wb->xres; x++, row += 3) {
            float c[3] = {row[0], row[1], row[2]};
            if (!xyz) clipBlack(c);
            px[x] = radEncodePixel(c[0], c[1], c[2]);
        }
        ok = std::fwrite(px, sizeof(RgbePixel), (size_t)wb->xres, fp) == (size_t)wb->xres;
    }
    return ok ? finish(out, regular) : 0;
}

} // namespace

const ImgReaderKind radianceKind = {"Radiance.hdr.pic.rgbe.xyze",
                                    RRopen,
                                    RRseekFrame,
                                    RRgetInfo,
                                    nullptr,
                                    RRsetToneMap,
                                    RRreadRec,
                                    RRclose};

const ImgWriter radianceWriter = {"hdr", RWdescribe, RWwrite};
