// Suffixes, the reader and writer registries, opening and rendering from a reader.
#include "fake_reader.h"
#include "picolor.h"
#include "qorimage.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Fixture for the tests that open and render through a reader. Each test gets a fresh error state,
// two registered fake readers and an empty frame.fake on disk. The pixels come from the frame
// handed to setFakeFrame, so a test sets that before it opens a reader, and closes the reader
// before it frees the frame.
class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        // Printing is added to whatever actions warnings already have, because some tests capture
        // stderr and look for a warning's text there.
        PsetErrorActions(ERwarning, PgetErrorActions(ERwarning) | ERAprint);
        PregisterReader(&fakeKind);
        PregisterReader(&fakeJpegKind);
        // Opening for writing and closing at once leaves an empty file. Its existence and its
        // suffix are what the tests need; no picture data is ever written to it.
        FILE* fp = std::fopen(path.c_str(), "w");
        std::fclose(fp);
    }
    void TearDown() override { PresetErrorState(); }
    TempDir tmp{"lumatic-render"};
    // Members are initialised in the order of declaration, so tmp has to stand before these two
    // strings, which are built from it.
    const std::string dir = tmp.path(), path = tmp.at("frame.fake");
};

// For x and c below 10 every sample has its own value, so a shifted pixel or a swapped channel
// shows up. Pixel (2, 1), channel 0, gives 0.01 * 12 = 0.12.
double ramp(int x, int y, int c) { return 0.01 * (x + 10 * y) + 0.001 * c; }
// The values pass 255 in the larger frames, so exact comparisons stay near the top left corner,
// where for instance (8, 8) with channel 2 gives 24 + 56 + 2 = 82.
double byteRamp(int x, int y, int c) { return 3 * x + 7 * y + c; }
// Stays between 0.1 and 0.9, so converting to an integer type does not clip and hide differences
// between two renderings.
double wave(int x, int y, int c) { return 0.5 + 0.4 * std::sin(0.37 * x + 0.23 * y + c); }
// The same wave scaled for bytes, between 7.5 and 247.5, again clear of both ends of the range.
double byteWave(int x, int y, int c) { return 127.5 + 120 * std::sin(0.37 * x + 0.23 * y + c); }

// The suffix is what follows the last dot of the last path component, with its case kept. A dot
// that starts the name or ends it gives none, and neither does a dot in a directory name.
TEST(Suffix, Rules) {
    const struct {
        const char* path;
        const char* suffix; // null: none
    } cases[] = {
        {"photo.hdr", "hdr"},        {"archive.tar.hdr", "hdr"}, {"dir.d/photo", nullptr},
        {".hidden", nullptr},        {"dir/.hidden", nullptr},   {"name.", nullptr},
        {"a/b.c/d.TIF", "TIF"},      {"x.RAW", "RAW"},           {"plain", nullptr},
        {"dir\\name.jpg", "jpg"}, // only "/" separates directories
    };
    for (const auto& c : cases) {
        const char* s = Psuffix(c.path);
        if (c.suffix)
            EXPECT_STREQ(s, c.suffix) << c.path;
        else
            EXPECT_EQ(s, nullptr) << c.path;
    }
    // A null path yields a text, not null, so a null result means a path without a suffix.
    EXPECT_STREQ(Psuffix(nullptr), "NO FILE");
}

// The names string is a list separated by dots, whose first item, the format's name, counts as a
// suffix too. An item must match as a whole but in either case: "JPG" fits "jpg", while "jp" and
// "jpgx" do not.
TEST(Suffix, KindMatching) {
    const ImgReaderKind jpeg = {"JPEG.jpg.jfif.jff.jiff", nullptr, nullptr, nullptr,
                                nullptr,                  nullptr, nullptr, nullptr};
    const ImgReaderKind rad = {"Radiance.hdr.pic.rgbe.xyze", nullptr, nullptr, nullptr,
                               nullptr,                      nullptr, nullptr, nullptr};
    for (const char* s : {"JPG", "jpeg", "jfif", "JIFF"}) EXPECT_TRUE(PkindMatches(&jpeg, s)) << s;
    for (const char* s : {"jp", "jpgx", "", "tif"}) EXPECT_FALSE(PkindMatches(&jpeg, s)) << s;
    EXPECT_TRUE(PkindMatches(&rad, "radiance"));
    EXPECT_TRUE(PkindMatches(&rad, "XYZE"));
    EXPECT_FALSE(PkindMatches(&rad, nullptr));
}

