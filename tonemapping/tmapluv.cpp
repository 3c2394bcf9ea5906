// Encoders for LogL and LogLuv TIFF words (SGILog codec): brightness from the log word by one
// multiply, chroma computed once per distinct (u', v') code and cached per state.
#include "tonemap.h"
#include "tmprivate.h"

#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The equal-energy white in (u', v').
constexpr double U_WHITE = 0.210526316, V_WHITE = 0.473684211;
// Code of that white in the 32-bit encoding: trunc(409.6 u') << 8 | trunc(409.6 v').
constexpr int LUV32_WHITE = 22210;
// (u', v') quantization steps per unit of the 32-bit encoding.
constexpr double UV_SCALE = 409.6;

// Per-state data of a LogLuv package with 2^bits chroma codes.
template <int Bits> struct LuvData {
    static constexpr int N = 1 << Bits;
    int offset;            // subtracted from the scaled log word to give brightness
    uint8_t rgb[N][3];     // chroma bytes of each computed code
    uint64_t done[N / 64]; // set of computed codes
    bool isDone(int code) const { return done[code >> 6] >> (code & 63) & 1; }
    void setDone(int code) { done[code >> 6] |= uint64_t(1) << (code & 63); }
};
using Luv32Data = LuvData<16>;
using Luv24Data = LuvData<14>;

// Chroma bytes of the chromaticity (u', v') at luminance 1 on the display.
void chromaOfUv(const TmState* s, double u, double v, uint8_t out[3]) {
    static const float black[3] = {0, 0, 0}, white[3] = {1, 1, 1};
    const double den = 6 * u - 16 * v + 12;
    const double x = 9 * u / den, y = 4 * v / den;
    const double Y = 1. / s->inScale;
    const float xyz[3] = {float(x / y * Y), float(Y), float((1 - x - y) / y * Y)};
    float rgb[3];
    colorTransform(rgb, s->inToMon, xyz);
    clipGamut(rgb, 1.f, 1, black, white);
    const double e = 1. / s->monGamma;
    for (int c = 0; c < 3; ++c) {
        const double l = double(s->lumCoef[c]) * rgb[c];
        // A clipped component can come out a rounding error below 0: no light, not NaN.
        out[c] = l >= 0.999 ? 255 : l > 0 ? uint8_t(256. * std::pow(l, e)) : 0;
    }
}

// Mesopic loss of color for brightness b < TM_MESOPIC_HIGH: moves (u, v) towards white and
// returns the brightness corrected by the scotopic-to-photopic ratio of the chromaticity.
int mesopicUv(int b, double& u, double& v) {
    if (b == TM_BRT_NONE) { // no luminance stays none
        u = U_WHITE;
        v = V_WHITE;
        return b;
    }
    const double u0 = u, v0 = v;
    double m;
    if (b > TM_MESOPIC_LOW) {
        m = (tmMesopicTable()[b - TM_MESOPIC_LOW] + 0.5) / 256.;
        u = m * u0 + (1 - m) * U_WHITE;
        v = m * v0 + (1 - m) * V_WHITE;
    } else {
        u = U_WHITE;
        v = V_WHITE;
        m = 0;
    }
    const double a = (1 - m) * ((0.767676768 - 1.02356902 * v0) / u0 - 0.343434343) + m - 1;
    const double lnRatio = (((-0.125 * a + 1. / 3) * a - 0.5) * a + 1) * a; // ~ ln(1 + a)
    // Far-off chromaticities give huge ratios: keep the result on the brightness scale.
    return tmClampBright(tmRoundAway(b + 256. * lnRatio));
}

[[noreturn]] void improperSpace(const char* func) {
    std::fprintf(stderr, "Improper input color space in %s!\n", func);
    std::exit(1);
}

// --- 32-bit LogLuv ---

void luv32NewSpace(TmState* s);
void* luv32Init(TmState* s);
template <class D> void luvRelease(void* data) {
    delete static_cast<D*>(data);
}

TmPackage luv32Package = {luv32Init, luv32NewSpace, luvRelease<Luv32Data>, -1};

void luv32NewSpace(TmState* s) {
    if (s->inPrims) improperSpace("luv32NewSpace");
    auto* d = static_cast<Luv32Data*>(s->pkgData[luv32Package.id]);
    d->offset = 11357 - tmLumToBright(s->inScale);
    std::memset(d->done, 0, sizeof d->done);
}

void* luv32Init(TmState* s) {
    auto* d = new (std::nothrow) Luv32Data;
    if (!d) return nullptr;
    s->pkgData[luv32Package.id] = d;
    luv32NewSpace(s);
    return d;
}

// --- 24-bit LogLuv ---

void luv24NewSpace(TmState* s);
void* luv24Init(TmState* s);

TmPackage luv24Package = {luv24Init, luv24NewSpace, luvRelease<Luv24Data>, -1};

void luv24NewSpace(TmState* s) {
    if (s->inPrims) improperSpace("luv24NewSpace");
    auto* d = static_cast<Luv24Data*>(s->pkgData[luv24Package.id]);
    d->offset = 2129 - tmLumToBright(s->inScale);
    std::memset(d->done, 0, sizeof d->done);
}

void* luv24Init(TmState* s) {
    auto* d = new (std::nothrow) Luv24Data;
    if (!d) return nullptr;
    s->pkgData[luv24Package.id] = d;
    luv24NewSpace(s);
    return d;
}

