// The QorImage class: statuses, linking, reorientation, arithmetic and the operations of the
// converter.
#include "fake_reader.h"
#include "qorimage.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class QorImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        PsetErrorActions(ERwarning, PgetErrorActions(ERwarning) | ERAprint);
        QorImage::SetDefaultFlags(QIFencodingAware);
    }
    void TearDown() override { PresetErrorState(); }

    // Run f with standard error captured; returns what was printed.
    template <class F> static std::string stderrOf(F f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
};

// A W x H 8-bit gray image whose pixel (x, y) is 10 y + x + 1.
void fillGray(QorImage& im, int w, int h) {
    ASSERT_TRUE(im.Init(w, h, &ICSgray8, PICwrite));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) im.GetRowWB(y)[x] = (uint8_t)(10 * y + x + 1);
}

std::vector<int> pixels(const QorImage& im) {
    std::vector<int> v;
    for (int y = 0; y < im.Height(); y++)
        for (int x = 0; x < im.Width(); x++) v.push_back(im.GetRowB(y)[x]);
    return v;
}

TEST_F(QorImageTest, Statuses) {
    QorImage im;
    EXPECT_EQ(im.Status(), PICvoid);
    EXPECT_EQ(im.Flags(), QIFencodingAware);
    EXPECT_TRUE(im.Init(0, 0, &ICSsRGB, PICcs));
    EXPECT_EQ(im.Status(), PICcs);
    EXPECT_TRUE(im.Init(4, 3, &ICSsRGB, PICsize));
    EXPECT_EQ(im.Status(), PICsize);
    EXPECT_EQ(im.GetImg(), nullptr);
    EXPECT_TRUE(im.Init(PICwrite));
    EXPECT_EQ(im.Status(), PICwrite);
    EXPECT_NE(im.GetImgW(), nullptr);
    EXPECT_TRUE(im.SetLock(1));
    EXPECT_EQ(im.Status(), PICread);
    EXPECT_EQ(im.GetImgW(), nullptr);
    EXPECT_EQ(im.GetRowW(0), nullptr);
    EXPECT_NE(im.GetRow(0), nullptr);
    EXPECT_EQ(im.GetRowF(0), nullptr); // typed rows check the data type
    EXPECT_TRUE(im.Init(PICzero));     // unlocks and keeps the pixels
    EXPECT_EQ(im.Status(), PICwrite);
    EXPECT_EQ(im.GetRowB(2)[3], 0);

    std::string err = stderrOf([&] { EXPECT_FALSE(im.Init(4, 3, &ICSsRGB, PICvoid)); });
    EXPECT_NE(err.find("Illegal call to QorImage::Init(...PICvoid)"), std::string::npos);
    err = stderrOf([&] { EXPECT_TRUE(im.Init(PICread)); });
    EXPECT_NE(err.find("Illegal call to QorImage::Init(PICread)"), std::string::npos);
    EXPECT_EQ(im.Status(), PICvoid); // treated as PICvoid
    EXPECT_FALSE(im.Init(0, 5, &ICSsRGB, PICwrite));

    // A private descriptor survives the release of the pixels.
    ImgColorSpace mine = PcopyColorSpace(ICSlinear709);
    ASSERT_TRUE(im.Init(2, 2, &mine, PICwrite));
    mine.gamma = 3.f;
    EXPECT_EQ(im.GetCS()->gamma, 1.f);
    EXPECT_TRUE(im.Init(PICsize));
    EXPECT_EQ(im.Status(), PICsize);
    ASSERT_NE(im.GetCS(), nullptr);
    EXPECT_EQ(im.GetCS()->dtype, IDTfloat);

    // Setting a log image to zero is questioned.
    QorImage logImg(2, 2, &ICSlog709, PICsize);
    err = stderrOf([&] { logImg.Init(PICzero); });
    EXPECT_NE(err.find(">warning: Setting log image to zeroes"), std::string::npos);
    logImg.SetFlags(QIFencodingAware | QIFstrict);
    err = stderrOf([&] { logImg.Init(PICzero); });
    EXPECT_NE(err.find(">parameter: Setting log image to zeroes"), std::string::npos);
}