// Expecting index i for the i-th kind holds only if the reader registry is empty when this test
// starts, and the test leaves both registries full.
TEST(Registry, ReadersAndWriters) {
    // One element more than the registry holds, to try the overflow. The array is static so that
    // registered addresses stay valid after the test returns.
    static ImgReaderKind kinds[MAX_READER_KINDS + 1];
    for (int i = 0; i < MAX_READER_KINDS; i++) EXPECT_EQ(PregisterReader(&kinds[i]), i);
    // A duplicate is looked up before room is checked: the registry is full here, yet a known kind
    // still gets its old index.
    EXPECT_EQ(PregisterReader(&kinds[5]), 5); // already there
    EXPECT_EQ(PregisterReader(&kinds[MAX_READER_KINDS]), -1);
    EXPECT_EQ(PregisterReader(nullptr), -1);
    EXPECT_EQ(PreaderKind(MAX_READER_KINDS), nullptr);

    static ImgWriter ws[MAX_IMAGE_WRITERS + 1];
    for (int i = 0; i < MAX_IMAGE_WRITERS; i++) {
        std::snprintf(ws[i].suffix, sizeof ws[i].suffix, "w%d", i);
        ASSERT_TRUE(PregisterWriter(&ws[i]));
    }
    // Lookup ignores case but needs the whole suffix, so "W7" finds "w7", while "w", a prefix of
    // every registered suffix, finds nothing.
    EXPECT_EQ(PfindWriter("W7"), &ws[7]);
    EXPECT_EQ(PfindWriter("w"), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PregisterWriter(&ws[MAX_IMAGE_WRITERS]));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(">parameter: Too many image writers\n"),
              std::string::npos);
}

TEST_F(Render, OpeningReportsOneReason) {
    ImgStruct frame = makeImage(4, 3, &ICSlinear709, ramp);
    setFakeFrame(&frame, FAKEconvert);

    // With a null kind the reader is chosen by the file's suffix; the other tests name the kind
    // they want.
    ImgReader* r = PopenImageR(path.c_str(), 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, &fakeKind);
    r->kind->IRclose(r);

    // A readable file with an unknown suffix: only "Unsupported image format".
    const std::string other = dir + "/frame.xyz";
    // Renaming keeps the file readable and changes just the suffix, which separates an unknown
    // format from a file that cannot be opened.
    std::rename(path.c_str(), other.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(PopenImageR(other.c_str(), 0, nullptr), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(">parameter: Unsupported image format '" + other + "'\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Cannot open"), std::string::npos) << err;
    // The old name is put back because the later openings in this test use path again.
    std::rename(other.c_str(), path.c_str());

    // A missing file: only "Cannot open", with the system's reason.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PopenImageR((dir + "/none.fake").c_str(), 0, nullptr), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(">resource: Cannot open '" + dir + "/none.fake': No such file or directory\n"),
              std::string::npos)
        << err;

    // A reader that fails to open is reported by the registry, without a source file.
    setFakeFrame(&frame, FAKEopenError);
    testing::internal::CaptureStderr();
    EXPECT_EQ(PopenImageR(path.c_str(), 0, nullptr), nullptr);
    // Comparing the whole output, not searching in it, also proves that no second message follows.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "data: " + path + ": Format error: bad header\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(PopenImageR(path.c_str(), 1, nullptr), nullptr); // quiet
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    PfreeImage(&frame);
}

