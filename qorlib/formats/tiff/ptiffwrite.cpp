// The TIFF writer: chooses the TIFF encoding from the image's descriptor and a quality number,
// writes the metadata into tags and the rows through libtiff.
#include "ptiffwrite.h"

#include "prandom.h"
#include "prowordered.h"
#include "prowpool.h"
#include "spec_rgb.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------- libtiff messages

namespace {

// An error of our own in libtiff's form.
void storeError(const char* module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void storeError(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    TWerrorHandler(module, fmt, ap);
    va_end(ap);
}

// Report the stored libtiff message, if there is one, as the cause of the failed write of name:
// the one line of the failure (the report adds the system's error text when errno is set).
void reportMessage(const char* name) {
    const char* msg = TWlibtiffMessage();
    if (msg[0]) PERROR(ERresource, PformatMsg("Error writing image file '%s': %s", name, msg));
}

} // namespace

// ---------------------------------------------------------------- describing

namespace {

// Float samples are written as linear values (plain floats or LogLuv); other curves are refused.
bool linearFloat(const ImgColorSpace* cs) {
    return std::fabs(cs->gamma - 1.f) < 1e-4f;
}

} // namespace

const char* TWdescribe(const ImgColorSpace* cs, int quality) {
    if (!cs) return nullptr;
    if (quality < 0) quality = 90;
    if (cs->logorig > 0) return nullptr;
    const bool rgb = cs->format == IPFrgb, gray = cs->format == IPFgray;
    switch (cs->dtype) {
    case IDTubyte:
        if (rgb) return quality >= 100 ? "TIFF 24-bit RGB" : "TIFF LZW RGB";
        if (gray) return quality >= 100 ? "TIFF 8-bit grayscale" : "TIFF LZW grayscale";
        return nullptr;
    case IDTushort:
        if (rgb) return "TIFF 48-bit RGB";
        if (gray) return "TIFF 16-bit grayscale";
        return nullptr;
    case IDTfloat:
        if (!linearFloat(cs)) return nullptr;
        if (rgb && quality >= 100) return "TIFF 96-bit RGB";
        if (gray && quality >= 100) return "TIFF 32-bit grayscale";
        if (cs->format == IPFxyz || rgb)
            return quality <= 50 ? "TIFF 24-bit-Log Luv" : "TIFF RLE-Log Luv";
        if (gray) return "TIFF RLE-Log luminance";
        return nullptr;
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------- RGB-to-XYZ conversion records

namespace {

// Per open output file (keyed by its descriptor): the matrix of the image's primaries and a row
// buffer of xres float triples.
struct XyzRecord {
    int fd;
    float matrix[3][3];
    std::unique_ptr<float[]> row;
    int32_t xres;
};

std::vector<XyzRecord>& xyzRecords() {
    static std::vector<XyzRecord> list;
    return list;
}

XyzRecord* findRecord(int fd) {
    for (XyzRecord& r : xyzRecords())
        if (r.fd == fd) return &r;
    return nullptr;
}

void dropRecord(int fd) {
    auto& list = xyzRecords();
    list.erase(
        std::remove_if(list.begin(), list.end(), [fd](const XyzRecord& r) { return r.fd == fd; }),
        list.end());
}

// Create (or replace) the conversion record of tif's file; false when the primaries give no
// matrix or the row buffer cannot be had.
bool makeRecord(TIFF* tif, const ImgWriteBuf* wb) {
    XyzRecord rec;
    if (!rgbToXyzWBMatrix(rec.matrix, wb->csp->prims)) return false;
    const int64_t n = PcheckedSize(1, wb->xres, 3);
    if (n <= 0) return false;
    rec.row.reset(new (std::nothrow) float[n]);
    if (!rec.row) return false;
    rec.fd = TIFFFileno(tif);
    rec.xres = wb->xres;
    if (XyzRecord* old = findRecord(rec.fd))
        *old = std::move(rec);
    else
        xyzRecords().push_back(std::move(rec));
    return true;
}

// ---------------------------------------------------------------- row writers

// libtiff leaves the row alone for every encoding written here (native byte order, no
// predictor), so the caller's pixels can be handed over directly.
bool plainRow(TIFF* tif, const uint8_t* row, uint32_t y) {
    return TIFFWriteScanline(tif, const_cast<uint8_t*>(row), y, 0) > 0;
}

// n RGB pixels to XYZ (matrix times RGB, as colorTransform computes it).
void toXyz(const float (&matrix)[3][3], const float* in, int32_t n, float* out) {
    // The matrix in locals (the same values as doubles), so that it stays in registers.
    double m[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m[i][j] = matrix[i][j];
    for (int32_t x = 0; x < n; x++, in += 3, out += 3) {
        const double c0 = in[0], c1 = in[1], c2 = in[2];
        out[0] = float(m[0][0] * c0 + m[0][1] * c1 + m[0][2] * c2);
        out[1] = float(m[1][0] * c0 + m[1][1] * c1 + m[1][2] * c2);
        out[2] = float(m[2][0] * c0 + m[2][1] * c1 + m[2][2] * c2);
    }
}

// Convert the row to XYZ and write that.
bool xyzRow(TIFF* tif, const uint8_t* row, uint32_t y) {
    XyzRecord* rec = findRecord(TIFFFileno(tif));
    if (!rec) return false;
    toXyz(rec->matrix, reinterpret_cast<const float*>(row), rec->xres, rec->row.get());
    return TIFFWriteScanline(tif, rec->row.get(), y, 0) > 0;
}

// ---------------------------------------------------------------- tags

// About 8192 bytes of pixel data per strip: 8192 / row bytes, at least 1, at most yres.
uint32_t rowsPerStrip(int64_t bytesPerPixel, int32_t xres, int32_t yres) {
    int64_t r = 8192 / (bytesPerPixel * xres);
    if (r == 0) r = 1;
    if (r > yres) r = yres;
    return (uint32_t)r;
}

// The text of a fixed-size field, which need not hold a terminator.
template <size_t N> std::string fieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

void setEncoding(TIFF* tif, int photometric, int compression, int samples, int sampleFormat,
                 int bits) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
}

void setPrimaries(TIFF* tif, const ImgColorSpace* cs) {
    float prims[6] = {cs->prims[0][0], cs->prims[0][1], cs->prims[1][0],
                      cs->prims[1][1], cs->prims[2][0], cs->prims[2][1]};
    float white[2] = {cs->prims[3][0], cs->prims[3][1]};
    TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, prims);
    TIFFSetField(tif, TIFFTAG_WHITEPOINT, white);
}

// One of the SGILog rows: LogLuv (3 samples) or LogL (1), float data handed to the codec, strips
// of about 8192 encoded bytes (encodedBytes per pixel).
void setLog(TIFF* tif, const ImgWriteBuf* wb, int photometric, int compression, int samples,
            int encodedBytes) {
    setEncoding(tif, photometric, compression, samples, SAMPLEFORMAT_IEEEFP, 32);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(encodedBytes, wb->xres, wb->yres));
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
}

// The Software text, or none. A text holding "dcraw" tells the reader that 16-bit data is linear,
// so it only goes with 16-bit data of gamma up to 1.1.
std::optional<std::string> softwareText(const ImgWriteBuf* wb) {
    const ImgColorSpace* cs = wb->csp;
    const bool source = wb->info.flags & IIFsource;
    const bool linear16 = cs->dtype == IDTushort && !PisLogEncoded(cs) && cs->gamma <= 1.1f;
    const std::string version = fieldText(wb->info.version);
    if (source && version.find("dcraw") != std::string::npos) {
        if (linear16) return version;
        return std::nullopt;
    }
    if (linear16) return "dcraw";
    if (source) return version;
    return std::nullopt;
}

} // namespace

TWrowWriter TWsetup(TIFF* tif, const ImgWriteBuf* wb) {
    if (!tif || !wb || !wb->csp || !wb->img || wb->xres <= 0 || wb->yres <= 0) return nullptr;
    const ImgColorSpace* cs = wb->csp;
    const ImgInfo& info = wb->info;
    const int bpp = PpixelSize(cs);
    if (bpp <= 0) return nullptr;
    const int q = (info.flags & IIFquality) ? info.quality : 90;

    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)wb->xres);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)wb->yres);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(bpp, wb->xres, wb->yres));

    const float density = (info.flags & IIFhdensity) ? info.hdensity : 72.f;
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, (double)density);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, (double)(density * wb->pixAspect));

    if (info.flags & IIForientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, info.orientation);
    if (info.flags & IIFcapdate)
        TIFFSetField(tif, TIFFTAG_DATETIME, fieldText(info.capdate).c_str());
    if (info.flags & IIFsource) {
        TIFFSetField(tif, TIFFTAG_MAKE, fieldText(info.make).c_str());
        TIFFSetField(tif, TIFFTAG_MODEL, fieldText(info.model).c_str());
    }
    if (const auto software = softwareText(wb))
        TIFFSetField(tif, TIFFTAG_SOFTWARE, software->c_str());
    if (info.flags & IIFstonits) TIFFSetField(tif, TIFFTAG_STONITS, (double)info.stonits);
    if (info.flags & IIFowner) TIFFSetField(tif, TIFFTAG_ARTIST, fieldText(info.owner).c_str());
    if (info.flags & (IIFparams | IIFcomments)) {
        std::string desc;
        if (info.flags & IIFparams) desc += fieldText(info.params);
        if (info.flags & IIFcomments) desc += fieldText(info.comments);
        if (!desc.empty() && desc.back() == '\n') desc.pop_back();
        std::replace(desc.begin(), desc.end(), '\n', ';');
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, desc.c_str());
    }

    const bool rgb = cs->format == IPFrgb, gray = cs->format == IPFgray;
    switch (cs->dtype) {
    case IDTubyte:
    case IDTushort: {
        if (!rgb && !gray) return nullptr;
        const int bits = cs->dtype == IDTubyte ? 8 : 16;
        const int compression =
            cs->dtype == IDTubyte && q < 100 ? COMPRESSION_LZW : COMPRESSION_NONE;
        setEncoding(tif, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK, compression, rgb ? 3 : 1,
                    SAMPLEFORMAT_UINT, bits);
        if (rgb) setPrimaries(tif, cs);
        return plainRow;
    }
    case IDTfloat:
        if (cs->format == IPFxyz) {
            if (q <= 50)
                setLog(tif, wb, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 3, 3);
            else
                setLog(tif, wb, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 3, 4);
            return plainRow;
        }
        if (gray && q >= 100) {
            setEncoding(tif, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, SAMPLEFORMAT_IEEEFP, 32);
            return plainRow;
        }
        if (rgb && q >= 100) {
            setEncoding(tif, PHOTOMETRIC_RGB, COMPRESSION_NONE, 3, SAMPLEFORMAT_IEEEFP, 32);
            setPrimaries(tif, cs);
            return plainRow;
        }
        if (gray) {
            setLog(tif, wb, PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, 1, 2);
            return plainRow;
        }
        if (rgb) {
            // SGILog24 at q <= 50; when no conversion record can be made for it, SGILog is tried.
            if (q <= 50 && makeRecord(tif, wb)) {
                setLog(tif, wb, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 3, 3);
                return xyzRow;
            }
            if (makeRecord(tif, wb)) {
                setLog(tif, wb, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 3, 4);
                return xyzRow;
            }
            storeError("TWsetup",
                       "no conversion to XYZ for LogLuv from the image's primaries "
                       "(red %g,%g green %g,%g blue %g,%g white %g,%g)",
                       cs->prims[0][0], cs->prims[0][1], cs->prims[1][0], cs->prims[1][1],
                       cs->prims[2][0], cs->prims[2][1], cs->prims[3][0], cs->prims[3][1]);
        }
        return nullptr;
    default:
        return nullptr;
    }
}

