// Image records: descriptors, allocation, linking, filling, overlap and metadata lines.
#include "pimage.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixture for tests that read reports. Warnings do not print by default, so SetUp adds the print
// bit; without it the checks for ">warning:" text would find nothing.
class PimageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        PsetErrorActions(ERwarning, PgetErrorActions(ERwarning) | ERAprint);
    }
    void TearDown() override { PresetErrorState(); }
};

// ---------------------------------------------------------------- descriptors

TEST(Descriptors, TablesAndExactValues) {
    EXPECT_EQ(PpixelSize(&ICSsRGB), 3);
    // Pixel size is components times sample size: three floats of 4 bytes make 12, one 16-bit gray
    // sample makes 2.
    EXPECT_EQ(PpixelSize(&ICSlinear709), 12);
    EXPECT_EQ(PpixelSize(&ICSgray16), 2);
    EXPECT_EQ(PpixelSize(&ICSnormal), 4);
    EXPECT_EQ(PpixelSize(nullptr), 0);
    ImgColorSpace bad = ICSsRGB;
    // A data type outside the table must give size 0, just as a null descriptor does, so callers
    // can test for 0 before they divide or allocate.
    bad.dtype = (ImgDataType)9;
    EXPECT_EQ(PpixelSize(&bad), 0);
    EXPECT_STREQ(ImgDataTypeName[IDTfloat], "IEEE-float/sample");
    EXPECT_STREQ(ImgPixelFormatName[IPFnormal], "Normal");
    EXPECT_EQ(ImgPixelFormatNComp[IPFuv], 2);

    // 563/256 and the float32 nearest one third are exact binary values.
    EXPECT_EQ(ICSadobeRGB.gamma, 2.19921875f);
    EXPECT_EQ(ICSxyz.prims[3][0], 0.333333343f);
    EXPECT_EQ(ICSgray8.prims[0][1], 0.333333343f);
    EXPECT_EQ(ICSgray8.prims[3][0], 0.f);
    // LogL16: 256 log10(2) = 77.0636789, 2^(-64 + 1/512) = 5.42835e-20, rounded to float32.
    EXPECT_EQ(ICSlogL16.gamma, (float)(256 * std::log10(2.0)));
    EXPECT_EQ(ICSlogL16.logorig, (float)std::ldexp(std::exp2(1.0 / 512), -64));
    EXPECT_NEAR(ICSlogL16.gamma, 77.063683, 1e-5);
    // The ratio is compared with 1 because the value is near 5e-20: an absolute tolerance of 1e-7
    // would accept zero as well.
    EXPECT_NEAR(ICSlogL16.logorig / 5.4283547e-20, 1.0, 1e-7);
    EXPECT_EQ(ICSlinearP3.prims[3][1], 0.351f);
    EXPECT_EQ(ICSsRGB.permanent, 1);
    EXPECT_EQ(ICSlog709.logorig, 1.f);
    EXPECT_EQ(ICSlog709.gamma, 0.1f);
}

