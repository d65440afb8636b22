/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Batch buffer operations of the PCIV driver: several device-wide or channel
 * buffers obtained or given back in one call, one driver request per buffer,
 * with an allocation that fails part-way giving back what it had obtained.
 * Each runs its loop as the body of the call frame, after the frame's open and
 * its own argument checks.
 */
#include "mpi_pciv_frame.h"

using zk::pciv::Request;

namespace {

/* One unsigned comparison: 0 wraps round to the top and fails like 17. */
bool ChnBufCntInRange(uint32_t u32BlkCnt)
{
    return u32BlkCnt - 1 <= PCIV_MAX_CHN_BUF - 1;
}

} // namespace

int32_t ZK_MPI_PCIV_Malloc(uint32_t u32BlkSize, uint32_t u32BlkCnt, uint64_t *pu64PhyAddr)
{
    return PCIV_DEV_FRAME(
        [=] {
            if (pu64PhyAddr == nullptr)
                return PCIV_ERR_NULL_ARG;
            return u32BlkSize == 0 || u32BlkCnt == 0 ? PCIV_ERR_BAD_PARAM : 0;
        },
        [=](const Request &rq) {
            PCIV_MALLOC_S stMalloc = {};
            for (uint32_t i = 0; i < u32BlkCnt; i++) {
                stMalloc.u64PhyAddr = 0;
                stMalloc.u32Size = u32BlkSize;
                int32_t s32Ret = PCIV_REQUEST(rq, PCIV_IOC_MALLOC, &stMalloc);
                if (s32Ret != 0) {
                    // Last obtained first; a buffer the driver refuses to take back does not
                    // keep the lower ones held. The entries keep the addresses given back.
                    for (uint32_t j = i; j-- > 0;)
                        (void)PCIV_REQUEST(rq, PCIV_IOC_FREE, &pu64PhyAddr[j]);
                    return s32Ret;
                }
                pu64PhyAddr[i] = stMalloc.u64PhyAddr;
            }
            return 0;
        });
}

int32_t ZK_MPI_PCIV_Free(uint32_t u32BlkCnt, const uint64_t *pu64PhyAddr)
{
    return PCIV_DEV_FRAME(
        [=] {
            if (pu64PhyAddr == nullptr)
                return PCIV_ERR_NULL_ARG;
            return u32BlkCnt == 0 ? PCIV_ERR_BAD_PARAM : 0;
        },
        [=](const Request &rq) {
            for (uint32_t j = 0; j < u32BlkCnt; j++) {
                // The request takes the caller's entry itself as its record.
                int32_t s32Ret = PCIV_REQUEST(rq, PCIV_IOC_FREE, &pu64PhyAddr[j]);
                if (s32Ret != 0)
                    return s32Ret;
            }
            return 0;
        });
}

int32_t ZK_MPI_PCIV_MallocChnBuffer(int32_t s32ChnId, uint32_t u32BlkSize, uint32_t u32BlkCnt, uint64_t *pu64PhyAddr)
{
    return PCIV_CHN_FRAME(
        s32ChnId,
        [=] {
            if (pu64PhyAddr == nullptr)
                return PCIV_ERR_NULL_ARG;
            return u32BlkSize == 0 || !ChnBufCntInRange(u32BlkCnt) ? PCIV_ERR_BAD_PARAM : 0;
        },
        [=](const Request &rq) {
            PCIV_MALLOC_CHN_BUF_S stMalloc = {};
            stMalloc.s32ChnId = s32ChnId;
            for (uint32_t i = 0; i < u32BlkCnt; i++) {
                stMalloc.u32Index = i;
                stMalloc.u64PhyAddr = 0;
                stMalloc.u32Size = u32BlkSize;
                int32_t s32Ret = PCIV_REQUEST(rq, PCIV_IOC_MALLOC_CHN_BUF, &stMalloc);
                if (s32Ret != 0) {
                    // Last obtained first, on past a refusal; each rolled-back entry is
                    // cleared whatever the driver answered.
                    for (uint32_t u32Index = i; u32Index-- > 0;) {
                        uint32_t u32FreeIndex = u32Index;
                        (void)PCIV_REQUEST(rq, PCIV_IOC_FREE_CHN_BUF, &u32FreeIndex);
                        pu64PhyAddr[u32Index] = 0;
                    }
                    return s32Ret;
                }
                pu64PhyAddr[i] = stMalloc.u64PhyAddr;
            }
            return 0;
        });
}

int32_t ZK_MPI_PCIV_FreeChnBuffer(int32_t s32ChnId, uint32_t u32BlkCnt)
{
    return PCIV_CHN_FRAME(
        s32ChnId, [=] { return ChnBufCntInRange(u32BlkCnt) ? 0 : PCIV_ERR_BAD_PARAM; },
        [=](const Request &rq) {
            for (uint32_t u32Index = 0; u32Index < u32BlkCnt; u32Index++) {
                uint32_t u32FreeIndex = u32Index;
                int32_t s32Ret = PCIV_REQUEST(rq, PCIV_IOC_FREE_CHN_BUF, &u32FreeIndex);
                if (s32Ret != 0)
                    return s32Ret;
            }
            return 0;
        });
}
