// Rendering 8-bit RGB from a reader at a size that no subsampling step gives: what was read is
// resampled with the best basis. (Through the binary this path is not reached yet: the only
// 8-bit reads of float pictures are tone-mapped ones, which are never resized.)
#include "fake_reader.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class RenderResample : public QuietReports {};

// A 4 x 2 frame of bytes (40 x + 100 y + 20 c) mod 256 enlarged to 6 x 3: Catmull-Rom cubic
// interpolation with the 8-bit routine's integer weights, sums rounded and clamped to 0..255
// (python3 following the formulas; nearest neighbours would repeat the frame's own bytes).
TEST_F(RenderResample, EightBitFrameEnlargedByCubicInterpolation) {
    ImgStruct frame = makeImage(4, 2, &ICSsRGB, [](int x, int y, int c) {
        return (double)((40 * x + 100 * y + 20 * c) % 256);
    });
    setFakeFrame(&frame, FAKEconvert);
    ImgReader* r = fakeKind.IRopen("frame.fake");
    ASSERT_NE(r, nullptr);
    ImgStruct dst = described(6, 3, &ICSsRGB);
    EXPECT_EQ(PrenderImageR(&dst, r, 0), 1) << lastMessage(ERparameter);
    const std::vector<uint8_t> want = {
        0,   12,  32,  12,  32,  52,  41,  61,  81,  67,  87,  107, 97,  117, 144, 116, 136, 172,
        48,  68,  88,  68,  88,  108, 97,  117, 138, 123, 143, 171, 153, 173, 129, 172, 192, 77,
        104, 124, 144, 123, 143, 163, 153, 173, 196, 179, 199, 235, 208, 228, 113, 228, 248, 0};
    std::vector<uint8_t> got;
    if (dst.img) {
        ASSERT_EQ(dst.xres, 6);
        ASSERT_EQ(dst.yres, 3);
        for (int y = 0; y < 3; y++)
            got.insert(got.end(), PpixelAddr(&dst, 0, y), PpixelAddr(&dst, 0, y) + 18);
    }
    EXPECT_EQ(got, want);
    PfreeImage(&dst);
    r->kind->IRclose(r);
    PfreeImage(&frame);
}

} // namespace
