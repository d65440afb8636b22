/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Camera status names, sizes and the one number parser of every front end,
 * through the core's C interface.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <zkfront/camera.h>

namespace {

TEST(Numbers, OneSpellingOfADecimalNumber)
{
    // The range decides on the sign as well as the value: "-0" gives 0 within -10..10 but is
    // refused for 0..10, although 0 lies inside. Both ends are inclusive, so 1000 passes with hi
    // 1000 and 1001 does not. The twenty-digit text fails even with the full range of long, so
    // overflow is refused and not clamped.
    const struct {
        const char *text;
        long lo, hi;
        bool ok;
        long value;
    } cases[] = {
        {"30", 1, 1000, true, 30},     {"030", 1, 1000, true, 30},
        {"1000", 1, 1000, true, 1000}, {"-5", -10, 10, true, -5},
        {"-0", -10, 10, true, 0},      {"+30", 1, 1000, false, 0},
        {" 30", 1, 1000, false, 0},    {"\t30", 1, 1000, false, 0},
        {"30 ", 1, 1000, false, 0},    {"0x10", 0, 1000, false, 0},
        {"", 0, 10, false, 0},         {"-", -10, 10, false, 0},
        {"1001", 1, 1000, false, 0},   {"0", 1, 1000, false, 0},
        {"-5", 0, 10, false, 0},       {"99999999999999999999", LONG_MIN, LONG_MAX, false, 0},
        {"3.0", 0, 10, false, 0},      {"--5", -10, 10, false, 0},
        {"-0", 0, 10, false, 0},       {"-00", 1, 10, false, 0},
    };
    for (const auto &c : cases) {
        // No case yields 12345, so finding it afterwards proves that a refused text left the
        // caller's variable untouched.
        long v = 12345;
        EXPECT_EQ(zkfront_parse_long(c.text, c.lo, c.hi, &v), c.ok ? 1 : 0) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : 12345) << "'" << c.text << "'";
        EXPECT_EQ(zkfront::ParseNumber(c.text, c.lo, c.hi).has_value(), c.ok) << "'" << c.text << "'";
    }
    // The length of 4 keeps the bytes after the NUL, and the literal is split because "\05" would
    // be read as a single octal escape.
    EXPECT_FALSE(zkfront::ParseNumber(std::string("30\0"
                                                  "5",
                                                  4),
                                      0, 100))
        << "a NUL inside is no number";
}

TEST(Numbers, SecondsAreDigitsWithOnePoint)
{
    // The limit passed below is 60 and is itself allowed. The accepted values are whole or halves,
    // which a double holds exactly, so they can be compared with plain equality.
    const struct {
        const char *text;
        bool ok;
        double value;
    } cases[] = {
        {"5", true, 5},   {"0.5", true, 0.5}, {".5", true, 0.5}, {"5.", true, 5},   {"0", true, 0},
        {"60", true, 60}, {"61", false, 0},   {".", false, 0},   {"", false, 0},    {"-1", false, 0},
        {"+1", false, 0}, {"1e1", false, 0},  {"inf", false, 0}, {"nan", false, 0}, {"1.2.3", false, 0},
        {" 1", false, 0}, {"0x1", false, 0},
    };
    for (const auto &c : cases) {
        double v = -1;
        EXPECT_EQ(zkfront_parse_seconds(c.text, 60, &v), c.ok ? 1 : 0) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << "'" << c.text << "'";
        }
    }
}

TEST(Sizes, ParsedAndJudgedInOneWayForEveryFrontEnd)
{
    // Parsing and judging are separate: 1x2 parses and is then found too small, while 0x480 does
    // not parse at all. A picture needs width * height * 3 / 2 bytes: 3840x4320 takes exactly
    // 24883200 and fits, 7680x2162 takes 24906240 and does not.
    const struct {
        const char *text;
        bool parses;
        const char *problem;
    } cases[] = {
        {"1280x720", true, ""},
        {"1920X1080", true, ""},
        {"3840x4320", true, ""},
        {"2x2", true, ""},
        {"1x2", true, "1x2 is smaller than 2x2"},
        {"641x480", true, "641x480 is odd: the library sets even widths and heights only (it would round it down)"},
        {"7680x2162", true, "7680x2162 needs 24906240 bytes, more than the 24883200-byte host frame buffer"},
        {"+640x480", false, ""},
        {"640x", false, ""},
        {"0x480", false, ""},
        {"640*480", false, ""},
        {"640x480x2", false, ""},
        {"1073741825x2", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int w = -1, h = -1;
        ASSERT_EQ(zkfront_parse_size(c.text, &w, &h), c.parses ? 1 : 0);
        if (!c.parses)
            continue;
        char why[200];
        // A good size must still write an empty string, since the buffer starts uninitialised and
        // is compared next.
        zkfront_size_problem(w, h, why, sizeof why);
        EXPECT_STREQ(why, c.problem);
        EXPECT_EQ(zkfront::SizeProblem({w, h}), c.problem);
        // The library's own check must accept exactly the sizes for which no problem is reported.
        EXPECT_EQ(zk_picture_size_ok(w, h), c.problem[0] == '\0');
    }
}

TEST(CameraStatus, NamesEveryValue)
{
    EXPECT_STREQ(zkfront_camera_status_name(CAMERA_STATUS_OPEN), "open");
    EXPECT_STREQ(zkfront_camera_status_name(CAMERA_STATUS_CLOSED), "closed");
    EXPECT_STREQ(zkfront_camera_status_name(CAMERA_STATUS_ABSENT), "absent");
    // Values outside the three statuses, negative ones included, still get a printable name.
    EXPECT_STREQ(zkfront_camera_status_name(0), "unknown");
    EXPECT_STREQ(zkfront_camera_status_name(-7), "unknown");
}

} // namespace
