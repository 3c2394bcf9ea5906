// TIFF writing benchmark: an 8192 x 4096 float RGB image written by lumatic's TIFF writer as float
// TIFF, as LogLuv TIFF and (converted beforehand) as 16-bit TIFF, against libvips' tiffsave (one
// thread) for the encodings libvips has, from a .v file of the same pixels. Best of several runs.
// libvips runs as a process, so its start-up and load are measured and subtracted: by
// `vips rawsave in.v /dev/null` (start-up, mapping the .v file and reading every pixel, output
// discarded), and for reference by `vips copy in.v out.v` (the same plus writing the raw pixels
// into a file). A plain write() of the pixel bytes is the floor. A folder on tmpfs (/dev/shm)
// keeps the kernel's write-back out of the figures.
//   bench_tiffwrite [work folder] [runs]
#include "ptiffwrite.h"
#include "qorimage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Run a command, waiting for it; its wall time in seconds, or -1 when it failed.
double runCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = since(t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

bool writeRaw(const std::string& path, const void* data, size_t bytes) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    const bool ok = std::fwrite(data, 1, bytes, fp) == bytes;
    return std::fclose(fp) == 0 && ok;
}

// The floor: the pixel bytes written with plain write() calls of 1 MiB.
double plainWrite(const std::string& path, const uint8_t* data, size_t bytes) {
    const auto t0 = Clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = write(fd, data + done, std::min<size_t>(bytes - done, 1 << 20));
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += n;
    }
    close(fd);
    return since(t0);
}

