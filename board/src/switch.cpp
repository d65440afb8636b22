/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The board's message switch: chips attaching, reachability, the remote id
 * lists, conversation ends and the bus region allocator.
 */
#include "switch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>

#include "client.h"

namespace zkboard::detail {

namespace {

// Takes the reason from errno, so nothing that may change errno belongs between the failing call
// and this one.
std::runtime_error sys_error(const std::string &what)
{
    return std::runtime_error("zkboard: " + what + ": " + std::strerror(errno));
}

// A board holds two descriptors per conversation and one per connection: the
// stream port set alone needs more than the usual soft limit of 1024.
void raise_fd_limit()
{
    // The soft limit rises to the hard limit or 65536, whichever is lower: a hard limit of 4096
    // gives 4096, one of 1048576 gives 65536. A failure is ignored and the board runs with the
    // limit it has.
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max && r.rlim_cur < 65536) {
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, 65536);
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

bool valid_chip(int chip)
{
    return chip >= 0 && chip < wire::kMaxChips;
}

wire::Reply failed(int err)
{
    wire::Reply rep{};
    rep.result = -1;
    rep.err = err;
    return rep;
}

} // namespace

Switch::Switch(std::string name) : name_(std::move(name))
{
    raise_fd_limit();
    std::string sock = wire::socket_name(name_, getuid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is kept for the leading NUL that makes the name an abstract one, hence the + 1 here
    // and in the copy below.
    if (name_.empty() || sock.size() + 1 > sizeof addr.sun_path)
        throw std::runtime_error("zkboard: unusable board name '" + name_ + "'");
    std::memcpy(addr.sun_path + 1, sock.data(), sock.size());
    // An abstract name is delimited by this length and not by a terminator. Passing sizeof addr
    // would make the trailing zero bytes part of the name, and a client using the exact length
    // would not find it.
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sock.size());

    // A constructor that throws gets no destructor call, so this undoes the partial work. The
    // fields start as -1 and nullptr, which tells what has been opened so far.
    auto cleanup = [this] {
        if (mem_)
            munmap(mem_, wire::kMemSize);
        for (int fd : {listen_fd_, wake_fd_, epoll_fd_, memfd_})
            if (fd >= 0)
                own().close(fd);
    };
    try {
        listen_fd_ = lift(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listen_fd_ < 0)
            throw sys_error("socket");
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), alen) != 0) {
            if (errno == EADDRINUSE)
                throw std::runtime_error("zkboard: a board named '" + name_ + "' exists already");
            throw sys_error("bind");
        }
        if (listen(listen_fd_, 128) != 0)
            throw sys_error("listen");

        memfd_ = lift(memfd_create(("zkboard-" + name_).c_str(), MFD_CLOEXEC));
        if (memfd_ < 0)
            throw sys_error("memfd_create");
        // A new memfd has size zero, and touching the mapping past the file's end would raise
        // SIGBUS, so the size is set before the memory is used.
        if (ftruncate(memfd_, static_cast<off_t>(wire::kMemSize)) != 0)
            throw sys_error("ftruncate");
        void *p = own().mmap(nullptr, wire::kMemSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
        if (p == MAP_FAILED)
            throw sys_error("mmap");
        mem_ = static_cast<uint8_t *>(p);
        // The control block lives inside the shared memory itself. It is filled in before the
        // thread starts, so no client can be handed the memfd while it is still unset.
        ctl_ = new (mem_ + wire::kCtlOffset) wire::Control();
        ctl_->magic = wire::kMagic;
        ctl_->queue_limit.store(wire::kDefaultQueueLimit);
        // Key 0 is the bus offset; kDmaBuf hands this region out as kBusBase for chip 0.
        regions_[0] = kHostDmaBufSize; // the host DMA buffer, for the board's life
        publish_regions();

        wake_fd_ = lift(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_fd_ = lift(epoll_create1(EPOLL_CLOEXEC));
        if (wake_fd_ < 0 || epoll_fd_ < 0)
            throw sys_error("eventfd/epoll");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd_;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
        ev.data.fd = wake_fd_;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
        // Back only once the thread runs: a process that forks right after making a
        // board must not fork in the middle of the thread's start-up (a sanitizer's
        // allocator lock taken there would never be given back in the child).
        std::promise<void> running;
        auto ready = running.get_future();
        // Started last, because run() relies on the descriptors, the mapping and the control block
        // set up above.
        thread_ = std::thread([this, &running] {
            running.set_value();
            run();
        });
        ready.wait();
    } catch (...) {
        cleanup();
        throw;
    }
}

