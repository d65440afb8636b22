/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One open of a camera's node, as the program's file: its descriptor, its
 * priority, its copies, and whether it owns the device's queue.
 *
 * The descriptor is an epoll instance of its own that watches the device's
 * eventfd, so that poll, select, epoll and every event loop see a capture node:
 * readable (POLLIN, POLLRDNORM) when a finished buffer waits, and never writable,
 * as an eventfd itself would always be. It is also readable wherever a capture
 * driver's poll answers POLLERR at once: not streaming, no QBUF since the buffers
 * were made or the stream stopped, the link lost; the next DQBUF or read() says
 * which (EINVAL, EIO, or read() starting its own streaming). The node has no
 * events, so nothing is ever urgent (POLLPRI).
 */
#ifndef ZKV4L2_FILE_H
#define ZKV4L2_FILE_H

#include <mutex>
#include <vector>

#include "camera.h"

namespace zkv4l2 {

struct Open {
    Device *dev = nullptr;
    int prio = V4L2_PRIORITY_DEFAULT;
    int refs = 1;
};

// Opens whose last descriptor was closed, for reuse.
extern std::mutex g_opens_lock;
std::vector<Open *> &spare_opens();

/* The device's eventfd readable or not as its state now says (above). */
void refresh(Device *d);
/* Whether fd is a device's eventfd, which the program may not close. */
bool own_fd(int fd);
bool nonblocking(int fd);
/* The queue belongs to another open, or to the parent of this forked process. */
bool busy(const Open *o);
/* Waits for a finished buffer as DQBUF and read() do: 0, or a negative errno. */
int wait_done(Open *o, int fd, Lock &lk);

} // namespace zkv4l2

#endif /* ZKV4L2_FILE_H */
