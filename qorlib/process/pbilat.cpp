// Bilateral filter: a sliding window of column histograms over intensity levels for the normal
// case, a brute-force sum when the intensity range needs too many levels, and random splats into
// a coarse grid for very wide spatial kernels. Everything is computed in 32-bit float.
#include "pbilat.h"
#include "prandom.h"

#include "phisto.h"
#include "picolor.h"
#include "piresamp.h"
#include "prowpool.h"
#include "scoped.h"
#include "tcos.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

// From this many intensity levels on, a channel is filtered by the brute-force sum.
constexpr int tooManyLevels = 2049;
// The level margin of the grid at each end: the level weights reach three levels out.
constexpr int levelMargin = 3;
// exp(-d^2 * levelFalloff) is a Gaussian of 1.5 levels, which is sigmaI.
constexpr float levelFalloff = 0.22222222f;
// A source pixel whose control value is not finite takes no part.
constexpr uint16_t noLevel = 0xFFFF;
// The wide worker keeps at most this many levels per channel (its grid has one per level).
constexpr int wideMaxLevels = 2048;

int outOfMemory(const char* routine) {
    PERROR(ERmemory, PformatMsg("Out of memory in %s()", routine));
    return 0;
}

inline const float* frow(const ImgStruct* im, int y) {
    return reinterpret_cast<const float*>(PpixelAddr(im, 0, y));
}
inline float* frow(ImgStruct* im, int y) {
    return reinterpret_cast<float*>(PpixelAddr(im, 0, y));
}

// Rows of output per piece of the row loops: enough for every thread to take a few pieces. Rows are
// independent, so the split changes no result.
int64_t rowGrain(int rows) {
    return std::max<int64_t>(1, rows / (4 * (int64_t)PthreadCount()));
}

inline int clampInt(int i, int n) {
    return i < 0 ? 0 : i >= n ? n - 1 : i;
}

// Sizes and the pixel maps shared by the three algorithms.
struct Geometry {
    int sw, sh, dw, dh, n;
    float sx, sy; // output size over source size
    // Control pixel of each source column and row.
    std::vector<int32_t> ctrlCol, ctrlRow;
    // Source pixel under each output column and row: trunc((u + 0.5) / sx).
    std::vector<int32_t> srcCol, srcRow;
    // Control pixel of each output column and row.
    std::vector<int32_t> outCol, outRow;
};

// Set up the maps; the control has the source's size when the source is at least as wide as the
// output, else the output's size.
bool makeGeometry(Geometry& G, const ImgStruct* dst, const ImgStruct* src,
                  const ImgStruct* ctrl) {
    G.sw = src->xres;
    G.sh = src->yres;
    G.dw = dst->xres;
    G.dh = dst->yres;
    G.n = PnComponents(src->csp);
    G.sx = (float)G.dw / (float)G.sw;
    G.sy = (float)G.dh / (float)G.sh;
    const bool srcSized = G.sw >= G.dw;
    const int cw = srcSized ? G.sw : G.dw, ch = srcSized ? G.sh : G.dh;
    if (ctrl->xres != cw || ctrl->yres != ch) {
        PERROR(ERparameter, "Mismatched image dimensions");
        return false;
    }
    G.srcCol.resize(G.dw);
    G.outCol.resize(G.dw);
    for (int u = 0; u < G.dw; u++) {
        G.srcCol[u] = clampInt((int)((u + 0.5f) / G.sx), G.sw);
        G.outCol[u] = srcSized ? G.srcCol[u] : u;
    }
    G.srcRow.resize(G.dh);
    G.outRow.resize(G.dh);
    for (int v = 0; v < G.dh; v++) {
        G.srcRow[v] = clampInt((int)((v + 0.5f) / G.sy), G.sh);
        G.outRow[v] = srcSized ? G.srcRow[v] : v;
    }
    G.ctrlCol.resize(G.sw);
    for (int x = 0; x < G.sw; x++)
        G.ctrlCol[x] = srcSized ? x : clampInt((int)((x + 0.5f) * G.sx), G.dw);
    G.ctrlRow.resize(G.sh);
    for (int y = 0; y < G.sh; y++)
        G.ctrlRow[y] = srcSized ? y : clampInt((int)((y + 0.5f) * G.sy), G.dh);
    return true;
}

