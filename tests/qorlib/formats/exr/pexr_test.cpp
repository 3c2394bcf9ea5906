// The OpenEXR reader and writer against files that the OpenEXR library writes and reads itself:
// every layout, compression and sample type, the windows, the parts, the attributes both ways,
// and the half-float output's clamping.
#include "pexr.h"

#include "perror.h"
#include "test_tools.h"

#include <ImfChannelList.h>
#include <ImfChromaticitiesAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfIntAttribute.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfTiledOutputFile.h>
#include <half.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sample c of pixel (x, y) (picture coordinates): multiples of 1/8 below 16, exact in half.
float value(int x, int y, int c) {
    // The remainder makes the samples wrap within a row. Pixel (1, 2) of channel 1 gives 7 + 26 +
    // 5 = 38, so 4.75, while channel 0 of row 0 climbs to 15.75 at x = 18 and drops to 0.625 at x
    // = 19. A test that relies on rising values must stay left of the wrap. The largest sample is
    // 127 / 8 = 15.875.
    return (float)((x * 7 + y * 13 + c * 5) % 128) / 8.f;
}

// Describes one test file. writeFile turns it into an OpenEXR file; what and lossless are not used
// there and only steer how a test labels and checks the result.
struct FileSpec {
    explicit FileSpec(const char* what_, Imf::PixelType type_ = Imf::HALF,
                      Imf::Compression compression_ = Imf::ZIP_COMPRESSION, int tileW_ = 0,
                      int tileH_ = 0,
                      std::vector<std::string> channels_ = {"R", "G", "B", "A"},
                      bool lossless_ = true)
        : what(what_), type(type_), compression(compression_), tileW(tileW_), tileH(tileH_),
          channels(std::move(channels_)), lossless(lossless_) {}
    // A label for SCOPED_TRACE, so that a failure inside the loop over several files says which
    // one it belongs to.
    const char* what;
    Imf::PixelType type;
    Imf::Compression compression;
    int tileW, tileH; // tiled when set
    // The position in this list, not the name, is the channel argument given to value(). With
    // {"G", "B"}, G holds value(x, y, 0) and B holds value(x, y, 1).
    std::vector<std::string> channels;
    // False for compressions that change the samples. The expected values then come from the
    // library's decode of the file and not from value().
    bool lossless;
    // The origin is away from zero and has a negative y, so picture and file coordinates differ:
    // picture pixel (0, 0) is file pixel (3, -2). A reader that mixed up the two would fail with
    // this default.
    Imath::Box2i data{Imath::V2i(3, -2), Imath::V2i(3 + 40, -2 + 22)}; // 41 x 23
    std::optional<Imath::Box2i> display; // the data window when not set
};

// Imath boxes include their max corner, hence the added 1: x from 3 to 43 is 41 columns. ImgRect
// differs, its right and bottom edges lie outside the rectangle.
int width(const Imath::Box2i& b) {
    return b.max.x - b.min.x + 1;
}
int height(const Imath::Box2i& b) {
    return b.max.y - b.min.y + 1;
}

// Write a file whose channel k holds value(x, y, k) (integers for uint channels).
void writeFile(const std::string& path, const FileSpec& s, Imf::Header* extra = nullptr) {
    // A copy of the caller's header, so its attributes reach the file. The windows and the
    // compression are then overwritten from the spec, which means a test sets the display window
    // through FileSpec and not through extra.
    Imf::Header h = extra ? *extra : Imf::Header();
    h.dataWindow() = s.data;
    h.displayWindow() = s.display ? *s.display : s.data;
    h.compression() = s.compression;
    const int W = width(s.data), H = height(s.data), n = (int)s.channels.size();
    for (const std::string& c : s.channels) h.channels().insert(c, Imf::Channel(s.type));
    // The same picture is prepared in the three sample types, interleaved by pixel. Only the array
    // that matches s.type is handed to the library below.
    std::vector<float> f((size_t)W * H * n);
    std::vector<uint32_t> u(f.size());
    std::vector<half> hv(f.size());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < n; c++) {
                const size_t i = ((size_t)y * W + x) * n + c;
                f[i] = value(x, y, c);
                // value() is a multiple of 1/8, so times 8 it is a whole number and the cast loses
                // nothing: 4.75 is stored as 38. Expected values for uint files have to be scaled
                // by 8 too.
                u[i] = (uint32_t)(f[i] * 8);
                hv[i] = half(f[i]);
            }
    Imf::FrameBuffer fb;
    const size_t size = s.type == Imf::HALF ? 2 : 4;
    const char* base = s.type == Imf::HALF    ? (const char*)hv.data()
                       : s.type == Imf::FLOAT ? (const char*)f.data()
                                              : (const char*)u.data();
    // Slice::Make gets the address of the first sample in the data window and shifts it by the
    // window's origin, since the library addresses the buffer in file coordinates. Samples of one
    // channel are n samples apart and rows are n * W samples apart; for half RGBA with W = 41 that
    // is 8 and 328 bytes.
    for (int c = 0; c < n; c++)
        fb.insert(s.channels[c], Imf::Slice::Make(s.type, base + c * size, s.data, size * n,
                                                  size * n * W));
    if (s.tileW) {
        // The tile description has to be in the header before the output file is constructed,
        // because the constructor writes the header. The last argument, 0, keeps the library from
        // using worker threads.
        h.setTileDescription(Imf::TileDescription(s.tileW, s.tileH, Imf::ONE_LEVEL));
        Imf::TiledOutputFile out(path.c_str(), h, 0);
        out.setFrameBuffer(fb);
        // Tile ranges include both ends, hence the - 1. With ONE_LEVEL there is a single
        // resolution level to write.
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    } else {
        Imf::OutputFile out(path.c_str(), h, 0);
        out.setFrameBuffer(fb);
        out.writePixels(H);
    }
}

// The library's own decode of channels of a file as floats, n a pixel.
std::vector<float> libraryDecode(const std::string& path, const std::vector<std::string>& names) {
    // The float slices make the library convert half and uint samples while reading, so one
    // comparison serves the three sample types. A requested channel that the file lacks is filled
    // with the slice's default of 0, also for A, where the reader under test is expected to give
    // 1.
    Imf::InputFile in(path.c_str(), 0);
    const Imath::Box2i dw = in.header().dataWindow();
    const int W = width(dw), H = height(dw), n = (int)names.size();
    std::vector<float> px((size_t)W * H * n);
    Imf::FrameBuffer fb;
    for (int c = 0; c < n; c++)
        fb.insert(names[c], Imf::Slice::Make(Imf::FLOAT, px.data() + c, dw, 4 * n, 4 * n * W));
    in.setFrameBuffer(fb);
    // Rows are named in file coordinates and the last one is included. For the default window this
    // is -2 to 20, not 0 to 22.
    in.readPixels(dw.min.y, dw.max.y);
    return px;
}

// Lets a unique_ptr own a reader and close it through the function table the reader carries. In r
// = open(path) the new reader is opened first and the old one closed after that.
struct ReaderCloser {
    void operator()(ImgReader* r) const {
        if (r) r->kind->IRclose(r);
    }
};
using Reader = std::unique_ptr<ImgReader, ReaderCloser>;

