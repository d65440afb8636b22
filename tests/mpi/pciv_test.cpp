/* The shared fixture and helpers of the PCIV driver interface tests. */
#include "pciv_test.h"
#include "mpi_pciv_state.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace pcivtest {

namespace {

std::string ReadBack(FILE *f)
{
    std::string s;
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
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(fileno(out), 1);
    ::dup2(fileno(err), 2);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    return {ReadBack(out), ReadBack(err)};
}

std::string LibrarySourceLine(const std::string &file, int line)
{
    std::ifstream in(std::string(ZK_MPI_SOURCE_DIR) + "/" + file);
    std::string s;
    for (int i = 1; std::getline(in, s); i++)
        if (i == line)
            return s;
    return "";
}

std::vector<FuncLine> ParseFuncLines(const std::string &out, bool *ok)
{
    static const std::regex re("Func:(\\w+),Line:(\\d+),ErrNo:0x([0-9a-f]+)\n");
    std::vector<FuncLine> lines;
    *ok = true;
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

bool LineIssues(const std::string &file, int line, const std::string &request_name)
{
    std::string src = LibrarySourceLine(file, line);
    return std::regex_search(src, std::regex("\\b" + request_name + "\\b"));
}

void PcivTest::Fresh()
{
    ForgetDescriptors();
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
