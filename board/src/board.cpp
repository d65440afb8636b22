/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The board's test API: Board (a switch in this process), Peer (a scripted
 * chip), Message and the bus memory functions.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "client.h"
#include "switch.h"
#include "zkboard/zkboard.h"
#include "zklaunch/env.h"

namespace zkboard {

using detail::own;

namespace {

// Copies with memcpy because a byte vector promises no alignment for a 32-bit read. A word that is
// not wholly there reads as 0: of a 10-byte message the words at 0 and 4 are returned, but the one
// at 8 needs 12 bytes and gives 0. So a 0 from the accessors may also mean a truncated header.
uint32_t header_word(const std::vector<uint8_t> &b, std::size_t off)
{
    uint32_t v = 0;
    if (b.size() >= off + 4)
        std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The pid keeps processes apart, the counter keeps the boards of one process apart, and the random
// word tells a later process with a reused pid from an earlier one.
std::string unique_name()
{
    static std::atomic<unsigned> counter{0};
    uint32_t rnd = 0;
    // Without blocking, getrandom can fail early after boot; a stack address mixed with the time
    // then stands in, which is enough beside the pid and the counter.
    if (getrandom(&rnd, sizeof rnd, GRND_NONBLOCK) != sizeof rnd)
        rnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rnd)) ^ static_cast<uint32_t>(time(nullptr));
    char buf[64];
    // At its longest this is 1 + 11 + 1 + 10 + 1 + 8 = 32 characters, so 64 bytes cannot be
    // overrun.
    std::snprintf(buf, sizeof buf, "b%d-%u-%08x", static_cast<int>(getpid()), counter++, rnd);
    return buf;
}

/* The board's private directory: a new one (mkdtemp: 0700, a name no one can
 * guess), in the user's runtime directory when that is the user's own and no one
 * else may write it, else in /tmp. Empty when none can be made. */
std::string make_runtime_dir()
{
    std::string base = "/tmp";
    if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        struct stat st;
        // The checks are made on the opened descriptor, so owner and mode belong to the same
        // directory.
        int fd = own().open(xdg, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // 022 is write permission for group and others: mode 0700 passes, 0770 leaves 020 set and
        // falls back to /tmp.
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0)
            base = xdg;
        if (fd >= 0)
            own().close(fd);
    }
    std::string path = base + "/zkboard-XXXXXX";
    // mkdtemp overwrites the six X in place, so path holds the final name afterwards.
    if (!mkdtemp(path.data()))
        return {};
    return path;
}

/* Removes the board's directory and the files in it, no link followed: what is
 * there was made by the board's programs, and nothing below it is another's. */
void remove_runtime_dir(const std::string &path)
{
    if (path.empty())
        return;
    int fd = own().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // closedir also closes the descriptor given to fdopendir, so the scan runs on a duplicate
        // and fd stays ours to close.
        int scan = dup(fd);
        if (DIR *d = scan >= 0 ? fdopendir(scan) : nullptr) {
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlinkat(fd, e->d_name, 0);
            closedir(d);
        } else if (scan >= 0) {
            // A failed fdopendir has not taken the descriptor over, so it is closed here.
            own().close(scan);
        }
        own().close(fd);
    }
    rmdir(path.c_str());
}

// Keeps unset apart from set but empty, so that restore() can bring back either. The value is
// copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char *name, const std::optional<std::string> &v)
{
    if (v)
        setenv(name, v->c_str(), 1);
    else
        unsetenv(name);
}

// Milliseconds to poll until `deadline`, rounded up so that a wait never ends early.
int wait_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0, as poll takes a negative timeout to mean wait without end. With
    // 0.3 ms left the result is 1.
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), INT32_MAX)) : 0;
}

// A ZKBOARD_CHIP that names no chip counts as chip 0 for bus requests.
int bus_chip()
{
    int chip = detail::current_chip();
    return chip < 0 ? 0 : chip;
}

} // namespace

/* ---- Message ---- */

uint32_t Message::target() const
{
    return header_word(bytes, 0);
}
uint32_t Message::type() const
{
    return header_word(bytes, 4);
}
// The length the header claims; it is not compared with the bytes that are there, which body()
// goes by.
uint32_t Message::len() const
{
    return header_word(bytes, 8);
}
int32_t Message::retval() const
{
    // The word is carried unsigned and read back as signed: 0xFFFFFFA1 is -95.
    return static_cast<int32_t>(header_word(bytes, 12));
}

