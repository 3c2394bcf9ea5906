// Radiance header lines <-> ImgInfo.
#include "pradinfo.h"

#include "header.h"

#include <cctype>
#include <cstring>

// Sorts Radiance header lines into ImgInfo fields and writes such a record back as header lines.
// radReadInfo gives radReadHeader a callback that passes a line on to radInfoLine, which tries the
// known keywords first, then name=value lines, then free text. A stored field is marked by a bit
// in info->flags, and radWriteInfo writes a field only when its bit is set. Params and comments
// gather several lines, while a later line for another field replaces the earlier value.
const char radMakerName[] = "LBNL";

namespace {

inline bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Length of a text field that may lack its terminator.
template <size_t N> inline int fieldLen(const char (&f)[N]) {
    return (int)strnlen(f, N);
}

// A view or owner value: the rest of the line without its newline. Values that do not fit the
// field are dropped rather than cut.
bool storeRest(char* field, size_t size, const char* rest) {
    size_t n = std::strlen(rest);
    if (n > 0 && rest[n - 1] == '\n') n--;
    // Equality is refused too, because the terminator needs the last byte. The field is untouched
    // on failure, so an earlier value survives.
    if (n >= size) return false;
    std::memcpy(field, rest, n);
    field[n] = '\0';
    return true;
}

// A date value of at most 19 characters, ending at the end of the line.
void storeDate(char* field, size_t size, const char* value) {
    size_t n = 0;
    // The test on n + 1 keeps one byte for the terminator, so a longer value is cut here, unlike
    // in storeRest.
    while (n + 1 < size && value[n] && value[n] != '\n' && value[n] != '\r')
        n++;
    std::memcpy(field, value, n);
    field[n] = '\0';
}

// Append a whole line to a text field unless it would fill the field.
bool appendLine(char* field, const char* line) {
    const size_t have = strnlen(field, IMG_TEXT_SIZE);
    const size_t add = std::strlen(line);
    // The first test catches a field with no terminator, and it also keeps the subtraction from
    // wrapping. Equality fails because add + 1 bytes are copied.
    if (have >= IMG_TEXT_SIZE || add >= IMG_TEXT_SIZE - have) return false;
    std::memcpy(field + have, line, add + 1);
    return true;
}

// Header text, line by line: empty and CR-only lines would end the header early and are
// dropped; a last line without its newline gets one.
void writeText(FILE* fp, const char* text, size_t size) {
    const char* p = text;
    const char* end = text + strnlen(text, size);
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
        const char* stop = nl ? nl : end;
        const size_t len = (size_t)(stop - p);
        if (len > 0 && !(len == 1 && p[0] == '\r')) {
            std::fwrite(p, 1, len, fp);
            std::fputc('\n', fp);
        }
        p = nl ? nl + 1 : end;
    }
}

int infoHandler(const char* line, void* info) {
    return radInfoLine(line, static_cast<ImgInfo*>(info));
}

} // namespace

// Accepts a letter, then letters, digits or underscores, then '=' with optional blanks around it
// and a value. "gamma = 2.2" passes. "gamma=" followed by just a newline fails, since the newline
// counts as white space.
bool radIsAssignment(const char* line) {
    if (!line || !std::isalpha((unsigned char)*line)) return false;
    const char* p = line + 1;
    while (std::isalnum((unsigned char)*p) || *p == '_')
        p++;
    while (*p && std::isspace((unsigned char)*p))
        p++;
    if (*p != '=') return false;
    p++;
    while (*p && std::isspace((unsigned char)*p))
        p++;
    return *p != '\0';
}

void radViewAngle(ImgInfo* info) {
    if (!info || !(info->flags & IIFview)) return;
    char view[sizeof info->view];
    Pstrlcpy(view, info->view, sizeof view);
    // Without a -vt option the code goes straight on to -vh. With "-vtv -vh 45" the angle becomes
    // 45; with "-vtl" it becomes 0 whatever -vh says.
    if (const char* vt = std::strstr(view, "-vt")) {
        if (vt[3] == 'l') { // parallel view
            info->hvangle = 0;
            info->flags |= IIFhvangle;
            return;
        }
        if (vt[3] != 'v') return; // no horizontal angle for other view types
    }
    // The blank in the pattern makes sure that the number starts at vh + 4.
    if (const char* vh = std::strstr(view, "-vh ")) {
        float a;
        if (std::sscanf(vh + 4, "%f", &a) == 1) {
            info->hvangle = a;
            info->flags |= IIFhvangle;
        }
    }
}

