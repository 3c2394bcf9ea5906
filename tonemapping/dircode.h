// Unit direction vectors packed into 32-bit codes.
#pragma once

#include <cstdint>

// Code of a unit vector; 0 for the null vector.
int32_t encodeDirection(const double v[3]);
// The unit vector of a code; (0, 0, 0) for code 0.
void decodeDirection(double v[3], int32_t code);
