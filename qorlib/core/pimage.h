// Image records: pixel types, color-space descriptors, the image and metadata records, and the
// operations on them.
#pragma once

#include "memobject.h"
#include "perror.h"

#include <cstddef>
#include <cstdint>

// Pixel data type.
enum ImgDataType : int32_t { IDTubyte = 0, IDTushort, IDTint, IDTfloat, IDTnumTypes };

// Pixel format; samples of one pixel are interleaved in this order.
enum ImgPixelFormat : int32_t {
    IPFrgb = 0,
    IPFcmy,
    IPFcmyk,
    IPFxyz,
    IPFgray, // luminance Y
    IPFrgba,
    IPFalpha,
    IPFdepth,
    IPFuv,
    IPFvector,
    IPFnormal,
    IPFnumFormats
};

extern const int ImgDataSize[IDTnumTypes];             // bytes per sample
extern const char* const ImgDataTypeName[IDTnumTypes]; // "8-bit/sample", ...
extern const int ImgPixelFormatNComp[IPFnumFormats];   // components per pixel
extern const char* const ImgPixelFormatName[IPFnumFormats]; // "RGB", ...

// Color-space descriptor: thirteen 32-bit words, always copied as one block.
struct ImgColorSpace {
    ImgDataType dtype;
    ImgPixelFormat format;
    int32_t permanent; // nonzero only in the predefined descriptors, which live for the whole run
    float gamma;       // power-law exponent (1 = linear), or decades per unit for log encodings
    float logorig;     // > 0: logarithmic encoding, the linear value of a stored 0
    float prims[4][2]; // (x, y) of red, green, blue, white; gray keeps its white in prims[0]
};
static_assert(sizeof(ImgColorSpace) == 13 * 4, "ImgColorSpace is thirteen 32-bit words");

// Predefined descriptors (permanent).
extern const ImgColorSpace ICSsRGB, ICSadobeRGB, ICSlinear709, ICSlog709, ICSlinearAdobe,
    ICSlinearSharp, ICSlinearP3, ICSxyz, ICSlogXYZ, ICSgray8, ICSgray16, ICSlogL16, ICSgrayFloat,
    ICSalphaFloat, ICSlogGray, ICSdepth, ICSvector, ICSnormal;

// A non-permanent block copy of a descriptor.
inline ImgColorSpace PcopyColorSpace(const ImgColorSpace& cs) {
    ImgColorSpace c = cs;
    c.permanent = 0;
    return c;
}

// Components per pixel, or 0 for a missing or invalid descriptor.
inline int PnComponents(const ImgColorSpace* cs) {
    if (!cs || cs->format < 0 || cs->format >= IPFnumFormats) return 0;
    return ImgPixelFormatNComp[cs->format];
}

// Bytes per sample, or 0 for a missing or invalid descriptor.
inline int PsampleSize(const ImgColorSpace* cs) {
    if (!cs || cs->dtype < 0 || cs->dtype >= IDTnumTypes) return 0;
    return ImgDataSize[cs->dtype];
}

// Bytes per pixel, or 0 for a missing or invalid descriptor.
inline int PpixelSize(const ImgColorSpace* cs) { return PsampleSize(cs) * PnComponents(cs); }

inline bool PisLogEncoded(const ImgColorSpace* cs) { return cs && cs->logorig > 0; }

// Aspects compared by PmatchColorSpace.
enum {
    PCMdtype = 0x1,
    PCMformat = 0x2,
    PCMgamma = 0x4, // gamma and logorig
    PCMprims = 0x8,
    PCMwhite = 0x10,
    PCMtype = PCMdtype | PCMformat,     // same pixel type (3)
    PCMcurve = PCMdtype | PCMgamma,     // same type and encoding curve (5)
    PCMall = 0x1F                       // identical descriptors (31)
};

// True when a and b agree in every aspect that mask selects.
int PmatchColorSpace(const ImgColorSpace* a, const ImgColorSpace* b, int mask);

// Image record.
struct ImgStruct {
    int32_t xres, yres;
    const ImgColorSpace* csp;
    int32_t rowsize; // signed distance in bytes from one row to the next
    MemObject* mbase; // block owning the pixels; null when they are borrowed
    uint8_t* img;     // top-left pixel; null when there are no pixels
};

// Address of pixel (x, y); row offsets are computed in 64 bits.
inline uint8_t* PpixelAddr(const ImgStruct* im, int x, int y) {
    return im->img + (ptrdiff_t)y * im->rowsize + (ptrdiff_t)x * PpixelSize(im->csp);
}

// Rectangle in pixels; xright and ybottom are exclusive.
struct ImgRect {
    int32_t xleft, xright, ytop, ybottom;
};
inline bool PrectValid(const ImgRect& r) { return r.xleft < r.xright && r.ytop < r.ybottom; }
// The rectangle spanned by two corner points, both included.
ImgRect PcornerRect(int x0, int y0, int x1, int y1);

