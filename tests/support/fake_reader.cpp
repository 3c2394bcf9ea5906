// A reader over an in-memory frame.
#include "fake_reader.h"

#include "picolor.h"

#include <cstdlib>
#include <cstring>

namespace {

// Serves reads from an image held in memory, so that tests control what a reader delivers.
// setFakeFrame must run before an open: fakeOpen copies its settings from these file-level
// variables into a new record, and fakeRead then works from that record alone. A later
// setFakeFrame therefore leaves the mode and metadata of open readers unchanged, while its
// settings serve every following open until replaced.
const ImgStruct* nextFrame = nullptr;
FakeMode nextMode = FAKEconvert;
const ImgInfo* nextInfo = nullptr;

ImgReader* fakeOpen(const char* path, const ImgReaderKind* kind) {
    if (!nextFrame) return nullptr;
    // Zeroed memory starts reads at 0 and hasInfo at false; fakeClose releases it with free, so
    // the two must stay paired.
    FakeReader* fr = static_cast<FakeReader*>(std::calloc(1, sizeof(FakeReader)));
    fr->head.kind = kind;
    Pstrlcpy(fr->head.file, path, sizeof fr->head.file);
    fr->head.frame = -1;
    fr->head.xres = nextFrame->xres;
    fr->head.yres = nextFrame->yres;
    fr->head.pixAspect = 1.f;
    fr->head.cs = PcopyColorSpace(*nextFrame->csp);
    fr->head.encoding = "fake";
    PlinkSubimage(&fr->frame, nextFrame, nullptr);
    fr->mode = nextMode;
    if (nextInfo) {
        fr->hasInfo = true;
        fr->info = *nextInfo;
    }
    // The reader is still returned here, with the error in its head; only a missing frame gives
    // null.
    if (nextMode == FAKEopenError) PsetReaderError(&fr->head, IREformat, "bad header");
    return &fr->head;
}
// The open callback receives just a path, so each kind needs its own function to pass its address
// on.
ImgReader* openPlain(const char* path) { return fakeOpen(path, &fakeKind); }
ImgReader* openJpeg(const char* path) { return fakeOpen(path, &fakeJpegKind); }

int fakeRead(ImgReader* r, ImgReadBuf* rb) {
    FakeReader* fr = reinterpret_cast<FakeReader*>(r);
    PalignReadRect(rb);
    // Counted and recorded before the mode is examined, so failed and declined requests show up
    // too.
    fr->reads++;
    fr->last = *rb;
    if (fr->mode == FAKEfail) return PsetReaderError(r, IREformat, "broken data");
    const bool native = PmatchColorSpace(&rb->cs, &r->cs, PCMall);
    // Succeeds without writing pixels: the caller has to notice the changed rectangle or color
    // space.
    if (fr->mode == FAKEbroken || (fr->mode == FAKEnative && !native)) {
        if (fr->mode == FAKEnative) rb->cs = r->cs;
        rb->rect = ImgRect{0, r->xres, 0, 1};
        return IREnone;
    }
    const int s = rb->subsample;
    // With subsample 2, columns 10 to 30 give w = 10, taken from x = 10, 12, ... 28 without
    // averaging.
    const int w = (rb->rect.xright - rb->rect.xleft) / s, h = (rb->rect.ybottom - rb->rect.ytop) / s;
    ImgStruct sub{};
    sub.xres = w;
    sub.yres = h;
    sub.csp = fr->frame.csp;
    PnewImage(&sub, 0);
    const int psiz = PpixelSize(fr->frame.csp);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            std::memcpy(PpixelAddr(&sub, x, y),
                        PpixelAddr(&fr->frame, rb->rect.xleft + x * s, rb->rect.ytop + y * s),
                        psiz);
    // The caller's pointer is replaced, not freed, and fakeClose does not free the new buffer
    // either.
    if (fr->mode == FAKEsubstitute || !rb->buf)
        rb->buf = static_cast<uint8_t*>(std::malloc((size_t)w * h * PpixelSize(&rb->cs)));
    ImgStruct out{};
    out.xres = w;
    out.yres = h;
    out.csp = &rb->cs;
    // Rows are packed without padding, matching the size allocated above.
    out.rowsize = w * PpixelSize(&rb->cs);
    out.img = rb->buf;
    const int ok = PconvertImage(&out, &sub, 1.f);
    PfreeImage(&sub);
    return ok ? IREnone : PsetReaderError(r, IREunsupported, "conversion failed");
}

int fakeInfo(ImgReader* r, ImgInfo* info) {
    const FakeReader* fr = reinterpret_cast<FakeReader*>(r);
    if (!fr->hasInfo) return PsetReaderError(r, IREunsupported, "no metadata");
    *info = fr->info;
    return IREnone;
}

void fakeClose(ImgReader* r) {
    FakeReader* fr = reinterpret_cast<FakeReader*>(r);
    PfreeImage(&fr->frame);
    std::free(fr);
}

} // namespace

const ImgReaderKind fakeKind = {"FAKE.fake", openPlain, nullptr,  fakeInfo,
                                nullptr,     nullptr,   fakeRead, fakeClose};
const ImgReaderKind fakeJpegKind = {"JPEG.jpg", openJpeg, nullptr,  fakeInfo,
                                    nullptr,    nullptr,  fakeRead, fakeClose};

void setFakeFrame(const ImgStruct* frame, FakeMode mode, const ImgInfo* info) {
    nextFrame = frame;
    nextMode = mode;
    nextInfo = info;
}

ImgStruct makeImage(int w, int h, const ImgColorSpace* cs, double (*f)(int x, int y, int c)) {
    ImgStruct im{};
    im.xres = w;
    im.yres = h;
    im.csp = cs;
    PnewImage(&im, 0);
    const int nc = PnComponents(cs);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < nc; c++) {
                uint8_t* p = PpixelAddr(&im, x, y);
                const double v = f(x, y, c);
                // Values are stored unscaled, and bytes drop the fraction: 127.9 becomes 127. For
                // byte samples f must stay within 0 to 255.
                if (cs->dtype == IDTfloat)
                    reinterpret_cast<float*>(p)[c] = (float)v;
                else
                    p[c] = (uint8_t)v;
            }
    return im;
}
