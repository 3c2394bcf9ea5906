// Color primaries and 3x3 color matrices: building them from chromaticities, with and
// without white-point adaptation, applying and composing them, and gamut clipping.
//
// The matrix builders compute in double and round once to float; they write their result only
// on success, so a failed call leaves the output matrix untouched.
#include "spec_rgb.h"

#include <cmath>
#include <cstring>

const Primaries stdPrimaries = {
    {0.640f, 0.330f}, {0.290f, 0.600f}, {0.150f, 0.060f}, {1.f / 3.f, 1.f / 3.f}};

namespace {

enum { RED, GRN, BLU, WHT };
enum { CX, CY };

// Stored matrices of stdPrimaries, used when that very pointer is passed.
const ColorMatrix stdRgbToXyz = {{0.5141446f, 0.3238845f, 0.1619709f},
                                 {0.2651058f, 0.6701058f, 0.0647884f},
                                 {0.0241005f, 0.1228527f, 0.8530467f}};
const ColorMatrix stdXyzToRgb = {{2.5653129f, -1.1668496f, -0.3984632f},
                                 {-1.0221082f, 1.9782866f, 0.0438216f},
                                 {0.0747244f, -0.2519396f, 1.1772152f}};

// The Sharp adaptation transform: XYZ to sharpened cone space and back.
const double xyzToCone[3][3] = {
    {1.2694, -0.0988, -0.1706}, {-0.8364, 1.8006, 0.0357}, {0.0297, -0.0315, 1.0018}};
const double coneToXyz[3][3] = {
    {0.8156, 0.0472, 0.1372}, {0.3791, 0.5769, 0.0440}, {-0.0123, 0.0167, 0.9955}};

// Equal-energy white, the reference white of XYZ for the adapted conversions.
const float eeWhite[2] = {1.f / 3.f, 1.f / 3.f};

constexpr double NEAR_ZERO = 1e-4;

bool nearZero(double v) {
    return std::fabs(v) <= NEAR_ZERO;
}

bool sameChroma(const float a[2], const float b[2]) {
    return std::fabs(double(a[CX]) - b[CX]) <= NEAR_ZERO &&
           std::fabs(double(a[CY]) - b[CY]) <= NEAR_ZERO;
}

void copyMatrix(ColorMatrix out, const ColorMatrix in) {
    std::memcpy(out, in, sizeof(ColorMatrix));
}

void setIdentity(ColorMatrix out) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = i == j ? 1.f : 0.f;
}

// Determinant of the chromaticity matrix, in row-reduced form:
// x_r(y_g - y_b) + x_g(y_b - y_r) + x_b(y_r - y_g).
double chromaDet(const Primaries pr) {
    return double(pr[RED][CX]) * (double(pr[GRN][CY]) - pr[BLU][CY]) +
           double(pr[GRN][CX]) * (double(pr[BLU][CY]) - pr[RED][CY]) +
           double(pr[BLU][CX]) * (double(pr[RED][CY]) - pr[GRN][CY]);
}

// The white-weighted cofactors: C[c] / D is the scale of primary c that maps RGB (1, 1, 1) to the
// white with Y = 1. For primary c with the other two a, b (in cyclic order r, g, b):
// C[c] = (x_w (y_a - y_b) - y_w (x_a - x_b) + x_a y_b - x_b y_a) / y_w.
void whiteCofactors(double C[3], const Primaries pr) {
    const double xw = pr[WHT][CX], yw = pr[WHT][CY];
    for (int c = 0; c < 3; ++c) {
        const int a = (c + 1) % 3, b = (c + 2) % 3;
        const double xa = pr[a][CX], ya = pr[a][CY], xb = pr[b][CX], yb = pr[b][CY];
        C[c] = (xw * (ya - yb) - yw * (xa - xb) + xa * yb - xb * ya) / yw;
    }
}

} // namespace

