// Lens-flare removal: veiling glare estimated from a small copy of a linear HDR image and
// subtracted from it.
#pragma once

#include "pimage.h"

// Progress callback: a message and a percentage (0..100); returning 0 cancels.
using PHDprogress = int (*)(const char* message, int percent);

// Capacity of the sample-point arrays of the fit.
constexpr int PHDMAXPT = 40;

// What a call of PHDremoveFlare did.
enum {
    PHDremoved = 0, // the flare was removed
    PHDnoFlare,     // nothing to remove could be found (warned); the image is unchanged
    PHDfailed       // failed after a report, or cancelled; the image is unchanged
};

// Remove the flare from image (float RGB, XYZ or gray, at least 200 x 200 pixels) in place.
// Its very bright pixels are taken as flare sources; a radially symmetric point-spread function,
// cubic in 1/r, is fitted to dark sample points, and the predicted flare, scaled so that it never
// exceeds the image, is subtracted. Returns true when the image was corrected; outcome (may be
// null) tells the two kinds of false apart.
bool PHDremoveFlare(ImgStruct* image, PHDprogress progress, int* outcome = nullptr);

// Least squares for nc unknowns from nr rows of A (row-major) and b into x; with as many rows as
// unknowns the system is solved directly. AtA (nc x nc) and Atb (nc) receive the normal
// equations when given (A and b themselves in the direct case). False when nr < nc, nc < 1 or
// the system is singular.
bool solveLeastSquares(int nc, int nr, const double* A, const double* b, double* x,
                       double* AtA = nullptr, double* Atb = nullptr);
// Solve M x = v (n x n, row-major) by Gauss-Jordan elimination with partial pivoting; false on a
// zero pivot.
bool solveLinear(int n, const double* M, const double* v, double* x);
