// TIFF directories: header, directory chain, entries and typed values, over a file or memory.
#include "ptiffdir.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Reads TIFF directories from a file or a block of memory and turns their values into the host's
// byte order. A reader is opened first, then placed on a directory with TDselectIfd or TDgotoIfd,
// and then stepped through its entries with TDfirstTag and TDnextTag. The entry last loaded is
// kept in the reader, and the value functions work on it; those that take a tag may move it by
// searching. Stream bytes are fetched through readAt, which checks the bounds, and mode records
// how far the sequence has come.
constexpr int ENTRY_SIZE = 12;
constexpr int ASCII_TAG_MAX = 512; // characters TDgetTagData reads of an ASCII value
constexpr int CHAIN_MAX = 65536;   // directories followed in one chain at most

// Indexed by the TIFF type code, in bytes per value; type 5, a rational, takes 8. Slot 0 is 0, so
// a missing type is handled like an unknown one.
const int typeSizes[TDTnumTypes] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

bool isReal(int type) {
    return type == TDTrational || type == TDTsrational || type == TDTfloat || type == TDTdouble;
}

// Read n bytes at offset; false when they are not all in the stream.
bool readAt(TiffDirReader* td, int64_t offset, void* buf, size_t n) {
    // The size is compared with what is left, not added to offset, so a huge n cannot overflow the
    // sum. With length 100 and offset 96, 4 bytes pass and 5 fail.
    if (td->mode == TiffDirReader::released || offset < 0 || offset > td->length ||
        (uint64_t)n > (uint64_t)(td->length - offset))
        return false;
    if (n == 0) return true;
    if (td->mem) {
        std::memcpy(buf, td->mem + offset, n);
        return true;
    }
    // Seeks before each read, so callers need not care where an earlier read left the file.
    return fseeko(td->fp, (off_t)offset, SEEK_SET) == 0 && std::fread(buf, 1, n, td->fp) == n;
}

