// Radiance pixels and scanlines: shared-exponent encoding, flat and run-length scanline codecs.
#include "color.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MINRUN = 4;       // shortest run worth a run packet
constexpr int MAXRUN = 127;     // longest run of one packet (count byte 128 + 127)
constexpr int MAXLITERAL = 128; // longest literal packet
constexpr int MINELEN = 8;      // narrower scanlines are written flat
constexpr int MAXELEN = 0x7fff; // wider ones too: the length must fit in 15 bits
constexpr int MAXSHIFT = 24;    // repeat counts of more than 32 bits are never needed

RgbePixel* scratchBuf = nullptr;
size_t scratchSize = 0;

inline uint8_t* bytesOf(RgbePixel* p) {
    return reinterpret_cast<uint8_t*>(p);
}
inline const uint8_t* bytesOf(const RgbePixel* p) {
    return reinterpret_cast<const uint8_t*>(p);
}

inline bool isRepeat(const RgbePixel& p) {
    return p.r == 1 && p.g == 1 && p.b == 1;
}

// Flat pixels with old-style repeat records (mantissas 1, 1, 1): the exponent byte counts
// repetitions of the previous pixel, consecutive records forming a little-endian count.
// The first `filled` pixels are already in place (the first of a scanline whose first bytes
// looked like a run-length mark). Records are read in chunks of at most the pixels still
// missing, straight into place; from a repeat record on, the rest of the chunk is interpreted
// record by record, and records read beyond a scanline that repeats finished early are given
// back to the stream.
int readOldScan(FILE* fp, RgbePixel* px, int n, int filled) {
    constexpr int CHUNK = 2048;
    RgbePixel rec[CHUNK];
    int shift = 0;
    while (filled < n) {
        const int want = n - filled < CHUNK ? n - filled : CHUNK;
        RgbePixel* dst = px + filled;
        const int got = (int)fread(dst, sizeof(RgbePixel), (size_t)want, fp);
        int k = 0;
        while (k < got && !isRepeat(dst[k]))
            k++;
        if (k > 0) {
            filled += k;
            shift = 0;
        }
        if (k < got) {
            const int m = got - k;
            std::memcpy(rec, dst + k, (size_t)m * sizeof(RgbePixel));
            for (int j = 0; j < m; j++) {
                const RgbePixel p = rec[j];
                if (isRepeat(p)) {
                    // A repeat without a previous pixel in this scanline cannot be decoded.
                    if (filled == 0) return -1;
                    int64_t count = (int64_t)p.e << shift;
                    if (count > n - filled) count = n - filled;
                    const RgbePixel prev = px[filled - 1];
                    for (int64_t i = 0; i < count; i++)
                        px[filled++] = prev;
                    if (shift < MAXSHIFT) shift += 8;
                } else {
                    px[filled++] = p;
                    shift = 0;
                }
                if (filled == n) {
                    const int extra = m - j - 1;
                    if (extra > 0 &&
                        fseeko(fp, -(off_t)extra * (off_t)sizeof(RgbePixel), SEEK_CUR) != 0)
                        return -1;
                    return 0;
                }
            }
        }
        if (got < want) return -1; // end of file
    }
    return 0;
}

// One byte plane of a new-style scanline: run and literal packets until n bytes are filled.
int readPlane(FILE* fp, uint8_t* plane, int n) {
    uint8_t lit[MAXLITERAL];
    int j = 0;
    while (j < n) {
        const int c = getc_unlocked(fp);
        if (c == EOF) return -1;
        if (c > 128) {
            const int cnt = c & 127;
            if (cnt > n - j) return -1;
            const int v = getc_unlocked(fp);
            if (v == EOF) return -1;
            for (int k = 0; k < cnt; k++)
                plane[4 * (j + k)] = (uint8_t)v;
            j += cnt;
        } else {
            if (c > n - j) return -1;
            if (c > 0 && fread(lit, 1, (size_t)c, fp) != (size_t)c) return -1;
            for (int k = 0; k < c; k++)
                plane[4 * (j + k)] = lit[k];
            j += c;
        }
    }
    return 0;
}

// One byte plane written as run and literal packets.
void writePlane(FILE* fp, const uint8_t* plane, int n) {
    auto at = [plane](int k) { return plane[4 * k]; };
    uint8_t lit[MAXLITERAL];
    int j = 0;
    while (j < n) {
        // Find the next run of at least MINRUN equal bytes.
        int beg = j, cnt = 0;
        for (; beg < n; beg += cnt) {
            cnt = 1;
            while (cnt < MAXRUN && beg + cnt < n && at(beg + cnt) == at(beg))
                cnt++;
            if (cnt >= MINRUN) break;
        }
        if (beg >= n) cnt = 0;
        // Two or three equal bytes before the run make a short run.
        if (beg - j > 1 && beg - j < MINRUN) {
            int k = j + 1;
            while (k < beg && at(k) == at(j))
                k++;
            if (k == beg) {
                putc_unlocked(128 + beg - j, fp);
                putc_unlocked(at(j), fp);
                j = beg;
            }
        }
        // Everything else before the run goes out as literals.
        while (j < beg) {
            const int m = beg - j < MAXLITERAL ? beg - j : MAXLITERAL;
            for (int k = 0; k < m; k++)
                lit[k] = at(j + k);
            putc_unlocked(m, fp);
            fwrite(lit, 1, (size_t)m, fp);
            j += m;
        }
        if (cnt >= MINRUN) {
            putc_unlocked(128 + cnt, fp);
            putc_unlocked(at(beg), fp);
            j = beg + cnt;
        }
    }
}

} // namespace

