// Convolution with a kernel image and sampling through weighted tap lists, both in linear float.
#include "pconvolve.h"

#include "picolor.h"
#include "prowpool.h"
#include "scoped.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// A private float linear version of cs (primaries kept).
ImgColorSpace workingSpace(const ImgColorSpace& cs) {
    ImgColorSpace w = PcopyColorSpace(cs);
    w.dtype = IDTfloat;
    w.gamma = 1.f;
    w.logorig = 0.f;
    return w;
}

// Make out hold src in descriptor w: a second reference when src already is in w, else a
// converted copy.
int workingCopy(ImgStruct* out, const ImgStruct* src, const ImgColorSpace* w) {
    if (PmatchColorSpace(src->csp, w, PCMall)) return PlinkSubimage(out, src, nullptr);
    *out = ImgStruct{};
    out->csp = w;
    return PconvertImage(out, src, 1.f);
}

inline int clampIndex(int i, int n) {
    return i < 0 ? 0 : i >= n ? n - 1 : i;
}

// One kernel pixel with its weights and its shift from the centre.
struct KernelTap {
    int du, dv;
    const float* w;
};

// s[x][k] += w[k] * r[clamp(x + du)][k] for the columns x0 <= x < x1 of one row, one tap: the
// edge columns, where the source column may be clamped.
void addClamped(float* s, const float* r, int xres, int x0, int x1, int du, const float* w,
                int nc) {
    for (int x = x0; x < x1; x++) {
        const int sx = x + du < 0 ? 0 : x + du >= xres ? xres - 1 : x + du;
        const float* rp = r + (int64_t)sx * nc;
        float* sp = s + (int64_t)x * nc;
        for (int k = 0; k < nc; k++)
            sp[k] += w[k] * rp[k];
    }
}

using v4sf = float __attribute__((vector_size(16)));
inline v4sf load4(const float* p) {
    v4sf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, v4sf v) {
    std::memcpy(p, &v, sizeof v);
}

// The inner columns, where no tap is clamped, as n floats: every tap is added to a block of NV
// vectors held in registers, one tap after the other, so each sample gets the same additions in
// the same order as one pass per tap would give, with one load and store of S per block.
// src[t] points at the first inner float's source for tap t; wpat holds each tap's weights
// repeated over a block (4 x NV floats, a multiple of the component count).
template <int NV>
void addInner(float* __restrict s, const float* const* src, const float* wpat, int ntaps,
              int64_t n) {
    constexpr int B = 4 * NV;
    int64_t i = 0;
    for (; i + B <= n; i += B) {
        v4sf acc[NV];
        for (int k = 0; k < NV; k++)
            acc[k] = load4(s + i + 4 * k);
        for (int t = 0; t < ntaps; t++) {
            const float* rp = src[t] + i;
            const float* wp = wpat + (size_t)t * B;
            for (int k = 0; k < NV; k++)
                acc[k] += load4(wp + 4 * k) * load4(rp + 4 * k);
        }
        for (int k = 0; k < NV; k++)
            store4(s + i + 4 * k, acc[k]);
    }
    for (; i < n; i++)
        for (int t = 0; t < ntaps; t++)
            s[i] += wpat[(size_t)t * B + (i % B)] * src[t][i];
}

// Rows per piece of a loop over rows of w pixels with k taps each: enough work that small images
// stay on the calling thread.
int64_t rowGrain(int64_t w, int64_t k) {
    return std::max<int64_t>(2, (int64_t(1) << 18) /
                                    std::max<int64_t>(w * std::max<int64_t>(k, 1), 1));
}

// Row y of S, one clamped pass per tap: S[y][x] += w * R[clamp(y + dv)][clamp(x + du)]. Each
// sample gets the same additions in the same order as the blocked passes give.
void correlateRow(ImgStruct* S, const ImgStruct* R, const KernelTap* taps, int ntaps, int nc,
                  int y) {
    float* s = reinterpret_cast<float*>(PpixelAddr(S, 0, y));
    for (int t = 0; t < ntaps; t++) {
        const int sy = clampIndex(y + taps[t].dv, R->yres);
        const float* r = reinterpret_cast<const float*>(PpixelAddr(R, 0, sy));
        addClamped(s, r, S->xres, 0, S->xres, taps[t].du, taps[t].w, nc);
    }
}

