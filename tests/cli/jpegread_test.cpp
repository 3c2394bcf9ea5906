// JPEG input through the lumatic binary: files of cjpeg, ImageMagick, vips and PIL convert, at
// DCT scales exactly as djpeg decodes them; damaged and hostile files fail with one line naming
// the file; Exif written by exiftool reaches TIFF tags and Radiance header lines; -rotate 0
// turns the picture as ImageMagick's -auto-orient does; the quality travels into a re-encoding;
// JPEG-HDR files come back as HDR.
#include "qorlib/formats/exif/tiff_builder.h"
#include "qorlib/formats/jpeg/jpeg_files.h"
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace jpegtest;

namespace {

class JpegInput : public ::testing::Test {
  protected:
    std::string at(const std::string& name) const { return dir.at(name); }
    std::string make(const std::string& name, const Pixels& p, const std::string& writer) {
        const std::string path = at(name);
        return encode(p, writer, path, dir.path()) ? path : "";
    }
    // The 8-bit RGB pixels lumatic writes into a RAW file (w x h from its report).
    std::vector<uint8_t> rawOut(const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> all = {"-output", "sRGB"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(at("out.RAW"));
        const RunResult r = runLumatic(all);
        if (status) *status = r.status;
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string bytes = readFile(at("out.RAW"));
        std::remove(at("out.RAW").c_str());
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    TempDir dir{"lumatic-cli-jpegread"};
};

// Largest difference between packed RGB pixels (w wide) and the top-left of a peer's picture.
int maxDiff(const std::vector<uint8_t>& ours, int w, int h, const Pixels& peer) {
    if ((int)ours.size() != w * h * 3 || peer.w < w || peer.h < h) return 256;
    int d = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                d = std::max(d, std::abs(ours[((size_t)y * w + x) * 3 + c] -
                                         peer.at(x, y)[peer.n == 1 ? 0 : c]));
    return d;
}

TEST_F(JpegInput, FilesOfEveryEncoderConvert) {
    const char* writers[] = {
        "cjpeg -sample 1x1",
        "cjpeg -sample 2x1",
        "cjpeg",
        "cjpeg -grayscale",
        "cjpeg -progressive",
        "cjpeg -restart 1",
        "magick -quality 80 -interlace Plane",
        "vips Q=80",
        "pil quality=85, subsampling=1",
        "pil quality=70, progressive=True",
    };
    int tried = 0;
    for (const char* writer : writers) {
        const bool gray = std::strstr(writer, "gray") != nullptr;
        const std::string path = make("in.jpg", pattern(301, 203, gray ? 1 : 3), writer);
        if (path.empty()) continue;
        tried++;
        // DCT-scaled reads (libjpeg's own transforms at these scales) equal djpeg's. (Gray
        // input for RGB output is read at full size and resampled.)
        for (int step : {4, 8}) {
            if (gray) break;
            const int w = 301 / step, h = 203 / step;
            const std::vector<uint8_t> px =
                rawOut({"-dim", std::to_string(w), std::to_string(h), path});
            EXPECT_EQ(maxDiff(px, w, h, djpeg(path, step)), 0) << writer << " 1/" << step;
        }
        // At full size the dequantizing transform moves samples a little from libjpeg's own.
        const std::vector<uint8_t> px = rawOut({path});
        const Pixels peer = djpeg(path);
        EXPECT_LT(maxDiff(px, 301, 203, peer), 48) << writer;
        double sum = 0;
        for (size_t i = 0; i < px.size() && peer.px.size() * (gray ? 3 : 1) == px.size(); i++)
            sum += std::abs(px[i] - peer.px[gray ? i / 3 : i]);
        EXPECT_LT(sum / px.size(), 6) << writer;
    }
    EXPECT_GE(tried, 6);
}

TEST_F(JpegInput, DecodedRowsStayInTheirBuffers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind cannot run a sanitized binary";
#endif
    // libjpeg's own code writes the rows, where the sanitizers do not look; valgrind sees every
    // write. Odd sizes make the scaled output one pixel wider than the file's width over the
    // scale (DCT scaling rounds up), in 4:2:0 color, gray and JPEG-HDR files. libjpeg-turbo's
    // SIMD upsampling computes on uninitialised padding (djpeg's scaled output shows the same
    // under valgrind), so its plain C code runs here.
    const char* valgrind = "/usr/bin/valgrind";
    if (!haveTool(valgrind)) GTEST_SKIP() << "valgrind is not installed";
    struct PlainC {
        PlainC() { setenv("JSIMD_FORCENONE", "1", 1); }
        ~PlainC() { unsetenv("JSIMD_FORCENONE"); }
    } plainC;
    const std::string color = make("c.jpg", pattern(301, 203, 3), "cjpeg");
    const std::string gray = make("g.jpg", pattern(77, 45, 1), "cjpeg -grayscale");
    ASSERT_FALSE(color.empty());
    ASSERT_FALSE(gray.empty());
    const std::string scene = at("scene.hdr"), hdr = at("hdr.jpg");
    ASSERT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " 131 97 " + shq(scene)).c_str()), 0);
    ASSERT_EQ(runLumatic({scene, hdr}).status, 0);
    const std::vector<std::vector<std::string>> runs = {
        {"-dim", "37", "25", "-output", "sRGB", color, at("o.RAW")}, // 1/8: 38 wide
        {"-dim", "19", "11", "-output", "sRGB", gray, at("o.RAW")},  // 1/4 gray as RGB
        {"-dim", "65", "48", hdr, at("o.hdr")},                      // 1/2 float: 66 wide
    };
    for (const auto& args : runs) {
        std::vector<std::string> all = {"-q", "--error-exitcode=97", lumaticPath()};
        all.insert(all.end(), args.begin(), args.end());
        const RunResult r = runProgram(valgrind, all);
        EXPECT_EQ(r.status, 0) << args[args.size() - 2] << "\n" << r.err;
        EXPECT_EQ(r.err.find("Invalid"), std::string::npos) << r.err;
    }
}

