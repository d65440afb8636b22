/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the PCIV driver interface tests share: a fixture on a fresh board whose
 * process has not opened "/dev/pciv" yet, the driver's request log, the
 * printed output of a call, and the lines that failure reports name.
 */
#ifndef ZK_TESTS_MPI_PCIV_TEST_H
#define ZK_TESTS_MPI_PCIV_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpi_pciv.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "mpi_pciv_state.h"

namespace pcivtest {

/* What a call printed. */
struct Printed {
    std::string out;
    std::string err;
};

/* Runs fn with standard output and error each going to a file of their own, and returns
 * what it printed. The same as zktest's captures, on files that ThreadSanitizer sees
 * being created: it follows descriptor numbers, and one that the board's switch thread
 * closed and mkstemp then reused looks to it like a race with that thread. */
Printed Capture(const std::function<void()> &fn);

/* Every request the driver saw since the last clear, oldest first. */
inline std::vector<zkb_pciv_req> Log()
{
    std::vector<zkb_pciv_req> v(64);
    size_t n = zkb_pciv_log(v.data(), v.size());
    if (n > v.size()) {
        v.resize(n);
        n = zkb_pciv_log(v.data(), v.size());
    }
    v.resize(n);
    return v;
}

/* Codes of the logged requests, in issue order. */
inline std::vector<unsigned long> LoggedCodes()
{
    std::vector<unsigned long> codes;
    for (const zkb_pciv_req &r : Log())
        codes.push_back(r.request);
    return codes;
}

template <typename T> T ArgAs(const zkb_pciv_req &r)
{
    T v{};
    std::memcpy(&v, r.arg, sizeof v < r.arg_len ? sizeof v : r.arg_len);
    return v;
}

template <typename T> T OutAs(const zkb_pciv_req &r)
{
    T v{};
    std::memcpy(&v, r.out, sizeof v < r.out_len ? sizeof v : r.out_len);
    return v;
}

/* A failure report's "Func:" line, parsed; ok is false when `out` is not exactly such lines. */
struct FuncLine {
    std::string func;
    int line = 0;
    std::string errno_hex;
};
std::vector<FuncLine> ParseFuncLines(const std::string &out, bool *ok);

/*
 * Judges the line of a report of `request` (a name for it) by `func`, as a reader of the
 * report can: a positive number, the same on every report of that request by that
 * function in this test program (the first report of it is remembered), and never the
 * line of another request of the same function.
 */
testing::AssertionResult RequestLine(const std::string &func, const std::string &request, int line);

/*
 * A board of its own and a process that has not opened "/dev/pciv": the library never
 * closes its descriptors, so the fixture closes them and marks the entries not open
 * again, before and after each test. Faults and the request log start empty.
 */
class PcivTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override;

    /* A new board (its driver model starts empty), no descriptor open, no fault, empty log:
     * for tests that run several cases, each from the start. */
    void Fresh();
    /* No descriptor open, no fault, empty log, on the same board: enough for cases that
     * leave no device-wide state in the driver (a channel dies with its descriptor). */
    static void Restart();
    /* Only the faults and the request log, for cases whose outcome the faults decide. */
    static void ClearFaultsAndLog();

    /* Closes every open entry of g_s32PcivFd and sets it to -1. */
    static void ForgetDescriptors();
    /* Number of entries of g_s32PcivFd that hold a descriptor. */
    static int OpenEntries();

    std::unique_ptr<zkboard::Board> board_;
};

} // namespace pcivtest

#endif
