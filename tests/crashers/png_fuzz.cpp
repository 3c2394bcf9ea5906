// Fuzz target of the PNG reader (see plain_reader_fuzz.h for what it reads).
#include "ppng.h"

#define FUZZ_READER_KIND pngKind
#define FUZZ_READER_NAME "png"
#include "plain_reader_fuzz.h"
