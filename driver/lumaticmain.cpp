// lumatic: convert one image file into another.
#include "lumatic.h"

#include "pradiance.h"
#include "ptiffwrite.h"
#include "qorimage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

const TmoEntry tmoTable[NTMOS] = {
    {"histogram", "global histogram adjustment"}, {"map", "global curve from stdin"},
    {"photographic", "global photographic TMO"},  {"gamma", "global gamma curve"},
    {"bilateral", "bilateral filter TMO"},        {"multiscale", "multiscale local TMO"},
};

bool humanMode = false;
int localMap = TMO_GAMMA;

// ---------------------------------------------------------------- color modes

namespace {

constexpr const char* colorModeSeparators = "+/: ";
constexpr size_t COLOR_TOKEN_SIZE = 32; // a token in front of a separator holds at most 31 characters

// Read "x,y" behind a chromaticity keyword into pair; false after a report.
bool parseChromaticity(float pair[2], const char* letter, const char* value) {
    float x, y;
    if (std::sscanf(value, "%f,%f", &x, &y) != 2 || !(x >= 0 && x <= 1) || !(y >= 0 && y <= 1)) {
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
        if (!parseChromaticity(cs->prims[i], letters[i], tok + 2)) return false;
        cs->format = IPFrgb;
    } else if (prefix("W=")) {
        if (!parseChromaticity(cs->prims[3], "W", tok + 2)) return false;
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

void PprintColorModes(FILE* fp) {
    std::fputs("\tRecognized color modes:\n"
               "\t\tsRGB           - Standard 24-bit RGB\n"
               "\t\tAdobeRGB       - Adobe 1998 RGB\n"
               "\t\tP3             - P3 gamut RGB\n"
               "\t\tXYZ            - CIE XYZ\n"
               "\t\tgray           - grayscale (Y)\n"
               "\t\tfloat          - floating-point (HDR)\n"
               "\t\tshort          - unsigned short (16-bit)\n"
               "\t\tbyte           - unsigned byte (8-bit)\n"
               "\t\tgamma=VAL      - set output gamma value\n"
               "\t\tlinear         - synonym for 'gamma=1'\n"
               "\t\tR=x,y          - set red chromaticity\n"
               "\t\tG=x,y          - set green chromaticity\n"
               "\t\tB=x,y          - set blue chromaticity\n"
               "\t\tW=x,y          - set white chromaticity\n"
               "\tCombine with space or '+', e.g., 'short+AdobeRGB'\n"
               "\tDefault is linear float with CCIR-709 (RGB) primaries\n",
               fp);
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

void printTMOs(FILE* fp) {
    std::fputs("\tRecognized TMOs:\n", fp);
    for (const TmoEntry& t : tmoTable) std::fprintf(fp, "\t\t%-16s - %-32s\n", t.name, t.description);
    std::fputs("\tBilateral and multiscale may be combined with other operators,\n"
               "\te.g, 'bilateral+histogram' or 'photo+multis'\n"
               "\tModifier 'human' may be applied as well, e.g. 'human+histo'\n",
               fp);
}

// ---------------------------------------------------------------- command line

void printUsage(FILE* fp, const char* progName) {
    std::fprintf(fp,
                 "Usage: %s [-verbose][-dim X Y | -scale F][-quality Q][-expose E]"
                 "[-calibrate M | -limit %%][-flare][-wb F][-rotate {0|90|180|270}[hv]][-blur b]"
                 "[-dilate r][-comment C][-p param=val][-match match.img | -tmo T][-input ICS]"
                 "[-output OCS][-swap] input.img output.img\n",
                 progName);
    std::fputc('\n', fp);
    printTMOs(fp);
    std::fputc('\n', fp);
    PprintColorModes(fp);
}

namespace {

enum Option {
    OPverbose,
    OPquality,
    OPblur,
    OPscale,
    OProtate,
    OPexpose,
    OPcalibrate,
    OPlimit,
    OPdim,
    OPdilate,
    OPerode,
    OPxres,
    OPyres,
    OPswap,
    OPinput,
    OPoutput,
    OPtmo,
    OPflare,
    OPwb,
    OPmatch,
    OPcomment,
    OPparameter,
    OPnone
};

struct OptionDef {
    const char* name;
    int nvalues;
};

// In matching order: a prefix selects the first option it begins.
const OptionDef optionTable[OPnone] = {
    {"-verbose", 0}, {"-quality", 1}, {"-blur", 1},  {"-scale", 1},   {"-rotate", 1},
    {"-expose", 1},  {"-calibrate", 1}, {"-limit", 1}, {"-dim", 2},   {"-dilate", 1},
    {"-erode", 1},   {"-xres", 1},    {"-yres", 1},  {"-swap", 0},    {"-input", 1},
    {"-output", 1},  {"-tmo", 1},     {"-flare", 0}, {"-wb", 1},      {"-match", 1},
    {"-comment", 1}, {"-parameter", 1},
};

// The option that arg selects with `left` arguments behind it, or OPnone.
Option matchOption(const char* arg, int left) {
    const size_t len = std::strlen(arg);
    for (int i = 0; i < OPnone; i++) {
        const OptionDef& op = optionTable[i];
        if (len > std::strlen(op.name) || strncasecmp(arg, op.name, len) != 0) continue;
        if (left >= op.nvalues + 2) return (Option)i; // values plus the two file names
    }
    return OPnone;
}

// Orientation code of a -rotate value, or -1 for an illegal angle.
int rotationCode(const char* val) {
    int code;
    switch (std::atoi(val)) {
    case 0: code = 0; break;
    case 90: code = 6; break;
    case 180:
    case -180: code = 3; break;
    case 270:
    case -90: code = 8; break;
    default: return -1;
    }
    const char* cp = val;
    if (*cp == '-') cp++;
    while (std::isdigit((unsigned char)*cp)) cp++;
    static const int mirrorH[9] = {2, 0, 0, 4, 0, 0, 5, 0, 7};
    static const int mirrorV[9] = {4, 0, 0, 2, 0, 0, 7, 0, 5};
    if (*cp == 'h' || *cp == 'H') code = mirrorH[code];
    else if (*cp == 'v' || *cp == 'V') code = mirrorV[code];
    return code;
}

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
        switch (op) {
        case OPverbose:
            PsetErrorActions(ERtrace, PgetErrorActions(ERtrace) | ERAprint);
            break;
        case OPquality: {
            const int q = std::atoi(val);
            st.quality = q < 0 ? 0 : q > 100 ? 100 : q;
            break;
        }
        case OPblur: st.blurRad = std::atof(val); break;
        case OPscale: st.scale = std::atof(val); break;
        case OProtate:
            st.orientCode = rotationCode(val);
            if (st.orientCode < 0) {
                PERROR(ERinput, "Illegal rotation angle");
                return OPTS_FAILED;
            }
            break;
        case OPexpose:
            st.expMult = std::atof(val);
            if (val[0] == '+' || st.expMult <= 0) st.expMult = std::pow(2.0, std::atof(val));
            break;
        case OPcalibrate:
            st.calib = std::atof(val);
            if (!(st.calib > 0)) {
                PERROR(ERinput, "Illegal calibration value");
                return OPTS_FAILED;
            }
            break;
        case OPlimit: {
            const double p = std::atof(val);
            if (!(p >= 0 && p < 100)) {
                PERROR(ERinput, "Illegal percentile limit");
                return OPTS_FAILED;
            }
            st.calib = -p;
            break;
        }
        case OPdim:
            st.dimX = std::atoi(argv[i + 1]);
            st.dimY = std::atoi(argv[i + 2]);
            break;
        case OPdilate: st.dilateRad = std::atof(val); break;
        case OPerode: st.dilateRad = -std::atof(val); break;
        case OPxres: st.dimX = std::atoi(val); break;
        case OPyres: st.dimY = std::atoi(val); break;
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
        case OPwb: st.wbAmount = std::atof(val); break;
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

struct FileCloser {
    void operator()(FILE* fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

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
    FilePtr fp(out.Ok() ? std::fopen(out.Path(), "wb") : nullptr);
    if (!fp) {
        PERROR(ERresource, PformatMsg("Cannot open '%s' for writing", path));
        return false;
    }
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
    const bool closed = std::fclose(fp.release()) == 0;
    if (y < im.Height() || !closed || !out.Commit()) {
        PERROR(ERresource, PformatMsg("Error writing output '%s'", path));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the conversion

namespace {

bool isRaw(const char* suffix) { return suffix && strcasecmp(suffix, "RAW") == 0; }

// Orientation codes that exchange width and height.
bool transposes(int code) { return code >= 5 && code <= 8; }

struct ReaderCloser {
    void operator()(ImgReader* r) const { r->kind->IRclose(r); }
};
using ReaderPtr = std::unique_ptr<ImgReader, ReaderCloser>;

struct Size {
    int w = 0, h = 0;
};

// The output size: the input scaled, or fitted into the box of the requested dimensions,
// keeping the input's proportions (integer arithmetic with truncating division).
Size outputSize(const DriverSettings& st, Size in, int boxX, int boxY) {
    Size out;
    if (st.scale > 0) {
        out.w = (int)std::min(in.w * st.scale + 0.5, 2147483647.0);
        out.h = (int)std::min(in.h * st.scale + 0.5, 2147483647.0);
        return out;
    }
    if (boxX <= 0 && boxY <= 0) return in;
    const int64_t iw = in.w, ih = in.h, dx = boxX, dy = boxY;
    int64_t w = dx, h = dy;
    if (dy < 1 || (dx > 0 && (dx + 1) * ih < iw * dy))
        h = ih * dx / iw;
    else if (dx < 1)
        w = iw * dy / ih;
    else if ((dy + 1) * iw < ih * dx)
        w = iw * dy / ih;
    out.w = (int)std::clamp<int64_t>(w, 0, INT32_MAX);
    out.h = (int)std::clamp<int64_t>(h, 0, INT32_MAX);
    return out;
}

// Append collected text to a metadata field of 2048 bytes, warning when it is cut.
void appendInfoText(char* field, const char* text, const char* what) {
    const size_t have = std::strlen(field), add = std::strlen(text);
    if (have + add >= IMG_TEXT_SIZE)
        PERROR(ERwarning, PformatMsg("Output %s cut to %d characters", what, IMG_TEXT_SIZE - 1));
    Pstrlcat(field, text, IMG_TEXT_SIZE);
}

// Note in the metadata which operator made 8-bit pixels of HDR data.
void addTmComment(ImgInfo* info, const char* description) {
    if (!info) return;
    if (!(info->flags & IIFcomments)) info->comments[0] = '\0';
    char line[256];
    std::snprintf(line, sizeof line, "HDR mapped to 8-bit/channel using %s\n", description);
    appendInfoText(info->comments, line, "comments");
    info->flags |= IIFcomments;
}

// Features whose stages are not built yet refuse their options.
bool featuresAvailable(const DriverSettings& st) {
    const char* missing = nullptr;
    if (st.tmIndex > TMO_HISTOGRAM)
        missing = "This tone-mapping operator";
    else if (st.matchPath)
        missing = "Histogram matching";
    else if (st.calib > -100 && st.calib <= 0)
        missing = "The percentile limit";
    else if (st.wbAmount > 0.01)
        missing = "White balance";
    else if (st.doFlare)
        missing = "Lens-flare removal";
    if (!missing) return true;
    PERROR(ERinput, PformatMsg("%s is not available yet", missing));
    return false;
}

// One run of the conversion; returns the exit status. Images are destroyed on every return.
int convertImage(DriverSettings& st) {
    // Start-up: reader kinds in the order TIFF, JPEG, Radiance, BMP; writers "jpg", "tif",
    // "hdr" (the formats not built yet keep their places empty).
    PregisterReader(&radianceKind);
    PregisterWriter(&tiffWriter);
    PregisterWriter(&radianceWriter);
    QorImage::SetDefaultFlags(QIFencodingAware | QIFstrict);

    // Tone-mapping precedence, and the features not built yet.
    if (st.tmIndex != -1) {
        if (st.matchPath) {
            PERROR(ERinput, "Cannot match histogram while tone-mapping");
            return 1;
        }
        st.expMult = 1;
        st.calib = -101;
    }
    if (!featuresAvailable(st)) return 1;

    // Suffixes.
    const char* inSuffix = Psuffix(st.inpPath);
    if (!inSuffix) {
        PERROR(ERinput, PformatMsg("Input file name '%s' missing suffix", st.inpPath));
        return 1;
    }
    const char* outSuffix = Psuffix(st.outPath);
    if (!outSuffix) {
        PERROR(ERinput, PformatMsg("Output file name '%s' missing suffix", st.outPath));
        return 1;
    }

    // Open the input.
    ReaderPtr reader;
    Size in{st.dimX, st.dimY};
    ImgInfo myInfo = defImgInfo;
    bool haveInfo = false;
    if (!isRaw(inSuffix)) {
        reader.reset(PopenImageR(st.inpPath, 0, nullptr));
        if (!reader) return 1;
        in = Size{reader->xres, reader->yres};
        if (reader->pixAspect > 1.01f)
            in.h = (int)(in.h / reader->pixAspect + 0.5);
        else if (reader->pixAspect < 0.99f)
            in.w = (int)(in.w * reader->pixAspect + 0.5);
        if (st.inpCSgiven) {
            if (!PmatchColorSpace(&st.inpCS, &reader->cs, PCMtype)) {
                PERROR(ERinput, "Cannot munge input color space -- incompatible pixel type");
                return 1;
            }
            reader->cs = st.inpCS;
        } else {
            st.inpCS = PcopyColorSpace(reader->cs);
        }
        if ((st.calib > 0 || st.orientCode == 0) && reader->kind->IRgetInfo)
            haveInfo = reader->kind->IRgetInfo(reader.get(), &myInfo) == IREnone;
        if (st.calib > 0 && haveInfo && (myInfo.flags & IIFstonits))
            st.expMult = myInfo.stonits / st.calib * st.expMult;
    } else if (in.w <= 0 || in.h <= 0) {
        PERROR(ERinput, "Need dimensions for RAW input");
        return 1;
    }

    // Output size, in the orientation of the final picture: a transposing reorientation must
    // not squeeze the rotated picture into the unrotated box.
    const int code = (st.orientCode == 0 && haveInfo && (myInfo.flags & IIForientation))
                         ? myInfo.orientation
                         : st.orientCode;
    const bool swapAxes = transposes(code);
    const Size turned = swapAxes ? Size{in.h, in.w} : in;
    const bool rawBox = !reader; // RAW dimensions describe the input and turn with it
    const Size out = outputSize(st, turned, rawBox && swapAxes ? st.dimY : st.dimX,
                                rawBox && swapAxes ? st.dimX : st.dimY);
    if (out.w <= 0 || out.h <= 0) {
        PERROR(ERparameter, "Illegal output resolution");
        return 1;
    }

    // Encodings.
    if (st.tmIndex >= 0) {
        if (st.inpCS.dtype == IDTubyte) {
            PERROR(ERinput, "Tone-mapping requires HDR input");
            return 1;
        }
        if (st.outMatchesIn) {
            PERROR(ERinput, "Cannot match color space with tone-mapping");
            return 1;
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

    // HDR requirements: the histogram operator runs in the reader when nothing changes the size.
    if (st.tmIndex == TMO_HISTOGRAM) {
        if (reader && out.w == turned.w && out.h == turned.h && st.wbAmount <= 0.01 &&
            reader->kind->IRsetToneMap) {
            st.inpCS = PcopyColorSpace(st.outCS);
            reader->kind->IRsetToneMap(reader.get(), 0, 0, humanMode ? 1 : 0);
            st.tmIndex = -2;
        } else {
            PERROR(ERinput, "Tone mapping while resizing, or of this input, is not available yet");
            return 1;
        }
    }

    // Reading size (before reorientation). 8-bit input for float output is read at the input
    // size unless it shrinks on both axes; then it is read straight into floats.
    Size readSize = in;
    if (reader) {
        readSize = swapAxes ? Size{out.h, out.w} : out;
        if (st.inpCS.dtype == IDTubyte && st.outCS.dtype == IDTfloat) {
            if (readSize.w < in.w && readSize.h < in.h)
                st.inpCS = PcopyColorSpace(st.outCS);
            else
                readSize = in;
        }
    }

    // Read.
    QorImage inpImg;
    if (!inpImg.Init(readSize.w, readSize.h, &st.inpCS, PICsize)) {
        PERROR(ERparameter, "Illegal output resolution");
        return 1;
    }
    if (reader) {
        const bool ok = inpImg.Load(reader.get());
        reader.reset();
        if (!ok) return 1;
    } else if (!PreadRAW(inpImg, st.inpPath, st.swapRaw)) {
        return 1;
    }

    // Orientation.
    if (st.orientCode >= 0 && !inpImg.Reorient(st.orientCode)) {
        PERROR(ERparameter, "Image orientation failure");
        return 1;
    }

    // Output image.
    QorImage outImg;
    if (!outImg.Init(out.w, out.h, &st.outCS, PICsize)) {
        PERROR(ERparameter, "Illegal output resolution");
        return 1;
    }

    // Without tone mapping: exposure on the side with more precision, then render or link.
    int side = 0;
    if (st.expMult < 0.999 || st.expMult > 1.001)
        side = PsampleSize(&st.outCS) < PsampleSize(inpImg.GetCS()) ? -1 : 1;
    if (side < 0) inpImg.Multiply(st.expMult);
    if (inpImg.Width() == out.w && inpImg.Height() == out.h &&
        PmatchColorSpace(inpImg.GetCS(), &st.outCS, PCMall)) {
        if (!outImg.Link(&inpImg)) return 1;
    } else if (!outImg.Load(inpImg)) {
        return 1;
    }
    inpImg.Init(PICvoid);
    if (side > 0) outImg.Multiply(st.expMult);
    if (st.tmIndex == -2) addTmComment(outImg.GetInfo(), "global histogram adjustment");
    st.expMult = 1;

    // Dilation and blur: failures are reported and the conversion goes on.
    if (st.dilateRad != 0) outImg.Dilate(st.dilateRad);
    if (st.blurRad != 0) outImg.Blur(st.blurRad);

    // Collected text.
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

    // Write.
    if (isRaw(outSuffix)) return PwriteRAW(st.outPath, outImg, st.swapRaw) ? 0 : 1;
    return outImg.Write(st.outPath, st.quality) ? 0 : 1;
}

} // namespace

int lumaticMain(int argc, char** argv) {
    const char* progName = argc > 0 ? argv[0] : "lumatic";
    DriverSettings st;
    switch (parseOptions(st, argc, argv)) {
    case OPTS_OK: return convertImage(st);
    case OPTS_USAGE: printUsage(stdout, progName); return 1;
    case OPTS_FAILED: return 1;
    }
    return 1;
}
