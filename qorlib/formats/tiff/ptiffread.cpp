// The TIFF reader (prefix TR): libtiff decodes one band (a strip or a tile) at a time into the
// reader's band buffer; requests are filled from the bands that overlap them, in the file's own
// encoding or tone-mapped to 8-bit display values.
#include "ptiffread.h"

#include "pexif.h"
#include "pjpegread.h"
#include "ptiffdir.h"
#include "ptiffmsg.h"
#include "scoped.h"
#include "spec_rgb.h"
#include "tonemap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <tiffio.h>

namespace {

constexpr int TM_HUMAN_FLAGS = 0x5B;  // contrast sensitivity and mesopic color
constexpr double DEFAULT_STONITS = 100; // cd/m2 of a sample value 1 when the file says nothing
// Decoded bytes of a directory (and of its band buffer): always allowed up to this size, beyond
// it only up to BAND_RATIO times the file's size (no codec expands ordinary pictures further), so
// that a file of a few bytes that declares a huge picture fails at once instead of taking the
// memory and the time to decode it.
constexpr int64_t BAND_FLOOR = (int64_t)64 << 20;
constexpr int64_t BAND_RATIO = 4096;
// Pixels encoded for tone mapping in one call: the tone buffers stay small.
constexpr int64_t TONE_CHUNK = 1 << 18;

// The kinds of tone mapping, by the file's data.
enum class Tone { none, floatRGB, floatGray, rgb48, gray16, luv24, luv32, logL };

struct TiffReader;
using BandReader = bool (*)(TiffReader*);
using Converter = bool (*)(TiffReader*, ImgReadBuf*);

// Grow-only scratch of the tone converters: brightness and native pixels of up to cap pixels.
struct ToneBufs {
    int64_t cap = 0;
    MallocPtr<int16_t> lumBuf;
    MallocPtr<uint8_t> pixBuf;
    void release() {
        cap = 0;
        lumBuf.reset();
        pixBuf.reset();
    }
};

// The reader record: the ImgReader head first (as a base), so the registry can treat it as an
// ImgReader. TRclose deletes it, which closes the file and frees the buffers and the tone mapping.
struct TiffReader : ImgReader {
    TiffReader() : ImgReader{} {}
    ~TiffReader() {
        tmDestroy(tms);
        if (tif) TIFFClose(tif);
    }
    TiffReader(const TiffReader&) = delete;
    TiffReader& operator=(const TiffReader&) = delete;

    char encodingText[64] = {};
    TIFF* tif = nullptr;
    std::string path; // the whole path (file may hold only its start)
    int64_t fileSize = 0;
    uint16_t spp = 0;         // samples per pixel in use (extra planes dropped)
    uint16_t bps = 0;         // bits per sample in use
    uint16_t compression = 0; // of the current directory
    uint16_t photometric = 0;
    bool separate = false; // planes stored apart (and more than one used)
    bool tiled = false;
    int32_t bandWidth = 0, bandHeight = 0;
    MallocPtr<uint8_t> bandBuf; // one band, rows bandWidth pixels apart, then the plane staging
    int64_t bandCap = 0;        // bytes of bandBuf
    int64_t bandBytes = 0;      // bytes of one band (the staging area follows)
    ImgRect loaded{};           // the band bandBuf holds, when bandValid
    bool bandValid = false;
    bool logRaw = false; // the SGILog codec delivers raw codes (for tone mapping)
    float outPrims[4][2]{};
    float outGamma = 0;
    double tmDynRange = 32;
    double tmMaxLum = 100;
    bool tmHuman = false;
    TmState* tms = nullptr;
    Tone tone = Tone::none; // what tms was built for
    ToneBufs toneBufs;
    TiffDirReader dirReader; // the same file's directories for the metadata, opened on first need
    float stonitsCache = -1;
    BandReader readBand = nullptr; // null while no directory is usable
    Converter convertBand = nullptr;

