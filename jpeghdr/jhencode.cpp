// JPEG-HDR encoding: the compressor record, the log-encoded ratio image with its range and
// optional precorrection, the APP11 "HDR_RI" segments that carry it, and the desaturated
// foreground written as YCbCr.
#include "jhprivate.h"
#include "prandom.h"

#include "pimage.h"
#include "prowpool.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- pixel sources

namespace {

inline const uint8_t* pixelAt(const JHCompress* jc, int x, int y) {
    return static_cast<const uint8_t*>(jc->hdrBase) + (ptrdiff_t)y * jc->hdrRowStride +
           (ptrdiff_t)x * jc->hdrPixelStride;
}

void floatPixel(float rgb[3], const JHCompress* jc, int x, int y) {
    std::memcpy(rgb, pixelAt(jc, x, y), 3 * sizeof(float));
}

// Doubles beyond the float range become the largest float (a plain cast would be undefined).
float toFloat(double v) {
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return (float)v;
}

void doublePixel(float rgb[3], const JHCompress* jc, int x, int y) {
    double d[3];
    std::memcpy(d, pixelAt(jc, x, y), sizeof d);
    for (int c = 0; c < 3; c++) rgb[c] = toFloat(d[c]);
}

void setSource(JHCompress* jc, const void* pixels, int width, int height, int pixelSize,
               JHGetPixel get) {
    if (!pixels || width <= 0 || height <= 0) ERREXIT(jc, JERR_EMPTY_IMAGE);
    jc->image_width = (JDIMENSION)width;
    jc->image_height = (JDIMENSION)height;
    jc->hdrBase = pixels;
    jc->hdrPixelStride = pixelSize;
    jc->hdrRowStride = width * pixelSize;
    jc->getPixel = get;
    jc->getPixelData = nullptr;
}

} // namespace

void jhFetchPixel(float rgb[3], const JHCompress* jc, int x, int y) {
    jc->getPixel(rgb, jc, x, y);
    for (int c = 0; c < 3; c++) {
        if (std::isnan(rgb[c]))
            rgb[c] = 0;
        else if (rgb[c] > FLT_MAX)
            rgb[c] = FLT_MAX;
        else if (rgb[c] < -FLT_MAX)
            rgb[c] = -FLT_MAX;
    }
}

// ---------------------------------------------------------------- foreground colors

void jhDesaturate(float c[3], float Y, float alpha, float beta) {
    const bool alphaOne = std::fabs(alpha - 1) <= 1e-4f, betaOne = std::fabs(beta - 1) <= 1e-4f;
    if ((alphaOne && betaOne) || Y <= JH_BLACK) return;
    float s;
    if (betaOne) {
        s = alpha;
    } else {
        const float m = std::min(c[0], std::min(c[1], c[2]));
        if (Y - m <= 1e-4f) return;
        s = alpha * std::pow(1 - m / Y, beta - 1);
    }
    for (int i = 0; i < 3; i++) c[i] = s * c[i] + (1 - s) * Y;
}

namespace {

inline float srgbEncode(float c) {
    if (c < -0.0031308f) return -(1.055f * std::pow(-c, 1 / 2.4f) - 0.055f);
    if (c <= 0.0031308f) return 12.92f * c;
    return 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
}

inline uint8_t toByte(float v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return (uint8_t)(256 * v);
}

} // namespace

void jhEncodeYCC(uint8_t out[3], const float c[3]) {
    const float R = srgbEncode(c[0]), G = srgbEncode(c[1]), B = srgbEncode(c[2]);
    out[0] = toByte(0.299f * R + 0.587f * G + 0.114f * B);
    out[1] = toByte(-0.16874f * R - 0.33126f * G + 0.5f * B + 0.5f);
    out[2] = toByte(0.5f * R - 0.41869f * G - 0.08131f * B + 0.5f);
}

// ---------------------------------------------------------------- the record

void jhCreateCompress(JHCompress* jc, int jpegVersion, int codecVersion, size_t jpegSize,
                      size_t codecSize) {
    if (codecVersion != JH_VERSION) ERREXIT2(jc, JERR_BAD_LIB_VERSION, JH_VERSION, codecVersion);
    if (codecSize != sizeof(JHCompress))
        ERREXIT2(jc, JERR_BAD_STRUCT_SIZE, (int)sizeof(JHCompress), (int)codecSize);
    jpeg_compress_struct* base = jc;
    std::memset(reinterpret_cast<char*>(base) + sizeof(jpeg_compress_struct), 0,
                sizeof(JHCompress) - sizeof(jpeg_compress_struct));
    jc->gamma = 2.2f;
    jc->quality = 90;
    jc->correction = 1;
    jc->alpha = 1;
    jc->beta = 1;
    jpeg_CreateCompress(jc, jpegVersion, jpegSize);
}

