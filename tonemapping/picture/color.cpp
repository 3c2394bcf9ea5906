// Radiance pixels and scanlines: shared-exponent encoding, flat and run-length scanline codecs.
#include "color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// One byte plane of a new-style scanline, stored contiguously: run and literal packets until n
// bytes are filled.
int readPlane(FILE* fp, uint8_t* plane, int n) {
    int j = 0;
    while (j < n) {
        const int c = getc_unlocked(fp);
        if (c == EOF) return -1;
        if (c > 128) {
            const int cnt = c & 127;
            if (cnt > n - j) return -1;
            const int v = getc_unlocked(fp);
            if (v == EOF) return -1;
            std::memset(plane + j, v, (size_t)cnt);
            j += cnt;
        } else {
            if (c > n - j) return -1;
            if (c > 0 && fread_unlocked(plane + j, 1, (size_t)c, fp) != (size_t)c) return -1;
            j += c;
        }
    }
    return 0;
}

// Four contiguous planes of n bytes each into n pixels, and back.
void interleave(const uint8_t* planes, int n, RgbePixel* px) {
    const uint8_t *p0 = planes, *p1 = planes + n, *p2 = planes + 2 * n, *p3 = planes + 3 * n;
    uint8_t* out = bytesOf(px);
    for (int k = 0; k < n; k++) {
        out[4 * k] = p0[k];
        out[4 * k + 1] = p1[k];
        out[4 * k + 2] = p2[k];
        out[4 * k + 3] = p3[k];
    }
}

void deinterleave(const RgbePixel* px, int n, uint8_t* planes) {
    const uint8_t* in = bytesOf(px);
    uint8_t *p0 = planes, *p1 = planes + n, *p2 = planes + 2 * n, *p3 = planes + 3 * n;
    for (int k = 0; k < n; k++) {
        p0[k] = in[4 * k];
        p1[k] = in[4 * k + 1];
        p2[k] = in[4 * k + 2];
        p3[k] = in[4 * k + 3];
    }
}

// The planes of one run-length scanline (at most MAXELEN pixels), one buffer a thread.
uint8_t* planeScratch() {
    thread_local uint8_t buf[4 * MAXELEN];
    return buf;
}

// The first k in [j, n - 3) that starts four equal bytes, or n when there is none. The first such
// k also starts the run the byte-by-byte search from j would find: a maximal run that begins
// before k and holds p[k] would start four equal bytes earlier.
int findRun(const uint8_t* p, int j, int n) {
    int k = j;
#if defined(__SSE2__)
    for (; k + 3 + 16 <= n; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 2));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 3));
        const __m128i eq =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)),
                          _mm_cmpeq_epi8(c, d));
        const int mask = _mm_movemask_epi8(eq);
        if (mask) return k + __builtin_ctz((unsigned)mask);
    }
#endif
    for (; k + 3 < n; k++)
        if (p[k] == p[k + 1] && p[k + 1] == p[k + 2] && p[k + 2] == p[k + 3]) return k;
    return n;
}

// Length of the run of p[k] starting at k, at most `limit` bytes.
int runLength(const uint8_t* p, int k, int limit) {
    int cnt = 1;
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8((char)p[k]);
    while (cnt + 16 <= limit) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + cnt));
        const unsigned same = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(a, v));
        if (same != 0xffff) return cnt + __builtin_ctz(~same);
        cnt += 16;
    }
#endif
    while (cnt < limit && p[k + cnt] == p[k])
        cnt++;
    return cnt;
}

