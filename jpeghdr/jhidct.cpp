// The dequantizing inverse DCT: libjpeg's floating-point AAN transform, except that in luminance
// blocks every coefficient is estimated from statistics of natural images instead of plainly
// dequantized. A coefficient that was quantized to zero gets a random value drawn from the
// distribution such coefficients had in natural images; a non-zero one is moved by the bias its
// quantization bin showed. The statistics tables come from jhidcttables.cpp.
#include "jhidct.h"
#include "prandom.h"

#include "jhprivate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// libjpeg's own float IDCT: exported, declared in no installed header.
extern "C" void jpeg_idct_float(j_decompress_ptr cinfo, jpeg_component_info* compptr,
                                JCOEFPTR coef_block, JSAMPARRAY output_buf,
                                JDIMENSION output_col);

namespace {

const JHIdctTables* tables = &jhNaturalIdctTables;

// The float operations below keep libjpeg's order exactly; they rely on the ISO-mode default
// -ffp-contract=off (no fused multiply-add) of the build.

// Upper edges of the magnitude bins of non-zero coefficients (relative to the DC level):
// T[k] = 10^(-3 + 3k/16), with what the estimate derives from them.
struct Edges {
    float T[17];
    float upper[16]; // upper edge of bin b; the last bin is open
    float width[16]; // T[b + 1] - T[b], T[0] taken as 0
    // Bin of the smallest float with the given top 12 bits (sign 0, exponent, 3 mantissa bits).
    // Such a span covers a factor of at most 1.125 and so holds at most one edge (the edges are
    // a factor 1.54 apart): the bin is lo or lo + 1.
    uint8_t lo[2048];
    Edges() {
        T[0] = 0;
        for (int k = 1; k <= 16; k++) T[k] = (float)std::pow(10.0, -3 + 3.0 * k / 16);
        for (int b = 0; b < 16; b++) {
            upper[b] = b < 15 ? T[b + 1] : HUGE_VALF;
            width[b] = T[b + 1] - (b > 0 ? T[b] : 0);
        }
        for (uint32_t s = 0; s < 2048; s++) {
            float m;
            const uint32_t bits = s << 20;
            std::memcpy(&m, &bits, sizeof m);
            int b = 0;
            while (b < 15 && !(m < T[b + 1])) b++;
            lo[s] = (uint8_t)b;
        }
    }
    // The first b of 0 ... 14 with m < T[b + 1], else 15; m >= 0 and finite.
    int bin(float m) const {
        uint32_t bits;
        std::memcpy(&bits, &m, sizeof bits);
        const int b = lo[bits >> 20];
        return b + (m >= upper[b]);
    }
};
const Edges edges;

// What the zero-coefficient walk down the bins of A gives, per coefficient and starting bin:
// the row of D it ends at (20: no estimate), its end bin, and the amplitude when it starts
// from 0.67.
struct ZeroWalk {
    float a;
    uint8_t row;
    uint8_t end;
};

// Per-selection data derived from the tables.
struct Derived {
    ZeroWalk walk[64][16];
    uint64_t zeroEstimated; // coefficients whose zero value gets an estimate in some bin
    float bias[64][16];     // B - 128
    float e67[2][12][29];   // 0.67 E, and its negation
};
Derived derived;

// (b - 1) / b, the amplitude factor of one step down from bin b.
float stepFactor(int b) { return (float)(b - 1) / b; }

void derive(const JHIdctTables* t) {
    Derived& d = derived;
    d.zeroEstimated = 0;
    for (int i = 0; i < 64; i++) {
        for (int start = 0; start < 16; start++) {
            int bin = start;
            float a = 0.67f;
            int c = t->A[i][bin];
            while (c > 19 && bin > 0) {
                c = t->A[i][bin - 1];
                a *= stepFactor(bin);
                bin--;
            }
            d.walk[i][start] = {a, (uint8_t)(c > 19 ? 20 : c), (uint8_t)bin};
            if (c <= 19) d.zeroEstimated |= uint64_t(1) << i;
        }
        for (int b = 0; b < 16; b++) d.bias[i][b] = (float)(t->B[i][b] - 128);
    }
    for (int k = 0; k < 12; k++)
        for (int h = 0; h < 29; h++) {
            d.e67[0][k][h] = 0.67f * t->E[k][h];
            d.e67[1][k][h] = -d.e67[0][k][h];
        }
}

// Per coefficient of a block: the dequantized value, |value| / x and q / x, and out[] cleared;
// bit i of the result set where coef[i] is not zero.
uint64_t prepare(const JCOEF* coef, const float* q, float x, float value[64], float mag[64],
                 float qr[64], float out[64]) {
    uint64_t nonZero = 0;
#if defined(__SSE2__)
    const __m128 vx = _mm_set1_ps(x);
    const __m128 noSign = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
        const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(c, zero), zero);
        nonZero |= (uint64_t)(~_mm_movemask_epi8(isZero) & 0xFF) << i;
        // Sign-extended to 32 bits: the high halves of (c, c) pairs shifted down.
        const __m128i halves[2] = {_mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16),
                                   _mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16)};
        for (int h = 0; h < 2; h++) {
            const __m128 qv = _mm_loadu_ps(q + i + 4 * h);
            const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(halves[h]), qv);
            _mm_storeu_ps(value + i + 4 * h, v);
            _mm_storeu_ps(mag + i + 4 * h, _mm_div_ps(_mm_and_ps(v, noSign), vx));
            _mm_storeu_ps(qr + i + 4 * h, _mm_div_ps(qv, vx));
            _mm_storeu_ps(out + i + 4 * h, _mm_setzero_ps());
        }
    }
