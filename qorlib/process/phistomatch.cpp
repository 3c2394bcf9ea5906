// Histogram matching. Every table follows one cumulative rule: a value goes to the reference
// position reached once the scaled counts of all image bins below it have been consumed. Float
// images are matched on the tone mapper's brightness histograms (bins of 16 units of 256 ln L)
// and, in color, on 256-bin histograms of 409 u' and 409 v'.
#include "phistomatch.h"

#include "phisto.h"
#include "picolor.h"
#include "scoped.h"
#include "tonemap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int CHROMA_BINS = 256;

// map[i] for i = 0..N-1 from the image histogram H (N bins) and the reference histogram R
// (M bins), the image counts scaled by |R| / |H|.
template <class T>
void cumulativeMap(T* map, const int32_t* H, int N, const int32_t* R, int M, int stride = 1) {
    int64_t totalH = 0, totalR = 0;
    for (int i = 0; i < N; i++) totalH += H[i];
    for (int i = 0; i < M; i++) totalR += R[i];
    const double ratio = totalH > 0 ? (double)totalR / (double)totalH : 0.0;
    uint64_t acc = 0;
    int pos = 0;
    map[0] = 0;
    for (int i = 0; i + 1 < N; i++) {
        acc += (uint64_t)(H[i] * ratio + 0.5);
        while (pos < M - 1 && (uint64_t)R[pos] <= acc) {
            acc -= (uint64_t)R[pos];
            pos++;
        }
        map[(size_t)(i + 1) * stride] = (T)(pos * stride);
    }
}

// ---------------------------------------------------------------- 8-bit and 16-bit

template <class T> int integerMapHisto(ImgStruct* img, const ImgStruct* ref) {
    constexpr int NBINS = sizeof(T) == 1 ? 256 : 65536;
    std::vector<int32_t> R(NBINS), H(NBINS);
    std::vector<T> map(NBINS);
    const int nc = PnComponents(img->csp);
    for (int c = std::min(nc, 3) - 1; c >= 0; c--) {
        T range[2] = {0, (T)(NBINS - 1)};
        std::fill(R.begin(), R.end(), 0);
        std::fill(H.begin(), H.end(), 0);
        if (PcomputeHistogram(range, R.data(), NBINS, ref, c) <= 0) return 0;
        if (PcomputeHistogram(range, H.data(), NBINS, img, c) <= 0) return 0;
        cumulativeMap(map.data(), H.data(), NBINS, R.data(), NBINS);
        for (int y = 0; y < img->yres; y++) {
            T* p = reinterpret_cast<T*>(PpixelAddr(img, 0, y)) + c;
            for (int x = 0; x < img->xres; x++, p += nc) *p = map[*p];
        }
    }
    return 1;
}

// ---------------------------------------------------------------- float

// The histograms of one image: the tone-mapping state's brightness bins and, in color, the
// chromaticity bins.
struct Side {
    TmState* tm = nullptr;
    std::vector<int16_t> bright;
    int32_t u[CHROMA_BINS] = {}, v[CHROMA_BINS] = {};
    bool color = false;
    bool failed = false; // a tone-mapping call failed
    ~Side() { tmDestroy(tm); }
};

// Chromaticity indices of an XYZ pixel (truncated 409 u' and 409 v'); false when either lies
// outside 0..255 or is undefined.
inline bool chromaIndex(const float* xyz, int& u, int& v) {
    const double D = (double)xyz[0] + 15.0 * xyz[1] + 3.0 * xyz[2];
    const double fu = 1636.0 * xyz[0] / D, fv = 3681.0 * xyz[1] / D;
    if (!(fu >= 0 && fu < CHROMA_BINS && fv >= 0 && fv < CHROMA_BINS)) return false;
    u = (int)fu;
    v = (int)fv;
    return true;
}

