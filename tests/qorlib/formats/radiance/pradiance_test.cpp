// The Radiance reader and writer, and the header lines of the metadata record.
#include "color.h"
#include "header.h"
#include "pradiance.h"
#include "pradinfo.h"
#include "qorimage.h"
#include "resolu.h"
#include "spec_rgb.h"
#include "test_tools.h"
#include "tonemap.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- helpers

class RadianceTest : public ::testing::Test {
  protected:
    // dir is initialised from tmp, and members are initialised in the order of their declaration,
    // so tmp must stay above dir.
    TempDir tmp{"lumatic-radiance"};
    const fs::path dir = tmp.path();
    // The error reports outlive a test: several tests read PlastReport, and one of them requires
    // that ERresource holds no message. The reset on both sides keeps the reports of one test out
    // of the next.
    void SetUp() override { PresetErrorState(); }
    void TearDown() override { PresetErrorState(); }
    std::string path(const char* name) const { return tmp.at(name); }
};

// Binary mode and an explicit length let zero bytes in pixel data through. The stream is a
// temporary, so it is flushed and closed at the end of the statement and the file is complete when
// the function returns.
void writeBytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), (std::streamsize)data.size());
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Closes a reader.
struct ReaderPtr {
    // Owned here, and public because the reader's functions take the raw pointer.
    ImgReader* r;
    // The struct must not be copied, because both copies would close the same reader. openRad
    // returns a temporary, which C++17 builds directly in the caller's variable, so the destructor
    // runs once.
    explicit ReaderPtr(ImgReader* p) : r(p) {}
    ~ReaderPtr() {
        // IRopen gives null for a missing file, so there may be nothing to close. A reader that
        // failed on its header is not null and is closed here like a good one.
        if (r) r->kind->IRclose(r);
    }
    ImgReader* operator->() const { return r; }
    // True means only that a reader exists. A picture with a bad header also gives a reader, with
    // the reason in errCode, so tests that need a usable picture check both.
    explicit operator bool() const { return r != nullptr; }
};

// Goes straight to the reader's own open function, past the registry, so that errCode and errMsg
// can be seen as the reader set them.
ReaderPtr openRad(const std::string& path) {
    return ReaderPtr(radianceKind.IRopen(path.c_str()));
}

// Test pictures: RGBE bytes of pixel (x, y), distinct for every position and frame. No pixel
// looks like a repeat record (first mantissa above 2).
RgbePixel testPixel(int x, int y, int frame = 0) {
    // The ranges are red 3..252, green 128..247, blue 0..255 and exponent 120..136. For x = 1, y =
    // 2, frame 0 this gives 3 + 13 = 16, 128 + 27 = 155, 2 and 120 + 5 = 125. Green is at least
    // 128, so the largest mantissa is always in the upper half, as an encoder would leave it.
    return RgbePixel{(uint8_t)(3 + (x * 7 + y * 3 + frame * 11) % 250),
                     (uint8_t)(128 + (x * 5 + y * 11) % 120), (uint8_t)((x * y + frame) % 256),
                     (uint8_t)(120 + (x + 2 * y + frame) % 17)};
}

// The value of an RGBE pixel: (m + 0.5) * 2^(E - 136), 0 for E = 0.
void expectedRGB(RgbePixel p, float out[3]) {
    // Mantissa 128 with exponent 129 gives 128.5 / 128 = 1.00390625. A mantissa plus one half
    // needs at most 9 significant bits, so the conversion to float is exact and tests may compare
    // with the reader's floats for equality.
    const uint8_t m[3] = {p.r, p.g, p.b};
    for (int c = 0; c < 3; c++)
        out[c] = p.e ? (float)std::ldexp(m[c] + 0.5, p.e - 136) : 0.f;
}

// Where pixel p of scanline s lies in the picture (x = 0 left, y = 0 top).
void pictureXY(int orient, int W, int H, int s, int p, int* x, int* y) {
    // With ORI_YMAJ the scanlines are rows and s moves along y; without it they are columns and s
    // moves along x. Y decreasing means from the top down, since Radiance counts y upwards while y
    // here counts from the top. Example: H = 4 with ORI_YMAJ alone puts scanline 0 at y = 3, the
    // bottom row. Orientation 0 gives columns from the left, running from the bottom up.
    if (orient & ORI_YMAJ) {
        *y = (orient & ORI_YDEC) ? s : H - 1 - s;
        *x = (orient & ORI_XDEC) ? W - 1 - p : p;
    } else {
        *x = (orient & ORI_XDEC) ? W - 1 - s : s;
        *y = (orient & ORI_YDEC) ? p : H - 1 - p;
    }
}

using PixelFn = std::function<RgbePixel(int x, int y)>;

// One frame: header lines, resolution string and scanlines of a W x H picture stored in
// orientation orient.
std::string framePicture(int W, int H, int orient, const std::string& header, const PixelFn& f) {
    // The frame is built in an unnamed temporary file because the toolkit functions write to a
    // FILE. The result is a string, so callers can join frames, cut them short or append garbage
    // before storing them.
    FILE* fp = std::tmpfile();
    std::fputs(header.c_str(), fp);
    // The blank line ends the header. The lines in header must therefore bring their own newlines
    // and must not contain an empty line.
    std::fputc('\n', fp);
    // Scanlines that are columns are H pixels long and there are W of them, so the two sizes
    // change places.
    const int len = (orient & ORI_YMAJ) ? W : H, count = (orient & ORI_YMAJ) ? H : W;
    radWriteResolution(fp, orient, len, count);
    std::vector<RgbePixel> scan(len);
    for (int s = 0; s < count; s++) {
        for (int p = 0; p < len; p++) {
            int x, y;
            pictureXY(orient, W, H, s, p, &x, &y);
            scan[p] = f(x, y);
        }
        radWriteScan(fp, scan.data(), len);
    }
    std::fflush(fp);
    // The position after the last write is the size of the frame; it has to be taken before the
    // rewind.
    std::string out((size_t)std::ftell(fp), '\0');
    std::rewind(fp);
    // A short read returns an empty string rather than a half-filled one, so the test that uses it
    // fails at opening the picture and not on odd pixel values.
    if (!out.empty() && std::fread(&out[0], 1, out.size(), fp) != out.size()) out.clear();
    std::fclose(fp);
    return out;
}

// Names the format but holds no EXPOSURE= or PRIMARIES= line, so pictures made with it have the
// reader's default values. The closing blank line is left to framePicture, which lets a test
// append further lines.
const std::string stdHeader = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n";

// Read a rectangle at a step into a buffer of our own; false when the read fails.
struct Read {
    // Size in pixels delivered, which is after rounding and dividing by the step.
    int w = 0, h = 0;
    // Three floats for a pixel, rows from the top without padding.
    std::vector<float> px;
    // What IRreadRec returned, IREnone on success; -1 stands here only until the call is made.
    int code = -1;
};

// Round a rectangle to a step as readers do.
ImgRect aligned(ImgRect r, int t) {
    // Uses the library's own rounding, so the sizes and positions that tests expect follow the
    // same rule as the reader. Only rect and subsample are filled in, the rest stays zero.
    ImgReadBuf rb{};
    rb.rect = r;
    rb.subsample = t;
    PalignReadRect(&rb);
    return rb.rect;
}

// Asks for the reader's own encoding, which it can put straight into the caller's buffer. The size
// must be worked out from the rounded rectangle first, since that is what the reader fills.
Read readFloats(ImgReader* r, ImgRect rect, int step) {
    Read out;
    const ImgRect a = aligned(rect, step);
    out.w = a.xright / step - a.xleft / step;
    out.h = a.ybottom / step - a.ytop / step;
    const size_t n = 3u * out.w * out.h;
    // Picture values are never negative, so -7 cannot come from a decoded pixel. Any change in the
    // last 8 floats means that the reader wrote beyond the rows it was asked for.
    out.px.assign(n + 8, -7.f); // a guard behind the rows
    ImgReadBuf rb{};
    rb.cs = r->cs;
    // The rectangle goes in as the test gave it, not rounded, so that the reader's own rounding is
    // tested too.
    rb.rect = rect;
    rb.subsample = step;
    rb.buf = reinterpret_cast<uint8_t*>(out.px.data());
    out.code = r->kind->IRreadRec(r, &rb);
    // A reader that does not use the buffer it was given puts another pointer here. An unchanged
    // pointer shows that the floats in px are the ones just read.
    EXPECT_EQ(rb.buf, reinterpret_cast<uint8_t*>(out.px.data()));
    for (size_t i = n; i < n + 8; i++)
        EXPECT_EQ(out.px[i], -7.f) << "wrote past the buffer";
    // Drops the guard, so that px can be compared as a whole with pictureFloats.
    out.px.resize(n);
    return out;
}