void TWclose(TIFF* tif) {
    if (!tif) return;
    dropRecord(TIFFFileno(tif));
    TIFFClose(tif);
}

int TWconversionRecords() {
    return (int)xyzRecords().size();
}

// ---------------------------------------------------------------- writing

namespace {

// The output file under libtiff: its descriptor and the outcome of closing it, which libtiff's
// TIFFClose does not pass on.
struct OutFile {
    int fd = -1;
    int closeErrno = 0;
};

tmsize_t fileRead(thandle_t h, void* buf, tmsize_t size) {
    OutFile* of = static_cast<OutFile*>(h);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(of->fd, static_cast<char*>(buf) + done, (size_t)(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

tmsize_t fileWrite(thandle_t h, void* buf, tmsize_t size) {
    OutFile* of = static_cast<OutFile*>(h);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::write(of->fd, static_cast<const char*>(buf) + done, (size_t)(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? done : -1;
        done += n;
    }
    return done;
}

toff_t fileSeek(thandle_t h, toff_t off, int whence) {
    OutFile* of = static_cast<OutFile*>(h);
    if (off > (toff_t)INT64_MAX) {
        errno = EINVAL;
        return (toff_t)-1;
    }
    return (toff_t)::lseek(of->fd, (off_t)off, whence);
}

int fileClose(thandle_t h) {
    OutFile* of = static_cast<OutFile*>(h);
    const int r = ::close(of->fd);
    if (r != 0) of->closeErrno = errno ? errno : EIO;
    of->fd = -1;
    return r;
}

toff_t fileSize(thandle_t h) {
    OutFile* of = static_cast<OutFile*>(h);
    struct stat st;
    return ::fstat(of->fd, &st) == 0 ? (toff_t)st.st_size : 0;
}

int fileMap(thandle_t, void**, toff_t*) {
    return 0;
}
void fileUnmap(thandle_t, void*, toff_t) {}

// SGILog24 holds luminances from 2^-12 to 16; black is held exactly, NaN is not counted.
bool outsideLogLuv24(float Y) {
    return Y != 0.f && (Y < 1.f / 4096 || Y > 16.f);
}

// Pixels of one row whose luminance SGILog24 clips: the Y sample of XYZ rows, or Y as the
// conversion record computes it for RGB rows.
int64_t clippedLogLuv24(const uint8_t* row, int32_t xres, const XyzRecord* rec) {
    const float* in = reinterpret_cast<const float*>(row);
    int64_t n = 0;
    if (!rec) {
        for (int32_t x = 0; x < xres; x++, in += 3)
            n += outsideLogLuv24(in[1]);
        return n;
    }
    const double m0 = rec->matrix[1][0], m1 = rec->matrix[1][1], m2 = rec->matrix[1][2];
    for (int32_t x = 0; x < xres; x++, in += 3)
        n += outsideLogLuv24(float(m0 * in[0] + m1 * in[1] + m2 * in[2]));
    return n;
}

// ---------------------------------------------------------------- strips on the row pool

// Compressed strips do not depend on each other: libtiff's codecs start afresh at every strip.
// So pieces of consecutive strips are compressed on the row pool, each in a private TIFF file in
// memory with the encoding tags of the output, and their bytes are written to the output in order
// as raw strips: the same file as row by row.

constexpr int64_t PIECE_BYTES = 256 << 10; // pixel bytes of one piece, about
constexpr int64_t RING_BYTES = 16 << 20;   // pixel bytes of the pieces under way, about

// A growable file in memory for libtiff.
struct MemFile {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t size) {
    MemFile* m = static_cast<MemFile*>(h);
    if (size < 0) return -1;
    if (m->pos >= m->bytes.size()) return 0;
    const size_t n = std::min<uint64_t>((uint64_t)size, m->bytes.size() - m->pos);
    std::memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    return (tmsize_t)n;
}

tmsize_t memWrite(thandle_t h, void* buf, tmsize_t size) {
    MemFile* m = static_cast<MemFile*>(h);
    if (size < 0 || m->pos > (uint64_t)INT64_MAX - (uint64_t)size) return -1;
    const uint64_t end = m->pos + (uint64_t)size;
    try {
        if (end > m->bytes.size()) m->bytes.resize(end);
    } catch (const std::exception&) {
        return -1; // libtiff reports a write error
    }
    std::memcpy(m->bytes.data() + m->pos, buf, (size_t)size);
    m->pos = end;
    return size;
}

toff_t memSeek(thandle_t h, toff_t off, int whence) {
    MemFile* m = static_cast<MemFile*>(h);
    const int64_t base = whence == SEEK_CUR ? (int64_t)m->pos
                         : whence == SEEK_END ? (int64_t)m->bytes.size()
                                              : 0;
    const int64_t delta = (int64_t)off; // libtiff passes negative moves as wrapped values
    if ((delta < 0 && base + delta < 0) || (delta > 0 && base > INT64_MAX - delta))
        return (toff_t)-1;
    m->pos = (uint64_t)(base + delta);
    return (toff_t)m->pos;
}

int memClose(thandle_t) {
    return 0;
}

toff_t memSize(thandle_t h) {
    return (toff_t) static_cast<MemFile*>(h)->bytes.size();
}

// The tags that decide how libtiff compresses a strip, as the output has them.
struct StripCoding {
    uint32_t width = 0, rowsPerStrip = 0;
    uint16_t photometric = 0, compression = 0, samples = 0, bits = 0, sampleFormat = 0;
    int logFormat = -1; // SGILog data format; -1 for other codecs
};

StripCoding codingOf(TIFF* tif) {
    StripCoding c;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &c.width);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &c.rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &c.photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &c.compression);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &c.samples);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &c.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &c.sampleFormat);
    if (c.compression == COMPRESSION_SGILOG || c.compression == COMPRESSION_SGILOG24)
        TIFFGetField(tif, TIFFTAG_SGILOGDATAFMT, &c.logFormat);
    return c;
}

// One piece of strips compressed in its private file; the first libtiff error stays with it.
struct Piece {
    MemFile file;
    std::vector<uint64_t> offset, length; // of each strip in the file
    bool failed = false;
    std::string module, message;
};

int pieceError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    Piece* p = static_cast<Piece*>(user);
    if (p->message.empty()) {
        char text[TIFF_MSG_SIZE];
        std::vsnprintf(text, sizeof text, fmt, ap);
        p->module = module ? module : "";
        p->message = text;
    }
    return 1; // handled: the process-wide handler and its shared text stay out of it
}

int pieceWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// What a piece compresses: the image, its layout in the output and the RGB-to-XYZ conversion.
struct StripSource {
    const ImgWriteBuf* wb;
    StripCoding coding;
    int64_t rowBytes; // bytes of one row as the codec takes it
    const XyzRecord* xyz; // null: rows are handed over as they are
    bool log24;           // count the pixels SGILog24 clips
    std::atomic<int64_t>* clipped;
};

// The rows of one strip as the codec takes them, and their number: converted to XYZ, gathered
// into buf when the image's rows are not contiguous, or else the image's own. Pixels that SGILog24
// clips are added to clipped.
uint8_t* stripData(const StripSource& src, uint32_t strip, std::vector<uint8_t>& buf,
                   int64_t* rows, int64_t* clipped) {
    const ImgWriteBuf* wb = src.wb;
    const int64_t rps = src.coding.rowsPerStrip, top = (int64_t)strip * rps;
    const int64_t n = std::min<int64_t>(rps, wb->yres - top);
    const uint8_t* row0 = wb->img + (ptrdiff_t)top * wb->rowsize;
    *rows = n;
    if (src.log24)
        for (int64_t y = 0; y < n; y++)
            *clipped += clippedLogLuv24(row0 + (ptrdiff_t)y * wb->rowsize, wb->xres, src.xyz);
    if (!src.xyz && wb->rowsize == src.rowBytes)
        return const_cast<uint8_t*>(row0); // left alone: native byte order, no predictor
    for (int64_t y = 0; y < n; y++) {
        const uint8_t* row = row0 + (ptrdiff_t)y * wb->rowsize;
        uint8_t* out = buf.data() + y * src.rowBytes;
        if (src.xyz)
            toXyz(src.xyz->matrix, reinterpret_cast<const float*>(row), wb->xres,
                  reinterpret_cast<float*>(out));
        else
            std::memcpy(out, row, (size_t)src.rowBytes);
    }
    return buf.data();
}