TEST_F(QorImageTest, SetCSKeepsThePixelType) {
    QorImage im(2, 2, &ICSsRGB, PICwrite);
    EXPECT_TRUE(im.SetCS(&ICSadobeRGB));
    EXPECT_FALSE(im.SetCS(&ICSgray8));
    EXPECT_FALSE(im.SetCS(&ICSlinear709));
    EXPECT_EQ(im.GetCS(), &ICSadobeRGB);
}

TEST_F(QorImageTest, LinkSharesPixelsAndMetadata) {
    QorImage src;
    fillGray(src, 4, 3);
    ImgInfo* info = src.GetInfo(IIFcrop | IIFhvangle | IIFstonits);
    info->stonits = 179.f;
    QorImage whole, part;
    ASSERT_TRUE(whole.Link(&src));
    EXPECT_EQ(whole.GetRow(0), src.GetRow(0));
    ASSERT_NE(whole.HasInfo(IIFcrop), nullptr);
    const ImgRect r{1, 3, 1, 3};
    ASSERT_TRUE(part.Link(&src, &r));
    EXPECT_EQ(part.Width(), 2);
    EXPECT_EQ(part.GetRowB(0)[0], 12);
    EXPECT_EQ(part.HasInfo(IIFcrop), nullptr); // cleared for a part
    ASSERT_NE(part.HasInfo(IIFstonits), nullptr);
    EXPECT_FALSE(part.Link(nullptr));
    EXPECT_EQ(part.Status(), PICvoid);
}

TEST_F(QorImageTest, TakeImageMovesPixels) {
    ImgColorSpace mine = PcopyColorSpace(ICSgray8);
    QorImage src(3, 1, &mine, PICzero), dst;
    src.GetInfo(IIFstonits);
    const uint8_t* row = src.GetRow(0);
    ASSERT_TRUE(dst.TakeImage(src));
    EXPECT_EQ(dst.GetRow(0), row);
    EXPECT_NE(dst.HasInfo(IIFstonits), nullptr);
    EXPECT_EQ(src.GetImg(), nullptr);
    EXPECT_EQ(src.HasInfo(), nullptr);
    ASSERT_NE(src.GetCS(), nullptr); // keeps a private descriptor
    EXPECT_EQ(src.GetCS()->format, IPFgray);
    QorImage locked(2, 2, &ICSsRGB, PICwrite), other;
    locked.SetLock(1);
    EXPECT_FALSE(other.TakeImage(locked));
}

// All eight codes on a 3 x 2 image [[1 2 3] [11 12 13]], worked out from the transform table.
TEST_F(QorImageTest, ReorientAllCodes) {
    const struct {
        int code, w, h;
        std::vector<int> px;
    } cases[] = {
        {1, 3, 2, {1, 2, 3, 11, 12, 13}},  {2, 3, 2, {3, 2, 1, 13, 12, 11}},
        {3, 3, 2, {13, 12, 11, 3, 2, 1}},  {4, 3, 2, {11, 12, 13, 1, 2, 3}},
        {5, 2, 3, {1, 11, 2, 12, 3, 13}},  {6, 2, 3, {11, 1, 12, 2, 13, 3}},
        {7, 2, 3, {13, 3, 12, 2, 11, 1}},  {8, 2, 3, {3, 13, 2, 12, 1, 11}},
    };
    for (const auto& c : cases) {
        QorImage im;
        fillGray(im, 3, 2);
        ASSERT_TRUE(im.Reorient(c.code)) << c.code;
        EXPECT_EQ(im.Width(), c.w) << c.code;
        EXPECT_EQ(im.Height(), c.h) << c.code;
        EXPECT_EQ(pixels(im), c.px) << c.code;
        // A flipped image (negative row size) reorients like any other: store the rows
        // upside down, flip them by the row size, then reorient.
        QorImage flipped;
        fillGray(flipped, 3, 2);
        for (int x = 0; x < 3; x++) std::swap(flipped.GetRowWB(0)[x], flipped.GetRowWB(1)[x]);
        ASSERT_TRUE(flipped.Reorient(4));
        ASSERT_LT(flipped.GetImg()->rowsize, 0);
        ASSERT_TRUE(flipped.Reorient(c.code)) << c.code;
        EXPECT_EQ(pixels(flipped), c.px) << "flipped " << c.code;
    }
    QorImage im;
    fillGray(im, 4, 2);
    ASSERT_TRUE(im.Reorient(6));
    EXPECT_EQ(im.GetRowB(0)[1], 1); // the top-right pixel is the old top-left
    const std::string err = stderrOf([&] { EXPECT_FALSE(im.Reorient(9)); });
    EXPECT_NE(err.find(">parameter: Bad orientation value 9\n"), std::string::npos);
}