#else
    for (int i = 0; i < 64; i++) {
        nonZero |= (uint64_t)(coef[i] != 0) << i;
        value[i] = coef[i] * q[i];
        mag[i] = std::fabs(value[i]) / x;
        qr[i] = q[i] / x;
        out[i] = 0;
    }
#endif
    return nonZero;
}

inline float flipSign(float v, uint32_t signBit) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= signBit;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The estimated values of one luminance block, in place of the dequantized ones.
void estimate(float out[64], const JCOEF* coef, const float* q, float x) {
    unsigned rho[8];
    for (unsigned& r : rho) r = (unsigned)Prand();
    const JHIdctTables& t = *tables;
    const Derived& dv = derived;
    alignas(16) float value[64], mag[64], qr[64];
    const uint64_t nonZero = prepare(coef, q, x, value, mag, qr, out);

    // Coefficients quantized to zero, where the tables estimate them at all.
    for (uint64_t m = ~nonZero & dv.zeroEstimated; m; m &= m - 1) {
        const int i = __builtin_ctzll(m);
        const unsigned r = rho[i >> 3];
        float a = 0.67f;
        const ZeroWalk* w;
        if (qr[i] >= 0.21f) {
            w = &dv.walk[i][15];
            a = a * 0.21f / qr[i];
            for (int b = 15; b > w->end; b--) a *= stepFactor(b);
        } else {
            w = &dv.walk[i][(int)(qr[i] * 76.190475f)];
            a = w->a;
        }
        if (w->row > 19) continue;
        const float v = a * t.D[w->row][(i ^ r) % 37] * q[i];
        out[i] = flipSign(v, ((r >> ((i & 7) + 3)) & 1) << 31); // negative when the bit is 1
    }

    // Non-zero coefficients: moved by the bias of their magnitude bin. Branch-free, so that the
    // coefficients overlap in the pipeline.
    for (uint64_t m = nonZero; m; m &= m - 1) {
        const int i = __builtin_ctzll(m);
        const unsigned r = rho[i >> 3];
        const int b = edges.bin(mag[i]);
        const float u = qr[i] / edges.width[b] * dv.bias[i][b] / 64.f;
        // -11 for u <= -2, 11 for u >= 2, else trunc(6u), which lies in -11 ... 11 there.
        const int bucket = std::clamp((int)(6 * std::clamp(u, -2.f, 2.f)), -11, 11);
        // value - d where the signs differ, else value + d; as value + (-0.67 E) q, which is
        // the same float since rounding is symmetric in sign.
        const int differ = (coef[i] < 0) ^ (bucket < 0);
        out[i] = value[i] + dv.e67[differ][bucket < 0 ? -bucket : bucket][(i ^ r) % 29] * q[i];
    }
}

#if defined(__SSE2__)

inline void transpose(__m128& a, __m128& b, __m128& c, __m128& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }

