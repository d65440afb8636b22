/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Both ends of a ring transfer between two chips' processes, as the end-to-end
 * test and the throughput benchmark run them: chip 1 owns the ring (its
 * /dev/pcie_dma buffer) and tells chip 0 where it lies; chip 0 gathers each
 * chunk in its local buffer (its own /dev/pcie_dma buffer) and sends it with
 * PCIV_Trans_SendData while a sender thread follows the releases.
 *
 * Every chunk starts with a header (sequence number, length, checksum of the
 * rest), so that the receiver sees anything lost, duplicated, reordered,
 * cut or corrupted.
 */
#ifndef ZK_RING_PEER_H
#define ZK_RING_PEER_H

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pciv_trans.h"

namespace ringpeer {

constexpr int kWriteDonePort = 200;
constexpr int kReadDonePort = 201;
constexpr int kSetupPort = 202; // ring address, end of stream, verdict

struct ChunkHeader {
    uint32_t seq;
    uint32_t len; // whole chunk, header included
    uint64_t sum; // of the bytes after the header
};
constexpr uint32_t kMinChunk = sizeof(ChunkHeader);

uint64_t Checksum(const uint8_t *p, std::size_t n);
/* A chunk of `len` bytes (at least kMinChunk): header and a payload that depends on seq. */
void MakeChunk(uint32_t seq, uint32_t len, uint8_t *out);
/* Chunk sizes that add up to at least `total` bytes for a ring of ring_len bytes: exactly
 * half the ring, sizes that do not divide the ring (so that regions wrap), small ones. */
std::vector<uint32_t> ChunkPlan(uint64_t total, uint32_t ring_len, uint32_t seed);

struct Verdict {
    bool ok = false;
    uint32_t chunks = 0;
    uint64_t bytes = 0;
    std::string error; // the receiver's first complaint
    // When the last region came back to chip 0: the end of the transfer as a rate sees it.
    std::chrono::steady_clock::time_point all_back{};
};

/* Chip 1: owns a ring of ring_len bytes, takes chunks until chip `sender` says the stream
 * has ended, and sends its verdict back. When check_payload is false only the headers are
 * checked. Returns 0 when every chunk arrived intact. */
int RunReceiver(int sender, uint32_t ring_len, bool check_payload, const std::vector<uint32_t> &plan);

/* Chip 0: the producer and its sender thread. */
class Sender {
public:
    /* Opens the ports toward `receiver`, waits for the ring's address, maps a local
     * buffer of max_chunk bytes and starts the sender thread. */
    Sender(int receiver, uint32_t max_chunk);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    const std::string &error() const { return error_; }
    uint32_t ring_len() const { return static_cast<uint32_t>(rec_.stRing.s32RingLen); }
    /* Gathers one chunk in the local buffer and sends it, trying again while the ring is full. */
    bool Send(const uint8_t *chunk, uint32_t len);
    /* Tells the receiver how many chunks were sent, waits until every region is released,
     * stops the thread and returns the receiver's verdict. */
    Verdict Finish();

private:
    int receiver_;
    PCIV_TRANS_SENDER_S rec_{};
    uint8_t *map_ = nullptr;
    std::size_t map_len_ = 0;
    int dma_fd_ = -1;
    bool thread_started_ = false;
    pthread_t thread_{};
    std::string error_;
};

} // namespace ringpeer

#endif
