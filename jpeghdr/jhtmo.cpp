// The codec's two tone-mapping operators, which fill tmoBuf with the foreground's luminance: a
// global photographic curve whose white level keeps almost every color inside the foreground's
// gamut, and a multiscale operator (histogram adjustment of log luminance plus a weighted
// multi-resolution blur of the adjustment) whose white point follows the same criterion.
#include "jhprivate.h"
#include "prandom.h"

#include "phisto.h"
#include "piresamp.h"
#include "prowpool.h"
#include "scoped.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Rows per piece of the row loops: about 64K pixels. Rows are independent (no random draws, no
// floating-point sums across pixels), so the split changes no result.
int64_t jhRowGrain(int width) {
    return std::max<int64_t>(1, 65536 / std::max(1, width));
}

} // namespace

// ---------------------------------------------------------------- shared pieces

void jhBuildHistogram(JHCompress* jc, double lower, double upper, int bins) {
    std::free(jc->histo);
    jc->histo = nullptr;
    jc->histoLen = 0;
    jc->histoTotal = 0;
    if (lower < JH_BLACK) lower = JH_BLACK;
    const int W = (int)jc->image_width, H = (int)jc->image_height;
    if (W <= 0 || H <= 0 || bins < 1 || !(upper > lower)) return;
    jc->histo = static_cast<int*>(std::calloc((size_t)bins, sizeof(int)));
    if (!jc->histo) ERREXIT1(jc, JERR_OUT_OF_MEMORY, 199);
    jc->histoLen = bins;
    jc->histoLogMin = (float)std::log(lower);
    jc->histoLogMax = (float)std::log(upper);
    const double perLog = bins / ((double)jc->histoLogMax - jc->histoLogMin);
    const JHSampler sample(jc);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            if (!sample.take()) continue;
            float c[3];
            jhFetchPixel(c, jc, x, y);
            const double Y = jhLuminance(c);
            if (!(Y >= lower && Y < upper)) continue;
            int b = (int)(perLog * (std::log(Y) - jc->histoLogMin));
            b = std::clamp(b, 0, bins - 1);
            jc->histo[b]++;
            jc->histoTotal++;
        }
}

bool jhInGamut(const float c[3], float alpha, float beta) {
    float d[3] = {c[0], c[1], c[2]};
    jhDesaturate(d, jhLuminance(d), alpha, beta);
    uint8_t ycc[3];
    jhEncodeYCC(ycc, d);
    return ycc[0] > 0 && ycc[0] < 255 && ycc[1] > 0 && ycc[1] < 255 && ycc[2] > 0 && ycc[2] < 255;
}

namespace {

double binCentre(const JHCompress* jc, int i) {
    return jc->histoLogMin + (i + 0.5) / jc->histoLen * ((double)jc->histoLogMax - jc->histoLogMin);
}

void allocTmo(JHCompress* jc) {
    std::free(jc->tmoBuf);
    const int64_t n = PcheckedSize(jc->image_height, jc->image_width, 1);
    jc->tmoBuf = n > 0 ? static_cast<uint8_t*>(std::malloc((size_t)n)) : nullptr;
    if (!jc->tmoBuf) ERREXIT1(jc, JERR_OUT_OF_MEMORY, 200);
}

// ---------------------------------------------------------------- global operator

struct GlobalCurve {
    bool linear;
    double scale;
    // Display luminance of HDR luminance Y at white level l.
    double operator()(double Y, double l) const {
        const double d = Y * scale;
        if (linear) return d * l;
        return d > 1e300 ? l : l * d / (1 + d);
    }
};

} // namespace

