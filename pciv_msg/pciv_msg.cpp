/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Message ports toward other chips: the port table, the port counter, open,
 * close, send and read of one message, and the wait until a chip answers.
 *
 * Each open conversation (target, port) owns one descriptor of the inter-chip
 * message device, connected to that target and port; one write is one message
 * and one read takes one.
 */
#include "pciv_msg.h"
#include "pciv_msg_state.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zk_device.h"
#include "zk_message.h"
#include "zk_report.h"

int64_t g_nMsgFd[SAMPLE_PCIV_MAX_TARGET][SAMPLE_PCIV_MSG_PORT_NUM];
int32_t g_s32CurMsgPort = SAMPLE_PCIV_MSG_PORT_FIRST + 1;

namespace {

/* The link wait connects here once to prove the chip takes conversations. */
constexpr int32_t kWaitConnectPort = 1000;
/* Connect parameter of a message port, and of the link wait's test connection. */
constexpr int32_t kConnParamMsgPort = 2;
constexpr int32_t kConnParamWait = 0;
constexpr useconds_t kProbeIntervalUs = 10000;
constexpr size_t kHeadLen = sizeof(SAMPLE_PCIV_MSGHEAD_S);

/* Port 362 has a column (the counter hands it out) but no conversation may use it. */
bool PortValid(int32_t s32TgtId, int32_t s32Port)
{
    if (s32TgtId < 0 || s32TgtId >= SAMPLE_PCIV_MAX_TARGET || s32Port < SAMPLE_PCIV_MSG_PORT_FIRST ||
        s32Port >= SAMPLE_PCIV_MSG_PORT_LAST) {
        std::printf("invalid pci msg port(%d,%d)!\n", s32TgtId, s32Port);
        return false;
    }
    return true;
}

int64_t &Entry(int32_t s32TgtId, int32_t s32Port)
{
    return g_nMsgFd[s32TgtId][s32Port - SAMPLE_PCIV_MSG_PORT_FIRST];
}

/* Descriptor 0 can never be recorded: 0 in the table means "never opened". */
bool IsOpen(int64_t entry)
{
    return entry > 0;
}

} // namespace

extern "C" {

ZK_API int32_t PCIV_AllocMsgPort(int32_t *ps32Port)
{
    /* Refused before the counter moves: a number handed to nobody would be lost. */
    if (ps32Port == NULL)
        return ZK_FAILURE;
    if (g_s32CurMsgPort > SAMPLE_PCIV_MSG_PORT_LAST)
        return ZK_FAILURE;
    *ps32Port = g_s32CurMsgPort++;
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_WaitConnect(int32_t s32TgtId)
{
    MCC_CONN_ATTR_S stAttr;
    int fd = zk::OpenMsgDevice(zk::MsgDeviceUse{"open pci msg dev fail!", 0, true}, &stAttr);
    if (fd < 0)
        return ZK_FAILURE;

    stAttr.s32TargetId = s32TgtId;
    std::printf("start check pci target id:%d  ... ... ... \n", s32TgtId);
    while (ioctl(fd, ZK_MCC_IOC_PROBE_TARGET, &stAttr) != 0)
        usleep(kProbeIntervalUs);
    std::printf("have checked pci target id:%d ok ! \n", s32TgtId);

    stAttr.s32PortId = kWaitConnectPort;
    stAttr.s32ConnParam = kConnParamWait;
    int32_t s32Ret = ioctl(fd, ZK_MCC_IOC_CONNECT, &stAttr);
    ZK_ASSERT((ZK_SUCCESS == s32Ret));

    close(fd);
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_OpenMsgPort(int32_t s32TgtId, int32_t s32Port)
{
    if (!PortValid(s32TgtId, s32Port))
        return ZK_FAILURE;
    if (IsOpen(Entry(s32TgtId, s32Port))) {
        std::printf("pci msg port(%d,%d) have open!\n", s32TgtId, s32Port);
        return ZK_FAILURE;
    }

    /* Never 0 (the table takes 0 for "never opened"), nor any standard stream. */
    int fd = zk::OpenDevice(ZK_MCC_DEV_PATH, O_RDWR);
    if (fd < 0) {
        std::printf("open pci msg dev fail!\n");
        return ZK_FAILURE;
    }

    MCC_CONN_ATTR_S stAttr;
    std::memset(&stAttr, 0, sizeof stAttr);
    stAttr.s32TargetId = s32TgtId;
    stAttr.s32PortId = s32Port;
    stAttr.s32ConnParam = kConnParamMsgPort;
    if (ioctl(fd, ZK_MCC_IOC_CONNECT, &stAttr) != 0) {
        std::printf("ZK_MCC_IOC_CONNECT err, target:%d, port:%d\n", s32TgtId, s32Port);
        close(fd);
        return ZK_FAILURE;
    }

    Entry(s32TgtId, s32Port) = fd;
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_CloseMsgPort(int32_t s32TgtId, int32_t s32Port)
{
    if (!PortValid(s32TgtId, s32Port))
        return ZK_FAILURE;
    int64_t &entry = Entry(s32TgtId, s32Port);
    /* Only a descriptor this table recorded is closed; 0 and -1 stand for none. */
    if (IsOpen(entry)) {
        close(static_cast<int>(entry));
        entry = -1;
    }
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_SendMsg(int32_t s32TgtId, int32_t s32Port, SAMPLE_PCIV_MSG_S *pMsg)
{
    if (!PortValid(s32TgtId, s32Port))
        return ZK_FAILURE;
    int64_t entry = Entry(s32TgtId, s32Port);
    if (!IsOpen(entry)) {
        std::printf("you should open msg port before send message!s32TgtId:%d  s32Port:%d\n", s32TgtId, s32Port);
        return ZK_FAILURE;
    }
    if (pMsg == NULL) {
        std::printf("PCIV_SendMsg err! null message\n");
        return ZK_FAILURE;
    }
    ZK_ASSERT(pMsg->stMsgHead.u32MsgLen < SAMPLE_PCIV_MSG_MAXLEN);

    int32_t s32Want = static_cast<int32_t>(kHeadLen + pMsg->stMsgHead.u32MsgLen);
    int32_t s32Len = static_cast<int32_t>(write(static_cast<int>(entry), pMsg, static_cast<size_t>(s32Want)));
    if (s32Len != s32Want) {
        std::printf("PCIV_SendMsg write_len err:%d\n", s32Len);
        return ZK_FAILURE;
    }
    return ZK_SUCCESS;
}

ZK_API int32_t PCIV_ReadMsg(int32_t s32TgtId, int32_t s32Port, SAMPLE_PCIV_MSG_S *pMsg)
{
    if (!PortValid(s32TgtId, s32Port))
        return ZK_FAILURE;
    int64_t entry = Entry(s32TgtId, s32Port);
    if (!IsOpen(entry)) {
        std::printf("you should open msg port before read message!\n");
        return ZK_FAILURE;
    }

    /* Never more than the record holds, whatever the far end sent. */
    ssize_t n = read(static_cast<int>(entry), pMsg, sizeof(SAMPLE_PCIV_MSG_S));
    if (n <= 0)
        return ZK_FAILURE; /* nothing waiting: the everyday case while a caller polls */
    if (n < static_cast<ssize_t>(kHeadLen)) {
        std::printf("%s -> read len err:%d\n", "PCIV_ReadMsg", static_cast<int32_t>(n));
        return ZK_FAILURE;
    }
    pMsg->stMsgHead.u32MsgLen = static_cast<uint32_t>(n - static_cast<ssize_t>(kHeadLen));
    return ZK_SUCCESS;
}

} // extern "C"
