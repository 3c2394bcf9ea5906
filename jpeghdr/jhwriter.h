// The "jpg" writer: ordinary JPEG for 8-bit RGB and gray images, JPEG-HDR for float RGB and XYZ.
#pragma once

#include "pimage.h"

// The writer entry for the suffix "jpg".
extern const ImgWriter jpegWriter;

// Name of the JPEG encoding for cs, or null when it cannot be written.
const char* JWdescribe(const ImgColorSpace* cs, int quality);
// Write wb to path; returns the file size in bytes, 0 on failure (libjpeg's message reported).
long JWwrite(const char* path, const ImgWriteBuf* wb);
