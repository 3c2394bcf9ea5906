// Histogram-adjustment tone mapping: high-dynamic-range luminances to 8-bit display values.
//
// Clients encode their pixels into brightness values (int16, 256 ln(L / cd/m2)) and optional
// 3-byte chroma with the tmCv... encoders, add the brightness values to the histogram, build the
// brightness-to-display table (tmComputeMapping, tmFixedMapping, or tmAllocMap plus their own
// table), then map with tmMapPixels. Functions that take a state return a result code (TM_OK on
// success) and print their failures on standard error as "function: error text!".
//
// Calling order: tmCreate -> tmSetSpace -> encoders on every row -> tmAddHisto ->
// tmComputeMapping | tmFixedMapping | tmAllocMap + own table -> tmMapPixels -> tmDestroy.
//
// Threads: tmMapPixels and the encoders other than the LogLuv ones (whose chroma cache lives in
// the state) may run on several threads at once for one state, for different rows, while nothing
// changes the state; the shared tables they build on first use are guarded. Everything else,
// and every call that can fail, belongs on one thread.
#pragma once

#include <cstdint>

#include "color.h"
#include "spec_rgb.h"

// Pointer to a Primaries value (its first row), as an array of Primaries decays to.
// A null input primaries pointer means CIE XYZ input.
using TmPrimaries = const float (*)[2];

// Brightness of "no luminance": zero, non-finite or L <= 1e-17.
constexpr int16_t TM_BRT_NONE = -32768;
// Brightness values below this (L < e^-16) are never counted in the histogram.
constexpr int TM_BRT_MIN = -4096;

// Option bits of TmState::flags.
constexpr int TM_FLAG_CONTRAST = 0x01; // human contrast sensitivity in tmComputeMapping
constexpr int TM_FLAG_MESOPIC = 0x02;  // mesopic loss of color in the chroma encoders
constexpr int TM_FLAG_LINEAR = 0x04;   // tmComputeMapping always maps linearly (fixed exposure)
constexpr int TM_FLAG_MONO = 0x80;     // luminance only: no color transform, gray chroma
constexpr int TM_FLAG_QUIET = 0x100;   // record errors in the state without printing them

// Result codes.
constexpr int TM_OK = 0;
constexpr int TM_ERR_MEMORY = 1;    // "out of memory"
constexpr int TM_ERR_ARGUMENT = 2;  // "illegal argument value"
constexpr int TM_ERR_STATE = 3;     // "invalid tone mapping"
constexpr int TM_ERR_MAPPING = 4;   // "cannot compute tone mapping"
constexpr int TM_ERR_FILE = 5;      // "file cannot be opened or is the wrong type"
constexpr int TM_ERR_INTERNAL1 = 6; // "code consistency error 1"
constexpr int TM_ERR_INTERNAL2 = 7; // "code consistency error 2"

// Number of encoder packages the library can hold.
constexpr int TM_MAX_PACKAGES = 8;

// The tone-mapping state. Its layout is part of the interface: clients read and fill the
// histogram and table fields directly. `hist` and `lumMap` are malloc'ed and released with free
// by the library, so a client that installs its own `lumMap` allocates it with malloc.
struct TmState {
    int flags;            // TM_FLAG_... bits
    TmPrimaries monPrims; // display primaries
    double monGamma;      // display response exponent
    float lumCoef[3];     // luminance coefficients of display RGB
    int chromaDiv[3];     // tmMapPixels divisors: trunc(256 lumCoef[c]^(1/monGamma))
    TmPrimaries inPrims;  // primaries of the current input space; null = CIE XYZ
    double inScale;       // input values to cd/m2
    const void* inData;   // client value identifying the input space (never dereferenced)
    float inToMon[3][3];  // input-to-display matrix, row-major, times inScale
    int16_t histMin;      // smallest counted brightness; 10 while empty
    int16_t histMax;      // largest counted brightness; -10 while empty
    int* hist;            // bins of 16 brightness units from the bin of histMin, or null
    int16_t mapMin;       // brightness range of lumMap; 10 and -10 while none
    int16_t mapMax;
    uint16_t* lumMap;               // display value * 256 for brightness mapMin + k, or null
    void* pkgData[TM_MAX_PACKAGES]; // private data of the encoder packages, by package id
    int errCode;                    // code of the last reported error
    const char* errFunc;            // name of the function that reported it
};

