// Resampling: basis choice, the resampling worker, nearest-neighbour and box sampling, the
// separable interpolation and Gaussian kernels for float, 8-bit and 16-bit samples, and blur.
#include "piresamp.h"

#include "pconvolve.h"
#include "scoped.h"
#include "phisto.h"
#include "picolor.h"
#include "prowpool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define PIRESAMP_AVX2 1
#include <immintrin.h>
#endif

const char ResampleBasisText[RBnumBases][10] = {"Fast",     "Best",   "Nearest", "Box",
                                                "Gaussian", "Linear", "Cubic"};

namespace {

int outOfMemory(const char* routine) {
    PERROR(ERmemory, PformatMsg("Out of memory in %s", routine));
    return 0;
}

// Row addresses with the offset computed in 64 bits.
template <class T> inline const T* rowOf(const ImgStruct* im, int y) {
    return reinterpret_cast<const T*>(im->img + (ptrdiff_t)y * im->rowsize);
}
template <class T> inline T* rowOf(ImgStruct* im, int y) {
    return reinterpret_cast<T*>(im->img + (ptrdiff_t)y * im->rowsize);
}

inline bool hasPixels(const ImgStruct* im) {
    return im && im->img && im->csp && im->xres > 0 && im->yres > 0;
}

// Both images have pixels, dst has the sample type and component count of the routine, and src
// has the same pixel size.
bool kernelImages(const ImgStruct* dst, const ImgStruct* src, ImgDataType type, int ncomp) {
    if (!hasPixels(dst) || !hasPixels(src)) return false;
    if (dst->csp->dtype != type || PnComponents(dst->csp) != ncomp ||
        PpixelSize(src->csp) != PpixelSize(dst->csp)) {
        PERROR(ERparameter, "Unsupported pixel type");
        return false;
    }
    return true;
}

// ------------------------------------------------------------------------ interpolation

// floor(u), with the small tolerance below whole negative values.
inline int floorPos(float u) {
    return u < 0 ? (int)(u - 0.999999) : (int)u;
}

// The weights of the four samples at k-1 .. k+2 for the fraction t.
template <class W> void interpWeights(float t, bool linear, W w[4]) {
    const float t2 = t * t, t3 = t2 * t;
    if constexpr (std::is_same_v<W, float>) {
        if (linear) {
            w[0] = 0;
            w[1] = 1 - t;
            w[2] = t;
            w[3] = 0;
        } else { // Catmull-Rom
            w[0] = (2 * t2 - t3 - t) / 2;
            w[1] = (3 * t3 - 5 * t2 + 2) / 2;
            w[2] = (-3 * t3 + 4 * t2 + t) / 2;
            w[3] = (t3 - t2) / 2;
        }
    } else { // times 256, rounded to the nearest integer
        if (linear) {
            const int a = (int)(256 * t + 0.5);
            w[0] = 0;
            w[1] = 256 - a;
            w[2] = a;
            w[3] = 0;
        } else {
            w[0] = (int)(128 * (2 * t2 - t3 - t) - 0.5);
            w[1] = (int)(128 * (3 * t3 - 5 * t2 + 2) + 0.5);
            w[2] = (int)(128 * (-3 * t3 + 4 * t2 + t) + 0.5);
            w[3] = (int)(128 * (t3 - t2) - 0.5);
        }
    }
}

// Sample position of destination pixel x on an axis of n source and m destination pixels.
inline float interpPos(int x, int n, int m) {
    return (float)((x + 0.5) * n / m - 0.5);
}

template <class W> struct InterpColumn {
    int64_t off; // index of sample k-1 in the padded row buffer
    W w[4];
};

// Vertical pass: the weighted sum of four source rows for n samples.
template <class T, class A, class W>
void interpRows(A* __restrict out, const T* __restrict r0, const T* __restrict r1,
                const T* __restrict r2, const T* __restrict r3, const W w[4], int64_t n) {
    const W w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    if constexpr (std::is_same_v<T, float>) {
        for (int64_t m = 0; m < n; m++)
            out[m] = w0 * r0[m] + w1 * r1[m] + w2 * r2[m] + w3 * r3[m];
    } else if constexpr (std::is_same_v<T, uint8_t>) { // kept times 256
        if (w0 == 0 && w3 == 0) {
            for (int64_t m = 0; m < n; m++)
                out[m] = w1 * (int32_t)r1[m] + w2 * (int32_t)r2[m];
        } else {
            for (int64_t m = 0; m < n; m++)
                out[m] = w0 * (int32_t)r0[m] + w1 * (int32_t)r1[m] + w2 * (int32_t)r2[m] +
                         w3 * (int32_t)r3[m];
        }
    } else { // 16-bit: rounded back to sample scale
        if (w0 == 0 && w3 == 0) {
            for (int64_t m = 0; m < n; m++)
                out[m] = (w1 * (int32_t)r1[m] + w2 * (int32_t)r2[m] + 128) >> 8;
        } else {
            for (int64_t m = 0; m < n; m++)
                out[m] = (w0 * (int32_t)r0[m] + w1 * (int32_t)r1[m] + w2 * (int32_t)r2[m] +
                          w3 * (int32_t)r3[m] + 128) >>
                         8;
        }
    }
}

// Horizontal pass: four taps per destination pixel from the padded row buffer.
// With two, the outer weights are 0 (linear integer weights) and left out; integer sums do not
// change by that.
template <class T, int NC, bool two, class A, class W>
void interpColumns(T* __restrict out, const A* __restrict buf, const InterpColumn<W>* cols, int n) {
    for (int x = 0; x < n; x++) {
        const A* p = buf + cols[x].off;
        const W w0 = cols[x].w[0], w1 = cols[x].w[1], w2 = cols[x].w[2], w3 = cols[x].w[3];
        for (int c = 0; c < NC; c++) {
            const A s = two ? w1 * p[NC + c] + w2 * p[2 * NC + c]
                            : w0 * p[c] + w1 * p[NC + c] + w2 * p[2 * NC + c] + w3 * p[3 * NC + c];
            if constexpr (std::is_same_v<T, float>) {
                out[c] = s;
            } else if constexpr (std::is_same_v<T, uint8_t>) {
                // Sum times 65536: at or below 0 gives 0, from 0xFF0000 on 255, else rounded.
                out[c] = (uint8_t)((std::clamp<int32_t>(s, 0, 0xFEFFFF) + 0x8000) >> 16);
            } else {
                // Sum times 256: at or below 0 gives 0, from 0xFFFF00 on 65535, else rounded.
                out[c] = (uint16_t)((std::clamp<int32_t>(s, 0, 0xFFFEFF) + 128) >> 8);
            }
        }
        out += NC;
    }
}

// A kernel routine that works down the destination while the source arrives in bands of rows,
// each band following the one before, from the top down. A source held in memory is one band.
class RowKernel {
  public:
    virtual ~RowKernel() = default;
    // Check the images (the first band stands for the source's encoding) and prepare for a
    // source of sw x sh pixels.
    virtual bool start(ImgStruct* dst, const ImgStruct* first, int sw, int sh) = 0;
    // Take source rows [first, first + band->yres) and write every destination row whose source
    // rows have all arrived.
    virtual bool band(const ImgStruct* band, int first) = 0;
    // Whether every destination row is written.
    virtual bool done() const = 0;
};

// The last rows of the bands passed so far, for kernels whose rows reach above the band at hand.
class RowTail {
  public:
    bool ready() const { return cap_ > 0; }
    // Room for cap rows of rowBytes bytes.
    bool init(int cap, int64_t rowBytes) {
        buf_ = PallocArray<uint8_t>(PcheckedSize(cap, rowBytes, 1));
        if (!buf_) return false;
        cap_ = cap;
        bytes_ = rowBytes;
        return true;
    }
    // Keep the last rows of band (source rows [first, first + band->yres)) after those held.
    void keep(const ImgStruct* band, int first) {
        const int n = band->yres, take = std::min(n, cap_);
        const int stay = std::min(count_, cap_ - take);
        if (stay > 0 && stay < count_)
            std::memmove(buf_.get(), buf_.get() + (count_ - stay) * bytes_, (size_t)(stay * bytes_));
        for (int i = 0; i < take; i++)
            std::memcpy(buf_.get() + (stay + i) * bytes_, rowOf<uint8_t>(band, n - take + i),
                        (size_t)bytes_);
        count_ = stay + take;
        end_ = first + n;
    }
    // Source row j, one of the rows held just above the next band.
    const uint8_t* row(int j) const { return buf_.get() + (j - (end_ - count_)) * bytes_; }