// Compress strips [first, first + count) of the output into p.
void compressPiece(const StripSource& src, uint32_t first, uint32_t count, Piece& p) {
    p.file.bytes.clear();
    p.file.pos = 0;
    p.offset.clear();
    p.length.clear();
    p.failed = true;
    p.module.clear();
    p.message.clear();
    const StripCoding& c = src.coding;
    const int64_t top = (int64_t)first * c.rowsPerStrip;
    const int64_t rows = std::min<int64_t>((int64_t)count * c.rowsPerStrip, src.wb->yres - top);
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return;
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), pieceError, &p);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), pieceWarning, &p);
    std::unique_ptr<TIFF, TiffClose> t(TIFFClientOpenExt("strips", "w", &p.file, memRead, memWrite,
                                                         memSeek, memClose, memSize, fileMap,
                                                         fileUnmap, opts.get()));
    if (!t) return;
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, (uint32_t)rows);
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(t.get(), TIFFTAG_SAMPLEFORMAT, c.sampleFormat);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, c.bits);
    if (c.logFormat >= 0) TIFFSetField(t.get(), TIFFTAG_SGILOGDATAFMT, c.logFormat);
    std::vector<uint8_t> buf;
    try {
        buf.resize((size_t)(src.rowBytes * c.rowsPerStrip));
        p.offset.reserve(count);
        p.length.reserve(count);
    } catch (const std::exception&) {
        p.module = "TWwrite";
        p.message = "Out of memory for a strip";
        return;
    }
    int64_t clipped = 0;
    for (uint32_t i = 0; i < count; i++) {
        int64_t n = 0;
        uint8_t* data = stripData(src, first + i, buf, &n, &clipped);
        if (TIFFWriteEncodedStrip(t.get(), i, data, (tmsize_t)(n * src.rowBytes)) < 0) return;
        const uint64_t off = TIFFGetStrileOffset(t.get(), i);
        const uint64_t len = TIFFGetStrileByteCount(t.get(), i);
        if (off > p.file.bytes.size() || len > p.file.bytes.size() - off) {
            p.module = "TWwrite";
            p.message = "Strip outside its compressed piece";
            return;
        }
        p.offset.push_back(off);
        p.length.push_back(len);
    }
    src.clipped->fetch_add(clipped);
    p.failed = false;
}

