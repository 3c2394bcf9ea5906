// Exif interpretation: the color space from the tags, and the metadata record from IFD0, the
// Exif IFD and the GPS IFD, with the plausibility rules. Directories are made by hand.
#include "pexif.h"

#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using tifftest::Bytes;
using tifftest::TiffBuilder;

namespace {

// IFD0 with links to an Exif IFD and a GPS IFD; each part filled by its own function.
struct Camera {
    // An unset function leaves its directory without entries of its own, apart from the links that
    // build() puts into IFD0. The functions stay set between builds, so a test can replace one,
    // build again and keep the rest.
    std::function<void(TiffBuilder&, int)> ifd0, exif, gps;
    // Clearing withExif or withGps leaves out both the directory and its link, and the matching
    // function is then not called even when it is set.
    bool withExif = true, withGps = true, little = true;

    // The directories are made before anything is filled in, because a link needs the index of its
    // target. IFD0 gets its own entries first and the two links after them.
    Bytes build() const {
        TiffBuilder b(little);
        const int d0 = b.ifd();
        // -1 marks a directory that is left out. The checks below keep that index away from link()
        // and from the fill functions.
        const int de = withExif ? b.ifd() : -1;
        const int dg = withGps ? b.ifd() : -1;
        if (ifd0) ifd0(b, d0);
        if (de >= 0) b.link(d0, EXIF_TAG_IFD, de);
        if (dg >= 0) b.link(d0, EXIF_TAG_GPS_IFD, dg);
        if (de >= 0 && exif) exif(b, de);
        if (dg >= 0 && gps) gps(b, dg);
        return b.build();
    }
};

// ExifReadInfo over bytes, starting from the default record.
struct Read {
    // A field that the reader does not fill keeps its default, which lets the tests check that a
    // rejected value changed nothing.
    ImgInfo info = defImgInfo;
    bool ok = false;
};
// The bytes go in as pointer and length. Callers pass a temporary from build(), which lives to the
// end of their full expression and so outlasts td. The open is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value.
Read readInfo(const Bytes& bytes) {
    Read r;
    TiffDirReader td;
    EXPECT_TRUE(TDopenMemory(&td, bytes.data(), bytes.size()));
    // The result is kept apart from the record, since a failed read can still have filled fields,
    // as MissingDirectoriesKeepWhatWasFound expects.
    r.ok = ExifReadInfo(&r.info, &td);
    return r;
}

// The same entries in both byte orders must give the same record, down to the exact set of flags.
TEST(ExifInfo, CameraFieldsIntoTheRecord) {
    for (bool little : {true, false}) {
        Camera c;
        c.little = little;
        c.ifd0 = [](TiffBuilder& b, int d) {
            // The image width is needed for the view angle: at 3000 focal-plane pixels per inch,
            // 4000 pixels are 33.87 mm, seen at a focal length of 50 mm.
            b.shorts(d, 256, {4000});
            // The description is split at semicolons. The two pieces of the form name=value go to
            // params and the third to comments, each ended by a newline.
            b.ascii(d, 270, "a=1;b=2;hello");
            // The blanks on both sides must be gone from the record, while the one inside "EOS 5D"
            // below stays.
            b.ascii(d, 271, "  Canon ");
            b.ascii(d, 272, "EOS 5D");
            b.shorts(d, 274, {6});
            b.rationals(d, 282, {{300, 1}});
            // Unit 3 is the centimetre, so the density is converted to pixels per inch: 300 * 2.54
            // = 762.
            b.shorts(d, 296, {3});
            // This date must lose to the Exif one, 36867, although IFD0 holds a valid value.
            b.ascii(d, 306, "2020:01:02 03:04:05");
            // The outer blanks are trimmed, but the tab inside is a control character and comes
            // out as '?'.
            b.ascii(d, 315, " Jo\tDoe ");
        };
        c.exif = [](TiffBuilder& b, int d) {
            b.rationals(d, 33434, {{1, 100}});
            b.rationals(d, 33437, {{28, 10}});
            b.shorts(d, 34855, {100});
            b.ascii(d, 36867, "2021:05:06 07:08:09");
            b.rationals(d, 37382, {{35, 10}});
            b.shorts(d, 37384, {4});
            b.shorts(d, 37385, {9});
            b.rationals(d, 37386, {{50, 1}});
            // The first eight bytes name the character code and are not part of the text. Of the
            // rest, the blanks at both ends and the closing zeros go, and "nice day" is added as a
            // line after the one from the description.
            b.bytes(d, 37510, Bytes{'A', 'S', 'C', 'I', 'I', 0,   0,   0,   ' ', 'n', 'i',
                                    'c', 'e', ' ', 'd', 'a', 'y', ' ', ' ', 0,   0});
            b.rationals(d, 41486, {{3000, 1}});
            // Unit 2 is the inch, which brings the 25.4 into the view angle below.
            b.shorts(d, 41488, {2});
        };
        c.gps = [](TiffBuilder& b, int d) {
            // South makes the latitude negative: 48 + 30/60 = 48.5 becomes -48.5. West does the
            // same to 2 + 15/60 + 36/3600 = 2.26.
            b.ascii(d, 1, "S");
            b.rationals(d, 2, {{48, 1}, {30, 1}, {0, 1}});
            b.ascii(d, 3, "W");
            b.rationals(d, 4, {{2, 1}, {15, 1}, {36, 1}});
            // Reference 1 means below sea level, so the altitude of 100 is expected as -100.
            b.bytes(d, 5, {1}, 1);
            b.rationals(d, 6, {{100, 1}});
            // The time has no date of its own; it is joined with the date stamp in entry 29 to
            // make gmtdate.
            b.rationals(d, 7, {{10, 1}, {20, 1}, {305, 10}});
            b.rationals(d, 24, {{2705, 10}});
            b.ascii(d, 29, "2021:05:06");
        };
        const Read r = readInfo(c.build());
        ASSERT_TRUE(r.ok);
        const ImgInfo& i = r.info;
        EXPECT_STREQ(i.make, "Canon");
        EXPECT_STREQ(i.model, "EOS 5D");
        EXPECT_STREQ(i.version, "v.0");
        // IIFsource is expected among the flags although the value is 0, so the flag, and not the
        // value, tells whether a source was found.
        EXPECT_EQ(i.source, 0);
        EXPECT_STREQ(i.params, "a=1\nb=2\n");
        EXPECT_STREQ(i.comments, "hello\nnice day\n");
        EXPECT_EQ(i.orientation, 6);
        EXPECT_FLOAT_EQ(i.hdensity, 762.f); // 300 per cm
        EXPECT_STREQ(i.capdate, "2021:05:06 07:08:09");
        EXPECT_STREQ(i.owner, "Jo?Doe");
        EXPECT_FLOAT_EQ(i.exptime, 0.01f);
        EXPECT_FLOAT_EQ(i.aperture, 2.8f);
        EXPECT_FLOAT_EQ(i.asa, 100.f);
        EXPECT_NEAR(i.stonits, 682.08, 1e-3); // 87 * 2.8^2 / (0.01 * 100)
        EXPECT_FLOAT_EQ(i.focusdist, 3.5f);
        EXPECT_EQ(i.lightsrc, 4);
        EXPECT_EQ(i.flash, 9);
        // 2 atan((25.4 * 0.5 / 3000) * 4000 / 50)
        EXPECT_NEAR(i.hvangle, 37.419054, 1e-4);
        EXPECT_FLOAT_EQ(i.latitude, -48.5f);
        EXPECT_FLOAT_EQ(i.longitude, -2.26f);
        EXPECT_FLOAT_EQ(i.altitude, -100.f);
        EXPECT_FLOAT_EQ(i.gpsdir, 270.5f);
        EXPECT_STREQ(i.gmtdate, "2021:05:06 10:20:31"); // 30.5 s rounds up
        const uint32_t all = IIFsource | IIFstonits | IIFcapdate | IIFhdensity | IIFhvangle |
                             IIFfocusdist | IIFgmtdate | IIFlatlong | IIFaltitude | IIFflash |
                             IIFexptime | IIFaperture | IIFasa | IIFlightsrc | IIFowner |
                             IIFparams | IIFcomments | IIForientation | IIFgpsdir;
        // The flags are compared whole, so one set without cause fails just as a missing one does.
        // The message shows only the bits that differ.
        EXPECT_EQ(i.flags, all) << std::hex << (i.flags ^ all);
    }
}

TEST(ExifInfo, ViewAngleFromTheFocalLength) {
    // FocalLengthIn35mmFilm 35 and no focal-plane data: 2 atan(17.5 / 35).
    Camera c;
    // The tolerance tells the width of 35 mm used here from one of 36 mm, which would give about
    // 54.43 degrees.
    c.exif = [](TiffBuilder& b, int d) { b.shorts(d, 41989, {35}); };
    Read r = readInfo(c.build());
    EXPECT_NEAR(r.info.hvangle, 53.130102, 1e-4);
    EXPECT_TRUE(r.info.flags & IIFhvangle);
    // An OLYMPUS E-20, 2560 wide, focal length 9 mm: 2 atan(0.5 * 8.75 / 9).
    c.ifd0 = [](TiffBuilder& b, int d) {
        b.ascii(d, 271, "OLYMPUS OPTICAL CO.,LTD");
        b.ascii(d, 272, "E-20,E-20N,E-20P");
    };
    // This replaces the earlier function, so the 35 mm entry is gone and the angle has to come
    // from the focal length, the pixel width and what is known of this camera.
    c.exif = [](TiffBuilder& b, int d) {
        b.rationals(d, 37386, {{9, 1}});
        b.longs(d, 40962, {2560});
    };
    r = readInfo(c.build());
    EXPECT_NEAR(r.info.hvangle, 51.849803, 1e-4);
    // Another maker without focal-plane data: nothing.
    c.ifd0 = [](TiffBuilder& b, int d) {
        b.ascii(d, 271, "Nikon");
        b.ascii(d, 272, "E-20");
    };
    // The Exif part is unchanged, so a focal length and a pixel width are present; without a
    // sensor size they must not yield an angle.
    r = readInfo(c.build());
    EXPECT_FALSE(r.info.flags & IIFhvangle);
    EXPECT_FLOAT_EQ(r.info.hvangle, defImgInfo.hvangle);
}

TEST(ExifInfo, ApexValuesAndTheirPrecedence) {
    Camera c;
    // APEX only: shutter log2(100) gives 1/100 s, aperture 3 gives f/2.83; ExposureIndex gives
    // the speed.
    c.exif = [](TiffBuilder& b, int d) {
        // Type 10 is the signed rational, as a shutter value is negative for times over one
        // second. The time is 2^-6.643856 = 0.01 s.
        b.rationals(d, 37377, {{6643856, 1000000}}, 10);
        // An aperture value A stands for the f-number 2^(A/2), here 2^1.5 = 2.828.
        b.rationals(d, 37378, {{3, 1}});
        b.rationals(d, 41493, {{400, 1}});
    };
    Read r = readInfo(c.build());
    EXPECT_NEAR(r.info.exptime, 0.01, 1e-8);
    EXPECT_NEAR(r.info.aperture, 2.8284271, 1e-6);
    EXPECT_FLOAT_EQ(r.info.asa, 400.f);
    // Direct values come first in the directory and win.
    c.exif = [](TiffBuilder& b, int d) {
        b.rationals(d, 33434, {{1, 8}});
        b.rationals(d, 33437, {{4, 1}});
        b.shorts(d, 34855, {200});
        // The APEX entries are the same as before and disagree with the direct ones, 0.01 s
        // against 0.125 s for instance, so the results show which were taken.
        b.rationals(d, 37377, {{6643856, 1000000}}, 10);
        b.rationals(d, 37378, {{3, 1}});
        b.rationals(d, 41493, {{400, 1}});
    };
    r = readInfo(c.build());
    EXPECT_FLOAT_EQ(r.info.exptime, 0.125f);
    EXPECT_FLOAT_EQ(r.info.aperture, 4.f);
    EXPECT_FLOAT_EQ(r.info.asa, 200.f);
    // The luminance follows from the values that won: 87 * 4^2 / (0.125 * 200) = 55.68.
    EXPECT_NEAR(r.info.stonits, 87 * 16 / (0.125 * 200), 1e-3);
    // Given StoNits wins over the computed one.
    c.ifd0 = [](TiffBuilder& b, int d) { b.rationals(d, 37439, {{5, 2}}); };
    r = readInfo(c.build());
    EXPECT_FLOAT_EQ(r.info.stonits, 2.5f);
}

TEST(ExifInfo, DatesAndTheirPrecedence) {
    // Entries in the order given (directory order decides).
    const char* a = "2001:01:01 01:01:01";
    const char* b = "2002:02:02 02:02:02";
    const char* c = "2003:03:03 03:03:03";
    struct Case {
        const char* what;
        // A null function here leaves that directory without a date.
        std::function<void(TiffBuilder&, int)> ifd0, exif;
        const char* capdate; // null: none
    } cases[] = {
        {"IFD0 DateTime", [a](TiffBuilder& t, int d) { t.ascii(d, 306, a); }, nullptr, a},
        {"DateTimeOriginal over IFD0 DateTime", [a](TiffBuilder& t, int d) { t.ascii(d, 306, a); },
         [b](TiffBuilder& t, int d) { t.ascii(d, 36867, b); }, b},
        {"DateTimeDigitized after DateTimeOriginal", nullptr,
         [b, c](TiffBuilder& t, int d) {
             t.ascii(d, 36867, b);
             // Both dates are valid and the later entry replaces the earlier one.
             t.ascii(d, 36868, c);
         },
         c},
        {"an Exif DateTime after DateTimeOriginal does not override", nullptr,
         [b, c](TiffBuilder& t, int d) {
             t.ascii(d, 36867, b);
             // Tag 306 is put after 36867 on purpose, against the usual ascending order: even in
             // last place it only fills a date that is still absent.
             t.ascii(d, 306, c);
         },
         b},
        {"an Exif DateTime alone", nullptr, [c](TiffBuilder& t, int d) { t.ascii(d, 306, c); }, c},
        {"an invalid DateTimeDigitized keeps the original", nullptr,
         [b](TiffBuilder& t, int d) {
             t.ascii(d, 36867, b);
             // Month 13 makes this date invalid. It stands where a valid one would win, so the
             // check has to come before the earlier date is overwritten.
             t.ascii(d, 36868, "2003:13:03 03:03:03");
         },
         b},
    };
    for (const Case& k : cases) {
        Camera cam;
        cam.ifd0 = k.ifd0;
        cam.exif = k.exif;
        const Read r = readInfo(cam.build());
        EXPECT_TRUE(r.info.flags & IIFcapdate) << k.what;
        EXPECT_STREQ(r.info.capdate, k.capdate) << k.what;
    }
}

// Each case gives one Exif entry whose value is out of range or malformed. The entry must leave
// its flag clear without making the whole read fail.
TEST(ExifInfo, ImplausibleValuesAreIgnored) {
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&, int)> exif;
        uint32_t absent;
    } cases[] = {
        {"exposure too short",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 33434, {{1, 100000}});
         },
         IIFexptime},
        {"exposure over an hour",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 33434, {{3601, 1}});
         },
         IIFexptime},
        {"f-number below 1",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 33437, {{9, 10}});
         },
         IIFaperture},
        {"f-number above 128",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 33437, {{129, 1}});
         },
         IIFaperture},
        {"zero speed", [](TiffBuilder& b, int d) { b.shorts(d, 34855, {0}); }, IIFasa},
        {"shutter APEX out of range",
         [](TiffBuilder& b, int d) {
             // A shutter value of 16 stands for 2^-16 s, about 15 microseconds.
             b.rationals(d, 37377, {{16, 1}}, 10);
         },
         IIFexptime},
        {"aperture APEX 0",
         [](TiffBuilder& b, int d) {
             // Zero would convert to f/1, which is not below 1, and is refused all the same.
             b.rationals(d, 37378, {{0, 1}});
         },
         IIFaperture},
        {"aperture APEX above 14",
         [](TiffBuilder& b, int d) {
             // The APEX limit agrees with the one for direct f-numbers: 14 gives 2^7 = 128, while
             // 15 gives about 181.
             b.rationals(d, 37378, {{15, 1}});
         },
         IIFaperture},
        {"exposure index 0",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 41493, {{0, 1}});
         },
         IIFasa},
        {"subject distance 0",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 37382, {{0, 1}});
         },
         IIFfocusdist},
        {"month 13", [](TiffBuilder& b, int d) { b.ascii(d, 36867, "2021:13:06 07:08:09"); },
         IIFcapdate},
        {"year 1849", [](TiffBuilder& b, int d) { b.ascii(d, 36867, "1849:01:06 07:08:09"); },
         IIFcapdate},
        {"date too long", [](TiffBuilder& b, int d) { b.ascii(d, 36867, "2021:01:06 07:08:09Z"); },
         IIFcapdate},
        {"date of digits only",
         [](TiffBuilder& b, int d) { b.ascii(d, 36867, "9999999999999999999"); }, IIFcapdate},
        {"user comment not ASCII",
         [](TiffBuilder& b, int d) {
             // The code name is followed by 16-bit characters. Taken as plain bytes they would put
             // zeros into the text, so a comment with this prefix is left out.
             b.bytes(d, 37510, Bytes{'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 'h', 0, 'i', 0});
         },
         IIFcomments},
        {"user comment of blanks",
         [](TiffBuilder& b, int d) {
             // The prefix is accepted, but trimming leaves no text, and an empty comment must not
             // set the flag.
             b.bytes(d, 37510, Bytes{'A', 'S', 'C', 'I', 'I', 0, 0, 0, ' ', ' ', '\t'});
         },
         IIFcomments},
    };
    for (const Case& k : cases) {
        Camera c;
        c.exif = k.exif;
        const Read r = readInfo(c.build());
        // Both linked directories exist, so the read succeeds; a bad value counts as absent and
        // not as an error.
        EXPECT_TRUE(r.ok) << k.what;
        EXPECT_FALSE(r.info.flags & k.absent) << k.what;
    }
    // Orientation codes: 1 is the default (no flag), 9 names none.
    for (int o : {1, 9, 0}) {
        Camera c;
        // The cast is needed because a captured int in a braced list would be a narrowing
        // conversion, which does not compile.
        c.ifd0 = [o](TiffBuilder& b, int d) { b.shorts(d, 274, {(uint16_t)o}); };
        const Read r = readInfo(c.build());
        EXPECT_FALSE(r.info.flags & IIForientation) << o;
        EXPECT_EQ(r.info.orientation, 1) << o;
    }
    // A resolution without an absolute unit gives no density; one in inches does.
    for (int unit : {1, 2}) {
        Camera c;
        c.ifd0 = [unit](TiffBuilder& b, int d) {
            b.rationals(d, 282, {{300, 1}});
            b.shorts(d, 296, {(uint16_t)unit});
        };
        const Read r = readInfo(c.build());
        // This checks both directions: unit 2, the inch, must set the flag and unit 1, which names
        // no absolute unit, must leave it clear.
        EXPECT_EQ((r.info.flags & IIFhdensity) != 0, unit == 2) << unit;
    }
}

