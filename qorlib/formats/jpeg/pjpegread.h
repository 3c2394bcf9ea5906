// The JPEG reader ("JPEG.jpg.jfif.jff.jiff"): plain JPEG files through libjpeg, delivering 8-bit
// gray, RGB or CMYK with libjpeg's DCT scaling for subsampled reads, and JPEG-HDR files as linear
// float RGB through the JPEG-HDR decoder; JFIF and Exif metadata, the quality estimate, and the
// Exif thumbnail. Damaged data (truncation, corrupt entropy-coded segments) fails the read with
// libjpeg's text as the reason.
#pragma once

#include "pimage.h"
#include "ptiffdir.h"

extern const ImgReaderKind jpegKind;

// Decode the JPEG thumbnail of IFD1 of the directories open in dir into image, which must be
// described as 8-bit RGB; a size it states (xres, yres) chooses a DCT scale towards it. False
// when there is no usable thumbnail (the image's pixels are then released).
bool ExifReadThumbnail(ImgStruct* image, TiffDirReader* dir);

// Whether plain JPEGs are decoded with the dequantizing inverse DCT (the default) or with
// libjpeg's own floating-point one (for comparisons with other decoders).
void JRuseDequantizingIdct(bool on);
