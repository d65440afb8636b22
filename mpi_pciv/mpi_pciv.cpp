/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The PCIV driver's call frame, the descriptor table and its lock, and the
 * sixteen functions that each issue one driver request through it.
 */
#include "mpi_pciv_frame.h"
#include "mpi_pciv_state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zk_device.h"

#define PCIV_FD_CLOSED_X8 -1, -1, -1, -1, -1, -1, -1, -1
#define PCIV_FD_CLOSED_X64 \
    PCIV_FD_CLOSED_X8, PCIV_FD_CLOSED_X8, PCIV_FD_CLOSED_X8, PCIV_FD_CLOSED_X8, PCIV_FD_CLOSED_X8, PCIV_FD_CLOSED_X8, \
        PCIV_FD_CLOSED_X8, PCIV_FD_CLOSED_X8
#define PCIV_FD_CLOSED_ALL PCIV_FD_CLOSED_X64, PCIV_FD_CLOSED_X64

namespace {

/* The table's initialiser, checked here because a short list would leave entries at 0,
 * a descriptor that looks open. */
constexpr int32_t kFdClosed[] = {PCIV_FD_CLOSED_ALL};
static_assert(sizeof(kFdClosed) / sizeof(kFdClosed[0]) == PCIV_MAX_CHN_NUM, "one -1 per channel");
static_assert(
    [] {
        for (int32_t s32Fd : kFdClosed)
            if (s32Fd != -1)
                return false;
        return true;
    }(),
    "every entry starts not open");

/* Guards the check-and-open of the entries and nothing else, so that a request that
 * blocks in the driver never holds up another caller. */
pthread_mutex_t s_PicvMutex = PTHREAD_MUTEX_INITIALIZER;

} // namespace

/* Loaded with the library, no start-up code: every entry -1. */
constinit int32_t g_s32PcivFd[PCIV_MAX_CHN_NUM] = {PCIV_FD_CLOSED_ALL};

namespace zk::pciv {

int32_t CheckOpen(uint32_t u32Entry, int32_t *ps32Fd)
{
    pthread_mutex_lock(&s_PicvMutex);
    int32_t s32Fd = g_s32PcivFd[u32Entry];
    if (s32Fd < 0) {
        // Kept even when negative: the next call through this entry tries again. Read-only,
        // closed on exec and never on a standard stream.
        s32Fd = zk::OpenDevice(ZK_PCIV_DEV_PATH, O_RDONLY);
        g_s32PcivFd[u32Entry] = s32Fd;
        if (s32Fd < 0) {
            perror("open PCIV Error");
            pthread_mutex_unlock(&s_PicvMutex);
            return PCIV_ERR_DEV_OPEN;
        }
    }
    pthread_mutex_unlock(&s_PicvMutex);
    // An open entry never changes again, so the value seen under the lock is the
    // entry's for good.
    *ps32Fd = s32Fd;
    return 0;
}

int32_t Ioctl(const char *pszFunc, int32_t s32Line, int32_t s32Fd, unsigned long ulReq, const void *pArg)
{
    int s32Ret;
    do {
        // The driver writes into the record of a read request; the pointer is the caller's.
        s32Ret = ioctl(s32Fd, ulReq, const_cast<void *>(pArg));
    } while (s32Ret == -1 && errno == EINTR);
    if (s32Ret != -1)
        return s32Ret;
    perror("Ioctl Error");
    printf("Func:%s,Line:%d,ErrNo:0x%x\n", pszFunc, s32Line, static_cast<unsigned>(s32Ret));
    return -1;
}

namespace {

/* The hooks of one plain request: a request whose code carries a record size takes
 * a pointer to one. */
auto PlainChecks(unsigned long ulReq, const void *pArg)
{
    return [=] { return _IOC_SIZE(ulReq) != 0 ? NeedRecord(pArg) : 0; };
}

auto PlainBody(int32_t s32Line, unsigned long ulReq, const void *pArg)
{
    return [=](const Request &rq) { return Ioctl(rq.pszFunc, s32Line, rq.s32Fd, ulReq, pArg); };
}

} // namespace

int32_t Call(const char *pszFunc, int32_t s32Line, uint32_t u32Entry, unsigned long ulReq, const void *pArg)
{
    return Frame(pszFunc, u32Entry, PlainChecks(ulReq, pArg), PlainBody(s32Line, ulReq, pArg));
}

int32_t ChnCall(const char *pszFunc, int32_t s32Line, int32_t s32ChnId, unsigned long ulReq, const void *pArg)
{
    return ChnFrame(pszFunc, s32ChnId, PlainChecks(ulReq, pArg), PlainBody(s32Line, ulReq, pArg));
}

} // namespace zk::pciv

