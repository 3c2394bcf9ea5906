// Exif color space and metadata from TIFF, Exif and GPS directories.
#include "pexif.h"

#include "spec_rgb.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Turns TIFF, Exif and GPS tags into a color space or a metadata record. Both entry points drive
// one TiffDirReader as a cursor: they select IFD 0, then jump to further directories by offsets
// read from entries, so an offset has to be fetched before the cursor leaves its directory. The
// small helpers read whatever entry is current, which a find or a first/next call must have set
// before. ExifReadInfo keeps values that depend on one another in locals and combines them after
// each walk, so the result does not hang on the order of those tags.
constexpr double MM_PER_INCH = 25.4;
constexpr double MM_PER_CM = 10;
constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr size_t TEXT_LINE_MAX = IMG_TEXT_SIZE - 1; // characters of params or comments

// Tags of IFD0.
enum {
    T_IMAGE_WIDTH = 256,
    T_BITS_PER_SAMPLE = 258,
    T_IMAGE_DESCRIPTION = 270,
    T_MAKE = 271,
    T_MODEL = 272,
    T_ORIENTATION = 274,
    T_SAMPLES_PER_PIXEL = 277,
    T_X_RESOLUTION = 282,
    T_RESOLUTION_UNIT = 296,
    T_SOFTWARE = 305,
    T_DATE_TIME = 306,
    T_ARTIST = 315,
    T_WHITE_POINT = 318,
    T_PRIMARY_CHROMATICITIES = 319,
    T_STONITS = 37439,
};

// Tags of the Exif IFD.
enum {
    T_EXPOSURE_TIME = 33434,
    T_F_NUMBER = 33437,
    T_ISO_SPEED = 34855,
    T_DATE_TIME_ORIGINAL = 36867,
    T_DATE_TIME_DIGITIZED = 36868,
    T_SHUTTER_SPEED = 37377,
    T_APERTURE = 37378,
    T_SUBJECT_DISTANCE = 37382,
    T_LIGHT_SOURCE = 37384,
    T_FLASH = 37385,
    T_FOCAL_LENGTH = 37386,
    T_USER_COMMENT = 37510,
    T_COLOR_SPACE = 40961,
    T_PIXEL_X_DIMENSION = 40962,
    T_FOCAL_PLANE_X_RES = 41486,
    T_FOCAL_PLANE_UNIT = 41488,
    T_EXPOSURE_INDEX = 41493,
    T_FOCAL_LENGTH_35MM = 41989,
    T_GAMMA = 42240,
};

// Tags of the GPS IFD.
enum {
    G_LATITUDE_REF = 1,
    G_LATITUDE = 2,
    G_LONGITUDE_REF = 3,
    G_LONGITUDE = 4,
    G_ALTITUDE_REF = 5,
    G_ALTITUDE = 6,
    G_TIME_STAMP = 7,
    G_IMG_DIRECTION = 24,
    G_DATE_STAMP = 29,
};

// The current entry's ASCII value, at most size - 1 characters; "" when it has none.
void readText(TiffDirReader* dir, char* buf, size_t size) {
    // The terminator goes in before the read, so that buf is an empty string if TDgetValues stores
    // nothing.
    buf[0] = '\0';
    TDgetValues(dir, buf, TDTascii, (int64_t)size, 1);
}

// Millimetres per unit of a TIFF resolution unit (2 inches, 3 centimetres; else inches); 0 for
// unit 1, which gives no absolute size.
double mmPerUnit(int64_t unit) {
    // The 0 for unit 1 doubles as a marker: the caller tests for it before it divides.
    return unit == 3 ? MM_PER_CM : unit == 1 ? 0 : MM_PER_INCH;
}

// Append line (without its newline) and a newline to a params or comments field, or nothing
// when it does not fit.
bool appendLine(char* field, const char* line, size_t len) {
    // The field must already hold a terminated string. The limit counts the newline and leaves one
    // byte for the terminator; a line that is too long is refused whole, never cut.
    const size_t have = std::strlen(field);
    if (have + len + 1 > TEXT_LINE_MAX) return false;
    std::memcpy(field + have, line, len);
    field[have + len] = '\n';
    field[have + len + 1] = '\0';
    return true;
}

