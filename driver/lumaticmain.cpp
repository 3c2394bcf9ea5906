// lumatic: convert one image file into another.
#include "lumatic.h"

#include "jhwriter.h"
#include "optiontable.h"
#include "pbilat.h"
#include "pbmp.h"
#include "pexr.h"
#include "ppfm.h"
#include "ppng.h"
#include "phdflare.h"
#include "phisto.h"
#include "phistomatch.h"
#include "picolor.h"
#include "pidequant.h"
#include "piresamp.h"
#include "pjpegread.h"
#include "prowpool.h"
#include "pradiance.h"
#include "ptiffread.h"
#include "ptiffwrite.h"
#include "qorimage.h"
#include "scoped.h"
#include "tonemap.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

bool humanMode = false;
int localMap = TMO_GAMMA;

// ---------------------------------------------------------------- color modes

namespace {

constexpr const char* colorModeSeparators = "+/: ";
constexpr size_t COLOR_TOKEN_SIZE = 32; // a token in front of a separator holds at most 31 characters

// Read "x,y" behind a chromaticity keyword into pair; false after a report. A white point
// needs y above 0: its luminance is divided by y.
bool parseChromaticity(float pair[2], const char* letter, const char* value, bool white) {
    float x, y;
    if (std::sscanf(value, "%f,%f", &x, &y) != 2 || !(x >= 0 && x <= 1) || !(y >= 0 && y <= 1) ||
        (white && y == 0)) {
        PERROR(ERinput, PformatMsg("Illegal %s chromaticity: %s", letter, value));
        return false;
    }
    pair[0] = x;
    pair[1] = y;
    return true;
}

// Apply one keyword.
bool applyColorKeyword(ImgColorSpace* cs, const char* tok) {
    auto is = [tok](const char* kw) { return strcasecmp(tok, kw) == 0; };
    auto prefix = [tok](const char* kw) { return strncasecmp(tok, kw, std::strlen(kw)) == 0; };

    if (is("sRGB")) {
        *cs = PcopyColorSpace(ICSsRGB);
    } else if (is("AdobeRGB")) {
        cs->format = IPFrgb;
        std::memcpy(cs->prims, ICSadobeRGB.prims, sizeof cs->prims);
    } else if (is("P3")) {
        cs->format = IPFrgb;
        std::memcpy(cs->prims, ICSlinearP3.prims, sizeof cs->prims);
    } else if (is("XYZ")) {
        cs->format = IPFxyz;
        std::memcpy(cs->prims, ICSxyz.prims, sizeof cs->prims);
    } else if (is("gray") || is("grey") || is("Y")) {
        cs->format = IPFgray;
    } else if (is("float") || is("HDR")) {
        cs->dtype = IDTfloat;
        if (cs->gamma >= 1.6f) cs->gamma = 1.f;
    } else if (is("short") || is("16-bit")) {
        cs->dtype = IDTushort;
    } else if (is("byte") || is("8-bit")) {
        cs->dtype = IDTubyte;
        if (cs->gamma < 1.6f) cs->gamma = 2.2f;
    } else if (is("linear")) {
        cs->gamma = 1.f;
    } else if (prefix("gamma=")) {
        const char* val = tok + 6;
        const double g = std::atof(val);
        if (!(g > 0) || g > 10) { // not above 0 (NaN included) or above 10
            PERROR(ERinput, PformatMsg("Illegal gamma: %s", val));
            return false;
        }
        cs->gamma = (float)g;
    } else if (prefix("R=") || prefix("G=") || prefix("B=")) {
        static const char* const letters[3] = {"R", "G", "B"};
        const int i = std::toupper((unsigned char)tok[0]) == 'R'   ? 0
                      : std::toupper((unsigned char)tok[0]) == 'G' ? 1
                                                                   : 2;
        if (!parseChromaticity(cs->prims[i], letters[i], tok + 2, false)) return false;
        cs->format = IPFrgb;
    } else if (prefix("W=")) {
        if (!parseChromaticity(cs->prims[3], "W", tok + 2, true)) return false;
    } else {
        PERROR(ERinput, PformatMsg("Unknown conversion option: %s", tok));
        PprintColorModes(stderr);
        return false;
    }
    return true;
}

} // namespace

bool PparseColorMode(ImgColorSpace* cs, const char* spec) {
    if (!cs || !spec) return false;
    while (const char* sep = std::strpbrk(spec, colorModeSeparators)) {
        const size_t len = (size_t)(sep - spec);
        if (len >= COLOR_TOKEN_SIZE) {
            PERROR(ERinput, PformatMsg("Color mode keyword too long (over %d characters): %.*s",
                                       (int)COLOR_TOKEN_SIZE - 1, (int)len, spec));
            return false;
        }
        char tok[COLOR_TOKEN_SIZE];
        std::memcpy(tok, spec, len);
        tok[len] = '\0';
        if (!PparseColorMode(cs, tok)) return false;
        spec = sep + 1;
    }
    return applyColorKeyword(cs, spec);
}

// ---------------------------------------------------------------- tone-mapping operators

namespace {

// Apply one part of an operator text.
bool applyTMOPart(int& tmIndex, const char* part, size_t len) {
    if (len > 0 && len <= 5 && strncasecmp(part, "human", len) == 0) {
        humanMode = true;
        return true;
    }
    if (len > 0 && len < TMO_NAME_LEN) {
        for (int i = 0; i < NTMOS; i++) {
            if (std::strlen(tmoTable[i].name) < len ||
                strncasecmp(part, tmoTable[i].name, len) != 0)
                continue;
            if (i <= TMO_GAMMA) localMap = i;
            if (tmIndex != TMO_BILATERAL && tmIndex != TMO_MULTISCALE) tmIndex = i;
            return true;
        }
    }
    PERROR(ERinput, PformatMsg("Unknown tone-mapping operator: %.*s", (int)len, part));
    printTMOs(stderr);
    return false;
}

} // namespace

bool parseTMO(int& tmIndex, const char* spec) {
    if (!spec) return false;
    while (const char* sep = std::strpbrk(spec, "+/-,: ")) {
        if (!applyTMOPart(tmIndex, spec, (size_t)(sep - spec))) return false;
        spec = sep + 1;
    }
    return applyTMOPart(tmIndex, spec, std::strlen(spec));
}

// ---------------------------------------------------------------- command line

namespace {

// Append text to one of the 2048-byte collections; false after a report.
bool appendText(char* buf, const char* text, bool addNewline, const char* what) {
    const size_t have = std::strlen(buf), add = std::strlen(text) + (addNewline ? 1 : 0);
    if (have + add >= IMG_TEXT_SIZE) {
        PERROR(ERinput, PformatMsg("Too much %s text (at most %d characters in all)", what,
                                   IMG_TEXT_SIZE - 1));
        return false;
    }
    Pstrlcat(buf, text, IMG_TEXT_SIZE);
    if (addNewline) Pstrlcat(buf, "\n", IMG_TEXT_SIZE);
    return true;
}

// A numeric value that no picture could come from (not finite, or an integer out of range).
void illegalValue(Option op, const char* val) {
    PERROR(ERinput, PformatMsg("Illegal value for %s: %s", optionTable[op].name, val));
}

} // namespace