// The whole picture as floats, row by row from the top.
std::vector<float> pictureFloats(int W, int H, const PixelFn& f) {
    // The reference for reads in any orientation: it is built from picture positions alone, with
    // the first float of pixel (x, y) at 3 * (y * W + x).
    std::vector<float> v(3u * W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            expectedRGB(f(x, y), &v[3u * (y * W + x)]);
    return v;
}

// A null or full device of the test's own (made with mknod as root), so that a writer which
// wrongly replaced devices with files would replace only that one; other users get the system's
// device, which they may not replace. Empty when neither can be had.
std::string ownDevice(const std::string& dir, const char* name) {
    // Other users cannot replace files in /dev, so the system's device serves them. Root could,
    // and gets a device node in the test's directory instead.
    if (geteuid() != 0) return std::string("/dev/") + name;
    const std::string p = dir + "/" + name + "-device";
    // On Linux the memory devices have major number 1; minor 7 is the full device and minor 3 the
    // null device.
    const unsigned minor = std::string(name) == "full" ? 7 : 3;
    // Making a node can be refused even to root, for instance in a container. The empty name tells
    // the caller to leave that part of the test out.
    if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return "";
    return p;
}

// The result points into px and at cs, so both must live until the write is over, and px must not
// be resized in between. Tests turn on metadata by setting a flag and its field in wb.info.
ImgWriteBuf writeBuf(const std::vector<float>& px, int W, int H, const ImgColorSpace* cs) {
    ImgWriteBuf wb{};
    wb.xres = W;
    wb.yres = H;
    // Three floats of 4 bytes for a pixel, without padding between rows.
    wb.rowsize = W * 12;
    wb.pixAspect = 1.f;
    wb.csp = cs;
    wb.info = defImgInfo;
    wb.img = reinterpret_cast<const uint8_t*>(px.data());
    // A name that differs from the path written to, which lets a test tell that a warning uses
    // outName.
    wb.outName = "out.hdr";
    return wb;
}

// Header text, resolution line and RGBE pixels of a picture file, decoded with the toolkit.
struct Decoded {
    // Lines as they stand in the file, with their line ends and including the first one, without
    // the blank line that closes the header.
    std::vector<std::string> header;
    // With its newline. Stays empty when the header or the resolution cannot be read.
    std::string resolution;
    PicResolution res{};
    std::vector<RgbePixel> px; // in file order
};

// Callback for radReadHeader; user is the Decoded that the caller passed along. Returning 0 lets
// the reading go on to the next header line.
int keepLine(const char* line, void* user) {
    static_cast<Decoded*>(user)->header.push_back(line);
    return 0;
}

// Does not use the reader under test, so writer tests do not depend on it. Nothing is reported on
// failure: the caller gets what was decoded until then and sees the failure as an empty px or
// resolution.
Decoded decodeFile(const std::string& path) {
    Decoded d;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return d;
    char line[64];
    // The order matters: radReadHeader stops behind the blank line, which leaves the resolution
    // string as the next line, and the scanlines follow directly after that.
    if (radReadHeader(fp, keepLine, &d) >= 0 && std::fgets(line, sizeof line, fp) &&
        radParseResolution(line, &d.res)) {
        d.resolution = line;
        const int len = radScanLen(d.res), count = radScanCount(d.res);
        d.px.resize((size_t)len * count);
        for (int s = 0; s < count; s++)
            if (radReadScan(fp, &d.px[(size_t)s * len], len) < 0) {
                // One bad scanline empties the whole picture, so that the size checks in the tests
                // catch it and no half-decoded pixels are compared.
                d.px.clear();
                break;
            }
    }
    std::fclose(fp);
    return d;
}

// A vector can be compared with == and is printed by the test framework when a comparison fails,
// which saves writing both for RgbePixel.
Bytes bytesOf(const RgbePixel& p) {
    return {p.r, p.g, p.b, p.e};
}

// ---------------------------------------------------------------- header lines and ImgInfo

TEST(RadInfo, StoresHeaderLines) {
    // The first five lines describe how the picture is coded or scaled. Each gives 0 and leaves no
    // flag, which means that it is not kept as metadata.
    ImgInfo info = defImgInfo;
    EXPECT_EQ(radInfoLine("#?RADIANCE\n", &info), 0);
    EXPECT_EQ(radInfoLine("FORMAT=32-bit_rle_rgbe\n", &info), 0);
    EXPECT_EQ(radInfoLine("EXPOSURE=2\n", &info), 0);
    EXPECT_EQ(radInfoLine("PIXASPECT=1.5\n", &info), 0);
    EXPECT_EQ(radInfoLine("PRIMARIES= 1 2 3 4 5 6 7 8\n", &info), 0);
    EXPECT_EQ(info.flags, 0u);

    // The first word becomes the model and the second the version; the rest of the line is
    // dropped, and the maker is filled in with a fixed name.
    EXPECT_EQ(radInfoLine("SOFTWARE= RADIANCE 5.2 extra\n", &info), 1);
    EXPECT_EQ(info.source, 5);
    EXPECT_STREQ(info.model, "RADIANCE");
    EXPECT_STREQ(info.version, "5.2");
    EXPECT_STREQ(info.make, radMakerName);

    // One line fills two fields: the text of the view and the horizontal angle taken from its -vh
    // option.
    EXPECT_EQ(radInfoLine("VIEW= -vtv -vh 60 -vv 40\n", &info), 1);
    EXPECT_STREQ(info.view, "-vtv -vh 60 -vv 40");
    EXPECT_TRUE(info.flags & IIFhvangle);
    EXPECT_FLOAT_EQ(info.hvangle, 60);

    // Short date fields stop at the end of the line.
    EXPECT_EQ(radInfoLine("CAPDATE= 2024:1:2 3:4:5\n", &info), 1);
    EXPECT_STREQ(info.capdate, "2024:1:2 3:4:5");
    // This line has no blank after the equals sign, has words after the date and ends in CR LF;
    // only the date itself may be stored.
    EXPECT_EQ(radInfoLine("GMT=2024:01:02 03:04:05 extra\r\n", &info), 1);
    EXPECT_STREQ(info.gmtdate, "2024:01:02 03:04:05");
    EXPECT_EQ(radInfoLine("LATLONG= 37.5 -122.25\n", &info), 1);
    EXPECT_FLOAT_EQ(info.latitude, 37.5f);
    EXPECT_FLOAT_EQ(info.longitude, -122.25f);
    EXPECT_EQ(radInfoLine("OWNER= Jane Doe\n", &info), 1);
    EXPECT_STREQ(info.owner, "Jane Doe");

    // A date that does not scan is an ordinary assignment; so is FRAME=.
    EXPECT_EQ(radInfoLine("CAPDATE=yesterday\n", &info), 1);
    EXPECT_EQ(radInfoLine("FRAME=3\n", &info), 1);
    EXPECT_EQ(radInfoLine("JHtmo = multiscale\n", &info), 1);
    EXPECT_STREQ(info.params, "CAPDATE=yesterday\nFRAME=3\nJHtmo = multiscale\n");
    // Text that is no assignment goes to the comments, and so does a name without a value on the
    // next line, since nothing could be stored for it as a parameter.
    EXPECT_EQ(radInfoLine("just some words\n", &info), 1);
    EXPECT_EQ(radInfoLine("NOVALUE=\n", &info), 1);
    EXPECT_STREQ(info.comments, "just some words\nNOVALUE=\n");
    // The comparison is for equality, so it also shows that no flag is set for a field that was
    // not given.
    const uint32_t all = IIFsource | IIFview | IIFhvangle | IIFcapdate | IIFgmtdate | IIFlatlong |
                         IIFowner | IIFparams | IIFcomments;
    EXPECT_EQ(info.flags, all);
}

TEST(RadInfo, ViewAngles) {
    struct Case {
        const char* line;
        // Whether IIFhvangle is expected. In a parallel view (-vtl) the -vh option is a length and
        // not an angle, so the flag is set with angle 0. The hemispherical view (-vth) sets no
        // flag, and neither does a view without -vh. Without any -vt option the view counts as
        // perspective, so 30 is taken.
        bool hasAngle;
        float angle;
    } cases[] = {{"VIEW= -vtv -vh 60 -vv 40\n", true, 60},
                 {"VIEW= -vtl -vh 10\n", true, 0},
                 {"VIEW= -vth -vh 180\n", false, 0},
                 {"VIEW= -vh 30\n", true, 30},
                 {"VIEW= -vp 0 0 0\n", false, 0}};
    for (const Case& c : cases) {
        ImgInfo info = defImgInfo;
        EXPECT_EQ(radInfoLine(c.line, &info), 1) << c.line;
        EXPECT_EQ((info.flags & IIFhvangle) != 0, c.hasAngle) << c.line;
        // Without the flag the field has no meaning, so its value is not looked at.
        if (c.hasAngle) {
            EXPECT_FLOAT_EQ(info.hvangle, c.angle) << c.line;
        }
    }
}

// A line goes into a text field whole or not at all. The return value differs: an assignment that
// no longer fits still gives 1, while a comment or a view that does not fit gives 0.
TEST(RadInfo, TextFieldsFillUpWithoutCutting) {
    ImgInfo info = defImgInfo;
    const std::string line = "A=" + std::string(1000, 'x') + "\n"; // 1003 characters
    EXPECT_EQ(radInfoLine(line.c_str(), &info), 1);
    EXPECT_EQ(radInfoLine(line.c_str(), &info), 1);
    EXPECT_EQ(radInfoLine(line.c_str(), &info), 1); // would reach 2048: dropped
    // Two lines of 1003 characters are stored; the third would have made 3009.
    EXPECT_EQ(std::strlen(info.params), 2006u);
    const std::string words = std::string(1500, 'w') + "\n";
    EXPECT_EQ(radInfoLine(words.c_str(), &info), 1);
    // One line is 1501 characters with its newline, so a second would need 3002 and is refused,
    // and the first stays as it was.
    EXPECT_EQ(radInfoLine(words.c_str(), &info), 0);
    EXPECT_EQ(std::strlen(info.comments), 1501u);
    // The view field is shorter than these 300 characters. Its flag must stay off, since a view
    // cut in the middle would read as a different one.
    EXPECT_EQ(radInfoLine(("VIEW= " + std::string(300, 'v') + "\n").c_str(), &info), 0);
    EXPECT_FALSE(info.flags & IIFview);
}

// A name starts with a letter and goes on with letters, digits or underscores; blanks around the
// equals sign are allowed, and the newline is optional. A value made up only of blanks and line
// ends does not count as one.
TEST(RadInfo, Assignments) {
    EXPECT_TRUE(radIsAssignment("A=1\n"));
    EXPECT_TRUE(radIsAssignment("JH_tmo2 = x"));
    EXPECT_FALSE(radIsAssignment("1A=2\n"));
    EXPECT_FALSE(radIsAssignment("A-B=2\n"));
    EXPECT_FALSE(radIsAssignment("A= \r\n"));
    EXPECT_FALSE(radIsAssignment("A 1\n"));
}

// The header that radWriteInfo writes, read back line by line.
std::vector<std::string> writtenHeader(const ImgInfo& info) {
    // Written to a file and read back with the toolkit, so a blank line inside the written text
    // would end the header early and lines would be missing from the result.
    FILE* fp = std::tmpfile();
    radWriteInfo(&info, fp);
    // radWriteInfo leaves the header open. The format line and the blank line close it, so the
    // result of this function always ends in the FORMAT= line.
    std::fputs("FORMAT=32-bit_rle_rgbe\n\n", fp);
    std::rewind(fp);
    Decoded d;
    const int r = radReadHeader(fp, keepLine, &d);
    std::fclose(fp);
    EXPECT_GE(r, 0);
    return d.header;
}

TEST(RadInfo, WritesAHeaderThatEndsOnlyAtItsEnd) {
    ImgInfo info = defImgInfo;
    ASSERT_EQ(radInfoLine("SOFTWARE= RADIANCE 5.2 extra\n", &info), 1);
    ASSERT_EQ(radInfoLine("CAPDATE= 2024:1:2 3:4:5\n", &info), 1);
    ASSERT_EQ(radInfoLine("GMT= 2024:1:2 3:4:5\n", &info), 1);
    ASSERT_EQ(radInfoLine("VIEW= -vtv -vh 60\n", &info), 1);
    ASSERT_EQ(radInfoLine("OWNER= Jane\n", &info), 1);
    ASSERT_EQ(radInfoLine("LATLONG= 37.5 -122.25\n", &info), 1);
    // Empty and CR-only comment lines would end the header: they are dropped.
    Pstrlcpy(info.comments, "first\n\nsecond\r\n\r\n\nthird", sizeof info.comments);
    info.flags |= IIFcomments;
    // Stored as an ordinary parameter line, which the writer puts after the comments.
    ASSERT_TRUE(PsetInfoParam(&info, "JCent", "2"));
    // The order is part of the check: source, comments, parameters, view, owner, dates, position.
    // The values are written anew and not copied, so "extra" is gone from the SOFTWARE= line and
    // the position has six decimals. The last comment had no newline and gets one, without which
    // the next line would have been joined to it.
    const std::vector<std::string> want = {"#?RADIANCE\n",
                                           std::string("SOFTWARE= RADIANCE 5.2 by ") +
                                               radMakerName + "\n",
                                           "first\n",
                                           "second\r\n",
                                           "third\n",
                                           "JCent=2\n",
                                           "VIEW= -vtv -vh 60\n",
                                           "OWNER= Jane\n",
                                           "CAPDATE= 2024:1:2 3:4:5\n",
                                           "GMT= 2024:1:2 3:4:5\n",
                                           "LATLONG= 37.500000 -122.250000\n",
                                           "FORMAT=32-bit_rle_rgbe\n"};
    EXPECT_EQ(writtenHeader(info), want);
}

// The VIEW= line written has the blank after the keyword, so it reads back as the view (not as a
// parameter line), with its angle.
TEST(RadInfo, TheWrittenViewReadsBackAsTheView) {
    // Only the text of the view is set and not the angle, so the angle found at the end must come
    // from reading the VIEW= line.
    ImgInfo info = defImgInfo;
    info.flags |= IIFview;
    Pstrlcpy(info.view, "-vtv -vh 60 -vv 40", sizeof info.view);
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    radWriteInfo(&info, fp);
    std::fputc('\n', fp);
    std::rewind(fp);
    ImgInfo back = defImgInfo;
    EXPECT_EQ(radReadInfo(fp, &back), 1);
    std::fclose(fp);
    // Compared for equality: a view taken for an ordinary assignment would have set IIFparams
    // instead.
    EXPECT_EQ(back.flags, IIFview | IIFhvangle);
    EXPECT_STREQ(back.view, "-vtv -vh 60 -vv 40");
    EXPECT_FLOAT_EQ(back.hvangle, 60);
    EXPECT_STREQ(back.params, "");
}

// The source number chooses the keyword and the form of the line. Scanners have two numbers but
// one form, software puts the maker last after "by", and number 3 gives no line at all.
TEST(RadInfo, SourceForms) {
    struct Case {
        int source;
        const char* line; // null: none
    } cases[] = {{0, "CAMERA= Make Model version 1.0\n"},
                 {1, "SCANNER= Make Model version 1.0\n"},
                 {2, "SCANNER= Make Model version 1.0\n"},
                 {4, "SOFTWARE= Model 1.0 by Make\n"},
                 {3, nullptr}};
    for (const Case& c : cases) {
        ImgInfo info = defImgInfo;
        info.flags = IIFsource;
        info.source = c.source;
        Pstrlcpy(info.make, "Make", sizeof info.make);
        Pstrlcpy(info.model, "Model", sizeof info.model);
        Pstrlcpy(info.version, "1.0", sizeof info.version);
        const std::vector<std::string> h = writtenHeader(info);
        if (c.line) {
            // The magic line, the source line and the FORMAT= line added by writtenHeader. Without
            // a source line two are left.
            ASSERT_EQ(h.size(), 3u) << c.source;
            EXPECT_EQ(h[1], c.line);
        } else {
            EXPECT_EQ(h.size(), 2u);
        }
    }
}

// ---------------------------------------------------------------- writer

TEST_F(RadianceTest, WritesTheMinimalHeader) {
    // The default metadata sets no flags, so only the lines that any RGB picture needs appear: the
    // magic line, the primaries and the format.
    const int W = 640, H = 480;
    std::vector<float> px(3u * W * H);
    // A ramp from 0 to 1.92 that starts again every 97 floats. A row has 1920 floats, which is no
    // multiple of 97, so neighbouring rows differ and the comparison of the pixel data further
    // down means something.
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (float)(i % 97) / 50;
    ImgWriteBuf wb = writeBuf(px, W, H, &ICSlinear709);
    const std::string a = path("a.hdr"), b = path("b.hdr");
    const long size = radianceWriter.IWwrite(a.c_str(), &wb);
    ASSERT_GT(size, 0);
    const std::string fa = readBytes(a);
    // The writer returns the size of the finished file in bytes.
    EXPECT_EQ((long)fa.size(), size);
    const std::string head = "#?RADIANCE\n"
                             "PRIMARIES= 0.6400 0.3300 0.3000 0.6000 0.1500 0.0600 0.3127 0.3290\n"
                             "FORMAT=32-bit_rle_rgbe\n\n";
    // The 14 characters are the resolution string with its newline. Comparing from the first byte
    // also shows that no other header line was written.
    EXPECT_EQ(fa.substr(0, head.size() + 14), head + "-Y 480 +X 640\n");

    // Exif orientation 6 only relabels the stored scanlines.
    wb.info.flags |= IIForientation;
    wb.info.orientation = 6;
    ASSERT_GT(radianceWriter.IWwrite(b.c_str(), &wb), 0);
    const std::string fb = readBytes(b);
    EXPECT_EQ(fb.substr(0, head.size() + 14), head + "-X 480 -Y 640\n");
    // The pixel data start behind the resolution string, which has the same length in both files.
    // Orientation 6 means that the first stored row is the right-hand column from the top down,
    // hence -X first and then -Y.
    EXPECT_EQ(fa.substr(head.size() + 14), fb.substr(head.size() + 14));
}

TEST_F(RadianceTest, WritesExposureViewAndFormatLines) {
    const int W = 640, H = 480;
    std::vector<float> px(3u * W * H, 0.25f);
    ImgWriteBuf wb = writeBuf(px, W, H, &ICSlinear709);
    wb.info.flags |= IIFstonits | IIFhvangle;
    // For RGB pictures the exposure is 179 / stonits, so half of 179 must give EXPOSURE=2.
    wb.info.stonits = 179.f / 2;
    wb.info.hvangle = 60;
    const std::string a = path("a.hdr");
    ASSERT_GT(radianceWriter.IWwrite(a.c_str(), &wb), 0);
    Decoded d = decodeFile(a);
    // vv = 2 atan(480/640 tan(30 degrees)) = 46.826449 degrees (worked out with python's math).
    const std::vector<std::string> want = {
        "#?RADIANCE\n", "EXPOSURE=2.000000e+00\n", "VIEW= -vtv -vh 60.000000 -vv 46.826449\n",
        "PRIMARIES= 0.6400 0.3300 0.3000 0.6000 0.1500 0.0600 0.3127 0.3290\n",
        "FORMAT=32-bit_rle_rgbe\n"};
    // No view text is stored here, so the writer makes a perspective view from the angle and the
    // shape of the picture.
    EXPECT_EQ(d.header, want);

    // XYZ data: no primaries, its own format, exposure 1/stonits; a stored view wins.
    wb.csp = &ICSxyz;
    // XYZ values have no factor 179, so 1 / 0.5 gives the same exposure of 2 as before.
    wb.info.stonits = 0.5f;
    // IIFhvangle is still set from the first half of the test, yet the header may hold just one
    // VIEW= line, the stored one. It comes before EXPOSURE= because it is written with the
    // metadata.
    wb.info.flags |= IIFview;
    Pstrlcpy(wb.info.view, "-vtv -vh 30", sizeof wb.info.view);
    ASSERT_GT(radianceWriter.IWwrite(a.c_str(), &wb), 0);
    d = decodeFile(a);
    const std::vector<std::string> wantXyz = {"#?RADIANCE\n", "VIEW= -vtv -vh 30\n",
                                              "EXPOSURE=2.000000e+00\n",
                                              "FORMAT=32-bit_rle_xyze\n"};
    EXPECT_EQ(d.header, wantXyz);
    EXPECT_EQ(d.px.size(), (size_t)W * H);
}

TEST_F(RadianceTest, FlatRowsClipNegativeComponents) {
    // Eight pixels is the shortest row that the Radiance format stores run-length coded, so both
    // codings can be tested with the same picture.
    const int W = 8, H = 1;
    std::vector<float> px(3u * W * H, 1.f);
    // Only the first pixel has a negative component; the other seven are 1, 1, 1 and are the same
    // in both codings.
    px[0] = -1, px[1] = 2, px[2] = 2;
    ImgWriteBuf wb = writeBuf(px, W, H, &ICSlinear709);
    const std::string a = path("a.hdr");
    ASSERT_GT(radianceWriter.IWwrite(a.c_str(), &wb), 0); // run-length: red stored as 0
    Decoded d = decodeFile(a);
    ASSERT_EQ(d.px.size(), 8u);
    // Green 2 is 128 * 2^(130 - 136), and blue is the same. The negative red becomes 0 and the
    // other two components keep their values.
    EXPECT_EQ(bytesOf(d.px[0]), (Bytes{0, 128, 128, 130}));

    // Quality 100 selects flat pixels, where the colour is moved towards grey until no component
    // is negative, which changes green and blue as well. With s = Y / (Y + 1), red becomes -s + (1
    // - s) Y = 0.
    wb.info.flags |= IIFquality;
    wb.info.quality = 100;
    ASSERT_GT(radianceWriter.IWwrite(a.c_str(), &wb), 0);
    const std::string f = readBytes(a);
    // Flat: 8 pixels of 4 bytes after the resolution string, no run-length mark.
    ASSERT_GE(f.size(), 32u);
    // The picture is one row of 32 bytes at the end of the file, so its first pixel starts 32
    // bytes before the end.
    const Bytes first(f.end() - 32, f.end() - 28);
    // Y = 1.2046825, s = Y / (Y + 1) = 0.54642; green = 2 s + (1 - s) Y = 1.6392599, encoded with
    // d = 128 (python): (0, 209, 209, 129).
    EXPECT_EQ(first, (Bytes{0, 209, 209, 129}));
    // The last pixel is 1, 1, 1: mantissa 128 with exponent 129 gives 128 / 128 = 1.
    EXPECT_EQ(Bytes(f.end() - 4, f.end()), (Bytes{128, 128, 128, 129}));
}

TEST(RadWriter, Describes) {
    ImgColorSpace gamma22 = PcopyColorSpace(ICSlinear709);
    // Still linear primaries and float data; just the gamma makes it a space the format cannot
    // hold.
    gamma22.gamma = 2.2f;
    // A null result means that the writer does not take the color space; that answer must not
    // depend on the quality, as the two gray cases show. For the spaces it takes, quality 100
    // selects flat pixels, while 90 and the unset value -1 give run-length coding.
    struct Case {
        const ImgColorSpace* cs;
        int quality;
        const char* want;
    } cases[] = {{&ICSlinear709, -1, "Radiance RLE RGBE"},
                 {&ICSlinear709, 90, "Radiance RLE RGBE"},
                 {&ICSlinear709, 100, "Radiance 32-bit RGBE"},
                 {&ICSxyz, -1, "Radiance RLE XYZE"},
                 {&ICSxyz, 100, "Radiance 32-bit XYZE"},
                 {&ICSlog709, -1, nullptr},
                 {&ICSsRGB, -1, nullptr},
                 {&ICSgrayFloat, -1, nullptr},
                 {&ICSgrayFloat, 100, nullptr},
                 {&gamma22, -1, nullptr},
                 {nullptr, -1, nullptr}};
    for (const Case& c : cases) {
        const char* got = radianceWriter.IWdescribe(c.cs, c.quality);
        if (c.want)
            EXPECT_STREQ(got, c.want);
        else
            EXPECT_EQ(got, nullptr);
    }
    EXPECT_STREQ(radianceWriter.suffix, "hdr");
}

TEST_F(RadianceTest, GammaFloatIsRefusedByTheWritingProtocol) {
    ASSERT_TRUE(PregisterWriter(&radianceWriter));
    ImgColorSpace gamma22 = PcopyColorSpace(ICSlinear709);
    gamma22.gamma = 2.2f;
    std::vector<float> px(3 * 4, 0.5f);
    // The row size is 24 bytes: 2 pixels of three 4-byte floats.
    ImgStruct im{2, 2, &gamma22, 24, nullptr, reinterpret_cast<uint8_t*>(px.data())};
    // The suffix of the file name selects the writer, so it has to be registered first. The
    // refusal must come before a file is created, which the last check of this test looks at.
    EXPECT_EQ(PwriteImage(path("g.hdr").c_str(), &im, nullptr, -1), 0);
    ASSERT_NE(PlastReport(ERparameter)->message, nullptr);
    EXPECT_STREQ(PlastReport(ERparameter)->message, "Unsupported color space for hdr output");
    EXPECT_FALSE(fs::exists(path("g.hdr")));
}

TEST(RadWriter, FullDiskFailsTheWrite) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // 8 pixels by 40 rows are at most a few KiB, so the error shows up first when the stream is
    // flushed or closed. With 2000 pixels a row the data exceed the buffer and a write in the
    // middle fails. Both must end in 0.
    for (int W : {8, 2000}) { // all in the stdio buffer until the flush; and beyond it
        // The constant fill is replaced at once by a ramp with a period of 1013 floats, so
        // neighbouring pixels differ and run-length coding cannot shrink the wide picture into the
        // buffer.
        std::vector<float> px(3u * W * 40, 0.75f);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = (float)(i % 1013) / 7;
        ImgWriteBuf wb = writeBuf(px, W, 40, &ICSlinear709);
        EXPECT_EQ(radianceWriter.IWwrite("/dev/full", &wb), 0) << W;
        wb.info.flags |= IIFquality;
        wb.info.quality = 100;
        EXPECT_EQ(radianceWriter.IWwrite("/dev/full", &wb), 0) << W;
    }
}

