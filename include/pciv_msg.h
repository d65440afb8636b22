/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Inter-chip message channel: message ports toward a target chip over the
 * kernel's inter-chip message device, the message record and its type codes.
 *
 * A conversation is (target chip id, port). One write sends one message, one
 * read takes one. All functions return ZK_SUCCESS (0) or ZK_FAILURE (-1).
 */
#ifndef ZK_PCIV_MSG_H
#define ZK_PCIV_MSG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#include "zk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZK_SUCCESS 0
#define ZK_FAILURE (-1)

/* Device node of the inter-chip message driver. */
#define ZK_MCC_DEV_PATH "/dev/mcc_userdev"

/* Port table: 32 targets by ports 100..362. Open/close/send/read accept 100..361. */
#define SAMPLE_PCIV_MAX_TARGET 32
#define SAMPLE_PCIV_MSG_PORT_FIRST 100
#define SAMPLE_PCIV_MSG_PORT_LAST 362
#define SAMPLE_PCIV_MSG_PORT_NUM (SAMPLE_PCIV_MSG_PORT_LAST - SAMPLE_PCIV_MSG_PORT_FIRST + 1)
#define SAMPLE_PCIV_CTRL_PORT 100

/* Size of the body area; a body that is sent must be shorter than this. */
#define SAMPLE_PCIV_MSG_MAXLEN 1036

/* Message type codes (u32MsgType). */
#define PCIV_TRANS_MSG_WRITE_DONE 18
#define PCIV_TRANS_MSG_READ_DONE 19
/* "_PORG" (for port) is kept as spelled: the peers' sources and the scripts that read
 * the console lines use these names. */
#define SAMPLE_PCIV_MSG_INIT_MSG_PORG 22
#define SAMPLE_PCIV_MSG_EXIT_MSG_PORG 23
#define SAMPLE_PCIV_MSG_GETPIC_FROM_HOST 28
#define SAMPLE_PCIV_MSG_STOP_GETPIC 29
#define SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY 30
#define SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY 31
#define SAMPLE_PCIV_MSG_CTRL_C 32
#define SAMPLE_PCIV_MSG_ECHO 33

typedef struct {
    uint32_t u32Target;  /* target chip id of the conversation */
    uint32_t u32MsgType; /* one of the type codes above */
    uint32_t u32MsgLen;  /* body length in bytes */
    int32_t s32RetVal;   /* the slave's result, in replies */
} SAMPLE_PCIV_MSGHEAD_S;

typedef struct {
    SAMPLE_PCIV_MSGHEAD_S stMsgHead;
    uint8_t au8MsgBody[SAMPLE_PCIV_MSG_MAXLEN];
} SAMPLE_PCIV_MSG_S;

/* Record of every /dev/mcc_userdev request. */
typedef struct {
    int32_t s32TargetId;     /* target chip, for connect and probe */
    int32_t s32PortId;       /* port, for connect; filled by the default attributes */
    int32_t s32ConnParam;    /* 2 for message ports, 0 in the link wait */
    int32_t s32RemoteId[31]; /* remote chip ids, ended by the first -1 */
} MCC_CONN_ATTR_S;

/* Requests of /dev/mcc_userdev: type 'M', write direction, the 136-byte record. */
#define ZK_MCC_IOC_MAGIC 'M'
#define ZK_MCC_IOC_CONNECT _IOW(ZK_MCC_IOC_MAGIC, 1, MCC_CONN_ATTR_S)       /* 0x40884D01 */
#define ZK_MCC_IOC_PROBE_TARGET _IOW(ZK_MCC_IOC_MAGIC, 2, MCC_CONN_ATTR_S)  /* 0x40884D02 */
#define ZK_MCC_IOC_QUERY_LOCAL _IOW(ZK_MCC_IOC_MAGIC, 4, MCC_CONN_ATTR_S)   /* 0x40884D04 */
#define ZK_MCC_IOC_QUERY_REMOTES _IOW(ZK_MCC_IOC_MAGIC, 5, MCC_CONN_ATTR_S) /* 0x40884D05 */
#define ZK_MCC_IOC_DEFAULT_ATTR _IOW(ZK_MCC_IOC_MAGIC, 6, MCC_CONN_ATTR_S)  /* 0x40884D06 */

