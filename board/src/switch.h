/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The message switch of one board: it owns the board's name (an abstract
 * socket of this user), its bus memory, the chips that have attached and
 * every conversation's pair of ends. It runs in a thread of the process that
 * made the board (a test's Board, or the launcher).
 *
 * A conversation (chip a, chip b, port) is a pair of connected seqpacket
 * sockets that the switch creates at the first connect of either side and
 * keeps for the board's life. Each side gets its end; a message written at
 * one end lies in the other end's kernel queue before the write returns, so
 * it is queued when the far side has not connected yet and visible at once
 * when it has.
 */
#ifndef ZKBOARD_SWITCH_H
#define ZKBOARD_SWITCH_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "wire.h"

namespace zkboard::detail {

class Switch {
public:
    /* Takes the name and starts the switch; throws std::runtime_error if the name is taken. */
    explicit Switch(std::string name);
    ~Switch();
    Switch(const Switch &) = delete;
    Switch &operator=(const Switch &) = delete;

    const std::string &name() const { return name_; }

    void set_remote_ids(int chip, std::vector<int32_t> ids);
    void set_reachable_after(int chip, std::chrono::milliseconds after);
    void set_never_reachable(int chip);
    void set_queue_limit(std::size_t messages);
    int probe_count(int chip) const;
    std::vector<std::pair<int, int>> awaited(std::chrono::milliseconds at_least) const;
    int open_conversations() const;
    bool wait_attached(int chip, std::chrono::milliseconds timeout) const;
    bool attached(int chip) const;

private:
    struct Conn {
        int chip = -1;
        bool bound = false;   // carries a conversation end
        bool counted = false; // ... for a device descriptor (not a Peer)
    };
    struct Conversation {
        int end[2] = {-1, -1};
        uint32_t slot = 0;
        unsigned self_turns = 0; // a chip talking to itself: ends in turn
    };
    enum class Reach { kAttached, kAt, kNever };
    struct Chip {
        Reach reach = Reach::kAttached;
        std::chrono::steady_clock::time_point at{};
        std::optional<std::vector<int32_t>> remotes;
        int probes = 0;
        bool attached = false;
        // Unanswered probes since the last answered one: the first's and the last's
        // time and the chip that made the last (-1: none).
        std::chrono::steady_clock::time_point unanswered_since{};
        std::chrono::steady_clock::time_point unanswered_last{};
        int waiter = -1;
    };
    using Key = std::tuple<int, int, int>; // lower chip, higher chip, port

    void run();
    void accept_all();
    void drop(int fd);
    void serve(int fd);
    bool answer(int fd, const wire::Reply &rep, int pass_fd = -1);
    wire::Reply handle(Conn &c, const wire::Request &req, int &pass_fd);
    bool reachable(int chip) const;
    uint64_t alloc(uint64_t len);
    bool release(uint64_t addr);
    void publish_regions();
    void zero(uint64_t off, uint64_t len);

    std::string name_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int epoll_fd_ = -1;
    int memfd_ = -1;
    uint8_t *mem_ = nullptr;
    wire::Control *ctl_ = nullptr;

    mutable std::mutex mu_;
    mutable std::condition_variable attach_cv_;
    std::map<int, Conn> conns_; // by descriptor
    std::map<Key, Conversation> convs_;
    uint32_t next_slot_ = 0;
    std::array<Chip, wire::kMaxChips> chips_{};
    std::map<uint64_t, uint64_t> regions_;             // bus offset -> length
    std::array<uint64_t, wire::kMaxChips> dma_bufs_{}; // bus address of each chip's DMA buffer, 0: none yet
    std::thread thread_;
};

} // namespace zkboard::detail

#endif
