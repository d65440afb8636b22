/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The PCIV driver interface's process-wide state: the descriptor table. The
 * library's own; tests reach it through the internal targets.
 */
#ifndef ZK_MPI_PCIV_STATE_H
#define ZK_MPI_PCIV_STATE_H

#include "mpi_pciv.h"

extern "C" {

/*
 * Descriptor of "/dev/pciv" per channel, -1 until the first call that needs
 * it opens the device (negative again after a failed open, which the next
 * call retries). Written only under the interface's lock, never closed.
 */
extern int32_t g_s32PcivFd[PCIV_MAX_CHN_NUM];

} // extern "C"

#endif /* ZK_MPI_PCIV_STATE_H */
