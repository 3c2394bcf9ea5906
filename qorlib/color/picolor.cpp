// Conversion of pixels between color-space descriptors.
#include "picolor.h"

#include "dircode.h"
#include "prowpool.h"
#include "scoped.h"
#include "fvect.h"
#include "spec_rgb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr int CHUNK = 4096; // pixels per pass through the stack buffer of float triples

// Sample types for pixel memory that may be unaligned or typed otherwise (ImgColor bytes).
typedef uint16_t u16a __attribute__((aligned(1), may_alias));
typedef int32_t i32a __attribute__((aligned(1), may_alias));
typedef float f32a __attribute__((aligned(1), may_alias));

using Triple = float[3];

inline bool nearOne(float g) {
    return g >= 0.98f && g <= 1.02f;
}
// Scales this close to 1 change nothing visible and are ignored.
inline bool unitScale(float s) {
    return s >= 0.999 && s <= 1.001;
}

// Integer code of t, truncated and clamped to [0, top]; NaN and negative values give 0.
inline int toCode(float t, int top) {
    if (!(t > 0.f)) return 0;
    return t < (float)top ? (int)t : top;
}
inline int toCode(double t, int top) {
    if (!(t > 0.0)) return 0;
    return t < (double)top ? (int)t : top;
}

inline float fromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}
inline uint32_t toBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Samples converted the direct way for each of a few recent parameter sets, so that a table is
// built only once the work it would have saved exceeds the cost of building it.
struct Demand {
    float a = NAN, b = NAN;
    int64_t samples = 0;
};
template <int N> struct DemandLog {
    Demand d[N];
    int next = 0;
    // Count n more samples for (a, b); true once the total reaches cost.
    bool add(float a, float b, int64_t n, int64_t cost) {
        for (Demand& e : d)
            if (e.a == a && e.b == b) return (e.samples += n) >= cost;
        Demand& e = d[next];
        next = (next + 1) % N;
        e.a = a;
        e.b = b;
        e.samples = n;
        return n >= cost;
    }
};

// Tables built on demand and shared by every thread. A table is immutable once published; a
// caller holds it as long as it uses it, so a slot may be given to other parameters meanwhile.
// While one thread builds a table, others convert the direct way, which gives the same values.
// When memory for a table is short, conversions go on without it.
template <class Table, int SLOTS> class TableSet {
  public:
    using Ptr = std::shared_ptr<const Table>;
    // The table for the key (a, b), once n more samples bring its demand to cost; null while
    // the direct way is to be taken. build(table) fills a new table for the key.
    template <class Build> Ptr get(float a, float b, int64_t n, int64_t cost, Build build) {
        {
            std::lock_guard<std::mutex> lk(m_);
            for (const Ptr& t : slots_)
                if (t && t->a == a && t->b == b) return t;
            if (!demand_.add(a, b, n, cost) || building_) return nullptr;
            building_ = true;
        }
        std::shared_ptr<Table> t;
        try {
            t = std::shared_ptr<Table>(new Table);
            build(*t);
            t->a = a;
            t->b = b;
        } catch (const std::bad_alloc&) {
            t.reset();
        }
        std::lock_guard<std::mutex> lk(m_);
        building_ = false;
        if (t) {
            slots_[next_] = t;
            next_ = (next_ + 1) % SLOTS;
        }
        return t;
    }

  private:
    std::mutex m_;
    Ptr slots_[SLOTS];
    int next_ = 0;
    bool building_ = false;
    DemandLog<8> demand_;
};

// ---------------------------------------------------------------- decoders

// Run f over every sample: three per pixel, or one written to all three components.
template <int NC, class S, class F>
inline void decodeRun(Triple* __restrict out, const S* __restrict src, int n, F f) {
    if constexpr (NC == 3) {
        float* __restrict o = &out[0][0];
        for (int k = 0; k < 3 * n; k++)
            o[k] = f(src[k]);
    } else {
        for (int i = 0; i < n; i++) {
            const float v = f(src[i]);
            out[i][0] = v;
            out[i][1] = v;
            out[i][2] = v;
        }
    }
}

template <int NC> void decodeByte(Triple* out, const void* src, int n, const ImgColorConv* cv) {
    const float* __restrict tab = cv->srcTable;
    decodeRun<NC>(out, static_cast<const uint8_t*>(src), n, [tab](uint8_t s) { return tab[s]; });
}

template <int NC> void decodeShortLin(Triple* out, const void* src, int n, const ImgColorConv*) {
    decodeRun<NC>(out, static_cast<const u16a*>(src), n,
                  [](uint16_t s) { return ((float)s + 0.5f) * (1.f / 65536.f); });
}

// 16-bit samples read a table of all 65536 decoded values, once enough of them have been decoded
// with these parameters, instead of calling pow or exp per sample. The tables are filled by the
// very function that decodes the direct way, so both give the same values. A few of them are kept
// for the whole run and rebuilt for new parameters in turn.
struct ShortTable {
    float a, b; // power laws have b = 0 and logs b > 0, so their keys differ
    float v[65536];
};
TableSet<ShortTable, 4> shortTables;

// The decoded values the direct way.
struct ShortPow {
    float g;
    float operator()(uint16_t s) const { return std::pow(((float)s + 0.5f) * (1.f / 65536.f), g); }
};
struct ShortLog {
    float orig, k;
    float operator()(uint16_t s) const { return orig * std::exp(((float)s + 0.5f) * k); }
};
ShortPow shortPow(const ImgColorConv* cv) {
    return {cv->srcGamma};
}
ShortLog shortLog(const ImgColorConv* cv) {
    return {cv->srcLogorig, (float)(cv->srcGamma * M_LN10 / 65536.0)};
}
// Power laws are keyed (g, 0), logs (orig, k) with k > 0.
float keyA(const ShortPow& f) {
    return f.g;
}
float keyB(const ShortPow&) {
    return 0.f;
}
float keyA(const ShortLog& f) {
    return f.orig;
}
float keyB(const ShortLog& f) {
    return f.k;
}

// The table of f, counting n more samples; null while they go the direct way.
template <class F> std::shared_ptr<const ShortTable> shortTable(const F& f, int64_t n) {
    return shortTables.get(keyA(f), keyB(f), n, 65536, [&f](ShortTable& t) {
        for (int v = 0; v < 65536; v++)
            t.v[v] = f((uint16_t)v);
    });
}

template <int NC, class F> inline void decodeShortVia(Triple* out, const void* src, int n, F f) {
    const u16a* s = static_cast<const u16a*>(src);
    const auto table = shortTable(f, (int64_t)n * NC);
    if (!table) {
        decodeRun<NC>(out, s, n, f);
        return;
    }
    const float* __restrict tab = table->v;
    decodeRun<NC>(out, s, n, [tab](uint16_t v) { return tab[v]; });
}

template <int NC> void decodeShortPow(Triple* out, const void* src, int n, const ImgColorConv* cv) {
    decodeShortVia<NC>(out, src, n, shortPow(cv));
}

template <int NC> void decodeShortLog(Triple* out, const void* src, int n, const ImgColorConv* cv) {
    decodeShortVia<NC>(out, src, n, shortLog(cv));
}

template <int NC> void decodeFloatCopy(Triple* out, const void* src, int n, const ImgColorConv*) {
    decodeRun<NC>(out, static_cast<const f32a*>(src), n, [](float s) { return s; });
}

template <int NC> void decodeFloatPow(Triple* out, const void* src, int n, const ImgColorConv* cv) {
    const float g = cv->srcGamma;
    decodeRun<NC>(out, static_cast<const f32a*>(src), n,
                  [g](float s) { return std::pow(s < 1e-20f ? 1e-20f : s, g); });
}

template <int NC> void decodeFloatLog(Triple* out, const void* src, int n, const ImgColorConv* cv) {
    const float orig = cv->srcLogorig;
    const float k = (float)(cv->srcGamma * M_LN10);
    decodeRun<NC>(out, static_cast<const f32a*>(src), n,
                  [orig, k](float s) { return orig * std::exp(s * k); });
}