// Row callback: brightness of every pixel into the histogram, and the chromaticity counts.
int addRow(const void* pixels, int xres, int, void* user) {
    Side* s = static_cast<Side*>(user);
    const float* row = static_cast<const float*>(pixels);
    int16_t* b = s->bright.data();
    const int rc = s->color ? tmCvColors(s->tm, b, nullptr, row, xres) : tmCvGrays(s->tm, b, row, xres);
    if (rc != TM_OK || tmAddHisto(s->tm, b, xres, 1) != TM_OK) {
        s->failed = true;
        return -1;
    }
    if (!s->color) return 0;
    for (int x = 0; x < xres; x++) {
        int u, v;
        if (b[x] >= TM_BRT_MIN && chromaIndex(row + 3 * x, u, v)) {
            s->u[u]++;
            s->v[v]++;
        }
    }
    return 0;
}

int64_t histTotal(const TmState* s) {
    if (!s->hist || s->histMax < s->histMin) return 0;
    int64_t total = 0;
    for (int i = 0, n = tmHistBin(s->histMax) - tmHistBin(s->histMin) + 1; i < n; i++)
        total += s->hist[i];
    return total;
}

int binCount(const TmState* s) { return tmHistBin(s->histMax) - tmHistBin(s->histMin) + 1; }

// Give the image's state the brightness table: entry b - mapMin holds 16 times the reference
// bin that brightness b goes to, interpolated between every 16th entry.
bool buildLumMap(TmState* im, const TmState* ref) {
    const int nImg = binCount(im), nRef = binCount(ref);
    const int span = im->histMax - im->histMin;
    uint16_t* map = static_cast<uint16_t*>(std::malloc(((size_t)span + 16) * sizeof(uint16_t)));
    if (!map) return false;
    std::free(im->lumMap);
    im->lumMap = map;
    im->mapMin = im->histMin;
    im->mapMax = im->histMax;
    cumulativeMap(map, im->hist, nImg, ref->hist, nRef, 16);
    const int top = 16 * (nImg - 1);
    for (int k = top + 1; k <= span; k++) map[k] = map[top];
    for (int k = top; k >= 16; k -= 16)
        for (int d = 1; d < 16; d++) map[k - 16 + d] = (uint16_t)((map[k] * d + map[k - 16] * (16 - d)) / 16);
    return true;
}

// Identity maps stand in when the reference has no chromaticity to follow.
bool chromaMaps(uint8_t umap[CHROMA_BINS], uint8_t vmap[CHROMA_BINS], const Side& im, const Side& ref) {
    int64_t refTotal = 0;
    for (int i = 0; i < CHROMA_BINS; i++) refTotal += ref.u[i];
    if (refTotal == 0) {
        for (int i = 0; i < CHROMA_BINS; i++) umap[i] = vmap[i] = (uint8_t)i;
        return false;
    }
    cumulativeMap(vmap, im.v, CHROMA_BINS, ref.v, CHROMA_BINS);
    cumulativeMap(umap, im.u, CHROMA_BINS, ref.u, CHROMA_BINS);
    return true;
}

struct Apply {
    ImgStruct* img;
    TmState* tm;
    int16_t* bright;
    const uint8_t* umap;
    const uint8_t* vmap;
    int refMin; // the reference's histMin
    bool color;
};

// New luminance and chromaticity of every pixel that has a brightness.
bool applyMaps(const Apply& a) {
    const uint16_t* lum = a.tm->lumMap;
    const int span = a.tm->mapMax - a.tm->mapMin;
    for (int y = 0; y < a.img->yres; y++) {
        float* row = reinterpret_cast<float*>(PpixelAddr(a.img, 0, y));
        const int W = a.img->xres;
        const int rc = a.color ? tmCvColors(a.tm, a.bright, nullptr, row, W)
                               : tmCvGrays(a.tm, a.bright, row, W);
        if (rc != TM_OK) return false;
        for (int x = 0; x < W; x++) {
            const int b = a.bright[x];
            if (b < TM_BRT_MIN || b - a.tm->mapMin < 0 || b - a.tm->mapMin > span) continue;
            const double L = std::exp((lum[b - a.tm->mapMin] + a.refMin) / 256.0);
            if (!a.color) {
                row[x] = (float)L;
                continue;
            }
            float* p = row + 3 * x;
            int u, v;
            if (!chromaIndex(p, u, v)) continue;
            const double mu = a.umap[u];
            // v' = 0 has no inverse: the nearest index with one keeps the pixel finite.
            const double mv = std::max<int>(a.vmap[v], 1);
            p[0] = (float)(2.25 * mu / mv * L);
            p[1] = (float)L;
            p[2] = (float)(((1227 - 0.75 * mu) / mv - 5) * L);
        }
    }
    return true;
}

