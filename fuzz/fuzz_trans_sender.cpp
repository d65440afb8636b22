/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The ring transfer's sender thread, run in this thread: it takes read-done
 * messages of any type, region and sequence number from the peer while the
 * producer (called before each of its reads) gathers bytes and sends them by
 * DMA tasks that the driver takes, refuses or finds busy. Every DMA task must
 * read inside the local buffer and write inside the peer's ring.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"
#include "pciv_trans.h"

namespace {

constexpr int32_t kPeer = 1;
constexpr int32_t kWriteDonePort = 200, kReadDonePort = 201;
constexpr uint64_t kLocalBus = 0x20000000ull, kRingBus = 0x40000000ull;

PCIV_TRANS_SENDER_S *g_pstSender;

/* A release near the sender's idea of the ring: up to the write position, or anything. */
std::vector<uint8_t> ReadDone(int32_t target, int32_t)
{
    standin::Input &in = standin::In();
    SAMPLE_PCIV_MSGHEAD_S head{static_cast<uint32_t>(target), PCIV_TRANS_MSG_READ_DONE, 12, 0};
    PCIV_TRANS_STREAM_INFO_S info{};
    const PCIV_TRANS_RING_S &ring = g_pstSender->stRing;
    if (in.U8() % 2 == 0) {
        info.u32Start = static_cast<uint32_t>(std::atomic_ref<int32_t>(const_cast<int32_t &>(ring.s32ReadPos)).load());
        info.u32End = in.U8() % 4 == 0
            ? in.U16() % (uint32_t(ring.s32RingLen) + 2)
            : static_cast<uint32_t>(std::atomic_ref<int32_t>(const_cast<int32_t &>(ring.s32WritePos)).load());
        info.u32Seq = std::atomic_ref<uint32_t>(g_pstSender->u32MsgSeqFree).load() + in.U8() % 3;
    } else {
        in.Bytes(&info, sizeof info);
    }
    std::vector<uint8_t> m(sizeof head + (in.U8() % 8 == 0 ? in.U8() % 13 : sizeof info));
    std::memcpy(m.data(), &head, sizeof head);
    std::memcpy(m.data() + sizeof head, &info, m.size() - sizeof head);
    return m;
}

/* The producer's turn before each read of the thread: gather some bytes, send them. */
void Produce(int32_t, int32_t port)
{
    if (port != kReadDonePort)
        return;
    standin::Input &in = standin::In();
    switch (in.U8() % 4) {
    case 0: {
        std::vector<uint8_t> bytes(in.U16() % 4096);
        PCIV_Trans_WriteLocBuf(g_pstSender, bytes.data(), static_cast<uint32_t>(bytes.size()));
        break;
    }
    case 1: PCIV_Trans_SendData(g_pstSender); break;
    default: break;
    }
    const PCIV_TRANS_RING_S &ring = g_pstSender->stRing;
    const int32_t r = std::atomic_ref<int32_t>(const_cast<int32_t &>(ring.s32ReadPos)).load();
    const int32_t w = std::atomic_ref<int32_t>(const_cast<int32_t &>(ring.s32WritePos)).load();
    if (r < 0 || r > ring.s32RingLen || w < 0 || w > ring.s32RingLen)
        standin::Fail("a ring position left the ring");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zkfuzz::Run(data, size, [] {
        standin::Input &in = standin::In();
        const uint32_t buf_len = 1 + in.U16() % 8192;
        const int32_t ring_len = 1 + in.U16() % 32768;
        std::vector<uint8_t> local(buf_len);
        auto tx = std::make_unique<PCIV_TRANS_SENDER_S>();
        tx->s32TgtId = kPeer;
        tx->stLocBuf = {local.data(), kLocalBus, buf_len, 0};
        tx->stRing = {kRingBus, ring_len, 0, 0};
        tx->s32WriteDonePort = kWriteDonePort;
        tx->s32ReadDonePort = kReadDonePort;
        tx->bThreadRun = 1;
        g_pstSender = tx.get();
        standin::SetDmaRanges(kLocalBus, buf_len, kRingBus, static_cast<uint64_t>(ring_len));
        standin::SetMessageMaker(ReadDone);
        standin::SetBeforeRead(Produce);
        /* Once the input is used up the user stops the thread. */
        standin::SetOnExhaustedRead([](int32_t, int32_t port) {
            if (port != kReadDonePort)
                return false;
            std::atomic_ref<uint32_t>(g_pstSender->bThreadRun).store(0);
            return true;
        });
        if (PCIV_OpenMsgPort(kPeer, kWriteDonePort) != ZK_SUCCESS ||
            PCIV_OpenMsgPort(kPeer, kReadDonePort) != ZK_SUCCESS)
            return;
        PCIV_Trans_SenderThread(tx.get());
    });
    return 0;
}