  private:
    MallocPtr<uint8_t> buf_;
    int cap_ = 0, count_ = 0, end_ = 0;
    int64_t bytes_ = 0;
};

// The source rows a kernel sees: those of the current band, and above it those of its tail.
struct SourceRows {
    const ImgStruct* band;
    int first;
    const RowTail* tail;
    template <class T> const T* row(int j) const {
        return j >= first ? rowOf<T>(band, j - first) : reinterpret_cast<const T*>(tail->row(j));
    }
};

// The interpolation family. Every destination row needs four consecutive source rows, so the
// three rows above a band are all it keeps of the bands before.
template <class T, int NC> class InterpKernel final : public RowKernel {
    using W = std::conditional_t<std::is_same_v<T, float>, float, int32_t>;
    using A = std::conditional_t<std::is_same_v<T, float>, float, int32_t>;
    static constexpr ImgDataType type = std::is_same_v<T, float>     ? IDTfloat
                                        : std::is_same_v<T, uint8_t> ? IDTubyte
                                                                     : IDTushort;

  public:
    InterpKernel(int basis, const char* routine, const char* typeText)
        : basis_(basis), routine_(routine), typeText_(typeText) {}

    bool start(ImgStruct* dst, const ImgStruct* first, int sw, int sh) override {
        if (!kernelImages(dst, first, type, NC)) return false;
        dst_ = dst;
        sw_ = sw;
        sh_ = sh;
        const int dw = dst->xres, dh = dst->yres;
        linear_ = basis_ == RBlinear;
        cols_ = PallocArray<InterpColumn<W>>(dw);
        if (!cols_) return outOfMemory(routine_);

        for (int x = 0; x < dw; x++) {
            const float u = interpPos(x, sw, dw);
            const int k = std::clamp(floorPos(u), -1, sw - 1);
            interpWeights<W>(u - k, linear_, cols_[x].w);
            cols_[x].off = (int64_t)(k + 1) * NC; // sample k-1 sits at padded pixel k+1
        }
        const char* text = (unsigned)basis_ < RBnumBases ? ResampleBasisText[basis_] : "Cubic";
        PERROR(ERtrace, PformatMsg("%s interpolation of %dx%d to %dx%d %s image", text, sw, sh, dw,
                                   dh, typeText_));
        return true;
    }

    bool band(const ImgStruct* rows, int first) override {
        const SourceRows src{rows, first, &tail_};
        const int end = first + rows->yres;
        const int dh = dst_->yres, sh = sh_;
        // The rows whose last source row has come, on the thread pool.
        int stop = next_;
        while (stop < dh && std::clamp(floorPos(interpPos(stop, sh, dh)) + 2, 0, sh - 1) < end)
            stop++;
        const int y0 = next_;
        const int64_t n = (int64_t)sw_ * NC;
        const int64_t grain =
            std::max<int64_t>(2, (int64_t(1) << 18) / std::max<int64_t>(n + dst_->xres * NC, 1));
        std::atomic<bool> short_{false};
        PparallelFor(stop - y0, grain, [&](int64_t b, int64_t e) {
            // The padded row buffer of this piece: two pixels on each side.
            const MallocPtr<A> buf = PallocArray<A>(n + 4 * NC);
            if (!buf) {
                short_ = true;
                return;
            }
            for (int64_t i = b; i < e; i++)
                emitRow(y0 + (int)i, src, buf.get());
        });
        if (short_) return outOfMemory(routine_);
        next_ = stop;
        if (end < sh) {
            if (!tail_.ready() && !tail_.init(3, (int64_t)sw_ * NC * (int64_t)sizeof(T)))
                return outOfMemory(routine_);
            tail_.keep(rows, first);
        }
        return true;
    }

    // Destination row y from its four source rows, through the padded row buffer buf.
    void emitRow(int y, const SourceRows& src, A* buf) const {
        const int dw = dst_->xres, dh = dst_->yres, sh = sh_;
        A* const row = buf + 2 * NC;
        const int64_t n = (int64_t)sw_ * NC;
        const float v = interpPos(y, sh, dh);
        const int k = floorPos(v);
        W w[4];
        interpWeights<W>(v - k, linear_, w);
        auto srow = [&](int i) { return src.row<T>(std::clamp(k - 1 + i, 0, sh - 1)); };
        interpRows<T, A, W>(row, srow(0), srow(1), srow(2), srow(3), w, n);
        for (int c = 0; c < NC; c++) {
            buf[c] = buf[NC + c] = row[c];
            row[n + c] = row[n + NC + c] = row[n - NC + c];
        }
        if (linear_ && !std::is_same_v<T, float>)
            interpColumns<T, NC, true, A, W>(rowOf<T>(dst_, y), buf, cols_.get(), dw);
        else
            interpColumns<T, NC, false, A, W>(rowOf<T>(dst_, y), buf, cols_.get(), dw);
    }

    bool done() const override { return next_ == dst_->yres; }

  private:
    int basis_;
    const char *routine_, *typeText_;
    ImgStruct* dst_ = nullptr;
    int sw_ = 0, sh_ = 0, next_ = 0;
    bool linear_ = false;
    MallocPtr<InterpColumn<W>> cols_;
    RowTail tail_;
};

// ------------------------------------------------------------------------ Gaussian

// Widest half-width: keeps the integer weight scale 32767/h at 1 or more and every weight sum
// within 16 bits, so that sums of weight times sample stay within 32 bits.
constexpr int maxHalfWidth = 32767;

// A half-width from its unrounded value plus 0.5; at least 1 so that the integer weight scale
// 32767/h exists and every pixel sees its neighbours.
int halfWidth(double v) {
    if (!(v >= 1)) return 1;
    if (v >= maxHalfWidth) return maxHalfWidth;
    return (int)v;
}

#ifdef PIRESAMP_AVX2
// Whether the processor runs AVX2; the integer loops below then take twice the lanes.
bool haveAvx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif

// out[m] = min(floor(in[m] * k / d), cap) >> shift for in[m] < 2^32, 0 < d < 2^17 and k = 1 or
// 256, with quotients below 2^16, through one multiplication in double: with c = k * (1/d) the
// product is within 2^-35 of the true quotient, so the bias 2^-20 lifts exact quotients over that
// error and stays below the smallest fraction 1/d. With k = 256 the inputs stay below 2^31; with
// k = 1 they may use all 32 bits and the vector loops convert them as (x - 2^31) + 2^31, which
// adds an error of at most c 2^-21 <= 2^-21.
struct DivideParams {
    double c, cb; // k / d, and the bias plus 2^31 c when inputs are offset
    int flip;     // 0x80000000 when inputs are offset
    uint32_t cap;
    int shift;
};

#ifdef PIRESAMP_AVX2
// Eight quotients of divideRun as 16-bit values, capped, still offset by -32768.
__attribute__((target("avx2"), always_inline)) inline __m128i
divide8(__m256i x, __m256d vc, __m256d vb, __m256i flip, __m128i vcap) {
    x = _mm256_xor_si256(x, flip);
    const __m256d lo =
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(x)), vc), vb);
    const __m256d hi =
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)), vc), vb);
    const __m128i down = _mm_set1_epi32(-32768);
    const __m128i v = _mm_packs_epi32(_mm_add_epi32(_mm256_cvttpd_epi32(lo), down),
                                      _mm_add_epi32(_mm256_cvttpd_epi32(hi), down));
    return _mm_min_epi16(v, vcap);
}

// Sixteen quotients from two divide8 results: stored as 16-bit values or, shifted, as bytes.
template <class O>
__attribute__((target("avx2"), always_inline)) inline void store16(O* out, __m128i v0, __m128i v1,
                                                                   int shift) {
    const __m128i off = _mm_set1_epi16(-32768);
    v0 = _mm_sub_epi16(v0, off);
    v1 = _mm_sub_epi16(v1, off);
    if constexpr (sizeof(O) == 2) {
        _mm_storeu_si128((__m128i*)out, v0);
        _mm_storeu_si128((__m128i*)(out + 8), v1);
    } else {
        const __m128i s = _mm_cvtsi32_si128(shift);
        _mm_storeu_si128((__m128i*)out,
                         _mm_packus_epi16(_mm_srl_epi16(v0, s), _mm_srl_epi16(v1, s)));
    }
}

template <class O>
__attribute__((target("avx2"))) int64_t divideAvx2(O* __restrict out, const uint32_t* __restrict in,
                                                   int64_t n, const DivideParams& dp) {
    const __m256d vc = _mm256_set1_pd(dp.c), vb = _mm256_set1_pd(dp.cb);
    const __m256i flip = _mm256_set1_epi32(dp.flip);
    const __m128i vcap = _mm_set1_epi16((short)(dp.cap - 32768));
    int64_t m = 0;
    for (; m + 16 <= n; m += 16) {
        const __m128i v0 =
            divide8(_mm256_loadu_si256((const __m256i*)(in + m)), vc, vb, flip, vcap);
        const __m128i v1 =
            divide8(_mm256_loadu_si256((const __m256i*)(in + m + 8)), vc, vb, flip, vcap);
        store16(out + m, v0, v1, dp.shift);
    }
    return m;
}
#endif

