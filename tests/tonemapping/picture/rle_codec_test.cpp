// The scanline codecs give the bytes of the original byte-by-byte coder (kept here as the
// reference), read every packet kind, and fail on the same damaged scanlines whether a scanline
// is decoded or only passed over; the row pixel codecs give the pixel codecs' bytes and floats.
#include "color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- the reference: the original coder of one byte plane (stride 4), byte by byte
void refWritePlane(std::string& out, const uint8_t* plane, int n) {
    auto at = [plane](int k) { return plane[4 * k]; };
    int j = 0;
    while (j < n) {
        int beg = j, cnt = 0;
        for (; beg < n; beg += cnt) {
            cnt = 1;
            while (cnt < 127 && beg + cnt < n && at(beg + cnt) == at(beg))
                cnt++;
            if (cnt >= 4) break;
        }
        if (beg >= n) cnt = 0;
        if (beg - j > 1 && beg - j < 4) {
            int k = j + 1;
            while (k < beg && at(k) == at(j))
                k++;
            if (k == beg) {
                out += (char)(128 + beg - j);
                out += (char)at(j);
                j = beg;
            }
        }
        while (j < beg) {
            const int m = beg - j < 128 ? beg - j : 128;
            out += (char)m;
            for (int k = 0; k < m; k++)
                out += (char)at(j + k);
            j += m;
        }
        if (cnt >= 4) {
            out += (char)(128 + cnt);
            out += (char)at(beg);
            j = beg + cnt;
        }
    }
}

std::string refScan(const std::vector<RgbePixel>& px) {
    const int n = (int)px.size();
    std::string out;
    if (n < 8 || n > 0x7fff) {
        out.assign(reinterpret_cast<const char*>(px.data()), px.size() * 4);
        return out;
    }
    out += "\x02\x02";
    out += (char)(n >> 8);
    out += (char)(n & 255);
    for (int i = 0; i < 4; i++)
        refWritePlane(out, reinterpret_cast<const uint8_t*>(px.data()) + i, n);
    return out;
}

// Scanlines whose planes hold runs of every length near the packet and vector limits, at every
// offset near a 16-byte boundary, with pairs and triples before runs and runs at the very end.
std::vector<std::vector<RgbePixel>> scanTable() {
    std::vector<std::vector<RgbePixel>> t;
    std::mt19937 rng(20);
    auto noise = [&](int n, int levels) {
        std::vector<RgbePixel> v((size_t)n);
        for (auto& p : v)
            p = RgbePixel{(uint8_t)(rng() % levels), (uint8_t)(rng() % levels),
                          (uint8_t)(rng() % levels), (uint8_t)(120 + rng() % 3)};
        // Flat scanlines cannot hold mantissas 1, 1, 1: those are repeat records.
        if (n < 8 || n > 0x7fff)
            for (auto& p : v)
                if (p.r == 1 && p.g == 1 && p.b == 1) p.r = 0;
        return v;
    };
    for (int n : {7, 8, 9, 15, 16, 17, 18, 19, 20, 21, 31, 32, 33, 35, 127, 128, 129, 130, 131,
                  255, 256, 257, 1000, 4099, 32767, 32768}) {
        for (int levels : {1, 2, 3, 256})
            t.push_back(noise(n, levels));
    }
    for (int n : {40, 64, 300})
        for (int off = 0; off < 24; off++)
            for (int len : {1, 2, 3, 4, 5, 15, 16, 17, 126, 127, 128, 129, 255, 256}) {
                if (off + len > n) continue;
                auto v = noise(n, 256);
                for (int k = off; k < off + len; k++)
                    v[(size_t)k] = RgbePixel{7, 7, 7, 7};
                t.push_back(v);
                // The same run at the end of the scanline.
                auto w = noise(n, 256);
                for (int k = n - len; k < n; k++)
                    w[(size_t)k] = RgbePixel{9, 9, 9, 9};
                t.push_back(w);
            }
    // Pairs and triples of equal bytes right before a run, and between literals.
    for (int gap : {0, 1, 2, 3, 4, 5})
        for (int pre : {2, 3}) {
            std::vector<RgbePixel> v;
            for (int k = 0; k < 20; k++)
                v.push_back(RgbePixel{(uint8_t)k, (uint8_t)(k * 3), (uint8_t)(k * 5), 128});
            for (int k = 0; k < gap; k++)
                v.push_back(RgbePixel{(uint8_t)(200 + k), (uint8_t)(200 + k), 1, 128});
            for (int k = 0; k < pre; k++)
                v.push_back(RgbePixel{50, 50, 50, 50});
            for (int k = 0; k < 30; k++)
                v.push_back(RgbePixel{60, 60, 60, 60});
            t.push_back(v);
        }
    return t;
}