// One contiguous byte plane as run and literal packets; returns the end of what was written.
uint8_t* encodePlane(const uint8_t* p, int n, uint8_t* out) {
    int j = 0;
    while (j < n) {
        const int beg = findRun(p, j, n);
        const int cnt = beg < n ? runLength(p, beg, n - beg < MAXRUN ? n - beg : MAXRUN) : 0;
        // Two or three equal bytes before the run make a short run.
        if (beg - j > 1 && beg - j < MINRUN) {
            int k = j + 1;
            while (k < beg && p[k] == p[j])
                k++;
            if (k == beg) {
                *out++ = (uint8_t)(128 + beg - j);
                *out++ = p[j];
                j = beg;
            }
        }
        // Everything else before the run goes out as literals.
        while (j < beg) {
            const int m = beg - j < MAXLITERAL ? beg - j : MAXLITERAL;
            *out++ = (uint8_t)m;
            std::memcpy(out, p + j, (size_t)m);
            out += m;
            j += m;
        }
        if (cnt >= MINRUN) {
            *out++ = (uint8_t)(128 + cnt);
            *out++ = p[beg];
            j = beg + cnt;
        }
    }
    return out;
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
    // The factor of exponent 0 is 0, which gives black without a branch.
    const float f = decodeScale()[p.e]; // 2^(e - 136), as ldexp gives it
    out[0] = (p.r + 0.5f) * f;
    out[1] = (p.g + 0.5f) * f;
    out[2] = (p.b + 0.5f) * f;
}

void radDecodeRow(const RgbePixel* px, int n, float* rgb) {
    const float* scale = decodeScale();
    for (int k = 0; k < n; k++, rgb += 3) {
        const float f = scale[px[k].e];
        rgb[0] = (px[k].r + 0.5f) * f;
        rgb[1] = (px[k].g + 0.5f) * f;
        rgb[2] = (px[k].b + 0.5f) * f;
    }
}

// The smallest float above 1e-32: a maximum below it encodes as black.
const float blackLimit = [] {
    float f = (float)1e-32;
    if ((double)f <= 1e-32) f = std::nextafter(f, 1.f);
    return f;
}();

void radEncodeRow(const float* rgb, int n, RgbePixel* px) {
    // Every pixel the straight way, branch-free (black by a mask); blocks that hold a NaN or a
    // maximum of 2^127 or more are done again pixel by pixel. The mantissa products are taken in
    // float: d is a power of two and the products stay below 256, so they are exact (or below 1).
    constexpr int BLOCK = 64;
    const float limit = blackLimit;
    for (int b = 0; b < n; b += BLOCK) {
        const int m = n - b < BLOCK ? n - b : BLOCK;
        const float* c = rgb + 3 * (ptrdiff_t)b;
        alignas(16) float R[BLOCK], G[BLOCK], B[BLOCK];
        alignas(16) uint32_t word[BLOCK];
        for (int k = 0; k < m; k++) {
            R[k] = c[3 * k];
            G[k] = c[3 * k + 1];
            B[k] = c[3 * k + 2];
        }
        for (int k = m; k < (m + 3) / 4 * 4; k++)
            R[k] = G[k] = B[k] = 0.f;
        int special = 0;
#if defined(__SSE2__)
        const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.f), lim = _mm_set1_ps(limit);
        const __m128i byte = _mm_set1_epi32(0xff), big = _mm_set1_epi32(253);
        const __m128i dbase = _mm_set1_epi32(261), two = _mm_set1_epi32(RGBE_EXCESS - 126);
        for (int k = 0; k < m; k += 4) {
            const __m128 r = _mm_load_ps(R + k), g = _mm_load_ps(G + k), bl = _mm_load_ps(B + k);
            const __m128 v = _mm_max_ps(_mm_max_ps(r, g), bl);
            const __m128i ef = _mm_and_si128(_mm_srli_epi32(_mm_castps_si128(v), 23), byte);
            const __m128 nan = _mm_or_ps(_mm_or_ps(_mm_cmpunord_ps(r, r), _mm_cmpunord_ps(g, g)),
                                         _mm_cmpunord_ps(bl, bl));
            special |= _mm_movemask_ps(nan) | _mm_movemask_epi8(_mm_cmpgt_epi32(ef, big));
            // 2^(8 - e) with frexp's e = ef - 126; out of range only for pixels masked below.
            const __m128 d = _mm_castsi128_ps(_mm_slli_epi32(_mm_sub_epi32(dbase, ef), 23));
            auto mant = [&](__m128 x) {
                return _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(_mm_max_ps(x, zero), d), top));
            };
            __m128i w = _mm_or_si128(mant(r), _mm_slli_epi32(mant(g), 8));
            w = _mm_or_si128(w, _mm_slli_epi32(mant(bl), 16));
            w = _mm_or_si128(w, _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(ef, two), byte), 24));
            const __m128 black = _mm_cmplt_ps(v, lim);
            w = _mm_andnot_si128(_mm_castps_si128(black), w);
            _mm_store_si128(reinterpret_cast<__m128i*>(word + k), w);
        }