OptionResult parseOptions(DriverSettings& st, int argc, char** argv) {
    st.inpCS = PcopyColorSpace(ICSlinear709);
    st.outCS = PcopyColorSpace(ICSlinear709);
    PsetErrorActions(ERinfo, PgetErrorActions(ERinfo) | ERAprint);
    PsetErrorActions(ERwarning, PgetErrorActions(ERwarning) | ERAprint);

    int i = 1;
    for (; i + 2 < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        const Option op = matchOption(argv[i], argc - i - 1);
        if (op == OPnone) break;
        const char* val = optionTable[op].nvalues ? argv[i + 1] : nullptr;
        // Numbers read as atof and atoi read them; a value that is not finite, or an integer
        // beyond the range of int, would make a wrong picture and is refused.
        auto real = [op](const char* text, double& v) {
            if (readReal(text, v)) return true;
            illegalValue(op, text);
            return false;
        };
        auto integer = [op](const char* text, int& v) {
            if (readInt(text, v)) return true;
            illegalValue(op, text);
            return false;
        };
        switch (op) {
        case OPverbose:
            PsetErrorActions(ERtrace, PgetErrorActions(ERtrace) | ERAprint);
            break;
        case OPquality: {
            long q; // clamped, so a value beyond the range of int does not wrap
            if (!readInteger(val, q)) {
                illegalValue(op, val);
                return OPTS_FAILED;
            }
            st.quality = q < 0 ? 0 : q > 100 ? 100 : (int)q;
            break;
        }
        case OPblur:
            if (!real(val, st.blurRad)) return OPTS_FAILED;
            break;
        case OPscale:
            if (!real(val, st.scale)) return OPTS_FAILED;
            break;
        case OProtate:
            st.orientCode = rotationCode(val);
            if (st.orientCode < 0) {
                PERROR(ERinput, "Illegal rotation angle");
                return OPTS_FAILED;
            }
            break;
        case OPexpose: {
            double e;
            if (!real(val, e)) return OPTS_FAILED;
            st.expMult = val[0] == '+' || e <= 0 ? std::pow(2.0, e) : e;
            if (!std::isfinite(st.expMult)) { // "+2000"
                illegalValue(op, val);
                return OPTS_FAILED;
            }
            break;
        }
        case OPcalibrate:
            if (!readReal(val, st.calib) || !(st.calib > 0)) {
                PERROR(ERinput, "Illegal calibration value");
                return OPTS_FAILED;
            }
            break;
        case OPlimit: {
            double p;
            if (!readReal(val, p) || !(p >= 0 && p < 100)) {
                PERROR(ERinput, "Illegal percentile limit");
                return OPTS_FAILED;
            }
            st.calib = -p;
            break;
        }
        case OPdim:
            if (!integer(argv[i + 1], st.dimX) || !integer(argv[i + 2], st.dimY))
                return OPTS_FAILED;
            break;
        case OPdilate:
            if (!real(val, st.dilateRad)) return OPTS_FAILED;
            break;
        case OPerode: {
            double r;
            if (!real(val, r)) return OPTS_FAILED;
            st.dilateRad = -r;
            break;
        }
        case OPxres:
            if (!integer(val, st.dimX)) return OPTS_FAILED;
            break;
        case OPyres:
            if (!integer(val, st.dimY)) return OPTS_FAILED;
            break;
        case OPswap: st.swapRaw = true; break;
        case OPinput:
            if (!PparseColorMode(&st.inpCS, val)) return OPTS_FAILED;
            st.inpCSgiven = true;
            break;
        case OPoutput:
            if (strncasecmp(val, "in", 2) == 0)
                st.outMatchesIn = true;
            else if (!PparseColorMode(&st.outCS, val))
                return OPTS_FAILED;
            break;
        case OPtmo:
            if (!parseTMO(st.tmIndex, val)) return OPTS_FAILED;
            break;
        case OPflare: st.doFlare = true; break;
        case OPwb:
            if (!real(val, st.wbAmount)) return OPTS_FAILED;
            break;
        case OPmatch: st.matchPath = val; break;
        case OPcomment:
            if (!appendText(st.outComments, val, true, "comment")) return OPTS_FAILED;
            break;
        case OPparameter: {
            if (!std::isalpha((unsigned char)val[0]) || !std::strchr(val, '=')) goto endOptions;
            const size_t len = std::strlen(val);
            if (!appendText(st.outParams, val, val[len - 1] != '\n', "parameter"))
                return OPTS_FAILED;
            break;
        }
        case OPnone: break;
        }
        i += optionTable[op].nvalues;
    }
endOptions:
    if (argc - i != 2) return OPTS_USAGE;
    st.inpPath = argv[i];
    st.outPath = argv[i + 1];
    return OPTS_OK;
}

// ---------------------------------------------------------------- RAW pixel files

namespace {

const char* const rawTypeText[IDTnumTypes] = {"8-bit", "16-bit", "32-bit", "IEEE-float"};
constexpr long RAW_HEADER_MAX = 4096; // foreign bytes allowed in front of the pixels

// Swap every sample of a row, from the last to the first.
void swapRow(uint8_t* row, size_t nsamples, int ssiz) {
    for (size_t i = nsamples; i-- > 0;) swapBytes(row + i * ssiz, ssiz);
}

} // namespace

void swapBytes(void* sample, int size) {
    uint8_t* p = static_cast<uint8_t*>(sample);
    switch (size) {
    case 2:
    case 4:
    case 8: std::reverse(p, p + size); break;
    default: PERROR(ERparameter, "Illegal data size in swapBytes");
    }
}

bool PreadRAW(QorImage& im, const char* path, bool swap) {
    FilePtr fp(std::fopen(path, "rb"));
    if (!fp) {
        PERROR(ERresource, PformatMsg("Cannot open '%s' for reading", path));
        return false;
    }
    const ImgColorSpace* cs = im.GetCS();
    const int ssiz = PsampleSize(cs), ncomp = PnComponents(cs);
    const int64_t rowLen = PcheckedSize(im.Width(), ncomp, ssiz);
    const int64_t imgLen = PcheckedSize(im.Height(), rowLen, 1);
    if (rowLen <= 0 || imgLen <= 0) {
        PERROR(ERparameter, "Need dimensions for RAW input");
        return false;
    }
    int64_t fileLen = -1;
    if (fseeko(fp.get(), 0, SEEK_END) == 0) fileLen = ftello(fp.get());
    if (fileLen < imgLen || fileLen > imgLen + RAW_HEADER_MAX) {
        PERROR(ERdata, PformatMsg("RAW input '%s' unexpected length (%ld rather than %ld bytes)",
                                  path, (long)fileLen, (long)imgLen));
        return false;
    }
    if (fileLen > imgLen)
        PERROR(ERwarning, PformatMsg("Skipping first %ld bytes in RAW input '%s'",
                                     (long)(fileLen - imgLen), path));
    if (!im.Init(PICwrite)) return false;
    if (fseeko(fp.get(), (off_t)(fileLen - imgLen), SEEK_SET) != 0) {
        PERROR(ERresource, PformatMsg("Seek error on input '%s'", path));
        return false;
    }
    swap = swap && ssiz > 1;
    PERROR(ERtrace, PformatMsg("Loading %dx%dx%d %s%s RAW image from '%s'", im.Width(),
                               im.Height(), ncomp, swap ? "swapped " : "", rawTypeText[cs->dtype],
                               path));
    for (int y = 0; y < im.Height(); y++) {
        uint8_t* row = im.GetRowW(y);
        if (std::fread(row, 1, (size_t)rowLen, fp.get()) != (size_t)rowLen) {
            PERROR(ERresource, PformatMsg("Error reading input '%s'", path));
            return false;
        }
        if (swap) swapRow(row, (size_t)rowLen / ssiz, ssiz);
    }
    return true;
}

