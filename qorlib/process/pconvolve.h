// Convolution with a kernel image, and sampling through lists of weighted taps.
#pragma once

#include "phisto.h"
#include "pimage.h"

#include <cstdint>

// One weighted source sample at an offset from the sampling position; a list of taps ends with
// a tap of weight 0.
struct SampleTap {
    float weight;
    int16_t dx, dy;
};

// Correlate src with kernel in linear float, replicating edge pixels, into dst (which takes the
// size of src when it has no pixels).
int PconvolveImage(ImgStruct* dst, const ImgStruct* src, const ImgStruct* kernel);

// Each pixel (x, y) of dst sums the taps of list (y mod ny) * nx + (x mod nx) of taps around its
// position in src, offset by (ox, oy) and stepped by xAxis and yAxis (two doubles each; null
// gives the default size ratio). mode is a PHC component mode; a border color with a descriptor
// stands in for samples outside src, otherwise they are skipped.
int PsampleImage(ImgStruct* dst, const ImgStruct* src, const SampleTap* const* taps, int nx, int ny,
                 double ox, double oy, const double* xAxis, const double* yAxis, int mode,
                 const ImgColor& border);