// Report the error a tone-mapping call recorded, the reference's first.
void reportTmError(const Side& ref, const Side& im) {
    const TmState* s = ref.tm && ref.tm->errCode != TM_OK ? ref.tm
                       : im.tm && im.tm->errCode != TM_OK ? im.tm
                                                          : nullptr;
    if (s) PERROR(ERparameter, PformatMsg("%s: %s", s->errFunc, tmErrorText(s->errCode)));
}

} // namespace

int byteMapHisto(ImgStruct* img, const ImgStruct* ref) { return integerMapHisto<uint8_t>(img, ref); }

int ushortMapHisto(ImgStruct* img, const ImgStruct* ref) {
    return integerMapHisto<uint16_t>(img, ref);
}

int floatMapHisto(ImgStruct* img, const ImgStruct* ref) {
    Side refSide, imSide;
    refSide.tm = tmCreate(TM_FLAG_MONO | TM_FLAG_QUIET, nullptr, 0);
    if (refSide.tm && tmSetSpace(refSide.tm, nullptr, 1.0, nullptr) != TM_OK) {
        reportTmError(refSide, imSide);
        return 0;
    }
    if (refSide.tm) imSide.tm = tmCopy(refSide.tm);
    if (!refSide.tm || !imSide.tm) {
        PERROR(ERmemory, "Out of memory in floatMapHisto");
        return 0;
    }
    refSide.bright.resize((size_t)ref->xres);
    imSide.bright.resize((size_t)img->xres);

    // The descriptor to return to; the in-place conversions below may overwrite the image's own.
    const ImgColorSpace entryCopy = PcopyColorSpace(*img->csp);
    const ImgColorSpace* entry = img->csp->permanent ? img->csp : &entryCopy;
    const bool color = img->csp->format != IPFgray;
    const ImgColorSpace* work = color ? &ICSxyz : &ICSgrayFloat;
    refSide.color = imSide.color = color;
    auto fail = [&] {
        reportTmError(refSide, imSide);
        return 0;
    };
    if (PconvertImageCB(ref, work, 1.f, addRow, &refSide) < 0) return fail();
    if (histTotal(refSide.tm) == 0) {
        PERROR(ERparameter, "Reference image has no pixel with luminance: no histogram to match");
        return 0;
    }
    if (!PconvertImageCS(img, work, 1.f)) return 0;
    if (PconvertImageCB(img, work, 1.f, addRow, &imSide) < 0) return fail();
    if (histTotal(imSide.tm) == 0) {
        PERROR(ERwarning, "Image has no pixel with luminance: histogram matching changes nothing");
        return PconvertImageCS(img, entry, 1.f);
    }
    uint8_t umap[CHROMA_BINS], vmap[CHROMA_BINS];
    if (color) chromaMaps(umap, vmap, imSide, refSide);
    if (!buildLumMap(imSide.tm, refSide.tm)) {
        PERROR(ERmemory, "Out of memory in floatMapHisto");
        return 0;
    }
    const Apply a{img, imSide.tm, imSide.bright.data(), umap, vmap, refSide.tm->histMin, color};
    if (!applyMaps(a)) return fail();
    return PconvertImageCS(img, entry, 1.f);
}

int PmatchHistogram(ImgStruct* img, const ImgStruct* ref) {
    if (!img || !ref || !img->img || !ref->img || !img->csp || !ref->csp) return 0;
    if (img->csp->dtype != IDTfloat &&
        (ref->csp->dtype != img->csp->dtype || PnComponents(ref->csp) != PnComponents(img->csp))) {
        PERROR(ERparameter, "Cannot match histograms with different pixel types");
        return 0;
    }
    switch (img->csp->dtype) {
    case IDTubyte: return byteMapHisto(img, ref);
    case IDTushort: return ushortMapHisto(img, ref);
    case IDTfloat: return floatMapHisto(img, ref);
    default: PERROR(ERparameter, "Unsupported histogram match type"); return 0;
    }
}