// A failed open can still give a reader, with errCode and errMsg telling why. Tests therefore
// check the pointer first and then errCode.
Reader open(const std::string& path) {
    return Reader(exrKind.IRopen(path.c_str()));
}

// Read rect of the current frame at step into a buffer of ours, in cs; the error code.
int readRect(ImgReader* r, const ImgColorSpace& cs, ImgRect rect, int step,
             std::vector<uint8_t>* out, ImgColorSpace* got = nullptr) {
    // Zeroing the request leaves unset fields at 0 or null. The reader may change the color space,
    // the rectangle and the buffer pointer in it, so results are taken from rb and not from the
    // arguments.
    ImgReadBuf rb{};
    rb.cs = cs;
    rb.rect = rect;
    rb.subsample = step;
    // The size is the difference of the divided edges, not the divided width. For x from 6 to 39
    // at step 3 it is 13 - 2 = 11 pixels. The rectangles used with a step have edges that are
    // multiples of it.
    const int64_t w = rect.xright / step - rect.xleft / step;
    const int64_t h = rect.ybottom / step - rect.ytop / step;
    // 16 bytes a pixel hold four float components, the largest pixel requested here, so the buffer
    // is big enough for smaller formats too. A failed read leaves zeros where nothing was stored.
    out->assign((size_t)(w * h * 16), 0);
    rb.buf = out->data();
    const int code = r->kind->IRreadRec(r, &rb);
    // When the reader cannot deliver what was asked, it replaces the pointer with memory from
    // malloc. That memory is released here and the test fails, because callers of this helper look
    // only at out. Tests that expect the replacement call IRreadRec themselves.
    if (rb.buf != out->data()) {
        std::free(rb.buf);
        ADD_FAILURE() << "the reader allocated a buffer of its own";
    }
    if (got) *got = rb.cs;
    return code;
}

// The expectation does not stop on an error, so a failed read still returns a vector of the
// expected length and the caller can index it. The component count comes from the requested color
// space, which must be a float one.
std::vector<float> readFloats(ImgReader* r, const ImgColorSpace& cs, ImgRect rect, int step = 1) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(readRect(r, cs, rect, step, &bytes), IREnone) << r->errMsg;
    const int64_t n = (rect.xright / step - rect.xleft / step) *
                      (int64_t)(rect.ybottom / step - rect.ytop / step) * PnComponents(&cs);
    std::vector<float> f((size_t)n);
    // Copying the bytes avoids reading floats through a pointer to a byte array.
    std::memcpy(f.data(), bytes.data(), f.size() * sizeof(float));
    return f;
}

// Reports of the given kind printed while f runs.
template <class F> std::string stderrOf(F f) {
    // Output is caught at the file descriptor, so it does not matter which library or stream
    // function writes to stderr. Flushing first sends older buffered text to the real stderr; the
    // flush after f puts the last text into the file before descriptor 2 is switched back.
    std::fflush(stderr);
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/exr-stderr-XXXXXX";
    const int fd = mkstemp(tmpl);
    const int saved = dup(2);
    dup2(fd, 2);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // Descriptor 2 was a duplicate of fd and shared its file position, which now stands behind the
    // captured text. Without the seek the loop would read nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(fd);
    unlink(tmpl);
    return out;
}

// Only the format changes; sample type, gamma and primaries stay those of the file. This asks for
// alpha without asking for any other conversion.
ImgColorSpace rgbaOf(const ImgColorSpace& cs) {
    ImgColorSpace c = cs;
    c.format = IPFrgba;
    return c;
}

// googletest builds a new fixture for each test, so each has its own TempDir object. at() gives
// the path of a name inside it.
class ExrRead : public ::testing::Test {
  protected:
    TempDir tmp{"lumatic-exr"};
    std::string at(const char* name) const { return tmp.at(name); }
};

TEST_F(ExrRead, EveryLayoutDeliversTheFilesSamples) {
    // The cases vary sample type, compression, tile size and channel set together. Odd tiles of
    // 5x3 do not divide the 41x23 picture, so tiles at the right and lower edges are partial.
    const FileSpec specs[] = {
        FileSpec("half ZIP scanlines"),
        FileSpec("float PIZ tiles 5x3", Imf::FLOAT, Imf::PIZ_COMPRESSION, 5, 3),
        FileSpec("uint uncompressed", Imf::UINT, Imf::NO_COMPRESSION),
        FileSpec("half RLE tiles 16x16", Imf::HALF, Imf::RLE_COMPRESSION, 16, 16),
        FileSpec("float ZIPS, RGB only", Imf::FLOAT, Imf::ZIPS_COMPRESSION, 0, 0, {"R", "G", "B"}),
        FileSpec("half DWAA", Imf::HALF, Imf::DWAA_COMPRESSION, 0, 0, {"R", "G", "B", "A"}, false),
        FileSpec("half B44A tiles", Imf::HALF, Imf::B44A_COMPRESSION, 8, 8, {"R", "G", "B", "A"},
                 false),
        // The library stores channels sorted by name: the names decide, not the order.
        FileSpec("only G and B", Imf::HALF, Imf::ZIP_COMPRESSION, 0, 0, {"G", "B"}),
    };
    for (const FileSpec& s : specs) {
        SCOPED_TRACE(s.what);
        const std::string path = at("in.exr");
        writeFile(path, s);
        // What the library decodes, channel by channel; a channel the file lacks is 0.
        const std::vector<float> ref = libraryDecode(path, {"R", "G", "B", "A"});
        const int W = 41, H = 23;
        // Gives the sample the reader should deliver at a picture position, with c counted in R,
        // G, B, A order whatever the file's channels are.
        auto expected = [&](int x, int y, int c) -> float {
            // Finds where the wanted channel stands in the spec, since writeFile numbered the
            // samples that way. In the file with only G and B, G is found at 0 and B at 1, so
            // pixel (0, 0) is expected as 0, 0, 0.625.
            const size_t k = std::find(s.channels.begin(), s.channels.end(),
                                       std::string(1, "RGBA"[c])) -
                             s.channels.begin();
            // A missing color reads as 0 and missing alpha as 1, opaque. The library's 0 cannot
            // serve as reference for alpha, so this case comes before the lossy one.
            if (k == s.channels.size()) return c == 3 ? 1.f : 0.f;
            if (!s.lossless) return ref[((size_t)y * W + x) * 4 + c];
            return s.type == Imf::UINT ? value(x, y, (int)k) * 8 : value(x, y, (int)k);
        };
        Reader r = open(path);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
        EXPECT_EQ(r->xres, W);
        EXPECT_EQ(r->yres, H);
        EXPECT_EQ(r->nframes, 1);
        EXPECT_EQ(r->cs.dtype, IDTfloat);
        EXPECT_EQ(r->cs.format, IPFrgb);
        EXPECT_FLOAT_EQ(r->cs.gamma, 1.f);
        // The checks in this file show the order of prims for RGB: red, green, blue, then white,
        // each as x and y. These two are the green x and the white y.
        EXPECT_FLOAT_EQ(r->cs.prims[1][0], 0.30f); // Rec. 709 without chromaticities
        EXPECT_FLOAT_EQ(r->cs.prims[3][1], 0.3290f);
        ASSERT_NE(r->encoding, nullptr);

        const std::vector<float> all = readFloats(r.get(), r->cs, ImgRect{0, W, 0, H});
        // Mismatches are counted and checked once, so a wrong layout gives one failure with a
        // number instead of thousands of lines. The comparison is exact: float holds the half
        // samples and these uint values without loss.
        int bad = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int c = 0; c < 3; c++)
                    bad += all[((size_t)y * W + x) * 3 + c] != expected(x, y, c);
        EXPECT_EQ(bad, 0);
        // With alpha, a rectangle at step 3: every third pixel of every third row.
        const ImgRect rect{6, 39, 3, 21};
        // The result is 11 by 6 pixels. The first is picture pixel (6, 3) and the last is (6 + 3 *
        // 10, 3 + 3 * 5) = (36, 18), both inside the edges 39 and 21.
        const std::vector<float> part = readFloats(r.get(), rgbaOf(r->cs), rect, 3);
        bad = 0;
        const int w = 39 / 3 - 6 / 3;
        for (int j = 0; j < 21 / 3 - 1; j++)
            for (int i = 0; i < w; i++)
                for (int c = 0; c < 4; c++)
                    bad += part[((size_t)j * w + i) * 4 + c] != expected(6 + 3 * i, 3 + 3 * j, c);
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(ExrRead, EncodingNamesTheStoredForm) {
    const std::string path = at("t.exr");
    // The description lists tiling, compression, sample type and channels, in that order. Scanline
    // files have no word for their layout, as the second file shows.
    writeFile(path, FileSpec("", Imf::FLOAT, Imf::PIZ_COMPRESSION, 4, 4, {"R", "G", "B"}));
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone);
    EXPECT_STREQ(r->encoding, "tiled PIZ float RGB");
    writeFile(path, FileSpec("", Imf::HALF, Imf::DWAA_COMPRESSION, 0, 0, {"Y", "A"}));
    r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone);
    EXPECT_STREQ(r->encoding, "DWAA half YA");
}

