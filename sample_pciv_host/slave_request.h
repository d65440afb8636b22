/*
 * The two halves of a request to the slave on control port 100 that every
 * caller shares: the request's header, and the wait for the reply. Sending
 * and judging the reply stay with each caller, whose reports name it.
 * Internal to the library.
 */
#ifndef ZK_SLAVE_REQUEST_H
#define ZK_SLAVE_REQUEST_H

#include <cstdint>
#include <unistd.h>

#include "pciv_msg.h"

namespace zk {

/* A request of type u32Type with a body of u32Len bytes to target s32TgtId: the
 * header filled, s32RetVal and the whole body 0. */
void FillRequest(SAMPLE_PCIV_MSG_S *pMsg, int32_t s32TgtId, uint32_t u32Type, uint32_t u32Len);

/* Takes the next message of control port 100 of the target into pMsg: the first
 * read at once, then a sleep of usInterval between reads, without limit. */
void PollReply(int32_t s32TgtId, SAMPLE_PCIV_MSG_S *pMsg, useconds_t usInterval);

} // namespace zk

#endif
