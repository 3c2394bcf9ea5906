// Image records: descriptor tables, predefined descriptors and the operations on image records.
#include "pimage.h"

#include "picolor.h"
#include "piresamp.h"
#include "scoped.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

const int ImgDataSize[IDTnumTypes] = {1, 2, 4, 4};
const char* const ImgDataTypeName[IDTnumTypes] = {"8-bit/sample", "16-bit/sample", "32-bit/sample",
                                                  "IEEE-float/sample"};
const int ImgPixelFormatNComp[IPFnumFormats] = {3, 3, 4, 3, 1, 4, 1, 1, 2, 3, 1};
const char* const ImgPixelFormatName[IPFnumFormats] = {
    "RGB", "CMY", "CMYK", "XYZ", "Gray", "RGBA", "Alpha", "Depth", "UV", "Vector", "Normal"};

namespace {

constexpr float third = 1.f / 3.f;

// CCIR-709 primaries with the D65 white.
#define PRIMS_709                                                                                  \
    {                                                                                              \
        {0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, { 0.3127f, 0.3290f }                       \
    }
#define PRIMS_ADOBE                                                                                \
    {                                                                                              \
        {0.64f, 0.33f}, {0.21f, 0.71f}, {0.15f, 0.06f}, { 0.3127f, 0.3290f }                       \
    }
#define PRIMS_XYZ                                                                                  \
    {                                                                                              \
        {1.f, 0.f}, {0.f, 1.f}, {0.f, 0.f}, { third, third }                                       \
    }
// Gray has no primaries, so its white stands in the first slot, where sameWhite looks for it.
#define PRIMS_GRAY                                                                                 \
    {                                                                                              \
        {third, third}, {0.f, 0.f}, {0.f, 0.f}, { 0.f, 0.f }                                       \
    }
#define PRIMS_NONE                                                                                 \
    {                                                                                              \
        {0.f, 0.f}, {0.f, 0.f}, {0.f, 0.f}, { 0.f, 0.f }                                           \
    }

// LogL16: 256 steps per factor of two, so 256 log10(2) decades per unit (float32 77.063683),
// with a stored 0 standing for 2^(-64 + 1/512) (float32 5.4283547e-20).
constexpr float logL16Gamma = 0x1.344136p+6f;
constexpr float logL16Orig = 0x1.0058c8p-64f;

} // namespace

const ImgColorSpace ICSsRGB = {IDTubyte, IPFrgb, 1, 2.2f, 0.f, PRIMS_709};
const ImgColorSpace ICSadobeRGB = {IDTubyte, IPFrgb, 1, 563.f / 256.f, 0.f, PRIMS_ADOBE};
const ImgColorSpace ICSlinear709 = {IDTfloat, IPFrgb, 1, 1.f, 0.f, PRIMS_709};
const ImgColorSpace ICSlog709 = {IDTfloat, IPFrgb, 1, 0.1f, 1.f, PRIMS_709};
const ImgColorSpace ICSlinearAdobe = {IDTfloat, IPFrgb, 1, 1.f, 0.f, PRIMS_ADOBE};
const ImgColorSpace ICSlinearSharp = {IDTfloat, IPFrgb, 1, 1.f, 0.f,
                                      {{0.6898f, 0.3206f},
                                       {0.0736f, 0.9003f},
                                       {0.1166f, 0.0374f},
                                       {third, third}}};
const ImgColorSpace ICSlinearP3 = {IDTfloat, IPFrgb, 1, 1.f, 0.f,
                                   {{0.680f, 0.320f},
                                    {0.265f, 0.690f},
                                    {0.150f, 0.060f},
                                    {0.314f, 0.351f}}};
const ImgColorSpace ICSxyz = {IDTfloat, IPFxyz, 1, 1.f, 0.f, PRIMS_XYZ};
const ImgColorSpace ICSlogXYZ = {IDTfloat, IPFxyz, 1, 0.1f, 1.f, PRIMS_XYZ};
const ImgColorSpace ICSgray8 = {IDTubyte, IPFgray, 1, 2.2f, 0.f, PRIMS_GRAY};
const ImgColorSpace ICSgray16 = {IDTushort, IPFgray, 1, 1.f, 0.f, PRIMS_GRAY};
const ImgColorSpace ICSlogL16 = {IDTushort, IPFgray, 1, logL16Gamma, logL16Orig, PRIMS_GRAY};
const ImgColorSpace ICSgrayFloat = {IDTfloat, IPFgray, 1, 1.f, 0.f, PRIMS_GRAY};
const ImgColorSpace ICSalphaFloat = {IDTfloat, IPFalpha, 1, 1.f, 0.f, PRIMS_GRAY};
const ImgColorSpace ICSlogGray = {IDTfloat, IPFgray, 1, 0.1f, 1.f, PRIMS_GRAY};
const ImgColorSpace ICSdepth = {IDTfloat, IPFdepth, 1, 1.f, 0.f, PRIMS_NONE};
const ImgColorSpace ICSvector = {IDTfloat, IPFvector, 1, 1.f, 0.f, PRIMS_NONE};
const ImgColorSpace ICSnormal = {IDTint, IPFnormal, 1, 1.f, 0.f, PRIMS_NONE};

const ImgInfo defImgInfo = [] {
    ImgInfo info;
    std::memset(&info, 0, sizeof info);
    info.hdensity = 72.f;
    info.hvangle = 45.f;
    info.stonits = 1.f;
    info.exptime = 1.f;
    info.aperture = 1.f;
    info.asa = 100.f;
    info.focusdist = 1.f;
    info.quality = 100;
    info.orientation = 1;
    return info;
}();

// ---------------------------------------------------------------- descriptors

namespace {

// Coordinates less than 0.0001 apart count as equal, so values that differ only by rounding still
// match.
bool sameCoord(const float a[2], const float b[2]) {
    return std::fabs(a[0] - b[0]) < 1e-4f && std::fabs(a[1] - b[1]) < 1e-4f;
}

// Only a's format is looked at, so the caller must have found both formats equal. For CMYK the
// fourth slot is compared here as well, and sameWhite leaves it alone.
bool samePrims(const ImgColorSpace* a, const ImgColorSpace* b) {
    switch (a->format) {
    case IPFcmyk:
        if (!sameCoord(a->prims[3], b->prims[3])) return false;
        [[fallthrough]];
    case IPFrgb:
    case IPFcmy:
    case IPFrgba:
        return sameCoord(a->prims[0], b->prims[0]) && sameCoord(a->prims[1], b->prims[1]) &&
               sameCoord(a->prims[2], b->prims[2]);
    default:
        return true;
    }
}

// The white sits in slot 0 for gray and in slot 3 for RGB, CMY, XYZ and RGBA. CMYK and the formats
// after RGBA are taken as matching.
bool sameWhite(const ImgColorSpace* a, const ImgColorSpace* b) {
    if (a->format == IPFgray) return sameCoord(a->prims[0], b->prims[0]);
    if (a->format == IPFcmyk || a->format > IPFrgba) return true;
    return sameCoord(a->prims[3], b->prims[3]);
}

} // namespace

// The mask picks the properties that must agree; a property whose bit is missing is ignored. A
// null descriptor matches nothing, not even another null.
int PmatchColorSpace(const ImgColorSpace* a, const ImgColorSpace* b, int mask) {
    if (!a || !b) return 0;
    if (a == b) return 1;
    if ((mask & PCMdtype) && a->dtype != b->dtype) return 0;
    // Asking for primaries or white also compares the formats, because samePrims and sameWhite
    // choose their slots by a's format alone.
    if ((mask & (PCMformat | PCMprims | PCMwhite)) && a->format != b->format) return 0;
    if ((mask & PCMgamma) &&
        (std::fabs(a->gamma - b->gamma) >= 1e-4f || a->logorig != b->logorig))
        return 0;
    if ((mask & PCMprims) && !samePrims(a, b)) return 0;
    if ((mask & PCMwhite) && !sameWhite(a, b)) return 0;
    return 1;
}

// ---------------------------------------------------------------- sizes and rectangles

int64_t PcheckedSize(int64_t rows, int64_t columns, int64_t bytes) {
    if (rows < 0 || columns < 0 || bytes < 0) return -1;
    int64_t n;
    if (__builtin_mul_overflow(rows, columns, &n) || __builtin_mul_overflow(n, bytes, &n))
        return -1;
    return n;
}

// A row must fit the int32 rowsize of an image. With 12-byte pixels a width of 178,956,970 gives
// 2,147,483,640 bytes and passes; one pixel more gives -1. An unusable pixel size gives -1 as
// well.
int64_t ProwSize(int64_t width, const ImgColorSpace* cs) {
    const int psiz = PpixelSize(cs);
    const int64_t n = psiz > 0 ? PcheckedSize(1, width, psiz) : -1;
    return n > INT32_MAX ? -1 : n;
}

bool PcheckImageSize(int width, int height, const ImgColorSpace* cs) {
    const int psiz = PpixelSize(cs);
    if (width <= 0 || height <= 0 || psiz <= 0) return false;
    // ln(2^32): nothing beyond the 32-bit address space, and rows must fit the int32 rowsize.
    const double nbytes = (double)width * height * psiz;
    // The product is taken in double, so it cannot wrap before it is tested. A 30000x30000 image
    // of 3-byte pixels has 2.7e9 bytes and passes; 40000x40000 has 4.8e9 and is refused.
    if (std::log(nbytes) >= 22.18070972 || ProwSize(width, cs) < 0) {
        PERROR(ERparameter, PformatMsg("%dx%d image too big for address space", width, height));
        return false;
    }
    return true;
}

// Both corners belong to the rectangle and may come in either order, while right and bottom are
// one past the end: (5,2) and (3,7) give x from 3 to 6 and y from 2 to 8.
ImgRect PcornerRect(int x0, int y0, int x1, int y1) {
    ImgRect r;
    r.xleft = x0 < x1 ? x0 : x1;
    r.xright = (x0 < x1 ? x1 : x0) + 1;
    r.ytop = y0 < y1 ? y0 : y1;
    r.ybottom = (y0 < y1 ? y1 : y0) + 1;
    return r;
}

// ---------------------------------------------------------------- colors

ImgColor PcolorRGB(int r, int g, int b) {
    ImgColor c;
    auto clamp = [](int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
    c.v.b[0] = clamp(r);
    c.v.b[1] = clamp(g);
    c.v.b[2] = clamp(b);
    if (c.v.b[0] | c.v.b[1] | c.v.b[2]) c.csp = &ICSsRGB;
    return c;
}

ImgColor PcolorXYZ(float X, float Y, float Z) {
    ImgColor c;
    if (Y == 0.f) return c;
    c.csp = &ICSxyz;
    c.v.f[0] = X;
    c.v.f[1] = Y;
    c.v.f[2] = Z;
    return c;
}

// ---------------------------------------------------------------- allocation

namespace {

// Shrink one side so that the size fits the height-to-width ratio aspect.
void fitAspect(ImgStruct* img, double aspect) {
    // The side that is too long for the ratio is cut and the other is kept. A 100x100 box at
    // aspect 0.5 becomes 100x50, but 100x51 stays, because a side one pixel too long counts as
    // fitting.
    if (img->yres >= img->xres * aspect) {
        int h = (int)(img->xres * aspect + 0.5);
        if (h < 1) h = 1;
        if (img->yres > h + 1) img->yres = h;
    } else {
        int w = (int)(img->yres / aspect + 0.5);
        if (w < 1) w = 1;
        if (img->xres > w + 1) img->xres = w;
    }
}

} // namespace

// An image without pixels gets a new block. One that has them keeps its buffer: its size may still
// shrink to the aspect, and the call succeeds if the existing rows are long enough for the width.
int PnewImage(ImgStruct* img, double aspect) {
    if (!img || img->xres <= 0 || img->yres <= 0 || !img->csp) return 0;
    const int psiz = PpixelSize(img->csp);
    if (psiz <= 0) return 0;
    // An aspect of 0.01 or less leaves the size alone, which is why callers pass 0.
    if (aspect > 0.01) fitAspect(img, aspect);
    if (img->img) return std::abs((int64_t)img->rowsize) >= (int64_t)psiz * img->xres;
    if (!PcheckImageSize(img->xres, img->yres, img->csp)) return 0;
    const int64_t dataSize = PcheckedSize(img->yres, img->xres, psiz);
    // A descriptor that is not permanent may vanish before the image does, so a copy goes in front
    // of the pixels in the same block and lives exactly as long. PfreeImage looks for it there.
    const size_t front = img->csp->permanent ? 0 : sizeof(ImgColorSpace);
    MemObject* block = PNEW_MEMOBJECT((size_t)dataSize + front);
    if (!block) return 0;
    uint8_t* data = PmemData(block);
    if (front) {
        ImgColorSpace* copy = reinterpret_cast<ImgColorSpace*>(data);
        *copy = PcopyColorSpace(*img->csp);
        img->csp = copy;
    }
    img->rowsize = (int32_t)ProwSize(img->xres, img->csp);
    img->mbase = block;
    img->img = data + front;
    return 1;
}

void PfreeImage(ImgStruct* img) {
    if (!img) return;
    img->img = nullptr;
    if (!img->mbase) return;
    const uint8_t* csp = reinterpret_cast<const uint8_t*>(img->csp);
    const uint8_t* data = PmemData(img->mbase);
    // The address is compared before the block is released: a descriptor inside it may go with the
    // pixels, so the image must not keep pointing there. Any other descriptor stays, and the image
    // can be allocated again with it.
    if (csp >= data && csp < data + sizeof(ImgColorSpace)) img->csp = nullptr;
    PfreeMemObject(img->mbase);
    img->mbase = nullptr;
}

// dst takes a reference to src's block, if there is one, so the pixels live until both are freed.
// A dst other than src is overwritten without being released, so it must not hold pixels
// beforehand. With dst equal to src the view is narrowed in place and the count stays the same.
int PlinkSubimage(ImgStruct* dst, const ImgStruct* src, const ImgRect* rect) {
    if (!dst || !src || !src->img || !src->csp) return 0;
    if (!rect) {
        if (dst != src) {
            *dst = *src;
            PlinkMemObject(dst->mbase);
        }
        return 1;
    }
    if (!PrectValid(*rect) || rect->xleft < 0 || rect->ytop < 0 || rect->xright > src->xres ||
        rect->ybottom > src->yres)
        return 0;
    // The corner is found before dst changes, because dst may be src.
    uint8_t* corner = PpixelAddr(src, rect->xleft, rect->ytop);
    if (dst != src) {
        dst->csp = src->csp;
        dst->rowsize = src->rowsize;
        dst->mbase = PlinkMemObject(src->mbase);
    }
    dst->img = corner;
    dst->xres = rect->xright - rect->xleft;
    dst->yres = rect->ybottom - rect->ytop;
    return 1;
}

// ---------------------------------------------------------------- filling and pixels

int PfillImage(ImgStruct* img, const void* pixel) {
    if (!img || !img->img || !img->csp) return 0;
    const int psiz = PpixelSize(img->csp);
    if (psiz <= 0) return 0;
    static const uint8_t zeros[16] = {};
    const uint8_t* pv = pixel ? static_cast<const uint8_t*>(pixel) : zeros;
    bool uniform = true;
    for (int i = 1; i < psiz; i++) uniform = uniform && pv[i] == pv[0];
    const size_t rowBytes = (size_t)psiz * img->xres;
    // One memset covers the image only if all bytes of the pixel are equal and the rows follow
    // each other without a gap. White 8-bit RGB qualifies; in a part of a wider image the rowsize
    // exceeds rowBytes, and a memset would overwrite neighbouring pixels.
    if (uniform && img->rowsize == (int64_t)rowBytes) {
        std::memset(img->img, pv[0], rowBytes * img->yres);
        return 1;
    }
    uint8_t* row0 = img->img;
    for (int x = img->xres; x-- > 0;) std::memcpy(row0 + (size_t)x * psiz, pv, psiz);
    for (int y = 1; y < img->yres; y++)
        std::memcpy(img->img + (ptrdiff_t)y * img->rowsize, row0, rowBytes);
    return 1;
}

int PfillRect(ImgStruct* img, const ImgRect* rect, const void* pixel) {
    if (!img || !rect) return 0;
    // The temporary view takes its own reference to the block, and PfreeImage gives it back
    // whether or not the fill worked.
    ImgStruct sub{};
    if (!PlinkSubimage(&sub, img, rect)) return 0;
    const int ok = PfillImage(&sub, pixel);
    PfreeImage(&sub);
    return ok;
}

int PclearImage(ImgStruct* img, const ImgColor* color) {
    if (!img) return 0;
    if (!img->img && !PnewImage(img, 0)) return 0;
    if (!color || !color->csp) {
        if (PisLogEncoded(img->csp)) PERROR(ERwarning, "Clearing log image to zeroes");
        return PfillImage(img, nullptr);
    }
    const ImgColor pv = PconvertColor(*color, img->csp);
    if (!pv.csp) {
        PERROR(ERparameter, "Cannot convert pixel to destination space");
        return 0;
    }
    return PfillImage(img, pv.v.b);
}

// A position outside the image gives a color without a descriptor and no report. A color that is
// found borrows the image's descriptor, so it must not be used after that is gone.
ImgColor PgetPixel(const ImgStruct* img, int x, int y) {
    ImgColor c;
    if (!img || !img->img || !img->csp || x < 0 || y < 0 || x >= img->xres || y >= img->yres)
        return c;
    const int psiz = PpixelSize(img->csp);
    if (psiz <= 0 || psiz > (int)sizeof c.v) return c;
    std::memcpy(c.v.b, PpixelAddr(img, x, y), psiz);
    c.csp = img->csp;
    return c;
}

int PsetPixel(ImgStruct* img, int x, int y, const ImgColor& color) {
    if (!img || !img->img || !img->csp || x < 0 || y < 0 || x >= img->xres || y >= img->yres)
        return 0;
    const int psiz = PpixelSize(img->csp);
    if (psiz <= 0 || psiz > (int)sizeof color.v) return 0;
    ImgColor pv = color;
    // A color without a descriptor writes the value of a fresh ImgColor, one that shares the
    // image's descriptor is written as it is, and the rest are converted. Descriptors are compared
    // by address, so an equal one stored elsewhere goes through PconvertColor.
    if (!color.csp) {
        pv = ImgColor();
    } else if (color.csp != img->csp) {
        pv = PconvertColor(color, img->csp);
        if (!pv.csp) {
            PERROR(ERparameter, "Cannot convert pixel to destination space");
            return 0;
        }
    }
    std::memcpy(PpixelAddr(img, x, y), pv.v.b, psiz);
    return 1;
}

// ---------------------------------------------------------------- overlap

namespace {

// First and one-past-last byte that an image's rows touch.
void byteRange(const ImgStruct* im, intptr_t& lo, intptr_t& hi) {
    // With a negative rowsize the last row lies lowest. For 10 rows at rowsize -100 starting at
    // address 1000, the last row begins at 100, so lo is 100 and hi is 1000 plus one row of
    // pixels.
    const intptr_t first = (intptr_t)im->img;
    const intptr_t last = first + (intptr_t)(im->yres - 1) * im->rowsize;
    lo = first < last ? first : last;
    hi = (first < last ? last : first) + (intptr_t)im->xres * PpixelSize(im->csp);
}

} // namespace

int PimagesOverlap(const ImgStruct* a, const ImgStruct* b) {
    if (!a || !b || !a->img || !b->img || !a->csp || !b->csp) return 0;
    if (a->img == b->img) return 1;
    if (a->mbase != b->mbase) return 0;
    const int psiz = PpixelSize(a->csp);
    if (psiz != PpixelSize(b->csp)) return 0;
    intptr_t alo, ahi, blo, bhi;
    byteRange(a, alo, ahi);
    byteRange(b, blo, bhi);
    if (ahi <= blo || bhi <= alo) return 0;
    if (a->rowsize != b->rowsize) return a->mbase != nullptr;
    const int64_t aw = (int64_t)a->xres * psiz, bw = (int64_t)b->xres * psiz;
    // Two images side by side in the same rows need room for both widths. With a rowsize of 300,
    // widths of 200 and 150 bytes cannot avoid each other, while 100 and 150 may.
    if (a->rowsize < aw + bw) return 1;
    if (a->mbase && a->mbase->freeFunc == PdefaultMemFree) {
        const uint8_t* data = PmemData(a->mbase);
        const int64_t ao = a->img - data, bo = b->img - data;
        const int64_t arow = ao / a->rowsize, acol = ao % a->rowsize;
        const int64_t brow = bo / b->rowsize, bcol = bo % b->rowsize;
        return arow < brow + b->yres && brow < arow + a->yres && acol < bcol + bw &&
               bcol < acol + aw;
    }
    return 0;
}

// ---------------------------------------------------------------- channels

namespace {

template <int N>
void copySamples(uint8_t* dp, int dstep, const uint8_t* sp, int sstep, int n) {
    for (; n-- > 0; sp += sstep, dp += dstep) std::memcpy(dp, sp, N);
}

} // namespace

int PcopyComponent(ImgStruct* dst, int dstChan, const ImgStruct* src, int srcChan) {
    if (!dst || !src || !dst->csp || !src->csp || !src->img) return 0;
    if (dst->img && (dst->xres != src->xres || dst->yres != src->yres)) {
        PERROR(ERparameter, "Mismatched dimensions in PcopyComponent()");
        return 0;
    }
    if (dstChan < 0 || dstChan >= PnComponents(dst->csp) || srcChan < 0 ||
        srcChan >= PnComponents(src->csp)) {
        PERROR(ERparameter, "Illegal channel in PcopyComponent()");
        return 0;
    }
    // Copying a channel onto itself is already done. If the images share pixels in another
    // position, the copy could read samples it had just overwritten, so it is refused. Different
    // channels of one image touch different bytes.
    if (dstChan == srcChan) {
        if (dst->img == src->img) return 1;
        if (PimagesOverlap(dst, src)) {
            PERROR(ERparameter, "Copy on same channel to self");
            return 0;
        }
    }
    if (!PmatchColorSpace(dst->csp, src->csp, PCMcurve)) {
        PERROR(ERparameter, "Mismatched data types in PcopyComponent()");
        return 0;
    }
    if (!dst->img) {
        dst->xres = src->xres;
        dst->yres = src->yres;
        if (!PnewImage(dst, 0)) return 0;
    }
    const int ssiz = PsampleSize(src->csp);
    const int spix = PpixelSize(src->csp), dpix = PpixelSize(dst->csp);
    for (int y = 0; y < src->yres; y++) {
        const uint8_t* sp = PpixelAddr(src, 0, y) + (size_t)srcChan * ssiz;
        uint8_t* dp = PpixelAddr(dst, 0, y) + (size_t)dstChan * ssiz;
        switch (ssiz) { // fixed-size copies the compiler can inline
        case 1: copySamples<1>(dp, dpix, sp, spix, src->xres); break;
        case 2: copySamples<2>(dp, dpix, sp, spix, src->xres); break;
        default: copySamples<4>(dp, dpix, sp, spix, src->xres); break;
        }
    }
    return 1;
}

// ---------------------------------------------------------------- parameter lines

namespace {

// Length of the line name matches ("name", optional white space, "="), or 0.
size_t matchParamLine(const char* line, const char* name, size_t nlen) {
    // A longer name with the same beginning does not match: for EXP the line EXPOSURE=2 has an O
    // where blanks or the equals sign must follow.
    if (std::strncmp(line, name, nlen) != 0) return 0;
    const char* cp = line + nlen;
    while (*cp == ' ' || *cp == '\t') cp++;
    // The length includes the equals sign but not what follows: "EV = 3" gives 4, and the value
    // keeps its leading blank.
    return *cp == '=' ? (size_t)(cp + 1 - line) : 0;
}

} // namespace

int PgetInfoParam(const ImgInfo* info, const char* name, char* out) {
    if (out) *out = '\0';
    if (!info || !name || !*name || !out || !(info->flags & IIFparams)) return 0;
    const size_t nlen = std::strlen(name);
    const char* end = info->params + sizeof info->params;
    for (const char* line = info->params; line < end && *line;) {
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', end - line));
        if (!eol) eol = line + strnlen(line, end - line);
        if (size_t skip = matchParamLine(line, name, nlen)) {
            const char* val = line + skip;
            int n = 0;
            // Up to IMG_PARAM_MAX characters are copied and a terminator follows, so out needs
            // IMG_PARAM_MAX + 1 bytes.
            while (val + n < eol && n < IMG_PARAM_MAX) {
                out[n] = val[n];
                n++;
            }
            out[n] = '\0';
            return n;
        }
        line = *eol ? eol + 1 : eol;
    }
    return 0;
}

// Setting a value removes each line of that name and appends a new one, so the parameter moves to
// the end of the list.
int PsetInfoParam(ImgInfo* info, const char* name, const char* value) {
    if (!info || !name || !*name) return 0;
    const size_t nlen = std::strlen(name);
    char* params = info->params;
    params[sizeof info->params - 1] = '\0';
    // Remove every matching line, moving the rest down.
    for (char* line = params; *line;) {
        char* eol = std::strchr(line, '\n');
        char* next = eol ? eol + 1 : line + std::strlen(line);
        // After a removal line stays where it is, because the next line has moved there. Advancing
        // would skip it, so of two lines with the same name in a row the second would survive.
        if (matchParamLine(line, name, nlen))
            std::memmove(line, next, std::strlen(next) + 1);
        else
            line = next;
    }
    if (!value) {
        if (!*params) info->flags &= ~IIFparams;
        return 1;
    }
    const char* vend = std::strchr(value, '\n');
    const size_t vlen = vend ? (size_t)(vend - value) : std::strlen(value);
    const size_t used = std::strlen(params);
    // The sum counts the equals sign and the newline, and the strict comparison keeps a byte for
    // the terminator: in an empty list a name of 3 and a value of 5 characters need 10 bytes plus
    // that one.
    if (vlen > IMG_PARAM_MAX || used + nlen + 1 + vlen + 1 >= sizeof info->params) return 0;
    char* cp = params + used;
    std::memcpy(cp, name, nlen);
    cp += nlen;
    *cp++ = '=';
    std::memcpy(cp, value, vlen);
    cp += vlen;
    *cp++ = '\n';
    *cp = '\0';
    info->flags |= IIFparams;
    return 1;
}

// ---------------------------------------------------------------- strings

size_t Pstrlcpy(char* dst, const char* src, size_t size) {
    if (!dst || size == 0) return 0;
    // The result is the number of characters copied, not the length of src as with the BSD
    // strlcpy, so comparing it with size does not detect cutting.
    size_t n = 0;
    if (src)
        while (n < size - 1 && src[n]) {
            dst[n] = src[n];
            n++;
        }
    dst[n] = '\0';
    return n;
}

size_t Pstrlcat(char* dst, const char* src, size_t size) {
    if (!dst) return 0;
    const size_t len = strnlen(dst, size);
    // No terminator within size means there is no end to append to, so dst stays unchanged.
    if (len == size) return size;
    return len + Pstrlcpy(dst + len, src, size - len);
}

// ---------------------------------------------------------------- readers

const char* const IREtext[IREnumCodes] = {"No error",      "Unsupported feature", "Truncated file",
                                          "Format error",  "Read error",          "Out of memory",
                                          "Unknown error"};
// The order follows IREtext. The kind decides what Perror does: a read error goes out as a system
// error with the errno text, and out of memory ends the program by default.
const int IREkind[IREnumCodes] = {ERnone, ERparameter, ERdata,     ERdata,
                                  ERsystem, ERmemory,  ERparameter};

namespace {

const ImgReaderKind* readerKinds[MAX_READER_KINDS + 1]; // null-terminated

} // namespace

int PsetReaderError(ImgReader* r, int code, const char* msg) {
    if (!r) return code;
    r->errCode = code;
    Pstrlcpy(r->errMsg, msg ? msg : "", sizeof r->errMsg);
    return code;
}

int PcheckReaderFrame(ImgReader* r) {
    if (!r) return IREunknown;
    // Negating the comparison also catches a NaN, for which pixAspect > 0 is false. renderReader
    // later divides by these values.
    if (r->xres <= 0 || r->yres <= 0 || !(r->pixAspect > 0) || !std::isfinite(r->pixAspect))
        return PsetReaderError(r, IREformat, "illegal frame size");
    if (r->xres > MAX_PICTURE_SIDE || r->yres > MAX_PICTURE_SIDE)
        return PsetReaderError(
            r, IREunsupported,
            PformatMsg("picture of %dx%d pixels: sides over %d pixels are not supported", r->xres,
                       r->yres, MAX_PICTURE_SIDE));
    return r->errCode = IREnone;
}

// Registering a kind again returns its old position. The order matters, since PopenImageR tries
// the matching kind registered last before the others.
int PregisterReader(const ImgReaderKind* kind) {
    if (!kind) return -1;
    int i = 0;
    for (; readerKinds[i]; i++)
        if (readerKinds[i] == kind) return i;
    // The array has one slot more than this limit, so its last entry stays null and the loops over
    // it end.
    if (i >= MAX_READER_KINDS) return -1;
    readerKinds[i] = kind;
    return i;
}

const ImgReaderKind* PreaderKind(int i) {
    return (i >= 0 && i < MAX_READER_KINDS) ? readerKinds[i] : nullptr;
}

const char* Psuffix(const char* path) {
    if (!path) return "NO FILE";
    const char* dot = std::strrchr(path, '.');
    if (!dot || !dot[1] || dot == path || dot[-1] == '/') return nullptr;
    if (std::strchr(dot, '/')) return nullptr; // the last dot lies in a directory name
    return dot + 1;
}

// kind->names is a list divided by dots, such as "tif.tiff", and case is ignored. The lengths must
// agree because comparing three letters alone would let tif match the suffix tiff.
int PkindMatches(const ImgReaderKind* kind, const char* suffix) {
    if (!kind || !kind->names || !suffix || !*suffix) return 0;
    const size_t slen = std::strlen(suffix);
    for (const char* tok = kind->names; *tok;) {
        const char* end = std::strchr(tok, '.');
        const size_t len = end ? (size_t)(end - tok) : std::strlen(tok);
        if (len == slen && strncasecmp(tok, suffix, len) == 0) return 1;
        if (!end) break;
        tok = end + 1;
    }
    return 0;
}

void PreportReaderError(const ImgReader* r) {
    if (!r || r->errCode == IREnone) return;
    const int code = (r->errCode > 0 && r->errCode < IREnumCodes) ? r->errCode : IREunknown;
    Perror(IREkind[code], PformatMsg("%s: %s: %s", r->file, IREtext[code], r->errMsg), nullptr, 0);
}

// Returns a reader whose frame has been checked, or null. Without a given kind, those that match
// the suffix are tried in turn, and a null from IRopen passes the file on to the next.
ImgReader* PopenImageR(const char* path, int quiet, const ImgReaderKind* kind) {
    if (!path) return nullptr;
    bool reported = false;
    if (access(path, R_OK) == 0) {
        // Readers need a file: a folder or a device would read as a damaged picture.
        struct stat st;
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            if (quiet) return nullptr;
            // Perror adds the text of errno to a resource report; 0 keeps a stale error from being
            // added to the other message.
            errno = S_ISDIR(st.st_mode) ? EISDIR : 0; // the report adds "Is a directory"
            if (errno)
                PERROR(ERresource, PformatMsg("Cannot open '%s'", path));
            else
                PERROR(ERresource, PformatMsg("Cannot open '%s': not a regular file", path));
            return nullptr;
        }
        const ImgReaderKind* candidates[MAX_READER_KINDS];
        int n = 0;
        if (kind) {
            candidates[n++] = kind;
        } else {
            const char* suffix = Psuffix(path);
            for (int i = 0; readerKinds[i]; i++)
                if (PkindMatches(readerKinds[i], suffix)) candidates[n++] = readerKinds[i];
            if (!n) {
                if (!quiet) PERROR(ERparameter, PformatMsg("Unsupported image format '%s'", path));
                reported = true;
            }
        }
        while (n-- > 0) {
            ImgReader* r = candidates[n]->IRopen(path);
            if (!r) continue;
            if (r->errCode == IREnone && PcheckReaderFrame(r) == IREnone) return r;
            // The report comes before IRclose because its text is read from the reader. The flag
            // below is set even when quiet, since a reader has then already given the reason for
            // the failure.
            if (!quiet) PreportReaderError(r);
            reported = true;
            candidates[n]->IRclose(r);
        }
        if (reported) return nullptr;
    }
    if (!quiet) PERROR(ERresource, PformatMsg("Cannot open '%s'", path));
    return nullptr;
}

void PalignReadRect(ImgReadBuf* rb) {
    if (!rb) return;
    if (rb->subsample <= 0) rb->subsample = 1;
    const int s = rb->subsample;
    if (s == 1) return;
    // Rounds towards minus infinity, which plain division does not do below zero. With s = 4, 7
    // becomes 4 and -3 becomes -((3 + 3) / 4 * 4) = -4.
    auto down = [s](int32_t v) { return v >= 0 ? v / s * s : -((-v + s - 1) / s * s); };
    ImgRect& r = rb->rect;
    r.xleft = down(r.xleft);
    r.xright = down(r.xright);
    r.ytop = down(r.ytop);
    r.ybottom = down(r.ybottom);
    if (r.xright <= r.xleft) r.xright = r.xleft + s;
    if (r.ybottom <= r.ytop) r.ybottom = r.ytop + s;
}

// ---------------------------------------------------------------- rendering

namespace {

int64_t renderBudget = (int64_t)256 << 20; // bytes of band buffers in one rendering

// Describe memory we read into as an image record (no block of its own).
ImgStruct wrapBuffer(uint8_t* buf, int w, int h, const ImgColorSpace* cs) {
    // mbase stays null, so PfreeImage would not release the buffer; buf and cs must outlive the
    // record.
    ImgStruct im{};
    im.xres = w;
    im.yres = h;
    im.csp = cs;
    im.rowsize = (int32_t)ProwSize(w, cs);
    im.img = buf;
    return im;
}

// Label the pixels read into dst with the encoding got and convert them in place to dst's own.
int convertInPlace(ImgStruct* dst, const ImgColorSpace* got) {
    if (PmatchColorSpace(got, dst->csp, PCMall)) return 1;
    const ImgColorSpace* want = dst->csp;
    // The label is a local copy, so dst must not leave still pointing at it. A conversion that
    // keeps it is handled as a failure, and PrenderImageR then replaces the pointer.
    ImgColorSpace label = *got;
    dst->csp = &label;
    if (PconvertImageCS(dst, want, 1.f) && dst->csp != &label) return 1;
    PfreeImage(dst);
    return 0;
}

// The failure step: report, release the destination's pixels.
int renderFailed(ImgStruct* dst, const ImgReader* r, int quiet) {
    if (!quiet) PreportReaderError(r);
    PfreeImage(dst);
    return 0;
}

int noBufferMemory(ImgStruct* dst) {
    PERROR(ERmemory, "No buffer memory in PrenderImageR()");
    PfreeImage(dst);
    return 0;
}

// Source rows per band: the read buffer and a conversion of it to dst's pixels (which the
// resampling may need) keep within the budget.
int bandRows(int64_t rowBytes, const ImgStruct* dst, int width) {
    // Both buffers are counted for each row. A row of 10,000 pixels at 12 bytes needs 120,000 in
    // each, so a budget of 268,435,456 bytes gives 1,118 rows.
    const int64_t per = rowBytes + PcheckedSize(1, width, PpixelSize(dst->csp));
    const int64_t n = per > 0 ? renderBudget / per : 1;
    return (int)std::max<int64_t>(1, std::min<int64_t>(n, INT32_MAX));
}

// Whether the reader delivered the rows [top, bottom) of the request (in frame rows) it was given.
bool delivered(const ImgReadBuf& rb, int width, int top, int bottom) {
    return rb.rect.xleft <= 0 && rb.rect.ytop <= top && rb.rect.xright >= width &&
           rb.rect.ybottom >= bottom;
}

// Reading into 8-bit RGB, subsampling where the reader can do it cheaply.
int renderRGB24(ImgStruct* dst, ImgReader* r, int quiet) {
    ImgReadBuf rb{};
    if (r->cs.format == IPFgray)
        rb.cs = PcopyColorSpace(ICSgray8);
    else if (PmatchColorSpace(&r->cs, &ICSsRGB, PCMtype))
        rb.cs = r->cs;
    else
        rb.cs = PcopyColorSpace(*dst->csp);
    // rb is local, so an image made with this descriptor has to copy it, as PnewImage does when
    // permanent is 0.
    rb.cs.permanent = 0;

    // The step: the JPEG decoder's scaled decoding, or every r-th pixel for other readers.
    const bool jpeg = PkindMatches(r->kind, "jpg");
    int step;
    if (jpeg) {
        // When reducing, the step does not exceed the ratio, so decoding gives no fewer rows than
        // dst has: 3000 rows for 700 give ratio 4 and 750 decoded rows.
        const int ratio = r->yres / dst->yres;
        step = ratio >= 8 ? 8 : ratio >= 4 ? 4 : ratio >= 2 ? 2 : 1;
    } else {
        // Skipping pixels loses detail, so at least two source pixels are kept for each one of dst
        // along this side: 4000 for 500 gives 4000 / 1000 = 4, leaving 1000.
        const int ratio =
            r->pixAspect >= 1 ? r->xres / (2 * dst->xres) : r->yres / (2 * dst->yres);
        step = ratio > 0 ? ratio : 1;
    }
    // A frame narrower than the step in one direction still gives at least one pixel.
    while (step > 1 && (r->xres < step || r->yres < step)) step = jpeg ? step / 2 : step - 1;
    rb.subsample = step;
    // Pixels left over at the right and bottom are dropped so that the step divides evenly: 1003
    // columns at step 4 give 1000, and w is 250.
    const int width = r->xres / step * step;
    rb.rect = ImgRect{0, width, 0, r->yres / step * step};
    const int w = width / step, h = rb.rect.ybottom / step;
    // Rows of three bytes a pixel, so that gray widens in place.
    const int64_t rowBytes = ProwSize(w, &ICSsRGB);
    if (rowBytes < 0) {
        PsetReaderError(r, IREunsupported, "rows too long");
        return renderFailed(dst, r, quiet);
    }
    const bool inPlace = dst->xres == w && dst->yres == h && dst->rowsize == rowBytes;
    const int64_t frameBytes = PcheckedSize(h, rowBytes, 1);
    const int rows = inPlace || frameBytes <= renderBudget ? h : bandRows(rowBytes, dst, w);
    MallocPtr<uint8_t> tmp;
    if (!inPlace && !(tmp = PallocArray<uint8_t>(PcheckedSize(rows, rowBytes, 1))))
        return noBufferMemory(dst);
    // The reader may change rb, so each band starts again from this copy.
    const ImgReadBuf request = rb;
    ImgColorSpace first{};
    PbandResample bands;
    for (int top = 0; top < h; top += rows) {
        const int n = std::min(rows, h - top);
        rb = request;
        // The rectangle is in rows of the full frame, while top and n count reduced rows: top 200
        // with 100 rows at step 4 asks for 800 to 1200.
        rb.rect.ytop = top * step;
        rb.rect.ybottom = (top + n) * step;
        rb.buf = inPlace ? dst->img : tmp.get();
        uint8_t* const asked = rb.buf;
        const int err = r->kind->IRreadRec(r, &rb);
        // A buffer of the reader's own is ours to free.
        const MallocPtr<uint8_t> theirs(rb.buf != asked ? rb.buf : nullptr);
        if (err != IREnone) return renderFailed(dst, r, quiet);
        if (theirs) {
            PERROR(ERwarning, "Unsupported image conversion");
            return renderFailed(dst, r, quiet);
        }
        const ImgColorSpace* got = &rb.cs;
        if (rb.cs.format == IPFgray) {
            // Widen gray bytes to RGB triples in place, from the end backwards.
            uint8_t* p = rb.buf;
            // Going forwards, pixel 0 would fill bytes 1 and 2 before they were read as pixels 1
            // and 2.
            for (int64_t i = (int64_t)w * n; i-- > 0;)
                p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = p[i];
            got = &ICSsRGB;
        }
        if (inPlace) return convertInPlace(dst, got);
        const ImgStruct src = wrapBuffer(tmp.get(), w, n, got);
        if (rows == h) return PresampleImage(dst, &src, RBbest);
        if (top == 0) {
            // got may point into rb, which the next band overwrites, so the descriptor for all
            // bands is kept apart. Later bands must come in the same encoding.
            first = PcopyColorSpace(*got);
            if (!bands.Start(dst, w, h, &first)) return 0;
        } else if (!PmatchColorSpace(got, &first, PCMall)) {
            PERROR(ERparameter, "IRreadRec() misbehaving");
            PfreeImage(dst);
            return 0;
        }
        if (!bands.Band(&src, top)) return 0;
    }
    return bands.Finish();
}

// Reading into any other encoding: in the destination's encoding, or once the reader declines
// that, in the reader's own encoding converted by the renderer.
int renderOther(ImgStruct* dst, ImgReader* r, int quiet) {
    bool mayConvert = !PmatchColorSpace(&r->cs, dst->csp, PCMall);
    ImgReadBuf rb{};
    rb.cs = PcopyColorSpace(*dst->csp);
    const int W = r->xres, H = r->yres;
    // Runs at most twice. The first round asks for dst's encoding; if the reader declines, the
    // second round sizes its buffers from the encoding the reader left in rb.cs. mayConvert is
    // then false, so another refusal ends in an error.
    for (;;) {
        const int64_t rowBytes = ProwSize(W, &rb.cs);
        if (rowBytes < 0) {
            PsetReaderError(r, IREunsupported, "rows too long");
            return renderFailed(dst, r, quiet);
        }
        const bool inPlace = dst->xres == W && dst->yres == H && dst->rowsize == rowBytes;
        const int64_t frameBytes = PcheckedSize(H, rowBytes, 1);
        const int rows = inPlace || frameBytes <= renderBudget ? H : bandRows(rowBytes, dst, W);
        MallocPtr<uint8_t> tmp;
        if (!inPlace && !(tmp = PallocArray<uint8_t>(PcheckedSize(rows, rowBytes, 1))))
            return noBufferMemory(dst);
        const ImgColorSpace request = rb.cs;
        ImgColorSpace src{}; // the encoding the reader delivers
        PbandResample bands;
        bool declined = false;
        for (int top = 0; top < H && !declined; top += rows) {
            const int n = std::min(rows, H - top);
            rb.cs = top == 0 ? request : src;
            rb.rect = ImgRect{0, W, top, top + n};
            rb.subsample = 1;
            rb.buf = inPlace ? dst->img : tmp.get();
            uint8_t* const asked = rb.buf;
            const int err = r->kind->IRreadRec(r, &rb);
            // A buffer of the reader's own is ours to free.
            const MallocPtr<uint8_t> theirs(rb.buf != asked ? rb.buf : nullptr);
            if (err != IREnone) return renderFailed(dst, r, quiet);
            // In bands, a reply in another encoding is a refusal too: a band may be exactly the
            // rows the reader offers instead.
            if (!delivered(rb, W, top, top + n) ||
                (rows < H && !PmatchColorSpace(&rb.cs, top ? &src : &request, PCMall))) {
                // The reader could not deliver the request and set its own encoding instead.
                if (top > 0 || !mayConvert) {
                    PERROR(ERparameter, "IRreadRec() misbehaving");
                    PfreeImage(dst);
                    return 0;
                }
                mayConvert = false;
                declined = true;
                continue;
            }
            // When the pixels landed in dst, only their encoding is left to settle. If the reader
            // used a buffer of its own, they go on to the resampling instead.
            if (rb.buf == dst->img) return convertInPlace(dst, &rb.cs);
            const ImgStruct part = wrapBuffer(rb.buf, W, n, &rb.cs);
            if (rows == H) return PresampleImage(dst, &part, RBbest);
            if (top == 0) {
                src = PcopyColorSpace(rb.cs);
                if (!bands.Start(dst, W, H, &src)) return 0;
            }
            const ImgStruct band = wrapBuffer(rb.buf, W, n, &src);
            if (!bands.Band(&band, top)) return 0;
        }
        if (!declined) return bands.Finish();
    }
}

// The order matters: the frame is checked before it is divided by, and dst gets its pixels before
// a path is chosen, because both paths compare the frame with dst's final size.
int renderReader(ImgStruct* dst, ImgReader* r, int quiet) {
    if (dst->xres <= 0 || dst->yres <= 0) {
        PERROR(ERparameter, "Illegal output resolution");
        return 0;
    }
    if (PcheckReaderFrame(r) != IREnone) return renderFailed(dst, r, quiet);
    // The aspect includes the shape of the pixels: 4000x3000 with square ones gives 0.75, so an
    // 800x800 request becomes 800x600.
    if (!PnewImage(dst, (double)r->yres / (r->xres * (double)r->pixAspect))) return 0;
    if (PmatchColorSpace(dst->csp, &ICSsRGB, PCMtype)) return renderRGB24(dst, r, quiet);
    return renderOther(dst, r, quiet);
}

} // namespace

// A value of 0 or less changes nothing and just reads the budget. The old value comes back so that
// the caller can restore it.
int64_t PsetRenderBudget(int64_t bytes) {
    const int64_t before = renderBudget;
    if (bytes > 0) renderBudget = bytes;
    return before;
}

int PrenderImageR(ImgStruct* dst, ImgReader* r, int quiet) {
    if (!dst || !r || !dst->csp) return 0;
    r->errCode = IREnone;
    // On failure dst keeps the caller's descriptor, unless that lived in its released pixels.
    const ImgColorSpace* callerCS = dst->csp;
    // This has to be worked out before rendering, because a failure may release the block and with
    // it a descriptor that PnewImage placed at its front.
    const uint8_t* cs = reinterpret_cast<const uint8_t*>(callerCS);
    const bool inBlock = dst->mbase && cs >= PmemData(dst->mbase) &&
                         cs < PmemData(dst->mbase) + sizeof(ImgColorSpace);
    if (renderReader(dst, r, quiet)) return 1;
    // Not all failing paths release the pixels themselves; after those that do, this call finds no
    // block left.
    PfreeImage(dst);
    dst->csp = inBlock ? nullptr : callerCS;
    return 0;
}

int PrenderImage(ImgStruct* dst, const ImgStruct* src) {
    if (!dst || !src || !src->img || !src->csp || !dst->csp) return 0;
    if (dst->xres <= 0 || dst->yres <= 0) {
        PERROR(ERparameter, "Illegal output resolution");
        return 0;
    }
    if (!PnewImage(dst, (double)src->yres / src->xres)) return 0;
    return PresampleImage(dst, src, RBbest);
}
