/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "slave_request.h"

#include <cstdio>
#include <cstring>

#include "zk_message.h"
#include "zk_report.h"
#include "zk_timer_slack.h"

namespace zk {

bool SlaveExchange(const ExchangeSite &stSite, EchoFailure eFailure, const SlaveRequest &stReq,
                   SAMPLE_PCIV_MSG_S *pReply)
{
    SAMPLE_PCIV_MSG_S stMsg;
    std::memset(&stMsg, 0, sizeof stMsg);
    BuildMsg(&stMsg, stReq.s32TgtId, stReq.u32Type, stReq.pBody, stReq.u32BodyLen);

    int32_t s32Ret = PCIV_SendMsg(stReq.s32TgtId, SAMPLE_PCIV_CTRL_PORT, &stMsg);
    if (ZK_FAILURE == s32Ret)
        AssertFail(stSite.pszFunc, stSite.s32Line, "ZK_FAILURE != s32Ret");
    if (stReq.pstSentAt != NULL)
        gettimeofday(stReq.pstSentAt, NULL);
    if (stReq.pszSentLine != NULL)
        std::printf("%s\n", stReq.pszSentLine);

    // The first read at once, then a pause between reads, without limit; the pauses
    // under a fine timer slack, the caller's own put back after the wait.
    std::memset(pReply, 0, sizeof *pReply);
    if (PCIV_ReadMsg(stReq.s32TgtId, SAMPLE_PCIV_CTRL_PORT, pReply) != ZK_SUCCESS) {
        const TIMER_SLACK_S stSlack = FineTimerSlackBegin();
        do
            usleep(stReq.usPoll);
        while (PCIV_ReadMsg(stReq.s32TgtId, SAMPLE_PCIV_CTRL_PORT, pReply) != ZK_SUCCESS);
        FineTimerSlackEnd(stSlack);
    }
    const SAMPLE_PCIV_MSGHEAD_S &stHead = pReply->stMsgHead;
    if (stReq.bPrintEcho)
        std::printf("~~PCIV_ReadMsg ok: target%d, type%d, len%d, retval%d\n", static_cast<int32_t>(stHead.u32Target),
                    static_cast<int32_t>(stHead.u32MsgType), static_cast<int32_t>(stHead.u32MsgLen), stHead.s32RetVal);

    if (stHead.u32MsgType != SAMPLE_PCIV_MSG_ECHO) {
        if (eFailure == EchoFailure::Assert)
            AssertFail(stSite.pszFunc, stSite.s32Line, stSite.pszTypeCond);
        std::printf("MsgType err! %d(%d)\n", stHead.u32MsgType, SAMPLE_PCIV_MSG_ECHO);
        return false;
    }
    if (stHead.s32RetVal < stReq.s32RetValMin || stHead.s32RetVal > stReq.s32RetValMax) {
        if (eFailure == EchoFailure::Assert)
            AssertFail(stSite.pszFunc, stSite.s32Line, stSite.pszRetValCond);
        std::printf("RetVal err! 0x%x\n", stHead.s32RetVal);
        return false;
    }
    return true;
}

} // namespace zk
