// Radiance picture pixels: the 4-byte shared-exponent encoding and its scanline codecs (flat,
// new-style run-length per byte plane, old-style repeat records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One pixel: three mantissas (red, green, blue; or X, Y, Z) and a shared exponent.
// Component value (m + 0.5) * 2^(e - 136); e == 0 means black.
struct RgbePixel {
    uint8_t r, g, b;
    uint8_t e;
};
static_assert(sizeof(RgbePixel) == 4, "RgbePixel is four bytes");

// Byte indices of a pixel seen as four planes (mantissas first, then the exponent).
enum { RGBE_RED = 0, RGBE_GRN = 1, RGBE_BLU = 2, RGBE_EXP = 3 };

// The exponent byte is this much above the binary exponent of the largest component.
constexpr int RGBE_EXCESS = 128;

// Encode three values; negative components become 0, maxima <= 1e-32 give four zero bytes,
// pixels too bright for the exponent byte are scaled to the largest value stored (same ratios)
// and NaN gives black.
RgbePixel radEncodePixel(float r, float g, float b);
// Decode one pixel into three floats.
void radDecodePixel(RgbePixel p, float out[3]);

// Decode n pixels into n float triples, and encode n float triples (as radEncodePixel does).
void radDecodeRow(const RgbePixel* pixels, int n, float* rgb);
void radEncodeRow(const float* rgb, int n, RgbePixel* pixels);

// The coded bytes of one scanline (as radWriteScan writes them) into out, which holds at least
// radScanBound(n) bytes; returns their number.
size_t radEncodeScan(const RgbePixel* pixels, int n, uint8_t* out);
size_t radScanBound(int n);

// Write one scanline of n pixels: new-style run-length for 8 <= n <= 32767, flat otherwise.
// 0 on success, negative on failure.
int radWriteScan(FILE* fp, const RgbePixel* pixels, int n);
// Read one scanline of n pixels in any encoding; 0 on success, -1 on end of file or bad coding
// (the buffer then holds partial data).
int radReadScan(FILE* fp, RgbePixel* pixels, int n);
// Pass over one scanline as radReadScan would read it, with the same result; a run-length one is
// not decoded (pixels is then untouched), a flat one is read into pixels.
int radSkipScan(FILE* fp, RgbePixel* pixels, int n);
// Whether the bytes at p (avail of them) begin with a whole, valid new-style run-length scanline
// of n pixels; its length in bytes goes to len. False for any other encoding, for damage and for
// a scanline that does not end within avail.
bool radScanExtent(const uint8_t* p, size_t avail, int n, size_t* len);
// Decode a scanline of len bytes that radScanExtent accepted.
void radDecodeScanBytes(const uint8_t* p, size_t len, int n, RgbePixel* pixels);
// Encode n float triples and write them as one scanline; 0 on success, -1 on failure.
int radWriteFloatScan(FILE* fp, const float* rgb, int n);

// The process-wide scratch row of at least n pixels (grown, never shrunk; n == 0 frees it);
// null when allocation fails.
RgbePixel* radScratch(size_t n);
