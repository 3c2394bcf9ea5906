// Helpers shared by the units of the codec.
#pragma once

#include "jhcodec.h"
#include "prandom.h"

#include <cmath>
#include <cstdlib>

// Pixels with luminance at or below this are black.
constexpr float JH_BLACK = 1e-10f;

// Images of more than this many pixels are sampled for statistics, about this many samples.
constexpr double JH_SAMPLES = 400000;

// Seed of the random generator at the start of every stage that draws from it, so that the same
// input always gives the same file.
constexpr unsigned JH_SEED = 1;

// A uniform fraction in [0, 1] from the process-wide generator.
inline double jhRandomFraction() { return Prand() / (double)RAND_MAX; }

// Which pixels are taken for statistics: all of a small image, a random 400 000 of a larger one.
struct JHSampler {
    bool all;
    double threshold; // rand() at or below it takes the pixel
    explicit JHSampler(const jpeg_compress_struct* c) {
        const double n = (double)c->image_width * (double)c->image_height;
        all = n <= JH_SAMPLES;
        threshold = all ? RAND_MAX : JH_SAMPLES / n * RAND_MAX;
    }
    bool take() const { return all || Prand() <= threshold; }
};

// A display value in [0, 1) as a code 0..255: trunc(256 v), NaN and negatives 0.
inline int jhCode(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255.0 / 256) return 255;
    return (int)(256 * v);
}

// (Re)build the record's histogram of natural-log luminance: bins over [lower, upper).
void jhBuildHistogram(JHCompress* jc, double lower, double upper, int bins);

// Whether a linear color (already scaled to display luminance) survives desaturation and the
// foreground's encoding with all three bytes strictly between 0 and 255.
bool jhInGamut(const float c[3], float alpha, float beta);
