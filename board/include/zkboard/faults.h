/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Fault injection and observation of the emulated devices, for this process.
 *
 * Calls act on the emulation loaded into the calling process (linked in or
 * preloaded). The same faults can be set for a preloaded program through the
 * environment variable ZKBOARD_FAULTS, a comma-separated list read at the
 * first device open, e.g. "pciv:missing,mcc:eintr=3,pciv:dma_busy=2".
 * Usable from C and C++.
 *
 * Items of ZKBOARD_FAULTS (DEV is mcc, pcie_dma or pciv; numbers in C notation):
 *   DEV:missing                         zkb_fault_missing(DEV, 1)
 *   DEV:eintr=N                         zkb_fault_eintr(DEV, N)
 *   pciv:dma_busy=N (or dma_busy=N)     zkb_fault_dma_busy(N)
 *   DEV:ioctl=CODE[:skip=K]:errno=E     zkb_fault_ioctl(DEV, CODE, K, E, 0)
 *   DEV:ioctl=CODE[:skip=K]:result=R    zkb_fault_ioctl(DEV, CODE, K, 0, R)
 *   mcc:short_write=N                   zkb_fault_short_write(N)
 *   DEV:mmap                            zkb_fault_mmap(DEV)
 *   mcc:unreachable=CHIP                zkb_fault_unreachable(CHIP)
 * An item that cannot be read is reported on standard error and ignored.
 */
#ifndef ZKBOARD_FAULTS_H
#define ZKBOARD_FAULTS_H

#include <stddef.h>
#include <stdint.h>

#include "zkboard/api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum zkb_dev { ZKB_DEV_MCC = 0, ZKB_DEV_PCIE_DMA = 1, ZKB_DEV_PCIV = 2 };

/* Clears every fault and counter of this process. */
ZKB_API void zkb_fault_reset(void);
/* While set, open() of the device fails with ENOENT, as for a missing node. */
ZKB_API void zkb_fault_missing(enum zkb_dev dev, int missing);
/* The next n ioctl requests on the device fail with EINTR before reaching the device. */
ZKB_API void zkb_fault_eintr(enum zkb_dev dev, int n);
/* The next n DMA tasks (/dev/pciv request 14) complete with PCIV_ERR_DMA_BUSY, copying nothing. */
ZKB_API void zkb_fault_dma_busy(int n);
/*
 * The (skip+1)-th next request with code `request` on the device (0: any request) is not
 * carried out: with err != 0 it fails with -1 and errno err; with err == 0 it completes
 * with the result `result` (for mcc QUERY_LOCAL this is the reported chip id). Up to 16
 * such rules can be pending; each fires once.
 */
ZKB_API void zkb_fault_ioctl(enum zkb_dev dev, unsigned long request, int skip, int err, long result);
/* The next write on a message descriptor sends nothing and returns `taken` bytes (0 allowed). */
ZKB_API void zkb_fault_short_write(long taken);
/* The next mmap() of the device fails with ENOMEM. */
ZKB_API void zkb_fault_mmap(enum zkb_dev dev);
/* Until the next reset, mcc PROBE_TARGET for `chip` answers "not reachable" in this process
 * (-1, errno EHOSTUNREACH), whatever the board says: a chip that never comes up. */
ZKB_API void zkb_fault_unreachable(int chip);

/* Successful opens of the device in this process since the last reset. */
ZKB_API int zkb_open_count(enum zkb_dev dev);

/* One request issued on a /dev/pciv descriptor, in issue order, including those answered
 * by an injected fault (EINTR, injected result) before reaching the driver model. */
struct zkb_pciv_req {
    int fd;                /* descriptor it was issued on */
    unsigned long request; /* request code */
    long result;           /* what the request returned (-1: failed, errno in err) */
    int err;
    size_t arg_len;   /* bytes of the argument record copied into arg (0 if none) */
    uint8_t arg[192]; /* the record as passed in (before the device wrote to it) */
    size_t out_len;   /* bytes copied into out: the record after the request (read/both) */
    uint8_t out[192];
};
/* Copies up to max logged requests (oldest first) into out; returns how many are logged. */
ZKB_API size_t zkb_pciv_log(struct zkb_pciv_req *out, size_t max);
ZKB_API void zkb_pciv_log_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* ZKBOARD_FAULTS_H */
