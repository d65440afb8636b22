/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The call frame that every PCIV driver function runs its requests through,
 * and that alone decides the order of the steps: the channel range, the lazy
 * open of an entry of g_s32PcivFd under the lock, the function's argument
 * checks (for a request with a record, the null check of the record), then
 * the request itself, repeated while a signal interrupts it, with the fixed
 * failure report. The report names the exported function and the source line
 * of its request, so the macros below pass both from the call site.
 *
 * A function with more to do than one plain request hands the frame two
 * hooks: its checks, run after the open (0 to go on, else the result to
 * return), and its body, run on the open descriptor, which issues each of its
 * requests with PCIV_REQUEST.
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

/* The null check of a record the request needs: 0, or PCIV_ERR_NULL_ARG. */
inline int32_t NeedRecord(const void *pRecord)
{
    return pRecord == nullptr ? PCIV_ERR_NULL_ARG : 0;
}

/* What a body's requests run on: the descriptor of the frame's entry, and the
 * exported function that the failure report names. */
struct Request {
    const char *pszFunc;
    int32_t s32Fd;
};

/* The descriptor of entry u32Entry into *ps32Fd, opening "/dev/pciv" if the entry is
 * not open yet: 0, or PCIV_ERR_DEV_OPEN after the "open PCIV Error" report. */
int32_t CheckOpen(uint32_t u32Entry, int32_t *ps32Fd);

/* One request on s32Fd, repeated while a signal interrupts it: the request's result,
 * or -1 after the "Ioctl Error" report and the "Func:" line with pszFunc and s32Line. */
int32_t Ioctl(const char *pszFunc, int32_t s32Line, int32_t s32Fd, unsigned long ulReq, const void *pArg);

/* The frame on one entry: the open, then checks(), then body(Request). */
template <typename Checks, typename Body>
inline int32_t Frame(const char *pszFunc, uint32_t u32Entry, Checks &&checks, Body &&body)
{
    int32_t s32Fd;
    int32_t s32Ret = CheckOpen(u32Entry, &s32Fd);
    if (s32Ret != 0)
        return s32Ret;
    s32Ret = checks();
    if (s32Ret != 0)
        return s32Ret;
    return body(Request{pszFunc, s32Fd});
}

/* Frame on a channel's entry, PCIV_ERR_BAD_CHANNEL before anything else for a channel
 * out of range. */
template <typename Checks, typename Body>
inline int32_t ChnFrame(const char *pszFunc, int32_t s32ChnId, Checks &&checks, Body &&body)
{
    if (!ChnInRange(s32ChnId))
        return PCIV_ERR_BAD_CHANNEL;
    return Frame(pszFunc, static_cast<uint32_t>(s32ChnId), checks, body);
}

/* The frame of one plain request on one entry: a request whose code carries a record
 * size takes a pointer to one, PCIV_ERR_NULL_ARG for a null pArg. */
int32_t Call(const char *pszFunc, int32_t s32Line, uint32_t u32Entry, unsigned long ulReq, const void *pArg);

/* Call on a channel's entry, PCIV_ERR_BAD_CHANNEL first for a channel out of range. */
int32_t ChnCall(const char *pszFunc, int32_t s32Line, int32_t s32ChnId, unsigned long ulReq, const void *pArg);

} // namespace zk::pciv

/* One plain request of the exported function the macro stands in. */
#define PCIV_DEV_CALL(req, arg) ::zk::pciv::Call(__FUNCTION__, __LINE__, ::zk::pciv::kDevEntry, (req), (arg))
#define PCIV_CHN_CALL(chn, req, arg) ::zk::pciv::ChnCall(__FUNCTION__, __LINE__, (chn), (req), (arg))

/* The frame with the function's own checks and body: PCIV_DEV_FRAME(checks, body),
 * PCIV_CHN_FRAME(chn, checks, body). */
#define PCIV_DEV_FRAME(...) ::zk::pciv::Frame(__FUNCTION__, ::zk::pciv::kDevEntry, __VA_ARGS__)
#define PCIV_CHN_FRAME(chn, ...) ::zk::pciv::ChnFrame(__FUNCTION__, (chn), __VA_ARGS__)

/* A request of a frame's body, reported with the line it stands on. */
#define PCIV_REQUEST(rq, req, arg) ::zk::pciv::Ioctl((rq).pszFunc, __LINE__, (rq).s32Fd, (req), (arg))

#endif /* ZK_MPI_PCIV_FRAME_H */