TEST_F(ExrRead, LuminanceIsGrayWithTheWhiteOfTheChromaticities) {
    const std::string path = at("y.exr");
    Imf::Header h;
    const Imf::Chromaticities c(Imath::V2f(0.7f, 0.3f), Imath::V2f(0.2f, 0.7f),
                                Imath::V2f(0.1f, 0.05f), Imath::V2f(0.32f, 0.34f));
    Imf::addChromaticities(h, c);
    // writeFile keeps the chromaticities from h and gives Y the values of channel 0 and A those of
    // channel 1, so the gray samples are compared with value(x, y, 0).
    writeFile(path, FileSpec("", Imf::HALF, Imf::ZIP_COMPRESSION, 0, 0, {"Y", "A"}), &h);
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone) << (r ? r->errMsg : "");
    EXPECT_EQ(r->cs.format, IPFgray);
    // A gray color space keeps only a white point, in the first entry of prims, where an RGB space
    // has its red. The entry after it is expected to be 0.
    EXPECT_FLOAT_EQ(r->cs.prims[0][0], 0.32f);
    EXPECT_FLOAT_EQ(r->cs.prims[0][1], 0.34f);
    EXPECT_FLOAT_EQ(r->cs.prims[1][0], 0.f);
    const std::vector<float> px = readFloats(r.get(), r->cs, ImgRect{0, 41, 0, 23});
    int bad = 0;
    for (int y = 0; y < 23; y++)
        for (int x = 0; x < 41; x++)
            bad += px[(size_t)y * 41 + x] != value(x, y, 0);
    EXPECT_EQ(bad, 0);
    // Alpha comes only with RGB data: an RGBA request gets the gray row.
    ImgReadBuf rb{};
    // The buffer pointer is null here, so the reader allocates the memory and the test has to free
    // it. The reader also rewrites the format to gray and cuts the rectangle from 23 rows to one,
    // which is how the caller learns what it got.
    rb.cs = rgbaOf(r->cs);
    rb.rect = ImgRect{0, 41, 0, 23};
    rb.subsample = 1;
    ASSERT_EQ(exrKind.IRreadRec(r.get(), &rb), IREnone);
    EXPECT_EQ(rb.cs.format, IPFgray);
    EXPECT_EQ(rb.rect.ybottom, 1);
    // Index 40 is the last pixel of the row: 280 % 128 = 24, so 3.0. It lies there only if the row
    // has one component a pixel.
    EXPECT_EQ(reinterpret_cast<const float*>(rb.buf)[40], value(40, 0, 0));
    std::free(rb.buf);
}

