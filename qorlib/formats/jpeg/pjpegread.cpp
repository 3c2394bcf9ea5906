// The JPEG reader (prefix JR) and the Exif thumbnail decoder.
//
// Every sequence of libjpeg calls runs in a function that sets the jump point of libjpeg's error
// exit and holds nothing with a destructor; the reader record itself is on the heap, so a jump
// loses nothing. A libjpeg failure is final for the reader (state 4).
#include "pjpegread.h"

#include "jhcodec.h"
#include "pexif.h"
#include "scoped.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr unsigned MARKER_LIMIT = 0xFFFD; // longest saved APP0/APP1 segment
constexpr size_t EXIF_HEADER = 6;         // "Exif" and two zero bytes before the TIFF header
constexpr size_t EXIF_MIN_SEGMENT = 16;
constexpr int MAX_EXIF_SEGMENTS = 8; // Exif blocks of one file that are interpreted
// libjpeg's coefficient buffers (multi-scan files) get 1 KiB per byte of the file: a Huffman
// coded block takes at least one bit, and its coefficients 128 bytes. Plus room for the rest.
constexpr int64_t DECODER_MEMORY_PER_BYTE = 1024;
constexpr int64_t DECODER_MEMORY_BASE = int64_t(256) << 20;
// A thumbnail decodes into at most this many bytes, and libjpeg gets as much for it.
constexpr int64_t THUMBNAIL_MAX_BYTES = int64_t(64) << 20;

bool dequantizingIdct = true;

// ---------------------------------------------------------------- errors

// libjpeg's error manager with the codec's handlers, plus the first warning that tells of
// damaged data (libjpeg then goes on with made-up data).
struct JRErrorMgr {
    jpeg_error_mgr pub; // first: libjpeg's err points here
    void (*codecEmit)(j_common_ptr, int);
    int damage; // message code of the first damage warning, 0 = none
    char damageText[JMSG_LENGTH_MAX];
};

bool isDamage(int code) {
    switch (code) {
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_ARITH_BAD_CODE:
        return true;
    default:
        return false;
    }
}

void emitMessage(j_common_ptr cinfo, int level) {
    JRErrorMgr* e = reinterpret_cast<JRErrorMgr*>(cinfo->err);
    if (level < 0 && e->damage == 0 && isDamage(e->pub.msg_code)) {
        e->damage = e->pub.msg_code;
        (*e->pub.format_message)(cinfo, e->damageText);
    }
    e->codecEmit(cinfo, level);
}

void initErrorMgr(JRErrorMgr* e) {
    jhStdError(&e->pub);
    e->codecEmit = e->pub.emit_message;
    e->pub.emit_message = emitMessage;
    e->damage = 0;
    e->damageText[0] = '\0';
}

// Reader error code of a libjpeg message code.
int errorCodeOf(int msgCode) {
    switch (msgCode) {
    case JERR_COMPONENT_COUNT:
    case JERR_BAD_COMPONENT_ID:
    case JERR_BAD_DCT_COEF:
    case JERR_BAD_DCTSIZE:
    case JERR_BAD_HUFF_TABLE:
    case JERR_BAD_IN_COLORSPACE:
    case JERR_BAD_J_COLORSPACE:
    case JERR_BAD_LENGTH:
    case JERR_BAD_PRECISION:
    case JERR_EMPTY_IMAGE:
    case JERR_EOI_EXPECTED:
    case JERR_NO_HUFF_TABLE:
    case JERR_NO_QUANT_TABLE:
    case JERR_NO_SOI:
    case JERR_SOF_DUPLICATE:
    case JERR_SOF_NO_SOS:
    case JERR_SOI_DUPLICATE:
    case JERR_UNKNOWN_MARKER:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_TOO_MUCH_DATA:
        return IREformat;
    case JERR_FILE_READ:
    case JERR_TFILE_CREATE:
    case JERR_TFILE_READ:
    case JERR_TFILE_SEEK:
    case JERR_TFILE_WRITE:
    case JERR_XMS_READ:
        return IREread;
    case JERR_INPUT_EMPTY:
    case JERR_INPUT_EOF:
    case JERR_MISSING_DATA:
    case JERR_NO_IMAGE:
    case JERR_TOO_LITTLE_DATA:
    case JWRN_JPEG_EOF:
        return IREtruncated;
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
        return IREmemory; // the second: over the decoder's memory limit
    case JERR_SOF_UNSUPPORTED:
    case JWRN_ADOBE_XFORM:
        return IREunsupported;
    default:
        return IREunknown;
    }
}