template <class O>
void divideRun(O* __restrict out, const uint32_t* __restrict in, int64_t n, uint32_t d, int k,
               uint32_t cap, int shift) {
    const double c = k * (1.0 / d), bias = 0x1p-20;
    const bool wide = k == 1;
    const DivideParams dp{c, wide ? bias + 2147483648.0 * c : bias, wide ? (int)0x80000000u : 0,
                          cap, shift};
    int64_t m = 0;
#ifdef PIRESAMP_AVX2
    if (haveAvx2()) m = divideAvx2(out, in, n, dp);
#endif
#ifdef __SSE2__
    const __m128d vc = _mm_set1_pd(dp.c), vb = _mm_set1_pd(dp.cb);
    const __m128i flip = _mm_set1_epi32(dp.flip);
    const __m128i vcap = _mm_set1_epi16((short)(cap - 32768)), off = _mm_set1_epi16(-32768);
    const __m128i down = _mm_set1_epi32(-32768);
    for (; m + 8 <= n; m += 8) {
        __m128i q[2];
        for (int h = 0; h < 2; h++) {
            const __m128i x =
                _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + m + 4 * h)), flip);
            const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(x), vc), vb);
            const __m128d hi =
                _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0x0E)), vc), vb);
            q[h] = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
        }
        // Eight quotients as 16-bit values offset by -32768, capped.
        __m128i v = _mm_packs_epi32(_mm_add_epi32(q[0], down), _mm_add_epi32(q[1], down));
        v = _mm_sub_epi16(_mm_min_epi16(v, vcap), off);
        if constexpr (sizeof(O) == 2) {
            _mm_storeu_si128((__m128i*)(out + m), v);
        } else {
            v = _mm_srli_epi16(v, shift);
            _mm_storel_epi64((__m128i*)(out + m), _mm_packus_epi16(v, v));
        }
    }
#endif
    for (; m < n; m++) {
        const uint32_t q = (uint32_t)((double)in[m] * c + bias);
        out[m] = (O)(std::min(q, cap) >> shift);
    }
}

// acc[m] = (first ? 0 : acc[m]) + sum over t of w[t] * src[t][m] for 8- or 16-bit samples and
// weights up to 32767, in 32-bit arithmetic modulo 2^32 (exact, since the true sums fit). Pairs
// of taps go through one multiply-add of 16-bit lanes; 16-bit samples enter as s - 32768, and
// 32768 times the weight sum is added back.
constexpr int maxPairs = 8; // tap pairs per pass over acc

#ifdef PIRESAMP_AVX2
template <class T>
__attribute__((target("avx2"))) int64_t weightedAvx2(uint32_t* __restrict acc, const T* const* p,
                                                     const uint32_t* wpair, int np, int64_t n,
                                                     bool init, uint32_t back) {
    __m256i wv[maxPairs];
    for (int q = 0; q < np; q++)
        wv[q] = _mm256_set1_epi32((int)wpair[q]);
    const __m256i add = _mm256_set1_epi32((int)back);
    int64_t m = 0;
    for (; m + 16 <= n; m += 16) {
        // The 16-bit unpacks work within 128-bit halves: lo holds positions 0-3 and 8-11, hi
        // positions 4-7 and 12-15.
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        if (!init) {
            const __m256i a0 = _mm256_loadu_si256((const __m256i*)(acc + m));
            const __m256i a1 = _mm256_loadu_si256((const __m256i*)(acc + m + 8));
            lo = _mm256_permute2x128_si256(a0, a1, 0x20);
            hi = _mm256_permute2x128_si256(a0, a1, 0x31);
        }
        for (int q = 0; q < np; q++) {
            __m256i x, y;
            if constexpr (sizeof(T) == 1) {
                x = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(p[2 * q] + m)));
                y = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(p[2 * q + 1] + m)));
            } else {
                const __m256i flip = _mm256_set1_epi16(-32768);
                x = _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(p[2 * q] + m)), flip);
                y = _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(p[2 * q + 1] + m)), flip);
            }
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), wv[q]));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), wv[q]));
        }
        lo = _mm256_add_epi32(lo, add);
        hi = _mm256_add_epi32(hi, add);
        _mm256_storeu_si256((__m256i*)(acc + m), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256((__m256i*)(acc + m + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return m;
}
#endif

#ifdef PIRESAMP_AVX2
// weightedAvx2 for one pass of all taps, divided at once (divideRun) instead of stored.
template <class T, class O>
__attribute__((target("avx2"))) int64_t weightedDivideAvx2(O* __restrict out, const T* const* p,
                                                           const uint32_t* wpair, int np, int64_t n,
                                                           uint32_t back, const DivideParams& dp) {
    __m256i wv[maxPairs];
    for (int q = 0; q < np; q++)
        wv[q] = _mm256_set1_epi32((int)wpair[q]);
    const __m256i add = _mm256_set1_epi32((int)back);
    const __m256d vc = _mm256_set1_pd(dp.c), vb = _mm256_set1_pd(dp.cb);
    const __m256i flip = _mm256_set1_epi32(dp.flip);
    const __m128i vcap = _mm_set1_epi16((short)(dp.cap - 32768));
    int64_t m = 0;
    for (; m + 16 <= n; m += 16) {
        __m256i lo = add, hi = add; // positions 0-3 and 8-11, 4-7 and 12-15
        for (int q = 0; q < np; q++) {
            __m256i x, y;
            if constexpr (sizeof(T) == 1) {
                x = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(p[2 * q] + m)));
                y = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(p[2 * q + 1] + m)));
            } else {
                const __m256i f16 = _mm256_set1_epi16(-32768);
                x = _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(p[2 * q] + m)), f16);
                y = _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(p[2 * q + 1] + m)), f16);
            }
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), wv[q]));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), wv[q]));
        }
        const __m128i v0 = divide8(_mm256_permute2x128_si256(lo, hi, 0x20), vc, vb, flip, vcap);
        const __m128i v1 = divide8(_mm256_permute2x128_si256(lo, hi, 0x31), vc, vb, flip, vcap);
        store16(out + m, v0, v1, dp.shift);
    }
    return m;
}
#endif

template <class T>
void weightedSum(uint32_t* __restrict acc, const T* const* src, const uint16_t* w, int k, int64_t n,
                 bool first) {
    uint32_t back = 0;
    if constexpr (sizeof(T) == 2)
        for (int t = 0; t < k; t++)
            back += 32768u * w[t];
    int64_t m = 0;
#ifdef __SSE2__
    for (int t0 = 0; t0 < k; t0 += 2 * maxPairs) {
        const int kk = std::min(k - t0, 2 * maxPairs), np = (kk + 1) / 2;
        const T* p[2 * maxPairs];
        uint32_t wpair[maxPairs];
        for (int q = 0; q < np; q++) {
            const int a = t0 + 2 * q, b = a + 1 < t0 + kk ? a + 1 : a;
            p[2 * q] = src[a];
            p[2 * q + 1] = src[b];
            wpair[q] = w[a] | (b != a ? (uint32_t)w[b] : 0u) << 16;
        }
        const bool init = first && t0 == 0;
        const uint32_t add = t0 + kk == k ? back : 0;
        m = 0;
#ifdef PIRESAMP_AVX2
        if (haveAvx2()) m = weightedAvx2<T>(acc, p, wpair, np, n, init, add);
#endif
        __m128i wv[maxPairs];
        for (int q = 0; q < np; q++)
            wv[q] = _mm_set1_epi32((int)wpair[q]);
        const __m128i addBack = _mm_set1_epi32((int)add);
        for (; m + 8 <= n; m += 8) {
            __m128i lo = init ? _mm_setzero_si128() : _mm_loadu_si128((const __m128i*)(acc + m));
            __m128i hi =
                init ? _mm_setzero_si128() : _mm_loadu_si128((const __m128i*)(acc + m + 4));
            for (int q = 0; q < np; q++) {
                __m128i x, y;
                if constexpr (sizeof(T) == 1) {
                    const __m128i z = _mm_setzero_si128();
                    x = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(p[2 * q] + m)), z);
                    y = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(p[2 * q + 1] + m)), z);
                } else {
                    const __m128i flip = _mm_set1_epi16(-32768);
                    x = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(p[2 * q] + m)), flip);
                    y = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(p[2 * q + 1] + m)), flip);
                }
                lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(x, y), wv[q]));
                hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(x, y), wv[q]));
            }
            _mm_storeu_si128((__m128i*)(acc + m), _mm_add_epi32(lo, addBack));
            _mm_storeu_si128((__m128i*)(acc + m + 4), _mm_add_epi32(hi, addBack));
        }
    }
#endif
    for (; m < n; m++) {
        uint32_t a = first ? 0 : acc[m];
        for (int t = 0; t < k; t++)
            a += (uint32_t)w[t] * src[t][m];
        acc[m] = a;
    }
}

// out = divideRun(weightedSum(src, w)) with acc as scratch: in one pass where it can.
template <class T, class O>
void weightedDivide(O* __restrict out, uint32_t* __restrict acc, const T* const* src,
                    const uint16_t* w, int k, int64_t n, uint32_t d, int kmul, uint32_t cap,
                    int shift) {
    int64_t m = 0;
#ifdef PIRESAMP_AVX2
    if (haveAvx2() && k <= 2 * maxPairs) {
        const T* p[2 * maxPairs] = {};
        uint32_t wpair[maxPairs] = {};
        uint32_t back = 0;
        const int np = (k + 1) / 2;
        for (int q = 0; q < np; q++) {
            const int a = 2 * q, b = a + 1 < k ? a + 1 : a;
            p[2 * q] = src[a];
            p[2 * q + 1] = src[b];
            wpair[q] = w[a] | (b != a ? (uint32_t)w[b] : 0u) << 16;
        }
        if constexpr (sizeof(T) == 2)
            for (int t = 0; t < k; t++)
                back += 32768u * w[t];
        const double c = kmul * (1.0 / d);
        const bool wide = kmul == 1;
        const DivideParams dp{c, wide ? 0x1p-20 + 2147483648.0 * c : 0x1p-20,
                              wide ? (int)0x80000000u : 0, cap, shift};
        m = weightedDivideAvx2<T, O>(out, p, wpair, np, n, back, dp);
        if (m == n) return;
        for (int t = 0; t < k; t++)
            p[t] = src[t] + m;
        weightedSum<T>(acc, p, w, k, n - m, true);
        divideRun(out + m, acc, n - m, d, kmul, cap, shift);
        return;
    }
#endif
    weightedSum<T>(acc, src, w, k, n, true);
    divideRun(out + m, acc, n, d, kmul, cap, shift);
}