TEST_F(ExrRead, LuminanceChromaFirstPartReadsAsTheLibraryConvertsIt) {
    const std::string path = at("yc.exr");
    const int W = 32, H = 18;
    // Luminance/chroma files store chroma at half resolution in both directions, so W and H are
    // even and the colors change slowly. Red rises from 0.2 to 0.975 across and blue falls from
    // 0.9 to about 0.33 downwards, which keeps the loss within the 0.05 allowed below. Sharp edges
    // would not pass.
    std::vector<Imf::Rgba> src((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            src[(size_t)y * W + x] = Imf::Rgba(half(0.2f + x / 40.f), half(0.5f),
                                               half(0.9f - y / 30.f), half(1));
    {
        // The inner block matters: the destructor completes the file, including its table of line
        // offsets, before anything opens it for reading.
        Imf::RgbaOutputFile out(path.c_str(), W, H, Imf::WRITE_YC, 1.f, Imath::V2f(0, 0), 1.f,
                                Imf::INCREASING_Y, Imf::PIZ_COMPRESSION, 0);
        out.setFrameBuffer(src.data(), 1, W);
        out.writePixels(H);
    }
    std::vector<Imf::Rgba> ref((size_t)W * H);
    {
        Imf::RgbaInputFile in(path.c_str(), 0);
        in.setFrameBuffer(ref.data(), 1, W);
        in.readPixels(0, H - 1);
    }
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone) << (r ? r->errMsg : "");
    EXPECT_EQ(r->cs.format, IPFrgb);
    EXPECT_STREQ(r->encoding, "PIZ half luminance/chroma");
    const std::vector<float> px = readFloats(r.get(), r->cs, ImgRect{0, W, 0, H});
    // Two separate checks. bad asks for exactly the library's own conversion to RGB; far compares
    // with the source picture, so an error common to both decoders would still show.
    int bad = 0, far = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        const float want[3] = {ref[i].r, ref[i].g, ref[i].b};
        const float orig[3] = {src[i].r, src[i].g, src[i].b};
        for (int c = 0; c < 3; c++) {
            bad += px[i * 3 + c] != want[c];
            far += std::fabs(px[i * 3 + c] - orig[c]) > 0.05f;
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(far, 0);
    // A row in the middle at step 2, through the bands.
    const std::vector<float> row = readFloats(r.get(), r->cs, ImgRect{2, 30, 8, 10}, 2);
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(row[(size_t)i * 3 + 2], (float)ref[(size_t)8 * W + 2 + 2 * i].b) << i;
}

TEST_F(ExrRead, PartsAreFrames) {
    const std::string path = at("parts.exr");
    {
        std::vector<Imf::Header> headers(3);
        const int sizes[3][2] = {{8, 4}, {5, 6}, {3, 3}};
        const char* chans[3] = {"RGB", "Y", "Z"};
        for (int p = 0; p < 3; p++) {
            // The parts share their display window; their data windows differ.
            Imf::Header& h = headers[p];
            // The size given here sets the shared display window, 8 by 6, which contains the three
            // data windows. Shared attributes must agree between parts, because the output file
            // below is told not to override them.
            h = Imf::Header(8, 6);
            h.dataWindow() = Imath::Box2i(Imath::V2i(0, 0),
                                          Imath::V2i(sizes[p][0] - 1, sizes[p][1] - 1));
            // A file with several parts needs a type and a distinct name for each part.
            h.setName(std::string("part") + (char)('0' + p));
            h.setType(Imf::SCANLINEIMAGE);
            for (const char* c = chans[p]; *c; c++)
                h.channels().insert(std::string(1, *c), Imf::Channel(Imf::FLOAT));
        }
        Imf::MultiPartOutputFile out(path.c_str(), headers.data(), 3, false, 0);
        for (int p = 0; p < 3; p++) {
            Imf::OutputPart part(out, p);
            const int W = sizes[p][0], H = sizes[p][1], n = (int)std::strlen(chans[p]);
            std::vector<float> px((size_t)W * H * n);
            // Samples carry their part and position. Part 0 has 8 * 4 * 3 = 96 samples, 0 to 95,
            // and part 1 has 5 * 6 = 30, from 100 to 129. A read from the wrong part or with the
            // wrong size shows in the first or last sample.
            for (size_t i = 0; i < px.size(); i++)
                px[i] = (float)(100 * p + i);
            Imf::FrameBuffer fb;
            for (int c = 0; c < n; c++)
                fb.insert(std::string(1, chans[p][c]),
                          Imf::Slice::Make(Imf::FLOAT, px.data() + c,
                                           Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(W - 1, H - 1)),
                                           4 * n, 4 * n * W));
            part.setFrameBuffer(fb);
            part.writePixels(H);
        }
    }
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone) << (r ? r->errMsg : "");
    EXPECT_EQ(r->nframes, 3);
    EXPECT_EQ(r->seqKind, 1);
    EXPECT_EQ(r->frame, 0);
    EXPECT_EQ(r->xres, 8);
    EXPECT_EQ(r->cs.format, IPFrgb);
    std::vector<float> px = readFloats(r.get(), r->cs, ImgRect{0, 8, 0, 4});
    EXPECT_EQ(px[0], 0.f);
    EXPECT_EQ(px[95], 95.f);

    // With 0 as the last argument the part is counted from the start of the file. After the seek
    // the size and the color space belong to the new part, so a caller must take them from the
    // reader again before it reads.
    ASSERT_EQ(exrKind.IRseekFrame(r.get(), 1, 0), IREnone) << r->errMsg;
    EXPECT_EQ(r->frame, 1);
    EXPECT_EQ(r->xres, 5);
    EXPECT_EQ(r->yres, 6);
    EXPECT_EQ(r->cs.format, IPFgray);
    px = readFloats(r.get(), r->cs, ImgRect{0, 5, 0, 6});
    EXPECT_EQ(px[0], 100.f);
    EXPECT_EQ(px[29], 129.f);

    // A part without pixels of ours, and one past the last.
    EXPECT_EQ(exrKind.IRseekFrame(r.get(), 1, 1), IREunsupported);
    EXPECT_STREQ(r->errMsg, "no R, G, B or Y channel");
    EXPECT_EQ(exrKind.IRseekFrame(r.get(), 3, 0), IREtruncated);
    EXPECT_STREQ(r->errMsg, "no more parts");
    // Failed seeks must leave the reader usable: the first part can be selected again and its last
    // sample is still right.
    ASSERT_EQ(exrKind.IRseekFrame(r.get(), 0, 0), IREnone);
    px = readFloats(r.get(), r->cs, ImgRect{0, 8, 0, 4});
    EXPECT_EQ(px[95], 95.f);
}

TEST_F(ExrRead, StandardAttributesIntoTheMetadata) {
    const std::string path = at("attr.exr");
    Imf::Header h;
    Imf::addChromaticities(h, Imf::Chromaticities(Imath::V2f(0.68f, 0.32f),
                                                  Imath::V2f(0.265f, 0.69f),
                                                  Imath::V2f(0.15f, 0.06f),
                                                  Imath::V2f(0.314f, 0.351f)));
    Imf::addWhiteLuminance(h, 250.f);
    Imf::addOwner(h, "Ann Owner");
    Imf::addComments(h, "first line\nsecond line");
    Imf::addCapDate(h, "2021:06:07 08:09:10");
    Imf::addUtcOffset(h, -7200.f); // universal time is two hours earlier
    Imf::addLongitude(h, 2.35f);
    Imf::addLatitude(h, 48.85f);
    Imf::addAltitude(h, 35.f);
    Imf::addExpTime(h, 0.01f);
    Imf::addAperture(h, 2.8f);
    Imf::addIsoSpeed(h, 200.f);
    Imf::addFocus(h, 3.5f);
    Imf::addXDensity(h, 300.f);
    h.pixelAspectRatio() = 2.f;
    // The display window is larger than the data window (3,-2)-(43,20) and starts left of and
    // above it.
    FileSpec s("");
    // The two windows are given in the same file coordinates. It is their difference that the
    // reader reports as a crop.
    s.display = Imath::Box2i(Imath::V2i(0, -5), Imath::V2i(49, 29));
    writeFile(path, s, &h);
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone) << (r ? r->errMsg : "");
    EXPECT_FLOAT_EQ(r->cs.prims[0][0], 0.68f);
    EXPECT_FLOAT_EQ(r->cs.prims[1][1], 0.69f);
    EXPECT_FLOAT_EQ(r->cs.prims[3][0], 0.314f);
    EXPECT_FLOAT_EQ(r->pixAspect, 2.f);
    ImgInfo info;
    ASSERT_EQ(exrKind.IRgetInfo(r.get(), &info), IREnone);
    // A flag tells whether the matching field of info holds something, so the tests check the flag
    // beside the value for most fields.
    EXPECT_TRUE(info.flags & IIFstonits);
    EXPECT_FLOAT_EQ(info.stonits, 250.f);
    EXPECT_STREQ(info.owner, "Ann Owner");
    // The attribute has no newline at its end and the reader adds one. The writer takes it off
    // again, so a comment does not grow with each round trip.
    EXPECT_STREQ(info.comments, "first line\nsecond line\n");
    EXPECT_STREQ(info.capdate, "2021:06:07 08:09:10");
    EXPECT_TRUE(info.flags & IIFgmtdate);
    EXPECT_STREQ(info.gmtdate, "2021:06:07 06:09:10");
    EXPECT_TRUE(info.flags & IIFlatlong);
    EXPECT_FLOAT_EQ(info.latitude, 48.85f);
    EXPECT_FLOAT_EQ(info.longitude, 2.35f);
    EXPECT_TRUE(info.flags & IIFaltitude);
    EXPECT_FLOAT_EQ(info.altitude, 35.f);
    EXPECT_TRUE(info.flags & IIFexptime);
    EXPECT_FLOAT_EQ(info.exptime, 0.01f);
    EXPECT_TRUE(info.flags & IIFaperture);
    EXPECT_FLOAT_EQ(info.aperture, 2.8f);
    EXPECT_TRUE(info.flags & IIFasa);
    EXPECT_FLOAT_EQ(info.asa, 200.f);
    EXPECT_TRUE(info.flags & IIFfocusdist);
    EXPECT_FLOAT_EQ(info.focusdist, 3.5f);
    EXPECT_TRUE(info.flags & IIFhdensity);
    EXPECT_FLOAT_EQ(info.hdensity, 300.f);
    // The display window in picture coordinates: x from 0 - 3, y from -5 - (-2).
    ASSERT_TRUE(info.flags & IIFcrop);
    EXPECT_EQ(info.crop.xleft, -3);
    EXPECT_EQ(info.crop.xright, 50 - 3);
    EXPECT_EQ(info.crop.ytop, -3);
    EXPECT_EQ(info.crop.ybottom, 30 + 2);

    // Without attributes: nothing but the defaults, and no crop.
    writeFile(path, FileSpec(""));
    r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone);
    // info still holds the first file's metadata, so flags of 0 prove that IRgetInfo resets them.
    // With the display window equal to the data window there is no crop to report either.
    ASSERT_EQ(exrKind.IRgetInfo(r.get(), &info), IREnone);
    EXPECT_EQ(info.flags, 0u);
}

