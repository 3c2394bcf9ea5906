// The JPEG-HDR codec: an HDR image stored as a tone-mapped JPEG (the foreground) plus the log
// ratio of HDR to foreground luminance, itself a grayscale JPEG carried in APP11 "HDR_RI"
// segments. The records extend libjpeg's compression and decompression objects; errors go
// through libjpeg's error manager, whose error exit jumps back to the caller.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

// Version of the codec records and of the header text written into the first segment.
constexpr int JH_VERSION = 11;

// ---------------------------------------------------------------- error manager

// What a caller puts in client_data of its libjpeg object: the jump point of error_exit, and the
// int behind it that receives the code of a corrupt-data warning (JWRN_HIT_MARKER,
// JWRN_HUFF_BAD_CODE, JWRN_JPEG_EOF), or stays 0.
struct JHErrorJump {
    jmp_buf env;
    int warning;
};

// Messages of the codec's own, in the error manager's add-on table.
enum {
    JHWRN_BAD_HEADER = 1000 // a first HDR segment with unusable values: the file is a plain JPEG
};

// The last message formatted by output_message (nothing is printed).
extern char jhMessage[JMSG_LENGTH_MAX];

// jpeg_std_error, then error_exit, emit_message and output_message replaced: errors format into
// jhMessage and jump to the JHErrorJump in client_data.
jpeg_error_mgr* jhStdError(jpeg_error_mgr* err);

// Destination writing to fp in 4096-byte blocks; a stream in the bad state after a block or the
// final flush raises JERR_FILE_WRITE.
void jhStdioDest(j_compress_ptr cinfo, FILE* fp);

// ---------------------------------------------------------------- compression

struct JHCompress;
// Delivers pixel (x, y) of the HDR source as linear RGB in the BT.709 primaries.
using JHGetPixel = void (*)(float rgb[3], const JHCompress* jc, int x, int y);

struct JHCompress : jpeg_compress_struct {
    const void* hdrBase;   // HDR pixels, or what getPixel reads
    int hdrPixelStride;    // bytes from one pixel to the next
    int hdrRowStride;      // bytes from one row to the next
    JHGetPixel getPixel;
    void* getPixelData;    // extra data for getPixel
    int* histo;            // histogram of natural-log luminance (malloc'd, owned)
    int histoLen;
    float histoLogMin, histoLogMax;
    unsigned histoTotal;
    uint8_t* tmoBuf;       // tone-mapped luminance codes, one per pixel (malloc'd, owned)
    float gamma;           // display response of the tmoBuf codes
    int16_t quality;
    int correction;        // ratio image: 0 full sampling, 1 precorrect, 2 postcorrect
    float alpha, beta;     // saturation factor and exponent of the foreground
    float sampleToNits;    // HDR value to cd/m2, 0 when unknown
    // Scratch of jhCompress, owned by the record so that an error exit releases it.
    uint8_t* ratioCodes;
    uint8_t* ratioSmall;
    uint8_t* rowBuf;
    FILE* ratioTmp;
};

void jhCreateCompress(JHCompress* jc, int jpegVersion, int codecVersion, size_t jpegSize,
                      size_t codecSize);
void jhSetFloatRGB(JHCompress* jc, const float* rgb, int width, int height);
void jhSetDoubleRGB(JHCompress* jc, const double* rgb, int width, int height);
void jhGlobalTmo(JHCompress* jc);
void jhMultiscaleTmo(JHCompress* jc);
void jhCompress(JHCompress* jc);
void jhDestroyCompress(JHCompress* jc);
// The whole encoder in one call (global operator, libjpeg's stdio destination); path null
// writes to standard output. Returns the bytes written, 0 on failure.
long jhWriteFile(const char* path, const float* rgb, int width, int height, int quality,
                 int correction, float alpha, float beta, float sampleToNits);