// ---------------------------------------------------------------- the reader record

// The ImgReader head first; JRclose frees the row buffers, the Exif copies, the decompressor,
// the stream and the record.
struct JpegReader : ImgReader {
    JpegReader() : ImgReader{} {
        std::memset(static_cast<void*>(&jh), 0, sizeof jh);
        std::memset(&jerr, 0, sizeof jerr);
    }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    int32_t state = 0; // 0 closed, 1 at the start, 2 header read, 3 decompressing, 4 failed
    FILE* stream = nullptr;
    int64_t fileSize = 0;
    JHDecompress jh;         // libjpeg's decompression fields first
    JRErrorMgr jerr;         // jh.err
    JHErrorJump jump{};      // jh.client_data: the jump point of the error exit
    bool created = false;    // jh holds a decompressor
    uint8_t* row8 = nullptr; // one output row of bytes (malloc'd)
    float* rowF = nullptr;   // one output row of float RGB, JPEG-HDR only (malloc'd)
    bool hdrFile = false;    // the header is a JPEG-HDR one
    bool hdrOut = false;     // the rows being delivered are float RGB
    bool described = false;  // size, encoding and metadata taken from the first header
    ImgColorSpace rows{};    // encoding of the rows being delivered
    // Taken from the first header (libjpeg may free its own copies once decoding is finished).
    MallocPtr<uint8_t> exif[MAX_EXIF_SEGMENTS]; // Exif blocks after their 6-byte header
    size_t exifLen[MAX_EXIF_SEGMENTS] = {};
    int nExif = 0;
    int quality = -1;
    int densityUnit = 0;
    int xDensity = 0;
    float sampleToNits = 0;
};

JpegReader* jpg(ImgReader* r) {
    return static_cast<JpegReader*>(r);
}

int setError(JpegReader* jr, int code, const char* msg) {
    return PsetReaderError(jr, code, msg);
}

// A failure of the decoding itself: final.
bool failed(JpegReader* jr, int code, const char* msg) {
    jr->state = 4;
    setError(jr, code, msg);
    return false;
}

bool routineFailure(JpegReader* jr) {
    setError(jr, IREunknown, "JPEG reader routine failure");
    return false;
}

// The jump branch: record libjpeg's failure.
void libjpegFailed(JpegReader* jr) {
    const int code = jr->jerr.pub.msg_code;
    failed(jr, errorCodeOf(code), jhMessage);
}

// A damage warning since the last look fails the reader with libjpeg's text.
bool undamaged(JpegReader* jr) {
    if (jr->jerr.damage == 0) return true;
    return failed(jr, errorCodeOf(jr->jerr.damage), jr->jerr.damageText);
}

void freeRows(JpegReader* jr) {
    std::free(jr->row8);
    jr->row8 = nullptr;
    std::free(jr->rowF);
    jr->rowF = nullptr;
}

// ---------------------------------------------------------------- header

bool isExifSegment(const jpeg_saved_marker_ptr m) {
    return m->marker == JPEG_APP0 + 1 && m->data_length >= EXIF_MIN_SEGMENT &&
           std::memcmp(m->data, "Exif", 5) == 0;
}

