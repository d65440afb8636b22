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
 * Second half: the overridden libc entry points, one line each. A descriptor
 * that is not one of the devices costs one table look-up.
 *
 * Environment: ZKTRACE_FILE (appended to; the launchers create it),
 * ZKTRACE_FORMAT=json for JSON lines instead of text. A recording for a replay
 * (zktrace record, zkboard run --record) sets ZKTRACE_RAW=1 as well, and with
 * ZKTRACE_PICTURES=FILE the frame buffer bytes of each picture echo go to FILE
 * (pictures.h).
 */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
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
#include "interpose.h"
#include "pictures.h"
#include "sample_pciv_host.h"

#define ZKT_API __attribute__((visibility("default")))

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

int open_out()
{
    const char *path = std::getenv("ZKTRACE_FILE");
    const char *format = std::getenv("ZKTRACE_FORMAT");
    const char *raw = std::getenv("ZKTRACE_RAW");
    g_json.store(format && std::strcmp(format, "json") == 0, std::memory_order_relaxed);
    g_raw.store(raw && std::strcmp(raw, "1") == 0, std::memory_order_relaxed);
    if (!path || !*path)
        return kOutNone;
    // Appended to: a program that execs another traced one adds to the same trace.
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0644);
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
    std::size_t n = g_json.load(std::memory_order_relaxed) ? format_json(e, line, sizeof line)
                                                           : format_text(e, line, sizeof line);
    // One write per event: lines of threads and forked children never mix.
    while (sys(SYS_write, fd, reinterpret_cast<long>(line), static_cast<long>(n)) < 0 && errno == EINTR) {
    }
}

/* ---- the pictures of a recording ---- */

/* The host frame buffer as the program mapped it (the last mapping at offset 0). */
struct FrameBuffer {
    std::atomic<uint64_t> phyaddr{0};
    std::atomic<uint8_t *> base{nullptr};
    std::atomic<std::size_t> len{0};
};
FrameBuffer g_fb;

std::atomic<int> g_pictures{kOutUnopened};
pthread_mutex_t g_picture_lock = PTHREAD_MUTEX_INITIALIZER;
PictureWriter g_writer;

int pictures_fd()
{
    int fd = g_pictures.load(std::memory_order_acquire);
    if (fd != kOutUnopened)
        return fd;
    const char *path = std::getenv("ZKTRACE_PICTURES");
    int mine = kOutNone;
    if (path && *path) {
        long f = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0644);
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
    uint8_t *base = g_fb.base.load(std::memory_order_acquire);
    uint64_t fb_phy = g_fb.phyaddr.load(std::memory_order_relaxed);
    std::size_t fb_len = g_fb.len.load(std::memory_order_relaxed);
    if (out < 0 || !base || asked.phyaddr < fb_phy || asked.phyaddr - fb_phy >= fb_len)
        return;
    std::size_t off = static_cast<std::size_t>(asked.phyaddr - fb_phy);
    std::size_t want = static_cast<std::size_t>(pitch) * static_cast<std::size_t>(asked.height) * 3 / 2;
    std::size_t len = want < fb_len - off ? want : fb_len - off;
    pthread_mutex_lock(&g_picture_lock);
    int64_t index = g_writer.write(out, base + off, len, off);
    pthread_mutex_unlock(&g_picture_lock);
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
    if (d == kDma && static_cast<uint32_t>(request) == PCIE_DMA_IOC_GET_PHYADDR && r != -1 && arg)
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
    if (d == kDma && r != MAP_FAILED && off == 0) {
        g_fb.len.store(len, std::memory_order_relaxed);
        g_fb.base.store(static_cast<uint8_t *>(r), std::memory_order_release);
    }
    emit(ev);
    errno = e;
}

/* A close of the trace file by the program is refused, as for a descriptor it never had. */
bool is_out(int fd)
{
    return fd >= 0 && fd == g_out.load(std::memory_order_relaxed);
}

} // namespace
} // namespace zktrace

/* ---- second half: the libc entry points ---- */

using namespace zktrace;

#define OPENED(path, flags, call) \
    do { Dev d = dev_of_path(path); int r = call; if (d) traced_open(d, path, flags, r); return r; } while (0)

extern "C" {

ZKT_API int open(const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(open)(path, flags, mode)); }
ZKT_API int open64(const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(open64)(path, flags, mode)); }
ZKT_API int __open_2(const char *path, int flags) { OPENED(path, flags, NEXT(__open_2)(path, flags)); }
ZKT_API int __open64_2(const char *path, int flags) { OPENED(path, flags, NEXT(__open64_2)(path, flags)); }
ZKT_API int openat(int dirfd, const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(openat)(dirfd, path, flags, mode)); }
ZKT_API int openat64(int dirfd, const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(openat64)(dirfd, path, flags, mode)); }
ZKT_API int __openat_2(int dirfd, const char *path, int flags) { OPENED(path, flags, NEXT(__openat_2)(dirfd, path, flags)); }
ZKT_API int __openat64_2(int dirfd, const char *path, int flags) { OPENED(path, flags, NEXT(__openat64_2)(dirfd, path, flags)); }

ZKT_API int close(int fd)
{
    if (is_out(fd)) { errno = EBADF; return -1; }
    Dev d = forget(fd);
    int r = NEXT(close)(fd);
    if (d) traced_close(d, fd, r);
    return r;
}

ZKT_API ssize_t read(int fd, void *buf, size_t n) { Dev d = dev_of_fd(fd); ssize_t r = NEXT(read)(fd, buf, n); if (d) traced_transfer(d, "read", fd, buf, n, r); return r; }
ZKT_API ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) { Dev d = dev_of_fd(fd); ssize_t r = NEXT(__read_chk)(fd, buf, n, buflen); if (d) traced_transfer(d, "read", fd, buf, n, r); return r; }
ZKT_API ssize_t write(int fd, const void *buf, size_t n) { Dev d = dev_of_fd(fd); ssize_t r = NEXT(write)(fd, buf, n); if (d) traced_transfer(d, "write", fd, buf, n, r); return r; }

ZKT_API int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Dev d = dev_of_fd(fd);
    int r = NEXT(ioctl)(fd, request, arg);
    if (d) traced_ioctl(d, fd, request, arg, r);
    return r;
}

ZKT_API void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW { Dev d = dev_of_fd(fd); void *r = NEXT(mmap)(addr, len, prot, flags, fd, off); if (d) traced_mmap(d, fd, addr, len, prot, flags, off, r); return r; }
ZKT_API void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) __THROW { Dev d = dev_of_fd(fd); void *r = NEXT(mmap64)(addr, len, prot, flags, fd, off); if (d) traced_mmap(d, fd, addr, len, prot, flags, off, r); return r; }

} // extern "C"
