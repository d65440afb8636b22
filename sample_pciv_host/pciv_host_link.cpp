/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Link bring-up toward the slave chip: learn the chip ids on the link, then
 * wait for the slave and open control port 100 to it; and the steps of the
 * bring-up that the camera library and the throughput test share.
 */
#include "sample_pciv_host.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host_bring_up.h"
#include "zk_device.h"
#include "zk_message.h"
#include "zk_report.h"

extern "C" {

ZK_API int32_t SamplePcivEnumChip(int32_t *ps32LocalId, int32_t *ps32RemoteId, int32_t *ps32Count)
{
    if (ps32LocalId == NULL || ps32RemoteId == NULL || ps32Count == NULL) {
        std::printf("enum chip err! null local id, remote ids or count\n");
        return ZK_FAILURE;
    }
    /* Descriptor 0 is refused like a failed open (and given back). */
    MCC_CONN_ATTR_S stAttr;
    int fd = zk::OpenMsgDevice(zk::MsgDeviceUse{"open mcc dev fail", 1, false}, &stAttr);
    if (fd < 0)
        return ZK_FAILURE;

    /* The driver answers with the id itself, so there is nothing to check. */
    *ps32LocalId = ioctl(fd, ZK_MCC_IOC_QUERY_LOCAL, &stAttr);
    std::printf("pci local id is %d \n", *ps32LocalId);

    if (ioctl(fd, ZK_MCC_IOC_QUERY_REMOTES, &stAttr) != 0) {
        std::printf("get pci remote id fail \n");
        close(fd);
        return ZK_FAILURE;
    }

    /* The last word of the record is never read: the caller's array holds 30 ids at most. */
    int32_t s32Count = 0;
    for (int i = 0; i < SAMPLE_PCIV_MAX_REMOTE; i++) {
        if (stAttr.s32RemoteId[i] == -1)
            break;
        ps32RemoteId[s32Count++] = stAttr.s32RemoteId[i];
        std::printf("get pci remote id : %d \n", stAttr.s32RemoteId[i]);
    }
    *ps32Count = s32Count;

    std::printf("===================close port %d!\n", stAttr.s32PortId);
    close(fd);
    return ZK_SUCCESS;
}

ZK_API int32_t SamplePcivInitComm(int32_t s32TgtId)
{
    int32_t s32Ret = PCIV_WaitConnect(s32TgtId);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    std::printf("~~PCIV_WaitConnect ok\n");

    s32Ret = PCIV_OpenMsgPort(s32TgtId, SAMPLE_PCIV_CTRL_PORT);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    std::printf("~PCIV_OpenMsgPort ok\n");
    return ZK_SUCCESS;
}

} // extern "C"

namespace zk {

int32_t FindSlave(int32_t *ps32Count, int32_t *ps32TgtId)
{
    int32_t s32LocalId = 0;
    int32_t as32RemoteId[32];
    *ps32Count = 0;
    const int32_t s32Ret = SamplePcivEnumChip(&s32LocalId, as32RemoteId, ps32Count);
    if (s32Ret == ZK_SUCCESS && *ps32Count > 0)
        *ps32TgtId = as32RemoteId[0];
    return s32Ret;
}

int OpenHostBuffer()
{
    const int fd = OpenDevice(ZK_PCIE_DMA_DEV_PATH, O_RDWR);
    if (fd < 0)
        std::printf("open /dev/pcie_dma error!\n");
    return fd;
}

uint8_t *MapHostBuffer(int fd, uint32_t u32Len)
{
    void *pMap = mmap(NULL, u32Len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return pMap == MAP_FAILED ? NULL : static_cast<uint8_t *>(pMap);
}

void PrintHostBuffer(uint64_t u64PhyAddr, uint32_t u32Len)
{
    std::printf("u64InPhyAddr:0x%llx,u32BufSize:%d\n", static_cast<unsigned long long>(u64PhyAddr),
                static_cast<int32_t>(u32Len));
}

} // namespace zk
