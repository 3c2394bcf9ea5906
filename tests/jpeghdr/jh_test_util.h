// Helpers of the codec suites: a scratch folder, writing through the "jpg" writer, decoding
// through the one-call reader, the APP11 segments of a file, and the project's HDR sample scene.
#pragma once

#include "jhcodec.h"
#include "jhwriter.h"
#include "pimage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace jhtest {

// Gives the codec tests their common tools: whole-file reading and writing, shell commands with
// captured output, and a temporary folder that removes itself. Images travel as packed float RGB
// in a FloatImage, are written by writeJpeg or writeHdr and come back through decode. For tests on
// the byte level, segments splits a JPEG in front of its scan and rebuild joins the parts again.
// luminanceErrors then sums up how far a decoded image is from its source.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), (std::streamsize)data.size());
}

// Asks the shell to look the name up, and an exit status of 0 means found. The name goes into the
// command unquoted, so pass a bare tool name.
inline bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Error text is merged into the result, and the exit status is dropped. Because 2>&1 is added at
// the end, a command with its own "> file" sends both streams there and returns an empty string.
inline std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The folder lives as long as the object. Pass it by reference: a copy would hold the same path,
// and its destructor would delete the folder while the original is still in use.
class ScratchDir {
  public:
    ScratchDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // rather than a pointer to a literal.
        char tmpl[] = "/tmp/lumatic-jh-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~ScratchDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Float pixels with their size.
struct FloatImage {
    int w = 0, h = 0;
    std::vector<float> px; // packed RGB
    // Points at the red sample of a pixel, with green and blue behind it. In an image 4 wide, (1,
    // 2) is at (2 * 4 + 1) * 3 = 27. Coordinates aren't checked.
    float* at(int x, int y) { return &px[((size_t)y * w + x) * 3]; }
    const float* at(int x, int y) const { return &px[((size_t)y * w + x) * 3]; }
};

// The project's HDR sample scene (samples/makesample) as float RGB.
inline FloatImage sampleScene(const ScratchDir& d, int w, int h) {
    const std::string path = d.at("scene.RAW");
    const std::string cmd = std::string(MAKESAMPLE_BIN) + " " + std::to_string(w) + " " +
                            std::to_string(h) + " " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string bytes = readFile(path);
    FloatImage im;
    im.w = w;
    im.h = h;
    im.px.resize((size_t)w * h * 3);
    // A wrong size is reported but doesn't stop the function, so the copy below takes the smaller
    // of the two sizes. Pixels not covered stay 0 from the resize.
    EXPECT_EQ(bytes.size(), im.px.size() * sizeof(float));
    std::memcpy(im.px.data(), bytes.data(), std::min(bytes.size(), im.px.size() * sizeof(float)));
    return im;
}

// Write an image through the "jpg" writer, with parameter lines and a quality (< 0: none).
inline long writeJpeg(const std::string& path, const void* pixels, int w, int h,
                      const ImgColorSpace* cs, const std::string& params = "", int quality = -1,
                      int rowsize = 0) {
    ImgWriteBuf wb{};
    wb.xres = w;
    wb.yres = h;
    // A rowsize of 0 stands for rows without padding between them.
    wb.rowsize = rowsize ? rowsize : w * PpixelSize(cs);
    wb.pixAspect = 1;
    wb.csp = cs;
    wb.info = defImgInfo;
    if (!params.empty()) {
        wb.info.flags |= IIFparams;
        Pstrlcpy(wb.info.params, params.c_str(), sizeof wb.info.params);
    }
    // Quality 0 is passed on as a real setting; only a negative value leaves the flag unset.
    if (quality >= 0) {
        wb.info.flags |= IIFquality;
        wb.info.quality = quality;
    }
    wb.img = static_cast<const uint8_t*>(pixels);
    wb.outName = path.c_str();
    return JWwrite(path.c_str(), &wb);
}

inline long writeHdr(const std::string& path, const FloatImage& im, const std::string& params = "",
                     int quality = -1) {
    return writeJpeg(path, im.px.data(), im.w, im.h, &ICSlinear709, params, quality);
}

struct Decoded {
    int code = 0; // JH_HEADER_HDR, JPEG_HEADER_OK or 0
    int warning = 0;
    FloatImage hdr;
    std::vector<uint8_t> ldr;
};

inline Decoded decode(const std::string& path, int scale = 1) {
    Decoded d;
    float* hdr = nullptr;
    uint8_t* ldr = nullptr;
    int w = 0, h = 0;
    d.code = jhReadFile(path.c_str(), &hdr, &ldr, &w, &h, scale, &d.warning);
    // On failure the size stays 0 and both vectors stay empty, so a test can look at code alone.
    if (d.code) {
        d.hdr.w = w;
        d.hdr.h = h;
        if (hdr) d.hdr.px.assign(hdr, hdr + (size_t)w * h * 3);
        if (ldr) d.ldr.assign(ldr, ldr + (size_t)w * h * 3);
    }
    // The reader hands over malloc memory, which is released here once the vectors hold copies.
    // free accepts null, so a buffer that wasn't delivered needs no check.
    std::free(hdr);
    std::free(ldr);
    return d;
}

// The marker segments in front of the first scan: (marker, payload) pairs.
struct Segment {
    int marker;
    std::string payload;
};

inline std::vector<Segment> segments(const std::string& jpg, size_t* scanStart = nullptr) {
    std::vector<Segment> out;
    // Skips the two bytes of the start marker.
    size_t p = 2;
    while (p + 4 <= jpg.size() && (unsigned char)jpg[p] == 0xFF) {
        const int marker = (unsigned char)jpg[p + 1];
        if (marker == 0xDA) break;
        // The big-endian length counts its own two bytes but not the marker. A length of 67 means
        // 65 bytes of payload, and the next marker is 69 bytes after this one.
        const size_t len = ((unsigned char)jpg[p + 2] << 8) | (unsigned char)jpg[p + 3];
        out.push_back({marker, jpg.substr(p + 4, len - 2)});
        p += 2 + len;
    }
    // The position is that of the 0xFF in front of the scan marker, so the text from there on is
    // what rebuild expects as rest.
    if (scanStart) *scanStart = p;
    return out;
}

// Rebuild a stream from its segments and the rest (scan onwards).
inline std::string rebuild(const std::vector<Segment>& segs, const std::string& rest) {
    std::string out = "\xFF\xD8";
    for (const Segment& s : segs) {
        // The length field has 16 bits and includes itself, so a payload can have at most 65533
        // bytes.
        const size_t len = s.payload.size() + 2;
        out += (char)0xFF;
        out += (char)s.marker;
        out += (char)(len >> 8);
        out += (char)(len & 255);
        out += s.payload;
    }
    return out + rest;
}

// Relative luminance errors of b against a over pixels brighter than floor: median and 99th
// percentile.
struct ErrorStats {
    double median, p99;
};

inline double luminance(const float* c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

inline ErrorStats luminanceErrors(const FloatImage& a, const FloatImage& b, double floor = 1e-6) {
    std::vector<double> e;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            const double ya = luminance(a.at(x, y)), yb = luminance(b.at(x, y));
            // The floor keeps the division away from zero and leaves out pixels too dark for a
            // relative error to mean much. b must have the same size as a, since the loops follow
            // a.
            if (ya > floor) e.push_back(std::fabs(yb - ya) / ya);
        }
    // Without a pixel above the floor the result is 0 and 0, the same as for a perfect match.
    if (e.empty()) return {0, 0};
    std::sort(e.begin(), e.end());
    // Of 200 errors these are elements 100 and 198 in ascending order. The factor 0.99 keeps the
    // second index below the size.
    return {e[e.size() / 2], e[(size_t)(e.size() * 0.99)]};
}

} // namespace jhtest