// Spatial radius trunc(4.52 sigmaS + 0.5). Beyond the source's width plus height every window
// and disc already covers the whole source, so a larger radius changes nothing and is cut there.
int spatialRadius(float sigmaS, const Geometry& G) {
    const double r = std::trunc(4.52 * (double)sigmaS + 0.5);
    return (int)std::min(r, (double)G.sw + G.sh);
}

// Levels per control unit: (levels - 0.03) over the range. A uniform control (no range) would
// make it infinite; any finite step then puts every value into one level.
float levelStep(int levels, float lo, float hi) {
    const float C = (levels - 0.03f) / (hi - lo);
    return std::isfinite(C) && C > 0 ? C : 1.f;
}

// The level of every source pixel for channel h: trunc((control - lo) * C), or noLevel.
MallocPtr<uint16_t> levelMap(const ImgStruct* ctrl, const Geometry& G, int h, float lo, float C,
                             int nlev) {
    MallocPtr<uint16_t> lev = PallocArray<uint16_t>((int64_t)G.sw * G.sh);
    if (!lev) return lev;
    PparallelFor(G.sh, rowGrain(G.sh), [&](int64_t b, int64_t e) {
        for (int64_t y = b; y < e; y++) {
            const float* c = frow(ctrl, G.ctrlRow[y]);
            uint16_t* out = lev.get() + y * G.sw;
            for (int x = 0; x < G.sw; x++) {
                const float q = (c[(int64_t)G.ctrlCol[x] * G.n + h] - lo) * C;
                out[x] = q >= 0 && q < nlev ? (uint16_t)q : noLevel;
            }
        }
    });
    return lev;
}

inline float controlOut(const ImgStruct* ctrl, const Geometry& G, int v, int u, int h) {
    return frow(ctrl, G.outRow[v])[(int64_t)G.outCol[u] * G.n + h];
}

// ---------------------------------------------------------------- the level grid

// acc[j] (+)= sum over i < count of w[i] * s[i * stride + j], for j < 16: eight levels of
// (value, weight) pairs from count slots. Every lane adds in slot order, so the AVX and the
// plain loop give the same bits.
void sumLevelsPlain(float* acc, const float* s, int64_t stride, const float* w, int count,
                    bool clear) {
    float a[16];
    for (int j = 0; j < 16; j++)
        a[j] = clear ? 0.f : acc[j];
    for (int i = 0; i < count; i++, s += stride)
        for (int j = 0; j < 16; j++)
            a[j] += w[i] * s[j];
    std::memcpy(acc, a, sizeof a);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx"))) void sumLevelsAvx(float* acc, const float* s, int64_t stride,
                                                 const float* w, int count, bool clear) {
    __m256 a0 = clear ? _mm256_setzero_ps() : _mm256_loadu_ps(acc);
    __m256 a1 = clear ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + 8);
    for (int i = 0; i < count; i++, s += stride) {
        const __m256 wi = _mm256_set1_ps(w[i]);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(wi, _mm256_loadu_ps(s)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(wi, _mm256_loadu_ps(s + 8)));
    }
    _mm256_storeu_ps(acc, a0);
    _mm256_storeu_ps(acc + 8, a1);
}

bool haveAvx() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return yes;
}

inline void sumLevels(float* acc, const float* s, int64_t stride, const float* w, int count,
                      bool clear) {
    if (haveAvx())
        sumLevelsAvx(acc, s, stride, w, count, clear);
    else
        sumLevelsPlain(acc, s, stride, w, count, clear);
}
#else
inline void sumLevels(float* acc, const float* s, int64_t stride, const float* w, int count,
                      bool clear) {
    sumLevelsPlain(acc, s, stride, w, count, clear);
}
#endif

