// Fuzz target of the JPEG reader: the frame read as reader_fuzz.h reads frames, its own way (at
// every DCT scale, rectangles forwards and backwards, a row in a buffer of the reader's, gray,
// RGB, CMYK and float requests), its metadata and its thumbnail taken; buffers just large enough.
#include "pjpegread.h"
#include "reader_fuzz.h"

#include <algorithm>

namespace {

// A few bytes of a progressive file can declare a frame of a million pixels, each read of which
// decodes all of it. Frames over 64K pixels get one read at the DCT's 1/8 scale only: of the whole
// frame, to its last row (where libjpeg finds damage at the end), while that is small; frames over
// a million pixels in the harness's bounded way.
constexpr int64_t FEW_READS_AREA = 1 << 16;
constexpr int64_t WHOLE_EIGHTH_AREA = 1 << 20;

void readFrame(fuzz::Reads& f) {
    ImgReader* r = f.r;
    const int W = r->xres, H = r->yres;
    const ImgColorSpace native = r->cs;
    if ((int64_t)W * H > WHOLE_EIGHTH_AREA) {
        f.read(native, f.at(0, 0, 8));
    } else if ((int64_t)W * H > FEW_READS_AREA) {
        const int step = std::min({8, W, H});
        f.read(native, fuzz::Request{ImgRect{0, W, 0, H}, step});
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
