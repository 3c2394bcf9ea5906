// The options of the command line, how an argument selects one, and how their values read.
#include "optiontable.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Option values index this table, so its order must follow the enum. The order also settles
// abbreviations: "-c" tries -calibrate before -comment.
const OptionDef optionTable[OPnone] = {
    {"-verbose", 0}, {"-quality", 1},   {"-blur", 1},  {"-scale", 1}, {"-rotate", 1},
    {"-expose", 1},  {"-calibrate", 1}, {"-limit", 1}, {"-dim", 2},   {"-dilate", 1},
    {"-erode", 1},   {"-xres", 1},      {"-yres", 1},  {"-swap", 0},  {"-input", 1},
    {"-output", 1},  {"-tmo", 1},       {"-flare", 0}, {"-wb", 1},    {"-match", 1},
    {"-comment", 1}, {"-parameter", 1},
};

// Accepts any case-insensitive prefix of a name; the first entry with enough arguments left wins.
Option matchOption(const char* arg, int left) {
    const size_t len = std::strlen(arg);
    for (int i = 0; i < OPnone; i++) {
        const OptionDef& op = optionTable[i];
        if (len > std::strlen(op.name) || strncasecmp(arg, op.name, len) != 0) continue;
        // Too few arguments moves the search on instead of ending it: "-di" with left at 3 passes
        // over -dim, which needs 4, and selects -dilate.
        if (left >= op.nvalues + 2) return (Option)i; // values plus the two file names
    }
    return OPnone;
}

// Returns -1 for an angle that is not a listed quarter turn. An h or v right after the digits then
// remaps the code, so "90h" goes from 6 to 5.
int rotationCode(const char* val) {
    long angle;
    if (!readInteger(val, angle)) return -1;
    int code;
    switch (angle) {
    case 0:
        code = 0;
        break;
    case 90:
        code = 6;
        break;
    case 180:
    case -180:
        code = 3;
        break;
    case 270:
    case -90:
        code = 8;
        break;
    default:
        return -1;
    }
    const char* cp = val;
    if (*cp == '-') cp++;
    while (std::isdigit((unsigned char)*cp))
        cp++;
    // Indexed by the unmirrored code, so only entries 0, 3, 6 and 8 are ever read.
    static const int mirrorH[9] = {2, 0, 0, 4, 0, 0, 5, 0, 7};
    static const int mirrorV[9] = {4, 0, 0, 2, 0, 0, 7, 0, 5};
    if (*cp == 'h' || *cp == 'H')
        code = mirrorH[code];
    else if (*cp == 'v' || *cp == 'V')
        code = mirrorV[code];
    return code;
}

// Overflow, "inf" and "nan" fail, though value is overwritten even then.
bool readReal(const char* text, double& value) {
    value = std::strtod(text, nullptr); // what atof reads
    return std::isfinite(value);
}

bool readInteger(const char* text, long& value) {
    // strtol alone would turn "inf" into 0 and report success.
    if (!std::isfinite(std::strtod(text, nullptr))) return false;
    value = std::strtol(text, nullptr, 10); // what atoi reads, held at LONG_MIN or LONG_MAX
    return true;
}

bool readInt(const char* text, int& value) {
    long v;
    // Leaves value untouched on failure.
    if (!readInteger(text, v) || v < INT_MIN || v > INT_MAX) return false;
    value = (int)v;
    return true;
}
