// Conversion of pixels between color-space descriptors: data type, pixel format, transfer curve
// (power law or logarithmic), primaries and white point, with a scale in linear light and optional
// white adaptation. Each pixel is decoded into a linear float triple, optionally transformed by a
// 3x3 matrix into the other primaries (through XYZ with the equal-energy white), offset, and
// encoded into the destination samples.
#pragma once

#include "pimage.h"

#include <cstdint>

struct ImgColorConv;

// Decode n source pixels into n linear float triples.
using ImgColorDecoder = void (*)(float (*out)[3], const void* src, int n, const ImgColorConv* conv);
// Encode n float triples into n destination pixels.
using ImgColorEncoder = void (*)(void* dst, const float (*in)[3], int n, const ImgColorConv* conv);

// tag of a complete conversion, and of one under construction (its complement).
constexpr uint32_t ICCtagValid = 0x51F8571E;
constexpr uint32_t ICCtagBuilding = 0xAE07A8E1;

// One prepared conversion; a plain record that owns nothing and may be copied.
struct ImgColorConv {
    uint32_t tag;
    int16_t srcPixelSize;
    int16_t dstPixelSize;
    float srcLogorig;       // > 0: log decoding, the linear value of a stored 0
    float srcGamma;         // decoding exponent, or decades per unit with log decoding
    float srcTable[256];    // decoded value of each 8-bit sample
    int32_t useMatrix;      // nonzero: matrix is applied
    ImgColorDecoder decode; // source decoder
    float matrix[3][3];     // out[i] = sum over j of matrix[i][j] * in[j]
    float dstLogorig;       // > 0: log encoding with this origin
    float dstInvGamma;      // encoding exponent 1/gamma, or 1/(decades per unit) with log
    uint8_t dstTable[1024]; // 8-bit code of each of 1024 equal steps of linear value in [0,1)
    float offset;           // added to each component after the matrix
    ImgColorEncoder encode; // destination encoder
};

// Build a conversion from src to dst into conv. scale multiplies linear values; whiteBalance asks
// for adaptation between the two white points. Returns 1, or 0 after a report.
int PinitColorConv(ImgColorConv* conv, const ImgColorSpace* dst, const ImgColorSpace* src,
                   float scale, int whiteBalance);
// A new conversion on the heap (release it with free), or null.
ImgColorConv* PcreateColorConv(const ImgColorSpace* dst, const ImgColorSpace* src, float scale,
                               int whiteBalance);
// The cached conversion from src to dst (scale 1, white balance on), or null. The cache owns it
// and keeps it for the whole run.
const ImgColorConv* PgetColorConv(const ImgColorSpace* dst, const ImgColorSpace* src);
// The descriptors the cache holds for one of its conversions (permanent ones or its own copies);
// returns 0 when conv is not in the cache.
int PgetColorConvDescriptors(const ImgColorConv* conv, const ImgColorSpace** dst,
                             const ImgColorSpace** src);

// Convert n pixels; dstPixels may equal srcPixels. Returns 1 on success, 0 on failure.
int PconvertPixels(void* dstPixels, const void* srcPixels, int n, const ImgColorConv* conv);
// Convert all rows of src into dst (same size) with a prepared conversion.
int PapplyColorConv(ImgStruct* dst, const ImgStruct* src, const ImgColorConv* conv);
// Convert src into dst, whose csp decides the target encoding; dst without pixels takes the size
// of src and is allocated. After a failure dst has no pixels.
int PconvertImage(ImgStruct* dst, const ImgStruct* src, float scale);
// Convert img to cs, in place when the pixel sizes allow it.
int PconvertImageCS(ImgStruct* img, const ImgColorSpace* cs, float scale);

// Receives one converted row; returns a count (>= 0) or a negative error.
using PconvertRowCallback = int (*)(const void* rowPixels, int xres, int y, void* userData);
// Hand every row of img, converted to cs, to callback. Returns the sum of the callback results,
// the first negative one, or -1 on bad arguments or a failed conversion.
int PconvertImageCB(const ImgStruct* img, const ImgColorSpace* cs, float scale,
                    PconvertRowCallback callback, void* userData);

// The color expressed in cs; the no-value color when it cannot be converted.
ImgColor PconvertColor(const ImgColor& color, const ImgColorSpace* cs);

// ---------------------------------------------------------------- automatic white balance

// Estimate the illuminant of a color image from the Sharp chromaticities of its pixels near the
// daylight segment and move the image's white the fraction amount (0 to 1) of the way towards
// it. keepDescriptor nonzero corrects the pixels in img's own descriptor; zero keeps the pixels'
// colors and gives img a descriptor with the new white. Returns 1 (also when nothing changes:
// amount 0.01 or less, or too few plausible pixels, which is warned of), 0 on failure.
int PautoWhiteBalance(ImgStruct* img, float amount, int keepDescriptor);
