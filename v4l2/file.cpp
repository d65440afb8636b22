/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The per-open file: opens made and recycled, their eventfd's readiness, the
 * queue's owner, the wait for a finished buffer, and what the last close of an
 * open releases.
 */
#include "file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>

#include <chrono>

#include "capture.h"
#include "library.h"
#include "proxy.h"
#include "zkinterpose/front.h"

namespace zkv4l2 {

std::mutex g_opens_lock;
std::vector<Open *> &spare_opens()
{
    static auto *v = new std::vector<Open *>;
    return *v;
}

// The open's eventfd is readable while a finished buffer waits for it (or the link is lost).
void refresh(Device *d)
{
    Open *o = d->owner;
    if (!o)
        return;
    bool want = !d->done.empty() || d->error;
    if (want == o->readable)
        return;
    uint64_t one = 1;
    if (want)
        (void)!zki::libc().write(o->efd, &one, sizeof one);
    else
        (void)!zki::libc().read(o->efd, &one, sizeof one);
    o->readable = want;
}

bool nonblocking(int fd)
{
    int fl = zki::libc().fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

// The queue belongs to another open, or to the parent of this forked process.
bool busy(const Open *o)
{
    return (o->dev->owner && o->dev->owner != o) || o->dev->inherited;
}

int wait_done(Open *o, int fd, Lock &lk)
{
    Device *d = o->dev;
    while (d->done.empty()) {
        if (d->error || link_lost())
            return -EIO;
        if (!d->streaming)
            return -EINVAL;
        if (nonblocking(fd))
            return -EAGAIN;
        d->cv.wait_for(lk, std::chrono::milliseconds(200));
    }
    return 0;
}

namespace {

void release(Open *o)
{
    Device *d = o->dev;
    Lock lk(d->mu);
    settled(d, lk);
    if (d->owner == o && !d->inherited) {
        if (d->fileio || d->streaming || !d->bufs.empty()) {
            cancel(d, lk);
            free_buffers(d);
        }
        d->fileio = false;
        d->owner = nullptr;
    }
    d->prios[o->prio]--;
    zki::libc().close(o->efd);
    o->efd = -1;
    // Recycled, never freed: another thread of the program may still be inside a
    // request on it (a DQBUF that the close ends), as the kernel keeps a file
    // until its last call.
    std::lock_guard pool(g_opens_lock);
    spare_opens().push_back(o);
}

} // namespace

int open_device(Device *dev, int flags, Open **out)
{
    int efd = eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (efd < 0)
        return -1;
    int own = zki::libc().fcntl(efd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        int e = errno;
        zki::libc().close(efd);
        errno = e;
        return -1;
    }
    Open *o = nullptr;
    {
        std::lock_guard pool(g_opens_lock);
        if (!spare_opens().empty()) {
            o = spare_opens().back();
            spare_opens().pop_back();
        }
    }
    if (o)
        *o = Open{};
    else
        o = new Open;
    o->dev = dev;
    o->efd = own;
    {
        std::lock_guard lock(dev->mu);
        dev->prios[o->prio]++;
    }
    *out = o;
    return efd;
}

void open_dup(Open *o)
{
    std::lock_guard lock(o->dev->mu);
    o->refs++;
}

void open_forget(Open *o)
{
    {
        std::lock_guard lock(o->dev->mu);
        if (--o->refs > 0)
            return;
    }
    release(o);
}

} // namespace zkv4l2