// One pixel value with its encoding; a null csp means no value.
struct ImgColor {
    const ImgColorSpace* csp = nullptr;
    union {
        uint8_t b[16];
        uint16_t s[8];
        int32_t i[4];
        float f[4];
    } v{};
};
// A color in ICSsRGB from three byte values, each clamped to 0..255; all zero give no value.
ImgColor PcolorRGB(int r, int g, int b);
// A color in ICSxyz; a zero Y gives no value.
ImgColor PcolorXYZ(float X, float Y, float Z);

// Metadata flags: which fields of ImgInfo are valid.
enum : uint32_t {
    IIFsource = 0x1,
    IIFstonits = 0x2,
    IIFcapdate = 0x4,
    IIFhdensity = 0x8,
    IIFhvangle = 0x10,
    IIFfocusdist = 0x20,
    IIFgmtdate = 0x40,
    IIFlatlong = 0x80,
    IIFaltitude = 0x100,
    IIFflash = 0x200,
    IIFexptime = 0x400,
    IIFaperture = 0x800,
    IIFasa = 0x1000,
    IIFlightsrc = 0x2000,
    IIFview = 0x4000,
    IIFowner = 0x8000,
    IIFparams = 0x10000,
    IIFcomments = 0x20000,
    IIFquality = 0x40000,
    IIFcrop = 0x80000,
    IIForientation = 0x100000,
    IIFgpsdir = 0x200000
};

constexpr int IMG_PARAM_MAX = 255;        // longest parameter value
constexpr int IMG_TEXT_SIZE = 2048;       // params and comments, terminator included

// Metadata record (fixed size); flags says which fields are valid.
struct ImgInfo {
    uint32_t flags;
    int32_t source; // 0 camera, 1 and 2 scanner, 4 and 5 software
    char make[64];
    char model[64];
    char version[64];
    float hdensity; // pixels per inch
    float hvangle;  // horizontal view angle, degrees
    float stonits;  // stored sample value to cd/m2
    char capdate[20]; // "YYYY:MM:DD hh:mm:ss"
    char gmtdate[20];
    float latitude, longitude; // degrees
    float altitude;            // metres
    float gpsdir;              // degrees
    int32_t flash;
    float exptime;   // seconds
    float aperture;  // f-number
    float asa;       // ISO
    float focusdist; // metres
    int32_t lightsrc;
    int32_t quality; // 0..100
    ImgRect crop;
    int32_t orientation; // 1..8
    char view[256];
    char owner[256];
    char params[IMG_TEXT_SIZE];   // lines of name=value
    char comments[IMG_TEXT_SIZE]; // lines ending in newline
};

// The default record; every fresh ImgInfo is a copy of it.
extern const ImgInfo defImgInfo;

// Give img pixel memory for its xres, yres and csp, first fitting the size to the height-to-width
// ratio aspect when it is above 0.01.
int PnewImage(ImgStruct* img, double aspect);
// Release the pixels (one reference to their block).
void PfreeImage(ImgStruct* img);

// Make dst show src, or the rectangle rect of it, without copying.
int PlinkSubimage(ImgStruct* dst, const ImgStruct* src, const ImgRect* rect);
// Allocate if needed and fill every pixel with color (zero bytes when null or without value).
int PclearImage(ImgStruct* img, const ImgColor* color);
ImgColor PgetPixel(const ImgStruct* img, int x, int y);
int PsetPixel(ImgStruct* img, int x, int y, const ImgColor& color);
// Fill with the bytes of one pixel (zeros when null).
int PfillImage(ImgStruct* img, const void* pixel);
int PfillRect(ImgStruct* img, const ImgRect* rect, const void* pixel);
// Whether the pixels of a and b may share memory.
int PimagesOverlap(const ImgStruct* a, const ImgStruct* b);
// Copy channel srcChan of src into channel dstChan of dst (allocated with the size of src when
// it has no pixels). Both must have the same data type and encoding curve.
int PcopyComponent(ImgStruct* dst, int dstChan, const ImgStruct* src, int srcChan);

// Value of parameter name in info->params, copied into out (room for IMG_PARAM_MAX + 1 bytes);
// returns its length, 0 when absent.
int PgetInfoParam(const ImgInfo* info, const char* name, char* out);
// Remove every line of name, then append "name=value\n" when value is given.
int PsetInfoParam(ImgInfo* info, const char* name, const char* value);

// Bounded copies; size includes the terminator.
size_t Pstrlcpy(char* dst, const char* src, size_t size); // characters copied
size_t Pstrlcat(char* dst, const char* src, size_t size); // length of the result, or size

// Byte count of rows x columns x bytes, or -1 when a factor is negative or the product overflows.
int64_t PcheckedSize(int64_t rows, int64_t columns, int64_t bytes);
// Bytes of one row of width pixels in cs, or -1 when width is negative, cs is invalid or the row
// does not fit the 32-bit rowsize.
int64_t ProwSize(int64_t width, const ImgColorSpace* cs);
// Whether an image of width x height pixels in cs fits the 32-bit address space with rows that
// fit the 32-bit rowsize; otherwise "%dx%d image too big for address space" (parameter) is
// reported. Sizes not above 0 and invalid descriptors fail without a report.
bool PcheckImageSize(int width, int height, const ImgColorSpace* cs);