bool PwriteRAW(const char* path, const QorImage& im, bool swap) {
    const ImgColorSpace* cs = im.GetCS();
    if (!im.GetImg() || !cs) return false;
    const int ssiz = PsampleSize(cs), ncomp = PnComponents(cs);
    const size_t rowLen = (size_t)im.Width() * ncomp * ssiz;
    TempOutput out(path);
    // Rows reach the file in writes of 1 MiB; the buffer outlives the stream.
    constexpr size_t IO_BUFFER = 1 << 20;
    std::unique_ptr<char[]> ioBuf(new (std::nothrow) char[IO_BUFFER]);
    OutFile fp(out.Ok() ? PopenForWriting(out.Path()) : nullptr);
    if (!fp) {
        PERROR(ERresource, PformatMsg("Cannot open '%s' for writing", path));
        return false;
    }
    if (ioBuf) std::setvbuf(fp.get(), ioBuf.get(), _IOFBF, IO_BUFFER);
    swap = swap && ssiz > 1;
    std::vector<uint8_t> buf(swap ? rowLen : 0);
    PERROR(ERinfo, PformatMsg("Writing %dx%dx%d %s%s RAW image to '%s'", im.Width(), im.Height(),
                              ncomp, swap ? "swapped " : "", rawTypeText[cs->dtype], path));
    int y = 0;
    for (; y < im.Height(); y++) {
        const uint8_t* row = im.GetRow(y);
        if (swap) {
            std::memcpy(buf.data(), row, rowLen);
            swapRow(buf.data(), rowLen / ssiz, ssiz);
            row = buf.data();
        }
        if (std::fwrite(row, 1, rowLen, fp.get()) != rowLen) break;
    }
    // A late failure (a full disk) shows only at the final flush and close.
    const bool closed = fp.Close();
    if (y < im.Height() || !closed || !out.Commit()) {
        PERROR(ERresource, PformatMsg("Error writing output '%s'", path));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- tone mapping

namespace {

// Append collected text to a metadata field of 2048 bytes, warning when it is cut.
void appendInfoText(char* field, const char* text, const char* what) {
    const size_t have = std::strlen(field), add = std::strlen(text);
    if (have + add >= IMG_TEXT_SIZE)
        PERROR(ERwarning, PformatMsg("Output %s cut to %d characters", what, IMG_TEXT_SIZE - 1));
    Pstrlcat(field, text, IMG_TEXT_SIZE);
}

// The "human" modifier: contrast sensitivity and mesopic color (0x08, 0x10 and 0x40 are bits the
// library accepts and clears).
constexpr int TM_HUMAN_FLAGS = 0x5B;

// Shifted brightness of the local operators: b + 4096 in 16 bits (0 for no luminance), which
// logSpace decodes as exp((v - 4096) / 256).
constexpr int BRT_SHIFT = 4096;
const ImgColorSpace logSpace = [] {
    ImgColorSpace cs = PcopyColorSpace(ICSgray16);
    cs.logorig = (float)std::exp(-16.0);         // 1.1253520e-7
    cs.gamma = (float)(256.0 / std::log(10.0)); // 111.17939
    return cs;
}();

// Display values of the local operators are held below this before the chroma products, which
// then stay within int (any value from 2^20 on saturates every channel with chroma).
constexpr int DISPLAY_CAP = 1 << 20;
constexpr int TM_CURVE_MAX = 500; // pairs of the curve on standard input

// The check of an assertion report, leaving the operator when the program goes on.
#define TMO_ASSERT(expr)                                                                           \
    if (!(expr)) {                                                                                 \
        Passert(expr);                                                                             \
        return false;                                                                              \
    }

// Rows per piece of the row loops below: about 64K pixels.
int64_t rowGrain(int width) {
    return std::max<int64_t>(1, 65536 / std::max(1, width));
}

// fn(y) for every row y of [first, end) over the pool; the rows are independent.
template <class F> void forRows(int first, int end, int width, const F& fn) {
    if (end <= first) return;
    PparallelFor(end - first, rowGrain(width), [&](int64_t b, int64_t e) {
        for (int64_t y = b; y < e; y++)
            fn(first + (int)y);
    });
}

// A lumMap entry: 0 for values not above 0 (NaN included), 65535 from 65535 on, else truncated.
uint16_t tableEntry(double v) {
    if (!(v > 0)) return 0;
    return v >= 65535 ? 65535 : (uint16_t)v;
}

// What the global tables take from the histogram of a state: the number of stored bins, the
// count, and the centres of the bins at the tails (2% from the bottom, 0.5% from the top).
struct HistTails {
    int n = 0;
    int64_t total = 0;
    int lowB = 0, highB = 0;
};

int binCentre(const TmState* tms, int x) {
    return tmHistBinBright(tmHistBin(tms->histMin) + x);
}

HistTails histTails(const TmState* tms) {
    HistTails t;
    if (!tms->hist || tms->histMin > tms->histMax) return t;
    t.n = tmHistBin(tms->histMax) - tmHistBin(tms->histMin) + 1;
    for (int x = 0; x < t.n; x++)
        t.total += tms->hist[x];
    int k = 0;
    for (int64_t budget = t.total / 50; k < t.n - 1 && budget > 0;)
        budget -= tms->hist[k++];
    t.lowB = (int16_t)binCentre(tms, k);
    int i = t.n;
    for (int64_t budget = t.total / 200; i >= 2 && budget > 0;)
        budget -= tms->hist[--i];
    t.highB = (int16_t)binCentre(tms, i - 1);
    return t;
}

// True after the report for a picture without a counted brightness.
bool blackImage(const HistTails& t) {
    if (t.total > 0) return false;
    PERROR(ERdata, "Cannot tone-map black image");
    return true;
}

bool allocMap(TmState* tms) {
    if (tmAllocMap(tms)) return true;
    PERROR(ERmemory, "Cannot allocate tone map");
    return false;
}

// Tails a bin or less apart (a uniform picture) leave no span to stretch between them: such a
// picture gets the fixed exposure of the histogram operator.
bool fixedExposureInstead(TmState* tms, int index) {
    PERROR(ERtrace, PformatMsg("Brightness span of a bin or less: a fixed exposure in place of %s",
                               tmoTable[index].description));
    const int flags = tms->flags;
    tms->flags |= TM_FLAG_LINEAR;
    const int rc = tmComputeMapping(tms, 0, 0, 0);
    tms->flags = flags;
    return rc == TM_OK;
}

// The local operators build the table of the global operator localMap.
bool mapLocalTable(TmState* tms, int) {
    const int index = localMap >= 0 && localMap <= TMO_GAMMA ? localMap : TMO_GAMMA;
    return tmOperators[index].globalMap(tms, index);
}

// Gives the memory of the rows of a picture that were read back to the system as reading goes
// on. Only for compact rows of a malloc'ed block that nothing else references; the rows' values
// are then undefined (zero).
class RowRelease {
  public:
    RowRelease(const ImgStruct* im, bool enabled) {
        if (!enabled || !im || !im->img || !im->mbase || im->mbase->nrefs != 1 ||
            im->mbase->freeFunc != PdefaultMemFree || im->rowsize != im->xres * PpixelSize(im->csp))
            return;
        const long page = sysconf(_SC_PAGESIZE);
        if (page <= 0) return;
        pageSize = (uintptr_t)page;
        base = reinterpret_cast<uintptr_t>(im->img);
        next = (base + pageSize - 1) / pageSize * pageSize;
        rowBytes = (uintptr_t)im->rowsize;
    }
    // Rows before y are done with.
    void before(int y) {
        if (!rowBytes) return;
        const uintptr_t end = (base + (uintptr_t)y * rowBytes) / pageSize * pageSize;
        if (end < next + CHUNK) return;
        madvise(reinterpret_cast<void*>(next), end - next, MADV_DONTNEED);
        next = end;
    }

  private:
    static constexpr uintptr_t CHUNK = 8u << 20; // bytes given back at a time
    uintptr_t pageSize = 0, base = 0, next = 0, rowBytes = 0;
};

// Make the brightness image hold shifted brightness, described by logSpace.
void shiftBrightness(ImgStruct& lum) {
    forRows(0, lum.yres, lum.xres, [&](int y) {
        int16_t* row = reinterpret_cast<int16_t*>(PpixelAddr(&lum, 0, y));
        uint16_t* out = reinterpret_cast<uint16_t*>(row);
        for (int x = 0; x < lum.xres; x++) {
            const int b = row[x];
            out[x] = (uint16_t)(b <= -BRT_SHIFT ? 0 : b + BRT_SHIFT);
        }
    });
    lum.csp = &logSpace;
}

uint16_t* row16(const ImgStruct& im, int y) {
    return reinterpret_cast<uint16_t*>(PpixelAddr(&im, 0, y));
}

// The prepared operator: the encoded input of the context, the input's pixels released unless
// the input is locked, and the table of the operator filled.
bool prepareOperator(TmoContext& ctx, QorImage* res, QorImage* inp, int index) {
    PERROR(ERtrace, PformatMsg("Applying %s", tmoTable[index].description));
    const bool release = !inp->Locked();
    if (!ctx.prepare(inp, res->GetCS(), release)) return false;
    if (release) inp->Init(PICsize);
    return tmOperators[index].globalMap(ctx.tms, index);
}

// Allocate the output of a local operator and give it the input's metadata, without the factor
// to cd/m2 (its pixels are display values now).
bool setUpLocalOutput(QorImage* res, const TmoContext& ctx) {
    if (!res->Init(PICwrite)) return false;
    ImgInfo* info = res->GetInfo();
    *info = ctx.info;
    info->flags &= ~IIFstonits;
    return true;
}

bool applyGlobalTMO(QorImage* res, QorImage* inp, int index) {
    TmoContext ctx;
    if (!prepareOperator(ctx, res, inp, index) || !ctx.mapTo(res)) return false;
    addTmComment(res->GetInfo(), tmoTable[index].description);
    return true;
}

// Base and detail: the global table maps the bilateral-filtered brightness (the base), and the
// detail (brightness over base) is restored on the display side.
bool applyBilateralTMO(QorImage* res, QorImage* inp, int index) {
    TMO_ASSERT((res->Width() == inp->Width()) & (res->Height() == inp->Height()));
    TMO_ASSERT(res->GetCS()->dtype == IDTubyte);
    TmoContext ctx;
    if (!prepareOperator(ctx, res, inp, index)) return false;
    shiftBrightness(ctx.lumImg);
    const int w = ctx.lumImg.xres, h = ctx.lumImg.yres;
    ScopedImage blf(w, h, &logSpace);
    const float sigmaS = (float)(std::sqrt((double)w * h) / 64);
    const float sigmaI = (float)(std::log(1.8) * 256 / 65536); // in units of the 16-bit scale
    if (!PbilateralFilter(&blf.im, &ctx.lumImg, sigmaS, sigmaI, nullptr)) return false;
    if (!setUpLocalOutput(res, ctx)) return false;
    const int plen = res->NComp();
    const bool chroma = !ctx.lumOnly();
    if (chroma) TMO_ASSERT(plen == 3);

    const TmState* s = ctx.tms;
    const double g = s->monGamma;
    // The detail factor exp(d / 256 / g) of every brightness difference d.
    std::vector<double> detail(2 * 65535 + 1);
    for (int d = -65535; d <= 65535; d++)
        detail[d + 65535] = std::exp(d / 256.0 / g);
    const int div[3] = {std::max(1, s->chromaDiv[0]), std::max(1, s->chromaDiv[1]),
                        std::max(1, s->chromaDiv[2])};
    forRows(0, h, w, [&](int y) {
        const uint16_t* lum = row16(ctx.lumImg, y);
        const uint16_t* base = row16(blf.im, y);
        const uint8_t* chr = chroma ? PpixelAddr(&ctx.chromImg, 0, y) : nullptr;
        uint8_t* out = res->GetRowW(y);
        for (int x = 0; x < w; x++, out += plen) {
            int D = 0;
            const int b = base[x] - BRT_SHIFT;
            if (b >= s->mapMin) {
                const int k = std::min(b, (int)s->mapMax) - s->mapMin;
                const double v = s->lumMap[k] * detail[lum[x] - base[x] + 65535] + 0.5;
                D = v < DISPLAY_CAP ? (int)v : DISPLAY_CAP;
            }
            if (chr) {
                for (int c = 0; c < 3; c++)
                    out[c] = (uint8_t)std::min(255, chr[3 * x + c] * D / div[c]);
            } else {
                const uint8_t v = (uint8_t)std::min(255, D);
                for (int c = 0; c < plen; c++)
                    out[c] = v;
            }
        }
    });
    addTmComment(res->GetInfo(), tmoTable[index].description);
    return true;
}

// Smooth a gain image (shifted values around 4096) over the levels a .. 1 of a pyramid of b
// levels: each level adds its deviation from 4096 with weight 2a / (b (b + 1)), so the weights
// of all levels sum to 1.
bool smoothPyramid(ImgStruct& im, int a, int b) {
    const double wa = 2.0 * a / (b * (b + 1.0));
    if (a <= 1) {
        forRows(0, im.yres, im.xres, [&](int y) {
            uint16_t* row = row16(im, y);
            for (int x = 0; x < im.xres; x++)
                row[x] = (uint16_t)std::min(65535.0, (row[x] - BRT_SHIFT) * wa + BRT_SHIFT + 0.5);
        });
        return true;
    }
    ScopedImage half(im.xres / 2, im.yres / 2, im.csp);
    if (!PrenderImage(&half.im, &im) || !smoothPyramid(half.im, a - 1, b)) return false;
    ScopedImage up(im.xres, im.yres, im.csp);
    if (!PresampleImage(&up.im, &half.im, RBlinear)) return false;
    PfreeImage(&half.im);
    forRows(0, im.yres, im.xres, [&](int y) {
        uint16_t* row = row16(im, y);
        const uint16_t* add = row16(up.im, y);
        for (int x = 0; x < im.xres; x++) {
            const double v = (row[x] - BRT_SHIFT) * wa + add[x] + 0.5;
            row[x] = (uint16_t)std::clamp(v, 0.0, 65535.0);
        }
    });
    return true;
}

// The factor that takes the 99th percentile of a shifted-brightness image to 1.
double percentileScale(const ImgStruct& im) {
    const float p = 99;
    uint16_t v;
    if (!PgetPercentiles(&v, &p, 1, &im, PHCgray)) return 1;
    return 1 / (im.csp->logorig * std::exp(im.csp->gamma * std::log(10.0) / 65536 * v));
}

// The gain of the global table, smoothed over a pyramid of scales, is added to the brightness;
// the result is scaled so that its 99th percentile is full display.
bool applyMultiscaleTMO(QorImage* res, QorImage* inp, int index) {
    TMO_ASSERT((res->Width() == inp->Width()) & (res->Height() == inp->Height()));
    TMO_ASSERT(res->GetCS()->dtype == IDTubyte);
    const char* what = tmoTable[index].description;
    TmoContext ctx;
    if (!prepareOperator(ctx, res, inp, index)) return false;
    shiftBrightness(ctx.lumImg);
    const TmState* s = ctx.tms;
    const double g = s->monGamma;
    // The shifted brightness that display value i / 256 stands for.
    int16_t lumTab[4096];
    for (int i = 4095; i >= 0; i--)
        lumTab[i] = (int16_t)(int)(256 * g * std::log((i + 0.5) / 256) + 4096.5);

    ImgStruct& cur = ctx.lumImg;
    const int w = cur.xres, h = cur.yres;
    int levels = 0;
    for (int lw = w, lh = h; lw >= 3 && lh >= 3; lw /= 2, lh /= 2)
        levels++;
    if (levels == 0) {
        PERROR(ERparameter, PformatMsg("Image resolution too low for %s", what));
        return false;
    }
    {
        // The per-pixel log gain of the global table. It is taken at the brightness clamped to
        // the table, so that pixels without luminance get the gain of the darkest ones rather
        // than a huge one that would spread bright halos around black areas.
        ScopedImage gain(w, h, &logSpace);
        if (!PnewImage(&gain.im, 0)) return false;
        forRows(0, h, w, [&](int y) {
            const uint16_t* v = row16(cur, y);
            uint16_t* out = row16(gain.im, y);
            for (int x = 0; x < w; x++) {
                const int B = std::clamp(v[x] - BRT_SHIFT, (int)s->mapMin, (int)s->mapMax);
                const int m = std::min(4095, (int)s->lumMap[B - s->mapMin]);
                const int diff = lumTab[m] - (B + BRT_SHIFT);
                out[x] = (uint16_t)(diff < -4095 ? 0 : diff + BRT_SHIFT);
            }
        });
        if (!smoothPyramid(gain.im, levels, levels)) return false;
        forRows(0, h, w, [&](int y) {
            uint16_t* v = row16(cur, y);
            const uint16_t* add = row16(gain.im, y);
            for (int x = 0; x < w; x++)
                v[x] = (uint16_t)std::clamp(v[x] - BRT_SHIFT + add[x], 0, 65535);
        });
    }
    if (!setUpLocalOutput(res, ctx)) return false;
    addTmComment(res->GetInfo(), what);

    const double scale = percentileScale(cur);
    if (res->GetCS()->format == IPFgray) return PconvertImage(res->GetImgW(), &cur, (float)scale);
    ImgColorSpace byteSpace = PcopyColorSpace(ICSgray8);
    byteSpace.gamma = (float)g;
    if (!PconvertImageCS(&cur, &byteSpace, (float)scale)) return false;
    TMO_ASSERT(res->NComp() == 3);
    const bool chroma = !ctx.lumOnly();
    const int div[3] = {std::max(1, s->chromaDiv[0]), std::max(1, s->chromaDiv[1]),
                        std::max(1, s->chromaDiv[2])};
    forRows(0, h, w, [&](int y) {
        const uint8_t* Y = PpixelAddr(&cur, 0, y);
        const uint8_t* chr = chroma ? PpixelAddr(&ctx.chromImg, 0, y) : nullptr;
        uint8_t* out = res->GetRowW(y);
        for (int x = 0; x < w; x++, out += 3)
            for (int c = 0; c < 3; c++)
                out[c] = chr ? (uint8_t)std::min(255, chr[3 * x + c] * Y[x] / div[c]) : Y[x];
    });
    return true;
}

} // namespace

const TmOperator tmOperators[NTMOS] = {
    {applyGlobalTMO, mapHistogram},     {applyGlobalTMO, mapCurve},
    {applyGlobalTMO, mapPhotographic},  {applyGlobalTMO, mapGamma},
    {applyBilateralTMO, mapLocalTable}, {applyMultiscaleTMO, mapLocalTable},
};

void addTmComment(ImgInfo* info, const char* description) {
    if (!info) return;
    if (!(info->flags & IIFcomments)) info->comments[0] = '\0';
    char line[256];
    std::snprintf(line, sizeof line, "HDR mapped to 8-bit/channel using %s\n", description);
    appendInfoText(info->comments, line, "comments");
    info->flags |= IIFcomments;
}

bool mapHistogram(TmState* tms, int) {
    if (blackImage(histTails(tms))) return false;
    return tmComputeMapping(tms, 0, 0, 0) == TM_OK;
}

bool mapCurve(TmState* tms, int) { return mapCurveFrom(tms, stdin); }

// The brightness range lowB .. highB covers the display range 32:1 below full scale.
bool mapGamma(TmState* tms, int index) {
    const HistTails t = histTails(tms);
    if (blackImage(t)) return false;
    if (t.highB - t.lowB <= 16) return fixedExposureInstead(tms, index);
    if (!allocMap(tms)) return false;
    const double g = tms->monGamma, ln32 = std::log(32.0);
    const double h = ln32 / ((t.highB - t.lowB) * g);
    for (int k = tms->mapMax - tms->mapMin; k >= 0; k--) {
        const int B = tms->mapMin + k;
        tms->lumMap[k] = tableEntry(256 * std::exp((B - t.lowB) * h - ln32 / g));
    }
    return true;
}

// The photographic curve l / (1 + l), with a key that grows with the picture's mean brightness
// within its tails.
bool mapPhotographic(TmState* tms, int index) {
    const HistTails t = histTails(tms);
    if (blackImage(t)) return false;
    if (t.highB - t.lowB <= 16) return fixedExposureInstead(tms, index);
    if (!allocMap(tms)) return false;
    double sum = 0;
    for (int x = 0; x < t.n; x++)
        sum += (double)binCentre(tms, x) * tms->hist[x];
    const double avg = sum / (double)t.total;
    const double key = 0.18 * std::pow(4.0, (2 * avg - t.lowB - t.highB) / (t.highB - t.lowB));
    const double Lavg = std::exp(avg / 256);
    const double g = tms->monGamma;
    for (int k = tms->mapMax - tms->mapMin; k >= 0; k--) {
        const double l = key / Lavg * std::exp((tms->mapMin + k) / 256.0);
        tms->lumMap[k] = tableEntry(256 * std::pow(l / (1 + l), 1 / g));
    }
    return true;
}

bool mapCurveFrom(TmState* tms, FILE* fp) {
    const HistTails t = histTails(tms);
    if (blackImage(t)) return false;
    float in[TM_CURVE_MAX], out[TM_CURVE_MAX];
    int n = 0;
    float a, b;
    while (n < TM_CURVE_MAX && std::fscanf(fp, "%f %f\n", &a, &b) == 2) {
        const int line = n + 1;
        if (!std::isfinite(a) || !std::isfinite(b)) {
            std::fprintf(stderr, "Illegal TM value at line %d\n", line);
            return false;
        }
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "Negative TM value at line %d\n", line);
            return false;
        }
        if (n > 0 && (a <= in[n - 1] || b < out[n - 1])) {
            std::fprintf(stderr, "Input TM not monotonic at line %d\n", line);
            return false;
        }
        in[n] = a;
        out[n] = b;
        n++;
    }
    if (n == TM_CURVE_MAX && std::getc(fp) != EOF) {
        std::fprintf(stderr, "Input TM has more than %d entries\n", TM_CURVE_MAX);
        return false;
    }
    if (n == 0) {
        PERROR(ERinput, "No tone-mapping curve on standard input");
        return false;
    }
    const double first = out[0], range = (double)out[n - 1] - first;
    if (!(range > 0)) {
        PERROR(ERinput, "Tone-mapping curve has no output range");
        return false;
    }
    if (!allocMap(tms)) return false;
    const double g = tms->monGamma;
    int i = n - 2; // segment in[i] .. in[i + 1]; brightness falls as k does
    for (int k = tms->mapMax - tms->mapMin; k >= 0; k--) {
        const double L = std::exp((tms->mapMin + k) / 256.0);
        double d;
        if (L < in[0]) {
            d = first;
        } else if (L >= in[n - 1]) {
            d = out[n - 1];
        } else {
            while (i > 0 && in[i] > L)
                i--;
            while (i < n - 2 && in[i + 1] <= L)
                i++;
            d = out[i] + (out[i + 1] - (double)out[i]) * (L - in[i]) / ((double)in[i + 1] - in[i]);
        }
        tms->lumMap[k] = tableEntry(256 * std::pow((d - first) / range, 1 / g));
    }
    return true;
}

