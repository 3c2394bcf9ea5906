// Dilation and erosion over a disc: a sliding window of rows per gray pass, reusing the winner of
// the previous column or row so that normally only the edge of the disc entering is examined.
#include "pdilate.h"

#include "picolor.h"
#include "scoped.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Positions are 32-bit, so images wider or taller than 32767 pixels do not wrap.
struct ScanPos {
    int32_t x, y;
};

// One row of the disc: half-width d at row offset i.
struct DiscEntry {
    int32_t d, i;
};

using PixelCompare = int (*)(const void* a, const void* b);

inline int compareValue(uint8_t a, uint8_t b) {
    return (int)a - (int)b;
}
inline int compareValue(uint16_t a, uint16_t b) {
    return (int)a - (int)b;
}
// Float values equal within a relative tolerance, so noise-level differences count as ties.
inline float floatTolerance(float a) {
    const float aa = std::fabs(a);
    return aa > 1e-10f ? 1e-5f * aa : 1e-15f;
}
inline int compareValue(float a, float b) {
    const float t = floatTolerance(a);
    const float d = a - b;
    return d > t ? 1 : d < -t ? -1 : 0;
}

template <typename T> int comparePixels(const void* a, const void* b) {
    return compareValue(*static_cast<const T*>(a), *static_cast<const T*>(b));
}

} // namespace

// State of one gray dilation pass; it owns its tables and buffers.
struct ScanBar {
    float radius = 0;               // > 0 dilate, < 0 erode
    int32_t R = 0;                  // window half-height
    int32_t pixelSize = 0;          // bytes per destination pixel
    int32_t lastRow = -1;           // last row produced, -1 at creation
    PixelCompare compare = nullptr; // by destination data type
    ImgStruct source{};             // the source record (the caller keeps its pixels alive)
    MallocPtr<ImgColorConv> conv;   // source to destination encoding; null when identical
    MallocPtr<ScanPos> winners;     // per column, the position of the current extreme value
    MallocPtr<DiscEntry> disc;      // offsets 0, 1, -1, 2, -2, ...
    int32_t discCount = 0;
    MallocPtr<uint8_t*> rows;       // 2R + 1 slots; slot k holds row (current - R + k)
    MallocPtr<uint8_t> rowBuffers;  // with a conversion, the rows the slots point into
    MallocPtr<uint8_t> winnerValues; // per column, the value at the winner's position
};

void freeScanBar(ScanBar* bar) { delete bar; }

namespace {

// Bring source row sy into window slot k.
int loadRow(ScanBar* bar, int k, int sy) {
    const ImgStruct* src = &bar->source;
    uint8_t* srow = PpixelAddr(src, 0, sy);
    if (!bar->conv) {
        bar->rows[k] = srow;
        return 1;
    }
    return PconvertPixels(bar->rows[k], srow, src->xres, bar->conv.get());
}

using ScanBarPtr = OwnedPtr<ScanBar, freeScanBar>;

} // namespace