// 32-bit direction codes into unit vectors; code 0 is the null vector.
void decodeNormal(Triple* out, const void* src, int n, const ImgColorConv*) {
    const i32a* s = static_cast<const i32a*>(src);
    for (int i = 0; i < n; i++) {
        double v[3] = {0, 0, 0};
        if (s[i] != 0) decodeDirection(v, s[i]);
        out[i][0] = (float)v[0];
        out[i][1] = (float)v[1];
        out[i][2] = (float)v[2];
    }
}

// ---------------------------------------------------------------- encoders

// Run f over every sample: three per pixel, or the middle component (Y) of each triple.
template <int NC, class D, class F>
inline void encodeRun(D* __restrict dst, const Triple* __restrict in, int n, F f) {
    if constexpr (NC == 3) {
        const float* __restrict v = &in[0][0];
        for (int k = 0; k < 3 * n; k++)
            dst[k] = f(v[k]);
    } else {
        for (int i = 0; i < n; i++)
            dst[i] = f(in[i][1]);
    }
}

// Below this linear value the 1024 steps of dstTable are too coarse for 8-bit output.
constexpr float tableFloor = 0.012f;

// 8-bit code of a linear value below tableFloor.
inline int lowCode(float v, double ig) {
    return toCode((float)std::pow((double)v, ig) * 256.f, 255);
}

// The 8-bit encoder without log is a step function of v: the power below tableFloor, dstTable
// above. Much output with one exponent goes through a table of it over the float bit patterns:
// buckets of 2^14 consecutive patterns (1/512 of an octave) up to 1, each with the code of its
// first value and the one step inside it (or infinity). Above tableFloor a bucket lies within
// one step of dstTable (1/1024 in the top octave, finer below). Below it the steps are the least
// values of each code, found by bisection: lowCode never decreases with v, since for exponents of
// at least 1e-6 the powers of adjacent floats differ by far more than the error of pow; a code
// spans at least 1/22 of an octave, so no bucket holds two of them. The bucket holding tableFloor
// itself (and any that should hold two steps) is computed directly. A couple of tables are kept for
// the whole run.
constexpr int BYTE_BUCKETS = (0x3F800000 >> 14) + 1; // the last one is 1 and above
constexpr uint32_t floorBucket = 0x3C449BA6 >> 14;   // bit pattern of tableFloor, shifted
struct ByteCodes {
    float a, b; // dstInvGamma and 0 (the tables need ig >= 1e-6)
    uint8_t base[BYTE_BUCKETS];
    uint8_t direct[BYTE_BUCKETS]; // nonzero: compute this bucket's codes directly
    float next[BYTE_BUCKETS];
};
TableSet<ByteCodes, 2> byteCodeSets;

// The code by the formulas, for v > 0.
inline uint8_t byteCode(float v, const uint8_t* tab, double ig) {
    if (v < tableFloor) return (uint8_t)lowCode(v, ig);
    if (v >= 1.f) return 255;
    return tab[(int)(v * 1024.f)];
}

// Fill the table of exponent ig, whose dstTable is tab.
void buildByteCodes(ByteCodes& t, float ig, const uint8_t* tab) {
    static_assert(floorBucket == (uint32_t)(0x3C449BA6u >> 14), "bit pattern of tableFloor");
    // Least values of the codes below tableFloor: least[c] reaches code c.
    const uint32_t hiBits = toBits(tableFloor) - 1;
    const int top = lowCode(fromBits(hiBits), ig);
    float least[257];
    for (int c = 1; c <= top; c++) {
        uint32_t lo = 1, hi = hiBits; // positive floats order as their bit patterns
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (lowCode(fromBits(mid), ig) >= c)
                hi = mid;
            else
                lo = mid + 1;
        }
        least[c] = fromBits(lo);
    }
    int c = 0; // codes whose least value lies at or before the current bucket
    for (uint32_t b = 0; b < (uint32_t)BYTE_BUCKETS; b++) {
        const float start = fromBits(b << 14), last = fromBits(((b + 1) << 14) - 1);
        t.direct[b] = 0;
        t.next[b] = INFINITY;
        if (b < floorBucket) {
            while (c < top && least[c + 1] <= start)
                c++;
            t.base[b] = (uint8_t)c;
            if (c < top && least[c + 1] <= last) {
                t.next[b] = least[c + 1];
                if (c + 1 < top && least[c + 2] <= last) t.direct[b] = 1;
            }
        } else if (b == floorBucket) {
            t.base[b] = 0;
            t.direct[b] = 1;
        } else if (b + 1 < (uint32_t)BYTE_BUCKETS) {
            t.base[b] = tab[(int)(start * 1024.f)];
            if (tab[(int)(last * 1024.f)] != t.base[b]) t.direct[b] = 1;
        } else {
            t.base[b] = 255;
        }
    }
}

// The codes of cv's exponent, counting n more samples; null while they go the direct way.
std::shared_ptr<const ByteCodes> byteCodeTable(const ImgColorConv* cv, int64_t n) {
    const float ig = cv->dstInvGamma;
    if (!(ig >= 1e-6f)) return nullptr;
    const uint8_t* tab = cv->dstTable;
    return byteCodeSets.get(ig, 0.f, n, 1 << 16,
                            [ig, tab](ByteCodes& t) { buildByteCodes(t, ig, tab); });
}

template <int NC> void encodeByte(void* dst, const Triple* in, int n, const ImgColorConv* cv) {
    const uint8_t* __restrict tab = cv->dstTable;
    const float ig = cv->dstInvGamma;
    uint8_t* d = static_cast<uint8_t*>(dst);
    const auto bc = byteCodeTable(cv, (int64_t)n * NC);
    if (!bc) {
        encodeRun<NC>(d, in, n, [tab, ig](float v) -> uint8_t {
            return v > 0.f ? byteCode(v, tab, ig) : 0; // NaN too
        });
        return;
    }
    const uint8_t* __restrict base = bc->base;
    const uint8_t* __restrict direct = bc->direct;
    const float* __restrict next = bc->next;
    encodeRun<NC>(d, in, n, [tab, ig, base, direct, next](float v) -> uint8_t {
        uint32_t b = toBits(v) >> 14; // negative values and NaN land in the last bucket
        b = b < (uint32_t)BYTE_BUCKETS - 1 ? b : (uint32_t)BYTE_BUCKETS - 1;
        uint8_t r = (uint8_t)(base[b] + (v >= next[b]));
        if (direct[b]) r = byteCode(v, tab, ig);
        return v > 0.f ? r : 0;
    });
}

template <int NC> void encodeByteLog(void* dst, const Triple* in, int n, const ImgColorConv* cv) {
    const float orig = cv->dstLogorig, invOrig = 1.f / cv->dstLogorig;
    const float k = cv->dstInvGamma * 256.f;
    encodeRun<NC>(static_cast<uint8_t*>(dst), in, n, [orig, invOrig, k](float v) -> uint8_t {
        if (!(v > orig)) return 0;
        return (uint8_t)toCode((float)std::log10((double)(v * invOrig)) * k, 255);
    });
}

template <int NC> void encodeShortLin(void* dst, const Triple* in, int n, const ImgColorConv*) {
    // v <= 0 (and NaN) gives 0, v >= 1 gives 65535, else int(v * 65536): without branches.
    encodeRun<NC>(static_cast<u16a*>(dst), in, n, [](float v) -> uint16_t {
        float t = v * 65536.f;
        t = t > 0.f ? t : 0.f;
        t = t < 65535.f ? t : 65535.f;
        return (uint16_t)(int32_t)t;
    });
}

// 16-bit code of a linear value in (0, 1). The power is taken in double precision and rounded
// to float; just below 1 it can round up to 1, which clamps instead of wrapping to 0.
inline int shortPowCode(float v, double ig) {
    return toCode((float)std::pow((double)v, ig) * 65536.f, 65535);
}

