// The TIFF writer: chooses the TIFF encoding from the image's descriptor and a quality number,
// writes the metadata into tags and the rows through libtiff.
#include "ptiffwrite.h"

#include "spec_rgb.h"

#include <algorithm>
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

// Convert the row to XYZ (matrix times RGB, as colorTransform computes it) and write that.
bool xyzRow(TIFF* tif, const uint8_t* row, uint32_t y) {
    XyzRecord* rec = findRecord(TIFFFileno(tif));
    if (!rec) return false;
    const float* in = reinterpret_cast<const float*>(row);
    float* out = rec->row.get();
    // The matrix in locals (the same values as doubles), so that it stays in registers.
    double m[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m[i][j] = rec->matrix[i][j];
    for (int32_t x = 0; x < rec->xres; x++, in += 3, out += 3) {
        const double c0 = in[0], c1 = in[1], c2 = in[2];
        out[0] = float(m[0][0] * c0 + m[0][1] * c1 + m[0][2] * c2);
        out[1] = float(m[1][0] * c0 + m[1][1] * c1 + m[1][2] * c2);
        out[2] = float(m[2][0] * c0 + m[2][1] * c1 + m[2][2] * c2);
    }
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
        const XyzRecord* rec = log24 ? findRecord(of.fd) : nullptr;
        int64_t clipped = 0;
        for (int32_t y = 0; y < wb->yres; y++) {
            const uint8_t* row = wb->img + (ptrdiff_t)y * wb->rowsize;
            if (log24) clipped += clippedLogLuv24(row, wb->xres, rec);
            if (!writeRow(tif, row, (uint32_t)y)) {
                reportMessage(name);
                return 0;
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