TEST_F(QorImageTest, ReorientFromMetadata) {
    QorImage im;
    fillGray(im, 3, 2);
    EXPECT_TRUE(im.Reorient(0)); // no orientation recorded: nothing happens
    EXPECT_EQ(pixels(im)[0], 1);
    ImgInfo* info = im.GetInfo(IIForientation);
    info->orientation = 3;
    ASSERT_TRUE(im.Reorient(0));
    EXPECT_EQ(pixels(im), (std::vector<int>{13, 12, 11, 3, 2, 1}));
    EXPECT_EQ(im.HasInfo(IIForientation)->orientation, 1);
    // A value outside 1..8 in the metadata is ignored with a warning.
    im.GetInfo()->orientation = 12;
    const std::string err = stderrOf([&] { EXPECT_TRUE(im.Reorient(0)); });
    EXPECT_NE(err.find(">warning: Bad orientation value 12"), std::string::npos);
    EXPECT_EQ(pixels(im)[0], 13);

    // hvangle after a transpose: 2 atan(tan(22.5 deg) * 400 / 200) = 79.2785 degrees.
    QorImage wide(400, 200, &ICSgray8, PICzero);
    wide.GetInfo(IIFhvangle)->hvangle = 45.f;
    ASSERT_TRUE(wide.Reorient(6));
    EXPECT_NEAR(wide.HasInfo(IIFhvangle)->hvangle, 79.2785, 1e-4);

    QorImage locked;
    fillGray(locked, 3, 2);
    locked.SetLock(1);
    const std::string e2 = stderrOf([&] { EXPECT_FALSE(locked.Reorient(3)); });
    EXPECT_NE(e2.find("Reorient called on locked image"), std::string::npos);
    EXPECT_TRUE(locked.Reorient(6, true)); // forced: a private copy is permuted
    EXPECT_EQ(locked.Width(), 2);

    QorImage parent, sub;
    fillGray(parent, 4, 4);
    const ImgRect r{0, 2, 0, 2};
    sub.Link(&parent, &r);
    const std::string e3 = stderrOf([&] { EXPECT_FALSE(sub.Reorient(3)); });
    EXPECT_NE(e3.find("Cannot reorient linked subimage"), std::string::npos);
}

