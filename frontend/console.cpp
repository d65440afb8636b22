/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library's console lines, taken over from standard output (fopencookie). */
#include <zkfront/console.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include <unistd.h>

namespace zktools {

namespace {

/* The last lines are enough to see what failed; the rest shows with --verbose. */
constexpr size_t kKeptLines = 30;
/* The first line of the library's report of a broken protocol; the process ends after it. */
constexpr const char *kAssertMark = "ASSERT at:";

struct Console {
    std::mutex mutex;
    LibraryLines how = LibraryLines::Keep;
    const char *program = "";
    FILE *results = nullptr;
    int fd = STDERR_FILENO; // where Show and Pass write
    bool strip = false;
    ColourStripper stripper;
    std::deque<std::string> kept;
    std::string partial; // a kept line that has not ended yet
    bool shown = false;  // the kept lines were shown already
};
Console &g = *new Console; // never destroyed: the streams may write while the process exits

void WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return; // nowhere to show them: they are diagnostics, not results
        done += static_cast<size_t>(n);
    }
}

/* Called with the mutex held. */
void ShowKept(const char *program)
{
    if (g.shown)
        return;
    g.shown = true;
    std::string all;
    for (const auto &line : g.kept)
        all += line;
    all += g.partial;
    if (all.empty())
        return;
    if (all.back() != '\n')
        all += '\n';
    ColourStripper stripper;
    const bool strip = isatty(STDERR_FILENO) != 1;
    std::fflush(stderr);
    WriteAll(STDERR_FILENO,
             std::string(program) + ": the library's last lines (--verbose shows them all):\n" +
                 (strip ? stripper.Strip(all.data(), all.size()) : all));
}

void Keep(const char *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        g.partial += data[i];
        if (data[i] != '\n')
            continue;
        g.kept.push_back(std::move(g.partial));
        g.partial.clear();
        if (g.kept.size() > kKeptLines)
            g.kept.pop_front();
    }
}

ssize_t WriteLines(void *, const char *data, size_t len)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.how == LibraryLines::Keep) {
        const bool assert_report = std::string_view(data, len).find(kAssertMark) != std::string_view::npos;
        if (!assert_report) {
            Keep(data, len);
            return static_cast<ssize_t>(len);
        }
        // The process ends right after this report: show it now, with what came before.
        Keep(data, len);
        ShowKept(g.program);
        return static_cast<ssize_t>(len);
    }
    const std::string text = g.strip ? g.stripper.Strip(data, len) : std::string(data, len);
    if (g.how == LibraryLines::Pass) {
        std::fwrite(text.data(), 1, text.size(), g.results);
        std::fflush(g.results);
    } else {
        std::fflush(stderr);
        WriteAll(g.fd, text);
    }
    return static_cast<ssize_t>(len);
}

} // namespace

std::string ColourStripper::Strip(const char *data, size_t len)
{
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (state_) {
        case 0:
            if (c == 0x1b)
                state_ = 1;
            else
                out += static_cast<char>(c);
            break;
        case 1: state_ = c == '[' ? 2 : 0; break; // ESC and one more byte, or a control sequence
        default:
            if (c >= 0x40 && c <= 0x7e)
                state_ = 0; // the final byte
            break;
        }
    }
    return out;
}

FILE *TakeLibraryLines(LibraryLines how, const char *program)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.results != nullptr)
        return g.results;
    g.how = how;
    g.program = program;
    g.results = stdout;
    if (how == LibraryLines::Pass && isatty(STDOUT_FILENO) == 1)
        return g.results; // a terminal takes the lines as they are
    g.strip = isatty(how == LibraryLines::Pass ? STDOUT_FILENO : STDERR_FILENO) != 1;
    cookie_io_functions_t io{};
    io.write = WriteLines;
    FILE *lines = fopencookie(nullptr, "w", io);
    if (lines == nullptr)
        return g.results;
    // Unbuffered: each of the library's calls arrives whole, and nothing waits in a
    // buffer when the process ends at once.
    std::setvbuf(lines, nullptr, _IONBF, 0);
    std::fflush(stdout);
    stdout = lines;
    return g.results;
}

void ShowLastLibraryLines(const char *program)
{
    // From the watchdog the main thread may be in the middle of a line: wait a little, not for ever.
    for (int i = 0; i < 100; i++) {
        if (g.mutex.try_lock()) {
            if (g.how == LibraryLines::Keep)
                ShowKept(program);
            g.mutex.unlock();
            return;
        }
        usleep(1000);
    }
}

} // namespace zktools