TEST(Descriptors, MatchByAspect) {
    const ImgColorSpace copy = PcopyColorSpace(ICSsRGB);
    EXPECT_EQ(copy.permanent, 0);
    EXPECT_TRUE(PmatchColorSpace(&ICSsRGB, &copy, PCMall));
    // A null descriptor matches nothing, even with an empty mask that asks for no comparison.
    EXPECT_FALSE(PmatchColorSpace(nullptr, &copy, 0));
    EXPECT_TRUE(PmatchColorSpace(&ICSsRGB, &ICSsRGB, PCMall));

    ImgColorSpace g = copy;
    g.gamma = 2.20009f; // within 0.0001
    EXPECT_TRUE(PmatchColorSpace(&ICSsRGB, &g, PCMall));
    g.gamma = 2.2002f;
    EXPECT_FALSE(PmatchColorSpace(&ICSsRGB, &g, PCMcurve));
    // PCMtype leaves the curve out, so the same gamma difference that fails PCMcurve passes here.
    EXPECT_TRUE(PmatchColorSpace(&ICSsRGB, &g, PCMtype));
    g = copy;
    // Real log origins can be far smaller than the gamma tolerance, such as 5.4e-20 for LogL16, so
    // a tolerance here would make all of them equal to zero.
    g.logorig = 1e-30f; // log origins must be exactly equal
    EXPECT_FALSE(PmatchColorSpace(&ICSsRGB, &g, PCMgamma));

    // Primaries: RGB compares red, green, blue but not white; the white mask compares white.
    ImgColorSpace p = copy;
    // Entry 3 of prims is the white point of an RGB descriptor; entries 0 to 2 are red, green and
    // blue.
    p.prims[3][0] = 0.34f;
    EXPECT_TRUE(PmatchColorSpace(&ICSsRGB, &p, PCMprims));
    EXPECT_FALSE(PmatchColorSpace(&ICSsRGB, &p, PCMwhite));
    p = copy;
    p.prims[1][1] = 0.61f;
    EXPECT_FALSE(PmatchColorSpace(&ICSsRGB, &p, PCMprims));
    EXPECT_TRUE(PmatchColorSpace(&ICSsRGB, &p, PCMwhite | PCMdtype));
    // The primaries and white masks compare the format too.
    EXPECT_FALSE(PmatchColorSpace(&ICSlinear709, &ICSxyz, PCMprims));
    EXPECT_FALSE(PmatchColorSpace(&ICSgray8, &ICSsRGB, PCMwhite));

    // Gray compares its first pair for the white; CMYK compares white with the primaries.
    ImgColorSpace gray = PcopyColorSpace(ICSgray8);
    // Gray never looks at entry 3, so this change goes unseen even with PCMall; its white is in
    // entry 0, changed next.
    gray.prims[3][0] = 0.5f;
    EXPECT_TRUE(PmatchColorSpace(&ICSgray8, &gray, PCMall));
    gray.prims[0][0] = 0.3127f;
    EXPECT_FALSE(PmatchColorSpace(&ICSgray8, &gray, PCMwhite));
    ImgColorSpace cmyk = copy, cmyk2 = copy;
    cmyk.format = cmyk2.format = IPFcmyk;
    // Only the white entry differs here. For CMYK the primaries mask notices it and the white mask
    // does not, the reverse of RGB.
    cmyk2.prims[3][1] = 0.4f;
    EXPECT_FALSE(PmatchColorSpace(&cmyk, &cmyk2, PCMprims));
    EXPECT_TRUE(PmatchColorSpace(&cmyk, &cmyk2, PCMwhite));
    // Formats without primaries pass both masks.
    ImgColorSpace depth = PcopyColorSpace(ICSdepth);
    depth.prims[0][0] = 0.9f;
    EXPECT_TRUE(PmatchColorSpace(&ICSdepth, &depth, PCMall));
}

TEST(Colors, Constructors) {
    // Components are clamped to 0..255 before they are stored, so -5 becomes 0 and 300 becomes
    // 255.
    ImgColor c = PcolorRGB(-5, 128, 300);
    EXPECT_EQ(c.csp, &ICSsRGB);
    EXPECT_EQ(c.v.b[0], 0);
    EXPECT_EQ(c.v.b[1], 128);
    EXPECT_EQ(c.v.b[2], 255);
    // Black comes back as a color without a descriptor, meaning no value. The -1 is clamped to 0
    // first, so this counts as black too.
    EXPECT_EQ(PcolorRGB(0, -1, 0).csp, nullptr);
    ImgColor x = PcolorXYZ(0.5f, 1.f, 2.f);
    EXPECT_EQ(x.csp, &ICSxyz);
    EXPECT_EQ(x.v.f[2], 2.f);
    // For XYZ a zero Y alone is enough to give no value, whatever X and Z are.
    EXPECT_EQ(PcolorXYZ(1.f, 0.f, 1.f).csp, nullptr);
}

TEST(Rects, FromCorners) {
    // The corners may come in any order and both belong to the rectangle, while the right and
    // bottom edges lie one past it. Columns 2 to 5 give xright 6, rows 3 to 9 give ybottom 10.
    const ImgRect r = PcornerRect(5, 9, 2, 3);
    EXPECT_EQ(r.xleft, 2);
    EXPECT_EQ(r.xright, 6);
    EXPECT_EQ(r.ytop, 3);
    EXPECT_EQ(r.ybottom, 10);
    EXPECT_TRUE(PrectValid(r));
    EXPECT_FALSE(PrectValid(ImgRect{3, 3, 0, 1}));
}

