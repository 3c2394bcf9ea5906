// OpenEXR images: the reader (prefix XR) and the writer (prefix XW). The OpenEXR library does the
// decoding and encoding; its exceptions stop at this unit's functions and become reader error
// codes or reports.
#include "pexr.h"

#include "scoped.h"
#include "tonemap.h"

#include <ImfChannelList.h>
#include <ImfChromaticitiesAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>
#include <ImfTileDescriptionAttribute.h>
#include <half.h>
#include <openexr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int HISTO_SAMPLES = 0x40000;  // pixels the histogram pass looks at, at most
constexpr int TM_HUMAN_FLAGS = 0x5B;    // contrast sensitivity and mesopic color
constexpr double DEFAULT_STONITS = 100; // cd/m2 of a sample of 1 without whiteLuminance
constexpr int64_t BAND_BYTES = 16 << 20; // decoded rows kept at once, at most
constexpr float HALF_LARGEST = 65504.f;     // the largest finite half
constexpr int64_t MAX_TILE_SIDE = 4096;     // tile sides beyond the picture's, at most

// The library decodes and encodes on the calling thread only, and keeps to the longest side
// that a reader accepts (so that a header cannot make it size tables for a larger picture).
void libraryLimits(bool reading) {
    static bool threadsSet = false;
    if (!threadsSet) {
        Imf::setGlobalThreadCount(0);
        threadsSet = true;
    }
    const int side = reading ? MAX_PICTURE_SIDE : 0; // 0: no limit
    Imf::Header::setMaxImageSize(side, side);
    Imf::Header::setMaxTileSize(side, side);
}

// Chromaticities of a file without the attribute: Rec. 709 primaries, D65 white.
const float rec709[4][2] = {{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f}};

bool primsEqual(const float a[4][2], const float b[4][2], double tol) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
            if (std::fabs((double)a[i][j] - b[i][j]) > tol) return false;
    return true;
}

// Whether four (x, y) pairs describe a color space: finite, a white with y above 0 and
// primaries whose XYZ directions are independent (so the color matrices exist).
bool plausiblePrims(const float p[4][2]) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
            if (!std::isfinite(p[i][j]) || std::fabs(p[i][j]) > 100) return false;
    if (!(p[3][1] > 1e-6f)) return false;
    double m[3][3];
    for (int i = 0; i < 3; i++) {
        m[0][i] = p[i][0];
        m[1][i] = p[i][1];
        m[2][i] = 1.0 - p[i][0] - p[i][1];
    }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return std::fabs(det) > 1e-6;
}

