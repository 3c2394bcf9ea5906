// Three-component double vectors.
#include "fvect.h"

#include <cmath>

double normalizeVector(double v[3]) {
    double len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (len2 == 0.) return 0.;
    double len, scale;
    if (len2 >= 1. - 1e-6 && len2 <= 1. + 1e-6) {
        // Nearly unit: first-order approximations of sqrt(len2) and 1/sqrt(len2).
        len = 0.5 * len2 + 0.5;
        scale = 2. - len;
    } else {
        len = std::sqrt(len2);
        scale = 1. / len;
    }
    v[0] *= scale;
    v[1] *= scale;
    v[2] *= scale;
    return len;
}
