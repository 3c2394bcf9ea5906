// The Radiance picture reader ("Radiance.hdr.pic.rgbe.xyze") and writer ("hdr").
//
// The reader delivers linear float RGB in the file's primaries (or float XYZ for XYZE files),
// or 8-bit display RGB tone-mapped by histogram adjustment while reading; any rectangle at any
// subsampling step; frames of multi-frame files. The writer writes float RGB or XYZ with gamma 1.
#pragma once

#include "pimage.h"

extern const ImgReaderKind radianceKind;
extern const ImgWriter radianceWriter;
