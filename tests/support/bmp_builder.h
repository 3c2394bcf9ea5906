// Builds BMP files byte by byte for tests: file header, info header of any size (12-byte OS/2
// core, 40, 108 or 124 bytes), masks, palette, a gap before the pixels, the pixel data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bmptest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

struct BmpSpec {
    int32_t width = 1, height = 1;
    int bits = 24;
    uint32_t compression = 0;
    uint32_t headerSize = 40; // 12 (OS/2 core), 40, 108 or 124
    uint16_t planes = 1;
    std::vector<uint32_t> palette; // 0xRRGGBB values
    int64_t clrUsed = -1;          // -1: the palette's size
    uint32_t clrImportant = 0;
    uint32_t masks[3] = {0, 0, 0}; // written for compression 3
    int32_t xppm = 2835, yppm = 2835;
    Bytes gap;           // bytes between the palette and the pixel data
    int64_t offset = -1; // -1: where the pixel data really starts
    Bytes data;
    char sig1 = 'M';
};

inline Bytes makeBmp(const BmpSpec& s) {
    const bool core = s.headerSize == 12;
    const bool masksAfter = s.compression == 3 && s.headerSize < 52;
    const int entry = core ? 3 : 4;
    const int64_t dataAt = 14 + s.headerSize + (masksAfter ? 12 : 0) +
                           (int64_t)entry * s.palette.size() + s.gap.size();
    Bytes b{'B', (uint8_t)s.sig1};
    put32(b, (uint32_t)(dataAt + s.data.size()));
    put32(b, 0);
    put32(b, (uint32_t)(s.offset >= 0 ? s.offset : dataAt));
    put32(b, s.headerSize);
    if (core) {
        put16(b, (uint32_t)s.width);
        put16(b, (uint32_t)s.height);
        put16(b, s.planes);
        put16(b, (uint32_t)s.bits);
    } else {
        put32(b, (uint32_t)s.width);
        put32(b, (uint32_t)s.height);
        put16(b, s.planes);
        put16(b, (uint32_t)s.bits);
        put32(b, s.compression);
        put32(b, (uint32_t)s.data.size());
        put32(b, (uint32_t)s.xppm);
        put32(b, (uint32_t)s.yppm);
        put32(b, (uint32_t)(s.clrUsed >= 0 ? s.clrUsed : (int64_t)s.palette.size()));
        put32(b, s.clrImportant);
        // V2 and later headers hold the masks themselves (then the rest of a V4/V5 header:
        // alpha mask, color space, end points, gamma, intent, profile: all zero here, with
        // the 'sRGB' color space of ImageMagick's files).
        if (s.headerSize >= 52) {
            for (uint32_t m : s.masks)
                put32(b, m);
            const size_t end = 14 + s.headerSize;
            if (s.headerSize >= 60) {
                put32(b, 0);          // alpha mask
                put32(b, 0x73524742); // 'sRGB'
            }
            while (b.size() < end)
                b.push_back(0);
        } else if (s.headerSize > 40) {
            while (b.size() < 14 + s.headerSize)
                b.push_back(0);
        }
    }
    if (masksAfter)
        for (uint32_t m : s.masks)
            put32(b, m);
    for (uint32_t c : s.palette) {
        b.push_back((uint8_t)c);
        b.push_back((uint8_t)(c >> 8));
        b.push_back((uint8_t)(c >> 16));
        if (!core) b.push_back(0);
    }
    b.insert(b.end(), s.gap.begin(), s.gap.end());
    b.insert(b.end(), s.data.begin(), s.data.end());
    return b;
}

// Uncompressed rows, each padded to 4 bytes; rows are given in file order.
inline Bytes paddedRows(const std::vector<Bytes>& rows) {
    Bytes out;
    for (const Bytes& r : rows) {
        out.insert(out.end(), r.begin(), r.end());
        for (size_t n = r.size(); n % 4; n++)
            out.push_back(0);
    }
    return out;
}

// A gray ramp palette of n entries.
inline std::vector<uint32_t> grayPalette(int n) {
    std::vector<uint32_t> p;
    for (int i = 0; i < n; i++) {
        const uint32_t v = n > 1 ? (uint32_t)(i * 255 / (n - 1)) : 0;
        p.push_back(v << 16 | v << 8 | v);
    }
    return p;
}

// A palette whose entry i is the packed value i, so pixels read as their indices.
inline std::vector<uint32_t> indexPalette(int n) {
    std::vector<uint32_t> p;
    for (int i = 0; i < n; i++)
        p.push_back((uint32_t)i);
    return p;
}

} // namespace bmptest
