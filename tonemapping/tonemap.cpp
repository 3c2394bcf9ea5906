// Histogram-adjustment tone mapping: the state, the histogram, the brightness-to-display
// tables, pixel mapping, the package registry and the float encoders.
#include "tonemap.h"
#include "tmprivate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Turns luminance into 16-bit brightness codes and fits their spread to a display. The encoders
// fill brightness and chroma arrays, tmAddHisto counts the brightness, tmComputeMapping or
// tmFixedMapping builds lumMap over the histogram's range, and tmMapPixels joins map, brightness
// and chroma into display bytes. The TmState handed from call to call carries color space,
// histogram and map, so the histogram must exist before a mapping is computed, and the map before
// pixels are converted. Failures pass through tmReportError, which also records them in the state
// when there is one.
const char* const errorTexts[] = {
    "no error",
    "out of memory",
    "illegal argument value",
    "invalid tone mapping",
    "cannot compute tone mapping",
    "file cannot be opened or is the wrong type",
    "code consistency error 1",
    "code consistency error 2",
};

// Y row of the RGB-to-XYZ matrix of the standard primaries.
constexpr float stdLumCoef[3] = {0.2651058f, 0.6701058f, 0.0647884f};

// Histogram defaults while empty: histMin > histMax.
constexpr int16_t EMPTY_MIN = 10, EMPTY_MAX = -10;

// The registry and the creation of package data are guarded, so that encoders may run on
// several threads at once.
std::mutex packageLock;
// Slot i holds the package whose id is i. Ids are not given back, because they also index the
// pkgData array of the states.
TmPackage* packages[TM_MAX_PACKAGES];
int numPackages = 0;

int failCountdown = 0; // tmFailAllocationAfter

// Room for n elements of T (at least one) from malloc, zeroed when asked, or null. The arrays of
// a state come from here, since tmDestroy frees them with free.
template <class T> T* allocArray(size_t n, bool zero = false) {
    // With a countdown of 1 this request is refused, with 2 the next one. The counter then rests
    // at 0, so later requests succeed again.
    if (failCountdown > 0 && --failCountdown == 0) return nullptr;
    // malloc(0) may return null, which callers would take for exhausted memory.
    if (n == 0) n = 1;
    // The byte count n * sizeof(T) would wrap around and yield a block that is too small.
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(zero ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T)));
}

// An array from allocArray that is freed when it goes out of scope, unless a state takes it.
template <class T> class TmArray {
  public:
    // A length of 0 allocates nothing and leaves the pointer null, so callers must test the length
    // before reading null as a failure.
    explicit TmArray(size_t n, bool zero = false) : p_(n ? allocArray<T>(n, zero) : nullptr) {}
    ~TmArray() { std::free(p_); }
    TmArray(const TmArray&) = delete;
    TmArray& operator=(const TmArray&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    T* get() const { return p_; }
    T& operator[](size_t i) const { return p_[i]; }
    // Hands ownership to the caller; the destructor then frees null, which does nothing.
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    T* p_;
};

// Both a < b + 1e-5 and b < a + 1e-5.
bool nearlyEqual(double a, double b) {
    return a < b + 1e-5 && b < a + 1e-5;
}

// Number of bins the state holds (0 without bins).
int histLength(const TmState* s) {
    // The test must come first: while empty, histMin is 10 and histMax is -10, which describe no
    // real bins.
    if (!s->hist) return 0;
    return tmHistBin(s->histMax) - tmHistBin(s->histMin) + 1;
}

// out = m . in, in double as colorTransform does, for the per-pixel loops.
inline void transform(float out[3], const float m[3][3], const float in[3]) {
    const double c0 = in[0], c1 = in[1], c2 = in[2];
    for (int i = 0; i < 3; ++i)
        out[i] = float(m[i][0] * c0 + m[i][1] * c1 + m[i][2] * c2);
}

// The shared float-to-brightness table, built once on first use.
int16_t floatBright[65536];
std::once_flag floatBrightOnce;

void buildFloatBrightOnce() {
    for (uint32_t i = 0; i < 65536; ++i) {
        // Setting bit 14 below the 16 index bits picks the middle of the cell, which halves the
        // worst error. Index 0x7F00, for example, covers floats from 1.0 up and is represented by
        // 1 + 1/512, whose brightness 0.4995 rounds to 0.
        const uint32_t bits = (2 * i + 1) << 14; // the middle of the range these 16 bits cover
        float f;
        std::memcpy(&f, &bits, sizeof f);
        floatBright[i] = tmLumToBright(f);
    }
}

void buildFloatBright() {
    std::call_once(floatBrightOnce, buildFloatBrightOnce);
}

// Brightness of a float luminance through the table (the table must be ready).
inline int16_t floatToBright(float y) {
    // Rejects NaN, infinity, zero and negative values. A set sign bit would also push the index
    // below past the 65536 entries.
    if (!(y > 1e-17) || !std::isfinite(y)) return TM_BRT_NONE;
    uint32_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    // With the sign bit clear, the shift leaves the 8 exponent bits and the top 8 mantissa bits,
    // so a cell spans at most about one brightness unit.
    return floatBright[bits >> 15];
}

uint8_t mesopic[TM_MESOPIC_HIGH - TM_MESOPIC_LOW];
std::once_flag mesopicOnce;

// The float encoder's gamma table and the gamma it was built for. Callers on several threads at
// once share one state, hence one gamma: only the first of them rebuilds.
uint8_t floatGamma[1024];
std::atomic<double> floatGammaValue{-1};
std::mutex floatGammaLock;

void prepareFloatGamma(double gamma) {
    // A gamma within 0.02 of the cached one reuses the table; the initial -1 is far from any gamma
    // a state is created with. The acquire load pairs with the release store below, so a thread
    // that sees the new value also sees the finished bytes.
    if (std::fabs(gamma - floatGammaValue.load(std::memory_order_acquire)) <= 0.02) return;
    std::lock_guard<std::mutex> lock(floatGammaLock);
    // Another thread may have rebuilt the table while this one waited for the lock.
    if (std::fabs(gamma - floatGammaValue.load(std::memory_order_relaxed)) <= 0.02) return;
    tmBuildGammaTable(floatGamma, 1024, gamma);
    floatGammaValue.store(gamma, std::memory_order_release);
}

} // namespace

