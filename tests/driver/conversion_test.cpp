// How the conversion treats its reader: a given input encoding reinterprets the reader's samples
// without the reader's record being changed for good, the metadata is asked for once, and the
// histogram operator is handed to the reader only when nothing changes the size.
#include "lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A 4 x 2 float RGB frame whose samples are all 0.5, delivered only in the reader's own
// encoding (as a real decoder delivers its file's samples) or, once asked to tone-map, as 8-bit
// RGB of 128; with stored metadata.
constexpr int FRAME_W = 4, FRAME_H = 2;

struct Probe {
    int infoCalls = 0;
    ImgColorSpace csAtRead{}; // the reader's descriptor when it delivered its samples
    ImgColorSpace csAtClose{};
    int orientation = 0;   // stored orientation code; 0: none stored
    int toneMapFlags = -1; // flags of the request to tone-map; -1: none came
} probe;

ImgReader* probeOpen(const char* path);
int probeInfo(ImgReader*, ImgInfo* info) {
    probe.infoCalls++;
    *info = defImgInfo;
    info->flags |= IIFstonits;
    info->stonits = 179.f;
    if (probe.orientation) {
        info->flags |= IIForientation;
        info->orientation = (int16_t)probe.orientation;
    }
    return IREnone;
}
int probeToneMap(ImgReader*, double, double, int flags) {
    probe.toneMapFlags = flags;
    return IREnone;
}
int probeRead(ImgReader* r, ImgReadBuf* rb) {
    PalignReadRect(rb);
    const int s = rb->subsample;
    const size_t npix =
        (size_t)((rb->rect.xright - rb->rect.xleft) / s) * ((rb->rect.ybottom - rb->rect.ytop) / s);
    if (probe.toneMapFlags >= 0 && PmatchColorSpace(&rb->cs, &ICSsRGB, PCMtype)) {
        if (!rb->buf) rb->buf = static_cast<uint8_t*>(std::malloc(npix * 3));
        std::memset(rb->buf, 128, npix * 3);
        return IREnone;
    }
    if (!PmatchColorSpace(&rb->cs, &r->cs, PCMall)) {
        rb->cs = r->cs; // declines: here is the encoding it delivers
        rb->rect = ImgRect{0, r->xres, 0, 1};
        return IREnone;
    }
    probe.csAtRead = r->cs;
    const size_t n = npix * 3;
    if (!rb->buf) rb->buf = static_cast<uint8_t*>(std::malloc(n * sizeof(float)));
    float* f = reinterpret_cast<float*>(rb->buf);
    for (size_t i = 0; i < n; i++)
        f[i] = 0.5f;
    return IREnone;
}
void probeClose(ImgReader* r) {
    probe.csAtClose = r->cs;
    std::free(r);
}
const ImgReaderKind probeKind = {"PROBE.probe", probeOpen,    nullptr,   probeInfo,
                                 nullptr,       probeToneMap, probeRead, probeClose};

ImgReader* probeOpen(const char* path) {
    ImgReader* r = static_cast<ImgReader*>(std::calloc(1, sizeof(ImgReader)));
    r->kind = &probeKind;
    Pstrlcpy(r->file, path, sizeof r->file);
    r->frame = 0;
    r->nframes = 1;
    r->xres = FRAME_W;
    r->yres = FRAME_H;
    r->pixAspect = 1.f;
    r->cs = PcopyColorSpace(ICSlinear709);
    r->encoding = "probe";
    return r;
}

class Conversion : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        std::fclose(std::fopen(in.c_str(), "w"));
        PregisterReader(&probeKind);
        probe = Probe{};
        humanMode = false;
    }
    void TearDown() override { PresetErrorState(); }
    // Run the converter on the probe frame into RAW pixels (read back as floats); returns its
    // status.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "lumatic");
        args.push_back(in);
        args.push_back(out);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::remove(out.c_str());
        testing::internal::CaptureStderr();
        const int status = lumaticMain((int)args.size(), argv.data());
        err = testing::internal::GetCapturedStderr();
        std::ifstream f(out, std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(f)), {});
        pixels.assign(bytes.size() / sizeof(float), 0.f);
        if (!pixels.empty())
            std::memcpy(pixels.data(), bytes.data(), pixels.size() * sizeof(float));
        return status;
    }

    TempDir tmp{"lumatic-conv"};
    const std::string in = tmp.at("frame.probe"), out = tmp.at("out.RAW");
    std::string err;
    std::vector<float> pixels;
    std::vector<uint8_t> bytes; // the same, as bytes
};

