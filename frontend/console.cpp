/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library's console lines, taken over from standard output (fopencookie). */
#include <zkfront/console.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include <unistd.h>

namespace zkfront {

namespace {

/* The last lines are enough to see what failed; the rest shows with --verbose. */
constexpr size_t kKeptLines = 30;
/* What every mode keeps of the most recent output, for the report of one call. */
constexpr size_t kTailMax = 64 * 1024;
/* The first line of the library's report of a broken protocol; the process ends after it. */
constexpr const char *kAssertMark = "ASSERT at:";

struct Console {
    std::mutex mutex;
    zkfront_lines how = ZKFRONT_LINES_KEEP;
    const char *program = "";
    FILE *results = nullptr;
    bool taken = false;
    bool strip = false;
    ColourStripper stripper;
    std::deque<std::string> kept;
    std::string partial;                           // a kept line that has not ended yet
    bool shown = false;                            // the kept lines were shown already
    std::string hint = "--verbose shows them all"; // how the program shows every line
    std::string tail;                              // the last bytes printed, in every mode
    unsigned long long written = 0;
};
Console &g = *new Console; // never destroyed: the streams may write while the process exits

void WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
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
             std::string(program) + ": the library's last lines (" + g.hint + "):\n" +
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
    g.tail.append(data, len);
    if (g.tail.size() > kTailMax)
        g.tail.erase(0, g.tail.size() - kTailMax / 2);
    g.written += len;
    const bool assert_report = std::string_view(data, len).find(kAssertMark) != std::string_view::npos;
    if (g.how == ZKFRONT_LINES_KEEP || g.how == ZKFRONT_LINES_QUIET) {
        Keep(data, len);
        // The process ends right after this report: show it now, with what came before.
        if (assert_report)
            ShowKept(g.program);
        return static_cast<ssize_t>(len);
    }
    const std::string text = g.strip ? g.stripper.Strip(data, len) : std::string(data, len);
    if (g.how == ZKFRONT_LINES_PASS) {
        std::fwrite(text.data(), 1, text.size(), g.results);
        std::fflush(g.results);
    } else {
        std::fflush(stderr);
        WriteAll(STDERR_FILENO, text);
    }
    return static_cast<ssize_t>(len);
}

} // namespace

std::string ColourStripper::Strip(const char *data, size_t len)
{
    std::string out(len, '\0');
    out.resize(zkfront_strip_colours(&state_, data, len, out.data()));
    return out;
}

std::string ConsoleSince(unsigned long long mark)
{
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g.mutex);
    const unsigned long long n = std::min<unsigned long long>(g.written - mark, g.tail.size());
    return g.tail.substr(g.tail.size() - n);
}

} // namespace zkfront

using namespace zkfront;

extern "C" {

size_t zkfront_strip_colours(int *state, const char *in, size_t len, char *out)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        switch (*state) {
        case 0:
            if (c == 0x1b)
                *state = 1;
            else
                out[n++] = static_cast<char>(c);
            break;
        case 1: *state = c == '[' ? 2 : 0; break; // ESC and one more byte, or a control sequence
        default:
            if (c >= 0x40 && c <= 0x7e)
                *state = 0; // the final byte
            break;
        }
    }
    return n;
}

FILE *zkfront_take_library_lines(zkfront_lines how, const char *program)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.results != nullptr)
        return g.results;
    g.how = how;
    g.program = program;
    g.results = stdout;
    if (how == ZKFRONT_LINES_PASS && isatty(STDOUT_FILENO) == 1)
        return g.results; // a terminal takes the lines as they are
    g.strip = isatty(how == ZKFRONT_LINES_PASS ? STDOUT_FILENO : STDERR_FILENO) != 1;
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
    g.taken = true;
    return g.results;
}

void zkfront_set_library_lines_hint(const char *hint)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.hint = hint != nullptr ? hint : "--verbose shows them all";
}

void zkfront_set_library_lines(zkfront_lines how)
{
    if (how == ZKFRONT_LINES_PASS)
        return;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.taken || g.how == ZKFRONT_LINES_PASS)
        return;
    if (how == ZKFRONT_LINES_SHOW)
        g.strip = isatty(STDERR_FILENO) != 1;
    g.how = how;
}

void zkfront_show_library_lines(const char *program)
{
    // From a watchdog the main thread may be in the middle of a line: wait a little, not for ever.
    for (int i = 0; i < 100; i++) {
        if (g.mutex.try_lock()) {
            if (g.how == ZKFRONT_LINES_KEEP)
                ShowKept(program);
            g.mutex.unlock();
            return;
        }
        usleep(1000);
    }
}

unsigned long long zkfront_console_mark(void)
{
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.written;
}

size_t zkfront_console_since(unsigned long long mark, char *buf, size_t size)
{
    const std::string since = ConsoleSince(mark);
    if (size > 0) {
        const size_t n = std::min(since.size(), size - 1);
        std::memcpy(buf, since.data() + since.size() - n, n);
        buf[n] = '\0';
    }
    return since.size();
}

} // extern "C"