// The quality whose scaling of the standard luminance table gives the component 1 table.
int estimateQuality(const jpeg_decompress_struct* c) {
    // ITU-T T.81 Annex K luminance table, top-left 4 x 4.
    static const double stdLum[16] = {16, 11, 10, 16, 12, 12, 14, 19,
                                      14, 13, 16, 24, 14, 17, 22, 29};
    if (!c->comp_info) return -1;
    for (int ci = c->num_components - 1; ci >= 0; ci--) {
        const jpeg_component_info& comp = c->comp_info[ci];
        if (comp.component_id != 1) continue;
        if (comp.quant_tbl_no < 0 || comp.quant_tbl_no >= NUM_QUANT_TBLS) return -1;
        const JQUANT_TBL* t = c->quant_tbl_ptrs[comp.quant_tbl_no];
        if (!t) return -1;
        double sum = 0;
        int count = 0;
        for (int r = 0; r < 4; r++)
            for (int col = 0; col < 4; col++) {
                const unsigned v = t->quantval[r * DCTSIZE + col];
                if (v >= 255) continue;
                count++;
                if (v > 1) sum += v / stdLum[r * 4 + col];
            }
        if (count == 0) return 0;
        const int s = (int)(100 * sum / count + 0.5);
        return s <= 100 ? (200 - s) / 2 : 5000 / s;
    }
    return -1;
}

// Keep what metadata calls need of the header.
void keepHeaderData(JpegReader* jr) {
    const JHDecompress& h = jr->jh;
    for (jpeg_saved_marker_ptr m = h.marker_list; m && jr->nExif < MAX_EXIF_SEGMENTS; m = m->next) {
        if (!isExifSegment(m)) continue;
        const size_t n = m->data_length - EXIF_HEADER;
        MallocPtr<uint8_t> copy = PallocArray<uint8_t>((int64_t)n);
        if (!copy) continue;
        std::memcpy(copy.get(), m->data + EXIF_HEADER, n);
        jr->exif[jr->nExif] = std::move(copy);
        jr->exifLen[jr->nExif++] = n;
    }
    jr->quality = estimateQuality(&h);
    jr->densityUnit = h.density_unit;
    jr->xDensity = h.X_density;
    jr->sampleToNits = jr->hdrFile ? h.sampleToNits : 0;
}

// Whether the file can hold the frame it declares. Huffman coding spends at least one bit on
// every block of every component (its DC code), so a frame needs at least that many bits;
// arithmetic coding can do with less and is not judged.
bool plausibleSize(const JpegReader* jr) {
    const JHDecompress& h = jr->jh;
    if (h.arith_code || !h.comp_info) return true;
    int64_t blocks = 0;
    for (int ci = 0; ci < h.num_components; ci++)
        blocks += (int64_t)h.comp_info[ci].width_in_blocks * h.comp_info[ci].height_in_blocks;
    return blocks <= jr->fileSize * 8;
}

// Size, native encoding and pixel aspect from the first header; false for a color space that
// cannot be read or a file too small for its frame.
bool describe(JpegReader* jr) {
    const JHDecompress& h = jr->jh;
    if (!plausibleSize(jr))
        return failed(jr, IREtruncated,
                      PformatMsg("file too small for a %ux%u image", (unsigned)h.image_width,
                                 (unsigned)h.image_height));
    jr->xres = (int32_t)h.image_width;
    jr->yres = (int32_t)h.image_height;
    jr->pixAspect = 1.f;
    if (h.density_unit != 0 && h.X_density != 0 && h.Y_density != 0)
        jr->pixAspect = (float)h.Y_density / (float)h.X_density;
    if (jr->hdrFile) {
        jr->cs = PcopyColorSpace(ICSlinear709);
        jr->encoding = "HDR YCbCr";
        return true;
    }
    ImgPixelFormat format = IPFrgb;
    switch (h.jpeg_color_space) {
    case JCS_GRAYSCALE:
        jr->cs = PcopyColorSpace(ICSgray8);
        jr->encoding = "DCT grayscale";
        return true;
    case JCS_RGB:
        jr->encoding = "DCT RGB";
        break;
    case JCS_YCbCr:
        jr->encoding = "DCT YCbCr";
        break;
    case JCS_CMYK:
        jr->encoding = "DCT CMYK";
        format = IPFcmyk;
        break;
    case JCS_YCCK: // libjpeg delivers it as CMYK
        jr->encoding = "DCT YCCK";
        format = IPFcmyk;
        break;
    default:
        failed(jr, IREunsupported,
               PformatMsg("cannot convert JPEG color space (%d)", (int)h.jpeg_color_space));
        return false;
    }
    ImgColorSpace cs = PcopyColorSpace(ICSsRGB);
    if (jr->nExif > 0) {
        TiffDirReader dir;
        ImgColorSpace exif;
        if (TDopenMemory(&dir, jr->exif[0].get(), jr->exifLen[0]) && ExifColorSpace(&exif, &dir) &&
            exif.format == IPFrgb)
            cs = exif;
    }
    cs.format = format;
    cs.permanent = 0;
    jr->cs = cs;
    return true;
}

