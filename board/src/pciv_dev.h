/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Internal boundary of the device emulation: the /dev/pciv driver model,
 * called by the interposer for descriptors it created for "/dev/pciv".
 * The interposer has already applied the common faults (missing node, EINTR,
 * injected results) and logged the request before ioctl_dev is reached.
 */
#ifndef ZKBOARD_PCIV_DEV_H
#define ZKBOARD_PCIV_DEV_H

namespace zkboard::pciv {

/* A new descriptor for the driver (a real kernel object) with the open's
 * O_CLOEXEC and O_NONBLOCK, or -1 with errno set. */
int open_dev(int flags);
/* Carries out one request on the open named `key` (the interposer's name for one
 * open, shared by every copy of its descriptor; a new key starts without a channel):
 * the driver's result, or -1 with errno set (ENOTTY for an unknown request, EFAULT
 * for a bad bus range). */
long ioctl_dev(int key, unsigned long request, void *arg);
/* Forgets an open once no descriptor names it; the interposer closes the kernel object itself. */
void close_dev(int key);

} // namespace zkboard::pciv

namespace zkboard::faults {

/* True (and counts one down) if the next DMA task is to complete with PCIV_ERR_DMA_BUSY. */
bool take_dma_busy();

} // namespace zkboard::faults

#endif
