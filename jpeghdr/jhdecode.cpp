// JPEG-HDR decoding: the APP11 "HDR_RI" segments are collected into a temporary file while the
// header is read; starting decodes that ratio image and brings it to the foreground's size
// (optionally sharpened against the foreground's luminance: post-correction); every row is then
// the sRGB-decoded, re-saturated foreground times its ratio.
#include "jhprivate.h"

#include "pimage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------- record and source

void jhCreateDecompress(JHDecompress* jd, int jpegVersion, int codecVersion, size_t jpegSize,
                        size_t codecSize) {
    // Both checks go through jd->err, so the caller must have set the error manager before this
    // call. They catch a caller built with another layout of the record before any field is
    // written.
    if (codecVersion != JH_VERSION) ERREXIT2(jd, JERR_BAD_LIB_VERSION, JH_VERSION, codecVersion);
    if (codecSize != sizeof(JHDecompress))
        ERREXIT2(jd, JERR_BAD_STRUCT_SIZE, (int)sizeof(JHDecompress), (int)codecSize);
    jpeg_decompress_struct* base = jd;
    // Only the fields behind the libjpeg part are cleared, which leaves the caller's err and
    // client_data in place. The null pointers let releaseCodecData run even if nothing was
    // allocated.
    std::memset(reinterpret_cast<char*>(base) + sizeof(jpeg_decompress_struct), 0,
                sizeof(JHDecompress) - sizeof(jpeg_decompress_struct));
    jd->correction = 1;
    jd->alpha = 1;
    jd->beta = 1;
    jpeg_CreateDecompress(jd, jpegVersion, jpegSize);
}

namespace {

constexpr size_t SOURCE_BLOCK = 4096;

// pub has to stay the first member: the callbacks get cinfo->src and cast it back to the whole
// record.
struct StreamSource {
    jpeg_source_mgr pub;
    FILE* fp;
    bool atStart;
    bool atEnd; // the stream is exhausted: every refill is the fake end marker
    JOCTET buf[SOURCE_BLOCK];
};

void initSource(j_decompress_ptr cinfo) {
    StreamSource* s = reinterpret_cast<StreamSource*>(cinfo->src);
    s->atStart = true;
    s->atEnd = false;
}

// Refills the whole buffer and never suspends. An empty stream is an error, while a stream that
// ends later gives a warning and two bytes that read as an end marker, so libjpeg can finish with
// the rows it has.
boolean fillSource(j_decompress_ptr cinfo) {
    StreamSource* s = reinterpret_cast<StreamSource*>(cinfo->src);
    size_t n = s->atEnd ? 0 : std::fread(s->buf, 1, SOURCE_BLOCK, s->fp);
    if (n == 0) {
        s->atEnd = true;
        if (s->atStart) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s->buf[0] = 0xFF; // a fake end of image
        s->buf[1] = JPEG_EOI;
        n = 2;
    }
    s->pub.next_input_byte = s->buf;
    s->pub.bytes_in_buffer = n;
    s->atStart = false;
    return TRUE;
}

// Skips across refills. With 1000 bytes buffered and 10000 to skip, 9000 remain, then 4904 and 808
// after two full blocks, and the pointer moves 808 into the third.
void skipSource(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* s = cinfo->src;
    while (count > (long)s->bytes_in_buffer) {
        count -= (long)s->bytes_in_buffer;
        // Past the end each refill yields just two bytes and a warning, so without this exit a
        // long skip would crawl through thousands of them.
        if (reinterpret_cast<StreamSource*>(s)->atEnd) { // nothing left to skip
            s->bytes_in_buffer = 0;
            return;
        }
        (*s->fill_input_buffer)(cinfo);
    }
    s->next_input_byte += count;
    s->bytes_in_buffer -= (size_t)count;
}

// Nothing to release: the stream stays open and belongs to whoever passed it to jhStreamSource.
void termSource(j_decompress_ptr) {}

// One byte of the stream; false when the source suspends.
bool nextByte(j_decompress_ptr cinfo, int* out) {
    jpeg_source_mgr* s = cinfo->src;
    if (s->bytes_in_buffer == 0 && !(*s->fill_input_buffer)(cinfo)) return false;
    *out = *s->next_input_byte++;
    s->bytes_in_buffer--;
    return true;
}

// Up to n bytes of the stream into buf; returns how many.
size_t readBytes(j_decompress_ptr cinfo, JOCTET* buf, size_t n) {
    jpeg_source_mgr* s = cinfo->src;
    size_t got = 0;
    while (got < n) {
        if (s->bytes_in_buffer == 0 && !(*s->fill_input_buffer)(cinfo)) break;
        // Copies what the buffer holds, up to the bytes still wanted, so a request may span
        // several refills. A suspending source ends the loop early, and callers compare the count
        // with what they asked for.
        const size_t k = std::min(n - got, s->bytes_in_buffer);
        std::memcpy(buf + got, s->next_input_byte, k);
        s->next_input_byte += k;
        s->bytes_in_buffer -= k;
        got += k;
    }
    return got;
}

} // namespace

