// Dequantization of 8-bit input. Flatness is decided per block of c x c pixels: a block whose
// values stay within 2t steps grows a ring of neighbouring blocks at a time while they stay
// within t steps of it, and its pixels become means of a window as wide as the rings it passed.
// The window radius is interpolated from the block grid, and each mean costs four reads of a
// summed-area table.
#include "pidequant.h"

#include "picolor.h"
#include "piresamp.h"
#include "prowpool.h"
#include "scoped.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t MAX_PIXELS = int64_t(1) << 24; // summed-area sums stay below 2^32
constexpr float FALLBACK_BLUR = 4.9f;            // deviation of the fallback's blur, in pixels
constexpr float FALLBACK_LIMIT = 3.f / 1024;     // three quarters of an 8-bit step

// Rows per piece of a loop over rows of w items costing about k each: enough work that small
// images stay on the calling thread.
int64_t rowGrain(int64_t w, int64_t k) {
    return std::max<int64_t>(1, (int64_t(1) << 18) / std::max<int64_t>(w * k, 1));
}

// The checks both entry points share; false when dst cannot take the result.
bool usableTarget(const ImgStruct* dst, const ImgStruct* src) {
    if (src->csp->dtype != IDTubyte) {
        PERROR(ERparameter, "Input image not 8-bits/channel");
        return false;
    }
    if (!dst || dst == src || !dst->csp) return false;
    if (dst->csp->dtype != IDTfloat) {
        PERROR(ERparameter, "Output image not floating point");
        return false;
    }
    if (dst->img && (dst->xres != src->xres || dst->yres != src->yres)) {
        PERROR(ERparameter, "Mismatched image dimensions");
        return false;
    }
    return true;
}

// Put the working result into dst: into its own pixels when it has them, otherwise by taking
// over the working pixels and converting them in place to dst's descriptor.
bool finish(ImgStruct* dst, ScopedImage& work, float scale) {
    if (dst->img) return PconvertImage(dst, &work.im, scale);
    const ImgColorSpace* target = dst->csp;
    *dst = work.im;
    work.im = ImgStruct{};
    if (PconvertImageCS(dst, target, scale)) return true;
    PfreeImage(dst);
    dst->csp = target;
    return false;
}

// Smallest and largest sample of one component in every block.
struct Extrema {
    int bw, bh;
    MallocPtr<uint8_t> lo, hi;
    int at(int bx, int by) const { return by * bw + bx; }
};