// S[y][x] += w * R[clamp(y + dv)][clamp(x + du)] for every tap in kernel order, row by row of S.
template <int NC, int NV>
void correlate(ImgStruct* S, const ImgStruct* R, const KernelTap* taps, int ntaps) {
    constexpr int B = 4 * NV;
    static_assert(B % NC == 0, "weight pattern must hold whole pixels");
    const int xres = S->xres;
    // Columns [xlo, xhi) read inside the source for every tap.
    int xlo = 0, xhi = xres;
    for (int t = 0; t < ntaps; t++) {
        xlo = std::max(xlo, -taps[t].du);
        xhi = std::min(xhi, xres - taps[t].du);
    }
    std::vector<float> wpat((size_t)ntaps * B);
    for (int t = 0; t < ntaps; t++)
        for (int j = 0; j < B; j++)
            wpat[(size_t)t * B + j] = taps[t].w[j % NC];
    // Rows of S are independent: pieces of them go to the thread pool, each with its own tap
    // pointers.
    const int64_t grain = rowGrain(S->xres, ntaps);
    PparallelFor(S->yres, grain, [&](int64_t b, int64_t e) {
        constexpr int LOCAL = 64;
        const float* local[LOCAL];
        std::unique_ptr<const float*[]> heap;
        const float** src = local;
        if (ntaps > LOCAL) {
            heap.reset(new (std::nothrow) const float*[ntaps]);
            if (!heap) {
                for (int64_t y = b; y < e; y++) // no room for the pointers: tap by tap
                    correlateRow(S, R, taps, ntaps, NC, (int)y);
                return;
            }
            src = heap.get();
        }
        for (int64_t yy = b; yy < e; yy++) {
            const int y = (int)yy;
            float* s = reinterpret_cast<float*>(PpixelAddr(S, 0, y));
            for (int t = 0; t < ntaps; t++) {
                const int sy = clampIndex(y + taps[t].dv, R->yres);
                const float* r = reinterpret_cast<const float*>(PpixelAddr(R, 0, sy));
                addClamped(s, r, xres, 0, xlo, taps[t].du, taps[t].w, NC);
                addClamped(s, r, xres, xhi, xres, taps[t].du, taps[t].w, NC);
                src[t] = r + (int64_t)(xlo + taps[t].du) * NC;
            }
            addInner<NV>(s + (int64_t)xlo * NC, src, wpat.data(), ntaps, (int64_t)(xhi - xlo) * NC);
        }
    });
}

// Any other component count: one clamped pass per tap and row.
void correlateAny(ImgStruct* S, const ImgStruct* R, const KernelTap* taps, int ntaps, int nc) {
    PparallelFor(S->yres, rowGrain(S->xres, ntaps), [&](int64_t b, int64_t e) {
        for (int64_t y = b; y < e; y++)
            correlateRow(S, R, taps, ntaps, nc, (int)y);
    });
}

} // namespace

namespace {

// PconvolveImage after its checks; dst has src's size. The temporaries release themselves.
int convolveInto(ImgStruct* dst, const ImgStruct* src, const ImgStruct* kernel) {
    const int kx = kernel->xres, ky = kernel->yres;
    const ImgColorSpace W = workingSpace(*dst->csp);
    const int nc = PnComponents(&W);
    if (nc <= 0) return 0;
    ScopedImage R;
    if (!workingCopy(&R.im, src, &W)) return 0;

    ScopedImage Sown;
    ImgStruct* S;
    if (PmatchColorSpace(dst->csp, &W, PCMall)) {
        if (PimagesOverlap(dst, &R.im)) {
            PERROR(ERparameter, "Cannot convolve image onto itself");
            return 0;
        }
        S = dst;
    } else {
        Sown.im.xres = src->xres;
        Sown.im.yres = src->yres;
        Sown.im.csp = &W;
        S = &Sown.im;
    }
    ScopedImage K;
    if (!workingCopy(&K.im, kernel, &W)) return 0;
    if (!PclearImage(S, nullptr)) return 0;

    // Kernel pixels in row order; those whose weights are all zero cost nothing.
    const int hx = (kx - 1) / 2, hy = (ky - 1) / 2;
    std::vector<KernelTap> taps((size_t)kx * ky);
    int ntaps = 0;
    for (int v = 0; v < ky; v++)
        for (int u = 0; u < kx; u++) {
            const float* w = reinterpret_cast<const float*>(PpixelAddr(&K.im, u, v));
            bool any = false;
            for (int k = 0; k < nc; k++)
                any = any || w[k] != 0.f;
            if (any) taps[ntaps++] = KernelTap{u - hx, v - hy, w};
        }

    switch (nc) {
    case 1:
        correlate<1, 4>(S, &R.im, taps.data(), ntaps);
        break;
    case 3:
        correlate<3, 6>(S, &R.im, taps.data(), ntaps);
        break;
    case 4:
        correlate<4, 4>(S, &R.im, taps.data(), ntaps);
        break;
    default:
        correlateAny(S, &R.im, taps.data(), ntaps, nc);
        break;
    }

    PfreeImage(&R.im);
    PfreeImage(&K.im);
    return S == dst || PconvertImage(dst, S, 1.f);
}

} // namespace

int PconvolveImage(ImgStruct* dst, const ImgStruct* src, const ImgStruct* kernel) {
    if (!dst || !dst->csp || !src || !src->csp || !src->img || !kernel || !kernel->csp ||
        !kernel->img)
        return 0;
    const int kx = kernel->xres, ky = kernel->yres;
    if ((kx < 3 && ky < 3) || kx <= 0 || ky <= 0 || kx >= src->xres || ky >= src->yres) return 0;
    if (dst->img) {
        if (dst->xres != src->xres || dst->yres != src->yres) {
            PERROR(ERparameter, "Mismatched image dimensions");
            return 0;
        }
    } else {
        dst->xres = src->xres;
        dst->yres = src->yres;
    }
    // Past the checks, a failure leaves dst without pixels.
    if (convolveInto(dst, src, kernel)) return 1;
    PfreeImage(dst);
    return 0;
}