TEST_F(ExrRead, UnusableAttributesAreTracedAndIgnored) {
    const std::string path = at("odd.exr");
    Imf::Header h;
    // Two kinds of unusable attribute are mixed. owner, whiteLuminance, chromaticities and
    // isoSpeed have a type other than the expected one, while expTime, aperture, capDate and
    // pixelAspectRatio have the right type and a value that makes no sense. Neither kind may make
    // the file unreadable.
    h.insert("owner", Imf::FloatAttribute(3.f));
    h.insert("whiteLuminance", Imf::StringAttribute("bright"));
    h.insert("chromaticities", Imf::StringAttribute("709"));
    h.insert("expTime", Imf::FloatAttribute(-1.f));
    h.insert("aperture", Imf::FloatAttribute(NAN));
    h.insert("capDate", Imf::StringAttribute("yesterday"));
    h.insert("isoSpeed", Imf::IntAttribute(100));
    h.pixelAspectRatio() = 1000.f;
    writeFile(path, FileSpec(""), &h);
    // The print action is added for trace reports and the old actions are put back afterwards, so
    // other tests in the same process keep their settings.
    const int before = PgetErrorActions(ERtrace);
    PsetErrorActions(ERtrace, before | ERAprint);
    Reader r;
    ImgInfo info;
    // Opening and IRgetInfo are both captured, since attributes are used at either point. The
    // reader is declared outside because its fields are checked after stderr is back. The ASSERT
    // macros need a lambda that returns void.
    const std::string err = stderrOf([&] {
        r = open(path);
        ASSERT_TRUE(r && r->errCode == IREnone);
        ASSERT_EQ(exrKind.IRgetInfo(r.get(), &info), IREnone);
    });
    PsetErrorActions(ERtrace, before);
    EXPECT_EQ(info.flags, 0u) << err;
    EXPECT_FLOAT_EQ(r->pixAspect, 1.f);
    EXPECT_FLOAT_EQ(r->cs.prims[0][0], 0.64f);
    for (const char* name : {"owner (float)", "whiteLuminance (string)", "chromaticities (string)",
                             "expTime (float)", "aperture (float)", "capDate (string)",
                             "isoSpeed (int)", "pixelAspectRatio (float)"})
        EXPECT_NE(err.find(std::string("attribute ") + name + " ignored"), std::string::npos)
            << name << "\n"
            << err;
    EXPECT_NE(err.find("pexr.cpp@"), std::string::npos) << err;
    EXPECT_NE(err.find(">trace: " + path + ": attribute"), std::string::npos) << err;
}

TEST_F(ExrRead, ChromaticitiesThatNameNoColorSpaceAreIgnored) {
    const std::string path = at("c.exr");
    // The first set spans no triangle. In the second, y of white is 0, and XYZ of a chromaticity
    // needs a division by y. In the third a single NaN spoils otherwise usable values.
    const Imf::Chromaticities bad[] = {
        {Imath::V2f(0.3f, 0.3f), Imath::V2f(0.3f, 0.3f), Imath::V2f(0.3f, 0.3f),
         Imath::V2f(0.3f, 0.3f)},                                       // one point
        {Imath::V2f(0.64f, 0.33f), Imath::V2f(0.3f, 0.6f), Imath::V2f(0.15f, 0.06f),
         Imath::V2f(0.3f, 0.f)},                                        // white of no luminance
        {Imath::V2f(NAN, 0.33f), Imath::V2f(0.3f, 0.6f), Imath::V2f(0.15f, 0.06f),
         Imath::V2f(0.3127f, 0.329f)},
    };
    for (const auto& c : bad) {
        Imf::Header h;
        Imf::addChromaticities(h, c);
        writeFile(path, FileSpec(""), &h);
        Reader r = open(path);
        ASSERT_TRUE(r && r->errCode == IREnone);
        // The whole set falls back to Rec. 709, not only the bad entry. The second set has Rec.
        // 709 primaries itself, so there it is the white check that detects the fallback; in the
        // third it is the red one.
        EXPECT_FLOAT_EQ(r->cs.prims[0][0], 0.64f);
        EXPECT_FLOAT_EQ(r->cs.prims[3][1], 0.3290f);
    }
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

TEST_F(ExrRead, FailuresCarryTheirReason) {
    const std::string path = at("f.exr");
    writeFile(path, FileSpec("", Imf::FLOAT, Imf::NO_COMPRESSION));
    // Cut inside the last rows: the header opens, the read fails.
    const long size = fileSize(path);
    // A row has 41 * 4 * 4 = 656 bytes of samples, so 100 bytes less damages only the last row.
    // The header and the table of offsets at the front stay whole, which is why the open succeeds.
    ASSERT_EQ(truncate(path.c_str(), size - 100), 0);
    Reader r = open(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errCode, IREnone) << r->errMsg;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(readRect(r.get(), r->cs, ImgRect{0, 41, 0, 23}, 1, &bytes), IREtruncated);
    EXPECT_NE(std::string(r->errMsg).find("Early end of file"), std::string::npos) << r->errMsg;

    // Cut so far that the samples cannot be there at all: refused before any is read.
    writeFile(path, FileSpec("", Imf::FLOAT, Imf::NO_COMPRESSION));
    // The samples alone need 656 * 23 = 15088 bytes uncompressed, more than half of the file. The
    // size is therefore enough to refuse it at open.
    ASSERT_EQ(truncate(path.c_str(), fileSize(path) / 2), 0);
    r = open(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errCode, IREtruncated);
    EXPECT_EQ(std::string(r->errMsg),
              std::to_string(fileSize(path)) + " bytes cannot hold a 41x23 picture");
    // A 4000 x 4000 half RGB file without its chunks: deflate needs at least 1/1032 of the 96 MB.
    {
        Imf::Header h(4000, 4000);
        h.compression() = Imf::ZIP_COMPRESSION;
        for (const char* c : {"R", "G", "B"}) h.channels().insert(c, Imf::Channel(Imf::HALF));
        // No pixels are written: the file is closed at the end of the block with just its header
        // and the offset table.
        Imf::OutputFile out(path.c_str(), h, 0);
    }
    // Checks the test's own premise: below 93023 bytes even the best deflate ratio could not hold
    // the picture, so the refusal that follows can come from that limit.
    ASSERT_LT(fileSize(path), 96000000 / 1032);
    r = open(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errCode, IREtruncated);
    EXPECT_EQ(std::string(r->errMsg),
              std::to_string(fileSize(path)) + " bytes cannot hold a 4000x4000 picture");

    std::FILE* fp = std::fopen(path.c_str(), "wb");
    std::fputs("not an image at all", fp);
    std::fclose(fp);
    r = open(path);
    ASSERT_TRUE(r);
    // A file that is not OpenEXR gets a format error, apart from the truncation code used for
    // files that are recognized but too short.
    EXPECT_EQ(r->errCode, IREformat);
    EXPECT_NE(std::string(r->errMsg).find("File is not an OpenEXR file"), std::string::npos) << r->errMsg;
}

TEST_F(ExrRead, RequestsItCannotServeGetTheNativeEncodingInOneRow) {
    const std::string path = at("n.exr");
    writeFile(path, FileSpec("", Imf::HALF, Imf::ZIP_COMPRESSION, 0, 0, {"R", "G", "B"}));
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone);
    for (const ImgColorSpace* cs : {&ICSgray16, &ICSlog709, &ICSlinearP3}) {
        // A new request in each round, with a null buffer, so the reader allocates and the test
        // frees. The reader writes its own color space into rb.cs, which is why the constant is
        // copied first.
        ImgReadBuf rb{};
        rb.cs = PcopyColorSpace(*cs);
        rb.rect = ImgRect{2, 10, 5, 9};
        rb.subsample = 1;
        ASSERT_EQ(exrKind.IRreadRec(r.get(), &rb), IREnone) << r->errMsg;
        ASSERT_NE(rb.buf, nullptr);
        EXPECT_TRUE(PmatchColorSpace(&rb.cs, &r->cs, PCMall));
        // The row delivered is the first of the rectangle, and the request is cut from rows 5 to 9
        // down to 5 to 6. A caller can go on from there row by row.
        EXPECT_EQ(rb.rect.ytop, 5);
        EXPECT_EQ(rb.rect.ybottom, 6);
        const float* f = reinterpret_cast<const float*>(rb.buf);
        // The row starts at the rectangle's left edge, column 2: 14 + 65 = 79, so 9.875. The last
        // of its 8 pixels is column 9, whose blue is 138 % 128 = 10, so 1.25.
        EXPECT_EQ(f[0], value(2, 5, 0));
        EXPECT_EQ(f[7 * 3 + 2], value(9, 5, 2));
        std::free(rb.buf);
    }
    // Outside the picture.
    std::vector<uint8_t> bytes;
    // The right edge may equal the width of 41 but not pass it.
    EXPECT_EQ(readRect(r.get(), r->cs, ImgRect{0, 42, 0, 1}, 1, &bytes), IREunknown);
    EXPECT_STREQ(r->errMsg, "illegal read rectangle");
}