/* Hands out the next port number (101..362) into *ps32Port; -1 once exhausted or for NULL. */
ZK_API int32_t PCIV_AllocMsgPort(int32_t *ps32Port);
/* Waits without limit until target s32TgtId is reachable; -1 if the device fails. */
ZK_API int32_t PCIV_WaitConnect(int32_t s32TgtId);
/* Opens conversation (s32TgtId, s32Port) and records its descriptor in g_nMsgFd. */
ZK_API int32_t PCIV_OpenMsgPort(int32_t s32TgtId, int32_t s32Port);
/* Closes the conversation if open; 0 whether or not anything was open. */
ZK_API int32_t PCIV_CloseMsgPort(int32_t s32TgtId, int32_t s32Port);
/* Sends the header and u32MsgLen body bytes of *pMsg in one write; pMsg is not changed.
 * -1 for a NULL pMsg. */
ZK_API int32_t PCIV_SendMsg(int32_t s32TgtId, int32_t s32Port, SAMPLE_PCIV_MSG_S *pMsg);
/* Takes one message into *pMsg (1052 bytes) and sets u32MsgLen to the body length read;
 * -1 when none is waiting. */
ZK_API int32_t PCIV_ReadMsg(int32_t s32TgtId, int32_t s32Port, SAMPLE_PCIV_MSG_S *pMsg);

#ifdef __cplusplus
}
#endif

/* The wire and device layouts are fixed by the other chip and the kernel driver. */
ZK_STATIC_ASSERT(sizeof(SAMPLE_PCIV_MSGHEAD_S) == 16, "message header is 16 bytes");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_MSGHEAD_S, u32Target) == 0, "u32Target at 0");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_MSGHEAD_S, u32MsgType) == 4, "u32MsgType at 4");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_MSGHEAD_S, u32MsgLen) == 8, "u32MsgLen at 8");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_MSGHEAD_S, s32RetVal) == 12, "s32RetVal at 12");
ZK_STATIC_ASSERT(sizeof(SAMPLE_PCIV_MSG_S) == 1052, "message record is 1052 bytes");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_MSG_S, stMsgHead) == 0, "header first");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_MSG_S, au8MsgBody) == 16, "body follows the header");
ZK_STATIC_ASSERT(sizeof(((SAMPLE_PCIV_MSG_S *)0)->au8MsgBody) == 1036, "body area is 1036 bytes");
ZK_STATIC_ASSERT(sizeof(MCC_CONN_ATTR_S) == 136, "mcc record is 136 bytes");
ZK_STATIC_ASSERT(offsetof(MCC_CONN_ATTR_S, s32TargetId) == 0, "s32TargetId at 0");
ZK_STATIC_ASSERT(offsetof(MCC_CONN_ATTR_S, s32PortId) == 4, "s32PortId at 4");
ZK_STATIC_ASSERT(offsetof(MCC_CONN_ATTR_S, s32ConnParam) == 8, "s32ConnParam at 8");
ZK_STATIC_ASSERT(offsetof(MCC_CONN_ATTR_S, s32RemoteId) == 12, "remote ids from 12");
ZK_STATIC_ASSERT(sizeof(((MCC_CONN_ATTR_S *)0)->s32RemoteId) == 124, "remote ids up to 136");
ZK_STATIC_ASSERT(ZK_MCC_IOC_CONNECT == 0x40884D01u, "connect code");
ZK_STATIC_ASSERT(ZK_MCC_IOC_PROBE_TARGET == 0x40884D02u, "probe code");
ZK_STATIC_ASSERT(ZK_MCC_IOC_QUERY_LOCAL == 0x40884D04u, "local id code");
ZK_STATIC_ASSERT(ZK_MCC_IOC_QUERY_REMOTES == 0x40884D05u, "remote ids code");
ZK_STATIC_ASSERT(ZK_MCC_IOC_DEFAULT_ATTR == 0x40884D06u, "default attributes code");

#endif /* ZK_PCIV_MSG_H */