// A view into bytes, valid only until that vector changes or goes. The size test comes first
// because subspan past the end is undefined.
std::span<const uint8_t> Message::body() const
{
    if (bytes.size() <= kMsgHeadSize)
        return {};
    return std::span<const uint8_t>(bytes).subspan(kMsgHeadSize);
}

Message Message::make(uint32_t target, uint32_t type, int32_t retval, std::span<const uint8_t> body)
{
    Message m;
    m.bytes.resize(kMsgHeadSize + body.size());
    // The order target, type, length, retval must match the offsets 0, 4, 8 and 12 that the
    // accessors read.
    uint32_t head[4] = {target, type, static_cast<uint32_t>(body.size()), static_cast<uint32_t>(retval)};
    std::memcpy(m.bytes.data(), head, sizeof head);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!body.empty())
        std::memcpy(m.bytes.data() + kMsgHeadSize, body.data(), body.size());
    return m;
}

/* ---- Board ---- */

struct Board::Impl {
    // The old values are read while Impl is built, before Board's constructor overwrites the
    // environment; moving them later would save the new board's own values.
    std::optional<std::string> old_name = env(zklaunch::env::kBoardName);
    std::optional<std::string> old_chip = env(zklaunch::env::kBoardChip);
    std::optional<std::string> old_dir = env(zklaunch::env::kBoardRuntimeDir);
    detail::Switch sw;
    // Declared after sw, so if building the switch throws, no directory has been made that would
    // be left behind.
    std::string dir;
    explicit Impl(std::string name) : sw(std::move(name)), dir(make_runtime_dir()) {}
};

Board::Board() : Board(unique_name()) {}

Board::Board(std::string name) : impl_(std::make_unique<Impl>(std::move(name)))
{
    // From here current_board() names this board, in this process and in children started with its
    // environment.
    setenv(zklaunch::env::kBoardName, impl_->sw.name().c_str(), 1);
    setenv(zklaunch::env::kBoardChip, "0", 1);
    // Unset rather than left alone, or an enclosing board's directory would be taken for this
    // one's.
    if (impl_->dir.empty())
        unsetenv(zklaunch::env::kBoardRuntimeDir);
    else
        setenv(zklaunch::env::kBoardRuntimeDir, impl_->dir.c_str(), 1);
}

Board::~Board()
{
    // impl_ is still whole while this body runs; the switch itself goes afterwards. Nested boards
    // have to end in reverse order, since each puts back the names it found when it was made.
    detail::bus_forget(impl_->sw.name());
    // Give the environment back as it was, so an enclosing board is current again.
    restore(zklaunch::env::kBoardName, impl_->old_name);
    restore(zklaunch::env::kBoardChip, impl_->old_chip);
    restore(zklaunch::env::kBoardRuntimeDir, impl_->old_dir);
    remove_runtime_dir(impl_->dir);
}

const std::string &Board::name() const
{
    return impl_->sw.name();
}
void Board::set_remote_ids(int chip, std::vector<int32_t> ids)
{
    impl_->sw.set_remote_ids(chip, std::move(ids));
}
void Board::set_reachable_after(int chip, std::chrono::milliseconds after)
{
    impl_->sw.set_reachable_after(chip, after);
}
void Board::set_never_reachable(int chip)
{
    impl_->sw.set_never_reachable(chip);
}
void Board::set_queue_limit(std::size_t messages)
{
    impl_->sw.set_queue_limit(messages);
}
int Board::probe_count(int chip) const
{
    return impl_->sw.probe_count(chip);
}
std::vector<Board::Awaited> Board::awaited(std::chrono::milliseconds at_least) const
{
    std::vector<Awaited> out;
    for (auto [chip, by] : impl_->sw.awaited(at_least))
        out.push_back({chip, by});
    return out;
}
int Board::open_conversations() const
{
    return impl_->sw.open_conversations();
}
bool Board::wait_attached(int chip, std::chrono::milliseconds timeout) const
{
    return impl_->sw.wait_attached(chip, timeout);
}

/* ---- Peer ---- */

struct Peer::Impl {
    int ctl = -1;
    detail::ConvEnd conv;
    int chip, target, port;

