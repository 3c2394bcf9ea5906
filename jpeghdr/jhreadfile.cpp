// The decoder in one call, in the order the JPEG reader uses it: header, then HDR rows through
// the ratio image, or plain rows through the dequantizing inverse DCT.
#include "jhprivate.h"

#include "pimage.h"

#include <cstring>

// Releases what decoding an HDR image allocated; each pointer is nulled once released, so that the
// jhDestroyDecompress that follows in readJumped finds no stale ones.
void jhFinishDecompress(JHDecompress* jd) {
    // Must be read before the loop below clears the pointers; a second jpeg_finish_decompress
    // would raise libjpeg's bad-state error.
    const bool planes = jd->planes[0] != nullptr; // libjpeg already finished for post-correction
    for (uint8_t*& p : jd->planes) {
        std::free(p);
        p = nullptr;
    }
    std::free(jd->rowBuf);
    jd->rowBuf = nullptr;
    std::free(jd->ratioImage);
    jd->ratioImage = nullptr;
    // Unlike free, fclose does not accept null, hence the test.
    if (jd->ratioFile) std::fclose(jd->ratioFile);
    jd->ratioFile = nullptr;
    jd->segmentCount = 0;
    if (!planes) jpeg_finish_decompress(jd);
}

namespace {

struct Buffers {
    float* hdr;
    uint8_t* ldr;
    float* row; // one HDR row when no HDR buffer is wanted
};

// The libjpeg part; its frame holds nothing with a destructor. out receives malloc'd buffers that
// the caller frees whatever the result.
int readJumped(FILE* fp, bool wantHdr, bool wantLdr, Buffers* out, int* width, int* height,
               int scaleDenom, int* warning) {
    JHDecompress jd;
    jpeg_error_mgr jerr;
    JHErrorJump jump;
    // An error can reach jhDestroyDecompress before the decoder is created, so it has to find
    // zeros rather than garbage.
    std::memset(&jd, 0, sizeof jd);
    jump.warning = 0;
    jd.err = jhStdError(&jerr);
    jd.client_data = &jump;
    // A fatal libjpeg error lands here with a nonzero value. Buffers already stored in out stay
    // there for jhReadFile to free.
    if (setjmp(jump.env)) {
        *warning = jump.warning;
        jhDestroyDecompress(&jd);
        return 0;
    }
    jhCreateDecompressStd(&jd);
    jhStreamSource(&jd, fp);
    // 0xFFFD is the longest payload a marker can have: its 16-bit length counts its own two bytes,
    // so 65535 - 2 = 65533. The request must precede the header read.
    jpeg_save_markers(&jd, JPEG_APP0, 0xFFFD);
    jpeg_save_markers(&jd, JPEG_APP0 + 1, 0xFFFD);
    const int header = jhReadHeader(&jd);
    // Reading the header resets the decoding parameters to defaults, so these settings come after
    // it and before the start.
    jd.dct_method = JDCT_FLOAT;
    if (scaleDenom == 2 || scaleDenom == 4 || scaleDenom == 8) jd.scale_denom = (unsigned)scaleDenom;
    int result = header;
    if (header == JH_HEADER_HDR) {
        if (!jhStartDecompress(&jd)) {
            jhDestroyDecompress(&jd);
            return 0;
        }
        const int64_t W = jd.output_width, H = jd.output_height;
        *width = (int)W;
        *height = (int)H;
        // Counts values, not pixels: 640 by 480 gives 921600, which is that many bytes for ldr and
        // four times as many for hdr.
        const int64_t n = PcheckedSize(H, W, 3);
        if (n <= 0) ERREXIT1(&jd, JERR_OUT_OF_MEMORY, 0);
        if (wantHdr) out->hdr = static_cast<float*>(std::malloc((size_t)n * sizeof(float)));
        if (wantLdr) out->ldr = static_cast<uint8_t*>(std::malloc((size_t)n));
        if (!out->hdr) out->row = static_cast<float*>(std::malloc((size_t)W * 3 * sizeof(float)));
        if ((wantHdr && !out->hdr) || (wantLdr && !out->ldr) || (!out->hdr && !out->row))
            ERREXIT1(&jd, JERR_OUT_OF_MEMORY, 0);
        for (int64_t y = 0; y < H; y++) {
            float* r = out->hdr ? out->hdr + y * W * 3 : out->row;
            if (!jhReadScanline(&jd, r)) {
                result = 0;
                break;
            }
            // The call takes no row number, so it has to run before the next scanline is read.
            if (out->ldr)
                for (int64_t x = 0; x < W; x++) jhGetLdrPixel(&jd, out->ldr + (y * W + x) * 3, (int)x);
        }
        if (result) jhFinishDecompress(&jd);
    } else if (header == JPEG_HEADER_OK) {
        jd.out_color_space = JCS_RGB;
        jpeg_start_decompress(&jd);
        // Starting the decompressor selects libjpeg's own inverse transforms, so the replacement
        // is installed afterwards, before any row is decoded.
        jhUseDequantizingIdct(&jd);
        const int64_t W = jd.output_width, H = jd.output_height;
        *width = (int)W;
        *height = (int)H;
        const int64_t n = PcheckedSize(H, W, 3);
        if (n <= 0) ERREXIT1(&jd, JERR_OUT_OF_MEMORY, 0);
        // Allocated even when wantLdr is false, because the rows need a destination; jhReadFile
        // then discards it.
        out->ldr = static_cast<uint8_t*>(std::malloc((size_t)n));
        if (!out->ldr) ERREXIT1(&jd, JERR_OUT_OF_MEMORY, 0);
        while (jd.output_scanline < jd.output_height) {
            JSAMPROW row = out->ldr + (size_t)jd.output_scanline * (size_t)W * 3;
            if (jpeg_read_scanlines(&jd, &row, 1) == 0) {
                result = 0;
                break;
            }
        }
        if (result) jpeg_finish_decompress(&jd);
    } else {
        result = 0;
    }
    *warning = jump.warning;
    jhDestroyDecompress(&jd);
    return result;
}

} // namespace

// Returns the header kind, or 0 on failure with both image pointers null and the sizes untouched.
// A plain JPEG succeeds with *hdr null, so callers must check the result before using it.
int jhReadFile(const char* path, float** hdr, uint8_t** ldr, int* width, int* height,
               int scaleDenom, int* warning) {
    if (hdr) *hdr = nullptr;
    if (ldr) *ldr = nullptr;
    int w = 0, h = 0, warn = 0;
    FILE* fp = path ? std::fopen(path, "rb") : stdin;
    if (!fp) return 0;
    Buffers out{nullptr, nullptr, nullptr};
    const int result = readJumped(fp, hdr != nullptr, ldr != nullptr, &out, &w, &h, scaleDenom, &warn);
    std::free(out.row);
    if (path) std::fclose(fp);
    if (warning) *warning = warn;
    if (!result) {
        std::free(out.hdr);
        std::free(out.ldr);
        return 0;
    }
    if (hdr) *hdr = out.hdr; else std::free(out.hdr);
    if (ldr) *ldr = out.ldr; else std::free(out.ldr);
    if (width) *width = w;
    if (height) *height = h;
    return result;
}
