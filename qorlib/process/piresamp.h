// Resampling to another size, and Gaussian blur.
#pragma once

#include "pimage.h"

#include <memory>

// Resampling bases.
enum { RBfast = 0, RBbest, RBnearest, RBbox, RBgaussian, RBlinear, RBcubic, RBnumBases };

// Text of each basis, as trace messages print it.
extern const char ResampleBasisText[RBnumBases][10];

// Resample src to the size and descriptor of dst (allocated when it has no pixels), with a basis
// suited to the size ratio.
int PresampleImage(ImgStruct* dst, const ImgStruct* src, int basis);
// Gaussian blur with standard deviation radius in source pixels; dst may be src.
int PblurImage(ImgStruct* dst, const ImgStruct* src, float radius);
// PresampleImage (dst, source, RBbest) for a source of width x height pixels in cs that arrives in
// bands of rows from the top down, each following the one before: the same bytes, with memory for
// the destination and about one band (for rendering sources too large to hold at once).
class PbandResample {
  public:
    PbandResample();
    ~PbandResample();
    PbandResample(const PbandResample&) = delete;
    PbandResample& operator=(const PbandResample&) = delete;
    // Prepare dst, which gives the size and descriptor (allocated unless it has pixels).
    bool Start(ImgStruct* dst, int width, int height, const ImgColorSpace* cs);
    // Source rows [first, first + rows->yres), in cs.
    bool Band(const ImgStruct* rows, int first);
    // After the last band. After any failure dst has no pixels.
    bool Finish();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The worker: no basis substitution; radius is the Gaussian deviation in destination pixels.
int PresampleRadius(ImgStruct* dst, const ImgStruct* src, int basis, float radius);

// Kernel routines. Each expects src and dst in the same encoding (the routine's sample type and
// component count) and dst allocated; they return 1, or 0 after a report.

// Separable linear (RBlinear) or Catmull-Rom cubic (any other basis) interpolation.
int interpY(ImgStruct* dst, const ImgStruct* src, int basis);     // float, 1 component
int interpRGB(ImgStruct* dst, const ImgStruct* src, int basis);   // float, 3 components
int interpY8(ImgStruct* dst, const ImgStruct* src, int basis);    // 8-bit, 1 component
int interpRGB24(ImgStruct* dst, const ImgStruct* src, int basis); // 8-bit, 3 components
int interpY16(ImgStruct* dst, const ImgStruct* src, int basis);   // 16-bit, 1 component
int interpRGB48(ImgStruct* dst, const ImgStruct* src, int basis); // 16-bit, 3 components

// Separable Gaussian resampling; radius is the standard deviation in destination pixels.
int gaussianY(ImgStruct* dst, const ImgStruct* src, float radius);
int gaussianRGB(ImgStruct* dst, const ImgStruct* src, float radius);
int gaussianY8(ImgStruct* dst, const ImgStruct* src, float radius);
int gaussianRGB24(ImgStruct* dst, const ImgStruct* src, float radius);
int gaussianY16(ImgStruct* dst, const ImgStruct* src, float radius);
int gaussianRGB48(ImgStruct* dst, const ImgStruct* src, float radius);

// Copy the source pixel under the centre of each destination pixel, byte for byte.
int nearestResample(ImgStruct* dst, const ImgStruct* src);
// Mean of the block of source pixels under each destination pixel (through PsampleImage).
int boxDownsample(ImgStruct* dst, const ImgStruct* src);
