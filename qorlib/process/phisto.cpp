// Histograms and percentiles: one pass to find the value range, one to count, for 8-bit, 16-bit
// and float samples; float luminance is binned on a logarithmic scale.
#include "phisto.h"

#include "picolor.h"
#include "prowpool.h"
#include "scoped.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// Where the samples of the counted channels lie in each row.
struct Channels {
    int count;      // counted channels
    int offset;     // component of the first counted channel
    int step;       // distance between two samples of one channel
    int64_t perRow; // samples of one channel in a row
};

template <class T> inline const T* rowOf(const ImgStruct* im, int y) {
    return reinterpret_cast<const T*>(PpixelAddr(im, 0, y));
}

// Float samples that are NaN or infinite take no part.
template <class T> inline bool usable(T v) {
    if constexpr (std::is_same_v<T, float>)
        return std::isfinite(v);
    else
        return true;
}

// The rows are visited from the last to the first. Large images go in pieces of consecutive
// rows over the pool, each with its own range or bins, joined in the order of that visit: the
// smallest and largest samples and the integer counts are then those of one visit.
struct Pieces {
    int count = 1;
    int64_t rows = 0; // rows per piece; piece j covers rows [yres - (j+1) rows, yres - j rows)
    Pieces(const ImgStruct* im, const Channels& ch, int64_t perPieceBytes) {
        const int64_t samples = (int64_t)im->yres * ch.perRow * ch.count;
        constexpr int64_t MIN_SAMPLES = 1 << 18;
        const int64_t wanted = std::min<int64_t>(samples / MIN_SAMPLES, 4 * PthreadCount());
        // Private bins of every piece together stay within 16 MiB.
        const int64_t byMemory = perPieceBytes > 0 ? (16 << 20) / perPieceBytes : wanted;
        const int64_t n = std::min({wanted, byMemory, (int64_t)im->yres});
        if (n >= 2) {
            rows = (im->yres + n - 1) / n;
            count = (int)((im->yres + rows - 1) / rows);
        } else {
            rows = im->yres;
        }
    }
    int top(int j, const ImgStruct* im) const {
        return (int)std::max<int64_t>(0, im->yres - (j + 1) * rows);
    }
    int bottom(int j, const ImgStruct* im) const { return (int)(im->yres - j * rows); }
};

