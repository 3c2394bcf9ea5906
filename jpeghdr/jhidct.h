// Statistics tables of the dequantizing inverse DCT, and the choice among them.
#pragma once

#include "jhcodec.h"

extern "C" {
#include <jpegint.h>
}

// A: per coefficient and bin of q / DC level, the row of D for coefficients quantized to zero
// (20: no estimate). B: per coefficient and magnitude bin of non-zero coefficients, their bias
// (128 = none, 64 = one bin width). D: 20 distributions of |value| / q of zeroed coefficients.
// E: 12 distributions of the offset (in q) of non-zero coefficients by bias bucket.
struct JHIdctTables {
    uint8_t A[64][16];
    uint8_t B[64][16];
    float D[20][37];
    float E[12][29];
};

// The neutral setting (the plain float transform) and the one derived from natural images.
extern const JHIdctTables jhNeutralIdctTables;
extern const JHIdctTables jhNaturalIdctTables;

// Select the tables the dequantizing IDCT uses (null: the natural ones). Their contents are
// read at the selection and again whenever the transform is installed.
void jhSetIdctTables(const JHIdctTables* t);
const JHIdctTables* jhIdctTables();
// Whether method is the dequantizing IDCT.
bool jhIsDequantizingIdct(inverse_DCT_method_ptr method);
