/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The two forms of an event: the text line, the JSON line, and a JSON line read back.
#include <gtest/gtest.h>

#include <string>

#include "event.h"

using zktrace::Event;
using zktrace::Str;

namespace {

// The formatter returns the line's length, and the string is built from that count, so nothing
// here relies on a terminating NUL. The 4096 bytes are far more than these events need, so no line
// is cut.
std::string text(const Event &e)
{
    char buf[4096];
    return std::string(buf, zktrace::format_text(e, buf, sizeof buf));
}

std::string json(const Event &e)
{
    char buf[4096];
    return std::string(buf, zktrace::format_json(e, buf, sizeof buf));
}

// A failed call. The text form prints the error's name after the -1 and leaves out the number 113.
Event connect_event()
{
    Event e;
    e.time_us = 1798707474123456; // 08:57:54.123456 UTC
    e.tid = 4711;
    e.dev = "mcc";
    e.fd = 5;
    e.call = "ioctl";
    e.what = "ZK_MCC_IOC_CONNECT";
    e.add("target", 1);
    e.add("port", 100);
    e.add("param", 2);
    e.ret = zktrace::Value{true, -1, Str()};
    e.err = 113;
    e.err_name = "EHOSTUNREACH";
    return e;
}

// A call with no descriptor yet: fd is not set, and the text then shows the device without a #
// part. The time lies one microsecond before the minute turns.
Event open_event()
{
    Event e;
    e.time_us = 59999999;
    e.tid = 1;
    e.dev = "pcie_dma";
    e.call = "open";
    e.what = "/dev/pcie_dma";
    e.add("flags", Str("O_RDWR"));
    e.ret = zktrace::Value{true, 6, Str()};
    return e;
}

// The awkward values: a quote, a backslash and a control character that JSON must escape, a result
// given as text, and INT64_MIN, whose magnitude does not fit in an int64_t.
Event mmap_event()
{
    Event e;
    e.time_us = 1;
    e.tid = 2;
    e.dev = "pcie_dma";
    e.fd = 6;
    e.call = "mmap";
    e.add("len", 24883200);
    e.add("note", Str("a \"quoted\"\\ \x01 text"));
    e.add("offset", INT64_MIN);
    e.ret = zktrace::Value{false, 0, Str("0x7f0012340000")};
    return e;
}

TEST(TraceEvent, TextLineHasEveryPartInItsPlace)
{
    EXPECT_EQ(text(connect_event()),
              "08:57:54.123456 [4711] mcc#5 ioctl ZK_MCC_IOC_CONNECT target=1 port=100 param=2"
              " = -1 EHOSTUNREACH\n");
    EXPECT_EQ(text(open_event()), "00:00:59.999999 [1] pcie_dma open /dev/pcie_dma flags=O_RDWR = 6\n");
    // A control character is shown escaped: the line may go to a terminal.
    EXPECT_EQ(text(mmap_event()),
              "00:00:00.000001 [2] pcie_dma#6 mmap len=24883200 note=a \"quoted\"\\ \\x01 text"
              " offset=-9223372036854775808 = 0x7f0012340000\n");
}

TEST(TraceEvent, JsonLineReadBackPrintsTheSameText)
{
    // Both forms are compared, since the text line drops the error number and equal text alone
    // would not show a full read back.
    for (const Event &e : {connect_event(), open_event(), mmap_event()}) {
        std::string line = json(e);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        Event back;
        ASSERT_TRUE(zktrace::parse_json(line.data(), line.size(), back));
        EXPECT_EQ(text(back), text(e));
        EXPECT_EQ(json(back), json(e));
    }
}

TEST(TraceEvent, NotAnEventIsRefused)
{
    // The call-and-time pair is spoiled one way at a time: a part missing, no closing brace, a
    // time that is text, something after the end.
    for (std::string bad : {"", "{}", "{\"time_us\":1}", "{\"time_us\":1,\"call\":\"open\"", "[1]",
                            "{\"time_us\":\"x\",\"call\":\"open\"}", "{\"time_us\":1,\"call\":\"open\"} x"}) {
        Event e;
        EXPECT_FALSE(zktrace::parse_json(bad.data(), bad.size(), e)) << bad;
    }
}

TEST(TraceEvent, LineThatDoesNotFitIsCutAndMarked)
{
    Event e = open_event();
    // 300 characters cannot fit in the 256-byte buffer, so both forms have to be cut.
    std::string big(300, 'x');
    e.add("big", Str(big.c_str()));
    char buf[256];
    std::string t(buf, zktrace::format_text(e, buf, sizeof buf));
    EXPECT_LE(t.size(), sizeof buf);
    EXPECT_EQ(t.substr(t.size() - 4), "...\n");
    // A cut JSON line still reads back, as an event that says it was cut.
    std::string j(buf, zktrace::format_json(e, buf, sizeof buf));
    j.pop_back();
    Event back;
    ASSERT_TRUE(zktrace::parse_json(j.data(), j.size(), back)) << j;
    // The cut JSON line drops flags and big and carries the single field cut in their place, while
    // what survives.
    ASSERT_EQ(back.nfields, 1);
    EXPECT_TRUE(back.fields[0].key == Str("cut"));
    EXPECT_TRUE(back.what == Str("/dev/pcie_dma"));
}

} // namespace
