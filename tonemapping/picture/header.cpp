// Radiance picture headers.
#include "header.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace {

inline bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool isDateLine(const char* line, const char* prefix, bool local, int64_t* timeOut) {
    int f[6];
    // The scan runs even when timeOut is null, so a caller that only asks whether this is a date
    // line gets the same answer as one that wants the time.
    if (!radDateValue(line, prefix, f)) return false;
    if (timeOut) {
        std::tm t{};
        // Wide arithmetic: the fields are whatever the file says.
        t.tm_year = (int)((int64_t)f[0] - 1900);
        // The tm structure counts years from 1900 and months from 0, so 2004:03:05 becomes tm_year
        // 104, tm_mon 2, tm_mday 5.
        t.tm_mon = (int)((int64_t)f[1] - 1);
        t.tm_mday = f[2];
        t.tm_hour = f[3];
        t.tm_min = f[4];
        t.tm_sec = f[5];
        t.tm_isdst = -1; // let the time conversion decide daylight saving
        *timeOut = (int64_t)(local ? std::mktime(&t) : timegm(&t));
    }
    return true;
}

} // namespace

int radReadHeader(FILE* fp, RadLineHandler handler, void* userData) {
    if (!fp) return -1;
    const int first = getc(fp);
    if (first == EOF || !std::isprint(first)) return -1;
    // The tested character goes back to the stream so that the first line reaches the handler
    // whole.
    ungetc(first, fp);
    char buf[RAD_HEADER_LINE];
    int sum = 0;
    for (;;) {
        // A sentinel: when it is overwritten by anything but a newline, the line did not fit.
        buf[RAD_HEADER_LINE - 2] = '\n';
        if (!std::fgets(buf, RAD_HEADER_LINE, fp)) return -1;
        // Tested before the handler runs, so the closing line is consumed but never handed over.
        // The stream is then just past the header.
        if (std::strcmp(buf, "\n") == 0 || std::strcmp(buf, "\r\n") == 0) return sum;
        if (buf[RAD_HEADER_LINE - 2] != '\n') {
            // Hand over what fits; the rest is read as the next line.
            ungetc((unsigned char)buf[RAD_HEADER_LINE - 2], fp);
            buf[RAD_HEADER_LINE - 2] = '\0';
        }
        if (handler) {
            const int r = handler(buf, userData);
            // An abort drops the sum so far and leaves the stream after the piece just handled.
            if (r < 0) return -1;
            sum += r;
        }
    }
}

void radWriteMagic(FILE* fp, const char* id) {
    if (fp) std::fprintf(fp, "#?%s\n", id ? id : "");
}

bool radIsMagic(const char* line, char* idOut, size_t idSize) {
    if (!line || line[0] != '#' || line[1] != '?') return false;
    if (idOut && idSize > 0) {
        const char* p = line + 2;
        size_t k = 0;
        // Testing k + 1 keeps a byte for the terminator: with idSize 4, "#?RADIANCE" yields "RAD"
        // and the result is still true.
        while (p[k] && !std::isspace((unsigned char)p[k]) && k + 1 < idSize) {
            idOut[k] = p[k];
            k++;
        }
        idOut[k] = '\0';
    }
    return true;
}

bool radFormatValue(const char* line, char* valueOut) {
    if (!line || !startsWith(line, "FORMAT=")) return false;
    const char* p = line + 7;
    while (*p && std::isspace((unsigned char)*p))
        p++;
    // The skip above also passes the newline, so "FORMAT= \n" ends here as an empty value, with
    // valueOut untouched.
    if (!*p) return false;
    if (valueOut) {
        int k = 0;
        while (p[k] && !std::isspace((unsigned char)p[k]) && k < RAD_FORMAT_SIZE - 1) {
            valueOut[k] = p[k];
            k++;
        }
        valueOut[k] = '\0';
    }
    return true;
}

void radWriteFormat(FILE* fp, const char* value) {
    if (fp) std::fprintf(fp, "FORMAT=%s\n", value ? value : "");
}

const char* radDateValue(const char* line, const char* prefix, int fields[6]) {
    if (!line || !prefix || !startsWith(line, prefix)) return nullptr;
    const char* p = line + std::strlen(prefix);
    while (*p && std::isspace((unsigned char)*p))
        p++;
    int* f = fields;
    // All six numbers must convert, but their ranges are not checked and text after the seconds is
    // ignored. A failed scan may already have overwritten some of the fields.
    if (std::sscanf(p, "%d:%d:%d %d:%d:%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6)
        return nullptr;
    // Points into the caller's line, so it lives only as long as that buffer.
    return p;
}

bool radIsCapDate(const char* line, int64_t* timeOut) {
    return isDateLine(line, "CAPDATE=", true, timeOut);
}

bool radIsGmt(const char* line, int64_t* timeOut) {
    return isDateLine(line, "GMT=", false, timeOut);
}
