// lumatic: convert one image file into another.
#include "lumatic.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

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

namespace {

// Run the conversion with the settings; returns the exit status.
int convertImage(const DriverSettings& st) {
    PERROR(ERparameter, "Image conversion is not available yet");
    return 1;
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