void jhSetFloatRGB(JHCompress* jc, const float* rgb, int width, int height) {
    setSource(jc, rgb, width, height, 3 * sizeof(float), floatPixel);
}

void jhSetDoubleRGB(JHCompress* jc, const double* rgb, int width, int height) {
    setSource(jc, rgb, width, height, 3 * sizeof(double), doublePixel);
}

void jhDestroyCompress(JHCompress* jc) {
    std::free(jc->histo);
    std::free(jc->tmoBuf);
    std::free(jc->ratioCodes);
    std::free(jc->ratioSmall);
    std::free(jc->rowBuf);
    if (jc->ratioTmp) std::fclose(jc->ratioTmp);
    jc->histo = nullptr;
    jc->tmoBuf = jc->ratioCodes = jc->ratioSmall = jc->rowBuf = nullptr;
    jc->ratioTmp = nullptr;
    jc->histoLen = 0;
    jc->histoTotal = 0;
    jc->hdrBase = nullptr;
    jc->hdrPixelStride = jc->hdrRowStride = 0;
    jc->getPixel = nullptr;
    jc->getPixelData = nullptr;
    jpeg_destroy_compress(jc);
    jpeg_compress_struct* base = jc;
    std::memset(base, 0, sizeof(jpeg_compress_struct));
}

// ---------------------------------------------------------------- compression

namespace {

constexpr size_t SEGMENT_PAYLOAD = 65280; // largest APP11 payload we write
constexpr char SEGMENT_TAG[] = "HDR_RI "; // 7 bytes, with the space

// Linear display luminance of every tmoBuf code.
struct CodeLuminance {
    double G[256];
    explicit CodeLuminance(double gamma) {
        for (int i = 0; i < 256; i++) G[i] = std::pow((i + 0.5) / 256, gamma);
    }
};

// Compress the ratio codes (w x h) into fp as a grayscale JPEG at quality q. An error of this
// compressor is raised again on jc once its own object is gone.
void compressRatio(JHCompress* jc, const uint8_t* codes, int w, int h, int q, FILE* fp) {
    jpeg_compress_struct rc;
    JHErrorJump jump;
    jump.warning = 0;
    std::memset(&rc, 0, sizeof rc);
    rc.err = jc->err;
    rc.client_data = &jump;
    if (setjmp(jump.env)) {
        jpeg_destroy_compress(&rc);
        (*jc->err->error_exit)(reinterpret_cast<j_common_ptr>(jc));
    }
    jpeg_create_compress(&rc);
    jpeg_stdio_dest(&rc, fp);
    rc.image_width = (JDIMENSION)w;
    rc.image_height = (JDIMENSION)h;
    rc.input_components = 1;
    rc.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&rc);
    jpeg_set_quality(&rc, q, TRUE);
    jpeg_start_compress(&rc, TRUE);
    for (int y = 0; y < h; y++) {
        JSAMPROW row = const_cast<JSAMPROW>(codes + (size_t)y * w);
        jpeg_write_scanlines(&rc, &row, 1);
    }
    jpeg_finish_compress(&rc);
    jpeg_destroy_compress(&rc);
}

// Range of HDR luminance that sets the ratio range: from 1/5000 of the samples at the bottom to
// 1/5000 at the top of the histogram (bin edges, so that those bins count in full).
void luminanceRange(const JHCompress* jc, double* Lmin, double* Lmax) {
    const int n = jc->histoLen;
    const double lo = jc->histoLogMin, step = ((double)jc->histoLogMax - lo) / n;
    *Lmin = std::exp(lo);
    *Lmax = std::exp((double)jc->histoLogMax);
    if (!jc->histo || n <= 0 || jc->histoTotal == 0) return;
    const int64_t start = std::max<int64_t>(1, jc->histoTotal / 5000);
    int64_t cnt = start;
    for (int i = 0; i < n; i++)
        if ((cnt -= jc->histo[i]) <= 0) {
            *Lmin = std::exp(lo + i * step);
            break;
        }
    cnt = start;
    for (int i = n - 1; i >= 0; i--)
        if ((cnt -= jc->histo[i]) <= 0) {
            *Lmax = std::exp(lo + (i + 1) * step);
            break;
        }
}

// Rows per piece of the row loops: about 64K pixels. The rows of those loops are independent (the
// random dither stays on the calling thread), so the split changes no result.
int64_t rowGrain(int width) {
    return std::max<int64_t>(1, 65536 / std::max(1, width));
}

