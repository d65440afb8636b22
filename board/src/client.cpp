/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Client side of the board, shared by the interposer, Peer and bus: finding
 * the switch, talking to it, mapping the bus memory and keeping the message
 * counts of a conversation end.
 */
#include "client.h"
#include "zklaunch/env.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace zkboard::detail {

namespace {

// The first definition of a name in the program's lookup order in place of the next
// one, unless it is this library's own.
template <typename F> void take_first(F &slot, const char *name)
{
    // RTLD_DEFAULT searches from the start of the program's lookup order, so an interceptor placed
    // before this library is found first.
    void *p = dlsym(RTLD_DEFAULT, name);
    Dl_info found{}, self{};
    // Its address lies inside this library, so dladdr on it yields the library's own load base to
    // compare with.
    static const int marker = 0;
    // A match in load base means the name leads back to the interposer; taking it would send the
    // board's own calls into the emulation. The slot then keeps what it had.
    if (p != nullptr && !(dladdr(p, &found) && dladdr(&marker, &self) && found.dli_fbase == self.dli_fbase))
        slot = reinterpret_cast<F>(p);
}

Libc first_definitions()
{
    // Starts from the front's table, so a name that take_first skips still has a usable entry.
    Libc l = zki::libc();
    take_first(l.open, "open");
    take_first(l.close, "close");
    take_first(l.read, "read");
    take_first(l.write, "write");
    take_first(l.ioctl, "ioctl");
    take_first(l.mmap, "mmap");
    take_first(l.munmap, "munmap");
    take_first(l.fcntl, "fcntl");
    take_first(l.fstat, "fstat");
    take_first(l.dup3, "dup3");
    return l;
}

// Guards g_bus, and is held during the first fetch of a board's memory too.
std::mutex g_bus_lock;
std::map<std::string, std::shared_ptr<BusMap>> g_bus; // by board name

} // namespace

const Libc &own()
{
    // Looked up once, at the first call; C++ makes other threads wait until the table is complete.
    static const Libc l = first_definitions();
    return l;
}

int lift(int fd)
{
    // -1 passes straight through with errno untouched, so the result of socket() can be handed in
    // directly.
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // Picks the lowest free number from 3 up. The old descriptor is closed whether or not this
    // worked, with errno kept across the close.
    int moved = own().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    own().close(fd);
    errno = err;
    return moved;
}

int lift_pair(int fds[2])
{
    fds[0] = lift(fds[0]);
    fds[1] = lift(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return 0;
    int err = errno;
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0)
            own().close(fds[i]);
    // Both become -1 so that a caller cleaning up cannot close a number that has since been
    // reused.
    fds[0] = fds[1] = -1;
    errno = err;
    return -1;
}

std::string current_board()
{
    const char *s = std::getenv(zklaunch::env::kBoardName);
    return s ? s : "";
}

int current_chip()
{
    const char *s = std::getenv(zklaunch::env::kBoardChip);
    if (s == nullptr || *s == '\0')
        return 0;
    char *end = nullptr;
    // The whole string must be a number in range: 3x and -1 both give -1. A number too large for
    // long comes back as the largest long and fails the range test.
    long v = std::strtol(s, &end, 10);
    if (*end != '\0' || v < 0 || v >= wire::kMaxChips)
        return -1;
    return static_cast<int>(v);
}

int connect_switch(const std::string &board, int chip)
{
    if (board.empty() || chip < 0 || chip >= wire::kMaxChips) {
        errno = ENOENT;
        return -1;
    }
    std::string name = wire::socket_name(board, getuid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte is the leading NUL; with Linux's 108-byte sun_path a name may have 107 bytes.
    if (name.size() + 1 > sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path + 1, name.data(), name.size()); // abstract: leading NUL
    // In an abstract address every byte within the length belongs to the name, so the exact length
    // is passed. A 10-byte name gives 2 + 1 + 10 = 13; sizeof addr would name a different socket.
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    // SOCK_SEQPACKET keeps message boundaries, which lets call() treat one send and one receive as
    // a whole request and reply.
    int fd = lift(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd < 0)
        return -1;
    auto fail = [fd](int err) {
        // Closes first and sets errno last, as close may overwrite it.
        own().close(fd);
        errno = err;
        return -1;
    };
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&addr), alen);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail(errno == ECONNREFUSED || errno == ENOENT ? ENOENT : errno);
    // Only a switch of our own user may answer: another user could have taken the name.
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != getuid())
        return fail(ENOENT);
    // A switch that hangs must not hang the program for ever.
    timeval tv{10, 0};
    // The limit stays on the connection, so it also bounds the wait for a reply in later calls on
    // it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    wire::Request req{};
    req.op = wire::kHello;
    req.chip = chip;
    req.pid = getpid();
    wire::Reply rep{};
    if (!call(fd, req, rep))
        return fail(ENOENT);
    // The switch sends its error number in the reply; it becomes this process's errno.
    if (rep.result < 0)
        return fail(rep.err);
    return fd;
}

