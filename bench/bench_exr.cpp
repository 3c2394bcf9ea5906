// Whole-process OpenEXR benchmark on the generated 8192 x 4096 scene, one thread, in the same run
// as the peers:
//   1. EXR (half, ZIP) to Radiance: lumatic (OMP_NUM_THREADS=1); oiiotool --threads 1; vips copy
//      (VIPS_CONCURRENCY=1)
//   2. Radiance to EXR (half, ZIP): lumatic; oiiotool --threads 1 (vips writes no OpenEXR)
// The EXR input is oiiotool's conversion of the scene. Prints seconds and peak resident memory
// (largest process) of each, and the ratios.
//   bench_exr LUMATIC MAKESAMPLE [work folder]
#include "bench_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Best of 3 after one warm-up run.
Run timed(const std::string& cmd) {
    return bestOf(cmd, 3, true);
}

void row(const char* what, const Run& r, const Run* ref) {
    if (!r.ok) {
        std::printf("  %-30s (not run)\n", what);
        return;
    }
    std::printf("  %-30s %7.3f s  peak %5ld MB", what, r.seconds, r.maxKB / 1024);
    if (ref && ref->ok) std::printf("  lumatic/this %.2f", ref->seconds / r.seconds);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s lumatic makesample [folder]\n", argv[0]);
        return 2;
    }
    const std::string lum = argv[1], make = argv[2], dir = argc > 3 ? argv[3] : "/tmp";
    setenv("VIPS_CONCURRENCY", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1); // lumatic's row pool
    const std::string hdr = dir + "/xb-in.hdr", exr = dir + "/xb-in.exr";
    if (std::system((make + " 8192 4096 " + hdr).c_str()) != 0 ||
        std::system(("oiiotool --threads 1 " + hdr + " -d half --compression zip -o " + exr)
                        .c_str()) != 0)
        return 1;
    std::printf("Work: 8192 x 4096 scene, whole process, one thread; best of 3 after a warm-up; "
                "peak memory of the largest process\n");

    std::printf("1. EXR (half, ZIP) to Radiance\n");
    const Run ours1 = timed(lum + " " + exr + " " + dir + "/xb-o1.hdr 2>/dev/null");
    row("lumatic", ours1, nullptr);
    row("oiiotool --threads 1",
        timed("oiiotool --threads 1 " + exr + " -o " + dir + "/xb-i1.hdr"), &ours1);
    row("vips copy",
        timed("vips copy " + exr + " " + dir + "/xb-v1.hdr --vips-concurrency=1"), &ours1);

    std::printf("2. Radiance to EXR (half, ZIP)\n");
    const Run ours2 = timed(lum + " " + hdr + " " + dir + "/xb-o2.exr 2>/dev/null");
    row("lumatic", ours2, nullptr);
    row("oiiotool --threads 1",
        timed("oiiotool --threads 1 " + hdr + " -d half --compression zip -o " + dir +
              "/xb-i2.exr"),
        &ours2);
    std::printf("  %-30s (libvips writes no OpenEXR)\n", "vips");

    std::system(("rm -f " + dir + "/xb-*").c_str());
    return 0;
}