// ---------------------------------------------------------------- allocation

TEST_F(PimageTest, AspectFitShrinksOneSide) {
    struct {
        int w, h;
        // Height divided by width. 400x400 at 0.75 becomes 400 x 300, and 400x100 at 0.5 becomes
        // 200 x 100 because the width is then too large. A height of 301 is one pixel off and is
        // left alone, 302 is cut to 300. The aspects 0 and 0.01 leave the size as it is, yet 0.02
        // is applied: 10 * 0.02 = 0.2, raised to 1.
        double aspect;
        int ew, eh;
    } cases[] = {
        {400, 400, 0.75, 400, 300}, {400, 301, 0.75, 400, 301}, {400, 302, 0.75, 400, 300},
        {400, 400, 0.01, 400, 400}, {400, 400, 0, 400, 400},    {400, 100, 0.5, 200, 100},
        {10, 10, 0.02, 10, 1}, // never below one pixel
    };
    for (const auto& c : cases) {
        ImgStruct im = described(c.w, c.h, &ICSgray8);
        ASSERT_TRUE(PnewImage(&im, c.aspect));
        EXPECT_EQ(im.xres, c.ew) << c.w << "x" << c.h << " at " << c.aspect;
        EXPECT_EQ(im.yres, c.eh) << c.w << "x" << c.h << " at " << c.aspect;
        EXPECT_EQ(im.rowsize, im.xres);
        PfreeImage(&im);
    }
}

TEST_F(PimageTest, RefusesImagesBeyondTheAddressSpace) {
    // Each row of 786432 bytes would fit, but the total is 65536 * 65536 * 12 = 51539607552 bytes,
    // which is refused.
    ImgStruct im = described(65536, 65536, &ICSlinear709);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PnewImage(&im, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(">parameter: 65536x65536 image too big for address space\n"),
                       std::string::npos) << err;
    EXPECT_EQ(im.img, nullptr);
    // A single row whose byte length does not fit the row size is refused too.
    ImgStruct row = described(200000000, 1, &ICSlinear709);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PnewImage(&row, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("200000000x1 image too big"),
              std::string::npos);
    // A gigabyte passes (and is allocated lazily, untouched).
    ImgStruct big = described(32767, 32767, &ICSgray8);
    ASSERT_TRUE(PnewImage(&big, 0));
    PfreeImage(&big);
}