TEST_F(QorImageTest, MultiplyRespectsTheEncoding) {
    ImgColorSpace g22 = PcopyColorSpace(ICSgrayFloat);
    g22.gamma = 2.2f;
    QorImage im(1, 1, &g22, PICwrite);
    im.GetRowWF(0)[0] = 0.5f;
    im.GetInfo(IIFstonits)->stonits = 10.f;
    im.SetFlags(QIFencodingAware | QIFstrict);
    im.Multiply(2.0);
    EXPECT_NEAR(im.GetRowF(0)[0], 0.5 * std::pow(2.0, 1 / 2.2), 1e-6);
    EXPECT_NEAR(im.HasInfo(IIFstonits)->stonits, 5.f, 1e-6);
    im.SetFlags(0); // plain arithmetic
    im.Multiply(2.0);
    EXPECT_NEAR(im.GetRowF(0)[0], std::pow(2.0, 1 / 2.2), 1e-6);
    im.Multiply(1.0000001); // no change
    im.Multiply(0);
    EXPECT_EQ(im.GetRowF(0)[0], 0.f);

    QorImage none;
    std::string err = stderrOf([&] { none.Multiply(2); });
    EXPECT_NE(err.find("Cannot multiply uninitialized image"), std::string::npos);
    // A described image is filled with the color of XYZ (f, f, f).
    QorImage sized(2, 1, &ICSgrayFloat, PICsize);
    sized.Multiply(0.25);
    ASSERT_NE(sized.GetRowF(0), nullptr);
    EXPECT_NEAR(sized.GetRowF(0)[1], 0.25, 1e-6);
}

TEST_F(QorImageTest, ExposureOfBytesGoesThroughConversion) {
    QorImage im(1, 1, &ICSgray8, PICwrite);
    // 8-bit gamma 2.2 code 100 decodes to (100.5/256)^2.2; doubled and re-encoded with one
    // folded power: trunc(((100.5/256) * 2^(1/2.2)) * 256) = 137.
    im.GetRowWB(0)[0] = 100;
    im.Multiply(2.0);
    EXPECT_EQ(im.GetRowB(0)[0], 137);
}

TEST_F(QorImageTest, FailedOperationsKeepTheImage) {
    QorImage im;
    fillGray(im, 3, 2);
    std::string err = stderrOf([&] { im.Dilate(100); });
    EXPECT_NE(err.find("Radius too large for image"), std::string::npos);
    EXPECT_EQ(pixels(im)[4], 12);
    err = stderrOf([&] { im.Blur(0.3); }); // a 3 x 3 kernel is too large for this image
    EXPECT_NE(err.find(">data: PconvolveImage() failed!"), std::string::npos);
    EXPECT_EQ(pixels(im)[4], 12);
    im.Blur(0.4); // between sharpening and blurring: nothing
    EXPECT_EQ(pixels(im)[4], 12);

    QorImage empty;
    err = stderrOf([&] {
        empty.Dilate(2);
        empty.Dilate(-2);
        empty.Blur(1);
        empty.Convolve(im);
    });
    EXPECT_NE(err.find("Dilation on empty image"), std::string::npos);
    EXPECT_NE(err.find("Erosion on empty image"), std::string::npos);
    EXPECT_NE(err.find("Blur/sharpen on empty image"), std::string::npos);
    EXPECT_NE(err.find("Convolution on empty image"), std::string::npos);
}

// Row sizes are checked before they are recorded: a row beyond the 32-bit rowsize is refused
// with a report, by Init and by a transposing Reorient (rows of 2147483647 bytes at most).
TEST_F(QorImageTest, RowsBeyondTheRowSizeAreRefused) {
    QorImage im;
    std::string err =
        stderrOf([&] { EXPECT_FALSE(im.Init(300000000, 1, &ICSlinear709, PICsize)); });
    EXPECT_NE(err.find(">parameter: 300000000x1 image too big for address space"),
              std::string::npos);
    err = stderrOf([&] { EXPECT_FALSE(im.Init(2147483647, 3, &ICSsRGB, PICsize)); });
    EXPECT_NE(err.find("2147483647x3 image too big for address space"), std::string::npos);
    // 178956970 float RGB pixels take 2147483640 bytes, the longest row that fits.
    stderrOf([&] { EXPECT_FALSE(im.Init(178956971, 1, &ICSlinear709, PICsize)); });
    ASSERT_TRUE(im.Init(178956970, 1, &ICSlinear709, PICsize));
    EXPECT_EQ(im.GetImgW()->rowsize, 2147483640);

    // A tall foreign record whose transposed rows would not fit (its pixels are never read).
    float pixel[3] = {};
    ImgStruct tall{};
    tall.xres = 1;
    tall.yres = 200000000;
    tall.csp = &ICSlinear709;
    tall.rowsize = 12;
    tall.img = reinterpret_cast<uint8_t*>(pixel);
    QorImage view(&tall);
    err = stderrOf([&] { EXPECT_FALSE(view.Reorient(6, true)); });
    EXPECT_NE(err.find("200000000x1 image too big for address space"), std::string::npos);
    EXPECT_EQ(view.Width(), 1);
    EXPECT_EQ(view.Height(), 200000000);
}