TEST_F(Render, InPlaceAndResampledFloat) {
    ImgStruct frame = makeImage(8, 6, &ICSlinear709, ramp);
    setFakeFrame(&frame, FAKEconvert);
    ImgReader* r = PopenImageR(path.c_str(), 0, &fakeKind);
    ASSERT_NE(r, nullptr);
    ImgStruct dst{};
    dst.xres = 8;
    dst.yres = 6;
    dst.csp = &ICSlinear709;
    ASSERT_TRUE(PrenderImageR(&dst, r, 0));
    // Equal size and equal encoding need no intermediate buffer: one read, straight into the
    // destination's pixels.
    EXPECT_EQ(reinterpret_cast<FakeReader*>(r)->reads, 1);
    EXPECT_EQ(reinterpret_cast<FakeReader*>(r)->last.buf, dst.img); // read in place
    // 12 bytes a pixel are three 4-byte floats. A single comparison over all 48 pixels relies on
    // rows that follow each other without padding.
    EXPECT_EQ(std::memcmp(PpixelAddr(&dst, 0, 0), PpixelAddr(&frame, 0, 0), 8 * 6 * 12), 0);
    // Only the size is set again below, so the second rendering relies on dst.csp still being
    // usable after this call.
    PfreeImage(&dst);

    // Another size: the whole frame into a buffer, then resampled; the aspect is kept.
    dst.xres = 4;
    dst.yres = 5;
    // The requested size acts as a box to fit into. An 8 x 6 frame in a 4 x 5 box is halved by the
    // width, so the height comes back as 3.
    ASSERT_TRUE(PrenderImageR(&dst, r, 0));
    EXPECT_EQ(dst.xres, 4);
    EXPECT_EQ(dst.yres, 3);
    EXPECT_NE(reinterpret_cast<FakeReader*>(r)->last.buf, dst.img);
    PfreeImage(&dst);
    r->kind->IRclose(r);
    PfreeImage(&frame);
}

// The JPEG kind is read at the full reduction, 80 / 10 = 8, and lands directly in the destination.
// The plain kind is read at half of it, step 4 for the same size, which leaves a factor of 2 to
// the resampler. A ratio of 1.6, for width 50, gives step 1 with both.
TEST_F(Render, StepsForByteOutput) {
    ImgStruct frame = makeImage(80, 64, &ICSsRGB, byteRamp);
    const struct {
        const ImgReaderKind* kind;
        int w, h, step;
    } cases[] = {
        {&fakeJpegKind, 10, 8, 8}, {&fakeJpegKind, 20, 16, 4}, {&fakeJpegKind, 40, 32, 2},
        {&fakeJpegKind, 50, 40, 1}, {&fakeKind, 20, 16, 2},   {&fakeKind, 10, 8, 4},
        {&fakeKind, 50, 40, 1},
    };
    for (const auto& c : cases) {
        setFakeFrame(&frame, FAKEconvert);
        ImgReader* r = PopenImageR(path.c_str(), 0, c.kind);
        ASSERT_NE(r, nullptr);
        ImgStruct dst{};
        dst.xres = c.w;
        dst.yres = c.h;
        dst.csp = &ICSsRGB;
        ASSERT_TRUE(PrenderImageR(&dst, r, 0));
        // This refers to storage inside the reader, so it may be used only until IRclose below.
        const ImgReadBuf& last = reinterpret_cast<FakeReader*>(r)->last;
        EXPECT_EQ(last.subsample, c.step) << c.kind->names << " " << c.w;
        EXPECT_EQ(last.rect.xright, 80 / c.step * c.step);
        EXPECT_EQ(dst.xres, c.w);
        if (c.w * c.step == 80) { // read in place at exactly the destination size
            // Destination pixel (1, 1) is frame pixel (step, step), so the fake reader picks
            // pixels and does not average them. Step 4 gives 12 + 28 + 2 = 42.
            EXPECT_EQ(PgetPixel(&dst, 1, 1).v.b[2], byteRamp(c.step, c.step, 2));
        }
        PfreeImage(&dst);
        r->kind->IRclose(r);
    }
    PfreeImage(&frame);
}

TEST_F(Render, GrayIsWidenedToRGB) {
    ImgStruct frame = makeImage(4, 2, &ICSgray8, byteRamp);
    setFakeFrame(&frame, FAKEconvert);
    ImgReader* r = PopenImageR(path.c_str(), 0, &fakeKind);
    ImgStruct dst{};
    dst.xres = 4;
    dst.yres = 2;
    dst.csp = &ICSsRGB;
    ASSERT_TRUE(PrenderImageR(&dst, r, 0));
    // The reader is asked for gray although the destination is RGB; the widening happens after the
    // read, in the renderer. Pixel (3, 1) then holds 16 in all three channels.
    EXPECT_EQ(reinterpret_cast<FakeReader*>(r)->last.cs.format, IPFgray);
    for (int c = 0; c < 3; c++) EXPECT_EQ(PgetPixel(&dst, 3, 1).v.b[c], 3 * 3 + 7);
    PfreeImage(&dst);
    r->kind->IRclose(r);
    PfreeImage(&frame);
}