// Read the header (again, from the top of the file, unless the stream is at its start).
bool readHeader(JpegReader* jr) {
    if (!jr->stream) return routineFailure(jr);
    if (jr->state != 1) {
        jhAbortDecompress(&jr->jh);
        freeRows(jr);
        std::clearerr(jr->stream);
        if (fseeko(jr->stream, 0, SEEK_SET) != 0) return failed(jr, IREread, "cannot rewind file");
        jr->state = 1;
    }
    jpeg_save_markers(&jr->jh, JPEG_APP0 + 1, MARKER_LIMIT);
    jpeg_save_markers(&jr->jh, JPEG_APP0, MARKER_LIMIT);
    jhStreamSource(&jr->jh, jr->stream);
    const int code = jhReadHeader(&jr->jh);
    if (code != JPEG_HEADER_OK && code != JH_HEADER_HDR) {
        jr->state = 4;
        return routineFailure(jr);
    }
    if (!undamaged(jr)) return false;
    jr->state = 2;
    if (!jr->described) {
        jr->hdrFile = code == JH_HEADER_HDR;
        keepHeaderData(jr);
        if (!describe(jr)) return false;
        jr->described = true;
    }
    jr->firstBand = jr->nextBand = ImgRect{0, jr->xres, 0, 1};
    return true;
}

// ---------------------------------------------------------------- decoding

// The encoding of the rows libjpeg (or the JPEG-HDR decoder) delivers.
bool rowEncoding(JpegReader* jr) {
    if (jr->hdrOut) {
        jr->rows = PcopyColorSpace(jr->cs);
        return true;
    }
    // The foreground of a JPEG-HDR file is sRGB.
    ImgColorSpace base = jr->cs.dtype == IDTfloat ? PcopyColorSpace(ICSsRGB) : jr->cs;
    base.dtype = IDTubyte;
    base.permanent = 0;
    const bool grayBase = base.format == IPFgray;
    ImgColorSpace c = base;
    switch (jr->jh.out_color_space) {
    case JCS_GRAYSCALE:
        c.format = IPFgray;
        if (!grayBase) {
            c.prims[0][0] = base.prims[3][0];
            c.prims[0][1] = base.prims[3][1];
            for (int i = 1; i < 4; i++)
                c.prims[i][0] = c.prims[i][1] = 0;
        }
        break;
    case JCS_RGB:
        if (grayBase) {
            c = PcopyColorSpace(ICSsRGB);
            c.gamma = base.gamma;
        }
        c.format = IPFrgb;
        break;
    case JCS_CMYK:
        c.format = IPFcmyk;
        break;
    default:
        return false;
    }
    jr->rows = c;
    return PnComponents(&c) == jr->jh.output_components;
}