TEST(ExifInfo, GpsPositionAndTime) {
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&, int)> gps;
        uint32_t flags; // of latlong, altitude and gmtdate
        float lat, alt;
        const char* gmt;
    } cases[] = {
        {"references missing: north, above sea level",
         [](TiffBuilder& b, int d) {
             // Degrees, minutes and seconds add up to 10 + 6/60 + 36/3600 = 10.11. With no
             // reference letter the sign stays positive.
             b.rationals(d, 2, {{10, 1}, {6, 1}, {36, 1}});
             b.rationals(d, 4, {{1, 1}, {0, 1}, {0, 1}});
             b.rationals(d, 6, {{5, 2}});
         },
         IIFlatlong | IIFaltitude, 10.11f, 2.5f, ""},
        {"references without values",
         [](TiffBuilder& b, int d) {
             // A hemisphere or an altitude reference alone is no position, so neither flag may be
             // set and the values stay 0.
             b.ascii(d, 1, "N");
             b.ascii(d, 3, "E");
             b.bytes(d, 5, {0}, 1);
         },
         0, 0, 0, ""},
        {"time past midnight",
         [](TiffBuilder& b, int d) {
             // Hour 24 is refused; it is not carried over into the next day.
             b.rationals(d, 7, {{24, 1}, {0, 1}, {0, 1}});
             b.ascii(d, 29, "2021:05:06");
         },
         0, 0, 0, ""},
        {"seconds that round to 60",
         [](TiffBuilder& b, int d) {
             // 59.7 rounds to 60, which is no valid second. The time is dropped and not carried
             // into the next minute, unlike 59.4 in the last case, which rounds to 59.
             b.rationals(d, 7, {{23, 1}, {59, 1}, {597, 10}});
             b.ascii(d, 29, "2021:05:06");
         },
         0, 0, 0, ""},
        {"hours beyond any integer",
         [](TiffBuilder& b, int d) {
             // 4000000000 is above 2147483647, the largest signed 32-bit integer. Converting such
             // a value to int before checking its range would be undefined behavior.
             b.rationals(d, 7, {{4000000000u, 1}, {0, 1}, {0, 1}});
             b.ascii(d, 29, "2021:05:06");
         },
         0, 0, 0, ""},
        {"negative minutes",
         [](TiffBuilder& b, int d) {
             // With type 10 these bits are the signed value -1; as an unsigned rational they would
             // be 4294967295.
             b.rationals(d, 7, {{1, 1}, {0xFFFFFFFFu, 1}, {0, 1}}, 10);
             b.ascii(d, 29, "2021:05:06");
         },
         0, 0, 0, ""},
        {"date stamp of the wrong length",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 7, {{1, 1}, {2, 1}, {3, 1}});
             // The one-digit month makes nine characters where a date stamp has ten.
             b.ascii(d, 29, "2021:5:06");
         },
         0, 0, 0, ""},
        {"a time of two values",
         [](TiffBuilder& b, int d) {
             // A time needs hours, minutes and seconds, so two values give none, even beside a
             // valid date.
             b.rationals(d, 7, {{1, 1}, {2, 1}});
             b.ascii(d, 29, "2021:05:06");
         },
         0, 0, 0, ""},
        {"date and time",
         [](TiffBuilder& b, int d) {
             b.rationals(d, 7, {{23, 1}, {59, 1}, {594, 10}});
             b.ascii(d, 29, "2021:05:06");
         },
         IIFgmtdate, 0, 0, "2021:05:06 23:59:59"},
    };
    for (const Case& k : cases) {
        Camera c;
        c.gps = k.gps;
        const Read r = readInfo(c.build());
        EXPECT_TRUE(r.ok) << k.what;
        // The mask leaves out the other flags, but within it the match is exact, so a position
        // case must not set the time flag and the other way round.
        EXPECT_EQ(r.info.flags & (IIFlatlong | IIFaltitude | IIFgmtdate), k.flags) << k.what;
        EXPECT_NEAR(r.info.latitude, k.lat, 1e-5) << k.what;
        EXPECT_FLOAT_EQ(r.info.altitude, k.alt) << k.what;
        // The text is compared only where a date is expected; the empty strings in the other cases
        // are not checked.
        if (k.flags & IIFgmtdate) {
            EXPECT_STREQ(r.info.gmtdate, k.gmt) << k.what;
        }
    }
}