// One 8-point AAN butterfly on four lanes at once; v[0 ... 7] in, results in place.
inline void butterfly(__m128 v[8]) {
    const __m128 r2 = _mm_set1_ps(1.414213562f), c5 = _mm_set1_ps(1.847759065f);
    const __m128 c10 = _mm_set1_ps(1.082392200f), c12 = _mm_set1_ps(-2.613125930f);
    __m128 tmp0 = v[0], tmp1 = v[2], tmp2 = v[4], tmp3 = v[6];
    const __m128 tmp10 = _mm_add_ps(tmp0, tmp2), tmp11 = _mm_sub_ps(tmp0, tmp2);
    const __m128 tmp13 = _mm_add_ps(tmp1, tmp3);
    const __m128 tmp12 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(tmp1, tmp3), r2), tmp13);
    tmp0 = _mm_add_ps(tmp10, tmp13);
    tmp3 = _mm_sub_ps(tmp10, tmp13);
    tmp1 = _mm_add_ps(tmp11, tmp12);
    tmp2 = _mm_sub_ps(tmp11, tmp12);
    const __m128 tmp4 = v[1], tmp5 = v[3], tmp6 = v[5], tmp7 = v[7];
    const __m128 z13 = _mm_add_ps(tmp6, tmp5), z10 = _mm_sub_ps(tmp6, tmp5);
    const __m128 z11 = _mm_add_ps(tmp4, tmp7), z12 = _mm_sub_ps(tmp4, tmp7);
    const __m128 o7 = _mm_add_ps(z11, z13);
    const __m128 o11 = _mm_mul_ps(_mm_sub_ps(z11, z13), r2);
    const __m128 z5 = _mm_mul_ps(_mm_add_ps(z10, z12), c5);
    const __m128 o10 = _mm_sub_ps(_mm_mul_ps(c10, z12), z5);
    const __m128 o12 = _mm_add_ps(_mm_mul_ps(c12, z10), z5);
    const __m128 o6 = _mm_sub_ps(o12, o7), o5 = _mm_sub_ps(o11, o6), o4 = _mm_add_ps(o10, o5);
    v[0] = _mm_add_ps(tmp0, o7);
    v[7] = _mm_sub_ps(tmp0, o7);
    v[1] = _mm_add_ps(tmp1, o6);
    v[6] = _mm_sub_ps(tmp1, o6);
    v[2] = _mm_add_ps(tmp2, o5);
    v[5] = _mm_sub_ps(tmp2, o5);
    v[4] = _mm_add_ps(tmp3, o4);
    v[3] = _mm_sub_ps(tmp3, o4);
}

// Columns, then rows, of the block in[] (row-major); four columns or rows per step.
void transform(const float in[64], JSAMPARRAY output_buf, JDIMENSION output_col) {
    __m128 lo[8], hi[8]; // columns 0-3 and 4-7, by row
    for (int k = 0; k < 8; k++) {
        lo[k] = _mm_loadu_ps(in + 8 * k);
        hi[k] = _mm_loadu_ps(in + 8 * k + 4);
    }
    butterfly(lo);
    butterfly(hi);
    // Transposed: top[j] and bottom[j] hold column j of rows 0-3 and 4-7.
    __m128 top[8] = {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
    __m128 bottom[8] = {lo[4], lo[5], lo[6], lo[7], hi[4], hi[5], hi[6], hi[7]};
    __m128* const halves[2] = {top, bottom};
    for (__m128* v : halves) {
        transpose(v[0], v[1], v[2], v[3]);
        transpose(v[4], v[5], v[6], v[7]);
        butterfly(v);
    }
    // Samples: ((trunc(x) + 4) >> 3) + 128, saturated to 0 ... 255 by the two packs.
    const __m128i four = _mm_set1_epi32(4), offset = _mm_set1_epi32(128);
    for (int g = 0; g < 2; g++) {
        const __m128* v = halves[g];
        __m128i s[8];
        for (int j = 0; j < 8; j++)
            s[j] = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_cvttps_epi32(v[j]), four), 3),
                                 offset);
        const __m128i p01 = _mm_packs_epi32(s[0], s[1]), p23 = _mm_packs_epi32(s[2], s[3]);
        const __m128i p45 = _mm_packs_epi32(s[4], s[5]), p67 = _mm_packs_epi32(s[6], s[7]);
        // pXY = X0 X1 X2 X3 Y0 Y1 Y2 Y3 (16-bit, lane = row). Interleave to rows.
        const __m128i a = _mm_unpacklo_epi16(p01, p23); // 0r0 2r0 0r1 2r1 0r2 2r2 0r3 2r3
        const __m128i b = _mm_unpackhi_epi16(p01, p23); // 1r0 3r0 ...
        const __m128i c = _mm_unpacklo_epi16(p45, p67); // 4r0 6r0 ...
        const __m128i d = _mm_unpackhi_epi16(p45, p67); // 5r0 7r0 ...
        const __m128i ab0 = _mm_unpacklo_epi16(a, b);   // 0r0 1r0 2r0 3r0 0r1 1r1 2r1 3r1
        const __m128i ab1 = _mm_unpackhi_epi16(a, b);   // rows 2, 3
        const __m128i cd0 = _mm_unpacklo_epi16(c, d);   // 4r0 5r0 6r0 7r0 4r1 ...
        const __m128i cd1 = _mm_unpackhi_epi16(c, d);
        const __m128i row0 = _mm_unpacklo_epi64(ab0, cd0); // row 0
        const __m128i row1 = _mm_unpackhi_epi64(ab0, cd0); // row 1
        const __m128i row2 = _mm_unpacklo_epi64(ab1, cd1);
        const __m128i row3 = _mm_unpackhi_epi64(ab1, cd1);
        const __m128i bytes01 = _mm_packus_epi16(row0, row1), bytes23 = _mm_packus_epi16(row2, row3);
        JSAMPLE* rows[4];
        for (int r = 0; r < 4; r++) rows[r] = output_buf[4 * g + r] + output_col;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[0]), bytes01);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[1]), _mm_unpackhi_epi64(bytes01, bytes01));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2]), bytes23);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[3]), _mm_unpackhi_epi64(bytes23, bytes23));
    }
}