void jhStreamSource(JHDecompress* jd, FILE* fp) {
    // The record is allocated once from the permanent pool, so it lives until the decompressor is
    // destroyed and a later call reuses it. A src that is already set is taken to be a
    // StreamSource.
    if (!jd->src)
        jd->src = static_cast<jpeg_source_mgr*>((*jd->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(jd), JPOOL_PERMANENT, sizeof(StreamSource)));
    StreamSource* s = reinterpret_cast<StreamSource*>(jd->src);
    s->pub.init_source = initSource;
    s->pub.fill_input_buffer = fillSource;
    s->pub.skip_input_data = skipSource;
    s->pub.resync_to_restart = jpeg_resync_to_restart;
    s->pub.term_source = termSource;
    // An empty buffer makes the first read go through fillSource.
    s->pub.bytes_in_buffer = 0;
    s->pub.next_input_byte = nullptr;
    s->fp = fp;
    s->atStart = true;
    s->atEnd = false;
}

// ---------------------------------------------------------------- header

namespace {

// Each pointer is nulled after its release, so an abort followed by a destroy frees nothing twice.
void releaseCodecData(JHDecompress* jd) {
    for (uint8_t*& p : jd->planes) { // (the later ones may exist alone after a failed allocation)
        std::free(p);
        p = nullptr;
    }
    std::free(jd->rowBuf);
    jd->rowBuf = nullptr;
    std::free(jd->ratioImage);
    jd->ratioImage = nullptr;
    if (jd->ratioFile) std::fclose(jd->ratioFile);
    jd->ratioFile = nullptr;
    jd->segmentCount = 0;
}

// A first segment's header values a decoder can use: a known version, a finite positive range of
// at most 32 natural-log units (the writer uses 16), finite positive saturation parameters.
bool plausibleHeader(int version, float ln0, float ln1, float s2n, float alpha, float beta) {
    // Integer division groups versions by tens: 19 gives 1 and passes, 20 gives 2 and is refused.
    if (version < 0 || version / 10 > 1) return false;
    if (!std::isfinite(ln0) || !std::isfinite(ln1) || !std::isfinite(s2n)) return false;
    // A range from -3 to 5 spans 8 and passes. The upper limit also refuses a difference that
    // overflowed to infinity.
    if (!(ln1 - ln0 > 0 && ln1 - ln0 <= 32)) return false;
    return std::isfinite(alpha) && std::isfinite(beta) && alpha > 0 && beta > 0;
}

// libjpeg calls this with the input at the segment's length field. An open ratioFile tells the two
// cases apart: while it is null the segment must carry the full header, afterwards it must be the
// next continuation. TRUE means the segment was consumed, even if its content was ignored.
boolean app11(j_decompress_ptr cinfo) {
    JHDecompress* jd = static_cast<JHDecompress*>(cinfo);
    int hi, lo;
    if (!nextByte(cinfo, &hi) || !nextByte(cinfo, &lo)) return FALSE;
    // The stored length counts its own two bytes, so a value below 2 is impossible and the payload
    // is two shorter.
    const long length = (hi << 8) | lo;
    if (length < 2) ERREXIT(cinfo, JERR_BAD_LENGTH);
    long remaining = length - 2;

    JOCTET buf[512];
    // At most 511 bytes, which leaves room in buf for the terminating 0 that sscanf needs.
    const size_t chunk = (size_t)std::min<long>(511, remaining);
    if (readBytes(cinfo, buf, chunk) != chunk) return FALSE;
    buf[chunk] = 0;
    remaining -= (long)chunk;
    const char* text = reinterpret_cast<const char*>(buf);
    const bool tagged = chunk >= 7 && std::memcmp(buf, "HDR_RI", 6) == 0;
    // The text ends at the first 0 inside the chunk; without one the segment is malformed.
    const JOCTET* end = chunk > 7 ? static_cast<const JOCTET*>(std::memchr(buf + 7, 0, chunk - 7))
                                  : nullptr;

    if (!jd->ratioFile) {
        int version, cor;
        float ln0, ln1, s2n, alp, bet;
        // The tag and the terminator are tested before sscanf runs, and all seven values must
        // convert. A segment that fails is skipped without a warning, since APP11 may carry other
        // data; the next one is again tried as a first segment.
        if (!tagged || !end ||
            std::sscanf(text + 7, "ver=%d\n ln0=%f, ln1=%f, s2n=%e alp=%f bet=%f cor=%d\n~",
                        &version, &ln0, &ln1, &s2n, &alp, &bet, &cor) != 7 ||
            version / 10 > 1 || !(ln0 < ln1)) {
            (*cinfo->src->skip_input_data)(cinfo, remaining);
            return TRUE;
        }
        if (!plausibleHeader(version, ln0, ln1, s2n, alp, bet)) {
            WARNMS(cinfo, JHWRN_BAD_HEADER);
            (*cinfo->src->skip_input_data)(cinfo, remaining);
            return TRUE;
        }
        jd->version = version;
        jd->sampleToNits = s2n;
        jd->alpha = alp;
        jd->beta = bet;
        jd->correction = cor;
        // Each code stands for the middle of its 1/256 step of the log range. With ln0 = -2 and
        // ln1 = 2, code 127 gives exp(-0.0078), about 0.992, and code 128 about 1.008.
        for (int i = 0; i < 256; i++)
            jd->ratioTable[i] = (float)std::exp((i + 0.5) / 256 * ((double)ln1 - ln0) + ln0);
        jd->ratioFile = std::tmpfile();
        if (!jd->ratioFile) ERREXIT(cinfo, JERR_FILE_WRITE);
    } else {
        int ext;
        // The continuation number must equal the segments accepted so far: the second segment
        // carries ext=1 while the count is 1.
        if (!tagged || !end || std::sscanf(text + 7, "ext=%d\n~", &ext) != 1 ||
            ext != jd->segmentCount) {
            jd->segmentCount = 0; // out of sequence: the file is read as a plain JPEG
            (*cinfo->src->skip_input_data)(cinfo, remaining);
            return TRUE;
        }
    }

    // The text and its terminating 0 are header; what follows in the chunk is already JPEG data.
    // If the 0 is at offset 80, head is 81 and a chunk of 511 contributes 430 bytes to the file.
    const size_t head = (size_t)(end - buf) + 1;
    if (chunk > head && std::fwrite(buf + head, 1, chunk - head, jd->ratioFile) != chunk - head)
        ERREXIT(cinfo, JERR_FILE_WRITE);
    while (remaining > 0) {
        const size_t n = (size_t)std::min<long>(512, remaining);
        const size_t got = readBytes(cinfo, buf, n);
        if (got == 0) return FALSE;
        if (std::fwrite(buf, 1, got, jd->ratioFile) != got) ERREXIT(cinfo, JERR_FILE_WRITE);
        remaining -= (long)got;
    }
    // Counted only once the whole payload is in the file, since this number is what the next
    // segment's ext is checked against.
    jd->segmentCount++;
    return TRUE;
}

} // namespace

