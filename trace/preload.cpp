/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libzktrace.so: the trace of a program's calls on the three devices of the
 * link (/dev/mcc_userdev, /dev/pcie_dma, /dev/pciv), preloaded into it.
 *
 * First half: the trace file, the pictures of a recording, and the event of
 * each call (calls.h decodes requests and messages). Every call is passed to
 * the next definition of its name (the C library on a host, the board's
 * emulation when stacked over it) and then written as one event, with one write(2) system call, so a
 * trace is complete up to the last call that returned whatever ends the
 * program afterwards. The trace file is opened by system calls of our own, at
 * descriptor 1000 or above, and written by them too: the layer never enters
 * itself, and a close of that descriptor by the program is refused.
 *
 * Copies of a device descriptor (dup, dup2, dup3, fcntl F_DUPFD) are written and
 * followed. The mappings of /dev/pcie_dma are followed through mmap, mremap and
 * munmap, so that a picture is read only where the frame buffer is mapped now.
 *
 * Second half: the layer's table for the interposer front, which owns the libc
 * entry points: the trace claims the device paths and the descriptors they give,
 * and passes every claimed call on to the next definition (libc(), the board's
 * emulation when stacked over it) between its two halves of the event. A
 * descriptor that is not one of the devices costs one table look-up.
 *
 * Environment: ZKTRACE_FILE (appended to; the launchers create it and name it by
 * its path without links, and the layer opens it and the files below following
 * no link on any part of the path and never creates one),
 * ZKTRACE_FORMAT=json for JSON lines instead of text, ZKTRACE_PENDING for the
 * calls in progress (zklaunch/pending.h). A recording for a replay (zktrace record,
 * zkboard run --record) sets ZKTRACE_RAW=1 as well, and with
 * ZKTRACE_PICTURES=FILE the frame buffer bytes of each picture echo go to FILE
 * (pictures.h).
 */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "zkinterpose/front.h"
#include "zklaunch/pending.h"
#include "pictures.h"
#include "zkboard/devices.h"
#include "zklaunch/env.h"

namespace zktrace {
namespace {

/* ---- the trace file ---- */

constexpr int kOutUnopened = -2;
constexpr int kOutNone = -1;
constexpr int kOutFloor = 1000;
std::atomic<int> g_out{kOutUnopened};
std::atomic<bool> g_json{false};

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return syscall(nr, a, b, c, d);
}

void open_pending();

/* One of the files a launcher made and named by its path without links: opened
 * following no link on any part of it (openat2 RESOLVE_NO_SYMLINKS), so a
 * directory that was swapped for a link since does not steer the layer; the last
 * part alone where the kernel (or an emulator) lacks openat2. */
long open_made(const char *path, int flags)
{
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = sys(SYS_openat2, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(&how),
                  static_cast<long>(sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL))
        return fd;
#endif
    return sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags | O_NOFOLLOW);
}

int open_out()
{
    const char *path = std::getenv(zklaunch::env::kTraceFile);
    const char *format = std::getenv(zklaunch::env::kTraceFormat);
    const char *raw = std::getenv(zklaunch::env::kTraceRaw);
    g_json.store(format && std::strcmp(format, "json") == 0, std::memory_order_relaxed);
    g_raw.store(raw && std::strcmp(raw, "1") == 0, std::memory_order_relaxed);
    if (!path || !*path)
        return kOutNone;
    open_pending();
    // Appended to: a program that execs another traced one adds to the same trace. The
    // launcher made it (new, 0600): the layer makes nothing and follows no link.
    long fd = open_made(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return kOutNone;
    // Out of the way of the numbers the program is given and may expect.
    long high = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, kOutFloor);
    if (high >= 0) {
        sys(SYS_close, fd);
        fd = high;
    }
    return static_cast<int>(fd);
}

/* ---- the calls in progress (zklaunch/pending.h) ---- */

using zklaunch::kPendingSize;
using zklaunch::kPendingSlots;
using zklaunch::kSlotFree;
using zklaunch::kSlotFull;
using zklaunch::kSlotTaken;
using zklaunch::PendingSlot;

std::atomic<PendingSlot *> g_pending{nullptr};