// A device is written as it is: /dev/null takes every byte, and the write succeeds although a
// device has no size to give back. Through the writing protocol a failed write is one line.
TEST_F(RadianceTest, DevicesAreWrittenDirectly) {
    // Used twice: through the writer directly with wb, and through the writing protocol with im,
    // where 240 is the row size of 20 pixels of 12 bytes.
    std::vector<float> px(3u * 20 * 4, 0.5f);
    ImgWriteBuf wb = writeBuf(px, 20, 4, &ICSlinear709);
    EXPECT_GT(radianceWriter.IWwrite("/dev/null", &wb), 0);
    const std::string full = ownDevice(dir.string(), "full");
    // Without a device of the right kind the first half of the test still counts, so this returns
    // instead of skipping.
    if (full.empty() || access(full.c_str(), W_OK) != 0) return;
    ASSERT_TRUE(PregisterWriter(&radianceWriter));
    // The device has no suffix by which a writer could be chosen; the link gives it a name ending
    // in .hdr.
    const std::string link = path("full.hdr");
    ASSERT_EQ(symlink(full.c_str(), link.c_str()), 0);
    ImgStruct im{20, 4, &ICSlinear709, 240, nullptr, reinterpret_cast<uint8_t*>(px.data())};
    testing::internal::CaptureStderr();
    EXPECT_EQ(PwriteImage(link.c_str(), &im, nullptr, -1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Compared as a whole, so a second message from another layer would fail the test. The source
    // line number comes from the report itself and may change freely.
    EXPECT_EQ(err, "qorimage.cpp@" + std::to_string(PlastReport(ERresource)->line) +
                       ">resource: Error writing image file '" + link +
                       "': No space left on device\n");
    // A writer that creates a new file and renames it over the target would have replaced the link
    // or the device with a plain file.
    EXPECT_EQ(fs::read_symlink(link), full);
    EXPECT_TRUE(fs::is_character_file(full));
}

TEST_F(RadianceTest, RefusesWhatItCannotWrite) {
    std::vector<float> px(3 * 4, 0.5f);
    // Each refusal has one cause: the previous fault is set right before the next one is made. In
    // order they are byte pixels, gray pixels, no width, an empty name and a directory that does
    // not exist.
    ImgWriteBuf wb = writeBuf(px, 2, 2, &ICSsRGB);
    EXPECT_EQ(radianceWriter.IWwrite(path("a.hdr").c_str(), &wb), 0);
    wb.csp = &ICSgrayFloat;
    EXPECT_EQ(radianceWriter.IWwrite(path("a.hdr").c_str(), &wb), 0);
    wb.csp = &ICSlinear709;
    wb.xres = 0;
    EXPECT_EQ(radianceWriter.IWwrite(path("a.hdr").c_str(), &wb), 0);
    wb.xres = 2;
    EXPECT_EQ(radianceWriter.IWwrite("", &wb), 0);
    EXPECT_EQ(radianceWriter.IWwrite(path("no/such/dir.hdr").c_str(), &wb), 0);
}

TEST_F(RadianceTest, OrientationOutsideOneToEightIsTakenAsOne) {
    std::vector<float> px(3 * 6, 0.5f);
    ImgWriteBuf wb = writeBuf(px, 3, 2, &ICSlinear709);
    wb.info.flags |= IIForientation;
    // The write goes through with a warning, and the warning names the picture by outName.
    for (int o : {0, 9, -3, 1000}) {
        wb.info.orientation = o;
        ASSERT_GT(radianceWriter.IWwrite(path("a.hdr").c_str(), &wb), 0);
        EXPECT_EQ(decodeFile(path("a.hdr")).resolution, "-Y 2 +X 3\n") << o;
        ASSERT_NE(PlastReport(ERwarning)->message, nullptr);
        EXPECT_NE(std::strstr(PlastReport(ERwarning)->message, "'out.hdr'"), nullptr);
    }
    // Indexed by the Exif number; entry 0 is a filler. The first pair tells how the stored rows
    // follow each other and the second how pixels run within a row. For 3, a picture turned by 180
    // degrees, the first row is the bottom one and runs from the right. From 5 on the stored rows
    // are columns of the picture, so X comes first.
    const char* labels[9] = {"",
                             "-Y 2 +X 3\n",
                             "-Y 2 -X 3\n",
                             "+Y 2 -X 3\n",
                             "+Y 2 +X 3\n",
                             "+X 2 -Y 3\n",
                             "-X 2 -Y 3\n",
                             "-X 2 +Y 3\n",
                             "+X 2 +Y 3\n"};
    // The size of the stored data stays at 2 rows of 3 pixels for all eight numbers; only axis
    // names and signs change.
    for (int o = 1; o <= 8; o++) {
        wb.info.orientation = o;
        ASSERT_GT(radianceWriter.IWwrite(path("a.hdr").c_str(), &wb), 0);
        EXPECT_EQ(decodeFile(path("a.hdr")).resolution, labels[o]) << o;
    }
}

// ---------------------------------------------------------------- reader: header and errors

TEST_F(RadianceTest, HeaderValuesOfThePicture) {
    const PixelFn f = [](int x, int y) { return testPixel(x, y); };
    struct Case {
        const char* header;
        // 179 divided by the product of all EXPOSURE= values, so 2 given twice makes 179 / 4. XYZE
        // pictures have no factor 179: exposure 2 gives 0.5. An exposure of 0 is ignored.
        double stonits;
        // The reciprocal of PIXASPECT=, so 2 becomes 0.5. The value 20 is not accepted and leaves
        // 1.
        float pixAspect;
        ImgPixelFormat format;
        // Null when the header has no FORMAT= line. The picture is read as RGBE all the same.
        const char* encoding;
    } cases[] = {
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", 179, 1, IPFrgb, "RLE RGBE"},
        {"#?RADIANCE\nEXPOSURE=0\nPIXASPECT=20\n", 179, 1, IPFrgb, nullptr},
        {"#?RADIANCE\nEXPOSURE=2\nEXPOSURE=2\nPIXASPECT=2\n", 179. / 4, 0.5f, IPFrgb, nullptr},
        {"#?RADIANCE\nFORMAT=32-bit_rle_xyze\nEXPOSURE=2\n", 0.5, 1, IPFxyz, "RLE XYZE"},
        {"FORMAT=32-bit_rle_rgbe\n", 179, 1, IPFrgb, "RLE RGBE"}, // no magic line
    };
    for (const Case& c : cases) {
        // The same file name serves all cases. The reader of the previous case was closed at the
        // end of its loop pass, before the file is written again.
        writeBytes(path("h.hdr"), framePicture(9, 4, ORI_STANDARD, c.header, f));
        ReaderPtr r = openRad(path("h.hdr"));
        ASSERT_TRUE(r) << c.header;
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        EXPECT_EQ(r->xres, 9);
        EXPECT_EQ(r->yres, 4);
        EXPECT_EQ(r->frame, 0);
        EXPECT_EQ(r->nframes, 1);
        EXPECT_EQ(r->seqKind, 0);
        EXPECT_FLOAT_EQ(r->pixAspect, c.pixAspect) << c.header;
        EXPECT_EQ(r->cs.dtype, IDTfloat);
        EXPECT_EQ(r->cs.format, c.format) << c.header;
        EXPECT_EQ(r->cs.gamma, 1.f);
        if (c.encoding)
            EXPECT_STREQ(r->encoding, c.encoding);
        else
            EXPECT_EQ(r->encoding, nullptr);
        if (c.format == IPFrgb)
            EXPECT_EQ(0, std::memcmp(r->cs.prims, stdPrimaries, sizeof r->cs.prims));
        else
            EXPECT_TRUE(PmatchColorSpace(&r->cs, &ICSxyz, PCMall));
        ImgInfo info;
        ASSERT_EQ(r->kind->IRgetInfo(r.r, &info), IREnone);
        EXPECT_TRUE(info.flags & IIFstonits);
        EXPECT_FLOAT_EQ(info.stonits, (float)c.stonits) << c.header;
        // Still readable after the metadata moved the stream.
        const Read got = readFloats(r.r, ImgRect{0, 9, 0, 4}, 1);
        EXPECT_EQ(got.code, IREnone);
        // The floats are the plain file values for every header: the exposure is handed out as
        // stonits and not applied to the pixels.
        EXPECT_EQ(got.px, pictureFloats(9, 4, f));
    }

    // Primaries other than the standard ones, written in the header with the same decimals, so the
    // parsed floats must match these bit for bit.
    const float sharp[8] = {0.6898f, 0.3206f, 0.0736f, 0.9003f, 0.1166f, 0.0374f, 0.3333f, 0.3333f};
    writeBytes(path("p.hdr"),
               framePicture(9, 4, ORI_STANDARD,
                            "#?RADIANCE\nPRIMARIES= 0.6898 0.3206 0.0736 0.9003 0.1166 0.0374 "
                            "0.3333 0.3333\n",
                            f));
    ReaderPtr r = openRad(path("p.hdr"));
    ASSERT_TRUE(r);
    EXPECT_EQ(0, std::memcmp(r->cs.prims, sharp, sizeof sharp));
}

// PRIMARIES= lines whose values describe no color space are ignored (with one warning per
// picture that names the reason and the file); usable ones, standard or not, are taken.
TEST_F(RadianceTest, PrimariesThatDescribeNoColorSpaceAreIgnored) {
    const PixelFn f = [](int x, int y) { return testPixel(x, y); };
    const float p3[8] = {0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, 0.3127f, 0.329f};
    // Makes sure that warnings are printed, since the test reads them from the captured error
    // output.
    PsetErrorActions(ERwarning, PgetErrorActions(ERwarning) | ERAprint);
    struct Case {
        const char* lines;
        // The value 0.3e127 is beyond the range of a float, so it counts as not finite. The first
        // degenerate case has red, green and blue on the line x + 2y = 1.2: 0.6 + 0.6, 0.4 + 0.8
        // and 0.2 + 1.0. In the last one the white point 0.4, 0.4 lies on that same line, which
        // runs through red and green.
        const char* why; // null: taken
        // The primaries the reader must end up with: the standard ones, or the last usable line of
        // the header.
        const float* prims;
    } cases[] = {
        {"PRIMARIES=0 0 0 0 0 0 0 0\n", "white y is 0", stdPrimaries[0]},
        {"PRIMARIES= 0.64 0.33 0.3 0.6 0.15 0.06 0.3e127 5.329\n", "values not finite",
         stdPrimaries[0]},
        {"PRIMARIES= nan 0.33 0.3 0.6 0.15 0.06 0.3127 0.329\n", "values not finite",
         stdPrimaries[0]},
        {"PRIMARIES= inf 0.33 0.3 0.6 0.15 0.06 0.3127 0.329\n", "values not finite",
         stdPrimaries[0]},
        {"PRIMARIES= 0.64 0.33 0.3 0.6 0.15 -0.06 0.3127 0.329\n", "values outside 0..1",
         stdPrimaries[0]},
        {"PRIMARIES= 0.64 0.33 0.3 1.6 0.15 0.06 0.3127 0.329\n", "values outside 0..1",
         stdPrimaries[0]},
        {"PRIMARIES= 0.64 0.33 0.3 0.6 0.15 0.06 0.3127 0\n", "white y is 0", stdPrimaries[0]},
        // Red, green and blue on one line; two primaries alike; the white on a side's line.
        {"PRIMARIES= 0.6 0.3 0.4 0.4 0.2 0.5 0.3127 0.329\n", "degenerate primaries",
         stdPrimaries[0]},
        {"PRIMARIES= 0.64 0.33 0.64 0.33 0.15 0.06 0.3127 0.329\n", "degenerate primaries",
         stdPrimaries[0]},
        {"PRIMARIES= 0.6 0.3 0.2 0.5 0.15 0.06 0.4 0.4\n", "degenerate primaries", stdPrimaries[0]},
        {"PRIMARIES= 0.64 0.33 0.3 0.6\n", "not eight numbers", stdPrimaries[0]},
        {"PRIMARIES= 0.68 0.32 0.265 0.69 0.15 0.06 0.3127 0.329\n", nullptr, p3},
        // A usable line stays when a later one is ignored; one warning for two bad lines.
        {"PRIMARIES= 0.68 0.32 0.265 0.69 0.15 0.06 0.3127 0.329\nPRIMARIES=0 0 0 0 0 0 0 0\n"
         "PRIMARIES=nan\n",
         "white y is 0", p3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        writeBytes(path("p.hdr"),
                   framePicture(9, 4, ORI_STANDARD, std::string("#?RADIANCE\n") + c.lines, f));
        testing::internal::CaptureStderr();
        // The capture surrounds just the opening, because the header and its primaries are read
        // there.
        ReaderPtr r = openRad(path("p.hdr"));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        EXPECT_EQ(r->cs.format, IPFrgb);
        EXPECT_EQ(0, std::memcmp(r->cs.prims, c.prims, sizeof r->cs.prims));
        if (!c.why) {
            // A usable line must be silent as well as taken.
            EXPECT_EQ(err, "");
            continue;
        }
        // An exact match, so it also proves that there is one warning per picture. With two bad
        // lines the reason given is that of the first.
        EXPECT_EQ(err, std::string("pradiance.cpp@") +
                           std::to_string(PlastReport(ERwarning)->line) +
                           ">warning: Ignoring PRIMARIES= line (" + c.why + ") of '" +
                           path("p.hdr") + "': standard primaries used\n");
    }
    // An XYZE picture stays XYZ.
    writeBytes(path("x.hdr"),
               framePicture(9, 4, ORI_STANDARD,
                            "#?RADIANCE\nFORMAT=32-bit_rle_xyze\nPRIMARIES=0 0 0 0 0 0 0 0\n", f));
    // Captured to keep the output of the tests clean; what is printed does not matter here.
    testing::internal::CaptureStderr();
    ReaderPtr x = openRad(path("x.hdr"));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(x);
    EXPECT_TRUE(PmatchColorSpace(&x->cs, &ICSxyz, PCMall));
}

TEST_F(RadianceTest, MetadataOfThePicture) {
    const PixelFn f = [](int x, int y) { return testPixel(x, y); };
    writeBytes(path("m.hdr"),
               framePicture(9, 4, ORI_STANDARD,
                            "#?RADIANCE\nSOFTWARE= RADIANCE 5.2\nOWNER= Jane\nFORMAT=32-bit_rle_"
                            "rgbe\nEXPOSURE=0.5\n",
                            f));
    ReaderPtr r = openRad(path("m.hdr"));
    ASSERT_TRUE(r);
    ImgInfo info;
    ASSERT_EQ(r->kind->IRgetInfo(r.r, &info), IREnone);
    // Equality shows that FORMAT= and EXPOSURE= are not kept as parameters as well. The exposure
    // appears as stonits: 179 / 0.5 = 358.
    EXPECT_EQ(info.flags, IIFstonits | IIFsource | IIFowner);
    EXPECT_FLOAT_EQ(info.stonits, 358);
    EXPECT_STREQ(info.version, "5.2");
    EXPECT_STREQ(info.owner, "Jane");
}

struct OpenFailure {
    // Label for the messages of a failing check.
    const char* what;
    // A string and not a C string, because one of the files contains zero bytes.
    std::string data;
    int code;
    // The exact text of errMsg, without the file name.
    const char* msg;
};

TEST_F(RadianceTest, OpenFailuresCarryTheirReason) {
    const std::string body = framePicture(9, 2, ORI_STANDARD, "#?RADIANCE\n",
                                          [](int x, int y) { return testPixel(x, y); });
    // Everything behind the first blank line: the resolution string and the scanlines. A case can
    // put a header of its own in front.
    const std::string data = body.substr(body.find("\n\n") + 2);
    // The binary case gives its length of 10 because the literal contains zero bytes, at which a C
    // string would stop. The cases with a bad size have a complete header, so it must be the
    // resolution string that is refused.
    const OpenFailure cases[] = {
        {"unknown format", "#?RADIANCE\nFORMAT=32-bit_rle_foo\n\n" + data, IREformat,
         "unrecognized data format: 32-bit_rle_foo"},
        {"no resolution", "#?RADIANCE\n\n\n", IREformat, "missing image resolution"},
        {"garbage resolution", "#?RADIANCE\n\nhello world\n", IREformat,
         "missing image resolution"},
        {"zero resolution", "#?RADIANCE\n\n-Y 0 +X 5\n", IREformat, "missing image resolution"},
        {"negative resolution", "#?RADIANCE\n\n-Y -5 +X 5\n", IREformat,
         "missing image resolution"},
        {"huge resolution", "#?RADIANCE\n\n-Y 99999999999 +X 5\n", IREformat,
         "missing image resolution"},
        {"cut header", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", IREtruncated,
         "end of file in header"},
        {"binary file", std::string("\x89PNG\r\n\x1a\n\0\0", 10), IREtruncated,
         "end of file in header"},
        {"empty file", "", IREtruncated, "end of file in header"},
        // Scanlines of 2^31 - 1 pixels would need buffers beyond any image row.
        {"endless scanline", "#?RADIANCE\n\n-Y 1 +X 2147483647\n", IREmemory,
         "cannot allocate input buffers"},
    };
    for (const OpenFailure& c : cases) {
        writeBytes(path("bad.hdr"), c.data);
        // Opening gives a reader although the picture is unusable, since the reason has to be
        // carried somewhere. Null is left for a file that cannot be opened at all and for a null
        // name, as the last two checks show.
        ReaderPtr r = openRad(path("bad.hdr"));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->errCode, c.code) << c.what;
        EXPECT_STREQ(r->errMsg, c.msg) << c.what;
        // The closed-down reader refuses everything else.
        ImgReadBuf rb{};
        rb.cs = ICSlinear709;
        rb.rect = ImgRect{0, 1, 0, 1};
        // The answer no longer depends on why the opening failed.
        EXPECT_EQ(r->kind->IRreadRec(r.r, &rb), IREunknown) << c.what;
    }
    EXPECT_EQ(radianceKind.IRopen(path("missing.hdr").c_str()), nullptr);
    EXPECT_EQ(radianceKind.IRopen(nullptr), nullptr);
}

TEST_F(RadianceTest, TheRegistryReportsTheReadersReason) {
    // PopenImageR finds readers through the registry, so this one must be in it before the call.
    ASSERT_GE(PregisterReader(&radianceKind), 0);
    const std::string p = path("nores.hdr");
    // A complete header with nothing behind it, so the missing part is the resolution string.
    writeBytes(p, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(PopenImageR(p.c_str(), 0, nullptr), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(PlastReport(ERdata)->message, nullptr);
    // The registry puts the path and the name of the error class in front of the reader's own
    // message.
    EXPECT_EQ(std::string(PlastReport(ERdata)->message),
              p + ": Format error: missing image resolution");
    EXPECT_NE(err.find("data: " + p + ": Format error: missing image resolution"),
              std::string::npos)
        << err;
    EXPECT_EQ(PlastReport(ERresource)->message, nullptr); // no "Cannot open" on top
}

TEST_F(RadianceTest, TenMegabyteHeaderLine) {
    // 10 << 20 is 10485760 characters without a line end, so the header never finishes. The line
    // must be read without a fixed limit on its length.
    writeBytes(path("long.hdr"), "#?RADIANCE\n" + std::string(10 << 20, 'x'));
    ReaderPtr r = openRad(path("long.hdr"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errCode, IREtruncated);
    EXPECT_STREQ(r->errMsg, "end of file in header");
    // Ended properly, such a line is just a long comment.
    writeBytes(path("long2.hdr"),
               framePicture(9, 2, ORI_STANDARD, "#?RADIANCE\n" + std::string(10 << 20, 'x') + "\n",
                            [](int x, int y) { return testPixel(x, y); }));
    ReaderPtr r2 = openRad(path("long2.hdr"));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->errCode, IREnone) << r2->errMsg;
}

TEST_F(RadianceTest, ShortDataFailsOnTheFirstMissingScanline) {
    const PixelFn f = [](int x, int y) { return testPixel(x, y); };
    const std::string whole = framePicture(9, 6, ORI_STANDARD, stdHeader, f);
    // The scanlines start behind the resolution string. This offset is needed to find a place to
    // cut, as run-length coded scanlines vary in length.
    const std::string dataStart = "-Y 6 +X 9\n";
    const size_t start = whole.find(dataStart) + dataStart.size();
    // Cut inside the fourth scanline: find its start by decoding the first three.
    FILE* fp = std::fopen(path("w.hdr").c_str(), "wb");
    std::fwrite(whole.data(), 1, whole.size(), fp);
    std::fclose(fp);
    fp = std::fopen(path("w.hdr").c_str(), "rb");
    std::fseek(fp, (long)start, SEEK_SET);
    RgbePixel scan[9];
    for (int s = 0; s < 3; s++)
        ASSERT_EQ(radReadScan(fp, scan, 9), 0);
    // Five bytes of the fourth scanline stay in the file, so it begins correctly and then breaks
    // off.
    const long cut = std::ftell(fp) + 5;
    std::fclose(fp);
    writeBytes(path("short.hdr"), whole.substr(0, (size_t)cut));
    ReaderPtr r = openRad(path("short.hdr"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone);
    const Read got = readFloats(r.r, ImgRect{0, 9, 0, 6}, 1);
    // Scanlines count from 0 in the message, so the fourth is number 3.
    EXPECT_EQ(got.code, IREtruncated);
    EXPECT_STREQ(r->errMsg, "unexpected EOF (scanline 3)");
    // The rows read before the failure are in the buffer.
    const std::vector<float> want = pictureFloats(9, 6, f);
    // Three rows of 9 pixels with 3 floats each; what the buffer holds after them is left open.
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 3 * 9 * 3, got.px.begin()));
    // The scanlines that were read stay readable.
    const Read again = readFloats(r.r, ImgRect{0, 9, 1, 3}, 1);
    // Rows 1 and 2, which are the floats 27 to 80 of the picture. An error at the end must not
    // spoil the reader for the part that is there.
    EXPECT_EQ(again.code, IREnone);
    EXPECT_TRUE(std::equal(want.begin() + 27, want.begin() + 81, again.px.begin()));
}

TEST_F(RadianceTest, HugeResolutionWithFewBytes) {
    // The first two bytes mark a run-length coded scanline and 0xffff is its length of 65535. The
    // next byte starts a run whose value is missing, so the data end inside the first scanline.
    writeBytes(path("big.hdr"), "#?RADIANCE\n\n-Y 65535 +X 65535\n\x02\x02\xff\xff\x81");
    ReaderPtr r = openRad(path("big.hdr"));
    ASSERT_TRUE(r);
    // Opening reads no scanline, so the lack of data is not noticed yet.
    ASSERT_EQ(r->errCode, IREnone);
    EXPECT_EQ(r->xres, 65535);
    ImgReadBuf rb{};
    rb.cs = r->cs;
    // At step 1000 this is 65 by 5 pixels, which is the size of the buffer below. Memory use must
    // follow the request and not the 65535 by 65535 pixels the header claims.
    rb.rect = ImgRect{0, 65535, 60000, 65535};
    rb.subsample = 1000;
    std::vector<float> buf(3 * 65 * 5);
    rb.buf = reinterpret_cast<uint8_t*>(buf.data());
    EXPECT_EQ(r->kind->IRreadRec(r.r, &rb), IREtruncated);
    // The rows wanted start at 60000, but scanlines of unknown length are found only by reading
    // forward from the first one, where the data already end.
    EXPECT_STREQ(r->errMsg, "unexpected EOF (scanline 0)");
}

// ---------------------------------------------------------------- reader: rectangles

class Orientations : public RadianceTest, public ::testing::WithParamInterface<int> {};

TEST_P(Orientations, ReadBackIntoTheSamePicture) {
    const int orient = GetParam();
    // When the scanlines are columns they are H = 9 pixels long for both widths, so the width of 5
    // gives flat scanlines only in the orientations whose scanlines are rows.
    const int W = 13, H = 9;
    for (int w : {W, 5}) { // rows of 5 are stored flat
        const PixelFn f = [](int x, int y) { return testPixel(x, y); };
        writeBytes(path("o.hdr"), framePicture(w, H, orient, stdHeader, f));
        ReaderPtr r = openRad(path("o.hdr"));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        // The size is that of the picture as seen, also when the file stores columns and names X
        // first.
        EXPECT_EQ(r->xres, w);
        EXPECT_EQ(r->yres, H);
        const Read got = readFloats(r.r, ImgRect{0, w, 0, H}, 1);
        ASSERT_EQ(got.code, IREnone) << r->errMsg;
        // One reference for all orientations: the reader has to undo the storage order and deliver
        // rows from the top.
        EXPECT_EQ(got.px, pictureFloats(w, H, f)) << "orientation " << orient << " width " << w;
    }
}

TEST_P(Orientations, SubsampledReadsAreDecimatedPlainReads) {
    const int orient = GetParam();
    const int W = 13, H = 11;
    const PixelFn f = [](int x, int y) { return testPixel(x, y); };
    writeBytes(path("o.hdr"), framePicture(W, H, orient, stdHeader, f));
    const std::vector<float> plain = pictureFloats(W, H, f);
    // The whole picture, edges that are off the grid of the steps, a part from the middle, and a
    // single pixel.
    const ImgRect rects[] = {{0, W, 0, H}, {1, W - 1, 2, H}, {4, 11, 3, 10}, {5, 6, 7, 8}};
    for (int step : {1, 2, 3}) {
        for (const ImgRect& rect : rects) {
            ReaderPtr r = openRad(path("o.hdr")); // fresh: scanlines found by reading forward
            ASSERT_TRUE(r);
            // The second pass asks the same reader for the same pixels, so both ways of finding a
            // scanline must give identical floats.
            for (int pass = 0; pass < 2; pass++) { // again: scanlines found by seeking
                const Read got = readFloats(r.r, rect, step);
                ASSERT_EQ(got.code, IREnone) << r->errMsg;
                const ImgRect a = aligned(rect, step);
                ASSERT_EQ(got.w, a.xright / step - a.xleft / step);
                for (int row = 0; row < got.h; row++)
                    for (int col = 0; col < got.w; col++)
                        for (int c = 0; c < 3; c++) {
                            // Output pixel (col, row) is the picture's pixel at the rounded corner
                            // plus whole steps. Pixels are picked out and not averaged, hence the
                            // exact comparison.
                            const int x = a.xleft + col * step, y = a.ytop + row * step;
                            ASSERT_EQ(got.px[3u * (row * got.w + col) + c],
                                      plain[3u * (y * W + x) + c])
                                << "orientation " << orient << " step " << step << " rect "
                                << rect.xleft << "," << rect.xright << "," << rect.ytop << ","
                                << rect.ybottom << " at " << x << "," << y;
                        }
            }
        }
    }
}

// The end of the range is left out, so this runs 0 to 7, the combinations of the three flags
// ORI_XDEC, ORI_YDEC and ORI_YMAJ.
INSTANTIATE_TEST_SUITE_P(Radiance, Orientations, ::testing::Range(0, 8));

TEST_F(RadianceTest, IllegalRectangles) {
    writeBytes(path("o.hdr"), framePicture(9, 4, ORI_STANDARD, stdHeader,
                                           [](int x, int y) { return testPixel(x, y); }));
    ReaderPtr r = openRad(path("o.hdr"));
    ASSERT_TRUE(r);
    // For a picture of 9 by 4: right edge too far, left edge negative, no width, bottom above top,
    // and bottom edge too far.
    for (ImgRect rect : {ImgRect{0, 10, 0, 4}, ImgRect{-1, 3, 0, 4}, ImgRect{3, 3, 0, 4},
                         ImgRect{0, 9, 2, 1}, ImgRect{0, 9, 0, 5}}) {
        ImgReadBuf rb{};
        rb.cs = r->cs;
        rb.rect = rect;
        rb.subsample = 1;
        // Room for more pixels than any of the rectangles covers, so the refusal cannot come from
        // the size of the buffer.
        std::vector<float> buf(3 * 100);
        rb.buf = reinterpret_cast<uint8_t*>(buf.data());
        EXPECT_EQ(r->kind->IRreadRec(r.r, &rb), IREunknown);
        EXPECT_STREQ(r->errMsg, "illegal read rectangle");
    }
    // A missing request is refused with the same code.
    EXPECT_EQ(r->kind->IRreadRec(r.r, nullptr), IREunknown);
}

TEST_F(RadianceTest, NullBufferReadsOneScanlineOfItsOwn) {
    const PixelFn f = [](int x, int y) { return testPixel(x, y); };
    const std::vector<float> plain = pictureFloats(9, 6, f);
    struct Case {
        int orient, step;
        // With no buffer the reader delivers the first scanline, in file order, that touches the
        // request, in its full length, and sets rect to it. Example: step 2 on rows 3 to 6 begins
        // at row 2 after rounding, and the width of 9 is cut to 8, which gives {0, 8, 2, 4}, one
        // output row of 4 pixels.
        ImgRect rect, want; // want: the rectangle of the scanline delivered
    } cases[] = {
        {ORI_STANDARD, 1, {2, 7, 3, 5}, {0, 9, 3, 4}},
        {ORI_STANDARD, 2, {2, 7, 3, 6}, {0, 8, 2, 4}},
        {ORI_YMAJ, 1, {0, 9, 1, 4}, {0, 9, 3, 4}}, // bottom to top: row 3 comes first
        {0, 1, {2, 5, 0, 6}, {2, 3, 0, 6}},        // scanlines are columns
        {ORI_XDEC, 2, {2, 6, 0, 6}, {4, 6, 0, 6}}, // columns from the right
    };
    for (const Case& c : cases) {
        writeBytes(path("n.hdr"), framePicture(9, 6, c.orient, stdHeader, f));
        ReaderPtr r = openRad(path("n.hdr"));
        ASSERT_TRUE(r);
        ImgReadBuf rb{};
        rb.cs = r->cs;
        rb.rect = c.rect;
        rb.subsample = c.step;
        rb.buf = nullptr;
        ASSERT_EQ(r->kind->IRreadRec(r.r, &rb), IREnone) << r->errMsg;
        ASSERT_NE(rb.buf, nullptr);
        // The buffer now belongs to the caller and has to be released with free. Holding it here
        // frees it also when a later check leaves the test.
        std::unique_ptr<uint8_t, decltype(&std::free)> own(rb.buf, &std::free);
        EXPECT_EQ(rb.rect.xleft, c.want.xleft) << c.orient;
        EXPECT_EQ(rb.rect.xright, c.want.xright) << c.orient;
        EXPECT_EQ(rb.rect.ytop, c.want.ytop) << c.orient;
        EXPECT_EQ(rb.rect.ybottom, c.want.ybottom) << c.orient;
        const float* got = reinterpret_cast<const float*>(rb.buf);
        // Width in output pixels. For scanlines that are columns it is 1, and the loop over rows
        // does the work.
        const int t = c.step, w = (c.want.xright - c.want.xleft) / t;
        for (int row = 0; row < (c.want.ybottom - c.want.ytop) / t; row++)
            for (int col = 0; col < w; col++)
                for (int k = 0; k < 3; k++) {
                    // From the position in the delivered strip to the pixel of the full picture,
                    // which is 9 pixels wide.
                    const int x = c.want.xleft + col * t, y = c.want.ytop + row * t;
                    EXPECT_EQ(got[3 * (row * w + col) + k], plain[3u * (y * 9 + x) + k])
                        << c.orient;
                }
    }
}

TEST_F(RadianceTest, OtherEncodingsGetTheNativeOne) {
    writeBytes(path("o.hdr"), framePicture(9, 4, ORI_STANDARD, stdHeader,
                                           [](int x, int y) { return testPixel(x, y); }));
    ReaderPtr r = openRad(path("o.hdr"));
    ASSERT_TRUE(r);
    // Linear 709 floats are on the list too: their primaries are not those of the picture, and the
    // reader does not convert between them.
    for (const ImgColorSpace* cs : {&ICSlinear709, &ICSxyz, &ICSgray16, &ICSlog709}) {
        ImgReadBuf rb{};
        rb.cs = *cs;
        rb.rect = ImgRect{0, 9, 0, 4};
        rb.subsample = 1;
        // Large enough for the whole rectangle in floats, so the reader does not turn the buffer
        // down for its size.
        std::vector<uint8_t> mine(9 * 4 * 12);
        rb.buf = mine.data();
        ASSERT_EQ(r->kind->IRreadRec(r.r, &rb), IREnone);
        // The reader changes the color space in the request to its own, and the caller must look
        // there before using the pixels.
        EXPECT_TRUE(PmatchColorSpace(&rb.cs, &r->cs, PCMall));
        EXPECT_NE(rb.buf, mine.data()); // a one-scanline buffer of the reader's
        EXPECT_EQ(rb.rect.ybottom - rb.rect.ytop, 1);
        // The replacement buffer was allocated by the reader and is the caller's to free; mine
        // stays with the test.
        std::free(rb.buf);
    }
    // Log-encoded bytes are not tone-mapped: the read falls back to floats.
    ImgReadBuf rb{};
    rb.cs = PcopyColorSpace(ICSsRGB);
    rb.cs.logorig = 0.01f;
    rb.rect = ImgRect{0, 9, 0, 4};
    rb.subsample = 1;
    std::vector<uint8_t> mine(9 * 4 * 3);
    rb.buf = mine.data();
    ASSERT_EQ(r->kind->IRreadRec(r.r, &rb), IREnone);
    // The type in the request tells the caller that floats came back instead of the bytes asked
    // for.
    EXPECT_EQ(rb.cs.dtype, IDTfloat);
    EXPECT_NE(rb.buf, mine.data());
    std::free(rb.buf);
}

// ---------------------------------------------------------------- reader: frames

TEST_F(RadianceTest, FramesForwardsAndBackwards) {
    std::string file;
    std::vector<std::vector<float>> frames;
    const int W = 9, H = 5;
    for (int k = 0; k < 3; k++) {
        const PixelFn f = [k](int x, int y) { return testPixel(x, y, k); };
        // Only the first frame has the magic line. The FRAME= line is what makes the file a
        // sequence: without one a picture is taken as a single frame.
        const std::string header = (k == 0 ? "#?RADIANCE\n" : "") + std::string("FRAME=") +
                                   std::to_string(k) + "\nFORMAT=32-bit_rle_rgbe\n";
        // The middle frame is stored from the bottom up, so the reader must take the orientation
        // from each frame's own resolution string.
        file += framePicture(W, H, k == 1 ? ORI_YMAJ : ORI_STANDARD, header, f);
        frames.push_back(pictureFloats(W, H, f));
    }
    writeBytes(path("f.hdr"), file);
    ReaderPtr r = openRad(path("f.hdr"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone);
    EXPECT_EQ(r->nframes, 0); // unknown until the end is found
    EXPECT_EQ(r->seqKind, 2);
    EXPECT_FLOAT_EQ(r->frameTime, 0.1f);
    const ImgRect all{0, W, 0, H};
    // Starting with 2 makes the reader pass frames it has not read yet. The later steps go back,
    // forward and back again over frames it has already met.
    for (int k : {2, 0, 1, 2, 1, 0}) {
        ASSERT_EQ(r->kind->IRseekFrame(r.r, k, 0), IREnone) << k << ": " << r->errMsg;
        EXPECT_EQ(r->frame, k);
        const Read got = readFloats(r.r, all, 1);
        ASSERT_EQ(got.code, IREnone);
        EXPECT_EQ(got.px, frames[k]) << k;
    }
    // Known by now although no seek went past the end, as frame 2 was read completely.
    EXPECT_EQ(r->nframes, 3); // end of file met right after the last frame
    // The last argument says from where to count: 0 from the start of the file, 1 from the current
    // frame. The loop ended on frame 0, so one step further is frame 1.
    ASSERT_EQ(r->kind->IRseekFrame(r.r, 1, 1), IREnone);
    EXPECT_EQ(r->frame, 1);
    // With 2 the count runs back from the end: 1 is the last frame, number 2 of three.
    ASSERT_EQ(r->kind->IRseekFrame(r.r, 1, 2), IREnone);
    EXPECT_EQ(r->frame, 2);
    // One step beyond frame 2 is past the end, which is told apart from the senseless requests
    // below.
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 1, 1), IREtruncated);
    EXPECT_STREQ(r->errMsg, "no more frames");
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 7, 0), IREtruncated);
    EXPECT_EQ(r->kind->IRseekFrame(r.r, -1, 0), IREunknown);
    // Added to the current frame this would exceed the range of an int, and it is refused in the
    // same way as a negative frame.
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 0x7fffffff, 1), IREunknown);
    ASSERT_EQ(r->kind->IRseekFrame(r.r, 5, 99), IREnone); // unknown whence: the first frame
    EXPECT_EQ(r->frame, 0);

    // Metadata of a later frame adds that frame's header lines.
    ASSERT_EQ(r->kind->IRseekFrame(r.r, 2, 0), IREnone);
    ImgInfo info;
    ASSERT_EQ(r->kind->IRgetInfo(r.r, &info), IREnone);
    // The lines of the first frame apply to the file and come first, followed by those of the
    // current frame. Frame 1 was passed on the way and must leave nothing behind.
    EXPECT_STREQ(info.params, "FRAME=0\nFRAME=2\n");
    EXPECT_EQ(readFloats(r.r, all, 1).px, frames[2]);
}