template <class T> struct GaussTypes {
    static constexpr bool isFloat = std::is_same_v<T, float>;
    using W = std::conditional_t<isFloat, float, uint16_t>; // weights
    using B = std::conditional_t<isFloat, float, uint16_t>; // row buffer
    using S = std::conditional_t<isFloat, float, uint32_t>; // sums
};

template <class W, class S> struct GaussColumn {
    int64_t off; // index of b[i - hx] in the padded row buffer
    const W* w;  // 2 hx + 1 weights
    S sum;       // sum of the weights
    float recip; // 1 / sum, for the float 3-component routine
};

// The Gaussian exp(-g^2 / 2r^2) at the distances g = (base + j) * scale destination pixels,
// j = -h..h, into e[0 .. 2h]; returns the index of the sample nearest the centre. When even that
// sample lies so far out that its weight is below 0.002 (more than 3.5 r away, as when one axis
// grows under a Gaussian), the kernel would see nothing: the weights are then taken relative to
// the nearest sample, so the position still gets a blend of its nearest samples.
int gaussExp(double* e, int h, double base, double scale, double twoR2) {
    int nearest = 0;
    double g2min = HUGE_VAL;
    for (int j = -h; j <= h; j++) {
        const double g = (base + j) * scale;
        e[j + h] = g * g;
        if (g * g < g2min) g2min = g * g, nearest = j + h;
    }
    const double rel = std::exp(-g2min / twoR2) < 0.002 ? g2min : 0.0;
    for (int j = 0; j <= 2 * h; j++)
        e[j] = std::exp(-(e[j] - rel) / twoR2);
    return nearest;
}

// Column weights of one position from its Gaussian values; integer weights are scaled by
// 32767/h. Returns their sum.
template <class W, class S> S columnWeights(W* w, const double* e, int h, int nearest) {
    S sum = 0;
    const int iscale = 32767 / h;
    for (int j = 0; j <= 2 * h; j++) {
        if constexpr (std::is_same_v<W, float>) {
            w[j] = (float)e[j];
        } else {
            w[j] = (uint16_t)(int32_t)(iscale * e[j] + 0.5);
        }
        sum += w[j];
    }
    if (sum == 0) w[nearest] = sum = 1; // not reached: the nearest e is 0.002 or more
    return sum;
}

// One source row and its weight in a vertical pass.
template <class T, class W> struct RowTap {
    const T* row;
    W w;
};

// Vertical pass of the float routines: out = 0 + the weighted rows in order, or with fresh false
// out + the weighted rows (the sum of the rows before, which came with an earlier band). Up to
// four rows go through each pass over out, each sample adding them one after the other, so a sum
// taken in parts is the same sum.
template <class O, class T, class W>
void gaussRows(O* __restrict out, const RowTap<T, W>* taps, int ntaps, int64_t n,
               bool fresh = true) {
    using A = std::conditional_t<std::is_same_v<O, float>, float, uint32_t>;
    for (int t = 0; t < ntaps; t += 4) {
        const int k = std::min(ntaps - t, 4);
        const T* __restrict s0 = taps[t].row;
        const T* __restrict s1 = taps[t + (k > 1)].row;
        const T* __restrict s2 = taps[t + (k > 2) * 2].row;
        const T* __restrict s3 = taps[t + (k > 3) * 3].row;
        const A w0 = taps[t].w, w1 = k > 1 ? taps[t + 1].w : 0, w2 = k > 2 ? taps[t + 2].w : 0,
                w3 = k > 3 ? taps[t + 3].w : 0;
        const bool first = fresh && t == 0;
        if (k == 4) {
            for (int64_t m = 0; m < n; m++) {
                A a = first ? A(0) : out[m];
                a += w0 * (A)s0[m];
                a += w1 * (A)s1[m];
                a += w2 * (A)s2[m];
                a += w3 * (A)s3[m];
                out[m] = a;
            }
        } else {
            for (int64_t m = 0; m < n; m++) {
                A a = first ? A(0) : out[m];
                a += w0 * (A)s0[m];
                if (k > 1) a += w1 * (A)s1[m];
                if (k > 2) a += w2 * (A)s2[m];
                out[m] = a;
            }
        }
    }
}

// Output sample from a weighted sum q (x 256 for bytes): bytes truncate, both saturate.
template <class T> inline T gaussOut(uint32_t q) {
    if constexpr (std::is_same_v<T, uint8_t>)
        return (uint8_t)(std::min<uint32_t>(q, 65280) >> 8);
    else
        return (uint16_t)std::min<uint32_t>(q, 65535);
}

// Horizontal pass with weights of its own for every destination column.
template <class T, int NC, bool recip, class W, class B, class S>
void gaussColumns(T* __restrict out, const B* __restrict buf, const GaussColumn<W, S>* cols, int n,
                  int taps) {
    using A = std::conditional_t<std::is_same_v<T, float>, float, uint32_t>;
    auto put = [&](T* o, const A* s, const GaussColumn<W, S>& col) {
        for (int c = 0; c < NC; c++) {
            if constexpr (std::is_same_v<T, float>)
                o[c] = recip ? s[c] * col.recip : s[c] / col.sum;
            else
                o[c] = gaussOut<T>(s[c] / col.sum);
        }
    };
    int x = 0;
    // Four columns at a time keep four independent chains of sums (each in tap order).
    for (; x + 4 <= n; x += 4) {
        const B* p[4];
        const W* w[4];
        A s[4][NC] = {};
        for (int u = 0; u < 4; u++)
            p[u] = buf + cols[x + u].off, w[u] = cols[x + u].w;
        for (int j = 0; j < taps; j++)
            for (int u = 0; u < 4; u++)
                for (int c = 0; c < NC; c++)
                    s[u][c] += (A)p[u][(int64_t)j * NC + c] * (A)w[u][j];
        for (int u = 0; u < 4; u++)
            put(out + (int64_t)(x + u) * NC, s[u], cols[x + u]);
    }
    out += (int64_t)x * NC;
    for (; x < n; x++) {
        const B* p = buf + cols[x].off;
        const W* w = cols[x].w;
        A s[NC];
        for (int c = 0; c < NC; c++)
            s[c] = 0;
        for (int j = 0; j < taps; j++, p += NC)
            for (int c = 0; c < NC; c++)
                s[c] += (A)p[c] * (A)w[j];
        put(out, s, cols[x]);
        out += NC;
    }
}

// Float horizontal pass when every destination column has the same weights around its own source
// pixel (equal widths): a plain convolution of the interleaved samples.
template <class T, int NC, bool recip, class W, class B, class S, class A>
void gaussConvolve(T* __restrict out, const B* __restrict buf, const W* __restrict w, S sum,
                   float rcp, int n, int taps, A* __restrict acc) {
    const int64_t len = (int64_t)n * NC;
    // Four taps per pass over the sums, each sum adding them in order.
    for (int j = 0; j < taps; j += 4) {
        const B* __restrict p0 = buf + (int64_t)j * NC;
        const int k = std::min(taps - j, 4);
        const A w0 = w[j], w1 = k > 1 ? w[j + 1] : 0, w2 = k > 2 ? w[j + 2] : 0,
                w3 = k > 3 ? w[j + 3] : 0;
        const bool first = j == 0;
        if (k == 4) {
            for (int64_t m = 0; m < len; m++) {
                A a = first ? A(0) : acc[m];
                a += (A)p0[m] * w0;
                a += (A)p0[m + NC] * w1;
                a += (A)p0[m + 2 * NC] * w2;
                a += (A)p0[m + 3 * NC] * w3;
                acc[m] = a;
            }
        } else {
            for (int64_t m = 0; m < len; m++) {
                A a = first ? A(0) : acc[m];
                a += (A)p0[m] * w0;
                if (k > 1) a += (A)p0[m + NC] * w1;
                if (k > 2) a += (A)p0[m + 2 * NC] * w2;
                acc[m] = a;
            }
        }
    }
    if (recip)
        for (int64_t m = 0; m < len; m++)
            out[m] = acc[m] * rcp;
    else
        for (int64_t m = 0; m < len; m++)
            out[m] = acc[m] / sum;
}