// One channel through the sliding window: g slots, each a column of source pixels weighted
// vertically and sorted into intensity levels as (sum of values, sum of weights) pairs.
int gridChannel(ImgStruct* dst, const ImgStruct* src, const ImgStruct* ctrl, const Geometry& G,
                int h, float lo, float hi, int levels, float sigmaS, int R, const float* hw) {
    const int L = levels > 0 ? levels : 1;
    const float C = levelStep(L, lo, hi);
    const int nlev = L + 2 * levelMargin;
    lo -= (levelMargin + 0.01f) / C;
    const int g = 2 * R + 1;
    // One spare level: the output reads eight levels (sixteen floats) at a time.
    const int64_t stride = 2 * (int64_t)(nlev + 1);
    MallocPtr<uint16_t> lev = levelMap(ctrl, G, h, lo, C, nlev);
    if (!lev) return outOfMemory("bilateralFilter");
    const int n = G.n, sw = G.sw;
    const float twoSigma2 = 2 * sigmaS * sigmaS;
    std::atomic<bool> noMemory{false};

    // Output rows are independent: each piece of rows has a window of its own.
    PparallelFor(G.dh, rowGrain(G.dh), [&](int64_t vb, int64_t ve) {
        MallocPtr<float> slots = PallocArray<float>((int64_t)g * stride);
        std::vector<int32_t> held;             // column in each slot, -1 when empty
        std::vector<std::pair<int, int>> span; // the levels that column touched
        std::vector<float> wv;
        std::vector<const float*> srows;
        try {
            held.resize(g);
            span.resize(g);
            wv.resize(g);
            srows.resize(g);
        } catch (const std::bad_alloc&) {
            slots.reset();
        }
        if (!slots) {
            noMemory = true;
            return;
        }
        std::memset(slots.get(), 0, (size_t)(g * stride) * sizeof(float));
        for (int v = (int)vb; v < (int)ve; v++) {
            const float E = (v + 0.5f) / G.sy;
            const int F = G.srcRow[v];
            for (int t = -R; t <= R; t++) {
                const float d = (float)F + t + 0.5f - E;
                wv[t + R] = std::exp(-d * d / twoSigma2);
            }
            const int y0 = std::max(0, F - R), y1 = std::min(G.sh - 1, F + R);
            const int rows = y1 - y0 + 1;
            for (int y = y0; y <= y1; y++)
                srows[y - y0] = frow(src, y) + h;
            // Add column x to slot p, noting the span of levels it touches.
            auto addColumn = [&](int p, int x) {
                float* s = slots.get() + p * stride;
                const uint16_t* q = lev.get() + x;
                int kmin = nlev, kmax = -1;
                for (int y = y0; y <= y1; y++) {
                    const int k = q[(int64_t)y * sw];
                    if (k == noLevel) continue;
                    kmin = std::min(kmin, k);
                    kmax = std::max(kmax, k);
                    const float w = wv[y - F + R];
                    s[2 * k] += w * srows[y - y0][(int64_t)x * n];
                    s[2 * k + 1] += w;
                }
                held[p] = kmin <= kmax ? x : -1;
                span[p] = {kmin, kmax};
            };
            // Clear the levels column x left in slot p: the span it touched when that is short,
            // else level by level along the column again.
            auto clearColumn = [&](int p, int x) {
                float* s = slots.get() + p * stride;
                const auto [kmin, kmax] = span[p];
                if (kmax - kmin < rows / 4) {
                    std::memset(s + 2 * kmin, 0, (size_t)(kmax - kmin + 1) * 2 * sizeof(float));
                    return;
                }
                const uint16_t* q = lev.get() + x;
                for (int y = y0; y <= y1; y++) {
                    const uint16_t k = q[(int64_t)y * sw];
                    if (k == noLevel) continue;
                    s[2 * k] = 0;
                    s[2 * k + 1] = 0;
                }
            };
            std::fill(held.begin(), held.end(), -1);
            int head = 0; // physical slot of logical slot 0 (the oldest)
            int H = -1;   // column in the newest slot
            float* out = frow(dst, v) + h;
            for (int u = 0; u < G.dw; u++) {
                const int I = G.srcCol[u];
                while (H < I + R) {
                    const int p = head;
                    if (held[p] >= 0) clearColumn(p, held[p]);
                    held[p] = -1;
                    head = head + 1 == g ? 0 : head + 1;
                    H++;
                    // A column left of I - R never enters a window again.
                    if (H < sw && H >= I - R) addColumn(p, H);
                }
                // Logical slot i holds column I - R + i; only those inside the source hold data.
                const float Q = (controlOut(ctrl, G, v, u, h) - lo) * C;
                float result = srows[F - y0][(int64_t)I * n];
                if (std::isfinite(Q)) {
                    const int k = std::clamp((int)Q, levelMargin, nlev - levelMargin - 1);
                    const float f = Q - (k + 0.5f);
                    float acc[16];
                    const int i0 = std::max(0, R - I), i1 = std::min(2 * R, sw - 1 - I + R);
                    const float* wrow = hw + (int64_t)u * g;
                    // Logical slots i0..i1 lie in two runs of physical slots.
                    const int p0 = head + i0 >= g ? head + i0 - g : head + i0;
                    const int first = std::min(i1 - i0 + 1, g - p0);
                    const float* base = slots.get() + 2 * (k - levelMargin);
                    sumLevels(acc, base + p0 * stride, stride, wrow + i0, first, true);
                    sumLevels(acc, base, stride, wrow + i0 + first, i1 - i0 + 1 - first, false);
                    float sum = 0, wsum = 0;
                    for (int t = -levelMargin; t <= levelMargin; t++) {
                        const float d = t - f;
                        const float wt = std::exp(-d * d * levelFalloff);
                        sum += wt * acc[2 * (t + levelMargin)];
                        wsum += wt * acc[2 * (t + levelMargin) + 1];
                    }
                    if (wsum > 0) result = sum / wsum;
                }
                out[(int64_t)u * n] = result;
            }
            for (int p = 0; p < g; p++)
                if (held[p] >= 0) clearColumn(p, held[p]);
        }
    });
    if (noMemory) return outOfMemory("bilateralFilter");
    return 1;
}