TEST_F(RadianceTest, LastFrameFoundByFailingToReadTheNext) {
    const PixelFn f = [](int x, int y) { return testPixel(x, y); };
    // The FRAME= line keeps the number of frames open, so the reader has to look for a second
    // frame to learn that there is none.
    const std::string one = framePicture(9, 2, ORI_STANDARD, "#?RADIANCE\nFRAME=0\n", f);
    writeBytes(path("f.hdr"), one);
    {
        ReaderPtr r = openRad(path("f.hdr"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind->IRseekFrame(r.r, 1, 0), IREtruncated);
        EXPECT_STREQ(r->errMsg, "no more frames");
        EXPECT_EQ(r->nframes, 1);
        // A failed seek leaves the reader on the frame it was on, and the next line shows that
        // this frame can still be read.
        EXPECT_EQ(r->frame, 0);
        EXPECT_EQ(readFloats(r.r, ImgRect{0, 9, 0, 2}, 1).px, pictureFloats(9, 2, f));
    }
    // A second frame with a broken header.
    writeBytes(path("g.hdr"), one + "FORMAT=32-bit_rle_bogus\n\n-Y 2 +X 9\n");
    ReaderPtr r = openRad(path("g.hdr"));
    ASSERT_TRUE(r);
    // The second frame exists but its format is unknown, so its own reason is reported and not "no
    // more frames".
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 1, 0), IREformat);
    EXPECT_STREQ(r->errMsg, "unrecognized data format: 32-bit_rle_bogus");
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 0, 0), IREnone);
    EXPECT_EQ(readFloats(r.r, ImgRect{0, 9, 0, 2}, 1).px, pictureFloats(9, 2, f));
    // Asked again after a good read of frame 0, the broken frame must give the same answer and not
    // be taken for the end of the file.
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 1, 0), IREformat);
    // Garbage after the frame.
    writeBytes(path("h.hdr"), one + std::string("\x01\x02\x03", 3));
    ReaderPtr h = openRad(path("h.hdr"));
    ASSERT_TRUE(h);
    // Three stray bytes hold no complete header, so they count as the end of the sequence.
    EXPECT_EQ(h->kind->IRseekFrame(h.r, 1, 0), IREtruncated);
    EXPECT_STREQ(h->errMsg, "no more frames");
}

