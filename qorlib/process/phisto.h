// Histograms and percentiles of images.
#pragma once

#include "pimage.h"

// Channel modes of histograms, also the component modes of sampling.
enum {
    PHCred = 0, // the first component
    PHCgreen,   // the second component (the last one if the image has fewer)
    PHCblue,    // the third component (the last one if the image has fewer)
    PHCgray,    // luminance
    PHCall,     // all components of every pixel pooled
    PHCrgb3     // the first three components, one histogram each
};