void colorTransform(float out[3], const ColorMatrix m, const float in[3]) {
    const double c0 = in[0], c1 = in[1], c2 = in[2];
    for (int i = 0; i < 3; ++i)
        out[i] = float(m[i][0] * c0 + m[i][1] * c1 + m[i][2] * c2);
}

void multiplyColorMatrix(ColorMatrix out, const ColorMatrix first, const ColorMatrix second) {
    float res[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            res[i][j] =
                float(double(second[i][0]) * first[0][j] + double(second[i][1]) * first[1][j] +
                      double(second[i][2]) * first[2][j]);
    copyMatrix(out, res);
}

int rgbToXyzMatrix(ColorMatrix out, const Primaries pr) {
    if (pr == stdPrimaries) {
        copyMatrix(out, stdRgbToXyz);
        return 1;
    }
    if (nearZero(pr[WHT][CX]) || nearZero(pr[WHT][CY])) return 0;
    const double D = chromaDet(pr);
    if (nearZero(D)) return 0;
    double C[3];
    whiteCofactors(C, pr);
    for (int c = 0; c < 3; ++c) {
        const double x = pr[c][CX], y = pr[c][CY], s = C[c] / D;
        out[0][c] = float(x * s);
        out[1][c] = float(y * s);
        out[2][c] = float((1. - x - y) * s);
    }
    return 1;
}

int xyzToRgbMatrix(ColorMatrix out, const Primaries pr) {
    if (pr == stdPrimaries) {
        copyMatrix(out, stdXyzToRgb);
        return 1;
    }
    if (nearZero(pr[WHT][CX]) || nearZero(pr[WHT][CY])) return 0;
    // A singular chromaticity matrix has no inverse: fail exactly
    // when rgbToXyzMatrix would, instead of returning a rank-1 matrix.
    if (nearZero(chromaDet(pr))) return 0;
    double C[3];
    whiteCofactors(C, pr);
    if (nearZero(C[0]) || nearZero(C[1]) || nearZero(C[2])) return 0;
    // Row c of the inverse is the cofactor row (y_a - y_b, x_b - x_a, x_a y_b - x_b y_a) of the
    // row-reduced chromaticity matrix, taken back to X, Y, Z (Z = 1 - x - y folds the third
    // entry into the first two), divided by C[c].
    for (int c = 0; c < 3; ++c) {
        const int a = (c + 1) % 3, b = (c + 2) % 3;
        const double xa = pr[a][CX], ya = pr[a][CY], xb = pr[b][CX], yb = pr[b][CY];
        const double k = xa * yb - xb * ya;
        out[c][0] = float((ya - yb + k) / C[c]);
        out[c][1] = float((xb - xa + k) / C[c]);
        out[c][2] = float(k / C[c]);
    }
    return 1;
}

int whiteBalanceMatrix(ColorMatrix out, const float srcWhite[2], const float dstWhite[2]) {
    if (sameChroma(srcWhite, dstWhite)) {
        setIdentity(out);
        return 1;
    }
    if (nearZero(srcWhite[CX]) || nearZero(srcWhite[CY]) || nearZero(dstWhite[CX]) ||
        nearZero(dstWhite[CY]))
        return 0;
    double cone[2][3];
    const float* whites[2] = {srcWhite, dstWhite};
    for (int w = 0; w < 2; ++w) {
        const double x = whites[w][CX], y = whites[w][CY];
        const double xyz[3] = {x / y, 1., (1. - x - y) / y};
        for (int i = 0; i < 3; ++i)
            cone[w][i] =
                xyzToCone[i][0] * xyz[0] + xyzToCone[i][1] * xyz[1] + xyzToCone[i][2] * xyz[2];
    }
    if (nearZero(cone[0][0]) || nearZero(cone[0][1]) || nearZero(cone[0][2])) return 0;
    // coneToXyz . diag(dst / src) . xyzToCone
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0.;
            for (int k = 0; k < 3; ++k)
                v += coneToXyz[i][k] * (cone[1][k] / cone[0][k]) * xyzToCone[k][j];
            out[i][j] = float(v);
        }
    return 1;
}