// For much 16-bit output with one exponent the codes come from the least value of each code:
// shortPowCode never decreases with v (for exponents in [0.25, 4] the powers of adjacent floats
// differ by far more than the error of pow), so the number of least values at or below v is its
// code. A first guess comes from a straight line through the power over buckets of 2^15 float bit
// patterns (1/256 of an octave), good to a small fraction of a code; the least values around it
// settle the code. A couple of tables are kept for the whole run.
constexpr int SHORT_OCTAVES = 68; // below 2^-68 every exponent in range gives code 0
constexpr int SHORT_BUCKETS = SHORT_OCTAVES * 256;
constexpr uint32_t shortFirstBucket = (uint32_t)(127 - SHORT_OCTAVES) << 8;
struct ShortCodes {
    float a, b; // dstInvGamma and 0 (the tables need ig in [0.25, 4])
    // at[c + 1]: least value with code c or more, for c = -1 .. 65537 (0 for c <= 0, inf above
    // 65535), so that a guess c and its neighbours index it without checks.
    float at[65539];
    float lineA[SHORT_BUCKETS], lineB[SHORT_BUCKETS]; // guess = A + B v (times 65536)
};
TableSet<ShortCodes, 2> shortCodeSets;

void buildShortCodes(ShortCodes& sc, float ig) {
    const uint32_t oneBits = toBits(1.f);
    auto reaches = [ig](uint32_t b, int c) { return shortPowCode(fromBits(b), ig) >= c; };
    uint32_t prev = 0;
    for (int c = 1; c < 65536; c++) {
        // Bracket the least bit pattern in (prev, oneBits] that reaches c around the exact
        // inverse, then bisect; values at or above 1 are coded 65535 without the table.
        uint32_t lo = prev, hi = oneBits;
        const float guess = (float)std::pow(c / 65536.0, 1.0 / ig);
        const uint32_t g = guess > 0.f && guess < 1.f ? toBits(guess) : 0;
        if (g > lo + 8 && !reaches(g - 8, c)) lo = g - 8;
        if (g && g + 8 < hi && reaches(g + 8, c)) hi = g + 8;
        while (lo + 1 < hi) { // invariant: lo does not reach c (or is prev), hi does (or is 1)
            const uint32_t mid = lo + (hi - lo) / 2;
            if (reaches(mid, c))
                hi = mid;
            else
                lo = mid;
        }
        sc.at[c + 1] = fromBits(hi);
        prev = hi - 1;
    }
    sc.at[0] = sc.at[1] = 0.f;
    sc.at[65537] = sc.at[65538] = INFINITY;
    for (int i = 0; i < SHORT_BUCKETS; i++) {
        const uint32_t b = shortFirstBucket + (uint32_t)i;
        const double v0 = fromBits(b << 15), v1 = fromBits((b + 1) << 15);
        const double w0 = std::pow(v0, (double)ig) * 65536, w1 = std::pow(v1, (double)ig) * 65536;
        const double slope = (w1 - w0) / (v1 - v0);
        sc.lineB[i] = (float)slope;
        sc.lineA[i] = (float)(w0 - slope * v0);
    }
}

// The codes of exponent ig, counting n more samples; null while they go the direct way.
std::shared_ptr<const ShortCodes> shortCodeTable(float ig, int64_t n) {
    if (!(ig >= 0.25f && ig <= 4.f)) return nullptr;
    return shortCodeSets.get(ig, 0.f, n, 1 << 18, [ig](ShortCodes& t) { buildShortCodes(t, ig); });
}

template <int NC> void encodeShortPow(void* dst, const Triple* in, int n, const ImgColorConv* cv) {
    const float ig = cv->dstInvGamma;
    u16a* d = static_cast<u16a*>(dst);
    const auto sc = shortCodeTable(ig, (int64_t)n * NC);
    if (!sc) {
        encodeRun<NC>(d, in, n, [ig](float v) -> uint16_t {
            if (!(v > 0.f)) return 0;
            if (v >= 1.f) return 65535;
            return (uint16_t)shortPowCode(v, ig);
        });
        return;
    }
    const float* __restrict at = sc->at + 1; // at[c]: least value of code c
    const float* __restrict lineA = sc->lineA;
    const float* __restrict lineB = sc->lineB;
    encodeRun<NC>(d, in, n, [at, lineA, lineB](float x) -> uint16_t {
        if (!(x > 0.f)) return 0;
        if (x >= 1.f) return 65535;
        int64_t i = (int64_t)(toBits(x) >> 15) - shortFirstBucket;
        i = i > 0 ? i : 0;
        float w = lineA[i] + lineB[i] * x;
        w = w > 0.f ? w : 0.f;
        w = w < 65535.f ? w : 65535.f;
        const int g = (int)w;
        // The guess is off by at most one: the code is g - 1, g or g + 1 when x lies in
        // [at[g - 1], at[g + 2]); otherwise count from there.
        int c = g - 1 + (x >= at[g]) + (x >= at[g + 1]);
        if (!(at[g - 1] <= x && x < at[g + 2])) {
            c = g;
            while (c < 65535 && at[c + 1] <= x)
                c++;
            while (c > 0 && at[c] > x)
                c--;
        }
        return (uint16_t)c;
    });
}

template <int NC> void encodeShortLog(void* dst, const Triple* in, int n, const ImgColorConv* cv) {
    const float orig = cv->dstLogorig;
    const float k = cv->dstInvGamma * 65536.f;
    encodeRun<NC>(static_cast<u16a*>(dst), in, n, [orig, k](float v) -> uint16_t {
        if (!(v > orig)) return 0;
        return (uint16_t)toCode((float)std::log10((double)(v / orig)) * k, 65535);
    });
}

template <int NC> void encodeFloatCopy(void* dst, const Triple* in, int n, const ImgColorConv*) {
    encodeRun<NC>(static_cast<f32a*>(dst), in, n, [](float v) { return v; });
}

template <int NC> void encodeFloatPow(void* dst, const Triple* in, int n, const ImgColorConv* cv) {
    const float ig = cv->dstInvGamma;
    encodeRun<NC>(static_cast<f32a*>(dst), in, n,
                  [ig](float v) { return std::pow(v < 1e-20f ? 1e-20f : v, ig); });
}

template <int NC> void encodeFloatLog(void* dst, const Triple* in, int n, const ImgColorConv* cv) {
    const float orig = cv->dstLogorig, ig = cv->dstInvGamma;
    encodeRun<NC>(static_cast<f32a*>(dst), in, n, [orig, ig](float v) {
        return v <= 0.f ? -30.f * ig : std::log10(v / orig) * ig;
    });
}

// Unit vectors into 32-bit direction codes; the null vector (and one that is not finite) gives 0.
void encodeNormal(void* dst, const Triple* in, int n, const ImgColorConv*) {
    i32a* d = static_cast<i32a*>(dst);
    for (int i = 0; i < n; i++) {
        double v[3] = {in[i][0], in[i][1], in[i][2]};
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]) ||
            normalizeVector(v) == 0.0)
            d[i] = 0;
        else
            d[i] = encodeDirection(v);
    }
}

// ---------------------------------------------------------------- choosing the routines

// Whether samples of this descriptor can be decoded and encoded at all.
bool codable(const ImgColorSpace* cs) {
    const int nc = PnComponents(cs);
    switch (cs->dtype) {
    case IDTubyte:
    case IDTushort:
    case IDTfloat:
        return nc == 1 || nc == 3;
    case IDTint:
        return cs->format == IPFnormal;
    default:
        return false;
    }
}

ImgColorDecoder chooseDecoder(const ImgColorSpace* cs, bool logDecode, float gamma) {
    const bool three = PnComponents(cs) == 3;
    switch (cs->dtype) {
    case IDTubyte:
        return three ? decodeByte<3> : decodeByte<1>;
    case IDTushort:
        if (logDecode) return three ? decodeShortLog<3> : decodeShortLog<1>;
        if (nearOne(gamma)) return three ? decodeShortLin<3> : decodeShortLin<1>;
        return three ? decodeShortPow<3> : decodeShortPow<1>;
    case IDTint:
        return decodeNormal;
    default:
        if (logDecode) return three ? decodeFloatLog<3> : decodeFloatLog<1>;
        if (nearOne(gamma)) return three ? decodeFloatCopy<3> : decodeFloatCopy<1>;
        return three ? decodeFloatPow<3> : decodeFloatPow<1>;
    }
}

