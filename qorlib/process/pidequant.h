// Dequantization of 8-bit input: smooth gradients lose their 8-bit steps when the image becomes
// floating point, while edges and texture keep their values.
#pragma once

#include "pimage.h"

// Replace each pixel of a flat region of the 8-bit image src by the mean of a square window
// sized to the region, computed from a summed-area table; the result goes into dst (allocated
// with src's size when it has no pixels) in dst's own descriptor, which must be floating point.
// scale multiplies the final linear values. tolerance is in 8-bit steps (<= 0 means 1); block is
// the block size of the flatness test (<= 1 or too large for the image chooses one from the
// height). Images of 2^24 pixels or more take PdequantizeImage. Returns 1, or 0 after a report.
int PdequantizeImage2(ImgStruct* dst, const ImgStruct* src, float scale, int tolerance, int block);

// The same through a Gaussian blur that is kept only where it moves a value by less than three
// quarters of an 8-bit step.
int PdequantizeImage(ImgStruct* dst, const ImgStruct* src, float scale);
