// Fuzz target of the PFM reader: the common reads of reader_fuzz.h.
#include "ppfm.h"
#include "reader_fuzz.h"

const char* const fuzzName = "pfm";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    return fuzz::readPicture(in.path, {.kind = &pfmKind});
}