// The library's message with the path it was given replaced by the one to show.
std::string libraryMessage(const std::exception& e, const char* given, const char* shown) {
    std::string msg = e.what();
    if (given && shown && *given && std::strcmp(given, shown) != 0) {
        const std::string from = given;
        for (size_t at = msg.find(from); at != std::string::npos;
             at = msg.find(from, at + std::strlen(shown)))
            msg.replace(at, from.size(), shown);
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg;
}

// ---------------------------------------------------------------- reader

// A buffer that grows as needed and is never cleared: what it holds is always written first.
template <class T> struct Scratch {
    std::unique_ptr<T[]> p;
    int64_t cap = 0;
    // Room for n elements, or null when they cannot be had.
    T* get(int64_t n) {
        if (n > cap) {
            p.reset();
            cap = 0;
            if (n < 0 || (uint64_t)n > SIZE_MAX / sizeof(T)) return nullptr;
            p.reset(new (std::nothrow) T[(size_t)n]);
            if (p) cap = n;
        }
        return p.get();
    }
};

// What the pixels of a part are read as. Alpha is read only when asked for (RGBA requests):
// nothing else here has a use for it.
enum class Layout {
    rgb,  // R, G, B (a missing one reads as 0), and A
    gray, // Y
    yca   // Y, RY, BY and A: the library turns them into RGB
};

// The reader record. The ImgReader head comes first (as a base), so the registry can treat it
// as an ImgReader; XRclose frees the library's objects, the buffers, the tone mapping and the
// record.
struct ExrReader : ImgReader {
    ExrReader() : ImgReader{} {}
    ~ExrReader() { tmDestroy(tms); }
    ExrReader(const ExrReader&) = delete;
    ExrReader& operator=(const ExrReader&) = delete;

    std::string path; // in full (file may hold only its start)
    int64_t fileSize = 0;
    std::unique_ptr<Imf::MultiPartInputFile> mp;
    std::unique_ptr<Imf::InputPart> part;     // the current part, unless it is
    std::unique_ptr<Imf::RgbaInputFile> yca;  // a luminance/chroma first part
    Imath::Box2i dataWin;                     // of the current part, in file coordinates
    Layout layout = Layout::rgb;
    int ncNative = 3;                    // components of cs: 1 or 3
    int nc = 3;                          // floats per decoded pixel now: ncNative, or 4 (RGBA)
    const char* chan[4]{};               // the file channel of each component
    int bandLines = 16;                  // rows the library decodes together
    bool hasWhiteLum = false;            // stonits comes from whiteLuminance
    double stonits = DEFAULT_STONITS;
    double tmDynRange = 32;
    double tmMaxLum = 100;
    int32_t tmFlags = 0;
    TmState* tms = nullptr;
    bool tmGray = false;                 // tms maps gray
    float outPrims[4][2]{};              // display primaries tms was made for
    std::unique_ptr<int16_t[]> lumBuf;   // brightness of one row
    int64_t lumCap = 0;
    Scratch<float> band;                 // decoded rows, nc floats a pixel
    Scratch<float> picked;               // the pixels of a row a conversion takes
    Scratch<Imf::Rgba> rgbaBand;         // luminance/chroma rows as the library delivers them
    char encText[80]{};

    int64_t rowFloats() const { return (int64_t)xres * nc; }
};

ExrReader* exr(ImgReader* r) {
    return static_cast<ExrReader*>(r);
}

int setError(ExrReader* xr, int code, const char* msg) {
    return PsetReaderError(xr, code, msg);
}

// The reader's error for an exception of the library (or of memory).
int setLibraryError(ExrReader* xr, const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return setError(xr, IREmemory, "out of memory");
    const std::string msg = libraryMessage(e, nullptr, nullptr);
    const int code = msg.find("end of file") != std::string::npos ? IREtruncated : IREformat;
    return setError(xr, code, msg.c_str());
}

// Trace an attribute that is there but not usable.
void ignoredAttribute(const ExrReader* xr, const char* name, const Imf::Attribute& a,
                      const char* why) {
    PERROR(ERtrace, PformatMsg("%s: attribute %s (%s) ignored: %s", xr->file, name, a.typeName(),
                               why));
}

// The attribute of that name and type, or null; one of another type is traced and ignored.
template <class A> const A* typedAttribute(const ExrReader* xr, const Imf::Header& h,
                                           const char* name) {
    const Imf::Attribute* a = nullptr;
    for (auto it = h.begin(); it != h.end(); ++it)
        if (std::strcmp(it.name(), name) == 0) a = &it.attribute();
    if (!a) return nullptr;
    const A* typed = dynamic_cast<const A*>(a);
    if (!typed) ignoredAttribute(xr, name, *a, "wrong type");
    return typed;
}

// A float attribute accepted when ok(value), else traced and ignored.
template <class Ok> bool floatAttribute(const ExrReader* xr, const Imf::Header& h,
                                        const char* name, float* out, Ok ok) {
    const Imf::FloatAttribute* a = typedAttribute<Imf::FloatAttribute>(xr, h, name);
    if (!a) return false;
    const float v = a->value();
    if (!std::isfinite(v) || !ok(v)) {
        ignoredAttribute(xr, name, *a, PformatMsg("value %g out of range", (double)v));
        return false;
    }
    *out = v;
    return true;
}

// Rows decoded together: a chunk of the compression, or a row of tiles.
int chunkLines(const Imf::Header& h) {
    if (h.hasTileDescription()) return (int)std::min<unsigned>(h.tileDescription().ySize, 1 << 16);
    switch (h.compression()) {
    case Imf::NO_COMPRESSION:
    case Imf::RLE_COMPRESSION:
    case Imf::ZIPS_COMPRESSION:
        return 1;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
        return 32;
    case Imf::DWAB_COMPRESSION:
        return 256;
    default:
        return 16;
    }
}

const char* compressionName(Imf::Compression c) {
    switch (c) {
    case Imf::NO_COMPRESSION:
        return "uncompressed";
    case Imf::RLE_COMPRESSION:
        return "RLE";
    case Imf::ZIPS_COMPRESSION:
        return "ZIPS";
    case Imf::ZIP_COMPRESSION:
        return "ZIP";
    case Imf::PIZ_COMPRESSION:
        return "PIZ";
    case Imf::PXR24_COMPRESSION:
        return "PXR24";
    case Imf::B44_COMPRESSION:
        return "B44";
    case Imf::B44A_COMPRESSION:
        return "B44A";
    case Imf::DWAA_COMPRESSION:
        return "DWAA";
    case Imf::DWAB_COMPRESSION:
        return "DWAB";
    default:
        return "compressed";
    }
}

const char* pixelTypeName(Imf::PixelType t) {
    return t == Imf::HALF ? "half" : t == Imf::FLOAT ? "float" : t == Imf::UINT ? "uint" : "?";
}

// The fewest bytes that can hold the samples of a part, from the largest ratio its compression
// reaches: the library accepts chunks that decode short, so a small file could otherwise claim
// any picture. PIZ and DWA coded chunks must decode in full; they have no bound here.
int64_t fewestDataBytes(const Imf::Header& h, int64_t W, int64_t H) {
    int64_t bytes = 0, floats = 0; // all samples, and those of 32-bit channels
    for (auto it = h.channels().begin(); it != h.channels().end(); ++it) {
        const Imf::Channel& c = it.channel();
        if (c.xSampling < 1 || c.ySampling < 1) return 0;
        const int64_t n = (W / c.xSampling) * (H / c.ySampling) * (c.type == Imf::HALF ? 2 : 4);
        bytes += n;
        if (c.type != Imf::HALF) floats += n;
    }
    switch (h.compression()) {
    case Imf::NO_COMPRESSION:
        return bytes;
    case Imf::RLE_COMPRESSION:
        return bytes / 128; // a run of 128 bytes in two
    case Imf::ZIPS_COMPRESSION:
    case Imf::ZIP_COMPRESSION:
        return bytes / 1100; // deflate stays below 1032:1
    case Imf::PXR24_COMPRESSION:
        return bytes / 1500; // 32-bit samples lose a byte before deflate
    case Imf::B44_COMPRESSION:
        return floats + (bytes - floats) / 3; // 4x4 halves (32 bytes) in 14; others stored
    case Imf::B44A_COMPRESSION:
        return floats + (bytes - floats) / 11; // flat blocks in 3 bytes
    default:
        return 0;
    }
}

// Choose how the channels of part n are read, and describe the part in the reader's header.
bool describePart(ExrReader* xr, int n) {
    const Imf::Header& h = xr->mp->header(n);
    if (h.hasType() && Imf::isDeepData(h.type())) {
        setError(xr, IREunsupported, "deep data");
        return false;
    }
    const Imf::ChannelList& cl = h.channels();
    const Imf::Channel *R = cl.findChannel("R"), *G = cl.findChannel("G"),
                       *B = cl.findChannel("B"), *A = cl.findChannel("A"),
                       *Y = cl.findChannel("Y"), *RY = cl.findChannel("RY"),
                       *BY = cl.findChannel("BY");
    const Imf::Channel* first = nullptr;
    if (R || G || B) {
        xr->layout = Layout::rgb;
        xr->chan[0] = "R", xr->chan[1] = "G", xr->chan[2] = "B", xr->chan[3] = "A";
        first = R ? R : G ? G : B;
    } else if (Y && RY && BY) {
        if (n != 0) {
            setError(xr, IREunsupported,
                     PformatMsg("luminance/chroma image in part %d (only the first part)", n));
            return false;
        }
        xr->layout = Layout::yca;
        first = Y;
    } else if (Y) {
        xr->layout = Layout::gray;
        xr->chan[0] = "Y", xr->chan[1] = nullptr, xr->chan[2] = nullptr, xr->chan[3] = nullptr;
        first = Y;
    } else {
        setError(xr, IREunsupported, "no R, G, B or Y channel");
        return false;
    }
    // The channels read must have a sample in every pixel (the chroma ones excepted).
    for (const char* name : {"R", "G", "B", "A", "Y"}) {
        const Imf::Channel* c = cl.findChannel(name);
        if (c && (c->xSampling != 1 || c->ySampling != 1)) {
            setError(xr, IREunsupported, PformatMsg("subsampled channel %s", name));
            return false;
        }
    }
    if (xr->layout == Layout::yca &&
        (RY->xSampling != 2 || RY->ySampling != 2 || BY->xSampling != 2 || BY->ySampling != 2)) {
        setError(xr, IREunsupported, "chroma channels not subsampled by 2");
        return false;
    }
    xr->ncNative = xr->nc = xr->layout == Layout::gray ? 1 : 3;

    const Imath::Box2i dw = h.dataWindow();
    const int64_t w = (int64_t)dw.max.x - dw.min.x + 1, hgt = (int64_t)dw.max.y - dw.min.y + 1;
    if (w <= 0 || hgt <= 0 || w > MAX_PICTURE_SIDE || hgt > MAX_PICTURE_SIDE) {
        setError(xr, IREformat, "illegal data window");
        return false;
    }
    // The library sizes its buffers by the tiles: tiles far larger than the picture would cost
    // gigabytes for a few pixels.
    if (h.hasTileDescription()) {
        const Imf::TileDescription& td = h.tileDescription();
        if ((int64_t)td.xSize > std::max<int64_t>(w, MAX_TILE_SIDE) ||
            (int64_t)td.ySize > std::max<int64_t>(hgt, MAX_TILE_SIDE)) {
            setError(xr, IREunsupported,
                     PformatMsg("tiles of %ux%u pixels for a %lldx%lld picture", td.xSize,
                                td.ySize, (long long)w, (long long)hgt));
            return false;
        }
    }
    if (fewestDataBytes(h, w, hgt) > xr->fileSize) {
        setError(xr, IREtruncated,
                 PformatMsg("%lld bytes cannot hold a %lldx%lld picture",
                            (long long)xr->fileSize, (long long)w, (long long)hgt));
        return false;
    }
    xr->dataWin = dw;
    xr->xres = (int32_t)w;
    xr->yres = (int32_t)hgt;

    // The color space: the chromaticities (Rec. 709 without them), white alone for gray.
    float prims[4][2];
    std::memcpy(prims, rec709, sizeof prims);
    if (const auto* c = typedAttribute<Imf::ChromaticitiesAttribute>(xr, h, "chromaticities")) {
        const Imf::Chromaticities& v = c->value();
        const float p[4][2] = {{v.red.x, v.red.y},
                               {v.green.x, v.green.y},
                               {v.blue.x, v.blue.y},
                               {v.white.x, v.white.y}};
        if (plausiblePrims(p))
            std::memcpy(prims, p, sizeof prims);
        else
            ignoredAttribute(xr, "chromaticities", *c, "no color space");
    }
    if (xr->ncNative == 1) {
        xr->cs = ImgColorSpace{IDTfloat, IPFgray, 0, 1.f, 0.f, {{prims[3][0], prims[3][1]}}};
    } else {
        xr->cs = ImgColorSpace{IDTfloat, IPFrgb, 0, 1.f, 0.f, {}};
        std::memcpy(xr->cs.prims, prims, sizeof prims);
    }
    xr->pixAspect = 1.f;
    float aspect;
    if (floatAttribute(xr, h, "pixelAspectRatio", &aspect,
                       [](float v) { return v >= 0.01f && v <= 100.f; }))
        xr->pixAspect = aspect;
    float lum;
    xr->hasWhiteLum = floatAttribute(xr, h, "whiteLuminance", &lum, [](float v) {
        return v > 1e-10f && v < 1e10f;
    });
    xr->stonits = xr->hasWhiteLum ? lum : DEFAULT_STONITS;

    const int lines = chunkLines(h);
    const int64_t rowBytes = (int64_t)xr->xres * 4 * (int64_t)sizeof(float); // RGBA at most
    xr->bandLines = (int)std::max<int64_t>(1, std::min<int64_t>(std::max(lines, 16),
                                                                BAND_BYTES / rowBytes));
    const char* type = first ? pixelTypeName(first->type) : "half";
    const char* what = xr->layout == Layout::yca    ? (A ? "luminance/chroma+A" : "luminance/chroma")
                       : xr->layout == Layout::gray ? (A ? "YA" : "Y")
                                                    : (A ? "RGBA" : "RGB");
    std::snprintf(xr->encText, sizeof xr->encText, "%s%s %s %s",
                  h.hasTileDescription() ? "tiled " : "", compressionName(h.compression()), type,
                  what);
    xr->encoding = xr->encText;
    xr->firstBand = xr->nextBand = ImgRect{0, xr->xres, 0, xr->yres};
    return true;
}

// Make part n the current frame.
bool loadPart(ExrReader* xr, int64_t n) {
    if (!xr->mp || n < 0) {
        xr->errCode = IREunknown;
        return false;
    }
    if (n == xr->frame) {
        xr->errCode = IREnone;
        return true;
    }
    const int parts = xr->mp->parts();
    if (n >= parts) {
        setError(xr, IREtruncated, parts == 1 ? "single-part file" : "no more parts");
        return false;
    }
    xr->errCode = IREnone;
    xr->part.reset();
    xr->yca.reset();
    xr->frame = -1;
    tmDestroy(xr->tms); // made for the pixels of another part
    xr->tms = nullptr;
    try {
        libraryLimits(true);
        if (!describePart(xr, (int)n)) return false;
        // The library turns luminance and chroma into RGB only in its RGBA interface, which
        // reads the first part of a file.
        if (xr->layout == Layout::yca)
            xr->yca = std::make_unique<Imf::RgbaInputFile>(xr->path.c_str(), 0);
        else
            xr->part = std::make_unique<Imf::InputPart>(*xr->mp, (int)n);
    } catch (const std::exception& e) {
        setLibraryError(xr, e);
        return false;
    }
    xr->frame = (int32_t)n;
    return true;
}

bool noBandMemory(ExrReader* xr) {
    setError(xr, IREmemory, "cannot allocate decoding buffers");
    return false;
}

// Decode frame rows [y0, y1) into dst, rowFloats() floats a row.
bool decodeRows(ExrReader* xr, int64_t y0, int64_t y1, float* dst) {
    const int W = xr->xres, nc = xr->nc;
    const int fy0 = (int)(xr->dataWin.min.y + y0), fy1 = (int)(xr->dataWin.min.y + y1 - 1);
    try {
        if (xr->layout == Layout::yca) {
            const size_t count = (size_t)W * (size_t)(y1 - y0);
            Imf::Rgba* rows = xr->rgbaBand.get((int64_t)count);
            if (!rows) return noBandMemory(xr);
            // The library addresses pixels by file coordinates: the base is where (0, 0) would be.
            const uintptr_t base = reinterpret_cast<uintptr_t>(rows) -
                                   (uintptr_t)((int64_t)xr->dataWin.min.x * sizeof(Imf::Rgba)) -
                                   (uintptr_t)((int64_t)fy0 * W * (int64_t)sizeof(Imf::Rgba));
            xr->yca->setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, (size_t)W);
            xr->yca->readPixels(fy0, fy1);
            const Imf::Rgba* p = rows;
            for (size_t i = 0; i < count; i++, dst += nc) {
                dst[0] = p[i].r;
                dst[1] = p[i].g;
                dst[2] = p[i].b;
                if (nc == 4) dst[3] = p[i].a;
            }
            return true;
        }
        Imf::FrameBuffer fb;
        const size_t xs = (size_t)nc * sizeof(float), ys = xs * (size_t)W;
        const Imath::V2i origin(xr->dataWin.min.x, fy0);
        // A channel the file lacks reads as 0, alpha as 1 (opaque).
        for (int c = 0; c < nc; c++)
            if (xr->chan[c])
                fb.insert(xr->chan[c], Imf::Slice::Make(Imf::FLOAT, dst + c, origin, W, y1 - y0,
                                                        xs, ys, 1, 1, c == 3 ? 1.0 : 0.0));
        xr->part->setFrameBuffer(fb);
        xr->part->readPixels(fy0, fy1);
    } catch (const std::exception& e) {
        setLibraryError(xr, e);
        return false;
    }
    return true;
}