ImgColorEncoder chooseEncoder(const ImgColorSpace* cs, bool logEncode, float invGamma) {
    const bool three = PnComponents(cs) == 3;
    switch (cs->dtype) {
    case IDTubyte:
        if (logEncode) return three ? encodeByteLog<3> : encodeByteLog<1>;
        return three ? encodeByte<3> : encodeByte<1>;
    case IDTushort:
        if (logEncode) return three ? encodeShortLog<3> : encodeShortLog<1>;
        if (nearOne(invGamma)) return three ? encodeShortLin<3> : encodeShortLin<1>;
        return three ? encodeShortPow<3> : encodeShortPow<1>;
    case IDTint:
        return encodeNormal;
    default:
        if (logEncode) return three ? encodeFloatLog<3> : encodeFloatLog<1>;
        if (nearOne(invGamma)) return three ? encodeFloatCopy<3> : encodeFloatCopy<1>;
        return three ? encodeFloatPow<3> : encodeFloatPow<1>;
    }
}

// ---------------------------------------------------------------- building

// An XYZ white this close to (1/3, 1/3) is the equal-energy white of the connection space.
bool equalEnergy(const float white[2]) {
    const double third = 0.3333333333333333;
    return std::fabs(white[0] - third) <= 2e-4 && std::fabs(white[1] - third) <= 2e-4;
}

bool isVectorFormat(int format) {
    return format == IPFvector || format == IPFnormal;
}

void setIdentity(float m[3][3], float d) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m[i][j] = i == j ? d : 0.f;
}

int unsupported() {
    PERROR(ERparameter, "Unsupported color space conversion");
    return 0;
}

const char* typeText(const ImgColorSpace* cs) {
    return cs->dtype >= 0 && cs->dtype < IDTnumTypes ? ImgDataTypeName[cs->dtype] : "unknown";
}
const char* formatText(const ImgColorSpace* cs) {
    return cs->format >= 0 && cs->format < IPFnumFormats ? ImgPixelFormatName[cs->format]
                                                         : "unknown";
}

void traceConversion(const ImgColorSpace* dst, const ImgColorSpace* src) {
    PERROR(ERtrace, PformatMsg("Converting %s%s %s to %s%s %s", PisLogEncoded(src) ? "log " : "",
                               typeText(src), formatText(src), PisLogEncoded(dst) ? "log " : "",
                               typeText(dst), formatText(dst)));
}

} // namespace

int PinitColorConv(ImgColorConv* conv, const ImgColorSpace* dst, const ImgColorSpace* src,
                   float scale, int whiteBalance) {
    if (!conv || !dst || !src) return 0;
    std::memset(conv, 0, sizeof *conv);
    conv->tag = ICCtagBuilding;
    if ((scale <= 0.f && dst->logorig > 0.f) ||
        (scale < 0.f && dst->dtype != IDTint && dst->dtype != IDTfloat)) {
        PERROR(ERparameter, PformatMsg("Illegal scale factor (%e)", (double)scale));
        return 0;
    }
    // NaN counts as illegal too.
    if (!(src->gamma > 0.f) || !(dst->gamma > 0.f)) {
        PERROR(ERparameter, "Illegal gamma");
        return 0;
    }
    conv->srcPixelSize = (int16_t)PpixelSize(src);
    conv->dstPixelSize = (int16_t)PpixelSize(dst);
    const bool srcLog = src->logorig > 0.f;
    conv->srcLogorig = srcLog ? src->logorig : 0.f;
    conv->srcGamma = src->gamma;
    if (!codable(src)) return unsupported();

    // White adaptation only between different whites.
    const bool wb = whiteBalance && !PmatchColorSpace(dst, src, PCMwhite);
    setIdentity(conv->matrix, 1.f);
    conv->useMatrix = 0;

    // Source side: into XYZ with the equal-energy white.
    bool srcMatrix = false;
    switch (src->format) {
    case IPFxyz:
        if (equalEnergy(src->prims[3])) break;
        [[fallthrough]];
    case IPFrgb:
        if (!primariesValid(src->prims) || !(wb ? rgbToXyzWBMatrix(conv->matrix, src->prims)
                                                : rgbToXyzMatrix(conv->matrix, src->prims))) {
            PERROR(ERwarning, "Bad color conversion from source");
            rgbToXyzMatrix(conv->matrix, stdPrimaries);
        }
        conv->useMatrix = 1;
        srcMatrix = true;
        break;
    case IPFgray:
    case IPFalpha:
    case IPFdepth:
        break;
    case IPFvector:
    case IPFnormal:
        if (!isVectorFormat(dst->format)) return unsupported();
        break;
    default:
        return unsupported();
    }

    // Destination side: out of XYZ.
    switch (dst->format) {
    case IPFxyz:
        if (equalEnergy(dst->prims[3])) break;
        [[fallthrough]];
    case IPFrgb: {
        float t[3][3];
        if (!primariesValid(dst->prims) ||
            !(wb ? xyzToRgbWBMatrix(t, dst->prims) : xyzToRgbMatrix(t, dst->prims))) {
            PERROR(ERwarning, "Bad color conversion to destination");
            xyzToRgbMatrix(t, stdPrimaries);
        }
        multiplyColorMatrix(conv->matrix, conv->matrix, t);
        // Equal primaries and white leave the pixels untransformed; the exact identity (rather
        // than the rounded product of the two matrices) then carries a scale alone.
        conv->useMatrix = srcMatrix ? !PmatchColorSpace(dst, src, PCMprims | PCMwhite) : 1;
        if (!conv->useMatrix) setIdentity(conv->matrix, 1.f);
        break;
    }
    case IPFgray:
    case IPFalpha:
    case IPFdepth:
        break;
    case IPFvector:
    case IPFnormal:
        if (!isVectorFormat(src->format)) return unsupported();
        break;
    default:
        return unsupported();
    }

    const bool dstLog = dst->logorig > 0.f;
    conv->dstLogorig = dstLog ? dst->logorig : 0.f;
    conv->dstInvGamma = (float)(1.0 / (double)dst->gamma);
    if (!codable(dst)) return unsupported();

    // Gamma folding: without a matrix one power function does the work of two.
    if (!conv->useMatrix && !srcLog && !dstLog) {
        const float g = conv->srcGamma * conv->dstInvGamma;
        float e; // exponent that carries the scale onto the stored values
        if (g >= 1.f) {
            conv->srcGamma = g;
            conv->dstInvGamma = 1.f;
            e = 1.f / dst->gamma;
        } else {
            conv->srcGamma = 1.f;
            conv->dstInvGamma = g;
            e = 1.f / src->gamma;
        }
        if (scale != 0.f)
            scale = (float)std::copysign(std::pow(std::fabs((double)scale), (double)e), scale);
    }
    conv->offset = 0.f;

    // Placing the scale.
    bool logDecode = srcLog;
    if (!srcLog) {
        for (auto& row : conv->matrix)
            for (float& m : row)
                m *= scale;
        if (!unitScale(scale)) conv->useMatrix = 1;
    } else if (dstLog && !conv->useMatrix) {
        // Log to log: stored values map linearly, out = m * in + offset.
        logDecode = false;
        conv->srcLogorig = conv->dstLogorig = 0.f;
        conv->srcGamma = conv->dstInvGamma = 1.f;
        const float q = scale * src->logorig / dst->logorig;
        conv->offset = (float)(std::log10((double)q) / dst->gamma);
        const float m = src->gamma / dst->gamma;
        setIdentity(conv->matrix, m);
        conv->useMatrix = std::fabs(1.f - m) > 0.001f;
    } else {
        // The decoder stays logarithmic whatever the sign of the scale.
        conv->srcLogorig *= scale;
    }

    // Tables: an 8-bit code stands for the centre of its interval.
    const float K = (float)(M_LN10 / 256.0);
    for (int i = 0; i < 256; i++) {
        float v;
        if (logDecode)
            v = conv->srcLogorig * std::exp(((float)i + 0.5f) * conv->srcGamma * K);
        else if (conv->srcGamma != 1.f)
            v = (float)std::pow((i + 0.5) / 256.0, (double)conv->srcGamma);
        else
            v = (float)((i + 0.5) / 256.0);
        conv->srcTable[i] = v;
    }
    if (!(conv->dstLogorig > 0.f)) {
        for (int j = 0; j < 1024; j++) {
            conv->dstTable[j] =
                conv->dstInvGamma != 1.f
                    ? (uint8_t)toCode(
                          std::pow((j + 0.5) / 1024.0, (double)conv->dstInvGamma) * 256.0, 255)
                    : (uint8_t)(j >> 2);
        }
    }

    conv->decode = chooseDecoder(src, logDecode, conv->srcGamma);
    conv->encode = chooseEncoder(dst, conv->dstLogorig > 0.f, conv->dstInvGamma);
    conv->tag = ICCtagValid;
    return 1;
}