// ImageDescription lines: name=value lines to params, all others to comments.
void splitDescription(ImgInfo* info, TiffDirReader* dir) {
    // The read is held to 4096 bytes; the two extra ones take the newline and terminator that may
    // be added below.
    char d[4096 + 2];
    readText(dir, d, 4096);
    // Going on only with some text left keeps n at 1 or more, which d[n - 1] below relies on.
    if (!cleanText(d)) return;
    size_t n = std::strlen(d);
    // Semicolons separate entries just as newlines do: "a=1;note" gives the line "a=1" for params
    // and "note" for comments.
    for (size_t i = 0; i < n; i++)
        if (d[i] == ';') d[i] = '\n';
    // A newline at the very end guarantees that strchr in the loop finds one for the last line
    // too, so end is not null.
    if (d[n - 1] != '\n') {
        d[n++] = '\n';
        d[n] = '\0';
    }
    for (const char* line = d; *line;) {
        const char* end = std::strchr(line, '\n');
        const size_t len = (size_t)(end - line);
        if (len > 0) {
            // The search for '=' is bounded by len, so one in a later line does not count. The
            // cast is needed because isalpha is undefined for negative char values.
            const bool param =
                std::isalpha((unsigned char)line[0]) && std::memchr(line, '=', len) != nullptr;
            if (param) {
                // The flag is raised only once a line is really stored; a line that did not fit
                // leaves it as it was.
                if (appendLine(info->params, line, len)) info->flags |= IIFparams;
            } else if (appendLine(info->comments, line, len)) {
                info->flags |= IIFcomments;
            }
        }
        line = end + 1;
    }
}

// A UserComment in the "ASCII" character code goes to the comments.
void userComment(ImgInfo* info, TiffDirReader* dir) {
    uint8_t raw[1024];
    const int64_t n = TDgetValues(dir, raw, TDTnone, sizeof raw, 1);
    // Eight bytes name the character code, so at least nine are needed for one character of text.
    if (n < 9 || std::memcmp(raw, "ASCII\0\0\0", 8) != 0) return;
    char text[1024];
    size_t len = 0;
    // The text stops at the first zero byte. Even a full raw buffer gives only 1024 - 8 = 1016
    // characters, so the terminator below fits.
    for (int64_t i = 8; i < n && raw[i]; i++)
        text[len++] = (char)raw[i];
    text[len] = '\0';
    // Trailing and leading white space go; line breaks inside would make lines of their own.
    if (!cleanText(text)) return;
    if (appendLine(info->comments, text, std::strlen(text))) info->flags |= IIFcomments;
}

// A date value of the current entry into dst (20 bytes) when it is valid.
bool readDate(TiffDirReader* dir, char* dst) {
    // The buffer is larger than a date on purpose: an overlong text stays overlong and fails the
    // length test, where a 20-byte buffer could cut it to something that looks valid.
    char d[64];
    readText(dir, d, sizeof d);
    if (!ExifValidDate(d)) return false;
    // 19 characters and the terminator. A rejected date does not reach this line, so dst keeps
    // what it held.
    Pstrlcpy(dst, d, 20);
    return true;
}

// Three rationals (degrees or hours, minutes, seconds) of the current entry.
int readTriple(TiffDirReader* dir, double v[3]) {
    // Zeros first, so that missing minutes or seconds count as 0. The result is the number of
    // values read, from which callers decide how many they insist on.
    v[0] = v[1] = v[2] = 0;
    return (int)TDgetValues(dir, v, TDTrational, 3, 8);
}

// A GPS time field rounded to an integer below limit, or -1.
int timeField(double x, int limit) {
    // Written as a negated test so that NaN fails as well. The rounding is part of the bound: with
    // limit 60, 59.4 gives 59, but 59.6 would round to 60 and gives -1.
    if (!(x >= 0 && x + 0.5 < limit)) return -1;
    return (int)(x + 0.5);
}

// Width of the sensor in mm of Olympus cameras that write no focal-plane resolution.
double olympusSensorWidth(const char* model) {
    static const struct {
        const char* prefix;
        double width;
    } table[] = {{"C20", 6.14}, {"C30", 7.02}, {"C40", 7.02}, {"E-10", 8.75}, {"E-20", 8.75}};
    // Only the start of the model has to match, so one beginning with "C30" gets 7.02. The 0 for
    // an unlisted model tells the caller that no width is known.
    for (const auto& t : table)
        if (std::strncmp(model, t.prefix, std::strlen(t.prefix)) == 0) return t.width;
    return 0;
}

} // namespace