// Make room for n decoded rows.
float* bandRows(ExrReader* xr, int64_t n) {
    const int64_t floats = PcheckedSize(n, xr->rowFloats(), 1);
    return floats < 0 ? nullptr : xr->band.get(floats);
}

// The three (or one) floats of every step-th pixel of a decoded row from x0, count of them,
// packed; a pointer into the row itself when nothing is left out, null without memory.
const float* pickPixels(ExrReader* xr, const float* row, int64_t x0, int64_t count, int step,
                        int want) {
    const int nc = xr->nc;
    if (step == 1 && want == nc) return row + x0 * nc;
    float* out = xr->picked.get(count * want);
    if (!out) return nullptr;
    for (int64_t k = 0; k < count; k++)
        for (int c = 0; c < want; c++)
            out[k * want + c] = row[(x0 + k * step) * nc + c];
    return out;
}

// Brightness of a row's pixels (picked as for pickPixels), into lumBuf.
int encodeBrightness(ExrReader* xr, const float* px, int64_t count, uint8_t* chroma) {
    return xr->tmGray ? tmCvGrays(xr->tms, xr->lumBuf.get(), px, (int)count)
                      : tmCvColors(xr->tms, xr->lumBuf.get(), chroma, px, (int)count);
}

// The brightness histogram of the whole frame, every k-th pixel of every k-th row for large
// pictures.
bool histogramPass(ExrReader* xr) {
    const int want = xr->tmGray ? 1 : 3;
    xr->nc = xr->ncNative;
    const int64_t W = xr->xres, H = xr->yres, area = W * H;
    const int64_t k = area > HISTO_SAMPLES ? (int64_t)std::sqrt((double)area / HISTO_SAMPLES) + 1
                                           : 1;
    const int64_t count = k > 1 ? W / k : W;
    float* rows = bandRows(xr, k > 1 ? 1 : xr->bandLines);
    if (!rows) return noBandMemory(xr);
    const int64_t lines = k > 1 ? 1 : xr->bandLines;
    for (int64_t y = 0; y < H; y += k > 1 ? k : lines) {
        const int64_t n = std::min(lines, H - y);
        if (!decodeRows(xr, y, y + n, rows)) return false;
        for (int64_t i = 0; i < n; i++) {
            if (count <= 0) continue;
            const float* px = pickPixels(xr, rows + i * xr->rowFloats(), 0, count, (int)k, want);
            if (!px) return noBandMemory(xr);
            if (encodeBrightness(xr, px, count, nullptr) != TM_OK ||
                tmAddHisto(xr->tms, xr->lumBuf.get(), (int)count, 1) != TM_OK)
                return false;
        }
    }
    return true;
}