// The Gaussian family. A destination row that shrinks vertically sums many source rows, more than
// a band may hold: such rows keep their vertical sums of their own from band to band (a few rows
// at a time, since each source row reaches about three destination rows). Rows that do not shrink
// need three source rows at most, so the rows above a band are kept instead.
template <class T, int NC, bool recip> class GaussKernel final : public RowKernel {
    using Ty = GaussTypes<T>;
    using W = typename Ty::W;
    using B = typename Ty::B;
    using S = typename Ty::S;
    using A = std::conditional_t<Ty::isFloat, float, uint32_t>; // accumulators
    static constexpr ImgDataType type = Ty::isFloat                  ? IDTfloat
                                        : std::is_same_v<T, uint8_t> ? IDTubyte
                                                                     : IDTushort;

    // What one destination row works in: its taps and its row buffers. The calling thread has
    // one, and every piece of rows on the thread pool one of its own.
    struct Scratch {
        MallocPtr<W> rw;
        MallocPtr<double> ex;
        MallocPtr<RowTap<T, W>> taps;
        MallocPtr<int32_t> tapRow;
        MallocPtr<const T*> rowPtr;
        MallocPtr<uint16_t> rowW;
        MallocPtr<const B*> colPtr; // tap pointers of the shared horizontal pass
        MallocPtr<B> buf;
        MallocPtr<A> acc; // integer vertical sums, and the sums of the shared horizontal pass
        B* row = nullptr;
    };

  public:
    GaussKernel(float r, const char* routine, const char* typeText)
        : r_(r), routine_(routine), typeText_(typeText) {}

    bool start(ImgStruct* dst, const ImgStruct* first, int sw, int sh) override {
        if (!kernelImages(dst, first, type, NC)) return false;
        const float r = r_;
        if (!(r > 0)) {
            PERROR(ERparameter, PformatMsg("Bad Gaussian radius (%f)", r));
            return false;
        }
        dst_ = dst;
        sw_ = sw;
        sh_ = sh;
        const int dw = dst->xres, dh = dst->yres;
        const float sx = (float)dw / sw;
        sy_ = (float)dh / sh;
        hy_ = halfWidth(3.2 * r / sy_ + 0.5);
        hx_ = halfWidth(3.2 * r / sx + 0.5);
        const int xtaps = 2 * hx_ + 1;
        twoR2_ = 2.0 * r * r;
        // With equal widths every column sees the same distances (j for tap j), so one set of
        // weights serves all of them.
        shared_ = sx == 1.0f && dw < (1 << 23);
        n_ = (int64_t)sw * NC;
        iscale_ = 32767 / hy_;
        apart_ = sy_ < 1.0f;

        cols_ = PallocArray<GaussColumn<W, S>>(dw);
        cw_ = PallocArray<W>(shared_ ? xtaps : (int64_t)xtaps * dw);
        if (!cols_ || !cw_ || !initScratch(main_)) return outOfMemory(routine_);

        double* ex = main_.ex.get();
        for (int x = 0; x < dw; x++) {
            const float e = (float)((x + 0.5) / sx);
            const int f = (int)e;
            W* w = cw_.get() + (shared_ ? 0 : (int64_t)x * xtaps);
            GaussColumn<W, S>& col = cols_[x];
            if (!shared_ || x == 0) {
                const int nearest = gaussExp(ex, hx_, f + 0.5 - e, sx, twoR2_);
                col.sum = columnWeights<W, S>(w, ex, hx_, nearest);
            } else {
                col.sum = cols_[0].sum;
            }
            col.w = w;
            col.recip = 1.f / (float)col.sum;
            col.off = (int64_t)std::clamp(f, 0, sw - 1) * NC; // b[i - hx] sits at padded pixel i
        }
        PERROR(ERtrace, PformatMsg("Gaussian resample of %dx%d to %dx%d %s image", sw, sh, dw, dh,
                                   typeText_));
        return true;
    }

    bool band(const ImgStruct* rows, int first) override {
        const SourceRows src{rows, first, &tail_};
        const int end = first + rows->yres;
        // Rows begun with earlier bands, in order; those complete now are written and dropped.
        size_t kept = 0;
        for (size_t i = 0; i < open_.size(); i++) {
            if (!addRows(open_[i], src, end)) return false;
            if (open_[i].done < open_[i].used) std::swap(open_[kept++], open_[i]);
        }
        open_.resize(kept);
        // The rows whose every possible tap lies in reach go to the thread pool.
        int stop = next_;
        while (stop < dst_->yres && std::clamp(centre(stop) + hy_, 0, sh_ - 1) < end)
            stop++;
        if (!direct(src, next_, stop)) return outOfMemory(routine_);
        next_ = stop;
        for (; next_ < dst_->yres; next_++) {
            uint32_t divisor = 0;
            const int used = plan(next_, &divisor, main_);
            const int top = main_.tapRow[0], bottom = used ? main_.tapRow[used - 1] : top;
            if (top >= end) break;
            if (bottom < end) {
                vertical(src, used, divisor, main_);
                emit(next_, main_);
                continue;
            }
            if (!apart_) break; // it waits for the band that holds its last row
            Partial p;
            p.y = next_;
            p.used = used;
            p.divisor = divisor;
            p.rows.assign(main_.tapRow.get(), main_.tapRow.get() + used);
            if constexpr (Ty::isFloat) {
                p.w.resize(used);
                for (int i = 0; i < used; i++)
                    p.w[i] = main_.taps[i].w;
            } else {
                p.w.assign(main_.rowW.get(), main_.rowW.get() + used);
            }
            p.sum = PallocArray<A>(n_);
            if (!p.sum) return outOfMemory(routine_);
            if (!addRows(p, src, end)) return false;
            open_.push_back(std::move(p));
        }
        if (!apart_ && end < sh_) {
            if (!tail_.ready() &&
                !tail_.init(2 * hy_, (int64_t)sw_ * NC * (int64_t)sizeof(T)))
                return outOfMemory(routine_);
            tail_.keep(rows, first);
        }
        return true;
    }

    bool done() const override { return next_ == dst_->yres && open_.empty(); }

  private:
    // A destination row whose source rows span bands: its taps and its vertical sum so far.
    struct Partial {
        int y = 0, used = 0, done = 0; // taps, and those added so far
        uint32_t divisor = 0;          // integer samples: the sum of the weights used
        std::vector<int32_t> rows;
        std::vector<W> w;
        MallocPtr<A> sum;
    };

    bool initScratch(Scratch& s) const {
        const int xtaps = 2 * hx_ + 1, ytaps = 2 * hy_ + 1;
        s.rw = PallocArray<W>(ytaps);
        s.ex = PallocArray<double>(std::max(xtaps, ytaps));
        s.taps = PallocArray<RowTap<T, W>>(ytaps);
        s.tapRow = PallocArray<int32_t>(ytaps);
        s.rowPtr = PallocArray<const T*>(ytaps);
        s.rowW = PallocArray<uint16_t>(ytaps);
        s.colPtr = PallocArray<const B*>(xtaps);
        s.buf = PallocArray<B>(((int64_t)sw_ + 2 * hx_) * NC);
        s.acc = PallocArray<A>(
            std::max<int64_t>(Ty::isFloat ? 0 : n_, shared_ ? (int64_t)dst_->xres * NC : 0));
        if (!s.rw || !s.ex || !s.taps || !s.tapRow || !s.rowPtr || !s.rowW || !s.colPtr || !s.buf ||
            !s.acc)
            return false;
        s.row = s.buf.get() + (int64_t)hx_ * NC;
        return true;
    }

    // The source row under the centre of destination row y (before clamping).
    int centre(int y) const { return (int)(float)((y + 0.5) / sy_); }

    // Destination rows [y0, y1), all of whose taps lie in reach, on the thread pool; false when
    // a piece found no memory for its scratch.
    bool direct(const SourceRows& src, int y0, int y1) {
        if (y1 <= y0) return true;
        const int64_t rowCost = (int64_t)(sw_ + dst_->xres) * NC * (2 * hy_ + 2 * hx_ + 2);
        const int64_t grain =
            std::max<int64_t>(2, (int64_t(1) << 20) / std::max<int64_t>(rowCost, 1));
        std::atomic<bool> short_{false};
        PparallelFor(y1 - y0, grain, [&](int64_t b, int64_t e) {
            Scratch s;
            if (!initScratch(s)) {
                short_ = true;
                return;
            }
            for (int64_t i = b; i < e; i++) {
                const int y = y0 + (int)i;
                uint32_t divisor = 0;
                const int used = plan(y, &divisor, s);
                vertical(src, used, divisor, s);
                emit(y, s);
            }
        });
        return !short_;
    }

    // The vertical taps of destination row y in order: source rows in s.tapRow and weights in
    // s.taps (float) or s.rowW (integer samples, whose divisor is set). Returns their number;
    // with none, s.tapRow[0] is the nearest row.
    int plan(int y, uint32_t* divisor, Scratch& s) const {
        const int ytaps = 2 * hy_ + 1;
        const float e = (float)((y + 0.5) / sy_);
        const int f = (int)e;
        double* const ex = s.ex.get();
        W* const rw = s.rw.get();
        const int nearest = gaussExp(ex, hy_, f + 0.5 - e, sy_, twoR2_);
        auto srcRow = [&](int j) { return std::clamp(f + j - hy_, 0, sh_ - 1); };
        int used = 0;
        if constexpr (Ty::isFloat) {
            float sum = 0;
            for (int j = 0; j < ytaps; j++) {
                rw[j] = ex[j] < 0.002 ? 0.f : (float)ex[j];
                sum += rw[j];
            }
            if (sum == 0) rw[nearest] = sum = 1; // not reached: the nearest e is 0.002 or more
            for (int j = 0; j < ytaps; j++) {
                const float w = rw[j] / sum;
                if (w > 1e-8) {
                    s.tapRow[used] = srcRow(j);
                    s.taps[used++].w = w;
                }
            }
            if (!used) s.tapRow[0] = std::clamp(f, 0, sh_ - 1);
        } else {
            uint32_t sum = 0, sumAll = 0;
            for (int j = 0; j < ytaps; j++) {
                rw[j] = (uint16_t)(int32_t)(iscale_ * ex[j] + 0.5);
                sumAll += rw[j];
                if (rw[j] > 19) sum += rw[j];
            }
            // Rows at 19 or less are skipped. When that leaves none (kernels of more than about
            // a thousand rows, whose scale 32767/hy is small), every row above 0 counts.
            uint32_t threshold = 19;
            if (sum == 0) {
                threshold = 0;
                sum = sumAll;
                if (sum == 0) rw[nearest] = sum = 1; // not reached
            }
            for (int j = 0; j < ytaps; j++)
                if (rw[j] > threshold) s.tapRow[used] = srcRow(j), s.rowW[used++] = rw[j];
            *divisor = sum;
        }
        return used;
    }

    // The vertical pass of a row whose taps all lie in reach, into the row buffer.
    void vertical(const SourceRows& src, int used, uint32_t divisor, Scratch& s) const {
        if constexpr (Ty::isFloat) {
            for (int i = 0; i < used; i++)
                s.taps[i].row = src.row<T>(s.tapRow[i]);
            if (used)
                gaussRows(s.row, s.taps.get(), used, n_);
            else
                std::fill(s.row, s.row + n_, 0.f); // not reached: some row always counts
        } else {
            for (int i = 0; i < used; i++)
                s.rowPtr[i] = src.row<T>(s.tapRow[i]);
            // Row buffer: the weighted mean, times 256 for bytes, truncated.
            weightedDivide<T>(s.row, s.acc.get(), s.rowPtr.get(), s.rowW.get(), used, n_, divisor,
                              std::is_same_v<T, uint8_t> ? 256 : 1, 65535, 0);
        }
    }

    // Add the taps of p that lie in the band (rows below end); a row complete then is written.
    bool addRows(Partial& p, const SourceRows& src, int end) {
        Scratch& s = main_;
        int stop = p.done;
        while (stop < p.used && p.rows[stop] < end) stop++;
        const int k = stop - p.done;
        if (k > 0) {
            if constexpr (Ty::isFloat) {
                for (int i = 0; i < k; i++)
                    s.taps[i] = RowTap<T, W>{src.row<T>(p.rows[p.done + i]), p.w[p.done + i]};
                gaussRows(p.sum.get(), s.taps.get(), k, n_, p.done == 0);
            } else {
                for (int i = 0; i < k; i++)
                    s.rowPtr[i] = src.row<T>(p.rows[p.done + i]);
                weightedSum<T>(p.sum.get(), s.rowPtr.get(), p.w.data() + p.done, k, n_,
                               p.done == 0);
            }
            p.done = stop;
        }
        if (p.done < p.used) return true;
        if constexpr (Ty::isFloat)
            std::copy(p.sum.get(), p.sum.get() + n_, s.row);
        else
            divideRun(s.row, p.sum.get(), n_, p.divisor, std::is_same_v<T, uint8_t> ? 256 : 1,
                      65535, 0);
        emit(p.y, s);
        return true;
    }

    // Pad the row buffer and run the horizontal pass into destination row y.
    void emit(int y, Scratch& s) const {
        const int xtaps = 2 * hx_ + 1, dw = dst_->xres;
        const int64_t n = n_;
        B* const buf = s.buf.get();
        B* const row = s.row;
        // Pad with hx copies of the first and the last pixel.
        B* left = buf;
        B* right = row + n;
        for (int i = 0; i < hx_; i++)
            for (int c = 0; c < NC; c++) {
                left[(int64_t)i * NC + c] = row[c];
                right[(int64_t)i * NC + c] = row[n - NC + c];
            }
        T* out = rowOf<T>(dst_, y);
        if (!shared_) {
            gaussColumns<T, NC, recip>(out, buf, cols_.get(), dw, xtaps);
        } else if constexpr (Ty::isFloat) {
            gaussConvolve<T, NC, recip>(out, buf, cw_.get(), cols_[0].sum, cols_[0].recip, dw,
                                        xtaps, s.acc.get());
        } else {
            for (int j = 0; j < xtaps; j++)
                s.colPtr[j] = buf + (int64_t)j * NC;
            weightedDivide<B>(out, s.acc.get(), s.colPtr.get(), cw_.get(), xtaps, (int64_t)dw * NC,
                              cols_[0].sum, 1, std::is_same_v<T, uint8_t> ? 65280 : 65535,
                              std::is_same_v<T, uint8_t> ? 8 : 0);
        }
    }

    float r_;
    const char *routine_, *typeText_;
    ImgStruct* dst_ = nullptr;
    int sw_ = 0, sh_ = 0, hx_ = 0, hy_ = 0, iscale_ = 0, next_ = 0;
    float sy_ = 1;
    double twoR2_ = 0;
    bool shared_ = false, apart_ = false;
    int64_t n_ = 0;
    MallocPtr<GaussColumn<W, S>> cols_;
    MallocPtr<W> cw_;
    Scratch main_;
    std::vector<Partial> open_;
    RowTail tail_;
};

