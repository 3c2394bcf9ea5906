// Radiance picture toolkit: pixel encoding, scanline codecs, header lines, resolution strings.
#include "color.h"
#include "header.h"
#include "resolu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A temporary file holding bytes, positioned at its start.
struct TempFile {
    // Opened by the member initializer, so it is ready before any constructor body runs. The
    // object owns the stream, and the destructor's fclose also removes the temporary file.
    FILE* fp = std::tmpfile();
    explicit TempFile(const Bytes& b = {}) {
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), fp);
        // Besides moving to the start, this is the positioning call that C requires between
        // writing to a stream and reading from it.
        std::rewind(fp);
    }
    // Copying by iterator range keeps bytes such as 0x89 or an embedded zero, which a C string
    // copy would cut short.
    explicit TempFile(const std::string& s) : TempFile(Bytes(s.begin(), s.end())) {}
    ~TempFile() { std::fclose(fp); }
    // Reads the whole file whatever the current position was and leaves the stream at its end, so
    // a test that decodes the same file afterwards has to rewind first.
    Bytes contents() {
        std::fflush(fp);
        Bytes b;
        std::rewind(fp);
        // c is an int so that a data byte of 255 stays distinct from EOF.
        for (int c; (c = std::getc(fp)) != EOF;)
            b.push_back((uint8_t)c);
        return b;
    }
};

// Lists the components in the order r, g, b, e, so that a pixel can be compared with a plain byte
// list and gtest can print both when they differ.
Bytes bytesOf(const RgbePixel& p) {
    return {p.r, p.g, p.b, p.e};
}

// ---------------------------------------------------------------- pixels

struct EncodeCase {
    float r, g, b;
    Bytes want;
};

// Another row traced: for (0.5, 0.25, 0.125) the maximum is 0.5 * 2^0, so d = 256, the mantissas
// are 128, 64 and 32, and E = 128. A negative component becomes 0 without touching the others, and
// a NaN in any position turns the whole pixel black.
TEST(RadPixel, EncodesByTheSharedExponentRule) {
    // Worked by hand from frexp: v = max = f * 2^e, d = f * 256 / v, mantissa = trunc(c * d),
    // E = e + 128. 0.3 = 0.6 * 2^-1, d = 512, 0.3 * 512 = 153.6; 2 = 0.5 * 2^2, d = 64.
    const EncodeCase cases[] = {
        {1, 1, 1, {128, 128, 128, 129}},
        {0.3f, 0.3f, 0.3f, {153, 153, 153, 127}},
        {-1, 2, 2, {0, 128, 128, 130}},
        {0.5f, 0.25f, 0.125f, {128, 64, 32, 128}},
        {1e-33f, 0, 0, {0, 0, 0, 0}},
        {0, 0, 0, {0, 0, 0, 0}},
        {-5, -1, -2, {0, 0, 0, 0}},
        {0x1p126f, 1, 0, {128, 0, 0, 255}}, // the largest exponent byte
        // 2^127 and above would need exponent byte 256: the pixel is scaled so that its largest
        // component is the largest value held, (255 + 0.5) * 2^(255 - 136); the others keep
        // their ratio to it, mantissa trunc(c / max * 255.5). Pure red stays red.
        {0x1p127f, 0, 0, {255, 0, 0, 255}},
        {2e38f, 1e38f, 0, {255, 127, 0, 255}}, // 0.5 * 255.5 = 127.75
        {2e38f, -1, 5e37f, {255, 0, 63, 255}}, // 0.25 * 255.5 = 63.875
        {3e38f, 3e38f, 3e38f, {255, 255, 255, 255}},
        // An infinite maximum: infinite components are the largest, finite ones vanish beside it.
        {INFINITY, 1, 1, {255, 0, 0, 255}},
        {INFINITY, INFINITY, 1e30f, {255, 255, 0, 255}},
        {NAN, INFINITY, 1, {0, 0, 0, 0}},
        {NAN, 1, 1, {0, 0, 0, 0}},
        {1, NAN, 1, {0, 0, 0, 0}},
    };
    for (const EncodeCase& c : cases)
        EXPECT_EQ(bytesOf(radEncodePixel(c.r, c.g, c.b)), c.want)
            << c.r << " " << c.g << " " << c.b;
}

