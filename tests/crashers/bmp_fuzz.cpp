// Fuzz target of the BMP reader: the bitmap read as reader_fuzz.h reads frames, its own way (whole
// frames subsampled, rectangles forwards and backwards, a row in a buffer of the reader's, the
// other pixel type) into byte buffers; the decoder is also driven directly, without a seek
// callback.
#include "bmpfile.h"
#include "pbmp.h"
#include "reader_fuzz.h"

namespace {

void readBitmap(fuzz::Reads& f) {
    ImgReader* r = f.r;
    const int W = r->xres, H = r->yres;
    f.read(r->cs, f.at(0, 0, 1));
    f.read(r->cs, f.at(W / 3, H / 3, 3));
    // The top rows after the bottom ones: a seek backwards (or forwards, for top-down files).
    f.read(r->cs, f.corner());
    f.read(r->cs, f.at(W - 1, H - 1, 1));
    if ((int64_t)W * 3 <= fuzz::MAX_BYTES) f.readOwnBuffer(r->cs);
    // The other pixel type: the reader answers with its own, one full row in a buffer of its
    // own (so only for rows that fit our bound).
    const fuzz::Request q = f.at(0, H / 2, 1);
    if ((int64_t)(W / q.step) * 3 <= fuzz::MAX_BYTES)
        f.read(PcopyColorSpace(r->cs.format == IPFgray ? ICSsRGB : ICSgray8), q);
}

// The decoder alone on a stream without seeking: every scanline forwards, then one backwards.
struct Stream {
    FILE* fp;
};

int streamByte(void* c) {
    return getc_unlocked(static_cast<Stream*>(c)->fp);
}

void decodeForwards(const char* path) {
    Stream s{std::fopen(path, "rb")};
    if (!s.fp) return;
    if (BmpDecoder* bd = bmpDecOpen(streamByte, nullptr, &s)) {
        uint8_t px[3 * 64];
        const int64_t W = bd->info.width, n = W < 64 ? W : 64;
        for (int y = 0; y < bd->info.height && y < 4096; y++) {
            if (bmpDecSeekRow(y, bd) != BMP_OK) break;
            bmpDecPixels(bd, W - n, 1, n, px, 3);
            (void)bmpDecPixel((int)(W - 1), bd);
        }
        (void)bmpDecSeekRow(0, bd);
        (void)bmpDecIsGray(&bd->info);
        bmpDecFree(bd);
    }
    std::fclose(s.fp);
}

} // namespace

const char* const fuzzName = "bmp";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    decodeForwards(in.path);
    return fuzz::readPicture(in.path, {.kind = &bmpKind,
                                       .frame = readBitmap,
                                       .budget = fuzz::BYTE_RGB,
                                       .checkFrame = false,
                                       .mustOpen = true});
}