ImgColorConv* PcreateColorConv(const ImgColorSpace* dst, const ImgColorSpace* src, float scale,
                               int whiteBalance) {
    if (!dst || !src) return nullptr;
    MallocPtr<ImgColorConv> conv = PallocArray<ImgColorConv>(1); // the caller frees it
    if (!conv) {
        PERROR(ERmemory, "Out of memory in PcreateColorConv");
        return nullptr;
    }
    if (!PinitColorConv(conv.get(), dst, src, scale, whiteBalance)) return nullptr;
    return conv.release();
}

// ---------------------------------------------------------------- pixel runs

namespace {

// out = matrix . in for n triples; out may be in itself.
template <bool InPlace>
void applyMatrix(Triple* out, const Triple* in, int n, const float m[3][3]) {
    const float m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
    const float m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
    const float m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
    auto body = [&](Triple* o, const Triple* p) {
        for (int i = 0; i < n; i++) {
            const float x = p[i][0], y = p[i][1], z = p[i][2];
            o[i][0] = m00 * x + m01 * y + m02 * z;
            o[i][1] = m10 * x + m11 * y + m12 * z;
            o[i][2] = m20 * x + m21 * y + m22 * z;
        }
    };
    if constexpr (InPlace) {
        body(out, out);
    } else {
        Triple* __restrict o = out;
        const Triple* __restrict p = in;
        body(o, p);
    }
}

// out = in + offset for every component; out may be in itself.
void addOffset(Triple* out, const Triple* in, int n, float offset) {
    float* o = &out[0][0];
    const float* p = &in[0][0];
    for (int k = 0; k < 3 * n; k++)
        o[k] = p[k] + offset;
}

bool floatAligned(const void* p) {
    return ((uintptr_t)p & (alignof(float) - 1)) == 0;
}

} // namespace

namespace {

// The chunk loop of PconvertPixels.
void runChunks(uint8_t* dst, const uint8_t* src, int n, const ImgColorConv* conv) {
    // Runs in separate memory skip the buffer where a stage is a plain copy of float triples: the
    // decoder then reads the source floats directly, or the last stage writes the destination.
    const uintptr_t s0 = (uintptr_t)src, d0 = (uintptr_t)dst;
    const bool apart = d0 + (uintptr_t)n * conv->dstPixelSize <= s0 ||
                       s0 + (uintptr_t)n * conv->srcPixelSize <= d0;
    const bool srcDirect = apart && conv->decode == decodeFloatCopy<3> && floatAligned(src);
    const bool dstDirect = apart && conv->encode == encodeFloatCopy<3> && floatAligned(dst);
    alignas(64) float buf[CHUNK][3];
    while (n > 0) {
        const int k = n < CHUNK ? n : CHUNK;
        Triple* work = dstDirect ? reinterpret_cast<Triple*>(dst) : buf;
        const Triple* cur;
        if (srcDirect) {
            cur = reinterpret_cast<const Triple*>(src);
        } else {
            conv->decode(work, src, k, conv);
            cur = work;
        }
        if (conv->useMatrix) {
            if (cur == work)
                applyMatrix<true>(work, work, k, conv->matrix);
            else
                applyMatrix<false>(work, cur, k, conv->matrix);
            cur = work;
        }
        if (conv->offset != 0.f) {
            addOffset(work, cur, k, conv->offset);
            cur = work;
        }
        if (!dstDirect)
            conv->encode(dst, cur, k, conv);
        else if (cur != work)
            std::memcpy(dst, cur, (size_t)k * sizeof(Triple));
        n -= k;
        if (n == 0) break;
        src += (ptrdiff_t)k * conv->srcPixelSize;
        dst += (ptrdiff_t)k * conv->dstPixelSize;
    }
}

// out[k] = lut[in[k * stride]] for count samples of type T.
template <class T>
void mapBytes(uint8_t* out, const uint8_t* __restrict in, size_t count, size_t stride,
              const T* __restrict lut) {
    typedef T Ta __attribute__((aligned(1), may_alias));
    Ta* __restrict o = reinterpret_cast<Ta*>(out);
    for (size_t k = 0; k < count; k++)
        o[k] = lut[in[k * stride]];
}

// Sample c of each of n three-sample pixels of type T from the byte of the same pixel.
template <class T>
void mapSpread(uint8_t* out, const uint8_t* __restrict in, int n, int c, const T* __restrict lut) {
    typedef T Ta __attribute__((aligned(1), may_alias));
    Ta* __restrict o = reinterpret_cast<Ta*>(out) + c;
    for (int i = 0; i < n; i++)
        o[3 * i] = lut[in[i]];
}

constexpr int BYTE_LUT_RUN = 1024; // pixels in a run that justify converting all 256 codes first

// Byte sources without a matrix or offset: every output sample depends on one input sample only,
// so a long run maps its samples through the results of all 256 codes, computed by the ordinary
// path. Returns false when this does not apply.
bool byteRun(uint8_t* dst, const uint8_t* src, int n, const ImgColorConv* conv) {
    const bool three = conv->decode == decodeByte<3>;
    if ((!three && conv->decode != decodeByte<1>) || conv->useMatrix || conv->offset != 0.f ||
        conv->encode == encodeNormal || n < BYTE_LUT_RUN)
        return false;
    const uintptr_t s0 = (uintptr_t)src, d0 = (uintptr_t)dst;
    if (!(d0 + (uintptr_t)n * conv->dstPixelSize <= s0 ||
          s0 + (uintptr_t)n * conv->srcPixelSize <= d0))
        return false;
    const int sps = conv->srcPixelSize, dps = conv->dstPixelSize;
    uint8_t codes[256 * 3];
    for (int i = 0; i < 256 * sps; i++)
        codes[i] = (uint8_t)(i / sps);
    alignas(16) uint8_t lut[256 * 12]; // pixel b: the result for a source pixel of samples b
    runChunks(lut, codes, 256, conv);
    // Three destination samples per pixel (3, 6 or 12 bytes) or one (1, 2 or 4).
    const bool threeOut = dps % 3 == 0;
    const int ds = threeOut ? dps / 3 : dps;
    if (ds != 1 && ds != 2 && ds != 4) return false;
    // Results per sample value: component 0 of each result pixel (all components are equal).
    uint8_t per[256];
    uint16_t per16[256];
    uint32_t per32[256];
    for (int b = 0; b < 256; b++) {
        const uint8_t* r = lut + (size_t)b * dps;
        if (ds == 1) per[b] = r[0];
        if (ds == 2) std::memcpy(&per16[b], r, 2);
        if (ds == 4) std::memcpy(&per32[b], r, 4);
    }
    // Three samples in and out map one to one; one in gives the same value in every sample out;
    // three in and one out take the middle sample.
    const size_t count = threeOut ? 3 * (size_t)n : (size_t)n;
    const size_t stride = three && !threeOut ? 3 : 1;
    const uint8_t* in = three && !threeOut ? src + 1 : src;
    if (three || !threeOut) {
        if (ds == 1) {
            bool identity = stride == 1;
            for (int b = 0; identity && b < 256; b++)
                identity = per[b] == b;
            if (identity) {
                std::memcpy(dst, src, count);
                return true;
            }
        }
        switch (ds) {
        case 1:
            mapBytes<uint8_t>(dst, in, count, stride, per);
            break;
        case 2:
            mapBytes<uint16_t>(dst, in, count, stride, per16);
            break;
        default:
            mapBytes<uint32_t>(dst, in, count, stride, per32);
            break;
        }
        return true;
    }
    // One sample in, three out: every output sample of pixel i comes from byte i.
    for (int c = 0; c < 3; c++) {
        switch (ds) {
        case 1:
            mapSpread<uint8_t>(dst, src, n, c, per);
            break;
        case 2:
            mapSpread<uint16_t>(dst, src, n, c, per16);
            break;
        default:
            mapSpread<uint32_t>(dst, src, n, c, per32);
            break;
        }
    }
    return true;
}

// A run of n > 0 pixels past the checks of PconvertPixels; reports nothing, so any thread may
// run it.
void convertRun(uint8_t* dst, const uint8_t* src, int n, const ImgColorConv* conv) {
    if (!byteRun(dst, src, n, conv)) runChunks(dst, src, n, conv);
}

// Build the tables that conv uses for this many pixels before a loop converts them on several
// threads (each would otherwise take the direct way until one of them has built the table).
void warmTables(const ImgColorConv* cv, int64_t pixels) {
    if (cv->decode == decodeShortPow<1>) shortTable(shortPow(cv), pixels);
    if (cv->decode == decodeShortPow<3>) shortTable(shortPow(cv), 3 * pixels);
    if (cv->decode == decodeShortLog<1>) shortTable(shortLog(cv), pixels);
    if (cv->decode == decodeShortLog<3>) shortTable(shortLog(cv), 3 * pixels);
    if (cv->encode == encodeByte<1>) byteCodeTable(cv, pixels);
    if (cv->encode == encodeByte<3>) byteCodeTable(cv, 3 * pixels);
    if (cv->encode == encodeShortPow<1>) shortCodeTable(cv->dstInvGamma, pixels);
    if (cv->encode == encodeShortPow<3>) shortCodeTable(cv->dstInvGamma, 3 * pixels);
}

} // namespace