#else
        for (int k = 0; k < m; k++) {
            const float r = R[k], g = G[k], bl = B[k];
            float v = g > r ? g : r;
            v = bl > v ? bl : v;
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            const int ef = (int)((bits >> 23) & 0xff);
            special |= (int)(ef >= 254) | (int)(r != r) | (int)(g != g) | (int)(bl != bl);
            int db = 261 - ef;
            db = db < 1 ? 1 : db > 254 ? 254 : db;
            const uint32_t dbits = (uint32_t)db << 23;
            float d;
            std::memcpy(&d, &dbits, sizeof d);
            auto mant = [d](float x) {
                const float t = (x > 0.f ? x : 0.f) * d;
                return (uint32_t)(int)(t < 255.f ? t : 255.f);
            };
            const uint32_t w = mant(r) | mant(g) << 8 | mant(bl) << 16 |
                               (uint32_t)((ef - 126 + RGBE_EXCESS) & 0xff) << 24;
            word[k] = v >= limit ? w : 0u;
        }
#endif
        std::memcpy(px + b, word, (size_t)m * sizeof(uint32_t));
        if (special) {
            for (int k = 0; k < m; k++)
                px[b + k] = radEncodePixel(c[3 * k], c[3 * k + 1], c[3 * k + 2]);
        }
    }
}

size_t radEncodeScan(const RgbePixel* pixels, int n, uint8_t* out) {
    if (n < MINELEN || n > MAXELEN) {
        std::memcpy(out, pixels, (size_t)n * sizeof(RgbePixel));
        return (size_t)n * sizeof(RgbePixel);
    }
    uint8_t* const start = out;
    *out++ = 2;
    *out++ = 2;
    *out++ = (uint8_t)(n >> 8);
    *out++ = (uint8_t)(n & 0xff);
    uint8_t* planes = planeScratch();
    deinterleave(pixels, n, planes);
    for (int i = 0; i < 4; i++)
        out = encodePlane(planes + (size_t)i * n, n, out);
    return (size_t)(out - start);
}

size_t radScanBound(int n) {
    if (n < MINELEN || n > MAXELEN) return (size_t)(n > 0 ? n : 0) * sizeof(RgbePixel);
    // Worst case: every plane in literal packets of 128 bytes and one count byte each.
    return 4 + 4 * ((size_t)n + ((size_t)n + MAXLITERAL - 1) / MAXLITERAL);
}

int radWriteScan(FILE* fp, const RgbePixel* pixels, int n) {
    if (!fp || !pixels || n < 0) return -1;
    if (n < MINELEN || n > MAXELEN) {
        const size_t done = fwrite(pixels, sizeof(RgbePixel), (size_t)n, fp);
        return -(int)((size_t)n - done);
    }
    thread_local uint8_t coded[4 + 4 * (MAXELEN + (MAXELEN + MAXLITERAL - 1) / MAXLITERAL)];
    const size_t len = radEncodeScan(pixels, n, coded);
    fwrite(coded, 1, len, fp);
    return ferror(fp) ? -1 : 0;
}

