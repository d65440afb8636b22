/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Ring transfer, sending side: the local buffer, the placement of a region in
 * the peer's ring, the send (one DMA task, then the write-done message) and
 * the sender thread that takes the peer's read-done messages.
 *
 * The producer and the sender thread share the record with no lock. Each
 * shared word has one writer and is accessed through std::atomic_ref, so
 * neither thread can see a torn or stale-forever value; nothing needs an
 * ordering against the other members, so relaxed accesses suffice. A producer
 * that reads an older read position only sees less room.
 */
#include "pciv_trans.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

#include "mpi_pciv.h"
#include "zk_message.h"
#include "zk_report.h"
#include "zk_timer_slack.h"

namespace {

constexpr useconds_t kPollIntervalUs = 10000;
constexpr useconds_t kDmaRetryUs = 10000;
constexpr uint32_t kProgressEvery = 2001;
constexpr uint32_t kLagWarning = 50;

template <typename T> T Load(T &word)
{
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <typename T> void Store(T &word, T v)
{
    std::atomic_ref<T>(word).store(v, std::memory_order_relaxed);
}

} // namespace

extern "C" {

ZK_API int32_t PCIV_Trans_InitSender(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_Trans_DeInitSender(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_Trans_QueryLocBuf(PCIV_TRANS_SENDER_S *pstSender, uint32_t *pu32FreeLen)
{
    ZK_ASSERT(pstSender->stLocBuf.u32CurLen <= pstSender->stLocBuf.u32BufLen);
    *pu32FreeLen = pstSender->stLocBuf.u32BufLen - pstSender->stLocBuf.u32CurLen;
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_Trans_WriteLocBuf(PCIV_TRANS_SENDER_S *pstSender, const uint8_t *pu8Data, uint32_t u32Len)
{
    PCIV_TRANS_LOCBUF_S &stBuf = pstSender->stLocBuf;
    if (uint64_t(stBuf.u32CurLen) + u32Len > stBuf.u32BufLen) {
        std::printf("local buf full !!, curpos:%d, len:%d, buflen:%d\n", stBuf.u32CurLen, u32Len, stBuf.u32BufLen);
        return ZK_FAILURE;
    }
    if (u32Len > 0)
        std::memcpy(stBuf.pu8VirtAddr + stBuf.u32CurLen, pu8Data, u32Len);
    stBuf.u32CurLen += u32Len;
    return ZK_SUCCESS;
}

ZK_API int32_t Trans_GetWriteOffset(PCIV_TRANS_SENDER_S *pstSender, int32_t s32Len, int32_t *ps32Offset)
{
    *ps32Offset = -1;
    const int32_t s32RingLen = pstSender->stRing.s32RingLen;
    const int32_t s32Read = Load(pstSender->stRing.s32ReadPos);
    const int32_t s32Write = Load(pstSender->stRing.s32WritePos);
    /* Sums in 64 bits: the comparisons are those of the positions, without overflow. */
    const int64_t s64End = int64_t(s32Write) + s32Len;

    /* A negative length is no region at all: a local buffer of 2 GiB or more reads so. */
    if (s32Len < 0 || s32Len > s32RingLen / 2)
        return ZK_FAILURE;
    if (s32Write < s32Read) {
        /* Wrapped and behind the reader: a region never ends on the read position. */
        if (s64End >= s32Read)
            return ZK_FAILURE;
        *ps32Offset = s32Write;
    } else if (s64End <= s32RingLen) {
        *ps32Offset = s32Write;
    } else {
        /* Wraps to the start; the tail after the write position is skipped. */
        if (s32Len >= s32Read)
            return ZK_FAILURE;
        *ps32Offset = 0;
    }
    return ZK_SUCCESS;
}

ZK_API int32_t Trans_UpdWritePos(PCIV_TRANS_SENDER_S *pstSender, int32_t s32Len, int32_t s32Offset)
{
    Store(pstSender->stRing.s32WritePos, static_cast<int32_t>(uint32_t(s32Offset) + uint32_t(s32Len)));
    return ZK_SUCCESS;
}

ZK_API int32_t Trans_UpdReadPos(PCIV_TRANS_SENDER_S *pstSender, int32_t s32Pos)
{
    Store(pstSender->stRing.s32ReadPos, s32Pos);
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_Trans_SendData(PCIV_TRANS_SENDER_S *pstSender)
{
    /* From 2 GiB the length is negative, which the placement refuses like any region
     * longer than half the ring. */
    const int32_t s32Len = static_cast<int32_t>(pstSender->stLocBuf.u32CurLen);
    int32_t s32Offset;
    if (Trans_GetWriteOffset(pstSender, s32Len, &s32Offset) != ZK_SUCCESS)
        return ZK_FAILURE;

    PCIV_DMA_SEG_S stSeg{};
    stSeg.u64SrcPhyAddr = pstSender->stLocBuf.u64PhyAddr;
    stSeg.u64DstPhyAddr = pstSender->stRing.u64PhyAddr + uint64_t(uint32_t(s32Offset));
    stSeg.u32SegLen = uint32_t(s32Len);
    PCIV_DMA_TASK_S stTask{};
    stTask.u32SegNum = 1;
    stTask.u32Flag = 0;
    stTask.pstSegList = &stSeg;

    int32_t s32Ret = ZK_MPI_PCIV_DmaTask(&stTask);
    while (s32Ret == PCIV_ERR_DMA_BUSY) {
        usleep(kDmaRetryUs);
        std::printf("---- PCI DMA Wait ----\n");
        s32Ret = ZK_MPI_PCIV_DmaTask(&stTask);
    }
    if (s32Ret != ZK_SUCCESS) {
        std::printf("Func:%s -> dma task fail,s32ret= 0x%x\n", "PCIV_Trans_SendData", s32Ret);
        return ZK_FAILURE;
    }

    Trans_UpdWritePos(pstSender, s32Len, s32Offset);
    const uint32_t u32Seq = Load(pstSender->u32MsgSeqSend);
    Store(pstSender->u32MsgSeqSend, u32Seq + 1);

    SAMPLE_PCIV_MSG_S stMsg;
    const PCIV_TRANS_STREAM_INFO_S stInfo = {uint32_t(s32Offset), uint32_t(s32Offset) + uint32_t(s32Len), u32Seq};
    zk::BuildMsg(&stMsg, pstSender->s32TgtId, PCIV_TRANS_MSG_WRITE_DONE, &stInfo, sizeof stInfo);
    s32Ret = PCIV_SendMsg(pstSender->s32TgtId, pstSender->s32WriteDonePort, &stMsg);
    ZK_ASSERT((ZK_FAILURE != s32Ret));

    if ((u32Seq + 1) % kProgressEvery == 0)
        std::printf("PCIV_Trans_SendData -> w:%d, r:%d, offset:%d, len:%d \n", Load(pstSender->stRing.s32WritePos),
                    Load(pstSender->stRing.s32ReadPos), s32Offset, s32Len);

    pstSender->stLocBuf.u32CurLen = 0;
    return ZK_SUCCESS;
}

ZK_API void *PCIV_Trans_SenderThread(void *pArg)
{
    PCIV_TRANS_SENDER_S *pstSender = static_cast<PCIV_TRANS_SENDER_S *>(pArg);
    const int32_t s32TgtId = pstSender->s32TgtId;
    const int32_t s32Port = pstSender->s32ReadDonePort;

    prctl(PR_SET_NAME, "zk_pciv_Send");
    /* Its 10 ms polls end on time; the thread that ran the body gets its own slack back. */
    const zk::TIMER_SLACK_S stSlack = zk::FineTimerSlackBegin();

    while (Load(pstSender->bThreadRun) != 0) {
        SAMPLE_PCIV_MSG_S stMsgRev;
        std::memset(&stMsgRev, 0, sizeof stMsgRev);
        if (PCIV_ReadMsg(s32TgtId, s32Port, &stMsgRev) != ZK_SUCCESS) {
            usleep(kPollIntervalUs);
            continue;
        }
        ZK_ASSERT(PCIV_TRANS_MSG_READ_DONE == stMsgRev.stMsgHead.u32MsgType);

        /* The body length is not tested: a short body reads as zeros (the record was cleared). */
        PCIV_TRANS_STREAM_INFO_S stInfo;
        std::memcpy(&stInfo, stMsgRev.au8MsgBody, sizeof stInfo);
        const PCIV_TRANS_STREAM_INFO_S *pStreamInfo = &stInfo;

        if (pStreamInfo->u32Seq - Load(pstSender->u32MsgSeqFree) > 1) {
            std::printf("%d,%d, start:%d,end:%d \n", pStreamInfo->u32Seq, Load(pstSender->u32MsgSeqFree),
                        pStreamInfo->u32Start, pStreamInfo->u32End);
            ZK_ASSERT_AS(pStreamInfo->u32Seq - Load(pstSender->u32MsgSeqFree) <= 1,
                         "pStreamInfo->u32Seq - pstSender->u32MsgSeqFree <= 1");
        }
        Store(pstSender->u32MsgSeqFree, pStreamInfo->u32Seq);

        /* "Warnning" as spelled: the peers' logs and the scripts that count it match this text. */
        const uint32_t u32Sent = Load(pstSender->u32MsgSeqSend);
        if (u32Sent - pStreamInfo->u32Seq > kLagWarning)
            std::printf("Warnning: send:%d,free:%d \n", u32Sent, pStreamInfo->u32Seq);

        /* The peer names the new read position: one past the ring would aim the next
         * placement, and so a DMA, beyond the peer's ring. */
        ZK_ASSERT((int64_t)pStreamInfo->u32End <= pstSender->stRing.s32RingLen);
        int32_t s32Ret = Trans_UpdReadPos(pstSender, static_cast<int32_t>(pStreamInfo->u32End));
        ZK_ASSERT(ZK_SUCCESS == s32Ret);
    }
    zk::FineTimerSlackEnd(stSlack);
    return nullptr;
}

} // extern "C"