// Widen each channel's pair over rows bottom-1 down to top, keeping the first of equal values.
template <class T>
void rangeOfRows(T* range, const ImgStruct* im, const Channels& ch, int top, int bottom) {
    for (int y = bottom - 1; y >= top; y--) {
        const T* row = rowOf<T>(im, y);
        for (int c = 0; c < ch.count; c++) {
            const T* p = row + ch.offset + c;
            T lo = range[2 * c], hi = range[2 * c + 1];
            for (int64_t i = 0; i < ch.perRow; i++) {
                const T v = p[i * ch.step];
                if (!usable(v)) continue;
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
            range[2 * c] = lo;
            range[2 * c + 1] = hi;
        }
    }
}

// Widen each channel's pair from its empty start to the smallest and largest sample.
template <class T> void findRange(T* range, const ImgStruct* im, const Channels& ch) {
    for (int c = 0; c < ch.count; c++) {
        if constexpr (std::is_same_v<T, float>) {
            range[2 * c] = 1e10f;
            range[2 * c + 1] = -1e10f;
        } else {
            range[2 * c] = std::is_same_v<T, uint8_t> ? 255 : 65535;
            range[2 * c + 1] = 0;
        }
    }
    const Pieces pc(im, ch, 0);
    if (pc.count < 2) {
        rangeOfRows(range, im, ch, 0, im->yres);
        return;
    }
    std::vector<T> part((size_t)pc.count * 2 * ch.count);
    for (int j = 0; j < pc.count; j++)
        std::copy(range, range + 2 * ch.count, part.begin() + (ptrdiff_t)j * 2 * ch.count);
    PparallelFor(pc.count, 1, [&](int64_t b, int64_t e) {
        for (int j = (int)b; j < (int)e; j++)
            rangeOfRows(part.data() + (size_t)j * 2 * ch.count, im, ch, pc.top(j, im),
                        pc.bottom(j, im));
    });
    for (int j = 0; j < pc.count; j++)
        for (int c = 0; c < ch.count; c++) {
            const T lo = part[(size_t)(j * 2 * ch.count + 2 * c)];
            const T hi = part[(size_t)(j * 2 * ch.count + 2 * c + 1)];
            if (lo < range[2 * c]) range[2 * c] = lo;
            if (hi > range[2 * c + 1]) range[2 * c + 1] = hi;
        }
}

// Add every sample of rows [top, bottom) within its channel's range to its bin; returns the
// number added.
template <class T>
int64_t countRows(const T* range, int32_t* bins, int nbins, const ImgStruct* im, const Channels& ch,
                  int top, int bottom) {
    int64_t total = 0;
    for (int y = bottom - 1; y >= top; y--) {
        const T* row = rowOf<T>(im, y);
        for (int c = 0; c < ch.count; c++) {
            const T* p = row + ch.offset + c;
            const T lo = range[2 * c], hi = range[2 * c + 1];
            int32_t* b = bins + (int64_t)c * nbins;
            if constexpr (std::is_same_v<T, float>) {
                const double span = 1e-6 + (double)hi - (double)lo;
                for (int64_t i = 0; i < ch.perRow; i++) {
                    const float v = p[i * ch.step];
                    if (!(v >= lo && v <= hi) || !std::isfinite(v)) continue;
                    // In double, and clamped: rounding may carry the maximum onto nbins.
                    const double k = (double)nbins * ((double)v - (double)lo) / span;
                    b[k < nbins ? (int64_t)k : nbins - 1]++;
                    total++;
                }
            } else {
                // In 64 bits: 65536 bins times a 16-bit difference does not fit in 32.
                const int64_t span = (int64_t)hi - lo + 1;
                for (int64_t i = 0; i < ch.perRow; i++) {
                    const T v = p[i * ch.step];
                    if (v < lo || v > hi) continue;
                    b[(int64_t)nbins * (v - lo) / span]++;
                    total++;
                }
            }
        }
    }
    return total;
}

// Add every sample within its channel's range to its bin; returns the number added.
template <class T>
int64_t countSamples(const T* range, int32_t* bins, int nbins, const ImgStruct* im,
                     const Channels& ch) {
    const size_t nb = (size_t)ch.count * (size_t)nbins;
    const Pieces pc(im, ch, (int64_t)(nb * sizeof(int32_t)));
    if (pc.count < 2) return countRows(range, bins, nbins, im, ch, 0, im->yres);
    std::vector<int32_t> part((size_t)pc.count * nb, 0);
    std::vector<int64_t> totals((size_t)pc.count, 0);
    PparallelFor(pc.count, 1, [&](int64_t b, int64_t e) {
        for (int j = (int)b; j < (int)e; j++)
            totals[(size_t)j] = countRows(range, part.data() + (size_t)j * nb, nbins, im, ch,
                                          pc.top(j, im), pc.bottom(j, im));
    });
    int64_t total = 0;
    for (int j = 0; j < pc.count; j++) {
        const int32_t* pb = part.data() + (size_t)j * nb;
        for (size_t k = 0; k < nb; k++)
            bins[k] += pb[k];
        total += totals[(size_t)j];
    }
    return total;
}

// Find the range if asked, clear the bins and count. -1: only the range was wanted.
template <class T>
int64_t histogramOf(T* range, int32_t* bins, int nbins, const ImgStruct* im, const Channels& ch,
                    bool find) {
    if (find) {
        findRange(range, im, ch);
        if (nbins <= 0) return -1;
        std::memset(bins, 0, (size_t)ch.count * (size_t)nbins * sizeof(int32_t));
    }
    return countSamples(range, bins, nbins, im, ch);
}

// Convert a (min, max) pair of gray values between two float encodings.
bool convertPair(float out[2], const float in[2], const ImgColorSpace* to,
                 const ImgColorSpace* from) {
    const ImgColorConv* conv = PgetColorConv(to, from);
    return conv && PconvertPixels(out, in, 2, conv);
}

} // namespace