// ---------------------------------------------------------------- the tone-mapping context

TmoContext::~TmoContext() {
    tmDestroy(tms);
    PfreeImage(&lumImg);
    PfreeImage(&chromImg);
}

bool TmoContext::prepare(QorImage* inp, const ImgColorSpace* outCS, bool consumeInput) {
    if (inp->Status() != PICwrite) {
        PERROR(ERparameter, "Tone-mapping input has no writable pixels");
        return false;
    }
    const ImgColorSpace* cs = inp->GetCS();
    if (cs->format != IPFrgb && cs->format != IPFxyz && cs->format != IPFgray) {
        PERROR(ERparameter, "Tone-mapping input must be RGB, Y or XYZ");
        return false;
    }
    if (cs->dtype != IDTfloat && cs->dtype != IDTushort) {
        PERROR(ERinput, "TMO requires HDR input");
        return false;
    }
    inCS = *cs;
    inp->CopyInfo(&info);
    double scale = 1.0;
    if (info.flags & IIFstonits)
        scale = info.stonits;
    else
        humanMode = false;

    int flags = humanMode ? TM_HUMAN_FLAGS : 0;
    if (cs->format == IPFgray || (outCS && outCS->format == IPFgray)) flags |= TM_FLAG_MONO;
    double gamma = 2.2;
    if (outCS) {
        monCS = *outCS;
        gamma = outCS->gamma;
    } else if (cs->format == IPFrgb) {
        monCS = *cs;
        gamma = 0;
    } else {
        monCS = ICSsRGB;
    }
    tms = tmCreate(flags, monCS.prims, gamma);
    if (!tms) {
        PERROR(ERdata, "Cannot initialize tone-mapping");
        return false;
    }
    if (tmSetSpace(tms, cs->format == IPFrgb ? inCS.prims : nullptr, scale, nullptr) != TM_OK)
        return false;

    lumCS = PcopyColorSpace(ICSgray16);
    lumImg.xres = chromImg.xres = inp->Width();
    lumImg.yres = chromImg.yres = inp->Height();
    lumImg.csp = &lumCS;
    if (!PnewImage(&lumImg, 0)) return false;
    if (!(tms->flags & TM_FLAG_MONO)) {
        chromImg.csp = &ICSsRGB;
        if (!PnewImage(&chromImg, 0)) return false;
    }
    if (!encodeRows(*inp, consumeInput)) return false;
    return addHistogram();
}