bool findExtrema(Extrema& e, const ImgStruct* src, int k, int c) {
    const int W = src->xres, H = src->yres, nc = PnComponents(src->csp);
    const int64_t n = (int64_t)e.bw * e.bh;
    e.lo = PallocArray<uint8_t>(n);
    e.hi = PallocArray<uint8_t>(n);
    if (!e.lo || !e.hi) {
        PERROR(ERmemory, "Cannot allocate extrema tables");
        return false;
    }
    std::memset(e.lo.get(), 255, (size_t)n);
    std::memset(e.hi.get(), 0, (size_t)n);
    // A piece of block rows at a time on the thread pool: the image rows of block row by are
    // those with y * bh / H = by.
    PparallelFor(e.bh, rowGrain(W, c), [&](int64_t b0, int64_t b1) {
        int y = (int)((b0 * H + e.bh - 1) / e.bh); // the first row of block row b0
        for (; y < H; y++) {
            const int by = (int)((int64_t)y * e.bh / H);
            if (by >= b1) break;
            const uint8_t* row = PpixelAddr(src, 0, y) + k;
            for (int bx = 0; bx < e.bw; bx++) {
                const int x1 = std::min(W, (bx + 1) * c);
                uint8_t lo = e.lo[e.at(bx, by)], hi = e.hi[e.at(bx, by)];
                for (int x = bx * c; x < x1; x++) {
                    const uint8_t v = row[(size_t)x * nc];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                e.lo[e.at(bx, by)] = lo;
                e.hi[e.at(bx, by)] = hi;
            }
        }
    });
    return true;
}

// Whether every block of the square ring at distance m around (bx, by) lies inside the grid and
// within [lo, hi]: the top and bottom rows first, then the left and right columns.
bool ringFits(const Extrema& e, int bx, int by, int m, int lo, int hi) {
    if (by - m < 0 || by + m >= e.bh || bx - m < 0 || bx + m >= e.bw) return false;
    auto fits = [&](int x, int y) { return e.lo[e.at(x, y)] >= lo && e.hi[e.at(x, y)] <= hi; };
    for (int x = bx - m; x <= bx + m; x++)
        if (!fits(x, by - m) || !fits(x, by + m)) return false;
    for (int y = by - m + 1; y <= by + m - 1; y++)
        if (!fits(bx - m, y) || !fits(bx + m, y)) return false;
    return true;
}

// Window radius per block (0: leave alone) as a 16-bit gray image; false after a report.
// flat tells whether any block was flat at all.
bool blockRadii(ScopedImage& rad, bool& flat, const Extrema& e, int t, int c) {
    flat = false;
    for (int64_t i = 0; i < (int64_t)e.bw * e.bh && !flat; i++) flat = e.hi[i] - e.lo[i] <= 2 * t;
    if (!flat) return true;
    rad.im.xres = e.bw;
    rad.im.yres = e.bh;
    rad.im.csp = &ICSgray16;
    if (!PclearImage(&rad.im, nullptr)) return false;
    PparallelFor(e.bh, rowGrain(e.bw, 16), [&](int64_t b0, int64_t b1) {
        for (int by = (int)b0; by < (int)b1; by++) {
            uint16_t* row = reinterpret_cast<uint16_t*>(PpixelAddr(&rad.im, 0, by));
            for (int bx = 0; bx < e.bw; bx++) {
                const int lo0 = e.lo[e.at(bx, by)], hi0 = e.hi[e.at(bx, by)];
                if (hi0 - lo0 > 2 * t) continue;
                int m = 1;
                while (ringFits(e, bx, by, m, hi0 - t, lo0 + t))
                    m++;
                if (m - 1 >= 1) row[bx] = (uint16_t)std::min<int64_t>((int64_t)c * (m - 1), 65535);
            }
        }
    });
    return true;
}

// Summed-area table of component k: sat[y * W + x] = sum over x' <= x, y' <= y.
MallocPtr<uint32_t> summedArea(const ImgStruct* src, int k) {
    const int W = src->xres, H = src->yres, nc = PnComponents(src->csp);
    MallocPtr<uint32_t> sat = PallocArray<uint32_t>(PcheckedSize(H, W, 1));
    if (!sat) {
        PERROR(ERmemory, "Cannot allocate summed area table");
        return sat;
    }
    for (int y = 0; y < H; y++) {
        const uint8_t* row = PpixelAddr(src, 0, y) + k;
        uint32_t* s = sat.get() + (size_t)y * W;
        const uint32_t* above = y > 0 ? s - W : nullptr;
        uint32_t run = 0;
        for (int x = 0; x < W; x++) {
            run += row[(size_t)x * nc];
            s[x] = above ? above[x] + run : run;
        }
    }
    return sat;
}

// One component: window means wherever the enlarged radius exceeds one pixel.
bool channelPass(ImgStruct* dst, const ImgStruct* src, int k, int t, int c) {
    Passert(dst->xres == src->xres && dst->yres == src->yres);
    Passert(src->csp->dtype == IDTubyte);
    Passert(dst->csp->dtype == IDTfloat);
    const int W = src->xres, H = src->yres, nc = PnComponents(dst->csp);
    Extrema e{(W + c - 1) / c, (H + c - 1) / c, nullptr, nullptr};
    if (!findExtrema(e, src, k, c)) return false;
    ScopedImage small;
    bool flat;
    if (!blockRadii(small, flat, e, t, c)) return false;
    if (!flat) return true;
    e.lo.reset();
    e.hi.reset();
    ScopedImage radius(W, H, &ICSgray16);
    if (!PresampleImage(&radius.im, &small.im, RBlinear)) return false;
    PfreeImage(&small.im);
    const MallocPtr<uint32_t> sat = summedArea(src, k);
    if (!sat) return false;
    auto S = [&](int x, int y) { return sat[(size_t)y * W + x]; };
    // Every row reads the tables and writes its own samples: pieces of rows on the thread pool.
    PparallelFor(H, rowGrain(W, 1), [&](int64_t y0, int64_t y1) {
        for (int y = (int)y0; y < (int)y1; y++) {
            const uint16_t* rrow = reinterpret_cast<const uint16_t*>(PpixelAddr(&radius.im, 0, y));
            float* out = reinterpret_cast<float*>(PpixelAddr(dst, 0, y)) + k;
            for (int x = 0; x < W; x++) {
                int r = rrow[x];
                if (r <= 1) continue;
                while (r > 0 && (x < r || y < r || x > W - r || y > H - r))
                    r--;
                if (r == 0) continue;
                const uint32_t sum = S(x + r - 1, y + r - 1) - S(x + r - 1, y - r) -
                                     S(x - r, y + r - 1) + S(x - r, y - r);
                // (2r - 1)^2 * 256 overflows 32 bits from r = 1449 on.
                const int64_t side = 2 * (int64_t)r - 1;
                out[(size_t)x * nc] =
                    (float)((double)sum / ((double)(side * side) * 256.0) + 1.0 / 512);
            }
        }
    });
    return true;
}

// src's encoding with float samples: 8-bit code c becomes (c + 0.5) / 256 in it.
ImgColorSpace workingCS(const ImgStruct* src) {
    ImgColorSpace cs = PcopyColorSpace(*src->csp);
    cs.dtype = IDTfloat;
    return cs;
}

} // namespace

