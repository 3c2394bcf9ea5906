// Whole-process conversion benchmark: a 6000 x 4000 float RGB RAW file to an 8-bit sRGB RAW file
// of 1500 x 1000, by lumatic and by the libvips command-line tools (rawload, resize, colourspace,
// rawsave; one thread), in the same run. Prints wall times, peak resident memory and the ratios.
//   bench_pipeline [path of lumatic] [work folder]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double seconds = 0;
    long maxKB = 0; // peak resident set of the largest process
    bool ok = true;
};

// Run one command and wait for it, adding its time and peak memory to r.
void runCommand(Run& r, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        r.ok = false;
        return;
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxKB = std::max(r.maxKB, (long)ru.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        r.ok = false;
    }
}

void writeInput(const std::string& path, int w, int h) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<float> row(3 * (size_t)w);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                row[3 * (size_t)x + c] =
                    (float)(0.02 + 4.0 * std::pow((x + 0.5) / w, 2.0 + c) * (1 + std::sin(y * 0.01)));
        std::fwrite(row.data(), sizeof(float), row.size(), fp);
    }
    std::fclose(fp);
}

} // namespace

int main(int argc, char** argv) {
    const std::string lumatic = argc > 1 ? argv[1] : "build/release/driver/lumatic";
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    const int W = 6000, H = 4000;
    const std::string in = dir + "/bench-in-6000x4000.RAW";
    setenv("VIPS_CONCURRENCY", "1", 1);
    std::printf("Work: %d x %d float RGB RAW -> 1500 x 1000 8-bit sRGB RAW, whole process, "
                "one thread\n",
                W, H);
    writeInput(in, W, H);

    Run ours, peer;
    const int reps = 3;
    for (int i = 0; i < reps; i++) {
        runCommand(ours, {lumatic, "-dim", "6000", "4000", "-scale", "0.25", "-output", "sRGB", in,
                          dir + "/bench-out-lumatic.RAW"});
        // vips keeps intermediates in its own .v format (memory-mapped, the cheapest files).
        runCommand(peer, {"vips", "rawload", in, dir + "/bench-t1.v", "6000", "4000", "3",
                          "--format", "float", "--interpretation", "scrgb"});
        runCommand(peer, {"vips", "resize", dir + "/bench-t1.v", dir + "/bench-t2.v", "0.25"});
        runCommand(peer, {"vips", "colourspace", dir + "/bench-t2.v", dir + "/bench-t3.v", "srgb"});
        runCommand(peer, {"vips", "rawsave", dir + "/bench-t3.v", dir + "/bench-out-vips.raw"});
    }
    for (const char* f : {"bench-t1.v", "bench-t2.v", "bench-t3.v", "bench-out-vips.raw",
                          "bench-out-lumatic.RAW", "bench-in-6000x4000.RAW"})
        std::remove((dir + "/" + f).c_str());
    if (!ours.ok || !peer.ok) return 1;
    std::printf("lumatic: %.3f s per conversion, peak %ld MB\n", ours.seconds / reps,
                ours.maxKB / 1024);
    std::printf("vips   : %.3f s per conversion (4 commands), peak %ld MB\n", peer.seconds / reps,
                peer.maxKB / 1024);
    std::printf("ratio lumatic/vips: time %.2f, peak memory %.2f\n", ours.seconds / peer.seconds,
                (double)ours.maxKB / peer.maxKB);
    return 0;
}
