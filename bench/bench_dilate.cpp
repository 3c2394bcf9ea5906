// Speed of PdilateImage on a 6000 x 4000 RGB image, 8-bit and float, against libvips in the same
// run, and how our time grows with the radius.
//
// libvips peer: `vips rank IN OUT.v W W INDEX` with W = 2R + 1 and INDEX = W*W - 1 (the largest
// value in a W x W square), VIPS_CONCURRENCY=1 and --vips-concurrency=1. `vips morph` is not used:
// it combines samples bitwise (a binary morphology), not by taking the largest value. Each vips
// run includes starting the program, loading the input file and saving a .v file; the time of
// `vips copy IN OUT.v` (best of three) is subtracted from every vips figure so that only the
// filter remains. The square window is about 4/pi times the disc that we search.
//
// Usage: bench_dilate [--no-vips] [--small]   (--small: 1500 x 1000 instead of 6000 x 4000)
// Pixels: smooth ramps in each channel plus noise, the same bytes in memory and in the files
// (binary PPM for 8-bit, little-endian PFM for float, values / 255).
#include "bench_peer.h"
#include "pdilate.h"

#include "picolor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

int W = 6000, H = 4000;


uint32_t noise(size_t i) {
    uint32_t h = (uint32_t)i * 2654435761u;
    return (h ^ (h >> 15)) * 2246822519u;
}

// Smooth ramps with noise of +-16 codes, so that winners move as in real pictures.
std::vector<uint8_t> makeBytes() {
    std::vector<uint8_t> b((size_t)3 * W * H);
    for (size_t i = 0; i < b.size(); i++) {
        const size_t p = i / 3, x = p % W, y = p / W;
        const int v = (int)((x + 2 * y + 85 * (i % 3)) / 12 % 224) + (int)(noise(i) & 31);
        b[i] = (uint8_t)v;
    }
    return b;
}

// An image over its own copy of the pixels, released at the end.
struct Image {
    ImgStruct im{};
    Image(const ImgColorSpace* cs) {
        im.xres = W;
        im.yres = H;
        im.csp = cs;
    }
    ~Image() { PfreeImage(&im); }
};

// Our time for one dilation into a new image, best of reps runs.
double timeOurs(const ImgStruct* src, float radius, int reps) {
    double best = 1e30;
    for (int i = 0; i < reps; i++) {
        ImgStruct dst{};
        dst.csp = src->csp;
        const auto t0 = Clock::now();
        const int ok = PdilateImage(&dst, src, radius);
        const auto t1 = Clock::now();
        PfreeImage(&dst);
        if (!ok) {
            std::fprintf(stderr, "PdilateImage failed\n");
            std::exit(1);
        }
        best = std::min(best, seconds(t0, t1));
    }
    return best;
}

// Time of rank over (2R+1)^2 minus the time of a plain load and save.
double rankMax(const VipsPeer& vips, const std::string& in, int R, double copyTime) {
    const int w = 2 * R + 1;
    const std::string out = vips.dir + "/rank.v";
    const double t = vips.best("rank " + in + " " + out + " " + std::to_string(w) + " " +
                                   std::to_string(w) + " " + std::to_string(w * w - 1),
                               1);
    std::remove(out.c_str());
    return t < 0 ? -1 : t - copyTime;
}

