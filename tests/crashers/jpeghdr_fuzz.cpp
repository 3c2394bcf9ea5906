// Fuzz target of the JPEG-HDR decoder: the input is decoded as the JPEG reader decodes files (the
// APP11 segments collected, the ratio image decoded and resized, rows delivered as HDR floats and
// as 8-bit foreground pixels; plain JPEG files through the dequantizing IDCT), at full size and
// scaled down, with every buffer kept small. Entry points: fuzz_target.h. With --expect-error no
// file may be accepted as a clean JPEG-HDR file: each must fail, warn, or be read as a plain JPEG.
#include "fuzz_target.h"
#include "jhcodec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int64_t MAX_PIXELS = 1 << 14; // images larger than this are decoded scaled down only

// What one run found.
struct Outcome {
    int code = 0;    // of the full-size (or smallest) decode: JH_HEADER_HDR, JPEG_HEADER_OK or 0
    int warning = 0; // a corrupt-data warning
    std::string msg;
};

// The size libjpeg reads from the header, or 0 x 0 when it finds none.
void frameSize(const char* path, int* w, int* h) {
    *w = *h = 0;
    FILE* fp = std::fopen(path, "rb");
    if (!fp) return;
    jpeg_decompress_struct d;
    jpeg_error_mgr jerr;
    JHErrorJump jump;
    std::memset(&d, 0, sizeof d);
    jump.warning = 0;
    d.err = jhStdError(&jerr);
    d.client_data = &jump;
    if (setjmp(jump.env)) {
        jpeg_destroy_decompress(&d);
        std::fclose(fp);
        return;
    }
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, fp);
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
        *w = (int)d.image_width;
        *h = (int)d.image_height;
    }
    jpeg_destroy_decompress(&d);
    std::fclose(fp);
}

Outcome exercise(const char* path) {
    Outcome o;
    int w, h;
    frameSize(path, &w, &h);
    // The smallest scale that keeps the decoded image within MAX_PIXELS, then the others.
    int first = 1;
    while (first < 8 && (int64_t)(w / first) * (h / first) > MAX_PIXELS) first *= 2;
    if ((int64_t)(w / first) * (h / first) > MAX_PIXELS) return o; // too large to be quick
    bool done = false;
    for (int scale : {first, 8}) {
        if (done && (scale == first || o.code == 0)) continue; // scaled only what decodes
        float* hdr = nullptr;
        uint8_t* ldr = nullptr;
        int ow = 0, oh = 0, warning = 0;
        jhMessage[0] = 0;
        const int code = jhReadFile(path, &hdr, scale == 2 ? nullptr : &ldr, &ow, &oh, scale,
                                    &warning);
        std::free(hdr);
        std::free(ldr);
        if (!done) {
            o.code = code;
            o.warning = warning;
            o.msg = jhMessage;
            done = true;
        }
    }
    return o;
}

} // namespace

const char* const fuzzName = "jpeghdr";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    const Outcome o = exercise(in.path);
    if (o.code == 0) return {true, "failed: " + o.msg};
    if (o.warning)
        return {true, "corrupt data (warning " + std::to_string(o.warning) + "): " + o.msg};
    if (o.code == JPEG_HEADER_OK)
        return {true, "read as a plain JPEG" + (o.msg.empty() ? "" : ": " + o.msg)};
    return {false, "read as JPEG-HDR without error"};
}
