/*
 * Link bring-up toward the slave chip: learn the chip ids on the link, then
 * wait for the slave and open control port 100 to it.
 */
#include "sample_pciv_host.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zk_report.h"

extern "C" {

ZK_API int32_t SamplePcivEnumChip(int32_t *ps32LocalId, int32_t *ps32RemoteId, int32_t *ps32Count)
{
    if (ps32LocalId == NULL || ps32RemoteId == NULL || ps32Count == NULL) {
        std::printf("enum chip err! null local id, remote ids or count\n");
        return ZK_FAILURE;
    }
    int fd = open(ZK_MCC_DEV_PATH, O_RDWR);
    if (fd <= 0) {
        std::printf("open mcc dev fail\n");
        /* Descriptor 0 is refused like a failed open, but it is still ours to give back. */
        if (fd == 0)
            close(fd);
        return ZK_FAILURE;
    }

    MCC_CONN_ATTR_S stAttr;
    std::memset(&stAttr, 0, sizeof stAttr);
    if (ioctl(fd, ZK_MCC_IOC_DEFAULT_ATTR, &stAttr) != 0) {
        std::printf("initialization for attr failed!\n");
        close(fd);
        return ZK_FAILURE;
    }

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