void printRow(const char* what, int R, double ours, double theirs) {
    const double mpix = (double)W * H / 1e6;
    std::printf("%-10s R=%-3d ours %8.3f s %8.1f Mpix/s", what, R, ours, mpix / ours);
    if (theirs > 0)
        std::printf("   vips %8.3f s %8.1f Mpix/s   ours/vips %.3f", theirs, mpix / theirs,
                    ours / theirs);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    VipsPeer vips;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--no-vips")) {
            vips.enabled = false;
        } else if (!std::strcmp(argv[i], "--small")) {
            W = 1500;
            H = 1000;
        } else {
            std::fprintf(stderr, "usage: %s [--no-vips] [--small]\n", argv[0]);
            return 2;
        }
    }
    PsetErrorActions(ERtrace, 0);
    if (vips.enabled && std::system("vips --version >/dev/null 2>&1") != 0) {
        std::printf("vips not found (apt-get install libvips-tools); timing ours only\n");
        vips.enabled = false;
    }

    const std::vector<uint8_t> bytes = makeBytes();
    Image rgb8(&ICSsRGB);
    PnewImage(&rgb8.im, 0);
    for (int y = 0; y < H; y++)
        std::memcpy(PpixelAddr(&rgb8.im, 0, y), &bytes[(size_t)3 * W * y], (size_t)3 * W);
    // Float copy: each byte / 255, the same values as the PFM file.
    std::vector<float> floats(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++)
        floats[i] = bytes[i] / 255.f;
    Image rgbf(&ICSlinear709);
    PnewImage(&rgbf.im, 0);
    for (int y = 0; y < H; y++)
        std::memcpy(PpixelAddr(&rgbf.im, 0, y), &floats[(size_t)3 * W * y],
                    (size_t)3 * W * sizeof(float));

    std::string ppm, pfm;
    double copy8 = 0, copyF = 0;
    if (vips.enabled) {
        char tmpl[] = "/tmp/bench_dilate.XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        vips.dir = tmpl;
        ppm = vips.dir + "/in.ppm";
        pfm = vips.dir + "/in.pfm";
        // PFM rows run bottom to top; the order does not change the work.
        std::vector<float> flipped(floats.size());
        for (int y = 0; y < H; y++)
            std::memcpy(&flipped[(size_t)3 * W * y], &floats[(size_t)3 * W * (H - 1 - y)],
                        (size_t)3 * W * sizeof(float));
        if (!writeFile(ppm, "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n",
                       bytes.data(), bytes.size()) ||
            !writeFile(pfm, "PF\n" + std::to_string(W) + " " + std::to_string(H) + "\n-1.0\n",
                       flipped.data(), flipped.size() * sizeof(float))) {
            std::fprintf(stderr, "cannot write the vips input files\n");
            return 1;
        }
        copy8 = vips.copy(ppm, 3);
        copyF = vips.copy(pfm, 3);
    }

    std::printf("Dilation of a %d x %d RGB image (%.1f Mpix), one thread\n", W, H, W * H / 1e6);
    if (vips.enabled)
        std::printf("vips: rank over a (2R+1)^2 square, maximum; load+save subtracted "
                    "(vips copy: 8-bit %.3f s, float %.3f s)\n",
                    copy8, copyF);

    timeOurs(&rgb8.im, 3.f, 1); // warm up
    const int radii[] = {3, 6, 15, 30};
    double ours8[4], oursF[4];
    for (int k = 0; k < 4; k++) {
        ours8[k] = timeOurs(&rgb8.im, (float)radii[k], 2);
        oursF[k] = timeOurs(&rgbf.im, (float)radii[k], 2);
    }
    for (int k = 0; k < 4; k++) {
        const int R = radii[k];
        const bool peer = vips.enabled && (R == 3 || R == 15);
        printRow("8-bit RGB", R, ours8[k], peer ? rankMax(vips, ppm, R, copy8) : -1);
        printRow("float RGB", R, oursF[k], peer ? rankMax(vips, pfm, R, copyF) : -1);
    }

    std::printf("\nGrowth with the radius (time over the time at R=3; an edge scan grows like "
                "2R+1, a full disc like R^2):\n");
    for (int k = 0; k < 4; k++) {
        const int R = radii[k];
        std::printf("R=%-3d 8-bit x%6.2f  float x%6.2f   (2R+1 ratio %5.2f, R^2 ratio %6.2f)\n", R,
                    ours8[k] / ours8[0], oursF[k] / oursF[0], (2 * R + 1) / 7.0, R * R / 9.0);
    }

    if (vips.enabled) {
        std::remove(ppm.c_str());
        std::remove(pfm.c_str());
        rmdir(vips.dir.c_str());
    }
    return 0;
}
