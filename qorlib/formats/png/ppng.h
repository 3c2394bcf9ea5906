// The PNG reader ("PNG.png") and writer ("png"), over libspng.
//
// The reader delivers 8-bit or 16-bit gray, RGB or RGBA (gray with alpha, and any color with a
// transparent color, as RGBA; palettes as RGB or RGBA; 1, 2 and 4-bit gray widened to bytes), in
// the color space that sRGB, iCCP (sRGB profiles), gAMA and cHRM give, sRGB when none does.
// The writer writes 8-bit and 16-bit gray, RGB and RGBA.
#pragma once

#include "pimage.h"

extern const ImgReaderKind pngKind;
extern const ImgWriter pngWriter;