// Prepare the tone mapping to the request's 8-bit display encoding; false to read floats.
bool setupToneMap(ExrReader* xr, const ImgReadBuf* rb) {
    const bool gray = rb->cs.format == IPFgray;
    if (gray != (xr->cs.format == IPFgray)) return false;
    if (rb->cs.logorig > 0) return false; // log-encoded bytes are not tone-mapped
    if (xr->tms && xr->tmGray == gray && primsEqual(rb->cs.prims, xr->outPrims, 1e-4))
        return xr->lumBuf != nullptr;
    std::memcpy(xr->outPrims, rb->cs.prims, sizeof xr->outPrims);
    tmDestroy(xr->tms);
    int flags = TM_FLAG_QUIET | (xr->tmFlags ? TM_HUMAN_FLAGS : 0) | (gray ? TM_FLAG_MONO : 0);
    xr->tms = tmCreate(flags, gray ? nullptr : xr->outPrims, rb->cs.gamma);
    xr->tmGray = gray;
    if (!xr->tms) return false;
    // The same primaries as the display's: the library then skips the color transform.
    TmPrimaries in = gray ? nullptr : xr->cs.prims;
    if (in && primsEqual(in, xr->outPrims, 1e-4)) in = xr->outPrims;
    bool ok = tmSetSpace(xr->tms, in, xr->stonits, nullptr) == TM_OK;
    if (ok && xr->lumCap < xr->xres) {
        xr->lumBuf.reset(new (std::nothrow) int16_t[(size_t)xr->xres]);
        xr->lumCap = xr->lumBuf ? xr->xres : 0;
        ok = xr->lumBuf != nullptr;
    }
    ok = ok && histogramPass(xr) &&
         tmComputeMapping(xr->tms, rb->cs.gamma, xr->tmDynRange, xr->tmMaxLum) == TM_OK;
    if (!ok) {
        xr->lumBuf.reset();
        xr->lumCap = 0;
    }
    return ok;
}

// Store the pixels of decoded row `row` that the request takes into buffer row `out`.
bool convertRow(ExrReader* xr, const ImgReadBuf* rb, const float* row, uint8_t* out) {
    const int t = rb->subsample;
    const int64_t x0 = rb->rect.xleft, n = rb->rect.xright / t - rb->rect.xleft / t;
    if (rb->cs.dtype == IDTfloat) {
        const float* px = pickPixels(xr, row, x0, n, t, xr->nc);
        if (!px) return noBandMemory(xr);
        std::memcpy(out, px, (size_t)(n * xr->nc) * sizeof(float));
        return true;
    }
    const float* px = pickPixels(xr, row, x0, n, t, xr->tmGray ? 1 : 3);
    if (!px) return noBandMemory(xr);
    int rc = encodeBrightness(xr, px, n, xr->tmGray ? nullptr : out);
    if (rc == TM_OK)
        rc = tmMapPixels(xr->tms, out, xr->lumBuf.get(), xr->tmGray ? nullptr : out, (int)n);
    if (rc != TM_OK) {
        setError(xr, IREunknown, tmErrorText(rc));
        return false;
    }
    return true;
}

// The library's header parser of its C interface, which checks every size and count against
// the file before it allocates (its C++ parser allocates what an attribute claims first): a file
// whose headers it refuses is refused with its first message.
char coreMessage[256];

void coreError(exr_const_context_t, exr_result_t, const char* msg) {
    if (!coreMessage[0] && msg) Pstrlcpy(coreMessage, msg, sizeof coreMessage);
}

bool headersParse(ExrReader* xr, const char* path) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = coreError;
    init.max_image_width = init.max_image_height = MAX_PICTURE_SIDE;
    init.max_tile_width = init.max_tile_height = MAX_PICTURE_SIDE;
    coreMessage[0] = '\0';
    exr_context_t ctx = nullptr;
    const exr_result_t rc = exr_start_read(&ctx, path, &init);
    if (ctx) exr_finish(&ctx);
    if (rc == EXR_ERR_SUCCESS) return true;
    setError(xr, rc == EXR_ERR_READ_IO ? IREtruncated : IREformat,
             coreMessage[0] ? coreMessage : exr_get_default_error_message(rc));
    return false;
}

