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
 * Second half: the layer's table for the interposer front, which owns the libc
 * entry points: it hands the emulation the three device paths and every
 * descriptor the emulation claimed (and the copies dup and fcntl make of
 * one); everything else goes on to libc untouched.
 */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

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
#include "zkinterpose/front.h"

namespace zkboard::detail {
namespace {

using dev::kDmaGetPhyAddr;
using dev::kMccConnect;
using dev::kMccDefaultAttr;
using dev::kMccProbeTarget;
using dev::kMccQueryLocal;
using dev::kMccQueryRemotes;
using dev::MccConnAttr;

// One open of a device. Every number that names it (the open's and the copies dup
// and fcntl make) holds a reference; the last one to close releases it.
struct Entry {
    zkb_dev dev = ZKB_DEV_MCC;
    std::atomic<int> refs{0};
    int key = -1; // pciv: the driver model's channel
    int chip = 0;
    std::string board;
    bool cloexec = false;
    int ctl = -1;          // mcc: this descriptor's connection to the switch
    int target = -1;       // mcc: the far chip, once connected
    uint64_t dma_addr = 0; // pcie_dma: bus address of this chip's DMA buffer
    std::mutex mu;         // one request at a time on ctl
    std::atomic<bool> connected{false};
    ConvEnd conv; // mcc, once connected
};

// Entries are recycled, never freed: a thread racing a close on the same
// descriptor then reads a stale entry instead of freed memory.
// Never destroyed: entries of descriptors still open at exit stay reachable.
std::mutex g_pool_lock;
std::vector<Entry *> &g_pool = *new std::vector<Entry *>;

// The driver model's channels are named by open, not by descriptor number: a copy
// of a descriptor reaches the same channel, and a number the kernel hands out again
// names a new one.
std::atomic<int> g_next_key{1};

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
    e->key = -1;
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
    case dev::kMcc: return ZKB_DEV_MCC;
    case dev::kPcieDma: return ZKB_DEV_PCIE_DMA;
    case dev::kPciv: return ZKB_DEV_PCIV;
    default: return -1;
    }
}

int make_object(zkb_dev dev, Entry &e, int flags)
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
        if (!bus || zki::libc().dup3(bus->memfd, fd, e.cloexec ? O_CLOEXEC : 0) < 0) {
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
        e.key = g_next_key.fetch_add(1, std::memory_order_relaxed);
        return zkboard::pciv::open_dev(flags);
    }
    }
    return static_cast<int>(fail(ENOENT));
}

