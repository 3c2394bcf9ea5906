// BMP decoding: header, palette, scanlines (uncompressed, bit fields, RLE8, RLE4), seeking.
#include "bmpfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Decodes a BMP one scanline at a time from a byte callback, with an optional seek callback, and
// converts pixels to RGB or one channel on request. bmpDecOpen parses the header and already
// decodes scanline 0; bmpDecReadRow steps forward, bmpDecSeekRow moves to a given scanline, and
// bmpDecPixels converts from whichever scanline is current. They share rowBuf, whose first fill
// bytes are valid while later bytes count as zero, and filePos, which has to follow the stream
// exactly. A decoding failure sets broken, and reads then repeat the same error until a successful
// seek repositions the stream.
constexpr int64_t CHUNK = 1 << 16; // first growth step of a scanline buffer

// The header code works out its skip distances from filePos, so bytes must be consumed through
// this function. A negative result does not advance the position.
int rd(BmpDecoder* bd) {
    const int c = bd->readByte(bd->client);
    if (c >= 0) bd->filePos++;
    return c;
}

// Little-endian values of n bytes; false at end of file.
bool rdU32(BmpDecoder* bd, uint32_t* v) {
    uint32_t x = 0;
    for (int i = 0; i < 4; i++) {
        const int c = rd(bd);
        if (c < 0) return false;
        // The cast comes before the shift because a byte of 0x80 or more shifted by 24 would not
        // fit a signed int. The bytes 36 04 00 00 give 0x436 = 1078.
        x |= (uint32_t)c << (8 * i);
    }
    *v = x;
    return true;
}

// The result is widened to 32 bits so that the short and the long info header can fill the same
// variables. On failure *v is left untouched.
bool rdU16(BmpDecoder* bd, uint32_t* v) {
    const int a = rd(bd);
    if (a < 0) return false;
    const int b = rd(bd);
    if (b < 0) return false;
    *v = (uint32_t)a | (uint32_t)b << 8;
    return true;
}

// A distance of zero or less reads nothing and succeeds. A 40-byte info header relies on this:
// after its last field filePos is 54, which is already headerEnd.
bool skip(BmpDecoder* bd, int64_t n) {
    for (; n > 0; n--)
        if (rd(bd) < 0) return false;
    return true;
}

// Move the stream to pos: by seeking when possible, else by reading forwards.
bool moveTo(BmpDecoder* bd, int64_t pos) {
    // Checked before anything else, so a stream without a seek callback passes when the data
    // follows directly.
    if (pos == bd->filePos) return true;
    if (bd->seek) {
        if (bd->seek(bd->client, pos) != 0) return false;
        bd->filePos = pos;
        return true;
    }
    // Without seeking, a position behind the current one cannot be reached.
    return pos > bd->filePos && skip(bd, pos - bd->filePos);
}

