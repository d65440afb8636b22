/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The layer's one door to the camera library. Library calls take turns, so that
 * calls on the library's control port never overlap whichever open or camera
 * asks, and the lines the library prints for standard output go to standard
 * error instead: the program's own standard output (v4l2-ctl --stream-to=-)
 * stays its data alone. The program's requests hand their calls to one thread
 * of the layer ("zkv4l2-lib") and wait for them at most the link timeout, so a
 * request never hangs in the library; a capture thread, which may wait, reads
 * its pictures on its own thread (no hand-off and back per picture) while the
 * library thread watches the time. A call that does not come back in time means
 * the slave stopped answering, and the link counts as lost for good (the
 * library waits for its answer without end).
 */
#ifndef ZKV4L2_LIBRARY_H
#define ZKV4L2_LIBRARY_H

#include <cstdint>
#include <functional>

namespace zkv4l2 {

enum class Outcome { Done, Lost };

/* Runs fn on the library thread and waits for it; Lost (without running fn, or
 * with fn still running) once the link is lost. A Lost fn may still run later:
 * it must own what it touches (capture shared state by value). */
Outcome on_library(const std::function<void()> &fn);

/* A library call made on the calling thread itself, where that thread may wait:
 * library_enter waits its turn among the calls (at most the link timeout) and
 * marks the call under way, library_leave ends it. While a call is under way
 * the library thread watches the time; one that outlasts the link timeout loses
 * the link, says so once and tells the hook set with on_lost, and the thread
 * stays in the call (its memory must outlive it). library_enter is false, with
 * nothing to leave, once the link is lost; library_leave says Lost when the link
 * was lost meanwhile. */
bool library_enter();
Outcome library_leave();
/* Called once, on the library thread, when a call made by library_enter loses the link. */
void on_lost(void (*hook)());

/* Takes the slave chip's lock (one program per chip) and brings the link up once
 * (MediaLibInit on the library thread): 0 when up, -EBUSY when another program
 * holds the chip, -EIO when the link did not come up. Each failure is said once
 * on standard error. `quiet`: a chip that another program holds is neither said
 * nor remembered (a question that can wait, asked again later). */
int link_up(bool quiet = false);
bool link_lost();

/* Around fork(), called by the devices' own fork handlers (one lock order for all):
 * the door is held across the fork; in the child, a link the parent brought up is
 * the parent's (its threads are not in the child), and link_up fails with -EBUSY. */
void library_fork_prepare();
void library_fork_parent();
void library_fork_child();
/* How long a library call may take before the link counts as lost, in ms
 * (ZKV4L2_TIMEOUT_MS, default 5000). */
int link_timeout_ms();

} // namespace zkv4l2

#endif /* ZKV4L2_LIBRARY_H */