// ---------------------------------------------------------------- brute force

// One channel as the plain weighted sum over a disc of radius R.
void bruteChannel(ImgStruct* dst, const ImgStruct* src, const ImgStruct* ctrl, const Geometry& G,
                  int h, float sigmaS, float sigmaI, int R) {
    const int n = G.n;
    const float ss2 = sigmaS * sigmaS, si2 = sigmaI * sigmaI;
    const float R2 = (float)R * (float)R;
    PparallelFor(G.dh, rowGrain(G.dh), [&](int64_t vb, int64_t ve) {
        for (int v = (int)vb; v < (int)ve; v++) {
            const float hp = (v + 0.5f) / G.sy;
            const int m = G.srcRow[v];
            float* out = frow(dst, v) + h;
            for (int u = 0; u < G.dw; u++) {
                const float tp = (u + 0.5f) / G.sx;
                const int tc = G.srcCol[u];
                const float w0 = controlOut(ctrl, G, v, u, h);
                float sum = 0, wsum = 0;
                if (std::isfinite(w0)) {
                    for (int k = std::max(0, m - R); k <= std::min(G.sh - 1, m + R); k++) {
                        const float dk = (float)(k - m);
                        const int half = (int)(std::sqrt(R2 - dk * dk) + 0.5f);
                        const float dy = k + 0.5f - hp;
                        const float* s = frow(src, k) + h;
                        const float* c = frow(ctrl, G.ctrlRow[k]) + h;
                        for (int l = std::max(0, tc - half); l <= std::min(G.sw - 1, tc + half);
                             l++) {
                            const float cv = c[(int64_t)G.ctrlCol[l] * n];
                            if (!std::isfinite(cv)) continue;
                            const float dx = l + 0.5f - tp, dc = cv - w0;
                            const float w =
                                std::exp(-0.5f * ((dx * dx + dy * dy) / ss2 + dc * dc / si2));
                            sum += w * s[(int64_t)l * n];
                            wsum += w;
                        }
                    }
                }
                out[(int64_t)u * n] = wsum > 0 ? sum / wsum : frow(src, m)[(int64_t)tc * n + h];
            }
        }
    });
}

