// Whole-process benchmark of the corrections on 8-megapixel pictures (3264 x 2448): flare
// removal, white balance and histogram matching of float RGB, dequantization and histogram
// matching of 8-bit RGB. Peers in the same run: ImageMagick -auto-level for white balance, and
// libvips hist_find + hist_cum on both pictures, hist_match and maplut for 8-bit matching (one
// thread each). Prints the best of three wall times and the ratios.
//   bench_corrections [path of lumatic] [work folder]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Generates synthetic pictures, writes them to a work folder as headerless samples plus one
// Radiance file, then times external programs that read them. Each measurement is a list of
// command lines: one function spawns them in turn and returns the total wall time, another repeats
// the list and keeps the smallest total, and a third prints it beside a peer's time. A negative
// time stands for failure or for no peer throughout. The input files must exist before the first
// command runs, and they stay in place until the last one, since several measurements share them.
extern char** environ;

namespace {

constexpr int W = 3264, H = 2448, REPS = 3;

// Wall time of a list of commands run one after the other; -1 when one fails.
double runAll(const std::vector<std::vector<std::string>>& cmds) {
    // The clock covers spawning, loading, computing and saving for the whole list, so a peer that
    // needs several programs pays for each start-up.
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& args : cmds) {
        std::vector<char*> argv;
        // The pointers borrow the strings in args, which outlive the child's start; the cast only
        // satisfies the signature of posix_spawnp, which does not modify them.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0, 0);
        const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        // The order of the tests matters: pid is set only when the spawn succeeded, and status is
        // meaningful only after waitpid. Death by a signal counts as failure, as does any nonzero
        // exit code, and the remaining commands are then skipped.
        if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s failed\n", argv[0]);
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best(const std::vector<std::vector<std::string>>& cmds) {
    double b = 1e30;
    for (int i = 0; i < REPS; i++) {
        const double t = runAll(cmds);
        // One failed run discards the earlier good ones, so a time is reported only when all the
        // repetitions worked.
        if (t < 0) return -1;
        b = std::min(b, t);
    }
    return b;
}

template <class T> bool writeFile(const std::string& path, const std::vector<T>& v) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    const bool ok = std::fwrite(v.data(), sizeof(T), v.size(), fp) == v.size();
    // fclose comes first so that the file is closed even after a short write; its result also
    // catches errors that appear only when buffered data is flushed.
    return std::fclose(fp) == 0 && ok;
}

// A warm HDR scene: a dark textured ground, black in places, with a few bright sources.
std::vector<float> hdrScene() {
    std::vector<float> v((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // g stays between 0.02 and 0.22, so no pixel is zero; writeHdr relies on this when it
            // divides by the largest channel.
            const double g = 0.02 + 0.2 * std::max(0.0, std::sin(x / 97.0) * std::cos(y / 61.0));
            float* p = &v[((size_t)y * W + x) * 3];
            p[0] = (float)(1.3 * g);
            p[1] = (float)g;
            p[2] = (float)(0.7 * g);
        }
    // Three 16 x 16 squares at 5000, 768 pixels in all, against a ground that peaks near 0.29.
    for (const auto& [sx, sy] : {std::pair{800, 600}, {2400, 1500}, {1600, 2000}})
        for (int y = sy; y < sy + 16; y++)
            for (int x = sx; x < sx + 16; x++)
                for (int c = 0; c < 3; c++) v[((size_t)y * W + x) * 3 + c] = 5000;
    return v;
}

// 8-bit RGB: smooth gradients with a little texture.
std::vector<uint8_t> byteScene(int shift) {
    std::vector<uint8_t> v((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++)
                v[((size_t)y * W + x) * 3 + c] =
                    (uint8_t)std::clamp(shift + (x + 2 * y) * 150 / (W + 2 * H) + 20 * c +
                                            ((x * 7 + y * 13) % 5),
                                        0, 255);
    return v;
}

// A flat Radiance picture of the float scene, for the matching reference.
bool writeHdr(const std::string& path, const std::vector<float>& v) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    std::fprintf(fp, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n", H, W);
    std::vector<uint8_t> row((size_t)W * 4);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const float* p = &v[((size_t)y * W + x) * 3];
            const double m = std::max({p[0], p[1], p[2]}) * 0.5; // a different scene level
            int e;
            // frexp gives m = f * 2^e with f in [0.5, 1), so k equals 256 / 2^e and the largest
            // channel lands in 128..255. For a source pixel of 5000, m is 2500, e is 12 and k is
            // 0.0625: each color byte becomes 156 and the exponent byte 140.
            const double f = std::frexp(m, &e);
            const double k = f * 256 / m;
            for (int c = 0; c < 3; c++) row[(size_t)x * 4 + c] = (uint8_t)(p[c] * 0.5 * k);
            row[(size_t)x * 4 + 3] = (uint8_t)(e + 128);
        }
        std::fwrite(row.data(), 1, row.size(), fp);
    }
    return std::fclose(fp) == 0;
}

void report(const char* what, double ours, double peer, const char* peerName) {
    if (ours < 0) {
        std::printf("%-34s failed\n", what);
        return;
    }
    // A peer time of -1 means either that there is no peer or that it failed; both print our time
    // without a ratio. A ratio below 1 means lumatic was faster.
    if (peer > 0)
        std::printf("%-34s lumatic %.3f s, %s %.3f s, ratio %.2f\n", what, ours, peerName, peer,
                    ours / peer);
    else
        std::printf("%-34s lumatic %.3f s\n", what, ours);
}

} // namespace

