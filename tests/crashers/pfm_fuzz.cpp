// Fuzz target of the PFM reader (see plain_reader_fuzz.h for what it reads).
#include "ppfm.h"

#define FUZZ_READER_KIND pfmKind
#define FUZZ_READER_NAME "pfm"
#include "plain_reader_fuzz.h"
