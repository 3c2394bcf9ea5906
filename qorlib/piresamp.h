// Resampling to another size, and Gaussian blur.
#pragma once

#include "pimage.h"

// Resampling bases.
enum {
    RBfast = 0,
    RBbest,
    RBnearest,
    RBbox,
    RBgaussian,
    RBlinear,
    RBcubic
};

// Resample src to the size and descriptor of dst (allocated when it has no pixels), with a basis
// suited to the size ratio.
int PresampleImage(ImgStruct* dst, const ImgStruct* src, int basis);
// Gaussian blur with standard deviation radius in source pixels; dst may be src.
int PblurImage(ImgStruct* dst, const ImgStruct* src, float radius);
// The worker: no basis substitution; radius is the Gaussian deviation in destination pixels.
int PresampleRadius(ImgStruct* dst, const ImgStruct* src, int basis, double radius);
