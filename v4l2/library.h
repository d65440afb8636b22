/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The layer's one door to the camera library. Every library call runs on one
 * thread of the layer ("zkv4l2-lib"), so that calls on the library's control
 * port never overlap whichever open or camera asks, and so that the lines the
 * library prints for standard output go to standard error instead: the program's
 * own standard output (v4l2-ctl --stream-to=-) stays its data alone. A caller
 * waits for its call at most the link timeout; a call that does not come back
 * in time means the slave stopped answering, and the link counts as lost for
 * good (the library waits for its answer without end).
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
