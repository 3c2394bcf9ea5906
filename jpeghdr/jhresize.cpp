// The codec's resizer of one 8-bit channel: a separable Gaussian filter when shrinking, separable
// Catmull-Rom interpolation when enlarging. Integer weights keep the results exactly repeatable.
#include "jhcodec.h"
#include "prandom.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The input samples that feed one output sample, and their weights.
struct Taps {
    int first = 0; // index of the first input sample (clamped when used)
    std::vector<int> w;
    int64_t sum = 0;
};

// Gaussian taps of every output sample of one axis.
std::vector<Taps> gaussianTaps(int in, int out) {
    const double b = (double)out / in;
    int R = (int)(1.5 / b + 0.5);
    if (R < 1) R = 1; // an axis that grows while the other shrinks
    std::vector<Taps> taps((size_t)out);
    for (int i = 0; i < out; i++) {
        Taps& t = taps[(size_t)i];
        const double centre = (i + 0.5) / b;
        t.first = (int)centre - R;
        t.w.resize((size_t)(2 * R + 1));
        for (int k = t.first, j = 0; k <= t.first + 2 * R; k++, j++) {
            const double d = (k + 0.5 - centre) * b;
            const int w = (int)(32767.0 / R * std::exp(-2.7777777 * d * d) + 0.5);
            t.w[(size_t)j] = w > 0 ? w : 0;
            t.sum += t.w[(size_t)j];
        }
        if (t.sum == 0) { // a shrink so strong that every weight rounds to 0: nearest sample
            t.w[(size_t)R] = 1;
            t.sum = 1;
        }
    }
    return taps;
}

inline int clampIndex(int k, int n) { return k < 0 ? 0 : k >= n ? n - 1 : k; }

bool gaussian(uint8_t* dst, int dw, int dh, const uint8_t* src, int sw, int sh) {
    const std::vector<Taps> ty = gaussianTaps(sh, dh), tx = gaussianTaps(sw, dw);
    // Rows: each output row is the weighted mean of input rows, times 256.
    std::vector<int32_t> rows;
    std::vector<int64_t> acc;
    try {
        rows.resize((size_t)dh * (size_t)sw);
        acc.resize((size_t)sw);
    } catch (...) {
        return false;
    }
    for (int i = 0; i < dh; i++) {
        const Taps& t = ty[(size_t)i];
        std::fill(acc.begin(), acc.end(), 0);
        for (size_t j = 0; j < t.w.size(); j++) {
            const int w = t.w[j];
            if (w <= 0) continue;
            const uint8_t* s = src + (size_t)clampIndex(t.first + (int)j, sh) * (size_t)sw;
            for (int x = 0; x < sw; x++) acc[(size_t)x] += (int64_t)w * s[x];
        }
        int32_t* r = &rows[(size_t)i * (size_t)sw];
        for (int x = 0; x < sw; x++) r[x] = (int32_t)(acc[(size_t)x] * 256 / t.sum);
    }
    // Columns, edge samples repeated.
    for (int i = 0; i < dh; i++) {
        const int32_t* r = &rows[(size_t)i * (size_t)sw];
        uint8_t* d = dst + (size_t)i * (size_t)dw;
        for (int x = 0; x < dw; x++) {
            const Taps& t = tx[(size_t)x];
            int64_t sum = 0;
            for (size_t j = 0; j < t.w.size(); j++)
                if (t.w[j] > 0) sum += (int64_t)t.w[j] * r[clampIndex(t.first + (int)j, sw)];
            const int64_t q = sum / t.sum;
            d[x] = q >= 65280 ? 255 : (uint8_t)(q >> 8);
        }
    }
    return true;
}

// Catmull-Rom taps of one axis: four weights from sample first on.
struct CubicTap {
    int first;
    int w[4];
};

std::vector<CubicTap> cubicTaps(int in, int out, bool centred, double scale) {
    std::vector<CubicTap> taps((size_t)out);
    for (int i = 0; i < out; i++) {
        const double pos = centred ? (i + 0.5) * in / out - 0.5 : (double)i * in / out;
        const double base = std::floor(pos), t = pos - base;
        const double t2 = t * t, t3 = t2 * t;
        const double w[4] = {(2 * t2 - t3 - t) / 2, (3 * t3 - 5 * t2 + 2) / 2,
                             (-3 * t3 + 4 * t2 + t) / 2, (t3 - t2) / 2};
        CubicTap& c = taps[(size_t)i];
        c.first = (int)base - 1;
        for (int k = 0; k < 4; k++) c.w[k] = (int)std::lround(w[k] * scale);
    }
    return taps;
}

bool cubic(uint8_t* dst, int dw, int dh, const uint8_t* src, int sw, int sh, bool centred) {
    const double scale = centred ? 1024 : 256;
    const std::vector<CubicTap> tx = cubicTaps(sw, dw, centred, scale),
                                ty = cubicTaps(sh, dh, centred, scale);
    std::vector<int32_t> cols; // horizontal pass: sh rows of dw values
    try {
        cols.resize((size_t)sh * (size_t)dw);
    } catch (...) {
        return false;
    }
    if (centred) Psrand(1);
    for (int y = 0; y < sh; y++) {
        const uint8_t* s = src + (size_t)y * (size_t)sw;
        int32_t* c = &cols[(size_t)y * (size_t)dw];
        for (int x = 0; x < dw; x++) {
            const CubicTap& t = tx[(size_t)x];
            int32_t sum = 0;
            for (int k = 0; k < 4; k++) sum += t.w[k] * s[clampIndex(t.first + k, sw)];
            c[x] = sum;
        }
    }
    for (int y = 0; y < dh; y++) {
        const CubicTap& t = ty[(size_t)y];
        const int32_t* r[4];
        for (int k = 0; k < 4; k++) r[k] = &cols[(size_t)clampIndex(t.first + k, sh) * (size_t)dw];
        uint8_t* d = dst + (size_t)y * (size_t)dw;
        for (int x = 0; x < dw; x++) {
            int64_t sum = 0;
            for (int k = 0; k < 4; k++) sum += (int64_t)t.w[k] * r[k][x];
            const int64_t v = centred ? (sum + (1 << 19)) >> 20 : sum >> 16;
            d[x] = v < 0 ? 0 : v > 255 ? 255 : (uint8_t)v;
        }
    }
    return true;
}

} // namespace

bool jhResize8(uint8_t* dst, int dw, int dh, const uint8_t* src, int sw, int sh, bool centred) {
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return false;
    if (dw < sw || dh < sh) return gaussian(dst, dw, dh, src, sw, sh);
    return cubic(dst, dw, dh, src, sw, sh, centred);
}
