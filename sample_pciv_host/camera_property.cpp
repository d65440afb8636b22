/*
 * Camera properties: picture size (1) and one value (2) live on the slave and
 * are one request and echo on control port 100 each; 3 and 5 are answered
 * here. A size the slave accepts or reports is mirrored in the camera table,
 * where the frame read takes it from.
 */
#include "sample_pciv_host.h"
#include "sample_pciv_host_state.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "slave_request.h"
#include "zk_report.h"

namespace {

constexpr uint32_t kPropSize = 1;
constexpr uint32_t kPropValue = 2;
constexpr uint32_t kPropFixedA = 3;
constexpr uint32_t kPropFixedB = 5;
constexpr useconds_t kPollUs = 10000;

bool IsCamera(int32_t s32CamIdx)
{
    return s32CamIdx == 0 || s32CamIdx == 1;
}

int32_t RoundToEven(int32_t v)
{
    return (v / 2) * 2;
}

void BuildRequest(SAMPLE_PCIV_MSG_S *pMsg, uint32_t u32Type, int32_t s32CamIdx, uint32_t u32PropType, int32_t v0,
                  int32_t v1)
{
    zk::FillRequest(pMsg, stPcivManager.s32SlaveChipId, u32Type, sizeof(SAMPLE_PCIV_CAMERA_PROPERTY_S));
    SAMPLE_PCIV_CAMERA_PROPERTY_S stProp = {s32CamIdx, u32PropType, v0, v1};
    std::memcpy(pMsg->au8MsgBody, &stProp, sizeof stProp);
}

/* Waits for the echo of the request just sent and judges it: true when the slave said 0. */
bool AwaitEcho(SAMPLE_PCIV_MSG_S *pReply)
{
    std::memset(pReply, 0, sizeof *pReply);
    zk::PollReply(stPcivManager.s32SlaveChipId, pReply, kPollUs);
    if (pReply->stMsgHead.u32MsgType != SAMPLE_PCIV_MSG_ECHO) {
        std::printf("MsgType err! %d(%d)\n", pReply->stMsgHead.u32MsgType, SAMPLE_PCIV_MSG_ECHO);
        return false;
    }
    if (pReply->stMsgHead.s32RetVal != ZK_SUCCESS) {
        std::printf("RetVal err! 0x%x\n", pReply->stMsgHead.s32RetVal);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

ZK_API int32_t SetCameraProperty(int32_t s32CamIdx, uint32_t u32PropType, int32_t *ps32Value)
{
    if (!IsCamera(s32CamIdx))
        return 0;

    SAMPLE_PCIV_MSG_S stMsg;
    int32_t s32Width = 0, s32Height = 0;
    switch (u32PropType) {
    case kPropSize:
    case kPropValue:
        if (ps32Value == NULL) {
            std::printf("property value err! null\n");
            return 0;
        }
        if (u32PropType == kPropSize) {
            s32Width = RoundToEven(ps32Value[0]);
            s32Height = RoundToEven(ps32Value[1]);
            BuildRequest(&stMsg, SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY, s32CamIdx, u32PropType, s32Width, s32Height);
        } else {
            BuildRequest(&stMsg, SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY, s32CamIdx, u32PropType, ps32Value[0], 0);
        }
        break;
    case kPropFixedA:
    case kPropFixedB:
        return 1;
    default:
        std::printf("unknow property\n");
        return 0;
    }

    int32_t s32Ret = PCIV_SendMsg(stPcivManager.s32SlaveChipId, SAMPLE_PCIV_CTRL_PORT, &stMsg);
    ZK_ASSERT(ZK_FAILURE != s32Ret);
    SAMPLE_PCIV_MSG_S stReply;
    if (!AwaitEcho(&stReply))
        return 0;

    if (u32PropType == kPropSize) {
        stPcivManager.s32CamWidth[s32CamIdx] = s32Width;
        stPcivManager.s32CamHeight[s32CamIdx] = s32Height;
    }
    return 1;
}

ZK_API int32_t GetCameraProperty(int32_t s32CamIdx, uint32_t u32PropType, int32_t *ps32Value)
{
    if (!IsCamera(s32CamIdx))
        return 0;

    switch (u32PropType) {
    case kPropSize:
    case kPropValue:
        break;
    case kPropFixedA:
    case kPropFixedB:
        if (ps32Value == NULL) {
            std::printf("property value err! null\n");
            return 0;
        }
        ps32Value[0] = 1;
        return 1;
    default:
        std::printf("unknow property\n");
        return 0;
    }
    if (ps32Value == NULL) {
        std::printf("property value err! null\n");
        return 0;
    }

    SAMPLE_PCIV_MSG_S stMsg;
    BuildRequest(&stMsg, SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY, s32CamIdx, u32PropType, 0, 0);
    int32_t s32Ret = PCIV_SendMsg(stPcivManager.s32SlaveChipId, SAMPLE_PCIV_CTRL_PORT, &stMsg);
    ZK_ASSERT(ZK_FAILURE != s32Ret);
    SAMPLE_PCIV_MSG_S stReply;
    if (!AwaitEcho(&stReply))
        return 0;

    /* The values sit at body offsets 8 and 12; an echo without them answers nothing. */
    if (stReply.stMsgHead.u32MsgLen < sizeof(SAMPLE_PCIV_CAMERA_PROPERTY_S)) {
        std::printf("MsgLen err! %u(%u)\n", stReply.stMsgHead.u32MsgLen,
                    static_cast<unsigned>(sizeof(SAMPLE_PCIV_CAMERA_PROPERTY_S)));
        return 0;
    }
    SAMPLE_PCIV_CAMERA_PROPERTY_S stProp;
    std::memcpy(&stProp, stReply.au8MsgBody, sizeof stProp);
    ps32Value[0] = stProp.s32Value0;
    if (u32PropType == kPropSize) {
        ps32Value[1] = stProp.s32Value1;
        stPcivManager.s32CamWidth[s32CamIdx] = stProp.s32Value0;
        stPcivManager.s32CamHeight[s32CamIdx] = stProp.s32Value1;
    }
    return 1;
}

} // extern "C"
