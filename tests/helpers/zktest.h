/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Helpers shared by the tests: run a piece of code in a child process and see
 * what a user sees of it (exit status, standard output and error), and take
 * what the code in this process prints.
 */
#ifndef ZKTEST_H
#define ZKTEST_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zktest {

/* The board every test plays: the host is chip 0, the slave chip 1, and the
 * library talks to the slave on control port 100. */
constexpr int kHost = 0;
constexpr int kSlave = 1;
constexpr int kCtrlPort = 100;

struct ChildResult {
    int status = -1;        // exit status (0..255), or -1 if it did not exit normally
    int signal = 0;         // terminating signal, if any
    bool timed_out = false; // killed after the time limit
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
};

/* Forks, runs fn in the child (exit status 0 if fn returns), collects output.
 * The child is killed after timeout_ms. */
ChildResult RunInChild(const std::function<void()> &fn, int timeout_ms = 20000);

/* Runs fn with standard output (fd 1) redirected and returns what it printed. */
std::string CaptureStdout(const std::function<void()> &fn);
/* The same for standard error. */
std::string CaptureStderr(const std::function<void()> &fn);

/* Descriptors open in this process now (entries of /proc/self/fd), or -1. */
int OpenDescriptors();

/* Counts non-overlapping occurrences of needle in hay. */
int Count(const std::string &hay, const std::string &needle);

/* Starts the slave simulator at `path` as chip 1 of the test's board, with its
 * standard output on /dev/null, through ZKBOARD_EMULATOR (or `emulator`, the build's
 * own) when the tests run under one: its pid, or -1. */
pid_t SpawnSlave(const char *path, const char *emulator, const std::vector<std::string> &args = {});

} // namespace zktest

#endif
