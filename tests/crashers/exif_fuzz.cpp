// Fuzz target of the TIFF directory reader and the Exif interpretation: the input is taken as the
// TIFF-structured block of an Exif segment (or a whole TIFF file). Its directory chain is walked,
// every entry's values read as every type into small buffers, sub-directories followed, the
// metadata, the color space and the thumbnail taken; once from memory and once from a file,
// which must give the same metadata.
//
// Entry points: fuzz_target.h. With --expect-error every file must show some fault of its
// directories: no valid header, no Exif or GPS directory, or values that lie outside the stream.
#include "fuzz_target.h"
#include "pexif.h"
#include "pimage.h"
#include "pjpegread.h"
#include "ptiffdir.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int MAX_CHAIN = 64;     // directories of the chain visited
constexpr int MAX_VALUES = 64;    // values read of one entry
constexpr int MAX_ENTRIES = 4096; // entries visited in one directory

struct Outcome {
    bool fault = false;
    std::string why;
};

void fault(Outcome* o, const char* why) {
    if (!o->fault) {
        o->fault = true;
        o->why = why;
    }
}

// Read the current entry in every way; a value count the stream cannot hold is a fault.
void readEntry(TiffDirReader* td, Outcome* o) {
    double d[MAX_VALUES];
    char text[600];
    const uint32_t count = TDentryCount(td);
    const int64_t want = count < MAX_VALUES ? count : MAX_VALUES;
    TDgetInt(td, 0);
    TDgetReal(td, 0);
    for (int type = TDTnone; type < TDTnumTypes; type++) {
        TDgetValues(td, d, type, MAX_VALUES, 0);
        TDgetValues(td, d, type, MAX_VALUES, 8);
    }
    const int64_t got =
        TDgetValues(td, TDentryType(td) == TDTascii ? (void*)text : (void*)d, TDTnone,
                    TDentryType(td) == TDTascii ? (int64_t)sizeof text : want, 0);
    const int64_t expect =
        TDentryType(td) == TDTascii
            ? (count < sizeof text ? (int64_t)count - 1 : (int64_t)sizeof text - 1)
            : want;
    if (TDtypeSize(TDentryType(td)) > 0 && count > 0 && got < expect)
        fault(o, "values outside the stream");
}

// Every entry of the current directory, some by their tag; LONG values are followed as
// sub-directories once.
void readDirectory(TiffDirReader* td, Outcome* o, bool follow) {
    int n = 0, ntags = 0, nsubs = 0;
    int tags[8];
    int64_t subs[8];
    for (int tag = TDfirstTag(td); tag >= 0 && n < MAX_ENTRIES; tag = TDnextTag(td), n++) {
        readEntry(td, o);
        const int64_t v = TDgetInt(td, 0);
        if (follow && TDentryType(td) == TDTlong && v > 0 && nsubs < 8) subs[nsubs++] = v;
        if (ntags < 8) tags[ntags++] = tag;
    }
    for (int i = 0; i < ntags; i++) {
        char text[600];
        double d[2];
        TDgetTagData(td, tags[i], text, sizeof text, TDTascii);
        TDgetTagData(td, tags[i], d, 4, TDTnone);
        TDgetTagData(td, tags[i], d, sizeof d, TDTrational);
    }
    for (int i = 0; i < nsubs; i++)
        if (TDgotoIfd(td, subs[i])) readDirectory(td, o, false);
}

// Metadata, color space and thumbnail of the directories.
ImgInfo interpret(TiffDirReader* td, Outcome* o) {
    ImgInfo info = defImgInfo;
    if (!ExifReadInfo(&info, td)) fault(o, "no Exif or GPS directory");
    ImgColorSpace cs;
    ExifColorSpace(&cs, td);
    for (int side : {0, 5}) {
        ImgStruct t{};
        t.xres = t.yres = side;
        t.csp = &ICSsRGB;
        ExifReadThumbnail(&t, td);
        PfreeImage(&t);
    }
    return info;
}

Outcome exercise(const FuzzInput& in) {
    Outcome o;
    TiffDirReader td;
    if (!TDopenMemory(&td, in.data, in.size)) {
        fault(&o, "no TIFF header");
        return o;
    }
    for (int i = 0; i < MAX_CHAIN && TDselectIfd(&td, i); i++)
        readDirectory(&td, &o, true);
    const ImgInfo fromMemory = interpret(&td, &o);
    // The same from the file.
    TiffDirReader file;
    if (!TDopenFile(&file, in.path)) std::abort();
    Outcome ignored;
    const ImgInfo fromFile = interpret(&file, &ignored);
    if (std::memcmp(&fromMemory, &fromFile, sizeof fromFile) != 0) std::abort();
    return o;
}

} // namespace

const char* const fuzzName = "exif";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    const Outcome o = exercise(in);
    if (o.fault) return {true, o.why};
    return {false, "read without fault"};
}
