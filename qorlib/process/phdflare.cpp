// Lens-flare removal. The image is analysed at 200 pixels on its long side: pixels at least
// 1000 times brighter than the darkest are flare sources; for rings of growing radius around
// the sources, the pixel darkest relative to the ring's summed source luminance is a sample of
// the flare floor. A point-spread function c0 + c1/r + c2/r^2 + c3/r^3 is fitted to those
// samples by least squares, the sources convolved with it predict the flare, and the
// prediction, scaled to stay below the image, is enlarged bilinearly and subtracted.
#include "phdflare.h"

#include "picolor.h"
#include "scoped.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int SMALL_SIDE = 200;       // the analysis copy fits in this square
constexpr float SOURCE_FACTOR = 1000; // sources are this much brighter than the darkest pixel
constexpr int FIRST_RING = 8;         // squared radius of the first ring
constexpr int LAST_RING = 10000;      // rings end below this squared radius (PSF clamp too)
constexpr float RING_FLOOR = 1e-7f;   // ring sums below this carry no information
constexpr double EMPTY_SAMPLE = 1e10;

// Squared distances clamped to the range the PSF is fitted in, as 1/r.
inline double invRadius(int64_t d2) {
    return 1.0 / std::sqrt((double)std::clamp<int64_t>(d2, FIRST_RING, LAST_RING));
}

struct FlareState {
    ImgStruct* src = nullptr;
    ScopedImage small;
    int w = 0, h = 0, nc = 0;
    std::vector<float> lum;     // luminance of small
    std::vector<int> sources;   // source positions x + y * w, increasing
    std::vector<uint8_t> isSrc; // one flag per small pixel
    std::vector<float> srcColor;
    int psfDegree = 0;
    double psfCoef[4] = {};
    int outcome = PHDfailed;

    float value(int x, int y, int c) const {
        return reinterpret_cast<const float*>(PpixelAddr(&small.im, x, y))[c];
    }
    double psf(int64_t d2) const {
        const double u = invRadius(d2);
        const double p = psfCoef[0] + u * (psfCoef[1] + u * (psfCoef[2] + u * psfCoef[3]));
        return p < 0 ? 0 : p;
    }
    // Nothing to remove: warn with the reason, leave the image alone.
    bool nothing(const char* why) {
        char reason[256];
        std::snprintf(reason, sizeof reason, "%s", why); // why may lie in errBuf
        PERROR(ERwarning, PformatMsg("%s; picture left unchanged", reason));
        outcome = PHDnoFlare;
        return false;
    }
};

bool resample(FlareState& fs) {
    ImgStruct* im = fs.src;
    if (im->xres < SMALL_SIDE || im->yres < SMALL_SIDE)
        return fs.nothing(PformatMsg("Picture of %dx%d too small for flare removal (200x200 at "
                                     "least)",
                                     im->xres, im->yres));
    fs.small.im.xres = fs.small.im.yres = SMALL_SIDE;
    fs.small.im.csp = im->csp;
    if (!PrenderImage(&fs.small.im, im)) return false;
    fs.w = fs.small.im.xres;
    fs.h = fs.small.im.yres;
    fs.nc = PnComponents(im->csp);
    const int format = im->csp->format;
    if (format != IPFrgb && format != IPFxyz && format != IPFgray) {
        PERROR(ERparameter, "Unsupported image format in Resample");
        return false;
    }
    fs.lum.resize((size_t)fs.w * fs.h);
    for (int y = 0; y < fs.h; y++) {
        const float* p = reinterpret_cast<const float*>(PpixelAddr(&fs.small.im, 0, y));
        float* l = fs.lum.data() + (size_t)y * fs.w;
        for (int x = 0; x < fs.w; x++, p += fs.nc)
            l[x] = format == IPFrgb   ? 0.21264f * p[0] + 0.71517f * p[1] + 0.07219f * p[2]
                   : format == IPFxyz ? p[1]
                                      : p[0];
    }
    return true;
}

bool findSources(FlareState& fs) {
    float m = 1e20f;
    for (const float l : fs.lum) m = std::min(m, l);
    fs.isSrc.assign(fs.lum.size(), 0);
    fs.srcColor.assign((size_t)fs.nc, 0.f);
    const float limit = SOURCE_FACTOR * m;
    for (int i = 0; i < (int)fs.lum.size(); i++) {
        if (!(fs.lum[i] >= limit)) continue;
        fs.isSrc[i] = 1;
        fs.sources.push_back(i);
        for (int c = 0; c < fs.nc; c++) fs.srcColor[c] += fs.value(i % fs.w, i / fs.w, c);
    }
    const int64_t n = (int64_t)fs.sources.size();
    if (n == 0) return fs.nothing("No lens flare found");
    for (float& c : fs.srcColor) c /= (float)n;
    // A picture that is nearly all "source" has no dark region to measure the flare in.
    if (n >= (int64_t)fs.w * fs.h * 95 / 100)
        return fs.nothing(m > 0 ? "No lens flare found (the bright part covers the picture)"
                                : "No lens flare found (the picture has black pixels)");
    return true;
}