int PconvertPixels(void* dstPixels, const void* srcPixels, int n, const ImgColorConv* conv) {
    if (!dstPixels || !srcPixels || !conv) return 0;
    if (conv->tag != ICCtagValid) {
        PERROR(ERparameter, "Invalid color conversion");
        return 0;
    }
    if (n <= 0) return n == 0;
    // A growing pixel overwrites source pixels not yet decoded once a run spans two chunks.
    if (dstPixels == srcPixels && conv->dstPixelSize > conv->srcPixelSize && n > CHUNK) {
        PERROR(ERparameter, "Cannot map pixel buffer onto itself");
        return 0;
    }
    convertRun(static_cast<uint8_t*>(dstPixels), static_cast<const uint8_t*>(srcPixels), n, conv);
    return 1;
}

// ---------------------------------------------------------------- images

namespace {

inline uint8_t* rowAddr(const ImgStruct* im, int y) {
    return im->img + (ptrdiff_t)y * im->rowsize;
}

inline int64_t absRow(const ImgStruct* im) {
    return std::llabs((long long)im->rowsize);
}

// The bytes an image's rows span, first to last, for pixels of ps bytes.
void spanOf(const ImgStruct* im, int ps, intptr_t& lo, intptr_t& hi) {
    const intptr_t a = (intptr_t)im->img, b = a + (intptr_t)(im->yres - 1) * im->rowsize;
    lo = std::min(a, b);
    hi = std::max(a, b) + (intptr_t)im->xres * ps;
}

// Whether every row of dst depends only on the same row of src, so that rows may be converted in
// any order and at once: the images lie apart, or are the same rows, each long enough for the
// larger of the pixels (ps bytes).
bool rowsIndependent(const ImgStruct* dst, const ImgStruct* src, int ps) {
    if (dst->img == src->img)
        return dst->rowsize == src->rowsize && absRow(dst) >= (int64_t)dst->xres * ps;
    intptr_t dlo, dhi, slo, shi;
    spanOf(dst, PpixelSize(dst->csp), dlo, dhi);
    spanOf(src, PpixelSize(src->csp), slo, shi);
    return dhi <= slo || shi <= dlo;
}

// Rows per piece of a loop over rows of w pixels: pieces of about 64K pixels or more, so that
// small images stay on the calling thread.
int64_t rowGrain(int64_t w) {
    return std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(w, 1));
}

// Whether rows processed in order would overwrite source rows before they are read, in whichever
// direction: the two ranges overlap with the same orientation and neither contains the other.
bool badOverlap(const ImgStruct* dst, const ImgStruct* src) {
    if (dst->img == src->img || !PimagesOverlap(dst, src)) return false;
    if ((dst->rowsize < 0) != (src->rowsize < 0)) return false;
    const intptr_t ds = (intptr_t)dst->img, ss = (intptr_t)src->img;
    const intptr_t de = ds + (intptr_t)dst->yres * dst->rowsize;
    const intptr_t se = ss + (intptr_t)src->yres * src->rowsize;
    return (ds < ss) != (de < se);
}

// Copy the rows of src into dst (identical descriptors, same size), in an order that is safe for
// images sharing memory.
int copyRows(ImgStruct* dst, const ImgStruct* src) {
    if (badOverlap(dst, src)) {
        PERROR(ERparameter, "Bad image overlap for copy");
        return 0;
    }
    const size_t rowBytes = (size_t)src->xres * (size_t)PpixelSize(src->csp);
    bool down;
    if (dst->img == src->img) {
        if (dst->rowsize == src->rowsize) return 1;
        down = absRow(dst) < absRow(src);
    } else {
        down = dst->img < src->img;
    }
    if (rowsIndependent(dst, src, PpixelSize(src->csp))) {
        PparallelFor(src->yres, rowGrain(src->xres * (int64_t)PpixelSize(src->csp) / 4),
                     [&](int64_t b, int64_t e) {
                         for (int64_t y = b; y < e; y++)
                             std::memcpy(rowAddr(dst, (int)y), rowAddr(src, (int)y), rowBytes);
                     });
        return 1;
    }
    for (int k = 0; k < src->yres; k++) {
        const int y = down ? k : src->yres - 1 - k;
        std::memmove(rowAddr(dst, y), rowAddr(src, y), rowBytes);
    }
    return 1;
}

} // namespace

int PapplyColorConv(ImgStruct* dst, const ImgStruct* src, const ImgColorConv* conv) {
    if (!dst || !src || !conv || !dst->img || !src->img || !dst->csp || !src->csp) return 0;
    if (dst->xres != src->xres || dst->yres != src->yres) {
        PERROR(ERparameter, "Mismatched image dimensions");
        return 0;
    }
    // A conversion for other pixel sizes would run past the rows.
    if (conv->tag != ICCtagValid || conv->srcPixelSize != PpixelSize(src->csp) ||
        conv->dstPixelSize != PpixelSize(dst->csp)) {
        PERROR(ERparameter, "Invalid color conversion");
        return 0;
    }
    if (badOverlap(dst, src)) {
        PERROR(ERparameter, "Bad image overlap for color conversion");
        return 0;
    }
    const int xres = src->xres, yres = src->yres;
    if (!rowsIndependent(dst, src, std::max(conv->srcPixelSize, conv->dstPixelSize))) {
        const bool down =
            dst->img < src->img || (dst->img == src->img && absRow(src) >= absRow(dst));
        for (int k = 0; k < yres; k++) {
            const int y = down ? k : yres - 1 - k;
            if (!PconvertPixels(rowAddr(dst, y), rowAddr(src, y), xres, conv)) return 0;
        }
        return 1;
    }
    // Each row on its own: the rows go to the thread pool, and the one check that depends on the
    // rows (the same for all of them) is made here.
    if (xres <= 0 || yres <= 0) return 1;
    if (dst->img == src->img && conv->dstPixelSize > conv->srcPixelSize && xres > CHUNK) {
        PERROR(ERparameter, "Cannot map pixel buffer onto itself");
        return 0;
    }
    warmTables(conv, (int64_t)xres * yres);
    PparallelFor(yres, rowGrain(xres), [&](int64_t b, int64_t e) {
        for (int64_t y = b; y < e; y++)
            convertRun(rowAddr(dst, (int)y), rowAddr(src, (int)y), xres, conv);
    });
    return 1;
}