TEST(ExifInfo, MissingDirectoriesKeepWhatWasFound) {
    Camera c;
    c.ifd0 = [](TiffBuilder& b, int d) {
        b.ascii(d, 271, "Make");
        b.ascii(d, 272, "Model");
        b.ascii(d, 305, "fw 1.0");
    };
    c.exif = [](TiffBuilder& b, int d) { b.rationals(d, 33434, {{1, 60}}); };
    c.withGps = false;
    Read r = readInfo(c.build());
    // The missing GPS directory makes the result false, yet what was read from IFD0 and the Exif
    // IFD stays in the record.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.info.flags & IIFexptime);
    EXPECT_STREQ(r.info.version, "fw 1.0");
    c.withExif = false;
    r = readInfo(c.build());
    EXPECT_FALSE(r.ok);
    // The exposure function is still set, but its directory is left out now, so the source from
    // make and model is the only flag left.
    EXPECT_EQ(r.info.flags, IIFsource);
    EXPECT_STREQ(r.info.make, "Make");
    // Only a make is no source.
    c.ifd0 = [](TiffBuilder& b, int d) { b.ascii(d, 271, "Make"); };
    r = readInfo(c.build());
    EXPECT_FALSE(r.info.flags & IIFsource);
    // Exif and GPS offsets past the stream.
    TiffBuilder b;
    const int d = b.ifd();
    // The links are written as raw LONG entries with offsets far beyond this small stream. Near
    // the top of the 32-bit range, adding a length in 32 bits would wrap around to a small number.
    b.raw(d, EXIF_TAG_IFD, 4, 1, 0x7FFFFFF0u);
    b.raw(d, EXIF_TAG_GPS_IFD, 4, 1, 0xFFFFFFFFu);
    r = readInfo(b.build());
    EXPECT_FALSE(r.ok);
}