// Add the luminance of every source to the pixels at squared distance [lo, hi) from it.
void ringSums(const FlareState& fs, std::vector<float>& ring, int lo, int hi) {
    std::fill(ring.begin(), ring.end(), 0.f);
    auto isqrt = [](int v) { // largest r with r * r <= v, for v >= 0
        int r = (int)std::sqrt((double)v);
        while (r * r > v) r--;
        while ((r + 1) * (r + 1) <= v) r++;
        return r;
    };
    const int R = (int)(std::sqrt((double)hi) + 0.99999);
    for (const int s : fs.sources) {
        const int sx = s % fs.w, sy = s / fs.w;
        const float L = fs.lum[s];
        for (int dy = -R; dy <= R; dy++) {
            const int py = sy + dy, dy2 = dy * dy;
            if (py < 0 || py >= fs.h || dy2 >= hi) continue;
            const int outer = isqrt(hi - dy2 - 1);
            const int inner = lo - dy2 <= 0 ? 0 : isqrt(lo - dy2 - 1) + 1;
            float* row = ring.data() + (size_t)py * fs.w;
            for (int dx = inner; dx <= outer; dx++) {
                if (sx + dx < fs.w) row[sx + dx] += L;
                if (dx > 0 && sx - dx >= 0) row[sx - dx] += L;
            }
        }
    }
}

// The sample at small pixel (x, y): over the image block it stands for (without its last row
// and column), the raw component value darkest relative to the source color. False when the
// block is empty or no component qualifies.
bool sampleValue(const FlareState& fs, int x, int y, double& value, int& comp) {
    const ImgStruct* im = fs.src;
    const int64_t W = im->xres, H = im->yres;
    const int x0 = (int)(x * W / fs.w), x1 = (int)((x + 1) * W / fs.w) - 2;
    const int y0 = (int)(y * H / fs.h), y1 = (int)((y + 1) * H / fs.h) - 2;
    double d = EMPTY_SAMPLE;
    value = EMPTY_SAMPLE;
    comp = -1;
    for (int yy = y0; yy <= y1; yy++) {
        const float* p = reinterpret_cast<const float*>(PpixelAddr(im, x0, yy));
        for (int xx = x0; xx <= x1; xx++, p += fs.nc)
            for (int c = 0; c < fs.nc; c++)
                if (p[c] < d * fs.srcColor[c]) {
                    value = p[c];
                    d = p[c] / fs.srcColor[c];
                    comp = c;
                }
    }
    return comp >= 0;
}

bool fitPSF(FlareState& fs) {
    fs.psfDegree = 0;
    fs.psfCoef[0] = 0;
    const size_t n = (size_t)fs.w * fs.h;
    std::vector<float> ring(n);
    std::vector<uint8_t> chosen(n, 0);
    float lastRatio = 1.0f;
    for (int lo = FIRST_RING, hi = lo * 3 / 2; hi < LAST_RING + 1; lo = hi, hi = lo * 3 / 2) {
        ringSums(fs, ring, lo, hi);
        float best = 2.0f;
        int bestAt = -1;
        for (int y = fs.h - 4; y >= 3; y--)
            for (int x = 3; x <= fs.w - 4; x++) {
                const int i = x + y * fs.w;
                if (!(ring[i] > RING_FLOOR)) continue;
                const float ratio = fs.lum[i] / ring[i];
                if (ratio < best && !fs.isSrc[i] && !chosen[i]) {
                    bestAt = i;
                    best = ratio;
                }
            }
        if (bestAt >= 0 && best < lastRatio) {
            chosen[bestAt] = 1;
            lastRatio = best;
        }
    }

    // One row per chosen point: the sums over all small pixels of the point's component
    // times 1/r^j.
    std::vector<double> A, b;
    int npts = 0;
    for (size_t i = 0; i < n; i++) {
        if (!chosen[i]) continue;
        const int x = (int)(i % fs.w), y = (int)(i / fs.w);
        double v;
        int k;
        if (!sampleValue(fs, x, y, v, k)) continue; // an empty block says nothing
        Passert(npts < PHDMAXPT);
        double row[4] = {0, 0, 0, 0};
        for (int qy = 0; qy < fs.h; qy++) {
            const int64_t dy2 = (int64_t)(qy - y) * (qy - y);
            for (int qx = 0; qx < fs.w; qx++) {
                const double u = invRadius(dy2 + (int64_t)(qx - x) * (qx - x));
                const double q = fs.value(qx, qy, k);
                row[0] += q;
                row[1] += q * u;
                row[2] += q * u * u;
                row[3] += q * u * u * u;
            }
        }
        A.insert(A.end(), row, row + 4);
        b.push_back(v);
        npts++;
    }
    if (npts < 4) {
        PERROR(ERtrace, "Too few sample points");
        return fs.nothing("Too few sample points to estimate lens flare");
    }
    if (!solveLeastSquares(4, npts, A.data(), b.data(), fs.psfCoef)) {
        PERROR(ERtrace, "Cannot fit PSF");
        return fs.nothing("Cannot fit a point-spread function to the lens flare");
    }
    fs.psfDegree = 3;
    return true;
}

