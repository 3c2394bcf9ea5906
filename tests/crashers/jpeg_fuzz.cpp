// Fuzz target of the JPEG reader: the frame read as reader_fuzz.h reads frames, its own way (at
// every DCT scale, rectangles forwards and backwards, a row in a buffer of the reader's, gray,
// RGB, CMYK and float requests), its metadata and its thumbnail taken; buffers just large enough.
#include "pjpegread.h"
#include "reader_fuzz.h"

namespace {

constexpr int64_t FEW_READS_AREA = 1 << 20; // larger frames get one scaled read only

void readFrame(fuzz::Reads& f) {
    ImgReader* r = f.r;
    const int W = r->xres, H = r->yres;
    const ImgColorSpace native = r->cs;
    if ((int64_t)W * H > FEW_READS_AREA) {
        f.read(native, f.at(0, 0, 8));
    } else {
        const ImgColorSpace srgb = PcopyColorSpace(ICSsRGB), gray = PcopyColorSpace(ICSgray8);
        f.read(native, f.at(0, 0, 1));
        f.read(srgb, f.at(W / 3, H / 3, 3));
        f.read(gray, f.at(0, H / 2, 2));
        f.read(srgb, f.corner());
        f.read(PcopyColorSpace(ICSlinear709), f.at(0, 0, 4));
        ImgColorSpace cmyk = native;
        cmyk.format = IPFcmyk;
        f.read(cmyk, f.at(W / 2, 0, 8));
        f.readOwnBuffer(native);
    }
    f.info(); // not counted: after a failed read the reader refuses it, a follow-on error
    f.thumbnails();
}

} // namespace

const char* const fuzzName = "jpeg";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    return fuzz::readPicture(
        in.path,
        {.kind = &jpegKind, .frame = readFrame, .budget = fuzz::AS_REQUESTED, .checkFrame = false});
}
