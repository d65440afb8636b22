/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The shared fixture and helpers of the PCIV driver interface tests. */
#include "pciv_test.h"
#include "mpi_pciv_state.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <unistd.h>

namespace pcivtest {

namespace {

// Takes over f: the text is read once and the stream closed, which also deletes the file, since
// tmpfile made it.
std::string ReadBack(FILE *f)
{
    std::string s;
    // The descriptor that was written through shares this file's offset, so reading would start at
    // the end of the text without the rewind.
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace

Printed Capture(const std::function<void()> &fn)
{
    FILE *out = std::tmpfile(), *err = std::tmpfile();
    // Text still buffered from before the call must reach the real outputs now, or the later flush
    // would put it into the files and count it as fn's.
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(fileno(out), 1);
    ::dup2(fileno(err), 2);
    fn();
    // What fn left in the stdio buffers has to go out while descriptors 1 and 2 still lead to the
    // files.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    return {ReadBack(out), ReadBack(err)};
}

std::vector<FuncLine> ParseFuncLines(const std::string &out, bool *ok)
{
    static const std::regex re("Func:(\\w+),Line:(\\d+),ErrNo:0x([0-9a-f]+)\n");
    std::vector<FuncLine> lines;
    *ok = true;
    // End of the last match. A match that starts later has foreign text before it, and a rest
    // after the last one is foreign too. Empty output gives no lines and leaves ok true.
    size_t consumed = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
        if (static_cast<size_t>(it->position()) != consumed)
            *ok = false;
        consumed = it->position() + it->length();
        lines.push_back({(*it)[1], std::stoi((*it)[2]), (*it)[3]});
    }
    if (consumed != out.size())
        *ok = false;
    return lines;
}

testing::AssertionResult RequestLine(const std::string &func, const std::string &request, int line)
{
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, int> seen;
    std::lock_guard<std::mutex> lock(mutex);
    if (line <= 0)
        return testing::AssertionFailure() << func << " reports line " << line << " for " << request;
    // On a repeated request emplace changes nothing, so `it` holds the line of the first report.
    auto [it, first] = seen.emplace(std::make_pair(func, request), line);
    if (!first && it->second != line)
        return testing::AssertionFailure()
            << func << " reports " << request << " at line " << line << ", and at line " << it->second << " before";
    for (const auto &[key, other] : seen)
        if (key.first == func && key.second != request && other == line)
            return testing::AssertionFailure()
                << func << " reports both " << request << " and " << key.second << " at line " << line;
    return testing::AssertionSuccess();
}

void PcivTest::Fresh()
{
    ForgetDescriptors();
    // Without this reset the new board would be built while the old one still exists, because the
    // assignment destroys the old one last.
    board_.reset();
    board_ = std::make_unique<zkboard::Board>();
    zkb_fault_reset();
    zkb_pciv_log_clear();
}

void PcivTest::Restart()
{
    ForgetDescriptors();
    ClearFaultsAndLog();
}

void PcivTest::ClearFaultsAndLog()
{
    zkb_fault_reset();
    zkb_pciv_log_clear();
}

void PcivTest::TearDown()
{
    ForgetDescriptors();
    board_.reset();
    zkb_fault_reset();
    zkb_pciv_log_clear();
}

void PcivTest::ForgetDescriptors()
{
    for (int32_t &fd : g_s32PcivFd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

int PcivTest::OpenEntries()
{
    int n = 0;
    for (int32_t fd : g_s32PcivFd)
        n += fd >= 0;
    return n;
}

} // namespace pcivtest
