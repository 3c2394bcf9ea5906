// OpenEXR images: the reader ("OpenEXR.exr") and the writer ("exr"), on the OpenEXR library.
//
// The reader delivers linear float RGB, RGBA or gray (Y) in the file's chromaticities, from
// scanline and tiled parts of any compression the library decodes, with half, float or uint
// channels; luminance/chroma (Y, RY, BY) first parts read as RGB(A). The data window is the
// picture and the display window its crop; the parts of a multi-part file are its frames. 8-bit
// requests are tone-mapped by histogram adjustment while reading. The writer writes half (float
// at quality 100) RGB, RGBA or Y with the metadata as standard attributes.
#pragma once

#include "pimage.h"

extern const ImgReaderKind exrKind;
extern const ImgWriter exrWriter;

// The compression the writer chooses for a quality (-1: none given): "ZIP", "PIZ" or "DWAA",
// with half samples unless float ones are asked (quality 100).
struct ExrOutputChoice {
    const char* compression;
    bool half;
    float dwaLevel; // DWA compression level (DWAA only)
};
ExrOutputChoice XWchoose(int quality);