bool ExifValidDate(const char* text) {
    if (!text || std::strlen(text) != 19) return false;
    // %n stores how many characters were consumed, and only if the scan gets that far; starting at
    // -1 makes an incomplete scan fail the comparison with 19.
    int Y, M, D, h, m, s, used = -1;
    // Field widths keep every number within int.
    if (std::sscanf(text, "%9d:%9d:%9d %9d:%9d:%9d%n", &Y, &M, &D, &h, &m, &s, &used) != 6 ||
        used != 19)
        return false;
    // Fields are checked one by one, with 31 as the day limit whatever the month. The lower bounds
    // also turn away an all-zero date.
    return Y >= 1850 && M >= 1 && M <= 12 && D >= 1 && D <= 31 && h >= 0 && h <= 23 && m >= 0 &&
           m <= 59 && s >= 0 && s <= 59;
}

bool ExifColorSpace(ImgColorSpace* cs, TiffDirReader* dir) {
    if (!cs || !dir || !TDselectIfd(dir, 0)) return false;
    // Only the first sample's depth is looked at, and a missing tag passes.
    if (TDfindTag(dir, T_BITS_PER_SAMPLE) && TDgetInt(dir, 0) != 8) return false;
    if (TDfindTag(dir, T_SAMPLES_PER_PIXEL)) {
        const int64_t spp = TDgetInt(dir, 0);
        // Gray is settled here, before the Exif directory is looked for, so a gray file needs
        // none.
        if (spp == 1) {
            *cs = PcopyColorSpace(ICSgray8);
            return true;
        }
        if (spp != 3) return false;
    }
    *cs = PcopyColorSpace(ICSsRGB);
    bool explicitPrims = false;
    if (TDfindTag(dir, T_PRIMARY_CHROMATICITIES)) {
        float p[6];
        if (TDgetValues(dir, p, TDTrational, 6, 4) != 6) return false;
        Primaries pr;
        // The six floats fill the first three (x, y) pairs, red, green and blue. The fourth pair
        // is the white, taken from sRGB unless the file has a white point of its own.
        std::memcpy(pr, p, sizeof p);
        pr[3][0] = cs->prims[3][0];
        pr[3][1] = cs->prims[3][1];
        if (TDfindTag(dir, T_WHITE_POINT)) {
            float w[2];
            if (TDgetValues(dir, w, TDTrational, 2, 4) != 2) return false;
            pr[3][0] = w[0];
            pr[3][1] = w[1];
        }
        // The check comes before the copy, so that unusable primaries do not get into cs.
        if (!primariesValid(pr)) return false;
        std::memcpy(cs->prims, pr, sizeof pr);
        explicitPrims = true;
    }
    // The offset is an entry of IFD 0, so it is read while that directory is current. From here
    // on, tags are looked up in the Exif directory.
    if (!TDfindTag(dir, EXIF_TAG_IFD) || !TDgotoIfd(dir, TDgetInt(dir, 0))) return false;
    if (TDfindTag(dir, T_GAMMA)) {
        const float g = (float)TDgetReal(dir, 0);
        if (g > 0.5f && std::isfinite(g)) cs->gamma = g;
    }
    // Explicit primaries outrank the color space tag, which is not consulted after this.
    if (explicitPrims) return true;
    // 0 stands for a missing tag, 1 is sRGB, and 2 is taken as Adobe RGB.
    const int64_t space = TDfindTag(dir, T_COLOR_SPACE) ? TDgetInt(dir, 0) : 0;
    if (space == 1) return true;
    bool adobe = space == 2;
    // For other values the interoperability directory decides: its tag 1 holds an index, and "R03"
    // marks Adobe RGB. The jump leaves the Exif directory, so no Exif tag may be looked up
    // afterwards.
    if (!adobe && TDfindTag(dir, EXIF_TAG_INTEROP_IFD) && TDgotoIfd(dir, TDgetInt(dir, 0))) {
        char index[8];
        adobe =
            TDgetTagData(dir, 1, index, sizeof index, TDTascii) && std::strcmp(index, "R03") == 0;
    }
    if (!adobe) return false;
    *cs = PcopyColorSpace(ICSadobeRGB);
    return true;
}