TEST(ExifInfo, DescriptionLinesFillTheirFieldsAsFarAsTheyFit) {
    // "a..a;b..b=c..c;d..d=e..e;...;g..g=": one comment line of 39 characters, 29 parameter
    // lines of 79 and a last one of 40. Of the parameters 25 fit in 2047 characters, the 26th
    // does not and is dropped, the short last one still fits.
    std::string desc, params;
    // Even pieces end in ';' and odd ones in '='. Piece 0 is therefore a comment on its own,
    // pieces 1 and 2, 3 and 4 and so on form parameter lines, and piece 59 ends with '=' and no
    // value.
    for (int i = 0; i < 60; i++)
        desc += std::string(39, (char)('a' + i % 26)) + (i % 2 ? "=" : ";");
    // This builds the 25 lines that fit: 25 * 80 = 2000 characters with their newlines. One more
    // would make 2080, so the lines starting at pieces 51 to 57 are dropped.
    for (int i = 1; i < 51; i += 2)
        params += std::string(39, (char)('a' + i % 26)) + "=" +
                  std::string(39, (char)('a' + (i + 1) % 26)) + "\n";
    // The last line takes 41 characters with its newline and brings the total to 2041. A line that
    // does not fit must therefore not end the filling.
    params += std::string(39, (char)('a' + 59 % 26)) + "=\n";
    Camera c;
    c.ifd0 = [&desc](TiffBuilder& b, int d) { b.ascii(d, 270, desc); };
    const Read r = readInfo(c.build());
    EXPECT_EQ(std::string(r.info.params), params);
    EXPECT_EQ(std::string(r.info.comments), std::string(39, 'a') + "\n");
    EXPECT_TRUE(r.info.flags & IIFparams);
    EXPECT_TRUE(r.info.flags & IIFcomments);
    // Sixteen lines of 127 characters and their newlines would fill 2048 bytes, leaving no room
    // for the terminator: the last one is dropped.
    std::string full;
    for (int i = 0; i < 16; i++) {
        std::string line(128, 'v');
        // A leading letter and a '=' make this a parameter line. The digit repeats after ten
        // lines, so some names occur twice, and both lines are expected to be kept.
        line[0] = 'p';
        line[1] = (char)('0' + i % 10);
        line[2] = '=';
        // The separator takes the last of the 128 characters and a newline takes its place in the
        // field, so a line needs 128 bytes there as well.
        line[127] = ';';
        full += line;
    }
    c.ifd0 = [&full](TiffBuilder& b, int d) { b.ascii(d, 270, full); };
    const Read f = readInfo(c.build());
    EXPECT_EQ(std::strlen(f.info.params), 15u * 128);
    // Line breaks of the description itself become '?'; a line with '=' that does not start
    // with a letter is a comment.
    c.ifd0 = [](TiffBuilder& b, int d) { b.ascii(d, 270, "x=1\ny=2;7 up;2=3;_a=b"); };
    const Read s = readInfo(c.build());
    // The break must not survive as a newline, because newlines end the lines of this field and
    // "y=2" would look like a parameter of its own.
    EXPECT_STREQ(s.info.params, "x=1?y=2\n");
    EXPECT_STREQ(s.info.comments, "7 up\n2=3\n_a=b\n");
}