int jhReadHeader(JHDecompress* jd) {
    // The handler has to be in place before the header is read, because the segments are met
    // during that call.
    jpeg_set_marker_processor(jd, JPEG_APP0 + 11, app11);
    const int result = jpeg_read_header(jd, TRUE);
    // A length limit of 0 gives APP11 back to libjpeg's own skipping, so a marker met later in the
    // stream cannot reach app11.
    jpeg_save_markers(jd, JPEG_APP0 + 11, 0);
    if (jd->segmentCount > 0 && result == JPEG_HEADER_OK) return JH_HEADER_HDR;
    // Without an accepted sequence the collected data is dropped, and a null ratioFile makes
    // jhStartDecompress refuse the file as HDR.
    if (jd->ratioFile) std::fclose(jd->ratioFile);
    jd->ratioFile = nullptr;
    jd->segmentCount = 0;
    return result;
}

// ---------------------------------------------------------------- starting

namespace {

// The foreground is no more than this many times the ratio image's size, or less, per side.
constexpr int64_t MAX_RATIO_SCALE = 16;

// Decode the ratio image (scaled down by libjpeg where it is far wider than target) into
// ratioImage; false when it is unusable. A libjpeg error of the second decompressor is raised
// again on jd once its own object is gone.
bool decodeRatio(JHDecompress* jd, int target, int* rw, int* rh) {
    std::rewind(jd->ratioFile);
    jpeg_decompress_struct rd;
    JHErrorJump jump;
    jump.warning = 0;
    // Zeroed before setjmp so that destroying rd works even if its creation fails. The error
    // manager is shared, but rd has its own client_data, so its errors land here and not in the
    // caller's frame.
    std::memset(&rd, 0, sizeof rd);
    rd.err = jd->err;
    rd.client_data = &jump;
    if (setjmp(jump.env)) {
        jpeg_destroy_decompress(&rd);
        (*jd->err->error_exit)(reinterpret_cast<j_common_ptr>(jd));
    }
    jpeg_create_decompress(&rd);
    // libjpeg's buffers of a multi-scan stream: at most 1 KiB per byte of the stream (a
    // Huffman-coded block takes at least a bit), plus room for the rest.
    std::fseek(jd->ratioFile, 0, SEEK_END);
    const long bytes = std::ftell(jd->ratioFile);
    std::rewind(jd->ratioFile);
    // A stream of 100000 bytes gets 102400000 bytes plus 256 MiB. If its length cannot be told,
    // only the fixed part remains.
    rd.mem->max_memory_to_use = (bytes > 0 ? std::min(bytes, 1L << 30) : 0) * 1024L + (256L << 20);
    jpeg_stdio_src(&rd, jd->ratioFile);
    if (jpeg_read_header(&rd, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&rd);
        return false;
    }
    rd.out_color_space = JCS_GRAYSCALE;
    const JDIMENSION iw = rd.image_width;
    const JDIMENSION t = target > 0 ? (JDIMENSION)target : 1;
    // Picks the strongest reduction that still leaves at least the target width. For a 4000 wide
    // image and a target of 1000, an eighth gives 500, too few, and a quarter gives exactly 1000.
    if ((iw >> 3) >= t)
        rd.scale_denom = 8;
    else if ((iw >> 2) >= t)
        rd.scale_denom = 4;
    else if ((iw >> 1) >= t)
        rd.scale_denom = 2;
    // The sizes are checked before decompressing starts (and allocates for the whole stream).
    jpeg_calc_output_dimensions(&rd);
    const int64_t w = rd.output_width, h = rd.output_height;
    const int64_t W = jd->output_width, H = jd->output_height;
    // The limit holds in both directions and per side: a foreground 1600 wide accepts ratio widths
    // from 100 to 25600. jd's output size is known here because its decompression has already
    // started.
    if (w * MAX_RATIO_SCALE < W || W * MAX_RATIO_SCALE < w || h * MAX_RATIO_SCALE < H ||
        H * MAX_RATIO_SCALE < h || PcheckedSize(h, w, 1) <= 0) {
        jpeg_destroy_decompress(&rd);
        return false;
    }
    jpeg_start_decompress(&rd);
    // Stored in the record at once, so that after an error jump releaseCodecData can still find
    // it.
    jd->ratioImage = static_cast<uint8_t*>(std::malloc((size_t)(w * h)));
    if (!jd->ratioImage) {
        jpeg_destroy_decompress(&rd);
        ERREXIT1(jd, JERR_OUT_OF_MEMORY, 210);
    }
    while (rd.output_scanline < rd.output_height) {
        JSAMPROW rows[4];
        const JDIMENSION y = rd.output_scanline;
        // libjpeg may deliver fewer rows than asked for, so every pass starts again from
        // output_scanline.
        const JDIMENSION n = std::min<JDIMENSION>(4, rd.output_height - y);
        for (JDIMENSION k = 0; k < n; k++) rows[k] = jd->ratioImage + (size_t)(y + k) * (size_t)w;
        if (jpeg_read_scanlines(&rd, rows, n) == 0) {
            jpeg_destroy_decompress(&rd);
            releaseCodecData(jd);
            return false;
        }
    }
    jpeg_destroy_decompress(&rd);
    // The stream is no longer needed once the codes are in memory. Closing it also means that
    // jhStartDecompress cannot run twice on one header.
    std::fclose(jd->ratioFile);
    jd->ratioFile = nullptr;
    // Damage in the ratio stream counts as damage of the file.
    if (jump.warning && jd->client_data)
        static_cast<JHErrorJump*>(jd->client_data)->warning = jump.warning;
    *rw = (int)w;
    *rh = (int)h;
    return true;
}

// Post-correction needs the luminance of the whole picture before the first row is delivered, so
// all rows are read here and split into planes. Planes allocated before a failure stay in the
// record for releaseCodecData.
bool readPlanes(JHDecompress* jd) {
    const int W = (int)jd->output_width, H = (int)jd->output_height;
    const int64_t n = PcheckedSize(H, W, 1);
    for (uint8_t*& p : jd->planes) {
        p = n > 0 ? static_cast<uint8_t*>(std::malloc((size_t)n)) : nullptr;
        if (!p) ERREXIT1(jd, JERR_OUT_OF_MEMORY, 213);
    }
    JSAMPROW row = static_cast<JSAMPROW>(std::malloc((size_t)W * 3));
    if (!row) ERREXIT1(jd, JERR_OUT_OF_MEMORY, 213);
    for (int y = 0; y < H; y++) {
        if (jpeg_read_scanlines(jd, &row, 1) == 0) {
            std::free(row);
            return false;
        }
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++) jd->planes[c][(size_t)y * W + x] = row[3 * x + c];
    }
    std::free(row);
    // libjpeg's part ends here; jhReadScanline then takes its pixels from the planes alone.
    jpeg_finish_decompress(jd);
    return true;
}

