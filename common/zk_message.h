/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the subsystems share of the message channel below the exported
 * functions: the message device opened with the driver's default attributes
 * (the enumeration and the link wait), and a message's header and body as
 * every sender builds them (the requests to the slave, the ring transfer's
 * write-done and read-done messages). Internal to the library.
 */
#ifndef ZK_MESSAGE_H
#define ZK_MESSAGE_H

#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>

#include "pciv_msg.h"
#include "zk_device.h"

namespace zk {

/* How a caller of the message device reports and judges its open. */
struct MsgDeviceUse {
    const char *pszOpenFail; /* the line printed when no usable descriptor comes */
    int s32MinFd;            /* the lowest descriptor the caller accepts */
    bool bShowFd;            /* "open msg dev ok, fd:%lld" once the device is open */
};

/*
 * The message device for requests of its own (no conversation), with *pstAttr filled by
 * ZK_MCC_IOC_DEFAULT_ATTR: the descriptor, or -1. A descriptor below s32MinFd is
 * refused like a failed open, with the caller's line, and given back; refused defaults
 * print "initialization for attr failed!" and give the descriptor back.
 */
inline int OpenMsgDevice(const MsgDeviceUse &stUse, MCC_CONN_ATTR_S *pstAttr)
{
    int fd = OpenDevice(ZK_MCC_DEV_PATH, O_RDWR);
    if (fd < stUse.s32MinFd) {
        std::printf("%s\n", stUse.pszOpenFail);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (stUse.bShowFd)
        std::printf("open msg dev ok, fd:%lld\n", static_cast<long long>(fd));

    std::memset(pstAttr, 0, sizeof *pstAttr);
    if (ioctl(fd, ZK_MCC_IOC_DEFAULT_ATTR, pstAttr) != 0) {
        std::printf("initialization for attr failed!\n");
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * The header of a message to s32Target of type u32Type with result 0, and its body:
 * u32BodyLen bytes from pBody (none for 0). The record past the body is left as it is:
 * only the header and the body go on the wire.
 */
inline void BuildMsg(SAMPLE_PCIV_MSG_S *pMsg, int32_t s32Target, uint32_t u32Type, const void *pBody,
                     uint32_t u32BodyLen)
{
    pMsg->stMsgHead.u32Target = static_cast<uint32_t>(s32Target);
    pMsg->stMsgHead.u32MsgType = u32Type;
    pMsg->stMsgHead.u32MsgLen = u32BodyLen;
    pMsg->stMsgHead.s32RetVal = 0;
    if (u32BodyLen > 0)
        std::memcpy(pMsg->au8MsgBody, pBody, u32BodyLen);
}

} // namespace zk

#endif /* ZK_MESSAGE_H */