using zk::pciv::NeedRecord;
using zk::pciv::Request;

int32_t ZK_MPI_PCIV_Create(int32_t s32ChnId, const PCIV_CHN_ATTR_S *pstAttr)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_CREATE, pstAttr);
}

int32_t ZK_MPI_PCIV_Destroy(int32_t s32ChnId)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_DESTROY, nullptr);
}

int32_t ZK_MPI_PCIV_SetAttr(int32_t s32ChnId, const PCIV_CHN_ATTR_S *pstAttr)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_SET_ATTR, pstAttr);
}

int32_t ZK_MPI_PCIV_GetAttr(int32_t s32ChnId, PCIV_CHN_ATTR_S *pstAttr)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_GET_ATTR, pstAttr);
}

int32_t ZK_MPI_PCIV_Start(int32_t s32ChnId)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_START, nullptr);
}

int32_t ZK_MPI_PCIV_Stop(int32_t s32ChnId)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_STOP, nullptr);
}

int32_t ZK_MPI_PCIV_Show(int32_t s32ChnId)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_SHOW, nullptr);
}

int32_t ZK_MPI_PCIV_Hide(int32_t s32ChnId)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_HIDE, nullptr);
}

int32_t ZK_MPI_PCIV_SetPreProcCfg(int32_t s32ChnId, const PCIV_PREPROC_REC_S *pstCfg)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_SET_PREPROC_CFG, pstCfg);
}

int32_t ZK_MPI_PCIV_GetPreProcCfg(int32_t s32ChnId, PCIV_PREPROC_REC_S *pstCfg)
{
    return PCIV_CHN_CALL(s32ChnId, PCIV_IOC_GET_PREPROC_CFG, pstCfg);
}

int32_t ZK_MPI_PCIV_DmaTask(const PCIV_DMA_TASK_S *pstTask)
{
    // The task, then its segment list; the segments themselves are the driver's to read.
    return PCIV_DEV_FRAME([=] { return pstTask == nullptr ? PCIV_ERR_NULL_ARG : NeedRecord(pstTask->pstSegList); },
                          [=](const Request &rq) { return PCIV_REQUEST(rq, PCIV_IOC_DMA_TASK, pstTask); });
}

int32_t ZK_MPI_PCIV_GetLocalId(void)
{
    // The record is the function's own word: nothing to check.
    return PCIV_DEV_FRAME([] { return 0; },
                          [](const Request &rq) {
                              // Stays -1 if a driver completes the request without writing the id.
                              int32_t s32LocalId = -1;
                              if (PCIV_REQUEST(rq, PCIV_IOC_GET_LOCAL_ID, &s32LocalId) != 0)
                                  return -1;
                              return s32LocalId;
                          });
}

int32_t ZK_MPI_PCIV_EnumChip(PCIV_CHIPLIST_S *pstChipList)
{
    return PCIV_DEV_CALL(PCIV_IOC_ENUM_CHIP, pstChipList);
}

int32_t ZK_MPI_PCIV_GetBaseWindow(int32_t s32ChipId, PCIV_BASE_WIN_S *pstBaseWin)
{
    return PCIV_DEV_FRAME(
        [=] {
            // The trace line comes once the device is open, before the record is looked at.
            printf("~~PCIV_CHECK_OPEN ok\n");
            return NeedRecord(pstBaseWin);
        },
        [=](const Request &rq) {
            pstBaseWin->s32PciDevId = s32ChipId;
            return PCIV_REQUEST(rq, PCIV_IOC_GET_BASE_WINDOW, pstBaseWin);
        });
}

int32_t ZK_MPI_PCIV_WinVbCreate(const PCIV_WINVB_REC_S *pstConfig)
{
    return PCIV_DEV_CALL(PCIV_IOC_WINVB_CREATE, pstConfig);
}

int32_t ZK_MPI_PCIV_WinVbDestroy(void)
{
    return PCIV_DEV_CALL(PCIV_IOC_WINVB_DESTROY, nullptr);
}