// A stream holding bytes, read back with the file functions.
struct MemStream {
    explicit MemStream(const std::string& bytes) : data(bytes) {
        fp = fmemopen(data.empty() ? nullptr : &data[0], data.size(), "rb");
    }
    ~MemStream() {
        if (fp) std::fclose(fp);
    }
    std::string data;
    FILE* fp;
};

std::string written(const std::vector<RgbePixel>& px) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    EXPECT_EQ(radWriteScan(fp, px.data(), (int)px.size()), 0);
    std::fclose(fp);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

TEST(RleCodec, ScanlinesAreCodedAsTheByteByByteCoderCodesThem) {
    for (const auto& px : scanTable()) {
        const std::string expected = refScan(px);
        std::vector<uint8_t> coded(radScanBound((int)px.size()));
        const size_t len = radEncodeScan(px.data(), (int)px.size(), coded.data());
        ASSERT_LE(len, coded.size());
        ASSERT_EQ(std::string(reinterpret_cast<char*>(coded.data()), len), expected)
            << "scanline of " << px.size();
        ASSERT_EQ(written(px), expected);
    }
}

TEST(RleCodec, ReadingAndPassingOverGiveThePixelsAndTheEnd) {
    for (const auto& px : scanTable()) {
        const int n = (int)px.size();
        const std::string bytes = refScan(px) + "TAIL";
        {
            MemStream s(bytes);
            std::vector<RgbePixel> got((size_t)n);
            ASSERT_EQ(radReadScan(s.fp, got.data(), n), 0);
            ASSERT_EQ(0, std::memcmp(got.data(), px.data(), px.size() * 4));
            ASSERT_EQ(std::ftell(s.fp), (long)bytes.size() - 4);
        }
        MemStream s(bytes);
        std::vector<RgbePixel> scratch((size_t)n);
        ASSERT_EQ(radSkipScan(s.fp, scratch.data(), n), 0);
        ASSERT_EQ(std::ftell(s.fp), (long)bytes.size() - 4);
    }
}

std::string mark(int n) {
    return std::string("\x02\x02", 2) + (char)(n >> 8) + (char)(n & 255);
}

TEST(RleCodec, HandMadePacketsOfEveryKind) {
    // Ten pixels; each plane uses other packets: short runs 130 and 131, a long run, literals of
    // one and of several bytes, an empty literal.
    std::string b = mark(10);
    b += std::string("\x82\x05\x83\x06\x05\x01\x02\x03\x04\x05", 10);   // plane 0
    b += std::string("\x8a\x07", 2);                                    // plane 1
    b += std::string("\x00\x01\x09\x89\x08", 5);                        // plane 2
    b += std::string("\x0a", 1) + std::string("\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89", 10);
    const uint8_t p0[10] = {5, 5, 6, 6, 6, 1, 2, 3, 4, 5};
    const uint8_t p2[10] = {9, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    MemStream s(b);
    RgbePixel px[10];
    ASSERT_EQ(radReadScan(s.fp, px, 10), 0);
    for (int k = 0; k < 10; k++) {
        EXPECT_EQ(px[k].r, p0[k]);
        EXPECT_EQ(px[k].g, 7);
        EXPECT_EQ(px[k].b, p2[k]);
        EXPECT_EQ(px[k].e, 0x80 + k);
    }
    MemStream s2(b);
    ASSERT_EQ(radSkipScan(s2.fp, px, 10), 0);
    EXPECT_EQ(std::ftell(s2.fp), (long)b.size());
}

TEST(RleCodec, DamagedScanlinesFailWhetherReadOrPassedOver) {
    const std::string good = mark(8) + std::string("\x88\x01\x88\x02\x88\x03\x88\x04", 8);
    std::vector<std::string> bad = {
        mark(9) + good.substr(4),                                       // length differs
        mark(8) + std::string("\x89\x01", 2),                           // run past the end
        mark(8) + std::string("\x09", 1) + std::string(9, 'a'),         // literal past the end
        mark(8) + std::string("\x84\x01\x05", 3) + std::string(5, 'a'), // literal past the end
    };
    for (size_t cut = 0; cut < good.size(); cut++)
        bad.push_back(good.substr(0, cut)); // every truncation
    for (const auto& b : bad) {
        RgbePixel px[8];
        MemStream s(b);
        EXPECT_EQ(radReadScan(s.fp, px, 8), -1) << b.size();
        MemStream s2(b);
        EXPECT_EQ(radSkipScan(s2.fp, px, 8), -1) << b.size();
    }
    MemStream s(good);
    RgbePixel px[8];
    EXPECT_EQ(radSkipScan(s.fp, px, 8), 0);
}

TEST(RleCodec, OldStyleRunsAreReadAndPassedOver) {
    // A pixel, a repeat record of 3 and one of 1 << 8 counts as 3 + 256 = 259 more: capped by
    // the scanline of 12; then the next scanline's first byte.
    std::string b = std::string("\x10\x20\x30\x81", 4) + std::string("\x01\x01\x01\x03", 4) +
                    std::string("\x11\x21\x31\x82", 4) + std::string("\x01\x01\x01\x07", 4) +
                    "NEXT";
    RgbePixel px[12];
    MemStream s(b);
    ASSERT_EQ(radReadScan(s.fp, px, 12), 0);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(px[k].r, 0x10);
    for (int k = 4; k < 12; k++)
        EXPECT_EQ(px[k].r, 0x11);
    EXPECT_EQ(std::ftell(s.fp), 16);
    MemStream s2(b);
    ASSERT_EQ(radSkipScan(s2.fp, px, 12), 0);
    EXPECT_EQ(std::ftell(s2.fp), 16);
}

// The float values of every kind the pixel codec treats apart.
std::vector<float> valueTable() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v = {0.f,     -0.f,    1.f,      -1.f,         0.5f,      1e-32f,
                            1.1e-32f, 9e-33f, 1e-38f,   1e-45f,       0x1p127f,  0x1.fffffep126f,
                            3e38f,   inf,     -inf,     nan,          255.5f,    1e10f,
                            0.999f,  2.f,     0.00390625f, 123.456f,   -5e-5f,    7e-20f};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> e(-40.f, 40.f);
    for (int i = 0; i < 200; i++)
        v.push_back(std::ldexp(1.f, (int)e(rng)) * (float)(rng() % 1000) / 997.f);
    return v;
}

