/*
 * The call frame that every PCIV driver function runs its request through:
 * the channel range, the lazy open of an entry of g_s32PcivFd under the lock,
 * the null check of a request's record, the repeat of an interrupted request
 * and the fixed failure report. The report names the exported function and
 * the source line of its request, so the macros below pass both from the
 * call site.
 */
#ifndef ZK_MPI_PCIV_FRAME_H
#define ZK_MPI_PCIV_FRAME_H

#include <stdint.h>

#include "mpi_pciv.h"

namespace zk::pciv {

/* Entry 0 carries every device-wide request besides those of channel 0. */
inline constexpr uint32_t kDevEntry = 0;

/* Negative channel numbers are refused too: they are huge as unsigned. */
inline bool ChnInRange(int32_t s32ChnId)
{
    return static_cast<uint32_t>(s32ChnId) < PCIV_MAX_CHN_NUM;
}

/* The descriptor of entry u32Entry into *ps32Fd, opening "/dev/pciv" if the entry is
 * not open yet: 0, or PCIV_ERR_DEV_OPEN after the "open PCIV Error" report. */
int32_t CheckOpen(uint32_t u32Entry, int32_t *ps32Fd);

/* One request on s32Fd, repeated while a signal interrupts it: the request's result,
 * or -1 after the "Ioctl Error" report and the "Func:" line with pszFunc and s32Line. */
int32_t Ioctl(const char *pszFunc, int32_t s32Line, int32_t s32Fd, unsigned long ulReq, const void *pArg);

/* The whole frame on one entry: open, then (for a request that carries a record)
 * PCIV_ERR_NULL_ARG for a null pArg, then the request. */
int32_t Call(const char *pszFunc, int32_t s32Line, uint32_t u32Entry, unsigned long ulReq, const void *pArg);

/* Call on a channel's entry, PCIV_ERR_BAD_CHANNEL before anything else for a channel
 * out of range. */
int32_t ChnCall(const char *pszFunc, int32_t s32Line, int32_t s32ChnId, unsigned long ulReq, const void *pArg);

} // namespace zk::pciv

#define PCIV_IOCTL(fd, req, arg) ::zk::pciv::Ioctl(__FUNCTION__, __LINE__, (fd), (req), (arg))
#define PCIV_DEV_CALL(req, arg) ::zk::pciv::Call(__FUNCTION__, __LINE__, ::zk::pciv::kDevEntry, (req), (arg))
#define PCIV_CHN_CALL(chn, req, arg) ::zk::pciv::ChnCall(__FUNCTION__, __LINE__, (chn), (req), (arg))

#endif /* ZK_MPI_PCIV_FRAME_H */
