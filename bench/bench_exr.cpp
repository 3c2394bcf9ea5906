// Whole-process OpenEXR benchmark on the generated 8192 x 4096 scene, one thread, in the same run
// as the peers:
//   1. EXR (half, ZIP) to Radiance: lumatic (OMP_NUM_THREADS=1); oiiotool --threads 1; vips copy
//      (VIPS_CONCURRENCY=1)
//   2. Radiance to EXR (half, ZIP): lumatic; oiiotool --threads 1 (vips writes no OpenEXR)
// The EXR input is oiiotool's conversion of the scene. Prints seconds and peak resident memory
// (largest process) of each, and the ratios.
//   bench_exr LUMATIC MAKESAMPLE [work folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

struct Run {
    double seconds = 0;
    long maxKB = 0;
    bool ok = true;
};

// Run a shell command line, best of n after one warm-up run; a failure marks the run.
Run timed(const std::string& cmd, int n = 3) {
    Run best;
    best.seconds = 1e30;
    for (int i = 0; i <= n; i++) {
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ)) {
            best.ok = false;
            return best;
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "failed: %s\n", cmd.c_str());
            best.ok = false;
            return best;
        }
        if (i == 0) continue; // warm-up: the files in the page cache
        best.seconds = std::min(best.seconds, s);
        best.maxKB = std::max(best.maxKB, (long)ru.ru_maxrss);
    }
    return best;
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