    Impl(const std::string &board, int chip_, int target_, int port_) : chip(chip_), target(target_), port(port_)
    {
        ctl = detail::connect_switch(board, chip);
        if (ctl < 0)
            throw std::runtime_error("zkboard::Peer: no board '" + board + "' to attach to");
        if (!detail::conv_connect(ctl, board, chip, target, port, conv, true)) {
            // The text is taken before close, which may change errno.
            std::string why = std::strerror(errno);
            // A constructor that throws gets no destructor call, so ctl has to be closed by hand.
            own().close(ctl);
            throw std::runtime_error("zkboard::Peer: cannot connect chip " + std::to_string(chip) + " to (" +
                                     std::to_string(target) + ", " + std::to_string(port) + "): " + why);
        }
    }
    ~Impl()
    {
        own().close(conv.fd);
        own().close(ctl);
    }
};

// Attaches to the board that is current at this moment; a later change of the environment does not
// move the peer.
Peer::Peer(int chip, int target, int port) : impl_(std::make_unique<Impl>(detail::current_board(), chip, target, port))
{
}

Peer::Peer(const Board &board, int chip, int target, int port)
    : impl_(std::make_unique<Impl>(board.name(), chip, target, port))
{
}

Peer::~Peer() = default;

std::optional<Message> Peer::receive(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        int left = wait_ms(deadline);
        pollfd p{impl_->conv.fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (r > 0) {
            // Does not block even if the message poll reported is gone by now; EAGAIN leads back
            // to poll with the time that is left.
            ssize_t n = recv(impl_->conv.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n >= 0) {
                // recv returns 0 both for an empty message and for a closed connection; the hangup
                // flag tells them apart.
                if (n == 0 && (p.revents & POLLHUP))
                    return std::nullopt; // the board went away
                // Lowers the waiting count, which makes room under the queue limit for the sender.
                detail::conv_took(impl_->conv);
                buf.resize(static_cast<std::size_t>(n));
                return Message{std::move(buf)};
            }
            if (errno != EAGAIN && errno != EINTR)
                return std::nullopt;
        }
        // Gives up only after a poll with no time left, so a timeout of 0 still looks once.
        if (r == 0 && left == 0)
            return std::nullopt;
    }
}

bool Peer::silent(std::chrono::milliseconds quiet)
{
    // Only looks: a message that arrives stays for the next receive().
    pollfd p{impl_->conv.fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + quiet;
    for (;;) {
        int left = wait_ms(deadline);
        int r = poll(&p, 1, left);
        // poll reports a hangup even when not asked for it, so a closed conversation also ends the
        // wait with false.
        if (r > 0)
            return false;
        if ((r == 0 && left == 0) || (r < 0 && errno != EINTR))
            return true;
    }
}

bool Peer::send_raw(std::span<const uint8_t> bytes)
{
    if (bytes.size() > kMsgMaxSize)
        return false;
    // No far_alive is passed, so a full socket buffer makes this fail at once instead of waiting.
    return detail::conv_send(impl_->conv, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool Peer::send(const Message &msg)
{
    return send_raw(msg.bytes);
}

bool Peer::reply(uint32_t type, int32_t retval, std::span<const uint8_t> body)
{
    return send(Message::make(static_cast<uint32_t>(impl_->target), type, retval, body));
}

/* ---- bus ---- */

namespace bus {

uint64_t host_dma_addr()
{
    return wire::kBusBase;
}

// Uses a connection of its own for the one request. 0 means failure, whether the switch refused or
// could not be reached.
uint64_t alloc(std::size_t len)
{
    wire::Request req{};
    req.op = wire::kBusAlloc;
    req.chip = bus_chip();
    req.value = len;
    wire::Reply rep{};
    if (!detail::call_once(detail::current_board(), req.chip, req, rep) || rep.result < 0)
        return 0;
    return rep.value;
}

bool free(uint64_t addr)
{
    wire::Request req{};
    req.op = wire::kBusFree;
    req.chip = bus_chip();
    req.value = addr;
    wire::Reply rep{};
    return detail::call_once(detail::current_board(), req.chip, req, rep) && rep.result == 0;
}

uint8_t *map(uint64_t addr, std::size_t len)
{
    // The local pointer is dropped on return; the cache keeps the memory mapped. The address is
    // therefore good only until bus_forget(), unless a conversation end still holds the same
    // mapping.
    auto b = detail::bus_of(detail::current_board(), bus_chip());
    return b ? b->map(addr, len) : nullptr;
}

} // namespace bus

} // namespace zkboard