// Bytes the library's C++ header parser reads for a value of a type it knows, whatever the
// size field says: -1 for a channel list (names up to an empty one), -2 for a preview image
// (its width and height, then the pixels), 0 for the types whose size field it follows.
int parsedSize(const char* type) {
    static const struct {
        const char* type;
        int size;
    } known[] = {{"box2i", 16},    {"box2f", 16},     {"chromaticities", 32}, {"compression", 1},
                 {"double", 8},    {"envmap", 1},     {"float", 4},           {"int", 4},
                 {"keycode", 28},  {"lineOrder", 1},  {"m33f", 36},           {"m33d", 72},
                 {"m44f", 64},     {"m44d", 128},     {"rational", 8},        {"tiledesc", 9},
                 {"timecode", 8},  {"v2i", 8},        {"v2f", 8},             {"v2d", 16},
                 {"v3i", 12},      {"v3f", 12},       {"v3d", 24},            {"deepImageState", 1},
                 {"chlist", -1},   {"preview", -2}};
    for (const auto& k : known)
        if (std::strcmp(k.type, type) == 0) return k.size;
    return 0;
}

// Whether the library's C++ parser reads exactly the size field's bytes of every attribute, and
// these lie within the file. It allocates what it reads as a size before it reads the value, so
// a parse that strayed from the attributes' bounds could take gigabytes of a few bytes.
bool attributesInStep(ExrReader* xr, const char* path) {
    FilePtr fp(std::fopen(path, "rb"));
    unsigned char head[8];
    if (!fp || std::fread(head, 1, 8, fp.get()) != 8) return true; // the library says why
    const bool multiPart = head[5] & 0x10; // version flag 0x1000
    int64_t pos = 8;
    auto name = [&](char* out) { // up to 255 characters and the terminator
        for (int i = 0; i < 256; i++) {
            const int c = std::getc(fp.get());
            if (c == EOF) return false;
            pos++;
            out[i] = (char)c;
            if (c == 0) return true;
        }
        return false;
    };
    auto refuse = [&](const char* attr, const char* why) {
        setError(xr, IREformat, PformatMsg("attribute %s: %s", attr, why));
        return false;
    };
    char attr[256], type[256];
    std::vector<unsigned char> value;
    for (;;) {
        bool empty = true;
        while (name(attr) && attr[0]) {
            empty = false;
            unsigned char b[4];
            if (!name(type) || std::fread(b, 1, 4, fp.get()) != 4) return true;
            pos += 4;
            const int32_t size = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 |
                                           (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
            if (size < 0 || size > xr->fileSize - pos) return refuse(attr, "size past the end");
            const int kind = parsedSize(type);
            if (kind > 0 && size != kind) return refuse(attr, "size not that of its type");
            if (kind < 0) {
                value.resize((size_t)size);
                if (size && std::fread(value.data(), 1, (size_t)size, fp.get()) != (size_t)size)
                    return true;
                if (kind == -1) {
                    // Channels: a name, 16 bytes; an empty name ends the list.
                    size_t at = 0;
                    for (;;) {
                        const void* end = at < value.size()
                                              ? std::memchr(&value[at], 0, value.size() - at)
                                              : nullptr;
                        if (!end) return refuse(attr, "list runs past its size");
                        const size_t len = (const unsigned char*)end - &value[at];
                        at += len + 1;
                        if (len == 0) break;
                        at += 16;
                    }
                    if (at != value.size()) return refuse(attr, "list shorter than its size");
                } else {
                    const uint64_t w = size >= 8 ? (uint64_t)value[0] | (uint64_t)value[1] << 8 |
                                                       (uint64_t)value[2] << 16 |
                                                       (uint64_t)value[3] << 24
                                                 : 0;
                    const uint64_t h = size >= 8 ? (uint64_t)value[4] | (uint64_t)value[5] << 8 |
                                                       (uint64_t)value[6] << 16 |
                                                       (uint64_t)value[7] << 24
                                                 : 0;
                    if (size < 8 || w * h * 4 + 8 != (uint64_t)size)
                        return refuse(attr, "preview not of its size");
                }
            } else if (fseeko(fp.get(), (off_t)size, SEEK_CUR) != 0) {
                return true;
            }
            pos += size;
        }
        if (!multiPart || empty) return true;
    }
}

ImgReader* XRopen(const char* path) {
    if (!path) return nullptr;
    ExrReader* xr = new (std::nothrow) ExrReader;
    if (!xr) return nullptr;
    xr->kind = &exrKind;
    Pstrlcpy(xr->file, path, sizeof xr->file);
    xr->frame = -1;
    xr->nframes = 1;
    xr->pixAspect = 1.f;
    {
        FilePtr fp(std::fopen(path, "rb"));
        struct stat st;
        if (!fp || fstat(fileno(fp.get()), &st) != 0) {
            setError(xr, IREread, "cannot open the file");
            return xr;
        }
        xr->fileSize = (int64_t)st.st_size;
    }
    if (!headersParse(xr, path) || !attributesInStep(xr, path)) return xr;
    try {
        xr->path = path;
        libraryLimits(true);
        xr->mp = std::make_unique<Imf::MultiPartInputFile>(path, 0);
    } catch (const std::exception& e) {
        // The reader goes back with its reason; the registry reports it and closes the reader.
        setLibraryError(xr, e);
        return xr;
    }
    xr->nframes = xr->mp->parts();
    xr->seqKind = xr->nframes > 1 ? 1 : 0;
    loadPart(xr, 0);
    return xr;
}

int XRseekFrame(ImgReader* r, int n, int whence) {
    if (!r) return IREunknown;
    ExrReader* xr = exr(r);
    int64_t target;
    if (whence == 0)
        target = n;
    else if (whence == 1 || whence == 2)
        target = (int64_t)xr->frame + n;
    else
        target = 0;
    loadPart(xr, target);
    return xr->errCode;
}

// "YYYY:MM:DD hh:mm:ss", the form of capture dates.
bool isDate(const char* s) {
    static const char form[] = "dddd:dd:dd dd:dd:dd";
    if (std::strlen(s) != sizeof form - 1) return false;
    for (size_t i = 0; i < sizeof form - 1; i++)
        if (form[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != form[i]) return false;
    return true;
}

// The date plus seconds, in the same form; false for a date that is not a calendar date.
bool shiftDate(const char* date, double seconds, char out[20]) {
    std::tm tm{};
    if (std::sscanf(date, "%d:%d:%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return false;
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
        tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const time_t t = timegm(&tm) + (time_t)std::lround(seconds);
    std::tm g{};
    if (!gmtime_r(&t, &g) || g.tm_year + 1900 < 0 || g.tm_year + 1900 > 9999) return false;
    char text[64];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", g.tm_year + 1900,
                  g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec);
    Pstrlcpy(out, text, 20);
    return true;
}

// Comment lines from a comments attribute: each line ends in a newline, and what does not fit
// is left out at a line's end.
void takeComments(ImgInfo* info, const std::string& text) {
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lines.size() + line.size() + 1 > (size_t)IMG_TEXT_SIZE - 1) break;
        lines += line + "\n";
        start = end + 1;
    }
    if (lines.empty()) return;
    Pstrlcpy(info->comments, lines.c_str(), sizeof info->comments);
    info->flags |= IIFcomments;
}

int XRgetInfo(ImgReader* r, ImgInfo* info) {
    if (!r || !info) return IREunknown;
    ExrReader* xr = exr(r);
    if (!xr->mp || xr->frame < 0) return xr->errCode = IREunknown;
    *info = defImgInfo;
    const Imf::Header& h = xr->mp->header(xr->frame);
    if (xr->hasWhiteLum) {
        info->stonits = (float)xr->stonits;
        info->flags |= IIFstonits;
    }
    if (const auto* a = typedAttribute<Imf::StringAttribute>(xr, h, "owner")) {
        std::string v = a->value();
        v.erase(std::remove(v.begin(), v.end(), '\0'), v.end());
        if (!v.empty()) {
            Pstrlcpy(info->owner, v.c_str(), sizeof info->owner);
            info->flags |= IIFowner;
        }
    }
    if (const auto* a = typedAttribute<Imf::StringAttribute>(xr, h, "comments"))
        takeComments(info, a->value());
    if (const auto* a = typedAttribute<Imf::StringAttribute>(xr, h, "capDate")) {
        if (isDate(a->value().c_str())) {
            Pstrlcpy(info->capdate, a->value().c_str(), sizeof info->capdate);
            info->flags |= IIFcapdate;
        } else {
            ignoredAttribute(xr, "capDate", *a, "not a date YYYY:MM:DD hh:mm:ss");
        }
    }
    float v;
    // Universal time is local time plus the offset.
    if (floatAttribute(xr, h, "utcOffset", &v, [](float s) { return std::fabs(s) <= 86400; }) &&
        (info->flags & IIFcapdate) && shiftDate(info->capdate, v, info->gmtdate))
        info->flags |= IIFgmtdate;
    float lat, lon;
    const bool hasLat = floatAttribute(xr, h, "latitude", &lat,
                                       [](float d) { return std::fabs(d) <= 90; });
    const bool hasLon = floatAttribute(xr, h, "longitude", &lon,
                                       [](float d) { return std::fabs(d) <= 180; });
    if (hasLat && hasLon) {
        info->latitude = lat;
        info->longitude = lon;
        info->flags |= IIFlatlong;
    }
    if (floatAttribute(xr, h, "altitude", &v, [](float) { return true; })) {
        info->altitude = v;
        info->flags |= IIFaltitude;
    }
    const auto positive = [](float x) { return x > 0; };
    if (floatAttribute(xr, h, "expTime", &v, positive)) {
        info->exptime = v;
        info->flags |= IIFexptime;
    }
    if (floatAttribute(xr, h, "aperture", &v, positive)) {
        info->aperture = v;
        info->flags |= IIFaperture;
    }
    if (floatAttribute(xr, h, "isoSpeed", &v, positive)) {
        info->asa = v;
        info->flags |= IIFasa;
    }
    if (floatAttribute(xr, h, "focus", &v, positive)) {
        info->focusdist = v;
        info->flags |= IIFfocusdist;
    }
    if (floatAttribute(xr, h, "xDensity", &v, positive)) {
        info->hdensity = v;
        info->flags |= IIFhdensity;
    }
    // The display window, in the picture's coordinates, when it is not the data window.
    const Imath::Box2i dw = h.dataWindow(), disp = h.displayWindow();
    if (disp != dw) {
        const int64_t c[4] = {(int64_t)disp.min.x - dw.min.x, (int64_t)disp.max.x + 1 - dw.min.x,
                              (int64_t)disp.min.y - dw.min.y, (int64_t)disp.max.y + 1 - dw.min.y};
        if (c[0] < c[1] && c[2] < c[3] && std::all_of(c, c + 4, [](int64_t x) {
                return x >= INT32_MIN / 2 && x <= INT32_MAX / 2;
            })) {
            info->crop = ImgRect{(int32_t)c[0], (int32_t)c[1], (int32_t)c[2], (int32_t)c[3]};
            info->flags |= IIFcrop;
        }
    }
    return xr->errCode = IREnone;
}

int XRsetToneMap(ImgReader* r, double dynRange, double maxLum, int flags) {
    if (!r) return IREunknown;
    ExrReader* xr = exr(r);
    xr->tmDynRange = dynRange;
    xr->tmMaxLum = maxLum;
    xr->tmFlags = flags;
    tmDestroy(xr->tms);
    xr->tms = nullptr;
    return IREnone;
}

// Whether cs is the native RGB encoding with alpha added, which the reader delivers too.
bool withAlpha(const ExrReader* xr, const ImgColorSpace& cs) {
    if (xr->ncNative != 3 || cs.format != IPFrgba) return false;
    ImgColorSpace rgba = xr->cs;
    rgba.format = IPFrgba;
    return PmatchColorSpace(&cs, &rgba, PCMall);
}

int XRreadRec(ImgReader* r, ImgReadBuf* rb) {
    if (!r || !rb) return IREunknown;
    ExrReader* xr = exr(r);
    if (!xr->mp || xr->frame < 0 || (!xr->part && !xr->yca)) return xr->errCode = IREunknown;
    bool allocate = rb->buf == nullptr;
    // The caller gets either tone-mapped display bytes or exactly the file's float encoding.
    if (rb->cs.dtype == IDTubyte && (rb->cs.format == IPFrgb || rb->cs.format == IPFgray)) {
        xr->errCode = IREnone;
        if (!setupToneMap(xr, rb)) {
            // A damaged file or one without any light fails with its reason; otherwise the
            // caller gets the native floats.
            if (xr->errCode != IREnone) return xr->errCode;
            if (xr->tms && xr->tms->histMin > xr->tms->histMax)
                return setError(xr, IREformat, "Cannot tone-map black image");
            rb->cs = PcopyColorSpace(xr->cs);
            allocate = true;
        }
    } else if (!PmatchColorSpace(&rb->cs, &xr->cs, PCMall) && !withAlpha(xr, rb->cs)) {
        rb->cs = PcopyColorSpace(xr->cs);
        allocate = true;
    }
    xr->nc = rb->cs.format == IPFrgba ? 4 : xr->ncNative;
    PalignReadRect(rb);
    xr->errCode = IREnone;
    const int t = rb->subsample;
    ImgRect& q = rb->rect;
    if (q.xleft < 0 || q.ytop < 0 || q.xleft >= q.xright || q.ytop >= q.ybottom ||
        q.xright > xr->xres || q.ybottom > xr->yres)
        return setError(xr, IREunknown, "illegal read rectangle");
    const int64_t p = PpixelSize(&rb->cs);
    if (allocate) {
        // Deliver the first row of the rectangle in a buffer of our own.
        q.ybottom = q.ytop + t;
        const int64_t size = PcheckedSize(1, q.xright / t - q.xleft / t, p);
        if (size <= 0) return setError(xr, IREunknown, "internal buffer size error");
        rb->buf = static_cast<uint8_t*>(std::malloc((size_t)size));
        if (!rb->buf) return setError(xr, IREmemory, "cannot allocate new read buffer");
    }
    const int64_t Wb = q.xright / t - q.xleft / t, rowOut = Wb * p;
    // Whole native rows: decoded straight into the caller's buffer.
    if (t == 1 && rb->cs.dtype == IDTfloat && q.xleft == 0 && q.xright == xr->xres) {
        decodeRows(xr, q.ytop, q.ybottom, reinterpret_cast<float*>(rb->buf));
        return xr->errCode;
    }
    const int64_t lines = t == 1 ? xr->bandLines : 1;
    float* rows = bandRows(xr, lines);
    if (!rows) {
        noBandMemory(xr);
        return xr->errCode;
    }
    uint8_t* out = rb->buf;
    for (int64_t y = q.ytop; y < q.ybottom;) {
        // Bands start at multiples of the library's chunks, so that none is decoded twice.
        const int64_t end = t == 1 ? std::min<int64_t>(q.ybottom, (y / lines + 1) * lines) : y + 1;
        if (!decodeRows(xr, y, end, rows)) break;
        bool ok = true;
        for (int64_t i = 0; i < end - y && ok; i++, out += rowOut)
            ok = convertRow(xr, rb, rows + i * xr->rowFloats(), out);
        if (!ok) break;
        y = t == 1 ? end : y + t;
    }
    return xr->errCode;
}

void XRclose(ImgReader* r) {
    delete exr(r);
}

// ---------------------------------------------------------------- writer

// An output stream over a file of ours, so that every write error is seen (the library writes
// the chunk offsets while it closes, where it cannot throw).
class FileOStream : public Imf::OStream {
  public:
    FileOStream(const char* path, FILE* fp) : Imf::OStream(path), fp_(fp) {}
    void write(const char c[], int n) override {
        if (n > 0 && std::fwrite(c, 1, (size_t)n, fp_) != (size_t)n) fail();
    }
    uint64_t tellp() override {
        const off_t at = ftello(fp_);
        if (at < 0) fail();
        return (uint64_t)at;
    }
    void seekp(uint64_t pos) override {
        if (fseeko(fp_, (off_t)pos, SEEK_SET) != 0) fail();
    }
    bool failed() const { return failed_; }

  private:
    void fail() {
        failed_ = true;
        throw IEX_NAMESPACE::ErrnoExc(std::string("Cannot write ") + fileName() + ": " +
                                      std::strerror(errno ? errno : EIO));
    }
    FILE* fp_;
    bool failed_ = false;
};

}  // namespace

