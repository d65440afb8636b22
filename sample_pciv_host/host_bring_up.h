/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The steps of the bring-up that the camera library's start and the
 * throughput test share: find the slave (the first remote chip of the
 * enumeration), open /dev/pcie_dma and map its buffer. The checks and their
 * reports stay in each caller, so that every failing check prints its own
 * function and source line. Internal to the library.
 */
#ifndef ZK_HOST_BRING_UP_H
#define ZK_HOST_BRING_UP_H

#include <cstdint>

namespace zk {

/* The enumeration's result; on 0, *ps32Count remote chips were listed and, when there
 * is one, *ps32TgtId is the first (the slave). */
int32_t FindSlave(int32_t *ps32Count, int32_t *ps32TgtId);

/* /dev/pcie_dma opened for reading and writing, or -1 after the line
 * "open /dev/pcie_dma error!" (the bus address request then fails on it). */
int OpenHostBuffer();

/* u32Len bytes of the device's buffer mapped shared from offset 0, or NULL. */
uint8_t *MapHostBuffer(int fd, uint32_t u32Len);

/* The buffer line: "u64InPhyAddr:0x%llx,u32BufSize:%d". */
void PrintHostBuffer(uint64_t u64PhyAddr, uint32_t u32Len);

} // namespace zk

#endif /* ZK_HOST_BRING_UP_H */
