// Edge-preserving (bilateral) smoothing that can resize at the same time: each output pixel is a
// mean of source pixels weighted by a Gaussian of their distance times a Gaussian of the
// difference of their control values.
#pragma once

#include "pimage.h"

// The seed given to the runtime's random generator at the start of every wide-kernel pass, so
// that a picture is always filtered the same way.
constexpr unsigned BilateralSeed = 1;

// Filter src into dst (which gives the wanted size and descriptor) with spatial sigma sigmaS in
// source pixels and intensity sigma sigmaI in the units of the control's samples. control may be
// null (the source itself); it has the source's size, or dst's when the source is smaller. With
// sigmaS <= 0.4 or sigmaI <= 0 this only resizes. On failure dst has no pixels.
int PbilateralFilter(ImgStruct* dst, const ImgStruct* src, float sigmaS, float sigmaI,
                     const ImgStruct* control);

// The worker: dst (allocated) and src are float images of one pixel format, control is float in
// that format in an encoding of its own. It runs the intensity-level grid, the brute-force sum
// for channels whose range needs too many levels, or hands very wide kernels to the wide worker.
int bilateralFilter(ImgStruct* dst, const ImgStruct* src, float sigmaS, float sigmaI,
                    const ImgStruct* control);

// The wide-kernel worker: random splats into a coarse grid per intensity level. ranges holds the
// (min, max) of every control channel.
int bilateralFlatter(ImgStruct* dst, const ImgStruct* src, float sigmaS, float sigmaI,
                     const ImgStruct* control, const float* ranges);