TEST_F(ExrRead, EightBitReadsAreToneMapped) {
    const std::string path = at("tm.exr");
    writeFile(path, FileSpec("", Imf::HALF, Imf::ZIP_COMPRESSION, 0, 0, {"R", "G", "B"}));
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone);
    ImgColorSpace srgb = PcopyColorSpace(ICSsRGB);
    std::vector<uint8_t> bytes, again;
    ImgColorSpace got{};
    ASSERT_EQ(readRect(r.get(), srgb, ImgRect{0, 41, 0, 23}, 1, &bytes, &got), IREnone);
    EXPECT_EQ(got.dtype, IDTubyte);
    // Brighter samples give brighter bytes (value() rises with x along a row).
    EXPECT_LT(bytes[(size_t)3 * 0 + 1], bytes[(size_t)3 * 8 + 1]);
    // A rectangle at step 2 takes the same mapping's bytes of every second pixel.
    ASSERT_EQ(readRect(r.get(), srgb, ImgRect{4, 40, 2, 22}, 2, &again), IREnone);
    for (int j = 0; j < 10; j++)
        for (int i = 0; i < 18; i++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(again[((size_t)j * 18 + i) * 3 + c],
                          bytes[((size_t)(2 + 2 * j) * 41 + 4 + 2 * i) * 3 + c])
                    << i << "," << j;
    // A black picture cannot be tone-mapped.
    {
        Imf::Header hb;
        hb.dataWindow() = hb.displayWindow() = Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 3));
        hb.channels().insert("Y", Imf::Channel(Imf::HALF));
        Imf::OutputFile out(path.c_str(), hb, 0);
        std::vector<half> zero(16, half(0.f));
        Imf::FrameBuffer fb;
        fb.insert("Y", Imf::Slice::Make(Imf::HALF, zero.data(), hb.dataWindow()));
        out.setFrameBuffer(fb);
        out.writePixels(4);
    }
    r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone) << (r ? r->errMsg : "");
    ImgColorSpace gray8 = PcopyColorSpace(ICSgray8);
    // The file opens normally and the error appears only when 8-bit samples are asked for, because
    // only that read needs a tone curve.
    EXPECT_EQ(readRect(r.get(), gray8, ImgRect{0, 4, 0, 4}, 1, &bytes), IREformat);
    EXPECT_STREQ(r->errMsg, "Cannot tone-map black image");
}

// ---------------------------------------------------------------- writer

struct Written {
    // Above 0 after a successful write and 0 after a failed one. The quality test also compares it
    // as the size of the file.
    long result = 0;
    std::string err;
};

// The result only points at px and cs, so both must outlive the write. Samples have to be floats:
// a row of 37 RGB pixels is 37 * 3 * 4 = 444 bytes. Metadata starts from the defaults, and tests
// set the fields they need together with their flags.
ImgWriteBuf writeBuf(const std::vector<float>& px, int W, int H, const ImgColorSpace* cs) {
    ImgWriteBuf wb{};
    wb.xres = W;
    wb.yres = H;
    wb.rowsize = W * PnComponents(cs) * 4;
    wb.pixAspect = 1.f;
    wb.csp = cs;
    wb.info = defImgInfo;
    wb.img = reinterpret_cast<const uint8_t*>(px.data());
    return wb;
}

// Write through the writer, with warnings printed as the program prints them.
Written write(const std::string& path, const ImgWriteBuf& wb) {
    Written w;
    // Warnings are set to print only for the time of the write. An empty err then means that the
    // writer gave no warning, which several tests check.
    const int before = PgetErrorActions(ERwarning);
    PsetErrorActions(ERwarning, before | ERAprint);
    w.err = stderrOf([&] { w.result = exrWriter.IWwrite(path.c_str(), &wb); });
    PsetErrorActions(ERwarning, before);
    return w;
}

// Takes over the temporary folder and at(), while the writer's tests get a suite name of their
// own.
class ExrWrite : public ExrRead {};