Switch::~Switch()
{
    // Wakes epoll_wait so that run() returns. The join has to come before any close, or the thread
    // could still use a descriptor number that has been closed or reused.
    eventfd_write(wake_fd_, 1);
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mu_);
    for (auto &[fd, c] : conns_)
        own().close(fd);
    conns_.clear();
    // The switch's own copies of both ends are closed only here, which is why messages stay queued
    // after a client has closed its copy.
    for (auto &[key, conv] : convs_)
        for (int fd : conv.end)
            own().close(fd);
    convs_.clear();
    for (int fd : {listen_fd_, wake_fd_, epoll_fd_, memfd_})
        own().close(fd);
    munmap(mem_, wire::kMemSize);
}

void Switch::run()
{
    epoll_event evs[32];
    for (;;) {
        int n = epoll_wait(epoll_fd_, evs, 32, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Held for the whole batch but not while waiting. accept_all, serve and what they call run
        // under this lock and so must not take mu_ themselves.
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == wake_fd_)
                return;
            if (fd == listen_fd_)
                accept_all();
            else if (conns_.count(fd))
                serve(fd);
        }
    }
}

void Switch::accept_all()
{
    // The listening socket does not block, so this takes connections until none is left. An
    // interrupt or a connection that ended before it was taken does not stop the loop.
    for (;;) {
        int fd = lift(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        ucred cred{};
        socklen_t clen = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != getuid()) {
            own().close(fd); // boards are private to their user
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            own().close(fd);
            continue;
        }
        // The new entry has chip -1, so handle() refuses everything but kHello until the
        // connection has named its chip.
        conns_[fd] = Conn{};
    }
}

void Switch::drop(int fd)
{
    // Removed from epoll explicitly before the close: epoll follows the open socket, which a
    // forked process may still hold, so closing this number alone might leave it registered.
    // Conversations are not touched.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    own().close(fd);
    conns_.erase(fd);
}

void Switch::serve(int fd)
{
    for (;;) {
        wire::Request req{};
        // The socket keeps packet boundaries, so one recv yields one request. The loop goes on
        // until the queue is empty.
        ssize_t n = recv(fd, &req, sizeof req, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            drop(fd); // the far side has gone: its descriptor or process was closed
            return;
        }
        int pass_fd = -1;
        // A packet shorter than a Request is answered with EPROTO and the connection stays open.
        // handle() sets pass_fd only for kConnect and kBusGet.
        wire::Reply rep = n == static_cast<ssize_t>(sizeof req) ? handle(conns_[fd], req, pass_fd) : failed(EPROTO);
        // When answer() returns false it has already dropped fd, so fd must not be used again
        // here.
        if (!answer(fd, rep, pass_fd))
            return;
    }
}