// ---------------------------------------------------------------- readers

// Reader error codes.
enum {
    IREnone = 0,
    IREunsupported, // "Unsupported feature"
    IREtruncated,   // "Truncated file"
    IREformat,      // "Format error"
    IREread,        // "Read error"
    IREmemory,      // "Out of memory"
    IREunknown,     // "Unknown error"
    IREnumCodes
};

// A read request: the wanted encoding, a rectangle of the source frame and a subsampling step.
// buf receives packed rows of (rect width / subsample) pixels; a null buf asks the reader to
// allocate it with malloc (the caller then frees it).
struct ImgReadBuf {
    ImgColorSpace cs;
    ImgRect rect;
    int32_t subsample;
    uint8_t* buf;
};

struct ImgReader;

// The operations of one file format; one constant table per format.
struct ImgReaderKind {
    const char* names; // the format's name and its suffixes, separated by dots
    ImgReader* (*IRopen)(const char* path); // null, or a reader whose errCode says why it failed
    int (*IRseekFrame)(ImgReader* r, int frame, int whence);   // may be null
    int (*IRgetInfo)(ImgReader* r, ImgInfo* info);             // may be null
    int (*IRgetThumbnail)(ImgReader* r, ImgStruct* thumbnail); // may be null
    int (*IRsetToneMap)(ImgReader* r, double dynRange, double maxLum, int flags); // may be null
    int (*IRreadRec)(ImgReader* r, ImgReadBuf* rb);
    void (*IRclose)(ImgReader* r);
};

// The common head of every reader; each format keeps its own fields behind it.
struct ImgReader {
    const ImgReaderKind* kind;
    char file[1024];
    int32_t frame;   // current frame, -1 before the first was read
    int32_t nframes; // 0 when unknown
    int32_t seqKind; // 0 single picture, 1 layers, 2 animation frames
    float frameTime; // frame interval of an animation
    int32_t xres, yres;
    float pixAspect; // pixel width over pixel height
    ImgColorSpace cs; // native encoding of the samples
    const char* encoding;
    ImgRect firstBand; // rows the frame delivers first without seeking
    ImgRect nextBand;  // rows that can be delivered next without seeking
    int32_t errCode;
    char errMsg[256];
};

extern const char* const IREtext[IREnumCodes]; // "No error", ...
extern const int IREkind[IREnumCodes];         // report kind of each code

// Store an error in a reader; always returns code.
int PsetReaderError(ImgReader* r, int code, const char* msg);

// The longest side of a picture that is read (as libpng and OpenImageIO limit by default): no
// camera or renderer makes longer ones, and a file of a few bytes that claims one would only cost
// memory and time.
constexpr int MAX_PICTURE_SIDE = 1 << 20;
// The plausibility check of a reader's current frame, made after every open and before every
// rendering: a positive size, no side over MAX_PICTURE_SIDE and a positive pixel aspect. Stores
// the reason in the reader and returns its error code.
int PcheckReaderFrame(ImgReader* r);

// Reader registry (at most 64 kinds): index of the kind, or -1.
constexpr int MAX_READER_KINDS = 64;
int PregisterReader(const ImgReaderKind* kind);
const ImgReaderKind* PreaderKind(int i); // null past the last

// The suffix of path (behind its last dot), or null; "NO FILE" for a null path.
const char* Psuffix(const char* path);
// Whether suffix names one dot-separated token of the kind's names (case-insensitively).
int PkindMatches(const ImgReaderKind* kind, const char* suffix);
// Open a reader for path, by kind or by the path's suffix; null on failure (reported unless quiet).
ImgReader* PopenImageR(const char* path, int quiet, const ImgReaderKind* kind);
// Report the reader's error, if any.
void PreportReaderError(const ImgReader* r);
// Make a request's rectangle fit its subsampling step.
void PalignReadRect(ImgReadBuf* rb);
// Read the reader's current frame into dst, which gives the wanted size and encoding. A frame
// that is resampled or converted on the way is read in bands whose buffers keep within the
// render budget.
int PrenderImageR(ImgStruct* dst, ImgReader* r, int quiet);
// The render budget in bytes (256 MiB); returns the one before. Tests set tiny ones.
int64_t PsetRenderBudget(int64_t bytes);
// Render src into dst (fitted to the aspect of src) with the best resampling.
int PrenderImage(ImgStruct* dst, const ImgStruct* src);

// ---------------------------------------------------------------- writers

// What a writer receives.
struct ImgWriteBuf {
    int32_t xres, yres, rowsize;
    float pixAspect; // always 1
    const ImgColorSpace* csp;
    ImgInfo info;
    const uint8_t* img;
    const char* outName; // the path to name in reports (the file itself may be a temporary one)
};

// An entry of the writer registry.
struct ImgWriter {
    char suffix[8];
    // Name of the encoding that would be written, or null when it cannot be written.
    const char* (*IWdescribe)(const ImgColorSpace* cs, int quality);
    // Write the file; a positive result on success.
    long (*IWwrite)(const char* path, const ImgWriteBuf* wb);
};
