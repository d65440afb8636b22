/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The message channel's process-wide state: the port table and the port
 * counter. The library's own; tests reach it through the internal targets.
 */
#ifndef ZK_PCIV_MSG_STATE_H
#define ZK_PCIV_MSG_STATE_H

#include "pciv_msg.h"

extern "C" {

/* Port table: > 0 open descriptor, 0 never opened, -1 closed. Row target, column port - 100. */
extern int64_t g_nMsgFd[SAMPLE_PCIV_MAX_TARGET][SAMPLE_PCIV_MSG_PORT_NUM];
/* Next port number that PCIV_AllocMsgPort hands out; starts at 101. */
extern int32_t g_s32CurMsgPort;

} // extern "C"

#endif /* ZK_PCIV_MSG_STATE_H */
