/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The calls on an open of a node other than its requests: read() I/O, mmap of
 * the MMAP buffers, and stat of the character device.
 */
#include "proxy.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "camera.h"
#include "capture.h"
#include "file.h"
#include "requests.h"
#include "zkinterpose/front.h"

namespace zkv4l2 {

// Lets a program capture with plain read() calls and map buffers it requested itself. The first
// read allocates buffers, queues them and starts the stream; later reads take finished pictures
// from the done list and requeue each once it is used up. That mode, flagged by fileio, shuts out
// mmap and the buffer requests. Both paths work under the device's lock, while the stat functions
// fill in fixed values and the node number.
ssize_t open_read(Open *o, int fd, void *buf, size_t n)
{
    Device *d = o->dev;
    Lock lk(d->mu);
    settled(d, lk);
    if (busy(o) || (!d->fileio && (!d->bufs.empty() || d->streaming)))
        return errno = EBUSY, -1;
    if (!d->fileio) {
        // Must come before the buffers exist: slave_size returns early once there are any, and
        // sizeimage below depends on its result.
        slave_size(d);
        for (uint32_t i = 0; i < kReadBuffers; i++)
            if (!new_buffer(d, V4L2_MEMORY_MMAP, d->fmt.sizeimage)) {
                free_buffers(d);
                return errno = ENOMEM, -1;
            }
        d->memory = V4L2_MEMORY_MMAP;
        d->owner = o;
        d->fileio = true;
        for (Buffer *b : d->bufs) {
            b->state = State::Queued;
            d->queued.push_back(b);
        }
        d->waiting = false;
        // On failure everything set above is undone, so the next read starts again from nothing.
        if (int err = start(d)) {
            cancel(d, lk);
            free_buffers(d);
            d->fileio = false;
            d->owner = nullptr;
            return errno = -err, -1;
        }
        refresh(d);
    }
    for (;;) {
        if (!d->reading) {
            if (int err = wait_done(o, fd, lk))
                return errno = -err, -1;
            d->reading = d->done.front();
            d->done.pop_front();
            d->reading->state = State::Dequeued;
            d->read_pos = 0;
            refresh(d);
        }
        Buffer *b = d->reading;
        // The inner min keeps the subtraction from wrapping. With 1000 bytes used, read_pos 900
        // and n 400, take is 100: a read never spans two pictures.
        size_t take = std::min<size_t>(n, b->bytesused - std::min<size_t>(d->read_pos, b->bytesused));
        std::memcpy(buf, b->mem + d->read_pos, take);
        d->read_pos += take;
        if (d->read_pos >= b->bytesused) {
            d->reading = nullptr;
            b->state = State::Queued;
            d->queued.push_back(b);
            d->cv.notify_all();
            refresh(d);
        }
        // An empty picture gives take 0 and has just been requeued, so the loop goes on to the
        // next one; only a zero-length read returns 0.
        if (take > 0 || n == 0)
            return static_cast<ssize_t>(take);
    }
}

void *open_mmap(Open *o, void *addr, size_t len, int prot, int flags, off_t off)
{
    Device *d = o->dev;
    Lock lk(d->mu);
    settled(d, lk);
    auto failed = [](int e) {
        errno = e;
        return MAP_FAILED;
    };
    if (d->fileio)
        return failed(EBUSY);
    if (!(flags & MAP_SHARED) || !(prot & PROT_READ) || len == 0)
        return failed(EINVAL);
    Buffer *b = nullptr;
    for (Buffer *x : d->bufs)
        if (x->memory == V4L2_MEMORY_MMAP && off >= 0 && x->offset == static_cast<uint64_t>(off))
            b = x;
    // The length may run to the end of the last page: 460800 bytes allow 462848 with 4096-byte
    // pages.
    if (!b || len > page_align(b->length))
        return failed(EINVAL);
    // The program's offset only selects the buffer; each mapping starts at 0 of that buffer's own
    // memfd.
    void *p = zki::libc().mmap(addr, len, prot, flags, b->memfd, 0);
    if (p == MAP_FAILED)
        return p;
    b->mapped++;
    // Taken while the device's lock is held, so the order is device first, then maps.
    std::lock_guard lock(g_maps_lock);
    maps()[reinterpret_cast<uintptr_t>(p)] = {b, len};
    g_mapped = static_cast<int>(maps().size());
    return p;
}

std::string card_name(int camera)
{
    return "zkpciv camera " + std::to_string(camera);
}

void device_stat(const Device *dev, struct stat *st)
{
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 5);
    // The node number keeps inodes distinct: node 2 gives 0x7a6b0002.
    st->st_ino = 0x7a6b0000u + static_cast<unsigned>(dev->node);
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_rdev = makedev(kVideoMajor, dev->node);
    st->st_blksize = 4096;
}

void open_stat(const Open *o, struct stat *st)
{
    device_stat(o->dev, st);
}

} // namespace zkv4l2
