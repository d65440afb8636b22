/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The entry points of the interactive test program: the throughput test of
 * the picture path, the print of a chip's PCI windows, the menu of sample
 * commands, and the display and stream modes that do nothing on this host.
 *
 * The throughput test stands on its own: it brings its own link up, keeps its
 * own target id, bus address, mapping and copy buffer for one run, and takes
 * the link down again at its end, so the media manager is never touched and a
 * later run or MediaLibInit can bring the link up anew.
 */
#include "sample_pciv_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include "host_bring_up.h"
#include "mpi_pciv.h"
#include "slave_request.h"
#include "zk_report.h"

namespace {

constexpr useconds_t kPollUs = 10000;
constexpr int32_t kTestCamera = 0;

static_assert(SAMPLE_PCIV_TEST_BUF_SIZE == 3840 * 2160 * 3 / 2, "room for one 3840x2160 picture");
static_assert(SAMPLE_PCIV_TEST_PIC_SIZE == 1920 * 1080 * 3 / 2, "one 1920x1080 picture is copied");
static_assert(SAMPLE_PCIV_TEST_PIC_SIZE <= SAMPLE_PCIV_TEST_BUF_SIZE, "the copy stays inside both buffers");

/* What a run holds once its test buffer is set up; given back on every way out. */
void ReleaseTestBuffer(int fd, uint8_t *pu8Map, uint8_t *pu8Buf)
{
    std::free(pu8Buf);
    if (pu8Map != NULL)
        munmap(pu8Map, SAMPLE_PCIV_TEST_BUF_SIZE);
    if (fd >= 0)
        close(fd);
}

} // namespace