// Sharpen the resized ratio codes where the foreground's luminance has edges that the small
// ratio image could not follow.
bool postCorrect(JHDecompress* jd, int rw, int rh) {
    const int W = (int)jd->output_width, H = (int)jd->output_height;
    const size_t n = (size_t)W * H;
    // One ratio-image pixel measured in foreground pixels, rounded down: 1000 over 400 gives 2. It
    // is at least 1 because the caller requires rw < W.
    const int s = W / rw;
    uint8_t* blurSmall = static_cast<uint8_t*>(std::malloc((size_t)rw * rh));
    uint8_t* blur = static_cast<uint8_t*>(std::malloc(n));
    uint8_t* out = static_cast<uint8_t*>(std::malloc(n));
    // Shrinking the luminance to the ratio image's size and enlarging it again shows how much
    // detail the ratio image lost on the same path. The resizes run only if all three buffers
    // exist.
    const bool ok = blurSmall && blur && out &&
                    jhResize8(blurSmall, rw, rh, jd->planes[0], W, H, true) &&
                    jhResize8(blur, W, H, blurSmall, rw, rh, true);
    std::free(blurSmall);
    if (!ok) {
        std::free(blur);
        std::free(out);
        ERREXIT1(jd, JERR_OUT_OF_MEMORY, 214);
    }
    const uint8_t* R = jd->ratioImage;
    const uint8_t* Y = jd->planes[0];
    // Pixels that the loop skips, including a border s wide, keep their resized code.
    std::memcpy(out, R, n);
    // The bounds keep the neighbours at distance s inside the picture. Reads come from R and
    // writes go to out, so corrected codes never feed into later pixels.
    for (int y = H - s - 1; y >= s; y--)
        for (int x = W - s - 1; x >= s; x--) {
            const size_t i = (size_t)y * W + x;
            const int e = R[i];
            if (e == 0) continue;
            int ymin = 255, ymax = 0, rmin = 255, rmax = 0;
            for (int j = -1; j <= 1; j++)
                for (int k = -1; k <= 1; k++) {
                    const size_t p = (size_t)(y + j * s) * W + (x + k * s);
                    ymin = std::min<int>(ymin, blur[p]);
                    ymax = std::max<int>(ymax, blur[p]);
                    rmin = std::min<int>(rmin, R[p]);
                    rmax = std::max<int>(rmax, R[p]);
                }
            const int m = blur[i];
            // A nearly flat neighbourhood has no edge to restore, and this also keeps both
            // divisors below from being zero.
            if (ymax - ymin <= 3 || m == 0) continue;
            // p compares the relative contrast of the ratio with that of the blurred luminance.
            // With m = 100, a luminance span of 20, e = 128 and a ratio span of 16, p is 0.625.
            // For Y = 120, f is 1.2 raised to 0.625, about 1.12, and code 128 becomes 143.
            const float p = (float)m * (rmax - rmin) / ((float)(ymax - ymin) * e);
            float f = (float)Y[i] / m;
            // The exponent is capped at 1, so the correction never exceeds the luminance's own
            // deviation; a flat ratio gives p = 0 and leaves the code unchanged.
            if (p < 1) f = std::pow(f, p);
            out[i] = (uint8_t)std::min(255.f, R[i] * f + 0.5f);
        }
    std::free(blur);
    std::free(jd->ratioImage);
    jd->ratioImage = out;
    return true;
}

} // namespace

