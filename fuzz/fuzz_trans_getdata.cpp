/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The ring transfer's receiver: write-done messages of any type, body length,
 * region and sequence number taken by PCIV_Trans_GetData from a ring of a
 * length the input chooses, each region handed out read whole and given back.
 * The ring is exactly its length, so a region outside it is caught.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"
#include "pciv_trans.h"

namespace {

constexpr int32_t kPeer = 1;
constexpr int32_t kWriteDonePort = 200, kReadDonePort = 201;

PCIV_TRANS_RECEIVER_S *g_pstReceiver;
volatile uint32_t g_u32Sink; // keeps the reads of each region

/* A write-done message near the receiver's idea of the ring: the region after the last,
 * or any start, end and sequence number. */
std::vector<uint8_t> WriteDone(int32_t target, int32_t)
{
    standin::Input &in = standin::In();
    SAMPLE_PCIV_MSGHEAD_S head{static_cast<uint32_t>(target), PCIV_TRANS_MSG_WRITE_DONE, 12, 0};
    PCIV_TRANS_STREAM_INFO_S info{};
    const uint32_t len = g_pstReceiver->u32RingLen;
    if (in.U8() % 2 == 0) {
        info.u32Start = in.U16() % (len + 2);
        info.u32End = info.u32Start + in.U16() % (len + 2);
        info.u32Seq = g_pstReceiver->u32MsgSeqRecv + in.U8() % 3;
    } else {
        in.Bytes(&info, sizeof info);
    }
    std::vector<uint8_t> m(sizeof head + (in.U8() % 8 == 0 ? in.U8() % 13 : sizeof info));
    std::memcpy(m.data(), &head, sizeof head);
    std::memcpy(m.data() + sizeof head, &info, m.size() - sizeof head);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zkfuzz::Run(data, size, [] {
        standin::Input &in = standin::In();
        const uint32_t ring_len = 1 + in.U16();
        std::vector<uint8_t> ring(ring_len); // exactly the ring: a region past it is caught
        auto rx = std::make_unique<PCIV_TRANS_RECEIVER_S>();
        rx->bInit = 1;
        rx->s32TgtId = kPeer;
        rx->pu8VirtAddr = ring.data();
        rx->u32RingLen = ring_len;
        rx->s32WriteDonePort = kWriteDonePort;
        rx->s32ReadDonePort = kReadDonePort;
        rx->u32MsgSeqRecv = in.U8() == 1 ? in.U32() : 0;
        g_pstReceiver = rx.get();
        standin::SetMessageMaker(WriteDone);
        if (PCIV_OpenMsgPort(kPeer, kWriteDonePort) != ZK_SUCCESS ||
            PCIV_OpenMsgPort(kPeer, kReadDonePort) != ZK_SUCCESS)
            return;
        for (int op = 0; op < 32 && !in.Done(); op++) {
            uint8_t *addr = nullptr;
            uint32_t len = 0xDEADu;
            const uint32_t seq = rx->u32MsgSeqRecv;
            const int32_t ret = PCIV_Trans_GetData(rx.get(), &addr, &len);
            if (addr == nullptr) {
                if (ret == ZK_SUCCESS || len != 0xDEADu || rx->u32MsgSeqRecv != seq)
                    standin::Fail("PCIV_Trans_GetData gave no region but changed its outputs or state");
                continue;
            }
            /* Whatever it handed out must lie in the ring: read it all. */
            uint32_t sum = 0;
            for (uint32_t i = 0; i < len; i++)
                sum += addr[i];
            if (len == 0 || addr < ring.data() || addr + len > ring.data() + ring_len)
                standin::Fail("a region outside the ring or an empty one was handed out");
            if (ret == ZK_SUCCESS && in.U8() % 2 == 0)
                PCIV_Trans_ReleaseData(rx.get(), addr, len);
            g_u32Sink = g_u32Sink + sum;
        }
    });
    return 0;
}
