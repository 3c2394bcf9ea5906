// The texts the program prints on a stream: the usage, the operator list and the color modes.
#include "lumatic.h"

#include <cstdio>

// The array has NTMOS elements and printTMOs prints all of them, so the count and the rows must
// stay in step: an element without a row here would hand null strings to the %s conversions.
const TmoEntry tmoTable[NTMOS] = {
    {"histogram", "global histogram adjustment"}, {"map", "global curve from stdin"},
    {"photographic", "global photographic TMO"},  {"gamma", "global gamma curve"},
    {"bilateral", "bilateral filter TMO"},        {"multiscale", "multiscale local TMO"},
};

// The heading comes first, then one line per table entry in table order, then the hints on
// combining. The operators named in the hints are fixed text, so renaming a table entry means
// editing them too.
void printTMOs(FILE* fp) {
    std::fputs("\tRecognized TMOs:\n", fp);
    // Names are padded to 16 columns, so "map" gets 13 spaces; a longer name would push its dash
    // right, not be cut.
    for (const TmoEntry& t : tmoTable)
        std::fprintf(fp, "\t\t%-16s - %-32s\n", t.name, t.description);
    std::fputs("\tBilateral and multiscale may be combined with other operators,\n"
               "\te.g, 'bilateral+histogram' or 'photo+multis'\n"
               "\tModifier 'human' may be applied as well, e.g. 'human+histo'\n",
               fp);
}

// Printed with fputs, not as a format, so a percent sign added here would appear literally.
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

// This text is a format: progName fills the %s, and the doubled percent sign prints as one.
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