    int pixelBytes() const { return spp * bps / 8; }
};

TiffReader* tiffReader(ImgReader* r) {
    return static_cast<TiffReader*>(r);
}

bool fail(TiffReader* tr, int code, const char* msg) {
    PsetReaderError(tr, code, msg);
    return false;
}

// ---------------------------------------------------------------- bands

// nextBand becomes the band that holds pixel (x, y).
void seekBand(TiffReader* tr, int64_t x, int64_t y) {
    ImgRect& b = tr->nextBand;
    b.xleft = (int32_t)(x - x % tr->bandWidth);
    b.xright = (int32_t)std::min<int64_t>((int64_t)b.xleft + tr->bandWidth, tr->xres);
    b.ytop = (int32_t)(y - y % tr->bandHeight);
    b.ybottom = (int32_t)std::min<int64_t>((int64_t)b.ytop + tr->bandHeight, tr->yres);
}

// The next row of bands.
void nextBandRow(TiffReader* tr) {
    ImgRect& b = tr->nextBand;
    b.ytop = b.ybottom;
    b.ybottom = (int32_t)std::min<int64_t>((int64_t)b.ytop + tr->bandHeight, tr->yres);
}

// The next tile in file order.
void nextTile(TiffReader* tr) {
    ImgRect& b = tr->nextBand;
    if (b.xright >= tr->xres) {
        b.xleft = 0;
        b.xright = std::min(tr->bandWidth, tr->xres);
        nextBandRow(tr);
    } else {
        b.xleft = b.xright;
        b.xright = (int32_t)std::min<int64_t>((int64_t)b.xleft + tr->bandWidth, tr->xres);
    }
}

// libtiff messages that do not mean damaged data.
bool benignWarning(const char* msg) {
    return std::strstr(msg, "Old-style LZW codes") != nullptr;
}

// After a libtiff decode: whether it succeeded, produced enough bytes and said nothing about
// damage. A failure keeps libtiff's message as the reason.
bool decoded(TiffReader* tr, tmsize_t got, int64_t want, const char* what, uint32_t index) {
    const char* msg = TWlibtiffMessage();
    if (got >= 0 && got >= want && (!msg[0] || benignWarning(msg))) return true;
    tr->bandValid = false;
    if (msg[0]) return fail(tr, IREread, msg);
    return fail(tr, IREread,
                PformatMsg(got < 0 ? "cannot decode %s %u" : "%s %u is short", what, index));
}

// Put plane i of a band (samples of size bytes, count of them) at sample position i of the
// band's pixels.
void interleave(uint8_t* band, const uint8_t* plane, int64_t count, int i, int spp, int size) {
    const int px = spp * size;
    uint8_t* d = band + (int64_t)i * size;
    switch (size) {
    case 1:
        for (int64_t k = 0; k < count; k++, d += px)
            *d = plane[k];
        break;
    case 2:
        for (int64_t k = 0; k < count; k++, d += px)
            std::memcpy(d, plane + 2 * k, 2);
        break;
    default:
        for (int64_t k = 0; k < count; k++, d += px)
            std::memcpy(d, plane + (int64_t)size * k, (size_t)size);
        break;
    }
}

// libtiff takes a deflate stream that inflates to more than the strip as a whole strip, and
// libdeflate may then leave the last bytes of the buffer unwritten: cleared first, a damaged
// stream gives zeros there rather than whatever the buffer held.
void clearForDeflate(const TiffReader* tr, void* buf, int64_t bytes) {
    if (tr->compression == COMPRESSION_ADOBE_DEFLATE || tr->compression == COMPRESSION_DEFLATE)
        std::memset(buf, 0, (size_t)bytes);
}

bool readStrip(TiffReader* tr) {
    const ImgRect& b = tr->nextBand;
    const uint32_t strip = (uint32_t)(b.ytop / tr->bandHeight);
    const int64_t want = PcheckedSize(b.ybottom - b.ytop, tr->bandWidth, tr->pixelBytes());
    clearForDeflate(tr, tr->bandBuf.get(), want);
    TWinstallHandlers();
    const tmsize_t got = TIFFReadEncodedStrip(tr->tif, strip, tr->bandBuf.get(), (tmsize_t)-1);
    return decoded(tr, got, want, "strip", strip);
}

bool readStripPlanes(TiffReader* tr) {
    const ImgRect& b = tr->nextBand;
    const int size = tr->bps / 8;
    const int64_t count = (int64_t)tr->bandWidth * (b.ybottom - b.ytop);
    const uint32_t perPlane = (uint32_t)(((int64_t)tr->yres + tr->bandHeight - 1) / tr->bandHeight);
    uint8_t* staging = tr->bandBuf.get() + tr->bandBytes;
    for (int i = 0; i < tr->spp; i++) {
        const uint32_t strip = (uint32_t)(b.ytop / tr->bandHeight) + (uint32_t)i * perPlane;
        clearForDeflate(tr, staging, count * size);
        TWinstallHandlers();
        const tmsize_t got = TIFFReadEncodedStrip(tr->tif, strip, staging, (tmsize_t)-1);
        if (!decoded(tr, got, count * size, "strip", strip)) return false;
        interleave(tr->bandBuf.get(), staging, count, i, tr->spp, size);
    }
    return true;
}

bool readTile(TiffReader* tr) {
    const ImgRect& b = tr->nextBand;
    const int64_t want = PcheckedSize(tr->bandHeight, tr->bandWidth, tr->pixelBytes());
    clearForDeflate(tr, tr->bandBuf.get(), want);
    TWinstallHandlers();
    const tmsize_t got =
        TIFFReadTile(tr->tif, tr->bandBuf.get(), (uint32_t)b.xleft, (uint32_t)b.ytop, 0, 0);
    return decoded(tr, got, want, "tile at row", (uint32_t)b.ytop);
}

bool readTilePlanes(TiffReader* tr) {
    const ImgRect& b = tr->nextBand;
    const int size = tr->bps / 8;
    const int64_t count = (int64_t)tr->bandWidth * tr->bandHeight;
    uint8_t* staging = tr->bandBuf.get() + tr->bandBytes;
    for (int i = 0; i < tr->spp; i++) {
        clearForDeflate(tr, staging, count * size);
        TWinstallHandlers();
        const tmsize_t got = TIFFReadTile(tr->tif, staging, (uint32_t)b.xleft, (uint32_t)b.ytop,
                                          0, (uint16_t)i);
        if (!decoded(tr, got, count * size, "tile at row", (uint32_t)b.ytop)) return false;
        interleave(tr->bandBuf.get(), staging, count, i, tr->spp, size);
    }
    return true;
}

// Decode the band at nextBand into bandBuf (unless it is there already) and advance nextBand
// in file order. False when no band is left (without an error) or when libtiff fails.
bool readBand(TiffReader* tr) {
    const ImgRect b = tr->nextBand;
    if (b.ytop >= tr->yres || !tr->readBand) return false;
    const bool have = tr->bandValid && std::memcmp(&tr->loaded, &b, sizeof b) == 0;
    if (!have) {
        tr->bandValid = false;
        if (!tr->readBand(tr)) return false;
        tr->loaded = b;
        tr->bandValid = true;
    }
    if (tr->tiled)
        nextTile(tr);
    else
        nextBandRow(tr);
    return true;
}

// ---------------------------------------------------------------- directories

const char* compressionWord(int compression, bool real, int bits, char* buf, size_t size) {
    switch (compression) {
    case COMPRESSION_NONE:
        if (real) return "real";
        std::snprintf(buf, size, "%d-bit", bits);
        return buf;
    case COMPRESSION_LZW:
        return "LZW";
    case COMPRESSION_JPEG:
        return "DCT";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return "Deflated";
    case COMPRESSION_PACKBITS:
    case 32809:
    case 32896:
        return "RLE";
    case 32908:
        return "LZW-Log";
    case 32909:
        return "Zip-Log";
    case COMPRESSION_SGILOG:
        return "RLE-Log";
    case COMPRESSION_SGILOG24:
        return "24-bit-Log";
    default:
        return "compressed";
    }
}

const char* photometricSuffix(int photometric) {
    switch (photometric) {
    case PHOTOMETRIC_LOGL:
        return " luminance";
    case PHOTOMETRIC_LOGLUV:
        return " Luv";
    case PHOTOMETRIC_YCBCR:
        return " YCbCr";
    case PHOTOMETRIC_MINISBLACK:
        return " grayscale";
    case PHOTOMETRIC_RGB:
        return " RGB";
    default:
        return "";
    }
}

// PrimaryChromaticities and WhitePoint. RGB takes both when they are plausible; gray keeps its
// white in the first pair; XYZ is defined by its own primaries.
void applyChromaticities(TiffReader* tr) {
    ImgColorSpace& cs = tr->cs;
    float* prims = nullptr;
    float* white = nullptr;
    const bool havePrims = TIFFGetField(tr->tif, TIFFTAG_PRIMARYCHROMATICITIES, &prims) && prims;
    const bool haveWhite = TIFFGetField(tr->tif, TIFFTAG_WHITEPOINT, &white) && white;
    if (cs.format == IPFrgb) {
        float p[4][2];
        std::memcpy(p, cs.prims, sizeof p);
        if (havePrims)
            for (int i = 0; i < 3; i++)
                p[i][0] = prims[2 * i], p[i][1] = prims[2 * i + 1];
        if (haveWhite) p[3][0] = white[0], p[3][1] = white[1];
        if (primariesValid(p)) std::memcpy(cs.prims, p, sizeof p);
    } else if (cs.format == IPFgray && haveWhite) {
        if (white[0] > 0 && white[0] < 1 && white[1] > 0 && white[1] < 1)
            cs.prims[0][0] = white[0], cs.prims[0][1] = white[1];
    }
}

// The SGILog codec's data format: floats, or raw codes for the tone mapper. A directory whose
// strips were decoded in one format gives wrong data in another, so it is loaded afresh first.
bool setLogFormat(TiffReader* tr, bool raw) {
    if (tr->logRaw == raw) return true;
    tr->bandValid = false;
    TWinstallHandlers();
    if (!TIFFSetDirectory(tr->tif, (tdir_t)tr->frame)) {
        tr->readBand = nullptr;
        const char* msg = TWlibtiffMessage();
        return fail(tr, IREread, msg[0] ? msg : "cannot reload TIFF directory");
    }
    const bool logL = tr->photometric == PHOTOMETRIC_LOGL;
    int format = SGILOGDATAFMT_FLOAT;
    if (raw) format = logL ? SGILOGDATAFMT_16BIT : SGILOGDATAFMT_RAW;
    TIFFSetField(tr->tif, TIFFTAG_SGILOGDATAFMT, format);
    if (raw) {
        tr->bps = logL ? 16 : 32;
        tr->spp = 1;
    } else {
        tr->bps = 32;
        tr->spp = logL ? 1 : 3;
    }
    tr->logRaw = raw;
    return true;
}

bool copyBand(TiffReader* tr, ImgReadBuf* rb);

// Load the current directory: size, encoding, bands. Every refusal stores its reason.
bool loadDirectory(TiffReader* tr) {
    TIFF* tif = tr->tif;
    tr->readBand = nullptr;
    tr->convertBand = copyBand;
    tr->bandValid = false;
    tr->logRaw = false;
    tr->encoding = nullptr;
    tr->cs = PcopyColorSpace(ICSsRGB);
    tr->pixAspect = 1.f;
    tmDestroy(tr->tms);
    tr->tms = nullptr;
    tr->tone = Tone::none;

    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
        return fail(tr, IREformat, "missing TIFF image width/length");
    if (width > (uint32_t)MAX_PICTURE_SIDE || height > (uint32_t)MAX_PICTURE_SIDE)
        return fail(tr, IREunsupported,
                    PformatMsg("picture of %ux%u pixels: sides over %d pixels are not supported",
                               width, height, MAX_PICTURE_SIDE));
    tr->xres = (int32_t)width;
    tr->yres = (int32_t)height;
    float xr = 0, yr = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr)) {
        // Only a plausible ratio: a zero, negative or non-finite resolution says nothing.
        const float aspect = (float)((double)yr / xr);
        if (xr > 0 && yr > 0 && std::isfinite(aspect) && aspect > 0) tr->pixAspect = aspect;
    }

    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    tr->photometric = photometric;
    tr->compression = compression;
    switch (photometric) {
    case PHOTOMETRIC_RGB:
        break;
    case PHOTOMETRIC_YCBCR:
        if (compression != COMPRESSION_JPEG || planar != PLANARCONFIG_CONTIG)
            return fail(tr, IREunsupported, "cannot convert YCbCr color space");
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        break;
    case PHOTOMETRIC_MINISBLACK:
        tr->cs = PcopyColorSpace(ICSgray8);
        break;
    case PHOTOMETRIC_LOGL:
        if (compression != COMPRESSION_SGILOG)
            return fail(tr, IREunsupported, "LogL format must be SGILOG compressed");
        tr->cs = PcopyColorSpace(ICSgrayFloat);
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        break;
    case PHOTOMETRIC_LOGLUV:
        if (compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24)
            return fail(tr, IREunsupported, "LogLuv format must be SGILOG compressed");
        if (planar != PLANARCONFIG_CONTIG)
            return fail(tr, IREunsupported, "LogLuv format must be contiguous");
        tr->cs = PcopyColorSpace(ICSxyz);
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        break;
    default:
        return fail(tr, IREunsupported,
                    PformatMsg("unsupported photometric interpretation (%d)", photometric));
    }
    // A codec this libtiff lacks would only fail at the first strip.
    if (!TIFFIsCODECConfigured(compression))
        return fail(tr, IREunsupported, PformatMsg("unsupported compression (%d)", compression));

    uint16_t format = SAMPLEFORMAT_UINT, bits = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    if (format == SAMPLEFORMAT_UINT) {
        if (bits == 8) {
            tr->cs.dtype = IDTubyte;
        } else if (bits == 16) {
            tr->cs.dtype = IDTushort;
            const char* software = nullptr;
            const bool dcraw = TIFFGetField(tif, TIFFTAG_SOFTWARE, &software) && software &&
                               std::strstr(software, "dcraw");
            tr->cs.gamma = dcraw ? 1.f : 2.2f;
        } else {
            return fail(tr, IREunsupported, PformatMsg("unsupported bits/sample (%d)", bits));
        }
    } else if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits != 32)
            return fail(tr, IREunsupported, PformatMsg("unsupported float size (%d bits)", bits));
        tr->cs.dtype = IDTfloat;
        tr->cs.gamma = 1.f;
        tr->cs.logorig = 0.f;
    } else {
        return fail(tr, IREunsupported, PformatMsg("unsupported data format (%d)", format));
    }
    tr->bps = bits;

    uint16_t spp = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    const int nc = PnComponents(&tr->cs);
    if (spp > nc && planar == PLANARCONFIG_SEPARATE) spp = (uint16_t)nc;
    if (spp != nc) return fail(tr, IREunsupported, "inconsistent samples/pixel (alpha?)");
    tr->spp = spp;
    tr->separate = planar == PLANARCONFIG_SEPARATE && spp > 1;

    char bitsText[16];
    std::snprintf(tr->encodingText, sizeof tr->encodingText, "%s%s",
                  compressionWord(compression, tr->cs.dtype == IDTfloat, spp * bits, bitsText,
                                  sizeof bitsText),
                  photometricSuffix(photometric));
    tr->encoding = tr->encodingText;
    applyChromaticities(tr);

    uint32_t tileWidth = 0, tileLength = 0;
    tr->tiled = TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) &&
                TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    int64_t plane; // bytes libtiff decodes for one band of one plane (of all, when contiguous)
    if (tr->tiled) {
        if (tileWidth == 0 || tileLength == 0) return fail(tr, IREformat, "bogus TIFF tile size");
        if (tileWidth > width) return fail(tr, IREunsupported, "tiles wider than image");
        if (tileLength > height) return fail(tr, IREunsupported, "tiles taller than image");
        tr->bandWidth = (int32_t)tileWidth;
        tr->bandHeight = (int32_t)tileLength;
        tr->readBand = tr->separate ? readTilePlanes : readTile;
        plane = (int64_t)TIFFTileSize64(tif);
    } else {
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        if (rows == 0) return fail(tr, IREformat, "bogus TIFF rows per strip");
        tr->bandWidth = (int32_t)width;
        tr->bandHeight = (int32_t)std::min(rows, height);
        tr->readBand = tr->separate ? readStripPlanes : readStrip;
        plane = (int64_t)TIFFStripSize64(tif);
    }
    if (plane <= 0) {
        tr->readBand = nullptr;
        const char* msg = TWlibtiffMessage();
        return fail(tr, IREformat, msg[0] ? msg : "bogus TIFF band size");
    }

    // The band with its pixels interleaved, then (separate planes) the staging of one plane.
    const int64_t band = PcheckedSize(tr->bandHeight, tr->bandWidth, tr->pixelBytes());
    const int64_t planeBand = PcheckedSize(tr->bandHeight, tr->bandWidth, bits / 8);
    tr->bandBytes = tr->separate ? band : std::max(band, plane);
    const int64_t staging = tr->separate ? std::max(plane, planeBand) : 0;
    const int64_t total = band < 0 || planeBand < 0 ? -1 : tr->bandBytes + staging;
    const int64_t limit =
        tr->fileSize > (INT64_MAX - BAND_FLOOR) / BAND_RATIO ? INT64_MAX
                                                             : BAND_FLOOR + tr->fileSize * BAND_RATIO;
    const int64_t image = PcheckedSize(tr->yres, tr->xres, tr->pixelBytes());
    if (image < 0 || image > limit) {
        tr->readBand = nullptr;
        return fail(tr, IREformat,
                    PformatMsg("%dx%d picture of %lld bytes cannot come from a file of %lld bytes",
                               tr->xres, tr->yres, (long long)image, (long long)tr->fileSize));
    }
    if (total < 0 || total > limit || (uint64_t)total > SIZE_MAX) {
        tr->readBand = nullptr;
        return fail(tr, IREformat,
                    PformatMsg("%s of %lld bytes cannot come from a file of %lld bytes",
                               tr->tiled ? "tile" : "strip", (long long)total,
                               (long long)tr->fileSize));
    }
    if (tr->bandCap < total) {
        tr->bandBuf.reset();
        tr->bandCap = 0;
        tr->bandBuf = PallocArray<uint8_t>(total);
        if (!tr->bandBuf) {
            tr->readBand = nullptr;
            return fail(tr, IREmemory, "cannot allocate new input buffer");
        }
        tr->bandCap = total;
    }
    tr->firstBand = ImgRect{0, tr->bandWidth, 0, tr->bandHeight};
    tr->nextBand = tr->firstBand;
    tr->errCode = IREnone;
    return true;
}