// Rows per batch where a serial step follows the rows computed over the pool.
int batchRows(int width) {
    return (int)std::max<int64_t>(1, (1 << 20) / std::max(1, width));
}

void* allocOrFail(JHCompress* jc, int64_t bytes, int caseNo) {
    void* p = bytes > 0 ? std::malloc((size_t)bytes) : nullptr;
    if (!p) ERREXIT1(jc, JERR_OUT_OF_MEMORY, caseNo);
    return p;
}

} // namespace

void jhCompress(JHCompress* jc) {
    if (!jc->getPixel || !jc->hdrBase) ERREXIT(jc, JERR_EMPTY_IMAGE);
    const int W = (int)jc->image_width, H = (int)jc->image_height;
    const int64_t npix = PcheckedSize(H, W, 1);
    if (W <= 0 || H <= 0 || npix <= 0) ERREXIT(jc, JERR_EMPTY_IMAGE);

    // 1. The foreground needs some light.
    std::atomic<bool> lit{false};
    if (jc->tmoBuf)
        PparallelFor(npix, 1 << 16, [&](int64_t b, int64_t e) {
            bool any = false;
            for (int64_t i = b; i < e; i++) {
                if (jc->tmoBuf[i] < 20)
                    jc->tmoBuf[i] = 20;
                else if (jc->tmoBuf[i] > 20)
                    any = true;
            }
            if (any) lit = true;
        });
    if (!lit) ERREXIT(jc, JERR_CONVERSION_NOTIMPL);

    // 2. Ratio range and codes.
    if (!jc->histo) jhBuildHistogram(jc, 1e-10, 1e10, 2048);
    const CodeLuminance lum(jc->gamma);
    double Lmin, Lmax;
    luminanceRange(jc, &Lmin, &Lmax);
    // The extremes of pieces of rows, then of the pieces: min and max are the same in any order.
    // (Nothing here owns memory: a libjpeg error jumps over this frame.)
    const int64_t grain = rowGrain(W);
    // Pieces of the batched loops: an eighth of that (one row of a picture 8192 wide), so that a
    // batch keeps every thread busy.
    const int64_t batchGrain = std::max<int64_t>(1, grain / 8);
    std::atomic<double> rminAll{1}, rmaxAll{1};
    PparallelFor(H, grain, [&](int64_t yb, int64_t ye) {
        double rmin = 1, rmax = 1;
        for (int y = (int)yb; y < (int)ye; y++)
            for (int x = 0; x < W; x++) {
                float c[3];
                jhFetchPixel(c, jc, x, y);
                const double Y = jhLuminance(c);
                if (!(Y >= Lmin && Y <= Lmax)) continue;
                const double r = Y / lum.G[jc->tmoBuf[(size_t)y * W + x]];
                rmin = std::min(rmin, r);
                rmax = std::max(rmax, r);
            }
        for (double v = rminAll.load(); rmin < v && !rminAll.compare_exchange_weak(v, rmin);) {
        }
        for (double v = rmaxAll.load(); rmax > v && !rmaxAll.compare_exchange_weak(v, rmax);) {
        }
    });
    const double rmin = rminAll, rmax = rmaxAll;
    double ln0 = std::log(rmin), ln1 = std::log(rmax);
    if (ln1 - ln0 < 2.5) {
        const double half = (2.5 - (ln1 - ln0)) / 2;
        ln0 -= half;
        ln1 += half;
    }
    if (ln1 - ln0 > 16) ln0 = ln1 - 16;
    const double s = 256 / (ln1 - ln0);

    jc->ratioCodes = static_cast<uint8_t*>(allocOrFail(jc, npix, 202));
    {
        // Batches of rows: the log ratios over the pool, then the codes in pixel order on this
        // thread, which draws the dither. NaN marks a black pixel, whose codes are set already.
        const int batch = std::min(H, batchRows(W));
        // Held in the record's row buffer, which jhDestroyCompress frees after a jump too.
        jc->rowBuf =
            static_cast<uint8_t*>(allocOrFail(jc, PcheckedSize(batch, W, sizeof(double)), 202));
        double* const vb = reinterpret_cast<double*>(jc->rowBuf);
        Psrand(JH_SEED);
        for (int y0 = 0; y0 < H; y0 += batch) {
            const int rows = std::min(batch, H - y0);
            PparallelFor(rows, batchGrain, [&](int64_t b, int64_t e) {
                for (int r = (int)b; r < (int)e; r++)
                    for (int x = 0; x < W; x++) {
                        const size_t i = (size_t)(y0 + r) * W + x;
                        float c[3];
                        jhFetchPixel(c, jc, x, y0 + r);
                        const double Y = jhLuminance(c);
                        double& v = vb[(size_t)r * W + x];
                        if (Y <= JH_BLACK) {
                            jc->ratioCodes[i] = 0;
                            jc->tmoBuf[i] = 0;
                            v = NAN;
                            continue;
                        }
                        v = (std::log(Y / lum.G[jc->tmoBuf[i]]) - ln0) * s;
                    }
            });
            const size_t n = (size_t)rows * W;
            uint8_t* codes = jc->ratioCodes + (size_t)y0 * W;
            for (size_t k = 0; k < n; k++) {
                const double v = vb[k];
                if (std::isnan(v)) continue;
                codes[k] = v < 0.5 ? 0 : v >= 255.5 ? 255 : (uint8_t)(v + 0.5 - jhRandomFraction());
            }
        }
        std::free(jc->rowBuf);
        jc->rowBuf = nullptr;
    }

    // 3.-4. Sampling of the ratio image, and precorrection of the foreground.
    if (jc->quality >= 95) jc->correction = 0;
    const uint8_t* ratio = jc->ratioCodes;
    int rw = W, rh = H;
    if (jc->correction != 0) {
        double f = (jc->quality - 25) / 70.0 * std::pow(262144.0 / (double)npix, 0.25);
        f = std::clamp(f, 0.25, 0.8);
        rw = std::max(1, (int)(W * f + 0.5));
        rh = std::max(1, (int)(H * f + 0.5));
        jc->ratioSmall = static_cast<uint8_t*>(allocOrFail(jc, (int64_t)rw * rh, 203));
        if (!jhResize8(jc->ratioSmall, rw, rh, jc->ratioCodes, W, H, true))
            ERREXIT1(jc, JERR_OUT_OF_MEMORY, 203);
        ratio = jc->ratioSmall;
        if (jc->correction == 1) {
            // The codes as the decoder will see them: the foreground is made to match them.
            if (!jhResize8(jc->ratioCodes, W, H, jc->ratioSmall, rw, rh, true))
                ERREXIT1(jc, JERR_OUT_OF_MEMORY, 203);
            const double invGamma = 1.0 / jc->gamma;
            PparallelFor(H, grain, [&](int64_t yb, int64_t ye) {
                for (int y = (int)yb; y < (int)ye; y++)
                    for (int x = 0; x < W; x++) {
                        const size_t i = (size_t)y * W + x;
                        if (jc->tmoBuf[i] == 0) continue;
                        float c[3];
                        jhFetchPixel(c, jc, x, y);
                        const double Y = jhLuminance(c);
                        const double ratioOf = std::exp((jc->ratioCodes[i] + 0.5) / s + ln0);
                        const int t = jhCode(std::pow(Y / ratioOf, invGamma));
                        jc->tmoBuf[i] = (uint8_t)std::clamp(t, 20, 255);
                    }
            });
        }
    }

    // 5.-6. The ratio image as a grayscale JPEG in a temporary file.
    const unsigned q = (unsigned)std::max<int>(jc->quality, 0);
    unsigned qr = (3 * q + q * (unsigned)W / (unsigned)rw + q * (unsigned)(int)(ln1 - ln0 + 0.5) / 5u) / 5u;
    qr = std::min(qr, 100u);
    jc->ratioTmp = std::tmpfile();
    if (!jc->ratioTmp) ERREXIT(jc, JERR_FILE_WRITE);
    compressRatio(jc, ratio, rw, rh, (int)qr, jc->ratioTmp);
    if (std::fseek(jc->ratioTmp, 0, SEEK_END) != 0) ERREXIT(jc, JERR_FILE_READ);
    long remaining = std::ftell(jc->ratioTmp);
    if (remaining <= 0 || std::fseek(jc->ratioTmp, 0, SEEK_SET) != 0) ERREXIT(jc, JERR_FILE_READ);

    // 7. Foreground set-up; a density the writer chose survives the defaults.
    const UINT8 unit = jc->density_unit;
    const UINT16 xd = jc->X_density, yd = jc->Y_density;
    jc->input_components = 3;
    jc->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(jc);
    if (unit != 0) {
        jc->density_unit = unit;
        jc->X_density = xd;
        jc->Y_density = yd;
    }
    jpeg_set_quality(jc, jc->quality, TRUE);
    jpeg_start_compress(jc, TRUE);

    // 8. The ratio stream in APP11 segments.
    JOCTET* seg = static_cast<JOCTET*>((*jc->mem->alloc_large)(
        reinterpret_cast<j_common_ptr>(jc), JPOOL_IMAGE, SEGMENT_PAYLOAD));
    for (int k = 1; remaining > 0; k++) {
        char text[512];
        if (k == 1)
            std::snprintf(text, sizeof text,
                          "ver=%d\n ln0=%f, ln1=%f, s2n=%e alp=%f bet=%f cor=%d\n~", JH_VERSION,
                          ln0, ln1, (double)jc->sampleToNits, (double)jc->alpha,
                          (double)jc->beta, jc->correction);
        else
            std::snprintf(text, sizeof text, "ext=%d\n~", k - 1);
        const size_t n = std::strlen(text);
        std::memcpy(seg, SEGMENT_TAG, 7);
        std::memcpy(seg + 7, text, n);
        seg[7 + n] = 0;
        const size_t room = SEGMENT_PAYLOAD - 8 - n;
        const size_t chunk = std::min<size_t>(room, (size_t)remaining);
        if (std::fread(seg + 8 + n, 1, chunk, jc->ratioTmp) != chunk) ERREXIT(jc, JERR_FILE_READ);
        jpeg_write_marker(jc, JPEG_APP0 + 11, seg, (unsigned)(8 + n + chunk));
        remaining -= (long)chunk;
    }
    std::fclose(jc->ratioTmp);
    jc->ratioTmp = nullptr;

    // 9. Foreground rows: batches encoded over the pool, then compressed in order here.
    const int batch = std::min(H, batchRows(W));
    jc->rowBuf = static_cast<uint8_t*>(allocOrFail(jc, PcheckedSize(batch, W, 3), 204));
    const size_t rowBytes = (size_t)W * 3;
    for (int y0 = 0; y0 < H; y0 += batch) {
        const int rows = std::min(batch, H - y0);
        PparallelFor(rows, batchGrain, [&](int64_t b, int64_t e) {
            for (int r = (int)b; r < (int)e; r++) {
                const int y = y0 + r;
                uint8_t* out = jc->rowBuf + (size_t)r * rowBytes;
                for (int x = 0; x < W; x++, out += 3) {
                    const uint8_t code = jc->tmoBuf[(size_t)y * W + x];
                    if (code == 0) {
                        out[0] = 0;
                        out[1] = out[2] = 128;
                        continue;
                    }
                    float c[3];
                    jhFetchPixel(c, jc, x, y);
                    const float Y = jhLuminance(c);
                    const float f = (float)(lum.G[code] / Y);
                    for (float& v : c)
                        v *= f;
                    jhDesaturate(c, jhLuminance(c), jc->alpha, jc->beta);
                    jhEncodeYCC(out, c);
                }
            }
        });
        for (int r = 0; r < rows; r++) {
            JSAMPROW row = jc->rowBuf + (size_t)r * rowBytes;
            jpeg_write_scanlines(jc, &row, 1);
        }
    }
    jpeg_finish_compress(jc);
}

