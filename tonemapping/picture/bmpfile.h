// A small decoder of Windows bitmap (BMP) files: the header and palette, one scanline at a time
// (uncompressed, bit fields, RLE8 or RLE4), seeking between scanlines, and any pixel as a packed
// 24-bit RGB value. Bytes come through callbacks, so the decoder knows nothing of files.
#pragma once

#include <cstdint>
#include <vector>

// Decoder result codes (bmpErrorText gives their texts).
enum {
    BMP_END = -1,        // "End of BMP image"
    BMP_OK = 0,          // "No error"
    BMP_TRUNCATED = 1,   // "Truncated BMP image"
    BMP_UNSUPPORTED = 2, // "Unsupported BMP feature"
    BMP_RLE_ERROR = 3,   // "BMP runlength encoding error"
    BMP_SEEK_ERROR = 4,  // "BMP seek error"
    BMP_BAD_HEADER = 5,  // "Invalid BMP header"
    BMP_NO_MEMORY = 6,   // "Out of memory for BMP image"
    BMP_NOT_BMP = 7      // "Not a BMP file"
};

// Compression values of the info header.
enum { BMP_RGB = 0, BMP_RLE8 = 1, BMP_RLE4 = 2, BMP_BITFIELDS = 3 };

// What the header says, filled by bmpDecOpen.
struct BmpHeaderInfo {
    int32_t topDown; // 1: the first scanline is the top row
    int32_t xPelsPerMeter, yPelsPerMeter;
    int32_t paletteSize;     // palette entries (2^bits when the file gives 0 and bits <= 8)
    int32_t importantColors; // paletteSize when the file gives less than 1
    int32_t compression;     // BMP_RGB, BMP_RLE8, BMP_RLE4 or BMP_BITFIELDS
    int32_t width, height;   // pixels; height made positive
    int32_t bitsPerPixel;
    int64_t extraInfoSize; // bytes between the palette (or masks) and the pixel data
    int64_t dataOffset;    // file offset of the pixel data
    int32_t headerSize;    // bytes of the info header (12 for OS/2 core headers)
    // Blue, green, red, reserved bytes (as a little-endian value); entries past paletteSize
    // repeat entry 0, so a pixel index past the palette reads as entry 0. For BMP_BITFIELDS the
    // first three entries are the red, green and blue masks.
    uint32_t palette[256];
};

// Reads the next byte (0..255), or -1 at end of file.
using BmpReadByte = int (*)(void* client);
// Sets the absolute position; non-zero on failure.
using BmpSeek = int (*)(void* client, int64_t pos);

// Where an RLE scanline starts: the file position and the decoder state carried into it by
// a delta escape of an earlier scanline.
struct BmpRowStart {
    int64_t pos;
    int32_t skipRows; // whole scanlines of index 0 before decoding resumes
    int32_t skipX;    // pixels of index 0 at the start of the scanline where it resumes
};

struct BmpDecoder {
    BmpReadByte readByte;
    BmpSeek seek; // may be null: then the decoder only goes forwards
    void* client;
    BmpHeaderInfo info;
    int32_t row;     // scanline held in rowBuf (file order), -1 before the first
    int64_t filePos; // current file position
    int64_t rowLen;  // bytes of one scanline (padded to 4 bytes for uncompressed data)
    // One scanline. Only the bytes written so far are held: bytes from `fill` on read as 0, so
    // a scanline of a small file never takes more memory than its data can fill.
    std::vector<uint8_t> rowBuf;
    // RLE files: the start of scanline k for k = 0 .. rowPos.size() - 1 (known through an
    // unbroken chain from the first), filled as scanlines are decoded.
    std::vector<BmpRowStart> rowPos;
    BmpRowStart next;  // RLE: where the scanline after `row` starts
    int32_t endRow;    // RLE: scanlines from here on are all index 0 (end of bitmap); else height
    uint32_t mask[3];  // red, green, blue masks of 16 and 32-bit pixels
    int32_t shift[3];  // trailing zero bits of each mask
    uint64_t maxv[3];  // each mask shifted down: the largest channel value
    int64_t fill;      // bytes of rowBuf that hold the scanline; the rest read as 0
    int32_t broken;    // a read failed inside a scanline: the position must be found again
    int32_t lastError; // the code of that failure
};

// Open a decoder on the byte source. On refusal it returns null and, when why is given, stores
// the result code and a one-line reason there (why->detail).
struct BmpOpenError {
    int code;
    char detail[128];
};
BmpDecoder* bmpDecOpen(BmpReadByte readByte, BmpSeek seek, void* client,
                       BmpOpenError* why = nullptr);
// Decode the next scanline into rowBuf.
int bmpDecReadRow(BmpDecoder* bd);
// Make rowBuf hold scanline y (file order).
int bmpDecSeekRow(int y, BmpDecoder* bd);
// Pixel x of rowBuf as R << 16 | G << 8 | B; 0 for x outside the scanline.
uint32_t bmpDecPixel(int x, const BmpDecoder* bd);
// n pixels x0, x0 + step, ... of rowBuf as R, G, B bytes (channels 3) or the green byte
// (channels 1) into out; the same values as bmpDecPixel.
void bmpDecPixels(const BmpDecoder* bd, int64_t x0, int64_t step, int64_t n, uint8_t* out,
                  int channels);
// 1 when every palette entry is gray, 0 otherwise, -1 without a header.
int bmpDecIsGray(const BmpHeaderInfo* info);
const char* bmpErrorText(int code);
void bmpDecFree(BmpDecoder* bd);
