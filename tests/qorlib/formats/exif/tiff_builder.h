// TIFF-structured bytes made by hand for the directory, Exif and JPEG suites: a header,
// directories with entries in either byte order, values placed behind each directory, links to
// sub-directories, and raw entries for hostile cases. Also the JPEG APP1 segment that carries
// such bytes as Exif.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tifftest {

using Bytes = std::vector<uint8_t>;

class TiffBuilder {
  public:
    explicit TiffBuilder(bool little = true) : little_(little) {}

    // A new directory; returns its index. Directories are laid out in this order.
    int ifd() {
        dirs_.emplace_back();
        return (int)dirs_.size() - 1;
    }
    // Directory from's next-directory offset points at directory to (-1: 0, the end).
    void chain(int from, int to) { dirs_[from].next = to; }
    // A raw next-directory offset.
    void chainRaw(int from, uint32_t offset) {
        dirs_[from].next = -2;
        dirs_[from].nextRaw = offset;
    }
    // Entries with values given as host numbers, stored in the builder's byte order.
    void shorts(int d, uint16_t tag, std::vector<uint16_t> v, uint16_t type = 3) {
        Bytes b;
        for (uint16_t x : v)
            put16(b, x);
        add(d, tag, type, (uint32_t)v.size(), b);
    }
    void longs(int d, uint16_t tag, std::vector<uint32_t> v, uint16_t type = 4) {
        Bytes b;
        for (uint32_t x : v)
            put32(b, x);
        add(d, tag, type, (uint32_t)v.size(), b);
    }
    void rationals(int d, uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v,
                   uint16_t type = 5) {
        Bytes b;
        for (auto [n, q] : v) {
            put32(b, n);
            put32(b, q);
        }
        add(d, tag, type, (uint32_t)v.size(), b);
    }
    void floats(int d, uint16_t tag, std::vector<float> v) {
        Bytes b;
        for (float f : v) {
            uint32_t u;
            std::memcpy(&u, &f, 4);
            put32(b, u);
        }
        add(d, tag, 11, (uint32_t)v.size(), b);
    }
    void doubles(int d, uint16_t tag, std::vector<double> v) {
        Bytes b;
        for (double f : v) {
            uint64_t u;
            std::memcpy(&u, &f, 8);
            if (little_) {
                put32(b, (uint32_t)u);
                put32(b, (uint32_t)(u >> 32));
            } else {
                put32(b, (uint32_t)(u >> 32));
                put32(b, (uint32_t)u);
            }
        }
        add(d, tag, 12, (uint32_t)v.size(), b);
    }
    // ASCII with its terminator, or without one.
    void ascii(int d, uint16_t tag, const std::string& s, bool terminate = true) {
        Bytes b(s.begin(), s.end());
        if (terminate) b.push_back(0);
        add(d, tag, 2, (uint32_t)b.size(), b);
    }
    void bytes(int d, uint16_t tag, const Bytes& b, uint16_t type = 7) {
        add(d, tag, type, (uint32_t)b.size(), b);
    }
    // An entry whose LONG value is the offset of directory target.
    void link(int d, uint16_t tag, int target) {
        Entry e{tag, 4, 1, {}, target, 0, false};
        dirs_[d].entries.push_back(e);
    }
    // An entry stored exactly as given: the 4-byte field holds field (an offset or a value).
    void raw(int d, uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
        Entry e{tag, type, count, {}, -1, field, true};
        dirs_[d].entries.push_back(e);
    }
    // A declared entry count other than the real one (hostile directories).
    void declareCount(int d, uint16_t n) {
        dirs_[d].declared = n;
        dirs_[d].declare = true;
    }

