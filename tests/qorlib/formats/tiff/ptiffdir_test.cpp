// The TIFF directory reader over memory and files, in both byte orders: header checks, the
// directory chain and its loops, entries, typed values, bounds of offsets and counts.
#include "ptiffdir.h"

#include "qorlib/formats/exif/tiff_builder.h"
#include "test_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using tifftest::Bytes;
using tifftest::TiffBuilder;

namespace {

// One directory with a value of every kind, in the given byte order.
Bytes everyType(bool little) {
    TiffBuilder b(little);
    const int d = b.ifd();
    b.shorts(d, 256, {640, 7});
    b.shorts(d, 300, {0xFFFE}, 8);     // SSHORT -2
    b.longs(d, 301, {4000000000u});    // LONG above INT32_MAX
    b.longs(d, 302, {0xFFFFFFFBu}, 9); // SLONG -5
    b.rationals(d, 303, {{1, 3}, {10, 4}, {7, 0}});
    b.rationals(d, 304, {{0xFFFFFFF6u, 4}}, 10); // SRATIONAL -10/4
    b.floats(d, 305, {1.5f, -0.25f});
    b.doubles(d, 306, {1e-300, 3.25});
    b.ascii(d, 307, "Hello");
    b.bytes(d, 308, {200, 1}, 1); // BYTE
    b.bytes(d, 309, {0xF0}, 6);   // SBYTE -16
    return b.build();
}

class TiffDir : public ::testing::TestWithParam<bool> {};

TEST_P(TiffDir, ValuesOfEveryTypeInEitherByteOrder) {
    const Bytes bytes = everyType(GetParam());
    TiffDirReader td;
    ASSERT_TRUE(TDopenMemory(&td, bytes.data(), bytes.size()));
    ASSERT_TRUE(TDselectIfd(&td, 0));
    EXPECT_EQ(TDgetInt(&td, 256), 640);
    EXPECT_EQ(TDgetInt(&td, 300), -2);
    EXPECT_EQ(TDgetInt(&td, 301), 4000000000LL);
    EXPECT_EQ(TDgetInt(&td, 302), -5);
    EXPECT_EQ(TDgetInt(&td, 308), 200);
    EXPECT_EQ(TDgetInt(&td, 309), -16);
    EXPECT_EQ(TDgetInt(&td, 303), 0); // not an integer type
    EXPECT_DOUBLE_EQ(TDgetReal(&td, 303), 1.0 / 3);
    EXPECT_DOUBLE_EQ(TDgetReal(&td, 304), -2.5);
    EXPECT_DOUBLE_EQ(TDgetReal(&td, 305), 1.5);
    EXPECT_DOUBLE_EQ(TDgetReal(&td, 306), 1e-300);
    EXPECT_DOUBLE_EQ(TDgetReal(&td, 300), -2);
    EXPECT_EQ(TDgetReal(&td, 307), 0); // ASCII is no number
    EXPECT_EQ(TDgetReal(&td, 999), 0); // absent

    // Several values: shorts, rationals as floats and as doubles (a zero denominator gives 0),
    // and a float entry asked for as doubles.
    ASSERT_TRUE(TDfindTag(&td, 256));
    uint16_t s[4] = {};
    EXPECT_EQ(TDgetValues(&td, s, TDTshort, 4, 0), 2);
    EXPECT_EQ(s[0], 640);
    EXPECT_EQ(s[1], 7);
    ASSERT_TRUE(TDfindTag(&td, 303));
    float f[3];
    EXPECT_EQ(TDgetValues(&td, f, TDTrational, 3, 0), 3);
    EXPECT_FLOAT_EQ(f[1], 2.5f);
    EXPECT_EQ(f[2], 0.f);
    double dv[2];
    EXPECT_EQ(TDgetValues(&td, dv, TDTrational, 2, 8), 2);
    EXPECT_DOUBLE_EQ(dv[0], 1.0 / 3);
    ASSERT_TRUE(TDfindTag(&td, 305));
    EXPECT_EQ(TDgetValues(&td, dv, TDTdouble, 2, 0), 2);
    EXPECT_DOUBLE_EQ(dv[1], -0.25);
    ASSERT_TRUE(TDfindTag(&td, 306));
    EXPECT_EQ(TDgetValues(&td, dv, TDTdouble, 2, 0), 2);
    EXPECT_DOUBLE_EQ(dv[1], 3.25);
    // A wanted type must match (any real for a real), and a size must be one of the two.
    ASSERT_TRUE(TDfindTag(&td, 256));
    EXPECT_EQ(TDgetValues(&td, s, TDTlong, 2, 0), 0);
    EXPECT_EQ(TDgetValues(&td, s, TDTshort, 2, 3), 0);
    EXPECT_EQ(TDgetValues(&td, s, TDTnone, 2, 0), 2);
    ASSERT_TRUE(TDfindTag(&td, 303));
    EXPECT_EQ(TDgetValues(&td, dv, TDTrational, 1, 2), 0);
}

TEST_P(TiffDir, TextIsTerminatedAndBoundedByTheDestination) {
    TiffBuilder b(GetParam());
    const int d = b.ifd();
    b.ascii(d, 270, "no terminator here", false);
    b.ascii(d, 271, std::string(600, 'x'));
    b.ascii(d, 272, "abc"); // inline (4 bytes with the terminator)
    b.shorts(d, 273, {5});
    const Bytes bytes = b.build();
    TiffDirReader td;
    ASSERT_TRUE(TDopenMemory(&td, bytes.data(), bytes.size()));
    ASSERT_TRUE(TDselectIfd(&td, 0));
    char buf[64];
    ASSERT_TRUE(TDgetTagData(&td, 270, buf, sizeof buf, TDTascii));
    EXPECT_STREQ(buf, "no terminator here");
    char small[5];
    ASSERT_TRUE(TDgetTagData(&td, 270, small, sizeof small, TDTascii));
    EXPECT_STREQ(small, "no t");
    std::vector<char> big(2000, '?');
    ASSERT_TRUE(TDgetTagData(&td, 271, big.data(), big.size(), TDTascii));
    EXPECT_EQ(std::string(big.data()), std::string(512, 'x')); // at most 512 characters
    ASSERT_TRUE(TDgetTagData(&td, 272, buf, sizeof buf, TDTnone));
    EXPECT_STREQ(buf, "abc");
    // One value of a number: the destination must hold it.
    uint16_t one = 0;
    EXPECT_FALSE(TDgetTagData(&td, 273, &one, 1, TDTshort));
    ASSERT_TRUE(TDgetTagData(&td, 273, &one, sizeof one, TDTshort));
    EXPECT_EQ(one, 5);
    EXPECT_FALSE(TDgetTagData(&td, 272, &one, sizeof one, TDTshort)); // not a SHORT
}

TEST_P(TiffDir, ChainsEndAtZeroAndAtLoops) {
    TiffBuilder b(GetParam());
    const int d0 = b.ifd(), d1 = b.ifd(), d2 = b.ifd();
    b.shorts(d0, 1, {10});
    b.shorts(d1, 1, {11});
    b.shorts(d2, 1, {12});
    b.chain(d0, d1);
    b.chain(d1, d2);
    const Bytes chain = b.build();
    TiffDirReader td;
    ASSERT_TRUE(TDopenMemory(&td, chain.data(), chain.size()));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(TDselectIfd(&td, i)) << i;
        EXPECT_EQ(TDgetInt(&td, 1), 10 + i);
    }
    EXPECT_FALSE(TDselectIfd(&td, 3));
    EXPECT_FALSE(TDselectIfd(&td, -1));

