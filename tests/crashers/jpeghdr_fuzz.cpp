// Fuzz target of the JPEG-HDR decoder: the input is decoded as the JPEG reader decodes files (the
// APP11 segments collected, the ratio image decoded and resized, rows delivered as HDR floats and
// as 8-bit foreground pixels; plain JPEG files through the dequantizing IDCT), at full size and
// scaled down, with every buffer kept small.
//
// Built with clang and -fsanitize=fuzzer it is a libFuzzer target; built otherwise it is an
// ordinary program that runs the same code over the files named on its command line. With
// --expect-error no file may be accepted as a clean JPEG-HDR file: each must fail, warn, or be
// read as a plain JPEG.
#include "jhcodec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path;
    if (path.empty()) {
        // The decoder reads files: each input goes to one scratch file, in the runner's scratch
        // folder (removed by the runner even after a crash), else in memory where possible.
        const char* dir = std::getenv("FUZZ_SCRATCH");
        if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(dir) + "/jpeghdr-fuzz-XXXXXX";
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
        if (o.code == 0) {
            std::printf("%s: failed: %s\n", argv[i], o.msg.c_str());
        } else if (o.warning) {
            std::printf("%s: corrupt data (warning %d): %s\n", argv[i], o.warning, o.msg.c_str());
        } else if (o.code == JPEG_HEADER_OK) {
            std::printf("%s: read as a plain JPEG%s%s\n", argv[i], o.msg.empty() ? "" : ": ",
                        o.msg.c_str());
        } else {
            std::printf("%s: read as JPEG-HDR without error\n", argv[i]);
            if (expectError) failures++;
        }
    }
    return failures ? 1 : 0;
}
#endif
