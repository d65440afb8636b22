/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam's guard over a run: the library waits for the slave chip without limit,
 * so zkcam makes its library calls on its own thread under the core's watchdog
 * (zkfront/call.h) and ends the process when a reply is late; a signal thread
 * handles Ctrl+C and termination. Both remove the files of a capture in progress
 * before the process ends, so a failed run leaves nothing behind.
 */
#ifndef ZK_TOOLS_WATCHDOG_H
#define ZK_TOOLS_WATCHDOG_H

#include <string>
#include <type_traits>

#include <zkfront/call.h>

namespace zktools {

/* Starts the signal thread and sets the timeout; call once, before anything else
 * starts a thread. A timeout of 0 means no watchdog. SIGINT, SIGTERM and SIGHUP are then taken by the signal
 * thread: the first SIGINT is noted (see Interrupted), a second one and SIGTERM or
 * SIGHUP end the process at once with 128 + the signal. SIGPIPE is ignored, so a
 * closed pipe shows as a failed write. */
void StartGuard(double timeout_seconds);

/* How zkcam's library calls are made: on the caller's thread, the timeout as the
 * limit, and the process ended when it passes; `what` says what was asked, for
 * the report, and must outlive the call. */
zkfront_call_opts SlaveCallOpts(const char *what);

/* Makes call() as a library call under the guard (the slave chip must answer
 * within the timeout). */
void SlaveCallFn(const std::string &what, zkfront_call_fn fn, void *arg);
template <typename F> void SlaveCall(const std::string &what, F &&call)
{
    using Call = std::remove_reference_t<F>;
    SlaveCallFn(
        what, [](void *p) { (*static_cast<Call *>(p))(); }, &call);
}

/* Files to remove if the process is ended by the guard. */
void RemoveOnAbort(const std::string &path);
void KeepOnAbort(const std::string &path);

/* A line (with its line end) that the guard adds to its own when it ends the process,
 * to say what stays of the run (a series' pictures placed so far); empty for none. */
void NoteOnAbort(const std::string &line);

/* 0, or the signal (SIGINT) that asked the run to stop after the current picture. */
int Interrupted();

} // namespace zktools

#endif
