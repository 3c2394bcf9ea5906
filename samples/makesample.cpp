// Writes the bundled sample scene: a sky that brightens towards the horizon, a sun thousands of
// times brighter than the shadows, a gray ground with colored patches and a shadowed strip.
// OUTPUT.hdr gets a Radiance picture (flat RGBE scanlines, written here independently of the
// converter's own codec); any other name gets headerless float RGB pixels in native byte order.
//   makesample WIDTH HEIGHT OUTPUT
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Shared-exponent encoding of one pixel: mantissas of the largest component in [128, 256).
void toRgbe(const float rgb[3], unsigned char out[4]) {
    const float v = std::max(rgb[0], std::max(rgb[1], rgb[2]));
    if (!(v > 1e-32f)) {
        std::memset(out, 0, 4);
        return;
    }
    int e;
    const double scale = std::frexp(v, &e) * 256.0 / v;
    for (int c = 0; c < 3; c++) out[c] = (unsigned char)(rgb[c] > 0 ? rgb[c] * scale : 0);
    out[3] = (unsigned char)(e + 128);
}

bool endsWith(const char* s, const char* tail) {
    const size_t n = std::strlen(s), m = std::strlen(tail);
    return n >= m && std::strcmp(s + n - m, tail) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s width height output.{hdr,RAW}\n", argv[0]);
        return 1;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    if (w < 8 || h < 8 || w > 16384 || h > 16384) {
        std::fprintf(stderr, "%s: size must be 8 to 16384 pixels a side\n", argv[0]);
        return 1;
    }
    FILE* fp = std::fopen(argv[3], "wb");
    if (!fp) {
        std::perror(argv[3]);
        return 1;
    }
    const bool radiance = endsWith(argv[3], ".hdr");
    if (radiance)
        std::fprintf(fp, "#?RADIANCE\nSOFTWARE=makesample\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n", h,
                     w);
    std::vector<unsigned char> rgbe(4 * (size_t)w);
    const int horizon = h * 3 / 5;
    const double sunX = 0.7 * w, sunY = 0.25 * h, sunR = 0.03 * w + 1;
    const float patches[4][3] = {{0.30f, 0.05f, 0.04f}, {0.05f, 0.25f, 0.06f},
                                 {0.04f, 0.06f, 0.30f}, {0.32f, 0.30f, 0.08f}};
    std::vector<float> row(3 * (size_t)w);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float* p = &row[3 * (size_t)x];
            if (y < horizon) {
                const double t = (double)y / horizon; // 0 at the top, 1 at the horizon
                p[0] = (float)(0.3 + 0.9 * t);
                p[1] = (float)(0.5 + 0.8 * t);
                p[2] = (float)(1.6 + 0.4 * t);
                const double d = std::hypot(x - sunX, y - sunY);
                if (d < sunR) p[0] = p[1] = p[2] = 5000.f;
                else if (d < 3 * sunR) { // glow
                    const float g = (float)(40 * std::pow(sunR / d, 3));
                    p[0] += g, p[1] += 0.9f * g, p[2] += 0.7f * g;
                }
            } else {
                const int patch = (x * 4) / w;
                const bool inPatch = y > horizon + (h - horizon) / 4 && y < h - (h - horizon) / 4 &&
                                     (x * 8 / w) % 2 == 1;
                const bool shadow = y >= h - (h - horizon) / 6;
                for (int c = 0; c < 3; c++)
                    p[c] = shadow ? 0.01f : inPatch ? patches[patch][c] : 0.18f;
            }
        }
        bool ok;
        if (radiance) {
            for (int x = 0; x < w; x++) toRgbe(&row[3 * (size_t)x], &rgbe[4 * (size_t)x]);
            ok = std::fwrite(rgbe.data(), 1, rgbe.size(), fp) == rgbe.size();
        } else {
            ok = std::fwrite(row.data(), sizeof(float), row.size(), fp) == row.size();
        }
        if (!ok) {
            std::perror(argv[3]);
            std::fclose(fp);
            return 1;
        }
    }
    if (std::fclose(fp) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
