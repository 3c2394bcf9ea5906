// Speed of PconvertPixels on 4096 x 4096 pixels for the common pairs of encodings, against a plain
// memcpy of the same source bytes measured in the same run.
//
// Counters: Mpix/s (megapixels per second) and x_memcpy (conversion time over copy time).
// Source pixels: an 8-bit pattern covering every code in smooth ramps with some noise; float
// sources are linear values spread over the same codes' intervals (so dark values are as frequent
// as in real pictures, and no two are alike), 16-bit sources a 16-bit ramp with noise.
#include "picolor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int W = 4096, H = 4096;
constexpr size_t NPIX = (size_t)W * H;

const ImgColorSpace rgb16g = {
    IDTushort, IPFrgb, 0,
    2.2f,      0.f,    {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f}}};
const ImgColorSpace rgb16 = {
    IDTushort, IPFrgb, 0,
    1.f,       0.f,    {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f}}};

uint32_t noise(size_t i) {
    uint32_t h = (uint32_t)i * 2654435761u;
    return (h ^ (h >> 15)) * 2246822519u;
}

const std::vector<uint8_t>& bytes8() {
    static std::vector<uint8_t> v = [] {
        std::vector<uint8_t> b(3 * NPIX);
        for (size_t i = 0; i < b.size(); i++) {
            const size_t p = i / 3, x = p % W, y = p / W;
            b[i] = (uint8_t)(((x + 3 * y + 85 * (i % 3)) / 8 + (noise(i) & 7)) & 255);
        }
        return b;
    }();
    return v;
}

const std::vector<float>& floats709() {
    static std::vector<float> v = [] {
        std::vector<float> f(3 * NPIX);
        const std::vector<uint8_t>& b = bytes8();
        for (size_t i = 0; i < f.size(); i++) {
            const double c = b[i] + (noise(i + 12345) & 1023) / 1024.0; // anywhere in the code
            f[i] = (float)std::pow(c / 256, 2.2);
        }
        return f;
    }();
    return v;
}

const std::vector<uint16_t>& shorts16() {
    static std::vector<uint16_t> v = [] {
        std::vector<uint16_t> s(3 * NPIX);
        for (size_t i = 0; i < s.size(); i++) {
            const size_t p = i / 3, x = p % W, y = p / W;
            s[i] = (uint16_t)((x * 16 + y * 5 + 21845 * (i % 3) + (noise(i) & 255)) & 65535);
        }
        return s;
    }();
    return v;
}

template <class F> double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of a few copies of n bytes (after one to touch the pages).
double memcpySeconds(const void* src, size_t n) {
    static std::vector<uint8_t> dst;
    dst.resize(n);
    std::memcpy(dst.data(), src, n);
    double best = 1e30;
    for (int r = 0; r < 5; r++) {
        best = std::min(best, seconds([&] { std::memcpy(dst.data(), src, n); }));
        benchmark::DoNotOptimize(dst.data());
    }
    return best;
}

void run(benchmark::State& state, const ImgColorSpace* dst, const ImgColorSpace* src,
         const void* pixels) {
    ImgColorConv conv;
    if (!PinitColorConv(&conv, dst, src, 1.f, 1)) {
        state.SkipWithError("no conversion");
        return;
    }
    std::vector<uint8_t> out(NPIX * conv.dstPixelSize);
    PconvertPixels(out.data(), pixels, (int)NPIX, &conv); // warm-up, touches the pages
    double total = 0;
    for (auto _ : state) {
        const double t = seconds([&] { PconvertPixels(out.data(), pixels, (int)NPIX, &conv); });
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(t);
        total += t;
    }
    const double perRun = total / (double)state.iterations();
    const double copy = memcpySeconds(pixels, NPIX * conv.srcPixelSize);
    state.counters["Mpix/s"] = NPIX / perRun / 1e6;
    state.counters["memcpy_Mpix/s"] = NPIX / copy / 1e6;
    state.counters["x_memcpy"] = perRun / copy;
}

void BM_identical_sRGB(benchmark::State& s) {
    run(s, &ICSsRGB, &ICSsRGB, bytes8().data());
}
void BM_identical_float709(benchmark::State& s) {
    run(s, &ICSlinear709, &ICSlinear709, floats709().data());
}
void BM_sRGB_to_float709(benchmark::State& s) {
    run(s, &ICSlinear709, &ICSsRGB, bytes8().data());
}
void BM_float709_to_sRGB(benchmark::State& s) {
    run(s, &ICSsRGB, &ICSlinear709, floats709().data());
}
void BM_float709_to_XYZ(benchmark::State& s) {
    run(s, &ICSxyz, &ICSlinear709, floats709().data());
}
void BM_rgb16gamma_to_float709(benchmark::State& s) {
    run(s, &ICSlinear709, &rgb16g, shorts16().data());
}
void BM_float709_to_rgb16gamma(benchmark::State& s) {
    run(s, &rgb16g, &ICSlinear709, floats709().data());
}
void BM_float709_to_rgb16linear(benchmark::State& s) {
    run(s, &rgb16, &ICSlinear709, floats709().data());
}

#define LUMATIC_BENCH(fn)                                                                          \
    BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)
LUMATIC_BENCH(BM_identical_sRGB);
LUMATIC_BENCH(BM_identical_float709);
LUMATIC_BENCH(BM_sRGB_to_float709);
LUMATIC_BENCH(BM_float709_to_sRGB);
LUMATIC_BENCH(BM_float709_to_XYZ);
LUMATIC_BENCH(BM_rgb16gamma_to_float709);
LUMATIC_BENCH(BM_float709_to_rgb16gamma);
LUMATIC_BENCH(BM_float709_to_rgb16linear);

} // namespace

BENCHMARK_MAIN();