struct Best {
    double t = 1e30;
    bool ok = true;
    void add(double s) {
        if (s < 0)
            ok = false;
        else
            t = std::min(t, s);
    }
};

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int W = 8192, H = 4096;
    setenv("VIPS_CONCURRENCY", "1", 1);
    PregisterWriter(&tiffWriter);

    // A smooth HDR scene over five decades with some texture.
    QorImage img(W, H, &ICSlinear709, PICwrite);
    for (int y = 0; y < H; y++) {
        float* row = img.GetRowWF(y);
        for (int x = 0; x < W; x++) {
            const double base =
                0.001 * std::pow(10.0, 5.0 * x / W) * (1 + 0.3 * std::sin(y * 0.01));
            for (int c = 0; c < 3; c++)
                row[3 * x + c] = (float)(base * (0.6 + 0.2 * c + 0.1 * std::sin((x + c) * 0.05)));
        }
    }
    // The same pixels as 16-bit linear samples.
    ImgColorSpace cs16 = PcopyColorSpace(ICSlinear709);
    cs16.dtype = IDTushort;
    QorImage img16(W, H, &cs16, PICwrite);
    float top = 0;
    for (int y = 0; y < H; y++)
        for (int i = 0; i < 3 * W; i++)
            top = std::max(top, img.GetRowF(y)[i]);
    for (int y = 0; y < H; y++)
        for (int i = 0; i < 3 * W; i++)
            img16.GetRowWS(y)[i] = (uint16_t)std::lround(img.GetRowF(y)[i] / top * 65535);

    const size_t bytesF = (size_t)W * H * 12, bytes16 = (size_t)W * H * 6;
    const std::string rawF = dir + "/bench-tw-f.raw", raw16 = dir + "/bench-tw-16.raw";
    const std::string vF = dir + "/bench-tw-f.v", v16 = dir + "/bench-tw-16.v";
    const std::string out = dir + "/bench-tw-out.tif", outV = dir + "/bench-tw-out.v";
    if (!writeRaw(rawF, img.GetRow(0), bytesF) || !writeRaw(raw16, img16.GetRow(0), bytes16)) {
        std::fprintf(stderr, "cannot write the inputs in %s\n", dir.c_str());
        return 1;
    }
    const bool vips =
        runCommand({"vips", "rawload", rawF, vF, std::to_string(W), std::to_string(H), "3",
                    "--format", "float", "--interpretation", "scrgb"}) >= 0 &&
        runCommand({"vips", "rawload", raw16, v16, std::to_string(W), std::to_string(H), "3",
                    "--format", "ushort", "--interpretation", "rgb16"}) >= 0;
    std::remove(rawF.c_str());
    std::remove(raw16.c_str());

    Best oursF, oursLuv, ours16, plainF, plain16, vipsF, vips16, loadF, load16, copyF, copy16;
    for (int r = 0; r < runs; r++) {
        auto t0 = Clock::now();
        oursF.add(img.Write(out.c_str(), 100) ? since(t0) : -1);
        std::remove(out.c_str());
        t0 = Clock::now();
        oursLuv.add(img.Write(out.c_str(), 90) ? since(t0) : -1);
        std::remove(out.c_str());
        t0 = Clock::now();
        ours16.add(img16.Write(out.c_str(), 100) ? since(t0) : -1);
        std::remove(out.c_str());
        plainF.add(plainWrite(out, img.GetRow(0), bytesF));
        std::remove(out.c_str());
        plain16.add(plainWrite(out, img16.GetRow(0), bytes16));
        std::remove(out.c_str());
        if (!vips) continue;
        vipsF.add(runCommand({"vips", "tiffsave", vF, out}));
        std::remove(out.c_str());
        vips16.add(runCommand({"vips", "tiffsave", v16, out}));
        std::remove(out.c_str());
        loadF.add(runCommand({"vips", "rawsave", vF, "/dev/null"}));
        load16.add(runCommand({"vips", "rawsave", v16, "/dev/null"}));
        copyF.add(runCommand({"vips", "copy", vF, outV}));
        std::remove(outV.c_str());
        copy16.add(runCommand({"vips", "copy", v16, outV}));
        std::remove(outV.c_str());
    }
    std::remove(vF.c_str());
    std::remove(v16.c_str());
    if (!oursF.ok || !oursLuv.ok || !ours16.ok) {
        std::fprintf(stderr, "a write failed\n");
        return 1;
    }

    std::printf("Work: %d x %d RGB written as TIFF (float %zu MB, 16-bit %zu MB), best of %d, "
                "one thread\n",
                W, H, bytesF >> 20, bytes16 >> 20, runs);
    std::printf("plain write() of the bytes : float %.3f s   16-bit %.3f s\n", plainF.t, plain16.t);
    std::printf("lumatic                    : float %.3f s   16-bit %.3f s   LogLuv %.3f s\n",
                oursF.t, ours16.t, oursLuv.t);
    if (!vips || !vipsF.ok || !vips16.ok || !loadF.ok || !copyF.ok) {
        std::printf("vips: not available, no comparison\n");
        return 0;
    }
    const double netF = vipsF.t - loadF.t, net16 = vips16.t - load16.t;
    std::printf("vips tiffsave (process)    : float %.3f s   16-bit %.3f s   LogLuv: none\n",
                vipsF.t, vips16.t);
    std::printf("vips rawsave to /dev/null  : float %.3f s   16-bit %.3f s   (start-up and load)\n",
                loadF.t, load16.t);
    std::printf("vips copy to .v            : float %.3f s   16-bit %.3f s\n", copyF.t, copy16.t);
    std::printf("vips tiffsave - load       : float %.3f s   16-bit %.3f s\n", netF, net16);
    std::printf("vips tiffsave - copy       : float %.3f s   16-bit %.3f s\n", vipsF.t - copyF.t,
                vips16.t - copy16.t);
    std::printf("ratio lumatic / (vips tiffsave - load): float %.2f   16-bit %.2f\n",
                oursF.t / netF, ours16.t / net16);
    std::printf("ratio lumatic / (vips tiffsave - copy): float %.2f   16-bit %.2f\n",
                oursF.t / (vipsF.t - copyF.t), ours16.t / (vips16.t - copy16.t));
    std::printf("ratio lumatic / vips tiffsave process: float %.2f   16-bit %.2f\n",
                oursF.t / vipsF.t, ours16.t / vips16.t);
    std::printf("ratio LogLuv / lumatic float: %.2f   LogLuv / plain float write: %.2f\n",
                oursLuv.t / oursF.t, oursLuv.t / plainF.t);
    return 0;
}
