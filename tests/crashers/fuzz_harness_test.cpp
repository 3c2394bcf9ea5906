// The shared body of the fuzz targets, on a reader kind of its own that records every call: what
// each frame gets, which frames, what counts as a fault, and how inputs reach a target.
#include "reader_fuzz.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the recording reader serves, and the calls it saw.
struct Script {
    const ImgReaderKind* kind = nullptr;
    int frames = 1;
    int width = 40, height = 30;
    float pixAspect = 1;
    bool openNull = false, openError = false;
    int failRead = -1; // this read (counting from 0) fails
    int reads = 0;
    std::vector<std::string> calls{};
};
Script script;

ImgReader* recOpen(const char*) {
    script.calls.push_back("open");
    if (script.openNull) return nullptr;
    auto* r = new ImgReader{};
    r->kind = script.kind;
    r->xres = script.width;
    r->yres = script.height;
    r->pixAspect = script.pixAspect;
    r->cs = PcopyColorSpace(ICSlinear709);
    if (script.openError) PsetReaderError(r, IREformat, "bad header");
    return r;
}

int recSeek(ImgReader*, int frame, int) {
    script.calls.push_back("seek " + std::to_string(frame));
    return frame < script.frames ? IREnone : IREtruncated;
}

int recInfo(ImgReader*, ImgInfo* info) {
    script.calls.push_back("info");
    *info = defImgInfo;
    return IREnone;
}

int recThumbnail(ImgReader*, ImgStruct*) {
    script.calls.push_back("thumbnail");
    return IREunsupported;
}

int recToneMap(ImgReader*, double, double, int) {
    script.calls.push_back("tone map");
    return IREnone;
}

// Fills every byte the request asks for, so that the sanitizers see a buffer too small.
int recRead(ImgReader* r, ImgReadBuf* rb) {
    PalignReadRect(rb);
    const int s = rb->subsample;
    const size_t n = (size_t)(rb->rect.xright / s - rb->rect.xleft / s) *
                     (rb->rect.ybottom / s - rb->rect.ytop / s) * PpixelSize(&rb->cs);
    std::string call = rb->buf ? (rb->cs.dtype == IDTfloat ? "floats" : "bytes") : "own buffer";
    script.calls.push_back(call + " step " + std::to_string(s));
    if (script.reads++ == script.failRead) return PsetReaderError(r, IREformat, "bad pixels");
    if (!rb->buf) rb->buf = static_cast<uint8_t*>(std::malloc(n));
    std::memset(rb->buf, 7, n);
    return IREnone;
}

void recClose(ImgReader* r) {
    script.calls.push_back("close");
    delete r;
}

const ImgReaderKind fullKind = {"REC.rec",    recOpen,    recSeek, recInfo,
                                recThumbnail, recToneMap, recRead, recClose};
const ImgReaderKind bareKind = {"BARE.bare", recOpen, nullptr, nullptr,
                                nullptr,     nullptr, recRead, recClose};

FuzzVerdict run(Script s, const fuzz::Picture& p) {
    script = std::move(s);
    script.kind = p.kind;
    return fuzz::readPicture("any.rec", p);
}

using Calls = std::vector<std::string>;

Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 40 x 30 frame in floats: every read fits at step 1.
const Calls bareFrame = {"floats step 1",     "floats step 3", "floats step 1",
                         "own buffer step 1", "bytes step 1",  "bytes step 2"};
const Calls fullFrame = {"floats step 1", "floats step 3", "floats step 1", "own buffer step 1",
                         "bytes step 1",  "tone map",      "bytes step 2",  "info",
                         "thumbnail",     "thumbnail"};

TEST(ReaderFuzz, CommonReadsUseWhatTheKindOffersOnEveryFrame) {
    FuzzVerdict v = run(Script{.frames = 2}, {.kind = &fullKind});
    EXPECT_FALSE(v.faulty);
    EXPECT_EQ(v.text, "read without error");
    // Frames 1, 0, 2 (there is none: no fault), 1.
    const Calls expected = Calls{"open"} + fullFrame + Calls{"seek 1"} + fullFrame +
                           Calls{"seek 0"} + fullFrame + Calls{"seek 2", "seek 1"} + fullFrame +
                           Calls{"close"};
    EXPECT_EQ(script.calls, expected);

    v = run(Script{}, {.kind = &bareKind});
    EXPECT_FALSE(v.faulty);
    EXPECT_EQ(script.calls, Calls{"open"} + bareFrame + Calls{"close"});
}

