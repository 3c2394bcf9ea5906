// TIFF-structured directories (IFDs) from a file or from a block of memory: the header, the
// chain of directories, the entries of one directory and their typed values. Used on whole TIFF
// files and on the Exif block of a JPEG. Every offset, count and size from the stream is checked
// against the stream's length (in 64 bits) before it is used; failures are quiet (false, 0, -1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// TIFF field types.
enum : int {
    TDTnone = 0, // any type (as a wanted type)
    TDTbyte = 1,
    TDTascii,
    TDTshort,
    TDTlong,
    TDTrational,
    TDTsbyte,
    TDTundefined,
    TDTsshort,
    TDTslong,
    TDTsrational,
    TDTfloat,
    TDTdouble,
    TDTnumTypes
};

// Bytes of one value of a TIFF type, 0 for an unknown type.
int TDtypeSize(int type);

// The reader. The stream is a file opened by TDopenFile (owned and closed by the reader) or a
// memory block given to TDopenMemory (borrowed: it must outlive the reader's use of it).
struct TiffDirReader {
    enum Mode { released, ready, owned, atDirectory, inEntry };
    Mode mode = released;
    FILE* fp = nullptr;           // owned file stream
    const uint8_t* mem = nullptr; // borrowed memory stream
    int64_t length = 0;           // bytes in the stream
    int64_t pos = 0;              // read position of TDread
    bool little = true;           // byte order
    int64_t firstEntry = 0;       // offset of the current directory's first entry
    int32_t nEntries = 0;         // entries of the current directory that lie in the stream
    int32_t index = 0;            // entries visited so far
    // The current entry (the last returned by TDnextTag or found by TDfindTag).
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    uint8_t field[4] = {}; // the value, or the offset of the value, as stored

    TiffDirReader() = default;
    ~TiffDirReader();
    TiffDirReader(const TiffDirReader&) = delete;
    TiffDirReader& operator=(const TiffDirReader&) = delete;
};

// Open a stream and check its header ("II" or "MM", then 42); any failure releases it.
bool TDopenFile(TiffDirReader* td, const char* path);
bool TDopenMemory(TiffDirReader* td, const void* bytes, size_t length);
void TDclose(TiffDirReader* td);

// Position at directory n of the chain (0 = the first). A directory that the chain already
// passed (one pointing to itself or back) ends the chain.
bool TDselectIfd(TiffDirReader* td, int n);
// Position at the directory at offset (Exif, GPS and interoperability directories).
bool TDgotoIfd(TiffDirReader* td, int64_t offset);

// Tag number of the next entry of the current directory, or -1 after the last.
int TDfirstTag(TiffDirReader* td);
int TDnextTag(TiffDirReader* td);
// Make the entry of tag current (searching from the first entry); false when absent.
bool TDfindTag(TiffDirReader* td, int tag);

// The first value of tag (0: the current entry) as an integer: BYTE, SBYTE, SHORT, SSHORT,
// LONG or SLONG (signed types sign-extended), else 0.
int64_t TDgetInt(TiffDirReader* td, int tag);
// The first value of tag (0: the current entry) of any numeric type as a double (rationals as
// numerator / denominator, 0 when the denominator is 0), else 0.
double TDgetReal(TiffDirReader* td, int tag);

// Values of the current entry into buf, room for count elements of elemSize bytes (0: the
// default size). A wanted type (TDTnone: any) must equal the entry's, except that a wanted real
// type (RATIONAL, SRATIONAL, FLOAT, DOUBLE) takes any real type, converted to float (size 4) or
// double (size 8). ASCII stores at most count - 1 characters and a terminator. Returns the
// number of values stored, 0 when none.
int64_t TDgetValues(TiffDirReader* td, void* buf, int type, int64_t count, int elemSize);
// The values of tag into buf of bufSize bytes: ASCII up to 512 characters (and a terminator),
// other types one value of the type's default size. True when the tag exists and a value was
// read.
bool TDgetTagData(TiffDirReader* td, int tag, void* buf, size_t bufSize, int type);

// Type and count of the current entry.
inline int TDentryType(const TiffDirReader* td) {
    return td->type;
}
inline uint32_t TDentryCount(const TiffDirReader* td) {
    return td->count;
}
// Byte offset of the current entry's values in the stream (inline values: inside the entry).
int64_t TDvalueOffset(const TiffDirReader* td);

// Raw reads: position the stream at offset, then read up to n bytes (the number read).
bool TDposition(TiffDirReader* td, int64_t offset);
size_t TDread(TiffDirReader* td, void* buf, size_t n);
inline int64_t TDlength(const TiffDirReader* td) {
    return td->mode == TiffDirReader::released ? 0 : td->length;
}

// Remove leading and trailing white space, replace control characters (below 32, and 127) by
// '?', and move the result to the start of text. True when something is left.
bool cleanText(char* text);
