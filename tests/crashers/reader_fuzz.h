// The body of a fuzz target for a picture reader: the input is opened with the reader's kind and
// every frame it can seek to is read in the ways the library reads pictures, with every buffer of
// ours kept small. By default a frame gets the common reads (commonReads); a target with reads of
// its own passes them, and its other choices, in a Picture.
#pragma once

#include "fuzz_target.h"
#include "pimage.h"

#include <string>
#include <vector>

namespace fuzz {

constexpr int64_t MAX_BYTES = 1 << 22; // our read buffers stay below 4 MB

// How large our reads are: rectangles are sized for requestBytes a pixel, and a buffer holds
// bufferBytes a pixel (0: a pixel of the requested encoding) and spare bytes behind them.
struct Budget {
    int requestBytes;
    int bufferBytes;
    int spare;
};
constexpr Budget FLOAT_RGB{12, 12, 4};   // three floats a pixel: room for floats or bytes
constexpr Budget BYTE_RGB{3, 3, 0};      // three bytes a pixel
constexpr Budget AS_REQUESTED{12, 0, 0}; // rectangles as for floats, buffers just large enough

// A step and a rectangle from (x0, y0) towards the far corner that fit a W x H frame at that step
// and keep a read of pixelBytes a pixel within MAX_BYTES.
struct Request {
    ImgRect rect;
    int step;
};

inline Request request(int W, int H, int x0, int y0, int stepFactor, int pixelBytes) {
    int step = 1;
    while ((double)(W / step) * (H / step) * pixelBytes > MAX_BYTES)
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

// What one run found.
struct Outcome {
    bool opened = false;
    int code = IREnone; // the first error of the picture itself
    std::string msg;
};

// The reads of the reader's current frame. Errors that they return count as the picture's.
struct Reads {
    ImgReader* r;
    Outcome* o;
    Budget budget;

    void note(int code) {
        if (code != IREnone && o->code == IREnone) {
            o->code = code;
            o->msg = r->errMsg;
        }
    }

    // From (x0, y0) towards the far corner of the frame.
    Request at(int x0, int y0, int stepFactor) const {
        return request(r->xres, r->yres, x0, y0, stepFactor, budget.requestBytes);
    }

    // The top left 5 x 4 pixels.
    Request corner() const {
        return request(r->xres < 5 ? r->xres : 5, r->yres < 4 ? r->yres : 4, 0, 0, 1,
                       budget.requestBytes);
    }

    int readInto(const ImgColorSpace& cs, const Request& q) {
        ImgReadBuf rb{};
        rb.cs = cs;
        rb.rect = q.rect;
        rb.subsample = q.step;
        PalignReadRect(&rb);
        const int64_t w = rb.rect.xright / q.step - rb.rect.xleft / q.step;
        const int64_t h = rb.rect.ybottom / q.step - rb.rect.ytop / q.step;
        const int64_t size = w * h * (budget.bufferBytes ? budget.bufferBytes : PpixelSize(&cs));
        if (w <= 0 || h <= 0 || size > MAX_BYTES) return IREnone;
        std::vector<uint8_t> buf((size_t)(size + budget.spare));
        rb.buf = buf.data();
        const int code = r->kind->IRreadRec(r, &rb);
        if (rb.buf != buf.data()) std::free(rb.buf); // the reader's own
        return code;
    }

    void read(const ImgColorSpace& cs, const Request& q) { note(readInto(cs, q)); }

    // The lower right quarter with a null buffer: the reader delivers it, or a band of it, in a
    // buffer of its own.
    void readOwnBuffer(const ImgColorSpace& cs) {
        const int W = r->xres, H = r->yres;
        ImgReadBuf rb{};
        rb.cs = cs;
        rb.rect = ImgRect{W / 2, W, H / 2, H};
        rb.subsample = 1;
        note(r->kind->IRreadRec(r, &rb));
        std::free(rb.buf);
    }

    int info() {
        ImgInfo info;
        return r->kind->IRgetInfo(r, &info);
    }

    // Thumbnails (most files have none) at their own size and towards a small one.
    void thumbnails() {
        for (int side : {0, 7}) {
            ImgStruct t{};
            t.xres = t.yres = side;
            t.csp = &ICSsRGB;
            r->kind->IRgetThumbnail(r, &t);
            PfreeImage(&t);
        }
    }
};

// The reads every frame gets by default: its own encoding at two steps and in a corner, a row in
// a buffer of the reader's, 8-bit RGB, then tone-mapped where the reader tone-maps, metadata and
// thumbnails where it has them.
inline void commonReads(Reads& f) {
    ImgReader* r = f.r;
    const int W = r->xres, H = r->yres;
    f.read(r->cs, f.at(0, 0, 1));
    f.read(r->cs, f.at(W / 3, H / 3, 3));
    f.read(r->cs, f.corner());
    if ((int64_t)W * 12 <= MAX_BYTES && (int64_t)H * 12 <= MAX_BYTES) f.readOwnBuffer(r->cs);
    const ImgColorSpace srgb = PcopyColorSpace(ICSsRGB);
    f.read(srgb, f.at(0, 0, 1));
    if (r->kind->IRsetToneMap) r->kind->IRsetToneMap(r, 0, 0, 1);
    f.read(srgb, f.at(W / 2, 0, 2));
    if (r->kind->IRgetInfo) f.note(f.info());
    if (r->kind->IRgetThumbnail) f.thumbnails();
}

// A reader kind and how its target reads it.
struct Picture {
    const ImgReaderKind* kind;
    void (*frame)(Reads& f) = commonReads;
    Budget budget = FLOAT_RGB;
    // The library checks every frame before it reads one (PopenImageR, PrenderImageR): a frame
    // it refuses is an error of the picture and is not read.
    bool checkFrame = true;
    // Hostile files must reach the reader: one that the kind does not open at all (IRopen gives
    // null) shows no fault.
    bool mustOpen = false;
};

inline void readFrame(const Picture& p, Reads& f) {
    if (!p.checkFrame || PcheckReaderFrame(f.r) == IREnone)
        p.frame(f);
    else
        f.note(f.r->errCode);
}

inline Outcome exercise(const char* path, const Picture& p) {
    Outcome o;
    ImgReader* r = p.kind->IRopen(path);
    if (!r) return o;
    o.opened = true;
    Reads f{r, &o, p.budget};
    if (r->errCode != IREnone) {
        f.note(r->errCode);
    } else {
        readFrame(p, f);
        // Other frames: running out of frames is no fault of the picture.
        if (r->kind->IRseekFrame) {
            for (int frame : {1, 0, 2, 1}) {
                const int code = r->kind->IRseekFrame(r, frame, 0);
                if (code == IREtruncated) continue;
                f.note(code);
                if (code == IREnone) readFrame(p, f);
            }
        }
    }
    r->kind->IRclose(r);
    return o;
}

// A file read as a picture; a fault is an error of the reader (or no reader, with mustOpen).
inline FuzzVerdict readPicture(const char* path, const Picture& p) {
    const Outcome o = exercise(path, p);
    if (!o.opened) return {!p.mustOpen, "not opened"};
    if (o.code != IREnone) return {true, std::string(IREtext[o.code]) + ": " + o.msg};
    return {false, "read without error"};
}

} // namespace fuzz