// tmAddHisto of every brightness with weight 1: the counts of pieces of rows over the pool, summed
// in piece order (integer counts: the same histogram however the rows are shared out), then put
// into the state's bins, which a call with weight 0 sizes to the range counted.
bool TmoContext::addHistogram() {
    constexpr int SCALE_BINS = tmHistBin(INT16_MAX) + 1; // bins from TM_BRT_MIN up
    const int w = lumImg.xres, h = lumImg.yres;
    const int64_t grain = rowGrain(w) * 16;
    const int64_t pieces = (h + grain - 1) / grain;
    struct Counts {
        int16_t lo = INT16_MAX, hi = INT16_MIN;
        std::vector<uint32_t> bins;
    };
    std::vector<Counts> counts;
    try {
        counts.resize((size_t)pieces);
        for (Counts& c : counts)
            c.bins.assign(SCALE_BINS, 0);
    } catch (const std::bad_alloc&) {
        PERROR(ERmemory, "Out of memory counting the tone-mapping histogram");
        return false;
    }
    PparallelFor(h, grain, [&](int64_t b, int64_t e) {
        Counts& c = counts[(size_t)(b / grain)];
        for (int64_t y = b; y < e; y++) {
            const int16_t* lum = reinterpret_cast<const int16_t*>(PpixelAddr(&lumImg, 0, (int)y));
            for (int x = 0; x < w; x++) {
                const int16_t v = lum[x];
                if (v < TM_BRT_MIN) continue;
                c.lo = std::min(c.lo, v);
                c.hi = std::max(c.hi, v);
                c.bins[tmHistBin(v)]++;
            }
        }
    });
    int16_t range[2] = {INT16_MAX, INT16_MIN};
    std::vector<uint32_t> total(SCALE_BINS, 0);
    for (const Counts& c : counts) {
        range[0] = std::min(range[0], c.lo);
        range[1] = std::max(range[1], c.hi);
        for (int i = 0; i < SCALE_BINS; i++)
            total[i] += c.bins[i];
    }
    if (range[0] > range[1]) return true; // nothing counted: the state keeps no histogram
    if (tmAddHisto(tms, range, 2, 0) != TM_OK) return false;
    const int start = tmHistBin(tms->histMin), len = tmHistBin(tms->histMax) - start + 1;
    for (int i = 0; i < len; i++)
        tms->hist[i] += (int)total[start + i];
    return true;
}

// Brightness (and chroma) of every row. The encoders take linear floats, or 16-bit samples with
// a power-law curve: float samples with a curve and log-encoded 16-bit ones are decoded to
// linear floats first.
bool TmoContext::encodeRows(const QorImage& inp, bool consumeInput) {
    const ImgColorSpace* cs = &inCS;
    const int w = lumImg.xres;
    const bool gray = cs->format == IPFgray;
    const bool decode =
        cs->dtype == IDTfloat ? cs->gamma != 1.f || PisLogEncoded(cs) : PisLogEncoded(cs);
    ImgColorSpace linCS = PcopyColorSpace(*cs);
    linCS.dtype = IDTfloat;
    linCS.gamma = 1.f;
    linCS.logorig = 0.f;
    ImgColorConv conv;
    if (decode && !PinitColorConv(&conv, &linCS, cs, 1.f, 0)) return false;
    const int64_t bufLen = decode ? PcheckedSize(1, w, PnComponents(cs)) : 0;
    auto outOfMemory = [] {
        PERROR(ERmemory, "Out of memory encoding the tone-mapping input");
        return false;
    };
    // One row; buf holds the decoded row when the input needs decoding.
    auto encodeRow = [&](int y, float* buf) {
        const void* src = inp.GetRow(y);
        int16_t* lum = reinterpret_cast<int16_t*>(PpixelAddr(&lumImg, 0, y));
        uint8_t* chroma = chromImg.img ? PpixelAddr(&chromImg, 0, y) : nullptr;
        if (decode) {
            if (!PconvertPixels(buf, src, w, &conv)) return false;
            src = buf;
        }
        int rc;
        if (decode || cs->dtype == IDTfloat) {
            const float* f = static_cast<const float*>(src);
            rc = gray ? tmCvGrays(tms, lum, f, w) : tmCvColors(tms, lum, chroma, f, w);
        } else {
            const uint16_t* s = static_cast<const uint16_t*>(src);
            rc = gray ? tmCvGray16(tms, lum, s, w, cs->gamma)
                      : tmCvRGB48(tms, lum, chroma, s, w, cs->gamma);
        }
        return rc == TM_OK;
    };
    const int h = lumImg.yres;
    if (h == 0) return true;
    // The first row on this thread: it builds the encoders' shared tables and makes any report,
    // so the other rows (the same calls on other data) cannot fail.
    {
        MallocPtr<float> buf;
        if (decode && !(buf = PallocArray<float>(bufLen))) return outOfMemory();
        if (!encodeRow(0, buf.get())) return false;
    }
    // The rest in batches over the pool; the memory of the rows read goes back between batches.
    RowRelease release(inp.GetImg(), consumeInput);
    const int batch = (int)std::min<int64_t>(h, rowGrain(w) * 64);
    std::atomic<bool> failed{false}, noMemory{false};
    for (int y0 = 1; y0 < h && !failed; y0 += batch) {
        release.before(y0);
        const int y1 = (int)std::min<int64_t>(h, (int64_t)y0 + batch);
        PparallelFor(y1 - y0, rowGrain(w), [&](int64_t b, int64_t e) {
            MallocPtr<float> buf;
            if (decode && !(buf = PallocArray<float>(bufLen))) {
                noMemory = failed = true;
                return;
            }
            for (int64_t i = b; i < e && !failed.load(std::memory_order_relaxed); i++)
                if (!encodeRow(y0 + (int)i, buf.get())) failed = true;
        });
    }
    if (noMemory) return outOfMemory();
    return !failed;
}

