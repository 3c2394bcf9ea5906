// The TIFF reader ("TIFF.tif"): 8-bit and 16-bit RGB and gray, 32-bit float RGB and gray,
// LogLuv (SGILog and SGILog24) and LogL, in strips or tiles, with contiguous or separate planes;
// every directory is a layer. Reads any rectangle at any subsampling step in the file's own
// encoding, or tone-maps float, 16-bit, LogLuv and LogL data to 8-bit display RGB or gray while
// reading.
#pragma once

#include "pimage.h"

extern const ImgReaderKind tiffKind;
