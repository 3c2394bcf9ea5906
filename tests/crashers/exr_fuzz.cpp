// Fuzz target of the OpenEXR reader: the input is opened as an image and read in the ways the
// library reads images (whole frames subsampled, rectangles, a row in a buffer of the reader's,
// floats with alpha, tone-mapped bytes in color and gray, metadata, other parts), with every
// buffer of ours kept small.
//
// Built with clang and -fsanitize=fuzzer it is a libFuzzer target; built otherwise it is an
// ordinary program that runs the same code over the files named on its command line. With
// --expect-error every file must make the reader report an error.
#include "pexr.h"
#include "pimage.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t MAX_FLOATS = 1 << 20; // our read buffers stay below 4 MB
// Frames whose float pixels would take more than this (a million pixels) are read in a corner
// only: each full read decodes the whole frame, which under the sanitizers would slow every
// run down to the few large ones.
constexpr int64_t MAX_FRAME_BYTES = (int64_t)16 << 20;

// What one run found.
struct Outcome {
    bool opened = false;
    int code = IREnone; // the first error of the image itself
    std::string msg;
};

void note(Outcome* o, const ImgReader* r, int code) {
    if (code != IREnone && o->code == IREnone) {
        o->code = code;
        o->msg = r->errMsg;
    }
}

// A step and a rectangle from (x0, y0) towards the far corner that fit the frame at that step
// and keep a read of 4 values per pixel within MAX_FLOATS.
struct Request {
    ImgRect rect;
    int step;
};

Request request(int W, int H, int x0, int y0, int stepFactor) {
    int step = 1;
    while ((int64_t)(W / step) * (H / step) * 4 > MAX_FLOATS)
        step *= 2;
    step *= stepFactor;
    const int fit = W < H ? W : H;
    if (step > fit) step = fit;
    const int64_t side = (int64_t)step * 512; // 512 x 512 samples at most
    ImgRect r;
    r.xright = (int)((W < side ? W : side) / step * step);
    r.ybottom = (int)((H < side ? H : side) / step * step);
    r.xleft = x0 / step * step;
    r.ytop = y0 / step * step;
    if (r.xleft >= r.xright) r.xleft = r.xright - step;
    if (r.ytop >= r.ybottom) r.ytop = r.ybottom - step;
    return Request{r, step};
}

int readInto(ImgReader* r, const ImgColorSpace& cs, const Request& q) {
    const int step = q.step;
    ImgReadBuf rb{};
    rb.cs = cs;
    rb.rect = q.rect;
    rb.subsample = step;
    PalignReadRect(&rb);
    const int64_t w = rb.rect.xright / step - rb.rect.xleft / step;
    const int64_t h = rb.rect.ybottom / step - rb.rect.ytop / step;
    if (w <= 0 || h <= 0 || w * h * 4 > MAX_FLOATS) return IREnone;
    // One buffer for every read, never cleared (allocating and clearing megabytes for each read
    // would cost more than the reads).
    static std::vector<float> buf((size_t)MAX_FLOATS + 1); // room for floats or bytes
    rb.buf = reinterpret_cast<uint8_t*>(buf.data());
    const int code = r->kind->IRreadRec(r, &rb);
    if (rb.buf != reinterpret_cast<uint8_t*>(buf.data())) std::free(rb.buf); // the reader's own
    return code;
}

// Everything a caller may do with the current frame. Errors of reads count as the image's.
void readFrame(ImgReader* r, Outcome* o) {
    const int W = r->xres, H = r->yres;
    if ((double)W * H * 16 <= (double)MAX_FRAME_BYTES) {
        note(o, r, readInto(r, r->cs, request(W, H, 0, 0, 1)));
        note(o, r, readInto(r, r->cs, request(W, H, W / 3, H / 3, 3)));
        note(o, r, readInto(r, r->cs, request(W < 5 ? W : 5, H < 4 ? H : 4, 0, 0, 1)));
        ImgColorSpace rgba = r->cs;
        rgba.format = IPFrgba;
        note(o, r, readInto(r, rgba, request(W, H, W / 2, H / 4, 1)));
        if ((int64_t)W * 16 <= MAX_FLOATS * 4) {
            // A null buffer: the reader delivers one row in a buffer of its own.
            ImgReadBuf rb{};
            rb.cs = r->cs;
            rb.rect = ImgRect{W / 2, W, H / 2, H};
            rb.subsample = 1;
            note(o, r, r->kind->IRreadRec(r, &rb));
            std::free(rb.buf);
        }
        ImgColorSpace bytes = PcopyColorSpace(r->cs.format == IPFgray ? ICSgray8 : ICSsRGB);
        note(o, r, readInto(r, bytes, request(W, H, 0, 0, 1)));
        r->kind->IRsetToneMap(r, 0, 0, 1);
        note(o, r, readInto(r, bytes, request(W, H, W / 2, 0, 2)));
    } else if (W <= 65536) {
        // Only a corner: the library decodes whole chunks of rows, up to 256 of them.
        note(o, r, readInto(r, r->cs, request(W < 5 ? W : 5, H < 4 ? H : 4, 0, 0, 1)));
    }
    ImgInfo info;
    note(o, r, r->kind->IRgetInfo(r, &info));
}

Outcome exercise(const char* path) {
    Outcome o;
    ImgReader* r = exrKind.IRopen(path);
    if (!r) return o;
    o.opened = true;
    if (r->errCode != IREnone) {
        note(&o, r, r->errCode);
        r->kind->IRclose(r);
        return o;
    }
    // The library checks every frame before it reads one (PopenImageR, PrenderImageR): a frame
    // it refuses is an error of the image and is not read.
    if (PcheckReaderFrame(r) == IREnone)
        readFrame(r, &o);
    else
        note(&o, r, r->errCode);
    // Other parts: running out of parts is no fault of the image.
    for (int f : {1, 0, 2, 1}) {
        const int code = r->kind->IRseekFrame(r, f, 0);
        if (code == IREtruncated && f >= r->nframes) continue;
        note(&o, r, code);
        if (code != IREnone) continue;
        if (PcheckReaderFrame(r) == IREnone)
            readFrame(r, &o);
        else
            note(&o, r, r->errCode);
    }
    r->kind->IRclose(r);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path;
    if (path.empty()) {
        // The reader opens files: each input goes to one scratch file, in the runner's scratch
        // folder (removed by the runner even after a crash), else in memory where possible.
        const char* dir = std::getenv("FUZZ_SCRATCH");
        if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(dir) + "/exr-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) std::abort();
        close(fd);
        path = tmpl;
        std::atexit([] { unlink(path.c_str()); });
    }
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) std::abort();
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    exercise(path.c_str());
    return 0;
}

#ifndef LUMATIC_LIBFUZZER
int main(int argc, char** argv) {
    bool expectError = false;
    int failures = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--expect-error") == 0) {
            expectError = true;
            continue;
        }
        const Outcome o = exercise(argv[i]);
        if (!o.opened) {
            std::printf("%s: not opened\n", argv[i]);
        } else if (o.code != IREnone) {
            std::printf("%s: %s: %s\n", argv[i], IREtext[o.code], o.msg.c_str());
        } else {
            std::printf("%s: read without error\n", argv[i]);
            if (expectError) failures++;
        }
    }
    return failures ? 1 : 0;
}
#endif
