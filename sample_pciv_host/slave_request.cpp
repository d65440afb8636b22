#include "slave_request.h"

#include <cstring>

namespace zk {

void FillRequest(SAMPLE_PCIV_MSG_S *pMsg, int32_t s32TgtId, uint32_t u32Type, uint32_t u32Len)
{
    std::memset(pMsg, 0, sizeof *pMsg);
    pMsg->stMsgHead.u32Target = static_cast<uint32_t>(s32TgtId);
    pMsg->stMsgHead.u32MsgType = u32Type;
    pMsg->stMsgHead.u32MsgLen = u32Len;
    pMsg->stMsgHead.s32RetVal = 0;
}

void PollReply(int32_t s32TgtId, SAMPLE_PCIV_MSG_S *pMsg, useconds_t usInterval)
{
    while (PCIV_ReadMsg(s32TgtId, SAMPLE_PCIV_CTRL_PORT, pMsg) != ZK_SUCCESS)
        usleep(usInterval);
}

} // namespace zk
