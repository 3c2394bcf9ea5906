// Histograms and percentiles of images.
#pragma once

#include "pimage.h"

#include <cstdint>

// Channel modes of histograms, also the component modes of sampling.
enum {
    PHCred = 0, // the first component
    PHCgreen,   // the second component (the last one if the image has fewer)
    PHCblue,    // the third component (the last one if the image has fewer)
    PHCgray,    // luminance
    PHCall,     // all components of every pixel pooled
    PHCrgb3     // the first three components, one histogram each
};

// Count the samples of img into nbins equal bins per counted channel (three for PHCrgb3, else
// one). ranges holds a (min, max) pair per channel in the image's sample type (uint8, uint16 or
// float); a first pair with min >= max asks for the range to be found, which clears the bins,
// otherwise counts are added to what bins holds (channel c's bins start at c * nbins). Float
// luminance (PHCgray) is binned as 10 log10(Y) while the ranges stay linear. Returns the number
// of samples counted; with nbins <= 0 only the range is found and the result is 1.
int PcomputeHistogram(void* ranges, int32_t* bins, int nbins, const ImgStruct* img, int mode);

// The sample values at the n given percentiles (0 to 100) of each counted channel, in the
// image's sample type; result i of channel c goes to results[c * n + i]. Returns 1, or 0.
int PgetPercentiles(void* results, const float* percentiles, int n, const ImgStruct* img,
                    int mode);
