// Whole-process JPEG decoding benchmark on an 8192 x 4096 4:2:0 JPEG (quality 90, a textured
// picture made here and encoded by cjpeg), one thread, in the same run as the peers:
//   1. to an 8-bit RAW file at full size: lumatic; djpeg (float and default integer transform);
//      vips copy to its own format (VIPS_CONCURRENCY=1)
//   2. to a 1024-wide 8-bit RAW file, DCT-scaled: lumatic -dim 1024 512; djpeg -scale 1/8;
//      vips thumbnail 1024
// Each is run once to warm the caches, then timed best of 5. Prints seconds, peak resident
// memory of the largest process, and each peer's time over lumatic's.
//   bench_jpegread [work folder]
#include "bench_peer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Best of 5 after one warm-up run.
Run timed(const std::string& cmd) {
    return bestOf(cmd, 5, true);
}

void row(const char* what, const Run& r, const Run* ours) {
    if (!r.ok) {
        std::printf("  %-40s (not run)\n", what);
        return;
    }
    std::printf("  %-40s %7.3f s  peak %5ld MB", what, r.seconds, r.maxKB / 1024);
    if (ours && ours->ok) std::printf("  this/lumatic %.2f", r.seconds / ours->seconds);
    std::printf("\n");
}

// A textured 8-bit picture: gradients, edges and noise, about as costly to decode as a photo.
bool writePicture(const std::string& path, int w, int h) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    std::fprintf(fp, "P6\n%d %d\n255\n", w, h);
    std::vector<unsigned char> row((size_t)w * 3);
    uint32_t seed = 1;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = (int)(seed >> 28) - 8;
            const int edge = ((x / 97) + (y / 61)) % 2 ? 40 : 0;
            for (int c = 0; c < 3; c++) {
                int v = (x * (c + 1) / 48 + y * (3 - c) / 24) % 200 + edge + noise;
                row[(size_t)x * 3 + c] = (unsigned char)std::clamp(v, 0, 255);
            }
        }
        std::fwrite(row.data(), 1, row.size(), fp);
    }
    return std::fclose(fp) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string lum = LUMATIC_BIN, dir = argc > 1 ? argv[1] : "/tmp";
    setenv("VIPS_CONCURRENCY", "1", 1);
    const std::string ppm = dir + "/bj-in.ppm", in = dir + "/bj-in.jpg";
    if (!writePicture(ppm, 8192, 4096) ||
        std::system(("cjpeg -quality 90 " + ppm + " > " + in).c_str()) != 0)
        return 1;
    std::printf("Work: 8192 x 4096 4:2:0 JPEG (cjpeg -quality 90), whole process, one thread; "
                "best of 5 after a warm-up; peak memory of the largest process\n");

    std::printf("1. to 8-bit pixels at full size\n");
    const Run ours1 = timed(lum + " -output sRGB " + in + " " + dir + "/bj-o1.RAW 2>/dev/null");
    row("lumatic -output sRGB in.jpg out.RAW", ours1, nullptr);
    row("djpeg -dct float", timed("djpeg -dct float -outfile " + dir + "/bj-d1.ppm " + in), &ours1);
    row("djpeg (integer transform)", timed("djpeg -outfile " + dir + "/bj-d2.ppm " + in), &ours1);
    row("vips copy in.jpg out.v",
        timed("vips copy " + in + " " + dir + "/bj-v1.v --vips-concurrency=1"), &ours1);

    std::printf("2. to 1024 x 512 8-bit pixels, DCT-scaled\n");
    const Run ours2 =
        timed(lum + " -dim 1024 512 -output sRGB " + in + " " + dir + "/bj-o2.RAW 2>/dev/null");
    row("lumatic -dim 1024 512", ours2, nullptr);
    row("djpeg -dct float -scale 1/8",
        timed("djpeg -dct float -scale 1/8 -outfile " + dir + "/bj-d3.ppm " + in), &ours2);
    row("vips thumbnail in.jpg out.v 1024",
        timed("vips thumbnail " + in + " " + dir + "/bj-v2.v 1024 --vips-concurrency=1"), &ours2);

    std::system(("rm -f " + dir + "/bj-*").c_str());
    return 0;
}