// Write every strip of the image: compressed on the row pool, written in order. False on
// failure, with libtiff's message (or the compressing piece's) stored.
bool writeStrips(TIFF* tif, const ImgWriteBuf* wb, const XyzRecord* xyz, bool log24,
                 int64_t* clipped) {
    std::atomic<int64_t> clips{0};
    StripSource src{wb, codingOf(tif), PpixelSize(wb->csp) * (int64_t)wb->xres, xyz, log24,
                    &clips};
    const uint32_t rps = src.coding.rowsPerStrip;
    if (rps == 0 || src.rowBytes <= 0 || (int64_t)TIFFScanlineSize64(tif) != src.rowBytes) {
        storeError("TWwrite", "Unexpected strip layout");
        return false;
    }
    const uint32_t strips = (uint32_t)(((int64_t)wb->yres + rps - 1) / rps);
    const int64_t stripBytes = src.rowBytes * rps;
    const uint32_t perPiece = (uint32_t)std::clamp<int64_t>(PIECE_BYTES / stripBytes, 1, strips);
    const uint32_t rest = strips - 1; // after the first
    const int64_t nPieces = (rest + perPiece - 1) / perPiece;
    std::vector<Piece> ring;
    std::vector<uint8_t> buf;
    try {
        const int64_t slots = std::max<int64_t>(RING_BYTES / (stripBytes * perPiece), 4 * PthreadCount());
        ring.resize((size_t)std::max<int64_t>(1, std::min(slots, nPieces)));
        buf.resize((size_t)stripBytes);
    } catch (const std::exception&) {
        storeError("TWwrite", "Out of memory for compressed strips");
        return false;
    }
    // The first strip goes through the output's own codec, which so learns the file it writes:
    // SGILog then records its stored sample layout (16-bit signed) rather than the floats it
    // was handed.
    int64_t rows = 0, firstClips = 0;
    uint8_t* data = stripData(src, 0, buf, &rows, &firstClips);
    if (TIFFWriteEncodedStrip(tif, 0, data, (tmsize_t)(rows * src.rowBytes)) < 0) return false;
    clips += firstClips;
    auto make = [&](int64_t k, int slot) {
        const uint32_t s = 1 + (uint32_t)k * perPiece;
        compressPiece(src, s, std::min(perPiece, strips - s), ring[(size_t)slot]);
        return true; // a failed piece stops the writing when its turn comes
    };
    auto take = [&](int64_t k, int slot) {
        Piece& p = ring[(size_t)slot];
        if (p.failed) {
            if (p.message.empty())
                storeError("TWwrite", "Cannot compress strips");
            else
                storeError(p.module.empty() ? nullptr : p.module.c_str(), "%s", p.message.c_str());
            return false;
        }
        const uint32_t s = 1 + (uint32_t)k * perPiece;
        for (size_t i = 0; i < p.offset.size(); i++) {
            const tmsize_t len = (tmsize_t)p.length[i];
            if (TIFFWriteRawStrip(tif, s + (uint32_t)i, p.file.bytes.data() + p.offset[i], len) !=
                len)
                return false;
        }
        return true;
    };
    if (!PparallelOrdered(nPieces, (int)ring.size(), make, take)) return false;
    *clipped = clips.load();
    return true;
}