extern "C" {

ZK_API int32_t SamplePcivGetPfWin(int32_t s32ChipId)
{
    PCIV_BASE_WIN_S stBaseWin;
    std::memset(&stBaseWin, 0, sizeof stBaseWin);
    int32_t s32Ret = ZK_MPI_PCIV_GetBaseWindow(s32ChipId, &stBaseWin);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    /* The slot is the chip id minus 1, computed so that no id the caller passes can overflow it. */
    const int32_t s32Slot = static_cast<int32_t>(static_cast<uint32_t>(s32ChipId) - 1u);
    std::printf("pci device %d -> slot:%d, pf:0x%llx,np:0x%llx,cfg:0x%llx\n", s32ChipId, s32Slot,
                static_cast<unsigned long long>(stBaseWin.u64PfWinAddr),
                static_cast<unsigned long long>(stBaseWin.u64NpWinAddr),
                static_cast<unsigned long long>(stBaseWin.u64CfgWinAddr));
    return ZK_SUCCESS;
}

/*
 * The reports below name this function and the records they check (the echoes
 * land in stRMsg). The echo of every picture request must carry 0 here, unlike
 * the frame read, which takes it as the line pitch.
 */
ZK_API int32_t SampleTestMode(void)
{
    int32_t s32Count = 0;
    int32_t s32TgtId = -1;
    int32_t s32Ret = zk::FindSlave(&s32Count, &s32TgtId);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    /* A link without a remote chip has no slave to test. */
    if (s32Count <= 0) {
        ZK_ERR_LINE(ZK_FAILURE);
        return ZK_FAILURE;
    }
    s32Ret = SamplePcivInitComm(s32TgtId);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    /* The chip's windows are shown once the link is up, before the buffer is mapped. */
    std::printf("~~start SamplePcivGetPfWin\n");
    SamplePcivGetPfWin(s32TgtId);

    const int fd = zk::OpenHostBuffer();
    uint64_t u64PhyAddr = 0;
    s32Ret = ioctl(fd, PCIE_DMA_IOC_GET_PHYADDR, &u64PhyAddr);
    ZK_ASSERT(ZK_FAILURE != s32Ret);
    uint8_t *const u8InVirtAddr = zk::MapHostBuffer(fd, SAMPLE_PCIV_TEST_BUF_SIZE);
    ZK_ASSERT(NULL != u8InVirtAddr);
    zk::PrintHostBuffer(u64PhyAddr, SAMPLE_PCIV_TEST_BUF_SIZE);

    std::printf("\n=======PCIV_SendMsg SAMPLE_PCIV_MSG_GETPIC_FROM_HOST==========\n");

    const SAMPLE_PCIV_GETPIC_S stGetPic = {u64PhyAddr, kTestCamera, 0};
    zk::SlaveRequest stReq = {};
    stReq.s32TgtId = s32TgtId;
    stReq.u32Type = SAMPLE_PCIV_MSG_GETPIC_FROM_HOST;
    stReq.pBody = &stGetPic;
    stReq.u32BodyLen = sizeof stGetPic;
    stReq.usPoll = kPollUs;
    SAMPLE_PCIV_MSG_S stRMsg;

    /* The run's one allocation, made before the clock starts. */
    uint8_t *pu8Buf = static_cast<uint8_t *>(std::malloc(SAMPLE_PCIV_TEST_BUF_SIZE));
    if (pu8Buf == NULL) {
        std::printf("malloc buf %d failed\n", SAMPLE_PCIV_TEST_BUF_SIZE);
        /* No picture was asked for, so there is nothing to stop: only the link goes down. */
        SamplePcivExitMsgPort(s32TgtId);
        PCIV_CloseMsgPort(s32TgtId, SAMPLE_PCIV_CTRL_PORT);
        ReleaseTestBuffer(fd, u8InVirtAddr, pu8Buf);
        return ZK_FAILURE;
    }

    struct timeval stT0, stT1, stT2;
    gettimeofday(&stT0, NULL);
    stT1 = stT0;
    /* T1 is taken right after each send, so it ends up at the last one. */
    stReq.pstSentAt = &stT1;
    for (int i = 0; i < SAMPLE_PCIV_TEST_PIC_NUM; i++) {
        (void)ZK_SLAVE_EXCHANGE(zk::EchoFailure::Assert, stReq, stRMsg);
        std::memcpy(pu8Buf, u8InVirtAddr, SAMPLE_PCIV_TEST_PIC_SIZE);
    }
    gettimeofday(&stT2, NULL);
    std::printf("~~%ld-%ld, %ld-%ld, %ld-%ld\n", static_cast<long>(stT0.tv_sec), static_cast<long>(stT0.tv_usec),
                static_cast<long>(stT1.tv_sec), static_cast<long>(stT1.tv_usec), static_cast<long>(stT2.tv_sec),
                static_cast<long>(stT2.tv_usec));

    /* The operator reads the numbers first; at the end of the input the run goes on at once. */
    std::printf("\n#################Press enter to exit########################\n");
    std::fflush(stdout);
    (void)std::getchar();

    std::printf("\n=======PCIV_SendMsg SAMPLE_PCIV_MSG_GETPIC_FROM_HOST==========\n");
    /* The stop request keeps the picture request's length and body. */
    stReq.u32Type = SAMPLE_PCIV_MSG_STOP_GETPIC;
    stReq.pstSentAt = NULL;
    (void)ZK_SLAVE_EXCHANGE(zk::EchoFailure::Assert, stReq, stRMsg);

    SamplePcivExitMsgPort(s32TgtId);
    ReleaseTestBuffer(fd, u8InVirtAddr, pu8Buf);
    s32Ret = PCIV_CloseMsgPort(s32TgtId, SAMPLE_PCIV_CTRL_PORT);
    if (s32Ret != ZK_SUCCESS) {
        ZK_ERR_LINE(s32Ret);
        return s32Ret;
    }
    return ZK_SUCCESS;
}

ZK_API void SAMPLE_PCIV_Usage(void)
{
    std::printf("press sample command as follows!\n");
    std::printf(
        "\t 1) (YUV)VI->VPSS->PCIV(slave)->PCIV(host)->VPSS->VO(HD)+ (STREAM)VI->PCIT(Slave)->PCIT(Host)->File\n");
    std::printf("\t 2) (YUV)VDEC->VPSS->PCIV(slave)->PCIV(host)->VPSS->VO(HD)\n");
    std::printf("\t 3) (YUV)VB->PCIV(slave)->PCIV(host)->DDR(HD)\n");
    std::printf("\t 4) file->PCIV(host)->PCIV(slave)->VDEC->PCIV(slave)->PCIV(host)->VPSS->VO\n");
    std::printf(
        "\t 5) (COMPRESS)(YUV)VI->VPSS->PCIV(slave)->PCIV(host)->VPSS->VO(HD)+ (STREAM)VI->PCIT(Slave)->PCIT(Host)->File\n");
    std::printf("\t 6) (COMPRESS)file->PCIV(host)->PCIV(slave)->VDEC->PCIV(slave)->PCIV(host)->VPSS->VO\n");
    std::printf("sample command:");
    /* The prompt has no line end; the operator must see it before typing. */
    std::fflush(stdout);
}

ZK_API int32_t SamplePcivSwitchPic(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t SampleViVpssSlaveSendPicToHostVpssVoDisplayMode(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t SampleVdecVpssSlaveSendPicToHostVpssVoDisplayMode(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t SampleHostSendStreamSlaveAndSlaveSendYUVToHostMode(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t SampleViVpssSlaveSendCompressPicToHostVpssVoDisplayMode(void)
{
    return ZK_SUCCESS;
}

ZK_API int32_t SampleHostSendStreamSlaveAndSlaveSendYUVToHostCompressMode(void)
{
    return ZK_SUCCESS;
}

} // extern "C"