TEST(RadPixel, DecodesMantissaCentres) {
    float v[3];
    // This is the code of 1.0, yet it decodes to 1.00390625: truncation loses up to one mantissa
    // step, and the added half puts the result in the middle of that step.
    radDecodePixel(RgbePixel{128, 128, 128, 129}, v); // (128 + 0.5) * 2^(129 - 136)
    for (float x : v)
        EXPECT_FLOAT_EQ(x, 128.5f / 128);
    // The scale is 2^(140 - 136) = 16. A zero mantissa beside a non-zero exponent therefore
    // decodes to 8, not to 0.
    radDecodePixel(RgbePixel{0, 10, 255, 140}, v);
    EXPECT_FLOAT_EQ(v[0], 0.5f * 16);
    EXPECT_FLOAT_EQ(v[1], 10.5f * 16);
    EXPECT_FLOAT_EQ(v[2], 255.5f * 16);
    radDecodePixel(RgbePixel{200, 100, 50, 0}, v); // exponent 0 is black
    for (float x : v)
        EXPECT_EQ(x, 0.f);
}

// ---------------------------------------------------------------- scanlines

std::vector<RgbePixel> pattern(int n) {
    std::vector<RgbePixel> px(n);
    // Red changes every 5 pixels, green at every pixel, blue at every third, and the exponent
    // every 1000. No pixel starts with 1, 1, 1, which a flat scanline would read back as a repeat
    // record: blue is 1 only where i mod 256 is 1, and there green is 7.
    for (int i = 0; i < n; i++) // runs and noise mixed
        px[i] = RgbePixel{(uint8_t)(i / 5), (uint8_t)(i * 7), (uint8_t)(i % 3 ? 9 : i),
                          (uint8_t)(120 + i / 1000)};
    return px;
}

TEST(RadScan, RoundTripsFlatAndRunLengthWidths) {
    // The widths sit on both sides of the two limits of the run-length form: 7 and 8 at the lower
    // end, 32767 and 32768 at the upper.
    for (int n : {1, 5, 7, 8, 9, 100, 32767, 32768, 40000}) {
        const std::vector<RgbePixel> px = pattern(n);
        TempFile f;
        ASSERT_EQ(radWriteScan(f.fp, px.data(), n), 0) << n;
        const Bytes b = f.contents();
        if (n < 8 || n > 32767) {
            EXPECT_EQ(b.size(), 4u * n) << n; // flat
            EXPECT_EQ(0, std::memcmp(b.data(), px.data(), b.size())) << n;
        } else {
            ASSERT_GE(b.size(), 4u);
            // The mark is 2, 2 and the width, high byte first: 100 gives 2, 2, 0, 100 and 32767
            // gives 2, 2, 127, 255.
            EXPECT_EQ(Bytes(b.begin(), b.begin() + 4),
                      (Bytes{2, 2, (uint8_t)(n >> 8), (uint8_t)(n & 255)}))
                << n;
        }
        // contents() left the stream at its end.
        std::rewind(f.fp);
        std::vector<RgbePixel> back(n);
        ASSERT_EQ(radReadScan(f.fp, back.data(), n), 0) << n;
        EXPECT_EQ(0, std::memcmp(back.data(), px.data(), 4u * n)) << n;
        // A reader that took one byte too many or too few would go unnoticed in the pixels but
        // would misplace the next scanline of a picture.
        EXPECT_EQ(std::getc(f.fp), EOF) << n; // exactly one scanline consumed
    }
}

// Pixels whose four byte planes are the given byte rows.
std::vector<RgbePixel> fromPlanes(const Bytes& p0, const Bytes& p1, const Bytes& p2,
                                  const Bytes& p3) {
    // The width is taken from p0, so the other three rows must be at least as long.
    std::vector<RgbePixel> px(p0.size());
    for (size_t i = 0; i < px.size(); i++)
        px[i] = RgbePixel{p0[i], p1[i], p2[i], p3[i]};
    return px;
}