// Start decompressing at the chosen scale and output color space.
bool start(JpegReader* jr, bool hdr) {
    if (jr->state != 2) return routineFailure(jr);
    JHDecompress* jh = &jr->jh;
    jh->dct_method = JDCT_FLOAT;
    if (hdr && jr->cs.dtype != IDTfloat) return routineFailure(jr);
    jh->scale_num = 1;
    if (hdr) {
        if (!jhStartDecompress(jh)) return failed(jr, IREunknown, "JPEG reader routine failure");
    } else {
        jpeg_start_decompress(jh);
        if (dequantizingIdct) jhUseDequantizingIdct(jh);
    }
    if (!undamaged(jr)) return false;
    jr->hdrOut = hdr;
    if (!rowEncoding(jr))
        return failed(
            jr, IREunsupported,
            PformatMsg("cannot convert JPEG color space (%d)", (int)jh->jpeg_color_space));
    jr->nextBand = ImgRect{0, jr->xres, 0, (int32_t)jh->scale_denom};
    freeRows(jr);
    if (hdr) {
        const int64_t n = PcheckedSize(1, jh->output_width, 3);
        jr->rowF = n > 0 ? static_cast<float*>(std::malloc((size_t)n * sizeof(float))) : nullptr;
    } else {
        const int64_t n = PcheckedSize(1, jh->output_width, jh->output_components);
        jr->row8 = n > 0 ? static_cast<uint8_t*>(std::malloc((size_t)n)) : nullptr;
    }
    if (!jr->rowF && !jr->row8) return failed(jr, IREmemory, "cannot allocate scanline buffer");
    jr->state = 3;
    return true;
}

// Decode the next output row into dest8 or destF (null: into the reader's own row).
bool nextRow(JpegReader* jr, uint8_t* dest8, float* destF) {
    if (jr->state != 3 || jr->nextBand.ytop >= jr->yres) return routineFailure(jr);
    if (jr->hdrOut) {
        if (!jhReadScanline(&jr->jh, destF ? destF : jr->rowF))
            return failed(jr, IREunknown, "JPEG reader routine failure");
    } else {
        JSAMPROW row = dest8 ? dest8 : jr->row8;
        if (jpeg_read_scanlines(&jr->jh, &row, 1) != 1)
            return failed(jr, IREunknown, "JPEG reader routine failure");
    }
    jr->nextBand.ytop = jr->nextBand.ybottom;
    jr->nextBand.ybottom += (int32_t)jr->jh.scale_denom;
    // After the last row libjpeg reads on to the end of the image, where damage that left
    // the rows complete (data the decoder did not use) shows.
    if (jr->nextBand.ytop >= jr->yres) {
        if (jr->hdrOut)
            jhFinishDecompress(&jr->jh);
        else
            jpeg_finish_decompress(&jr->jh);
    }
    return undamaged(jr);
}

// Check and align the request, restart when it lies above the next row, start decompressing
// and skip to its first row.
bool prepare(JpegReader* jr, ImgReadBuf* rb) {
    const ImgRect& q = rb->rect;
    if (rb->subsample <= 0 || !PrectValid(q) || q.xleft < 0 || q.ytop < 0 || q.xright > jr->xres ||
        q.ybottom > jr->yres)
        return routineFailure(jr);
    PalignReadRect(rb);
    if (jr->state == 3 && rb->rect.ytop < jr->nextBand.ytop && !readHeader(jr)) return false;
    bool hdr = rb->cs.dtype == IDTfloat && jr->cs.dtype == IDTfloat;
    if (jr->state == 2) {
        JHDecompress* jh = &jr->jh;
        const int s = rb->subsample;
        jh->scale_denom = s >= 8 ? 8 : s >= 4 ? 4 : s >= 2 ? 2 : 1;
        switch (rb->cs.format) {
        case IPFrgb:
            if (!hdr) jh->out_color_space = JCS_RGB;
            break;
        case IPFcmy:
        case IPFcmyk:
            if (jh->jpeg_color_space == JCS_CMYK || jh->jpeg_color_space == JCS_YCCK)
                jh->out_color_space = JCS_CMYK;
            hdr = false;
            break;
        case IPFgray:
            jh->out_color_space = JCS_GRAYSCALE;
            hdr = false;
            break;
        default:
            jh->out_color_space = JCS_RGB;
            break;
        }
        if (!start(jr, hdr)) return false;
    }
    while (jr->nextBand.ytop < rb->rect.ytop)
        if (!nextRow(jr, nullptr, nullptr)) return false;
    return true;
}

