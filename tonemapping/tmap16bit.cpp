// Encoders for 16-bit gray and RGB samples: logarithms through shift counts and a table.
#include "tonemap.h"
#include "tmprivate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

constexpr double LN2 = 0.69314718055994530942;

// ln(0.5 + i/4096): the logarithm of a 12-bit mantissa with its top bit at bit 11.
float logTable[2048];
std::once_flag logOnce;

// ((i + 0.5)/512)^g for a 9-bit mantissa, and the scale (2^i)^-g of i left shifts.
float inGamma[512];
float inGammaScale[16];
std::atomic<double> inGammaValue{-1};

// Display gamma for chroma, rebuilt when monGamma changes.
uint8_t dispGamma[1024];
std::atomic<double> dispGammaValue{-1};

// Rebuilds of the gamma tables. Callers on several threads at once share one state and one input
// gamma, so only the first of them rebuilds.
std::mutex gammaLock;

void prepareLog() {
    std::call_once(logOnce, [] {
        for (int i = 0; i < 2048; ++i)
            logTable[i] = float(std::log(0.5 + i / 4096.));
    });
}

void prepareInGamma(double g) {
    if (g == inGammaValue.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(gammaLock);
    if (g == inGammaValue.load(std::memory_order_relaxed)) return;
    for (int i = 0; i < 512; ++i)
        inGamma[i] = float(std::pow((i + 0.5) / 512., g));
    for (int i = 0; i < 16; ++i)
        inGammaScale[i] = float(std::pow(std::ldexp(1., i), -g));
    inGammaValue.store(g, std::memory_order_release);
}

void prepareDispGamma(double g) {
    if (g == dispGammaValue.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(gammaLock);
    if (g == dispGammaValue.load(std::memory_order_relaxed)) return;
    tmBuildGammaTable(dispGamma, 1024, g);
    dispGammaValue.store(g, std::memory_order_release);
}

// Pixels per call of the float encoder when the primaries differ: the floats live on the stack.
constexpr int FLOAT_CHUNK = 512;

// ln(v / 65536) of a 16-bit value 1 .. 65535 without calling the logarithm.
inline double log16(unsigned v) {
    const int s = tmShift16(v);
    const unsigned x = s >= 4 ? v << (s - 4) : v >> (4 - s); // top bit at bit 11
    return logTable[x & 0x7FF] - s * LN2;
}

// A component shifted by s - 7, so that the largest one of the pixel lands in 256 .. 511.
inline unsigned gammaIndex(unsigned v, int s) {
    return s >= 7 ? v << (s - 7) : v >> (7 - s);
}

} // namespace

int tmCvGray16(TmState* s, int16_t* bright, const uint16_t* gray, int count, double gamma) {
    static const char func[] = "tmCvGray16";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (!bright || !gray || count < 0) return tmReportError(func, s, TM_ERR_ARGUMENT);
    if (gamma <= 0) gamma = 2.2;
    prepareLog();
    const double logScale = std::log(s->inScale);
    for (int i = 0; i < count; ++i) {
        const unsigned v = gray[i];
        // Steep gammas reach beyond the brightness scale: clamp instead of wrapping.
        bright[i] =
            v == 0 ? TM_BRT_NONE : tmClampBright(tmRoundAway(256. * (gamma * log16(v) + logScale)));
    }
    return TM_OK;
}

int tmCvRGB48(TmState* s, int16_t* bright, uint8_t* chroma, const uint16_t* rgbIn, int count,
              double gamma) {
    static const char func[] = "tmCvRGB48";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (!bright || !rgbIn || count < 0) return tmReportError(func, s, TM_ERR_ARGUMENT);
    if (gamma <= 0) gamma = 2.2;
    prepareLog();
    prepareInGamma(gamma);

    if (s->inPrims != s->monPrims) {
        // Different primaries: linear floats through the float encoder and its matrix, a chunk
        // at a time (pixels are independent, so chunks give the row's result).
        float buf[3 * FLOAT_CHUNK];
        for (int i0 = 0; i0 < count; i0 += FLOAT_CHUNK) {
            const int n = std::min(FLOAT_CHUNK, count - i0);
            for (int i = 0; i < n; ++i) {
                const uint16_t* in = rgbIn + 3 * (i0 + i);
                float* out = buf + 3 * i;
                if (gamma == 1.) {
                    for (int c = 0; c < 3; ++c)
                        out[c] = in[c] / 65536.f;
                    continue;
                }
                const unsigned mx = std::max({in[0], in[1], in[2]});
                if (mx == 0) {
                    out[0] = out[1] = out[2] = 0.f;
                    continue;
                }
                const int sh = tmShift16(mx);
                for (int c = 0; c < 3; ++c)
                    out[c] = inGamma[gammaIndex(in[c], sh)] * inGammaScale[sh];
            }
            if (const int rc = tmCvColors(s, bright + i0, chroma ? chroma + 3 * size_t(i0) : nullptr,
                                          buf, n))
                return rc;
        }
        return TM_OK;
    }

    if (chroma) prepareDispGamma(s->monGamma);
    const uint8_t* mesopic = tmMesopicTable();
    const bool mesopicOn = (s->flags & TM_FLAG_MESOPIC) != 0;
    const bool mono = (s->flags & TM_FLAG_MONO) != 0;
    const float* coef = s->lumCoef;
    const double logScale = std::log(s->inScale);
    for (int i = 0; i < count; ++i) {
        const uint16_t* in = rgbIn + 3 * i;
        const unsigned mx = std::max({in[0], in[1], in[2]});
        double rgb[3], Y;
        int b;
        if (mx == 0) {
            b = TM_BRT_NONE;
            rgb[0] = rgb[1] = rgb[2] = Y = 1.;
        } else {
            // Components scaled by 2^(sh g), the largest one near 1.
            const int sh = tmShift16(mx);
            for (int c = 0; c < 3; ++c)
                rgb[c] = inGamma[gammaIndex(in[c], sh)];
            Y = coef[0] * rgb[0] + coef[1] * rgb[1] + coef[2] * rgb[2];
            const double x = std::trunc(Y * 65536.);
            // Outside 16 bits (tiny blue-only pixels under steep gammas, odd coefficients)
            // the shift count is undefined: take the logarithm itself.
            const double lnY = x >= 1. && x <= 65535. ? log16(unsigned(x)) : std::log(Y);
            b = tmClampBright(tmRoundAway(256. * (lnY - sh * gamma * LN2 + logScale)));
        }
        bright[i] = int16_t(b);
        if (!chroma) continue;
        if (mesopicOn && b < TM_MESOPIC_HIGH) {
            const double S = 0.062 * rgb[0] + 0.608 * rgb[1] + 0.33 * rgb[2];
            if (b < TM_MESOPIC_LOW) {
                rgb[0] = rgb[1] = rgb[2] = S;
            } else {
                if (mono) rgb[0] = rgb[1] = rgb[2] = Y;
                const double m = mesopic[b - TM_MESOPIC_LOW] / 256.;
                for (double& v : rgb)
                    v = m * v + (1 - m) * S;
            }
        } else if (mono) {
            rgb[0] = rgb[1] = rgb[2] = Y;
        }
        uint8_t* out = chroma + 3 * i;
        for (int c = 0; c < 3; ++c) {
            const double v = std::trunc(coef[c] * 1024. * rgb[c] / Y);
            // Negative display coefficients (degenerate primaries) must not index below 0.
            out[c] = v >= 1024. ? 255 : v > 0. ? dispGamma[int(v)] : dispGamma[0];
        }
    }
    return TM_OK;
}
