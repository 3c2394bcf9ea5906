// Output sizes of the conversion with a reader (a fake one over a 400 x 300 frame): the
// bounding box of -dim, -scale, rotation and the refused sizes; the orientation stored in the
// reader's metadata.
#include "fake_reader.h"
#include "lumatic.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class PipelineSize : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        std::fclose(std::fopen(in.c_str(), "w"));
        PregisterReader(&fakeKind);
        frame = makeImage(400, 300, &ICSlinear709, [](int, int, int) { return 0.5; });
    }
    void TearDown() override {
        PfreeImage(&frame);
        PresetErrorState();
    }
    // Run the converter; returns its status, the output's length in bytes (-1 when absent) and
    // what it printed on standard error.
    int run(std::vector<std::string> args, long& bytes, std::string& err) {
        setFakeFrame(&frame, FAKEconvert, info.flags ? &info : nullptr);
        args.insert(args.begin(), "lumatic");
        args.push_back(in);
        args.push_back(out);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::remove(out.c_str());
        testing::internal::CaptureStderr();
        const int status = lumaticMain((int)args.size(), argv.data());
        err = testing::internal::GetCapturedStderr();
        struct stat st;
        bytes = stat(out.c_str(), &st) == 0 ? (long)st.st_size : -1;
        return status;
    }

    TempDir tmp{"lumatic-size"};
    const std::string in = tmp.at("frame.fake"), out = tmp.at("out.RAW");
    ImgStruct frame{};
    ImgInfo info{}; // served by the reader when it has flags
};

TEST_F(PipelineSize, BoxScaleAndRotation) {
    const struct {
        std::vector<std::string> args;
        int w, h;
    } cases[] = {
        {{"-dim", "100", "0"}, 100, 75},
        {{"-dim", "100", "100"}, 100, 75},
        {{"-dim", "0", "0"}, 400, 300},
        {{"-dim", "150", "0"}, 150, 112},
        {{"-xres", "0", "-yres", "60"}, 80, 60},
        {{"-dim", "1000", "150"}, 200, 150},
        {{"-scale", "0.375"}, 150, 113},
        // A quarter turn: the box bounds the turned picture, which keeps all its pixels.
        {{"-rotate", "90"}, 300, 400},
        {{"-rotate", "270h", "-dim", "100", "0"}, 100, 133},
        {{"-rotate", "180", "-dim", "100", "0"}, 100, 75},
    };
    for (const auto& c : cases) {
        long bytes;
        std::string err;
        ASSERT_EQ(run(c.args, bytes, err), 0) << c.args[0] << c.args[1] << ": " << err;
        EXPECT_EQ(bytes, 12L * c.w * c.h) << c.args[0] << " " << c.args[1];
    }
}

TEST_F(PipelineSize, RefusedSizes) {
    long bytes;
    std::string err;
    EXPECT_EQ(run({"-dim", "1", "0"}, bytes, err), 1);
    EXPECT_NE(err.find(">parameter: Illegal output resolution\n"), std::string::npos) << err;
    EXPECT_EQ(bytes, -1);
    EXPECT_EQ(run({"-dim", "100000", "100000"}, bytes, err), 1);
    EXPECT_NE(err.find(">parameter: 100000x75000 image too big for address space\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(run({"-input", "byte"}, bytes, err), 1);
    EXPECT_NE(err.find(">input: Cannot munge input color space -- incompatible pixel type\n"),
              std::string::npos)
        << err;
}

// -rotate 0 applies the orientation stored in the input's metadata, before the bounding box is
// fitted; an explicit angle replaces it, and without -rotate nothing turns. (No reader of a file
// format stores an orientation yet, so the fake reader serves one.) The 3 x 2 floats
// [[1 2 3] [11 12 13]] turned by hand: orientation 6 is a quarter turn clockwise, 3 a half turn.
TEST_F(PipelineSize, StoredOrientation) {
    info = defImgInfo;
    info.flags |= IIForientation;
    info.orientation = 6;
    long bytes;
    std::string err;
    // The 400 x 300 frame turned is 300 x 400; the box of width 150 then gives 150 x 200.
    ASSERT_EQ(run({"-rotate", "0", "-dim", "150", "0"}, bytes, err), 0) << err;
    EXPECT_EQ(bytes, 12L * 150 * 200);

    PfreeImage(&frame);
    frame = makeImage(3, 2, &ICSgrayFloat, [](int x, int y, int) { return 1. + x + 10. * y; });
    const struct {
        int stored;
        std::vector<std::string> args;
        std::vector<float> out;
    } cases[] = {
        {6, {"-rotate", "0"}, {11, 1, 12, 2, 13, 3}},
        {3, {"-rotate", "0"}, {13, 12, 11, 3, 2, 1}},
        {6, {}, {1, 2, 3, 11, 12, 13}},
        {3, {"-rotate", "90"}, {11, 1, 12, 2, 13, 3}},
    };
    for (const auto& c : cases) {
        info.orientation = c.stored;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-output", "in"});
        ASSERT_EQ(run(args, bytes, err), 0) << err;
        std::vector<float> got(6, -1.f);
        if (FILE* fp = std::fopen(out.c_str(), "rb")) {
            EXPECT_EQ(std::fread(got.data(), sizeof(float), 6, fp), 6u);
            std::fclose(fp);
        }
        EXPECT_EQ(bytes, 24);
        EXPECT_EQ(got, c.out) << "stored " << c.stored
                              << (c.args.empty() ? "" : " -rotate " + c.args[1]);
    }
}

} // namespace