int jhStartDecompress(JHDecompress* jd) {
    if (!jd->ratioFile) ERREXIT1(jd, JERR_BAD_STATE, jd->global_state);
    jd->hdrRow = 0;
    // Rows are requested as stored YCbCr, because yccToRgb keeps results outside 0 to 255 that
    // libjpeg's own conversion would clip.
    jd->out_color_space = jd->jpeg_color_space;
    if (jd->out_color_space != JCS_YCbCr) ERREXIT(jd, JERR_BAD_J_COLORSPACE);
    // Must precede decodeRatio, which is given the output width and checks sizes against it.
    if (!jpeg_start_decompress(jd)) return 0;
    int rw, rh;
    if (!decodeRatio(jd, (int)jd->output_width, &rw, &rh)) return 0;
    const int W = (int)jd->output_width, H = (int)jd->output_height;
    // Post-correction applies only if the ratio image is narrower; at full width the ordinary row
    // path is used.
    const bool post = jd->correction == 2 && rw < W;
    // Either rowBuf or the planes exist, never both in use: foreground and jhReadScanline choose
    // their source by whether rowBuf is null.
    if (!post) {
        jd->rowBuf = static_cast<uint8_t*>(std::malloc((size_t)W * 3));
        if (!jd->rowBuf) ERREXIT1(jd, JERR_OUT_OF_MEMORY, 215);
    }
    if (rw == W && rh == H) return 1;
    if (post && !readPlanes(jd)) return 0;
    uint8_t* full = static_cast<uint8_t*>(std::malloc((size_t)PcheckedSize(H, W, 1)));
    if (!full) ERREXIT1(jd, JERR_OUT_OF_MEMORY, 215);
    const bool corner = jd->version == 10 && !post; // the first writers' interpolation
    if (!jhResize8(full, W, H, jd->ratioImage, rw, rh, !corner)) {
        std::free(full);
        ERREXIT1(jd, JERR_OUT_OF_MEMORY, 215);
    }
    std::free(jd->ratioImage);
    jd->ratioImage = full;
    return post ? postCorrect(jd, rw, rh) : 1;
}