ExrOutputChoice XWchoose(int quality) {
    if (quality >= 100) return {"ZIP", false, 0};
    if (quality < 0 || quality >= 80) return {"ZIP", true, 0};
    if (quality >= 50) return {"PIZ", true, 0};
    // Lossy: the library's default DWA level at 49, coarser by 5 for each step below.
    return {"DWAA", true, 45.f + 5.f * (float)(49 - quality)};
}

namespace {

const char* XWdescribe(const ImgColorSpace* cs, int quality) {
    if (!cs || cs->dtype != IDTfloat || cs->logorig > 0) return nullptr;
    // The file holds linear values; a gamma-encoded float image would be mislabelled.
    if (std::fabs(cs->gamma - 1.f) >= 0.0001f) return nullptr;
    const char* what = cs->format == IPFrgb    ? "RGB"
                       : cs->format == IPFrgba ? "RGBA"
                       : cs->format == IPFgray ? "Y"
                       : cs->format == IPFxyz  ? "XYZ"
                                               : nullptr;
    if (!what) return nullptr;
    static char text[64];
    const ExrOutputChoice c = XWchoose(quality);
    std::snprintf(text, sizeof text, "OpenEXR %s %s %s", c.compression, c.half ? "half" : "float",
                  what);
    return text;
}

Imf::Compression compressionOf(const char* name) {
    return std::strcmp(name, "PIZ") == 0    ? Imf::PIZ_COMPRESSION
           : std::strcmp(name, "DWAA") == 0 ? Imf::DWAA_COMPRESSION
                                            : Imf::ZIP_COMPRESSION;
}

// Seconds from the first date to the second, both in the capture-date form.
bool dateDifference(const char* from, const char* to, double* seconds) {
    auto parse = [](const char* s, time_t* t) {
        std::tm tm{};
        if (!isDate(s) || std::sscanf(s, "%d:%d:%d %d:%d:%d", &tm.tm_year, &tm.tm_mon,
                                      &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
            return false;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        *t = timegm(&tm);
        return true;
    };
    time_t a, b;
    if (!parse(from, &a) || !parse(to, &b)) return false;
    *seconds = std::difftime(b, a);
    return std::fabs(*seconds) <= 86400;
}

// The metadata as standard attributes.
void writeAttributes(Imf::Header& h, const ImgWriteBuf* wb) {
    const ImgInfo& info = wb->info;
    const float(&p)[4][2] = wb->csp->prims;
    if (wb->csp->format == IPFgray) {
        // Gray keeps its white in the first pair; the primaries of the chromaticities are
        // Rec. 709's.
        Imf::addChromaticities(h, Imf::Chromaticities(Imath::V2f(rec709[0][0], rec709[0][1]),
                                                      Imath::V2f(rec709[1][0], rec709[1][1]),
                                                      Imath::V2f(rec709[2][0], rec709[2][1]),
                                                      Imath::V2f(p[0][0], p[0][1])));
    } else {
        Imf::addChromaticities(
            h, Imf::Chromaticities(Imath::V2f(p[0][0], p[0][1]), Imath::V2f(p[1][0], p[1][1]),
                                   Imath::V2f(p[2][0], p[2][1]), Imath::V2f(p[3][0], p[3][1])));
    }
    const auto finite = [](float v) { return std::isfinite(v); };
    if ((info.flags & IIFstonits) && finite(info.stonits) && info.stonits > 0)
        Imf::addWhiteLuminance(h, info.stonits);
    if ((info.flags & IIFowner) && info.owner[0])
        Imf::addOwner(h, std::string(info.owner, strnlen(info.owner, sizeof info.owner)));
    if ((info.flags & IIFcomments) && info.comments[0]) {
        std::string c(info.comments, strnlen(info.comments, sizeof info.comments));
        if (!c.empty() && c.back() == '\n') c.pop_back();
        Imf::addComments(h, c);
    }
    if (info.flags & IIFcapdate) {
        const std::string date(info.capdate, strnlen(info.capdate, sizeof info.capdate));
        if (isDate(date.c_str())) {
            Imf::addCapDate(h, date);
            double offset;
            if ((info.flags & IIFgmtdate) && dateDifference(info.capdate, info.gmtdate, &offset))
                Imf::addUtcOffset(h, (float)offset);
        }
    }
    if ((info.flags & IIFlatlong) && finite(info.latitude) && finite(info.longitude)) {
        Imf::addLatitude(h, info.latitude);
        Imf::addLongitude(h, info.longitude);
    }
    if ((info.flags & IIFaltitude) && finite(info.altitude)) Imf::addAltitude(h, info.altitude);
    if ((info.flags & IIFexptime) && finite(info.exptime)) Imf::addExpTime(h, info.exptime);
    if ((info.flags & IIFaperture) && finite(info.aperture)) Imf::addAperture(h, info.aperture);
    if ((info.flags & IIFasa) && finite(info.asa)) Imf::addIsoSpeed(h, info.asa);
    if ((info.flags & IIFfocusdist) && finite(info.focusdist)) Imf::addFocus(h, info.focusdist);
    if ((info.flags & IIFhdensity) && finite(info.hdensity) && info.hdensity > 0)
        Imf::addXDensity(h, info.hdensity);
}

// The windows: the picture is the data window; a crop becomes the display window at the origin,
// with the data window placed where the crop puts it.
void windows(const ImgWriteBuf* wb, Imath::Box2i* data, Imath::Box2i* display) {
    *data = Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(wb->xres - 1, wb->yres - 1));
    *display = *data;
    const ImgRect& c = wb->info.crop;
    if (!(wb->info.flags & IIFcrop) || !PrectValid(c)) return;
    const int64_t bound = INT32_MAX / 2;
    const int64_t v[4] = {c.xleft, c.xright, c.ytop, c.ybottom};
    for (int64_t x : v)
        if (x < -bound || x > bound) return;
    *display = Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(c.xright - c.xleft - 1,
                                                         c.ybottom - c.ytop - 1));
    *data = Imath::Box2i(Imath::V2i(-c.xleft, -c.ytop),
                         Imath::V2i(-c.xleft + wb->xres - 1, -c.ytop + wb->yres - 1));
}

long XWwrite(const char* path, const ImgWriteBuf* wb) {
    if (!path || !*path || !wb || wb->xres <= 0 || wb->yres <= 0 || !wb->img || !wb->csp ||
        !XWdescribe(wb->csp, (wb->info.flags & IIFquality) ? wb->info.quality : -1))
        return 0;
    const char* shown = wb->outName ? wb->outName : path;
    const ImgPixelFormat format = wb->csp->format;
    const int nc = PnComponents(wb->csp);
    const ExrOutputChoice choice = XWchoose((wb->info.flags & IIFquality) ? wb->info.quality : -1);
    const Imf::PixelType type = choice.half ? Imf::HALF : Imf::FLOAT;
    static const char* const rgbNames[4] = {"R", "G", "B", "A"};
    static const char* const grayNames[1] = {"Y"};
    const char* const* names = format == IPFgray ? grayNames : rgbNames;
    const int64_t rowValues = (int64_t)wb->xres * nc;
    // Rows converted and handed to the library at once: a chunk of the compression.
    const int64_t lines = std::max<int64_t>(
        1, std::min<int64_t>(choice.compression[0] == 'Z' ? 16 : 32,
                             BAND_BYTES / (rowValues * (choice.half ? 2 : 4))));
    OutFile out(std::fopen(path, "wb"));
    if (!out) return 0;
    int64_t clamped = 0;
    try {
        libraryLimits(false);
        Imath::Box2i data, display;
        windows(wb, &data, &display);
        Imf::Header h(display, data, wb->pixAspect > 0 ? wb->pixAspect : 1.f, Imath::V2f(0, 0),
                      1.f, Imf::INCREASING_Y, compressionOf(choice.compression));
        if (h.compression() == Imf::DWAA_COMPRESSION) h.dwaCompressionLevel() = choice.dwaLevel;
        for (int c = 0; c < nc; c++) h.channels().insert(names[c], Imf::Channel(type));
        writeAttributes(h, wb);
        FileOStream os(path, out.get());
        std::vector<half> halves;
        std::vector<float> floats;
        if (choice.half)
            halves.resize((size_t)(lines * rowValues));
        else
            floats.resize((size_t)(lines * rowValues));
        {
            Imf::OutputFile file(os, h, 0);
            for (int64_t y = 0; y < wb->yres; y += lines) {
                const int64_t n = std::min<int64_t>(lines, wb->yres - y);
                for (int64_t i = 0; i < n; i++) {
                    const float* src = reinterpret_cast<const float*>(
                        wb->img + (ptrdiff_t)(y + i) * wb->rowsize);
                    if (!choice.half) {
                        // Float samples go out as they are, NaN included.
                        std::memcpy(&floats[(size_t)(i * rowValues)], src,
                                    (size_t)rowValues * sizeof(float));
                        continue;
                    }
                    half* dst = &halves[(size_t)(i * rowValues)];
                    for (int64_t x = 0; x < wb->xres; x++, src += nc, dst += nc) {
                        bool over = false;
                        for (int c = 0; c < nc; c++) {
                            float v = src[c];
                            if (std::isnan(v)) {
                                v = 0; // half output has no use for NaN
                            } else if (v > HALF_LARGEST) {
                                v = HALF_LARGEST;
                                over = true;
                            } else if (v < -HALF_LARGEST) {
                                v = -HALF_LARGEST;
                                over = true;
                            }
                            dst[c] = half(v);
                        }
                        clamped += over;
                    }
                }
                Imf::FrameBuffer fb;
                const size_t size = choice.half ? sizeof(half) : sizeof(float);
                const char* base = choice.half ? reinterpret_cast<const char*>(halves.data())
                                               : reinterpret_cast<const char*>(floats.data());
                const Imath::V2i origin(data.min.x, data.min.y + (int)y);
                for (int c = 0; c < nc; c++)
                    fb.insert(names[c],
                              Imf::Slice::Make(type, base + (size_t)c * size, origin, wb->xres, n,
                                               size * (size_t)nc, size * (size_t)rowValues));
                file.setFrameBuffer(fb);
                file.writePixels((int)n);
            }
        }
        if (os.failed()) return 0;
    } catch (const std::exception& e) {
        PERROR(ERresource, PformatMsg("%s", libraryMessage(e, path, shown).c_str()));
        return 0;
    }
    if (std::fflush(out.get()) != 0) return 0;
    const int64_t size = (int64_t)ftello(out.get());
    if (!out.Close() || size <= 0) return 0;
    if (clamped)
        PERROR(ERwarning, PformatMsg("%lld pixels above %g clamped to it for half-float output "
                                     "of '%s'",
                                     (long long)clamped, (double)HALF_LARGEST, shown));
    return (long)size;
}

} // namespace

const ImgReaderKind exrKind = {"OpenEXR.exr",  XRopen,       XRseekFrame, XRgetInfo,
                               nullptr,        XRsetToneMap, XRreadRec,   XRclose};

const ImgWriter exrWriter = {"exr", XWdescribe, XWwrite};