int PconvertImage(ImgStruct* dst, const ImgStruct* src, float scale) {
    if (!src || !src->img || !src->csp || !dst || !dst->csp) return 0;
    if (dst->img) {
        if (dst->xres != src->xres || dst->yres != src->yres) {
            PERROR(ERparameter, "Mismatched image dimensions");
            return 0;
        }
        // Flipped images have negative row sizes.
        if (absRow(dst) < (int64_t)dst->xres * PpixelSize(dst->csp)) {
            PERROR(ERparameter, "New pixel size does not fit");
            return 0;
        }
    } else {
        dst->xres = src->xres;
        dst->yres = src->yres;
        if (!PnewImage(dst, 0)) return 0;
    }
    if (dst->csp->format == IPFnormal) {
        scale = 1.f;
    } else if (scale == 0.f) {
        if (PisLogEncoded(dst->csp)) PERROR(ERwarning, "Scaling log image by zero");
        return PfillImage(dst, nullptr);
    }
    int ok;
    if (unitScale(scale) && PmatchColorSpace(dst->csp, src->csp, PCMall)) {
        ok = copyRows(dst, src);
    } else {
        traceConversion(dst->csp, src->csp);
        ImgColorConv conv;
        ok =
            PinitColorConv(&conv, dst->csp, src->csp, scale, 1) && PapplyColorConv(dst, src, &conv);
    }
    if (!ok) PfreeImage(dst);
    return ok;
}

int PconvertImageCS(ImgStruct* img, const ImgColorSpace* cs, float scale) {
    if (!img || !img->img || !img->csp || !cs) return 0;
    // The descriptor copy that PnewImage keeps at the front of the image's own block, known when
    // the image or the target points at it (a caller may have relabelled the pixels).
    const uint8_t* front = img->mbase ? PmemData(img->mbase) : nullptr;
    const ImgColorSpace* own = !front ? nullptr
                               : reinterpret_cast<const uint8_t*>(img->csp) == front ? img->csp
                               : reinterpret_cast<const uint8_t*>(cs) == front       ? cs
                                                                                     : nullptr;
    if (PmatchColorSpace(img->csp, cs, PCMall)) {
        if (cs->permanent || cs == own) img->csp = cs;
        return PconvertImage(img, img, scale);
    }
    ImgStruct src{};
    ImgColorSpace oldCs;
    const ImgColorSpace* newCs = cs;
    // Pixels that do not grow are converted in place, row by row within the old rows (a smaller
    // pixel keeps the old row size): no second block beside the first, so converting a float
    // picture to 8 or 16 bits needs no more memory than the picture.
    const bool fits = PpixelSize(cs) <= PpixelSize(img->csp);
    const bool shared = img->mbase && img->mbase->nrefs > 1;
    if (!fits || shared || (!cs->permanent && !own)) {
        // Fresh pixels: the old ones (and their reference) move to the source record.
        src = *img;
        img->img = nullptr;
        img->mbase = nullptr;
    } else if (!cs->permanent) {
        // In place, with the new descriptor written over the image's own copy.
        PlinkSubimage(&src, img, nullptr);
        oldCs = PcopyColorSpace(*img->csp);
        src.csp = &oldCs;
        *const_cast<ImgColorSpace*>(own) = PcopyColorSpace(*cs);
        newCs = own;
    } else {
        PlinkSubimage(&src, img, nullptr);
    }
    img->csp = newCs;
    const int ok = PconvertImage(img, &src, scale);
    PfreeImage(&src);
    return ok;
}

int PconvertImageCB(const ImgStruct* img, const ImgColorSpace* cs, float scale,
                    PconvertRowCallback callback, void* userData) {
    if (!img || !img->img || !img->csp || !cs || !callback) return -1;
    if (cs->format == IPFnormal) scale = 1.f;
    int64_t sum = 0;
    if (unitScale(scale) && PmatchColorSpace(cs, img->csp, PCMall)) {
        for (int y = 0; y < img->yres; y++) {
            const int r = callback(rowAddr(img, y), img->xres, y, userData);
            if (r < 0) return r;
            sum += r;
        }
        return sum > INT32_MAX ? INT32_MAX : (int)sum;
    }
    traceConversion(cs, img->csp);
    ImgColorConv conv;
    if (!PinitColorConv(&conv, cs, img->csp, scale, 1)) return -1;
    const int64_t rowBytes = PcheckedSize(1, img->xres, conv.dstPixelSize);
    const MallocPtr<uint8_t> row = PallocArray<uint8_t>(rowBytes);
    if (!row) {
        PERROR(ERmemory, "Out of memory in PconvertImageCB");
        return -1;
    }
    for (int y = 0; y < img->yres; y++) {
        const int r = PconvertPixels(row.get(), rowAddr(img, y), img->xres, &conv)
                          ? callback(row.get(), img->xres, y, userData)
                          : -1;
        if (r < 0) return r;
        sum += r;
    }
    return sum > INT32_MAX ? INT32_MAX : (int)sum;
}

// ---------------------------------------------------------------- colors and the cache

ImgColor PconvertColor(const ImgColor& color, const ImgColorSpace* cs) {
    ImgColor out;
    if (!cs || !color.csp) return out;
    if (PmatchColorSpace(cs, color.csp, PCMall)) {
        out = color;
        out.csp = cs;
        return out;
    }
    const ImgColorConv* conv = PgetColorConv(cs, color.csp);
    if (!conv || conv->srcPixelSize > (int)sizeof color.v ||
        conv->dstPixelSize > (int)sizeof color.v)
        return out;
    ImgColor c = color;
    if (!PconvertPixels(c.v.b, c.v.b, 1, conv)) return out;
    // Only the destination pixel is meaningful; the rest of the bytes are cleared.
    std::memset(c.v.b + conv->dstPixelSize, 0, sizeof c.v - conv->dstPixelSize);
    c.csp = cs;
    return c;
}

namespace {

// One cached conversion. Descriptor pointers are permanent descriptors or copies owned by the
// cache (permanent 0); nodes with the same destination are adjacent and share its pointer.
struct CacheNode {
    CacheNode* next;
    const ImgColorSpace* dst;
    const ImgColorSpace* src;
    ImgColorConv conv;
};

CacheNode* cacheHead = nullptr; // lives for the whole run

inline bool cacheOwned(const ImgColorSpace* cs) {
    return !cs->permanent;
}

// A descriptor the cache may keep: cs itself when it is permanent, otherwise a copy that the
// cache owns once the node holding it is linked in.
struct KeptDescriptor {
    const ImgColorSpace* cs = nullptr;
    std::unique_ptr<ImgColorSpace> copy;
    explicit KeptDescriptor(const ImgColorSpace* from) {
        if (!from) return;
        if (from->permanent) {
            cs = from;
        } else if ((copy = std::unique_ptr<ImgColorSpace>(new (std::nothrow) ImgColorSpace))) {
            *copy = PcopyColorSpace(*from);
            cs = copy.get();
        }
    }
    // The descriptor, now owned by the list.
    const ImgColorSpace* release() {
        copy.release();
        return cs;
    }
};

// Free a copy the cache owns (a permanent descriptor replaces it).
void dropDescriptor(const ImgColorSpace* cs) {
    if (cs && cacheOwned(cs)) delete cs;
}

} // namespace