// An arithmetic step whose result cannot be stored (memory runs out for its pixels) leaves the
// image as it was, pixels and all.
TEST_F(QorImageTest, ArithmeticKeepsTheImageWhenItsResultCannotBeStored) {
    QorImage im;
    fillGray(im, 3, 2);
    const std::vector<int> before = pixels(im);
    const uint8_t* row = im.GetRow(0);
    PsetExitHook(nullptr); // the memory report then returns
    PfailMemObjectAfter(2); // the linear working copy is the first block, the result the second
    std::string err = stderrOf([&] { im.Add(PcolorRGB(40, 40, 40)); });
    PfailMemObjectAfter(0);
    EXPECT_NE(err.find(">memory: malloc failed on"), std::string::npos);
    EXPECT_EQ(im.GetRow(0), row);
    EXPECT_EQ(pixels(im), before);
    // The same step with memory to spare brightens every pixel.
    im.Add(PcolorRGB(40, 40, 40));
    const std::vector<int> after = pixels(im);
    for (size_t i = 0; i < after.size(); i++) EXPECT_GT(after[i], before[i]) << i;
}

TEST_F(QorImageTest, SharpeningKernel) {
    // A float gray image with one bright pixel; the sharpening kernel with amount 0.3 is
    // identity + 0.4 * K, so the centre becomes 1 + 0.4 * 7 = 3.8 and its side neighbours
    // 0.4 * -1 = -0.4 (corners -0.3).
    QorImage im(5, 5, &ICSgrayFloat, PICzero);
    im.GetRowWF(2)[2] = 1.f;
    im.Blur(0.3);
    EXPECT_NEAR(im.GetRowF(2)[2], 3.8, 1e-5);
    EXPECT_NEAR(im.GetRowF(2)[1], -0.4, 1e-5);
    EXPECT_NEAR(im.GetRowF(1)[1], -0.3, 1e-5);
    EXPECT_NEAR(im.GetRowF(0)[0], 0, 1e-6);
    // Amount -1: edges only, s = 10 * 1.5^2 = 22.5.
    QorImage edge(5, 5, &ICSgrayFloat, PICzero);
    edge.GetRowWF(2)[2] = 1.f;
    edge.Blur(-1);
    EXPECT_NEAR(edge.GetRowF(2)[2], 22.5 * 7, 1e-3);
    EXPECT_NEAR(edge.GetRowF(2)[3], -22.5, 1e-4);
}

TEST_F(QorImageTest, ConvertAndAverage) {
    QorImage im(2, 1, &ICSlinear709, PICwrite);
    float* row = im.GetRowWF(0);
    for (int i = 0; i < 6; i++) row[i] = 0.25f * (i % 3 + 1);
    const ImgColor avg = im.AveragePixel();
    ASSERT_EQ(avg.csp, im.GetCS());
    EXPECT_NEAR(avg.v.f[2], 0.75, 1e-6);
    im.SetLock(1);
    std::string err = stderrOf([&] { im.ConvertCS(&ICSxyz); });
    EXPECT_NE(err.find("ConvertCS() called on locked image"), std::string::npos);
    im.SetLock(0);
    im.ConvertCS(&ICSsRGB);
    EXPECT_EQ(im.GetCS(), &ICSsRGB);
    ASSERT_NE(im.GetRowB(0), nullptr);
    // An impossible conversion is refused and leaves the image as it was.
    QorImage rgba(1, 1, &ICSlinear709, PICzero);
    ImgColorSpace four = PcopyColorSpace(ICSlinear709);
    four.format = IPFrgba;
    err = stderrOf([&] { rgba.ConvertCS(&four); });
    EXPECT_NE(err.find("Unsupported color space conversion"), std::string::npos);
    EXPECT_EQ(rgba.GetCS(), &ICSlinear709);
    EXPECT_NE(rgba.GetImg(), nullptr);
    // Without pixels only the descriptor changes.
    QorImage desc(2, 2, &ICSsRGB, PICsize);
    err = stderrOf([&] { desc.ConvertCS(&ICSlinear709, 2.0); });
    EXPECT_NE(err.find(">warning: Cannot apply multiplier to unallocated image"),
              std::string::npos);
    EXPECT_EQ(desc.GetCS(), &ICSlinear709);
}