void jhGlobalTmo(JHCompress* jc) {
    const int W = (int)jc->image_width, H = (int)jc->image_height;
    if (W <= 0 || H <= 0) return;
    Psrand(JH_SEED);
    if (!jc->histo) jhBuildHistogram(jc, 1e-10, 1e10, 2048);
    allocTmo(jc);

    double mean, low, high;
    const int n = jc->histoLen;
    if (jc->histo && jc->histoTotal > 0) {
        double sum = 0;
        for (int i = 0; i < n; i++) sum += jc->histo[i] * binCentre(jc, i);
        mean = sum / jc->histoTotal;
        int64_t cnt = jc->histoTotal / 200 + 1;
        int i = 0;
        for (; i < n - 1; i++)
            if ((cnt -= jc->histo[i]) <= 0) break;
        low = binCentre(jc, i);
        cnt = jc->histoTotal / 2000 + 1;
        for (i = n - 1; i > 0; i--)
            if ((cnt -= jc->histo[i]) <= 0) break;
        high = binCentre(jc, i);
    } else {
        mean = low = high = jc->histo ? binCentre(jc, 0) : std::log(1e-10);
    }

    const double Lmax = std::exp(high);
    GlobalCurve curve;
    curve.linear = high - low <= 4;
    if (curve.linear) {
        curve.scale = 0.7 / Lmax;
    } else {
        const double key = 0.18 * std::pow(4.0, (2 * mean - low - high) / (high - low));
        curve.scale = key / std::exp(mean);
    }

    // White level: the largest (down to 0.4) that keeps sampled colors inside the gamut.
    double w = 1;
    const JHSampler sample(jc);
    for (int y = 0; y < H && w > 0.42; y++)
        for (int x = 0; x < W; x++) {
            if (!sample.take()) continue;
            float c[3];
            jhFetchPixel(c, jc, x, y);
            const double Y = jhLuminance(c);
            if (!(Y > JH_BLACK && Y <= Lmax)) continue;
            double l = w;
            for (;;) {
                const double d = curve(Y, l);
                if (d <= 0.072) break;
                const float s = (float)(d / Y);
                const float t[3] = {c[0] * s, c[1] * s, c[2] * s};
                if (jhInGamut(t, jc->alpha, jc->beta)) break;
                l *= 0.97;
            }
            if (l >= 0.4) w = l;
        }

    const double invGamma = 1.0 / jc->gamma;
    PparallelFor(H, jhRowGrain(W), [&](int64_t b, int64_t e) {
        for (int y = (int)b; y < (int)e; y++)
            for (int x = 0; x < W; x++) {
                float c[3];
                jhFetchPixel(c, jc, x, y);
                const double Y = jhLuminance(c);
                uint8_t& code = jc->tmoBuf[(size_t)y * W + x];
                code = Y <= JH_BLACK ? 0 : (uint8_t)jhCode(std::pow(curve(Y, w), invGamma));
            }
    });
}

// ---------------------------------------------------------------- multiscale operator