bool Switch::answer(int fd, const wire::Reply &rep, int pass_fd)
{
    iovec iov{const_cast<wire::Reply *>(&rep), sizeof rep};
    // The buffer is accessed as a cmsghdr, so it needs that type's alignment, which a plain char
    // array does not promise.
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // SCM_RIGHTS gives the receiver its own duplicate of the descriptor; the switch keeps pass_fd
    // open and goes on owning it. Without a descriptor the control fields stay zero.
    if (pass_fd >= 0) {
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // kill the process. A full send buffer gives EAGAIN, which also ends in a drop, so a slow
        // client cannot stall the thread.
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A client that cannot take its answer has gone or broken the protocol.
    if (n != static_cast<ssize_t>(sizeof rep)) {
        drop(fd);
        return false;
    }
    return true;
}

wire::Reply Switch::handle(Conn &c, const wire::Request &req, int &pass_fd)
{
    wire::Reply rep{};
    // kHello has to come first: later requests may use c.chip, for instance as the waiter of a
    // probe.
    if (req.op != wire::kHello && c.chip < 0)
        return failed(EPROTO);
    switch (req.op) {
    case wire::kHello:
        if (!valid_chip(req.chip))
            return failed(EINVAL);
        c.chip = req.chip;
        // Nothing clears this when the connection closes, so it means "has attached at some time".
        // kAlive is the request that looks at the present connections.
        chips_[req.chip].attached = true;
        attach_cv_.notify_all();
        return rep;
    case wire::kProbe: {
        if (!valid_chip(req.target))
            return failed(EINVAL);
        Chip &t = chips_[req.target];
        // Counts answered and unanswered probes alike; probe_count() reports the total.
        t.probes++;
        if (reachable(req.target)) {
            t.waiter = -1;
            return rep;
        }
        auto now = std::chrono::steady_clock::now();
        // Only the first failure of a run sets the start. Failed probes at 0 s, 1 s and 2 s leave
        // unanswered_since at 0 s and unanswered_last at 2 s; an answered probe ends the run by
        // setting waiter to -1.
        if (t.waiter < 0)
            t.unanswered_since = now;
        t.unanswered_last = now;
        t.waiter = c.chip;
        return failed(EHOSTUNREACH);
    }
    case wire::kRemotes: {
        if (!valid_chip(req.chip))
            return failed(EINVAL);
        std::vector<int32_t> ids;
        // A list set by set_remote_ids wins, even an empty one. Otherwise the answer is every
        // attached chip but the one asked about: with 0, 1 and 3 attached, chip 1 gets 0 and 3.
        if (chips_[req.chip].remotes) {
            ids = *chips_[req.chip].remotes;
        } else {
            for (int i = 0; i < wire::kMaxChips; i++)
                if (i != req.chip && chips_[i].attached)
                    ids.push_back(i);
        }
        rep.count = static_cast<int32_t>(std::min<std::size_t>(ids.size(), wire::kMaxChips));
        std::copy_n(ids.begin(), rep.count, rep.ids);
        return rep;
    }
    case wire::kConnect: {
        if (c.bound)
            return failed(EISCONN);
        if (!valid_chip(req.chip) || !valid_chip(req.target) || req.port < 0)
            return failed(EINVAL);
        // Ordering the two chips gives both sides the same key: 3 to 1 and 1 to 3 on port 7 both
        // become (1, 3, 7), so whoever connects second finds the existing pair.
        Key key{std::min(req.chip, req.target), std::max(req.chip, req.target), req.port};
        auto it = convs_.find(key);
        if (it == convs_.end()) {
            // Slots are handed out in rising order and not reused, so this bounds the different
            // conversations over the board's life, not those open at once.
            if (next_slot_ >= wire::kMaxConversations)
                return failed(ENOSPC);
            Conversation conv;
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, conv.end) != 0 ||
                lift_pair(conv.end) != 0)
                return failed(errno);
            // Room for the queue limit's worth of whole messages where the kernel allows it.
            int buf = 4 << 20;
            for (int e : conv.end)
                setsockopt(e, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
            conv.slot = next_slot_++;
            // Both counters are cleared before either side learns the slot number.
            ctl_->pending[conv.slot][0].store(0);
            ctl_->pending[conv.slot][1].store(0);
            it = convs_.emplace(key, conv).first;
        }
        Conversation &conv = it->second;
        // The lower chip gets side 0 and the higher side 1, so reconnecting yields the same end. A
        // chip connecting to itself alternates 0, 1, 0, 1, so that two successive connects get
        // opposite ends.
        unsigned side = req.chip < req.target ? 0 : req.chip > req.target ? 1 : (conv.self_turns++ & 1);
        pass_fd = conv.end[side];
        rep.slot = conv.slot;
        rep.side = side;
        c.bound = true;
        // A request value of 0 marks the connection as one that open_conversations() counts.
        // Having set bound, a second kConnect on this connection gets EISCONN.
        c.counted = req.value == 0;
        return rep;
    }
    case wire::kBusGet: pass_fd = memfd_; return rep;
    // A failed allocation shows as value 0, not as an error reply, so the caller has to check the
    // value.
    case wire::kBusAlloc: rep.value = alloc(req.value); return rep;
    case wire::kBusFree: return release(req.value) ? rep : failed(EINVAL);
    case wire::kDmaBuf: {
        // Chip 0's buffer is the first region; every other chip's is made at its first open.
        if (!valid_chip(req.chip))
            return failed(EINVAL);
        // A reference, so the address found below is remembered and later opens get the same
        // buffer. A failed alloc leaves 0 here and the next request tries again.
        uint64_t &addr = dma_bufs_[req.chip];
        if (addr == 0)
            addr = req.chip == 0 ? wire::kBusBase : alloc(kHostDmaBufSize);
        if (addr == 0)
            return failed(ENOMEM);
        rep.value = addr;
        return rep;
    }
    case wire::kAlive:
        if (!valid_chip(req.target))
            return failed(EINVAL);
        // 1 if at least one open connection has introduced itself as the target chip, 0 if not.
        rep.result =
            std::any_of(conns_.begin(), conns_.end(), [&](const auto &kv) { return kv.second.chip == req.target; });
        return rep;
    default: return failed(EINVAL);
    }
}