    Bytes build() const {
        // Directory offsets first: each directory, then its out-of-line values.
        std::vector<uint32_t> at(dirs_.size());
        uint32_t pos = 8;
        for (size_t i = 0; i < dirs_.size(); i++) {
            at[i] = pos;
            pos += 2 + 12 * (uint32_t)dirs_[i].entries.size() + 4;
            for (const Entry& e : dirs_[i].entries)
                if (!e.isRaw && e.target < 0 && e.value.size() > 4)
                    pos += (uint32_t)((e.value.size() + 1) & ~size_t(1));
        }
        Bytes out;
        out.push_back(little_ ? 'I' : 'M');
        out.push_back(little_ ? 'I' : 'M');
        put16(out, 42);
        put32(out, dirs_.empty() ? 0 : at[0]);
        for (size_t i = 0; i < dirs_.size(); i++) {
            const Dir& d = dirs_[i];
            const uint32_t n = (uint32_t)d.entries.size();
            put16(out, d.declare ? d.declared : (uint16_t)n);
            uint32_t valuePos = at[i] + 2 + 12 * n + 4;
            Bytes values;
            for (const Entry& e : d.entries) {
                put16(out, e.tag);
                put16(out, e.type);
                put32(out, e.count);
                if (e.isRaw) {
                    put32(out, e.field);
                } else if (e.target >= 0) {
                    put32(out, at[(size_t)e.target]);
                } else if (e.value.size() <= 4) {
                    Bytes f = e.value;
                    f.resize(4, 0);
                    out.insert(out.end(), f.begin(), f.end());
                } else {
                    put32(out, valuePos);
                    values.insert(values.end(), e.value.begin(), e.value.end());
                    if (e.value.size() & 1) values.push_back(0);
                    valuePos += (uint32_t)((e.value.size() + 1) & ~size_t(1));
                }
            }
            put32(out, d.next == -2 ? d.nextRaw : d.next >= 0 ? at[(size_t)d.next] : 0);
            out.insert(out.end(), values.begin(), values.end());
        }
        return out;
    }

    void put16(Bytes& b, uint16_t v) const {
        if (little_) {
            b.push_back((uint8_t)v);
            b.push_back((uint8_t)(v >> 8));
        } else {
            b.push_back((uint8_t)(v >> 8));
            b.push_back((uint8_t)v);
        }
    }
    void put32(Bytes& b, uint32_t v) const {
        if (little_) {
            for (int i = 0; i < 4; i++)
                b.push_back((uint8_t)(v >> (8 * i)));
        } else {
            for (int i = 3; i >= 0; i--)
                b.push_back((uint8_t)(v >> (8 * i)));
        }
    }

  private:
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        Bytes value;
        int target;     // directory whose offset is the value, or -1
        uint32_t field; // raw field
        bool isRaw;
    };
    struct Dir {
        std::vector<Entry> entries;
        int next = -1;
        uint32_t nextRaw = 0;
        uint16_t declared = 0;
        bool declare = false;
    };
    void add(int d, uint16_t tag, uint16_t type, uint32_t count, const Bytes& v) {
        dirs_[d].entries.push_back(Entry{tag, type, count, v, -1, 0, false});
    }

    bool little_;
    std::vector<Dir> dirs_;
};

// The APP1 segment (marker included) that carries tiff as an Exif block.
inline std::string exifSegment(const Bytes& tiff) {
    std::string payload = std::string("Exif\0\0", 6) + std::string(tiff.begin(), tiff.end());
    const size_t len = payload.size() + 2;
    std::string s = "\xFF\xE1";
    s += (char)(len >> 8);
    s += (char)(len & 255);
    return s + payload;
}

// A JPEG with segment inserted after its SOI and JFIF APP0 (when it has one).
inline std::string insertSegment(const std::string& jpeg, const std::string& segment) {
    size_t at = 2;
    if (jpeg.size() > 6 && (unsigned char)jpeg[2] == 0xFF && (unsigned char)jpeg[3] == 0xE0)
        at = 4 + (((unsigned char)jpeg[4] << 8) | (unsigned char)jpeg[5]);
    return jpeg.substr(0, at) + segment + jpeg.substr(at);
}

} // namespace tifftest