TEST_F(Conversion, GivenInputEncodingReinterpretsTheSamples) {
    ASSERT_EQ(run({"-input", "gamma=2"}), 0) << err;
    // 0.5 taken as gamma 2 is 0.25 in linear light.
    ASSERT_EQ(pixels.size(), 3u * FRAME_W * FRAME_H);
    for (float v : pixels)
        EXPECT_FLOAT_EQ(v, 0.25f);
    EXPECT_FLOAT_EQ(probe.csAtRead.gamma, 2.f);
    // The reader describes its own file again before it is closed.
    EXPECT_TRUE(PmatchColorSpace(&probe.csAtClose, &ICSlinear709, PCMall));

    ASSERT_EQ(run({}), 0) << err;
    for (float v : pixels)
        EXPECT_FLOAT_EQ(v, 0.5f);
}

TEST_F(Conversion, MetadataIsAskedForOnce) {
    const struct {
        std::vector<std::string> args;
        int orientation;
        size_t floats;
        float value;
    } cases[] = {
        {{}, 0, 24, 0.5f},
        {{"-calibrate", "100"}, 0, 24, 0.5f * 1.79f}, // stonits 179 over 100
        {{"-rotate", "0"}, 6, 24, 0.5f},              // stored quarter turn: 2 x 4
        {{"-rotate", "0", "-calibrate", "50", "-dim", "1", "0"}, 6, 6, 0.5f * 3.58f},
    };
    for (const auto& c : cases) {
        probe = Probe{};
        probe.orientation = c.orientation;
        ASSERT_EQ(run(c.args), 0) << err;
        EXPECT_EQ(probe.infoCalls, 1) << (c.args.empty() ? "" : c.args[0]);
        ASSERT_EQ(pixels.size(), c.floats) << (c.args.empty() ? "" : c.args[0]);
        for (float v : pixels)
            EXPECT_NEAR(v, c.value, 1e-6f);
    }
}

TEST_F(Conversion, HistogramOperatorIsHandedToTheReaderAtItsOwnSize) {
    // Handed over, the reader delivers bytes of 128; otherwise the driver tone-maps the
    // uniform floats itself, to one other value.
    const struct {
        std::vector<std::string> args;
        int flags;     // -1: not handed over
        size_t bytes; // of the output
    } cases[] = {
        {{"-tmo", "histogram"}, 0, 24},              // 4 x 2 pixels of 3 bytes
        {{"-tmo", "human+histo"}, 1, 24},            // the human switch reaches the reader
        {{"-tmo", "histo", "-rotate", "90"}, 0, 24}, // turned, but not resized
        {{"-tmo", "histogram", "-dim", "2", "1"}, -1, 6},
        {{"-tmo", "histogram", "-scale", "2"}, -1, 96},
        // The reader tone-maps to RGB only.
        {{"-tmo", "histogram", "-output", "gray"}, -1, 8},
        {{"-tmo", "histogram", "-output", "XYZ"}, -1, 24},
    };
    for (const auto& c : cases) {
        probe = Probe{};
        humanMode = false;
        const int status = run(c.args);
        const std::string what = c.args.back();
        EXPECT_EQ(probe.toneMapFlags, c.flags) << what;
        ASSERT_EQ(status, 0) << what << ": " << err;
        ASSERT_EQ(bytes.size(), c.bytes) << what;
        const uint8_t* b = bytes.data();
        for (size_t i = 0; i < c.bytes; i++)
            EXPECT_EQ(b[i], c.flags >= 0 ? 128 : b[0]) << what;
        if (c.flags < 0) {
            EXPECT_NE(b[0], 128) << what;
        }
    }
}

} // namespace