// ---------------------------------------------------------------- the wide worker

// One cell of the wide worker's grid: the sum of the values splatted into it, and their number.
struct GridCell {
    float sum;
    uint32_t count;
};

inline double unitRandom() {
    return Prand() / (double)RAND_MAX;
}

// A random splat distance in grid cells: 1.5 sqrt(-2 ln u), interpolated in a 64-entry table.
float randomRadius() {
    static const std::array<float, 64> T = [] {
        std::array<float, 64> t{};
        for (int k = 1; k < 64; k++)
            t[k] = (float)(1.5 * std::sqrt(-2 * std::log(k / 64.0)));
        t[0] = t[1] * t[1] / t[2];
        return t;
    }();
    const float x = (float)(unitRandom() * 64);
    const int k = std::min((int)x, 62);
    const float a = x - k;
    return (1 - a) * T[k] + a * T[k + 1];
}

// Source-pixel image checks shared by the two workers.
bool workerImages(const ImgStruct* dst, const ImgStruct* src, const ImgStruct* ctrl) {
    auto ok = [](const ImgStruct* im) {
        return im && im->img && im->csp && im->csp->dtype == IDTfloat && im->xres > 0 &&
               im->yres > 0;
    };
    if (!ok(dst) || !ok(src) || !ok(ctrl)) return false;
    const int n = PnComponents(src->csp);
    return n > 0 && PnComponents(dst->csp) == n && PnComponents(ctrl->csp) == n;
}

} // namespace