bool readRec(JpegReader* jr, ImgReadBuf* rb) {
    if (!prepare(jr, rb)) return false;
    bool allocate = rb->buf == nullptr;
    // The request keeps its encoding only when it is the one delivered.
    const ImgColorSpace& got = jr->rows;
    if (!PmatchColorSpace(&rb->cs, &got, PCMformat | PCMgamma | PCMprims | PCMwhite) ||
        PisLogEncoded(&rb->cs) || rb->cs.dtype != got.dtype) {
        rb->cs = got;
        allocate = true;
    }
    const int step = (int)jr->jh.scale_denom;
    if (rb->subsample != step) {
        rb->subsample = step;
        allocate = true;
    }
    const int psize = PpixelSize(&rb->cs);
    if (allocate) {
        // One output row of the full width, in a buffer of ours that the caller frees.
        const int w = jr->xres / step > 0 ? jr->xres / step : 1;
        rb->rect = ImgRect{0, w * step, jr->nextBand.ytop, jr->nextBand.ytop + step};
        const int64_t size = PcheckedSize(1, w, psize);
        if (size <= 0) {
            setError(jr, IREunknown, "internal buffer size error");
            return false;
        }
        rb->buf = static_cast<uint8_t*>(std::malloc((size_t)size));
        if (!rb->buf) {
            setError(jr, IREmemory, "cannot allocate new read buffer");
            return false;
        }
    }
    const ImgRect& r = rb->rect;
    const int64_t rows = (r.ybottom - r.ytop) / step, n = (r.xright - r.xleft) / step;
    const int64_t x0 = r.xleft / step, outW = jr->jh.output_width;
    const int64_t rowBytes = n * psize;
    const int64_t outPixel = jr->hdrOut ? 3 * (int64_t)sizeof(float) : jr->jh.output_components;
    if (n <= 0 || x0 + n > outW || psize != outPixel) return routineFailure(jr);
    // Rows of the full output width go straight into the caller's buffer.
    const bool straight = x0 == 0 && n == outW;
    const uint8_t* own = jr->hdrOut ? reinterpret_cast<const uint8_t*>(jr->rowF) : jr->row8;
    for (int64_t k = 0; k < rows; k++) {
        uint8_t* dst = rb->buf + k * rowBytes;
        if (straight) {
            if (!nextRow(jr, jr->hdrOut ? nullptr : dst,
                         jr->hdrOut ? reinterpret_cast<float*>(dst) : nullptr))
                return false;
        } else {
            if (!nextRow(jr, nullptr, nullptr)) return false;
            std::memcpy(dst, own + x0 * psize, (size_t)rowBytes);
        }
    }
    return true;
}

// ---------------------------------------------------------------- jump points

bool openJumped(JpegReader* jr) {
    if (setjmp(jr->jump.env)) {
        libjpegFailed(jr);
        return false;
    }
    jhCreateDecompress(&jr->jh, JPEG_LIB_VERSION, JH_VERSION, sizeof(jpeg_decompress_struct),
                       sizeof(JHDecompress));
    jr->created = true;
    const int64_t limit = jr->fileSize < (INT64_MAX - DECODER_MEMORY_BASE) / DECODER_MEMORY_PER_BYTE
                              ? jr->fileSize * DECODER_MEMORY_PER_BYTE + DECODER_MEMORY_BASE
                              : INT64_MAX;
    jr->jh.mem->max_memory_to_use = limit < LONG_MAX ? (long)limit : LONG_MAX;
    jr->state = 1;
    return readHeader(jr);
}

int readRecJumped(JpegReader* jr, ImgReadBuf* rb) {
    if (setjmp(jr->jump.env)) {
        libjpegFailed(jr);
        return jr->errCode;
    }
    if (!readRec(jr, rb) && jr->errCode == IREnone) routineFailure(jr);
    return jr->errCode;
}

// ---------------------------------------------------------------- operations

void JRclose(ImgReader* r);