namespace {

constexpr int C0 = 32768; // code of luminance 1
constexpr double LOG_UNITS = 3.8; // natural-log range that the adjusted histogram spans

// Display luminance of a code difference i (C0 is luminance 1).
struct DisplayTable {
    std::vector<double> t;
    DisplayTable() : t(65536) {
        for (int i = 0; i < 65536; i++) t[(size_t)i] = direct(i);
    }
    static double direct(int64_t i) { return std::pow(10.0, (i + 0.5) * 20 / 65536) * 1e-10; }
    double operator()(int64_t i) const {
        return i >= 0 && i < 65536 ? t[(size_t)i] : direct(i);
    }
};

// Results of the inner operator.
enum { MS_DONE = 0, MS_FALLBACK = -1 };

uint16_t* rowOf(const ImgStruct& im, int y) {
    return reinterpret_cast<uint16_t*>(im.img + (ptrdiff_t)y * im.rowsize);
}

// Level a of the blur of S (k levels in all), in place.
bool blurLevel(ImgStruct* S, int a, int k) {
    const double wa = 2.0 * a / ((double)k * (k + 1));
    const int W = S->xres, H = S->yres;
    ScopedImage up;
    if (a > 1) {
        ScopedImage half(W / 2, H / 2, &ICSgray16);
        if (!PresampleImage(&half.im, S, RBgaussian)) return false;
        if (!blurLevel(&half.im, a - 1, k)) return false;
        up.im.xres = W;
        up.im.yres = H;
        up.im.csp = &ICSgray16;
        if (!PresampleImage(&up.im, &half.im, RBlinear)) return false;
    }
    PparallelFor(H, jhRowGrain(W), [&](int64_t yb, int64_t ye) {
        for (int y = (int)yb; y < (int)ye; y++) {
            uint16_t* s = rowOf(*S, y);
            const uint16_t* b = a > 1 ? rowOf(up.im, y) : nullptr;
            for (int x = 0; x < W; x++) {
                const double v = (s[x] - C0) * wa + (b ? b[x] : C0) + 0.5;
                s[x] = (uint16_t)std::clamp(v, 0.0, 65535.0);
            }
        }
    });
    return true;
}

int multiscale(JHCompress* jc) {
    const int W = (int)jc->image_width, H = (int)jc->image_height;
    ImgColorSpace logCS = PcopyColorSpace(ICSgray16);
    logCS.gamma = 20;
    logCS.logorig = 1e-10f;

    // 1. The log-luminance image and the histogram of its codes.
    ScopedImage L(W, H, &logCS);
    if (!PnewImage(&L.im, 0)) return 217;
    // Rows over the pool; the smallest and largest codes are integers, the same in any order.
    const int64_t grain = jhRowGrain(W);
    std::atomic<int> cminAll{65535}, cmaxAll{0};
    PparallelFor(H, grain, [&](int64_t yb, int64_t ye) {
        int cmin = 65535, cmax = 0;
        for (int y = (int)yb; y < (int)ye; y++) {
            uint16_t* l = rowOf(L.im, y);
            for (int x = 0; x < W; x++) {
                float c[3];
                jhFetchPixel(c, jc, x, y);
                const double Y = jhLuminance(c);
                int code;
                if (Y <= JH_BLACK) {
                    code = 0;
                } else {
                    const double decades = std::log10(Y) + 10;
                    code = decades >= 20 ? 65535 : (int)(3276.75 * decades);
                }
                l[x] = (uint16_t)code;
                if (code != 0 && code != 65535) {
                    cmin = std::min(cmin, code);
                    cmax = std::max(cmax, code);
                }
            }
        }
        for (int v = cminAll.load(); cmin < v && !cminAll.compare_exchange_weak(v, cmin);) {
        }
        for (int v = cmaxAll.load(); cmax > v && !cmaxAll.compare_exchange_weak(v, cmax);) {
        }
    });
    const int cmin = cminAll, cmax = cmaxAll;
    if (cmin > cmax) return MS_FALLBACK; // nothing but black and overexposed pixels

    std::free(jc->histo);
    const int bins = std::max(1, (cmax - cmin) * 2048 / 65536);
    jc->histo = static_cast<int*>(std::calloc((size_t)bins, sizeof(int)));
    jc->histoLen = 0;
    jc->histoTotal = 0;
    if (!jc->histo) return 218;
    jc->histoLen = bins;
    const int rowStep = 1 + (int)(((int64_t)W * H) >> 32);
    {
        // Counts of pieces of rows, summed in piece order (integers: the same in any order).
        const int64_t rows = (H + rowStep - 1) / rowStep, hgrain = grain * 16;
        std::vector<std::vector<uint32_t>> counts;
        try {
            counts.assign((size_t)((rows + hgrain - 1) / hgrain), std::vector<uint32_t>(bins, 0));
        } catch (const std::bad_alloc&) {
            return 218;
        }
        PparallelFor(rows, hgrain, [&](int64_t b, int64_t e) {
            uint32_t* h = counts[(size_t)(b / hgrain)].data();
            for (int64_t r = b; r < e; r++) {
                const uint16_t* l = rowOf(L.im, (int)(r * rowStep));
                for (int x = 0; x < W; x++)
                    if (l[x] != 0 && l[x] != 65535)
                        h[(int64_t)(l[x] - cmin) * bins / (cmax - cmin + 1)]++;
            }
        });
        for (const auto& h : counts)
            for (int i = 0; i < bins; i++) {
                jc->histo[i] += (int)h[(size_t)i];
                jc->histoTotal += h[(size_t)i];
            }
    }
    const double ln10 = std::log(10.0);
    jc->histoLogMin = (float)((cmin * 20.0 / 65535 - 10) * ln10);
    jc->histoLogMax = (float)((cmax * 20.0 / 65535 - 10) * ln10);

    // The darkest 0.5 % are lifted to one code.
    {
        int64_t cnt = jc->histoTotal / 200;
        int bin = 0;
        for (; bin < bins; bin++)
            if ((cnt -= jc->histo[bin]) < 0) break;
        const int lifted = cmin + (int)((int64_t)bin * (cmax - cmin) / bins);
        PparallelFor(H, grain, [&](int64_t yb, int64_t ye) {
            for (int y = (int)yb; y < (int)ye; y++) {
                uint16_t* l = rowOf(L.im, y);
                for (int x = 0; x < W; x++)
                    if (l[x] < lifted) l[x] = (uint16_t)lifted;
            }
        });
    }

    // 2. Tone curve by histogram adjustment, on a copy of the histogram (the record keeps the
    // real distribution for the ratio range).
    const double logMin = jc->histoLogMin, logMax = jc->histoLogMax;
    if (logMax - logMin <= LOG_UNITS) return MS_FALLBACK;
    std::vector<int64_t> h(jc->histo, jc->histo + bins);
    int64_t N = jc->histoTotal;
    const int64_t N0 = N;
    for (;;) {
        const int64_t ceiling = (int64_t)(N * (logMax - logMin) / (bins * LOG_UNITS) + 0.5);
        if (ceiling <= 0) return MS_FALLBACK; // too few samples to adjust
        int64_t cut = 0;
        for (int64_t& v : h)
            if (v > ceiling) {
                cut += v - ceiling;
                v = ceiling;
            }
        N -= cut;
        if (cut <= N0 / 100) break;
    }
    if (N <= 0) return MS_FALLBACK;
    std::vector<int64_t> cum((size_t)bins + 1, 0);
    for (int i = 0; i < bins; i++) cum[(size_t)i + 1] = cum[(size_t)i] + h[(size_t)i];
    const int m0 = C0;
    const int o = (int)(m0 - 108155.30667367348 / 20);
    std::vector<uint16_t> T(65536);
    for (int i = 0; i < 65536; i++) {
        const double t =
            ((i + 0.5) * 20 * ln10 / 65536 + std::log(1e-10) - logMin) * bins / (logMax - logMin);
        if (t <= 0) {
            T[(size_t)i] = (uint16_t)o;
        } else if ((int64_t)t >= bins) {
            T[(size_t)i] = (uint16_t)m0;
        } else {
            const int j = (int)t;
            const double f = t - j;
            T[(size_t)i] = (uint16_t)(((1 - f) * cum[(size_t)j] + f * cum[(size_t)j + 1]) *
                                          (m0 - o) / N +
                                      o + 0.5);
        }
    }

    // 3.-6. The adjustment S = T[L] - L, blurred over all levels, added back to L.
    {
        ScopedImage S(W, H, &ICSgray16);
        if (!PnewImage(&S.im, 0)) return 219;
        PparallelFor(H, grain, [&](int64_t yb, int64_t ye) {
            for (int y = (int)yb; y < (int)ye; y++) {
                const uint16_t* l = rowOf(L.im, y);
                uint16_t* s = rowOf(S.im, y);
                for (int x = 0; x < W; x++)
                    s[x] = (uint16_t)(T[l[x]] + C0 - l[x]);
            }
        });
        int k = 1;
        for (int w = W, hh = H; w >= 3 && hh >= 3; w /= 2, hh /= 2) k++;
        if (!blurLevel(&S.im, k, k)) return 220;
        PparallelFor(H, grain, [&](int64_t yb, int64_t ye) {
            for (int y = (int)yb; y < (int)ye; y++) {
                uint16_t* l = rowOf(L.im, y);
                const uint16_t* s = rowOf(S.im, y);
                for (int x = 0; x < W; x++)
                    l[x] = (uint16_t)(s[x] + l[x] - C0);
            }
        });
    }

    // 7. Black and white codes.
    uint16_t pv[2];
    const float pct[2] = {0, 98};
    if (!PgetPercentiles(pv, pct, 2, &L.im, PHCgray)) return MS_FALLBACK;
    const int black = std::min<int>(pv[0], T[0]);
    int64_t m = pv[1];

    // 8.-9. The white point rises until 99 % of the sampled colors fit the gamut, then until
    // 98 % have no component above 1.
    // The sampled pixels not yet done are kept in a list (in place of a mask over the whole
    // image) so that each visit touches only them.
    const DisplayTable D;
    const int64_t npix = (int64_t)W * H;
    std::vector<int64_t> pending;
    for (int pass = 0; pass < 2; pass++) {
        const double target = pass == 0 ? 99 : 98;
        pending.clear();
        const JHSampler sample(jc);
        for (int64_t i = 0; i < npix; i++)
            if (sample.take()) pending.push_back(i);
        const int64_t s = (int64_t)pending.size();
        if (s == 0) continue;
        int64_t A = 0;
        // A visit tests fixed pieces of the list over the pool; each piece keeps its pixels not
        // yet done at its front, and the pieces are then joined in order.
        constexpr int64_t VISIT_GRAIN = 4096;
        std::vector<int64_t> kept;
        for (;;) {
            const int64_t np = (int64_t)pending.size();
            kept.assign((size_t)((np + VISIT_GRAIN - 1) / VISIT_GRAIN), 0);
            PparallelFor(np, VISIT_GRAIN, [&](int64_t b, int64_t e) {
                int64_t keep = b;
                for (int64_t k = b; k < e; k++) {
                    const int64_t i = pending[(size_t)k];
                    const int x = (int)(i % W), y = (int)(i / W);
                    const double dl = D(C0 + rowOf(L.im, y)[x] - m);
                    bool ok = dl <= 0.072;
                    if (!ok) {
                        float c[3];
                        jhFetchPixel(c, jc, x, y);
                        const double Y = jhLuminance(c);
                        if (Y <= JH_BLACK) {
                            ok = true;
                        } else {
                            const float f = (float)(dl / Y);
                            const float t[3] = {c[0] * f, c[1] * f, c[2] * f};
                            ok = pass == 0 ? jhInGamut(t, jc->alpha, jc->beta)
                                           : t[0] <= 1 && t[1] <= 1 && t[2] <= 1;
                        }
                    }
                    if (!ok) pending[(size_t)keep++] = i;
                }
                kept[(size_t)(b / VISIT_GRAIN)] = keep - b;
            });
            size_t keep = 0;
            for (size_t p = 0; p < kept.size(); p++) {
                const size_t from = p * VISIT_GRAIN;
                if (keep != from)
                    std::copy(pending.begin() + from, pending.begin() + from + kept[p],
                              pending.begin() + keep);
                keep += (size_t)kept[p];
            }
            A += np - (int64_t)keep;
            pending.resize(keep);
            if (A >= target * 0.01 * s) break;
            m = (int64_t)(m + (target - A * 99.9 / s) * 655.36 / 20 + 1);
        }
    }

    // 10. Codes to display bytes.
    std::vector<uint8_t> table(65536);
    const double dBlack = D(C0 + black - m), invGamma = 1.0 / jc->gamma;
    for (int c = 0; c < 65536; c++) {
        if (c >= m)
            table[(size_t)c] = 255;
        else if (c > black)
            table[(size_t)c] =
                (uint8_t)jhCode(std::pow((D(C0 + c - m) - dBlack) / (1 - dBlack), invGamma));
        else
            table[(size_t)c] = 0;
    }
    PparallelFor(H, grain, [&](int64_t yb, int64_t ye) {
        for (int y = (int)yb; y < (int)ye; y++) {
            const uint16_t* l = rowOf(L.im, y);
            uint8_t* out = jc->tmoBuf + (size_t)y * W;
            for (int x = 0; x < W; x++)
                out[x] = table[l[x]];
        }
    });
    return MS_DONE;
}

} // namespace

void jhMultiscaleTmo(JHCompress* jc) {
    const int W = (int)jc->image_width, H = (int)jc->image_height;
    if (W <= 0 || H <= 0) return;
    Psrand(JH_SEED);
    allocTmo(jc);
    const int result = multiscale(jc);
    if (result > 0) ERREXIT1(jc, JERR_OUT_OF_MEMORY, result);
    if (result == MS_FALLBACK) { // the global operator with a histogram of its own
        std::free(jc->histo);
        jc->histo = nullptr;
        jc->histoLen = 0;
        jc->histoTotal = 0;
        jhGlobalTmo(jc);
    }
}
