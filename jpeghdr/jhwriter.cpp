// The "jpg" writer: 8-bit RGB and gray images become ordinary JPEG files, float RGB and XYZ images
// JPEG-HDR. The libjpeg work runs in functions of its own whose frames hold no destructors, so
// that the error exit can jump back into them.
#include "jhwriter.h"

#include "jhcodec.h"
#include "scoped.h"
#include "spec_rgb.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace {

// Whether a parameter value names keyword: a case-insensitive prefix of it, minLen characters
// at least.
bool valueNames(const char* value, const char* keyword, size_t minLen = 1) {
    // An empty value has n = 0 and fails minLen, and a value longer than the keyword fails too:
    // "opt" names "optimize", "optimized" does not.
    const size_t n = std::strlen(value);
    return n >= minLen && n <= std::strlen(keyword) && strncasecmp(value, keyword, n) == 0;
}

// The value of a writer parameter, or null when it is absent or empty.
const char* param(const ImgInfo& info, const char* name, char* buf) {
    // The result points into buf, so the next call with the same buffer overwrites the previous
    // value; callers supply IMG_PARAM_MAX + 1 bytes.
    return PgetInfoParam(&info, name, buf) > 0 ? buf : nullptr;
}

// JFIF density from the metadata: dots per inch, the vertical one through the pixel aspect.
void setDensity(jpeg_compress_struct* c, const ImgWriteBuf* wb) {
    // In write8 this has to follow jpeg_set_defaults, which resets the density fields.
    if (!(wb->info.flags & IIFhdensity)) return;
    const double h = wb->info.hdensity, v = wb->info.hdensity * wb->pixAspect;
    // JFIF stores 16-bit densities; others cannot be told.
    auto density = [](double d) -> UINT16 {
        // Written as a negated comparison so that NaN also ends up as 1 instead of reaching the
        // integer cast.
        if (!(d >= 1)) return 1;
        // Rounds to nearest, 299.7 giving 300, and clamps before the cast because a larger value
        // would not fit in UINT16.
        return d + 0.5 >= 65535 ? 65535 : (UINT16)(d + 0.5);
    };
    c->density_unit = 1;
    c->X_density = density(h);
    c->Y_density = density(v);
}

int qualityOf(const ImgWriteBuf* wb) {
    return (wb->info.flags & IIFquality) ? wb->info.quality : 90;
}

// ---------------------------------------------------------------- 8-bit JPEG