// Block copy of one pixel of PS bytes.
template <int PS>
void nearestRow(uint8_t* __restrict out, const uint8_t* __restrict in, const int64_t* cols, int n,
                int ps) {
    for (int x = 0; x < n; x++) {
        if constexpr (PS > 0)
            std::memcpy(out + (int64_t)x * PS, in + cols[x], PS);
        else
            std::memcpy(out + (int64_t)x * ps, in + cols[x], ps);
    }
}

using NearestRowFn = void (*)(uint8_t*, const uint8_t*, const int64_t*, int, int);

// The row copier for pixels of ps bytes: fixed-size copies for the common sizes.
NearestRowFn nearestRowFor(int ps) {
    switch (ps) {
    case 1: return nearestRow<1>;
    case 2: return nearestRow<2>;
    case 3: return nearestRow<3>;
    case 4: return nearestRow<4>;
    case 6: return nearestRow<6>;
    case 8: return nearestRow<8>;
    case 12: return nearestRow<12>;
    case 16: return nearestRow<16>;
    default: return nearestRow<0>;
    }
}

// Source position of destination pixel x, computed in float as nearest sampling defines it.
inline int nearestPos(int x, int n, int m) {
    return std::clamp((int)(((float)x + 0.5f) * (float)n / (float)m), 0, n - 1);
}

// Descriptor order for the blur's intermediate image: float over int over 16-bit over 8-bit.
const ImgColorSpace* blurDescriptor(const ImgColorSpace* s, const ImgColorSpace* d) {
    if (s->dtype == d->dtype) return PnComponents(s) < PnComponents(d) ? s : d;
    return s->dtype > d->dtype ? s : d;
}

} // namespace

// ------------------------------------------------------------------------ kernel entry points

namespace {

using KernelPtr = std::unique_ptr<RowKernel>;

// The interpolation routine for a pixel type, or null.
KernelPtr interpKernel(int nc, ImgDataType type, int basis) {
    if (nc == 1 && type == IDTfloat)
        return std::make_unique<InterpKernel<float, 1>>(basis, "interpY", "float Y");
    if (nc == 3 && type == IDTfloat)
        return std::make_unique<InterpKernel<float, 3>>(basis, "interpRGB", "float 3-channel");
    if (nc == 1 && type == IDTubyte)
        return std::make_unique<InterpKernel<uint8_t, 1>>(basis, "interpY8", "byte Y");
    if (nc == 3 && type == IDTubyte)
        return std::make_unique<InterpKernel<uint8_t, 3>>(basis, "interpRGB24", "byte 3-channel");
    if (nc == 1 && type == IDTushort)
        return std::make_unique<InterpKernel<uint16_t, 1>>(basis, "interpY16", "16-bit Y");
    if (nc == 3 && type == IDTushort)
        return std::make_unique<InterpKernel<uint16_t, 3>>(basis, "interpRGB48",
                                                           "16-bit by 3-channel");
    return nullptr;
}

// The Gaussian routine for a pixel type, or null.
KernelPtr gaussKernel(int nc, ImgDataType type, float radius) {
    if (nc == 1 && type == IDTfloat)
        return std::make_unique<GaussKernel<float, 1, false>>(radius, "gaussianY", "float Y");
    if (nc == 3 && type == IDTfloat)
        return std::make_unique<GaussKernel<float, 3, true>>(radius, "gaussianRGB",
                                                             "float 3-channel");
    if (nc == 1 && type == IDTubyte)
        return std::make_unique<GaussKernel<uint8_t, 1, false>>(radius, "gaussianY8", "byte Y");
    if (nc == 3 && type == IDTubyte)
        return std::make_unique<GaussKernel<uint8_t, 3, false>>(radius, "gaussianRGB24",
                                                                "byte 3-channel");
    if (nc == 1 && type == IDTushort)
        return std::make_unique<GaussKernel<uint16_t, 1, false>>(radius, "gaussianY16",
                                                                 "16-bit Y");
    if (nc == 3 && type == IDTushort)
        return std::make_unique<GaussKernel<uint16_t, 3, false>>(radius, "gaussianRGB48",
                                                                 "16-bit by 3-channel");
    return nullptr;
}

// Nearest and box sampling look at the source as a whole: they take it as one band.
class WholeKernel final : public RowKernel {
  public:
    explicit WholeKernel(int (*routine)(ImgStruct*, const ImgStruct*)) : routine_(routine) {}
    bool start(ImgStruct* dst, const ImgStruct*, int, int sh) override {
        dst_ = dst;
        sh_ = sh;
        return true;
    }
    bool band(const ImgStruct* rows, int first) override {
        if (first != 0 || rows->yres != sh_) {
            PERROR(ERparameter, "Resampling basis needs the whole source");
            return false;
        }
        done_ = routine_(dst_, rows) != 0;
        return done_;
    }
    bool done() const override { return done_; }

