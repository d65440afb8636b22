/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library's console on the front ends' core: its lines on standard error, or nowhere after quiet(). */
#include "console.h"

#include <zkfront/console.h>

#include <atomic>
#include <mutex>

namespace zkpy {

namespace {

std::atomic<bool> g_quiet{false};
std::once_flag g_taken;

zkfront_lines lines_for(bool quiet)
{
    return quiet ? ZKFRONT_LINES_QUIET : ZKFRONT_LINES_SHOW;
}

} // namespace

void take_console()
{
    std::call_once(g_taken, [] {
        zkfront_set_library_lines_hint("zkpciv.quiet(False) shows them all");
        zkfront_take_library_lines(lines_for(g_quiet.load()), "zkpciv");
    });
}

void set_quiet(bool q)
{
    g_quiet.store(q);
    zkfront_set_library_lines(lines_for(q)); // nothing before the stream is taken: take_console reads g_quiet
}

bool quiet()
{
    return g_quiet.load();
}

std::string last_line(const std::string &console)
{
    std::string s = console;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    if (s.empty())
        return "the library printed nothing";
    auto nl = s.rfind('\n');
    std::string line = nl == std::string::npos ? s : s.substr(nl + 1);
    // The library's error lines are coloured for a terminal.
    zkfront::ColourStripper plain;
    return plain.Strip(line.data(), line.size());
}

uint64_t console_mark()
{
    return zkfront_console_mark();
}

std::string console_since(uint64_t mark)
{
    return zkfront::ConsoleSince(mark);
}

} // namespace zkpy