TEST(RleCodec, RowsEncodeAsPixelsDoAndDecodeAsPixelsDo) {
    const std::vector<float> v = valueTable();
    std::vector<float> rgb;
    for (float a : v)
        for (float b : {0.f, 1.f, -2.f, 1e-33f, 0x1p127f})
            for (float c : {v[(size_t)(std::fabs(a) * 7) % v.size()], 3.f})
                rgb.insert(rgb.end(), {a, b, c}), rgb.insert(rgb.end(), {c, a, b});
    const int n = (int)(rgb.size() / 3);
    std::vector<RgbePixel> row((size_t)n);
    radEncodeRow(rgb.data(), n, row.data());
    for (int k = 0; k < n; k++) {
        const RgbePixel p = radEncodePixel(rgb[3 * k], rgb[3 * k + 1], rgb[3 * k + 2]);
        ASSERT_EQ(0, std::memcmp(&p, &row[(size_t)k], 4))
            << rgb[3 * k] << " " << rgb[3 * k + 1] << " " << rgb[3 * k + 2];
    }
    // Every pixel decodes as the pixel decoder decodes it.
    std::vector<RgbePixel> all;
    for (int e = 0; e < 256; e++)
        for (int m : {0, 1, 127, 128, 255})
            all.push_back(RgbePixel{(uint8_t)m, (uint8_t)(255 - m), (uint8_t)(m / 2), (uint8_t)e});
    std::vector<float> out(all.size() * 3);
    radDecodeRow(all.data(), (int)all.size(), out.data());
    for (size_t k = 0; k < all.size(); k++) {
        float f[3];
        radDecodePixel(all[k], f);
        ASSERT_EQ(0, std::memcmp(f, &out[3 * k], sizeof f)) << k;
        if (all[k].e == 0) EXPECT_TRUE(f[0] == 0.f && !std::signbit(f[0]));
        else EXPECT_EQ(f[0], std::ldexp(all[k].r + 0.5, all[k].e - 136));
    }
}

TEST(RleCodec, OrdinaryPixelsFollowTheFrexpRule) {
    for (float a : valueTable()) {
        if (!(a > 1e-32f) || !(a < 0x1p127f)) continue;
        int e;
        const double d = std::frexp(a, &e) * 256.0 / a;
        RgbePixel p;
        const float rgb[3] = {a, a / 3, -a};
        radEncodeRow(rgb, 1, &p);
        EXPECT_EQ(p.r, (uint8_t)(int)(a * d));
        EXPECT_EQ(p.g, (uint8_t)(int)(rgb[1] * d));
        EXPECT_EQ(p.b, 0);
        EXPECT_EQ(p.e, e + 128);
    }
}

} // namespace