  private:
    int (*routine_)(ImgStruct*, const ImgStruct*);
    ImgStruct* dst_ = nullptr;
    int sh_ = 0;
    bool done_ = false;
};

// A kernel routine over a source held in memory.
int runKernel(const KernelPtr& k, ImgStruct* dst, const ImgStruct* src) {
    if (!k || !src) return 0;
    return k->start(dst, src, src->xres, src->yres) && k->band(src, 0) && k->done();
}

} // namespace

int interpY(ImgStruct* dst, const ImgStruct* src, int basis) {
    return runKernel(interpKernel(1, IDTfloat, basis), dst, src);
}
int interpRGB(ImgStruct* dst, const ImgStruct* src, int basis) {
    return runKernel(interpKernel(3, IDTfloat, basis), dst, src);
}
int interpY8(ImgStruct* dst, const ImgStruct* src, int basis) {
    return runKernel(interpKernel(1, IDTubyte, basis), dst, src);
}
int interpRGB24(ImgStruct* dst, const ImgStruct* src, int basis) {
    return runKernel(interpKernel(3, IDTubyte, basis), dst, src);
}
int interpY16(ImgStruct* dst, const ImgStruct* src, int basis) {
    return runKernel(interpKernel(1, IDTushort, basis), dst, src);
}
int interpRGB48(ImgStruct* dst, const ImgStruct* src, int basis) {
    return runKernel(interpKernel(3, IDTushort, basis), dst, src);
}

int gaussianY(ImgStruct* dst, const ImgStruct* src, float radius) {
    return runKernel(gaussKernel(1, IDTfloat, radius), dst, src);
}
int gaussianRGB(ImgStruct* dst, const ImgStruct* src, float radius) {
    return runKernel(gaussKernel(3, IDTfloat, radius), dst, src);
}
int gaussianY8(ImgStruct* dst, const ImgStruct* src, float radius) {
    return runKernel(gaussKernel(1, IDTubyte, radius), dst, src);
}
int gaussianRGB24(ImgStruct* dst, const ImgStruct* src, float radius) {
    return runKernel(gaussKernel(3, IDTubyte, radius), dst, src);
}
int gaussianY16(ImgStruct* dst, const ImgStruct* src, float radius) {
    return runKernel(gaussKernel(1, IDTushort, radius), dst, src);
}
int gaussianRGB48(ImgStruct* dst, const ImgStruct* src, float radius) {
    return runKernel(gaussKernel(3, IDTushort, radius), dst, src);
}

int nearestResample(ImgStruct* dst, const ImgStruct* src) {
    if (!hasPixels(dst) || !hasPixels(src)) return 0;
    const int ps = PpixelSize(src->csp);
    if (ps == 0 || ps != PpixelSize(dst->csp)) {
        PERROR(ERparameter, "Unsupported pixel type");
        return 0;
    }
    const int sw = src->xres, sh = src->yres, dw = dst->xres, dh = dst->yres;
    PERROR(ERtrace,
           PformatMsg("Nearest neighbor resample of %dx%d to %dx%d image", sw, sh, dw, dh));
    auto cols = PallocArray<int64_t>(dw);
    if (!cols) return outOfMemory("nearestResample");
    for (int x = 0; x < dw; x++)
        cols[x] = (int64_t)nearestPos(x, sw, dw) * ps;
    const auto copyRow = nearestRowFor(ps);
    const int64_t grain = std::max<int64_t>(2, (int64_t(1) << 18) / ((int64_t)dw * ps));
    PparallelFor(dh, grain, [&](int64_t b, int64_t e) {
        for (int64_t y = b; y < e; y++) {
            uint8_t* out = rowOf<uint8_t>(dst, (int)y);
            const uint8_t* in = rowOf<uint8_t>(src, nearestPos((int)y, sh, dh));
            copyRow(out, in, cols.get(), dw, ps);
        }
    });
    return 1;
}

int boxDownsample(ImgStruct* dst, const ImgStruct* src) {
    if (!hasPixels(src) || !dst || !dst->csp || dst->xres <= 0 || dst->yres <= 0) return 0;
    PERROR(ERtrace, PformatMsg("Box downsample of %dx%d to %dx%d image", src->xres, src->yres,
                               dst->xres, dst->yres));
    // An axis that grows has no block: it is sampled at the nearest source pixel instead.
    const int sx = std::max(src->xres / dst->xres, 1);
    const int sy = std::max(src->yres / dst->yres, 1);
    // Tap offsets run from -b/2 to b - 1 - b/2 and must fit in 16 bits.
    if (sx > 65536 || sy > 65536) {
        PERROR(ERparameter, PformatMsg("Box of %dx%d pixels too large in boxDownsample", sx, sy));
        return 0;
    }
    const int64_t ntaps = (int64_t)sx * sy;
    auto taps = PallocArray<SampleTap>(ntaps + 1);
    if (!taps) return outOfMemory("boxDownsample");
    const float w = (float)(1.0 / (double)ntaps);
    int64_t t = 0;
    for (int j = 0; j < sy; j++)
        for (int i = 0; i < sx; i++)
            taps[t++] = {w, (int16_t)(i - sx / 2), (int16_t)(j - sy / 2)};
    taps[t] = {0.f, 0, 0};
    const SampleTap* list = taps.get();
    return PsampleImage(dst, src, &list, 1, 1, 0.0, 0.0, nullptr, nullptr, PHCall, ImgColor{});
}

// ------------------------------------------------------------------------ entry points

namespace {

// One resampling with a fixed basis and radius, fed with the source in bands of rows from the top
// down; a source held in memory is one band. It does what the worker (PresampleRadius) describes:
// a float source narrowing into integer samples is filtered in float, a source of another pixel
// size is converted to the destination's descriptor first, and the result is converted to the
// destination's descriptor at the end.
class Resampling {
  public:
    bool start(ImgStruct* dst, int sw, int sh, const ImgColorSpace* scs, int basis, float radius);
    bool band(const ImgStruct* rows, int first);
    bool finish();

  private:
    bool fail();
    bool convertBand(const ImgStruct* rows);
    KernelPtr makeKernel();

