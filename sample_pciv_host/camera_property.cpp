/* SPDX-License-Identifier: LGPL-2.1-or-later */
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

#include "camera_index.h"
#include "slave_request.h"
#include "zk_report.h"

namespace {

constexpr uint32_t kPropSize = 1;
constexpr uint32_t kPropValue = 2;
constexpr uint32_t kPropFixedA = 3;
constexpr uint32_t kPropFixedB = 5;
constexpr useconds_t kPollUs = 10000;
/* "unknow" as spelled: the peers and the scripts that read the console match this line. */
constexpr char kUnknownPropertyLine[] = "unknow property\n";

int32_t RoundToEven(int32_t v)
{
    return (v / 2) * 2;
}

/* A property request to the slave with the body *pstProp; a broken echo is said in a
 * printed line. */
zk::SlaveRequest PropertyRequest(uint32_t u32Type, const SAMPLE_PCIV_CAMERA_PROPERTY_S *pstProp)
{
    zk::SlaveRequest stReq = {};
    stReq.s32TgtId = stPcivManager.s32SlaveChipId;
    stReq.u32Type = u32Type;
    stReq.pBody = pstProp;
    stReq.u32BodyLen = sizeof *pstProp;
    stReq.usPoll = kPollUs;
    return stReq;
}

} // namespace

extern "C" {

ZK_API int32_t SetCameraProperty(int32_t s32CamIdx, uint32_t u32PropType, int32_t *ps32Value)
{
    if (!zk::IsCamera(s32CamIdx))
        return 0;

    SAMPLE_PCIV_CAMERA_PROPERTY_S stProp = {s32CamIdx, u32PropType, 0, 0};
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
            stProp.s32Value0 = s32Width;
            stProp.s32Value1 = s32Height;
        } else {
            stProp.s32Value0 = ps32Value[0];
        }
        break;
    case kPropFixedA:
    case kPropFixedB: return 1;
    default: std::fputs(kUnknownPropertyLine, stdout); return 0;
    }

    SAMPLE_PCIV_MSG_S stReply;
    if (!ZK_SLAVE_EXCHANGE(zk::EchoFailure::Print, PropertyRequest(SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY, &stProp),
                           stReply))
        return 0;

    if (u32PropType == kPropSize) {
        stPcivManager.s32CamWidth[s32CamIdx] = s32Width;
        stPcivManager.s32CamHeight[s32CamIdx] = s32Height;
    }
    return 1;
}

ZK_API int32_t GetCameraProperty(int32_t s32CamIdx, uint32_t u32PropType, int32_t *ps32Value)
{
    if (!zk::IsCamera(s32CamIdx))
        return 0;

    switch (u32PropType) {
    case kPropSize:
    case kPropValue: break;
    case kPropFixedA:
    case kPropFixedB:
        if (ps32Value == NULL) {
            std::printf("property value err! null\n");
            return 0;
        }
        ps32Value[0] = 1;
        return 1;
    default: std::fputs(kUnknownPropertyLine, stdout); return 0;
    }
    if (ps32Value == NULL) {
        std::printf("property value err! null\n");
        return 0;
    }

    const SAMPLE_PCIV_CAMERA_PROPERTY_S stAsk = {s32CamIdx, u32PropType, 0, 0};
    SAMPLE_PCIV_MSG_S stReply;
    if (!ZK_SLAVE_EXCHANGE(zk::EchoFailure::Print, PropertyRequest(SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY, &stAsk),
                           stReply))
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