bool TmoContext::mapTo(QorImage* pip) {
    TMO_ASSERT((pip->Width() == lumImg.xres) & (pip->Height() == lumImg.yres));
    TMO_ASSERT(pip->GetCS()->dtype == IDTubyte);
    if (!pip->Init(PICwrite)) return false;
    ImgInfo* meta = pip->GetInfo();
    *meta = info;
    meta->flags &= ~IIFstonits;
    const int w = lumImg.xres, nc = pip->NComp();
    auto mapRow = [&](int y) {
        uint8_t* out = pip->GetRowW(y);
        const int16_t* lum = reinterpret_cast<const int16_t*>(PpixelAddr(&lumImg, 0, y));
        if (!lumOnly()) return tmMapPixels(tms, out, lum, PpixelAddr(&chromImg, 0, y), w) == TM_OK;
        if (tmMapPixels(tms, out, lum, nullptr, w) != TM_OK) return false;
        if (nc == 3) // one byte per pixel widened into three, from the last pixel back
            for (int x = w; x-- > 0;)
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = out[x];
        return true;
    };
    // The first row on this thread makes any report; the others cannot fail then.
    if (lumImg.yres > 0 && !mapRow(0)) return false;
    std::atomic<bool> failed{false};
    forRows(1, lumImg.yres, w, [&](int y) {
        if (!mapRow(y)) failed = true;
    });
    return !failed;
}

// ---------------------------------------------------------------- the conversion

namespace {

bool isRaw(const char* suffix) { return suffix && strcasecmp(suffix, "RAW") == 0; }

// Orientation codes that exchange width and height.
bool transposes(int code) { return code >= 5 && code <= 8; }

struct Size {
    int w = 0, h = 0;
};

// A side of the output size, or 0 when it does not fit an int (an illegal resolution).
int outputSide(double side) { return side < 2147483648.0 ? (int)side : 0; }

// The output size: the input scaled, or fitted into the box of the requested dimensions,
// keeping the input's proportions (integer arithmetic with truncating division).
Size outputSize(const DriverSettings& st, Size in, int boxX, int boxY) {
    if (st.scale > 0)
        return Size{outputSide(in.w * st.scale + 0.5), outputSide(in.h * st.scale + 0.5)};
    if (boxX <= 0 && boxY <= 0) return in;
    const int64_t iw = in.w, ih = in.h, dx = boxX, dy = boxY;
    int64_t w = dx, h = dy;
    if (dy < 1 || (dx > 0 && (dx + 1) * ih < iw * dy))
        h = ih * dx / iw;
    else if (dx < 1)
        w = iw * dy / ih;
    else if ((dy + 1) * iw < ih * dx)
        w = iw * dy / ih;
    return Size{outputSide((double)w), outputSide((double)h)};
}

// Whether an image of this size in cs can be described: its byte count must fit, and its row
// size an int. Reports the size otherwise.
bool describable(Size s, const ImgColorSpace* cs) {
    const int64_t row = PcheckedSize(1, s.w, PpixelSize(cs));
    if (row >= 0 && row <= INT32_MAX && PcheckedSize(s.h, row, 1) >= 0) return true;
    PERROR(ERparameter, PformatMsg("%dx%d image too big for address space", s.w, s.h));
    return false;
}

// The value at percentile p of all samples of an image, taken as a gray value in the image's
// encoding and made linear; 1 when there is none.
double percentileValue(const QorImage& im, float p) {
    const ImgStruct* img = im.GetImg();
    if (!img) return 1;
    ImgColorSpace gray = PcopyColorSpace(*img->csp);
    gray.format = IPFgray;
    gray.prims[0][0] = gray.prims[0][1] = 1.f / 3;
    ImgColor c;
    c.csp = &gray;
    if (!PgetPercentiles(c.v.b, &p, 1, img, PHCall)) return 1;
    const ImgColor lin = PconvertColor(c, &ICSgrayFloat);
    return lin.csp ? lin.v.f[0] : 1;
}

// One run of the conversion: the reader, the images and the metadata of the run, and the
// stages that turn the input file into the output file, in their order. Each stage returns
// false after a report; the run then ends with status 1, and whatever was opened or made so far
// is released with the object.
class Conversion {
  public:
    explicit Conversion(DriverSettings& settings) : st(settings) {}
    int Run();

  private:
    bool toneMappingPrecedence();     // 1
    bool takeSuffixes();              // 2
    bool openInput();                 // 3
    bool chooseOutputSize();          // 4
    bool chooseEncodings();           // 5
    bool checkHdrRequirements();      // 6
    bool checkFlareRequirements();    // 6 with -flare
    bool loadMatchImage();            // 7
    bool chooseReadingSize();         // 8
    bool readInput();                 // 9
    bool orient();                    // 10
    bool applyPercentileLimit();      // 11
    bool dequantize();                // 12
    bool balanceWhite();              // 13
    bool removeFlare();               // 14
    bool setUpOutput();               // 15
    bool convertWithoutToneMapping(); // 16
    bool matchTo(QorImage& im);       // 16 with -match
    bool toneMap();                   // 17
    bool addMatchComment();           // 18
    bool dilateAndBlur();             // 19
    bool addCollectedText();          // 20
    bool writeOutput();               // 21

    using Stage = bool (Conversion::*)();
    // The stages in the order they run.
    static constexpr Stage stages[] = {
        &Conversion::toneMappingPrecedence,
        &Conversion::takeSuffixes,
        &Conversion::openInput,
        &Conversion::chooseOutputSize,
        &Conversion::chooseEncodings,
        &Conversion::checkHdrRequirements,
        &Conversion::loadMatchImage,
        &Conversion::chooseReadingSize,
        &Conversion::readInput,
        &Conversion::orient,
        &Conversion::applyPercentileLimit,
        &Conversion::dequantize,
        &Conversion::balanceWhite,
        &Conversion::removeFlare,
        &Conversion::setUpOutput,
        &Conversion::convertWithoutToneMapping,
        &Conversion::toneMap,
        &Conversion::addMatchComment,
        &Conversion::dilateAndBlur,
        &Conversion::addCollectedText,
        &Conversion::writeOutput,
    };

    // Whether the reader tone-maps while reading: the one place that hands tone mapping over.
    bool readerToneMaps() const;
    // Stage 5's choice of reading an input with alpha without it.
    void dropAlpha();