TEST(RadScan, WritesRunsShortRunsAndLiterals) {
    // Plane 0: a run of five, then three different bytes (literal).
    // Plane 1: two equal bytes before a run of five become a short run (130), then a literal.
    // Plane 2: one run of eight. Plane 3: eight different bytes, one literal packet.
    const std::vector<RgbePixel> px =
        fromPlanes({5, 5, 5, 5, 5, 1, 2, 3}, {7, 7, 9, 9, 9, 9, 9, 4}, {0, 0, 0, 0, 0, 0, 0, 0},
                   {1, 2, 3, 4, 5, 6, 7, 8});
    TempFile f;
    ASSERT_EQ(radWriteScan(f.fp, px.data(), 8), 0);
    // After the four mark bytes each plane is coded by itself. A count above 128 is a run of count
    // - 128 copies of the next byte, so 133, 5 is five fives; a count up to 128 announces that
    // many literal bytes, so 3 is followed by 1, 2, 3.
    const Bytes want = {2, 2, 0,   8, 133, 5, 3, 1, 2, 3, 130, 7, 133, 9,
                        1, 4, 136, 0, 8,   1, 2, 3, 4, 5, 6,   7, 8};
    EXPECT_EQ(f.contents(), want);
}

TEST(RadScan, SplitsLongRunsAndLiterals) {
    // 300 equal bytes: runs of 127, 127 and 46 (count bytes 255, 255, 174).
    // 200 different bytes: literals of 128 and 72.
    const int n = 300;
    Bytes same(n, 42), diff(n), zero(n, 0), rest(n);
    // Value 199 at index 199 differs from the sevens that follow, so the literal part ends exactly
    // at 200 and the final run has 100 bytes.
    for (int i = 0; i < n; i++)
        diff[i] = (uint8_t)(i < 200 ? i : 7), rest[i] = 3;
    const std::vector<RgbePixel> px = fromPlanes(same, diff, zero, rest);
    TempFile f;
    ASSERT_EQ(radWriteScan(f.fp, px.data(), n), 0);
    const Bytes b = f.contents();
    // Bytes 0 to 3 are the mark, and three runs of two bytes each fill 4 to 9, so plane 1 starts
    // at byte 10.
    Bytes plane0(b.begin() + 4, b.begin() + 10);
    EXPECT_EQ(plane0, (Bytes{255, 42, 255, 42, 174, 42}));
    EXPECT_EQ(b[10], 128);            // a full literal packet
    // A full literal packet takes 129 bytes, its count and 128 values. The next one takes 73,
    // which gives the offset of the run below; its count is 128 + 100 = 228.
    EXPECT_EQ(b[10 + 129], 72);       // the rest of the 200 different bytes
    EXPECT_EQ(b[10 + 129 + 73], 228); // then a run of the 100 sevens
    std::rewind(f.fp);
    std::vector<RgbePixel> back(n);
    ASSERT_EQ(radReadScan(f.fp, back.data(), n), 0);
    EXPECT_EQ(0, std::memcmp(back.data(), px.data(), 4u * n));
}

struct ReadCase {
    const char* what;
    int n;
    Bytes data;
    // What radReadScan must return: 0 for a complete scanline, -1 for a refusal.
    int result;
};