namespace {

// Truncate a sampling coordinate; values far outside any image (or NaN) are pinned well outside
// so that adding a tap offset can neither overflow nor land inside.
inline int64_t truncPos(double v) {
    constexpr double far = 4.0e9;
    if (!(v > -far)) return (int64_t)-far;
    if (v > far) return (int64_t)far;
    return (int64_t)v;
}

// D[y][x] accumulates the weighted taps around each position.
void sampleTaps(ImgStruct* D, const ImgStruct* R, const SampleTap* const* taps, int nx, int ny,
                double ox, double oy, const double* xAxis, const double* yAxis, const float* border,
                int nc) {
    const uint8_t* rbase = R->img;
    const int64_t rrow = R->rowsize;
    // Rows of D are independent; a piece of them at a time on the thread pool.
    PparallelFor(D->yres, rowGrain(D->xres, 4), [&](int64_t b, int64_t e) {
        for (int y = (int)b; y < (int)e; y++) {
            const SampleTap* const* rowTaps = taps + (int64_t)(y % ny) * nx;
            float* d = reinterpret_cast<float*>(PpixelAddr(D, 0, y));
            const double yc = y + 0.5;
            for (int x = 0; x < D->xres; x++, d += nc) {
                const SampleTap* t = rowTaps[x % nx];
                if (!t) continue;
                const double xc = x + 0.5;
                const int64_t px = truncPos(xc * xAxis[0] + ox + yc * yAxis[0]);
                const int64_t py = truncPos(xc * xAxis[1] + oy + yc * yAxis[1]);
                for (; t->weight != 0.f; t++) {
                    const int64_t sx = px + t->dx, sy = py + t->dy;
                    const float* v;
                    if (sx >= 0 && sy >= 0 && sx < R->xres && sy < R->yres)
                        v = reinterpret_cast<const float*>(rbase + sy * rrow) + sx * nc;
                    else if (border)
                        v = border;
                    else
                        continue;
                    for (int k = 0; k < nc; k++)
                        d[k] += t->weight * v[k];
                }
            }
        }
    });
}

} // namespace

int PsampleImage(ImgStruct* dst, const ImgStruct* src, const SampleTap* const* taps, int nx, int ny,
                 double ox, double oy, const double* xAxis, const double* yAxis, int mode,
                 const ImgColor& border) {
    if (!src || !src->img || !src->csp || !taps || nx <= 0 || ny <= 0 || !dst || !dst->csp ||
        dst->xres < nx || dst->yres < ny)
        return 0;
    const bool allComps = mode == PHCgray || mode == PHCall;
    if (!allComps && src->csp->format != IPFrgb && dst->csp->format != IPFrgb) {
        PERROR(ERparameter, "PsampleImage() expects RGB image");
        return 0;
    }
    const double defX[2] = {(double)src->xres / dst->xres, 0.0};
    const double defY[2] = {0.0, (double)src->yres / dst->yres};
    if (!xAxis) xAxis = defX;
    if (!yAxis) yAxis = defY;

    ImgColorSpace W = workingSpace(*src->csp);
    if (mode == PHCgray) W.format = IPFgray;
    const int nc = PnComponents(&W);
    if (nc <= 0 || nc > 4) return 0;
    ImgColor bw;
    if (border.csp) bw = PconvertColor(border, &W);

    ScopedImage R;
    if (!workingCopy(&R.im, src, &W)) {
        PfreeImage(dst);
        return 0;
    }

    ScopedImage Down;
    ImgStruct* D;
    const bool dstIsW = PmatchColorSpace(dst->csp, &W, PCMall);
    if (dst->img && allComps && dstIsW && !PimagesOverlap(dst, &R.im)) {
        D = dst;
    } else {
        Down.im.xres = dst->xres;
        Down.im.yres = dst->yres;
        Down.im.csp = &W;
        D = &Down.im;
    }
    if (!PclearImage(D, nullptr)) {
        PfreeImage(dst);
        return 0;
    }
    if (!dst->img && dstIsW) PlinkSubimage(dst, D, nullptr);

    sampleTaps(D, &R.im, taps, nx, ny, ox, oy, xAxis, yAxis, bw.csp ? bw.v.f : nullptr, nc);
    PfreeImage(&R.im);

    if (allComps) return D == dst ? 1 : PconvertImage(dst, D, 1.f);

    // One component: bring D to dst's encoding in its own format, then copy that component.
    ImgColorSpace cs = PcopyColorSpace(*dst->csp);
    cs.format = D->csp->format;
    if (!PconvertImageCS(D, &cs, 1.f)) {
        PfreeImage(dst);
        return 0;
    }
    // A destination without pixels gets zeros in the components not sampled.
    if (!dst->img && !PclearImage(dst, nullptr)) return 0;
    const int dc = D->csp->format == IPFgray ? 0 : mode;
    const int oc = dst->csp->format == IPFgray ? 0 : mode;
    return PcopyComponent(dst, oc, D, dc);
}
