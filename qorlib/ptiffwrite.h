// The TIFF writer: 8-bit and 16-bit RGB and gray, 32-bit float RGB and gray, LogLuv (SGILog and
// SGILog24) and LogL, with the metadata in TIFF tags. Also the libtiff message handlers that the
// TIFF reader shares.
#pragma once

#include "pimage.h"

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

// ---------------------------------------------------------------- libtiff messages

// Size of the shared libtiff message text, terminator included.
constexpr int TIFF_MSG_SIZE = 1024;
// Install the two handlers below as libtiff's process-wide handlers and clear the message.
void TWinstallHandlers();
// The last libtiff message since the handlers were installed ("" when none). An error replaces
// what is there; a warning is kept only while no error is.
const char* TWlibtiffMessage();
// Format an error as "module: message" (without a module: the message alone).
void TWerrorHandler(const char* module, const char* fmt, va_list ap);
// Format a warning as "module: Warning, message".
void TWwarningHandler(const char* module, const char* fmt, va_list ap);
