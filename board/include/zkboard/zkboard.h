/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The virtual board, as tests, examples and board programs drive it.
 *
 * A board is a set of chips (processes or scripted peers) that share one
 * message switch and one bus address space. Every process finds its board
 * through the environment: ZKBOARD_NAME names the board, ZKBOARD_CHIP is the
 * chip id this process plays (default 0, the host).
 *
 * Chips: a chip is reachable (mcc PROBE_TARGET answers 0) once a process or a
 * Peer playing it has attached to the board, unless configured otherwise.
 */
#ifndef ZKBOARD_ZKBOARD_H
#define ZKBOARD_ZKBOARD_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zkboard/api.h"
#include "zkboard/devices.h"
#include "zkboard/faults.h"

namespace zkboard {

using namespace std::chrono_literals;

inline constexpr std::size_t kMsgHeadSize = dev::kMsgHeadSize;
inline constexpr std::size_t kMsgMaxSize = dev::kMsgMaxSize; // header + 1036 body bytes
inline constexpr std::size_t kHostDmaBufSize = 32u << 20;    // each chip's DMA buffer, >= kHostFrameBytes
static_assert(kHostDmaBufSize >= dev::kHostFrameBytes);
/* The port word that mcc DEFAULT_ATTR leaves in a record (the rest is 0, the remote list -1). */
inline constexpr int32_t kMccDefaultPort = dev::kMccDefaultPort;

/* One message as it travelled: the bytes of one write. */
struct ZKB_API Message {
    std::vector<uint8_t> bytes;

    uint32_t target() const;
    uint32_t type() const;
    uint32_t len() const; // header field as written by the sender
    int32_t retval() const;
    std::span<const uint8_t> body() const;   // bytes after the header
    template <typename T> T body_as() const; // copy of the first sizeof(T) body bytes (zero-padded)

    static Message make(uint32_t target, uint32_t type, int32_t retval, std::span<const uint8_t> body = {});
};

/*
 * A board in this process: starts the board's switch in a background thread,
 * creates its bus memory, and sets ZKBOARD_NAME (and ZKBOARD_CHIP=0) in this
 * process's environment so the emulation here and every child started later
 * attach to it; ZKBOARD_RUNTIME_DIR names its private directory (0700, a new
 * one in $XDG_RUNTIME_DIR when that is the user's own and no one else may
 * write it, else in /tmp) for the files the programs' layers keep while the
 * board runs. The destructor stops it and removes everything it made.
 * Names are unique per instance unless given; two boards never meet.
 */
class ZKB_API Board {
public:
    Board();
    explicit Board(std::string name);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &name() const;

    /* Remote ids that mcc QUERY_REMOTES reports to `chip`, written from record offset 12;
     * a -1 follows them if there is room (at most 31 words). Default: every chip id that
     * has attached so far other than `chip`, ascending, e.g. {1} for the host. */
    void set_remote_ids(int chip, std::vector<int32_t> ids);
    /* Reachability of `chip` for PROBE_TARGET: reachable `after` the call, or never.
     * Either replaces the default (reachable once attached): a chip set reachable after
     * a delay needs no process or Peer playing it. */
    void set_reachable_after(int chip, std::chrono::milliseconds after);
    void set_never_reachable(int chip);
    /* Messages waiting at the far end of a conversation before a write fails at once with
     * EAGAIN (default 8192). Below it, a write whose socket buffer is full waits for room
     * while a process or Peer plays the far chip, and fails with EAGAIN when none does. */
    void set_queue_limit(std::size_t messages);
    /* PROBE_TARGET requests seen for `chip` so far (to observe a polling link wait). */
    int probe_count(int chip) const;
    /* Chips that nothing plays and that a process has probed in vain for `at_least`, still
     * probing (within the last second): the chip, and the chip of the last prober. */
    struct Awaited {
        int chip;
        int by;
    };
    std::vector<Awaited> awaited(std::chrono::milliseconds at_least) const;
    /* Number of conversations currently connected (all chips); 0 after every close.
     * Each connected mcc descriptor counts once, in whatever process; Peers do not count. */
    int open_conversations() const;
    /* Waits until a process or Peer playing `chip` has attached; false after `timeout`. */
    bool wait_attached(int chip, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/*
 * A scripted chip: plays chip `chip` on conversation (target, port) of the board
 * named by ZKBOARD_NAME (or of `board`). Messages the far end wrote before the
 * Peer existed are waiting for it.
 */
class ZKB_API Peer {
public:
    Peer(int chip, int target, int port);
    Peer(const Board &board, int chip, int target, int port);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    /* Next message from the far end, or nullopt after `timeout`. */
    std::optional<Message> receive(std::chrono::milliseconds timeout = 5000ms);
    /* True if nothing arrives within `quiet`. */
    bool silent(std::chrono::milliseconds quiet = 50ms);
    /* Sends raw bytes as one message (0 to 1052 bytes, short or odd ones included). */
    bool send_raw(std::span<const uint8_t> bytes);
    /* Sends header + body. */
    bool send(const Message &msg);
    /* Sends a reply: u32Target = this chip's target, given type and retval, body. */
    bool reply(uint32_t type, int32_t retval, std::span<const uint8_t> body = {});

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/*
 * Bus memory of the board named by ZKBOARD_NAME: one address space shared by
 * every chip's process. The host DMA buffer (chip 0's /dev/pcie_dma) is its first
 * region; every other chip's /dev/pcie_dma has a buffer of the same size of its own,
 * made at that chip's first open and kept for the board's life.
 */
namespace bus {
/* Bus address of the host DMA buffer (what PCIE_DMA_IOC_GET_PHYADDR reports to chip 0). */
ZKB_API uint64_t host_dma_addr();
/* Allocates a new region of `len` bytes (zeroed); returns its bus address, 0 if full. */
ZKB_API uint64_t alloc(std::size_t len);
/* Gives a region back; false if `addr` is not the start of a region. */
ZKB_API bool free(uint64_t addr);
/* Maps [addr, addr + len) into this process; nullptr if the range is not inside one region.
 * Mappings are cached and live until the process ends (in the process of the Board
 * itself: until that Board is destroyed). */
ZKB_API uint8_t *map(uint64_t addr, std::size_t len);
} // namespace bus

template <typename T> T Message::body_as() const
{
    T v{};
    auto b = body();
    std::size_t n = b.size() < sizeof(T) ? b.size() : sizeof(T);
    std::copy_n(b.data(), n, reinterpret_cast<uint8_t *>(&v));
    return v;
}

} // namespace zkboard

#endif /* ZKBOARD_ZKBOARD_H */
