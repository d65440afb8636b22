/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Ring transfer, receiving side: takes the regions that the peer's sender
 * announced in this chip's ring and hands them out in place; gives each one
 * back with a read-done message when the caller is done with it.
 *
 * GetData writes only u32MsgSeqRecv and ReleaseData only u32MsgSeqRelease, so
 * one thread may take regions while another releases them.
 */
#include "pciv_trans.h"

#include <cstdio>
#include <cstring>

#include "zk_message.h"
#include "zk_report.h"

extern "C" {

ZK_API int32_t PCIV_Trans_InitReceiver(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_Trans_DeInitReceiver(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_Trans_GetData(PCIV_TRANS_RECEIVER_S *pstReceiver, uint8_t **ppu8Addr, uint32_t *pu32Len)
{
    SAMPLE_PCIV_MSG_S stMsgRev;
    std::memset(&stMsgRev, 0, sizeof stMsgRev);
    ZK_ASSERT(pstReceiver->bInit);

    int32_t s32Ret = PCIV_ReadMsg(pstReceiver->s32TgtId, pstReceiver->s32WriteDonePort, &stMsgRev);
    if (s32Ret != ZK_SUCCESS)
        return s32Ret;
    ZK_ASSERT(PCIV_TRANS_MSG_WRITE_DONE == stMsgRev.stMsgHead.u32MsgType);

    /* The body length is not tested: a short body reads as zeros (the record was cleared). */
    PCIV_TRANS_STREAM_INFO_S stInfo;
    std::memcpy(&stInfo, stMsgRev.au8MsgBody, sizeof stInfo);
    /* The line printed is the test's own. */
    const int s32TestLine = __LINE__ + 1;
    if (stInfo.u32End <= stInfo.u32Start || stInfo.u32End > pstReceiver->u32RingLen) {
        std::printf("func:%s,line:%d\n", "PCIV_Trans_GetData", s32TestLine);
        return ZK_FAILURE;
    }

    *ppu8Addr = pstReceiver->pu8VirtAddr + stInfo.u32Start;
    *pu32Len = stInfo.u32End - stInfo.u32Start;
    if (stInfo.u32Seq - pstReceiver->u32MsgSeqRecv > 1)
        return ZK_FAILURE;
    pstReceiver->u32MsgSeqRecv = stInfo.u32Seq;
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_Trans_ReleaseData(PCIV_TRANS_RECEIVER_S *pstReceiver, uint8_t *pu8Addr, uint32_t u32Len)
{
    ZK_ASSERT(pstReceiver->bInit);

    const uint32_t u32Seq = pstReceiver->u32MsgSeqRelease;
    pstReceiver->u32MsgSeqRelease = u32Seq + 1;

    /* Distance in the address space, kept to 32 bits: the address is the caller's to get right. */
    const uint32_t u32Start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pu8Addr) -
                                                    reinterpret_cast<uintptr_t>(pstReceiver->pu8VirtAddr));
    const PCIV_TRANS_STREAM_INFO_S stInfo = {u32Start, u32Start + u32Len, u32Seq};

    SAMPLE_PCIV_MSG_S stMsg;
    zk::BuildMsg(&stMsg, pstReceiver->s32TgtId, PCIV_TRANS_MSG_READ_DONE, &stInfo, sizeof stInfo);
    int32_t s32Ret = PCIV_SendMsg(pstReceiver->s32TgtId, pstReceiver->s32ReadDonePort, &stMsg);
    ZK_ASSERT(s32Ret != ZK_FAILURE);
    return ZK_SUCCESS;
}

} // extern "C"