int xyzToRgbWBMatrix(ColorMatrix out, const Primaries pr) {
    float conv[3][3];
    if (!xyzToRgbMatrix(conv, pr)) return 0;
    if (!sameChroma(pr[WHT], eeWhite)) {
        float wb[3][3];
        if (!whiteBalanceMatrix(wb, eeWhite, pr[WHT])) return 0;
        multiplyColorMatrix(conv, wb, conv); // adapt first, then convert
    }
    copyMatrix(out, conv);
    return 1;
}

int rgbToXyzWBMatrix(ColorMatrix out, const Primaries pr) {
    float conv[3][3];
    if (!rgbToXyzMatrix(conv, pr)) return 0;
    if (!sameChroma(pr[WHT], eeWhite)) {
        float wb[3][3];
        if (!whiteBalanceMatrix(wb, pr[WHT], eeWhite)) return 0;
        multiplyColorMatrix(conv, conv, wb); // convert first, then adapt
    }
    copyMatrix(out, conv);
    return 1;
}

int rgbToRgbWBMatrix(ColorMatrix out, const Primaries src, const Primaries dst) {
    if (src == dst) {
        setIdentity(out);
        return 1;
    }
    float toXyz[3][3], wb[3][3], toRgb[3][3];
    if (!rgbToXyzMatrix(toXyz, src) || !whiteBalanceMatrix(wb, src[WHT], dst[WHT]) ||
        !xyzToRgbMatrix(toRgb, dst))
        return 0;
    multiplyColorMatrix(toXyz, toXyz, wb);
    multiplyColorMatrix(out, toXyz, toRgb);
    return 1;
}

int primariesValid(const Primaries pr) {
    // Written so that NaN coordinates fail every test.
    for (int c = RED; c <= BLU; ++c) {
        const double x = pr[c][CX], y = pr[c][CY], s = x + y;
        if (!(x > -2. && x < 3.) || !(y > -2. && y < 3.) || !(s > -2. && s < 3.)) return 0;
    }
    if (!(pr[WHT][CX] > 0.f && pr[WHT][CX] < 1.f) || !(pr[WHT][CY] > 0.f && pr[WHT][CY] < 1.f))
        return 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (sameChroma(pr[i], pr[j])) return 0;
    return 1;
}

int clipGamut(float color[3], float brt, int mode, const float lower[3], const float upper[3]) {
    if (!(mode & 3)) return 0;
    const double lowBrt = (double(lower[0]) + lower[1] + lower[2]) / 3.;
    if ((mode & 1) && brt < lowBrt) {
        std::memmove(color, lower, 3 * sizeof(float));
        return 1;
    }
    const double highBrt = (double(upper[0]) + upper[1] + upper[2]) / 3.;
    if ((mode & 2) && brt > highBrt) {
        std::memmove(color, upper, 3 * sizeof(float));
        return 2;
    }
    // Equal limit brightnesses would give 0/0; the neutral is then the lower color.
    const double t = highBrt != lowBrt ? (brt - lowBrt) / (highBrt - lowBrt) : 0.;
    double neut[3];
    for (int i = 0; i < 3; ++i)
        neut[i] = upper[i] * t + lower[i] * (1. - t);
    int result = 0;
    double s = 1.;
    for (int i = 0; i < 3; ++i) {
        double f;
        if ((mode & 1) && color[i] < lower[i]) {
            f = (lower[i] - neut[i]) / (color[i] - neut[i]);
            result |= 1;
        } else if ((mode & 2) && color[i] > upper[i]) {
            f = (upper[i] - neut[i]) / (color[i] - neut[i]);
            result |= 2;
        } else {
            continue;
        }
        if (f < s) s = f;
    }
    if (result)
        for (int i = 0; i < 3; ++i)
            color[i] = float(color[i] * s + neut[i] * (1. - s));
    return result;
}
