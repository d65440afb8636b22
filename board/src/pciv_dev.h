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

/* A new descriptor for the driver (a real kernel object), or -1 with errno set. */
int open_dev();
/* Carries out one request on a descriptor from open_dev: the driver's result,
 * or -1 with errno set (ENOTTY for an unknown request, EFAULT for a bad bus range). */
long ioctl_dev(int fd, unsigned long request, void *arg);
/* Forgets a descriptor; the interposer closes the kernel object itself. */
void close_dev(int fd);

} // namespace zkboard::pciv

namespace zkboard::faults {

/* True (and counts one down) if the next DMA task is to complete with PCIV_ERR_DMA_BUSY. */
bool take_dma_busy();

} // namespace zkboard::faults

#endif