bool ExifReadInfo(ImgInfo* info, TiffDirReader* dir) {
    if (!info || !dir || !TDselectIfd(dir, 0)) return false;
    info->source = 0;
    // Only these texts and source are reset. Flags, params and comments stay as the caller passed
    // them, and lines found here are appended, so info has to be initialized beforehand.
    info->make[0] = info->model[0] = info->version[0] = info->owner[0] = '\0';

    // IFD0.
    int64_t exifIfd = 0, gpsIfd = 0, width = 0;
    double xres = 0, resUnitMM = MM_PER_INCH;
    for (int tag = TDfirstTag(dir); tag >= 0; tag = TDnextTag(dir)) {
        switch (tag) {
        case EXIF_TAG_IFD:
            // Just noted: jumping now would move the cursor away from the entries still to be
            // walked.
            exifIfd = TDgetInt(dir, 0);
            break;
        case EXIF_TAG_GPS_IFD:
            gpsIfd = TDgetInt(dir, 0);
            break;
        case T_STONITS: {
            const double v = TDgetReal(dir, 0);
            // The test is made on the float, since a large double can become infinite when
            // narrowed. NaN already fails v > 0.
            if (v > 0 && std::isfinite((float)v)) {
                info->stonits = (float)v;
                info->flags |= IIFstonits;
            }
            break;
        }
        case T_IMAGE_WIDTH:
            width = TDgetInt(dir, 0);
            break;
        case T_IMAGE_DESCRIPTION:
            splitDescription(info, dir);
            break;
        case T_MAKE:
            readText(dir, info->make, sizeof info->make);
            break;
        case T_MODEL:
            readText(dir, info->model, sizeof info->model);
            break;
        case T_ORIENTATION: {
            const int64_t o = TDgetInt(dir, 0);
            // Codes outside 1..8 name no orientation and are ignored.
            if (o >= 1 && o <= 8) {
                info->orientation = (int32_t)o;
                // 1 is the normal orientation, so it is stored without raising the flag.
                if (o != 1) info->flags |= IIForientation;
            }
            break;
        }
        case T_X_RESOLUTION:
            xres = TDgetReal(dir, 0);
            break;
        case T_RESOLUTION_UNIT:
            resUnitMM = mmPerUnit(TDgetInt(dir, 0));
            break;
        case T_SOFTWARE:
            readText(dir, info->version, sizeof info->version);
            break;
        case T_DATE_TIME:
            if (readDate(dir, info->capdate)) info->flags |= IIFcapdate;
            break;
        case T_ARTIST:
            readText(dir, info->owner, sizeof info->owner);
            if (cleanText(info->owner)) info->flags |= IIFowner;
            break;
        default:
            break;
        }
    }
    if (!cleanText(info->version)) Pstrlcpy(info->version, "v.0", sizeof info->version);
    // Two separate calls before the test: inside one && a blank make would leave the model
    // uncleaned.
    const bool haveMake = cleanText(info->make), haveModel = cleanText(info->model);
    if (haveMake && haveModel) info->flags |= IIFsource;
    // Converts to pixels per inch: 118 per centimetre gives 118 * 25.4 / 10 = 299.72. The unit is
    // tested before the division because it can be 0.
    if (xres > 0 && resUnitMM > 0 && std::isfinite((float)(xres * MM_PER_INCH / resUnitMM))) {
        info->hdensity = (float)(xres * MM_PER_INCH / resUnitMM);
        info->flags |= IIFhdensity;
    }

    // The Exif IFD.
    if (exifIfd <= 0 || !TDgotoIfd(dir, exifIfd)) return false;
    double focal = 0, focal35 = 0, fpRes = 0, fpUnitMM = MM_PER_INCH;
    for (int tag = TDfirstTag(dir); tag >= 0; tag = TDnextTag(dir)) {
        switch (tag) {
        case T_EXPOSURE_TIME: {
            const double t = TDgetReal(dir, 0);
            if (t >= 2e-5 && t <= 3600) {
                info->exptime = (float)t;
                info->flags |= IIFexptime;
            }
            break;
        }
        case T_F_NUMBER: {
            const double f = TDgetReal(dir, 0);
            if (f >= 1 && f <= 128) {
                info->aperture = (float)f;
                info->flags |= IIFaperture;
            }
            break;
        }
        case T_ISO_SPEED: {
            const double v = TDgetReal(dir, 0);
            if (v > 0) {
                info->asa = (float)v;
                info->flags |= IIFasa;
            }
            break;
        }
        case T_DATE_TIME_ORIGINAL:
        case T_DATE_TIME_DIGITIZED:
            // Replaces a date taken from IFD 0; if both of these tags are valid, the one walked
            // last stays.
            if (readDate(dir, info->capdate)) info->flags |= IIFcapdate;
            break;
        case T_DATE_TIME:
            if (!(info->flags & IIFcapdate) && readDate(dir, info->capdate))
                info->flags |= IIFcapdate;
            break;
        case T_SHUTTER_SPEED: {
            // The shutter speed is only a fallback. ExposureTime wins in either order, since its
            // own case overwrites without asking.
            if (info->flags & IIFexptime) break;
            const double v = TDgetReal(dir, 0);
            // A logarithmic value: 7 means 0.5^7 = 1/128 s. The bounds correspond to about 3566 s
            // and 0.00002 s, close to the limits for ExposureTime.
            if (v >= -11.8 && v <= 15.6) {
                info->exptime = (float)std::pow(0.5, v);
                info->flags |= IIFexptime;
            }
            break;
        }
        case T_APERTURE: {
            if (info->flags & IIFaperture) break;
            const double v = TDgetReal(dir, 0);
            // The f-number is 2^(v/2), so 4 gives f/4, and the limit of 14 gives 128, the same
            // upper bound as for FNumber. 0 is passed over.
            if (v != 0 && v <= 14) {
                info->aperture = (float)std::pow(2.0, v / 2);
                info->flags |= IIFaperture;
            }
            break;
        }
        case T_SUBJECT_DISTANCE: {
            const double v = TDgetReal(dir, 0);
            if (v > 0 && std::isfinite((float)v)) {
                info->focusdist = (float)v;
                info->flags |= IIFfocusdist;
            }
            break;
        }
        case T_LIGHT_SOURCE:
            info->lightsrc = (int32_t)TDgetInt(dir, 0);
            info->flags |= IIFlightsrc;
            break;
        case T_FLASH:
            info->flash = (int32_t)TDgetInt(dir, 0);
            info->flags |= IIFflash;
            break;
        case T_FOCAL_LENGTH:
            focal = TDgetReal(dir, 0);
            break;
        case T_USER_COMMENT:
            userComment(info, dir);
            break;
        case T_PIXEL_X_DIMENSION:
            // Replaces the width from IFD 0, so that the angle of view below uses this one when it
            // is present.
            width = TDgetInt(dir, 0);
            break;
        case T_FOCAL_PLANE_X_RES:
            fpRes = TDgetReal(dir, 0);
            break;
        case T_FOCAL_PLANE_UNIT:
            // Unlike mmPerUnit, anything but 3 counts as inches here, so the unit is never 0.
            fpUnitMM = TDgetInt(dir, 0) == 3 ? MM_PER_CM : MM_PER_INCH;
            break;
        case T_EXPOSURE_INDEX: {
            // An ISO speed already found takes precedence over the exposure index.
            if (info->flags & IIFasa) break;
            const double v = TDgetReal(dir, 0);
            if (v >= 1 && v <= 100000) {
                info->asa = (float)v;
                info->flags |= IIFasa;
            }
            break;
        }
        case T_FOCAL_LENGTH_35MM:
            focal35 = TDgetReal(dir, 0);
            break;
        default:
            break;
        }
    }
    // Makes up a resolution in pixels per mm from the known sensor width: 2048 pixels on 7.02 mm
    // give about 291.7. With a unit of 1 mm, the formula below then gets the sensor width back.
    if (!(fpRes > 0) && (info->flags & IIFsource) && std::strncmp(info->make, "OLYMPUS", 7) == 0) {
        const double sensor = olympusSensorWidth(info->model);
        if (sensor > 0 && width > 0) {
            fpRes = (double)width / sensor;
            fpUnitMM = 1;
        }
    }
    double angle = 0;
    // Half the sensor width over the focal length is the tangent of half the angle. 3000 pixels at
    // 3000 per inch are 25.4 mm wide, so a 12.7 mm lens gives 2 * atan(1) = 90 degrees. Otherwise
    // the 35 mm equivalent is used: 50 gives about 38.6 degrees.
    if (focal > 0 && width > 0 && fpRes > 0)
        angle = 2 * std::atan((fpUnitMM * 0.5 / fpRes) * (double)width / focal) * RAD_TO_DEG;
    else if (focal35 > 0)
        angle = 2 * std::atan(17.5 / focal35) * RAD_TO_DEG;
    if (angle > 0 && std::isfinite(angle)) {
        info->hvangle = (float)angle;
        info->flags |= IIFhvangle;
    }
    // Estimated only when the exposure time, aperture and speed are known and no value was given
    // by the file's own tag, which has priority. f/8 at 1/100 s and ISO 100 gives 87 * 64 / 1 =
    // 5568.
    if ((info->flags & (IIFexptime | IIFaperture | IIFasa | IIFstonits)) ==
        (IIFexptime | IIFaperture | IIFasa)) {
        info->stonits =
            (float)(87.0 * info->aperture * info->aperture / ((double)info->exptime * info->asa));
        info->flags |= IIFstonits;
    }

    // The GPS IFD.
    if (gpsIfd <= 0 || !TDgotoIfd(dir, gpsIfd)) return false;
    // 0 means that no reference has been seen. A coordinate then assumes +1, and a reference that
    // comes later still overrides it, because signs are applied only after the walk.
    int latRef = 0, lonRef = 0, altRef = 0;
    bool haveLat = false, haveLon = false, haveAlt = false, haveTime = false;
    double lat = 0, lon = 0, alt = 0, hms[3] = {};
    char date[64] = "";
    for (int tag = TDfirstTag(dir); tag >= 0; tag = TDnextTag(dir)) {
        char ref[8];
        double v[3];
        switch (tag) {
        case G_LATITUDE_REF:
            readText(dir, ref, sizeof ref);
            latRef = ref[0] == 'S' ? -1 : 1;
            break;
        case G_LATITUDE:
            if (readTriple(dir, v) > 0) {
                // 48 degrees, 51 minutes and 30 seconds become 48 + 0.85 + 0.00833 = 48.85833.
                lat = v[0] + v[1] / 60 + v[2] / 3600;
                haveLat = true;
                if (!latRef) latRef = 1;
            }
            break;
        case G_LONGITUDE_REF:
            readText(dir, ref, sizeof ref);
            lonRef = ref[0] == 'W' ? -1 : 1;
            break;
        case G_LONGITUDE:
            if (readTriple(dir, v) > 0) {
                lon = v[0] + v[1] / 60 + v[2] / 3600;
                haveLon = true;
                if (!lonRef) lonRef = 1;
            }
            break;
        case G_ALTITUDE_REF: {
            const int64_t r = TDgetInt(dir, 0);
            // 1 means below sea level and turns the sign. Another code than 0 or 1 leaves 0, which
            // an altitude entry that follows takes as +1.
            altRef = r == 1 ? -1 : r == 0 ? 1 : 0;
            break;
        }
        case G_ALTITUDE:
            if (TDgetValues(dir, v, TDTrational, 1, 8) == 1) {
                alt = v[0];
                haveAlt = true;
                if (!altRef) altRef = 1;
            }
            break;
        case G_TIME_STAMP:
            // Unlike a coordinate, a time needs its three values; the zeros filled in for missing
            // ones are not accepted.
            haveTime = readTriple(dir, hms) == 3;
            break;
        case G_IMG_DIRECTION: {
            const double d = TDgetReal(dir, 0);
            if (std::isfinite((float)d)) {
                info->gpsdir = (float)d;
                info->flags |= IIFgpsdir;
            }
            break;
        }
        case G_DATE_STAMP:
            readText(dir, date, sizeof date);
            break;
        default:
            break;
        }
    }
    // One flag covers both numbers, so neither is stored without the other.
    if (haveLat && haveLon) {
        info->latitude = (float)(lat * latRef);
        info->longitude = (float)(lon * lonRef);
        info->flags |= IIFlatlong;
    }
    if (haveAlt) {
        info->altitude = (float)(alt * altRef);
        info->flags |= IIFaltitude;
    }
    // The date must have exactly 10 characters, since that many are copied blindly below.
    if (std::strlen(date) == 10 && haveTime) {
        // Nothing carries over: seconds of 59.7 would round to 60, so the whole time is dropped
        // rather than moved to the next minute.
        const int h = timeField(hms[0], 24), m = timeField(hms[1], 60), s = timeField(hms[2], 60);
        if (h >= 0 && m >= 0 && s >= 0) {
            // 10 characters of date, 9 for the space and time, and the terminator that snprintf
            // adds.
            char when[20];
            std::memcpy(when, date, 10);
            std::snprintf(when + 10, sizeof when - 10, " %02d:%02d:%02d", h, m, s);
            // The time is in range by now; this check is for the date, which was copied without a
            // look at its content.
            if (ExifValidDate(when)) {
                std::memcpy(info->gmtdate, when, sizeof when);
                info->flags |= IIFgmtdate;
            }
        }
    }
    return true;
}
