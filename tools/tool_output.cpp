/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Checked output on the standard streams. */
#include "tool_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zktools {

namespace {

// Makes a lost write visible in the exit status. Say notes the first failure of a stream with its
// errno, since ferror later tells only that something failed; CheckOnExit, registered by
// KeepStandardStreams, and FlushChecked turn it into a message on standard error.
const char *g_program = "zkcam";
FILE *g_checked = stdout;
const char *g_checked_name = "standard output";

/* The first failure of each stream written through Say, with its errno. */
struct Failure {
    // A null stream marks a free slot; slots fill from the front and are not released.
    FILE *f = nullptr;
    int err = 0;
};
Failure g_failures[4];

// 0 can also mean a failure noted without an errno, so callers test ferror as well.
int FailureOf(FILE *f)
{
    for (const auto &x : g_failures)
        if (x.f == f)
            return x.err;
    return 0;
}

void Report(const char *name, int err)
{
    std::fprintf(stderr, "%s: %s: %s\n", g_program, name, err ? std::strerror(err) : "write error");
}

void CheckOnExit()
{
    FILE *f = g_checked;
    if (f == nullptr)
        return;
    const int noted = FailureOf(f);
    const bool failed = std::ferror(f) != 0;
    // Cleared so that an old errno is not blamed on the close.
    errno = 0;
    const bool close_failed = std::fclose(f) != 0;
    const int err = noted ? noted : errno;
    if (failed || close_failed || noted) {
        Report(g_checked_name, err);
        std::fflush(stderr);
        // Already inside exit handling, where exit must not be called again; _exit sets the status
        // but flushes nothing, hence the fflush before it.
        _exit(1);
    }
}

} // namespace

void KeepStandardStreams(const char *program)
{
    g_program = program;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = open("/dev/null", O_RDONLY);
        // open takes the lowest free descriptor, so going upwards from 0 it usually lands on fd
        // itself and needs no dup2.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    std::atexit(CheckOnExit);
}

void NoteFailure(FILE *f, int err)
{
    for (auto &x : g_failures) {
        if (x.f == f)
            return;
        if (x.f == nullptr) {
            x = {f, err};
            return;
        }
    }
}

int Say(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    errno = 0;
    const int n = std::vfprintf(f, fmt, ap);
    const int err = errno;
    va_end(ap);
    if (n < 0 || std::ferror(f))
        NoteFailure(f, err);
    return n;
}

void CheckAtExit(FILE *f, const char *name)
{
    g_checked = f;
    g_checked_name = name;
}

bool FlushChecked(FILE *f, const char *name)
{
    errno = 0;
    const bool flush_failed = std::fflush(f) != 0;
    const int err = FailureOf(f) ? FailureOf(f) : errno;
    if (!flush_failed && !std::ferror(f) && !FailureOf(f))
        return true;
    Report(name, err);
    return false;
}

} // namespace zktools
