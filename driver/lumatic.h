// The lumatic command-line converter: settings, option parsing and the color-mode parser.
#pragma once

#include "pimage.h"

#include <cstdio>

// Tone-mapping operators; the index is the operator index.
enum { TMO_HISTOGRAM = 0, TMO_MAP, TMO_PHOTOGRAPHIC, TMO_GAMMA, TMO_BILATERAL, TMO_MULTISCALE, NTMOS };
// Values of tmIndex besides the operators.
constexpr int TMO_NONE = -1;      // no tone mapping
constexpr int TMO_BY_READER = -2; // the reader tone-maps while reading (histogram operator)
constexpr int TMO_NAME_LEN = 16; // names are held in 16-character fields
struct TmoEntry {
    char name[TMO_NAME_LEN];
    const char* description;
};
extern const TmoEntry tmoTable[NTMOS];

// Process-wide choices of the operator text.
extern bool humanMode; // the "human" modifier
extern int localMap;   // global operator whose table the local operators use

// calib without calibration or percentile limit.
constexpr double CALIB_NONE = -101;

// Settings of one run, with their defaults.
struct DriverSettings {
    int quality = -1;     // 0..100, -1: the writer's default
    double expMult = 1.0; // exposure multiplier
    double calib = CALIB_NONE; // > 0: calibration in cd/m2; -100 < calib <= 0: minus the limit
    double scale = 0;     // resize factor; <= 0: ignored
    int dimX = 0, dimY = 0; // requested output size; <= 0: unspecified
    int orientCode = -1;    // Reorient code; -1: none
    double blurRad = 0;     // > 0 blur, < 0 sharpen
    double dilateRad = 0;   // > 0 dilate, < 0 erode
    double wbAmount = 0;
    const char* matchPath = nullptr;
    int tmIndex = TMO_NONE; // an operator, TMO_NONE or TMO_BY_READER
    bool doFlare = false;
    bool swapRaw = false;
    bool outMatchesIn = false;
    bool inpCSgiven = false;
    ImgColorSpace inpCS{}, outCS{};
    char outComments[IMG_TEXT_SIZE] = "";
    char outParams[IMG_TEXT_SIZE] = "";
    const char* inpPath = nullptr;
    const char* outPath = nullptr;

    bool calibrates() const { return calib > 0; }
    bool limitsPercentile() const { return calib > -100 && calib <= 0; }
};

// Result of reading the command line.
enum OptionResult {
    OPTS_OK,    // settings complete, inpPath and outPath set
    OPTS_USAGE, // wrong arguments: print the usage text
    OPTS_FAILED // an option failed and was reported
};

// Start-up defaults and the options of argv into st.
OptionResult parseOptions(DriverSettings& st, int argc, char** argv);

// Parse a tone-mapping operator text into tmIndex; false after a report.
bool parseTMO(int& tmIndex, const char* spec);
void printTMOs(FILE* fp);

// Apply a color-mode text to cs; false after a report (cs may be partly changed).
bool PparseColorMode(ImgColorSpace* cs, const char* spec);
void PprintColorModes(FILE* fp);

void printUsage(FILE* fp, const char* progName);

class QorImage;
struct TmState;

// ---------------------------------------------------------------- tone mapping

// Note in the metadata which operator made 8-bit pixels of HDR data: "HDR mapped to
// 8-bit/channel using " + description, appended to the comments when they are valid.
void addTmComment(ImgInfo* info, const char* description);

// One operator: apply maps an HDR input into an 8-bit output of the same size (false after a
// report); globalMap fills the lumMap of a prepared state from its histogram.
struct TmOperator {
    bool (*apply)(QorImage* res, QorImage* inp, int index);
    bool (*globalMap)(TmState* tms, int index);
};
// By operator index; the local operators take the table of the operator localMap.
extern const TmOperator tmOperators[NTMOS];

// The global tables, for a state whose histogram holds the whole picture. False after a report.
bool mapHistogram(TmState* tms, int index);
bool mapCurve(TmState* tms, int index); // the curve on standard input
bool mapPhotographic(TmState* tms, int index);
bool mapGamma(TmState* tms, int index);
// The curve table from pairs "input output" read from fp.
bool mapCurveFrom(TmState* tms, FILE* fp);

// The encoded input of one operator call: brightness and chroma arrays with their tone-mapping
// state and the input's metadata. It owns all of them; the state points into the context, which
// therefore stays where it was made.
class TmoContext {
  public:
    TmoContext() = default;
    ~TmoContext();
    TmoContext(const TmoContext&) = delete;
    TmoContext& operator=(const TmoContext&) = delete;

    // Encode the input for output in outCS (null: a display of the input's own kind); false
    // after a report. With consumeInput the memory of rows already encoded goes back to the
    // system while the rest is encoded, so that the picture and its encoding need not be held at
    // once: the input's pixels are then undefined, and the caller releases them next.
    bool prepare(QorImage* inp, const ImgColorSpace* outCS, bool consumeInput = false);
    // Map the encoded picture into the 8-bit output pip, which has the context's size.
    bool mapTo(QorImage* pip);
    bool lumOnly() const { return chromImg.img == nullptr; }

    TmState* tms = nullptr;
    ImgStruct lumImg{};   // brightness, one int16 per pixel
    ImgStruct chromImg{}; // 3 chroma bytes per pixel; no pixels when luminance-only
    ImgInfo info = defImgInfo;

  private:
    bool encodeRows(const QorImage& inp, bool consumeInput);
    bool addHistogram();
    ImgColorSpace monCS{}; // the display primaries the state points at
    ImgColorSpace inCS{};  // the input's descriptor, whose primaries the state points at
    ImgColorSpace lumCS{};
};

// Reverse the byte order of one sample of 2, 4 or 8 bytes in place.
void swapBytes(void* sample, int size);
// Fill a described image from a headerless RAW file (up to 4096 foreign bytes in front).
bool PreadRAW(QorImage& im, const char* path, bool swap);
// Write the pixels of an image as a headerless RAW file.
bool PwriteRAW(const char* path, const QorImage& im, bool swap);

// The whole program: returns the exit status.
int lumaticMain(int argc, char** argv);
