// Radiance resolution strings.
#include "resolu.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The positive decimal integer after a size letter; 0 when there is none or it does not fit.
int32_t sizeAfter(const char* p) {
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    char* end;
    const long long v = std::strtoll(p, &end, 10); // skips leading white space
    if (end == p || errno == ERANGE || v > INT32_MAX || v <= 0) return 0;
    return (int32_t)v;
}

} // namespace

char* radFormatResolution(char* buf, size_t size, const PicResolution* res) {
    if (!buf || size == 0) return buf;
    if (!res) {
        buf[0] = '\0';
        return buf;
    }
    const char xs = (res->orient & ORI_XDEC) ? '-' : '+';
    const char ys = (res->orient & ORI_YDEC) ? '-' : '+';
    // The axis named first carries ORI_YMAJ: ORI_STANDARD with resX 640 and resY 480 gives "-Y 480
    // +X 640\n".
    if (res->orient & ORI_YMAJ)
        std::snprintf(buf, size, "%cY %d %cX %d\n", ys, res->resY, xs, res->resX);
    else
        std::snprintf(buf, size, "%cX %d %cY %d\n", xs, res->resX, ys, res->resY);
    return buf;
}

int radWriteResolution(FILE* fp, int orient, int scanLen, int scanCount) {
    if (!fp) return -1;
    PicResolution res{orient, scanLen, scanCount};
    // The initializer above fits scanlines along X; otherwise a scanline spans the height, so the
    // two sizes trade places.
    if (!(orient & ORI_YMAJ)) {
        res.resX = scanCount;
        res.resY = scanLen;
    }
    char buf[RAD_RESOLU_SIZE];
    return std::fputs(radFormatResolution(buf, sizeof buf, &res), fp) < 0 ? -1 : 0;
}

bool radParseResolution(const char* line, PicResolution* res) {
    if (!line || !res) return false;
    const char* x = std::strrchr(line, 'X');
    const char* y = std::strrchr(line, 'Y');
    if (!x || !y) return false;
    const int32_t resX = sizeAfter(x + 1);
    const int32_t resY = sizeAfter(y + 1);
    if (resX <= 0 || resY <= 0) return false;
    int orient = 0;
    // In "-Y 480 +X 640" the Y comes first and has the minus, giving ORI_YMAJ | ORI_YDEC.
    if (y < x) orient |= ORI_YMAJ;
    // The position test avoids reading before the line when the letter is its first character; a
    // missing sign counts as plus.
    if (x > line && x[-1] == '-') orient |= ORI_XDEC;
    if (y > line && y[-1] == '-') orient |= ORI_YDEC;
    // Stored only after both sizes pass, so a rejected line leaves res unchanged.
    res->orient = orient;
    res->resX = resX;
    res->resY = resY;
    return true;
}