    ImgStruct* dst_ = nullptr; // the caller's destination
    ImgStruct* out_ = nullptr; // what the kernel writes: dst_, or tmp_
    ScopedImage tmp_;          // float pass into a destination that has pixels already
    bool viaTmp_ = false, floatFirst_ = false, failed_ = false;
    const ImgColorSpace* finalCsp_ = nullptr;
    ImgColorSpace work_{}; // the kernel's descriptor
    int sw_ = 0, sh_ = 0, basis_ = 0;
    float radius_ = 0;
    bool convert_ = false; // bands go through conv_ first
    ScopedImage conv_;
    ImgColorConv convSetup_{};
    bool convReady_ = false;
    KernelPtr kernel_;
};

bool Resampling::start(ImgStruct* dst, int sw, int sh, const ImgColorSpace* scs, int basis,
                       float radius) {
    dst_ = out_ = dst;
    sw_ = sw;
    sh_ = sh;
    basis_ = basis;
    radius_ = radius;
    finalCsp_ = dst->csp;
    // A float source narrowing into integer samples is filtered in float and converted once.
    if (dst->xres < sw && scs->dtype == IDTfloat && dst->csp->dtype != IDTfloat) {
        if (dst->img) {
            viaTmp_ = true;
            tmp_.im.xres = dst->xres;
            tmp_.im.yres = dst->yres;
            tmp_.im.csp = scs;
            out_ = &tmp_.im;
        } else {
            floatFirst_ = true;
            dst->csp = scs;
        }
    }
    if (!PnewImage(out_, 0)) return fail();
    if (!floatFirst_) finalCsp_ = out_->csp;
    convert_ = PpixelSize(out_->csp) != PpixelSize(scs);
    return true;
}

bool Resampling::fail() {
    failed_ = true;
    kernel_.reset();
    PfreeImage(&conv_.im);
    // A float pass into existing pixels leaves them alone.
    if (viaTmp_) {
        PfreeImage(&tmp_.im);
        return false;
    }
    PfreeImage(dst_);
    if (floatFirst_) dst_->csp = finalCsp_;
    return false;
}

// The band in the destination's descriptor, in conv_. The first band converts as a source held
// in memory would; later bands share one conversion set up for them.
bool Resampling::convertBand(const ImgStruct* rows) {
    if (!conv_.im.img) {
        conv_.im.csp = out_->csp;
        return PconvertImage(&conv_.im, rows, 1);
    }
    if (!convReady_ && !(convReady_ = PinitColorConv(&convSetup_, conv_.im.csp, rows->csp, 1.f, 1)))
        return false;
    if (rows->yres > conv_.im.yres) {
        PfreeImage(&conv_.im);
        conv_.im = ImgStruct{};
        conv_.im.xres = rows->xres;
        conv_.im.yres = rows->yres;
        conv_.im.csp = out_->csp;
        if (!PnewImage(&conv_.im, 0)) return false;
    }
    ImgStruct part{};
    const ImgRect r{0, rows->xres, 0, rows->yres};
    if (!PlinkSubimage(&part, &conv_.im, &r)) return false;
    const int ok = PapplyColorConv(&part, rows, &convSetup_);
    PfreeImage(&part);
    return ok;
}

KernelPtr Resampling::makeKernel() {
    if (basis_ == RBgaussian && out_->xres > sw_ && out_->yres > sh_)
        radius_ = (float)(radius_ *
                          std::sqrt(((double)out_->xres * out_->yres) / ((double)sw_ * sh_)));
    if (basis_ == RBnearest) return std::make_unique<WholeKernel>(nearestResample);
    if (basis_ == RBbox) return std::make_unique<WholeKernel>(boxDownsample);
    const int nc = PnComponents(out_->csp);
    const ImgDataType type = out_->csp->dtype;
    KernelPtr k =
        basis_ == RBgaussian ? gaussKernel(nc, type, radius_) : interpKernel(nc, type, basis_);
    if (!k) PERROR(ERparameter, "Unsupported pixel type");
    return k;
}

bool Resampling::band(const ImgStruct* rows, int first) {
    if (failed_) return false;
    const ImgStruct* from = rows;
    if (convert_) {
        if (!convertBand(rows)) return fail();
        from = &conv_.im;
    }
    if (!kernel_) {
        work_ = PcopyColorSpace(*from->csp);
        kernel_ = makeKernel();
        if (!kernel_ || !kernel_->start(out_, from, sw_, sh_)) return fail();
    }
    if (rows->yres != from->yres) {
        // A shorter band than the one the conversion was made for: its rows only.
        ImgStruct part{};
        const ImgRect r{0, rows->xres, 0, rows->yres};
        if (!PlinkSubimage(&part, from, &r)) return fail();
        const bool ok = kernel_->band(&part, first);
        PfreeImage(&part);
        return ok || fail();
    }
    return kernel_->band(from, first) || fail();
}

bool Resampling::finish() {
    if (failed_) return false;
    if (!kernel_ || !kernel_->done()) {
        PERROR(ERparameter, "Resampling source ended early");
        return fail();
    }
    kernel_.reset();
    PfreeImage(&conv_.im);
    if (!PmatchColorSpace(finalCsp_, &work_, PCMall)) {
        out_->csp = &work_;
        if (!PconvertImageCS(out_, finalCsp_, 1)) {
            // The conversion released the pixels; keep no pointer to this object's descriptor.
            if (out_->csp == &work_)
                out_->csp = floatFirst_ || finalCsp_->permanent ? finalCsp_ : nullptr;
            return false;
        }
    }
    if (viaTmp_) return PconvertImage(dst_, &tmp_.im, 1);
    return true;
}

} // namespace

int PresampleRadius(ImgStruct* dst, const ImgStruct* src, int basis, float radius) {
    if (!dst || !dst->csp || !src || !src->img || !src->csp) return 0;
    Resampling rs;
    return rs.start(dst, src->xres, src->yres, src->csp, basis, radius) && rs.band(src, 0) &&
           rs.finish();
}

namespace {

// The basis that suits the size ratio (PresampleImage), or -1 for an unknown one.
int chooseBasis(int basis, int dw, int dh, int sw, int sh) {
    bool mild;
    if (basis == RBgaussian) {
        mild = dw >= sw && dh >= sh;
    } else {
        mild = (int64_t)(dw * 1.62) >= sw && (int64_t)(dh * 1.62) >= sh;
    }
    if ((unsigned)basis >= RBnumBases) {
        PERROR(ERparameter, "Unknown resampling basis");
        return -1;
    }
    if (mild) {
        if (basis == RBfast || basis == RBbox)
            basis = RBnearest;
        else if (basis == RBbest)
            basis = RBcubic;
        else if (basis == RBgaussian)
            basis = RBlinear;
    } else {
        if (basis == RBfast)
            basis = RBnearest;
        else if (basis == RBbest || basis == RBlinear || basis == RBcubic)
            basis = RBgaussian;
    }
    return basis;
}

} // namespace

int PresampleImage(ImgStruct* dst, const ImgStruct* src, int basis) {
    if (!src || !src->img || !src->csp) return 0;
    if (dst == src) return 1;
    if (!dst || !dst->csp || dst->xres <= 0 || dst->yres <= 0) return 0;
    if (dst->xres == src->xres && dst->yres == src->yres) return PconvertImage(dst, src, 1);
    if (PimagesOverlap(dst, src)) {
        PERROR(ERparameter, "Cannot resample image onto itself");
        return 0;
    }
    basis = chooseBasis(basis, dst->xres, dst->yres, src->xres, src->yres);
    if (basis < 0) return 0;
    return PresampleRadius(dst, src, basis, 0.42f);
}

// ------------------------------------------------------------------------ banded source

// What one banded resampling holds: a resampling, or for a source of the destination's size the
// conversion of each band into its rows.
struct PbandResample::State {
    ImgStruct* dst = nullptr;
    std::unique_ptr<Resampling> rs;
    int next = 0; // the first source row of the next band
    bool ok = false;
    ImgColorConv conv{};
    bool convReady = false;
};

PbandResample::PbandResample() : s_(std::make_unique<State>()) {}
PbandResample::~PbandResample() = default;

bool PbandResample::Start(ImgStruct* dst, int width, int height, const ImgColorSpace* cs) {
    if (!dst || !dst->csp || dst->xres <= 0 || dst->yres <= 0 || !cs || width <= 0 ||
        height <= 0)
        return false;
    State& s = *s_;
    s.dst = dst;
    if (dst->xres == width && dst->yres == height) {
        s.ok = dst->img || PnewImage(dst, 0);
        return s.ok;
    }
    const int basis = chooseBasis(RBbest, dst->xres, dst->yres, width, height);
    s.rs = std::make_unique<Resampling>();
    s.ok = s.rs->start(dst, width, height, cs, basis, 0.42f);
    return s.ok;
}

bool PbandResample::Band(const ImgStruct* rows, int first) {
    State& s = *s_;
    if (!s.ok) return false;
    if (!rows || !rows->img || !rows->csp || first != s.next) {
        PERROR(ERparameter, "Resampling source bands out of order");
        s.ok = false;
        PfreeImage(s.dst);
        return false;
    }
    s.next = first + rows->yres;
    if (s.rs) return s.ok = s.rs->band(rows, first);
    ImgStruct part{};
    const ImgRect r{0, s.dst->xres, first, s.next};
    int ok = PlinkSubimage(&part, s.dst, &r);
    if (ok && (first == 0 || PmatchColorSpace(part.csp, rows->csp, PCMall))) {
        // The first band converts as a source held in memory would (and says so once).
        ok = PconvertImage(&part, rows, 1);
    } else if (ok) {
        if (!s.convReady) s.convReady = PinitColorConv(&s.conv, part.csp, rows->csp, 1.f, 1);
        ok = s.convReady && PapplyColorConv(&part, rows, &s.conv);
    }
    PfreeImage(&part);
    if (!ok) {
        s.ok = false;
        PfreeImage(s.dst);
    }
    return ok;
}

bool PbandResample::Finish() {
    State& s = *s_;
    if (!s.ok) return false;
    s.ok = false;
    if (s.rs) return s.rs->finish();
    if (s.next != s.dst->yres) {
        PERROR(ERparameter, "Resampling source ended early");
        PfreeImage(s.dst);
        return false;
    }
    return true;
}

int PblurImage(ImgStruct* dst, const ImgStruct* src, float radius) {
    if (!src || !src->img || !src->csp || !dst || !dst->csp || !(radius > 0)) return 0;
    const ImgColorSpace* work = blurDescriptor(src->csp, dst->csp);
    ScopedImage inter;
    const ImgStruct* from = src;
    int basis = RBgaussian;
    if (radius >= 6 && radius < src->xres && radius < src->yres) {
        // Blur on an image reduced by sqrt(radius), then enlarge it bilinearly.
        const double a = std::sqrt(radius);
        inter.im.xres = (int)(src->xres / a + 1);
        inter.im.yres = (int)(src->yres / a + 1);
        inter.im.csp = work;
        if (!PresampleRadius(&inter.im, src, RBgaussian, (float)a)) return 0;
        from = &inter.im;
        basis = RBlinear;
        radius = 1;
    } else if (PimagesOverlap(src, dst)) {
        inter.im.csp = work;
        if (!PconvertImage(&inter.im, src, 1)) return 0;
        from = &inter.im;
    }
    if (radius <= 0.42f) PERROR(ERwarning, PformatMsg("Non-blurring radius (%f)", radius));
    return PresampleRadius(dst, from, basis, radius);
}