TEST_F(Render, RetryInTheReadersEncoding) {
    ImgStruct frame = makeImage(4, 3, &ICSgrayFloat, ramp);
    setFakeFrame(&frame, FAKEnative);
    ImgReader* r = PopenImageR(path.c_str(), 0, &fakeKind);
    ImgStruct dst{};
    dst.xres = 4;
    dst.yres = 3;
    dst.csp = &ICSxyz;
    ASSERT_TRUE(PrenderImageR(&dst, r, 0));
    // The first read asks for an encoding this reader declines, the second takes the reader's own,
    // and the renderer converts the result.
    EXPECT_EQ(reinterpret_cast<FakeReader*>(r)->reads, 2);
    // Gray Y becomes XYZ with the equal-energy white: X = Y = Z.
    const ImgColor p = PgetPixel(&dst, 2, 1);
    EXPECT_NEAR(p.v.f[1], ramp(2, 1, 0), 1e-6);
    EXPECT_NEAR(p.v.f[0], ramp(2, 1, 0), 1e-5);
    PfreeImage(&dst);
    r->kind->IRclose(r);

    // A reader that returns a part although it had the asked encoding is broken.
    setFakeFrame(&frame, FAKEbroken);
    r = PopenImageR(path.c_str(), 0, &fakeKind);
    // This is the frame's own encoding, so asking again in the reader's encoding could not help,
    // and the renderer has to give up.
    dst.csp = &ICSgrayFloat;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PrenderImageR(&dst, r, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(">parameter: IRreadRec() misbehaving\n"),
              std::string::npos);
    // A failed rendering leaves no pixels behind and gives the caller's own descriptor pointer
    // back, so dst can be used again.
    EXPECT_EQ(dst.img, nullptr);
    EXPECT_EQ(dst.csp, &ICSgrayFloat);
    r->kind->IRclose(r);
    PfreeImage(&frame);
}