TEST_F(ExrWrite, QualityChoosesSampleTypeAndCompression) {
    const struct {
        int quality;
        Imf::Compression compression;
        Imf::PixelType type;
        const char* description;
    } cases[] = {
        {-1, Imf::ZIP_COMPRESSION, Imf::HALF, "OpenEXR ZIP half RGB"},
        {100, Imf::ZIP_COMPRESSION, Imf::FLOAT, "OpenEXR ZIP float RGB"},
        {99, Imf::ZIP_COMPRESSION, Imf::HALF, "OpenEXR ZIP half RGB"},
        {80, Imf::ZIP_COMPRESSION, Imf::HALF, "OpenEXR ZIP half RGB"},
        {79, Imf::PIZ_COMPRESSION, Imf::HALF, "OpenEXR PIZ half RGB"},
        {50, Imf::PIZ_COMPRESSION, Imf::HALF, "OpenEXR PIZ half RGB"},
        {49, Imf::DWAA_COMPRESSION, Imf::HALF, "OpenEXR DWAA half RGB"},
        {0, Imf::DWAA_COMPRESSION, Imf::HALF, "OpenEXR DWAA half RGB"},
    };
    const int W = 37, H = 45; // more rows than one chunk of any of them
    // Dividing by 3 gives samples that mostly have no exact half value, so float and half output
    // can be told apart. The largest is 0.1 + 15.875 / 3, about 5.4.
    std::vector<float> px((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++)
                px[((size_t)y * W + x) * 3 + c] = 0.1f + value(x, y, c) / 3.f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        // The description is checked with the same quality as the file, so the two choices cannot
        // drift apart. -1 stands for no quality given; the write then leaves the flag unset.
        EXPECT_STREQ(exrWriter.IWdescribe(&ICSlinear709, c.quality), c.description);
        ImgWriteBuf wb = writeBuf(px, W, H, &ICSlinear709);
        if (c.quality >= 0) {
            wb.info.quality = c.quality;
            wb.info.flags |= IIFquality;
        }
        const std::string path = at("q.exr");
        const Written w = write(path, wb);
        ASSERT_GT(w.result, 0) << w.err;
        EXPECT_EQ(w.err, "");
        Imf::InputFile in(path.c_str(), 0);
        EXPECT_EQ(in.header().compression(), c.compression);
        for (const char* name : {"R", "G", "B"}) {
            const Imf::Channel* ch = in.header().channels().findChannel(name);
            ASSERT_NE(ch, nullptr) << name;
            EXPECT_EQ(ch->type, c.type);
        }
        const std::vector<float> back = libraryDecode(path, {"R", "G", "B"});
        int bad = 0;
        double worst = 0;
        for (size_t i = 0; i < px.size(); i++) {
            // Half output is compared with the sample rounded to half, float output with the
            // sample itself. DWAA is lossy, so for it only the largest difference is kept; for the
            // other compressions worst stays 0 and bad decides.
            const float want = c.type == Imf::FLOAT ? px[i] : (float)half(px[i]);
            if (c.compression == Imf::DWAA_COMPRESSION)
                worst = std::max(worst, (double)std::fabs(back[i] - px[i]));
            else
                bad += back[i] != want;
        }
        EXPECT_EQ(bad, 0);
        EXPECT_LT(worst, c.quality == 49 ? 0.25 : 1.0); // of samples up to 5.4
    }
    // The lower the quality, the coarser the DWA quantization: smaller files.
    auto sizeAt = [&](int q) {
        // Both qualities compared here, 0 and 45, choose DWAA, so the difference in size comes
        // from the compression level alone.
        ImgWriteBuf wb = writeBuf(px, W, H, &ICSlinear709);
        wb.info.quality = q;
        wb.info.flags |= IIFquality;
        return write(at("s.exr"), wb).result;
    };
    EXPECT_LT(sizeAt(0), sizeAt(45));
    // 45 is also the library's default DWA level. It belongs to the highest quality that still
    // chooses DWAA.
    EXPECT_EQ(XWchoose(49).dwaLevel, 45.f);
}

TEST_F(ExrWrite, ChannelsFollowTheFormat) {
    const struct {
        const ImgColorSpace* cs;
        std::vector<std::string> names;
    } cases[] = {
        {&ICSlinear709, {"R", "G", "B"}},
        {&ICSgrayFloat, {"Y"}},
        {&ICSxyz, {"R", "G", "B"}},
    };
    // The fourth case is built at run time because its format differs from the constant's; that is
    // why the loop runs to 4 and picks it when k is 3.
    ImgColorSpace rgba = PcopyColorSpace(ICSlinearP3);
    rgba.format = IPFrgba;
    const int W = 5, H = 3;
    for (int k = 0; k < 4; k++) {
        const ImgColorSpace* cs = k < 3 ? cases[k].cs : &rgba;
        const std::vector<std::string> names =
            k < 3 ? cases[k].names : std::vector<std::string>{"R", "G", "B", "A"};
        SCOPED_TRACE(names.size());
        const int n = (int)names.size();
        // At most 5 * 3 * 4 = 60 samples in steps of 1/4, up to 14.75. Half holds them exactly, so
        // the decoded vector can be compared with == although the default output is half.
        std::vector<float> px((size_t)W * H * n);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = (float)i / 4.f;
        const std::string path = at("c.exr");
        const Written w = write(path, writeBuf(px, W, H, cs));
        ASSERT_GT(w.result, 0) << w.err;
        Imf::InputFile in(path.c_str(), 0);
        int count = 0;
        // Counting the channels shows that nothing was added: looking up the expected names alone
        // would miss an extra one.
        for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it)
            count++;
        EXPECT_EQ(count, n);
        EXPECT_EQ(libraryDecode(path, names), px);
        const Imf::Chromaticities c = Imf::chromaticities(in.header());
        // For gray the white point is in the first entry of prims, for RGB in the fourth, so the
        // stored chromaticities are compared with different entries.
        if (cs->format == IPFgray) {
            EXPECT_FLOAT_EQ(c.white.x, cs->prims[0][0]);
        } else {
            EXPECT_FLOAT_EQ(c.red.x, cs->prims[0][0]);
            EXPECT_FLOAT_EQ(c.green.y, cs->prims[1][1]);
            EXPECT_FLOAT_EQ(c.blue.x, cs->prims[2][0]);
            EXPECT_FLOAT_EQ(c.white.y, cs->prims[3][1]);
        }
    }
    // What the file cannot hold.
    ImgColorSpace gamma = PcopyColorSpace(ICSlinear709);
    // Float samples with a gamma other than 1: this space differs from an accepted one in gamma
    // alone, so it tests that condition by itself. A null description is how the writer says it
    // cannot store a space.
    gamma.gamma = 2.2f;
    for (const ImgColorSpace* cs : {&ICSsRGB, &ICSgray16, &ICSlog709, &ICSdepth,
                                    (const ImgColorSpace*)&gamma})
        EXPECT_EQ(exrWriter.IWdescribe(cs, -1), nullptr);
}