const ImgColorConv* PgetColorConv(const ImgColorSpace* dst, const ImgColorSpace* src) {
    if (!dst || !src) return nullptr;
    CacheNode* head = cacheHead;
    while (head && !PmatchColorSpace(head->dst, dst, PCMall))
        head = head->next;
    if (head) {
        if (dst->permanent && cacheOwned(head->dst)) {
            const ImgColorSpace* copy = head->dst;
            for (CacheNode* nd = head; nd && nd->dst == copy; nd = nd->next)
                nd->dst = dst;
            dropDescriptor(copy);
        }
        for (CacheNode* nd = head; nd && nd->dst == head->dst; nd = nd->next) {
            if (!PmatchColorSpace(nd->src, src, PCMall)) continue;
            if (src->permanent && cacheOwned(nd->src)) {
                dropDescriptor(nd->src);
                nd->src = src;
            }
            return &nd->conv;
        }
    }
    // A new node; what it takes is released on every failure until it is linked in.
    std::unique_ptr<CacheNode> node(new (std::nothrow) CacheNode);
    if (!node) {
        PERROR(ERmemory, "Out of memory in PgetColorConv");
        return nullptr;
    }
    if (!PinitColorConv(&node->conv, dst, src, 1.f, 1)) return nullptr;
    KeptDescriptor keptDst(head ? nullptr : dst), keptSrc(src);
    if ((!head && !keptDst.cs) || !keptSrc.cs) {
        PERROR(ERmemory, "Out of memory in PgetColorConv");
        return nullptr;
    }
    node->dst = head ? head->dst : keptDst.release();
    node->src = keptSrc.release();
    CacheNode* const linked = node.release();
    if (head) {
        linked->next = head->next;
        head->next = linked;
    } else {
        linked->next = cacheHead;
        cacheHead = linked;
    }
    return &linked->conv;
}

int PgetColorConvDescriptors(const ImgColorConv* conv, const ImgColorSpace** dst,
                             const ImgColorSpace** src) {
    for (CacheNode* nd = cacheHead; nd; nd = nd->next) {
        if (&nd->conv != conv) continue;
        if (dst) *dst = nd->dst;
        if (src) *src = nd->src;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- automatic white balance

#include "scoped.h"

namespace {

// The reference segment in the Sharp (r, g) plane; its ends are the chromaticities of warm and
// cool daylight.
constexpr float WB_P1[2] = {0.2871f, 0.3828f};
constexpr float WB_P2[2] = {0.4517f, 0.2034f};
constexpr float WB_MIN_WEIGHT = 0.1f;

// 1 on the segment, 0.5 at a sixth of its length from it, 0.1 at half its length.
float whiteWeight(float r, float g) {
    const float dx = WB_P1[0] - WB_P2[0], dy = WB_P1[1] - WB_P2[1];
    const float L2 = dx * dx + dy * dy, s = L2 / 36.f;
    const float d1 = (r - WB_P1[0]) * (r - WB_P1[0]) + (g - WB_P1[1]) * (g - WB_P1[1]);
    const float d2 = (r - WB_P2[0]) * (r - WB_P2[0]) + (g - WB_P2[1]) * (g - WB_P2[1]);
    float d;
    if (d2 > d1 && d2 - d1 > L2) {
        d = d1;
    } else if (d2 <= d1 && d1 - d2 > L2) {
        d = d2;
    } else { // the projection falls on the segment: squared distance to the line
        const float t = L2 + d2 - d1;
        d = d2 - 0.25f * t * t / L2;
    }
    return s / (s + d);
}

} // namespace

int PautoWhiteBalance(ImgStruct* img, float amount, int keepDescriptor) {
    if (!img || !img->img || !img->csp) return 0;
    if (amount <= 0.01f) return 1;
    // Beyond 1 the blend leaves the segment between the two whites and can zero a channel.
    if (!(amount <= 1.f)) {
        PERROR(ERparameter,
               PformatMsg("White balance amount %g out of range (above 0, at most 1)", amount));
        return 0;
    }
    if (PnComponents(img->csp) != 3) {
        PERROR(ERparameter, "Input to PautoWhiteBalance not in color");
        return 0;
    }
    ImgColorConv toSharp;
    if (!PinitColorConv(&toSharp, &ICSlinearSharp, img->csp, 1.f, 0)) return 0;
    ScopedImage sharp(img->xres, img->yres, &ICSlinearSharp);
    if (!PnewImage(&sharp.im, 0)) return 0;

    // Weighted mean chromaticity of the plausible pixels. Sums in double: float sums drift
    // visibly over millions of pixels. The conversion runs on the thread pool, the sums row by
    // row in order.
    double Sr = 0, Sg = 0, Sw = 0;
    const bool converted = PapplyColorConv(&sharp.im, img, &toSharp) != 0;
    for (int y = 0; converted && y < img->yres; y++) {
        const float* row = reinterpret_cast<const float*>(rowAddr(&sharp.im, y));
        for (int x = 0; x < img->xres; x++) {
            const float* p = row + 3 * x;
            const float sum = p[0] + p[1] + p[2];
            if (!(sum > 0)) continue;
            const float r = p[0] / sum, g = p[1] / sum;
            const float w = whiteWeight(r, g);
            if (!(w >= WB_MIN_WEIGHT)) continue;
            Sr += w * r;
            Sg += w * g;
            Sw += w;
        }
    }
    if (!(Sw > (double)img->xres * 0.1 * img->yres / 1000)) {
        PERROR(ERwarning, "Too few pixels of plausible color for white balance; colors left "
                          "unchanged");
        return 1;
    }

    // The estimate in XYZ with Y = 1.
    ColorMatrix sharpToXyz, xyzToSharp;
    if (!rgbToXyzMatrix(sharpToXyz, ICSlinearSharp.prims) ||
        !xyzToRgbMatrix(xyzToSharp, ICSlinearSharp.prims))
        return 0;
    const double rm = Sr / Sw, gm = Sg / Sw;
    const float ES[3] = {(float)(rm / gm), 1.f, (float)((1 - rm) / gm - 1)};
    float E[3];
    colorTransform(E, sharpToXyz, ES);
    const float estimate[3] = {E[0] / E[1], 1.f, E[2] / E[1]};
    const float* white = img->csp->prims[3];
    const float esum = estimate[0] + estimate[1] + estimate[2];
    PERROR(ERtrace, PformatMsg("Shifting white from (%.4f,%.4f) %.0f%% to estimated WPT (%.4f,%.4f)",
                               white[0], white[1], 100.0 * amount, estimate[0] / esum,
                               1.0 / esum));

    // Blend the two whites in Sharp coordinates.
    const float old[3] = {white[0] / white[1], 1.f, (1 - white[0]) / white[1] - 1};
    float A[3], O[3], N[3];
    colorTransform(A, xyzToSharp, estimate);
    colorTransform(O, xyzToSharp, old);
    for (int c = 0; c < 3; c++) N[c] = amount * A[c] + (1 - amount) * O[c];
    if (!(N[0] > 0 && N[1] > 0 && N[2] > 0)) {
        PERROR(ERparameter, "Cannot white-balance: the blended white has no positive channels");
        return 0;
    }
    float NW[3];
    colorTransform(NW, sharpToXyz, N);
    const float nsum = NW[0] + NW[1] + NW[2];
    ImgColorSpace balancedCS = PcopyColorSpace(ICSlinearSharp);
    balancedCS.prims[3][0] = NW[0] / nsum;
    balancedCS.prims[3][1] = NW[1] / nsum;
    sharp.im.csp = &balancedCS;

    if (!keepDescriptor) {
        ImgColorSpace newCS = PcopyColorSpace(*img->csp);
        newCS.prims[3][0] = balancedCS.prims[3][0];
        newCS.prims[3][1] = balancedCS.prims[3][1];
        PfreeImage(img);
        img->csp = &newCS;
        if (!PnewImage(img, 0)) { // the copy of newCS lives in the new block
            img->csp = nullptr;
            return 0;
        }
    }
    // diag(1/N) first carries the blended white onto (1, 1, 1), the white of balancedCS.
    ImgColorConv back;
    if (!PinitColorConv(&back, img->csp, &balancedCS, 1.f, keepDescriptor)) return 0;
    const ColorMatrix diag = {{1 / N[0], 0, 0}, {0, 1 / N[1], 0}, {0, 0, 1 / N[2]}};
    multiplyColorMatrix(back.matrix, diag, back.matrix);
    back.useMatrix = 1;
    return PapplyColorConv(img, &sharp.im, &back);
}
