/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The front of the camera library: the media manager record, MediaLibInit
 * (link to the slave, host frame buffer from /dev/pcie_dma), the camera table
 * calls that only look at the manager, and the fixed microphone answers.
 */
#include "sample_pciv_host.h"
#include "sample_pciv_host_state.h"

#include <cstring>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "camera_index.h"
#include "host_bring_up.h"
#include "zk_report.h"

namespace {

constexpr int32_t kDefaultWidth = 1280;
constexpr int32_t kDefaultHeight = 720;
/* What the last successful init holds of /dev/pcie_dma. The init succeeds again once
 * the user has closed control port 100; it then gives back what the earlier one held,
 * so that a process bringing its link up many times keeps one descriptor and one
 * mapping. A mapping the manager no longer points at is not the library's to remove. */
int s_s32PcieDmaFd = -1;
uint8_t *s_pu8FrameMap = NULL;

void ReleaseFrameBuffer()
{
    if (s_pu8FrameMap != NULL && stPcivManager.u8InVirtAddr == s_pu8FrameMap) {
        munmap(s_pu8FrameMap, SAMPLE_PCIV_FRAME_BUF_SIZE);
        stPcivManager.u8InVirtAddr = NULL;
    }
    s_pu8FrameMap = NULL;
    if (s_s32PcieDmaFd >= 0)
        close(s_s32PcieDmaFd);
    s_s32PcieDmaFd = -1;
}

} // namespace

extern "C" {

SAMPLE_PCIV_MANAGER_S stPcivManager;
ZK_API uint8_t VdecHostThread[2048];

ZK_API int32_t MediaLibInit(void)
{
    int32_t s32Count = 0;
    int32_t s32TgtId = -1;
    int32_t s32Ret = zk::FindSlave(&s32Count, &s32TgtId);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    /* A link without a remote chip has no slave to wait for. */
    if (s32Count <= 0) {
        ZK_ERR_LINE(ZK_FAILURE);
        return ZK_FAILURE;
    }
    s32Ret = SamplePcivInitComm(s32TgtId);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    /* Once the link is up the slave is the manager's, and what an earlier init held of
     * /dev/pcie_dma is given back before the device is opened again. */
    stPcivManager.s32SlaveChipId = s32TgtId;
    ReleaseFrameBuffer();

    const int fd = zk::OpenHostBuffer();
    s32Ret = ioctl(fd, PCIE_DMA_IOC_GET_PHYADDR, &stPcivManager.u64InPhyAddr);
    ZK_ASSERT(ZK_FAILURE != s32Ret);
    stPcivManager.u8InVirtAddr = zk::MapHostBuffer(fd, SAMPLE_PCIV_FRAME_BUF_SIZE);
    ZK_ASSERT(NULL != stPcivManager.u8InVirtAddr);
    s_s32PcieDmaFd = fd;
    s_pu8FrameMap = stPcivManager.u8InVirtAddr;
    zk::PrintHostBuffer(stPcivManager.u64InPhyAddr, SAMPLE_PCIV_FRAME_BUF_SIZE);

    for (int i = 0; i < SAMPLE_PCIV_MAX_CAMERA; i++)
        stPcivManager.s32CamStatus[i] = CAMERA_STATUS_ABSENT;
    for (int i = 0; i < zk::kCameraCount; i++) {
        stPcivManager.s32CamStatus[i] = CAMERA_STATUS_CLOSED;
        stPcivManager.s32CamWidth[i] = kDefaultWidth;
        stPcivManager.s32CamHeight[i] = kDefaultHeight;
    }
    return 1;
}

ZK_API int32_t IsChipAlive(const char *name)
{
    return (name != NULL && std::strcmp(name, "7406E") == 0) ? 1 : 0;
}

ZK_API int32_t QueryCameraIds(int32_t *ps32Ids, int32_t *ps32Count)
{
    if (ps32Ids != NULL) {
        ps32Ids[0] = 0;
        ps32Ids[1] = 1;
    }
    if (ps32Count != NULL)
        *ps32Count = zk::kCameraCount;
    return 1;
}

ZK_API int32_t QueryCameraStatus(int32_t s32CamIdx)
{
    return zk::IsCamera(s32CamIdx) ? stPcivManager.s32CamStatus[s32CamIdx] : CAMERA_STATUS_ABSENT;
}

ZK_API int32_t OpenCamera(int32_t s32CamIdx)
{
    if (!zk::IsCamera(s32CamIdx))
        return 0;
    stPcivManager.s32CamStatus[s32CamIdx] = CAMERA_STATUS_OPEN;
    return 1;
}

ZK_API int32_t CloseCamera(int32_t s32CamIdx)
{
    if (!zk::IsCamera(s32CamIdx))
        return 0;
    stPcivManager.s32CamStatus[s32CamIdx] = CAMERA_STATUS_CLOSED;
    return 1;
}

ZK_API int32_t CapCamera(void)
{
    return 1;
}

ZK_API int32_t QueryMICStatus(void)
{
    return CAMERA_STATUS_CLOSED;
}

ZK_API int32_t OpenMIC(void)
{
    return 1;
}

ZK_API int32_t SetMICProperty(void)
{
    return 1;
}

ZK_API int32_t GetMICProperty(void)
{
    return 1;
}

ZK_API int32_t CapMIC(void)
{
    return 1;
}

ZK_API int32_t ReadMicSound(void)
{
    return 1;
}

ZK_API int32_t CloseMIC(void)
{
    return 1;
}

} // extern "C"