TEST_F(ExrWrite, HalfClampsAndCountsOnceAndDropsNaN) {
    const float in[] = {1e5f, 2.f, -1e6f, INFINITY, NAN, 0.5f, 65504.f, 3.f, 70000.f,
                        NAN, NAN, NAN};
    std::vector<float> px(in, in + 12);
    // Twelve samples as four RGB pixels in one row. The last pixel is NaN throughout.
    ImgWriteBuf wb = writeBuf(px, 4, 1, &ICSlinear709);
    // The warning shows this name in place of the path written to, so the two are made different.
    wb.outName = "shown.exr";
    const std::string path = at("h.exr");
    Written w = write(path, wb);
    ASSERT_GT(w.result, 0) << w.err;
    // Pixels 0 (1e5, -1e6), 1 (inf) and 2 (70000) are clamped; 65504 itself is not.
    EXPECT_NE(w.err.find(">warning: 3 pixels above 65504 clamped to it for half-float output of "
                         "'shown.exr'\n"),
              std::string::npos)
        << w.err;
    EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;
    const std::vector<float> back = libraryDecode(path, {"R", "G", "B"});
    // 65504 is the largest finite half. Without clamping, the larger samples and the infinity
    // would be stored as infinities; the sign is kept, so -1e6 becomes -65504.
    const float want[] = {65504.f, 2.f, -65504.f, 65504.f, 0.f, 0.5f, 65504.f, 3.f, 65504.f,
                          0.f,     0.f, 0.f};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(back[i], want[i]) << i;
    // Float output keeps everything, NaN included.
    wb.info.quality = 100;
    wb.info.flags |= IIFquality;
    w = write(path, wb);
    ASSERT_GT(w.result, 0);
    EXPECT_EQ(w.err, "");
    const std::vector<float> f = libraryDecode(path, {"R", "G", "B"});
    for (int i = 0; i < 12; i++) {
        // NaN is unequal to itself and needs its own check. The infinity compares equal and goes
        // through the other branch.
        if (std::isnan(in[i]))
            EXPECT_TRUE(std::isnan(f[i])) << i;
        else
            EXPECT_EQ(f[i], in[i]) << i;
    }
}

TEST_F(ExrWrite, MetadataBecomesStandardAttributes) {
    std::vector<float> px((size_t)6 * 4 * 3, 0.5f);
    ImgWriteBuf wb = writeBuf(px, 6, 4, &ICSlinear709);
    ImgInfo& info = wb.info;
    info.flags = IIFstonits | IIFowner | IIFcomments | IIFcapdate | IIFgmtdate | IIFlatlong |
                 IIFaltitude | IIFexptime | IIFaperture | IIFasa | IIFfocusdist | IIFhdensity |
                 IIFcrop | IIFparams;
    info.stonits = 179.f;
    Pstrlcpy(info.owner, "Ann Owner", sizeof info.owner);
    Pstrlcpy(info.comments, "first line\nsecond line\n", sizeof info.comments);
    // Set and flagged on purpose: the writer has no standard attribute for it and must leave it
    // out, as checked below.
    Pstrlcpy(info.params, "JHtmo=multiscale\n", sizeof info.params);
    Pstrlcpy(info.capdate, "2021:06:07 08:09:10", sizeof info.capdate);
    Pstrlcpy(info.gmtdate, "2021:06:07 23:09:10", sizeof info.gmtdate);
    info.latitude = -33.9f;
    info.longitude = 151.2f;
    info.altitude = -12.f;
    info.exptime = 0.004f;
    info.aperture = 11.f;
    info.asa = 64.f;
    info.focusdist = 12.5f;
    info.hdensity = 240.f;
    info.crop = ImgRect{1, 5, -2, 3}; // 4 x 5, two rows above the picture
    const std::string path = at("m.exr");
    const Written w = write(path, wb);
    ASSERT_GT(w.result, 0) << w.err;
    Imf::InputFile in(path.c_str(), 0);
    const Imf::Header& h = in.header();
    ASSERT_TRUE(Imf::hasWhiteLuminance(h));
    EXPECT_FLOAT_EQ(Imf::whiteLuminance(h), 179.f);
    EXPECT_EQ(Imf::owner(h), "Ann Owner");
    EXPECT_EQ(Imf::comments(h), "first line\nsecond line");
    EXPECT_EQ(Imf::capDate(h), "2021:06:07 08:09:10");
    // The offset is universal time minus local time: 23:09:10 less 08:09:10 is 15 hours, 54000
    // seconds. The reader adds it to capDate to get gmtdate back.
    EXPECT_FLOAT_EQ(Imf::utcOffset(h), 15 * 3600.f);
    EXPECT_FLOAT_EQ(Imf::latitude(h), -33.9f);
    EXPECT_FLOAT_EQ(Imf::longitude(h), 151.2f);
    EXPECT_FLOAT_EQ(Imf::altitude(h), -12.f);
    EXPECT_FLOAT_EQ(Imf::expTime(h), 0.004f);
    EXPECT_FLOAT_EQ(Imf::aperture(h), 11.f);
    EXPECT_FLOAT_EQ(Imf::isoSpeed(h), 64.f);
    EXPECT_FLOAT_EQ(Imf::focus(h), 12.5f);
    EXPECT_FLOAT_EQ(Imf::xDensity(h), 240.f);
    EXPECT_FLOAT_EQ(h.pixelAspectRatio(), 1.f);
    // The crop is the display window at the origin; the data window sits where the crop puts it.
    EXPECT_EQ(h.displayWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 4)));
    // File coordinates are picture coordinates minus the crop's corner. Picture corner (0, 0)
    // becomes (0 - 1, 0 + 2) = (-1, 2), and the last pixel (5, 3) becomes (4, 5). The data window
    // thus reaches one column past the display window on either side.
    EXPECT_EQ(h.dataWindow(), Imath::Box2i(Imath::V2i(-1, 2), Imath::V2i(4, 5)));
    EXPECT_EQ(h.findTypedAttribute<Imf::StringAttribute>("params"), nullptr);

    // Read back by the reader: the same metadata.
    Reader r = open(path);
    ASSERT_TRUE(r && r->errCode == IREnone);
    ImgInfo back;
    ASSERT_EQ(exrKind.IRgetInfo(r.get(), &back), IREnone);
    // Comparing the whole set of flags finds lost entries and also ones that appeared without
    // being written.
    EXPECT_EQ(back.flags, info.flags & ~IIFparams);
    EXPECT_STREQ(back.gmtdate, info.gmtdate);
    EXPECT_EQ(back.crop.xleft, 1);
    EXPECT_EQ(back.crop.xright, 5);
    EXPECT_EQ(back.crop.ytop, -2);
    EXPECT_EQ(back.crop.ybottom, 3);

    // Without metadata: the chromaticities and nothing else of ours.
    const Written plain = write(path, writeBuf(px, 6, 4, &ICSlinear709));
    ASSERT_GT(plain.result, 0);
    Imf::InputFile in2(path.c_str(), 0);
    // The total catches an attribute written although its flag was not set, which checks by name
    // would not notice.
    int attributes = 0;
    for (auto it = in2.header().begin(); it != in2.header().end(); ++it)
        attributes++;
    // channels, compression, dataWindow, displayWindow, lineOrder, pixelAspectRatio,
    // screenWindowCenter, screenWindowWidth, chromaticities
    EXPECT_EQ(attributes, 9);
    EXPECT_EQ(in2.header().displayWindow(), in2.header().dataWindow());
}

TEST_F(ExrWrite, WriteErrorsFail) {
    std::vector<float> px((size_t)64 * 64 * 3, 0.25f);
    // A device that takes nothing (written directly: no temporary file is renamed here).
    const Written w = write("/dev/full", writeBuf(px, 64, 64, &ICSlinear709));
    // Opening the device works and storing the data fails, so this tests that the writer reports
    // errors which come up after the file was opened. The next case fails earlier, as the folder
    // does not exist.
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(write(at("no/such/folder.exr"), writeBuf(px, 64, 64, &ICSlinear709)).result, 0);
}

} // namespace