int main(int argc, char** argv) {
    const std::string lum = argc > 1 ? argv[1] : "build/release/driver/lumatic";
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    // Set before any spawn, because the children receive this process's environment.
    setenv("VIPS_CONCURRENCY", "1", 1);
    setenv("MAGICK_THREAD_LIMIT", "1", 1);
    const std::string w = std::to_string(W), h = std::to_string(H);
    const std::string fin = dir + "/bc-float.RAW", bin = dir + "/bc-byte.RAW",
                      bref = dir + "/bc-byteref.RAW", href = dir + "/bc-ref.hdr",
                      out = dir + "/bc-out.RAW";
    std::vector<float> scene = hdrScene();
    if (!writeFile(fin, scene) || !writeHdr(href, scene) || !writeFile(bin, byteScene(0)) ||
        !writeFile(bref, byteScene(60))) {
        std::perror(dir.c_str());
        return 1;
    }
    scene.clear();
    std::printf("Work: %d x %d pictures, whole process, one thread, best of %d\n", W, H, REPS);

    // The RAW files carry no header, so the size has to be given on each lumatic command line.
    const std::vector<std::string> fdim = {lum, "-dim", w, h};
    // Takes the base command by value, so fdim itself stays unchanged for the next measurement.
    auto with = [&](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    report("flare removal (float RGB)", best({with(fdim, {"-flare", fin, out})}), -1, "");

    const double wbOurs = best({with(fdim, {"-wb", "1", fin, out})});
    // The rgb: input is headerless too, so size, depth, sample format and byte order are all
    // spelled out.
    const double wbPeer = best({{"convert", "-size", w + "x" + h, "-depth", "32", "-define",
                                 "quantum:format=floating-point", "-endian", "LSB", "rgb:" + fin,
                                 "-auto-level", "rgb:" + dir + "/bc-im.raw"}});
    report("white balance (float RGB)", wbOurs, wbPeer, "ImageMagick -auto-level");

    report("histogram matching (float RGB)", best({with(fdim, {"-match", href, fin, out})}), -1,
           "");

    const double mOurs = best({with(fdim, {"-match", href, "-input", "sRGB", "-output", "sRGB",
                                           bin, out})});
    const std::string v1 = dir + "/bc-1.v", v2 = dir + "/bc-2.v", h1 = dir + "/bc-h1.v",
                      h2 = dir + "/bc-h2.v", c1 = dir + "/bc-c1.v", c2 = dir + "/bc-c2.v",
                      lut = dir + "/bc-lut.v", v3 = dir + "/bc-3.v";
    // Each step reads files written by earlier ones, so the order is fixed: load both pictures,
    // count, accumulate, derive the table from the two cumulative histograms, then apply it to the
    // first picture. All nine processes count towards the time.
    const double mPeer = best({{"vips", "rawload", bin, v1, w, h, "3"},
                               {"vips", "rawload", bref, v2, w, h, "3"},
                               {"vips", "hist_find", v1, h1},
                               {"vips", "hist_find", v2, h2},
                               {"vips", "hist_cum", h1, c1},
                               {"vips", "hist_cum", h2, c2},
                               {"vips", "hist_match", c1, c2, lut},
                               {"vips", "maplut", v1, v3, lut},
                               {"vips", "rawsave", v3, dir + "/bc-vips.raw"}});
    report("histogram matching (8-bit RGB)", mOurs, mPeer, "vips hist_match");

    report("dequantization (8-bit to float)",
           best({with(fdim, {"-input", "sRGB", "-output", "float", bin, out})}), -1, "");

    // Results of remove are ignored, since a failed or absent peer may have left some of these
    // files unwritten.
    for (const std::string& f : {fin, bin, bref, href, out, v1, v2, h1, h2, c1, c2, lut, v3,
                                 dir + "/bc-vips.raw", dir + "/bc-im.raw"})
        std::remove(f.c_str());
    return 0;
}