    DriverSettings& st;
    const char* inSuffix = nullptr;
    const char* outSuffix = nullptr;
    ReaderPtr reader;            // open from stage 3 to stage 9; none for RAW input
    ImgInfo myInfo = defImgInfo; // the reader's metadata, read in stage 3 when the run needs it
    bool infoRead = false;       // myInfo was asked for (its flags are 0 when the reader had none)
    ImgColorSpace givenCS{};     // the given input encoding: how the reader's samples are read
    Size in;                     // the input size, in square pixels
    Size turned;                 // the input size in the orientation of the output
    Size out;                    // the output size
    Size readSize;               // the size in which the input is read into inpImg
    bool swapAxes = false;       // the reorientation exchanges width and height
    // Created in this order; destroyed in the reverse one.
    QorImage matchImg, inpImg, tmpImg, outImg;
};

int Conversion::Run() {
    // Start-up: reader kinds in the order TIFF, JPEG, Radiance, BMP; writers "jpg", "tif",
    // "hdr" (the formats not built yet keep their places empty).
    PregisterReader(&tiffKind);
    PregisterReader(&jpegKind);
    PregisterReader(&radianceKind);
    PregisterReader(&bmpKind);
    PregisterWriter(&jpegWriter);
    PregisterWriter(&tiffWriter);
    PregisterWriter(&radianceWriter);
    PregisterReader(&pngKind);
    PregisterReader(&pfmKind);
    PregisterReader(&exrKind);
    PregisterWriter(&pngWriter);
    PregisterWriter(&pfmWriter);
    PregisterWriter(&exrWriter);
    QorImage::SetDefaultFlags(QIFencodingAware | QIFstrict);

    for (const Stage stage : stages)
        if (!(this->*stage)()) return 1;
    return 0;
}

// 1. Tone mapping takes precedence over exposure, calibration, the percentile limit and
// histogram matching.
bool Conversion::toneMappingPrecedence() {
    if (st.tmIndex == TMO_NONE) return true;
    if (st.matchPath) {
        PERROR(ERinput, "Cannot match histogram while tone-mapping");
        return false;
    }
    st.expMult = 1;
    st.calib = CALIB_NONE;
    return true;
}

// 2. Suffixes choose the reader and the writer.
bool Conversion::takeSuffixes() {
    inSuffix = Psuffix(st.inpPath);
    if (!inSuffix) {
        PERROR(ERinput, PformatMsg("Input file name '%s' missing suffix", st.inpPath));
        return false;
    }
    outSuffix = Psuffix(st.outPath);
    if (!outSuffix) {
        PERROR(ERinput, PformatMsg("Output file name '%s' missing suffix", st.outPath));
        return false;
    }
    return true;
}

// 3. Open the input: its size in square pixels, its encoding, and the calibration.
bool Conversion::openInput() {
    in = Size{st.dimX, st.dimY};
    if (isRaw(inSuffix)) {
        if (in.w > 0 && in.h > 0) return true;
        PERROR(ERinput, "Need dimensions for RAW input");
        return false;
    }
    reader.reset(PopenImageR(st.inpPath, 0, nullptr));
    if (!reader) return false;
    in = Size{reader->xres, reader->yres};
    if (reader->pixAspect > 1.01f)
        in.h = (int)(in.h / reader->pixAspect + 0.5);
    else if (reader->pixAspect < 0.99f)
        in.w = (int)(in.w * reader->pixAspect + 0.5);
    // A given input encoding reinterprets the file's samples (stage 9); it must have their type.
    if (st.inpCSgiven) {
        if (!PmatchColorSpace(&st.inpCS, &reader->cs, PCMtype)) {
            PERROR(ERinput, "Cannot munge input color space -- incompatible pixel type");
            return false;
        }
        givenCS = st.inpCS;
    } else {
        st.inpCS = PcopyColorSpace(reader->cs);
    }
    // Calibration and the stored orientation need the metadata now; the read gets it from here.
    if ((st.calibrates() || st.orientCode == 0) && reader->kind->IRgetInfo) {
        infoRead = true;
        if (reader->kind->IRgetInfo(reader.get(), &myInfo) != IREnone) myInfo = defImgInfo;
    }
    if (st.calibrates() && (myInfo.flags & IIFstonits))
        st.expMult = myInfo.stonits / st.calib * st.expMult;
    return true;
}

// 4. Output size, in the orientation of the final picture: a transposing reorientation must
// not squeeze the rotated picture into the unrotated box.
bool Conversion::chooseOutputSize() {
    const int code =
        st.orientCode == 0 && (myInfo.flags & IIForientation) ? myInfo.orientation : st.orientCode;
    swapAxes = transposes(code);
    turned = swapAxes ? Size{in.h, in.w} : in;
    const bool rawBox = !reader; // RAW dimensions describe the input and turn with it
    out = outputSize(st, turned, rawBox && swapAxes ? st.dimY : st.dimX,
                     rawBox && swapAxes ? st.dimX : st.dimY);
    if (out.w > 0 && out.h > 0) return true;
    PERROR(ERparameter, "Illegal output resolution");
    return false;
}

// Alpha is carried only into output that keeps the input's encoding and can hold it (PNG,
// RAW); otherwise the reader delivers the pixels without it, as gray for gray output.
void Conversion::dropAlpha() {
    if (!reader || st.inpCS.format != IPFrgba || st.outCS.format == IPFrgba) return;
    if (st.outMatchesIn && st.tmIndex < 0) {
        const ImgWriter* w = isRaw(outSuffix) ? nullptr : PfindWriter(outSuffix);
        if (isRaw(outSuffix) || (w && w->IWdescribe(&st.inpCS, -1))) return;
    }
    if (st.outCS.format == IPFgray && !st.outMatchesIn) {
        st.inpCS.format = IPFgray;
        st.inpCS.prims[0][0] = st.inpCS.prims[3][0]; // gray keeps its white in the first pair
        st.inpCS.prims[0][1] = st.inpCS.prims[3][1];
    } else {
        st.inpCS.format = IPFrgb;
    }
}

// 5. Encodings: tone mapping writes 8-bit pixels; otherwise the reader delivers the output's
// curve and primaries when the pixel types agree.
bool Conversion::chooseEncodings() {
    dropAlpha();
    if (st.tmIndex >= 0) {
        if (st.inpCS.dtype == IDTubyte) {
            PERROR(ERinput, "Tone-mapping requires HDR input");
            return false;
        }
        if (st.outMatchesIn) {
            PERROR(ERinput, "Cannot match color space with tone-mapping");
            return false;
        }
        st.outCS.dtype = IDTubyte;
        if (st.outCS.gamma < 1.6f) st.outCS.gamma = 2.2f;
    } else if (st.outMatchesIn) {
        st.outCS = PcopyColorSpace(st.inpCS);
    } else if (reader && st.inpCS.dtype == st.outCS.dtype) {
        st.inpCS.gamma = st.outCS.gamma;
        if (st.inpCS.format == st.outCS.format)
            std::memcpy(st.inpCS.prims, st.outCS.prims, sizeof st.inpCS.prims);
    }
    return true;
}

// Readers tone-map to 8-bit RGB only: gray and XYZ output is tone-mapped by the driver.
bool Conversion::readerToneMaps() const {
    return st.tmIndex == TMO_HISTOGRAM && reader && out.w == turned.w && out.h == turned.h &&
           st.wbAmount <= 0.01 && st.outCS.format == IPFrgb && reader->kind->IRsetToneMap;
}

// 6. HDR requirements of tone mapping (and, with -flare, of flare removal, whose check goes
// here). The histogram operator runs in the reader when nothing changes the size and the
// reader can deliver the output's encoding; otherwise the driver's operators run in stage 17,
// on float or 16-bit input.
bool Conversion::checkHdrRequirements() {
    if (st.doFlare) return checkFlareRequirements();
    if (st.tmIndex < 0) return true;
    if (readerToneMaps()) {
        st.inpCS = PcopyColorSpace(st.outCS);
        reader->kind->IRsetToneMap(reader.get(), 0, 0, humanMode ? 1 : 0);
        st.tmIndex = TMO_BY_READER;
        return true;
    }
    if (st.inpCS.dtype != IDTushort && st.inpCS.dtype != IDTfloat) {
        PERROR(ERinput, PformatMsg("%s requires HDR input", "TMO"));
        return false;
    }
    return true;
}

// 6 with -flare: flare removal needs linear floats, and this check stands for the one of the
// local tone-mapping operators. 16-bit input is read as linear floats; 16-bit RAW input has no
// reader to convert it, so its flare stays.
bool Conversion::checkFlareRequirements() {
    if (st.inpCS.dtype == IDTushort) {
        if (reader) {
            st.inpCS.dtype = IDTfloat;
            st.inpCS.gamma = 1;
            st.inpCS.logorig = 0; // LogL input too becomes linear
        } else {
            st.doFlare = false;
            PERROR(ERwarning, "Flare removal needs floating-point pixels; -flare ignored for "
                              "16-bit RAW input");
        }
        return true;
    }
    if (st.inpCS.dtype == IDTfloat) return true;
    PERROR(ERinput, PformatMsg("%s requires HDR input", "Flare removal"));
    return false;
}

// 7. Match image (-match): the reference is read like any input.
bool Conversion::loadMatchImage() { return !st.matchPath || matchImg.Load(st.matchPath); }

// 8. Reading size (before reorientation): with a reader the output size, since the reader's
// rendering resamples; RAW input at its own size. 8-bit input for float output is read at the
// input size, for dequantization, unless it shrinks on both axes; then it is read straight into
// floats, except when a match image of the input's pixel type keeps it in bytes.
bool Conversion::chooseReadingSize() {
    readSize = in;
    if (!reader) {
        // RAW input is read at its own size, and the operators keep the size they are given.
        if (st.tmIndex >= 0 && (out.w != turned.w || out.h != turned.h)) {
            PERROR(ERparameter, "Cannot simultaneously resize and tone-map RAW input");
            return false;
        }
        return true;
    }
    readSize = swapAxes ? Size{out.h, out.w} : out;
    if (st.inpCS.dtype == IDTubyte && st.outCS.dtype == IDTfloat) {
        if (readSize.w < in.w && readSize.h < in.h) {
            if (!(matchImg.Ok() && PmatchColorSpace(matchImg.GetCS(), &st.inpCS, PCMtype)))
                st.inpCS = PcopyColorSpace(st.outCS);
        } else {
            readSize = in;
        }
    }
    return true;
}

// 9. Read the input into inpImg and close the reader. A given input encoding is how the reader's
// samples are read (without conversion); metadata read in stage 3 is handed on.
bool Conversion::readInput() {
    if (!describable(readSize, &st.inpCS)) return false;
    if (!inpImg.Init(readSize.w, readSize.h, &st.inpCS, PICsize)) {
        PERROR(ERparameter, "Illegal output resolution");
        return false;
    }
    if (!reader) return PreadRAW(inpImg, st.inpPath, st.swapRaw);
    const bool ok = inpImg.Load(reader.get(), st.inpCSgiven ? &givenCS : nullptr,
                                infoRead ? &myInfo : nullptr);
    reader.reset();
    return ok;
}

// 10. Orientation: the code of -rotate, or with 0 the one stored in the input's metadata.
bool Conversion::orient() {
    if (st.orientCode < 0 || inpImg.Reorient(st.orientCode)) return true;
    PERROR(ERparameter, "Image orientation failure");
    return false;
}

// 11. Percentile limit (-limit): expMult is divided by the value at the percentile 100 + calib
// of all samples of inpImg, so that this value becomes 1. A value not above 0 (a black or
// negative picture) cannot become 1 and is refused.
bool Conversion::applyPercentileLimit() {
    if (!st.limitsPercentile()) return true;
    const double p = 100 + st.calib;
    const double v = percentileValue(inpImg, (float)p);
    if (!(v > 0) || !std::isfinite(v)) {
        PERROR(ERdata, PformatMsg("Cannot limit exposure: the %g percentile of the input is %g",
                                  p, v));
        return false;
    }
    st.expMult /= v;
    return true;
}

// 12. Dequantization: 8-bit input still in bytes for float output is dequantized into tmpImg,
// with the exposure, which then takes the place of inpImg.
bool Conversion::dequantize() {
    if (st.inpCS.dtype != IDTubyte || st.outCS.dtype != IDTfloat) return true;
    PERROR(ERinfo, "Dequantizing 8-bit input");
    if (!tmpImg.Init(inpImg.Width(), inpImg.Height(), &st.outCS, PICsize)) return false;
    ImgStruct* dst = tmpImg.GetImgW();
    if (!dst || !PdequantizeImage2(dst, inpImg.GetImg(), (float)st.expMult, 0, 0)) return false;
    ImgInfo info;
    if (inpImg.CopyInfo(&info)) {
        ImgInfo* tmpInfo = tmpImg.GetInfo();
        *tmpInfo = info;
        if (tmpInfo->flags & IIFstonits) tmpInfo->stonits = (float)(tmpInfo->stonits / st.expMult);
    }
    st.expMult = 1;
    if (!inpImg.TakeImage(tmpImg)) return false;
    st.inpCS = PcopyColorSpace(*inpImg.GetCS());
    return true;
}

// 13. White balance (-wb): the pixels of inpImg are balanced in their own descriptor.
bool Conversion::balanceWhite() {
    if (!(st.wbAmount >= 0 && st.wbAmount <= 1)) {
        PERROR(ERinput, PformatMsg("Illegal white balance amount %g (from 0 to 1)", st.wbAmount));
        return false;
    }
    if (st.wbAmount <= 0.01) return true;
    ImgStruct* im = inpImg.GetImgW();
    return im && PautoWhiteBalance(im, (float)st.wbAmount, 1);
}

// 14. Flare removal (-flare): a picture in which no flare can be estimated (warned of) goes on
// unchanged.
bool Conversion::removeFlare() {
    if (!st.doFlare) return true;
    ImgStruct* im = inpImg.GetImgW();
    int outcome = PHDfailed;
    return im && (PHDremoveFlare(im, nullptr, &outcome) || outcome == PHDnoFlare);
}

// 15. Output image: described with the output size and encoding, not yet filled.
bool Conversion::setUpOutput() {
    // A reader renders into the requested size fitted to the picture's aspect ratio, which can
    // take pixels off one side (-scale rounds each side by itself). The operators map the picture
    // as read, as the plain conversion keeps its size.
    if (st.tmIndex >= 0 && inpImg.Width() > 0 && inpImg.Height() > 0)
        out = Size{inpImg.Width(), inpImg.Height()};
    if (!describable(out, &st.outCS)) return false;
    if (outImg.Init(out.w, out.h, &st.outCS, PICsize)) return true;
    PERROR(ERparameter, "Illegal output resolution");
    return false;
}

// Whether im's pixels may be converted to cs where they are: the pixel does not grow, the image
// is not locked and no other image shares its pixels.
bool convertsInPlace(const QorImage& im, const ImgColorSpace* cs) {
    const ImgStruct* p = im.GetImg();
    return p && p->csp && !im.Locked() && PpixelSize(cs) <= PpixelSize(p->csp) &&
           (!p->mbase || p->mbase->nrefs == 1);
}

// 16. Without tone mapping by the driver: exposure on the side with more precision, then the
// output links to the input's pixels or is rendered from them. Histogram matching drops the
// exposure and matches the input when it is float or of the reference's pixel type, otherwise
// the output, with the reference converted to the output's pixel type unless that is float.
bool Conversion::convertWithoutToneMapping() {
    if (st.tmIndex >= 0) return true;
    int side = 0, matchSide = 0;
    if (matchImg.Ok())
        matchSide = st.inpCS.dtype == IDTfloat || PmatchColorSpace(matchImg.GetCS(), &st.inpCS, PCMtype)
                        ? -1
                        : 1;
    else if (st.expMult < 0.999 || st.expMult > 1.001)
        side = PsampleSize(&st.outCS) < PsampleSize(inpImg.GetCS()) ? -1 : 1;
    if (side < 0) inpImg.Multiply(st.expMult);
    if (matchSide < 0 && !matchTo(inpImg)) return false;
    const bool sameSize = inpImg.Width() == out.w && inpImg.Height() == out.h;
    if (sameSize && !PmatchColorSpace(inpImg.GetCS(), &st.outCS, PCMall) &&
        convertsInPlace(inpImg, &st.outCS)) {
        // The same conversion as rendering at this size, made within the input's own pixels.
        inpImg.ConvertCS(&st.outCS, 1);
        if (!PmatchColorSpace(inpImg.GetCS(), &st.outCS, PCMall)) return false;
    }
    if (sameSize && PmatchColorSpace(inpImg.GetCS(), &st.outCS, PCMall)) {
        if (!outImg.Link(&inpImg)) return false;
    } else if (!outImg.Load(inpImg)) {
        return false;
    }
    inpImg.Init(PICvoid);
    if (side > 0) outImg.Multiply(st.expMult);
    if (matchSide > 0) {
        if (st.outCS.dtype != IDTfloat && !PmatchColorSpace(matchImg.GetCS(), &st.outCS, PCMtype)) {
            matchImg.ConvertCS(&st.outCS, 1);
            if (!PmatchColorSpace(matchImg.GetCS(), &st.outCS, PCMtype)) return false;
        }
        if (!matchTo(outImg)) return false;
    }
    matchImg.Init(PICvoid);
    if (st.tmIndex == TMO_BY_READER) addTmComment(outImg.GetInfo(), "global histogram adjustment");
    st.expMult = 1;
    return true;
}

bool Conversion::matchTo(QorImage& im) {
    ImgStruct* p = im.GetImgW();
    return p && PmatchHistogram(p, matchImg.GetImg());
}

// 17. Tone mapping by the driver: the operator of tmIndex maps inpImg into outImg. The operators
// make display RGB; XYZ output is mapped into RGB with its curve first and then converted.
bool Conversion::toneMap() {
    if (st.tmIndex < 0) return true;
    const TmOperator& op = tmOperators[st.tmIndex];
    if (outImg.GetCS()->format != IPFxyz) return op.apply(&outImg, &inpImg, st.tmIndex);
    ImgColorSpace rgbCS = PcopyColorSpace(ICSsRGB);
    rgbCS.gamma = outImg.GetCS()->gamma;
    QorImage rgbImg;
    if (!rgbImg.Init(out.w, out.h, &rgbCS, PICsize) || !op.apply(&rgbImg, &inpImg, st.tmIndex))
        return false;
    return outImg.Load(rgbImg);
}

// 18. Match comment (-match).
bool Conversion::addMatchComment() {
    if (!st.matchPath) return true;
    ImgInfo* info = outImg.GetInfo();
    if (!info) return true;
    if (!(info->flags & IIFcomments)) info->comments[0] = '\0';
    char line[IMG_TEXT_SIZE];
    std::snprintf(line, sizeof line, "Matched histogram to '%s'\n", st.matchPath);
    appendInfoText(info->comments, line, "comments");
    info->flags |= IIFcomments;
    return true;
}

// 19. Dilation and blur: failures are reported and the conversion goes on.
bool Conversion::dilateAndBlur() {
    if (st.dilateRad != 0) outImg.Dilate(st.dilateRad);
    if (st.blurRad != 0) outImg.Blur(st.blurRad);
    return true;
}

// 20. Collected text: comments, parameters, and the JPEG-HDR operator for float JPEG output.
bool Conversion::addCollectedText() {
    if (st.outComments[0]) {
        ImgInfo* info = outImg.GetInfo(IIFcomments);
        appendInfoText(info->comments, st.outComments, "comments");
    }
    if (st.outParams[0]) {
        ImgInfo* info = outImg.GetInfo(IIFparams);
        appendInfoText(info->params, st.outParams, "parameters");
    }
    if (st.outCS.dtype == IDTfloat && strcasecmp(outSuffix, "jpg") == 0) {
        ImgInfo* info = outImg.GetInfo(IIFparams);
        appendInfoText(info->params, "JHtmo=multiscale\n", "parameters");
    }
    return true;
}

// 21. Write.
bool Conversion::writeOutput() {
    if (isRaw(outSuffix)) return PwriteRAW(st.outPath, outImg, st.swapRaw);
    return outImg.Write(st.outPath, st.quality);
}

} // namespace

int lumaticMain(int argc, char** argv) {
    const char* progName = argc > 0 ? argv[0] : "lumatic";
    DriverSettings st;
    switch (parseOptions(st, argc, argv)) {
    case OPTS_OK: return Conversion(st).Run();
    case OPTS_USAGE: printUsage(stdout, progName); return 1;
    case OPTS_FAILED: return 1;
    }
    return 1;
}
