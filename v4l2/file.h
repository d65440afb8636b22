/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One open of a camera's node, as the program's file: the eventfd that is its
 * descriptor (readable while a finished buffer waits, for poll, select and epoll),
 * its priority, its copies, and whether it owns the device's queue.
 */
#ifndef ZKV4L2_FILE_H
#define ZKV4L2_FILE_H

#include <mutex>
#include <vector>

#include "camera.h"

namespace zkv4l2 {

struct Open {
    Device *dev = nullptr;
    int efd = -1; // the layer's own number of the open's eventfd
    int prio = V4L2_PRIORITY_DEFAULT;
    bool readable = false;
    int refs = 1;
};

// Opens whose last descriptor was closed, for reuse.
extern std::mutex g_opens_lock;
std::vector<Open *> &spare_opens();

/* The owner's eventfd readable while a finished buffer waits (or the link is lost). */
void refresh(Device *d);
bool nonblocking(int fd);
/* The queue belongs to another open, or to the parent of this forked process. */
bool busy(const Open *o);
/* Waits for a finished buffer as DQBUF and read() do: 0, or a negative errno. */
int wait_done(Open *o, int fd, Lock &lk);

} // namespace zkv4l2

#endif /* ZKV4L2_FILE_H */