// Bin of a counted brightness (b >= TM_BRT_MIN) on the scale that starts at TM_BRT_MIN.
constexpr int tmHistBin(int b) {
    return (b + 4096) / 16;
}
// Representative (centre) brightness of bin i of that scale.
constexpr int tmHistBinBright(int i) {
    return 16 * i - 4088;
}

// New state, or null when memory runs out (nothing printed). A null monPrims means the
// standard primaries; a monGamma below 0.75 means 2.2.
TmState* tmCreate(int flags, TmPrimaries monPrims, double monGamma);
// Declare the color space (null primaries = CIE XYZ) and the factor to cd/m2 of the pixels the
// encoders receive next. The histogram and the table survive it.
int tmSetSpace(TmState* s, TmPrimaries inPrims, double inScale, const void* inData);
// Add weight to the bin of every value >= TM_BRT_MIN.
int tmAddHisto(TmState* s, const int16_t* bright, int count, int weight);
// Build lumMap from the histogram. gamma < 0.75 means monGamma, displayRange < 2 means 32,
// displayMax < 1 means 100 cd/m2.
int tmComputeMapping(TmState* s, double gamma, double displayRange, double displayMax);
// Build lumMap for a plain exposure (<= 0 means 1); gamma < 0.75 means monGamma.
int tmFixedMapping(TmState* s, double exposure, double gamma);
// Size lumMap to the histogram range: 1 when it is ready to be filled, 0 otherwise (nothing
// printed). Clients then fill all mapMax - mapMin + 1 entries.
int tmAllocMap(TmState* s);
// One byte per pixel when chroma is null, otherwise three (red, green, blue). out may be the
// chroma array itself.
int tmMapPixels(TmState* s, uint8_t* out, const int16_t* bright, const uint8_t* chroma, int count);
// Independent copy (histogram and table duplicated, package data not), or null.
TmState* tmCopy(const TmState* s);
// Free the state and everything it owns; null is ignored.
void tmDestroy(TmState* s);
// Record code in s (when not null) and print "func: text!" unless s is quiet. Returns code.
int tmReportError(const char* func, TmState* s, int code);
// Text of a result code ("no error", "out of memory", ...).
const char* tmErrorText(int code);

// Brightness of float luminances (no scaling): 0 done, 1 table allocation failed, 2 null array.
int tmCvLumFloats(int16_t* dst, const float* src, int count);
// round(256 ln L) with halves away from zero; TM_BRT_NONE for L <= 1e-17 or non-finite L.
int16_t tmLumToBright(double L);
// Just-noticeable luminance difference at adaptation luminance La (cd/m2).
double tmContrastThreshold(double La);

// Encoders: one row of pixels in the input space to brightness values and, for the color
// encoders, three chroma bytes per pixel (chroma may be null).
int tmCvGrays(TmState* s, int16_t* bright, const float* gray, int count);
int tmCvColors(TmState* s, int16_t* bright, uint8_t* chroma, const float* rgb, int count);
// 16-bit samples with the given gamma (<= 0 means 2.2).
int tmCvGray16(TmState* s, int16_t* bright, const uint16_t* gray, int count, double gamma);
int tmCvRGB48(TmState* s, int16_t* bright, uint8_t* chroma, const uint16_t* rgb, int count,
              double gamma);
// LogL words (16 bits) and LogLuv words (24 bits in a uint32, or 32 bits); the LogLuv encoders
// need CIE XYZ input.
int tmCvL16(TmState* s, int16_t* bright, const uint16_t* words, int count);
int tmCvLuv24(TmState* s, int16_t* bright, uint8_t* chroma, const uint32_t* words, int count);
int tmCvLuv32(TmState* s, int16_t* bright, uint8_t* chroma, const uint32_t* words, int count);
// Radiance RGBE or XYZE pixels.
int tmCvColrs(TmState* s, int16_t* bright, uint8_t* chroma, const RgbePixel* pixels, int count);
