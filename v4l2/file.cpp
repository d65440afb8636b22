/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The per-open file: opens made and recycled, the device's readiness that their
 * descriptors watch, the queue's owner, the wait for a finished buffer, and what
 * the last close of an open releases.
 */
#include "file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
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

namespace {

// The devices' eventfds, for own_fd (which every close asks, without a lock).
constexpr int kMaxDevices = 64;
std::atomic<int> g_device_fds[kMaxDevices];
std::atomic<int> g_device_count{0};

// The device's eventfd, made on the first open: readable to begin with (not streaming).
int device_fd(Device *d)
{
    if (d->efd >= 0)
        return d->efd;
    static std::mutex made;
    std::lock_guard lock(made);
    int n = g_device_count.load();
    if (n >= kMaxDevices)
        return errno = EMFILE, -1;
    int efd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0)
        return -1;
    g_device_fds[n].store(efd);
    g_device_count.store(n + 1, std::memory_order_release);
    d->efd = efd;
    d->ready = true;
    refresh(d);
    return efd;
}

} // namespace

bool own_fd(int fd)
{
    int n = g_device_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_device_fds[i].load(std::memory_order_relaxed) == fd)
            return true;
    return false;
}

/* Readable wherever a capture driver's poll answers at once: a finished buffer
 * (or the rest of one that read() began), or POLLERR (file.h). A queue that is
 * the parent's (after fork) is left as the parent's layer sets it. */
void refresh(Device *d)
{
    if (d->efd < 0 || d->inherited)
        return;
    bool want = !d->done.empty() || d->reading || d->error || !d->streaming || d->waiting;
    if (want == d->ready)
        return;
    uint64_t one = 1;
    if (want)
        (void)!zki::libc().write(d->efd, &one, sizeof one);
    else
        (void)!zki::libc().read(d->efd, &one, sizeof one);
    d->ready = want;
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
    // Recycled, never freed: another thread of the program may still be inside a
    // request on it (a DQBUF that the close ends), as the kernel keeps a file
    // until its last call.
    std::lock_guard pool(g_opens_lock);
    spare_opens().push_back(o);
}

} // namespace

int open_device(Device *dev, int flags, Open **out)
{
    int efd = -1;
    {
        std::lock_guard lock(dev->mu);
        efd = device_fd(dev);
    }
    if (efd < 0)
        return -1;
    int fd = epoll_create1((flags & O_CLOEXEC) ? EPOLL_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (epoll_ctl(fd, EPOLL_CTL_ADD, efd, &ev) != 0 ||
        ((flags & O_NONBLOCK) && zki::libc().fcntl(fd, F_SETFL, O_NONBLOCK) != 0)) {
        int e = errno;
        zki::libc().close(fd);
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
    {
        std::lock_guard lock(dev->mu);
        dev->prios[o->prio]++;
    }
    *out = o;
    return fd;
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