// ExifColorSpace over bytes.
struct Space {
    bool ok;
    ImgColorSpace cs;
};
Space colorSpace(const Bytes& bytes) {
    // The starting value is already sRGB, so where sRGB is the expected answer the match alone
    // proves little and ok has to be checked with it.
    Space s{false, PcopyColorSpace(ICSsRGB)};
    TiffDirReader td;
    EXPECT_TRUE(TDopenMemory(&td, bytes.data(), bytes.size()));
    s.ok = ExifColorSpace(&s.cs, &td);
    return s;
}

TEST(ExifColorSpace, SrgbAdobeExplicitAndGray) {
    Camera c;
    // No GPS directory is needed for a color space, so leaving it out must not make the call fail.
    c.withGps = false;
    c.exif = [](TiffBuilder& b, int d) { b.shorts(d, 40961, {1}); };
    Space s = colorSpace(c.build());
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(PmatchColorSpace(&s.cs, &ICSsRGB, PCMall));
    c.exif = [](TiffBuilder& b, int d) { b.shorts(d, 40961, {2}); };
    s = colorSpace(c.build());
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(PmatchColorSpace(&s.cs, &ICSadobeRGB, PCMall));
    // Matching is not enough; permanent must also be 0 in the space handed back.
    EXPECT_EQ(s.cs.permanent, 0);
    // Uncalibrated, with the interoperability index "R03": Adobe RGB.
    {
        TiffBuilder b;
        // Camera has no third directory, so this chain from IFD0 to the Exif IFD to the
        // interoperability IFD is built by hand.
        const int d0 = b.ifd(), de = b.ifd(), di = b.ifd();
        b.link(d0, EXIF_TAG_IFD, de);
        b.shorts(de, 40961, {0xFFFF});
        b.link(de, EXIF_TAG_INTEROP_IFD, di);
        b.ascii(di, 1, "R03");
        s = colorSpace(b.build());
        EXPECT_TRUE(s.ok);
        EXPECT_TRUE(PmatchColorSpace(&s.cs, &ICSadobeRGB, PCMall));
    }
    // Explicit primaries win over ColorSpace 2; a white point and a gamma apply.
    c.ifd0 = [](TiffBuilder& b, int d) {
        b.rationals(d, 318, {{3457, 10000}, {3585, 10000}});
        // The six values are x and y of red, green and blue in that order, so prims[0][0] is
        // 0.7347 and prims[2][1] is 0.0001. The white point from entry 318 goes to prims[3].
        b.rationals(
            d, 319,
            {{7347, 10000}, {2653, 10000}, {1596, 10000}, {8404, 10000}, {366, 10000}, {1, 10000}});
    };
    c.exif = [](TiffBuilder& b, int d) {
        b.shorts(d, 40961, {2});
        b.rationals(d, 42240, {{18, 10}});
    };
    s = colorSpace(c.build());
    EXPECT_TRUE(s.ok);
    EXPECT_FLOAT_EQ(s.cs.prims[0][0], 0.7347f);
    EXPECT_FLOAT_EQ(s.cs.prims[2][1], 0.0001f);
    EXPECT_FLOAT_EQ(s.cs.prims[3][0], 0.3457f);
    EXPECT_FLOAT_EQ(s.cs.gamma, 1.8f);
    EXPECT_EQ(s.cs.dtype, IDTubyte);
    // Primaries that describe no color space fail; so do five values.
    c.ifd0 = [](TiffBuilder& b, int d) {
        // All three primaries lie at (0.5, 0.5), a triangle without area. The Exif part still says
        // ColorSpace 2, so the failure also shows that bad primaries do not fall back to Adobe
        // RGB.
        b.rationals(d, 319, {{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}});
    };
    EXPECT_FALSE(colorSpace(c.build()).ok);
    c.ifd0 = [](TiffBuilder& b, int d) {
        // The y of blue is missing. Here too the ColorSpace entry must not step in.
        b.rationals(d, 319, {{64, 100}, {33, 100}, {30, 100}, {60, 100}, {15, 100}});
    };
    EXPECT_FALSE(colorSpace(c.build()).ok);
    // One sample per pixel: gray, whatever the Exif IFD says.
    c.ifd0 = [](TiffBuilder& b, int d) { b.shorts(d, 277, {1}); };
    s = colorSpace(c.build());
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(PmatchColorSpace(&s.cs, &ICSgray8, PCMall));
    // Not 8 bits, 4 samples, no Exif IFD, an unknown ColorSpace: no answer.
    c.ifd0 = [](TiffBuilder& b, int d) { b.shorts(d, 258, {16, 16, 16}); };
    EXPECT_FALSE(colorSpace(c.build()).ok);
    c.ifd0 = [](TiffBuilder& b, int d) { b.shorts(d, 277, {4}); };
    EXPECT_FALSE(colorSpace(c.build()).ok);
    // Assigning nullptr empties the function, so the sample count of 4 is gone and the unknown
    // ColorSpace is the sole cause of the next failure.
    c.ifd0 = nullptr;
    c.exif = [](TiffBuilder& b, int d) { b.shorts(d, 40961, {5}); };
    EXPECT_FALSE(colorSpace(c.build()).ok);
    c.withExif = false;
    EXPECT_FALSE(colorSpace(c.build()).ok);
}

TEST(ExifDate, NineteenCharactersOfPlausibleFields) {
    EXPECT_TRUE(ExifValidDate("2021:05:06 07:08:09"));
    // 1850 is the earliest year accepted, as 1849 is refused above; the other fields are at their
    // upper limits.
    EXPECT_TRUE(ExifValidDate("1850:12:31 23:59:59"));
    // The bad dates include one of blanks that has the right length of 19 and its colons in place,
    // so length and separators alone must not pass; digits are required too.
    for (const char* bad : {"2021:05:06 07:08:60", "2021:05:06 24:08:09", "2021:05:32 07:08:09",
                            "2021:00:06 07:08:09", "2021:05:06 07:08", "2021-05-06 07:08:09",
                            "    :  :     :  :  ", "", "2021:05:06 07:08:09 "})
        EXPECT_FALSE(ExifValidDate(bad)) << bad;
    // Null must give false without being read as a string.
    EXPECT_FALSE(ExifValidDate(nullptr));
}

} // namespace