namespace {

// 2^n for the exponents an RGBE pixel can need (|n| far below 1022), built from its bits.
double powerOfTwo(int n) {
    const uint64_t bits = (uint64_t)(1023 + n) << 52;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The decoding factor of each exponent byte, built once.
const float* decodeScale() {
    static const auto table = [] {
        std::array<float, 256> t{};
        for (int e = 1; e < 256; e++) t[(size_t)e] = std::ldexp(1.f, e - (RGBE_EXCESS + 8));
        return t;
    }();
    return table.data();
}

} // namespace

RgbePixel radEncodePixel(float r, float g, float b) {
    if (std::isnan(r) || std::isnan(g) || std::isnan(b)) return RgbePixel{0, 0, 0, 0};
    double v = r;
    if (g > v) v = g;
    if (b > v) v = b;
    if (v <= 1e-32) return RgbePixel{0, 0, 0, 0};
    // 2^127 and above need an exponent byte of 256 or more: the pixel is scaled down so that its
    // largest component becomes the largest value stored, 255.5 * 2^119 (mantissa 255, exponent
    // 255), keeping the ratios and so the hue. An infinite maximum keeps the infinite components.
    if (v >= 0x1p127) {
        const bool inf = std::isinf(v);
        auto sat = [v, inf](float c) -> uint8_t {
            if (!(c > 0)) return 0;
            const double t = inf ? (std::isinf(c) ? 1.0 : 0.0) : c / v;
            return (uint8_t)(int)(t * 255.5);
        };
        return RgbePixel{sat(r), sat(g), sat(b), 255};
    }
    // v is a normal float here (1e-32 is far above the smallest normal), so its exponent field
    // gives frexp's exponent e directly, and frexp(v) * 256 / v is exactly 2^(8 - e).
    uint32_t bits;
    const float vf = (float)v;
    std::memcpy(&bits, &vf, sizeof bits);
    const int e = (int)((bits >> 23) & 0xff) - 126;
    const double d = powerOfTwo(8 - e);
    auto mant = [d](float c) { return c > 0 ? (uint8_t)(int)(c * d) : (uint8_t)0; };
    return RgbePixel{mant(r), mant(g), mant(b), (uint8_t)(e + RGBE_EXCESS)};
}

void radDecodePixel(RgbePixel p, float out[3]) {
    if (p.e == 0) {
        out[0] = out[1] = out[2] = 0.f;
        return;
    }
    const float f = decodeScale()[p.e]; // 2^(e - 136), as ldexp gives it
    out[0] = (p.r + 0.5f) * f;
    out[1] = (p.g + 0.5f) * f;
    out[2] = (p.b + 0.5f) * f;
}

int radWriteScan(FILE* fp, const RgbePixel* pixels, int n) {
    if (!fp || !pixels || n < 0) return -1;
    if (n < MINELEN || n > MAXELEN) {
        const size_t done = fwrite(pixels, sizeof(RgbePixel), (size_t)n, fp);
        return -(int)((size_t)n - done);
    }
    putc_unlocked(2, fp);
    putc_unlocked(2, fp);
    putc_unlocked(n >> 8, fp);
    putc_unlocked(n & 0xff, fp);
    for (int i = 0; i < 4; i++)
        writePlane(fp, bytesOf(pixels) + i, n);
    return ferror(fp) ? -1 : 0;
}

int radReadScan(FILE* fp, RgbePixel* pixels, int n) {
    if (!fp || !pixels || n < 0) return -1;
    if (n < MINELEN || n > MAXELEN) return readOldScan(fp, pixels, n, 0);
    const int c = getc_unlocked(fp);
    if (c == EOF) return -1;
    if (c != 2) {
        ungetc(c, fp);
        return readOldScan(fp, pixels, n, 0);
    }
    const int c1 = getc_unlocked(fp);
    const int c2 = getc_unlocked(fp);
    const int c3 = getc_unlocked(fp);
    if (c3 == EOF) return -1;
    if (c1 != 2 || (c2 & 0x80)) {
        // Not a run-length mark: these four bytes are the first flat pixel.
        pixels[0] = RgbePixel{2, (uint8_t)c1, (uint8_t)c2, (uint8_t)c3};
        return readOldScan(fp, pixels, n, 1);
    }
    if ((c2 << 8 | c3) != n) return -1;
    for (int i = 0; i < 4; i++)
        if (readPlane(fp, bytesOf(pixels) + i, n) < 0) return -1;
    return 0;
}

RgbePixel* radScratch(size_t n) {
    if (n == 0) {
        std::free(scratchBuf);
        scratchBuf = nullptr;
        scratchSize = 0;
        return nullptr;
    }
    if (n > scratchSize) {
        std::free(scratchBuf);
        scratchSize = 0;
        scratchBuf = n <= SIZE_MAX / sizeof(RgbePixel)
                         ? static_cast<RgbePixel*>(std::malloc(n * sizeof(RgbePixel)))
                         : nullptr;
        if (!scratchBuf) return nullptr;
        scratchSize = n;
    }
    return scratchBuf;
}

int radWriteFloatScan(FILE* fp, const float* rgb, int n) {
    if (!fp || !rgb || n < 0) return -1;
    RgbePixel* row = radScratch(n > 0 ? (size_t)n : 1);
    if (!row) return -1;
    for (int k = 0; k < n; k++, rgb += 3)
        row[k] = radEncodePixel(rgb[0], rgb[1], rgb[2]);
    return radWriteScan(fp, row, n) < 0 ? -1 : 0;
}
