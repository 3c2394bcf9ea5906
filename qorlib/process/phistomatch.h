// Histogram matching: change an image so that the distribution of its values follows that of a
// reference image. 8-bit and 16-bit images are matched per component on their stored values;
// float images on log luminance and, in color, on the chromaticities u' and v'.
#pragma once

#include "pimage.h"

// Match img (modified in place) to ref (read only). An integer img needs a ref of the same data
// type and component count; a float img takes any ref. Returns 1, or 0 after a report.
int PmatchHistogram(ImgStruct* img, const ImgStruct* ref);

// The matchers, by img's data type.
int byteMapHisto(ImgStruct* img, const ImgStruct* ref);
int ushortMapHisto(ImgStruct* img, const ImgStruct* ref);
int floatMapHisto(ImgStruct* img, const ImgStruct* ref);