namespace {

// The start of a scanline of n pixels: true when its run-length planes follow in the stream;
// otherwise the scanline was read as flat pixels (or failed), with radReadScan's result in *rc.
bool runLengthScanFollows(FILE* fp, RgbePixel* pixels, int n, int* rc) {
    *rc = -1;
    if (!fp || !pixels || n < 0) return false;
    if (n < MINELEN || n > MAXELEN) {
        *rc = readOldScan(fp, pixels, n, 0);
        return false;
    }
    const int c = getc_unlocked(fp);
    if (c == EOF) return false;
    if (c != 2) {
        ungetc(c, fp);
        *rc = readOldScan(fp, pixels, n, 0);
        return false;
    }
    const int c1 = getc_unlocked(fp);
    const int c2 = getc_unlocked(fp);
    const int c3 = getc_unlocked(fp);
    if (c3 == EOF) return false;
    if (c1 != 2 || (c2 & 0x80)) {
        // Not a run-length mark: these four bytes are the first flat pixel.
        pixels[0] = RgbePixel{2, (uint8_t)c1, (uint8_t)c2, (uint8_t)c3};
        *rc = readOldScan(fp, pixels, n, 1);
        return false;
    }
    return (c2 << 8 | c3) == n;
}

} // namespace

int radReadScan(FILE* fp, RgbePixel* pixels, int n) {
    int rc;
    if (!runLengthScanFollows(fp, pixels, n, &rc)) return rc;
    uint8_t* planes = planeScratch();
    for (int i = 0; i < 4; i++)
        if (readPlane(fp, planes + (size_t)i * n, n) < 0) return -1;
    interleave(planes, n, pixels);
    return 0;
}

int radSkipScan(FILE* fp, RgbePixel* pixels, int n) {
    int rc;
    if (!runLengthScanFollows(fp, pixels, n, &rc)) return rc;
    // Only the packet headers are looked at; literal bytes are passed over in the stream buffer.
    uint8_t lit[MAXLITERAL];
    for (int i = 0; i < 4; i++) {
        int j = 0;
        while (j < n) {
            const int p = getc_unlocked(fp);
            if (p == EOF) return -1;
            const int cnt = p > 128 ? p & 127 : p;
            if (cnt > n - j) return -1;
            const size_t skip = p > 128 ? 1 : (size_t)p;
            if (skip > 0 && fread_unlocked(lit, 1, skip, fp) != skip) return -1;
            j += cnt;
        }
    }
    return 0;
}

bool radScanExtent(const uint8_t* p, size_t avail, int n, size_t* len) {
    if (n < MINELEN || n > MAXELEN || avail < 4) return false;
    if (p[0] != 2 || p[1] != 2 || (p[2] & 0x80) || (p[2] << 8 | p[3]) != n) return false;
    size_t i = 4;
    for (int plane = 0; plane < 4; plane++) {
        int j = 0;
        while (j < n) {
            if (i >= avail) return false;
            const int c = p[i++];
            const int cnt = c > 128 ? c & 127 : c;
            const size_t bytes = c > 128 ? 1 : (size_t)c;
            if (cnt > n - j || bytes > avail - i) return false;
            i += bytes;
            j += cnt;
        }
    }
    *len = i;
    return true;
}

void radDecodeScanBytes(const uint8_t* p, size_t len, int n, RgbePixel* pixels) {
    uint8_t* planes = planeScratch();
    size_t i = 4;
    for (int plane = 0; plane < 4; plane++) {
        uint8_t* out = planes + (size_t)plane * n;
        int j = 0;
        // The bounds were checked by radScanExtent; they are kept so that no misuse can overrun.
        while (j < n && i < len) {
            const int c = p[i++];
            if (c > 128) {
                const int cnt = std::min(c & 127, n - j);
                if (i >= len) break;
                std::memset(out + j, p[i++], (size_t)cnt);
                j += cnt;
            } else {
                const int cnt = (int)std::min<size_t>(std::min(c, n - j), len - i);
                std::memcpy(out + j, p + i, (size_t)cnt);
                i += (size_t)cnt;
                j += cnt;
            }
        }
        if (j < n) std::memset(out + j, 0, (size_t)(n - j));
    }
    interleave(planes, n, pixels);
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
    radEncodeRow(rgb, n, row);
    return radWriteScan(fp, row, n) < 0 ? -1 : 0;
}
