// Whole-process benchmark of the threaded row loops and the run-length codecs on an 8192 x 4096
// run-length Radiance picture (the generated scene converted once by lumatic):
//   hdr to hdr, hdr to float RAW, hdr to float TIFF, -tmo histogram to 8-bit TIFF, -blur 10,
//   -scale 0.25, a JPEG decode (8-bit JPEG of the picture at quality 90 to 8-bit RAW) and a JPEG
//   write (-output sRGB to JPEG at quality 90; vips converts to sRGB the same way), and the
//   JPEG-HDR file that lumatic writes by default for a float picture named .jpg,
// each by lumatic at OMP_NUM_THREADS=1 and at its default, and by vips at VIPS_CONCURRENCY=1
// and at its default. The four runs of a job alternate; each time is the median of n rounds.
// Prints seconds, peak resident memory against the float image, and lumatic/vips ratios; and the
// median processor time (user and system) of each column, which on a virtual machine leaves out
// the time the host takes to back freshly touched memory.
//   bench_speed LUMATIC MAKESAMPLE [work folder] [rounds]
#include "bench_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Result {
    std::vector<double> times, cpu;
    long maxKB = 0;
    bool ok = true;
    static double medianOf(std::vector<double> t) {
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }
    double median() const { return ok && !times.empty() ? medianOf(times) : -1; }
    double cpuMedian() const { return ok && !cpu.empty() ? medianOf(cpu) : -1; }
};

struct Job {
    const char* name;
    std::string lumatic, vips; // command lines without the environment
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s lumatic makesample [folder] [rounds]\n", argv[0]);
        return 2;
    }
    const std::string lum = argv[1], make = argv[2], dir = argc > 3 ? argv[3] : "/tmp";
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const double floatMB = 8192.0 * 4096 * 12 / (1024 * 1024);
    const std::string flat = dir + "/bs-flat.hdr", in = dir + "/bs-in.hdr";
    if (!runOnce(make + " 8192 4096 " + flat).ok || !runOnce(lum + " " + flat + " " + in).ok)
        return 1;
    std::remove(flat.c_str());
    const std::string jpg = dir + "/bs-in.jpg";
    if (!runOnce(lum + " -quality 90 -output sRGB " + in + " " + jpg).ok) return 1;
    const std::string o = dir + "/bs-out", q = " 2>/dev/null";
    const std::vector<Job> jobs = {
        {"hdr to hdr", lum + " " + in + " " + o + ".hdr", "vips copy " + in + " " + o + "v.hdr"},
        {"hdr to float RAW", lum + " " + in + " " + o + ".RAW" + q,
         "vips rad2float " + in + " " + o + "t.v && vips rawsave " + o + "t.v " + o + "v.raw"},
        {"hdr to float TIFF", lum + " -quality 100 " + in + " " + o + ".tif",
         "vips tiffsave " + in + " " + o + "v.tif"},
        {"-tmo histogram to 8-bit TIFF", lum + " -tmo histogram " + in + " " + o + "8.tif",
         "vips colourspace " + in + " '" + o + "v8.tif[compression=lzw]' srgb"},
        {"-blur 10", lum + " -blur 10 " + in + " " + o + "b.hdr",
         "vips gaussblur " + in + " " + o + "vb.hdr 10"},
        {"-scale 0.25", lum + " -scale 0.25 " + in + " " + o + "s.hdr",
         "vips resize " + in + " " + o + "vs.hdr 0.25"},
        {"JPEG decode", lum + " -output in " + jpg + " " + o + "j.RAW" + q,
         "vips rawsave " + jpg + " " + o + "vj.raw"},
        {"JPEG write", lum + " -quality 90 -output sRGB " + in + " " + o + ".jpg",
         "vips colourspace " + in + " '" + o + "v.jpg[Q=90]' srgb"},
        // Not the same job: lumatic writes a float picture as JPEG-HDR (tone-mapped foreground
        // and ratio image); vips has no JPEG-HDR and writes its plain JPEG.
        {"JPEG-HDR write (vips: JPEG)", lum + " -quality 90 " + in + " " + o + "h.jpg",
         "vips colourspace " + in + " '" + o + "v.jpg[Q=90]' srgb"},
    };
    const char* columns[4] = {"lumatic 1 thread", "lumatic default", "vips 1 thread",
                              "vips default"};
    std::printf("8192 x 4096 run-length Radiance picture; float image %.0f MB; median of %d\n",
                floatMB, rounds);
    std::printf("%-30s %17s %17s %17s %17s %9s %9s\n", "job", columns[0], columns[1], columns[2],
                columns[3], "1 thread", "default");
    for (const Job& job : jobs) {
        Result r[4];
        const std::string cmd[4] = {"OMP_NUM_THREADS=1 " + job.lumatic, job.lumatic,
                                    "VIPS_CONCURRENCY=1 " + job.vips, job.vips};
        for (int round = 0; round < rounds; round++)
            for (int k = 0; k < 4; k++) {
                const Run s = runOnce(cmd[k]);
                if (!s.ok) r[k].ok = false;
                r[k].times.push_back(s.seconds);
                r[k].cpu.push_back(s.cpu);
                r[k].maxKB = std::max(r[k].maxKB, s.maxKB);
            }
        std::printf("%-30s", job.name);
        for (const Result& x : r)
            std::printf("  %6.3f s %4ld MB", x.median(), x.maxKB / 1024);
        std::printf("  %8.2f  %8.2f\n", r[0].median() / r[2].median(),
                    r[1].median() / r[3].median());
        std::printf("%-30s  peak / float image: lumatic %.2f (1 thread), %.2f (default)\n", "",
                    r[0].maxKB / 1024.0 / floatMB, r[1].maxKB / 1024.0 / floatMB);
        std::printf("%-30s  processor time (s):", "");
        for (const Result& x : r)
            std::printf(" %.3f", x.cpuMedian());
        std::printf("; 1-thread ratio %.2f\n", r[0].cpuMedian() / r[2].cpuMedian());
    }
    for (const char* s : {".hdr", ".RAW", "t.v", "v.raw", ".tif", "v.tif", "8.tif", "v8.tif",
                          "b.hdr", "vb.hdr", "s.hdr", "vs.hdr", "v.hdr", "j.RAW", "vj.raw",
                          ".jpg", "v.jpg", "h.jpg"})
        std::remove((o + s).c_str());
    std::remove(in.c_str());
    std::remove(jpg.c_str());
    return 0;
}