// ---------------------------------------------------------------- plain copy

// Copy one pixel of px bytes.
inline void copyPixel(uint8_t* d, const uint8_t* s, int px) {
    switch (px) {
    case 1:
        *d = *s;
        break;
    case 2:
        std::memcpy(d, s, 2);
        break;
    case 3:
        std::memcpy(d, s, 3);
        break;
    case 4:
        std::memcpy(d, s, 4);
        break;
    case 6:
        std::memcpy(d, s, 6);
        break;
    case 12:
        std::memcpy(d, s, 12);
        break;
    default:
        std::memcpy(d, s, (size_t)px);
        break;
    }
}

int64_t ceilTo(int64_t v, int step) {
    return (v + step - 1) / step * step;
}

// Native pixels of the request's rectangle (aligned to its step) into its buffer: rows of
// (xright - xleft) / step pixels, top row first, pixels whose column and row are multiples of
// the step. Only bands that hold such pixels are decoded.
bool copyBand(TiffReader* tr, ImgReadBuf* rb) {
    const int step = rb->subsample;
    const int px = tr->pixelBytes();
    const ImgRect& R = rb->rect;
    const int64_t outW = R.xright / step - R.xleft / step;
    const int64_t right = std::min(R.xright, tr->xres), bottom = std::min(R.ybottom, tr->yres);
    const int64_t bw = tr->bandWidth, bh = tr->bandHeight;
    for (int64_t by = R.ytop - R.ytop % bh; by < bottom; by += bh) {
        const int64_t y0 = ceilTo(std::max<int64_t>(by, R.ytop), step);
        const int64_t y1 = std::min(by + bh, bottom);
        if (y0 >= y1) continue;
        for (int64_t bx = R.xleft - R.xleft % bw; bx < right; bx += bw) {
            const int64_t x0 = ceilTo(std::max<int64_t>(bx, R.xleft), step);
            const int64_t x1 = std::min(bx + bw, right);
            if (x0 >= x1) continue;
            seekBand(tr, bx, by);
            const ImgRect& b = tr->nextBand;
            const bool cached = tr->bandValid && std::memcmp(&tr->loaded, &b, sizeof b) == 0;
            if (!cached && tr->readBand == readStrip && step == 1 && R.xleft == 0 &&
                right == tr->xres && b.ytop >= R.ytop && b.ybottom <= bottom) {
                // A whole strip inside the request: decoded straight into its rows.
                const uint32_t strip = (uint32_t)(b.ytop / tr->bandHeight);
                const int64_t want = PcheckedSize(b.ybottom - b.ytop, bw, px);
                uint8_t* rows = rb->buf + (b.ytop - R.ytop) * outW * px;
                clearForDeflate(tr, rows, want);
                TWinstallHandlers();
                const tmsize_t got = TIFFReadEncodedStrip(tr->tif, strip, rows, (tmsize_t)want);
                if (!decoded(tr, got, want, "strip", strip)) return false;
                nextBandRow(tr);
                continue;
            }
            if (!readBand(tr)) return false;
            const uint8_t* band = tr->bandBuf.get();
            for (int64_t y = y0; y < y1; y += step) {
                const uint8_t* s = band + ((y - by) * bw + (x0 - bx)) * px;
                uint8_t* d = rb->buf + ((y - R.ytop) / step * outW + (x0 - R.xleft) / step) * px;
                if (step == 1) {
                    std::memcpy(d, s, (size_t)((x1 - x0) * px));
                } else {
                    const int64_t sstep = (int64_t)step * px;
                    for (int64_t x = x0; x < x1; x += step, s += sstep, d += px)
                        copyPixel(d, s, px);
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- tone mapping

// Native pixel bytes of each tone kind (after the SGILog switch to raw codes).
int tonePixelBytes(Tone t) {
    switch (t) {
    case Tone::floatRGB:
        return 12;
    case Tone::floatGray:
    case Tone::luv24:
    case Tone::luv32:
        return 4;
    case Tone::rgb48:
        return 6;
    case Tone::gray16:
    case Tone::logL:
        return 2;
    default:
        return 0;
    }
}

bool colorTone(Tone t) {
    return t == Tone::floatRGB || t == Tone::rgb48 || t == Tone::luv24 || t == Tone::luv32;
}

// Brightness (and chroma, for color kinds when chroma is not null) of n native pixels.
int encodePixels(TiffReader* tr, int16_t* lum, uint8_t* chroma, const uint8_t* pix, int n) {
    TmState* s = tr->tms;
    const double g = tr->cs.gamma;
    switch (tr->tone) {
    case Tone::floatRGB:
        return tmCvColors(s, lum, chroma, reinterpret_cast<const float*>(pix), n);
    case Tone::floatGray:
        return tmCvGrays(s, lum, reinterpret_cast<const float*>(pix), n);
    case Tone::rgb48:
        return tmCvRGB48(s, lum, chroma, reinterpret_cast<const uint16_t*>(pix), n, g);
    case Tone::gray16:
        return tmCvGray16(s, lum, reinterpret_cast<const uint16_t*>(pix), n, g);
    case Tone::luv24:
        return tmCvLuv24(s, lum, chroma, reinterpret_cast<const uint32_t*>(pix), n);
    case Tone::luv32:
        return tmCvLuv32(s, lum, chroma, reinterpret_cast<const uint32_t*>(pix), n);
    case Tone::logL:
        return tmCvL16(s, lum, reinterpret_cast<const uint16_t*>(pix), n);
    default:
        return TM_ERR_STATE;
    }
}

// Room for n pixels in the tone buffers.
bool growToneBufs(TiffReader* tr, int64_t n) {
    ToneBufs& t = tr->toneBufs;
    if (t.cap >= n) return true;
    t.release();
    t.lumBuf = PallocArray<int16_t>(n);
    t.pixBuf = PallocArray<uint8_t>(PcheckedSize(n, 12, 1));
    if (!t.lumBuf || !t.pixBuf) {
        t.release();
        return false;
    }
    t.cap = n;
    return true;
}

// The tone converter: native pixels of a few rows at a time into the tone buffers, encoded,
// then mapped to display bytes in the request's buffer.
bool toneConvert(TiffReader* tr, ImgReadBuf* rb) {
    const int step = rb->subsample;
    const ImgRect& R = rb->rect;
    const int64_t outW = R.xright / step - R.xleft / step;
    const int64_t outH = R.ybottom / step - R.ytop / step;
    const int64_t rows = std::max<int64_t>(1, TONE_CHUNK / outW);
    if (!growToneBufs(tr, std::min(outH, rows) * outW))
        return fail(tr, IREmemory, "cannot allocate tone-mapping buffers");
    const bool color = colorTone(tr->tone);
    const int outPx = color ? 3 : 1;
    for (int64_t r = 0; r < outH; r += rows) {
        const int64_t h = std::min(rows, outH - r);
        ImgReadBuf part = *rb;
        part.cs = tr->cs;
        part.rect.ytop = (int32_t)(R.ytop + r * step);
        part.rect.ybottom = (int32_t)(part.rect.ytop + h * step);
        part.buf = tr->toneBufs.pixBuf.get();
        if (!copyBand(tr, &part)) return false;
        const int n = (int)(h * outW);
        uint8_t* out = rb->buf + r * outW * outPx;
        int16_t* lum = tr->toneBufs.lumBuf.get();
        int rc = encodePixels(tr, lum, color ? out : nullptr, part.buf, n);
        if (rc == TM_OK) rc = tmMapPixels(tr->tms, out, lum, color ? out : nullptr, n);
        if (rc != TM_OK) return fail(tr, IREunknown, tmErrorText(rc));
    }
    return true;
}

// The directory reader on the file, opened on first need.
bool openDirReader(TiffReader* tr) {
    return tr->dirReader.mode != TiffDirReader::released ||
           TDopenFile(&tr->dirReader, tr->path.c_str());
}

// The factor from sample values to cd/m2, computed once: the metadata's when it has one that is
// plausible (a factor the tone mapper can scale every float by), else 100.
double fileStonits(TiffReader* tr) {
    if (tr->stonitsCache < 0) {
        ImgInfo info = defImgInfo;
        if (openDirReader(tr)) ExifReadInfo(&info, &tr->dirReader);
        const double v = info.stonits;
        const bool given = (info.flags & IIFstonits) && v >= 1e-10 && v <= 1e10;
        tr->stonitsCache = given ? (float)v : (float)DEFAULT_STONITS;
    }
    return tr->stonitsCache;
}

// The brightness histogram of every pixel of the directory, band by band in file order.
bool histogramPass(TiffReader* tr) {
    const int px = tonePixelBytes(tr->tone);
    const int64_t bw = tr->bandWidth;
    const int64_t chunkRows = std::max<int64_t>(1, TONE_CHUNK / bw);
    if (!growToneBufs(tr, std::min<int64_t>(tr->bandHeight, chunkRows) * bw))
        return fail(tr, IREmemory, "cannot allocate tone-mapping buffers");
    int16_t* lum = tr->toneBufs.lumBuf.get();
    seekBand(tr, 0, 0);
    while (tr->nextBand.ytop < tr->yres) {
        const ImgRect b = tr->nextBand;
        if (!readBand(tr)) return false;
        const int64_t w = b.xright - b.xleft, h = b.ybottom - b.ytop;
        const uint8_t* band = tr->bandBuf.get();
        if (w == bw) {
            // Whole rows: the band's pixels lie together.
            for (int64_t y = 0; y < h; y += chunkRows) {
                const int n = (int)(std::min(chunkRows, h - y) * w);
                if (encodePixels(tr, lum, nullptr, band + y * bw * px, n) != TM_OK ||
                    tmAddHisto(tr->tms, lum, n, 1) != TM_OK)
                    return false;
            }
        } else {
            // A tile cut by the image's right edge: only the pixels inside the image count.
            for (int64_t y = 0; y < h; y++)
                if (encodePixels(tr, lum, nullptr, band + y * bw * px, (int)w) != TM_OK ||
                    tmAddHisto(tr->tms, lum, (int)w, 1) != TM_OK)
                    return false;
        }
    }
    return true;
}

bool primsEqual(const float a[4][2], const float b[4][2], double tol) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
            if (std::fabs((double)a[i][j] - b[i][j]) > tol) return false;
    return true;
}

// The tone mapping back to nothing: the plain copy reads the file's own encoding again.
bool dropToneMapping(TiffReader* tr) {
    tr->toneBufs.release();
    tmDestroy(tr->tms);
    tr->tms = nullptr;
    tr->tone = Tone::none;
    tr->convertBand = copyBand;
    return setLogFormat(tr, false);
}

// Choose how a request in cs is filled: true with convertBand set, false when the reader
// declines (the request then gets the native encoding) or fails (errCode set).
bool chooseConverter(TiffReader* tr, const ImgColorSpace& cs) {
    if (PmatchColorSpace(&cs, &tr->cs, PCMall)) {
        tr->convertBand = copyBand;
        return setLogFormat(tr, false);
    }
    tr->convertBand = copyBand;
    if (cs.dtype != IDTubyte || cs.logorig > 0) return false;
    Tone kind;
    const bool log = tr->compression == COMPRESSION_SGILOG || tr->compression == COMPRESSION_SGILOG24;
    const bool gray = tr->cs.format == IPFgray;
    if (log)
        kind = tr->photometric == PHOTOMETRIC_LOGL          ? Tone::logL
               : tr->compression == COMPRESSION_SGILOG24 ? Tone::luv24
                                                         : Tone::luv32;
    else if (tr->cs.dtype == IDTushort)
        kind = gray ? Tone::gray16 : Tone::rgb48;
    else if (tr->cs.dtype == IDTfloat)
        kind = gray ? Tone::floatGray : Tone::floatRGB;
    else
        return false;
    const bool pairs = cs.format == IPFrgb ? tr->cs.format == IPFrgb || tr->cs.format == IPFxyz
                                           : cs.format == IPFgray && gray;
    if (!pairs) return false;

    if (tr->tms && tr->tone == kind && primsEqual(cs.prims, tr->outPrims, 1e-5) &&
        std::fabs(cs.gamma - tr->outGamma) < 1e-4f) {
        if (!tr->toneBufs.lumBuf || (log && !setLogFormat(tr, true))) return false;
        tr->convertBand = toneConvert;
        return true;
    }
    std::memcpy(tr->outPrims, cs.prims, sizeof tr->outPrims);
    tr->outGamma = cs.gamma;
    tmDestroy(tr->tms);
    tr->tone = kind;
    int flags = TM_FLAG_QUIET;
    if (tr->tmHuman) flags |= TM_HUMAN_FLAGS;
    if (cs.format == IPFgray) flags |= TM_FLAG_MONO;
    tr->tms = tmCreate(flags, tr->outPrims, cs.gamma);
    const TmPrimaries in = log ? nullptr : tr->cs.prims;
    bool ok = tr->tms && tmSetSpace(tr->tms, in, fileStonits(tr), nullptr) == TM_OK &&
              (!log || setLogFormat(tr, true)) && histogramPass(tr);
    if (ok && tr->tms->histMin > tr->tms->histMax) {
        // Nothing to adjust the display to: a reason rather than a silent fallback.
        dropToneMapping(tr);
        return fail(tr, IREformat, "Cannot tone-map black image");
    }
    ok = ok && tmComputeMapping(tr->tms, cs.gamma, tr->tmDynRange, tr->tmMaxLum) == TM_OK;
    if (ok) {
        tr->convertBand = toneConvert;
        return true;
    }
    // A band that failed to decode fails the read; anything else falls back to native pixels.
    const bool damaged = tr->errCode != IREnone;
    const int code = tr->errCode;
    char msg[sizeof tr->errMsg];
    Pstrlcpy(msg, tr->errMsg, sizeof msg);
    dropToneMapping(tr);
    if (damaged) PsetReaderError(tr, code, msg);
    return false;
}

// ---------------------------------------------------------------- operations

ImgReader* TRopen(const char* path) {
    if (!path) return nullptr;
    TiffReader* tr = new (std::nothrow) TiffReader;
    if (!tr) return nullptr;
    tr->kind = &tiffKind;
    TWinstallHandlers();
    tr->tif = TIFFOpen(path, "r");
    Pstrlcpy(tr->file, path, sizeof tr->file);
    tr->path = path;
    if (!tr->tif) {
        // Not a TIFF file, or one whose first directory cannot be read: libtiff's reason goes
        // back to the caller.
        const char* msg = TWlibtiffMessage();
        PsetReaderError(tr, IREformat, msg[0] ? msg : "cannot open TIFF file");
        return tr;
    }
    struct stat st;
    if (::fstat(TIFFFileno(tr->tif), &st) == 0) tr->fileSize = (int64_t)st.st_size;
    tr->frame = 0;
    tr->nframes = 0;
    tr->seqKind = 1;
    tr->frameTime = 0;
    loadDirectory(tr);
    return tr;
}

int TRseekFrame(ImgReader* r, int n, int whence) {
    if (!r) return IREunknown;
    TiffReader* tr = tiffReader(r);
    tr->errCode = IREnone;
    if (!tr->tif) {
        tr->frame = -1;
        return PsetReaderError(tr, IREunknown, "TIFF reader routine failure");
    }
    int64_t target = -1;
    if (whence == 0)
        target = n;
    else if (whence == 1 || whence == 2)
        target = (int64_t)tr->frame + n;
    if (target == tr->frame && tr->readBand) {
        seekBand(tr, 0, 0);
        return IREnone;
    }
    TWinstallHandlers();
    if (target >= 0 && target <= INT32_MAX && TIFFSetDirectory(tr->tif, (tdir_t)target)) {
        tr->frame = (int32_t)target;
        loadDirectory(tr);
        return tr->errCode;
    }
    if (target == (int64_t)tr->frame + 1) tr->nframes = (int32_t)target;
    tr->frame = -1;
    tr->readBand = nullptr;
    tr->bandValid = false;
    return PsetReaderError(tr, IREtruncated, "no more layers");
}

int TRgetInfo(ImgReader* r, ImgInfo* info) {
    if (!r || !info) return IREunknown;
    TiffReader* tr = tiffReader(r);
    tr->errCode = IREnone;
    *info = defImgInfo;
    if (!tr->tif) return PsetReaderError(tr, IREunknown, "TIFF reader routine failure");
    if (!openDirReader(tr)) return PsetReaderError(tr, IREunknown, "cannot read TIFF directories");
    // A file without Exif or GPS directories keeps what its first directory says.
    if (!ExifReadInfo(info, &tr->dirReader) && !TDselectIfd(&tr->dirReader, 0))
        return PsetReaderError(tr, IREunknown, "cannot read TIFF directories");
    return tr->errCode;
}

int TRgetThumbnail(ImgReader* r, ImgStruct* image) {
    if (!r) return IREunknown;
    TiffReader* tr = tiffReader(r);
    tr->errCode = IREnone;
    if (!tr->tif || !image || !openDirReader(tr) || !ExifReadThumbnail(image, &tr->dirReader))
        return PsetReaderError(tr, IREunsupported, "no thumbnail");
    return IREnone;
}

int TRsetToneMap(ImgReader* r, double dynRange, double maxLum, int flags) {
    if (!r) return IREunknown;
    TiffReader* tr = tiffReader(r);
    tr->tmDynRange = dynRange;
    tr->tmMaxLum = maxLum;
    tr->tmHuman = flags != 0;
    tmDestroy(tr->tms);
    tr->tms = nullptr;
    tr->tone = Tone::none;
    return IREnone;
}

int TRreadRec(ImgReader* r, ImgReadBuf* rb) {
    if (!r) return IREunknown;
    TiffReader* tr = tiffReader(r);
    if (!tr->tif || !rb || rb->subsample <= 0 || tr->frame < 0 || !tr->readBand)
        return PsetReaderError(tr, IREunknown, "TIFF reader routine failure");
    tr->errCode = IREnone;
    const ImgRect& q = rb->rect;
    if (q.xleft >= q.xright || q.ytop >= q.ybottom || q.xleft < 0 || q.ytop < 0 ||
        q.xright > tr->xres || q.ybottom > tr->yres)
        return PsetReaderError(tr, IREunknown, "bogus requested image rectangle");
    PalignReadRect(rb);
    if (!chooseConverter(tr, rb->cs)) {
        if (tr->errCode != IREnone) return tr->errCode;
        rb->cs = PcopyColorSpace(tr->cs);
        rb->buf = nullptr;
    }
    if (!rb->buf) {
        const int t = rb->subsample;
        const int64_t size = PcheckedSize(q.ybottom / t - q.ytop / t, q.xright / t - q.xleft / t,
                                          PpixelSize(&rb->cs));
        if (size < 1) return PsetReaderError(tr, IREunknown, "internal buffer size error");
        rb->buf = (uint8_t*)std::malloc((size_t)size);
        if (!rb->buf) return PsetReaderError(tr, IREmemory, "cannot allocate new read buffer");
    }
    if (!tr->convertBand(tr, rb) && tr->errCode == IREnone)
        PsetReaderError(tr, IREunknown, "TIFF reader routine failure");
    return tr->errCode;
}

void TRclose(ImgReader* r) {
    delete tiffReader(r);
}

} // namespace

const ImgReaderKind tiffKind = {"TIFF.tif",    TRopen,       TRseekFrame, TRgetInfo,
                                TRgetThumbnail, TRsetToneMap, TRreadRec,   TRclose};
