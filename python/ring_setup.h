/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What both ends of a ring transfer set up before the first piece: their
 * arguments checked, the message ports toward the peer, this chip's DMA buffer
 * claimed and mapped, and the receiver's word on the setup port that says
 * where its ring is (type 100: the ring's bus address and size, as
 * examples/ring_transfer.c sends it).
 */
#ifndef ZK_PYTHON_RING_SETUP_H
#define ZK_PYTHON_RING_SETUP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sample_pciv_host.h"

namespace zkpy {

constexpr uint32_t kDmaBufferLen = SAMPLE_PCIV_FRAME_BUF_SIZE; // what every chip's DMA buffer holds at least
constexpr unsigned kPollUs = 1000;

/* The seconds a wait may take (0: as long as it takes); ValueError for one not above 0. */
double timeout_of(std::optional<double> t);
/* ValueError for a port that is not a message port of the transfers, or a peer that is no chip id. */
void check_port(const char *name, int port);
void check_peer(int peer);

/* This chip's DMA buffer, mapped; given back when the last view of it goes. */
struct DmaMap {
    int fd = -1;
    uint8_t *addr = nullptr;
    size_t len = 0;
    uint64_t bus = 0;
    ~DmaMap();
};
std::shared_ptr<DmaMap> map_dma(size_t len);

/* The message ports of one end toward its peer, closed again when it closes. */
struct Ports {
    int peer = -1;
    std::vector<int> open;
    ~Ports();
};
std::shared_ptr<Ports> open_ports(int peer, const std::vector<int> &ports, double timeout);

/* Claims the chip's DMA buffer for one end, given back with the end. */
struct DmaClaim {
    DmaClaim();
    ~DmaClaim();
};

/* The sender waits for the receiver's ring (address, size); the receiver tells it. */
std::pair<uint64_t, uint32_t> wait_ring(int peer, int port, double timeout);
void tell_ring(int peer, int port, uint64_t bus, uint32_t size);

} // namespace zkpy

#endif
