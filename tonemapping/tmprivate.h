// Internals shared by the units of the tone-mapping library: the encoder package registry, the
// process-wide tables and small arithmetic helpers.
#pragma once

#include <cmath>
#include <cstdint>

#include "tonemap.h"

// An encoder package: per-state private data created on first use.
struct TmPackage {
    // Allocates the data, stores it in s->pkgData[id] and runs newSpace; null on failure.
    void* (*init)(TmState* s);
    // Rederives the data after the input space changed; may be null.
    void (*newSpace)(TmState* s);
    // Frees the data.
    void (*release)(void* data);
    int id; // -1 until registered
};

// Register pkg (once); returns its id, or -1 when all TM_MAX_PACKAGES slots are taken.
int tmRegisterPackage(TmPackage* pkg);
// The package registered under id, or null.
TmPackage* tmPackageOf(int id);
// Register pkg if needed and make sure s holds its data. TM_OK, or the code reported under func.
int tmPreparePackage(TmState* s, TmPackage* pkg, const char* func);

// Mesopic vision: brightness from TM_MESOPIC_LOW up to TM_MESOPIC_HIGH - 1 mixes the color with
// its scotopic gray; below it the color is gray, from TM_MESOPIC_HIGH up it is unchanged.
constexpr int TM_MESOPIC_LOW = -1326;
constexpr int TM_MESOPIC_HIGH = 443;
// The mixing weight * 256 for every brightness of that range, indexed by b - TM_MESOPIC_LOW.
const uint8_t* tmMesopicTable();

// 65536 brightness values by the top 16 bits after the sign of a positive float.
const int16_t* tmFloatBrightTable();

// Test seam: the n-th array the state allocates from now (1: the next one) is refused as if
// memory had run out; 0 turns the seam off.
void tmFailAllocationAfter(int n);

// 256 ln 2: brightness units per stop.
constexpr double TM_BRT_LN2 = 177.445678223346;

// Round to nearest with halves away from zero.
inline double tmRoundAway(double x) {
    return std::trunc(x + 0.5 - (x < 0 ? 1 : 0));
}

// Clamp a brightness computed in wider arithmetic to the int16 range.
inline int16_t tmClampBright(double b) {
    if (!(b > -32768.0)) return -32768; // also NaN
    if (b > 32767.0) return 32767;
    return static_cast<int16_t>(b);
}
inline int16_t tmClampBright(int64_t b) {
    return static_cast<int16_t>(b < -32768 ? -32768 : b > 32767 ? 32767 : b);
}

// Divisor of tmMapPixels for one channel: trunc(256 max(coef, floor)^(1/gamma)), at least 1 so
// that degenerate display primaries cannot divide by zero.
int tmChromaDivisor(double coef, double floor, double gamma);

// Fill n bytes with trunc(256 ((i + 0.5) / n)^(1/gamma)).
void tmBuildGammaTable(uint8_t* table, int n, double gamma);

// Number of left shifts that bring the top bit of v (1 .. 65535) to bit 15.
inline int tmShift16(unsigned v) {
    return __builtin_clz(v) - 16;
}
