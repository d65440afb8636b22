/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's console lines through the core's C interface, each mode in a
 * child process of its own (the stream is taken over for good): where the lines
 * go, the results apart from them, the colour codes out of pipes, the kept lines
 * shown under their heading, the broken-protocol report shown at once, and what
 * one call printed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <zkfront/console.h>

#include "zktest.h"

namespace {

/* As the library prints: its lines on stdout, an error line in colour. */
void PrintLikeTheLibrary(int lines)
{
    for (int i = 1; i <= lines; i++)
        std::printf("line %d\n", i);
    std::printf("\033[0;31mSample Pciv err:ffffffff,Func:MediaLibInit,Line:60\033[0;39m\n");
}

std::string Lines(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

const std::string kErr = "Sample Pciv err:ffffffff,Func:MediaLibInit,Line:60\n";
const std::string kHeading = "prog: the library's last lines (--verbose shows them all):\n";

TEST(Console, EachModeSendsTheLinesWhereItSaysAndTheResultsApart)
{
    const struct {
        zkfront_lines how;
        std::string out, err;
    } cases[] = {
        {ZKFRONT_LINES_KEEP, "result\n", kHeading + Lines(12, 40) + kErr},
        {ZKFRONT_LINES_SHOW, "result\n", Lines(1, 40) + kErr},
        {ZKFRONT_LINES_PASS, Lines(1, 40) + kErr + "result\n", ""},
        {ZKFRONT_LINES_QUIET, "result\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        const zktest::ChildResult r = zktest::RunInChild([&] {
            FILE *results = zkfront_take_library_lines(c.how, "prog");
            PrintLikeTheLibrary(40);
            std::fputs("result\n", results);
            std::fflush(results);
            zkfront_show_library_lines("prog");
            zkfront_show_library_lines("prog"); // once only
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

/* A program without --verbose names its own way to every line; NULL is the default again. */
TEST(Console, TheHeadingNamesTheProgramsOwnHint)
{
    const struct {
        const char *hint;
        std::string heading;
    } cases[] = {
        {"zkpciv.quiet(False) shows them all",
         "prog: the library's last lines (zkpciv.quiet(False) shows them all):\n"},
        {nullptr, kHeading},
    };
    for (const auto &c : cases) {
        const zktest::ChildResult r = zktest::RunInChild([&] {
            zkfront_set_library_lines_hint("something else");
            zkfront_set_library_lines_hint(c.hint);
            zkfront_take_library_lines(ZKFRONT_LINES_KEEP, "prog");
            PrintLikeTheLibrary(2);
            zkfront_show_library_lines("prog");
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.heading + Lines(1, 2) + kErr);
    }
}

TEST(Console, TheBrokenProtocolReportShowsAtOnceWithTheLinesBefore)
{
    const zktest::ChildResult r = zktest::RunInChild([] {
        zkfront_take_library_lines(ZKFRONT_LINES_KEEP, "prog");
        PrintLikeTheLibrary(2);
        std::printf("ASSERT at: pciv_msg.cpp:120 u32MsgLen <= SAMPLE_PCIV_MSG_MAXLEN\n");
        _exit(3); // as the library ends the process
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              kHeading + Lines(1, 2) + kErr + "ASSERT at: pciv_msg.cpp:120 u32MsgLen <= SAMPLE_PCIV_MSG_MAXLEN\n");
}

TEST(Console, WhatOneCallPrintedIsKeptInEveryMode)
{
    const zktest::ChildResult r = zktest::RunInChild([] {
        FILE *results = zkfront_take_library_lines(ZKFRONT_LINES_QUIET, "prog");
        PrintLikeTheLibrary(3);
        const unsigned long long mark = zkfront_console_mark();
        std::printf("during the call\n");
        char buf[64];
        const size_t n = zkfront_console_since(mark, buf, sizeof buf);
        std::fprintf(results, "%zu [%s]\n", n, buf);
        // A small buffer gets the last bytes.
        char small[8];
        zkfront_console_since(mark, small, sizeof small);
        std::fprintf(results, "[%s] [%s]\n", small, zkfront::ConsoleSince(mark + 9).c_str());
        std::fflush(results);
        // Switched to SHOW, the lines come on standard error from then on.
        zkfront_set_library_lines(ZKFRONT_LINES_SHOW);
        std::printf("shown\n");
    });
    EXPECT_EQ(r.out, "16 [during the call\n]\n[e call\n] [e call\n]\n");
    EXPECT_EQ(r.err, "shown\n");
}

TEST(Console, ColourCodesAreTakenOutAcrossPieces)
{
    const std::string text = "a\033[0;31mred\033[0;39m b\033Xc";
    for (size_t cut = 0; cut <= text.size(); cut++) {
        int state = 0;
        char out[64];
        size_t n = zkfront_strip_colours(&state, text.data(), cut, out);
        n += zkfront_strip_colours(&state, text.data() + cut, text.size() - cut, out + n);
        EXPECT_EQ(std::string(out, n), "ared bc") << "cut at " << cut;
    }
}

} // namespace