// The overlong packets miss by one: 137 is a run of 9 and the count 9 is a literal of 9, both for
// a plane of 8 bytes. Zero-length packets fill nothing, so the reader must run into the end of the
// file rather than report success. A repeat record in first place has no earlier pixel to copy.
TEST(RadScan, ReadsOnlyWellFormedScanlines) {
    const ReadCase cases[] = {
        {"new-style, runs per plane", 8, {2, 2, 0, 8, 136, 1, 136, 2, 136, 3, 136, 4}, 0},
        {"new-style length differs", 8, {2, 2, 0, 9, 136, 1, 136, 2, 136, 3, 136, 4}, -1},
        {"run past the scanline", 8, {2, 2, 0, 8, 137, 1, 136, 2, 136, 3, 136, 4}, -1},
        {"literal past the scanline", 8, {2, 2, 0, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
        {"zero-length packets, then end of file", 8, {2, 2, 0, 8, 0, 0, 0, 0}, -1},
        {"run without its value", 8, {2, 2, 0, 8, 136}, -1},
        {"mark cut short", 8, {2, 2, 0}, -1},
        {"nothing", 8, {}, -1},
        {"old-style repeat as the first pixel", 3, {1, 1, 1, 2, 9, 9, 9, 9}, -1},
        {"flat pixel cut short", 2, {1, 2, 3, 4, 5, 6, 7}, -1},
    };
    for (const ReadCase& c : cases) {
        TempFile f(c.data);
        std::vector<RgbePixel> px(c.n);
        EXPECT_EQ(radReadScan(f.fp, px.data(), c.n), c.result) << c.what;
    }
}

TEST(RadScan, FailsAtEveryTruncationPoint) {
    const std::vector<RgbePixel> px = pattern(50);
    TempFile f;
    ASSERT_EQ(radWriteScan(f.fp, px.data(), 50), 0);
    const Bytes whole = f.contents();
    // Width 50 uses the run-length form, so the cuts fall inside the mark, between a count and its
    // data, and between planes. The loop stops one short of the full size, since the complete
    // scanline would be read successfully.
    for (size_t cut = 0; cut < whole.size(); cut++) {
        TempFile g(Bytes(whole.begin(), whole.begin() + cut));
        std::vector<RgbePixel> back(50);
        EXPECT_EQ(radReadScan(g.fp, back.data(), 50), -1) << cut;
    }
}

TEST(RadScan, ExpandsOldStyleRepeats) {
    const Bytes a = {10, 20, 30, 130};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // A repeat record is a pixel of 1, 1, 1 whose exponent byte holds the count.
    auto rep = [](uint8_t e) { return Bytes{1, 1, 1, e}; };
    const Bytes b = {40, 50, 60, 131};
    struct Case {
        const char* what;
        int n;
        Bytes data;
        // Zero selects the other check below, where every pixel must equal 2, 5, 6, 7.
        int repeatsOfA; // pixels after the first that equal a
    } cases[] = {
        {"a single repeat", 5, cat({a, rep(3), b}), 3},
        // Consecutive records form a little-endian count: 2 + 1 * 256.
        {"chained repeats", 300, cat({a, rep(2), rep(1), Bytes(4 * 41, 0)}), 258},
        // Counts past the end of the scanline are clamped; the shift stops growing at 24.
        {"overflowing chain", 20, cat({a, rep(0), rep(0), rep(0), rep(0), rep(1)}), 19},
        {"huge count", 9, cat({a, rep(255), rep(255), rep(255), rep(255), rep(255)}), 8},
        // A flat pixel whose first byte is 2 is not a run-length mark.
        {"first byte 2", 8, cat({Bytes{2, 5, 6, 7}, rep(7)}), 0},
    };
    // In each case the pixels add up to n: the chained one has 1 + 258 + 41 = 300. Where the count
    // is too large, the repeats are cut to n - 1, such as 19 of 20.
    for (const Case& c : cases) {
        TempFile f(c.data);
        std::vector<RgbePixel> px(c.n);
        ASSERT_EQ(radReadScan(f.fp, px.data(), c.n), 0) << c.what;
        const Bytes first = bytesOf(px[0]);
        if (c.repeatsOfA > 0) {
            EXPECT_EQ(first, a) << c.what;
            for (int i = 1; i <= c.repeatsOfA; i++)
                EXPECT_EQ(bytesOf(px[i]), a) << c.what << i;
        } else {
            EXPECT_EQ(first, (Bytes{2, 5, 6, 7})) << c.what;
            for (int i = 1; i < c.n; i++)
                EXPECT_EQ(bytesOf(px[i]), first) << c.what;
        }
    }
}

TEST(RadScan, GivesBackRecordsOfTheNextScanline) {
    // A repeat finishes the first scanline early: the next records belong to the second.
    const Bytes data = {10, 20, 30, 130, 1, 1, 1, 3, 40, 50, 60, 131, 70, 80, 90, 132};
    TempFile f(data);
    std::vector<RgbePixel> px(4);
    ASSERT_EQ(radReadScan(f.fp, px.data(), 4), 0);
    EXPECT_EQ(bytesOf(px[3]), (Bytes{10, 20, 30, 130}));
    // Reads on from the same stream without a rewind. If the first call had swallowed the record
    // 40, 50, 60, 131 while looking for a further repeat, this scanline would start at 70 and run
    // out of data.
    ASSERT_EQ(radReadScan(f.fp, px.data(), 2), 0);
    EXPECT_EQ(bytesOf(px[0]), (Bytes{40, 50, 60, 131}));
    EXPECT_EQ(bytesOf(px[1]), (Bytes{70, 80, 90, 132}));
}

TEST(RadScan, ReportsWriteFailures) {
    // On Linux this device accepts an open but fails every write as if the disk were full. Where
    // it can't be opened, the test is skipped.
    FILE* full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // Without a buffer each write reaches the device at once. With one, a short scanline would sit
    // in memory and the call would appear to succeed. It must come before any other operation on
    // the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const std::vector<RgbePixel> px = pattern(40000);
    EXPECT_LT(radWriteScan(full, px.data(), 100), 0);   // run-length
    EXPECT_LT(radWriteScan(full, px.data(), 40000), 0); // flat
    // 100 pixels of three floats each.
    std::vector<float> rgb(300, 0.5f);
    EXPECT_EQ(radWriteFloatScan(full, rgb.data(), 100), -1);
    std::fclose(full);
}

TEST(RadScan, FloatScanEncodesEveryPixel) {
    // Eight pixels is the smallest width written in run-length form, so this goes through encoding
    // and the plane codec together. The first four pixels repeat inputs whose codes were worked
    // out for the single-pixel test.
    const float rgb[8 * 3] = {1, 1, 1, 0.3f, 0.3f, 0.3f, -1, 2, 2, 0, 0, 0,
                              1, 1, 1, 1,    1,    1,    1,  1, 1, 1, 1, 1};
    TempFile f;
    ASSERT_EQ(radWriteFloatScan(f.fp, rgb, 8), 0);
    std::rewind(f.fp);
    RgbePixel px[8];
    ASSERT_EQ(radReadScan(f.fp, px, 8), 0);
    EXPECT_EQ(bytesOf(px[0]), (Bytes{128, 128, 128, 129}));
    EXPECT_EQ(bytesOf(px[1]), (Bytes{153, 153, 153, 127}));
    EXPECT_EQ(bytesOf(px[2]), (Bytes{0, 128, 128, 130}));
    EXPECT_EQ(bytesOf(px[3]), (Bytes{0, 0, 0, 0}));
}

TEST(RadScan, ScratchGrowsAndIsFreed) {
    RgbePixel* a = radScratch(10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(radScratch(5), a); // never shrinks
    // Growing may move the buffer, so the pointer a is not used after this call.
    RgbePixel* b = radScratch(100000);
    ASSERT_NE(b, nullptr);
    // Touches the last element, which a memory checker would report if the buffer had not really
    // grown.
    b[99999] = RgbePixel{1, 2, 3, 4};
    // A request for 0 gives up the buffer, so b must not be used afterwards.
    EXPECT_EQ(radScratch(0), nullptr);
}

// ---------------------------------------------------------------- header lines

struct Collected {
    std::vector<std::string> lines;
    // What the handler returns for each line. radReadHeader adds these up, so 1 makes its result
    // the number of lines and 0 keeps it at 0; -1 stops the reading.
    int result = 1;
};

int collect(const char* line, void* user) {
    Collected* c = static_cast<Collected*>(user);
    // Stores a copy as a std::string, so the collected lines don't depend on the reader's line
    // buffer.
    c->lines.push_back(line);
    return c->result;
}

TEST(RadHeader, ReadsLinesUpToTheEmptyOne) {
    TempFile f(
        std::string("#?RADIANCE\r\nFORMAT=32-bit_rle_rgbe\r\nEXPOSURE=2\r\n\r\n-Y 2 +X 3\n"));
    Collected c;
    // Three lines returning 1 each. The empty line ends the header even when written as a carriage
    // return and newline, and is not handed over.
    EXPECT_EQ(radReadHeader(f.fp, collect, &c), 3);
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(c.lines[1], "FORMAT=32-bit_rle_rgbe\r\n");
    char rest[32];
    ASSERT_TRUE(std::fgets(rest, sizeof rest, f.fp)); // left at the resolution string
    EXPECT_STREQ(rest, "-Y 2 +X 3\n");
}

TEST(RadHeader, RefusesWhatIsNoHeader) {
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"binary start", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"empty file", ""},
        {"no empty line", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n"},
        {"last line without newline", "#?RADIANCE\nabc"},
    };
    for (const Case& k : cases) {
        TempFile f(k.data);
        Collected c;
        EXPECT_EQ(radReadHeader(f.fp, collect, &c), -1) << k.what;
    }
    TempFile f(std::string("#?RADIANCE\nA=1\n\n"));
    Collected c;
    // The count of 1 below shows that no line is handed over after the refusal, though A=1 is
    // still waiting.
    c.result = -1; // the handler aborts
    EXPECT_EQ(radReadHeader(f.fp, collect, &c), -1);
    EXPECT_EQ(c.lines.size(), 1u);
}

TEST(RadHeader, HandsLongLinesOverInPieces) {
    const std::string longLine = std::string(5000, 'a') + "\n";
    TempFile f("#?RADIANCE\n" + longLine + "B=2\n\n");
    Collected c;
    c.result = 0;
    // The long line has 5001 bytes with its newline: 2046 + 2046 + 909. With the magic line and
    // B=2 that makes five calls.
    ASSERT_EQ(radReadHeader(f.fp, collect, &c), 0);
    // Pieces of 2046 characters, the last with the newline, then the next line.
    ASSERT_EQ(c.lines.size(), 5u);
    EXPECT_EQ(c.lines[1].size(), 2046u);
    EXPECT_EQ(c.lines[2].size(), 2046u);
    EXPECT_EQ(c.lines[1] + c.lines[2] + c.lines[3], longLine);
    EXPECT_EQ(c.lines[4], "B=2\n");

    // A line of exactly 2046 characters and its newline fits in one piece.
    const std::string fits = std::string(2046, 'b') + "\n";
    TempFile g("#?RADIANCE\n" + fits + "\n");
    Collected d;
    // The sum is 2 only if the long line arrives in one call; a separate piece for its newline
    // would make it 3.
    ASSERT_EQ(radReadHeader(g.fp, collect, &d), 2);
    EXPECT_EQ(d.lines[1], fits);
}

TEST(RadHeader, TenMegabyteLineWithoutEnd) {
    TempFile f(std::string("#?RADIANCE\n") + std::string(10 << 20, 'x'));
    Collected c;
    c.result = 0;
    // The end of the file comes before any empty line, so the header is refused although every
    // piece was handed over.
    EXPECT_EQ(radReadHeader(f.fp, collect, &c), -1);
    // The magic line, the full pieces of 2046 characters and the rest before end of file.
    const size_t n = 10 << 20;
    // 10485760 = 5125 * 2046 + 10, so there are 5125 full pieces, one of 10 characters and the
    // magic line: 5127 calls.
    EXPECT_EQ(c.lines.size(), 1 + n / 2046 + (n % 2046 ? 1 : 0));
}

TEST(RadHeader, MagicAndFormatLines) {
    char id[16];
    EXPECT_TRUE(radIsMagic("#?RADIANCE\n", id, sizeof id));
    EXPECT_STREQ(id, "RADIANCE");
    // The size counts the terminating zero: 8 bytes hold the 7 characters RGBE_VE. A cut
    // identifier still counts as a match.
    EXPECT_TRUE(radIsMagic("#?RGBE_VERY_LONG_IDENTIFIER\n", id, 8));
    EXPECT_STREQ(id, "RGBE_VE");
    EXPECT_FALSE(radIsMagic("#RADIANCE\n"));

    char v[RAD_FORMAT_SIZE];
    EXPECT_TRUE(radFormatValue("FORMAT=32-bit_rle_rgbe\n", v));
    EXPECT_STREQ(v, "32-bit_rle_rgbe");
    // Leading blanks are skipped and the value ends at the next white space, so def and the line
    // end are dropped.
    EXPECT_TRUE(radFormatValue("FORMAT=  abc def\r\n", v));
    EXPECT_STREQ(v, "abc");
    // Blanks alone are no value, and in the next line the equals sign has to follow the keyword
    // directly.
    EXPECT_FALSE(radFormatValue("FORMAT= \n", v));
    EXPECT_FALSE(radFormatValue("FORMATS=x\n", v));
    // An overlong value is cut to 63 characters and still accepted, so v is not overrun.
    EXPECT_TRUE(radFormatValue(("FORMAT=" + std::string(100, 'z')).c_str(), v));
    EXPECT_EQ(std::strlen(v), 63u);

    TempFile f;
    radWriteMagic(f.fp, "RADIANCE");
    radWriteFormat(f.fp, "32-bit_rle_xyze");
    const Bytes b = f.contents();
    EXPECT_EQ(std::string(b.begin(), b.end()), "#?RADIANCE\nFORMAT=32-bit_rle_xyze\n");
}

TEST(RadHeader, DateLines) {
    int64_t t = 0;
    EXPECT_TRUE(radIsGmt("GMT= 2000:01:01 00:00:00\n", &t));
    // 30 years of 365 days and 7 leap days are 10957 days, times 86400 seconds. The fields are
    // thus read as UTC, whatever the time zone of the machine.
    EXPECT_EQ(t, 946684800); // seconds from 1970 to 2000 (calendar.timegm)
    EXPECT_TRUE(radIsGmt("GMT=1970:1:2 0:0:0\n", &t));
    EXPECT_EQ(t, 86400);
    EXPECT_TRUE(radIsCapDate("CAPDATE= 2024:1:2 3:4:5\n", &t));
    // A null pointer asks only whether the line matches.
    EXPECT_TRUE(radIsCapDate("CAPDATE=2024:01:02 03:04:05\n", nullptr));
    EXPECT_FALSE(radIsCapDate("CAPDATE=yesterday\n", &t));
    // A date without a time of day is refused, and the two lines after it show that each function
    // accepts just its own keyword.
    EXPECT_FALSE(radIsCapDate("CAPDATE=2024:01:02\n", &t));
    EXPECT_FALSE(radIsCapDate("GMT=2024:01:02 03:04:05\n", &t));
    EXPECT_FALSE(radIsGmt("CAPDATE=2024:01:02 03:04:05\n", &t));
}

// ---------------------------------------------------------------- resolution strings

TEST(RadResolution, AllOrientationsRoundTrip) {
    // The index is the orientation: bit 0 makes X decreasing, bit 1 makes Y decreasing, and bit 2
    // puts Y first. Index 6 = 4 + 2 is thus -Y before +X.
    const char* texts[8] = {"+X 640 +Y 480\n", "-X 640 +Y 480\n", "+X 640 -Y 480\n",
                            "-X 640 -Y 480\n", "+Y 480 +X 640\n", "+Y 480 -X 640\n",
                            "-Y 480 +X 640\n", "-Y 480 -X 640\n"};
    for (int o = 0; o < 8; o++) {
        const PicResolution r{o, 640, 480};
        char buf[RAD_RESOLU_SIZE];
        EXPECT_STREQ(radFormatResolution(buf, sizeof buf, &r), texts[o]) << o;
        PicResolution back{};
        ASSERT_TRUE(radParseResolution(texts[o], &back)) << o;
        EXPECT_EQ(back.orient, o);
        // resX stays the size along X whichever axis the text names first.
        EXPECT_EQ(back.resX, 640);
        EXPECT_EQ(back.resY, 480);
    }
    // The axis named first counts the scanlines and the second gives their length: -Y 480 +X 640
    // is 480 scanlines of 640 pixels, while -X 640 +Y 480 is 640 of 480.
    EXPECT_EQ(radScanLen(PicResolution{ORI_STANDARD, 640, 480}), 640);
    EXPECT_EQ(radScanCount(PicResolution{ORI_STANDARD, 640, 480}), 480);
    EXPECT_EQ(radScanLen(PicResolution{ORI_XDEC, 640, 480}), 480);
    EXPECT_EQ(radScanCount(PicResolution{ORI_XDEC, 640, 480}), 640);
}

TEST(RadResolution, WritesScanLengthAndCount) {
    TempFile f;
    ASSERT_EQ(radWriteResolution(f.fp, ORI_STANDARD, 640, 480), 0);
    // The arguments are scan length and count, not X and Y sizes. X comes first here, so it gets
    // the count 480 and Y the length 640.
    ASSERT_EQ(radWriteResolution(f.fp, ORI_XDEC | ORI_YDEC, 640, 480), 0);
    const Bytes b = f.contents();
    EXPECT_EQ(std::string(b.begin(), b.end()), "-Y 480 +X 640\n-X 480 -Y 640\n");
}

TEST(RadResolution, RefusesBadSizes) {
    // Besides missing parts and sizes below 1, the list has 2147483648, one more than a 32-bit int
    // holds; the largest value that fits is accepted below.
    for (const char* bad :
         {"", "garbage\n", "-Y 5\n", "+X 5\n", "-Y 0 +X 5\n", "-Y -3 +X 5\n",
          "-Y 99999999999 +X 5\n", "-Y 5 +X 2147483648\n", "-Y 5 +X\n", "-Y 5 +X abc\n"}) {
        PicResolution r{};
        EXPECT_FALSE(radParseResolution(bad, &r)) << bad;
    }
    PicResolution r{};
    EXPECT_TRUE(radParseResolution("-Y 2147483647 +X 1\n", &r));
    EXPECT_EQ(r.resY, 2147483647);
}

} // namespace
