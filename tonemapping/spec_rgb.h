// Color primaries and 3x3 color matrices: building them from chromaticities, with and without
// white-point adaptation, applying and composing them, and gamut clipping.
#pragma once

// Four (x, y) chromaticity pairs: red, green, blue, white.
using Primaries = float[4][2];
// Row-major 3x3 matrix; a color transforms as out = M . in.
using ColorMatrix = float[3][3];

// The library's standard primaries: red (0.640, 0.330), green (0.290, 0.600), blue (0.150, 0.060),
// white (1/3, 1/3). Passing this very pointer selects stored matrices instead of computed ones.
extern const Primaries stdPrimaries;

// out = m . in; in is read completely before out is written, so they may be the same array.
void colorTransform(float out[3], const ColorMatrix m, const float in[3]);
// out = second . first (apply first, then second); out may alias either input.
void multiplyColorMatrix(ColorMatrix out, const ColorMatrix first, const ColorMatrix second);

// The matrix builders return 1 on success, 0 on failure (degenerate primaries or whites: a white
// x or y, a determinant or a cofactor with |v| <= 1e-4); on failure out is left unchanged.
// Chromaticities closer than 1e-4 in both coordinates count as equal.
int rgbToXyzMatrix(ColorMatrix out, const Primaries pr);
int xyzToRgbMatrix(ColorMatrix out, const Primaries pr);
int whiteBalanceMatrix(ColorMatrix out, const float srcWhite[2], const float dstWhite[2]);
// XYZ (equal-energy white) to RGB of pr, adapted to the white of pr.
int xyzToRgbWBMatrix(ColorMatrix out, const Primaries pr);
// RGB of pr to XYZ, adapted from the white of pr to equal-energy white.
int rgbToXyzWBMatrix(ColorMatrix out, const Primaries pr);
int rgbToRgbWBMatrix(ColorMatrix out, const Primaries src, const Primaries dst);

// 1 when the primaries are plausible.
int primariesValid(const Primaries pr);

// Pull color back towards the neutral of brightness brt: mode bit 1 clips at lower, bit 2 at
// upper. Returns which limits were applied (0..3).
int clipGamut(float color[3], float brt, int mode, const float lower[3], const float upper[3]);