// ---------------------------------------------------------------- rows

namespace {

// sRGB decoding of every value the integer YCbCr conversion can give.
struct SrgbTable {
    // Blue reaches furthest: Y = 0 with Cb = 0 gives -227, and 255 with 255 gives 480. Negative
    // values decode as the mirror image of positive ones.
    static constexpr int LO = -230, HI = 480;
    float t[HI - LO + 1];
    SrgbTable() {
        for (int v = LO; v <= HI; v++) {
            float& d = t[v - LO];
            if (v <= -11)
                d = -(float)std::pow((-v / 256.0 + 0.055) / 1.055, 2.4);
            else if (v <= 10)
                d = v * 0.00030234133f;
            else
                d = (float)std::pow((v / 256.0 + 0.055) / 1.055, 2.4);
        }
    }
    float operator()(int v) const { return t[std::clamp(v, LO, HI) - LO]; }
};

const SrgbTable& srgbTable() {
    // Built on the first call and shared by all decompressors afterwards.
    static const SrgbTable table;
    return table;
}

// Fixed point with 16 fraction bits; the constants fold in the offset of 128, so Cb = Cr = 128
// gives gray. With Y = 100, Cb = 128 and Cr = 148, red is 128 and green 85, as the shift rounds
// down.
inline void yccToRgb(int rgb[3], int Y, int Cb, int Cr) {
    rgb[0] = Y + ((91881 * Cr - 11760768) >> 16);
    rgb[1] = Y + ((8879488 - 22553 * Cb - 46818 * Cr) >> 16);
    rgb[2] = Y + ((116130 * Cb - 14864640) >> 16);
}

// The inverse of the writer's desaturation.
void resaturate(float c[3], float alpha, float beta) {
    if (std::fabs(alpha - 1) <= 1e-4f && std::fabs(beta - 1) <= 1e-4f) return;
    const float Y = jhLuminance(c);
    if (Y <= JH_BLACK) return;
    // With beta 1 the writer mixed by a constant alpha, so mixing by 1 / alpha undoes it and keeps
    // the luminance.
    if (std::fabs(beta - 1) <= 1e-4f) {
        const float f = 1 / alpha;
        for (int i = 0; i < 3; i++) c[i] = f * c[i] + (1 - f) * Y;
        return;
    }
    // The writer's factor depended on the smallest channel before desaturation, so that channel is
    // recovered first and the factor then follows from it. With Y = 1, alpha = 1, beta = 2 and a
    // smallest channel of 0.75, ck is 0.5 and f is 2.
    int k = c[0] > c[1] ? 1 : 0;
    if (c[2] < c[k]) k = 2;
    // Almost gray: there is no saturation to restore, and the writer left such colors alone too.
    if (Y - c[k] <= 1e-4f) return;
    const float ck = (1 - std::pow((Y - c[k]) / (alpha * Y), 1 / beta)) * Y;
    const float f = std::pow(1 - ck / Y, 1 - beta) / alpha;
    for (int i = 0; i < 3; i++)
        if (i != k) c[i] = f * c[i] + (1 - f) * Y;
    c[k] = ck;
}

// Y, Cb, Cr of foreground pixel x of row y (the row buffer holds row y when there is one).
inline void foreground(const JHDecompress* jd, int x, int y, int ycc[3]) {
    if (jd->rowBuf) {
        const uint8_t* p = jd->rowBuf + 3 * (size_t)x;
        ycc[0] = p[0], ycc[1] = p[1], ycc[2] = p[2];
    } else {
        const size_t i = (size_t)y * jd->output_width + x;
        ycc[0] = jd->planes[0][i], ycc[1] = jd->planes[1][i], ycc[2] = jd->planes[2][i];
    }
}

} // namespace

