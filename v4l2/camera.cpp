/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera and its buffers: the devices' table, the buffers (memfd pages for
 * MMAP, the program's memory for USERPTR), the mappings the program made of them,
 * the program's memory reached through the kernel's copy, and the locks held
 * across fork().
 */
#include "camera.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "file.h"
#include "library.h"
#include "proxy.h"
#include "requests.h"
#include "zkinterpose/front.h"

namespace zkv4l2 {

size_t page_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t page_align(uint64_t n)
{
    return (n + page_size() - 1) / page_size() * page_size();
}

// The mmap offset of buffer `index`: a cookie, as videobuf2 makes it (the buffer's
// number above the page and plane bits), so that buffers of any size have offsets
// of their own within the 32 bits that v4l2_buffer holds.
uint32_t mmap_offset(uint32_t index)
{
    unsigned shift = static_cast<unsigned>(__builtin_ctzl(page_size())) + 3;
    return index << shift;
}
static_assert(uint64_t(kMaxBuffers) << (16 + 3) <= UINT32_MAX, "offsets fit 32 bits even with 64 KiB pages");

namespace {

/* ---- the program's memory ----
 * The layer touches the program's memory only through the kernel's copy between
 * processes (on itself), as a kernel driver does through copy_to_user: a bad
 * address is EFAULT, never a signal in the layer. Where the system refuses that
 * call (a seccomp filter), a plain copy stands in. */

std::atomic<bool> g_plain_copies{false};

bool plain_fallback(int err)
{
    if (err != ENOSYS && err != EPERM)
        return false;
    g_plain_copies = true;
    return true;
}

} // namespace

// n bytes from the program's address `from` into the layer's `to`.
bool copy_in(void *to, const void *from, size_t n)
{
    if (n == 0)
        return true;
    if (!g_plain_copies.load(std::memory_order_relaxed)) {
        iovec local{to, n}, remote{const_cast<void *>(from), n};
        ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(n))
            return true;
        if (r >= 0 || !plain_fallback(errno))
            return false;
    }
    std::memcpy(to, from, n);
    return true;
}

// n bytes of the layer's `from` to the program's address `to`.
bool copy_out(void *to, const void *from, size_t n)
{
    if (n == 0)
        return true;
    if (!g_plain_copies.load(std::memory_order_relaxed)) {
        iovec local{const_cast<void *>(from), n}, remote{to, n};
        ssize_t r = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(n))
            return true;
        if (r >= 0 || !plain_fallback(errno))
            return false;
    }
    std::memcpy(to, from, n);
    return true;
}

// Whether [p, p + n) is memory the program may write, checked as a driver's
// pinning of user pages checks it: mapped, writable, backed (no SIGBUS). The
// pages are made present for writing (MADV_POPULATE_WRITE); without that advice
// (Linux before 5.14) the process's map list says.

namespace {

bool writable_by_maps(uintptr_t start, uintptr_t end)
{
    FILE *f = std::fopen("/proc/self/maps", "re");
    if (!f)
        return false;
    char line[512];
    uintptr_t at = start;
    while (at < end && std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3)
            continue;
        if (hi <= at)
            continue;
        if (lo > at || perms[1] != 'w')
            break;
        at = hi;
    }
    std::fclose(f);
    return at >= end;
}

} // namespace

bool writable(unsigned long p, uint64_t n)
{
    if (n == 0 || p + n < p)
        return false;
    uintptr_t start = p & ~(page_size() - 1), end = static_cast<uintptr_t>(page_align(p + n));
    static const bool advice = [] {
        // Known advice on a page of our own says whether the kernel has it.
        void *probe =
            zki::libc().mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        bool ok = probe != MAP_FAILED && madvise(probe, page_size(), MADV_POPULATE_WRITE) == 0;
        if (probe != MAP_FAILED)
            zki::libc().munmap(probe, page_size());
        return ok;
    }();
    if (advice) {
        int r;
        do
            r = madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
        while (r != 0 && errno == EINTR);
        return r == 0;
    }
    return writable_by_maps(start, end);
}

namespace {

// Function-local tables: munmap reaches the layer from other libraries' constructors.
std::mutex g_devices_lock;
std::map<int, Device *> &devices()
{
    static auto *m = new std::map<int, Device *>;
    return *m;
}

} // namespace

std::mutex g_maps_lock;
std::atomic<int> g_mapped{0};
std::map<uintptr_t, Mapping> &maps()
{
    static auto *m = new std::map<uintptr_t, Mapping>;
    return *m;
}

namespace {

// The USERPTR buffers queued in the program's memory. A munmap over one marks it
// gone, so that its picture is an error rather than a write into whatever is mapped
// there next; it waits for a write into the buffer that is under way.
struct UserRange {
    Buffer *buf;
    uintptr_t start, end;
};
std::mutex g_user_lock;
std::atomic<int> g_user_count{0};
std::vector<UserRange> &user_ranges()
{
    static auto *v = new std::vector<UserRange>;
    return *v;
}

} // namespace

void user_hold(Buffer *b)
{
    std::lock_guard lock(g_user_lock);
    b->gone = false;
    UserRange r{b, b->userptr, b->userptr + b->ulength};
    auto &v = user_ranges();
    auto it = std::find_if(v.begin(), v.end(), [&](const UserRange &x) { return x.buf == b; });
    if (it != v.end())
        *it = r;
    else
        v.push_back(r);
    g_user_count = static_cast<int>(v.size());
}