uint16_t get16(const TiffDirReader* td, const uint8_t* p) {
    // Built by shifts, so the result does not depend on the host. Bytes 01 02 give 513 in a
    // little-endian file and 258 in a big-endian one.
    return td->little ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t get32(const TiffDirReader* td, const uint8_t* p) {
    // The casts come before the shifts because a byte promoted to int and shifted by 24 could
    // reach the sign bit.
    return td->little
               ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
               : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint64_t get64(const TiffDirReader* td, const uint8_t* p) {
    const uint64_t a = get32(td, p), b = get32(td, p + 4);
    return td->little ? b << 32 | a : a << 32 | b;
}

bool readU16(TiffDirReader* td, int64_t offset, uint16_t* v) {
    uint8_t b[2];
    if (!readAt(td, offset, b, 2)) return false;
    *v = get16(td, b);
    return true;
}

bool readU32(TiffDirReader* td, int64_t offset, uint32_t* v) {
    uint8_t b[4];
    if (!readAt(td, offset, b, 4)) return false;
    *v = get32(td, b);
    return true;
}

bool checkHeader(TiffDirReader* td) {
    uint8_t h[4];
    if (!readAt(td, 0, h, 4) || (h[0] != 'I' && h[0] != 'M') || h[1] != h[0]) return false;
    // The byte order must be set before get16 reads the next two bytes, which hold TIFF's fixed
    // number 42. BigTIFF files carry 43 and are refused.
    td->little = h[0] == 'I';
    return get16(td, h + 2) == 42;
}

bool haveEntry(const TiffDirReader* td) {
    return td->mode == TiffDirReader::inEntry;
}

// Value number i of an entry's type, read from raw as a double.
double realValue(const TiffDirReader* td, int type, const uint8_t* raw) {
    switch (type) {
    case TDTbyte:
        return raw[0];
    case TDTsbyte:
        return (int8_t)raw[0];
    case TDTshort:
        return get16(td, raw);
    case TDTsshort:
        return (int16_t)get16(td, raw);
    case TDTlong:
        return get32(td, raw);
    case TDTslong:
        return (int32_t)get32(td, raw);
    case TDTrational: {
        const uint32_t n = get32(td, raw), d = get32(td, raw + 4);
        return d ? (double)n / d : 0;
    }
    case TDTsrational: {
        const int32_t n = (int32_t)get32(td, raw), d = (int32_t)get32(td, raw + 4);
        return d ? (double)n / d : 0;
    }
    case TDTfloat: {
        const uint32_t u = get32(td, raw);
        float f;
        // Copies the bit pattern; a cast would convert the integer's numeric value instead.
        std::memcpy(&f, &u, 4);
        return f;
    }
    case TDTdouble: {
        const uint64_t u = get64(td, raw);
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    default:
        return 0;
    }
}

// The first raw value of the current entry (up to 8 bytes).
bool firstValue(TiffDirReader* td, uint8_t raw[8]) {
    const int size = TDtypeSize(td->type);
    if (!haveEntry(td) || size == 0 || td->count == 0) return false;
    // The size of the whole array decides where values lie, not that of the first one: three
    // shorts take 6 bytes and so sit at an offset. The 64-bit product matters, since 0x80000000
    // values of 8 bytes would wrap to 0 in 32 bits and look inline.
    if ((uint64_t)td->count * (uint64_t)size <= 4) {
        std::memcpy(raw, td->field, 4);
        return true;
    }
    return readAt(td, get32(td, td->field), raw, (size_t)size);
}

// Tag 0 stands for the entry already loaded; another tag starts a search that changes the current
// entry.
bool selectTag(TiffDirReader* td, int tag) {
    if (tag != 0) return TDfindTag(td, tag);
    return haveEntry(td);
}

} // namespace

int TDtypeSize(int type) {
    return type > 0 && type < TDTnumTypes ? typeSizes[type] : 0;
}

TiffDirReader::~TiffDirReader() {
    TDclose(this);
}

// Can be called repeatedly. The test is on fp and not on mode, because TDgotoIfd overwrites the
// owned state. A memory block is only forgotten, not freed.
void TDclose(TiffDirReader* td) {
    if (!td) return;
    if (td->fp) std::fclose(td->fp);
    td->fp = nullptr;
    td->mem = nullptr;
    td->mode = TiffDirReader::released;
    td->length = td->pos = td->firstEntry = 0;
    td->nEntries = td->index = 0;
}

bool TDopenFile(TiffDirReader* td, const char* path) {
    if (!td) return false;
    // Closing comes before the path is checked, so a failed open leaves the reader released and
    // not on its former stream.
    TDclose(td);
    if (!path) return false;
    td->fp = std::fopen(path, "rb");
    if (!td->fp) return false;
    td->mode = TiffDirReader::owned;
    td->length = INT64_MAX; // until the end is known
    off_t end = -1;
    if (fseeko(td->fp, 0, SEEK_END) == 0) end = ftello(td->fp);
    td->length = end;
    // The order matters: a negative end skips checkHeader, which would otherwise read against a
    // length of -1.
    if (end < 0 || !checkHeader(td)) {
        TDclose(td);
        return false;
    }
    return true;
}

// Keeps the pointer without copying the bytes, so the block must outlive its use by the reader.
bool TDopenMemory(TiffDirReader* td, const void* bytes, size_t length) {
    if (!td) return false;
    TDclose(td);
    if (!bytes || (uint64_t)length > (uint64_t)INT64_MAX) return false;
    td->mem = static_cast<const uint8_t*>(bytes);
    td->length = (int64_t)length;
    td->mode = TiffDirReader::ready;
    if (!checkHeader(td)) {
        TDclose(td);
        return false;
    }
    return true;
}

bool TDgotoIfd(TiffDirReader* td, int64_t offset) {
    if (!td || td->mode == TiffDirReader::released || offset <= 0) return false;
    uint16_t n;
    if (!readU16(td, offset, &n)) return false;
    td->firstEntry = offset + 2;
    // Entries past the end of the stream are never visited.
    const int64_t fit = (td->length - td->firstEntry) / ENTRY_SIZE;
    // With length 100 and a directory at 50, entries start at 52 and 48 / 12 = 4 fit, so a stated
    // count of 10 becomes 4. The quotient is not negative, because readU16 has just proved that
    // the two count bytes exist.
    td->nEntries = (int32_t)(n < fit ? n : fit);
    td->index = 0;
    td->mode = TiffDirReader::atDirectory;
    return true;
}

bool TDselectIfd(TiffDirReader* td, int n) {
    if (!td || td->mode == TiffDirReader::released || n < 0 || n >= CHAIN_MAX) return false;
    uint32_t off;
    // Bytes 4 to 7 of the header hold the offset of directory 0. The chain is followed from there
    // on each call, whatever directory is current.
    if (!readU32(td, 4, &off)) return false;
    std::vector<uint32_t> passed;
    for (int i = 0; i < n; i++) {
        if (off == 0) return false;
        passed.push_back(off);
        uint16_t count;
        uint32_t next;
        // The link to the next directory follows the last entry. For a directory at 8 with 3
        // entries it lies at 8 + 2 + 36 = 46. The stated count is used here, not the reduced one
        // of TDgotoIfd.
        if (!readU16(td, off, &count) ||
            !readU32(td, (int64_t)off + 2 + (int64_t)ENTRY_SIZE * count, &next))
            return false;
        for (uint32_t p : passed)
            if (next == p) return false; // a loop: the chain ends here
        off = next;
    }
    // An offset of 0 marks the end of the chain and is refused by TDgotoIfd, so asking for one
    // directory too many returns false.
    return TDgotoIfd(td, off);
}

int TDfirstTag(TiffDirReader* td) {
    if (!td || (td->mode != TiffDirReader::atDirectory && td->mode != TiffDirReader::inEntry))
        return -1;
    td->index = 0;
    // Drops the current entry, so that an empty directory leaves none for the value functions to
    // use.
    td->mode = TiffDirReader::atDirectory;
    return TDnextTag(td);
}

int TDnextTag(TiffDirReader* td) {
    if (!td || (td->mode != TiffDirReader::atDirectory && td->mode != TiffDirReader::inEntry))
        return -1;
    if (td->index >= td->nEntries) return -1;
    uint8_t e[ENTRY_SIZE];
    if (!readAt(td, td->firstEntry + (int64_t)ENTRY_SIZE * td->index, e, sizeof e)) {
        // Moves to the end, so that further calls return -1 too instead of trying the failed entry
        // again.
        td->index = td->nEntries;
        return -1;
    }
    // From here on index is one past the loaded entry; TDvalueOffset relies on this.
    td->index++;
    td->tag = get16(td, e);
    td->type = get16(td, e + 2);
    td->count = get32(td, e + 4);
    // Kept undecoded, because these four bytes are either the values themselves or an offset,
    // depending on type and count.
    std::memcpy(td->field, e + 8, 4);
    td->mode = TiffDirReader::inEntry;
    return td->tag;
}

// Searches from the first entry and does not rely on sorted tags; of duplicates the first wins.
// After a failed search the last entry read stays current.
bool TDfindTag(TiffDirReader* td, int tag) {
    for (int t = TDfirstTag(td); t >= 0; t = TDnextTag(td))
        if (t == tag) return true;
    return false;
}

int64_t TDvalueOffset(const TiffDirReader* td) {
    if (!haveEntry(td)) return -1;
    const uint64_t bytes = (uint64_t)td->count * (uint64_t)TDtypeSize(td->type);
    // An inline value starts 8 bytes into its entry. With firstEntry 10 and the second entry
    // loaded, index is 2 and the result is 10 + 12 + 8 = 30.
    if (bytes <= 4) return td->firstEntry + (int64_t)ENTRY_SIZE * (td->index - 1) + 8;
    return get32(td, td->field);
}

// Returns 0 for a missing tag, an empty entry or a type that is not an integer, so a caller cannot
// tell these from a stored 0.
int64_t TDgetInt(TiffDirReader* td, int tag) {
    if (!td || !selectTag(td, tag)) return 0;
    switch (td->type) {
    case TDTbyte:
    case TDTsbyte:
    case TDTshort:
    case TDTsshort:
    case TDTlong:
    case TDTslong:
        break;
    default:
        return 0;
    }
    uint8_t raw[8];
    if (!firstValue(td, raw)) return 0;
    // A double holds every 32-bit integer exactly, so nothing is lost on the way.
    return (int64_t)realValue(td, td->type, raw);
}

double TDgetReal(TiffDirReader* td, int tag) {
    if (!td || !selectTag(td, tag)) return 0;
    if (td->type == TDTascii || td->type == TDTundefined) return 0;
    uint8_t raw[8];
    if (!firstValue(td, raw)) return 0;
    return realValue(td, td->type, raw);
}

int64_t TDgetValues(TiffDirReader* td, void* buf, int type, int64_t count, int elemSize) {
    if (!td || !buf || !haveEntry(td) || count <= 0) return 0;
    const int etype = td->type, esize = TDtypeSize(etype);
    if (esize == 0) return 0;
    // TDTnone accepts the entry's own type. Otherwise the types must match, except that the four
    // real types convert among themselves; a short is not widened to a long.
    if (type != TDTnone && type != etype && !(isReal(type) && isReal(etype))) return 0;
    // Reals convert to float (4) or double (8); other values keep the entry type's size.
    const int convSize = isReal(type) ? (type == TDTdouble ? 8 : 4) : esize;
    if (elemSize == 0) elemSize = convSize;
    if (elemSize != convSize && elemSize != esize) return 0;
    if (isReal(etype) && elemSize != 4 && elemSize != 8) return 0;
    // One place of an ASCII buffer is kept for the terminator, so a count of 10 yields at most 9
    // characters.
    int64_t n = etype == TDTascii ? count - 1 : count;
    if ((uint64_t)n > td->count) n = td->count;
    if (n <= 0) {
        if (etype == TDTascii) static_cast<char*>(buf)[0] = '\0';
        return 0;
    }
    // The bytes of the values wanted, inline (4 bytes or fewer in all) or at the value offset.
    const uint64_t total = (uint64_t)td->count * (uint64_t)esize;
    const uint64_t bytes = (uint64_t)n * (uint64_t)esize;
    std::vector<uint8_t> raw;
    const uint8_t* src;
    if (total <= 4) {
        src = td->field;
    } else {
        // Checked before the resize, so a false count in the entry cannot demand more memory than
        // the stream is long.
        if (bytes > (uint64_t)td->length) return 0;
        raw.resize((size_t)bytes);
        if (!readAt(td, get32(td, td->field), raw.data(), raw.size())) return 0;
        src = raw.data();
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    if (isReal(etype)) {
        for (int64_t i = 0; i < n; i++) {
            // Input advances by esize and output by elemSize; rationals read as floats step 8
            // bytes in and 4 bytes out.
            const double v = realValue(td, etype, src + i * esize);
            if (elemSize == 4) {
                const float f = (float)v;
                // memcpy lets buf have any alignment.
                std::memcpy(out + i * 4, &f, 4);
            } else {
                std::memcpy(out + i * 8, &v, 8);
            }
        }
        return n;
    }
    switch (etype) {
    case TDTascii:
        std::memcpy(out, src, (size_t)n);
        // Within the buffer, because n is at most count - 1. The returned number leaves this
        // terminator out.
        out[n] = '\0';
        break;
    case TDTshort:
    case TDTsshort:
        for (int64_t i = 0; i < n; i++) {
            const uint16_t v = get16(td, src + 2 * i);
            std::memcpy(out + 2 * i, &v, 2);
        }
        break;
    case TDTlong:
    case TDTslong:
        for (int64_t i = 0; i < n; i++) {
            const uint32_t v = get32(td, src + 4 * i);
            std::memcpy(out + 4 * i, &v, 4);
        }
        break;
    default:
        std::memcpy(out, src, (size_t)bytes);
        break;
    }
    return n;
}

bool TDgetTagData(TiffDirReader* td, int tag, void* buf, size_t bufSize, int type) {
    if (!td || !buf || bufSize == 0 || !TDfindTag(td, tag)) return false;
    if (type == TDTascii || (type == TDTnone && td->type == TDTascii)) {
        // The extra place is for the terminator: a 600-byte buffer is used up to 513 bytes, which
        // is 512 characters.
        const size_t room = bufSize < ASCII_TAG_MAX + 1 ? bufSize : ASCII_TAG_MAX + 1;
        return TDgetValues(td, buf, type, (int64_t)room, 1) > 0;
    }
    // Must give the same size that TDgetValues picks for elemSize 0, since this is the check that
    // one value fits in buf.
    const int size = isReal(type) ? (type == TDTdouble ? 8 : 4) : TDtypeSize(td->type);
    if (size == 0 || (size_t)size > bufSize) return false;
    return TDgetValues(td, buf, type, 1, 0) > 0;
}

// Sets only the position used by TDread; the current directory and entry stay. The end itself is
// allowed, and a read there returns 0.
bool TDposition(TiffDirReader* td, int64_t offset) {
    if (!td || td->mode == TiffDirReader::released || offset < 0 || offset > td->length)
        return false;
    td->pos = offset;
    return true;
}

size_t TDread(TiffDirReader* td, void* buf, size_t n) {
    if (!td || !buf || td->mode == TiffDirReader::released || td->pos > td->length) return 0;
    const uint64_t left = (uint64_t)(td->length - td->pos);
    // A request past the end is shortened: at position 90 of 100, asking for 20 bytes gives 10.
    // The position moves only after a successful read.
    if ((uint64_t)n > left) n = (size_t)left;
    if (!readAt(td, td->pos, buf, n)) return 0;
    td->pos += (int64_t)n;
    return n;
}

// Trims white space at both ends in place, then replaces control characters inside with '?', so "
// a\tb " becomes "a?b". Bytes from 128 up are kept. Returns false when nothing is left.
bool cleanText(char* text) {
    if (!text) return false;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t start = 0, end = std::strlen(text);
    while (start < end && std::isspace(s[start]))
        start++;
    while (end > start && std::isspace(s[end - 1]))
        end--;
    const size_t n = end - start;
    // Source and target overlap when leading blanks are removed, which memcpy does not allow.
    std::memmove(text, text + start, n);
    text[n] = '\0';
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c < 32 || c == 127) text[i] = '?';
    }
    return n > 0;
}