    // IFD2 points back to IFD1, and IFD0 to itself: the chain ends at the loop.
    b.chain(d2, d1);
    const Bytes loop = b.build();
    ASSERT_TRUE(TDopenMemory(&td, loop.data(), loop.size()));
    EXPECT_TRUE(TDselectIfd(&td, 2));
    EXPECT_FALSE(TDselectIfd(&td, 3));
    EXPECT_FALSE(TDselectIfd(&td, 60000));
    TiffBuilder self(GetParam());
    const int s0 = self.ifd();
    self.shorts(s0, 1, {1});
    self.chain(s0, s0);
    const Bytes selfLoop = self.build();
    ASSERT_TRUE(TDopenMemory(&td, selfLoop.data(), selfLoop.size()));
    EXPECT_TRUE(TDselectIfd(&td, 0));
    EXPECT_FALSE(TDselectIfd(&td, 1));
    // A next offset past the stream.
    TiffBuilder past(GetParam());
    const int p0 = past.ifd();
    past.shorts(p0, 1, {1});
    past.chainRaw(p0, 0xFFFFFFF0u);
    const Bytes pastEnd = past.build();
    ASSERT_TRUE(TDopenMemory(&td, pastEnd.data(), pastEnd.size()));
    EXPECT_FALSE(TDselectIfd(&td, 1));
    EXPECT_FALSE(TDgotoIfd(&td, 0));
    EXPECT_FALSE(TDgotoIfd(&td, (int64_t)pastEnd.size()));
}