TEST_F(RadianceTest, SingleFramePicture) {
    writeBytes(path("s.hdr"), framePicture(9, 2, ORI_STANDARD, stdHeader,
                                           [](int x, int y) { return testPixel(x, y); }));
    ReaderPtr r = openRad(path("s.hdr"));
    ASSERT_TRUE(r);
    // Without a FRAME= line the number of frames is known at once, and the message for a seek
    // differs from that for the end of a sequence.
    EXPECT_EQ(r->nframes, 1);
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 1, 0), IREtruncated);
    EXPECT_STREQ(r->errMsg, "single-frame picture");
    EXPECT_EQ(r->kind->IRseekFrame(r.r, 0, 0), IREnone);
}

// Files past 2 GiB: frame and scanline offsets beyond 32 bits. The first frame is a sparse file
// of black flat scanlines (zero bytes) with one marked scanline at its end.
TEST_F(RadianceTest, OffsetsPastTwoGigabytes) {
    // A scanline of 32768 pixels is longer than run-length coding allows, so flat pixels are the
    // regular form here: 32768 * 4 = 131072 bytes a row, and 16400 rows make 2149580800 bytes,
    // just above 2^31 = 2147483648.
    const int W = 32768, H = 16400; // flat rows of 128 KiB; 16400 of them pass 2^31 bytes
    const std::string head = "#?RADIANCE\nFRAME=0\nFORMAT=32-bit_rle_rgbe\n\n-Y 16400 +X 32768\n";
    const int64_t dataStart = (int64_t)head.size();
    // The cast comes before the multiplication; in plain int the product would overflow. The last
    // row itself starts at about 2149449728, already beyond 31 bits.
    const int64_t lastRow = dataStart + (int64_t)(H - 1) * W * 4;
    // Holes of a memory file system read back fastest.
    const bool shm = access("/dev/shm", W_OK) == 0;
    // The memory file system is shared by all processes, so the file takes its name from the
    // test's own directory.
    const std::string p =
        shm ? "/dev/shm/" + dir.filename().string() + "-big.hdr" : path("big.hdr");
    struct Remove {
        std::string p;
        // The file lies outside the test's directory, so it needs its own removal, also after a
        // failed assertion or a skip. cleanup is declared before the reader, so the reader is
        // closed first.
        ~Remove() { std::remove(p.c_str()); }
    } cleanup{p};
    FILE* fp = std::fopen(p.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fputs(head.c_str(), fp);
    std::vector<RgbePixel> row(W);
    for (int x = 0; x < W; x++)
        row[x] = testPixel(x % 200, 7);
    // Seeking beyond the end and writing there leaves a hole that reads as zero bytes, which are
    // black flat pixels. File systems without such holes or with too little room fail here, and
    // the test is skipped.
    if (fseeko(fp, (off_t)lastRow, SEEK_SET) != 0 ||
        std::fwrite(row.data(), 4, W, fp) != (size_t)W) {
        std::fclose(fp);
        GTEST_SKIP() << "cannot make a sparse file of 2 GiB here";
    }
    const PixelFn g = [](int x, int y) { return testPixel(x, y, 1); };
    const std::string second = framePicture(9, 2, ORI_STANDARD, "FRAME=1\n", g);
    // The second frame follows directly after the last row, so its header starts beyond 2^31 as
    // well.
    std::fwrite(second.data(), 1, second.size(), fp);
    ASSERT_EQ(std::fclose(fp), 0);
    ASSERT_GT(fs::file_size(p), (uintmax_t)1 << 31);

    ReaderPtr r = openRad(p);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone);
    auto checkLastRow = [&] {
        const Read got = readFloats(r.r, ImgRect{0, W, H - 1, H}, 1);
        ASSERT_EQ(got.code, IREnone) << r->errMsg;
        float want[3];
        // The row repeats every 200 pixels; 199 and 200 lie on either side of such a border, the
        // others near the two ends.
        for (int x : {0, 1, 199, 200, W - 1}) {
            expectedRGB(row[x], want);
            EXPECT_EQ(got.px[3u * x], want[0]) << x;
            EXPECT_EQ(got.px[3u * x + 2], want[2]) << x;
        }
    };
    checkLastRow();
    ASSERT_EQ(r->kind->IRseekFrame(r.r, 1, 0), IREnone) << r->errMsg;
    // Reading frame 1 shows that the offset where its scanlines start was kept in full.
    EXPECT_EQ(readFloats(r.r, ImgRect{0, 9, 0, 2}, 1).px, pictureFloats(9, 2, g));
    ASSERT_EQ(r->kind->IRseekFrame(r.r, 0, 0), IREnone);
    checkLastRow(); // straight to its recorded offset
    // Seeks once more, now that both frames have been visited and their places are known.
    ASSERT_EQ(r->kind->IRseekFrame(r.r, 1, 0), IREnone);
    EXPECT_EQ(readFloats(r.r, ImgRect{0, 9, 0, 2}, 1).px, pictureFloats(9, 2, g));
}