ImgReader* JRopen(const char* path) {
    if (!path) return nullptr;
    JpegReader* jr = new (std::nothrow) JpegReader;
    if (!jr) return nullptr;
    jr->kind = &jpegKind;
    jr->stream = std::fopen(path, "rb");
    if (!jr->stream) {
        delete jr;
        return nullptr;
    }
    std::setvbuf(jr->stream, nullptr, _IOFBF, 1 << 16);
    if (fseeko(jr->stream, 0, SEEK_END) == 0) jr->fileSize = (int64_t)ftello(jr->stream);
    std::rewind(jr->stream);
    if (jr->fileSize < 0) jr->fileSize = 0;
    Pstrlcpy(jr->file, path, sizeof jr->file);
    jr->encoding = nullptr;
    jr->frame = -1;
    initErrorMgr(&jr->jerr);
    jr->jh.err = &jr->jerr.pub;
    jr->jh.client_data = &jr->jump;
    if (openJumped(jr)) {
        jr->frame = 0;
        jr->nframes = 1;
        jr->seqKind = 0;
        jr->frameTime = 0;
        jr->errCode = IREnone;
        return jr;
    }
    if (jr->jerr.pub.msg_code == JERR_NO_SOI) {
        // Not a JPEG: another reader may take the file, so nothing is said here.
        JRclose(jr);
        errno = 0;
        return nullptr;
    }
    return jr;
}

int JRgetInfo(ImgReader* r, ImgInfo* info) {
    if (!r || !info) return IREunknown;
    JpegReader* jr = jpg(r);
    if (jr->state != 2 && jr->state != 3) return jr->errCode = IREunknown;
    *info = defImgInfo;
    if (jr->densityUnit == 1 && jr->xDensity > 0) {
        info->hdensity = (float)jr->xDensity;
        info->flags |= IIFhdensity;
    } else if (jr->densityUnit == 2 && jr->xDensity > 0) {
        info->hdensity = (float)(jr->xDensity * 2.54);
        info->flags |= IIFhdensity;
    }
    for (int i = 0; i < jr->nExif; i++) {
        TiffDirReader dir;
        if (TDopenMemory(&dir, jr->exif[i].get(), jr->exifLen[i])) ExifReadInfo(info, &dir);
    }
    if (jr->quality >= 0) {
        info->quality = jr->quality;
        info->flags |= IIFquality;
    }
    if (jr->sampleToNits > 0 && std::isfinite(jr->sampleToNits)) {
        info->stonits = jr->sampleToNits;
        info->flags |= IIFstonits;
    }
    return jr->errCode = IREnone;
}

int JRgetThumbnail(ImgReader* r, ImgStruct* image) {
    if (!r) return IREunknown;
    JpegReader* jr = jpg(r);
    if ((jr->state == 2 || jr->state == 3) && image && jr->nExif > 0) {
        TiffDirReader dir;
        if (TDopenMemory(&dir, jr->exif[0].get(), jr->exifLen[0]) && ExifReadThumbnail(image, &dir))
            return jr->errCode = IREnone;
    }
    return setError(jr, IREunsupported, "no thumbnail");
}

int JRreadRec(ImgReader* r, ImgReadBuf* rb) {
    if (!r) return IREunknown;
    JpegReader* jr = jpg(r);
    if (!rb || (jr->state != 2 && jr->state != 3)) {
        routineFailure(jr);
        return jr->errCode;
    }
    jr->errCode = IREnone;
    return readRecJumped(jr, rb);
}

void JRclose(ImgReader* r) {
    if (!r) return;
    JpegReader* jr = jpg(r);
    freeRows(jr);
    if (jr->stream) {
        if (jr->created) jhDestroyDecompress(&jr->jh);
        std::fclose(jr->stream);
        jr->stream = nullptr;
    }
    jr->state = 0;
    delete jr;
}

// ---------------------------------------------------------------- thumbnails