TEST_F(Render, ReaderFailuresAndSubstitutes) {
    ImgStruct frame = makeImage(4, 3, &ICSsRGB, byteRamp);
    setFakeFrame(&frame, FAKEfail);
    ImgReader* r = PopenImageR(path.c_str(), 0, &fakeKind);
    ImgStruct dst{};
    dst.xres = 4;
    dst.yres = 3;
    dst.csp = &ICSsRGB;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PrenderImageR(&dst, r, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "data: " + path + ": Format error: broken data\n");
    EXPECT_EQ(dst.img, nullptr);
    r->kind->IRclose(r);

    setFakeFrame(&frame, FAKEsubstitute);
    r = PopenImageR(path.c_str(), 0, &fakeKind);
    testing::internal::CaptureStderr();
    // The warning is expected even with 1 as the last argument, and it reaches stderr because
    // SetUp turned printing on for warnings.
    EXPECT_FALSE(PrenderImageR(&dst, r, 1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(">warning: Unsupported image conversion"),
              std::string::npos);
    r->kind->IRclose(r);

    dst.xres = 0;
    testing::internal::CaptureStderr();
    // The reader is opened inside the call and kept in r, since it must be closed even though the
    // rendering is refused.
    EXPECT_FALSE(PrenderImageR(&dst, r = PopenImageR(path.c_str(), 1, &fakeKind), 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Illegal output resolution"),
              std::string::npos);
    r->kind->IRclose(r);
    PfreeImage(&frame);
}

// A frame over the render budget is read in bands that keep within it, and gives the bytes of a
// reading in one piece: subsampled byte reads (gray widened to RGB), resampled float reads, a
// float frame filtered into 16-bit pixels, a reader that declines the asked encoding, and a
// conversion at the frame's own size.
TEST_F(Render, BandsWithinTheBudgetGiveTheBytesOfOneRead) {
    // A private copy, so that changing the sample type to 16 bits leaves the shared ICSlinear709
    // as it is.
    ImgColorSpace rgb48 = PcopyColorSpace(ICSlinear709);
    rgb48.dtype = IDTushort;
    const struct {
        const ImgColorSpace* frame;
        int fw, fh;
        const ImgReaderKind* kind;
        FakeMode mode;
        const ImgColorSpace* dst;
        int dw, dh;
    } cases[] = {
        {&ICSsRGB, 160, 120, &fakeKind, FAKEconvert, &ICSsRGB, 16, 12},
        {&ICSgray8, 160, 120, &fakeKind, FAKEconvert, &ICSsRGB, 16, 12},
        {&ICSsRGB, 160, 120, &fakeJpegKind, FAKEconvert, &ICSsRGB, 33, 25},
        {&ICSlinear709, 160, 120, &fakeKind, FAKEconvert, &ICSlinear709, 20, 15},
        {&ICSlinear709, 160, 120, &fakeKind, FAKEconvert, &rgb48, 20, 15},
        {&ICSgrayFloat, 100, 80, &fakeKind, FAKEnative, &ICSxyz, 130, 104},
        {&ICSlinear709, 100, 80, &fakeKind, FAKEnative, &rgb48, 100, 80},
    };
    for (const auto& c : cases) {
        ImgStruct frame =
            makeImage(c.fw, c.fh, c.frame, c.frame->dtype == IDTfloat ? wave : byteWave);
        // Renders the current case under one budget and reports how many reads it took and how
        // many frame rows the last one covered. The caller owns the returned image and must free
        // it.
        auto render = [&](int64_t budget, int* reads, int* lastRows) {
            // The setter returns the previous budget, which is put back at the end so that the
            // small value does not leak into other renderings.
            const int64_t before = PsetRenderBudget(budget);
            setFakeFrame(&frame, c.mode);
            ImgReader* r = PopenImageR(path.c_str(), 0, c.kind);
            // ASSERT_NE cannot be used here: it returns without a value, and this lambda returns
            // an image.
            EXPECT_NE(r, nullptr);
            ImgStruct dst{};
            dst.xres = c.dw;
            dst.yres = c.dh;
            dst.csp = c.dst;
            EXPECT_TRUE(PrenderImageR(&dst, r, 0));
            const FakeReader* fr = reinterpret_cast<FakeReader*>(r);
            *reads = fr->reads;
            *lastRows = fr->last.rect.ybottom - fr->last.rect.ytop;
            // The counts were copied out above because they live in the reader, which ends here.
            r->kind->IRclose(r);
            PsetRenderBudget(before);
            return dst;
        };
        int reads1 = 0, rows1 = 0, reads2 = 0, rows2 = 0;
        ImgStruct one = render(0, &reads1, &rows1); // the default budget: one read
        ImgStruct banded = render(600, &reads2, &rows2);
        const std::string what = std::string(c.kind->names) + " " + std::to_string(c.fw) + "x" +
                                 std::to_string(c.fh) + " to " + std::to_string(c.dw) + "x" +
                                 std::to_string(c.dh);
        // In native mode even an unbanded rendering takes two reads, the declined one and the one
        // in the reader's encoding.
        EXPECT_EQ(reads1, c.mode == FAKEnative ? 2 : 1) << what;
        EXPECT_GT(reads2, 5) << what;
        // For a frame of 120 rows the last band must have fewer than 24, so a run of small reads
        // that ends in a read of the whole frame would fail.
        EXPECT_LT(rows2, c.fh / 5) << what;
        ASSERT_TRUE(one.img && banded.img) << what;
        ASSERT_EQ(banded.xres, one.xres);
        ASSERT_EQ(banded.yres, one.yres);
        // Rows are compared one at a time over their pixels alone, so the result does not depend
        // on how rows are spaced in memory. A 16 pixel row of 8-bit RGB is 48 bytes.
        const size_t rowBytes = (size_t)one.xres * PpixelSize(one.csp);
        for (int y = 0; y < one.yres; y++)
            ASSERT_EQ(std::memcmp(PpixelAddr(&one, 0, y), PpixelAddr(&banded, 0, y), rowBytes), 0)
                << what << ", row " << y;
        PfreeImage(&one);
        PfreeImage(&banded);
        PfreeImage(&frame);
    }
}

// Every opened frame passes one plausibility check: no side over 1048576 pixels, whatever the
// reader; the renderer checks again, since another frame may have another size.
TEST_F(Render, SidesOverTheLimitAreRefused) {
    // One row of gray bytes passes the limit by a single pixel while costing only about a
    // megabyte.
    ImgStruct wide = makeImage(MAX_PICTURE_SIDE + 1, 1, &ICSgray8, byteRamp);
    setFakeFrame(&wide, FAKEconvert);
    testing::internal::CaptureStderr();
    EXPECT_EQ(PopenImageR(path.c_str(), 0, &fakeKind), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "parameter: " + path +
                  ": Unsupported feature: picture of 1048577x1 pixels: sides over 1048576 pixels "
                  "are not supported\n");
    PfreeImage(&wide);

    ImgStruct longest = makeImage(MAX_PICTURE_SIDE, 1, &ICSgray8, byteRamp);
    setFakeFrame(&longest, FAKEconvert);
    ImgReader* r = PopenImageR(path.c_str(), 0, &fakeKind);
    ASSERT_NE(r, nullptr);
    // The width is exactly at the limit and was accepted, so the refusal below can come only from
    // this changed height.
    r->yres = MAX_PICTURE_SIDE + 1; // as if another frame were selected
    ImgStruct dst{};
    dst.xres = 16;
    dst.yres = 16;
    dst.csp = &ICSgray8;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PrenderImageR(&dst, r, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "picture of 1048576x1048577 pixels: sides over 1048576 pixels"),
              std::string::npos);
    // The size is refused before anything is read; a read would go by a height the one-row frame
    // does not have.
    EXPECT_EQ(reinterpret_cast<FakeReader*>(r)->reads, 0);
    r->kind->IRclose(r);
    PfreeImage(&longest);
}

// Both edges are rounded down to multiples of the step: 5 to 17 becomes 4 to 16. Rows 1 to 3 would
// become 0 to 0, so the bottom moves to 4 and the rectangle is not empty.
TEST(AlignRect, Subsampling) {
    ImgReadBuf rb{};
    rb.rect = ImgRect{5, 17, 1, 3};
    rb.subsample = 4;
    PalignReadRect(&rb);
    EXPECT_EQ(rb.rect.xleft, 4);
    EXPECT_EQ(rb.rect.xright, 16);
    EXPECT_EQ(rb.rect.ytop, 0);
    EXPECT_EQ(rb.rect.ybottom, 4); // the emptied side regains one step
    // A step of 0 counts as 1, and with step 1 the edges stay where they are.
    rb.subsample = 0;
    rb.rect = ImgRect{5, 17, 3, 4};
    PalignReadRect(&rb);
    EXPECT_EQ(rb.subsample, 1);
    EXPECT_EQ(rb.rect.xleft, 5);
}

} // namespace