bool applyPSF(FlareState& fs) {
    const int w = fs.w, h = fs.h, nc = fs.nc;
    ImgStruct* im = fs.src;
    const float sx = (float)w / im->xres, sy = (float)h / im->yres;

    // The PSF around a centre at (w, h), filled from its top-left quadrant.
    const int kw = 2 * w + 1, kh = 2 * h + 1;
    std::vector<float> kernel((size_t)kw * kh);
    for (int j = 0; j <= h; j++)
        for (int i = 0; i <= w; i++) {
            const float v = (float)fs.psf((int64_t)(i - w) * (i - w) + (int64_t)(j - h) * (j - h));
            kernel[(size_t)j * kw + i] = kernel[(size_t)j * kw + (kw - 1 - i)] = v;
            kernel[(size_t)(kh - 1 - j) * kw + i] = kernel[(size_t)(kh - 1 - j) * kw + (kw - 1 - i)] =
                v;
        }
    // The predicted flare: every source's color spread by the PSF.
    std::vector<float> F((size_t)w * h * nc, 0.f);
    for (const int s : fs.sources) {
        const int sxp = s % w, syp = s / w;
        float C[3];
        for (int c = 0; c < nc; c++) C[c] = fs.value(sxp, syp, c);
        for (int py = 0; py < h; py++) {
            const float* k = kernel.data() + (size_t)(py - syp + h) * kw + (w - sxp);
            float* f = F.data() + (size_t)py * w * nc;
            for (int px = 0; px < w; px++)
                for (int c = 0; c < nc; c++) f[px * nc + c] += k[px] * C[c];
        }
    }
    kernel = std::vector<float>();
    // Scale so that the prediction stays below the image; only where both are positive, since
    // a zero or negative sample would stop the removal or turn it into an addition.
    float t = 0.98f;
    for (int py = 0; py < h; py++) {
        const float* p = reinterpret_cast<const float*>(PpixelAddr(&fs.small.im, 0, py));
        const float* f = F.data() + (size_t)py * w * nc;
        for (int i = 0; i < w * nc; i++)
            if (p[i] > 0 && f[i] > 0 && p[i] < f[i] * t) t = 0.999f * p[i] / f[i];
    }
    t = std::clamp(t, 0.f, 0.98f);
    // Subtract the bilinearly enlarged prediction; nothing goes below 0.
    std::vector<int> us(im->xres);
    std::vector<float> fxs(im->xres);
    for (int a = 0; a < im->xres; a++) {
        float fx = (a + 0.5f) * sx - 0.5f;
        const int u = std::max(0, std::min((int)fx, w - 2));
        us[a] = u;
        fxs[a] = fx - u;
    }
    for (int bRow = 0; bRow < im->yres; bRow++) {
        float fy = (bRow + 0.5f) * sy - 0.5f;
        const int v = std::max(0, std::min((int)fy, h - 2));
        fy -= v;
        const float* f0 = F.data() + (size_t)v * w * nc;
        const float* f1 = f0 + (size_t)w * nc;
        float* p = reinterpret_cast<float*>(PpixelAddr(im, 0, bRow));
        for (int a = 0; a < im->xres; a++, p += nc) {
            const int u = us[a];
            const float fx = fxs[a];
            const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy,
                        w11 = fx * fy;
            for (int c = 0; c < nc; c++) {
                const float flare = w00 * f0[u * nc + c] + w10 * f0[(u + 1) * nc + c] +
                                    w01 * f1[u * nc + c] + w11 * f1[(u + 1) * nc + c];
                const float r = p[c] - t * flare;
                p[c] = r < 0 ? 0 : r;
            }
        }
    }
    return true;
}

} // namespace

