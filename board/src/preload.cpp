/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The device emulation as a program meets it, loaded by LD_PRELOAD or linked
 * into a test executable.
 *
 * First half: the emulated descriptors. Opening one of the three device paths
 * makes a real kernel object (a seqpacket socket for /dev/mcc_userdev, a dup of
 * the board's bus memory file for /dev/pcie_dma, whatever the driver model
 * makes for /dev/pciv) and records it in a table by descriptor; requests,
 * faults and the message counts are handled here. Reads and writes of a
 * connected message descriptor go to the conversation's socket itself.
 *
 * Second half: the overridden libc entry points, one line each. A descriptor
 * the emulation did not create goes straight to libc.
 */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "client.h"
#include "faults_internal.h"
#include "pciv_dev.h"
#include "zkboard/zkboard.h"

namespace zkboard::detail {
namespace {

constexpr int kMaxFd = 65536;

using dev::MccConnAttr;
using dev::kDmaGetPhyAddr;
using dev::kMccConnect;
using dev::kMccDefaultAttr;
using dev::kMccProbeTarget;
using dev::kMccQueryLocal;
using dev::kMccQueryRemotes;

struct Entry {
    zkb_dev dev = ZKB_DEV_MCC;
    int chip = 0;
    std::string board;
    bool cloexec = false;
    int ctl = -1; // mcc: this descriptor's connection to the switch
    int target = -1; // mcc: the far chip, once connected
    uint64_t dma_addr = 0; // pcie_dma: bus address of this chip's DMA buffer
    std::mutex mu; // one request at a time on ctl
    std::atomic<bool> connected{false};
    ConvEnd conv; // mcc, once connected
};

std::atomic<Entry *> g_fds[kMaxFd];
// Entries are recycled, never freed: a thread racing a close on the same
// descriptor then reads a stale entry instead of freed memory.
// Never destroyed: entries of descriptors still open at exit stay reachable.
std::mutex g_pool_lock;
std::vector<Entry *> &g_pool = *new std::vector<Entry *>;

Entry *lookup(int fd)
{
    return static_cast<unsigned>(fd) < kMaxFd ? g_fds[fd].load(std::memory_order_acquire) : nullptr;
}

Entry *new_entry()
{
    std::lock_guard lock(g_pool_lock);
    if (g_pool.empty())
        return new Entry;
    Entry *e = g_pool.back();
    g_pool.pop_back();
    return e;
}

void recycle(Entry *e)
{
    e->board.clear();
    e->ctl = -1;
    e->target = -1;
    e->dma_addr = 0;
    e->connected.store(false);
    e->conv = ConvEnd{};
    std::lock_guard lock(g_pool_lock);
    g_pool.push_back(e);
}

long fail(int err)
{
    errno = err;
    return -1;
}

int device_of(const char *path)
{
    // The quick test that every other open passes through.
    if (path == nullptr || std::strncmp(path, "/dev/", 5) != 0)
        return -1;
    switch (dev::device_of_path(path)) {
    case dev::kMcc:
        return ZKB_DEV_MCC;
    case dev::kPcieDma:
        return ZKB_DEV_PCIE_DMA;
    case dev::kPciv:
        return ZKB_DEV_PCIV;
    default:
        return -1;
    }
}

int make_object(zkb_dev dev, Entry &e)
{
    switch (dev) {
    // The descriptor is made first, so it gets the number the kernel would give;
    // the emulation's own descriptors come after it.
    case ZKB_DEV_MCC: {
        // Until CONNECT it is a socket bound to nothing: read and write fail as unconnected.
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | (e.cloexec ? SOCK_CLOEXEC : 0), 0);
        if (fd < 0)
            return -1;
        e.ctl = connect_switch(e.board, e.chip);
        if (e.ctl < 0) {
            int err = errno;
            own().close(fd);
            return static_cast<int>(fail(err));
        }
        return fd;
    }
    case ZKB_DEV_PCIE_DMA: {
        int fd = own().open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        auto bus = bus_of(e.board, e.chip);
        // Each chip has a DMA buffer of its own in the bus memory file (chip 0's at its
        // start); mmap offsets are moved to it.
        wire::Request req{};
        req.op = wire::kDmaBuf;
        req.chip = e.chip;
        wire::Reply rep{};
        if (bus && (!call_once(e.board, e.chip, req, rep) || rep.result < 0)) {
            int err = rep.result < 0 ? rep.err : EIO;
            own().close(fd);
            return static_cast<int>(fail(err));
        }
        e.dma_addr = rep.value;
        if (!bus || dup3(bus->memfd, fd, e.cloexec ? O_CLOEXEC : 0) < 0) {
            int err = errno;
            own().close(fd);
            return static_cast<int>(fail(err));
        }
        return fd;
    }
    case ZKB_DEV_PCIV: {
        // The driver is there only on a running board; opening it attaches this chip too.
        int conn = connect_switch(e.board, e.chip);
        if (conn < 0)
            return -1;
        own().close(conn);
        return zkboard::pciv::open_dev();
    }
    }
    return static_cast<int>(fail(ENOENT));
}

void forget_object(Entry &e, int fd)
{
    if (e.dev == ZKB_DEV_PCIV)
        zkboard::pciv::close_dev(fd);
    own().close(fd);
    if (e.ctl >= 0)
        own().close(e.ctl);
}

int emu_open(int dev_no, int flags)
{
    auto dev = static_cast<zkb_dev>(dev_no);
    faults::load_env_once();
    if (faults::missing(dev))
        return static_cast<int>(fail(ENOENT));
    Entry *e = new_entry();
    e->dev = dev;
    e->board = current_board();
    e->chip = current_chip();
    e->cloexec = (flags & O_CLOEXEC) != 0;
    // Without a board this is a machine without the drivers.
    if (e->board.empty() || e->chip < 0) {
        recycle(e);
        return static_cast<int>(fail(ENOENT));
    }
    int fd = make_object(dev, *e);
    if (fd < 0) {
        int err = errno;
        recycle(e);
        return static_cast<int>(fail(err));
    }
    if (fd >= kMaxFd) {
        forget_object(*e, fd);
        recycle(e);
        return static_cast<int>(fail(EMFILE));
    }
    g_fds[fd].store(e, std::memory_order_release);
    faults::count_open(dev);
    return fd;
}

long mcc_connect(Entry &e, int fd, const MccConnAttr &attr)
{
    std::lock_guard lock(e.mu);
    if (e.connected.load())
        return fail(EISCONN);
    ConvEnd end;
    if (!conv_connect(e.ctl, e.board, e.chip, attr.s32TargetId, attr.s32PortId, end))
        return -1;
    // The conversation's socket takes over the caller's descriptor number.
    if (dup3(end.fd, fd, e.cloexec ? O_CLOEXEC : 0) < 0) {
        int err = errno;
        own().close(end.fd);
        return fail(err);
    }
    own().close(end.fd);
    end.fd = fd;
    e.conv = std::move(end);
    e.target = attr.s32TargetId;
    e.connected.store(true, std::memory_order_release);
    return 0;
}

long mcc_ask(Entry &e, wire::Op op, int target, wire::Reply &rep)
{
    wire::Request req{};
    req.op = op;
    req.chip = e.chip;
    req.target = target;
    std::lock_guard lock(e.mu);
    if (!call(e.ctl, req, rep))
        return fail(EIO); // the board has gone
    if (rep.result < 0)
        return fail(rep.err);
    return rep.result;
}

long mcc_request(Entry &e, int fd, unsigned long request, void *arg)
{
    auto code = static_cast<uint32_t>(request);
    switch (code) {
    case kMccConnect: case kMccProbeTarget: case kMccQueryLocal: case kMccQueryRemotes: case kMccDefaultAttr:
        break;
    default:
        return fail(ENOTTY);
    }
    if (arg == nullptr)
        return fail(EFAULT);
    MccConnAttr attr;
    std::memcpy(&attr, arg, sizeof attr);
    wire::Reply rep{};
    switch (code) {
    case kMccConnect:
        return mcc_connect(e, fd, attr);
    case kMccProbeTarget:
        if (attr.s32TargetId >= 0 && faults::unreachable(attr.s32TargetId))
            return fail(EHOSTUNREACH);
        return mcc_ask(e, wire::kProbe, attr.s32TargetId, rep);
    case kMccQueryLocal:
        return e.chip;
    case kMccQueryRemotes: {
        if (mcc_ask(e, wire::kRemotes, 0, rep) < 0)
            return -1;
        constexpr int kWords = static_cast<int>(std::size(attr.s32RemoteId));
        int n = std::min<int>(rep.count, kWords);
        for (int i = 0; i < n; i++)
            attr.s32RemoteId[i] = rep.ids[i];
        if (n < kWords)
            attr.s32RemoteId[n] = -1;
        std::memcpy(static_cast<uint8_t *>(arg) + offsetof(MccConnAttr, s32RemoteId), attr.s32RemoteId,
                    sizeof attr.s32RemoteId);
        return 0;
    }
    case kMccDefaultAttr: {
        MccConnAttr def{};
        def.s32PortId = kMccDefaultPort;
        for (int32_t &id : def.s32RemoteId)
            id = -1;
        std::memcpy(arg, &def, sizeof def);
        return 0;
    }
    }
    return fail(ENOTTY);
}

long dma_request(const Entry &e, unsigned long request, void *arg)
{
    if (static_cast<uint32_t>(request) != kDmaGetPhyAddr)
        return fail(ENOTTY);
    if (arg == nullptr)
        return fail(EFAULT);
    uint64_t addr = e.dma_addr;
    std::memcpy(arg, &addr, sizeof addr);
    return 0;
}

long device_request(Entry &e, int fd, unsigned long request, void *arg)
{
    if (faults::take_eintr(e.dev))
        return fail(EINTR);
    if (auto inj = faults::take_ioctl(e.dev, request)) {
        if (inj->err != 0)
            return fail(inj->err);
        return inj->result;
    }
    switch (e.dev) {
    case ZKB_DEV_MCC:
        return mcc_request(e, fd, request, arg);
    case ZKB_DEV_PCIE_DMA:
        return dma_request(e, request, arg);
    case ZKB_DEV_PCIV:
        return zkboard::pciv::ioctl_dev(fd, request, arg);
    }
    return fail(ENOTTY);
}

long emu_ioctl(Entry &e, int fd, unsigned long request, void *arg)
{
    if (e.dev != ZKB_DEV_PCIV)
        return device_request(e, fd, request, arg);
    zkb_pciv_req rec{};
    rec.fd = fd;
    rec.request = request;
    std::size_t size = std::min<std::size_t>(_IOC_SIZE(request), sizeof rec.arg);
    if (arg != nullptr && size > 0) {
        std::memcpy(rec.arg, arg, size);
        rec.arg_len = size;
    }
    long r = device_request(e, fd, request, arg);
    int err = errno;
    rec.result = r;
    rec.err = r == -1 ? err : 0;
    if (arg != nullptr && size > 0 && (_IOC_DIR(request) & _IOC_READ)) {
        std::memcpy(rec.out, arg, size);
        rec.out_len = size;
    }
    faults::log_pciv(rec);
    errno = err;
    return r;
}

int emu_close(int fd)
{
    Entry *e = static_cast<unsigned>(fd) < kMaxFd ? g_fds[fd].exchange(nullptr, std::memory_order_acq_rel) : nullptr;
    if (e == nullptr)
        return libc().close(fd);
    if (e->dev == ZKB_DEV_PCIV)
        zkboard::pciv::close_dev(fd);
    int r = libc().close(fd);
    int err = errno;
    if (e->ctl >= 0)
        own().close(e->ctl);
    recycle(e);
    errno = err;
    return r;
}

ssize_t emu_read(Entry &e, int fd, void *buf, size_t n)
{
    ssize_t r = libc().read(fd, buf, n);
    if (r >= 0 && e.dev == ZKB_DEV_MCC && e.connected.load(std::memory_order_acquire))
        conv_took(e.conv);
    return r;
}

ssize_t emu_write(Entry &e, int fd, const void *buf, size_t n)
{
    if (e.dev != ZKB_DEV_MCC)
        return libc().write(fd, buf, n);
    long taken = 0;
    if (faults::take_short_write(taken))
        return taken;
    if (!e.connected.load(std::memory_order_acquire))
        return libc().write(fd, buf, n); // unconnected: the socket's own ENOTCONN
    if (n > kMsgMaxSize)
        return fail(EMSGSIZE);
    // A full queue toward a chip that is there waits for room, as the device's write
    // blocks; toward a chip that nobody plays it fails at once.
    return conv_send(e.conv, buf, n, [&e] {
        wire::Reply rep{};
        return mcc_ask(e, wire::kAlive, e.target, rep) == 1;
    });
}

void *emu_mmap(Entry &e, void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (faults::take_mmap(e.dev)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // Only the DMA buffer lies behind /dev/pcie_dma; the rest of the file is the board's.
    if (e.dev == ZKB_DEV_PCIE_DMA && (off < 0 || static_cast<uint64_t>(off) > kHostDmaBufSize ||
                                      len > kHostDmaBufSize - static_cast<uint64_t>(off))) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (e.dev == ZKB_DEV_PCIE_DMA)
        off += static_cast<off_t>(e.dma_addr - wire::kBusBase);
    return libc().mmap(addr, len, prot, flags, fd, off);
}

// The emulation must not throw into C callers.
template <typename F> auto guarded(F f, decltype(f()) on_error) -> decltype(f())
{
    try {
        return f();
    } catch (...) {
        errno = ENOMEM;
        return on_error;
    }
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int open_hook(const char *path, int flags)
{
    return guarded([&] { return emu_open(device_of(path), flags); }, -1);
}

ssize_t read_hook(int fd, void *buf, size_t n)
{
    Entry *e = lookup(fd);
    return e ? emu_read(*e, fd, buf, n) : libc().read(fd, buf, n);
}

void *mmap_hook(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    Entry *e = lookup(fd);
    return e ? emu_mmap(*e, addr, len, prot, flags, fd, off) : libc().mmap(addr, len, prot, flags, fd, off);
}

// A fork in one thread while another holds one of the emulation's locks must not
// leave the child with a lock that nobody will give back.
void fork_prepare()
{
    faults::hold_for_fork(true);
    bus_hold_for_fork(true);
    g_pool_lock.lock();
}

void fork_done()
{
    g_pool_lock.unlock();
    bus_hold_for_fork(false);
    faults::hold_for_fork(false);
}

[[maybe_unused]] const int g_fork_handlers = pthread_atfork(fork_prepare, fork_done, fork_done);

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace
} // namespace zkboard::detail

/* ---- second half: the libc entry points ---- */

using namespace zkboard::detail;

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
void __chk_fail(void) __attribute__((noreturn));
}

#define REAL(name) ([] { static auto f = next<decltype(&name)>(#name); return f; }())
#define IS_DEVICE(path) (device_of(path) >= 0)
#define MODE(flags) \
    mode_t mode = 0; \
    do { va_list ap; va_start(ap, flags); mode = mode_arg(flags, ap); va_end(ap); } while (0)

extern "C" {

ZKB_API int open(const char *path, int flags, ...) { MODE(flags); return IS_DEVICE(path) ? open_hook(path, flags) : REAL(open)(path, flags, mode); }
ZKB_API int open64(const char *path, int flags, ...) { MODE(flags); return IS_DEVICE(path) ? open_hook(path, flags) : REAL(open64)(path, flags, mode); }
ZKB_API int __open_2(const char *path, int flags) { return IS_DEVICE(path) ? open_hook(path, flags) : REAL(__open_2)(path, flags); }
ZKB_API int __open64_2(const char *path, int flags) { return IS_DEVICE(path) ? open_hook(path, flags) : REAL(__open64_2)(path, flags); }
ZKB_API int openat(int dirfd, const char *path, int flags, ...) { MODE(flags); return IS_DEVICE(path) ? open_hook(path, flags) : REAL(openat)(dirfd, path, flags, mode); }
ZKB_API int openat64(int dirfd, const char *path, int flags, ...) { MODE(flags); return IS_DEVICE(path) ? open_hook(path, flags) : REAL(openat64)(dirfd, path, flags, mode); }
ZKB_API int __openat_2(int dirfd, const char *path, int flags) { return IS_DEVICE(path) ? open_hook(path, flags) : REAL(__openat_2)(dirfd, path, flags); }
ZKB_API int __openat64_2(int dirfd, const char *path, int flags) { return IS_DEVICE(path) ? open_hook(path, flags) : REAL(__openat64_2)(dirfd, path, flags); }

ZKB_API int close(int fd) { return lookup(fd) ? guarded([&] { return emu_close(fd); }, -1) : libc().close(fd); }

ZKB_API ssize_t read(int fd, void *buf, size_t n) { return read_hook(fd, buf, n); }
ZKB_API ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) { if (n > buflen) __chk_fail(); return read_hook(fd, buf, n); }
ZKB_API ssize_t write(int fd, const void *buf, size_t n) { Entry *e = lookup(fd); return e ? emu_write(*e, fd, buf, n) : libc().write(fd, buf, n); }

ZKB_API int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Entry *e = lookup(fd);
    return e ? static_cast<int>(guarded([&] { return emu_ioctl(*e, fd, request, arg); }, -1L)) : libc().ioctl(fd, request, arg);
}

ZKB_API void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW { return mmap_hook(addr, len, prot, flags, fd, off); }
ZKB_API void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) __THROW { return mmap_hook(addr, len, prot, flags, fd, off); }

} // extern "C"