int radInfoLine(const char* line, ImgInfo* info) {
    if (!line || !info) return 0;
    int f[6];
    // These lines have the name=value form in part, so they must be turned away before
    // radIsAssignment. Otherwise "EXPOSURE=2" would land in params and be written out again with
    // them.
    if (radIsMagic(line) || radFormatValue(line, nullptr) || startsWith(line, "PIXASPECT=") ||
        startsWith(line, "PRIMARIES=") || startsWith(line, "EXPOSURE="))
        return 0;
    if (startsWith(line, "SOFTWARE= RADIANCE ")) {
        // The prefix is 19 characters long. From there the version runs from the first digit to
        // the next white space, so "SOFTWARE= RADIANCE 4.2 by LBNL" gives "4.2". Without a digit
        // the version is empty.
        const char* p = line + 19;
        while (*p && !std::isdigit((unsigned char)*p))
            p++;
        size_t n = 0;
        while (p[n] && !std::isspace((unsigned char)p[n]) && n < sizeof info->version - 1)
            n++;
        info->source = 5;
        Pstrlcpy(info->make, radMakerName, sizeof info->make);
        Pstrlcpy(info->model, "RADIANCE", sizeof info->model);
        std::memcpy(info->version, p, n);
        info->version[n] = '\0';
        info->flags |= IIFsource;
        return 1;
    }
    if (startsWith(line, "VIEW= ")) {
        // A view too long for its field returns 0 here and does not fall through to params, so the
        // old view and its flag stay as they were.
        if (!storeRest(info->view, sizeof info->view, line + 6)) return 0;
        info->flags |= IIFview;
        radViewAngle(info);
        return 1;
    }
    if (const char* v = radDateValue(line, "CAPDATE=", f)) {
        storeDate(info->capdate, sizeof info->capdate, v);
        info->flags |= IIFcapdate;
        return 1;
    }
    if (const char* v = radDateValue(line, "GMT=", f)) {
        storeDate(info->gmtdate, sizeof info->gmtdate, v);
        info->flags |= IIFgmtdate;
        return 1;
    }
    if (startsWith(line, "LATLONG=")) {
        std::sscanf(line + 8, "%f %f", &info->latitude, &info->longitude);
        info->flags |= IIFlatlong;
        return 1;
    }
    if (startsWith(line, "OWNER= ")) {
        if (!storeRest(info->owner, sizeof info->owner, line + 7)) return 0;
        info->flags |= IIFowner;
        return 1;
    }
    // Must come after the keyword tests, because lines such as "OWNER= name" are assignments too.
    // A "CAMERA=" line has no test of its own and is kept here as a parameter.
    if (radIsAssignment(line)) {
        if (appendLine(info->params, line)) info->flags |= IIFparams;
        return 1;
    }
    if (!appendLine(info->comments, line)) return 0;
    info->flags |= IIFcomments;
    return 1;
}

// Does not clear info first, so text from an earlier header stays and new lines are appended to
// it.
int radReadInfo(FILE* fp, ImgInfo* info) {
    if (!fp || !info) return -1;
    return radReadHeader(fp, infoHandler, info);
}

void radWriteInfo(const ImgInfo* info, FILE* fp) {
    if (!info || !fp) return;
    radWriteMagic(fp, "RADIANCE");
    if (info->flags & IIFsource) {
        // The lengths are passed as precisions to "%.*s", which stops fprintf from reading past a
        // field that fills its array without a terminator.
        const int mk = fieldLen(info->make), md = fieldLen(info->model),
                  vs = fieldLen(info->version);
        // Software sources 4 and 5 put the model before the maker, so a record read from a
        // Radiance line is written as "SOFTWARE= RADIANCE 4.2 by LBNL", which radInfoLine
        // recognises again. Sources outside the listed cases get no line.
        switch (info->source) {
        case 4:
        case 5:
            std::fprintf(fp, "SOFTWARE= %.*s %.*s by %.*s\n", md, info->model, vs, info->version,
                         mk, info->make);
            break;
        case 0:
            std::fprintf(fp, "CAMERA= %.*s %.*s version %.*s\n", mk, info->make, md, info->model,
                         vs, info->version);
            break;
        case 1:
        case 2:
            std::fprintf(fp, "SCANNER= %.*s %.*s version %.*s\n", mk, info->make, md, info->model,
                         vs, info->version);
            break;
        default:
            break;
        }
    }
    if (info->flags & IIFcomments) writeText(fp, info->comments, sizeof info->comments);
    if (info->flags & IIFparams) writeText(fp, info->params, sizeof info->params);
    if (info->flags & IIFview) {
        // A newline already in the view must not be doubled, since the empty line would end the
        // header.
        const int n = fieldLen(info->view);
        // The blank belongs to the keyword: readers look for "VIEW= ".
        std::fprintf(fp, "VIEW= %.*s%s", n, info->view,
                     n > 0 && info->view[n - 1] == '\n' ? "" : "\n");
    }
    if (info->flags & IIFowner)
        std::fprintf(fp, "OWNER= %.*s\n", fieldLen(info->owner), info->owner);
    if (info->flags & IIFcapdate)
        std::fprintf(fp, "CAPDATE= %.*s\n", fieldLen(info->capdate), info->capdate);
    if (info->flags & IIFgmtdate)
        std::fprintf(fp, "GMT= %.*s\n", fieldLen(info->gmtdate), info->gmtdate);
    if (info->flags & IIFlatlong)
        std::fprintf(fp, "%s %.6f %.6f\n", "LATLONG=", info->latitude, info->longitude);
}
