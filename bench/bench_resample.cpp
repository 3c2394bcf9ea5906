// Speed of PresampleImage and PblurImage on 6000 x 4000 RGB images, 8-bit and float, against
// libvips in the same run, and how the blur time grows with the radius.
//
// Work: shrink 6000 x 4000 to 1500 x 1000 (RBbest, which is the Gaussian there), enlarge
// 1500 x 1000 to 6000 x 4000 (RBbest, the cubic), blur 6000 x 4000 with radius 2 and 20, and
// blur with the radii 2, 5, 10, 20, 50 for the growth table. Megapixels per second count the
// 24 megapixels of the large side.
//
// libvips peers, with VIPS_CONCURRENCY=1 and --vips-concurrency=1:
//   vips resize IN.v OUT.v 0.25        (its default lanczos3 kernel)
//   vips resize IN_SMALL.v OUT.v 4 --kernel cubic
//   vips gaussblur IN.v OUT.v SIGMA    (--precision float for the float image)
// The inputs are written as PPM/PFM and converted once to vips' own .v format, which loads by
// mapping the file. Each vips run includes starting the program, loading and saving; the time of
// `vips copy IN.v OUT.v` on the same input (best of five) is subtracted from every vips figure
// so that only the filter remains (its output allocation goes with it); ours is timed likewise
// into a destination allocated beforehand, and, in brackets, into a fresh one. Every figure is
// the best of five runs.
//
// Usage: bench_resample [--no-vips] [--small]   (--small: a quarter of the size in each axis)
#include "bench_peer.h"
#include "piresamp.h"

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
int reps = 5;


uint32_t noise(size_t i) {
    uint32_t h = (uint32_t)i * 2654435761u;
    return (h ^ (h >> 15)) * 2246822519u;
}

// Smooth ramps with noise of +-16 codes.
std::vector<uint8_t> makeBytes(int w, int h) {
    std::vector<uint8_t> b((size_t)3 * w * h);
    for (size_t i = 0; i < b.size(); i++) {
        const size_t p = i / 3, x = p % w, y = p / w;
        b[i] = (uint8_t)((int)((x + 2 * y + 85 * (i % 3)) / 12 % 224) + (int)(noise(i) & 31));
    }
    return b;
}

// An image record over its own pixels, released at the end.
struct Image {
    ImgStruct im{};
    Image(int w, int h, const ImgColorSpace* cs) {
        im.xres = w;
        im.yres = h;
        im.csp = cs;
    }
    Image(const Image&) = delete;
    ~Image() { PfreeImage(&im); }
};

void load(Image& img, const std::vector<uint8_t>& bytes) {
    PnewImage(&img.im, 0);
    const int w = img.im.xres;
    for (int y = 0; y < img.im.yres; y++) {
        if (img.im.csp->dtype == IDTubyte) {
            std::memcpy(PpixelAddr(&img.im, 0, y), &bytes[(size_t)3 * w * y], (size_t)3 * w);
        } else {
            float* row = reinterpret_cast<float*>(PpixelAddr(&img.im, 0, y));
            for (int i = 0; i < 3 * w; i++)
                row[i] = bytes[(size_t)3 * w * y + i] / 255.f;
        }
    }
}

struct Times {
    double work;  // into a destination allocated beforehand
    double alloc; // into a fresh destination, its allocation included
};

// Best times of one operation, into an allocated destination (the figure compared with vips,
// whose load, save and output allocation are subtracted) and into a fresh one.
template <class F> Times best(const ImgStruct* src, int w, int h, F op) {
    Times b{1e30, 1e30};
    ImgStruct kept{};
    kept.xres = w;
    kept.yres = h;
    kept.csp = src->csp;
    PnewImage(&kept, 0);
    for (int fresh = 0; fresh < 2; fresh++)
        for (int i = 0; i < reps; i++) {
            ImgStruct dst = kept;
            if (fresh) dst.img = nullptr, dst.mbase = nullptr;
            const auto t0 = Clock::now();
            const int ok = op(&dst, src);
            const auto t1 = Clock::now();
            if (fresh) PfreeImage(&dst);
            if (!ok) {
                std::fprintf(stderr, "operation failed\n");
                std::exit(1);
            }
            double& t = fresh ? b.alloc : b.work;
            t = std::min(t, seconds(t0, t1));
        }
    PfreeImage(&kept);
    return b;
}

// The operation's time less the load and save of the same input.
double filter(const VipsPeer& vips, const std::string& op, const std::string& in,
              const std::string& args, double copyTime) {
    const std::string out = vips.dir + "/out.v";
    const double t = vips.best(op + " " + in + " " + out + " " + args, reps);
    std::remove(out.c_str());
    return t < 0 ? -1 : std::max(t - copyTime, 1e-6);
}