TEST(ReaderFuzz, FaultsOfThePicture) {
    const struct {
        Script script;
        bool mustOpen, checkFrame;
        bool faulty;
        const char* text;
        Calls calls;
    } cases[] = {
        {{.openNull = true}, false, true, true, "not opened", {"open"}},
        {{.openNull = true}, true, true, false, "not opened", {"open"}},
        {{.openError = true}, false, true, true, "Format error: bad header", {"open", "close"}},
        // A failed read is the fault; the reads after it still happen.
        {{.failRead = 1},
         false,
         true,
         true,
         "Format error: bad pixels",
         Calls{"open"} + bareFrame + Calls{"close"}},
        // A frame that the library refuses is not read, unless the target reads it anyway.
        {{.pixAspect = 0},
         false,
         true,
         true,
         "Format error: illegal frame size",
         {"open", "close"}},
        {{.pixAspect = 0},
         false,
         false,
         false,
         "read without error",
         Calls{"open"} + bareFrame + Calls{"close"}},
    };
    for (const auto& c : cases) {
        const FuzzVerdict v =
            run(c.script, {.kind = &bareKind, .checkFrame = c.checkFrame, .mustOpen = c.mustOpen});
        EXPECT_EQ(v.faulty, c.faulty) << c.text;
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(script.calls, c.calls) << c.text;
    }
}

TEST(ReaderFuzz, RequestsKeepReadsSmall) {
    // 4000 x 3000 at 12 bytes a pixel: step 8 gives 500 x 375 x 12 = 2.25 MB, step 4 would give
    // 9 MB; at 3 bytes a pixel step 4 gives 2.25 MB. At most 512 samples a side.
    const struct {
        int W, H, x0, y0, factor, bytes;
        ImgRect rect;
        int step;
    } cases[] = {
        {4000, 3000, 0, 0, 1, 12, {0, 4000, 0, 3000}, 8},
        {4000, 3000, 0, 0, 1, 3, {0, 2048, 0, 2048}, 4},
        {4000, 3000, 1333, 1000, 3, 12, {1320, 3984, 984, 3000}, 24},
        {40, 30, 39, 29, 1, 12, {39, 40, 29, 30}, 1},
        {5, 4, 0, 0, 8, 12, {0, 4, 0, 4}, 4}, // the step no larger than the frame
    };
    for (const auto& c : cases) {
        const fuzz::Request q = fuzz::request(c.W, c.H, c.x0, c.y0, c.factor, c.bytes);
        EXPECT_EQ(q.step, c.step) << c.W << "x" << c.H << " from " << c.x0;
        EXPECT_EQ(q.rect.xleft, c.rect.xleft);
        EXPECT_EQ(q.rect.xright, c.rect.xright);
        EXPECT_EQ(q.rect.ytop, c.rect.ytop);
        EXPECT_EQ(q.rect.ybottom, c.rect.ybottom);
    }
}

// The target of the entry-point tests: a file is faulty when it begins with "bad".
std::vector<std::string> seen; // path and bytes of each input

} // namespace

const char* const fuzzName = "harness";

FuzzVerdict fuzzOne(const FuzzInput& in) {
    const std::string bytes(reinterpret_cast<const char*>(in.data), in.size);
    seen.push_back(in.path);
    seen.push_back(bytes);
    seen.push_back(fuzz::fileBytes(in.path));
    if (bytes.rfind("bad", 0) == 0) return {true, "bad file"};
    return {false, "good file"};
}

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(fp);
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
}

TEST(FuzzEntry, ExpectErrorWantsAFaultInEveryFileAfterIt) {
    TempDir dir;
    const std::string good = dir.at("good"), bad = dir.at("bad");
    writeFile(good, "fine");
    writeFile(bad, "bad bytes");
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{good, bad}, 0},
        {{"--expect-error", bad}, 0},
        {{"--expect-error", bad, good}, 1},
        {{good, "--expect-error", bad}, 0},
        {{"--expect-error", dir.at("missing")}, 1}, // no bytes: no fault
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("harness_fuzz")};
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        testing::internal::CaptureStdout();
        const int status = fuzz::runFiles((int)argv.size(), argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << out;
        if (c.args.back() == bad) {
            EXPECT_NE(out.find(bad + ": bad file\n"), std::string::npos) << out;
        }
    }
    // Each file reaches the target under its own name, with its bytes.
    seen.clear();
    std::vector<char*> argv{const_cast<char*>("harness_fuzz"), const_cast<char*>(good.c_str())};
    testing::internal::CaptureStdout();
    fuzz::runFiles(2, argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), good + ": good file\n");
    EXPECT_EQ(seen, (std::vector<std::string>{good, "fine", "fine"}));
}

TEST(FuzzEntry, EachInputReachesTheTargetInTheScratchFile) {
    TempDir dir;
    ASSERT_EQ(setenv("FUZZ_SCRATCH", dir.path().c_str(), 1), 0);
    seen.clear();
    const std::string first = "bad, and longer", second = "ok";
    fuzz::runInput(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    fuzz::runInput(reinterpret_cast<const uint8_t*>(second.data()), second.size());
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].rfind(dir.path() + "/harness-fuzz-", 0), 0u) << seen[0];
    EXPECT_EQ(seen[3], seen[0]); // one scratch file for all inputs
    EXPECT_EQ(seen[1], first);
    EXPECT_EQ(seen[2], first);
    EXPECT_EQ(seen[4], second);
    EXPECT_EQ(seen[5], second);
}

} // namespace
