// The PFM reader and writer: both byte orders, rows from the bottom up, gray and color, and the
// headers and pixel blocks that must fail.
#include "ppfm.h"

#include "test_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bytes of floats in big- or little-endian order.
std::string floats(const std::vector<float>& v, bool little) {
    // The bytes come from shifts of the bit pattern, so the result does not depend on the host's
    // own order: 1.0f is 0x3F800000 and gives 00 00 80 3F when little is true, 3F 80 00 00 when it
    // is false.
    std::string s;
    for (float f : v) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        for (int k = 0; k < 4; k++)
            s += (char)(little ? (u >> (8 * k)) : (u >> (24 - 8 * k)));
    }
    return s;
}

// Owns the opened reader and closes it on scope exit, also when a failed ASSERT leaves the test
// early. A reader whose errCode is set is still non-null and is closed the same way.
struct Reader {
    ImgReader* r;
    explicit Reader(const std::string& path) : r(pfmKind.IRopen(path.c_str())) {}
    ~Reader() {
        if (r) r->kind->IRclose(r);
    }
};

std::vector<float> readAll(ImgReader* r, int step, int* code) {
    ImgReadBuf rb{};
    rb.cs = r->cs;
    rb.rect = ImgRect{0, r->xres, 0, r->yres};
    rb.subsample = step;
    // Must come before the buffer is sized, since the size is taken from the rectangle as this
    // call leaves it.
    PalignReadRect(&rb);
    const int n = PnComponents(&r->cs);
    // The rectangle starts at 0, so right and bottom over the step are the output's width and
    // height: 3 x 2 gray at step 2 gives 1 x 1 x 1 float.
    std::vector<float> out((size_t)(rb.rect.xright / step) * (rb.rect.ybottom / step) * n);
    rb.buf = reinterpret_cast<uint8_t*>(out.data());
    *code = r->kind->IRreadRec(r, &rb);
    return out;
}

TEST(PfmReader, BothByteOrdersRowsFromTheBottom) {
    TempDir d;
    // 2 x 2 color: the file's first row is the picture's bottom row.
    const std::vector<float> file = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<float> picture = {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6};
    for (bool little : {true, false}) {
        for (const char* scale : {"-1.0", "-255.5", "1.0", "3"}) {
            // The sign of the scale tells the byte order, so negative scales go with little-endian
            // data and positive ones with big-endian. The same picture is expected for -1.0 and
            // -255.5, so the magnitude must not multiply the samples.
            if ((scale[0] == '-') != little) continue;
            const std::string path = d.at("a.pfm");
            std::ofstream(path, std::ios::binary) << "PF\n2 2\n"
                                                  << scale << "\n"
                                                  << floats(file, little);
            Reader rd(path);
            ASSERT_NE(rd.r, nullptr);
            ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
            EXPECT_EQ(rd.r->cs.format, IPFrgb);
            EXPECT_EQ(rd.r->cs.gamma, 1.f);
            int code = 0;
            EXPECT_EQ(readAll(rd.r, 1, &code), picture) << scale;
            EXPECT_EQ(code, IREnone);
        }
    }
    const std::string path = d.at("g.pfm");
    // Space and tab separate header fields as well as newlines do.
    std::ofstream(path, std::ios::binary) << "Pf 3\t2 -1\n" << floats({1, 2, 3, 4, 5, 6}, true);
    Reader rd(path);
    ASSERT_EQ(rd.r->errCode, IREnone) << rd.r->errMsg;
    EXPECT_EQ(rd.r->cs.format, IPFgray);
    int code = 0;
    EXPECT_EQ(readAll(rd.r, 1, &code), (std::vector<float>{4, 5, 6, 1, 2, 3}));
    // Step 2 keeps the first pixel of the top row, which is the second row in the file, hence 4
    // and not 1.
    EXPECT_EQ(readAll(rd.r, 2, &code), (std::vector<float>{4}));
}

TEST(PfmReader, BadHeadersAndShortBlocksFail) {
    TempDir d;
    // Four floats make 16 bytes, just what a 2 x 2 gray block needs, so the 15-byte case is one
    // byte short.
    const std::string px = floats({1, 2, 3, 4}, true);
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"scale 0", "Pf\n2 2\n0\n" + px, IREformat},
        {"scale nan", "Pf\n2 2\nnan\n" + px, IREformat},
        {"scale inf", "Pf\n2 2\n-inf\n" + px, IREformat},
        {"short block", "Pf\n2 2\n-1\n" + px.substr(0, 15), IREtruncated},
        {"no block", "Pf\n2 2\n-1\n", IREtruncated},
        {"header cut", "Pf\n2 2\n-1", IREtruncated},
        {"magic", "P6\n2 2\n255\n" + px, IREformat},
        {"width 0", "Pf\n0 2\n-1\n" + px, IREformat},
        {"negative", "Pf\n-2 2\n-1\n" + px, IREformat},
        {"huge", "PF\n1048577 1048576\n-1\n" + px, IREformat},
        {"side fits, block not", "PF\n1048576 1048576\n-1\n" + px, IREtruncated},
        {"text scale", "Pf\n2 2\nx\n" + px, IREformat},
        {"empty", "", IREformat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = d.at("bad.pfm");
        std::ofstream(path, std::ios::binary) << c.bytes;
        Reader rd(path);
        ASSERT_NE(rd.r, nullptr);
        // No pixels are requested here: the open alone must report a short block as well as a bad
        // header.
        EXPECT_EQ(rd.r->errCode, c.code) << rd.r->errMsg;
        EXPECT_NE(rd.r->errMsg[0], 0);
    }
}

TEST(PfmWriter, WritesOurByteOrderBottomUpWithScaleOne) {
    TempDir d;
    const std::vector<float> pix = {1, 2, 3, 4, 5, 6, 7, NAN, 9, 10, 11, 12};
    ImgWriteBuf wb{};
    wb.xres = 2;
    wb.yres = 2;
    // Two pixels of three 4-byte floats.
    wb.rowsize = 24;
    wb.pixAspect = 1;
    wb.csp = &ICSlinear709;
    wb.info = defImgInfo;
    wb.img = reinterpret_cast<const uint8_t*>(pix.data());
    const std::string path = d.at("o.pfm");
    ASSERT_STREQ(pfmWriter.IWdescribe(&ICSlinear709, -1), "PFM float RGB");
    EXPECT_GT(pfmWriter.IWwrite(path.c_str(), &wb), 0);
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::vector<float> fileOrder = {7, NAN, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6};
    // Comparing bytes lets the NaN sample match by its bit pattern; as floats, NaN would not equal
    // itself.
    EXPECT_EQ(s.str(), "PF\n2 2\n-1.0\n" + floats(fileOrder, true));
    EXPECT_EQ(pfmWriter.IWdescribe(&ICSsRGB, -1), nullptr);
    EXPECT_STREQ(pfmWriter.IWdescribe(&ICSgrayFloat, -1), "PFM float gray");
    EXPECT_EQ(pfmWriter.IWdescribe(&ICSlogGray, -1), nullptr);
}

} // namespace