TEST_P(TiffDir, OffsetsAndCountsFromTheStreamAreChecked) {
    TiffBuilder b(GetParam());
    const int d = b.ifd();
    b.raw(d, 1, TDTlong, 2, 0xFFFFFFF0u);  // values past the end
    b.raw(d, 2, TDTlong, 0xFFFFFFFFu, 8);  // 16 GiB of values declared
    b.raw(d, 3, TDTascii, 0x40000000u, 0); // 1 GiB of text at offset 0
    b.raw(d, 4, 99, 1, 5);                 // an unknown type
    b.raw(d, 5, TDTshort, 0, 0);           // no values
    const Bytes bytes = b.build();
    TiffDirReader td;
    ASSERT_TRUE(TDopenMemory(&td, bytes.data(), bytes.size()));
    ASSERT_TRUE(TDselectIfd(&td, 0));
    uint32_t v[4] = {};
    ASSERT_TRUE(TDfindTag(&td, 1));
    EXPECT_EQ(TDgetValues(&td, v, TDTlong, 2, 0), 0);
    EXPECT_EQ(TDgetInt(&td, 1), 0);
    // Only the values asked for are read: two of the declared ones exist.
    ASSERT_TRUE(TDfindTag(&td, 2));
    EXPECT_EQ(TDgetValues(&td, v, TDTlong, 2, 0), 2);
    EXPECT_EQ(TDgetValues(&td, v, TDTlong, 4, 0), 4);
    char text[32];
    ASSERT_TRUE(TDfindTag(&td, 3));
    EXPECT_EQ(TDgetValues(&td, text, TDTascii, sizeof text, 1), 31); // the stream's first bytes
    EXPECT_EQ(text[0], GetParam() ? 'I' : 'M');
    EXPECT_EQ(TDgetInt(&td, 4), 0);
    EXPECT_EQ(TDgetReal(&td, 4), 0);
    ASSERT_TRUE(TDfindTag(&td, 5));
    EXPECT_EQ(TDgetValues(&td, v, TDTnone, 4, 0), 0);
    EXPECT_EQ(TDgetInt(&td, 5), 0);

    // 65535 entries declared in a stream that holds five: the walk stops at the stream's end.
    b.declareCount(d, 65535);
    const Bytes many = b.build();
    ASSERT_TRUE(TDopenMemory(&td, many.data(), many.size()));
    ASSERT_TRUE(TDselectIfd(&td, 0));
    int visited = 0;
    for (int tag = TDfirstTag(&td); tag >= 0; tag = TDnextTag(&td))
        visited++;
    EXPECT_GE(visited, 5);
    EXPECT_LE(visited, (int)(many.size() - 10) / 12);
    EXPECT_FALSE(TDfindTag(&td, 7));
}