int PdequantizeImage2(ImgStruct* dst, const ImgStruct* src, float scale, int tolerance, int block) {
    if (!src || !src->img || !src->csp) return 0;
    if ((int64_t)src->xres * src->yres >= MAX_PIXELS) {
        PERROR(ERwarning, "Image too large for PdequantizeImage2");
        return PdequantizeImage(dst, src, scale);
    }
    if (!usableTarget(dst, src)) return 0;
    const int W = src->xres, H = src->yres;
    if (block <= 1 || block >= W / 2 || block >= H / 2) block = H < 128 ? H / 64 + 2 : H / 64;
    const int t = std::max(tolerance, 1);

    const ImgColorSpace work = workingCS(src);
    ScopedImage fl(W, H, &work);
    if (!PconvertImage(&fl.im, src, 1.f)) return 0;
    for (int k = PnComponents(src->csp) - 1; k >= 0; k--)
        if (!channelPass(&fl.im, src, k, t, block)) {
            PfreeImage(dst);
            return 0;
        }
    return finish(dst, fl, scale) ? 1 : 0;
}

int PdequantizeImage(ImgStruct* dst, const ImgStruct* src, float scale) {
    if (!src || !src->img || !src->csp) return 0;
    if (!usableTarget(dst, src)) return 0;
    const ImgColorSpace work = workingCS(src);
    ScopedImage fl(src->xres, src->yres, &work);
    if (!PblurImage(&fl.im, src, FALLBACK_BLUR)) return 0;
    // Keep the blur only where it stays within a fraction of a step of the original.
    struct Compare {
        ImgStruct* blurred;
        int nc;
    } cmp{&fl.im, PnComponents(&work)};
    auto restore = [](const void* row, int xres, int y, void* user) {
        const Compare* c = static_cast<const Compare*>(user);
        const float* orig = static_cast<const float*>(row);
        float* b = reinterpret_cast<float*>(PpixelAddr(c->blurred, 0, y));
        for (size_t i = 0; i < (size_t)xres * c->nc; i++)
            if (std::fabs(b[i] - orig[i]) > FALLBACK_LIMIT) b[i] = orig[i];
        return 0;
    };
    if (PconvertImageCB(src, &work, 1.f, restore, &cmp) < 0) {
        PfreeImage(dst);
        return 0;
    }
    return finish(dst, fl, scale) ? 1 : 0;
}
