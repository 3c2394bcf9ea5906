// Fuzz target of the TIFF reader: every layer read as reader_fuzz.h reads frames, its own way
// (whole layers subsampled, rectangles, a rectangle in a buffer of the reader's, tone-mapped bytes
// in color and gray, the file's own encoding again after them, metadata, the thumbnail).
#include "ptiffread.h"
#include "reader_fuzz.h"

namespace {

// Whole-layer reads (subsampled ones and the tone-mapping histogram) decode every strip: a layer
// of millions of pixels that a few bytes declare (all strips at one offset) costs a good part of
// a second under the sanitizers and goes through the same code as a small one. Layers over 64K
// pixels are read in a corner only, so a campaign spends its time on many inputs.
constexpr double MAX_WHOLE_PIXELS = 1 << 16;

void readLayer(fuzz::Reads& f) {
    ImgReader* r = f.r;
    const int W = r->xres, H = r->yres;
    const ImgColorSpace native = r->cs;
    if ((double)W * H > MAX_WHOLE_PIXELS) {
        f.read(native, f.corner());
        f.note(f.info());
        f.thumbnails();
        return;
    }
    f.read(native, f.at(0, 0, 4));
    f.read(native, f.at(W / 3, H / 3, 3));
    f.read(native, f.corner());
    // The reader fills a buffer of its own with the whole quarter: only where that fits our bound.
    if ((double)(W - W / 2) * (H - H / 2) * 12 <= fuzz::MAX_BYTES) f.readOwnBuffer(native);
    // Tone-mapped bytes (the reader's own encoding where it declines), then the file's own
    // encoding again.
    const ImgColorSpace bytes = PcopyColorSpace(native.format == IPFgray ? ICSgray8 : ICSsRGB);
    f.read(bytes, f.at(0, 0, 2));
    r->kind->IRsetToneMap(r, 0, 0, 1);
    f.read(bytes, f.at(W / 2, 0, 4));
    f.read(native, f.at(0, H / 2, 2));
    f.note(f.info());
    f.thumbnails();
}

} // namespace

const char* const fuzzName = "tiff";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    return fuzz::readPicture(in.path, {.kind = &tiffKind, .frame = readLayer});
}