void user_drop(Buffer *b)
{
    std::lock_guard lock(g_user_lock);
    auto &v = user_ranges();
    std::erase_if(v, [&](const UserRange &x) { return x.buf == b; });
    g_user_count = static_cast<int>(v.size());
}

// The picture into the program's buffer: false when the program unmapped it.
bool user_write(Buffer *b, const uint8_t *picture, size_t n)
{
    std::lock_guard lock(g_user_lock);
    return !b->gone && copy_out(reinterpret_cast<void *>(b->userptr), picture, n);
}

Room::Room(size_t n)
{
    void *p = zki::libc().mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        data = static_cast<uint8_t *>(p);
        size = n;
    }
}

Room::~Room()
{
    if (data)
        zki::libc().munmap(data, size);
}

Buffer *new_buffer(Device *d, uint32_t memory, uint32_t length)
{
    auto *b = new Buffer;
    b->index = static_cast<uint32_t>(d->bufs.size());
    b->memory = memory;
    b->length = length;
    if (memory == V4L2_MEMORY_MMAP) {
        uint64_t size = page_align(length);
        b->memfd = memfd_create("zkv4l2-buffer", MFD_CLOEXEC);
        void *p = MAP_FAILED;
        if (b->memfd >= 0 && ftruncate(b->memfd, static_cast<off_t>(size)) == 0)
            p = zki::libc().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b->memfd, 0);
        if (p == MAP_FAILED) {
            if (b->memfd >= 0)
                zki::libc().close(b->memfd);
            delete b;
            return nullptr;
        }
        b->mem = static_cast<uint8_t *>(p);
        b->offset = mmap_offset(b->index);
    }
    d->bufs.push_back(b);
    return b;
}

// Frees the buffers; the program's mappings keep their pages (orphaned buffers).
void free_buffers(Device *d)
{
    bool lost = link_lost(); // a call that never came back may still write into them
    for (Buffer *b : d->bufs) {
        {
            std::lock_guard lock(g_maps_lock);
            for (auto &[addr, m] : maps())
                if (m.buf == b)
                    m.buf = nullptr;
        }
        if (b->memory == V4L2_MEMORY_USERPTR)
            user_drop(b);
        if (b->memory == V4L2_MEMORY_MMAP && !lost) {
            zki::libc().munmap(b->mem, page_align(b->length));
            zki::libc().close(b->memfd);
        }
        if (!lost)
            delete b;
    }
    d->bufs.clear();
    d->queued.clear();
    d->done.clear();
    d->reading = nullptr;
    d->memory = 0;
}

namespace {

/* fork(): every lock of the layer is held across it (in one order: the devices'
 * table, each device, the tables of mappings, user buffers and opens, the library's
 * door), so that the child finds none held by a thread it does not have. The
 * child has neither the capture threads nor the library's: a queue with buffers
 * stays the parent's, and its requests fail at once with EBUSY. */
void fork_prepare()
{
    g_devices_lock.lock();
    for (auto &[camera, d] : devices())
        d->mu.lock();
    g_maps_lock.lock();
    g_user_lock.lock();
    g_opens_lock.lock();
    library_fork_prepare();
}

void fork_parent()
{
    library_fork_parent();
    g_opens_lock.unlock();
    g_user_lock.unlock();
    g_maps_lock.unlock();
    for (auto &[camera, d] : devices())
        d->mu.unlock();
    g_devices_lock.unlock();
}

void fork_child()
{
    library_fork_child();
    g_opens_lock.unlock();
    g_user_lock.unlock();
    g_maps_lock.unlock();
    for (auto &[camera, d] : devices()) {
        if (d->owner || d->streaming || d->fileio || !d->bufs.empty())
            d->inherited = true;
        d->stopping = false; // a join under way is the parent's
        d->mu.unlock();
        new (&d->cv) std::condition_variable; // without the parent's waiters
    }
    g_devices_lock.unlock();
}

} // namespace

namespace {

// A link lost in a capture thread's frame read: every stream ends in the error.
void streams_lost()
{
    std::lock_guard lock(g_devices_lock);
    for (auto &[camera, d] : devices()) {
        std::lock_guard dl(d->mu);
        if (d->streaming) {
            d->error = true;
            refresh(d);
            d->cv.notify_all();
        }
    }
}

} // namespace

Device *device(int camera, int node)
{
    static const bool forks = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;
    (void)forks;
    static const bool hooked = (on_lost(streams_lost), true);
    (void)hooked;
    std::lock_guard lock(g_devices_lock);
    Device *&d = devices()[camera];
    if (!d) {
        d = new Device;
        d->camera = camera;
        d->node = node;
        v4l2_pix_format p{};
        p.width = ZK_PICTURE_DEFAULT_WIDTH;
        p.height = ZK_PICTURE_DEFAULT_HEIGHT;
        p.pixelformat = V4L2_PIX_FMT_NV12;
        adjust(p);
        d->fmt = p;
        restore(d);
    }
    return d;
}

void unmapped(void *addr, size_t len)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (g_user_count.load() > 0) {
        std::lock_guard lock(g_user_lock);
        for (UserRange &r : user_ranges())
            if (r.start < a + len && a < r.end)
                r.buf->gone = true;
    }
    if (g_mapped.load() == 0)
        return;
    std::lock_guard lock(g_maps_lock);
    for (auto it = maps().lower_bound(a); it != maps().end() && it->first < a + len;) {
        if (it->second.buf)
            it->second.buf->mapped--;
        it = maps().erase(it);
    }
    g_mapped = static_cast<int>(maps().size());
}

} // namespace zkv4l2
