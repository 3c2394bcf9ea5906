// Radiance resolution strings: picture size and the order in which scanlines are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Orientation bits.
enum {
    ORI_XDEC = 1, // x runs right to left (written -X)
    ORI_YDEC = 2, // y runs top to bottom (written -Y)
    ORI_YMAJ = 4  // Y is named first: scanlines run along X
};

// The standard top-to-bottom, left-to-right picture: -Y height +X width.
constexpr int ORI_STANDARD = ORI_YDEC | ORI_YMAJ;

// Room for the longest resolution line, "-Y 2147483647 +X 2147483647\n", and its terminator.
constexpr int RAD_RESOLU_SIZE = 32;

struct PicResolution {
    int32_t orient; // ORI_ bits
    int32_t resX;   // picture width
    int32_t resY;   // picture height
};

// Pixels per scanline and scanlines per picture.
inline int32_t radScanLen(const PicResolution& r) {
    return (r.orient & ORI_YMAJ) ? r.resX : r.resY;
}
inline int32_t radScanCount(const PicResolution& r) {
    return (r.orient & ORI_YMAJ) ? r.resY : r.resX;
}

// Write the resolution line of a picture stored as scanCount scanlines of scanLen pixels;
// 0 on success, -1 on a write error.
int radWriteResolution(FILE* fp, int orient, int scanLen, int scanCount);
// The text form of res (with its newline) in buf of size bytes; returns buf.
char* radFormatResolution(char* buf, size_t size, const PicResolution* res);
// Parse a resolution line; false unless both sizes are positive 32-bit integers.
bool radParseResolution(const char* line, PicResolution* res);
