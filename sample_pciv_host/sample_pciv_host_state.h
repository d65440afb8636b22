/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Process-wide state of the link and camera library: the stream port
 * contexts and the media manager. The library's own; tests reach it through
 * the internal targets.
 */
#ifndef ZK_SAMPLE_PCIV_HOST_STATE_H
#define ZK_SAMPLE_PCIV_HOST_STATE_H

#include "sample_pciv_host.h"

extern "C" {

/* Stream port numbers recorded by SamplePcivInitMsgPort (0 until then); never cleared. */
extern SAMPLE_PCIV_STREAM_CTX_S g_stPcivVencCtx;
extern SAMPLE_PCIV_STREAM_CTX_S astPcivVdecCtx[SAMPLE_PCIV_VDEC_CHN_NUM];

extern SAMPLE_PCIV_MANAGER_S stPcivManager;

} // extern "C"

#endif /* ZK_SAMPLE_PCIV_HOST_STATE_H */