bool Switch::reachable(int chip) const
{
    const Chip &c = chips_[chip];
    // kAt looks at the clock alone, so a chip can count as reachable without having attached;
    // kNever holds even for an attached chip.
    switch (c.reach) {
    case Reach::kNever: return false;
    case Reach::kAt: return std::chrono::steady_clock::now() >= c.at;
    default: return c.attached;
    }
}

uint64_t Switch::alloc(uint64_t len)
{
    // Checking len against the bus size first keeps the rounding below from overflowing. The
    // region count is limited because publish_regions() writes each region to its own entry in the
    // shared table.
    if (len == 0 || len > wire::kBusSize || regions_.size() >= wire::kMaxRegions)
        return 0;
    // Rounds up, which works for a power-of-two alignment: with 4096, a length of 5000 becomes
    // 8192.
    len = (len + wire::kRegionAlign - 1) & ~uint64_t(wire::kRegionAlign - 1);
    uint64_t at = 0;
    // First fit over regions sorted by offset. With regions 0x0-0x1000 and 0x3000-0x4000, a length
    // of 0x2000 fits the gap at 0x1000, while 0x3000 moves on to 0x4000. If no gap fits, at ends
    // up behind the last region.
    for (auto &[off, l] : regions_) {
        if (off >= at + len)
            break;
        at = off + l;
    }
    if (at + len > wire::kBusSize)
        return 0;
    // Cleared before it is published, so the new owner starts with zeroes.
    zero(at, len);
    regions_[at] = len;
    publish_regions();
    return wire::kBusBase + at;
}

bool Switch::release(uint64_t addr)
{
    if (addr < wire::kBusBase)
        return false;
    // Only the exact start address of a region is found; an address inside one is refused. Offset
    // 0 is tested separately below because dma_bufs_[0] stays 0 until chip 0 first asks for its
    // buffer.
    auto it = regions_.find(addr - wire::kBusBase);
    // The chips' DMA buffers stay for the board's life.
    if (it == regions_.end() || std::find(dma_bufs_.begin(), dma_bufs_.end(), addr) != dma_bufs_.end() ||
        it->first == 0)
        return false;
    // Copied out because the erase invalidates the iterator and zero() still needs both.
    uint64_t off = it->first, len = it->second;
    regions_.erase(it);
    publish_regions();
    zero(off, len); // gives the pages back
    return true;
}

void Switch::zero(uint64_t off, uint64_t len)
{
    // Punching a hole makes the range read as zero and frees its pages; the kernel accepts it only
    // together with KEEP_SIZE. If it fails, memset gives the same contents but keeps the pages.
    if (fallocate(memfd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                  static_cast<off_t>(len)) != 0)
        std::memset(mem_ + off, 0, len);
}