// --- shared internals -------------------------------------------------------------------------

namespace {

// The caller must hold packageLock. The mutex is not recursive, which is why tmPreparePackage
// calls this function and not tmRegisterPackage. A package that already has an id keeps it.
int registerLocked(TmPackage* pkg) {
    if (pkg->id >= 0) return pkg->id;
    if (numPackages >= TM_MAX_PACKAGES) return -1;
    pkg->id = numPackages;
    packages[numPackages++] = pkg;
    return pkg->id;
}

} // namespace

int tmRegisterPackage(TmPackage* pkg) {
    std::lock_guard<std::mutex> lock(packageLock);
    return registerLocked(pkg);
}

// Takes packageLock, so it must not be called from a package's init, which tmPreparePackage runs
// with that lock held.
TmPackage* tmPackageOf(int id) {
    std::lock_guard<std::mutex> lock(packageLock);
    return id >= 0 && id < numPackages ? packages[id] : nullptr;
}

int tmPreparePackage(TmState* s, TmPackage* pkg, const char* func) {
    int code = TM_OK;
    {
        // The lock covers both registration and init, so two threads encoding with one state
        // cannot both create its data. It is released before the error is reported.
        std::lock_guard<std::mutex> lock(packageLock);
        if (pkg->id < 0 && registerLocked(pkg) < 0)
            code = TM_ERR_INTERNAL1;
        else if (!s->pkgData[pkg->id] && !pkg->init(s))
            code = TM_ERR_MEMORY;
    }
    return code == TM_OK ? TM_OK : tmReportError(func, s, code);
}

const uint8_t* tmMesopicTable() {
    std::call_once(mesopicOnce, [] {
        for (int b = TM_MESOPIC_LOW; b < TM_MESOPIC_HIGH; ++b) {
            // exp(b / 256) turns the brightness back into luminance, and the weight rises linearly
            // from 0 at 0.00562 to 1 at 5.62, the ramp tmCvColors uses. For b = 0 it is 0.99438 *
            // 256 / 5.61438 = 45.3, stored as 45.
            const int v = int((std::exp(b / 256.) - 0.00562) * 256 / 5.61438);
            // The top entry computes to 256, one past the byte range: full color is 255.
            mesopic[b - TM_MESOPIC_LOW] = uint8_t(std::clamp(v, 0, 255));
        }
    });
    return mesopic;
}

const int16_t* tmFloatBrightTable() {
    buildFloatBright();
    return floatBright;
}