TEST_F(PimageTest, SilentFailures) {
    // A zero width and a missing descriptor fail without a report, so the return value is the only
    // sign a caller gets.
    ImgStruct zero = described(0, 5, &ICSsRGB), nocs = described(4, 4, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PnewImage(nullptr, 0));
    EXPECT_FALSE(PnewImage(&zero, 0));
    EXPECT_FALSE(PnewImage(&nocs, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PimageTest, ExistingPixelsNeedLongEnoughRows) {
    uint8_t buf[30];
    ImgStruct im = described(10, 1, &ICSsRGB);
    // With pixels already set, PnewImage checks the row length instead of allocating. Ten pixels
    // of 3 bytes need 30, so 29 fails. The buffer belongs to the test, hence no PfreeImage.
    im.img = buf;
    im.rowsize = -30; // flipped rows count by their length
    EXPECT_TRUE(PnewImage(&im, 0));
    im.rowsize = 29;
    EXPECT_FALSE(PnewImage(&im, 0));
}

TEST_F(PimageTest, PrivateDescriptorLivesInTheBlock) {
    // The copy is not permanent, so the image cannot rely on it staying alive. PnewImage stores
    // its own copy at the start of the pixel block, and the pixels follow right after it.
    ImgColorSpace mine = PcopyColorSpace(ICSlinear709);
    ImgStruct im = described(3, 2, &mine);
    ASSERT_TRUE(PnewImage(&im, 0));
    EXPECT_NE(im.csp, &mine);
    EXPECT_EQ(im.csp->permanent, 0);
    EXPECT_TRUE(PmatchColorSpace(im.csp, &mine, PCMall));
    EXPECT_EQ((const void*)im.csp, (const void*)PmemData(im.mbase));
    EXPECT_EQ(im.img, PmemData(im.mbase) + sizeof(ImgColorSpace));
    PfreeImage(&im);
    EXPECT_EQ(im.csp, nullptr); // it died with the block
    EXPECT_EQ(im.mbase, nullptr);
    // Freeing drops the block and the descriptor in it but keeps the size.
    EXPECT_EQ(im.xres, 3);

    // A permanent descriptor is only pointed to: nothing is placed before the pixels, and the
    // pointer is still valid after the block is freed.
    ImgStruct perm = described(3, 2, &ICSsRGB);
    ASSERT_TRUE(PnewImage(&perm, 0));
    EXPECT_EQ(perm.csp, &ICSsRGB);
    EXPECT_EQ(perm.img, PmemData(perm.mbase));
    PfreeImage(&perm);
    EXPECT_EQ(perm.csp, &ICSsRGB);
}

TEST_F(PimageTest, LinkedSubimageSharesTheBlock) {
    ImgStruct parent = described(4, 3, &ICSgray8);
    ASSERT_TRUE(PclearImage(&parent, nullptr));
    // Each value encodes its position as 10 y + x, so a wrong offset in a linked image shows up as
    // a wrong number.
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) PpixelAddr(&parent, x, y)[0] = (uint8_t)(10 * y + x);

    ImgStruct sub{};
    // Columns 1 and 2 of rows 1 and 2. The sub-image keeps the row size of its parent, 4, so that
    // stepping one row down stays in the same column: its pixel (1, 1) is the parent's (2, 2),
    // value 22.
    const ImgRect r{1, 3, 1, 3};
    ASSERT_TRUE(PlinkSubimage(&sub, &parent, &r));
    EXPECT_EQ(sub.xres, 2);
    EXPECT_EQ(sub.yres, 2);
    EXPECT_EQ(sub.rowsize, 4);
    EXPECT_EQ(parent.mbase->nrefs, 2);
    EXPECT_EQ(PgetPixel(&sub, 0, 0).v.b[0], 11);
    EXPECT_EQ(PgetPixel(&sub, 1, 1).v.b[0], 22);

    ImgStruct full{};
    ASSERT_TRUE(PlinkSubimage(&full, &parent, nullptr));
    EXPECT_EQ(parent.mbase->nrefs, 3);
    // Counting a reference here would leave the block with one that no PfreeImage call gives back.
    EXPECT_TRUE(PlinkSubimage(&parent, &parent, nullptr)); // linking to itself changes nothing
    EXPECT_EQ(parent.mbase->nrefs, 3);

    // Each free gives back one reference; the parent's pixels must stay readable until the last
    // one goes.
    PfreeImage(&sub);
    PfreeImage(&full);
    EXPECT_EQ(parent.mbase->nrefs, 1);
    EXPECT_EQ(PgetPixel(&parent, 3, 2).v.b[0], 23);

    // In order: right edge past the width of 4, negative left edge, no columns, bottom edge past
    // the height of 3.
    const ImgRect bad[] = {{0, 5, 0, 1}, {-1, 2, 0, 1}, {2, 2, 0, 1}, {0, 1, 1, 4}};
    for (const ImgRect& b : bad) EXPECT_FALSE(PlinkSubimage(&sub, &parent, &b));
    PfreeImage(&parent);
    EXPECT_FALSE(PlinkSubimage(&sub, &parent, nullptr)); // no pixels to link
}

// ---------------------------------------------------------------- filling and pixels

TEST_F(PimageTest, FillPathsGiveTheSamePixels) {
    // Equal bytes can be set as plain memory, while 1, 2, 3 must keep its phase from pixel to
    // pixel. Both must come out right at every position.
    const uint8_t uniform[3] = {7, 7, 7}, mixed[3] = {1, 2, 3};
    for (const uint8_t* pv : {uniform, mixed}) {
        ImgStruct im = described(5, 3, &ICSsRGB);
        ASSERT_TRUE(PnewImage(&im, 0));
        ASSERT_TRUE(PfillImage(&im, pv));
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 5; x++)
                EXPECT_EQ(std::memcmp(PpixelAddr(&im, x, y), pv, 3), 0) << x << "," << y;
        // A rectangle through a linked sub-image touches only its pixels.
        const ImgRect r{1, 3, 2, 3};
        // A null value stands for zeros. The rectangle covers columns 1 and 2 of row 2, so column
        // 3 of that row and all of row 1 must keep the fill value.
        ASSERT_TRUE(PfillRect(&im, &r, nullptr));
        EXPECT_EQ(PgetPixel(&im, 1, 2).v.b[0], 0);
        EXPECT_EQ(PgetPixel(&im, 2, 2).v.b[2], 0);
        EXPECT_EQ(PgetPixel(&im, 3, 2).v.b[2], pv[2]);
        EXPECT_EQ(PgetPixel(&im, 1, 1).v.b[1], pv[1]);
        // The link used for the rectangle must have been given back, or the block would outlive
        // the image.
        EXPECT_EQ(im.mbase->nrefs, 1);
        PfreeImage(&im);
    }
}