// ---------------------------------------------------------------- reader: tone mapping

// A picture with a wide range of brightness (22 stops) in orientation orient.
RgbePixel brightPixel(int x, int y) {
    // The remainder is taken before the sum, so the mantissas stay within 128..254, 130..249 and
    // 140..239. The exponent grows by 1 for every 3 steps of x + y: for 40 by 30 pixels the
    // largest sum is 39 + 29 = 68, which gives 118 + 22 = 140.
    return RgbePixel{(uint8_t)(128 + x * 3 % 127), (uint8_t)(130 + y * 4 % 120),
                     (uint8_t)(140 + (x + y) % 100), (uint8_t)(118 + (x + y) / 3)};
}

// The tone mapping the reader should apply, computed with the tone-mapping library directly:
// histogram of every pixel (or every k-th pixel of every k-th scanline for large pictures),
// histogram adjustment for sRGB display primaries and gamma 2.2, then the mapping.
std::vector<uint8_t> toneMapped(int W, int H, const PixelFn& f, bool sampled) {
    // The display primaries, the gamma, the factor 179 and the numbers given to tmComputeMapping
    // below must be those the reader uses, because the tests compare the resulting bytes for
    // equality.
    TmState* tms = tmCreate(TM_FLAG_QUIET, ICSsRGB.prims, 2.2);
    EXPECT_EQ(tmSetSpace(tms, stdPrimaries, 179, nullptr), TM_OK);
    std::vector<int16_t> lum(W);
    std::vector<RgbePixel> px(W);
    // With 600 by 500 pixels the root of 300000 / 262144 is 1.07, which is cut to 1, so k = 2. The
    // sampled form is meant for pictures above 262144 pixels.
    const int k = sampled ? (int)std::sqrt((double)W * H / 262144) + 1 : 1;
    for (int y = 0; y < H; y += k) { // standard orientation: scanline s is row s
        const int c = W / k;
        for (int j = 0; j < c; j++) {
            const RgbePixel p = f(j * k, y);
            // No color buffer is passed, since the histogram needs nothing but the luminance.
            tmCvColrs(tms, &lum[j], nullptr, &p, 1);
        }
        EXPECT_EQ(tmAddHisto(tms, lum.data(), c, 1), TM_OK);
    }
    EXPECT_EQ(tmComputeMapping(tms, 2.2, 32, 100), TM_OK);
    std::vector<uint8_t> out(3u * W * H);
    // The second pass covers every pixel, also when the histogram came from samples. It must wait
    // until the mapping is computed.
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++)
            px[x] = f(x, y);
        uint8_t* o = &out[3u * W * y];
        tmCvColrs(tms, lum.data(), o, px.data(), W);
        tmMapPixels(tms, o, lum.data(), o, W);
    }
    tmDestroy(tms);
    return out;
}