ScanBar* newScanBar(const ImgColorSpace* dstCS, const ImgStruct* src, float radius) {
    if (!dstCS || !src || !src->csp || !src->img || src->xres <= 0 || src->yres <= 0)
        return nullptr;
    // In double, so that a NaN or huge radius fails the size test instead of overflowing.
    const double Rd = std::trunc(std::fabs((double)radius) + 0.9999);
    if (!(Rd < src->xres && Rd < src->yres)) {
        PERROR(ERparameter, "Radius too large for image");
        return nullptr;
    }
    const int R = (int)Rd;
    if (dstCS->format != IPFgray) {
        PERROR(ERparameter, "Destination image must be grayscale");
        return nullptr;
    }
    const int nslots = 2 * R + 1;
    ScanBarPtr bar(new (std::nothrow) ScanBar);
    if (bar) bar->rows = PallocArray<uint8_t*>(nslots);
    if (!bar || !bar->rows) {
        PERROR(ERmemory, "Cannot allocate scan bar");
        return nullptr;
    }
    switch (dstCS->dtype) {
    case IDTubyte:
        bar->compare = comparePixels<uint8_t>;
        break;
    case IDTushort:
        bar->compare = comparePixels<uint16_t>;
        break;
    case IDTfloat:
        bar->compare = comparePixels<float>;
        break;
    default:
        PERROR(ERparameter, "Unsupported destination pixel type");
        return nullptr;
    }
    bar->radius = radius;
    bar->R = R;
    bar->pixelSize = PpixelSize(dstCS);
    bar->lastRow = -1;
    bar->source = *src;

    if (!PmatchColorSpace(dstCS, src->csp, PCMall)) {
        bar->conv.reset(PcreateColorConv(dstCS, src->csp, 1.f, 1));
        if (!bar->conv) return nullptr;
    }

    const int xres = src->xres;
    const int64_t discRoom = (int64_t)(R * 3.142 + 1.5);
    bar->winners = PallocArray<ScanPos>(xres);
    bar->disc = PallocArray<DiscEntry>(discRoom);
    bar->winnerValues = PallocArray<uint8_t>(PcheckedSize(1, xres, bar->pixelSize));
    if (!bar->winners || !bar->disc || !bar->winnerValues) {
        PERROR(ERmemory, "Out of memory in newScanBar()");
        return nullptr;
    }
    const float r2 = radius * radius;
    int n = 0;
    for (int a = 0; a <= R && (float)a * a <= r2 && n < discRoom; a++) {
        // Double precision sqrt keeps d consistent with the distance test i^2 + d^2 <= r^2.
        const int d = (int)std::sqrt((double)r2 - (double)a * a);
        bar->disc[n++] = DiscEntry{d, a};
        if (a > 0 && n < discRoom) bar->disc[n++] = DiscEntry{d, -a};
    }
    bar->discCount = n;

    const int64_t rowBytes = PcheckedSize(1, xres, bar->pixelSize);
    if (bar->conv) {
        bar->rowBuffers = PallocArray<uint8_t>(PcheckedSize(nslots, rowBytes, 1));
        if (!bar->rowBuffers) {
            PERROR(ERmemory, "Out of memory in newScanBar()");
            return nullptr;
        }
    }
    for (int k = nslots - 1; k >= 0; k--) {
        bar->rows[k] = bar->conv ? bar->rowBuffers.get() + k * rowBytes : nullptr;
        if (k > R && !loadRow(bar.get(), k, k - R - 1)) return nullptr;
    }
    return bar.release();
}

