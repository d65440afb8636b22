/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library's console: its lines to standard error or nowhere, the last ones kept for the reasons. */
#include "console.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace zkpy {

namespace {

struct Console {
    std::mutex mutex;
    std::string tail;     // the last lines printed, for the reasons
    uint64_t written = 0; // bytes printed since the module took the stream
    std::atomic<bool> quiet{false};
    std::once_flag taken;
};
/* Never destroyed: the library may print while the process exits. */
Console &g_console = *new Console;
constexpr std::size_t kTailMax = 64 * 1024;

ssize_t console_write(void *, const char *buf, size_t n)
{
    if (!g_console.quiet.load(std::memory_order_relaxed)) {
        for (size_t off = 0; off < n;) {
            ssize_t w = write(STDERR_FILENO, buf + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
    }
    std::lock_guard<std::mutex> lock(g_console.mutex);
    g_console.tail.append(buf, n);
    if (g_console.tail.size() > kTailMax)
        g_console.tail.erase(0, g_console.tail.size() - kTailMax / 2);
    g_console.written += n;
    return static_cast<ssize_t>(n);
}

} // namespace

uint64_t console_mark()
{
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g_console.mutex);
    return g_console.written;
}

std::string console_since(uint64_t mark)
{
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g_console.mutex);
    uint64_t n = std::min<uint64_t>(g_console.written - mark, g_console.tail.size());
    return g_console.tail.substr(g_console.tail.size() - n);
}

void take_console()
{
    std::call_once(g_console.taken, [] {
        static cookie_io_functions_t io = {nullptr, console_write, nullptr, nullptr};
        FILE *f = fopencookie(nullptr, "w", io);
        if (f == nullptr)
            return; // the lines stay where they were
        std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
        std::fflush(stdout);
        stdout = f;
    });
}

void set_quiet(bool q)
{
    g_console.quiet.store(q);
}

bool quiet()
{
    return g_console.quiet.load();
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
    std::string plain;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\033') {
            while (i < line.size() && line[i] != 'm')
                i++;
            continue;
        }
        plain += line[i];
    }
    return plain;
}

} // namespace zkpy