// Asks for sRGB bytes, which makes the reader tone-map. Whether the read succeeded is left in
// code, and the caller has to check it.
std::vector<uint8_t> readBytes8(ImgReader* r, ImgRect rect, int step, int* code) {
    const ImgRect a = aligned(rect, step);
    std::vector<uint8_t> buf(3u * (a.xright / step - a.xleft / step) *
                             (a.ybottom / step - a.ytop / step));
    ImgReadBuf rb{};
    rb.cs = PcopyColorSpace(ICSsRGB);
    rb.rect = rect;
    rb.subsample = step;
    rb.buf = buf.data();
    *code = r->kind->IRreadRec(r, &rb);
    // Unchanged buffer and byte type show that the reader did not fall back to floats in a buffer
    // of its own.
    EXPECT_EQ(rb.buf, buf.data());
    EXPECT_EQ(rb.cs.dtype, IDTubyte);
    return buf;
}

TEST_F(RadianceTest, ToneMapsWhileReading) {
    const int W = 40, H = 30;
    const PixelFn f = brightPixel;
    const std::vector<uint8_t> want = toneMapped(W, H, f, false);
    // Counts how often neighbouring bytes differ. If the reference itself were flat, the
    // comparisons below would pass without proving anything.
    int distinct = 0;
    for (size_t i = 1; i < want.size(); i++)
        distinct += want[i] != want[i - 1];
    ASSERT_GT(distinct, 100); // a real mapping, not a constant
    for (int orient : {ORI_STANDARD, ORI_STANDARD | ORI_XDEC, 0, (int)ORI_YDEC}) {
        writeBytes(path("t.hdr"), framePicture(W, H, orient, stdHeader, f));
        ReaderPtr r = openRad(path("t.hdr"));
        ASSERT_TRUE(r);
        int code;
        // The histogram covers the same pixels whatever the order of the scanlines, so the bytes
        // must be the same for all four orientations.
        EXPECT_EQ(readBytes8(r.r, ImgRect{0, W, 0, H}, 1, &code), want) << orient;
        ASSERT_EQ(code, IREnone);
        // Subsampled: the same bytes, decimated.
        const std::vector<uint8_t> sub = readBytes8(r.r, ImgRect{1, W, 3, H - 1}, 3, &code);
        ASSERT_EQ(code, IREnone);
        const ImgRect a = aligned(ImgRect{1, W, 3, H - 1}, 3);
        const int w = a.xright / 3 - a.xleft / 3;
        for (size_t i = 0; i < sub.size(); i++) {
            // i / 3 is the output pixel and i % 3 the channel. The pixel number splits into row
            // and column by the output width.
            const int row = (int)(i / 3) / w, col = (int)(i / 3) % w;
            const int x = a.xleft + 3 * col, y = a.ytop + 3 * row;
            ASSERT_EQ(sub[i], want[3u * (y * W + x) + i % 3]) << orient << " " << x << "," << y;
        }
    }
}

// A picture over the render budget is read in bands of rows, also when its scanlines are
// columns, and gives the bytes of a reading in one piece: resampled floats, 16-bit pixels at the
// picture's size, and tone-mapped bytes.
TEST_F(RadianceTest, RendersInBandsWithTheBytesOfOneRead) {
    const int W = 90, H = 70;
    ImgColorSpace rgb48 = PcopyColorSpace(ICSlinear709);
    // 16-bit output at the picture's own size needs a conversion but no resampling, the other two
    // outputs need resampling.
    rgb48.dtype = IDTushort;
    const struct {
        const ImgColorSpace* cs;
        int w, h;
    } outputs[] = {{&ICSlinear709, 20, 16}, {&rgb48, W, H}, {&ICSsRGB, 30, 24}};
    for (int orient : {ORI_STANDARD, 0, (int)(ORI_YDEC | ORI_XDEC)}) {
        writeBytes(path("b.hdr"), framePicture(W, H, orient, stdHeader, brightPixel));
        for (const auto& o : outputs) {
            std::vector<uint8_t> bytes[2];
            for (int banded = 0; banded < 2; banded++) {
                // Pass 0 runs with budget 0 and gives the reference; pass 1 has a budget of 2000,
                // far below what the picture needs, and must give the same bytes. The call returns
                // the previous value.
                const int64_t before = PsetRenderBudget(banded ? 2000 : 0);
                ReaderPtr r = openRad(path("b.hdr"));
                ASSERT_TRUE(r);
                ImgStruct dst{};
                dst.xres = o.w;
                dst.yres = o.h;
                dst.csp = o.cs;
                EXPECT_TRUE(PrenderImageR(&dst, r.r, 0)) << orient;
                // Put back before the assertion that follows, which could leave the test with the
                // small budget still in force.
                PsetRenderBudget(before);
                ASSERT_NE(dst.img, nullptr);
                const size_t rowBytes = (size_t)dst.xres * PpixelSize(dst.csp);
                for (int y = 0; y < dst.yres; y++) {
                    // Rows are copied one at a time by their address, so padding between rows, if
                    // there is any, does not enter the comparison.
                    const uint8_t* row = PpixelAddr(&dst, 0, y);
                    bytes[banded].insert(bytes[banded].end(), row, row + rowBytes);
                }
                PfreeImage(&dst);
            }
            EXPECT_EQ(bytes[1], bytes[0]) << "orientation " << orient << ", " << o.w << "x" << o.h;
        }
    }
}

TEST_F(RadianceTest, ToneMapsLargePicturesFromSamples) {
    const int W = 600, H = 500; // 300000 pixels: every 2nd pixel of every 2nd scanline
    // The picture consists of blocks of 15 by 13 pixels. Without the division x + y would reach
    // 1098 and the exponent 118 + 366 would not fit a byte; with it the largest is 118 + 77 / 3 =
    // 143.
    const PixelFn f = [](int x, int y) { return brightPixel(x / 15, y / 13); };
    writeBytes(path("t.hdr"), framePicture(W, H, ORI_STANDARD, stdHeader, f));
    ReaderPtr r = openRad(path("t.hdr"));
    ASSERT_TRUE(r);
    int code;
    EXPECT_EQ(readBytes8(r.r, ImgRect{0, W, 0, H}, 1, &code), toneMapped(W, H, f, true));
    EXPECT_EQ(code, IREnone);
}

TEST_F(RadianceTest, ToneMappingSettingsRebuildTheMapping) {
    const int W = 40, H = 30;
    writeBytes(path("t.hdr"), framePicture(W, H, ORI_STANDARD, stdHeader, brightPixel));
    ReaderPtr r = openRad(path("t.hdr"));
    ASSERT_TRUE(r);
    int code;
    // Makes the reader build its mapping with the default settings, so that the next read shows
    // whether a change of settings is noticed.
    const std::vector<uint8_t> plain = readBytes8(r.r, ImgRect{0, W, 0, H}, 1, &code);
    ASSERT_EQ(r->kind->IRsetToneMap(r.r, 0, 0, 1), IREnone); // human vision
    const std::vector<uint8_t> human = readBytes8(r.r, ImgRect{0, W, 0, H}, 1, &code);
    EXPECT_EQ(code, IREnone);
    EXPECT_NE(plain, human);
    ASSERT_EQ(r->kind->IRsetToneMap(r.r, 0, 0, 0), IREnone);
    // Going back must give exactly the first bytes again, so nothing of the human vision mapping
    // may be left over.
    EXPECT_EQ(readBytes8(r.r, ImgRect{0, W, 0, H}, 1, &code), plain);
}

TEST_F(RadianceTest, ToneMappingFailuresGiveTheirReason) {
    // A truncated picture cannot be histogrammed: the read fails with the truncation.
    std::string file = framePicture(40, 30, ORI_STANDARD, stdHeader, brightPixel);
    // Takes 20 bytes from the end, so the header and the start of the data are good and only the
    // pass over all the scanlines finds the fault.
    file.resize(file.size() - 20);
    writeBytes(path("t.hdr"), file);
    ReaderPtr r = openRad(path("t.hdr"));
    ASSERT_TRUE(r);
    ImgReadBuf rb{};
    rb.cs = PcopyColorSpace(ICSsRGB);
    rb.rect = ImgRect{0, 40, 0, 30};
    rb.subsample = 1;
    std::vector<uint8_t> mine(40 * 30 * 3);
    rb.buf = mine.data();
    EXPECT_NE(r->kind->IRreadRec(r.r, &rb), IREnone);
    EXPECT_NE(r->errCode, IREnone);
    // After a failure the caller's buffer must still be in the request, or the caller would lose
    // track of which memory it has to free.
    EXPECT_EQ(rb.buf, mine.data());

    // A picture without any light has no histogram to adjust.
    const std::string black = framePicture(8, 4, ORI_STANDARD, stdHeader,
                                           [](int, int) { return RgbePixel{0, 0, 0, 0}; });
    writeBytes(path("black.hdr"), black);
    ReaderPtr b = openRad(path("black.hdr"));
    ASSERT_TRUE(b);
    // The request is used again with the smaller rectangle; its buffer is more than large enough.
    rb.rect = ImgRect{0, 8, 0, 4};
    EXPECT_EQ(b->kind->IRreadRec(b.r, &rb), IREformat);
    EXPECT_STREQ(b->errMsg, "Cannot tone-map black image");
    EXPECT_EQ(rb.buf, mine.data());
}

// The tone mapper meets only usable primaries: absurd ones in the file are replaced before it
// sees them (this white point once made it compute with NaN), and output primaries without a
// conversion are refused with that reason.
TEST_F(RadianceTest, ToneMappingSeesOnlyUsablePrimaries) {
    const int W = 40, H = 30;
    writeBytes(path("std.hdr"), framePicture(W, H, ORI_STANDARD, stdHeader, brightPixel));
    writeBytes(path("odd.hdr"),
               framePicture(W, H, ORI_STANDARD,
                            stdHeader + "PRIMARIES= 0.64 0.33 0.3 0.6 0.15 0.06 0.3e127 5.329\n",
                            brightPixel));
    ReaderPtr a = openRad(path("std.hdr"));
    // The second opening prints the warning about the ignored primaries, which another test
    // checks; here it is just kept out of the output.
    testing::internal::CaptureStderr();
    ReaderPtr b = openRad(path("odd.hdr"));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Both readers use human vision, so the two pictures go through the same mapping and differ
    // only in the PRIMARIES= line.
    a->kind->IRsetToneMap(a.r, 0, 0, 1);
    b->kind->IRsetToneMap(b.r, 0, 0, 1);
    int ca, cb;
    const std::vector<uint8_t> pa = readBytes8(a.r, ImgRect{0, W, 0, H}, 1, &ca);
    const std::vector<uint8_t> pb = readBytes8(b.r, ImgRect{0, W, 0, H}, 1, &cb);
    ASSERT_EQ(ca, IREnone);
    ASSERT_EQ(cb, IREnone);
    // Equal bytes show that the unusable line was replaced by the standard primaries, which the
    // first file uses anyway.
    EXPECT_EQ(pa, pb);

    ImgReadBuf rb{};
    rb.cs = PcopyColorSpace(ICSsRGB);
    // With green on top of red the three primaries span no area, so no conversion to them exists.
    // The read is refused with a reason instead of falling back to floats.
    rb.cs.prims[1][0] = rb.cs.prims[0][0]; // green where red is
    rb.cs.prims[1][1] = rb.cs.prims[0][1];
    rb.rect = ImgRect{0, W, 0, H};
    rb.subsample = 1;
    std::vector<uint8_t> buf(3u * W * H);
    rb.buf = buf.data();
    EXPECT_EQ(a->kind->IRreadRec(a.r, &rb), IREunsupported);
    EXPECT_STREQ(a->errMsg, "cannot tone-map to degenerate output primaries");
    EXPECT_EQ(rb.buf, buf.data());
}

// ---------------------------------------------------------------- round trips

TEST_F(RadianceTest, ReaderAndWriterRoundTripEveryPixelByte) {
    // A picture of canonical pixels (largest mantissa 128..255, or all zero).
    const int W = 37, H = 11;
    // Reading gives (m + 0.5) * 2^(E - 136), and the writer cuts the half off again, so m comes
    // back. That holds only for canonical pixels: a largest mantissa of 100 would be written as
    // 201 with an exponent one lower.
    const PixelFn f = [](int x, int y) {
        if (x == 3) return RgbePixel{0, 0, 0, 0};
        // Ten equal pixels in a row, long enough to be stored as a run. The exponent changes from
        // row to row, so a row taken for another is noticed.
        if (x >= 20 && x < 30) return RgbePixel{200, 100, 50, (uint8_t)(128 + y)}; // runs
        RgbePixel p = testPixel(x, y);
        p.g |= 0x80;
        return p;
    };
    for (int orient : {ORI_STANDARD, (int)ORI_XDEC}) {
        writeBytes(path("in.hdr"), framePicture(W, H, orient, stdHeader, f));
        ReaderPtr r = openRad(path("in.hdr"));
        ASSERT_TRUE(r);
        const Read got = readFloats(r.r, ImgRect{0, W, 0, H}, 1);
        ASSERT_EQ(got.code, IREnone);
        // The writer gets the reader's own color space, so no conversion stands between the two.
        ImgWriteBuf wb = writeBuf(got.px, W, H, &r->cs);
        ASSERT_GT(radianceWriter.IWwrite(path("out.hdr").c_str(), &wb), 0);
        const Decoded out = decodeFile(path("out.hdr"));
        ASSERT_EQ(out.px.size(), (size_t)W * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                ASSERT_EQ(bytesOf(out.px[(size_t)y * W + x]), bytesOf(f(x, y))) << x << "," << y;
    }
}

TEST_F(RadianceTest, QorImageWritesAndLoads) {
    ASSERT_GE(PregisterReader(&radianceKind), 0);
    ASSERT_TRUE(PregisterWriter(&radianceWriter));
    const int W = 12, H = 7;
    // Values go from 1/8 up to 12 * 7 * 3 / 8 = 31.5, and the three components of a pixel stand in
    // the ratio 1 : 2 : 3, so blue decides the exponent.
    QorImage im(W, H, &ICSlinear709, PICwrite);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++)
                im.GetRowWF(y)[3 * x + c] = (x + 1) * (y + 1) * (c + 1) / 8.f;
    ImgInfo* info = im.GetInfo(IIFstonits);
    // Written as EXPOSURE=4 and turned back into 179 / 4 on loading, as the last check requires.
    info->stonits = 179.f / 4;
    ASSERT_TRUE(im.Write(path("q.hdr").c_str()));
    QorImage back;
    ASSERT_TRUE(back.Load(path("q.hdr").c_str()));
    ASSERT_EQ(back.Width(), W);
    ASSERT_EQ(back.Height(), H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // 8-bit mantissas: half a step of the largest component (blue, 3 times red).
            const float* v = im.GetRowF(y) + 3 * x;
            // A mantissa step is at most 1/128 of the largest component, so half a step is at most
            // 1/256; dividing by 250 leaves a little room for rounding.
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(back.GetRowF(y)[3 * x + c], v[c], v[2] / 250) << x << "," << y;
        }
    ASSERT_NE(back.HasInfo(IIFstonits), nullptr);
    EXPECT_FLOAT_EQ(back.HasInfo(IIFstonits)->stonits, 179.f / 4);
}

