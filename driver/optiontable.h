// The options of the command line, how an argument selects one, and how their values read.
// Nothing here reports: the option parser says what went wrong.
#pragma once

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
extern const OptionDef optionTable[OPnone];

// The option that arg selects with `left` arguments behind it, or OPnone.
Option matchOption(const char* arg, int left);

// Orientation code of a -rotate value, or -1 for an illegal angle.
int rotationCode(const char* val);

// A real value as atof reads it (a malformed number reads as 0); false when it is not finite.
bool readReal(const char* text, double& value);

// An integer value as atoi reads it (a malformed number reads as 0), without wrapping: a value
// beyond the range of long is held at the range's end. False when the text reads as a
// non-finite number ("nan", "inf").
bool readInteger(const char* text, long& value);

// The same within the range of int; false also for a value outside it.
bool readInt(const char* text, int& value);
