// The TIFF writer: 8-bit and 16-bit RGB and gray, 32-bit float RGB and gray, LogLuv (SGILog and
// SGILog24) and LogL, with the metadata in TIFF tags.
#pragma once

#include "pimage.h"
#include "ptiffmsg.h"

#include <cstdarg>
#include <cstdint>
#include <tiffio.h>

// The writer entry for the suffix "tif".
extern const ImgWriter tiffWriter;

// Name of the TIFF encoding for cs at quality (below 0: 90), or null when it cannot be written.
const char* TWdescribe(const ImgColorSpace* cs, int quality);
// Write wb to path; returns the file size in bytes, 0 on failure (libtiff's message reported).
long TWwrite(const char* path, const ImgWriteBuf* wb);

// Writes row y of the image (at row) into the file; false on failure.
using TWrowWriter = bool (*)(TIFF* tif, const uint8_t* row, uint32_t y);
// Set the tags of an open output file for wb; returns the row writer, or null when the image
// cannot be written. May create the file's RGB-to-XYZ conversion record.
TWrowWriter TWsetup(TIFF* tif, const ImgWriteBuf* wb);
// Drop the file's conversion record, if any, and close it.
void TWclose(TIFF* tif);
// Number of conversion records held (one per open output file that needs one).
int TWconversionRecords();