#else

inline JSAMPLE outSample(float x) {
    const int v = (((int)x + 4) >> 3) + 128; // (trunc(x) + 4) / 8, floored
    return (JSAMPLE)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One 8-point AAN butterfly over p[0], p[s], ... p[7s] into o[0], o[os], ... o[7os].
inline void butterfly(const float* p, int s, float* o, int os) {
    float tmp0 = p[0], tmp1 = p[2 * s], tmp2 = p[4 * s], tmp3 = p[6 * s];
    const float tmp10 = tmp0 + tmp2, tmp11 = tmp0 - tmp2;
    const float tmp13 = tmp1 + tmp3, tmp12 = (tmp1 - tmp3) * 1.414213562f - tmp13;
    tmp0 = tmp10 + tmp13;
    tmp3 = tmp10 - tmp13;
    tmp1 = tmp11 + tmp12;
    tmp2 = tmp11 - tmp12;
    const float tmp4 = p[s], tmp5 = p[3 * s], tmp6 = p[5 * s], tmp7 = p[7 * s];
    const float z13 = tmp6 + tmp5, z10 = tmp6 - tmp5, z11 = tmp4 + tmp7, z12 = tmp4 - tmp7;
    const float o7 = z11 + z13;
    const float o11 = (z11 - z13) * 1.414213562f;
    const float z5 = (z10 + z12) * 1.847759065f;
    const float o10 = 1.082392200f * z12 - z5;
    const float o12 = -2.613125930f * z10 + z5;
    const float o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
    o[0] = tmp0 + o7;
    o[7 * os] = tmp0 - o7;
    o[os] = tmp1 + o6;
    o[6 * os] = tmp1 - o6;
    o[2 * os] = tmp2 + o5;
    o[5 * os] = tmp2 - o5;
    o[4 * os] = tmp3 + o4;
    o[3 * os] = tmp3 - o4;
}

void transform(const float in[64], JSAMPARRAY output_buf, JDIMENSION output_col) {
    float ws[64], o[8];
    for (int c = 0; c < 8; c++) butterfly(in + c, 8, ws + c, 8);
    for (int r = 0; r < 8; r++) {
        butterfly(ws + 8 * r, 1, o, 1);
        JSAMPROW out = output_buf[r] + output_col;
        for (int j = 0; j < 8; j++) out[j] = outSample(o[j]);
    }
}

#endif

// libjpeg's all-zero-column shortcut is not needed: with the AC values of a column zero the full
// butterfly gives the DC value exactly.
void dequantizingIdct(j_decompress_ptr cinfo, jpeg_component_info* compptr, JCOEFPTR coef,
                      JSAMPARRAY output_buf, JDIMENSION output_col) {
    const float* q = static_cast<const float*>(compptr->dct_table);
    float in[64];
    const float x = coef[0] * q[0] + 1024;
    if (compptr->component_id == 1 && x >= 1)
        estimate(in, coef, q, x);
    else
        for (int i = 0; i < 64; i++) in[i] = coef[i] * q[i];
    transform(in, output_buf, output_col);
}

} // namespace

void jhSetIdctTables(const JHIdctTables* t) {
    tables = t ? t : &jhNaturalIdctTables;
    derive(tables);
}
const JHIdctTables* jhIdctTables() { return tables; }

bool jhIsDequantizingIdct(inverse_DCT_method_ptr method) { return method == dequantizingIdct; }

bool jhUseDequantizingIdct(j_decompress_ptr cinfo) {
    const char* version = cinfo->err->jpeg_message_table[JMSG_VERSION];
    if (!version || version[0] != '6' || !cinfo->idct) return false;
    // libjpeg-turbo selects a SIMD float IDCT, so the method is recognised by the request (the
    // float transform at full scale) as well as by libjpeg's own routine.
    const bool floatMethod = cinfo->dct_method == JDCT_FLOAT;
    int replaced = 0;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info* comp = &cinfo->comp_info[ci];
        inverse_DCT_method_ptr& m = cinfo->idct->inverse_DCT[ci];
        if (m == jpeg_idct_float || m == dequantizingIdct ||
            (floatMethod && comp->DCT_scaled_size == DCTSIZE)) {
            m = dequantizingIdct;
            replaced++;
        }
    }
    if (replaced) derive(tables); // the selected tables as they are now
    Psrand(JH_SEED); // the same file decodes to the same pixels
    return replaced == cinfo->num_components;
}
