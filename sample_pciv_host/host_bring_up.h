/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The bring-up that the camera library's start and the throughput test
 * share: enumerate the chips, take the first remote one as the slave, wait
 * for it and open control port 100 to it, then open /dev/pcie_dma, learn the
 * bus address of its buffer, map the buffer and print the buffer line. The
 * reports name the exported function and the line of its bring-up, so
 * ZK_HOST_BRING_UP passes both from the call site, as the report macros do.
 * Internal to the library.
 */
#ifndef ZK_HOST_BRING_UP_H
#define ZK_HOST_BRING_UP_H

#include <cstdint>

namespace zk {

/* What one caller brings up. */
struct BringUpPlan {
    uint32_t u32MapLen;     /* bytes of the buffer mapped, also shown in the buffer line */
    const char *pszMapCond; /* condition text of the mapping's assertion report */
    /* Run once the link is up, before the device is opened; null for nothing. */
    void (*pfnLinkUp)(int32_t s32TgtId);
};

/* The link and the host buffer as a bring-up leaves them. */
struct HostLink {
    int32_t s32TgtId;    /* the slave: the first remote chip of the enumeration */
    int s32DmaFd;        /* /dev/pcie_dma */
    uint64_t u64PhyAddr; /* bus address of its buffer */
    uint8_t *pu8Virt;    /* the buffer mapped, u32MapLen bytes */
};

/*
 * 0 with *pstLink filled; or, when the enumeration finds no slave or the link does not
 * come up, the failing step's result after the error line, with nothing of the buffer
 * done and *pstLink untouched. A failure of /dev/pcie_dma ends the process with the
 * assertion report ("ZK_FAILURE != s32Ret" for the bus address, pszMapCond for the map).
 */
int32_t HostBringUp(const char *pszFunc, int32_t s32Line, const BringUpPlan &stPlan, HostLink *pstLink);

} // namespace zk

#define ZK_HOST_BRING_UP(plan, link) ::zk::HostBringUp(__FUNCTION__, __LINE__, (plan), (link))

#endif /* ZK_HOST_BRING_UP_H */