namespace {

// Pixels read in the reader's encoding are relabelled and converted back into the image's own
// descriptor in place, without a second copy of the frame.
TEST(RenderInPlace, RelabelledPixelsConvertWithoutACopy) {
    ImgColorSpace mine = PcopyColorSpace(ICSlinearP3);
    ImgStruct im{};
    im.xres = 4;
    im.yres = 2;
    im.csp = &mine;
    ASSERT_TRUE(PnewImage(&im, 0));
    // PnewImage has replaced the pointer to mine by one to a copy inside the image's block, so own
    // is valid only as long as that block is.
    const ImgColorSpace* own = im.csp; // the copy at the front of the block
    ASSERT_EQ((const void*)own, (const void*)PmemData(im.mbase));
    float* px = reinterpret_cast<float*>(im.img);
    for (int i = 0; i < 24; i++) px[i] = 0.5f;
    const uint8_t* before = im.img;
    ImgColorSpace label = PcopyColorSpace(ICSlinear709);
    // Changing the pointer relabels the pixels without touching them: the same 0.5 values now
    // count as linear 709.
    im.csp = &label;
    // The target descriptor lies in the block that also holds the pixels, so replacing that block
    // during the conversion would leave own dangling.
    ASSERT_TRUE(PconvertImageCS(&im, own, 1.f));
    EXPECT_EQ(im.img, before);
    // The image refers to its own descriptor again and no longer to the local label.
    EXPECT_EQ(im.csp, own);
    // Gray stays gray through a white-balanced change of primaries.
    EXPECT_NEAR(px[0], 0.5, 1e-3);
    EXPECT_NEAR(px[1], 0.5, 1e-3);
    PfreeImage(&im);
}

} // namespace