// The 24-bit code of white, computed once.
int luv24White() {
    static const int code = [] {
        const int c = uv_encode(U_WHITE, V_WHITE, SGILOGENCODE_NODITHER);
        return c < 0 ? 0 : c;
    }();
    return code;
}

// (u', v') of a 24-bit chroma code; codes outside the codec's table count as white.
void luv24Decode(int code, double& u, double& v) {
    if (uv_decode(&u, &v, code) < 0) {
        u = U_WHITE;
        v = V_WHITE;
    }
}

// Offset of tmCvL16 and the scale it was computed for.
int l16Offset = 0;
double l16Scale = -1;

int checkArgs(const char* func, TmState* s, const void* bright, const void* words, int count) {
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (!bright || !words || count < 0) return tmReportError(func, s, TM_ERR_ARGUMENT);
    return TM_OK;
}

} // namespace

int tmCvL16(TmState* s, int16_t* bright, const uint16_t* words, int count) {
    static const char func[] = "tmCvL16";
    if (const int rc = checkArgs(func, s, bright, words, count)) return rc;
    if (!(std::fabs(s->inScale - l16Scale) < 1e-5)) {
        l16Offset = 11357 - tmLumToBright(s->inScale);
        l16Scale = s->inScale;
    }
    const int offset = l16Offset;
    for (int i = 0; i < count; ++i) {
        const unsigned w = words[i];
        bright[i] = w & 0x8000 ? TM_BRT_NONE
                               : tmClampBright(int64_t(int(w * TM_BRT_LN2 + 0.5) >> 8) - offset);
    }
    return TM_OK;
}

int tmCvLuv32(TmState* s, int16_t* bright, uint8_t* chroma, const uint32_t* words, int count) {
    static const char func[] = "tmCvLuv32";
    if (const int rc = checkArgs(func, s, bright, words, count)) return rc;
    if (const int rc = tmPreparePackage(s, &luv32Package, func)) return rc;
    auto* d = static_cast<Luv32Data*>(s->pkgData[luv32Package.id]);
    const bool mesopicOn = (s->flags & TM_FLAG_MESOPIC) != 0;
    const bool mono = (s->flags & TM_FLAG_MONO) != 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t w = words[i];
        const unsigned L = w >> 16;
        int b = L & 0x8000 ? TM_BRT_NONE
                           : tmClampBright(int64_t(int(L * TM_BRT_LN2 + 0.5) >> 8) - d->offset);
        if (chroma) {
            int code = mono ? LUV32_WHITE : int(w & 0xFFFF);
            if (mesopicOn && b < TM_MESOPIC_HIGH) {
                double u = ((w >> 8 & 0xFF) + 0.5) / UV_SCALE, v = ((w & 0xFF) + 0.5) / UV_SCALE;
                b = mesopicUv(b, u, v);
                code = mono || b < TM_MESOPIC_LOW ? LUV32_WHITE
                                                  : int(UV_SCALE * u) << 8 | int(UV_SCALE * v);
            }
            if (!d->isDone(code)) {
                chromaOfUv(s, ((code >> 8) + 0.5) / UV_SCALE, ((code & 0xFF) + 0.5) / UV_SCALE,
                           d->rgb[code]);
                d->setDone(code);
            }
            std::memcpy(chroma + 3 * i, d->rgb[code], 3);
        }
        bright[i] = int16_t(b);
    }
    return TM_OK;
}

int tmCvLuv24(TmState* s, int16_t* bright, uint8_t* chroma, const uint32_t* words, int count) {
    static const char func[] = "tmCvLuv24";
    if (const int rc = checkArgs(func, s, bright, words, count)) return rc;
    if (const int rc = tmPreparePackage(s, &luv24Package, func)) return rc;
    auto* d = static_cast<Luv24Data*>(s->pkgData[luv24Package.id]);
    const bool mesopicOn = (s->flags & TM_FLAG_MESOPIC) != 0;
    const bool mono = (s->flags & TM_FLAG_MONO) != 0;
    const int whiteCode = luv24White();
    for (int i = 0; i < count; ++i) {
        const uint32_t w = words[i] & 0xFFFFFF; // bits above the 24-bit word are not part of it
        const unsigned L = w >> 14;
        int b = tmClampBright(int64_t(int(L * TM_BRT_LN2 + 0.5) >> 6) - d->offset);
        if (chroma) {
            int code = mono ? whiteCode : int(w & 0x3FFF);
            if (mesopicOn && b < TM_MESOPIC_HIGH) {
                double u, v;
                luv24Decode(int(w & 0x3FFF), u, v);
                b = mesopicUv(b, u, v);
                if (mono || b < TM_MESOPIC_LOW) {
                    code = whiteCode;
                } else {
                    code = uv_encode(u, v, SGILOGENCODE_NODITHER);
                    if (code < 0) code = whiteCode;
                }
            }
            if (!d->isDone(code)) {
                double u, v;
                luv24Decode(code, u, v);
                chromaOfUv(s, u, v, d->rgb[code]);
                d->setDone(code);
            }
            std::memcpy(chroma + 3 * i, d->rgb[code], 3);
        }
        bright[i] = int16_t(b);
    }
    return TM_OK;
}
