// The BMP reader ("BMP.rle"): Windows bitmaps of 1, 4, 8, 16, 24 and 32 bits per pixel,
// uncompressed, with bit fields, RLE8 or RLE4, delivered as 8-bit sRGB, or 8-bit gray when the
// palette is gray; any rectangle at any subsampling step. Input only.
#pragma once

#include "pimage.h"

extern const ImgReaderKind bmpKind;