namespace {

// A candidate on the edge of the disc: its column offset, and the window row it lies in.
template <typename T> struct EdgeTap {
    int32_t dx, y;
    const T* row;
};

// The replacement rule s * compare(w, p) <= 0: ties go to the later candidate.
template <bool Dilate, typename T> inline bool replaces(T w, T p) {
    const int c = compareValue(w, p);
    return Dilate ? c <= 0 : c >= 0;
}

// The current winner of one pixel: its position and value.
template <typename T, bool Dilate> struct Winner {
    int32_t x, y;
    T v;
    bool beatenBy(T p) const { return replaces<Dilate>(v, p); }
    void set(int32_t cx, int32_t cy, T cv) {
        x = cx;
        y = cy;
        v = cv;
    }
};

// Float winners keep the tolerance of their value, which only changes with the winner.
template <bool Dilate> struct Winner<float, Dilate> {
    int32_t x, y;
    float v, t;
    Winner() = default;
    Winner(int32_t cx, int32_t cy, float cv) { set(cx, cy, cv); }
    bool beatenBy(float p) const {
        const float d = v - p;
        return Dilate ? !(d > t) : !(d < -t);
    }
    void set(int32_t cx, int32_t cy, float cv) {
        x = cx;
        y = cy;
        v = cv;
        t = floatTolerance(cv);
    }
};

// Test the edge candidates of pixel g in order; Checked skips columns outside the image. Edge
// candidates seldom win, so a predicted branch lets the tests of one scan overlap instead of
// forming one chain through the winner.
template <typename T, bool Dilate, bool Checked>
inline void scanEdge(const EdgeTap<T>* taps, int n, int g, int xres, Winner<T, Dilate>& w) {
    for (int k = 0; k < n; k++) {
        const int x = g + taps[k].dx;
        if (Checked && (unsigned)x >= (unsigned)xres) continue;
        const T p = taps[k].row[x];
        if (__builtin_expect(w.beatenBy(p), 0)) w.set(x, taps[k].y, p);
    }
}

// Full search of one disc row: columns g + h*j for j = j0..j1, those outside the image skipped.
template <typename T, bool Dilate>
inline void scanSpan(const T* row, int ry, int g, int h, int j0, int j1, int xres,
                     Winner<T, Dilate>& w) {
    for (int j = j0; j <= j1; j++) {
        const int x = g + h * j;
        if ((unsigned)x >= (unsigned)xres) continue;
        if (w.beatenBy(row[x])) w.set(x, ry, row[x]);
    }
}

// The scan of one output row for sample type T; Dilate selects the replacement direction.
template <typename T, bool Dilate> void scanRow(T* out, ScanBar* bar, int y) {
    const int xres = bar->source.xres, yres = bar->source.yres, R = bar->R;
    const float r2 = bar->radius * bar->radius;
    // Integer squared distances within the disc are those up to floor(r^2).
    const int64_t r2max = (int64_t)std::floor((double)r2);
    T* const* rows = reinterpret_cast<T* const*>(bar->rows.get());
    ScanPos* const win = bar->winners.get();
    const int h = (y & 1) ? -1 : 1;

    auto inDisc = [&](ScanPos p, int g) {
        const int64_t dx = p.x - g, dy = p.y - y;
        return dx * dx + dy * dy <= r2max;
    };

    // This row's edge candidates in disc-table order, limited to rows inside the image.
    // lead: column g + d*h, row y + i (all offsets, and those with i >= 0 apart);
    // lower: column g + i, row y + d.
    std::vector<EdgeTap<T>> lead, leadLow, lower;
    lead.reserve(bar->discCount);
    leadLow.reserve(bar->discCount);
    lower.reserve(bar->discCount);
    for (int n = 0; n < bar->discCount; n++) {
        const DiscEntry e = bar->disc[n];
        if (y + e.i >= 0 && y + e.i < yres) {
            const EdgeTap<T> t{e.d * h, y + e.i, rows[R + e.i]};
            lead.push_back(t);
            if (e.i >= 0) leadLow.push_back(t);
        }
        if (y + e.d < yres) lower.push_back(EdgeTap<T>{e.i, y + e.d, rows[R + e.d]});
    }
    // Half-widths by row offset for the full search; -1 outside the disc.
    std::vector<int32_t> halfWidth(2 * R + 1, -1);
    for (int n = 0; n < bar->discCount; n++)
        halfWidth[R + bar->disc[n].i] = bar->disc[n].d;

    // Candidates of columns g with R <= g < xres - R never leave the image sideways.
    auto edge = [&](const std::vector<EdgeTap<T>>& taps, int g, Winner<T, Dilate>& w) {
        if (g >= R && g < xres - R)
            scanEdge<T, Dilate, false>(taps.data(), (int)taps.size(), g, xres, w);
        else
            scanEdge<T, Dilate, true>(taps.data(), (int)taps.size(), g, xres, w);
    };

    // W1, the winner of the column visited just before, stays in registers; the values of the
    // previous row's winners are cached beside their positions.
    T* const winVal = reinterpret_cast<T*>(bar->winnerValues.get());
    Winner<T, Dilate> w1;
    w1.set(0, 0, T());
    int g = h > 0 ? 0 : xres - 1;
    for (int n = 0; n < xres; n++, g += h) {
        const ScanPos p2 = win[g];
        const bool have1 = n > 0 && inDisc(ScanPos{w1.x, w1.y}, g);
        const bool have2 = y >= 1 && inDisc(p2, g);
        Winner<T, Dilate> w;
        int mode = (have1 ? 1 : 0) | (have2 ? 2 : 0);
        if (mode == 3) {
            const T v2 = winVal[g];
            const int m = compareValue(w1.v, v2);
            if (m != 0) {
                mode = ((m > 0) == (bar->radius > 0)) ? 1 : 2;
            } else {
                if (p2.y < w1.y)
                    w = w1;
                else
                    w.set(p2.x, p2.y, v2);
                edge(leadLow, g, w);
            }
        }
        if (mode == 0) {
            // Rows top to bottom, columns in the direction of travel, the centre itself skipped.
            w.set(g, y, rows[R][g]);
            for (int i = -R; i <= R; i++) {
                const int e = halfWidth[R + i];
                if (e < 0 || y + i < 0 || y + i >= yres) continue;
                if (i == 0) {
                    scanSpan<T, Dilate>(rows[R], y, g, h, -e, -1, xres, w);
                    scanSpan<T, Dilate>(rows[R], y, g, h, 1, e, xres, w);
                } else {
                    scanSpan<T, Dilate>(rows[R + i], y + i, g, h, -e, e, xres, w);
                }
            }
        } else if (mode == 1) {
            w = w1;
            edge(lead, g, w);
        } else if (mode == 2) {
            w.set(p2.x, p2.y, winVal[g]);
            edge(lower, g, w);
        }
        win[g] = ScanPos{w.x, w.y};
        winVal[g] = w.v;
        out[g] = w.v;
        w1 = w;
    }
}

template <typename T> void scanRowFor(void* out, ScanBar* bar, int y) {
    if (bar->radius >= 0)
        scanRow<T, true>(static_cast<T*>(out), bar, y);
    else
        scanRow<T, false>(static_cast<T*>(out), bar, y);
}

} // namespace

