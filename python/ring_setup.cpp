/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The ring transfer's setup: checks, ports, the DMA buffer and the ring's address on the setup port. */
#include "ring_setup.h"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "console.h"
#include "dma_claim.h"
#include "errors.h"
#include "library_calls.h"
#include "pciv_msg.h"
#include "waits.h"

namespace zkpy {

namespace py = pybind11;

namespace {

constexpr uint32_t kMsgRing = 100; // the receiver's ring, on the setup port
// The message body as it travels between the chips: 8 + 4 + 4 = 16 bytes. The last field spells
// out what would otherwise be padding, so tell_ring() sends it as 0.
struct RingInfo {
    uint64_t u64PhyAddr;
    uint32_t u32Len;
    uint32_t u32Pad;
};
static_assert(sizeof(RingInfo) == 16, "ring message body is 16 bytes");

} // namespace

// None becomes 0, which wait_until() takes as no limit. The test is written as "not above 0" so
// that NaN, for which every comparison is false, is refused too.
double timeout_of(std::optional<double> t)
{
    if (t && !(*t > 0))
        throw py::value_error("timeout must be a positive number of seconds, or None to wait as long as it takes");
    return t ? *t : 0;
}

// The first and the last port of the library's range are left out. The numbers in the message are
// written by hand and have to follow the two constants.
void check_port(const char *name, int port)
{
    if (port < SAMPLE_PCIV_MSG_PORT_FIRST + 1 || port > SAMPLE_PCIV_MSG_PORT_LAST - 1)
        throw py::value_error(std::string(name) + " must be a message port from 101 to 361, not " +
                              std::to_string(port));
}

void check_peer(int peer)
{
    if (peer < 0 || peer >= SAMPLE_PCIV_MAX_TARGET)
        throw py::value_error("peer must be a chip id from 0 to 31, not " + std::to_string(peer));
}

// Also cleans up after a map_dma() that stopped halfway: the defaults (-1 and null) mark what was
// never obtained.
DmaMap::~DmaMap()
{
    if (addr != nullptr)
        munmap(addr, len);
    if (fd >= 0)
        close(fd);
}

std::shared_ptr<DmaMap> map_dma(size_t len)
{
    // Made before anything is opened, so a failure further down closes the descriptor through the
    // destructor.
    auto m = std::make_shared<DmaMap>();
    m->fd = open(ZK_PCIE_DMA_DEV_PATH, O_RDWR | O_CLOEXEC);
    if (m->fd < 0)
        fail(errors().no_chip, std::string(ZK_PCIE_DMA_DEV_PATH) + ": " + std::strerror(errno));
    // The address the DMA transfer uses for this buffer; `addr` below is the same memory as this
    // process sees it.
    if (ioctl(m->fd, PCIE_DMA_IOC_GET_PHYADDR, &m->bus) != 0)
        fail(errors().error, std::string(ZK_PCIE_DMA_DEV_PATH) + ": no bus address: " + std::strerror(errno));
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    if (p == MAP_FAILED)
        fail(errors().error,
             std::string(ZK_PCIE_DMA_DEV_PATH) + ": cannot map " + std::to_string(len) +
                 " bytes: " + std::strerror(errno));
    // Stored only after the check: MAP_FAILED is not null, so the destructor would try to unmap
    // it.
    m->addr = static_cast<uint8_t *>(p);
    m->len = len;
    return m;
}

// Closes just the ports that were opened, so a list that failed at its second port has its first
// one closed again.
Ports::~Ports()
{
    for (int p : open)
        PCIV_CloseMsgPort(peer, p);
}

// Connects to the peer, then opens the ports in order and stops at the first that fails. What the
// job touches is copied or shared, so it stays valid independently of this call's locals.
std::shared_ptr<Ports> open_ports(int peer, const std::vector<int> &ports, double timeout)
{
    auto ps = std::make_shared<Ports>();
    ps->peer = peer;
    // first is -1 on failure; second is the port that would not open, or 0 when the peer was not
    // reached. Ports that passed check_port() are never 0, so the two cases can't be mixed up.
    auto result = std::make_shared<std::pair<int32_t, int>>(0, 0);
    auto list = ports;
    std::string console = run(
        "chip " + std::to_string(peer) + " to be reachable",
        [peer, list, ps, result] {
            if (PCIV_WaitConnect(peer) != ZK_SUCCESS) {
                result->first = -1;
                return;
            }
            for (int p : list) {
                if (PCIV_OpenMsgPort(peer, p) != ZK_SUCCESS) {
                    result->first = -1;
                    result->second = p;
                    return;
                }
                ps->open.push_back(p);
            }
        },
        timeout);
    if (result->first != 0)
        fail(errors().link_down,
             result->second ? "cannot open message port " + std::to_string(result->second) + " to chip " +
                     std::to_string(peer) + " (" + last_line(console) + ")"
                            : "chip " + std::to_string(peer) + " cannot be reached (" + last_line(console) + ")");
    return ps;
}

// Ties the claim to an object's lifetime. If claiming throws, the destructor doesn't run, so a
// claim that was never obtained isn't released.
DmaClaim::DmaClaim()
{
    claim_dma_for_ring();
}

DmaClaim::~DmaClaim()
{
    release_dma_for_ring();
}

// Polls the setup port for one message and checks it before its numbers are used for DMA.
std::pair<uint64_t, uint32_t> wait_ring(int peer, int port, double timeout)
{
    auto msg = std::make_shared<SAMPLE_PCIV_MSG_S>();
    bool got = wait_until(
        [peer, port, msg] {
            // Cleared before each try, so nothing from an earlier read is left in the message.
            std::memset(msg.get(), 0, sizeof *msg);
            return PCIV_ReadMsg(peer, port, msg.get()) == ZK_SUCCESS;
        },
        timeout, kPollUs);
    if (!got)
        fail(errors().slave_timeout,
             "chip " + std::to_string(peer) + " did not say where its ring is in " + std::to_string(timeout) + " s");
    RingInfo info{};
    // A body longer than 16 bytes is accepted and its tail ignored; a shorter one would leave part
    // of the address unsent.
    if (msg->stMsgHead.u32MsgType != kMsgRing || msg->stMsgHead.u32MsgLen < sizeof info)
        fail(errors().error,
             "chip " + std::to_string(peer) + " sent message type " + std::to_string(msg->stMsgHead.u32MsgType) +
                 " on port " + std::to_string(port) + ", not its ring (type 100)");
    std::memcpy(&info, msg->au8MsgBody, sizeof info);
    // The length must fit the signed s32RingLen, and half of it must hold at least one byte.
    if (info.u32Len < 2 || info.u32Len > INT32_MAX)
        fail(errors().error,
             "chip " + std::to_string(peer) + " announced a ring of " + std::to_string(info.u32Len) + " bytes");
    return {info.u64PhyAddr, info.u32Len};
}

// The counterpart of wait_ring(): one message, without waiting for an answer. The receiver's
// constructor calls it once its ring is ready.
void tell_ring(int peer, int port, uint64_t bus, uint32_t size)
{
    SAMPLE_PCIV_MSG_S msg;
    std::memset(&msg, 0, sizeof msg);
    RingInfo info{bus, size, 0};
    msg.stMsgHead.u32Target = static_cast<uint32_t>(peer);
    msg.stMsgHead.u32MsgType = kMsgRing;
    msg.stMsgHead.u32MsgLen = sizeof info;
    std::memcpy(msg.au8MsgBody, &info, sizeof info);
    if (PCIV_SendMsg(peer, port, &msg) != ZK_SUCCESS)
        fail(errors().link_down, "cannot tell chip " + std::to_string(peer) + " where the ring is");
}

} // namespace zkpy
