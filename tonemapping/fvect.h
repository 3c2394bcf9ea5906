// Three-component double vectors.
#pragma once

// Scale v to unit length in place; returns its former (approximate) length, 0 for the null vector.
double normalizeVector(double v[3]);