TEST_F(PimageTest, FillFlippedRows) {
    // The buffer starts with a different value, so any byte the fill misses shows in the final
    // check.
    std::vector<uint8_t> buf(4 * 3, 0xEE);
    ImgStruct im = described(4, 3, &ICSgray8);
    im.rowsize = -4;
    // Row 0 is at offset 8, row 1 at 4 and row 2 at 0, which keeps all three rows inside the 12
    // bytes.
    im.img = buf.data() + 8; // last row first
    const uint8_t v = 9;
    ASSERT_TRUE(PfillImage(&im, &v));
    for (uint8_t b : buf) EXPECT_EQ(b, 9);
}

TEST_F(PimageTest, ClearImageAllocatesAndWarnsForLog) {
    // Only described, so PclearImage has to allocate first. Zero has no logarithm, so clearing a
    // log image is questioned with a warning, but the zeros are still written and the call
    // succeeds.
    ImgStruct im = described(2, 2, &ICSlog709);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PclearImage(&im, nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(">warning: Clearing log image to zeroes\n"), std::string::npos) << err;
    EXPECT_EQ(PgetPixel(&im, 1, 1).v.f[2], 0.f);
    PfreeImage(&im);

    // A color in the image's own encoding is stored as it is.
    ImgStruct rgb = described(3, 1, &ICSsRGB);
    const ImgColor c = PcolorRGB(10, 20, 30);
    ASSERT_TRUE(PclearImage(&rgb, &c));
    EXPECT_EQ(PgetPixel(&rgb, 2, 0).v.b[1], 20);
    PfreeImage(&rgb);
}

TEST_F(PimageTest, PixelAccessOutsideTheImage) {
    ImgStruct im = described(2, 2, &ICSsRGB);
    // A color without a descriptor is how PgetPixel says there is no pixel to read.
    EXPECT_EQ(PgetPixel(&im, 0, 0).csp, nullptr); // no pixels yet
    ASSERT_TRUE(PnewImage(&im, 0));
    EXPECT_TRUE(PsetPixel(&im, 1, 0, PcolorRGB(1, 2, 3)));
    EXPECT_EQ(PgetPixel(&im, 1, 0).v.b[2], 3);
    EXPECT_EQ(PgetPixel(&im, 1, 0).csp, &ICSsRGB);
    EXPECT_TRUE(PsetPixel(&im, 1, 0, ImgColor())); // no value writes zeros
    EXPECT_EQ(PgetPixel(&im, 1, 0).v.b[2], 0);
    // The coordinates lie one step outside each of the four sides, where an off-by-one bound would
    // show.
    for (auto [x, y] : {std::pair{-1, 0}, {2, 0}, {0, 2}, {0, -1}}) {
        EXPECT_FALSE(PsetPixel(&im, x, y, PcolorRGB(1, 1, 1)));
        EXPECT_EQ(PgetPixel(&im, x, y).csp, nullptr);
    }
    PfreeImage(&im);
}

// ---------------------------------------------------------------- overlap