// ---------------------------------------------------------------- one-call writer

namespace {

bool writeFileJumped(FILE* fp, const float* rgb, int width, int height, int quality,
                     int correction, float alpha, float beta, float sampleToNits) {
    JHCompress jc;
    jpeg_error_mgr jerr;
    JHErrorJump jump;
    std::memset(&jc, 0, sizeof jc);
    jump.warning = 0;
    jc.err = jhStdError(&jerr);
    jc.client_data = &jump;
    if (setjmp(jump.env)) {
        jhDestroyCompress(&jc);
        return false;
    }
    jhCreateCompressStd(&jc);
    jpeg_stdio_dest(&jc, fp);
    jhSetFloatRGB(&jc, rgb, width, height);
    jc.quality = (int16_t)quality;
    jc.correction = correction;
    jc.alpha = alpha;
    jc.beta = beta;
    jc.sampleToNits = sampleToNits;
    jhGlobalTmo(&jc);
    jhCompress(&jc);
    jhDestroyCompress(&jc);
    return true;
}

} // namespace

long jhWriteFile(const char* path, const float* rgb, int width, int height, int quality,
                 int correction, float alpha, float beta, float sampleToNits) {
    FILE* fp = path ? std::fopen(path, "wb") : stdout;
    if (!fp) return 0;
    const bool ok =
        writeFileJumped(fp, rgb, width, height, quality, correction, alpha, beta, sampleToNits);
    std::fflush(fp);
    const long size = ok && !std::ferror(fp) ? std::ftell(fp) : 0;
    if (path && std::fclose(fp) != 0) return 0;
    return size;
}
