// Encoder for Radiance RGBE/XYZE pixels: integer arithmetic on the mantissas, the shared exponent
// through a table of stop products.
#include "tonemap.h"
#include "tmprivate.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

namespace {

// Per-state data of the package.
struct ColrData {
    uint8_t gamma[4096]; // trunc(256 ((i + 0.5)/4096)^(1/monGamma)), made once
    int coef[3];         // round(4096 lumCoef[c])
    int matrix[3][3];    // round(65536 inToMon / inScale)
    int inBright;        // brightness of inScale
};

// round(256 ln((i + 0.5)/256)): brightness of a mantissa.
int mantBright[256];
// round((e - 128) 256 ln 2): brightness of an exponent byte.
int expBright[256];
// floor(2^32 / d) + 1: division by the luminance byte d (1 .. 255) as a multiply.
uint64_t recipByte[256];

std::once_flag tablesOnce;

void buildTables() {
    for (int i = 0; i < 256; ++i) {
        mantBright[i] = int(tmRoundAway(256. * std::log((i + 0.5) / 256.)));
        expBright[i] = int(tmRoundAway((i - 128) * TM_BRT_LN2));
        recipByte[i] = i ? (uint64_t(1) << 32) / i + 1 : 0;
    }
    tmMesopicTable();
}

int clampToInt(double v) {
    constexpr double lim = 1 << 30; // far beyond any real color matrix
    return int(std::clamp(v, -lim, lim));
}

void colrNewSpace(TmState* s);
void* colrInit(TmState* s);
void colrRelease(void* data) {
    delete static_cast<ColrData*>(data);
}

TmPackage colrPackage = {colrInit, colrNewSpace, colrRelease, -1};

void colrNewSpace(TmState* s) {
    auto* d = static_cast<ColrData*>(s->pkgData[colrPackage.id]);
    for (int c = 0; c < 3; ++c)
        d->coef[c] = clampToInt(tmRoundAway(4096. * s->lumCoef[c]));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            d->matrix[i][j] = clampToInt(tmRoundAway(65536. * s->inToMon[i][j] / s->inScale));
    d->inBright = tmLumToBright(s->inScale);
}

void* colrInit(TmState* s) {
    auto* d = new (std::nothrow) ColrData;
    if (!d) return nullptr;
    tmBuildGammaTable(d->gamma, 4096, s->monGamma);
    s->pkgData[colrPackage.id] = d;
    colrNewSpace(s);
    return d;
}

} // namespace

int tmCvColrs(TmState* s, int16_t* bright, uint8_t* chroma, const RgbePixel* pixels, int count) {
    static const char func[] = "tmCvColrs";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (!bright || !pixels || count < 0) return tmReportError(func, s, TM_ERR_ARGUMENT);
    std::call_once(tablesOnce, buildTables);
    if (const int rc = tmPreparePackage(s, &colrPackage, func)) return rc;
    const auto* d = static_cast<const ColrData*>(s->pkgData[colrPackage.id]);
    const uint8_t* mesopic = tmMesopicTable();
    const bool sameSpace = s->inPrims == s->monPrims;
    const bool mesopicOn = (s->flags & TM_FLAG_MESOPIC) != 0;
    const bool mono = (s->flags & TM_FLAG_MONO) != 0;
    const int* coef = d->coef;
    for (int i = 0; i < count; ++i) {
        const RgbePixel p = pixels[i];
        int cmon[3];
        if (sameSpace) {
            cmon[0] = p.r;
            cmon[1] = p.g;
            cmon[2] = p.b;
        } else {
            for (int k = 0; k < 3; ++k)
                cmon[k] = int((int64_t(d->matrix[k][0]) * p.r + int64_t(d->matrix[k][1]) * p.g +
                               int64_t(d->matrix[k][2]) * p.b) /
                              65536);
        }
        const int64_t lum =
            int64_t(coef[0]) * cmon[0] + int64_t(coef[1]) * cmon[1] + int64_t(coef[2]) * cmon[2];
        int bi = lum >= 0x100000 ? 255 : int(lum >> 12);
        int lb;
        if (bi < 1) {
            lb = mantBright[0];
            bi = 1;
        } else {
            lb = mantBright[bi];
        }
        // Exponent 255 with a large inScale reaches beyond the brightness scale.
        const int b = tmClampBright(int64_t(expBright[p.e]) + d->inBright + lb);
        bright[i] = int16_t(b);
        if (!chroma) continue;
        if (mesopicOn && b < TM_MESOPIC_HIGH) {
            int S = (16 * cmon[0] + 156 * cmon[1] + 84 * cmon[2]) >> 8; // scotopic gray
            if (b < TM_MESOPIC_LOW) {
                cmon[0] = cmon[1] = cmon[2] = S;
            } else {
                if (mono) cmon[0] = cmon[1] = cmon[2] = bi;
                const int m = mesopic[b - TM_MESOPIC_LOW];
                S *= 256 - m;
                for (int& c : cmon) {
                    const int v = (m * c + S) >> 8;
                    c = v > 0 ? v : 0;
                }
            }
        } else if (mono) {
            cmon[0] = cmon[1] = cmon[2] = bi;
        } else {
            for (int& c : cmon)
                if (c < 0) c = 0;
        }
        // Chroma index ((coef << 12) cmon / bi) >> 12 equals coef cmon / bi; it is computed in
        // 64 bits (the 32-bit product overflows from green mantissas of 191 up), and indices
        // from 4096 up are full chroma.
        uint8_t* out = chroma + 3 * i;
        const int64_t full = int64_t(4096) * bi;
        for (int c = 0; c < 3; ++c) {
            const int64_t n = int64_t(coef[c]) * cmon[c];
            if (n >= full)
                out[c] = 255;
            else if (n <= 0) // a negative gray below the mesopic range indexes no lower than 0
                out[c] = d->gamma[0];
            else
                out[c] = d->gamma[(uint64_t(n) * recipByte[bi]) >> 32];
        }
    }
    return TM_OK;
}
