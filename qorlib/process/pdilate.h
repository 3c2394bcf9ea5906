// Dilation and erosion over a disc.
#pragma once

#include "pimage.h"

// Replace every pixel by the largest (radius > 0) or smallest (radius < 0) value within the disc
// of |radius| around it. dst may be src.
int PdilateImage(ImgStruct* dst, const ImgStruct* src, float radius);

// One pass of gray dilation, producing rows in order.
struct ScanBar;
ScanBar* newScanBar(const ImgColorSpace* dstCS, const ImgStruct* src, float radius);
int dilateScan(void* outRow, ScanBar* bar, int y);
void freeScanBar(ScanBar* bar);