int bilateralFlatter(ImgStruct* dst, const ImgStruct* src, float sigmaS, float sigmaI,
                     const ImgStruct* control, const float* ranges) {
    if (!workerImages(dst, src, control) || !ranges || !(sigmaS > 0) || !(sigmaI > 0)) return 0;
    Geometry G;
    if (!makeGeometry(G, dst, src, control)) return 0;
    const int n = G.n;
    PERROR(ERtrace, PformatMsg("Wide bilateral filter of %dx%d to %dx%d %d-channel image", G.sw,
                               G.sh, G.dw, G.dh, n));
    // A grid of at least one cell each way (a picture far narrower than sigmaS has one column).
    auto gridSize = [&](int size) {
        const double s = std::trunc((double)size * 1.65f / sigmaS + 0.5);
        return (int)std::clamp(s, 1.0, 1e6);
    };
    const int Gw = gridSize(control->xres), Gh = gridSize(control->yres);
    const int64_t cells = (int64_t)Gw * Gh;
    const float J = (float)std::min(5.0, (double)cells * 32000 / ((double)G.sw * G.sh));
    // Splat positions of each source column and row in grid cells.
    std::vector<float> cellX(G.sw), cellY(G.sh);
    for (int x = 0; x < G.sw; x++)
        cellX[x] = Gw * (x + 0.5f) / G.sw;
    for (int y = 0; y < G.sh; y++)
        cellY[y] = Gh * (y + 0.5f) / G.sh;
    // Bilinear cells and fractions of each output column and row; the lower cell is kept at
    // least one below the last (limited to 0 when the grid has one cell that way).
    struct Lerp {
        int i0, i1;
        float f;
    };
    auto lerpOf = [](int i, int out, int grid) {
        const float g = (i + 0.5f) * grid / out - 0.5f;
        const int k = std::max(0, std::min((int)g, grid - 2));
        return Lerp{k, std::min(k + 1, grid - 1), g - k};
    };
    std::vector<Lerp> lx(G.dw), ly(G.dh);
    for (int u = 0; u < G.dw; u++)
        lx[u] = lerpOf(u, G.dw, Gw);
    for (int v = 0; v < G.dh; v++)
        ly[v] = lerpOf(v, G.dh, Gh);

    // The same splats for the same picture, whatever ran before.
    Psrand(BilateralSeed);
    constexpr double twoPi = 2 * M_PI;
    for (int h = n - 1; h >= 0; h--) {
        const float lo = ranges[2 * h], hi = ranges[2 * h + 1];
        const float lv = (hi - lo) * 1.5f / sigmaI;
        const int L = !(lv >= 1) ? 1 : lv >= wideMaxLevels ? wideMaxLevels : (int)lv;
        const float C = levelStep(L, lo, hi);
        // One plane of cells per level, so that the splats of a flat area stay in one small
        // region of memory. Counts are 32-bit, beyond what any cell can collect.
        MallocPtr<GridCell> grid = PallocArray<GridCell>(cells * L);
        MallocPtr<uint16_t> lev = levelMap(control, G, h, lo, C, L);
        if (!grid || !lev) return outOfMemory("bilateralFlatter");
        std::memset(grid.get(), 0, (size_t)(cells * L) * sizeof(GridCell));

        for (int y = 0; y < G.sh; y++) {
            const float* s = frow(src, y) + h;
            const uint16_t* q = lev.get() + (int64_t)y * G.sw;
            for (int x = 0; x < G.sw; x++) {
                if (q[x] == noLevel) continue;
                const float value = s[(int64_t)x * n];
                for (float b = J; b > 0.001f; b -= 1) {
                    if (b < 0.999f && unitRandom() >= b) break;
                    const float r = randomRadius();
                    const double theta = (unitRandom() - 0.5) * twoPi;
                    const float gx = cellX[x] + (float)(tcos(theta) * r);
                    const float gy = cellY[y] + (float)(tcos(theta - M_PI / 2) * r);
                    if (gx >= 0 && gx < Gw && gy >= 0 && gy < Gh) {
                        GridCell& cell = grid[q[x] * cells + (int64_t)(int)gy * Gw + (int)gx];
                        cell.sum += value;
                        cell.count++;
                    }
                }
            }
        }

        // Slicing reads the grid only: output rows over the pool.
        PparallelFor(G.dh, rowGrain(G.dh), [&](int64_t vb, int64_t ve) {
            for (int v = (int)vb; v < (int)ve; v++) {
                float* out = frow(dst, v) + h;
                const Lerp& yy = ly[v];
                for (int u = 0; u < G.dw; u++) {
                    const Lerp& xx = lx[u];
                    const float Q = (controlOut(control, G, v, u, h) - lo) * C;
                    float S = 0, N = 0;
                    if (std::isfinite(Q)) {
                        const int64_t c00 = (int64_t)yy.i0 * Gw + xx.i0,
                                      c01 = (int64_t)yy.i0 * Gw + xx.i1,
                                      c10 = (int64_t)yy.i1 * Gw + xx.i0,
                                      c11 = (int64_t)yy.i1 * Gw + xx.i1;
                        const float w00 = (1 - yy.f) * (1 - xx.f), w01 = (1 - yy.f) * xx.f,
                                    w10 = yy.f * (1 - xx.f), w11 = yy.f * xx.f;
                        const int k = (int)std::clamp(Q, -1.f, (float)L);
                        for (int lq = std::max(0, k - 3); lq <= std::min(L - 1, k + 3); lq++) {
                            const float d = lq - (Q - 0.5f);
                            const float wq = std::exp(-d * d * levelFalloff);
                            const GridCell* P = grid.get() + lq * cells;
                            S += wq * (w00 * P[c00].sum + w01 * P[c01].sum + w10 * P[c10].sum +
                                       w11 * P[c11].sum);
                            N += wq * (w00 * P[c00].count + w01 * P[c01].count +
                                       w10 * P[c10].count + w11 * P[c11].count);
                        }
                    }
                    out[(int64_t)u * n] =
                        N > 0 ? S / N : frow(src, G.srcRow[v])[(int64_t)G.srcCol[u] * n + h];
                }
            }
        });
    }
    return 1;
}

