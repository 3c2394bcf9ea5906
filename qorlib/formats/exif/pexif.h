// Exif interpretation over TIFF directories: the color space a file's tags describe, and the
// metadata record from the TIFF, Exif and GPS directories. Values outside plausible ranges are
// ignored.
#pragma once

#include "pimage.h"
#include "ptiffdir.h"

// Tags of IFD0 and of the Exif IFD used here and by the readers.
enum : int {
    EXIF_TAG_IFD = 34665,
    EXIF_TAG_GPS_IFD = 34853,
    EXIF_TAG_INTEROP_IFD = 40965,
};

// Set cs from the directories: gray for one sample per pixel, else sRGB, explicit primaries,
// or Adobe RGB. False when the tags say nothing usable (the caller then keeps sRGB).
bool ExifColorSpace(ImgColorSpace* cs, TiffDirReader* dir);

// Fill info from IFD0, the Exif IFD and the GPS IFD; false when the Exif or the GPS directory is
// missing (what was found up to there stays in info).
bool ExifReadInfo(ImgInfo* info, TiffDirReader* dir);

// Whether text is a date "YYYY:MM:DD hh:mm:ss" (19 characters) with plausible fields.
bool ExifValidDate(const char* text);