int dilateScan(void* outRow, ScanBar* bar, int y) {
    if (!outRow || !bar) return 0;
    if (y != bar->lastRow + 1 || y >= bar->source.yres) {
        PERROR(ERparameter, "Bad y-position in call to dilateScan()");
        return 0;
    }
    bar->lastRow = y;
    const int R = bar->R;
    // Slide the window down one row, recycling the slot that leaves at the top.
    uint8_t* top = bar->rows[0];
    std::memmove(bar->rows.get(), bar->rows.get() + 1, (size_t)(2 * R) * sizeof(uint8_t*));
    bar->rows[2 * R] = top;
    if (y + R < bar->source.yres && !loadRow(bar, 2 * R, y + R)) return 0;

    if (bar->compare == comparePixels<uint8_t>)
        scanRowFor<uint8_t>(outRow, bar, y);
    else if (bar->compare == comparePixels<uint16_t>)
        scanRowFor<uint16_t>(outRow, bar, y);
    else
        scanRowFor<float>(outRow, bar, y);
    return 1;
}

int PdilateImage(ImgStruct* dst, const ImgStruct* src, float radius) {
    if (!dst || !src || !src->csp || !src->img) return 0;
    if (!dst->csp) {
        PfreeImage(dst);
        dst->csp = src->csp;
    }
    if (dst->img) {
        if (dst->xres != src->xres || dst->yres != src->yres) {
            PERROR(ERparameter, "Mismatched image dimensions");
            return 0;
        }
    } else {
        dst->xres = src->xres;
        dst->yres = src->yres;
    }
    if (radius * radius < 1.f) return PconvertImage(dst, src, 1.f);

    if (dst->csp->format == IPFgray && !PimagesOverlap(dst, src)) {
        const ScanBarPtr bar(newScanBar(dst->csp, src, radius));
        if (!bar || (!dst->img && !PnewImage(dst, 0))) {
            PfreeImage(dst);
            return 0;
        }
        for (int y = 0; y < dst->yres; y++)
            if (!dilateScan(PpixelAddr(dst, 0, y), bar.get(), y)) {
                PfreeImage(dst);
                return 0;
            }
        return 1;
    }

    ScopedImage P(src->xres, src->yres, src->csp);
    if (src->csp->format != IPFgray) {
        ImgColorSpace G = PcopyColorSpace(*src->csp);
        G.format = IPFgray;
        // The two gray temporaries serve every component in turn.
        ScopedImage one(0, 0, &G), dilated(0, 0, &G);
        for (int c = PnComponents(src->csp) - 1; c >= 0; c--) {
            if (!PcopyComponent(&one.im, 0, src, c) ||
                !PdilateImage(&dilated.im, &one.im, radius) ||
                !PcopyComponent(&P.im, c, &dilated.im, 0))
                return 0;
        }
    } else if (!PdilateImage(&P.im, src, radius)) {
        return 0;
    }
    if (dst->img || !PmatchColorSpace(dst->csp, P.im.csp, PCMall))
        return PconvertImage(dst, &P.im, 1.f);
    return PlinkSubimage(dst, &P.im, nullptr);
}