int bilateralFilter(ImgStruct* dst, const ImgStruct* src, float sigmaS, float sigmaI,
                    const ImgStruct* control) {
    if (!workerImages(dst, src, control) || !(sigmaS > 0) || !(sigmaI > 0)) return 0;
    Geometry G;
    if (!makeGeometry(G, dst, src, control)) return 0;
    const int n = G.n;
    // Control range per channel; PHCall pools the components of other formats, whose channels
    // then share that range.
    std::vector<float> ranges(2 * (size_t)std::max(n, 3), 0.f);
    if (!PcomputeHistogram(ranges.data(), nullptr, 0, control, n == 3 ? PHCrgb3 : PHCall))
        return 0;
    if (n != 3)
        for (int h = 1; h < n; h++) {
            ranges[2 * h] = ranges[0];
            ranges[2 * h + 1] = ranges[1];
        }
    // Very wide kernels over a large control whose first channel needs fewer than 2049 levels
    // go to the wide worker.
    const float span0 = ranges[1] - ranges[0];
    if (span0 < 1366 * sigmaI && sigmaS >= 20 && control->xres + control->yres >= 501 &&
        sigmaS * sigmaS * sigmaI > 1.5f * span0)
        return bilateralFlatter(dst, src, sigmaS, sigmaI, control, ranges.data());

    // Levels per channel; no range (a uniform control, or none of its values finite) needs none.
    std::vector<float> levels(n);
    bool anyGrid = false;
    for (int h = 0; h < n; h++) {
        const float lo = ranges[2 * h], hi = ranges[2 * h + 1];
        levels[h] = hi > lo ? (hi - lo) * 1.5f / sigmaI : 0.f;
        anyGrid = anyGrid || levels[h] < tooManyLevels;
    }
    const int R = spatialRadius(sigmaS, G);
    const int g = 2 * R + 1;
    MallocPtr<float> hw;
    // Horizontal weights when any channel takes the level grid (decided per channel as below,
    // so that rounding at the level limit cannot leave a channel without them).
    if (anyGrid) {
        hw = PallocArray<float>((int64_t)G.dw * g);
        if (!hw) return outOfMemory("bilateralFilter");
        const float twoSigma2 = 2 * sigmaS * sigmaS;
        for (int u = 0; u < G.dw; u++) {
            const float x = (u + 0.5f) / G.sx;
            for (int t = -R; t <= R; t++) {
                const float d = (float)G.srcCol[u] + t + 0.5f - x;
                hw[(int64_t)u * g + t + R] = std::exp(-d * d / twoSigma2);
            }
        }
    }
    PERROR(ERtrace, PformatMsg("Bilateral filter of %dx%d to %dx%d %d-channel image", G.sw, G.sh,
                               G.dw, G.dh, n));
    for (int h = n - 1; h >= 0; h--) {
        const float lo = ranges[2 * h], hi = ranges[2 * h + 1];
        const float lv = levels[h];
        if (!(lv < tooManyLevels)) {
            const int levels = lv < 2e9f ? (int)lv : 2000000000;
            PERROR(ERwarning,
                   PformatMsg("Intensity sigma in channel %d would require %d levels", h, levels));
            bruteChannel(dst, src, control, G, h, sigmaS, sigmaI, R);
        } else if (!gridChannel(dst, src, control, G, h, lo, hi, (int)lv, sigmaS, R, hw.get())) {
            return 0;
        }
    }
    return 1;
}

