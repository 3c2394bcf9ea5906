// Conversion of pixels between color-space descriptors.
#include "picolor.h"

ImgColor PconvertColor(const ImgColor& color, const ImgColorSpace* cs) {
    ImgColor out;
    if (!cs || !color.csp) return out;
    // Only identical encodings carry over for now; general conversion comes with the converter.
    if (!PmatchColorSpace(cs, color.csp, PCMall)) return out;
    out = color;
    out.csp = cs;
    return out;
}