int tmChromaDivisor(double coef, double floor, double gamma) {
    // The divisor undoes the coefficient that the encoders multiply into chroma. A green
    // coefficient of 0.6701 at gamma 2.2 gives 256 * 0.8336, so 213. The floor keeps tiny
    // coefficients from giving tiny divisors: 0.001 gives 11.
    const double v = 256. * std::pow(std::max(coef, floor), 1. / gamma);
    // The negated test also catches NaN, which pow returns for a negative base with a fractional
    // exponent.
    if (!(v >= 1.)) return 1; // zero or negative coefficients of degenerate primaries
    if (v >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return int(v);
}

void tmBuildGammaTable(uint8_t* table, int n, double gamma) {
    const double e = 1. / gamma;
    // Sampling at i + 0.5 keeps the base below 1, so the result stays below 256 and fits a byte.
    // With n = 1024 and gamma 2.2, entry 512 is 256 * 0.5005^(1/2.2) = 186.
    for (int i = 0; i < n; ++i)
        table[i] = uint8_t(256. * std::pow((i + .5) / n, e));
}

// --- state ------------------------------------------------------------------------------------

TmState* tmCreate(int flags, TmPrimaries monPrims, double monGamma) {
    // The braces zero the whole state, so the pkgData slots start out null and packages create
    // their data on first use.
    TmState* s = new (std::nothrow) TmState{};
    if (!s) return nullptr;
    flags &= ~0x78; // accepted, no effect
    // Mono output has no color to fade, so it switches the mesopic mixing off.
    if (flags & TM_FLAG_MONO) flags &= ~TM_FLAG_MESOPIC;
    s->flags = flags;
    s->monPrims = stdPrimaries;
    std::copy(stdLumCoef, stdLumCoef + 3, s->lumCoef);
    // Mono ignores the given primaries here, since tmSetSpace makes the display space follow the
    // input. Only the pointer is kept, so the array must outlive the state.
    if (monPrims && monPrims != stdPrimaries && !(flags & TM_FLAG_MONO)) {
        s->monPrims = monPrims;
        ColorMatrix m;
        // Degenerate primaries keep the standard coefficients rather than undefined ones.
        if (rgbToXyzMatrix(m, monPrims)) std::copy(m[1], m[1] + 3, s->lumCoef);
    }
    s->monGamma = monGamma < 0.75 ? 2.2 : monGamma;
    for (int c = 0; c < 3; ++c)
        s->chromaDiv[c] = tmChromaDivisor(s->lumCoef[c], 0., s->monGamma);
    // Input starts out equal to the display space, with a diagonal matrix that holds just the
    // scale, so encoders work before any call of tmSetSpace.
    s->inPrims = s->monPrims;
    s->inScale = 179.;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            s->inToMon[i][j] = i == j ? 179.f : 0.f;
    s->inData = nullptr;
    s->histMin = s->mapMin = EMPTY_MIN;
    s->histMax = s->mapMax = EMPTY_MAX;
    s->hist = nullptr;
    s->lumMap = nullptr;
    s->errCode = TM_OK;
    s->errFunc = "NoErr";
    return s;
}

int tmSetSpace(TmState* s, TmPrimaries inPrims, double inScale, const void* inData) {
    static const char func[] = "tmSetSpace";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    // Written as a negation so that NaN is refused along with zero and negative scales.
    if (!(inScale > 1e-12)) return tmReportError(func, s, TM_ERR_ARGUMENT);
    // An unchanged space returns early, which spares the packages from rebuilding their data and
    // dropping cached colors.
    if (inPrims == s->inPrims && nearlyEqual(inScale, s->inScale) && inData == s->inData)
        return TM_OK;
    s->inPrims = inPrims;
    s->inScale = inScale;
    s->inData = inData;

    if (s->flags & TM_FLAG_MONO) {
        // Sharing one pointer makes the encoders take their same-space path, which skips the
        // matrix; luminance then comes from the input's own coefficients.
        s->monPrims = inPrims;
        // Null primaries mean XYZ input, where the second component already is the luminance.
        if (!inPrims) {
            s->lumCoef[0] = 0.f;
            s->lumCoef[1] = 1.f;
            s->lumCoef[2] = 0.f;
        } else {
            ColorMatrix m;
            if (rgbToXyzMatrix(m, inPrims)) std::copy(m[1], m[1] + 3, s->lumCoef);
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                s->inToMon[i][j] = i == j ? float(inScale) : 0.f;
    } else if (!inPrims) {
        if (s->monPrims) xyzToRgbWBMatrix(s->inToMon, s->monPrims); // failure keeps the matrix
    } else {
        // The encoders compare the two pointers, not the chromaticities. Equal values held in a
        // different array are therefore found here, and the display's pointer is stored in place
        // of the input's.
        if (inPrims != s->monPrims && s->monPrims) {
            bool same = true;
            for (int i = 0; i < 4 && same; ++i)
                same = nearlyEqual(inPrims[i][0], s->monPrims[i][0]) &&
                       nearlyEqual(inPrims[i][1], s->monPrims[i][1]);
            // Identical spaces let the encoders skip the matrix.
            if (same) s->inPrims = s->monPrims;
        }
        if (!s->monPrims || !rgbToRgbWBMatrix(s->inToMon, s->inPrims, s->monPrims))
            return tmReportError(func, s, TM_ERR_ARGUMENT);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            s->inToMon[i][j] = float(s->inToMon[i][j] * inScale);
    // Must follow any change to lumCoef. The floor of 0.001 matters for mono XYZ input, whose
    // coefficients 0, 1, 0 give divisors 11, 256, 11 at gamma 2.2 where the outer two would
    // otherwise be 1.
    for (int c = 0; c < 3; ++c)
        s->chromaDiv[c] = tmChromaDivisor(s->lumCoef[c], 0.001, s->monGamma);
    // Runs last because the newSpace callbacks derive their data from the scale, coefficients and
    // matrix set above. States that never used a package have a null slot and are skipped.
    for (int id = numPackages - 1; id >= 0; --id)
        if (s->pkgData[id] && packages[id]->newSpace) packages[id]->newSpace(s);
    return TM_OK;
}

int tmAddHisto(TmState* s, const int16_t* bright, int count, int weight) {
    static const char func[] = "tmAddHisto";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (count < 0 || (count > 0 && !bright)) return tmReportError(func, s, TM_ERR_ARGUMENT);
    if (count == 0) return TM_OK;

    int oldStart = 0, oldLen = 0;
    if (s->hist) {
        oldStart = tmHistBin(s->histMin);
        oldLen = tmHistBin(s->histMax) - oldStart + 1;
    } else {
        // Without a histogram, the last sample at or above TM_BRT_MIN seeds both ends of the
        // range. If there is none, the call succeeds and the state stays without a histogram.
        int i = count;
        while (i-- > 0 && bright[i] < TM_BRT_MIN) {
        }
        if (i < 0) return TM_OK;
        s->histMin = s->histMax = bright[i];
    }
    int16_t lo = s->histMin, hi = s->histMax;
    for (int i = count; i-- > 0;) {
        const int16_t b = bright[i];
        if (b < TM_BRT_MIN) continue;
        // The else is enough because lo <= hi from the start, so one sample cannot extend both
        // ends.
        if (b < lo)
            lo = b;
        else if (b > hi)
            hi = b;
    }
    s->histMin = lo;
    s->histMax = hi;
    const int start = tmHistBin(lo);
    const int len = tmHistBin(hi) - start + 1;
    // The range only grows, so an equal length means the same first bin and the existing array
    // still fits.
    if (len > oldLen) {
        // Zeroed, because bins outside the old range have no counts to copy.
        TmArray<int> bins(len, true);
        if (!bins) return tmReportError(func, s, TM_ERR_MEMORY);
        // Old counts move up by the number of bins added below. If the first bin goes from 100 to
        // 97, old bin 0 lands in new bin 3.
        if (s->hist) std::copy(s->hist, s->hist + oldLen, bins.get() + (oldStart - start));
        std::free(s->hist);
        s->hist = bins.release();
    }
    // A weight of 0 widens the range without counting anything.
    if (weight == 0) return TM_OK;
    int* bins = s->hist;
    for (int i = count; i-- > 0;)
        if (bright[i] >= TM_BRT_MIN) bins[tmHistBin(bright[i]) - start] += weight;
    return TM_OK;
}

double tmContrastThreshold(double La) {
    // Keeps the first power below in its domain: its base 0.405 l + 1.6 turns negative just under
    // l = -3.95, where pow would return NaN. The constant is 10^-2.86, the value that branch
    // approaches.
    if (La < 1.148e-4) return 1.38e-3;
    const double l = std::log10(La);
    double r;
    if (l < -1.44)
        r = std::pow(0.405 * l + 1.6, 2.18) - 2.86;
    else if (l < -0.0184)
        r = l - 0.395;
    else if (l < 1.9)
        r = std::pow(0.249 * l + 0.65, 2.7) - 0.72;
    else
        r = l - 1.255;
    // The branches fit the base-10 logarithm of the threshold, and the factor is ln 10. La = 100
    // gives l = 2, r = 0.745 and a threshold of about 5.56.
    return std::exp(2.302585092994046 * r);
}

int tmComputeMapping(TmState* s, double gamma, double displayRange, double displayMax) {
    static const char func[] = "tmComputeMapping";
    if (!s || !s->hist) return tmReportError(func, s, TM_ERR_STATE);
    if (gamma < 0.75) gamma = s->monGamma;
    if (displayRange < 2) displayRange = 32;
    if (displayMax < 1) displayMax = 100;
    const int start = tmHistBin(s->histMin);
    const int len = tmHistBin(s->histMax) - start + 1;
    const int base = tmHistBinBright(start);
    // The darkest display luminance. The defaults 100 and 32 give 3.125, and Ldavg, the geometric
    // mean of both ends, becomes 17.7.
    const double Ldmin = displayMax / displayRange;
    const double logRange = std::log(displayRange);
    const double Ldavg = std::sqrt(displayMax * Ldmin);
    const int brtRange = s->histMax - s->histMin;

    int64_t total = 0;
    double sumB = 0;
    for (int i = len; i-- > 0;) {
        total += s->hist[i];
        sumB += double(base + 16 * i) * s->hist[i];
    }
    // Half a percent of the samples, rounded: 1000 samples give 5. It stays fixed while total
    // shrinks in the loop, and serves both as the convergence tolerance and as the least number of
    // samples that must survive.
    const int64_t threshold = int64_t(total * 0.005 + 0.5);
    // Histograms filled with weight 0 have bins but no counts, and the averages below divide by
    // total.
    if (total == 0) return tmReportError(func, s, TM_ERR_MAPPING);
    // The mean of the brightness is a mean of logarithms, so this is the geometric mean of the
    // scene luminance.
    const double Lwavg = std::exp(sumB / double(total) / 256.);

    // The histogram is used only with about 700 samples or more and a scene range at least as wide
    // as the display's. For a range of 32 that is 256 ln 32 = 887 brightness units; a narrower
    // scene fits linearly. The test also ensures brtRange is above 0, so the division by range
    // below is defined.
    if (!(s->flags & TM_FLAG_LINEAR) && threshold >= 4 && 256. * logRange <= brtRange) {
        TmArray<int> work(len);
        TmArray<float> cum(len + 2);
        if (!work || !cum) return tmReportError(func, s, TM_ERR_MEMORY);
        std::copy(s->hist, s->hist + len, work.get());
        // The last map entry interpolates from j = len and reads j + 1, so one more element is
        // needed past the end of the curve.
        cum[len + 1] = 1.f;
        bool converged = false;
        // Each pass rebuilds the cumulative curve, then cuts bins above their ceiling. Cutting
        // lowers total and with it the next ceilings, so passes repeat until one removes no more
        // than the threshold.
        for (;;) {
            int64_t sum = 0;
            for (int i = 0; i < len; ++i) {
                cum[i] = float(double(sum) / double(total));
                sum += work[i];
            }
            cum[len] = 1.f;
            // The count at which a bin's share of the display's log range equals its own log
            // width; more would stretch contrast beyond the scene's. With 10000 samples, brtRange
            // 1600, 101 bins and a display range of 32 this is 178.6, so the ceiling is 179.
            const double ceilFactor = double(total) * brtRange / (len * 256.) / logRange;
            double ceiling = std::trunc(ceilFactor + 1);
            int64_t trimmed = 0;
            for (int i = len; i-- > 0;) {
                // Here the limit varies per bin: the linear ceiling is scaled by the ratio of
                // relative visibility thresholds at display and scene luminance. Ld comes from the
                // curve's value at the middle of the bin.
                if (s->flags & TM_FLAG_CONTRAST) {
                    const double Lw = std::exp((base + 16 * i) / 256.);
                    const double Ld =
                        Ldmin * std::exp(logRange * 0.5 * (double(cum[i]) + cum[i + 1]));
                    ceiling = std::trunc(ceilFactor * Lw * tmContrastThreshold(Ld) /
                                             (Ld * tmContrastThreshold(Lw)) +
                                         1);
                }
                // Compared in double: the ceiling of a very bright bin need not fit an int.
                if (work[i] > ceiling) {
                    trimmed += work[i] - int(ceiling);
                    work[i] = int(ceiling);
                }
            }
            // Taken off after the bin loop, so all ceilings of one pass rest on the same total.
            total -= trimmed;
            if (total <= threshold) break; // too much trimmed: map linearly
            if (trimmed <= threshold) {
                converged = true;
                break;
            }
        }
        if (converged) {
            // Allocated only after convergence, since the linear fallback allocates the map
            // itself.
            if (!tmAllocMap(s)) return tmReportError(func, s, TM_ERR_MEMORY);
            const int range = s->mapMax - s->mapMin;
            const double e = 1. / gamma;
            for (int k = range; k >= 0; --k) {
                // Spreads the map entries over the bins, so the first reads cum[0] and the last
                // reads cum[len]; entries between are interpolated by f.
                const double x = double(k) / range * len;
                const int j = int(x);
                const double f = x - j;
                // The curve divides the logarithm of the display range, so 0 gives Ldmin and 1
                // gives displayMax. The next line rescales that to 0..1, applies the display gamma
                // and stores at most 256.
                const double Ld = Ldmin * std::exp(logRange * ((1 - f) * cum[j] + f * cum[j + 1]));
                s->lumMap[k] = uint16_t(256. * std::pow((Ld - Ldmin) / (displayMax - Ldmin), e));
            }
            return TM_OK;
        }
    }
    const double factor = (s->flags & TM_FLAG_CONTRAST)
                              ? tmContrastThreshold(Ldavg) / tmContrastThreshold(Lwavg)
                              : Ldavg / Lwavg;
    // The linear path matches the average scene level to Ldavg, by visibility threshold under
    // TM_FLAG_CONTRAST and by luminance otherwise. tmFixedMapping divides by inScale again, so the
    // scale cancels.
    return tmFixedMapping(s, s->inScale * factor / displayMax, gamma);
}

int tmFixedMapping(TmState* s, double exposure, double gamma) {
    static const char func[] = "tmFixedMapping";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (!tmAllocMap(s)) return tmReportError(func, s, TM_ERR_MEMORY);
    if (exposure <= 0) exposure = 1;
    if (gamma < 0.75) gamma = s->monGamma;
    // Dividing by inScale returns luminance to input units. At scale 179 and exposure 1, luminance
    // 179 has brightness 1328 and maps to 256.
    const double d = std::log(exposure / s->inScale);
    for (int k = s->mapMax - s->mapMin; k >= 0; --k) {
        const double v = 256. * std::exp(((s->mapMin + k) / 256. + d) / gamma);
        // Entries may exceed 255, since tmMapPixels clamps only after applying chroma; the limit
        // here is the 16-bit range.
        s->lumMap[k] = v >= 65535. ? 65535 : uint16_t(v);
    }
    return TM_OK;
}

int tmAllocMap(TmState* s) {
    // Compare before mapMin and mapMax are overwritten, while they still describe the existing
    // array. An array of equal span is reused with its old contents, so callers must fill every
    // entry.
    if (s->lumMap && s->mapMax - s->mapMin != s->histMax - s->histMin) {
        std::free(s->lumMap);
        s->lumMap = nullptr;
    }
    s->mapMin = s->histMin;
    s->mapMax = s->histMax;
    // The empty range 10 .. -10 also returns 0, so a zero result does not by itself mean that
    // memory ran out.
    if (s->mapMin > s->mapMax) return 0;
    if (!s->lumMap) s->lumMap = allocArray<uint16_t>(s->mapMax - s->mapMin + 1);
    return s->lumMap != nullptr;
}

int tmMapPixels(TmState* s, uint8_t* out, const int16_t* bright, const uint8_t* chroma, int count) {
    static const char func[] = "tmMapPixels";
    if (!s || !s->lumMap) return tmReportError(func, s, TM_ERR_STATE);
    if (!out || !bright || count < 0) return tmReportError(func, s, TM_ERR_ARGUMENT);
    const int lo = s->mapMin, hi = s->mapMax;
    const uint16_t* map = s->lumMap;
    // Brightness below the map is black, and brightness above it takes the map's last entry.
    auto display = [&](int b) -> uint32_t { return b < lo ? 0 : map[std::min(b, hi) - lo]; };
    if (!chroma) {
        for (int i = 0; i < count; ++i)
            out[i] = uint8_t(std::min<uint32_t>(display(bright[i]), 255));
        return TM_OK;
    }
    uint32_t div[3];
    // The pixel count only affects speed, as both paths give the same bytes. The divisor limit is
    // needed for the reciprocal to stay exact.
    bool fast = count >= 16;
    for (int c = 0; c < 3; ++c) {
        div[c] = uint32_t(std::max(s->chromaDiv[c], 1));
        fast = fast && div[c] <= 65536;
    }
    if (fast) {
        // chroma * v < 2^24 and divisors up to 2^16: floor(n * (floor(2^40 / d) + 1) / 2^40)
        // equals n / d, a multiply instead of a division per channel.
        uint64_t mul[3];
        for (int c = 0; c < 3; ++c)
            mul[c] = (uint64_t(1) << 40) / div[c] + 1;
        for (int i = 0; i < count; ++i) {
            const uint64_t v = display(bright[i]);
            const uint64_t r = chroma[3 * i] * v, g = chroma[3 * i + 1] * v,
                           b = chroma[3 * i + 2] * v;
            out[3 * i] = uint8_t(std::min<uint64_t>((r * mul[0]) >> 40, 255));
            out[3 * i + 1] = uint8_t(std::min<uint64_t>((g * mul[1]) >> 40, 255));
            out[3 * i + 2] = uint8_t(std::min<uint64_t>((b * mul[2]) >> 40, 255));
        }
        return TM_OK;
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t v = display(bright[i]);
        // The product is at most 255 * 65535 and fits 32 bits. Dividing removes the coefficient
        // from chroma: a neutral green byte of 213 with v = 128 and divisor 213 gives 128.
        const uint32_t r = chroma[3 * i] * v, g = chroma[3 * i + 1] * v, b = chroma[3 * i + 2] * v;
        out[3 * i] = uint8_t(std::min<uint32_t>(r / div[0], 255));
        out[3 * i + 1] = uint8_t(std::min<uint32_t>(g / div[1], 255));
        out[3 * i + 2] = uint8_t(std::min<uint32_t>(b / div[2], 255));
    }
    return TM_OK;
}

TmState* tmCopy(const TmState* s) {
    static const char func[] = "tmCopy";
    if (!s) return nullptr;
    // A failure is kept in the source's error fields (bookkeeping, not part of its value), so
    // that a quiet client can still tell why.
    TmState* const from = const_cast<TmState*>(s);
    const int histLen = histLength(s);
    const int mapLen = s->lumMap && s->mapMax >= s->mapMin ? s->mapMax - s->mapMin + 1 : 0;
    // Both arrays are obtained before the new state, so any failure frees them on return and
    // leaves no half-built copy.
    TmArray<int> hist(histLen);
    TmArray<uint16_t> map(mapLen);
    if ((histLen && !hist) || (mapLen && !map)) {
        tmReportError(func, from, TM_ERR_MEMORY);
        return nullptr;
    }
    TmState* t = new (std::nothrow) TmState(*s);
    if (!t) {
        tmReportError(func, from, TM_ERR_MEMORY);
        return nullptr;
    }
    // The member-wise copy shares the package pointers, and both states would release the same
    // data. The copy creates its own on first use.
    std::fill(t->pkgData, t->pkgData + TM_MAX_PACKAGES, nullptr);
    if (histLen) std::copy(s->hist, s->hist + histLen, hist.get());
    if (mapLen) std::copy(s->lumMap, s->lumMap + mapLen, map.get());
    // Replaces the source's pointers that the member-wise copy brought along.
    t->hist = hist.release();
    t->lumMap = map.release();
    return t;
}

void tmFailAllocationAfter(int n) { failCountdown = n > 0 ? n : 0; }

void tmDestroy(TmState* s) {
    if (!s) return;
    std::free(s->hist);
    std::free(s->lumMap);
    for (int id = 0; id < TM_MAX_PACKAGES; ++id)
        if (s->pkgData[id]) {
            // Package data is freed by its own release function, since only the package knows its
            // type.
            if (TmPackage* pkg = tmPackageOf(id)) pkg->release(s->pkgData[id]);
        }
    delete s;
}

const char* tmErrorText(int code) {
    // Codes index errorTexts directly, so the order of the texts must follow the error codes.
    if (code < 0 || code >= int(sizeof errorTexts / sizeof errorTexts[0])) return "unknown error";
    return errorTexts[code];
}

int tmReportError(const char* func, TmState* s, int code) {
    if (s) {
        // Recorded before the quiet test, so a silent client can still read the error. The callers
        // in this library pass static arrays, so the name outlives the call. Without a state the
        // message is always printed.
        s->errFunc = func;
        s->errCode = code;
        if (s->flags & TM_FLAG_QUIET) return code;
    }
    std::fprintf(stderr, "%s: %s!\n", func, tmErrorText(code));
    return code;
}

// --- brightness -------------------------------------------------------------------------------

int16_t tmLumToBright(double L) {
    // One unit is a step of 1/256 in ln L, so L = 1 gives 0 and L = 100 gives 1179. Values with no
    // usable logarithm become TM_BRT_NONE.
    if (!std::isfinite(L) || L <= 1e-17) return TM_BRT_NONE;
    // Luminances beyond e^128 do not fit the brightness scale.
    return tmClampBright(tmRoundAway(256. * std::log(L)));
}

int tmCvLumFloats(int16_t* dst, const float* src, int count) {
    // Comes before the count test, so a call with count 0 still prepares the table.
    buildFloatBright();
    if (count <= 0) return 0;
    if (!dst || !src) return 2;
    for (int i = count; i-- > 0;)
        dst[i] = floatToBright(src[i]);
    return 0;
}

// --- float encoders ---------------------------------------------------------------------------

int tmCvGrays(TmState* s, int16_t* bright, const float* gray, int count) {
    static const char func[] = "tmCvGrays";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (!bright || !gray || count < 0) return tmReportError(func, s, TM_ERR_ARGUMENT);
    buildFloatBright();
    const double scale = s->inScale;
    for (int i = 0; i < count; ++i)
        bright[i] = floatToBright(float(gray[i] * scale));
    return TM_OK;
}

int tmCvColors(TmState* s, int16_t* bright, uint8_t* chroma, const float* rgbIn, int count) {
    static const char func[] = "tmCvColors";
    if (!s) return tmReportError(func, nullptr, TM_ERR_STATE);
    if (!bright || !rgbIn || count < 0) return tmReportError(func, s, TM_ERR_ARGUMENT);
    buildFloatBright();
    if (chroma) prepareFloatGamma(s->monGamma);
    const bool sameSpace = s->inPrims == s->monPrims;
    const bool mesopicOn = (s->flags & TM_FLAG_MESOPIC) != 0;
    const bool mono = (s->flags & TM_FLAG_MONO) != 0;
    const double scale = s->inScale;
    const float* coef = s->lumCoef;
    for (int i = 0; i < count; ++i) {
        const float* in = rgbIn + 3 * i;
        float rgb[3];
        // In the same space only the scale is applied; otherwise the matrix already contains it.
        if (sameSpace) {
            for (int c = 0; c < 3; ++c)
                rgb[c] = float(in[c] * scale);
        } else {
            transform(rgb, s->inToMon, in);
        }
        // Out-of-gamut negatives, NaN and infinity become 0, so one bad component cannot spoil the
        // luminance sum.
        for (float& v : rgb)
            if (!(v >= 0.f) || !std::isfinite(v)) v = 0.f;
        float Y = coef[0] * rgb[0] + coef[1] * rgb[1] + coef[2] * rgb[2];
        if (double(Y) <= 1e-17) {
            bright[i] = TM_BRT_NONE;
            // Equal components make the ratio below reduce to the coefficient itself, a gray, and
            // a nonzero Y keeps the division defined.
            rgb[0] = rgb[1] = rgb[2] = Y = 1e-17f; // neutral chroma
        } else {
            bright[i] = floatToBright(Y);
        }
        if (!chroma) continue;
        if (mesopicOn && double(Y) < 5.62) {
            // Scotopic gray of the color; rod vision takes over as the luminance falls.
            const double S = 0.062 * rgb[0] + 0.608 * rgb[1] + 0.33 * rgb[2];
            if (double(Y) < 0.00562) {
                rgb[0] = rgb[1] = rgb[2] = float(S);
            } else {
                if (mono) rgb[0] = rgb[1] = rgb[2] = Y;
                // Full color at 5.62 and none at 0.00562; Y = 2.81 gives m = 0.4995, about half
                // color and half scotopic gray. The stored brightness is not changed by this
                // mixing.
                const double m = (Y - 0.00562) / 5.61438;
                for (float& v : rgb)
                    v = float(m * v + (1 - m) * S);
            }
        } else if (mono) {
            rgb[0] = rgb[1] = rgb[2] = Y;
        }
        uint8_t* out = chroma + 3 * i;
        for (int c = 0; c < 3; ++c) {
            // The channel's share of the luminance, independent of how bright the pixel is. Mixing
            // with S can push it above 1, hence the cap, which also keeps the index at 1023 or
            // less.
            const float v = coef[c] * rgb[c] / Y;
            // Negative display coefficients (degenerate primaries) must not index below 0.
            out[c] = v >= 0.999f ? 255 : v > 0.f ? floatGamma[int(1024.f * v)] : floatGamma[0];
        }
    }
    return TM_OK;
}