bool solveLinear(int n, const double* M, const double* v, double* x) {
    if (n < 1 || !M || !v || !x) return false;
    const int cols = n + 1;
    std::vector<double> a((size_t)n * cols);
    for (int i = 0; i < n; i++) {
        std::copy(M + (size_t)i * n, M + (size_t)(i + 1) * n, a.begin() + (size_t)i * cols);
        a[(size_t)i * cols + n] = v[i];
    }
    auto at = [&](int r, int c) -> double& { return a[(size_t)r * cols + c]; };
    for (int i = 0; i < n; i++) {
        int piv = i;
        for (int j = i + 1; j < n; j++)
            if (std::fabs(at(j, i)) > std::fabs(at(piv, i))) piv = j;
        const double p = at(piv, i);
        if (p == 0) return false;
        if (piv != i)
            for (int c = 0; c < cols; c++) std::swap(at(i, c), at(piv, c));
        for (int c = 0; c < cols; c++) at(i, c) /= p;
        for (int r = 0; r < n; r++) {
            if (r == i) continue;
            const double f = at(r, i);
            if (f != 0)
                for (int c = 0; c < cols; c++) at(r, c) -= f * at(i, c);
        }
    }
    for (int i = 0; i < n; i++) x[i] = at(i, n);
    return true;
}

bool solveLeastSquares(int nc, int nr, const double* A, const double* b, double* x, double* AtA,
                       double* Atb) {
    if (nc < 1 || nr < nc || !A || !b || !x) return false;
    if (nr == nc) {
        if (AtA) std::copy(A, A + (size_t)nc * nc, AtA);
        if (Atb) std::copy(b, b + nc, Atb);
        return solveLinear(nc, A, b, x);
    }
    std::vector<double> ownM, ownV;
    if (!AtA) {
        ownM.resize((size_t)nc * nc);
        AtA = ownM.data();
    }
    if (!Atb) {
        ownV.resize((size_t)nc);
        Atb = ownV.data();
    }
    for (int i = 0; i < nc; i++) {
        for (int j = 0; j < nc; j++) {
            double s = 0;
            for (int r = 0; r < nr; r++) s += A[(size_t)r * nc + i] * A[(size_t)r * nc + j];
            AtA[(size_t)i * nc + j] = s;
        }
        double s = 0;
        for (int r = 0; r < nr; r++) s += A[(size_t)r * nc + i] * b[r];
        Atb[i] = s;
    }
    return solveLinear(nc, AtA, Atb, x);
}

bool PHDremoveFlare(ImgStruct* image, PHDprogress progress, int* outcome) {
    if (outcome) *outcome = PHDfailed;
    if (!image || !image->img || !image->csp) return false;
    if (image->csp->dtype != IDTfloat) {
        PERROR(ERparameter, "PHDremoveFlare called with LDR image");
        return false;
    }
    auto step = [progress](const char* msg, int percent) {
        if (!progress || progress(msg, percent)) return true;
        PERROR(ERtrace, "User cancelled RemoveFlare");
        return false;
    };
    FlareState fs;
    fs.src = image;
    PERROR(ERtrace, "Begin flare removal...");
    if (!step("Finding flare sources", 0)) return false;
    bool ok = resample(fs);
    if (ok) {
        PERROR(ERtrace, "Image resampled");
        if (!step("Finding flare sources", 20)) return false;
        ok = findSources(fs);
    }
    if (ok) {
        PERROR(ERtrace, PformatMsg("Sources found (%ld/%ld points)", (long)fs.sources.size(),
                                   (long)fs.w * fs.h));
        if (!step("Computing flare spread", 30)) return false;
        ok = fitPSF(fs);
    }
    if (ok) {
        PERROR(ERtrace, PformatMsg("PSF computed (%.2e*r^-3 + %.2e*r^-2 + %.2e*r^-1 + %.2e)",
                                   fs.psfCoef[3], fs.psfCoef[2], fs.psfCoef[1], fs.psfCoef[0]));
        if (!step("Removing lens flare", 60)) return false;
        ok = applyPSF(fs);
    }
    if (!ok) {
        if (!step("Flare removal failed", 100)) return false;
        PERROR(ERtrace, "Flare removal failed");
        if (outcome) *outcome = fs.outcome;
        return false;
    }
    PERROR(ERtrace, "Applied PSF to remove flare");
    if (!step("Flare removed", 100)) return false;
    PERROR(ERtrace, "Flare removed");
    if (outcome) *outcome = PHDremoved;
    return true;
}
