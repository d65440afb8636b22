/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The stream port set toward the slave (an encoder pair and 128 decoder
 * pairs, ports 101 to 358), its announcement and withdrawal, and the notice
 * of a keyboard interrupt. Each exchange is one request on control port 100
 * and one echo; the slave breaking that protocol ends the process. The
 * console lines spell the message types "..._PORG" as the header does: the
 * peers and the scripts that read these lines match that spelling.
 */
#include "sample_pciv_host.h"
#include "sample_pciv_host_state.h"

#include <cstdio>
#include <unistd.h>

#include "slave_request.h"
#include "zk_report.h"

SAMPLE_PCIV_STREAM_CTX_S g_stPcivVencCtx;
SAMPLE_PCIV_STREAM_CTX_S astPcivVdecCtx[SAMPLE_PCIV_VDEC_CHN_NUM];

namespace {

constexpr int32_t kVencPortA = 101;
constexpr int32_t kVdecPortFirst = 103;
/* Between polls for the echo: the announcement is answered quickly, the
 * interrupt notice must not sleep at all. */
constexpr useconds_t kInitPollUs = 1000;
constexpr useconds_t kExitPollUs = 10000;
constexpr useconds_t kCtrlCPollUs = 0;

/* Both ports are opened whatever the first one gives; the pair fails if either does. */
int32_t OpenPair(int32_t s32TgtId, const SAMPLE_PCIV_STREAM_CTX_S *pstCtx)
{
    int32_t s32RetA = PCIV_OpenMsgPort(s32TgtId, pstCtx->s32MsgPortA);
    int32_t s32RetB = PCIV_OpenMsgPort(s32TgtId, pstCtx->s32MsgPortB);
    return s32RetA != ZK_SUCCESS ? s32RetA : s32RetB;
}

/* A request without a body whose echo must say 0. */
zk::SlaveRequest Bare(int32_t s32TgtId, uint32_t u32Type, useconds_t usPoll)
{
    zk::SlaveRequest stReq = {};
    stReq.s32TgtId = s32TgtId;
    stReq.u32Type = u32Type;
    stReq.usPoll = usPoll;
    return stReq;
}

} // namespace

extern "C" {

ZK_API int32_t SamplePcivInitMsgPort(int32_t s32TgtId)
{
    int32_t s32Ret;

    g_stPcivVencCtx.s32MsgPortA = kVencPortA;
    g_stPcivVencCtx.s32MsgPortB = kVencPortA + 1;
    s32Ret = OpenPair(s32TgtId, &g_stPcivVencCtx);
    ZK_ASSERT(ZK_SUCCESS == s32Ret);

    for (int k = 0; k < SAMPLE_PCIV_VDEC_CHN_NUM; k++) {
        astPcivVdecCtx[k].s32MsgPortA = kVdecPortFirst + 2 * k;
        astPcivVdecCtx[k].s32MsgPortB = kVdecPortFirst + 2 * k + 1;
        s32Ret = OpenPair(s32TgtId, &astPcivVdecCtx[k]);
        ZK_ASSERT(ZK_SUCCESS == s32Ret);
    }

    SAMPLE_PCIV_PORT_SET_S stPortSet;
    stPortSet.s32VencPortA = g_stPcivVencCtx.s32MsgPortA;
    stPortSet.s32VencPortB = g_stPcivVencCtx.s32MsgPortB;
    for (int k = 0; k < SAMPLE_PCIV_VDEC_CHN_NUM; k++) {
        stPortSet.s32VdecPortA[k] = astPcivVdecCtx[k].s32MsgPortA;
        stPortSet.s32VdecPortB[k] = astPcivVdecCtx[k].s32MsgPortB;
    }

    std::printf("\n============Prepare to open venc and vdec ports!=======\n");
    zk::SlaveRequest stReq = {};
    stReq.s32TgtId = s32TgtId;
    stReq.u32Type = SAMPLE_PCIV_MSG_INIT_MSG_PORG;
    stReq.pBody = &stPortSet;
    stReq.u32BodyLen = sizeof stPortSet;
    stReq.usPoll = kInitPollUs;
    stReq.pszSentLine = "~~PCIV_SendMsg SAMPLE_PCIV_MSG_INIT_MSG_PORG";
    stReq.bPrintEcho = true;
    SAMPLE_PCIV_MSG_S stMsg;
    (void)ZK_SLAVE_EXCHANGE(zk::EchoFailure::Assert, stReq, stMsg);

    std::printf("======venc and vdec ports have open!\n");
    return ZK_SUCCESS;
}

ZK_API void SamplePcivExitMsgPort(int32_t s32TgtId)
{
    /* The ports go first, so they are closed even when the slave then refuses. */
    PCIV_CloseMsgPort(s32TgtId, g_stPcivVencCtx.s32MsgPortA);
    PCIV_CloseMsgPort(s32TgtId, g_stPcivVencCtx.s32MsgPortB);
    for (int k = 0; k < SAMPLE_PCIV_VDEC_CHN_NUM; k++) {
        PCIV_CloseMsgPort(s32TgtId, astPcivVdecCtx[k].s32MsgPortA);
        PCIV_CloseMsgPort(s32TgtId, astPcivVdecCtx[k].s32MsgPortB);
    }

    std::printf("\n=======PCIV_SendMsg SAMPLE_PCIV_MSG_EXIT_MSG_PORG==========\n");
    SAMPLE_PCIV_MSG_S stMsg;
    (void)ZK_SLAVE_EXCHANGE(zk::EchoFailure::Assert, Bare(s32TgtId, SAMPLE_PCIV_MSG_EXIT_MSG_PORG, kExitPollUs), stMsg);
}

ZK_API int32_t SamplePciv_HostCaptureCtrlC(int32_t s32TgtId)
{
    std::printf("\n CTRL+C Send message to slave!\n");
    SAMPLE_PCIV_MSG_S stMsg;
    (void)ZK_SLAVE_EXCHANGE(zk::EchoFailure::Assert, Bare(s32TgtId, SAMPLE_PCIV_MSG_CTRL_C, kCtrlCPollUs), stMsg);

    std::printf("Slave deal with ctrl+c succeed!\n");
    return ZK_SUCCESS;
}

} // extern "C"