TEST_F(JpegInput, SmallOutputOfALargePhoto) {
    if (!haveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
    const std::string path = make("photo.jpg", pattern(1600, 1200, 3), "cjpeg -quality 90");
    ASSERT_FALSE(path.empty());
    const RunResult r =
        runLumatic({"-dim", "200", "200", "-output", "sRGB", path, at("small.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = shell("tiffinfo " + shq(at("small.tif")), true);
    EXPECT_NE(info.find("Image Width: 200 Image Length: 150"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
}

// A stream that names the file and says why on one line, status 1, no output.
void expectOneLineFailure(const RunResult& r, const std::string& path, const std::string& why,
                          const std::string& out) {
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.signal, 0) << path;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out).size(), 0u) << path;
}

TEST_F(JpegInput, BadFilesFailWithOneLineNamingTheFile) {
    const std::string good = readFile(make("g.jpg", pattern(200, 150, 3), "cjpeg"));
    const std::string prog = readFile(make("p.jpg", pattern(200, 150, 3), "cjpeg -progressive"));
    ASSERT_GT(good.size(), 1000u);
    // cjpeg's frame header made 65535 x 65535 (beyond libjpeg) and 65500 x 65500.
    const size_t sof = good.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    std::string huge = good, large = good;
    huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = (char)0xFF;
    large[sof + 5] = large[sof + 7] = (char)0xFF;
    large[sof + 6] = large[sof + 8] = (char)0xDC;
    struct Case {
        const char* name;
        std::string data;
        const char* why;
    } cases[] = {
        {"truncated.jpg", good.substr(0, good.size() * 2 / 3), "Truncated file: Premature end"},
        {"truncated-progressive.jpg", prog.substr(0, prog.size() - 300),
         "Truncated file: Premature end"},
        {"only-a-marker.jpg", "\xFF\xD8", "Truncated file: JPEG datastream contains no image"},
        {"empty.jpg", "", "Truncated file: Empty input file"},
        {"png.jpg", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "Cannot open"},
        {"huge.jpg", huge, "Maximum supported image dimension is 65500 pixels"},
        {"large-few-bytes.jpg", large, "Truncated file: file too small for a 65500x65500 image"},
        {"corrupt.jpg",
         good.substr(0, good.size() / 2) + "\xFF\xD0" + good.substr(good.size() / 2 + 2),
         "Corrupt JPEG data"},
    };
    for (const Case& c : cases) {
        const std::string path = at(c.name);
        writeFile(path, c.data);
        const RunResult r = runLumatic({path, at("out.tif")});
        expectOneLineFailure(r, path, c.why, at("out.tif"));
        // The same at a DCT scale.
        const RunResult s =
            runLumatic({"-dim", "20", "20", "-output", "sRGB", path, at("out.tif")});
        expectOneLineFailure(s, path, c.why, at("out.tif"));
    }
    // A path of 5000 characters (through a folder link) is cut in the message, not overrun.
    std::string longDir = at("d");
    ASSERT_EQ(std::system(("mkdir -p " + shq(longDir)).c_str()), 0);
    std::string longPath = longDir;
    while (longPath.size() < 5000)
        longPath += "/.";
    longPath += "/truncated.jpg";
    std::system(("cp " + shq(at("truncated.jpg")) + " " + shq(longDir)).c_str());
    const RunResult r = runLumatic({longPath, at("out.tif")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.size();
}

TEST_F(JpegInput, HostileExifBlocksLeaveThePictureReadable) {
    const std::string path = make("h.jpg", pattern(64, 48, 3), "cjpeg");
    ASSERT_FALSE(path.empty());
    const std::string bytes = readFile(path);
    std::vector<std::string> segments;
    {
        // Directory offsets past the segment.
        tifftest::TiffBuilder b;
        const int d = b.ifd();
        b.raw(d, 34665, 4, 1, 0x00FFFFF0u);
        b.raw(d, 34853, 4, 1, 0xFFFFFFFFu);
        b.chainRaw(d, 70000);
        segments.push_back(tifftest::exifSegment(b.build()));
    }
    {
        // A count of 65535 entries, text without a terminator, an IFD that points to itself.
        tifftest::TiffBuilder b;
        const int d0 = b.ifd(), d1 = b.ifd();
        b.ascii(d0, 271, std::string(200, 'A'), false);
        b.ascii(d0, 272, std::string(200, 'B'), false);
        b.declareCount(d0, 65535);
        b.chain(d0, d1);
        b.chain(d1, d1);
        segments.push_back(tifftest::exifSegment(b.build()));
    }
    for (const std::string& seg : segments) {
        writeFile(at("x.jpg"), tifftest::insertSegment(bytes, seg));
        const RunResult r =
            runLumatic({"-rotate", "0", "-output", "sRGB", at("x.jpg"), at("x.tif")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(JpegInput, ExifReachesTiffTagsAndRadianceLines) {
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const std::string path = make("e.jpg", pattern(96, 64, 3), "cjpeg");
    const std::string thumb = make("t.jpg", pattern(48, 32, 3), "cjpeg");
    ASSERT_FALSE(path.empty());
    const std::string cmd =
        "exiftool -q -overwrite_original -n -Orientation=6 -Make=Canon -Model='EOS 5D' "
        "-Artist='Jo Doe' -ImageDescription='a=1;b=2;hello' -DateTimeOriginal='2021:05:06 "
        "07:08:09' -ExposureTime=0.01 -FNumber=2.8 -ISO=100 -ColorSpace=1 -GPSLatitude=48.5 "
        "-GPSLatitudeRef=S -GPSLongitude=2.25 -GPSLongitudeRef=W -GPSAltitude=100 "
        "-GPSAltitudeRef=1 -GPSTimeStamp=10:20:30 -GPSDateStamp=2021:05:06 '-ThumbnailImage<=" +
        thumb + "' " + shq(path);
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    const RunResult t = runLumatic({"-output", "sRGB", path, at("e.tif")});
    ASSERT_EQ(t.status, 0) << t.err;
    const std::string tags = shell("exiftool -s -n -Make -Model -Artist -ModifyDate "
                                   "-ImageDescription -Orientation -StoNits " +
                                   shq(at("e.tif")));
    EXPECT_NE(tags.find("Make                            : Canon"), std::string::npos) << tags;
    EXPECT_NE(tags.find("EOS 5D"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Jo Doe"), std::string::npos) << tags;
    EXPECT_NE(tags.find("2021:05:06 07:08:09"), std::string::npos) << tags;
    EXPECT_NE(tags.find("a=1;b=2;hello"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Orientation                     : 6"), std::string::npos) << tags;
    // 87 * 2.8^2 / (0.01 * 100)
    EXPECT_NE(tags.find("682.08"), std::string::npos) << tags;

    const RunResult h = runLumatic({path, at("e.hdr")});
    ASSERT_EQ(h.status, 0) << h.err;
    const std::string header = readFile(at("e.hdr")).substr(0, 600);
    for (const char* line :
         {"\nCAMERA= Canon EOS 5D version v.0\n", "\nhello\n", "\na=1\n", "\nb=2\n",
          "\nOWNER= Jo Doe\n", "\nCAPDATE= 2021:05:06 07:08:09\n", "\nGMT= 2021:05:06 10:20:30\n",
          "\nLATLONG= -48.500000 -2.250000\n", "\nEXPOSURE=2.624"})
        EXPECT_NE(header.find(line), std::string::npos) << line << header;
}

TEST_F(JpegInput, RotateZeroTurnsAsImageMagickAutoOrients) {
    if (!haveTool("exiftool") || !haveTool("/usr/bin/convert"))
        GTEST_SKIP() << "needs exiftool and ImageMagick";
    // Four flat quadrants and a bar (no two alike under any of the eight orientations).
    Pixels p{48, 32, 3, std::vector<uint8_t>(48 * 32 * 3)};
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 48; x++) {
            uint8_t* q = &p.px[((size_t)y * 48 + x) * 3];
            const int k = (x >= 24) + 2 * (y >= 16);
            const uint8_t colors[4][3] = {
                {220, 30, 30}, {30, 200, 40}, {40, 40, 210}, {230, 230, 60}};
            std::memcpy(q, colors[k], 3);
            if (y < 8 && x < 8) q[0] = q[1] = q[2] = 0;
        }
    const std::string src = make("o.jpg", p, "cjpeg -quality 95 -sample 1x1");
    ASSERT_FALSE(src.empty());
    for (int o = 1; o <= 8; o++) {
        const std::string path = at("o" + std::to_string(o) + ".jpg");
        ASSERT_EQ(std::system(("cp " + shq(src) + " " + shq(path) +
                               " && exiftool -q -overwrite_original -n -Orientation=" +
                               std::to_string(o) + " " + shq(path))
                                  .c_str()),
                  0);
        const std::vector<uint8_t> ours = rawOut({"-rotate", "0", path});
        const Pixels peer =
            parsePnm(shell("/usr/bin/convert " + shq(path) + " -auto-orient -depth 8 ppm:-"));
        const bool turned = o >= 5;
        ASSERT_EQ(peer.w, turned ? 32 : 48) << o;
        ASSERT_EQ(ours.size(), peer.px.size()) << o;
        double sum = 0;
        for (size_t i = 0; i < ours.size(); i++)
            sum += std::abs(ours[i] - peer.px[i]);
        EXPECT_LT(sum / ours.size(), 3) << "orientation " << o;
    }
}

TEST_F(JpegInput, TheQualityTravelsIntoAReencoding) {
    if (!haveTool("identify")) GTEST_SKIP() << "ImageMagick is not installed";
    // The estimate of cjpeg's tables (50, 74 for 75, 90) is the quality the writer uses.
    for (int q : {50, 75, 90}) {
        const std::string path =
            make("q.jpg", pattern(64, 64, 3), "cjpeg -quality " + std::to_string(q));
        ASSERT_FALSE(path.empty());
        const RunResult r = runLumatic({"-output", "sRGB", path, at("re.jpg")});
        ASSERT_EQ(r.status, 0) << r.err;
        const int expected = q == 75 ? 74 : q;
        const std::string ref =
            make("ref.jpg", pattern(64, 64, 3), "cjpeg -quality " + std::to_string(expected));
        EXPECT_EQ(shell("identify -format %Q " + shq(at("re.jpg"))),
                  shell("identify -format %Q " + shq(ref)))
            << q;
    }
}

TEST_F(JpegInput, JpegHdrFilesComeBackAsHdr) {
    // The sample scene written as JPEG-HDR, read back: float pixels near the scene's and the
    // calibration in the EXPOSURE line.
    const std::string scene = at("scene.hdr");
    ASSERT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " 128 96 " + shq(scene)).c_str()), 0);
    ASSERT_EQ(runLumatic({scene, at("x.jpg")}).status, 0);
    const RunResult r = runLumatic({at("x.jpg"), at("y.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readFile(at("y.hdr")).find("\nEXPOSURE="), std::string::npos);
    ASSERT_EQ(runLumatic({scene, at("a.RAW")}).status, 0);
    ASSERT_EQ(runLumatic({at("y.hdr"), at("b.RAW")}).status, 0);
    const std::string a = readFile(at("a.RAW")), b = readFile(at("b.RAW"));
    ASSERT_EQ(a.size(), (size_t)128 * 96 * 12);
    ASSERT_EQ(b.size(), a.size());
    std::vector<float> fa(a.size() / 4), fb(b.size() / 4);
    std::memcpy(fa.data(), a.data(), a.size());
    std::memcpy(fb.data(), b.data(), b.size());
    std::vector<double> err;
    for (size_t i = 0; i < fa.size(); i += 3) {
        const double la = 0.2126 * fa[i] + 0.7152 * fa[i + 1] + 0.0722 * fa[i + 2];
        const double lb = 0.2126 * fb[i] + 0.7152 * fb[i + 1] + 0.0722 * fb[i + 2];
        if (la > 1e-3) err.push_back(std::fabs(lb - la) / la);
    }
    ASSERT_FALSE(err.empty());
    std::sort(err.begin(), err.end());
    EXPECT_LT(err[err.size() / 2], 0.05);
}

} // namespace
