// The dequantizing inverse DCT: libjpeg's floating-point AAN transform, except that in luminance
// blocks every coefficient is estimated from statistics of natural images instead of plainly
// dequantized. A coefficient that was quantized to zero gets a random value drawn from the
// distribution such coefficients had in natural images; a non-zero one is moved by the bias its
// quantization bin showed. The statistics tables come from jhidcttables.cpp.
#include "jhidct.h"

#include "jhprivate.h"

#include <cmath>
#include <cstring>

// libjpeg's own float IDCT: exported, declared in no installed header.
extern "C" void jpeg_idct_float(j_decompress_ptr cinfo, jpeg_component_info* compptr,
                                JCOEFPTR coef_block, JSAMPARRAY output_buf,
                                JDIMENSION output_col);

namespace {

const JHIdctTables* tables = &jhNaturalIdctTables;

// Upper edges of the magnitude bins of non-zero coefficients (relative to the DC level):
// T[k] = 10^(-3 + 3k/16).
struct Edges {
    float T[17];
    Edges() {
        T[0] = 0;
        for (int k = 1; k <= 16; k++) T[k] = (float)std::pow(10.0, -3 + 3.0 * k / 16);
    }
};
const Edges edges;

// The estimated values of one luminance block, in place of the dequantized ones.
void estimate(float out[64], const JCOEF* coef, const float* q, float x) {
    unsigned rho[8];
    for (unsigned& r : rho) r = (unsigned)std::rand();
    const JHIdctTables& t = *tables;
    for (int i = 0; i < 64; i++) {
        const unsigned r = rho[i >> 3];
        const float qi = q[i];
        if (coef[i] == 0) {
            const float qr = qi / x;
            float a = 0.67f;
            int bin;
            if (qr >= 0.21f) {
                bin = 15;
                a = a * 0.21f / qr;
            } else {
                bin = (int)(qr * 76.190475f);
            }
            int c = t.A[i][bin];
            while (c > 19 && bin > 0) {
                c = t.A[i][bin - 1];
                a *= (float)(bin - 1) / bin;
                bin--;
            }
            if (c > 19) {
                out[i] = 0;
                continue;
            }
            const float v = a * t.D[c][(i ^ r) % 37] * qi;
            const bool negative = (r >> ((i & 7) + 3)) & 1;
            out[i] = negative ? -v : v;
        } else {
            float value = coef[i] * qi;
            const float mag = std::fabs(value) / x;
            int b = 0;
            while (b < 15 && !(mag < edges.T[b + 1])) b++;
            const float width = edges.T[b + 1] - (b > 0 ? edges.T[b] : 0);
            const float u = (qi / x) / width * (t.B[i][b] - 128) / 64.f;
            const int bucket = u <= -2 ? -11 : u >= 2 ? 11 : (int)(6 * u);
            const float d = 0.67f * t.E[bucket < 0 ? -bucket : bucket][(i ^ r) % 29] * qi;
            const bool differ = (coef[i] < 0) != (bucket < 0);
            value = differ ? value - d : value + d;
            out[i] = value;
        }
    }
}

inline JSAMPLE outSample(float x) {
    const int v = (((int)x + 4) >> 3) + 128; // (trunc(x) + 4) / 8, floored
    return (JSAMPLE)(v < 0 ? 0 : v > 255 ? 255 : v);
}

void dequantizingIdct(j_decompress_ptr cinfo, jpeg_component_info* compptr, JCOEFPTR coef,
                      JSAMPARRAY output_buf, JDIMENSION output_col) {
    const float* q = static_cast<const float*>(compptr->dct_table);
    float in[64];
    const float x = coef[0] * q[0] + 1024;
    const bool estimated = compptr->component_id == 1 && x >= 1;
    if (estimated)
        estimate(in, coef, q, x);
    else
        for (int i = 0; i < 64; i++) in[i] = coef[i] * q[i];

    float ws[64];
    // Columns.
    for (int c = 0; c < 8; c++) {
        const float* p = in + c;
        float* w = ws + c;
        if (!estimated && coef[c + 8] == 0 && coef[c + 16] == 0 && coef[c + 24] == 0 &&
            coef[c + 32] == 0 && coef[c + 40] == 0 && coef[c + 48] == 0 && coef[c + 56] == 0) {
            for (int k = 0; k < 8; k++) w[8 * k] = p[0];
            continue;
        }
        float tmp0 = p[0], tmp1 = p[16], tmp2 = p[32], tmp3 = p[48];
        float tmp10 = tmp0 + tmp2, tmp11 = tmp0 - tmp2;
        float tmp13 = tmp1 + tmp3, tmp12 = (tmp1 - tmp3) * 1.414213562f - tmp13;
        tmp0 = tmp10 + tmp13;
        tmp3 = tmp10 - tmp13;
        tmp1 = tmp11 + tmp12;
        tmp2 = tmp11 - tmp12;
        const float tmp4 = p[8], tmp5 = p[24], tmp6 = p[40], tmp7 = p[56];
        const float z13 = tmp6 + tmp5, z10 = tmp6 - tmp5, z11 = tmp4 + tmp7, z12 = tmp4 - tmp7;
        const float o7 = z11 + z13;
        const float o11 = (z11 - z13) * 1.414213562f;
        const float z5 = (z10 + z12) * 1.847759065f;
        const float o10 = 1.082392200f * z12 - z5;
        const float o12 = -2.613125930f * z10 + z5;
        const float o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
        w[0] = tmp0 + o7;
        w[56] = tmp0 - o7;
        w[8] = tmp1 + o6;
        w[48] = tmp1 - o6;
        w[16] = tmp2 + o5;
        w[40] = tmp2 - o5;
        w[32] = tmp3 + o4;
        w[24] = tmp3 - o4;
    }
    // Rows.
    for (int r = 0; r < 8; r++) {
        const float* w = ws + 8 * r;
        JSAMPROW out = output_buf[r] + output_col;
        const float tmp10 = w[0] + w[4], tmp11 = w[0] - w[4];
        const float tmp13 = w[2] + w[6], tmp12 = (w[2] - w[6]) * 1.414213562f - tmp13;
        const float tmp0 = tmp10 + tmp13, tmp3 = tmp10 - tmp13;
        const float tmp1 = tmp11 + tmp12, tmp2 = tmp11 - tmp12;
        const float z13 = w[5] + w[3], z10 = w[5] - w[3], z11 = w[1] + w[7], z12 = w[1] - w[7];
        const float o7 = z11 + z13;
        const float o11 = (z11 - z13) * 1.414213562f;
        const float z5 = (z10 + z12) * 1.847759065f;
        const float o10 = 1.082392200f * z12 - z5;
        const float o12 = -2.613125930f * z10 + z5;
        const float o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
        out[0] = outSample(tmp0 + o7);
        out[7] = outSample(tmp0 - o7);
        out[1] = outSample(tmp1 + o6);
        out[6] = outSample(tmp1 - o6);
        out[2] = outSample(tmp2 + o5);
        out[5] = outSample(tmp2 - o5);
        out[4] = outSample(tmp3 + o4);
        out[3] = outSample(tmp3 - o4);
    }
}

} // namespace

void jhSetIdctTables(const JHIdctTables* t) { tables = t ? t : &jhNaturalIdctTables; }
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
    std::srand(JH_SEED); // the same file decodes to the same pixels
    return replaced == cinfo->num_components;
}