// One HDR pixel of the record's source with NaN made 0 and infinities the largest finite value.
void jhFetchPixel(float rgb[3], const JHCompress* jc, int x, int y);

// Luminance of linear BT.709 RGB.
inline float jhLuminance(const float c[3]) {
    return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

// Desaturate a linear color towards its luminance Y (skipped near alpha = beta = 1).
void jhDesaturate(float c[3], float Y, float alpha, float beta);
// Encode a linear color with the sRGB curve into Y, Cb, Cr bytes.
void jhEncodeYCC(uint8_t out[3], const float c[3]);

// ---------------------------------------------------------------- 8-bit resizer

// Resize one 8-bit channel of sw x sh into dst (dw x dh): Gaussian when the output is smaller in
// either dimension, else Catmull-Rom (centred, or the corner variant). False when its scratch
// memory cannot be had.
bool jhResize8(uint8_t* dst, int dw, int dh, const uint8_t* src, int sw, int sh, bool centred);

// ---------------------------------------------------------------- decompression

struct JHDecompress : jpeg_decompress_struct {
    int version;           // "ver" of the first segment
    int reserved;
    int segmentCount;      // accepted APP11 segments; 0 = not an HDR file
    FILE* ratioFile;       // the ratio-image stream collected from the segments
    uint8_t* ratioImage;   // ratio codes, one per foreground pixel once started
    float ratioTable[256]; // ratio of each code
    uint8_t* planes[3];    // whole foreground as Y, Cb, Cr planes (postcorrect only)
    uint8_t* rowBuf;       // one foreground row of Y, Cb, Cr bytes (other methods)
    int hdrRow;            // next row to deliver
    int correction;
    float alpha, beta;
    float sampleToNits;
};

// Header result of a JPEG-HDR file (JPEG_HEADER_OK is a plain JPEG).
constexpr int JH_HEADER_HDR = 3;

void jhCreateDecompress(JHDecompress* jd, int jpegVersion, int codecVersion, size_t jpegSize,
                        size_t codecSize);
// Source manager reading fp in 4096-byte blocks; the end of the stream after its start is a
// warning and a fake end-of-image marker.
void jhStreamSource(JHDecompress* jd, FILE* fp);
int jhReadHeader(JHDecompress* jd);
int jhStartDecompress(JHDecompress* jd);
int jhReadScanline(JHDecompress* jd, float* rgb);
void jhGetLdrPixel(const JHDecompress* jd, uint8_t out[3], int x);
void jhAbortDecompress(JHDecompress* jd);
void jhDestroyDecompress(JHDecompress* jd);

// Replace libjpeg's float inverse DCT by the dequantizing one for every component; true when all
// were replaced. Call after jpeg_start_decompress, before reading rows.
bool jhUseDequantizingIdct(j_decompress_ptr cinfo);

#define jhCreateCompressStd(jc)                                                                    \
    jhCreateCompress((jc), JPEG_LIB_VERSION, JH_VERSION, sizeof(jpeg_compress_struct),             \
                     sizeof(JHCompress))
#define jhCreateDecompressStd(jd)                                                                  \
    jhCreateDecompress((jd), JPEG_LIB_VERSION, JH_VERSION, sizeof(jpeg_decompress_struct),         \
                       sizeof(JHDecompress))

// Release the codec data and finish libjpeg's decompression.
void jhFinishDecompress(JHDecompress* jd);

// The whole decoder in one call: path (null: standard input) to packed float RGB (hdr, for
// JPEG-HDR files) and/or 8-bit RGB (ldr) buffers from malloc, optionally scaled down by 2, 4 or
// 8. The buffers not wanted may be null. Returns JH_HEADER_HDR or JPEG_HEADER_OK, 0 on failure
// (the reason in jhMessage); *warning receives the code of a corrupt-data warning, or 0.
int jhReadFile(const char* path, float** hdr, uint8_t** ldr, int* width, int* height,
               int scaleDenom, int* warning);