// The last number naming the open is gone: the driver forgets it.
void release(Entry *e)
{
    if (e->dev == ZKB_DEV_PCIV)
        zkboard::pciv::close_dev(e->key);
    if (e->ctl >= 0)
        own().close(e->ctl);
    recycle(e);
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
    int fd = make_object(dev, *e, flags);
    if (fd < 0) {
        int err = errno;
        recycle(e);
        return static_cast<int>(fail(err));
    }
    e->refs.store(1, std::memory_order_relaxed);
    if (!zki::claim_fd(fd, e)) {
        own().close(fd);
        release(e);
        return static_cast<int>(fail(EMFILE));
    }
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
    if (zki::libc().dup3(end.fd, fd, e.cloexec ? O_CLOEXEC : 0) < 0) {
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
    case kMccConnect:
    case kMccProbeTarget:
    case kMccQueryLocal:
    case kMccQueryRemotes:
    case kMccDefaultAttr: break;
    default: return fail(ENOTTY);
    }
    if (arg == nullptr)
        return fail(EFAULT);
    MccConnAttr attr;
    std::memcpy(&attr, arg, sizeof attr);
    wire::Reply rep{};
    switch (code) {
    case kMccConnect: return mcc_connect(e, fd, attr);
    case kMccProbeTarget:
        if (attr.s32TargetId >= 0 && faults::unreachable(attr.s32TargetId))
            return fail(EHOSTUNREACH);
        return mcc_ask(e, wire::kProbe, attr.s32TargetId, rep);
    case kMccQueryLocal: return e.chip;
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
    case ZKB_DEV_MCC: return mcc_request(e, fd, request, arg);
    case ZKB_DEV_PCIE_DMA: return dma_request(e, request, arg);
    case ZKB_DEV_PCIV: return zkboard::pciv::ioctl_dev(e.key, request, arg);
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

// A number stopped naming the open (closed already, or dup2'd over).
void emu_forget(Entry &e)
{
    if (e.refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    int err = errno;
    release(&e);
    errno = err;
}

ssize_t emu_read(Entry &e, int fd, void *buf, size_t n)
{
    ssize_t r = zki::libc().read(fd, buf, n);
    if (r >= 0 && e.dev == ZKB_DEV_MCC && e.connected.load(std::memory_order_acquire))
        conv_took(e.conv);
    return r;
}

ssize_t emu_write(Entry &e, int fd, const void *buf, size_t n)
{
    if (e.dev != ZKB_DEV_MCC)
        return zki::libc().write(fd, buf, n);
    long taken = 0;
    if (faults::take_short_write(taken))
        return taken;
    if (!e.connected.load(std::memory_order_acquire))
        return zki::libc().write(fd, buf, n); // unconnected: the socket's own ENOTCONN
    if (n > kMsgMaxSize)
        return fail(EMSGSIZE);
    // A full queue toward a chip that is there waits for room, as the device's write
    // blocks; toward a chip that nobody plays it fails at once. The conversation's
    // socket is under every number that names it, so the send goes through this one.
    ConvEnd through = e.conv;
    through.fd = fd;
    return conv_send(through, buf, n, [&e] {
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
    if (e.dev == ZKB_DEV_PCIE_DMA &&
        (off < 0 || static_cast<uint64_t>(off) > kHostDmaBufSize ||
         len > kHostDmaBufSize - static_cast<uint64_t>(off))) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (e.dev == ZKB_DEV_PCIE_DMA)
        off += static_cast<off_t>(e.dma_addr - wire::kBusBase);
    return zki::libc().mmap(addr, len, prot, flags, fd, off);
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

} // namespace
} // namespace zkboard::detail

/* ---- second half: the layer's table ---- */

namespace zkboard::detail {
namespace {

Entry &entry(void *obj)
{
    return *static_cast<Entry *>(obj);
}

bool install_layer()
{
    zki::Layer l;
    l.claims_path = [](const char *path) { return device_of(path) >= 0; };
    l.open = [](const char *path, int flags, mode_t) {
        return guarded([&] { return emu_open(device_of(path), flags); }, -1);
    };
    l.forget = [](void *obj, int) { emu_forget(entry(obj)); };
    l.dup = [](void *obj, int, int) { entry(obj).refs.fetch_add(1, std::memory_order_relaxed); };
    l.read = [](void *obj, int fd, void *buf, size_t n) { return emu_read(entry(obj), fd, buf, n); };
    l.write = [](void *obj, int fd, const void *buf, size_t n) { return emu_write(entry(obj), fd, buf, n); };
    l.ioctl = [](void *obj, int fd, unsigned long request, void *arg) {
        return static_cast<int>(guarded([&] { return emu_ioctl(entry(obj), fd, request, arg); }, -1L));
    };
    l.mmap = [](void *obj, void *addr, size_t len, int prot, int flags, int fd, off_t off) {
        return emu_mmap(entry(obj), addr, len, prot, flags, fd, off);
    };
    // A device path that is not open is what the machine's own file system says of it.
    l.stat = [](const char *path, struct stat *st) { return ZKI_NEXT(stat)(path, st); };
    l.access = [](const char *path, int mode) { return ZKI_NEXT(access)(path, mode); };
    zki::install(l);
    return true;
}

[[maybe_unused]] const bool g_installed = install_layer();

} // namespace
} // namespace zkboard::detail