TEST_F(PimageTest, Overlap) {
    ImgStruct parent = described(10, 10, &ICSgray8);
    ASSERT_TRUE(PnewImage(&parent, 0));
    // Each view made here holds a reference to the parent's block, so each one has to be freed at
    // the end.
    auto sub = [&](ImgRect r) {
        ImgStruct s{};
        EXPECT_TRUE(PlinkSubimage(&s, &parent, &r));
        return s;
    };
    ImgStruct left = sub({0, 5, 0, 10}), right = sub({5, 10, 0, 10}), mid = sub({3, 7, 2, 6});
    ImgStruct top = sub({0, 10, 0, 5}), bottom = sub({0, 10, 5, 10});
    EXPECT_EQ(PimagesOverlap(&parent, &parent), 1);
    // Their address ranges interleave row by row, so comparing addresses alone would wrongly
    // report an overlap; the columns decide.
    EXPECT_EQ(PimagesOverlap(&left, &right), 0); // side by side in the same rows
    EXPECT_EQ(PimagesOverlap(&left, &mid), 1);
    EXPECT_EQ(PimagesOverlap(&right, &mid), 1);
    // With 10 bytes a row, top ends after byte 49 and bottom starts at byte 50.
    EXPECT_EQ(PimagesOverlap(&top, &bottom), 0); // their byte ranges only touch
    // One row more than top: row 5, bytes 50 to 59, now belongs to both views.
    ImgStruct top6 = sub({0, 10, 0, 6});
    EXPECT_EQ(PimagesOverlap(&top6, &bottom), 1); // rows wider than half the stride
    // a spans bytes 0 to 41 and b bytes 16 to 27, so the ranges meet, but columns 0..1 and 6..7 do
    // not.
    ImgStruct a = sub({0, 2, 0, 5}), b = sub({6, 8, 1, 3});
    EXPECT_EQ(PimagesOverlap(&a, &b), 0); // byte ranges meet, pixel rectangles do not
    // Starts in row 8, at byte 80, well after the last byte of a.
    ImgStruct c = sub({0, 4, 8, 10});
    EXPECT_EQ(PimagesOverlap(&a, &c), 0); // address ranges do not meet

    ImgStruct other = described(10, 10, &ICSgray8);
    ASSERT_TRUE(PnewImage(&other, 0));
    EXPECT_EQ(PimagesOverlap(&parent, &other), 0); // different blocks

    // Same memory seen with another pixel size never counts.
    ImgStruct asRGB = parent;
    asRGB.csp = &ICSsRGB;
    asRGB.xres = 3;
    asRGB.img = parent.img + 1;
    EXPECT_EQ(PimagesOverlap(&parent, &asRGB), 0);
    // Different strides in one block do.
    ImgStruct strided = left;
    // Rows now start at bytes 0, 20, 40, 60 and 80. Row 1 covers bytes 20 to 24 and mid starts at
    // byte 23, so they really share pixels.
    strided.rowsize = 20;
    strided.yres = 5;
    EXPECT_EQ(PimagesOverlap(&strided, &mid), 1);
    ImgStruct empty = described(2, 2, &ICSgray8);
    EXPECT_EQ(PimagesOverlap(&parent, &empty), 0);

    for (ImgStruct* s : {&left, &right, &mid, &top, &top6, &bottom, &a, &b, &c, &other, &parent})
        PfreeImage(s);
}

// ---------------------------------------------------------------- metadata

TEST(Info, DefaultRecord) {
    // The fields hold usable defaults although no flag marks them as set.
    EXPECT_EQ(defImgInfo.flags, 0u);
    EXPECT_EQ(defImgInfo.hdensity, 72.f);
    EXPECT_EQ(defImgInfo.hvangle, 45.f);
    EXPECT_EQ(defImgInfo.stonits, 1.f);
    EXPECT_EQ(defImgInfo.asa, 100.f);
    EXPECT_EQ(defImgInfo.quality, 100);
    EXPECT_EQ(defImgInfo.orientation, 1);
    EXPECT_EQ(defImgInfo.exptime, 1.f);
    EXPECT_EQ(defImgInfo.crop.xright, 0);
    EXPECT_STREQ(defImgInfo.make, "");
    EXPECT_EQ(sizeof defImgInfo.params, 2048u);
    EXPECT_EQ(IIFgpsdir, 0x200000u);
    EXPECT_EQ(IIForientation, 0x100000u);
}