// Closes a file descriptor on every early return.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A read-write file without a name, gone when closed.
int scratchFile() {
    FILE* f = std::tmpfile();
    if (!f) return -1;
    const int fd = ::dup(fileno(f));
    std::fclose(f);
    return fd;
}

// Copy all of file from into to; the number of bytes, or -1 with errno set.
int64_t copyFile(int to, int from) {
    if (::lseek(from, 0, SEEK_SET) != 0) return -1;
    std::vector<char> buf(1 << 16);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return total;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return -1;
            done += w;
        }
        total += n;
    }
}

// Closes a file on every early return.
struct TiffCloser {
    TIFF* tif;
    ~TiffCloser() { TWclose(tif); }
};

} // namespace

long TWwrite(const char* path, const ImgWriteBuf* wb) {
    if (!path || !*path || !wb) return 0;
    // libtiff names the file in its messages: the user's name, not a temporary one.
    const char* name = wb->outName && *wb->outName ? wb->outName : path;
    TWinstallHandlers();
    errno = 0; // so that a report names only a system error of this write
    OutFile of;
    // Emptied only when it holds something: truncating a file makes ext4 push its data to the
    // disk when it is closed, which the empty temporary file of the writing protocol need not.
    of.fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    if (of.fd >= 0 &&
        (::fstat(of.fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(of.fd, 0) != 0))) {
        ::close(of.fd);
        of.fd = -1;
    }
    if (of.fd < 0) {
        storeError("TIFFOpen", "%s: Cannot open", name);
        reportMessage(name);
        return 0;
    }
    // libtiff moves back and forth in its file: a device or a pipe gets the finished file from a
    // scratch copy, in one pass.
    FdCloser device;
    if (!S_ISREG(st.st_mode)) {
        device.fd = of.fd;
        of.fd = scratchFile();
        if (of.fd < 0) {
            storeError("TIFFOpen", "%s: Cannot make a scratch file", name);
            reportMessage(name);
            return 0;
        }
    }
    TIFF* tif = TIFFClientOpen(name, "w", &of, fileRead, fileWrite, fileSeek, fileClose, fileSize,
                               fileMap, fileUnmap);
    if (!tif) {
        reportMessage(name);
        ::close(of.fd);
        return 0;
    }
    TIFFSetFileno(tif, of.fd);
    off_t end = 0;
    {
        TiffCloser closer{tif};
        const TWrowWriter writeRow = TWsetup(tif, wb);
        if (!writeRow) {
            errno = 0; // the cause is the image, not the system
            reportMessage(name);
            return 0;
        }
        uint16_t compression = COMPRESSION_NONE;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        const bool log24 = compression == COMPRESSION_SGILOG24;
        const XyzRecord* rec = writeRow == xyzRow ? findRecord(of.fd) : nullptr;
        int64_t clipped = 0;
        uint32_t rowsPerStrip = 0;
        TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // SGILog24 dithers with the C library's random numbers, one after another, so its strips
        // are compressed in order.
        if (compression != COMPRESSION_NONE && compression != COMPRESSION_SGILOG24 &&
            PthreadCount() > 1 && (int64_t)rowsPerStrip < wb->yres) {
            if (!writeStrips(tif, wb, rec, log24, &clipped)) {
                reportMessage(name);
                return 0;
            }
        } else {
            // Its dither goes on from the draws this run has made (a JPEG's decoding).
            if (log24) PhandSequenceToCLibrary();
            for (int32_t y = 0; y < wb->yres; y++) {
                const uint8_t* row = wb->img + (ptrdiff_t)y * wb->rowsize;
                if (log24) clipped += clippedLogLuv24(row, wb->xres, rec);
                if (!writeRow(tif, row, (uint32_t)y)) {
                    reportMessage(name);
                    return 0;
                }
            }
        }
        if (clipped)
            PERROR(ERwarning, PformatMsg("LogLuv24 output '%s': %lld pixels with luminance outside "
                                         "2^-12..16 clipped",
                                         name, (long long)clipped));
        if (!TIFFFlush(tif)) {
            reportMessage(name);
            return 0;
        }
        if (device.fd >= 0) {
            end = (off_t)copyFile(device.fd, of.fd);
            if (end < 0) {
                storeError("TIFFFlush", "%s: Cannot write", name);
                reportMessage(name);
                return 0;
            }
            if (::close(device.fd) != 0) {
                device.fd = -1;
                storeError("TIFFClose", "%s: Cannot close", name);
                reportMessage(name);
                return 0;
            }
            device.fd = -1;
        } else {
            end = ::lseek(of.fd, 0, SEEK_END);
        }
        if (end <= 0) {
            storeError("TIFFFlush", "%s: Cannot find the end of the file", name);
            reportMessage(name);
            return 0;
        }
    }
    if (of.closeErrno) {
        storeError("TIFFClose", "%s: Cannot close", name);
        errno = of.closeErrno;
        reportMessage(name);
        return 0;
    }
    return (long)end;
}

const ImgWriter tiffWriter = {"tif", TWdescribe, TWwrite};
