// Conversion of pixels between color-space descriptors.
#pragma once

#include "pimage.h"

// The color expressed in cs; the no-value color when it cannot be converted.
ImgColor PconvertColor(const ImgColor& color, const ImgColorSpace* cs);
