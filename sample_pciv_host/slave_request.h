/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A request to the slave on control port 100 and its echo, the one exchange
 * that the port set, the camera properties, the frame read and the throughput
 * test all make: fill the header and body, send (a failed send ends the
 * process with the assertion report), wait for the echo, and judge its type
 * and value. A broken echo either ends the process with the assertion report
 * or is said in one printed line and makes the exchange false; the caller
 * chooses. The reports name the exported function and the line of its
 * exchange, so ZK_SLAVE_EXCHANGE passes both from the call site, as the report
 * macros do. Internal to the library.
 */
#ifndef ZK_SLAVE_REQUEST_H
#define ZK_SLAVE_REQUEST_H

#include <cstdint>
#include <sys/time.h>
#include <unistd.h>

#include "pciv_msg.h"

namespace zk {

/* What a broken echo does. */
enum class EchoFailure {
    Assert, /* the assertion report with the caller's condition text; the process ends */
    Print,  /* "MsgType err! %d(%d)" or "RetVal err! 0x%x", and the exchange is false */
};

/* One request and what its echo must be. */
struct SlaveRequest {
    int32_t s32TgtId;
    uint32_t u32Type;
    const void *pBody; /* u32BodyLen bytes of body, the rest of the body 0 */
    uint32_t u32BodyLen;
    useconds_t usPoll; /* between reads of the control port while the echo is awaited */
    /* The echo's s32RetVal must lie in [s32RetValMin, s32RetValMax]: 0 and 0 for a plain
     * success, which is also what the assertion's condition text says. */
    int32_t s32RetValMin;
    int32_t s32RetValMax;
    const char *pszSentLine;   /* printed once the request is sent, or null */
    bool bPrintEcho;           /* the "~~PCIV_ReadMsg ok" line of the echo's header */
    struct timeval *pstSentAt; /* the time just after the send, or null */
};

/* Where the reports of an exchange come from, and their condition texts. */
struct ExchangeSite {
    const char *pszFunc;
    int32_t s32Line;
    const char *pszTypeCond;
    const char *pszRetValCond;
};

/* The exchange: the echo lands in *pReply (cleared first). True when the echo is an echo
 * with an accepted value; false only with EchoFailure::Print. */
bool SlaveExchange(const ExchangeSite &stSite, EchoFailure eFailure, const SlaveRequest &stReq,
                   SAMPLE_PCIV_MSG_S *pReply);

} // namespace zk

/* The exchange of the function it stands in; the assertion texts name the reply record
 * as the caller spells it. */
#define ZK_SLAVE_EXCHANGE(failure, req, reply) \
    ::zk::SlaveExchange(::zk::ExchangeSite{__FUNCTION__, __LINE__, \
                                           #reply ".stMsgHead.u32MsgType == SAMPLE_PCIV_MSG_ECHO", \
                                           #reply ".stMsgHead.s32RetVal == ZK_SUCCESS"}, \
                        (failure), (req), &(reply))

#endif
