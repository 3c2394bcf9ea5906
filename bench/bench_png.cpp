// Whole-process PNG benchmark at 8192 x 4096 (the generated scene), one thread, in the same run
// as the peers:
//   1. a 16-bit RGB PNG to a 16-bit TIFF: lumatic -output sRGB+short; vips copy; oiiotool
//   2. an 8-bit RGB TIFF to PNG: lumatic -output sRGB; vips copy; oiiotool
// Peers: vips with VIPS_CONCURRENCY=1, oiiotool --threads 1. Every PNG writer at zlib level 6.
// Prints seconds and peak resident memory (largest process) of each, and the ratios.
//   bench_png LUMATIC MAKESAMPLE [work folder]
#include "bench_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Best of 3, no warm-up.
Run timed(const std::string& cmd) {
    return bestOf(cmd, 3, false);
}

void row(const char* what, const Run& r, const Run* ref, double floatMB) {
    if (!r.ok) {
        std::printf("  %-34s (not run)\n", what);
        return;
    }
    std::printf("  %-34s %7.3f s  peak %5ld MB (%.2f x 16-bit image)", what, r.seconds,
                r.maxKB / 1024, r.maxKB / 1024.0 / floatMB);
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
    const double mb16 = 8192.0 * 4096 * 6 / (1024 * 1024);
    const std::string hdr = dir + "/pb-scene.hdr", png16 = dir + "/pb-in16.png",
                      tif8 = dir + "/pb-in8.tif";
    // The inputs: the scene as 16-bit PNG (ours) and 8-bit TIFF (ours, or vips's when our TIFF
    // reader is not there yet, which only matters for run 2).
    if (std::system((make + " 8192 4096 " + hdr).c_str()) != 0 ||
        std::system((lum + " -output sRGB+short " + hdr + " " + png16 + " 2>/dev/null").c_str()) !=
            0 ||
        std::system((lum + " -output sRGB " + hdr + " " + tif8 + " 2>/dev/null").c_str()) != 0)
        return 1;
    std::printf("Work: 8192 x 4096 RGB, whole process, one thread; best of 3; peak memory of the "
                "largest process\n");

    std::printf("1. 16-bit PNG to 16-bit TIFF\n");
    const Run ours1 =
        timed(lum + " -output sRGB+short " + png16 + " " + dir + "/pb-o1.tif 2>/dev/null");
    row("lumatic -output sRGB+short", ours1, nullptr, mb16);
    row("vips copy", timed("vips copy " + png16 + " " + dir + "/pb-v1.tif"), &ours1, mb16);
    row("oiiotool --threads 1",
        timed("oiiotool --threads 1 " + png16 + " -o " + dir + "/pb-i1.tif"), &ours1, mb16);

    std::printf("2. 8-bit TIFF to PNG\n");
    const Run ours2 = timed(lum + " -output sRGB " + tif8 + " " + dir + "/pb-o2.png 2>/dev/null");
    row("lumatic -output sRGB", ours2, nullptr, mb16);
    row("vips copy (pngsave level 6)",
        timed("vips copy " + tif8 + " " + dir + "/pb-v2.png[compression=6]"), &ours2, mb16);
    row("oiiotool --threads 1", timed("oiiotool --threads 1 " + tif8 + " -o " + dir + "/pb-i2.png"),
        &ours2, mb16);

    std::system(("rm -f " + dir + "/pb-*").c_str());
    return 0;
}