int jhReadScanline(JHDecompress* jd, float* rgb) {
    // Rows must be taken in order through this function: reading one directly from libjpeg would
    // move output_scanline away from hdrRow and pair pixels with the wrong ratios.
    if (jd->hdrRow >= (int)jd->output_height || !jd->ratioImage ||
        (jd->rowBuf && jd->hdrRow != (int)jd->output_scanline) || (!jd->rowBuf && !jd->planes[0]))
        ERREXIT1(jd, JERR_BAD_STATE, jd->global_state);
    if (jd->rowBuf) {
        JSAMPROW row = jd->rowBuf;
        // Returns before hdrRow moves, so the same row can be asked for again.
        if (jpeg_read_scanlines(jd, &row, 1) == 0) return 0;
    }
    const SrgbTable& srgb = srgbTable();
    const int W = (int)jd->output_width;
    const uint8_t* codes = jd->ratioImage + (size_t)jd->hdrRow * W;
    for (int x = W - 1; x >= 0; x--) {
        const float r = jd->ratioTable[codes[x]];
        int ycc[3], v[3];
        foreground(jd, x, jd->hdrRow, ycc);
        yccToRgb(v, ycc[0], ycc[1], ycc[2]);
        float* out = rgb + 3 * (size_t)x;
        for (int c = 0; c < 3; c++) out[c] = srgb(v[c]);
        // The writer scaled to the foreground's luminance and then desaturated, so the steps are
        // undone in reverse: saturation first, the ratio last.
        resaturate(out, jd->alpha, jd->beta);
        for (int c = 0; c < 3; c++) out[c] *= r;
    }
    jd->hdrRow++;
    return 1;
}

void jhGetLdrPixel(const JHDecompress* jd, uint8_t out[3], int x) {
    if (x < 0 || x >= (int)jd->output_width || jd->hdrRow <= 0 || (!jd->rowBuf && !jd->planes[0])) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    int ycc[3], v[3];
    // hdrRow already points at the next row, so this reads the one just delivered. Before the
    // first row, or for x outside it, the result is black.
    foreground(jd, x, jd->hdrRow - 1, ycc);
    yccToRgb(v, ycc[0], ycc[1], ycc[2]);
    for (int c = 0; c < 3; c++) out[c] = (uint8_t)std::clamp(v[c], 0, 255);
}

// The segments are gone afterwards, so the header must be read again before another start.
void jhAbortDecompress(JHDecompress* jd) {
    releaseCodecData(jd);
    jpeg_abort_decompress(jd);
}

void jhDestroyDecompress(JHDecompress* jd) {
    releaseCodecData(jd);
    jpeg_destroy_decompress(jd);
    jpeg_decompress_struct* base = jd;
    // This wipes err and client_data too; both must be set again before the record is reused.
    std::memset(base, 0, sizeof(jpeg_decompress_struct));
}
