/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The layer's one door to the camera library. Library calls take turns, so that
 * calls on the library's control port never overlap whichever open or camera
 * asks, and the lines the library prints for standard output go to standard
 * error instead: the program's own standard output (v4l2-ctl --stream-to=-)
 * stays its data alone. The program's requests hand their calls to the front
 * ends' core's worker and wait for them at most the link timeout, so a request
 * never hangs in the library; a capture thread, which may wait, reads its
 * pictures on its own thread (no hand-off and back per picture) while the core's
 * watchdog watches the time. A call that does not come back in time means the
 * slave stopped answering: the link is lost, said once, and every call fails at
 * once until that call gets its reply (the library waits for it without end).
 */
#ifndef ZKV4L2_LIBRARY_H
#define ZKV4L2_LIBRARY_H

#include <cstdint>
#include <functional>

namespace zkv4l2 {

enum class Outcome { Done, Lost };

/* Runs fn on the core's worker and waits for it; Lost (without running fn, or
 * with fn still running) while the link is lost. A Lost fn may still run later:
 * it must own what it touches (capture shared state by value). */
Outcome on_library(const std::function<void()> &fn);

/* Runs fn(arg) on the calling thread itself, where that thread may wait: in its
 * turn among the calls, watched by the core's watchdog. One that outlasts the
 * link timeout loses the link, says so once and tells the hook set with on_lost,
 * and the thread stays in the call (what fn touches must outlive it); Lost then,
 * and without running fn while the link is lost. */
Outcome on_this_thread(void (*fn)(void *), void *arg);
/* Called once, on the watchdog's thread, when a call made by on_this_thread loses the link. */
void on_lost(void (*hook)());

/* Takes the slave chip's lock (one program per chip), reads away the replies a
 * former program left on the control port, and brings the link up once
 * (MediaLibInit on the core's worker): 0 when up, -EBUSY when another program
 * holds the chip, -EIO when the link did not come up. Each failure is said once
 * on standard error. `quiet`: a chip that another program holds is neither said
 * nor remembered (a question that can wait, asked again later). */
int link_up(bool quiet = false);
bool link_lost();

/* Around fork(), called by the devices' own fork handlers (one lock order for all):
 * the door is held across the fork; in the child, a link the parent used is the
 * parent's (the core's threads are not in the child), and link_up fails with -EBUSY. */
void library_fork_prepare();
void library_fork_parent();
void library_fork_child();
/* How long a library call may take before the link counts as lost, in ms
 * (ZKV4L2_TIMEOUT_MS, default 5000). */
int link_timeout_ms();

} // namespace zkv4l2

#endif /* ZKV4L2_LIBRARY_H */
