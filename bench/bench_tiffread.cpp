// TIFF reading benchmark: an 8192 x 4096 float RGB TIFF, a 16-bit LZW TIFF and a LogLuv TIFF of
// the same smooth HDR scene, each converted to a Radiance picture by the whole lumatic process and
// by libvips (`vips copy in.tif out.hdr`, one thread) in the same run; and, to show the reader
// apart from the Radiance writer, each read into its own pixels (lumatic to a RAW file, libvips'
// rawsave). Best of several runs, in a folder on tmpfs (/dev/shm) so that the kernel's write-back
// stays out of the figures. The inputs are written here with libtiff.
//   bench_tiffread [work folder] [runs]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Run a command with its output discarded; its wall time in seconds, or -1 when it failed.
double runCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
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

// The scene: five decades from left to right with some texture.
float scene(int x, int y, int c, int W) {
    const double base = 0.001 * std::pow(10.0, 5.0 * x / W) * (1 + 0.3 * std::sin(y * 0.01));
    return (float)(base * (0.6 + 0.2 * c + 0.1 * std::sin((x + c) * 0.05)));
}

// kind 0: float RGB, uncompressed; 1: 16-bit RGB, LZW with the horizontal predictor (linear,
// Software "dcraw"); 2: LogLuv (SGILog) from XYZ.
bool writeInput(const std::string& path, int kind, int W, int H) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const int bytes = kind == 1 ? 2 : 4;
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8 * bytes);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, kind == 1 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max(1, 8192 / (3 * bytes * W)));
    if (kind == 0) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    } else if (kind == 1) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "dcraw");
    } else {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGLUV);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    }
    std::vector<uint8_t> row((size_t)W * 3 * bytes);
    bool ok = true;
    for (int y = 0; y < H && ok; y++) {
        for (int x = 0; x < W; x++) {
            float c[3] = {scene(x, y, 0, W), scene(x, y, 1, W), scene(x, y, 2, W)};
            if (kind == 1) {
                for (int k = 0; k < 3; k++) {
                    const uint16_t s = (uint16_t)std::lround(std::min(c[k] / 130.f, 1.f) * 65535);
                    std::memcpy(&row[(size_t)(3 * x + k) * 2], &s, 2);
                }
            } else {
                if (kind == 2) {
                    // XYZ of the 709 primaries (D65 white).
                    const float X = 0.4124f * c[0] + 0.3576f * c[1] + 0.1805f * c[2];
                    const float Y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
                    const float Z = 0.0193f * c[0] + 0.1192f * c[1] + 0.9505f * c[2];
                    c[0] = X, c[1] = Y, c[2] = Z;
                }
                std::memcpy(&row[(size_t)x * 12], c, 12);
            }
        }
        ok = TIFFWriteScanline(tif, row.data(), y, 0) > 0;
    }
    TIFFClose(tif);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int W = 8192, H = 4096;
    setenv("VIPS_CONCURRENCY", "1", 1);
    const char* names[3] = {"float", "16-bit LZW", "LogLuv"};
    std::string in[3];
    for (int k = 0; k < 3; k++) {
        in[k] = dir + "/bench-tr-" + std::to_string(k) + ".tif";
        if (!writeInput(in[k], k, W, H)) {
            std::fprintf(stderr, "cannot write %s\n", in[k].c_str());
            return 1;
        }
    }
    const bool vips = runCommand({"vips", "--version"}) >= 0;
    const std::string hdr = dir + "/bench-tr-out.hdr", raw = dir + "/bench-tr-out.RAW",
                      vraw = dir + "/bench-tr-out.raw";
    Best oursHdr[3], vipsHdr[3], oursRaw[3], vipsRaw[3];
    for (int r = 0; r < runs; r++)
        for (int k = 0; k < 3; k++) {
            oursHdr[k].add(runCommand({LUMATIC_BIN, in[k], hdr}));
            std::remove(hdr.c_str());
            oursRaw[k].add(runCommand({LUMATIC_BIN, "-output", "in", in[k], raw}));
            std::remove(raw.c_str());
            if (!vips) continue;
            vipsHdr[k].add(runCommand({"vips", "copy", in[k], hdr, "--vips-concurrency=1"}));
            std::remove(hdr.c_str());
            vipsRaw[k].add(runCommand({"vips", "rawsave", in[k], vraw, "--vips-concurrency=1"}));
            std::remove(vraw.c_str());
        }
    for (const std::string& f : in)
        std::remove(f.c_str());
    std::printf("Work: %d x %d RGB TIFF read by the whole process, best of %d, one thread\n", W, H,
                runs);
    for (int k = 0; k < 3; k++) {
        if (!oursHdr[k].ok || !oursRaw[k].ok) {
            std::printf("%-11s: lumatic failed\n", names[k]);
            continue;
        }
        std::printf("%-11s: to .hdr lumatic %.3f s", names[k], oursHdr[k].t);
        if (vips && vipsHdr[k].ok)
            std::printf("  vips %.3f s  ratio %.2f", vipsHdr[k].t, oursHdr[k].t / vipsHdr[k].t);
        std::printf(" | own pixels lumatic %.3f s", oursRaw[k].t);
        if (vips && vipsRaw[k].ok)
            std::printf("  vips rawsave %.3f s  ratio %.2f", vipsRaw[k].t,
                        oursRaw[k].t / vipsRaw[k].t);
        std::printf("\n");
    }
    return 0;
}
