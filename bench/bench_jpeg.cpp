// JPEG writing benchmark: an 8192 x 4096 8-bit RGB picture written by lumatic's "jpg" writer at
// quality 90 (4:2:0, baseline), against `vips jpegsave` (one thread, the same settings) and
// `cjpeg`, both from a PPM of the same pixels; and the JPEG-HDR encode (global and multiscale
// operator) and decode times of an 8192 x 4096 float picture. Best of several runs. The peers run
// as processes, so their start-up and PPM load are measured (`vips copy in.ppm out.v`, `cjpeg` is
// not separable) and printed beside them; lumatic's writer is timed in-process and as a whole run
// of the binary. Work files go to a folder on tmpfs (/dev/shm) when there is one.
//   bench_jpeg [work folder] [runs]
#include "bench_peer.h"

#include "jhcodec.h"
#include "jhwriter.h"

#include <cmath>
#include <functional>
#include <unistd.h>
#include <cstring>
#include <vector>

namespace {

constexpr int W = 8192, H = 4096;

// A photograph-like picture: shading, edges and some texture.
std::vector<uint8_t> picture8() {
    std::vector<uint8_t> px((size_t)W * H * 3);
    unsigned seed = 1;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint8_t* p = &px[((size_t)y * W + x) * 3];
            seed = seed * 1103515245 + 12345;
            const int n = (int)((seed >> 16) & 15) - 8;
            const double s = 100 + 70 * std::sin(x / 150.0) * std::cos(y / 90.0);
            const int edge = ((x / 512 + y / 512) & 1) ? 30 : -30;
            for (int c = 0; c < 3; c++) p[c] = (uint8_t)std::clamp((int)(s + edge + n + 25 * c), 0, 255);
        }
    return px;
}

// An HDR scene: a sky, a sun 10^4 brighter, colored ground, deep shadow.
std::vector<float> pictureHdr() {
    std::vector<float> px((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float* p = &px[((size_t)y * W + x) * 3];
            const float t = (float)y / H;
            p[0] = 0.3f + t, p[1] = 0.5f + t, p[2] = 1.5f + 0.5f * t;
            const double d = std::hypot(x - 0.7 * W, y - 0.3 * H);
            if (d < 0.03 * W) p[0] = p[1] = p[2] = 5000;
            else if (d < 0.09 * W) p[0] += (float)(40 * std::pow(0.03 * W / d, 3));
            if (y > H / 2) {
                const int k = x * 4 / W;
                p[0] = k == 0 ? 0.4f : 0.05f + 0.02f * std::sin(x / 40.f);
                p[1] = k == 1 ? 0.4f : 0.05f;
                p[2] = k == 2 ? 0.4f : 0.05f;
            }
            if (y > 7 * H / 8) p[0] = p[1] = p[2] = 0.002f;
        }
    return px;
}

double best(int runs, const std::function<bool()>& f) {
    double b = 1e30;
    for (int i = 0; i < runs; i++) {
        const auto t0 = Clock::now();
        if (!f()) return -1;
        b = std::min(b, seconds(t0, Clock::now()));
    }
    return b;
}

long fileSize(const std::string& path) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return -1;
    std::fseek(fp, 0, SEEK_END);
    const long n = std::ftell(fp);
    std::fclose(fp);
    return n;
}

ImgWriteBuf buffer(const void* px, const ImgColorSpace* cs, const char* params) {
    ImgWriteBuf wb{};
    wb.xres = W;
    wb.yres = H;
    wb.rowsize = W * PpixelSize(cs);
    wb.pixAspect = 1;
    wb.csp = cs;
    wb.info = defImgInfo;
    wb.info.flags |= IIFquality | (params ? (uint32_t)IIFparams : 0u);
    wb.info.quality = 90;
    if (params) Pstrlcpy(wb.info.params, params, sizeof wb.info.params);
    wb.img = static_cast<const uint8_t*>(px);
    return wb;
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string ppm = dir + "/bench_jpeg.ppm", raw = dir + "/bench_jpeg.RAW";
    const std::string ours = dir + "/bench_jpeg_ours.jpg", peer = dir + "/bench_jpeg_peer.jpg";

    const std::vector<uint8_t> px = picture8();
    const std::string head = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    if (!writeFile(ppm, head, px.data(), px.size()) || !writeFile(raw, "", px.data(), px.size())) {
        std::fprintf(stderr, "cannot write to %s\n", dir.c_str());
        return 1;
    }
    std::printf("8-bit JPEG, %d x %d, quality 90, 4:2:0, baseline; best of %d\n", W, H, runs);
    const ImgWriteBuf wb8 = buffer(px.data(), &ICSsRGB, nullptr);
    const double tOurs = best(runs, [&] { return JWwrite(ours.c_str(), &wb8) > 0; });
    std::printf("  lumatic jpg writer (in process)       %7.3f s  %ld bytes\n", tOurs, fileSize(ours));
    const std::string bin = LUMATIC_BIN;
    const double tBin = best(runs, [&] {
        return timeCommand(bin + " -dim " + std::to_string(W) + " " + std::to_string(H) +
                           " -input sRGB -output sRGB -quality 90 " + raw + " " + ours +
                           " >/dev/null 2>&1") >= 0;
    });
    std::printf("  lumatic RAW -> jpg (whole process)     %7.3f s\n", tBin);
    VipsPeer vips;
    vips.dir = dir;
    const double tVips = vips.best("jpegsave " + ppm + " " + peer + " --Q 90 --subsample-mode on", runs);
    const double tLoad = vips.copy(ppm, runs);
    std::printf("  vips jpegsave (PPM in, 1 thread)       %7.3f s  %ld bytes (load+copy alone %.3f s)\n",
                tVips, fileSize(peer), tLoad);
    const double tCjpeg = best(runs, [&] {
        return timeCommand("cjpeg -quality 90 -baseline " + ppm + " > " + peer) >= 0;
    });
    std::printf("  cjpeg (PPM in)                         %7.3f s  %ld bytes\n", tCjpeg, fileSize(peer));
    std::printf("  ratio lumatic / vips: %.2f (whole process %.2f)\n", tOurs / tVips, tBin / tVips);
    std::remove(ppm.c_str());
    std::remove(raw.c_str());

    const std::vector<float> hdr = pictureHdr();
    const int hdrRuns = std::max(1, runs / 2);
    std::printf("JPEG-HDR, %d x %d float RGB, quality 90; best of %d\n", W, H, hdrRuns);
    for (const char* op : {"global", "multiscale"}) {
        const std::string tmo = std::string("JHtmo=") + op + "\n";
        const ImgWriteBuf wb = buffer(hdr.data(), &ICSlinear709, tmo.c_str());
        const double t = best(hdrRuns, [&] { return JWwrite(ours.c_str(), &wb) > 0; });
        std::printf("  encode, %-30s %7.3f s  %ld bytes\n", op, t, fileSize(ours));
        const double d = best(hdrRuns, [&] {
            float* out = nullptr;
            int w, h, warn;
            const int code = jhReadFile(ours.c_str(), &out, nullptr, &w, &h, 1, &warn);
            std::free(out);
            return code == JH_HEADER_HDR;
        });
        std::printf("  decode to float RGB                    %7.3f s\n", d);
    }
    std::remove(ours.c_str());
    std::remove(peer.c_str());
    return 0;
}
