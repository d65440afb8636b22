/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the events of the calls keep of a message or a driver record, in both forms
// of a trace: every byte of a body, and a list as a list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "calls.h"
#include "pciv_msg.h"

namespace {

using zktrace::Ev;

// Not opened here: each test registers this number with note_open, drops it again with forget, and
// expects it in the text as "mcc#7".
constexpr int kFd = 7;

std::string text(const zktrace::Event &e)
{
    char buf[4096];
    std::string t(buf, zktrace::format_text(e, buf, sizeof buf));
    // The search stops at the first ']', so a list later in the line, such as "[2,5]", stays
    // whole.
    return t.substr(t.find(']') + 2); // without time and thread
}

std::string json(const zktrace::Event &e)
{
    char buf[4096];
    return std::string(buf, zktrace::format_json(e, buf, sizeof buf));
}

// The text of an event as zktrace show prints it from the JSON line.
std::string shown(const zktrace::Event &e)
{
    std::string line = json(e);
    line.pop_back();
    zktrace::Event back;
    EXPECT_TRUE(zktrace::parse_json(line.data(), line.size(), back)) << line;
    // Writing the parsed event out again must give the same JSON, which also catches a field lost
    // in parsing that the text would not show.
    EXPECT_EQ(json(back), json(e));
    return text(back);
}

TEST(TraceCalls, MessageBodyKeepsItsZeroBytes)
{
    struct Case {
        std::size_t len;
        const char *body;
    } cases[] = {
        {16, "0102030405060708090a0b0c0d0e0000"},
        {4, "00000000"},
        {1, "00"},
        {3, "ff0000"},
    };
    zktrace::note_open(kFd, zktrace::kMcc);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // Room for the 16-byte head and a body of at most 16 bytes; a longer case needs a larger
        // array.
        uint8_t msg[16 + 16] = {};
        uint32_t head[4] = {1, 99, static_cast<uint32_t>(c.len), 0};
        std::memcpy(msg, head, sizeof head);
        // Two hex digits make one byte: "ff0000" fills msg[16] to msg[18], and its length of 3
        // makes the transfer 19 bytes, the "= 19" of the text.
        for (std::size_t i = 0; 2 * i < std::strlen(c.body); i++)
            msg[16 + i] = static_cast<uint8_t>(std::stoul(std::string(c.body + 2 * i, 2), nullptr, 16));
        Ev ev(zktrace::kMcc, kFd, "write");
        zktrace::transfer_event(ev, kFd, msg, 16 + c.len, static_cast<ssize_t>(16 + c.len), 0);
        std::string want = "mcc#7 write unknown_msg type=99 len=" + std::to_string(c.len) +
            " target=1 retval=0 body=" + c.body + " = " + std::to_string(16 + c.len) + "\n";
        EXPECT_EQ(text(ev), want);
        EXPECT_EQ(shown(ev), want);
    }
    zktrace::forget(kFd);
}

TEST(TraceCalls, RemoteChipsAreAListInJson)
{
    zktrace::note_open(kFd, zktrace::kMcc);
    struct Case {
        int32_t ids[3];
        // The list ends at the first -1: {1, -1, 0} gives "[1]" without the 0 behind it, and a
        // leading -1 gives an empty list.
        const char *list;
    } cases[] = {{{1, -1, 0}, "[1]"}, {{2, 5, -1}, "[2,5]"}, {{-1, 0, 0}, "[]"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        MCC_CONN_ATTR_S a;
        std::memset(&a, 0, sizeof a);
        // Bytes of 0xff make every id -1, so whatever follows the three copied ids ends the list
        // too.
        std::memset(a.s32RemoteId, 0xff, sizeof a.s32RemoteId);
        std::memcpy(a.s32RemoteId, c.ids, sizeof c.ids);
        Ev ev(zktrace::kMcc, kFd, "ioctl");
        zktrace::ioctl_event(ev, kFd, ZK_MCC_IOC_QUERY_REMOTES, &a, 0, 0);
        // The closing brace right after the list makes sure that it is an unquoted array and the
        // last argument.
        EXPECT_NE(json(ev).find(std::string("\"args\":{\"remotes\":") + c.list + "}"), std::string::npos) << json(ev);
        std::string want = std::string("mcc#7 ioctl ZK_MCC_IOC_QUERY_REMOTES remotes=") + c.list + " = 0\n";
        EXPECT_EQ(text(ev), want);
        EXPECT_EQ(shown(ev), want);
    }
    zktrace::forget(kFd);
}

} // namespace