// Make the first n bytes of the scanline valid (the new ones 0). False when memory runs out.
bool ensure(BmpDecoder* bd, int64_t n) {
    if (n <= bd->fill) return true;
    if ((int64_t)bd->rowBuf.size() < n) {
        // At least doubling keeps the number of reallocations small, and rowLen caps the size.
        // Callers must keep n within rowLen, or the buffer would end up shorter than the range
        // cleared below.
        const int64_t grown = std::max<int64_t>((int64_t)bd->rowBuf.size() * 2, CHUNK);
        try {
            bd->rowBuf.resize((size_t)std::min(bd->rowLen, std::max(n, grown)));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The buffer is reused between scanlines, so bytes past fill can still hold an earlier row.
    // Clearing them here makes pixels that an RLE row jumps over come out as index 0.
    std::memset(bd->rowBuf.data() + bd->fill, 0, (size_t)(n - bd->fill));
    bd->fill = n;
    return true;
}

// Dropping fill to 0 makes the half-decoded row read as zero bytes instead of a mix of new and
// missing data. The code is handed back so that callers can return it directly.
int fail(BmpDecoder* bd, int code) {
    bd->broken = 1;
    bd->lastError = code;
    bd->fill = 0;
    return code;
}

// An uncompressed scanline: the padded row as it stands.
int readPlainRow(BmpDecoder* bd) {
    bd->fill = 0;
    int64_t done = 0;
    while (done < bd->rowLen) {
        // The buffer grows as data arrives, so a header claiming a huge width over a short file
        // ends as truncated before the full row is allocated. A row of 200000 bytes is read up to
        // 65536, then 131072, then 200000.
        const int64_t n = std::min(bd->rowLen, std::max(done * 2, CHUNK));
        if (!ensure(bd, n)) return fail(bd, BMP_NO_MEMORY);
        uint8_t* p = bd->rowBuf.data();
        for (; done < n; done++) {
            const int c = rd(bd);
            if (c < 0) return fail(bd, BMP_TRUNCATED);
            p[done] = (uint8_t)c;
        }
    }
    return BMP_OK;
}

// Set pixels x .. x+n-1 (clipped to the row) of an RLE scanline to index v; RLE4 runs
// alternate the two nibbles of v.
bool putRun(BmpDecoder* bd, int64_t x, int64_t n, int v, bool rle4) {
    const int64_t W = bd->info.width;
    // A run starting at or beyond the row end gets n <= 0 here and counts as success, because
    // surplus pixels are dropped and are not an error.
    n = std::min(n, W - x);
    if (n <= 0) return true;
    if (!rle4) {
        if (!ensure(bd, x + n)) return false;
        std::memset(bd->rowBuf.data() + x, v, (size_t)n);
        return true;
    }
    // Rounds up to whole bytes: x = 3 and n = 2 cover pixels 3 and 4, which need (3 + 2 + 1) / 2 =
    // 3 bytes.
    if (!ensure(bd, (x + n + 1) / 2)) return false;
    uint8_t* p = bd->rowBuf.data();
    for (int64_t i = 0; i < n; i++) {
        // The alternation follows the position in the run, not the column. With v = 0x12 at x = 3
        // and n = 3, pixels 3, 4 and 5 become 1, 2, 1.
        const int nib = (i & 1) ? (v & 15) : (v >> 4);
        const int64_t px = x + i;
        uint8_t& b = p[px / 2];
        // Even columns live in the high nibble. The other nibble is kept because it may belong to
        // the run before.
        b = (px & 1) ? (uint8_t)((b & 0xF0) | nib) : (uint8_t)((b & 0x0F) | nib << 4);
    }
    return true;
}

// One RLE scanline. Runs past the row are cut at its end, and what follows them up to the
// end-of-line escape is dropped; a delta escape past the picture or the end-of-bitmap escape
// leaves the rest of the picture at index 0.
int readRleRow(BmpDecoder* bd, int32_t r) {
    const bool rle4 = bd->info.compression == BMP_RLE4;
    const int64_t W = bd->info.width;
    bd->fill = 0;
    if (r >= bd->endRow) return BMP_OK;
    // Rows jumped over by a delta have no bytes in the stream, so nothing is read and the row
    // stays empty.
    if (bd->next.skipRows > 0) {
        bd->next.skipRows--;
        return BMP_OK;
    }
    // The start column left by a delta applies to one row; if it were not cleared, the following
    // rows would be indented too.
    int64_t x = bd->next.skipX;
    bd->next.skipX = 0;
    for (;;) {
        const int c = rd(bd);
        // Once the row is full, end of file is accepted in place of the missing end-of-line
        // escape.
        if (c < 0) return x >= W ? BMP_OK : fail(bd, BMP_TRUNCATED);
        if (c > 0) {
            const int v = rd(bd);
            if (v < 0) return x >= W ? BMP_OK : fail(bd, BMP_TRUNCATED);
            if (!putRun(bd, x, c, v, rle4)) return fail(bd, BMP_NO_MEMORY);
            // Holding x at W keeps it from growing without bound on surplus runs and lets x >= W
            // serve as the test for a full row.
            x = std::min(x + c, W);
            continue;
        }
        const int e = rd(bd);
        if (e < 0) return x >= W ? BMP_OK : fail(bd, BMP_TRUNCATED);
        if (e == 0) return BMP_OK; // end of line
        if (e == 1) {              // end of bitmap
            // The pixels already set in this row stay; rows from r + 1 on are treated as blank
            // without touching the stream.
            bd->endRow = r + 1;
            return BMP_OK;
        }
        if (e == 2) { // delta: right dx, down dy
            const int dx = rd(bd);
            // If dx already hit the end, dy is not read but made negative, so one test covers
            // both.
            const int dy = dx < 0 ? -1 : rd(bd);
            if (dy < 0) return x >= W ? BMP_OK : fail(bd, BMP_TRUNCATED);
            if (dy == 0) {
                x = std::min(x + dx, W);
                continue;
            }
            if ((int64_t)r + dy >= bd->info.height) {
                bd->endRow = r + 1;
            } else {
                // The target row itself is not skipped. With r = 10 and dy = 3, rows 11 and 12 are
                // blank, so skipRows is 2, and row 13 starts at skipX.
                bd->next.skipRows = dy - 1;
                bd->next.skipX = (int32_t)std::min(x + dx, W);
            }
            return BMP_OK;
        }
        // Absolute run of e pixels, padded to a 16-bit boundary.
        const int nbytes = rle4 ? (e + 1) / 2 : e;
        for (int i = 0; i < nbytes; i++) {
            const int v = rd(bd);
            if (v < 0) return fail(bd, BMP_TRUNCATED);
            if (rle4) {
                // The last byte of an odd run carries one pixel: for e = 5 the third byte has i =
                // 2 and min(2, 5 - 4) = 1.
                if (!putRun(bd, x + 2 * i, std::min(2, e - 2 * i), v, true))
                    return fail(bd, BMP_NO_MEMORY);
            } else if (x + i < W) {
                // Bytes for columns past the row are still read by the loop but not stored, which
                // keeps the stream in step with the next escape.
                if (!ensure(bd, x + i + 1)) return fail(bd, BMP_NO_MEMORY);
                bd->rowBuf[(size_t)(x + i)] = (uint8_t)v;
            }
        }
        // For e = 5, RLE8 has 5 data bytes and RLE4 has 3, so either way one padding byte follows.
        // Leaving it unread would shift the codes after it.
        if ((nbytes & 1) && rd(bd) < 0) return fail(bd, BMP_TRUNCATED);
        x = std::min(x + e, W);
    }
}

// Trailing zero bits of a mask, and the mask shifted down by them.
void maskParts(uint32_t m, int32_t* shift, uint64_t* maxv) {
    // For 0x03E0 this gives shift 5 and maximum 31. A zero mask has no set bit for the loop to
    // find, so it is left at shift 0 and maximum 0.
    int s = 0;
    if (m)
        while (!(m >> s & 1))
            s++;
    *shift = s;
    *maxv = m >> s;
}

// A channel from its mask: the field scaled to 0..255 (the field's own bits, whatever its
// width or place).
inline uint32_t channel(uint32_t v, uint32_t mask, int shift, uint64_t maxv) {
    // An empty mask yields 0 for its channel and must not reach the division.
    if (maxv == 0) return 0;
    // 64 bits are needed because a wide field times 255 overflows 32. A 5-bit value of 16 becomes
    // 16 * 255 / 31 = 131, truncated.
    const uint64_t f = (v & mask) >> shift;
    return maxv == 255 ? (uint32_t)f : (uint32_t)(f * 255 / maxv);
}

// Gives the bytes past fill their value of zero without storing them. The index must not be
// negative.
inline uint8_t byteAt(const BmpDecoder* bd, int64_t i) {
    return i < bd->fill ? bd->rowBuf[(size_t)i] : 0;
}

// The values are passed as long long, so formats must use %lld or %llx. Without why the code is
// still returned, which lets callers refuse in one statement.
int refuse(BmpOpenError* why, int code, const char* fmt, long long a = 0, long long b = 0) {
    if (why) {
        why->code = code;
        char detail[96];
        std::snprintf(detail, sizeof detail, fmt, a, b);
        std::snprintf(why->detail, sizeof why->detail, "%s: %s", bmpErrorText(code), detail);
    }
    return code;
}

// Read the header, masks and palette into bd and move to the pixel data.
int readHeader(BmpDecoder* bd, BmpOpenError* why) {
    BmpHeaderInfo& h = bd->info;
    // The two initializers run in order, so b0 is the first byte of the file.
    const int b0 = rd(bd), b1 = rd(bd);
    if (b0 != 'B' || (b1 != 'M' && b1 != 'A')) return refuse(why, BMP_NOT_BMP, "no BM signature");
    uint32_t offset, hsize;
    if (!skip(bd, 8) || !rdU32(bd, &offset) || !rdU32(bd, &hsize))
        return refuse(why, BMP_TRUNCATED, "file header cut short");
    const bool core = hsize == 12; // OS/2 1.x: 16-bit sizes, 3-byte palette entries
    if (!core && hsize < 40)
        return refuse(why, BMP_UNSUPPORTED, "info header of %lld bytes", hsize);
    // Computed in 64 bits, because a header size near the 32-bit limit plus 14 would wrap and slip
    // past the offset check.
    const int64_t headerEnd = (int64_t)hsize + 14;
    if ((int64_t)offset < headerEnd)
        return refuse(why, BMP_BAD_HEADER, "pixel data at %lld, inside the header (%lld bytes)",
                      offset, headerEnd);
    h.headerSize = (int32_t)std::min<uint32_t>(hsize, INT32_MAX);
    int64_t width, height;
    uint32_t planes, bits, comp = BMP_RGB, clrUsed = 0, clrImportant = 0;
    int32_t xppm = 0, yppm = 0;
    if (core) {
        uint32_t w, hh;
        if (!rdU16(bd, &w) || !rdU16(bd, &hh) || !rdU16(bd, &planes) || !rdU16(bd, &bits))
            return refuse(why, BMP_TRUNCATED, "info header cut short");
        width = w, height = hh;
    } else {
        uint32_t w, hh, sz, xp, yp;
        if (!rdU32(bd, &w) || !rdU32(bd, &hh) || !rdU16(bd, &planes) || !rdU16(bd, &bits) ||
            !rdU32(bd, &comp) || !rdU32(bd, &sz) || !rdU32(bd, &xp) || !rdU32(bd, &yp) ||
            !rdU32(bd, &clrUsed) || !rdU32(bd, &clrImportant))
            return refuse(why, BMP_TRUNCATED, "info header cut short");
        // The fields are reinterpreted as signed since a negative height marks a picture stored
        // top row first.
        width = (int32_t)w, height = (int32_t)hh;
        xppm = (int32_t)xp, yppm = (int32_t)yp;
    }
    if (width <= 0) return refuse(why, BMP_BAD_HEADER, "width %lld", width);
    // The height is signed; INT32_MIN has no positive counterpart.
    if (height == 0 || height == INT32_MIN)
        return refuse(why, BMP_BAD_HEADER, "height %lld", height);
    h.topDown = height < 0;
    h.width = (int32_t)width;
    // Negating is possible because INT32_MIN was refused above. A stored height of -480 becomes
    // topDown with height 480.
    h.height = (int32_t)(height < 0 ? -height : height);
    if (planes != 1) return refuse(why, BMP_BAD_HEADER, "%lld planes", planes);
    h.xPelsPerMeter = xppm, h.yPelsPerMeter = yppm;
    h.bitsPerPixel = (int32_t)bits;
    h.compression = (int32_t)std::min<uint32_t>(comp, INT32_MAX);

    // Bit counts and the compressions each allows.
    bool ok;
    switch (bits) {
    case 1:
    case 24:
        ok = comp == BMP_RGB;
        break;
    case 4:
        ok = comp == BMP_RGB || comp == BMP_RLE4;
        break;
    case 8:
        ok = comp == BMP_RGB || comp == BMP_RLE8;
        break;
    case 16:
    case 32:
        ok = comp == BMP_RGB || comp == BMP_BITFIELDS;
        break;
    default:
        return refuse(why, BMP_UNSUPPORTED, "%lld bits per pixel", bits);
    }
    // OS/2 2.x headers (64 bytes) give compressions 3 and 4 other meanings.
    if (!ok || (hsize == 64 && comp >= BMP_BITFIELDS)) {
        static const char* const names[] = {
            "none", "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields"};
        // The name is looked up only when comp is inside the table, and not for 64-byte headers,
        // where the names would mislead.
        if (comp < sizeof names / sizeof names[0] && hsize != 64) {
            char fmt[64];
            // The format is built in two steps: %% leaves a % behind for refuse to fill in, as in
            // "compression %lld (JPEG) with %lld bits per pixel".
            std::snprintf(fmt, sizeof fmt, "compression %%lld (%s) with %%lld bits per pixel",
                          names[comp]);
            return refuse(why, BMP_UNSUPPORTED, fmt, comp, bits);
        }
        return refuse(why, BMP_UNSUPPORTED, "compression %lld with %lld bits per pixel", comp,
                      bits);
    }

    if (bits <= 8) {
        // At most 256, which keeps the palette loops below inside the table's 256 entries.
        const int64_t most = (int64_t)1 << bits;
        if (clrUsed > (uint64_t)most)
            return refuse(why, BMP_BAD_HEADER, "%lld palette entries for %lld bits per pixel",
                          clrUsed, bits);
        // A count of zero stands for the full palette, 16 entries at 4 bits per pixel.
        h.paletteSize = clrUsed ? (int32_t)clrUsed : (int32_t)most;
        if (core) {
            // Without a count in the header, the palette holds what fits before the pixels.
            const int64_t room = ((int64_t)offset - headerEnd) / 3;
            // With the header ending at 26 and pixels at 74, 48 bytes hold 16 entries, so an 8-bit
            // file gets 16 instead of 256. With no room at all the size stays full, and the offset
            // check further down refuses the file.
            if (room > 0 && room < h.paletteSize) h.paletteSize = (int32_t)room;
        }
    } else if (clrUsed != 0) {
        return refuse(why, BMP_UNSUPPORTED, "a palette of %lld entries with %lld bits per pixel",
                      clrUsed, bits);
    }
    // The cast catches counts above INT32_MAX, which would turn negative when stored in the signed
    // field.
    if ((int32_t)clrImportant < 0 || (bits <= 8 && clrImportant > (uint32_t)h.paletteSize))
        return refuse(why, BMP_BAD_HEADER, "%lld important colors of %lld", clrImportant,
                      h.paletteSize);
    h.importantColors = clrImportant >= 1 ? (int32_t)clrImportant : h.paletteSize;

    // Masks: inside the info header from 52 bytes on, else right behind it.
    if (comp == BMP_BITFIELDS) {
        uint32_t m[3];
        // After the first 40 header bytes the stream stands at 54. From 52 bytes on the masks are
        // the next fields there, and the rest of the header is skipped after them; a shorter
        // header is finished first.
        const bool inside = hsize >= 52;
        if (!inside && !skip(bd, headerEnd - bd->filePos))
            return refuse(why, BMP_TRUNCATED, "info header cut short");
        for (uint32_t& x : m)
            if (!rdU32(bd, &x)) return refuse(why, BMP_TRUNCATED, "masks cut short");
        if (inside && !skip(bd, headerEnd - bd->filePos))
            return refuse(why, BMP_TRUNCATED, "info header cut short");
        if (m[0] & m[1] & m[2])
            return refuse(why, BMP_BAD_HEADER, "masks 0x%llx share bits",
                          (long long)(m[0] & m[1] & m[2]));
        std::memcpy(bd->mask, m, sizeof m);
        // The masks are also exposed in the first palette entries. paletteSize is 0 at these
        // depths, so the palette loops below do not overwrite them.
        std::memcpy(h.palette, m, sizeof m);
    } else {
        if (!skip(bd, headerEnd - bd->filePos))
            return refuse(why, BMP_TRUNCATED, "info header cut short");
        if (bits == 16) {
            // Without explicit masks, 16-bit pixels are 5-5-5 with the top bit unused.
            bd->mask[0] = 0x7C00, bd->mask[1] = 0x03E0, bd->mask[2] = 0x001F;
        } else {
            bd->mask[0] = 0xFF0000, bd->mask[1] = 0xFF00, bd->mask[2] = 0xFF;
        }
    }
    for (int i = 0; i < 3; i++)
        maskParts(bd->mask[i], &bd->shift[i], &bd->maxv[i]);

    const int entry = core ? 3 : 4;
    // filePos already lies behind any masks that were read. A 40-byte header with 256 entries ends
    // at 54 + 1024 = 1078.
    const int64_t paletteEnd = bd->filePos + (int64_t)entry * h.paletteSize;
    if ((int64_t)offset < paletteEnd)
        return refuse(why, BMP_BAD_HEADER, "pixel data at %lld, inside the header (%lld bytes)",
                      offset, paletteEnd);
    for (int i = 0; i < h.paletteSize; i++) {
        uint32_t e = 0;
        for (int k = 0; k < entry; k++) {
            const int c = rd(bd);
            if (c < 0) return refuse(why, BMP_TRUNCATED, "palette cut short");
            // The file stores blue, green, red, so the entry becomes 0xRRGGBB. A fourth byte is
            // consumed but dropped.
            if (k < 3) e |= (uint32_t)c << (8 * k);
        }
        h.palette[i] = e;
    }
    // An index past the palette reads as entry 0.
    if (bits <= 8)
        for (int i = h.paletteSize; i < 256; i++)
            h.palette[i] = h.palette[0];
    h.dataOffset = offset;
    // Taken before moveTo changes filePos: it is the gap between the palette and the pixel data.
    h.extraInfoSize = offset - bd->filePos;
    if (!moveTo(bd, offset)) return refuse(why, BMP_TRUNCATED, "no pixel data");
    return BMP_OK;
}

} // namespace

// The caller owns the returned decoder and releases it with bmpDecFree. The callbacks and client
// are kept for later reads, so they must outlive it. On failure the result is null, and why, if
// given, receives the reason.
BmpDecoder* bmpDecOpen(BmpReadByte readByte, BmpSeek seek, void* client, BmpOpenError* why) {
    if (why) {
        why->code = BMP_OK;
        why->detail[0] = '\0';
    }
    if (!readByte) return nullptr;
    BmpDecoder* bd = new (std::nothrow) BmpDecoder{};
    if (!bd) {
        refuse(why, BMP_NO_MEMORY, "decoder");
        return nullptr;
    }
    bd->readByte = readByte;
    bd->seek = seek;
    bd->client = client;
    // No scanline is current yet, so the first read decodes scanline 0.
    bd->row = -1;
    if (readHeader(bd, why) != BMP_OK) {
        delete bd;
        return nullptr;
    }
    const BmpHeaderInfo& h = bd->info;
    const bool rle = h.compression == BMP_RLE8 || h.compression == BMP_RLE4;
    // RLE rows are kept unpacked, one index per byte or two per byte for RLE4. Uncompressed rows
    // keep their padding to 4 bytes: 24 bits at width 5 are 120 bits, and (120 + 31) / 32 * 4 = 16
    // bytes.
    if (rle)
        bd->rowLen = h.compression == BMP_RLE8 ? h.width : ((int64_t)h.width + 1) / 2;
    else
        bd->rowLen = ((int64_t)h.bitsPerPixel * h.width + 31) / 32 * 4;
    bd->endRow = h.height;
    bd->next = BmpRowStart{bd->filePos, 0, 0};
    // rowPos[i] is the start of scanline i. It is kept just for RLE, where row positions cannot be
    // calculated.
    if (rle && seek) bd->rowPos.push_back(bd->next);
    // Reading ahead makes a file without usable pixels fail at open. Callers should therefore
    // convert scanline 0 before asking for the next one.
    const int rc = bmpDecReadRow(bd);
    if (rc != BMP_OK) {
        if (why) {
            why->code = rc;
            std::snprintf(why->detail, sizeof why->detail, "%s (first scanline)", bmpErrorText(rc));
        }
        delete bd;
        return nullptr;
    }
    return bd;
}

int bmpDecReadRow(BmpDecoder* bd) {
    if (!bd) return BMP_SEEK_ERROR;
    if (bd->broken) return bd->lastError;
    // At the end the last scanline stays current and can still be converted.
    if ((int64_t)bd->row + 1 >= bd->info.height) return BMP_END;
    const int32_t r = bd->row + 1;
    const bool rle = bd->info.compression == BMP_RLE8 || bd->info.compression == BMP_RLE4;
    const int rc = rle ? readRleRow(bd, r) : readPlainRow(bd);
    if (rc != BMP_OK) {
        // The row buffer no longer matches any scanline, so none is reported as current.
        bd->row = -1;
        return rc;
    }
    bd->row = r;
    if (rle) {
        // readRleRow has already set skipRows and skipX, so next now describes the following
        // scanline completely, including a delta still in effect.
        bd->next.pos = bd->filePos;
        // The start of the next scanline, while the chain from the first is unbroken and the
        // picture has not ended.
        if (bd->seek && (int64_t)bd->rowPos.size() == (int64_t)r + 1 && r + 1 < bd->endRow) {
            // A size of r + 1 means starts 0 to r are known, so rows decoded again after a seek
            // add no duplicates and an entry cannot land under the wrong index.
            try {
                bd->rowPos.push_back(bd->next);
            } catch (const std::bad_alloc&) {
                // Later seeks backwards then decode from an earlier known scanline.
            }
        }
    }
    return BMP_OK;
}

// y counts scanlines in file order; topDown is not applied here. The target is reached by reading
// on, or by jumping to a known position and decoding from there.
int bmpDecSeekRow(int y, BmpDecoder* bd) {
    if (!bd || y < 0) return BMP_SEEK_ERROR;
    if (y >= bd->info.height) return BMP_END;
    if (y == bd->row && !bd->broken) return BMP_OK;
    const BmpHeaderInfo& h = bd->info;
    const bool rle = h.compression == BMP_RLE8 || h.compression == BMP_RLE4;
    if (rle && y >= bd->endRow) {
        // After the end of the bitmap every scanline is index 0.
        bd->fill = 0;
        // The stream is not moved: scanlines after y are past endRow too and consume no bytes.
        bd->row = y;
        return BMP_OK;
    }
    // After a failure the stream position is of no use, so even a later scanline requires a jump.
    const bool forward = !bd->broken && y > bd->row;
    // The furthest recorded RLE scanline start at or before y.
    const int64_t known = std::min<int64_t>(y, (int64_t)bd->rowPos.size() - 1);
    // Uncompressed scanlines are found directly, RLE ones from the furthest start recorded;
    // without seeking they are read through.
    bool jump = !forward;
    // Jumping pays only if it passes over rows. At row 2 with y = 9 and starts known up to 7,
    // decoding resumes at 7; if the furthest start were 3, reading on would get there anyway.
    if (forward && bd->seek) jump = rle ? known > (int64_t)bd->row + 1 : y != bd->row + 1;
    if (jump) {
        if (!bd->seek) return BMP_SEEK_ERROR;
        int32_t from;
        if (rle) {
            if (known < 0) return BMP_SEEK_ERROR;
            from = (int32_t)known;
            const BmpRowStart& s = bd->rowPos[(size_t)from];
            if (bd->seek(bd->client, s.pos) != 0) return BMP_SEEK_ERROR;
            bd->filePos = s.pos;
            // The pending delta is restored with the position; the bytes alone would place the
            // row's pixels wrongly.
            bd->next = s;
        } else {
            from = y;
            // With data at 54 and rows of 16 bytes, scanline 3 starts at 54 + 48 = 102.
            const int64_t pos = h.dataOffset + (int64_t)y * bd->rowLen;
            if (bd->seek(bd->client, pos) != 0) return BMP_SEEK_ERROR;
            bd->filePos = pos;
        }
        // Cleared only after the seek succeeded. Setting row to from - 1 makes the loop below
        // decode from first.
        bd->broken = 0;
        bd->row = from - 1;
        bd->fill = 0;
    }
    while (bd->row < y) {
        if (rle && (int64_t)bd->row + 1 >= bd->endRow) {
            bd->fill = 0; // the picture ended on the way
            bd->row = y;
            break;
        }
        const int rc = bmpDecReadRow(bd);
        if (rc != BMP_OK) return rc;
    }
    return BMP_OK;
}

// Returns 0xRRGGBB. A column outside the picture gives 0, which cannot be told apart from black.
uint32_t bmpDecPixel(int x, const BmpDecoder* bd) {
    if (!bd || x < 0 || x >= bd->info.width) return 0;
    uint8_t px[3];
    bmpDecPixels(bd, x, 1, 1, px, 3);
    return (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2];
}

// Converts columns x0, x0 + step and so on from the current scanline. x0 must not be negative,
// step must be positive, and out needs room for n * channels bytes.
void bmpDecPixels(const BmpDecoder* bd, int64_t x0, int64_t step, int64_t n, uint8_t* out,
                  int channels) {
    const BmpHeaderInfo& h = bd->info;
    const uint32_t* pal = h.palette;
    const bool rgb = channels == 3;
    // One-channel output takes the green byte, which equals red and blue when bmpDecIsGray returns
    // 1.
    auto put = [&](uint32_t v) {
        if (rgb) {
            out[0] = (uint8_t)(v >> 16);
            out[1] = (uint8_t)(v >> 8);
            out[2] = (uint8_t)v;
            out += 3;
        } else {
            *out++ = (uint8_t)(v >> 8);
        }
    };
    auto masked = [&](uint32_t v) {
        return channel(v, bd->mask[0], bd->shift[0], bd->maxv[0]) << 16 |
               channel(v, bd->mask[1], bd->shift[1], bd->maxv[1]) << 8 |
               channel(v, bd->mask[2], bd->shift[2], bd->maxv[2]);
    };
    // Pixels from xz on lie wholly past the decoded bytes (the rest of an RLE scanline, or all
    // of one after the end of the bitmap): they share the value of zero bytes.
    if (h.bitsPerPixel < 1 || n <= 0) return;
    // Rounds up so that a partly decoded pixel still counts as live: 3 bytes at 4 bits give (24 +
    // 3) / 4 = 6 pixels.
    const int64_t xz = (bd->fill * 8 + h.bitsPerPixel - 1) / h.bitsPerPixel;
    // Counts the requested columns below xz, rounding up: x0 = 1, step = 2 and xz = 6 give (5 + 1)
    // / 2 = 3, the columns 1, 3 and 5.
    const int64_t live = x0 >= xz ? 0 : std::min(n, (xz - x0 + step - 1) / step);
    if (live < n) {
        const uint32_t zero = h.bitsPerPixel <= 8 ? pal[0] : h.bitsPerPixel == 24 ? 0 : masked(0);
        uint8_t* p = out + live * channels;
        const uint8_t r = (uint8_t)(zero >> 16), g = (uint8_t)(zero >> 8), b = (uint8_t)zero;
        // A plain fill works when the bytes to write are equal, and g is the byte that put would
        // write for one channel.
        if (channels == 1 || (r == g && g == b)) {
            std::memset(p, g, (size_t)((n - live) * channels));
        } else {
            for (int64_t i = live; i < n; i++, p += 3)
                p[0] = r, p[1] = g, p[2] = b;
        }
        n = live;
    }
    int64_t x = x0;
    switch (h.bitsPerPixel) {
    case 1:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted down by 5.
        for (int64_t i = 0; i < n; i++, x += step)
            put(pal[byteAt(bd, x >> 3) >> (7 - (x & 7)) & 1]);
        break;
    case 4:
        for (int64_t i = 0; i < n; i++, x += step)
            put(pal[(byteAt(bd, x >> 1) >> ((x & 1) ? 0 : 4)) & 15]);
        break;
    case 8:
        for (int64_t i = 0; i < n; i++, x += step)
            put(pal[byteAt(bd, x)]);
        break;
    case 16:
        for (int64_t i = 0; i < n; i++, x += step)
            put(masked((uint32_t)byteAt(bd, 2 * x) | (uint32_t)byteAt(bd, 2 * x + 1) << 8));
        break;
    case 24:
        for (int64_t i = 0; i < n; i++, x += step)
            put((uint32_t)byteAt(bd, 3 * x + 2) << 16 | (uint32_t)byteAt(bd, 3 * x + 1) << 8 |
                byteAt(bd, 3 * x));
        break;
    case 32:
        for (int64_t i = 0; i < n; i++, x += step) {
            const int64_t b = 4 * x;
            // The fourth byte is included because explicit masks may select bits from it; the
            // default masks ignore it.
            put(masked((uint32_t)byteAt(bd, b) | (uint32_t)byteAt(bd, b + 1) << 8 |
                       (uint32_t)byteAt(bd, b + 2) << 16 | (uint32_t)byteAt(bd, b + 3) << 24));
        }
        break;
    default:
        for (int64_t i = 0; i < n; i++)
            put(0);
        break;
    }
}

// Returns -1 for null. Above 8 bits per pixel the answer is 0 without looking at pixels, even if
// the picture happens to be gray. Indexes past the palette repeat entry 0, so checking paletteSize
// entries is enough.
int bmpDecIsGray(const BmpHeaderInfo* info) {
    if (!info) return -1;
    if (info->bitsPerPixel > 8) return 0;
    for (int i = 0; i < info->paletteSize; i++) {
        const uint32_t e = info->palette[i];
        const uint32_t b = e & 0xFF, g = e >> 8 & 0xFF, r = e >> 16 & 0xFF;
        if (r != g || g != b) return 0;
    }
    return 1;
}

// Accepts any code and returns a string literal, which must not be freed.
const char* bmpErrorText(int code) {
    switch (code) {
    case BMP_END:
        return "End of BMP image";
    case BMP_OK:
        return "No error";
    case BMP_TRUNCATED:
        return "Truncated BMP image";
    case BMP_UNSUPPORTED:
        return "Unsupported BMP feature";
    case BMP_RLE_ERROR:
        return "BMP runlength encoding error";
    case BMP_SEEK_ERROR:
        return "BMP seek error";
    case BMP_BAD_HEADER:
        return "Invalid BMP header";
    case BMP_NO_MEMORY:
        return "Out of memory for BMP image";
    case BMP_NOT_BMP:
        return "Not a BMP file";
    default:
        return "Unknown BMP error";
    }
}

// Null is allowed, since deleting a null pointer does nothing.
void bmpDecFree(BmpDecoder* bd) {
    delete bd;
}