TEST_P(TiffDir, RawReadsStayInsideTheStream) {
    const Bytes bytes = everyType(GetParam());
    TiffDirReader td;
    ASSERT_TRUE(TDopenMemory(&td, bytes.data(), bytes.size()));
    EXPECT_EQ(TDlength(&td), (int64_t)bytes.size());
    char buf[16];
    ASSERT_TRUE(TDposition(&td, 0));
    EXPECT_EQ(TDread(&td, buf, 4), 4u);
    EXPECT_EQ(buf[0], GetParam() ? 'I' : 'M');
    ASSERT_TRUE(TDposition(&td, (int64_t)bytes.size() - 3));
    EXPECT_EQ(TDread(&td, buf, sizeof buf), 3u);
    EXPECT_FALSE(TDposition(&td, (int64_t)bytes.size() + 1));
    EXPECT_FALSE(TDposition(&td, -1));
    // The offset of a value outside the entry, and of one inside it.
    ASSERT_TRUE(TDselectIfd(&td, 0));
    ASSERT_TRUE(TDfindTag(&td, 307));
    const int64_t at = TDvalueOffset(&td);
    ASSERT_TRUE(TDposition(&td, at));
    EXPECT_EQ(TDread(&td, buf, 6), 6u);
    EXPECT_STREQ(buf, "Hello");
    ASSERT_TRUE(TDfindTag(&td, 308));
    ASSERT_TRUE(TDposition(&td, TDvalueOffset(&td)));
    EXPECT_EQ(TDread(&td, buf, 1), 1u);
    EXPECT_EQ((uint8_t)buf[0], 200);
}

TEST_P(TiffDir, FilesReadAsMemoryDoes) {
    const Bytes bytes = everyType(GetParam());
    TempDir dir;
    const std::string path = dir.at("d.tif");
    FILE* fp = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(fp);
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
    TiffDirReader td;
    ASSERT_TRUE(TDopenFile(&td, path.c_str()));
    EXPECT_EQ(TDlength(&td), (int64_t)bytes.size());
    ASSERT_TRUE(TDselectIfd(&td, 0));
    EXPECT_EQ(TDgetInt(&td, 302), -5);
    EXPECT_DOUBLE_EQ(TDgetReal(&td, 306), 1e-300);
    char text[16];
    ASSERT_TRUE(TDgetTagData(&td, 307, text, sizeof text, TDTascii));
    EXPECT_STREQ(text, "Hello");
    TDclose(&td);
    EXPECT_FALSE(TDselectIfd(&td, 0));
    EXPECT_FALSE(TDopenFile(&td, dir.at("missing.tif").c_str()));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TiffDir, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "little" : "big"; });

TEST(TiffDirHeader, OnlyTheTwoByteOrderMarksWithFortyTwo) {
    struct Case {
        std::string bytes;
        bool ok;
    } cases[] = {
        {std::string("II*\0\x08\0\0\0", 8), true},
        {std::string("MM\0*\0\0\0\x08", 8), true},
        {std::string("IM*\0\x08\0\0\0", 8), false},
        {std::string("II\0*\0\0\0\x08", 8), false},
        {std::string("MM*\0\0\0\0\x08", 8), false},
        {std::string("II*", 3), false},
        {std::string(), false},
    };
    for (const Case& c : cases) {
        TiffDirReader td;
        EXPECT_EQ(TDopenMemory(&td, c.bytes.data(), c.bytes.size()), c.ok) << c.bytes.size();
        if (c.ok) {
            EXPECT_FALSE(TDselectIfd(&td, 0)); // the directory lies past the end
        }
    }
    TiffDirReader td;
    EXPECT_FALSE(TDopenMemory(&td, nullptr, 8));
    EXPECT_FALSE(TDselectIfd(&td, 0));
    EXPECT_EQ(TDfirstTag(&td), -1);
}

TEST(CleanText, TrimsReplacesControlsAndMovesToTheStart) {
    struct Case {
        const char* in;
        const char* out;
        bool left;
    } cases[] = {
        {"  Canon EOS  ", "Canon EOS", true},
        {"a\tb\nc\x7f"
         "d",
         "a?b?c?d", true},
        {" \t\r\n ", "", false},
        {"", "", false},
        {"\x01x\x1f", "?x?", true},
        {"caf\xc3\xa9", "caf\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(cleanText(buf), c.left) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
    EXPECT_FALSE(cleanText(nullptr));
}

} // namespace