// ---------------------------------------------------------------- other programs' files

int run(const std::string& cmd) {
    // Returns 0 when the command succeeds. For a pipeline the shell reports the status of the last
    // command only.
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Portable float maps: rows bottom to top (vips has them top to bottom), little-endian for a
// negative scale.
bool writePfm(const std::string& path, int W, int H, const std::vector<float>& px, bool topDown) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    // The negative scale declares little-endian floats, while the rows are written in the byte
    // order of the machine, so the tests need a little-endian host.
    std::fprintf(fp, "PF\n%d %d\n-1.0\n", W, H);
    for (int k = 0; k < H; k++)
        std::fwrite(&px[3u * W * (topDown ? k : H - 1 - k)], 4, 3u * W, fp);
    // The last bytes may leave the buffer only on closing, so a full disk can show up first in
    // this result.
    return std::fclose(fp) == 0;
}

bool readPfm(const std::string& path, int* W, int* H, std::vector<float>* px, bool topDown) {
    const std::string d = readBytes(path);
    size_t i = 0;
    std::vector<std::string> tok;
    // Collects the four header words: the type, width, height and scale. They may be spread over
    // lines in any way; lines starting with # are skipped.
    while (tok.size() < 4 && i < d.size()) {
        const size_t nl = d.find('\n', i);
        if (nl == std::string::npos) return false;
        const std::string line = d.substr(i, nl - i);
        // Kept behind the line just taken, so that after the loop i is the offset of the first
        // pixel byte.
        i = nl + 1;
        if (!line.empty() && line[0] == '#') continue;
        size_t p = 0;
        while (p < line.size()) {
            const size_t q = line.find_first_of(" \t\r", p);
            const std::string t = line.substr(p, q == std::string::npos ? q : q - p);
            // Two blanks in a row give an empty word, which must not count as one of the four.
            if (!t.empty()) tok.push_back(t);
            if (q == std::string::npos) break;
            p = q + 1;
        }
    }
    // PF is the three-channel form; the gray form has a different mark and is refused.
    if (tok.size() < 4 || tok[0] != "PF") return false;
    *W = std::stoi(tok[1]);
    *H = std::stoi(tok[2]);
    const bool little = std::stod(tok[3]) < 0;
    const size_t n = 3u * *W * *H;
    // Checked before anything is copied, so the loop below cannot read beyond the end of the data.
    if (d.size() < i + 4 * n) return false;
    px->assign(n, 0);
    for (int y = 0; y < *H; y++)
        for (int k = 0; k < 3 * *W; k++) {
            // Offset of float k in row y, counted from the top. For files with the bottom row
            // first, row y lies at H - 1 - y.
            const size_t at = i + 4 * ((size_t)(topDown ? y : *H - 1 - y) * 3 * *W + k);
            uint8_t b[4];
            std::memcpy(b, d.data() + at, 4);
            // Reverses the four bytes of a big-endian float for a little-endian host.
            if (!little) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
            std::memcpy(&(*px)[(size_t)y * 3 * *W + k], b, 4);
        }
    return true;
}

// A float RGB TIFF, rows from the top.
bool readFloatTiff(const std::string& path, int* W, int* H, std::vector<float>* px) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bps = 0, fmt = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The defaulted form fills in the standard's value when a file lacks the tag, so the check
    // below never sees an unset number.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &fmt);
    // Besides the sample type, the scanline size must be 12 bytes per pixel. With the channels in
    // separate planes it would be 4, and reading row by row would give one channel only.
    bool ok = spp == 3 && bps == 32 && fmt == SAMPLEFORMAT_IEEEFP &&
              TIFFScanlineSize(tif) == (tmsize_t)(12 * w);
    if (ok) {
        *W = (int)w, *H = (int)h;
        px->assign(3u * w * h, 0);
        // Stops at the first row that cannot be read, and the function then returns false with the
        // file closed.
        for (uint32_t y = 0; ok && y < h; y++)
            ok = TIFFReadScanline(tif, &(*px)[3u * w * y], y, 0) == 1;
    }
    TIFFClose(tif);
    return ok;
}

// A peer program: how it turns a float map into a Radiance picture and back.
struct Peer {
    // Used in messages and as the suffix of the test's name, for which the framework accepts only
    // letters, digits and underscores.
    const char* name;
    // The program to look for. The tests are skipped when it is not installed.
    const char* tool;
    std::string encode; // %1 = float map in, %2 = picture out
    std::string decode; // %1 = picture in, %2 = float map out
    float maxValue;     // the largest value it keeps
    bool canonical;     // its encoder keeps the largest mantissa in 128..255
    bool topDown;       // its float maps have the top row first
    bool tiffOut;       // it decodes into a float TIFF instead of a float map
};

std::string fill(std::string cmd, const std::string& a, const std::string& b) {
    // Both marks must occur in the command: replace throws when find does not find its text. %1 is
    // filled in first, so the first path must not contain %2.
    cmd.replace(cmd.find("%1"), 2, a);
    cmd.replace(cmd.find("%2"), 2, b);
    return cmd;
}

// One entry for each program, used as parameters by both tests below. The three flags at the end
// of an entry are canonical, topDown and tiffOut.
const Peer peers[] = {
    {"oiiotool", "oiiotool", "oiiotool %1 -o %2", "oiiotool %1 -d float --compression none -o %2",
     1e30f, true, false, true},
    // vips encodes with a factor just below 256, so a largest component that is a power of 2
    // gets mantissa 127.
    {"vips", "vips", "vips float2rad %1 %2", "vips rad2float %1 %2", 1e30f, false, true, false},
    // ImageMagick 6 with 16-bit quanta keeps values up to 1 only.
    {"ImageMagick", "/usr/bin/convert", "/usr/bin/convert %1 %2", "/usr/bin/convert %1 %2", 1, true,
     false, false},
    {"pfstools", "pfsinrgbe", "pfsinpfm %1 | pfsoutrgbe %2", "pfsinrgbe %1 | pfsoutpfm %2", 1e30f,
     true, false, false},
};

// Decode a picture with the peer into floats, rows from the top.
bool peerDecode(const Peer& peer, const std::string& hdr, const std::string& stem, int* W, int* H,
                std::vector<float>* px) {
    // The extension tells the program which kind of file to write, so it has to match the way the
    // result is read afterwards.
    const std::string out = stem + (peer.tiffOut ? ".tif" : ".pfm");
    if (run(fill(peer.decode, hdr, out)) != 0) return false;
    return peer.tiffOut ? readFloatTiff(out, W, H, px) : readPfm(out, W, H, px, peer.topDown);
}

// Values of a peer's decoding against ours: decoders differ by up to half a mantissa step
// (some decode m, others m + 0.5), which is at most 1/256 of the pixel's largest component;
// 16-bit quanta add 1/65535.
void expectSamePixels(const std::vector<float>& ours, const std::vector<float>& theirs,
                      const char* what) {
    // Stops the test function early on different sizes, because the loop indexes both vectors with
    // the same i.
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    // Ends the loop after about five differences, so a picture that is wrong throughout does not
    // flood the output.
    int bad = 0;
    for (size_t i = 0; i < ours.size() && bad < 5; i += 3) {
        // The tolerance depends on the largest component of the pixel, because the exponent is
        // shared: a small component next to a large one is stored just as coarsely. The 3e-5
        // covers 1/65535, which is about 1.5e-5.
        const float m = std::max({ours[i], ours[i + 1], ours[i + 2]});
        for (int c = 0; c < 3; c++)
            if (std::fabs(ours[i + c] - theirs[i + c]) > m / 250 + 3e-5f) {
                ADD_FAILURE() << what << ": pixel " << i / 3 << " channel " << c << ": ours "
                              << ours[i + c] << ", theirs " << theirs[i + c];
                bad++;
            }
    }
}

std::vector<float> peerPicture(int W, int H, float maxValue) {
    std::vector<float> v(3u * W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++) {
                // Values from 1/24 to 23/24, none of them 0.
                float a = (float)((x * 7 + y * 13 + c * 5) % 23 + 1) / 24;
                if (x >= 20 && x < 30) a = 0.3f + 0.05f * c; // runs
                // For programs that keep large values, the rows take turns: as they are, 40 times
                // brighter, and 300 times darker. That brings in exponents on both sides of 1. The
                // others get values up to 1 only.
                if (maxValue > 1 && y % 3 == 1) a *= 40;     // brighter than 1
                if (maxValue > 1 && y % 3 == 2) a /= 300;
                v[3u * (y * W + x) + c] = a;
            }
    return v;
}

// The test framework calls this when it shows a parameter; without it the struct would be printed
// as raw bytes.
void PrintTo(const Peer& p, std::ostream* os) {
    *os << p.name;
}

class PeerTest : public RadianceTest, public ::testing::WithParamInterface<Peer> {};

TEST_P(PeerTest, ReadsTheirPictures) {
    const Peer& peer = GetParam();
    if (!haveTool(peer.tool)) GTEST_SKIP() << peer.tool << " is not installed";
    const int W = 37, H = 11;
    const std::vector<float> src = peerPicture(W, H, peer.maxValue);
    ASSERT_TRUE(writePfm(path("src.pfm"), W, H, src, peer.topDown));
    ASSERT_EQ(run(fill(peer.encode, path("src.pfm"), path("theirs.hdr"))), 0) << peer.name;
    int w, h;
    std::vector<float> theirs;
    // The program also decodes its own picture. The comparison is between two decodings of the
    // same file, so what its encoder lost does not matter.
    ASSERT_TRUE(peerDecode(peer, path("theirs.hdr"), path("theirs"), &w, &h, &theirs));
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);

    ReaderPtr r = openRad(path("theirs.hdr"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    const Read ours = readFloats(r.r, ImgRect{0, W, 0, H}, 1);
    ASSERT_EQ(ours.code, IREnone) << r->errMsg;
    expectSamePixels(ours.px, theirs, peer.name);

    // Read back and written again in their encoding, every pixel byte stays.
    if (peer.canonical) {
        // Written in the reader's own color space, so the pixels pass through without a
        // conversion.
        ImgWriteBuf wb = writeBuf(ours.px, W, H, &r->cs);
        ASSERT_GT(radianceWriter.IWwrite(path("again.hdr").c_str(), &wb), 0);
        // Decoded with the toolkit, so bytes are compared and not floats, and a different
        // run-length coding of the same pixels does no harm.
        const Decoded a = decodeFile(path("theirs.hdr")), b = decodeFile(path("again.hdr"));
        ASSERT_EQ(a.px.size(), (size_t)W * H);
        ASSERT_EQ(b.px.size(), a.px.size());
        // Holds only for programs that keep the largest mantissa at 128 or above; a pixel with 127
        // would be written again with a doubled mantissa and a lower exponent.
        for (size_t i = 0; i < a.px.size(); i++)
            ASSERT_EQ(bytesOf(a.px[i]), bytesOf(b.px[i])) << peer.name << " pixel " << i;
    }
}

TEST_P(PeerTest, TheyReadOurPictures) {
    const Peer& peer = GetParam();
    if (!haveTool(peer.tool)) GTEST_SKIP() << peer.tool << " is not installed";
    const int W = 37, H = 11;
    const std::vector<float> src = peerPicture(W, H, peer.maxValue);
    for (int quality : {-1, 100}) { // run-length and flat
        ImgWriteBuf wb = writeBuf(src, W, H, &ICSlinear709);
        // The negative value leaves the quality flag off, so the writer picks its default of
        // run-length coding.
        if (quality >= 0) {
            wb.info.flags |= IIFquality;
            wb.info.quality = quality;
        }
        ASSERT_GT(radianceWriter.IWwrite(path("ours.hdr").c_str(), &wb), 0);
        int w, h;
        std::vector<float> theirs;
        ASSERT_TRUE(peerDecode(peer, path("ours.hdr"), path("ours"), &w, &h, &theirs));
        ASSERT_EQ(w, W);
        ASSERT_EQ(h, H);
        ReaderPtr r = openRad(path("ours.hdr"));
        ASSERT_TRUE(r);
        const Read ours = readFloats(r.r, ImgRect{0, W, 0, H}, 1);
        ASSERT_EQ(ours.code, IREnone);
        // Their decoding of our file against ours; the next check compares ours with the source,
        // so that an error shared by both decoders would not go unnoticed.
        expectSamePixels(ours.px, theirs, peer.name);
        expectSamePixels(src, ours.px, "quantization"); // and close to what was written
    }
}

INSTANTIATE_TEST_SUITE_P(Radiance, PeerTest, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<Peer>& p) {
                             // The name becomes part of the test's name, so one program's tests
                             // can be selected with a filter.
                             return std::string(p.param.name);
                         });

} // namespace
