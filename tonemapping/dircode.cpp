// Unit direction vectors packed into 32-bit codes.
//
// Bits 0-2: signs of x, y, z (1 = negative); bit 3: x is in field 1 (y is the larger of x and y);
// bit 4: z is in field 2; bits 5-17: field 1; bits 18-30: field 2. The component left out is the
// largest one and is reconstructed from the unit length.
#include "dircode.h"

#include <cmath>

namespace {

constexpr double DC_SCALE = 11585.2; // about 2^13 * sqrt(2) - 0.5
constexpr uint32_t F1X = 010;        // field 1 holds x
constexpr uint32_t F2Z = 020;        // field 2 holds z
constexpr int F1_SHIFT = 5;
constexpr int F2_SHIFT = 18;
constexpr uint32_t FIELD_MASK = 0x1fff;

} // namespace

int32_t encodeDirection(const double v[3]) {
    uint32_t code = 0;
    uint32_t cd[3];
    for (int i = 0; i < 3; ++i) {
        double a = v[i];
        if (a < 0.) {
            a = -a;
            code |= 1u << i;
        }
        // Truncate; a stored field never exceeds 13 bits for a unit vector, and clamping keeps
        // slightly long vectors from spilling into the neighbouring bits.
        const double s = a * DC_SCALE;
        cd[i] = s < double(FIELD_MASK) ? uint32_t(s) : FIELD_MASK;
    }
    if (!(cd[0] | cd[1] | cd[2])) return 0; // null vector
    uint32_t cm;
    if (cd[0] > cd[1]) {
        code |= cd[1] << F1_SHIFT;
        cm = cd[0];
    } else {
        code |= F1X | cd[0] << F1_SHIFT;
        cm = cd[1];
    }
    if (cd[2] > cm)
        code |= cm << F2_SHIFT;
    else
        code |= F2Z | cd[2] << F2_SHIFT;
    return int32_t(code);
}

void decodeDirection(double v[3], int32_t code) {
    if (code == 0) {
        v[0] = v[1] = v[2] = 0.;
        return;
    }
    const uint32_t c = uint32_t(code);
    const double d1 = ((c >> F1_SHIFT & FIELD_MASK) + 0.5) / DC_SCALE;
    const double d2 = ((c >> F2_SHIFT & FIELD_MASK) + 0.5) / DC_SCALE;
    const double r = 1. - d1 * d1 - d2 * d2;
    const double d3 = r > 0. ? std::sqrt(r) : 0.;
    switch (c & (F1X | F2Z)) {
    case 0:
        v[0] = d2, v[1] = d1, v[2] = d3;
        break;
    case F1X:
        v[0] = d1, v[1] = d2, v[2] = d3;
        break;
    case F2Z:
        v[0] = d3, v[1] = d1, v[2] = d2;
        break;
    default: // F1X | F2Z
        v[0] = d1, v[1] = d3, v[2] = d2;
        break;
    }
    for (int i = 0; i < 3; ++i)
        if (c & (1u << i)) v[i] = -v[i];
}