TEST(Info, ParameterLines) {
    ImgInfo info = defImgInfo;
    // Room for the longest value plus its terminator.
    char val[IMG_PARAM_MAX + 1];
    EXPECT_EQ(PgetInfoParam(&info, "JHtmo", val), 0);
    ASSERT_TRUE(PsetInfoParam(&info, "JHtmo", "multiscale"));
    // Each parameter is one line, so the value ends at its first line break; otherwise the rest
    // would become a line of its own.
    ASSERT_TRUE(PsetInfoParam(&info, "gamma", "2.2\nignored"));
    EXPECT_STREQ(info.params, "JHtmo=multiscale\ngamma=2.2\n");
    EXPECT_TRUE(info.flags & IIFparams);
    EXPECT_EQ(PgetInfoParam(&info, "gamma", val), 3);
    EXPECT_STREQ(val, "2.2");
    EXPECT_EQ(PgetInfoParam(&info, "gam", val), 0); // a prefix of the name is not the name

    // White space may stand between the name and "="; every line of the name goes.
    Pstrlcpy(info.params, "a=1\nb \t=2\nab=3\nb=4\n", sizeof info.params);
    // The first line of the name wins, and ab=3 is not taken for b because the name must match
    // from the start of the line.
    EXPECT_EQ(PgetInfoParam(&info, "b", val), 1);
    EXPECT_STREQ(val, "2");
    ASSERT_TRUE(PsetInfoParam(&info, "b", nullptr));
    EXPECT_STREQ(info.params, "a=1\nab=3\n");
    ASSERT_TRUE(PsetInfoParam(&info, "a", nullptr));
    ASSERT_TRUE(PsetInfoParam(&info, "ab", nullptr));
    EXPECT_STREQ(info.params, "");
    // Removing the last line also clears the flag, so the flag tells whether there is any
    // parameter at all.
    EXPECT_FALSE(info.flags & IIFparams);

    // Without the flag nothing is found.
    Pstrlcpy(info.params, "x=1\n", sizeof info.params);
    EXPECT_EQ(PgetInfoParam(&info, "x", val), 0);
}

TEST(Info, ParameterLimits) {
    ImgInfo info = defImgInfo;
    ASSERT_TRUE(PsetInfoParam(&info, "keep", "me"));
    ASSERT_TRUE(PsetInfoParam(&info, "long", "old"));
    const std::string v255(255, 'v'), v256(256, 'v');
    // The old line is removed before the new value is checked, so a refused value still costs the
    // old one. Callers that need it must save it first.
    EXPECT_FALSE(PsetInfoParam(&info, "long", v256.c_str()));
    EXPECT_STREQ(info.params, "keep=me\n"); // the old line of that name is gone already
    ASSERT_TRUE(PsetInfoParam(&info, "long", v255.c_str()));
    char val[IMG_PARAM_MAX + 1];
    EXPECT_EQ(PgetInfoParam(&info, "long", val), 255);

    // Fill up: the line must fit with its terminator.
    ImgInfo full = defImgInfo;
    const std::string chunk(250, 'x');
    // A line such as "p0=" with 250 characters and a line break takes 254 bytes. Eight make 2032;
    // a ninth would need 2286, more than the 2047 available.
    int n = 0;
    while (PsetInfoParam(&full, ("p" + std::to_string(n)).c_str(), chunk.c_str())) n++;
    EXPECT_EQ(n, 8); // 8 lines of 254 bytes fill 2032 of 2047 characters
    EXPECT_LT(std::strlen(full.params), sizeof full.params);
    // "q=short" with its line break takes 8 bytes and still fits, 2040 in all: a refused line does
    // not block a shorter one.
    EXPECT_TRUE(PsetInfoParam(&full, "q", "short"));
}

