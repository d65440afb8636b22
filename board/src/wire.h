/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the processes of one board share: the layout of the bus memory file
 * and its control area, and the requests a process sends to the board's
 * message switch over its connection.
 *
 * The bus memory is one memfd per board. Its first kBusSize bytes are the bus
 * address space (bus address = kBusBase + offset), the host DMA buffer being
 * the first region at offset 0. The control area after it holds the region
 * table (written by the switch only, read by every process under a sequence
 * count) and the message counts of each conversation, which the writers and
 * readers of a conversation keep themselves.
 */
#ifndef ZKBOARD_WIRE_H
#define ZKBOARD_WIRE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zkboard/zkboard.h"

namespace zkboard::wire {

inline constexpr uint64_t kBusBase = 0x40000000ull;
inline constexpr std::size_t kBusSize = 512u << 20;
inline constexpr std::size_t kRegionAlign = 4096;
inline constexpr int kMaxRegions = 1024;
inline constexpr int kMaxConversations = 4096;
inline constexpr int kMaxChips = 32;
/* Messages waiting at one end before a write fails at once. Deeper than any ring
 * transfer needs: a 16 MiB ring of 4 KiB regions has 4,095 regions outstanding. */
inline constexpr uint32_t kDefaultQueueLimit = 8192;
inline constexpr uint32_t kMagic = 0x5a4b4231; // "ZKB1"

struct Region {
    std::atomic<uint64_t> off; // from the start of the bus
    std::atomic<uint64_t> len; // 0: slot unused
};

struct Control {
    uint32_t magic;
    std::atomic<uint32_t> queue_limit;
    std::atomic<uint32_t> seq;  // odd while the switch rewrites the region table
    std::atomic<uint32_t> used; // region slots in use are all below this
    Region regions[kMaxRegions];
    // pending[c][s]: messages written toward side s of conversation c and not yet read.
    std::atomic<int32_t> pending[kMaxConversations][2];
};

inline constexpr std::size_t kCtlOffset = kBusSize;
inline constexpr std::size_t kCtlSize = (sizeof(Control) + 4095) & ~std::size_t(4095);
inline constexpr std::size_t kMemSize = kBusSize + kCtlSize;

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the control area is shared between processes: its atomics must not hide a lock");
static_assert(kHostDmaBufSize <= kBusSize && kHostDmaBufSize % kRegionAlign == 0);

enum Op : uint32_t {
    kHello = 1, // first request of every connection: the chip this process plays
    kProbe,     // is `target` reachable?
    kRemotes,   // remote ids reported to `chip`
    kConnect,   // bind this connection to (target, port): the conversation end comes with the reply;
                // value 1: for a Peer, which open_conversations() does not count
    kBusGet,    // the bus memory file comes with the reply
    kBusAlloc,  // value: length; reply value: bus address or 0
    kBusFree,   // value: bus address
    kDmaBuf,    // reply value: bus address of the DMA buffer of `chip` (/dev/pcie_dma)
    kAlive,     // result 1 while a process or Peer playing `target` is attached, else 0
};

struct Request {
    uint32_t op;
    int32_t chip;
    int32_t target;
    int32_t port;
    uint64_t value;
    int32_t pid;
    int32_t pad;
};

struct Reply {
    int64_t result; // -1: failed with err
    int32_t err;
    int32_t count; // kRemotes: ids that follow
    int32_t ids[kMaxChips];
    uint32_t slot; // kConnect: conversation counter slot
    uint32_t side; // kConnect: which end this is (0 or 1)
    uint64_t value;
};

static_assert(sizeof(Request) == 32);

/* Abstract socket name of a board: only processes of the same user find it. */
inline std::string socket_name(const std::string &board, unsigned uid)
{
    return "zkboard." + std::to_string(uid) + "." + board;
}

} // namespace zkboard::wire

#endif