int PcomputeHistogram(void* ranges, int32_t* bins, int nbins, const ImgStruct* img, int mode) {
    if (!ranges || !img || !img->csp || !img->img || img->xres <= 0 || img->yres <= 0) return 0;
    if (nbins > 0 && !bins) return 0;
    const ImgDataType dtype = img->csp->dtype;
    if (dtype != IDTubyte && dtype != IDTushort && dtype != IDTfloat) {
        PERROR(ERparameter, "Unsupported image data type for histogram");
        return 0;
    }
    if (mode < PHCred || mode > PHCrgb3) mode = PHCred;
    Channels ch{mode == PHCrgb3 ? 3 : 1, mode <= PHCblue ? mode : 0, 0, img->xres};
    bool find;
    switch (dtype) {
    case IDTubyte:
        find = static_cast<uint8_t*>(ranges)[0] >= static_cast<uint8_t*>(ranges)[1];
        break;
    case IDTushort:
        find = static_cast<uint16_t*>(ranges)[0] >= static_cast<uint16_t*>(ranges)[1];
        break;
    default:
        find = !(static_cast<float*>(ranges)[0] < static_cast<float*>(ranges)[1]);
        break;
    }
    if (!find && nbins <= 0) return 0;
    const int nc = PnComponents(img->csp);
    if (nc <= 0) return 0;
    if (nc < ch.count) {
        PERROR(ERparameter, "Bad color space for PHCrgb3");
        return 0;
    }
    ch.step = nc;
    if (mode == PHCall && nc >= 2) {
        ch.step = 1;
        ch.perRow = (int64_t)img->xres * nc;
    } else if (ch.offset >= nc) {
        ch.offset = nc - 1;
    }

    // Luminance: count Y where the image holds it, else convert into a temporary gray image.
    const ImgStruct* im = img;
    ScopedImage gray;
    ImgColorSpace grayCS;
    bool logBins = false;
    if (mode == PHCgray) {
        const ImgColorSpace* cs = img->csp;
        const bool log = PisLogEncoded(cs);
        const ImgColorSpace* to = nullptr;
        if (dtype != IDTfloat) {
            if (cs->format != IPFgray) to = &grayCS;
        } else if (cs->format == IPFxyz && (nbins <= 1 || log)) {
            ch.offset = 1;
        } else if (cs->format == IPFgray && (nbins <= 1 || log)) {
            // counted as it is
        } else if (nbins > 1 && !log) {
            to = &ICSlogGray; // 10 log10(Y)
            logBins = true;
        } else {
            to = &grayCS;
        }
        if (to == &grayCS) {
            grayCS = PcopyColorSpace(*cs);
            grayCS.format = IPFgray;
        }
        if (to) {
            gray.im.xres = img->xres;
            gray.im.yres = img->yres;
            gray.im.csp = to;
            if (!PconvertImage(&gray.im, img, 1.f)) return 0;
            im = &gray.im;
            ch.offset = 0;
            ch.step = 1;
        }
    }

    int64_t counted;
    switch (dtype) {
    case IDTubyte:
        counted = histogramOf(static_cast<uint8_t*>(ranges), bins, nbins, im, ch, find);
        break;
    case IDTushort:
        counted = histogramOf(static_cast<uint16_t*>(ranges), bins, nbins, im, ch, find);
        break;
    default:
        if (logBins) {
            // The range is linear for the caller and logarithmic for the bins.
            float* lin = static_cast<float*>(ranges);
            float logRange[2] = {0.f, 0.f};
            if (!find && !convertPair(logRange, lin, &ICSlogGray, &ICSgrayFloat)) return 0;
            counted = histogramOf(logRange, bins, nbins, im, ch, find);
            if (find && !convertPair(lin, logRange, &ICSgrayFloat, &ICSlogGray)) return 0;
        } else {
            counted = histogramOf(static_cast<float*>(ranges), bins, nbins, im, ch, find);
        }
        break;
    }
    if (counted < 0) return 1;
    return counted > INT_MAX ? INT_MAX : (int)counted;
}