TEST_F(QorImageTest, ArithmeticInLinearLight) {
    QorImage a(2, 1, &ICSgrayFloat, PICwrite), b(2, 1, &ICSgrayFloat, PICwrite);
    a.GetRowWF(0)[0] = 1.f, a.GetRowWF(0)[1] = 4.f;
    b.GetRowWF(0)[0] = 2.f, b.GetRowWF(0)[1] = 0.f;
    a.Add(b);
    EXPECT_EQ(a.GetRowF(0)[0], 3.f);
    a.Union(b);
    EXPECT_EQ(a.GetRowF(0)[1], 4.f);
    std::string err = stderrOf([&] { a.Divide(b); });
    EXPECT_NE(err.find("Divide-by-zero in 50.000% of image"), std::string::npos);
    EXPECT_EQ(a.GetRowF(0)[0], 1.5f);
    err = stderrOf([&] { a.Divide(PcolorXYZ(0, 0, 0)); });
    EXPECT_NE(err.find("Cannot convert pixel to destination space"), std::string::npos);
    a.Multiply(PcolorXYZ(2, 2, 2));
    EXPECT_NEAR(a.GetRowF(0)[0], 3.0, 1e-5);
    a.Min(PcolorXYZ(1, 1, 1));
    EXPECT_NEAR(a.GetRowF(0)[0], 1.0, 1e-5);

    QorImage canvas(4, 4, &ICSgray8, PICzero);
    canvas.DrawLine(0, 0, 3, 3, PcolorRGB(255, 255, 255));
    EXPECT_EQ(canvas.GetRowB(2)[2], 255);
    EXPECT_EQ(canvas.GetRowB(2)[1], 0);
    const ImgRect r{1, 3, 1, 4};
    canvas.Crop(r);
    EXPECT_EQ(canvas.Width(), 2);
    EXPECT_EQ(canvas.Height(), 3);
    EXPECT_EQ(canvas.GetRowB(0)[0], 255);
}

TEST_F(QorImageTest, LoadFromImageScalesMetadata) {
    QorImage src(8, 4, &ICSgrayFloat, PICzero), dst;
    ImgInfo* info = src.GetInfo(IIFhdensity | IIFcrop);
    info->hdensity = 72.f;
    info->crop = ImgRect{2, 6, 1, 3};
    ASSERT_TRUE(dst.Init(4, 4, &ICSgrayFloat, PICsize));
    ASSERT_TRUE(dst.Load(src));
    EXPECT_EQ(dst.Width(), 4);
    EXPECT_EQ(dst.Height(), 2); // the aspect of the source is kept
    EXPECT_FLOAT_EQ(dst.HasInfo(IIFhdensity)->hdensity, 36.f);
    EXPECT_EQ(dst.HasInfo(IIFcrop)->crop.xleft, 1);
    EXPECT_EQ(dst.HasInfo(IIFcrop)->crop.ytop, 1); // round(0.5)
    EXPECT_TRUE(dst.Load(dst));
}