bool call(int conn, const wire::Request &req, wire::Reply &rep, int *fd_out)
{
    // Set before anything can fail, so the caller finds -1 there after an early return.
    if (fd_out)
        *fd_out = -1;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished switch into EPIPE instead of a SIGPIPE that would end the
        // program.
        n = send(conn, &req, sizeof req, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof req)) {
        // A short send sets no errno, so one is supplied.
        if (n >= 0)
            errno = EIO;
        return false;
    }
    iovec iov{&rep, sizeof rep};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    do {
        n = recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    int got = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&got, CMSG_DATA(c), sizeof got);
    if (n != static_cast<ssize_t>(sizeof rep)) {
        // A reply of the wrong size may still have brought a descriptor, which would leak if it
        // were not closed here.
        if (got >= 0)
            own().close(got);
        // EAGAIN on this blocking socket means the receive timeout ran out. A closed connection
        // gives n = 0 and is reported as EIO.
        errno = n < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : EIO;
        return false;
    }
    // lift() may fail and leave -1 here while the call still returns true, so callers test the
    // descriptor as well.
    if (fd_out)
        *fd_out = got >= 0 ? lift(got) : got;
    else if (got >= 0)
        own().close(got);
    return true;
}

bool call_once(const std::string &board, int chip, const wire::Request &req, wire::Reply &rep, int *fd_out)
{
    int conn = connect_switch(board, chip);
    if (conn < 0)
        return false;
    bool ok = call(conn, req, rep, fd_out);
    // Keeps the request's errno from being overwritten by the close.
    int err = errno;
    own().close(conn);
    errno = err;
    return ok;
}

// Runs when the last shared_ptr goes, be it the cache's or that of a conversation end.
BusMap::~BusMap()
{
    if (base)
        munmap(base, wire::kMemSize);
    if (memfd >= 0)
        own().close(memfd);
}

uint8_t *BusMap::map(uint64_t addr, std::size_t len) const
{
    if (addr < wire::kBusBase || addr - wire::kBusBase >= wire::kBusSize)
        return nullptr;
    uint64_t off = addr - wire::kBusBase;
    // Compares len with the room left instead of adding off + len, which could wrap for a huge
    // len.
    if (len > wire::kBusSize - off)
        return nullptr;
    for (;;) {
        uint32_t s1 = ctl->seq.load(std::memory_order_acquire);
        // An odd count means the table is being changed; look again until it is even.
        if (s1 & 1)
            continue;
        bool inside = false;
        // Acquire loads keep the second look at the count after the table's words.
        uint32_t used = ctl->used.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < used && i < wire::kMaxRegions && !inside; i++) {
            uint64_t o = ctl->regions[i].off.load(std::memory_order_acquire);
            uint64_t l = ctl->regions[i].len.load(std::memory_order_acquire);
            // For a region at 4096 of length 8192, a request at 8192 for 4096 bytes fits exactly
            // (4096 <= 8192 - 4096) and one for 4097 does not. Ranges that run on into a
            // neighbouring region are refused.
            inside = l != 0 && off >= o && off - o < l && len <= l - (off - o);
        }
        // An unchanged count shows that the words read belong together; otherwise the scan is
        // repeated.
        if (ctl->seq.load(std::memory_order_relaxed) == s1)
            return inside ? base + off : nullptr;
    }
}