int PgetPercentiles(void* results, const float* percentiles, int n, const ImgStruct* img,
                    int mode) {
    if (n <= 0 || !results || !percentiles || !img || !img->csp) return 0;
    for (int i = 0; i < n; i++) {
        if (!(percentiles[i] >= 0.f && percentiles[i] <= 100.f)) {
            PERROR(ERparameter, PformatMsg("Illegal percentile: %f", percentiles[i]));
            return 0;
        }
    }
    constexpr int maxBins = 1024;
    int32_t bins[3 * maxBins];
    const int nch = mode == PHCrgb3 ? 3 : 1;
    const ImgDataType dtype = img->csp->dtype;
    uint8_t range8[6] = {0, 255, 0, 255, 0, 255};
    uint16_t range16[6] = {};
    float rangeF[6] = {};
    int nbins = maxBins;
    int counted;
    switch (dtype) {
    case IDTubyte:
        nbins = 256;
        std::memset(bins, 0, sizeof bins);
        counted = PcomputeHistogram(range8, bins, nbins, img, mode);
        break;
    case IDTushort:
        counted = PcomputeHistogram(range16, bins, nbins, img, mode);
        break;
    case IDTfloat:
        counted = PcomputeHistogram(rangeF, bins, nbins, img, mode);
        break;
    default:
        PERROR(ERparameter, "Unsupported image data type");
        return 0;
    }
    if (counted <= 0) return 0;
    // Geometric interpolation matches the logarithmic bins of linear float luminance.
    const bool geometric = dtype == IDTfloat && mode == PHCgray && img->csp->logorig == 0.f;

    for (int c = 0; c < nch; c++) {
        const int32_t* b = bins + c * nbins;
        // Each channel's own total: PHCrgb3 counts three samples per pixel in all.
        int64_t total = 0;
        for (int k = 0; k < nbins; k++)
            total += b[k];
        if (total <= 0) return 0;
        for (int i = 0; i < n; i++) {
            uint64_t r = (uint64_t)((double)percentiles[i] * 0.01 * (double)total + 0.5);
            int k = 0;
            // The walk ends at the last bin whatever remains.
            while (k < nbins - 1 && (uint64_t)b[k] < r) {
                r -= (uint64_t)b[k];
                k++;
            }
            double f;
            if (r == 0)
                f = (double)k / nbins;
            else if (b[k] > 0)
                f = (k + std::min(1.0, (double)r / b[k])) / nbins;
            else
                f = (double)(k + 1) / nbins;
            const int at = c * n + i;
            switch (dtype) {
            case IDTubyte:
                static_cast<uint8_t*>(results)[at] = (uint8_t)(255.999 * f);
                break;
            case IDTushort: {
                const double lo = range16[2 * c], hi = range16[2 * c + 1];
                static_cast<uint16_t*>(results)[at] = (uint16_t)(lo * (1 - f) + hi * f);
                break;
            }
            default: {
                const double lo = rangeF[2 * c], hi = rangeF[2 * c + 1];
                static_cast<float*>(results)[at] =
                    (float)(geometric ? lo * std::pow(hi / lo, f) : (1 - f) * lo + f * hi);
                break;
            }
            }
        }
    }
    return 1;
}