void open_pending()
{
    const char *path = std::getenv(zklaunch::env::kTracePending);
    if (!path || !*path)
        return;
    long fd = open_made(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    long p = syscall(SYS_mmap, 0L, static_cast<long>(kPendingSize), static_cast<long>(PROT_READ | PROT_WRITE),
                     static_cast<long>(MAP_SHARED), fd, 0L);
    sys(SYS_close, fd);
    if (p != -1)
        g_pending.store(reinterpret_cast<PendingSlot *>(p), std::memory_order_release);
}

/* The call's line as it stands if it never returns, in a free slot; the slot, or null.
 * Out of line: the event's room is given back before the call is made. */
template <typename F> __attribute__((noinline)) PendingSlot *begin_call(Dev d, int fd, Str call, F inputs)
{
    PendingSlot *slots = g_pending.load(std::memory_order_acquire);
    if (!slots)
        return nullptr;
    int e = errno;
    PendingSlot *slot = nullptr;
    for (int i = 0; i < kPendingSlots && !slot; i++) {
        uint32_t free = kSlotFree;
        if (slots[i].state.compare_exchange_strong(free, kSlotTaken, std::memory_order_acq_rel))
            slot = &slots[i];
    }
    if (slot) {
        Ev ev(d, fd, call);
        inputs(ev);
        asked(ev);
        ev.unfinished = true;
        slot->len = static_cast<uint32_t>(g_json.load(std::memory_order_relaxed)
                                              ? format_json(ev, slot->line, sizeof slot->line)
                                              : format_text(ev, slot->line, sizeof slot->line));
        slot->state.store(kSlotFull, std::memory_order_release);
    }
    errno = e;
    return slot;
}

/* The call has returned and its event is written. */
void end_call(PendingSlot *slot)
{
    if (!slot)
        return;
    slot->len = 0;
    slot->state.store(kSlotFree, std::memory_order_release);
}

int out_fd()
{
    int fd = g_out.load(std::memory_order_acquire);
    if (fd != kOutUnopened)
        return fd;
    int mine = open_out();
    int expected = kOutUnopened;
    if (!g_out.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        if (mine >= 0)
            sys(SYS_close, mine);
        return expected;
    }
    return mine;
}

__attribute__((constructor)) void open_at_load()
{
    out_fd();
}

/* The line, like the event, stays within a few kilobytes of stack: a program may
 * make its last call from a signal handler on an alternate stack. */
void emit(const Event &e)
{
    int fd = out_fd();
    if (fd < 0)
        return;
    char line[4096];
    std::size_t n =
        g_json.load(std::memory_order_relaxed) ? format_json(e, line, sizeof line) : format_text(e, line, sizeof line);
    // One write per event: lines of threads and forked children never mix.
    while (sys(SYS_write, fd, reinterpret_cast<long>(line), static_cast<long>(n)) < 0 && errno == EINTR) {}
}

/* ---- the pictures of a recording ---- */

/* The host frame buffer: its bus address, and the program's shared mappings of
 * /dev/pcie_dma as mmap, mremap and munmap leave them (a mapping moved, cut or
 * replaced by another is followed), so that a picture is read only where the
 * device's buffer is mapped now. */
struct DmaMapping {
    uintptr_t base;
    std::size_t len;
    uint64_t off; // of base, in the device's buffer
};
constexpr int kMaxMappings = 32;
struct FrameBuffer {
    std::atomic<uint64_t> phyaddr{0};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    DmaMapping maps[kMaxMappings];
    std::atomic<int> count{0};
};
FrameBuffer g_fb;

std::size_t page_round(std::size_t len)
{
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (len + page - 1) / page * page;
}

void add_mapping_locked(uintptr_t base, std::size_t len, uint64_t off)
{
    int n = g_fb.count.load(std::memory_order_relaxed);
    if (len == 0 || n >= kMaxMappings)
        return;
    g_fb.maps[n] = DmaMapping{base, len, off};
    g_fb.count.store(n + 1, std::memory_order_relaxed);
}

/* The range [a, a + len) is no longer what it was: the mappings lose that part. */
void cut_mappings_locked(uintptr_t a, std::size_t len)
{
    uintptr_t end = a + page_round(len);
    int n = g_fb.count.load(std::memory_order_relaxed);
    for (int i = 0; i < n;) {
        DmaMapping m = g_fb.maps[i];
        uintptr_t m_end = m.base + m.len;
        if (m_end <= a || m.base >= end) {
            i++;
            continue;
        }
        g_fb.maps[i] = g_fb.maps[--n];
        g_fb.count.store(n, std::memory_order_relaxed);
        if (m.base < a)
            add_mapping_locked(m.base, a - m.base, m.off);
        if (m_end > end)
            add_mapping_locked(end, m_end - end, m.off + (end - m.base));
        n = g_fb.count.load(std::memory_order_relaxed);
        // The parts kept were appended: they lie outside the range and are passed over.
    }
}

/* The device offset that the address a has in a mapping; false if none holds it. */
bool mapping_offset_locked(uintptr_t a, uint64_t &off)
{
    int n = g_fb.count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        if (a >= g_fb.maps[i].base && a < g_fb.maps[i].base + g_fb.maps[i].len) {
            off = g_fb.maps[i].off + (a - g_fb.maps[i].base);
            return true;
        }
    return false;
}

void note_unmapped(void *addr, std::size_t len)
{
    if (g_fb.count.load(std::memory_order_relaxed) == 0)
        return;
    pthread_mutex_lock(&g_fb.lock);
    cut_mappings_locked(reinterpret_cast<uintptr_t>(addr), len);
    pthread_mutex_unlock(&g_fb.lock);
}

void note_remapped(void *old, std::size_t old_len, std::size_t new_len, void *r)
{
    if (g_fb.count.load(std::memory_order_relaxed) == 0)
        return;
    pthread_mutex_lock(&g_fb.lock);
    uint64_t off = 0;
    bool ours = mapping_offset_locked(reinterpret_cast<uintptr_t>(old), off);
    // An old size of 0 makes a second mapping of the same pages and keeps the first.
    if (old_len)
        cut_mappings_locked(reinterpret_cast<uintptr_t>(old), old_len);
    if (ours) {
        cut_mappings_locked(reinterpret_cast<uintptr_t>(r), new_len);
        add_mapping_locked(reinterpret_cast<uintptr_t>(r), new_len, off);
    }
    pthread_mutex_unlock(&g_fb.lock);
}

std::atomic<int> g_pictures{kOutUnopened};
pthread_mutex_t g_picture_lock = PTHREAD_MUTEX_INITIALIZER;
PictureWriter g_writer;

int pictures_fd()
{
    int fd = g_pictures.load(std::memory_order_acquire);
    if (fd != kOutUnopened)
        return fd;
    const char *path = std::getenv(zklaunch::env::kTracePictures);
    int mine = kOutNone;
    if (path && *path) {
        long f = open_made(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        long high = f >= 0 ? sys(SYS_fcntl, f, F_DUPFD_CLOEXEC, kOutFloor) : -1;
        if (high >= 0) {
            sys(SYS_close, f);
            f = high;
        }
        mine = f >= 0 ? static_cast<int>(f) : kOutNone;
    }
    int expected = kOutUnopened;
    if (!g_pictures.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        if (mine >= 0)
            sys(SYS_close, mine);
        return expected;
    }
    return mine;
}

/* At the echo of a picture request: the picture as the slave left it in the frame
 * buffer (pitch x height luma rows and half as many chroma rows) goes to the
 * pictures file, and the event says which picture of the file it is. */
void record_picture(Ev &ev, int fd, const void *buf, std::size_t n)
{
    PictureAsked asked{};
    int32_t pitch = 0;
    if (!picture_echo(fd, buf, n, asked, pitch))
        return;
    int out = pictures_fd();
    uint64_t fb_phy = g_fb.phyaddr.load(std::memory_order_relaxed);
    if (out < 0 || asked.phyaddr < fb_phy)
        return;
    uint64_t off = asked.phyaddr - fb_phy;
    std::size_t want = static_cast<std::size_t>(pitch) * static_cast<std::size_t>(asked.height) * 3 / 2;
    int64_t index = -1;
    // Under the lock a mapping cannot go away while its bytes are read.
    pthread_mutex_lock(&g_fb.lock);
    const DmaMapping *best = nullptr;
    int count = g_fb.count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; i++) {
        const DmaMapping &m = g_fb.maps[i];
        if (off < m.off || off - m.off >= m.len)
            continue;
        if (!best || m.len - (off - m.off) > best->len - (off - best->off))
            best = &m;
    }
    if (best) {
        std::size_t at = static_cast<std::size_t>(off - best->off);
        std::size_t len = want < best->len - at ? want : best->len - at;
        pthread_mutex_lock(&g_picture_lock);
        index =
            g_writer.write(out, reinterpret_cast<const uint8_t *>(best->base + at), len, static_cast<std::size_t>(off));
        pthread_mutex_unlock(&g_picture_lock);
    }
    pthread_mutex_unlock(&g_fb.lock);
    if (index >= 0)
        ev.add("_picture", index);
}

/* ---- the events of the overridden calls; errno is the call's on return ---- */

/* Each first reads the settings (out_fd), for a call made before this library's
 * constructor ran: what an event holds depends on them. */

void traced_open(Dev d, const char *path, int flags, int r)
{
    int e = errno;
    out_fd();
    if (r >= 0)
        note_open(r, d);
    Ev ev(d, -1, "open");
    open_event(ev, path, flags, r, e);
    emit(ev);
    errno = e;
}

void traced_close(Dev d, int fd, int r)
{
    int e = errno;
    out_fd();
    Ev ev(d, fd, "close");
    close_event(ev, r, e);
    emit(ev);
    errno = e;
}

void traced_transfer(Dev d, Str call, int fd, const void *buf, std::size_t n, ssize_t r)
{
    int e = errno;
    out_fd();
    Ev ev(d, fd, call);
    transfer_event(ev, fd, buf, n, r, e);
    if (d == kMcc && call == Str("read") && r > 0)
        record_picture(ev, fd, buf, static_cast<std::size_t>(r));
    emit(ev);
    errno = e;
}

void traced_ioctl(Dev d, int fd, unsigned long request, void *arg, int r)
{
    int e = errno;
    out_fd();
    Ev ev(d, fd, "ioctl");
    ioctl_event(ev, fd, request, arg, r, e);
    if (d == kDma && static_cast<uint32_t>(request) == zkboard::dev::kDmaGetPhyAddr && r != -1 && arg)
        g_fb.phyaddr.store(*static_cast<uint64_t *>(arg), std::memory_order_relaxed);
    emit(ev);
    errno = e;
}

void traced_mmap(Dev d, int fd, void *addr, std::size_t len, int prot, int flags, int64_t off, void *r)
{
    int e = errno;
    out_fd();
    Ev ev(d, fd, "mmap");
    mmap_event(ev, addr, len, prot, flags, off, r, e);
    if (r != MAP_FAILED) {
        pthread_mutex_lock(&g_fb.lock);
        // A fixed mapping replaces what was there.
        cut_mappings_locked(reinterpret_cast<uintptr_t>(r), len);
        // Only a shared, readable mapping shows the slave's pictures as they are.
        if (d == kDma && off >= 0 && (flags & MAP_TYPE) == MAP_SHARED && (prot & PROT_READ))
            add_mapping_locked(reinterpret_cast<uintptr_t>(r), len, static_cast<uint64_t>(off));
        pthread_mutex_unlock(&g_fb.lock);
    }
    emit(ev);
    errno = e;
}

/* Calls that the next layer makes while it answers one of the program's (the
 * board's emulation renumbers its descriptors with dup3) are its own business. */
thread_local int t_inside = 0;
struct Inside {
    Inside() { t_inside++; }
    ~Inside() { t_inside--; }
};
bool inside()
{
    return t_inside > 0;
}

/* A copy of a device descriptor: the copy is the same device and conversation. */
void traced_dup(Dev d, Str call, int fd, int cmd, long arg, int r)
{
    int e = errno;
    out_fd();
    if (r >= 0)
        note_dup(fd, r);
    Ev ev(d, fd, call);
    dup_event(ev, cmd, arg, r, e);
    emit(ev);
    errno = e;
}

/* A close of the trace file or the pictures file by the program is refused, as for a
 * descriptor it never had (and close_range and closefrom pass over them). */
bool is_out(int fd)
{
    return fd >= 0 && (fd == g_out.load(std::memory_order_relaxed) || fd == g_pictures.load(std::memory_order_relaxed));
}

/* ---- what the trace shows the interposer front ---- */

/* The trace claims the devices' descriptors with these; which device a descriptor
 * is stays in the trace's own table (calls.h), as the events read it. */
char g_claim_marks[4];
void *mark(Dev d)
{
    return &g_claim_marks[static_cast<int>(d) & 3];
}

int open_hook(const char *path, int flags, mode_t mode)
{
    Dev d = dev_of_path(path);
    out_fd();
    PendingSlot *slot = begin_call(d, -1, "open", [&](Ev &ev) { open_event(ev, path, flags, -1, 0); });
    int r;
    {
        Inside in;
        r = zki::libc().open(path, flags, mode);
    }
    if (r >= 0)
        zki::claim_fd(r, mark(d));
    traced_open(d, path, flags, r);
    end_call(slot);
    return r;
}

int close_hook(void *, int fd)
{
    Dev d = forget(fd);
    if (!d)
        return zki::libc().close(fd);
    PendingSlot *slot = begin_call(d, fd, "close", [](Ev &) {});
    int r;
    {
        Inside in;
        r = zki::libc().close(fd);
    }
    traced_close(d, fd, r);
    end_call(slot);
    return r;
}

template <typename Next> ssize_t transfer(Str call, int fd, const void *buf, std::size_t n, Next next)
{
    Dev d = dev_of_fd(fd);
    if (!d)
        return next();
    PendingSlot *slot = begin_call(d, fd, call, [&](Ev &ev) { transfer_asked_event(ev, fd, n); });
    ssize_t r;
    {
        Inside in;
        r = next();
    }
    traced_transfer(d, call, fd, buf, n, r);
    end_call(slot);
    return r;
}

int ioctl_hook(void *, int fd, unsigned long request, void *arg)
{
    Dev d = dev_of_fd(fd);
    if (!d)
        return zki::libc().ioctl(fd, request, arg);
    PendingSlot *slot = begin_call(d, fd, "ioctl", [&](Ev &ev) { ioctl_asked_event(ev, fd, request, arg); });
    int r;
    {
        Inside in;
        r = zki::libc().ioctl(fd, request, arg);
    }
    traced_ioctl(d, fd, request, arg, r);
    end_call(slot);
    return r;
}

/* A mapping of a device is traced; any other at a fixed place replaces what lay there. */
void other_mapped(void *, size_t len, int, int flags, int, off_t, void *r)
{
    if (r != MAP_FAILED && (flags & MAP_FIXED))
        note_unmapped(r, len);
}

void *mmap_hook(void *, void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    Dev d = dev_of_fd(fd);
    void *r = zki::libc().mmap(addr, len, prot, flags, fd, off);
    if (d)
        traced_mmap(d, fd, addr, len, prot, flags, off, r);
    else
        other_mapped(addr, len, prot, flags, fd, off, r);
    return r;
}

/* A copy of a device descriptor: written, and followed by the trace's table. */
void copied_hook(void *, const char *call, int fd, int cmd, long arg, int r)
{
    if (inside())
        return;
    if (Dev d = dev_of_fd(fd))
        traced_dup(d, Str(call), fd, cmd, arg, r);
}

bool install_layer()
{
    zki::Layer l;
    l.claims_path = [](const char *path) { return dev_of_path(path) != kNone; };
    l.open = open_hook;
    // What the file system says of a device path is the next layer's answer.
    l.stat = [](const char *path, struct stat *st) { return ZKI_NEXT(stat)(path, st); };
    l.access = [](const char *path, int mode) { return ZKI_NEXT(access)(path, mode); };
    l.close = close_hook;
    l.keeps = is_out;
    l.forget = [](void *, int fd) { forget(fd); };
    l.copied = copied_hook;
    l.read = [](void *, int fd, void *buf, size_t n) {
        return transfer("read", fd, buf, n, [&] { return zki::libc().read(fd, buf, n); });
    };
    l.write = [](void *, int fd, const void *buf, size_t n) {
        return transfer("write", fd, buf, n, [&] { return zki::libc().write(fd, buf, n); });
    };
    l.ioctl = ioctl_hook;
    l.mmap = mmap_hook;
    l.mapped = other_mapped;
    l.unmapped = note_unmapped;
    l.remapped = note_remapped;
    zki::install(l);
    return true;
}

[[maybe_unused]] const bool g_installed = install_layer();

} // namespace
} // namespace zktrace