bool write8(FILE* fp, const ImgWriteBuf* wb, int* code) {
    jpeg_compress_struct c;
    jpeg_error_mgr jerr;
    JHErrorJump jump;
    // If jpeg_create_compress fails early, the error path still calls jpeg_destroy_compress, which
    // needs a null memory manager to know there is nothing to free.
    std::memset(&c, 0, sizeof c);
    jump.warning = 0;
    // The error manager and jump target are set before the create call, because that call can
    // already report an error; it preserves both fields.
    c.err = jhStdError(&jerr);
    c.client_data = &jump;
    // Returns 0 when first called and non-zero when the error exit jumps back, so this branch is
    // the cleanup for every libjpeg failure below.
    if (setjmp(jump.env)) {
        *code = jerr.msg_code;
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jhStdioDest(&c, fp);
    c.image_width = (JDIMENSION)wb->xres;
    c.image_height = (JDIMENSION)wb->yres;
    if (wb->csp->format == IPFgray) {
        c.input_components = 1;
        c.in_color_space = JCS_GRAYSCALE;
    } else {
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
    }
    // Derives its settings from in_color_space, so that must be set already; the optional settings
    // come afterwards or they would be overwritten.
    jpeg_set_defaults(&c);
    char buf[IMG_PARAM_MAX + 1];
    if (const char* v = param(wb->info, "JCent", buf); v && valueNames(v, "optimize"))
        c.optimize_coding = TRUE;
    if (const char* v = param(wb->info, "JCscan", buf); v && valueNames(v, "progressive"))
        jpeg_simple_progression(&c);
    setDensity(&c, wb);
    // TRUE limits the quantizer entries to the baseline range of 1 to 255, which matters at low
    // qualities.
    jpeg_set_quality(&c, qualityOf(wb), TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < wb->yres; y++) {
        JSAMPROW row = const_cast<JSAMPROW>(wb->img + (ptrdiff_t)y * wb->rowsize);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// ---------------------------------------------------------------- JPEG-HDR

// Pixel of an image in other primaries (or XYZ): the stored floats times the matrix to 709.
void matrixPixel(float rgb[3], const JHCompress* jc, int x, int y) {
    float in[3];
    // Both strides count bytes, hence the byte pointer arithmetic.
    std::memcpy(in,
                static_cast<const uint8_t*>(jc->hdrBase) + (ptrdiff_t)y * jc->hdrRowStride +
                    (ptrdiff_t)x * jc->hdrPixelStride,
                sizeof in);
    // getPixelData holds the address of the matrix in HdrSettings, which therefore has to outlive
    // jhCompress; JWwrite keeps it on its own frame.
    colorTransform(rgb, *static_cast<const ColorMatrix*>(jc->getPixelData), in);
}

// The saturation parameters and the matrix, settled before any libjpeg work.
struct HdrSettings {
    bool direct;
    // Filled in only when direct is false; otherwise it stays unset and must not be read.
    ColorMatrix m;
    // These count only when the matching flag is set, so the 1 here does not displace the values
    // writeHdr picks for XYZ images.
    float alpha = 1, beta = 1;
    bool alphaGiven = false, betaGiven = false;
    int correction = -1; // -1: not given
    bool multiscale = false;
};

bool settle(HdrSettings* hs, const ImgWriteBuf* wb) {
    hs->direct = PmatchColorSpace(wb->csp, &ICSlinear709, PCMdtype | PCMformat | PCMprims | PCMwhite);
    if (!hs->direct) {
        const int ok = wb->csp->format == IPFxyz
                           ? xyzToRgbWBMatrix(hs->m, ICSlinear709.prims)
                           : rgbToRgbWBMatrix(hs->m, wb->csp->prims, ICSlinear709.prims);
        if (!ok) {
            PERROR(ERparameter, "Cannot convert the image's primaries for JPEG-HDR output");
            return false;
        }
    }
    char buf[IMG_PARAM_MAX + 1];
    if (const char* v = param(wb->info, "JHtmo", buf)) hs->multiscale = valueNames(v, "multiscale");
    // An unrecognised value leaves -1, so writeHdr chooses by quality. Three characters are
    // required: "pre" is accepted, "pr" is not.
    if (const char* v = param(wb->info, "JHcorr", buf)) {
        if (valueNames(v, "fullsamp", 3))
            hs->correction = 0;
        else if (valueNames(v, "precorrect", 3))
            hs->correction = 1;
        else if (valueNames(v, "postcorrect", 3))
            hs->correction = 2;
    }
    // The decoder accepts only positive finite saturation parameters.
    struct {
        const char* name;
        float* value;
        bool* given;
    } const sat[2] = {{"JHalpha", &hs->alpha, &hs->alphaGiven},
                      {"JHbeta", &hs->beta, &hs->betaGiven}};
    for (const auto& p : sat)
        if (const char* v = param(wb->info, p.name, buf)) {
            const double d = std::atof(v);
            // atof gives 0 for text that does not start with a number, so such text is refused
            // here; the negated form refuses NaN and the upper bound infinity.
            if (!(d > 0 && d <= 1e6)) {
                // No system call failed, so a stale errno must not add its text to the message.
                errno = 0;
                PERROR(ERinput, PformatMsg("%s must be a positive number, not '%.40s'", p.name, v));
                return false;
            }
            *p.value = (float)d;
            *p.given = true;
        }
    return true;
}

bool writeHdr(FILE* fp, const ImgWriteBuf* wb, const HdrSettings* hs, int* code) {
    JHCompress jc;
    jpeg_error_mgr jerr;
    JHErrorJump jump;
    std::memset(&jc, 0, sizeof jc);
    jump.warning = 0;
    jc.err = jhStdError(&jerr);
    jc.client_data = &jump;
    if (setjmp(jump.env)) {
        *code = jerr.msg_code;
        jhDestroyCompress(&jc);
        return false;
    }
    jhCreateCompressStd(&jc);
    jhStdioDest(&jc, fp);
    jhSetFloatRGB(&jc, reinterpret_cast<const float*>(wb->img), wb->xres, wb->yres);
    // Set after jhSetFloatRGB so that the buffer's real row size stands, including any padding at
    // the row ends.
    jc.hdrRowStride = wb->rowsize;
    if (!hs->direct) {
        jc.getPixel = matrixPixel;
        jc.getPixelData = const_cast<void*>(static_cast<const void*>(&hs->m));
    }
    if (wb->info.flags & IIFstonits) jc.sampleToNits = wb->info.stonits;
    if (hs->multiscale)
        jhMultiscaleTmo(&jc);
    else
        jhGlobalTmo(&jc);
    // Defaults first, explicit parameters last. Without JHcorr, quality 90 keeps 0 and quality 75
    // gives 1; with JHcorr "full" the result is 0 at either quality.
    jc.correction = 0;
    setDensity(&jc, wb);
    const int q = qualityOf(wb);
    jc.quality = (int16_t)q;
    if (q < 80) jc.correction = 1;
    // XYZ input starts from its own saturation pair, which JHalpha and JHbeta can still replace
    // one at a time below.
    if (wb->csp->format == IPFxyz) {
        jc.alpha = 0.67f;
        jc.beta = 0.75f;
    }
    if (hs->correction >= 0) jc.correction = hs->correction;
    if (hs->alphaGiven) jc.alpha = hs->alpha;
    if (hs->betaGiven) jc.beta = hs->beta;
    jhCompress(&jc);
    jhDestroyCompress(&jc);
    return true;
}

} // namespace

const char* JWdescribe(const ImgColorSpace* cs, int quality) {
    if (!cs || cs->logorig > 0) return nullptr;
    const bool rgb = cs->format == IPFrgb;
    if (cs->dtype == IDTfloat && (rgb || cs->format == IPFxyz)) return "JPEG HDR YCbCr";
    if (cs->dtype == IDTubyte && rgb) return "JPEG DCT YCbCr";
    if (cs->dtype == IDTubyte && cs->format == IPFgray) return "JPEG DCT grayscale";
    return nullptr;
}

long JWwrite(const char* path, const ImgWriteBuf* wb) {
    if (!path || !path[0] || !wb || wb->xres <= 0 || wb->yres <= 0 || !wb->img || !wb->csp)
        return 0;
    const ImgColorSpace* cs = wb->csp;
    const bool hdr = cs->dtype == IDTfloat && (cs->format == IPFrgb || cs->format == IPFxyz);
    const bool ldr = cs->dtype == IDTubyte && (cs->format == IPFrgb || cs->format == IPFgray);
    if (!hdr && !ldr) return 0;
    HdrSettings hs;
    // Runs before the file is opened, so a bad parameter leaves an existing file at path
    // untouched.
    if (hdr && !settle(&hs, wb)) return 0;
    // Owned here rather than in write8 or writeHdr: the error jump lands in those functions, and
    // they then return normally to this one.
    OutFile out(std::fopen(path, "wb"));
    if (!out) {
        PERROR(ERresource, PformatMsg("Cannot create '%s'", wb->outName ? wb->outName : path));
        return 0;
    }
    // Cleared so that a message left by an earlier image cannot be reported for this one.
    jhMessage[0] = 0;
    int code = 0;
    const bool ok = hdr ? writeHdr(out.get(), wb, &hs, &code) : write8(out.get(), wb, &code);
    if (!ok) {
        // Only file errors come with a meaningful system error text.
        if (code != JERR_FILE_WRITE && code != JERR_FILE_READ) errno = 0;
        PERROR(ERresource, jhMessage[0] ? jhMessage : "JPEG compression failed");
        return 0;
    }
    // The position is read while the stream is still open. Closing writes out the remaining
    // buffered data, so a full disk may show up only in the result of Close.
    const long size = std::ftell(out.get());
    if (!out.Close() || size <= 0) {
        PERROR(ERresource, "Output file write error --- out of disk space?");
        return 0;
    }
    return size;
}

extern const ImgWriter jpegWriter = {"jpg", JWdescribe, JWwrite};