// Decode a JPEG thumbnail held in memory into image.
bool decodeThumbnail(ImgStruct* image, const uint8_t* data, size_t len) {
    jpeg_decompress_struct c;
    JRErrorMgr jerr;
    JHErrorJump jump;
    std::memset(&c, 0, sizeof c);
    initErrorMgr(&jerr);
    jump.warning = 0;
    c.err = &jerr.pub;
    c.client_data = &jump;
    if (setjmp(jump.env)) {
        jpeg_destroy_decompress(&c);
        PfreeImage(image);
        return false;
    }
    jpeg_CreateDecompress(&c, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    c.mem->max_memory_to_use = (long)THUMBNAIL_MAX_BYTES;
    jpeg_mem_src(&c, data, (unsigned long)len);
    bool ok = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK && jerr.damage == 0;
    if (ok) {
        c.out_color_space = JCS_RGB;
        if (image->xres > 0 && image->yres > 0) {
            // Halve while the wanted size, scaled back up, is still below the thumbnail's in
            // the limiting dimension (at most to an eighth).
            const int64_t tw = c.image_width, th = c.image_height;
            const int64_t ww = image->xres, wh = image->yres;
            const bool byWidth = th * ww < tw * wh;
            const int64_t want = byWidth ? ww : wh, have = byWidth ? tw : th;
            unsigned d = 1;
            while (d < 8 && d * want < have)
                d *= 2;
            c.scale_denom = d;
        }
        jpeg_start_decompress(&c);
        const int64_t W = c.output_width, H = c.output_height;
        const int64_t bytes = PcheckedSize(H, W, 3);
        ok = jerr.damage == 0 && c.output_components == 3 &&
             PmatchColorSpace(image->csp, &ICSsRGB, PCMtype) && bytes > 0 &&
             bytes <= THUMBNAIL_MAX_BYTES;
        if (ok) {
            // Pixels the image has are kept only when they hold the whole thumbnail.
            if (image->img && (image->xres < W || image->yres < H)) PfreeImage(image);
            image->xres = (int32_t)W;
            image->yres = (int32_t)H;
            ok = PnewImage(image, 0) != 0;
        }
        while (ok && c.output_scanline < c.output_height) {
            JSAMPROW row = PpixelAddr(image, 0, (int)c.output_scanline);
            ok = jpeg_read_scanlines(&c, &row, 1) == 1 && jerr.damage == 0;
        }
        if (ok) jpeg_finish_decompress(&c);
    }
    jpeg_destroy_decompress(&c);
    if (!ok) PfreeImage(image);
    return ok;
}

} // namespace

const ImgReaderKind jpegKind = {
    "JPEG.jpg.jfif.jff.jiff", JRopen,  nullptr,   JRgetInfo,
    JRgetThumbnail,           nullptr, JRreadRec, JRclose,
};

void JRuseDequantizingIdct(bool on) {
    dequantizingIdct = on;
}

bool ExifReadThumbnail(ImgStruct* image, TiffDirReader* dir) {
    if (!image) return false;
    if (!dir || !TDselectIfd(dir, 1)) {
        PfreeImage(image);
        return false;
    }
    const int64_t compression = TDgetInt(dir, 259);
    const int64_t offset = TDgetInt(dir, 513), length = TDgetInt(dir, 514);
    const int64_t size = TDlength(dir);
    // The whole thumbnail must lie in the stream (64-bit sums: offset and length are 32-bit).
    if (compression != 6 || offset <= 0 || length <= 0 || offset > size || length > size - offset) {
        PfreeImage(image);
        return false;
    }
    // A block in memory (a JPEG's Exif segment) is decoded where it is; a file is read first.
    if (dir->mem) return decodeThumbnail(image, dir->mem + offset, (size_t)length);
    MallocPtr<uint8_t> bytes = PallocArray<uint8_t>(length);
    if (!bytes || !TDposition(dir, offset) ||
        TDread(dir, bytes.get(), (size_t)length) != (size_t)length) {
        PfreeImage(image);
        return false;
    }
    return decodeThumbnail(image, bytes.get(), (size_t)length);
}
