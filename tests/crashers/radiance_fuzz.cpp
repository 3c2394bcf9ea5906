// Fuzz target of the Radiance reader: the common reads of reader_fuzz.h, which include tone-mapped
// bytes and metadata, on every frame.
#include "pradiance.h"
#include "reader_fuzz.h"

const char* const fuzzName = "radiance";
FuzzVerdict fuzzOne(const FuzzInput& in) {
    return fuzz::readPicture(in.path, {.kind = &radianceKind});
}
