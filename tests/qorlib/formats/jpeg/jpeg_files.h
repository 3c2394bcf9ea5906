// JPEG files for the reader's suites and the runs of the binary: generated pixels written by the
// independent encoders (cjpeg, ImageMagick, vips, PIL), decodings by djpeg, and small helpers
// for bytes and shell commands. Nothing here uses the imaging library.
#pragma once

#include "test_tools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace jpegtest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), (std::streamsize)data.size());
}

// Run a shell command; its standard output (standard error goes to /dev/null unless asked).
inline std::string shell(const std::string& cmd, bool withErr = false) {
    std::string out;
    if (FILE* p = popen((cmd + (withErr ? " 2>&1" : " 2>/dev/null")).c_str(), "r")) {
        char buf[8192];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

inline std::string shq(const std::string& s) {
    return "'" + s + "'";
}

// The Debian Python with PIL and numpy (another Python may come first on the PATH).
constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";
inline bool havePil() {
    return haveTool(SYSTEM_PYTHON) &&
           std::system((std::string(SYSTEM_PYTHON) + " -c 'import PIL' 2>/dev/null").c_str()) == 0;
}

// Pixels with their size and number of channels.
struct Pixels {
    int w = 0, h = 0, n = 0;
    std::vector<uint8_t> px;
    const uint8_t* at(int x, int y) const { return &px[((size_t)y * w + x) * n]; }
};

// A picture with edges, gradients and fine texture (so that every coefficient matters).
inline Pixels pattern(int w, int h, int n) {
    Pixels p{w, h, n, std::vector<uint8_t>((size_t)w * h * n)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < n; c++) {
                int v = (x * (3 + c) + y * (5 - c)) % 256;
                if (((x / 17) + (y / 13)) % 2) v = 255 - v;
                v = (v + ((x * y + c * 7) % 23) * 3) % 256;
                p.px[((size_t)y * w + x) * n + c] = (uint8_t)v;
            }
    return p;
}

// Binary PPM (3 channels) or PGM (1 channel).
inline std::string pnm(const Pixels& p) {
    std::string s =
        (p.n == 1 ? "P5\n" : "P6\n") + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
    s.append(p.px.begin(), p.px.end());
    return s;
}

// Parse a binary PNM (P5 or P6, maxval 255); empty pixels when it is none.
inline Pixels parsePnm(const std::string& s) {
    Pixels p;
    if (s.size() < 3 || s[0] != 'P' || (s[1] != '5' && s[1] != '6')) return p;
    size_t pos = 2;
    int vals[3];
    for (int& v : vals) {
        while (pos < s.size() && (std::isspace((unsigned char)s[pos]) || s[pos] == '#')) {
            if (s[pos] == '#')
                while (pos < s.size() && s[pos] != '\n')
                    pos++;
            else
                pos++;
        }
        v = 0;
        while (pos < s.size() && std::isdigit((unsigned char)s[pos]))
            v = v * 10 + (s[pos++] - '0');
    }
    pos++; // the single white-space byte after maxval
    p.w = vals[0];
    p.h = vals[1];
    p.n = s[1] == '5' ? 1 : 3;
    const size_t size = (size_t)p.w * p.h * p.n;
    if (vals[2] != 255 || pos + size > s.size()) return Pixels{};
    p.px.assign(s.begin() + (long)pos, s.begin() + (long)(pos + size));
    return p;
}

// djpeg's decoding of a file (by default with the floating-point transform), at scale 1/denom.
inline Pixels djpeg(const std::string& path, int denom = 1, const char* dct = "float") {
    return parsePnm(shell(std::string("djpeg -dct ") + dct + " -scale 1/" + std::to_string(denom) +
                          " -pnm " + shq(path)));
}

// Write p to path (a .jpg) with one of the independent encoders. The writer is named by a
// short text: "cjpeg ARGS", "magick ARGS", "vips OPTIONS" (jpegsave's [..] options), "pil
// KWARGS" (arguments of Image.save). False when the tool is missing or fails.
inline bool encode(const Pixels& p, const std::string& writer, const std::string& path,
                   const std::string& scratch) {
    const std::string src = scratch + (p.n == 1 ? "/src.pgm" : "/src.ppm");
    writeFile(src, pnm(p));
    const size_t space = writer.find(' ');
    const std::string tool = writer.substr(0, space);
    const std::string args = space == std::string::npos ? "" : writer.substr(space + 1);
    std::string cmd;
    if (tool == "cjpeg") {
        if (!haveTool("cjpeg")) return false;
        cmd = "cjpeg " + args + " " + shq(src) + " > " + shq(path);
    } else if (tool == "magick") {
        if (!haveTool("/usr/bin/convert")) return false;
        cmd = "/usr/bin/convert " + shq(src) + " " + args + " " + shq(path);
    } else if (tool == "vips") {
        if (!haveTool("vips")) return false;
        cmd = "vips copy " + shq(src) + " " + shq(path + "[" + args + "]");
    } else if (tool == "pil") {
        if (!havePil()) return false;
        cmd = std::string(SYSTEM_PYTHON) + " -c \"from PIL import Image; Image.open('" + src +
              "').save('" + path + "', 'JPEG', " + args + ")\"";
    } else {
        return false;
    }
    return std::system((cmd + " 2>/dev/null").c_str()) == 0 && readFile(path).size() > 2;
}

} // namespace jpegtest