void Switch::publish_regions()
{
    // A reader that sees any word written here sees the odd count too (release
    // stores after it), and tries again.
    uint32_t s = ctl_->seq.load(std::memory_order_relaxed);
    // The count is even at rest and odd during an update, for example 4, 5, 6. Writers must not
    // overlap: they hold mu_, or run in the constructor before the thread exists.
    ctl_->seq.store(s + 1, std::memory_order_relaxed);
    uint32_t i = 0;
    for (auto &[off, len] : regions_) {
        ctl_->regions[i].off.store(off, std::memory_order_release);
        ctl_->regions[i].len.store(len, std::memory_order_release);
        i++;
    }
    uint32_t old = ctl_->used.load(std::memory_order_relaxed);
    // When the table shrinks, the entries left over get length 0. Going from three regions to two
    // clears entry 2.
    for (uint32_t j = i; j < old; j++)
        ctl_->regions[j].len.store(0, std::memory_order_release);
    ctl_->used.store(i, std::memory_order_release);
    ctl_->seq.store(s + 2, std::memory_order_release);
}

void Switch::set_remote_ids(int chip, std::vector<int32_t> ids)
{
    if (!valid_chip(chip))
        return;
    std::lock_guard lock(mu_);
    // Takes effect at the next kRemotes request. The ids are not checked, and handle() sends at
    // most kMaxChips of them.
    chips_[chip].remotes = std::move(ids);
}

void Switch::set_reachable_after(int chip, std::chrono::milliseconds after)
{
    if (!valid_chip(chip))
        return;
    std::lock_guard lock(mu_);
    // Replaces an earlier set_never_reachable, and the delay counts from this call.
    chips_[chip].reach = Reach::kAt;
    chips_[chip].at = std::chrono::steady_clock::now() + after;
}

void Switch::set_never_reachable(int chip)
{
    if (!valid_chip(chip))
        return;
    std::lock_guard lock(mu_);
    chips_[chip].reach = Reach::kNever;
}

void Switch::set_queue_limit(std::size_t messages)
{
    // Clamped, since a plain cast would wrap 2^32 to 0. The value is an atomic in shared memory,
    // so mu_ is not needed.
    ctl_->queue_limit.store(static_cast<uint32_t>(std::min<std::size_t>(messages, UINT32_MAX)));
}

int Switch::probe_count(int chip) const
{
    if (!valid_chip(chip))
        return 0;
    std::lock_guard lock(mu_);
    return chips_[chip].probes;
}

std::vector<std::pair<int, int>> Switch::awaited(std::chrono::milliseconds at_least) const
{
    // Still waited for: probed within the last second, by a polling link wait.
    auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<int, int>> out;
    std::lock_guard lock(mu_);
    for (int i = 0; i < wire::kMaxChips; i++) {
        const Chip &t = chips_[i];
        // Each pair is the missing chip and the chip that probed it last. An attached chip is left
        // out even if its reach setting still makes probes fail.
        if (t.waiter >= 0 && !t.attached && now - t.unanswered_since >= at_least &&
            now - t.unanswered_last < std::chrono::seconds(1))
            out.emplace_back(i, t.waiter);
    }
    return out;
}

int Switch::open_conversations() const
{
    // Asked of the kernel now rather than of the switch thread's bookkeeping, so a
    // close that has returned in any process is already seen here.
    std::lock_guard lock(mu_);
    std::vector<pollfd> fds;
    // mu_ keeps the switch thread from closing these descriptors during the poll. POLLHUP and
    // POLLERR are reported without being asked for.
    for (const auto &[fd, c] : conns_)
        if (c.counted)
            fds.push_back({fd, POLLRDHUP, 0});
    if (fds.empty())
        return 0;
    // A timeout of 0 only takes a snapshot, so the lock is not held for a wait. A failed poll
    // returns -1, which callers must tell apart from a count.
    if (poll(fds.data(), fds.size(), 0) < 0)
        return -1;
    int n = 0;
    for (const pollfd &p : fds)
        n += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    return n;
}

bool Switch::attached(int chip) const
{
    if (!valid_chip(chip))
        return false;
    std::lock_guard lock(mu_);
    return chips_[chip].attached;
}

bool Switch::wait_attached(int chip, std::chrono::milliseconds timeout) const
{
    if (!valid_chip(chip))
        return false;
    std::unique_lock lock(mu_);
    // The wait gives up mu_ while it sleeps, which lets the switch thread handle the kHello that
    // ends it. A chip attached earlier returns true at once, and a timeout returns false.
    return attach_cv_.wait_for(lock, timeout, [&] { return chips_[chip].attached; });
}

} // namespace zkboard::detail