TEST_F(QorImageTest, LoadFromReaderKeepsAspect) {
    const TempDir tmp("lumatic-qor");
    const std::string path = tmp.at("big.fake");
    std::fclose(std::fopen(path.c_str(), "w"));
    PregisterReader(&fakeKind);
    ImgStruct frame = makeImage(200, 100, &ICSgrayFloat, [](int, int, int) { return 0.5; });
    setFakeFrame(&frame, FAKEconvert);
    QorImage im(50, 50, &ICSgrayFloat, PICsize);
    ASSERT_TRUE(im.Load(path.c_str()));
    EXPECT_EQ(im.Width(), 50);
    EXPECT_EQ(im.Height(), 25);
    EXPECT_NEAR(im.GetRowF(10)[10], 0.5, 1e-6);
    QorImage described;
    ASSERT_TRUE(described.Load(path.c_str()));
    EXPECT_EQ(described.Width(), 200);
    EXPECT_EQ(described.GetCS()->format, IPFgray);
    QorImage locked(2, 2, &ICSgrayFloat, PICwrite);
    locked.SetLock(1);
    const std::string err = stderrOf([&] { EXPECT_FALSE(locked.Load(path.c_str())); });
    EXPECT_NE(err.find("Cannot load '" + path + "' into locked image"), std::string::npos);
    PfreeImage(&frame);
}

// A writer that records what it got, failing on request.
long lastQuality;
bool failWrites;
const char* describeAny(const ImgColorSpace* cs, int quality) {
    lastQuality = quality;
    return cs->dtype == IDTint ? nullptr : "test data";
}
long writeBytes(const char* path, const ImgWriteBuf* wb) {
    FILE* fp = std::fopen(path, "wb");
    if (!fp) return 0;
    std::fputs(failWrites ? "partial" : "complete", fp);
    std::fclose(fp);
    return failWrites ? 0 : 8;
}
const ImgWriter testWriter = {"tst", describeAny, writeBytes};

TEST_F(QorImageTest, WritingProtocol) {
    const TempDir tmp("lumatic-write");
    const std::string path = tmp.at("out.TST");
    ASSERT_TRUE(PregisterWriter(&testWriter));
    QorImage im(2, 2, &ICSsRGB, PICzero);
    failWrites = false;
    ASSERT_TRUE(im.Write(path.c_str(), 150)); // outside 0..100: none given
    EXPECT_EQ(lastQuality, -1);
    im.GetInfo(IIFquality)->quality = 77;
    ASSERT_TRUE(im.Write(path.c_str()));
    EXPECT_EQ(lastQuality, 77); // the stored quality travels
    ASSERT_TRUE(im.Write(path.c_str(), 90));
    EXPECT_EQ(lastQuality, 90);

    // A failing write leaves the existing file as it was, and nothing else in the folder.
    failWrites = true;
    std::string err = stderrOf([&] { EXPECT_FALSE(im.Write(path.c_str())); });
    EXPECT_NE(err.find(">resource: Error writing image file '" + path + "'"), std::string::npos);
    char buf[16] = "";
    FILE* fp = std::fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    ASSERT_NE(std::fgets(buf, sizeof buf, fp), nullptr);
    std::fclose(fp);
    EXPECT_STREQ(buf, "complete");
    EXPECT_EQ(tmp.names(), std::vector<std::string>{"out.TST"}) << "temporary files were left behind";

    err = stderrOf([&] {
        EXPECT_FALSE(im.Write("noSuffix"));
        EXPECT_FALSE(im.Write("x.tiff"));
        EXPECT_FALSE(im.Write("/nonexistent-dir/x.tst"));
    });
    EXPECT_NE(err.find("Missing suffix for image file 'noSuffix'"), std::string::npos);
    EXPECT_NE(err.find("Unknown image suffix 'tiff'"), std::string::npos);
    EXPECT_NE(err.find("Cannot open '/nonexistent-dir/x.tst' for writing"), std::string::npos);
    QorImage ints(1, 1, &ICSnormal, PICzero);
    err = stderrOf([&] { EXPECT_FALSE(ints.Write("/tmp/x.tst")); });
    EXPECT_NE(err.find("Unsupported color space for tst output"), std::string::npos);
}

} // namespace