// PPM for bytes, little-endian PFM (rows bottom to top) for floats = bytes / 255; then .v.
std::string writeInput(const VipsPeer& vips, const std::string& name, const std::vector<uint8_t>& bytes,
                       int w, int h, bool asFloat) {
    const std::string raw = vips.dir + "/" + name + (asFloat ? ".pfm" : ".ppm");
    const std::string v = vips.dir + "/" + name + ".v";
    bool ok;
    if (asFloat) {
        std::vector<float> f(bytes.size());
        for (int y = 0; y < h; y++)
            for (int i = 0; i < 3 * w; i++)
                f[(size_t)3 * w * y + i] = bytes[(size_t)3 * w * (h - 1 - y) + i] / 255.f;
        ok = writeFile(raw, "PF\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n",
                       f.data(), f.size() * sizeof(float));
    } else {
        ok = writeFile(raw, "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n",
                       bytes.data(), bytes.size());
    }
    if (!ok || vips.best("copy " + raw + " " + v, 1) < 0) {
        std::fprintf(stderr, "cannot write the vips input %s\n", v.c_str());
        std::exit(1);
    }
    std::remove(raw.c_str());
    return v;
}

void printRow(const char* type, const char* what, Times t, double theirs) {
    const double mpix = (double)W * H / 1e6, ours = t.work;
    std::printf("%-6s %-22s ours %7.3f s %7.1f Mpix/s (fresh dst %6.3f s)", type, what, ours,
                mpix / ours, t.alloc);
    if (theirs > 0)
        std::printf("   vips %7.3f s %7.1f Mpix/s   ours/vips %5.2f", theirs, mpix / theirs,
                    ours / theirs);
    std::printf("\n");
    std::fflush(stdout);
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
    PsetErrorActions(ERwarning, 0);
    if (vips.enabled && std::system("vips --version >/dev/null 2>&1") != 0) {
        std::printf("vips not found (apt-get install libvips-tools); timing ours only\n");
        vips.enabled = false;
    }
    const int w4 = W / 4, h4 = H / 4;
    const std::vector<uint8_t> big = makeBytes(W, H), small = makeBytes(w4, h4);
    std::printf("one thread; %dx%d RGB; best of %d runs; ours into a destination allocated "
                "beforehand, and in brackets into a fresh one\n",
                W, H, reps);
    if (vips.enabled) {
        char tmpl[] = "/tmp/bench_resample.XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        vips.dir = tmpl;
        std::printf("vips: VIPS_CONCURRENCY=1; each figure less the time of `vips copy` of the "
                    "same .v input (load and save excluded)\n");
    }

    for (bool asFloat : {false, true}) {
        const ImgColorSpace* cs = asFloat ? &ICSlinear709 : &ICSsRGB;
        const char* type = asFloat ? "float" : "8-bit";
        Image src(W, H, cs), srcSmall(w4, h4, cs);
        load(src, big);
        load(srcSmall, small);
        std::string in, inSmall;
        double copyBig = 0, copySmall = 0;
        const std::string prec = asFloat ? " --precision float" : "";
        if (vips.enabled) {
            in = writeInput(vips, asFloat ? "bigf" : "big8", big, W, H, asFloat);
            inSmall = writeInput(vips, asFloat ? "smallf" : "small8", small, w4, h4, asFloat);
            copyBig = vips.copy(in, reps);
            copySmall = vips.copy(inSmall, reps);
            std::printf("%-6s vips copy: %.3f s (%dx%d), %.3f s (%dx%d)\n", type, copyBig, W, H,
                        copySmall, w4, h4);
        }
        auto resample = [](ImgStruct* d, const ImgStruct* s) {
            return PresampleImage(d, s, RBbest);
        };
        Times ours = best(&src.im, w4, h4, resample);
        double theirs = vips.enabled ? filter(vips, "resize", in, "0.25", copyBig) : -1;
        printRow(type, "shrink to 1/4 (best)", ours, theirs);

        ours = best(&srcSmall.im, W, H, resample);
        theirs = vips.enabled ? filter(vips, "resize", inSmall, "4 --kernel cubic", copySmall) : -1;
        printRow(type, "enlarge x4 (best)", ours, theirs);

        for (float radius : {2.f, 5.f, 10.f, 20.f, 50.f}) {
            ours = best(&src.im, W, H, [radius](ImgStruct* d, const ImgStruct* s) {
                return PblurImage(d, s, radius);
            });
            theirs = -1;
            if (vips.enabled && (radius == 2.f || radius == 20.f))
                theirs = filter(vips, "gaussblur", in, std::to_string((int)radius) + prec, copyBig);
            char what[40];
            std::snprintf(what, sizeof what, "blur radius %g", radius);
            printRow(type, what, ours, theirs);
        }
    }
    if (vips.enabled) {
        for (const char* f : {"big8.v", "small8.v", "bigf.v", "smallf.v"})
            std::remove((vips.dir + "/" + f).c_str());
        rmdir(vips.dir.c_str());
    }
    return 0;
}