namespace {

// Releases dst's pixels on every return path unless the filter succeeded.
struct ReleaseOnFailure {
    ImgStruct* dst;
    bool ok = false;
    ~ReleaseOnFailure() {
        if (!ok && dst) PfreeImage(dst);
    }
};

} // namespace

int PbilateralFilter(ImgStruct* dst, const ImgStruct* src, float sigmaS, float sigmaI,
                     const ImgStruct* control) {
    if (!(sigmaS > 0.4f) || !(sigmaI > 0)) return PresampleImage(dst, src, RBbest);
    ReleaseOnFailure guard{dst};
    if (!src || !src->img || !src->csp || src->xres <= 0 || src->yres <= 0) return 0;
    if (!dst || !dst->csp || dst->xres <= 0 || dst->yres <= 0) return 0;
    if (control && control->img == src->img) control = nullptr;
    if (control && (!control->csp || !control->img)) return 0;
    const bool narrower = src->xres < dst->xres, shorter = src->yres < dst->yres;
    if (narrower != shorter) {
        PERROR(ERparameter, "Ambiguous image dimensions");
        return 0;
    }
    const ImgStruct* ctrl = control ? control : src;
    const int cw = narrower ? dst->xres : src->xres, ch = narrower ? dst->yres : src->yres;
    if (ctrl->xres != cw || ctrl->yres != ch) {
        PERROR(ERparameter, "Mismatched image dimensions");
        return 0;
    }

    // The working descriptor: the source's when it is float, else a linear float copy of the
    // descriptor with fewer components (dst's on a tie).
    ImgColorSpace W;
    ScopedImage S;
    const ImgStruct* work = src;
    if (src->csp->dtype == IDTfloat) {
        W = PcopyColorSpace(*src->csp);
    } else {
        const ImgColorSpace* base =
            PnComponents(src->csp) < PnComponents(dst->csp) ? src->csp : dst->csp;
        W = PcopyColorSpace(*base);
        W.dtype = IDTfloat;
        W.gamma = 1.f;
        W.logorig = 0.f;
        S.im.csp = &W;
        if (!PconvertImage(&S.im, src, 1.f)) return 0;
        work = &S.im;
        if (!control && PmatchColorSpace(src->csp, &W, PCMformat | PCMgamma)) ctrl = work;
    }
    // The control in W's type and format, keeping its own transfer curve so that sigmaI stays
    // in its units. A new format takes W's primaries.
    ImgColorSpace K;
    ScopedImage Kimg;
    if (ctrl->csp->dtype != W.dtype || ctrl->csp->format != W.format) {
        K = PcopyColorSpace(*ctrl->csp);
        K.dtype = W.dtype;
        if (K.format != W.format) {
            K.format = W.format;
            std::memcpy(K.prims, W.prims, sizeof K.prims);
        }
        Kimg.im.csp = &K;
        if (!PconvertImage(&Kimg.im, ctrl, 1.f)) return 0;
        ctrl = &Kimg.im;
    }

    ImgStruct view{};
    ScopedImage result;
    ImgStruct* out;
    if (PpixelSize(dst->csp) == PpixelSize(&W)) {
        if (PimagesOverlap(dst, src)) {
            PERROR(ERparameter, "Cannot filter image onto itself");
            return 0;
        }
        if (control && PimagesOverlap(dst, control)) {
            PERROR(ERparameter, "Cannot use destination as control");
            return 0;
        }
        if (!PnewImage(dst, 0)) return 0;
        view = *dst;
        view.csp = &W;
        view.mbase = nullptr;
        out = &view;
    } else {
        result.im.xres = dst->xres;
        result.im.yres = dst->yres;
        result.im.csp = &W;
        if (!PnewImage(&result.im, 0)) return 0;
        out = &result.im;
    }
    if (!bilateralFilter(out, work, sigmaS, sigmaI, ctrl)) return 0;
    guard.ok = PconvertImage(dst, out, 1.f) != 0;
    return guard.ok ? 1 : 0;
}