std::shared_ptr<BusMap> bus_of(const std::string &board, int chip)
{
    // Held across the request to the switch, so two threads cannot both map the same board.
    std::lock_guard lock(g_bus_lock);
    auto it = g_bus.find(board);
    // Once cached, the mapping serves the whole process and chip no longer matters.
    if (it != g_bus.end())
        return it->second;

    wire::Request req{};
    req.op = wire::kBusGet;
    req.chip = chip;
    wire::Reply rep{};
    int memfd = -1;
    if (!call_once(board, chip, req, rep, &memfd))
        return nullptr;
    if (rep.result < 0 || memfd < 0) {
        if (memfd >= 0)
            own().close(memfd);
        errno = rep.result < 0 ? rep.err : EIO;
        return nullptr;
    }
    void *p = own().mmap(nullptr, wire::kMemSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        own().close(memfd);
        errno = err;
        return nullptr;
    }
    auto bus = std::make_shared<BusMap>();
    bus->board = board;
    // From here BusMap's destructor closes the descriptor.
    bus->memfd = memfd;
    bus->base = static_cast<uint8_t *>(p);
    bus->ctl = reinterpret_cast<wire::Control *>(bus->base + wire::kCtlOffset);
    g_bus[board] = bus;
    return bus;
}

void bus_forget(const std::string &board)
{
    // Declared before the lock guard and so destroyed after it: unmapping and closing happen with
    // the lock released.
    std::shared_ptr<BusMap> gone;
    std::lock_guard lock(g_bus_lock);
    auto it = g_bus.find(board);
    if (it != g_bus.end()) {
        gone = std::move(it->second);
        g_bus.erase(it);
    }
}

// The two calls must pair up around the fork. Without the lock, a child could inherit it locked by
// a thread that does not exist there.
void bus_hold_for_fork(bool hold)
{
    if (hold)
        g_bus_lock.lock();
    else
        g_bus_lock.unlock();
}

bool conv_connect(int conn, const std::string &board, int chip, int target, int port, ConvEnd &end, bool for_peer)
{
    auto bus = bus_of(board, chip);
    if (!bus)
        return false;
    wire::Request req{};
    req.op = wire::kConnect;
    req.chip = chip;
    req.target = target;
    req.port = port;
    req.value = for_peer ? 1 : 0;
    wire::Reply rep{};
    int fd = -1;
    if (!call(conn, req, rep, &fd))
        return false;
    // slot and side index shared memory just below, so they are checked before use.
    if (rep.result < 0 || fd < 0 || rep.slot >= wire::kMaxConversations || rep.side > 1) {
        if (fd >= 0)
            own().close(fd);
        errno = rep.result < 0 ? rep.err : EIO;
        return false;
    }
    end.fd = fd;
    // Side 0 reads with counter 0 and sends with counter 1, side 1 the other way round, so one
    // end's out is the other end's in.
    end.in = &bus->ctl->pending[rep.slot][rep.side];
    end.out = &bus->ctl->pending[rep.slot][1 - rep.side];
    end.limit = &bus->ctl->queue_limit;
    end.bus = std::move(bus);
    return true;
}

ssize_t conv_send(const ConvEnd &c, const void *buf, std::size_t len, const std::function<bool()> &far_alive)
{
    // Counts are signed, so a larger limit is capped to stay comparable.
    int32_t limit = static_cast<int32_t>(std::min<uint32_t>(c.limit->load(std::memory_order_relaxed), INT32_MAX));
    // Count first: a reader that takes the message at once must find it counted.
    if (c.out->fetch_add(1, std::memory_order_acq_rel) >= limit) {
        c.out->fetch_sub(1, std::memory_order_acq_rel);
        errno = EAGAIN;
        return -1;
    }
    constexpr int kRecheckMs = 100;
    for (;;) {
        ssize_t n = send(c.fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        int err = errno;
        if (err == EINTR)
            continue;
        // The kernel's buffer is full: the reader frees room as it reads.
        if (err == EAGAIN && far_alive && far_alive()) {
            pollfd p{c.fd, POLLOUT, 0};
            // Wakes when there is room or after 100 ms; either way the send is retried, and
            // far_alive is asked again if the buffer is still full.
            poll(&p, 1, kRecheckMs);
            continue;
        }
        // The message did not go out, so its count is withdrawn.
        c.out->fetch_sub(1, std::memory_order_acq_rel);
        errno = err;
        return -1;
    }
}

void conv_took(const ConvEnd &c)
{
    // Stops at 0, so an extra call cannot make the count negative. A failed exchange reloads v,
    // and the test is made again on the fresh value.
    int32_t v = c.in->load(std::memory_order_relaxed);
    while (v > 0 && !c.in->compare_exchange_weak(v, v - 1, std::memory_order_acq_rel))
        ;
}

} // namespace zkboard::detail
