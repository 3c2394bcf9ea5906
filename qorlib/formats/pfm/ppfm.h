// The Portable Float Map reader ("PFM.pfm") and writer ("pfm").
//
// "PF" files hold float RGB, "Pf" files float gray, rows from the bottom up, little-endian when
// the scale is negative and big-endian when it is positive. The magnitude of the scale says
// nothing usable (most tools ignore it): it is ignored on reading and written as 1.0. Samples
// are linear with the 709 primaries.
#pragma once

#include "pimage.h"

extern const ImgReaderKind pfmKind;
extern const ImgWriter pfmWriter;
