// Fuzz target of the PNG reader: the common reads of reader_fuzz.h.
#include "ppng.h"
#include "reader_fuzz.h"

const char* const fuzzName = "png";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    return fuzz::readPicture(in.path, {.kind = &pngKind});
}
