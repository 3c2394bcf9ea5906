// Whole-process tone-mapping benchmark: the generated scene as 4096 x 2048 and 8192 x 4096
// run-length Radiance pictures, each operator to an 8-bit TIFF, against pfstools in the same run
// (pfsin | operator | pfsout, OpenMP held to one thread as lumatic has one):
//   photographic - pfstmo_reinhard02    bilateral  - pfstmo_durand02
//   multiscale   - pfstmo_mantiuk06     histogram, gamma - pfstmo_drago03
// lumatic is warmed up and timed best of 3, the peers once (mantiuk06 takes minutes). Prints
// seconds, peak resident memory of the largest process against the float RGB image, and the
// time ratio lumatic / pfstools with its aim (a third for global operators, a tenth for local).
//   bench_tmo LUMATIC MAKESAMPLE [work folder] [largest width]
#include "bench_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void row(const std::string& what, const Run& r, double floatMB) {
    if (!r.ok) {
        std::printf("  %-44s (failed)\n", what.c_str());
        return;
    }
    std::printf("  %-44s %8.3f s  peak %5ld MB (%.2f x float image)\n", what.c_str(), r.seconds,
                r.maxKB / 1024, r.maxKB / 1024.0 / floatMB);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s lumatic makesample [folder] [largest width]\n", argv[0]);
        return 2;
    }
    const std::string lum = argv[1], make = argv[2], dir = argc > 3 ? argv[3] : "/tmp";
    const int largest = argc > 4 ? std::atoi(argv[4]) : 8192;
    setenv("OMP_NUM_THREADS", "1", 1);
    const struct {
        const char* ours;
        const char* peer;
        double aim; // at most this fraction of the peer's time
    } ops[] = {
        {"histogram", "pfstmo_drago03", 1 / 3.0},    {"gamma", "pfstmo_drago03", 1 / 3.0},
        {"photographic", "pfstmo_reinhard02", 1 / 3.0}, {"bilateral", "pfstmo_durand02", 0.1},
        {"multiscale", "pfstmo_mantiuk06", 0.1},
    };
    std::printf("Whole process, one thread, Radiance picture to an 8-bit TIFF\n");
    for (int w = 4096; w <= largest; w *= 2) {
        const int h = w / 2;
        const double floatMB = (double)w * h * 12 / (1024 * 1024);
        const std::string size = std::to_string(w) + " " + std::to_string(h);
        const std::string flat = dir + "/bt-flat.hdr", in = dir + "/bt-in.hdr";
        if (std::system((make + " " + size + " " + flat).c_str()) != 0 ||
            std::system((lum + " -output in " + flat + " " + in + " 2>/dev/null").c_str()) != 0)
            return 1;
        std::printf("%d x %d (float RGB image %.0f MB)\n", w, h, floatMB);
        for (const auto& op : ops) {
            const std::string ours = lum + " -tmo " + op.ours + " " + in + " " + dir +
                                     "/bt-ours.tif 2>/dev/null";
            const Run a = bestOf(ours, 3, true);
            row(std::string("lumatic -tmo ") + op.ours, a, floatMB);
            const Run b = bestOf("pfsin " + in + " | " + op.peer + " 2>/dev/null | pfsout " + dir +
                                     "/bt-peer.tif --bit-depth=8",
                                 1, false);
            row(std::string("pfsin | ") + op.peer + " | pfsout", b, floatMB);
            if (a.ok && b.ok)
                std::printf("  %-44s %8.3f    (aim %.3f: %s)\n", "ratio lumatic / pfstools",
                            a.seconds / b.seconds, op.aim,
                            a.seconds / b.seconds <= op.aim ? "met" : "missed");
        }
    }
    std::system(("rm -f " + dir + "/bt-*").c_str());
    return 0;
}
