// Whole-process Radiance benchmark on an 8192 x 4096 run-length picture (the generated scene), one
// thread, in the same run as the peers:
//   1. in.hdr to out.hdr: lumatic -output in; vips copy; oiiotool --threads 1
//   2. in.hdr to a float RAW file: lumatic; vips rad2float + rawsave
//   3. -tmo histogram to an 8-bit RAW file; pfstools' fastest global operator
//      (pfsinrgbe | pfstmo_drago03 | pfsoutppm)
//   4. in.hdr to TIFF: float (quality 100), LogLuv (quality 60), 16-bit; vips rad2float + tiffsave
//      for the float file
// Prints seconds and peak resident memory (largest process) of each, and the ratios.
//   bench_radiance LUMATIC MAKESAMPLE [work folder]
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
    std::printf("  %-34s %7.3f s  peak %5ld MB (%.2f x float image)", what, r.seconds,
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
    const double floatMB = 8192.0 * 4096 * 12 / (1024 * 1024);
    const std::string flat = dir + "/rb-flat.hdr", in = dir + "/rb-in.hdr";
    if (std::system((make + " 8192 4096 " + flat).c_str()) != 0 ||
        std::system((lum + " -output in " + flat + " " + in + " 2>/dev/null").c_str()) != 0)
        return 1;
    std::printf("Work: 8192 x 4096 run-length Radiance picture, whole process, one thread; "
                "best of 3; peak memory of the largest process\n");

    std::printf("1. in.hdr to out.hdr\n");
    const Run ours1 = timed(lum + " -output in " + in + " " + dir + "/rb-o1.hdr 2>/dev/null");
    row("lumatic -output in", ours1, nullptr, floatMB);
    row("vips copy", timed("vips copy " + in + " " + dir + "/rb-v1.hdr"), &ours1, floatMB);
    row("oiiotool --threads 1",
        timed("oiiotool --threads 1 " + in + " -o " + dir + "/rb-i1.hdr"), &ours1, floatMB);

    std::printf("2. in.hdr to a float RAW file\n");
    const Run ours2 = timed(lum + " " + in + " " + dir + "/rb-o2.RAW 2>/dev/null");
    row("lumatic", ours2, nullptr, floatMB);
    row("vips rad2float + rawsave",
        timed("vips rad2float " + in + " " + dir + "/rb-t.v && vips rawsave " + dir + "/rb-t.v " +
              dir + "/rb-v2.raw"),
        &ours2, floatMB);

    std::printf("3. tone mapping to 8-bit\n");
    const Run ours3 =
        timed(lum + " -tmo histogram " + in + " " + dir + "/rb-o3.RAW 2>/dev/null");
    row("lumatic -tmo histogram", ours3, nullptr, floatMB);
    row("pfsinrgbe | pfstmo_drago03 | pfsoutppm",
        timed("pfsinrgbe " + in + " | pfstmo_drago03 | pfsoutppm " + dir + "/rb-p3.ppm"), &ours3,
        floatMB);

    std::printf("4. in.hdr to TIFF\n");
    const Run ours4 = timed(lum + " -quality 100 " + in + " " + dir + "/rb-o4.tif 2>/dev/null");
    row("lumatic float TIFF", ours4, nullptr, floatMB);
    row("vips rad2float + tiffsave",
        timed("vips rad2float " + in + " " + dir + "/rb-t.v && vips tiffsave " + dir +
              "/rb-t.v " + dir + "/rb-v4.tif"),
        &ours4, floatMB);
    row("lumatic LogLuv TIFF",
        timed(lum + " -quality 60 " + in + " " + dir + "/rb-o5.tif 2>/dev/null"), nullptr,
        floatMB);
    row("lumatic 16-bit TIFF",
        timed(lum + " -output short " + in + " " + dir + "/rb-o6.tif 2>/dev/null"), nullptr,
        floatMB);

    std::system(("rm -f " + dir + "/rb-*").c_str());
    return 0;
}