TEST(Strings, BoundedCopyAndAppend) {
    char buf[8];
    // The result is the length actually stored, 7, not the length of the source as with the BSD
    // strlcpy, so it cannot be used to measure how much was cut.
    EXPECT_EQ(Pstrlcpy(buf, "abcdefghij", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(Pstrlcpy(buf, "ab", sizeof buf), 2u);
    EXPECT_EQ(Pstrlcat(buf, "cd", sizeof buf), 4u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(Pstrlcat(buf, "efghij", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    char full[4] = {'a', 'b', 'c', 'd'}; // no terminator within the size
    // With no terminator to append at, the buffer is left alone and its full size is returned.
    EXPECT_EQ(Pstrlcat(full, "x", sizeof full), 4u);
    EXPECT_EQ(full[3], 'd');
    EXPECT_EQ(Pstrlcpy(buf, "x", 0), 0u);
}

TEST(Sizes, CheckedProducts) {
    EXPECT_EQ(PcheckedSize(3, 4, 5), 60);
    // 2^40 * 2^20 * 2^3 = 2^63, one more than the largest signed 64-bit value, so overflow is
    // caught at its very edge.
    EXPECT_EQ(PcheckedSize(1LL << 40, 1LL << 20, 1 << 3), -1);
    EXPECT_EQ(PcheckedSize(-1, 4, 5), -1);
    EXPECT_EQ(PcheckedSize(65536, 65536, 12), 51539607552LL);
}

} // namespace

namespace {

TEST_F(PimageTest, CopyComponent) {
    ImgStruct rgb = described(2, 1, &ICSsRGB);
    const ImgColor c = PcolorRGB(10, 20, 30);
    ASSERT_TRUE(PclearImage(&rgb, &c));
    // Only the format changes, so the samples stay the same 8-bit type as the source, which the
    // copy requires.
    ImgColorSpace grayCS = PcopyColorSpace(ICSsRGB);
    grayCS.format = IPFgray;
    ImgStruct gray = described(0, 0, &grayCS);
    ASSERT_TRUE(PcopyComponent(&gray, 0, &rgb, 1)); // allocated with the source size
    EXPECT_EQ(gray.xres, 2);
    EXPECT_EQ(PgetPixel(&gray, 1, 0).v.b[0], 20);
    // Source and target share every pixel here, yet different channels never write what is still
    // to be read.
    ASSERT_TRUE(PcopyComponent(&rgb, 0, &rgb, 2)); // another channel of the same image
    EXPECT_EQ(PgetPixel(&rgb, 1, 0).v.b[0], 30);
    EXPECT_TRUE(PcopyComponent(&rgb, 1, &rgb, 1)); // the same channel in place: nothing to do

    const struct {
        ImgStruct* dst;
        int dchan, schan;
        const char* message;
    } bad[] = {
        {&gray, 1, 0, "Illegal channel in PcopyComponent()"},
        {&gray, 0, 3, "Illegal channel in PcopyComponent()"},
    };
    for (const auto& b : bad) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(PcopyComponent(b.dst, b.dchan, &rgb, b.schan));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos);
    }
    // Overlapping views of one row, one pixel apart, on the same channel.
    ImgStruct row = described(3, 1, &ICSgray8);
    ASSERT_TRUE(PnewImage(&row, 0));
    ImgStruct a{}, b{};
    // The views cover pixels 0..1 and 1..2, so pixel 1 is both source and target and the copy is
    // refused.
    const ImgRect ra{0, 2, 0, 1}, rb{1, 3, 0, 1};
    ASSERT_TRUE(PlinkSubimage(&a, &row, &ra));
    ASSERT_TRUE(PlinkSubimage(&b, &row, &rb));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PcopyComponent(&a, 0, &b, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(">parameter: Copy on same channel to self"),
              std::string::npos);
    testing::internal::CaptureStderr();
    // Two pixels against three: the views also overlap on the same channel, but the size mismatch
    // is what gets reported.
    EXPECT_FALSE(PcopyComponent(&a, 0, &row, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Mismatched dimensions in PcopyComponent()"),
              std::string::npos);
    for (ImgStruct* im : {&a, &b, &row}) PfreeImage(im);

    ImgStruct linear = described(2, 1, &ICSlinear709);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PcopyComponent(&linear, 0, &rgb, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Mismatched data types in "
                                                          "PcopyComponent()"),
              std::string::npos);
    PfreeImage(&gray);
    PfreeImage(&rgb);
}

} // namespace
