/*
 * The frame read: one picture request on control port 100, the wait for the
 * slave's echo (which carries the picture's line pitch), then the copy out of
 * the mapped frame buffer into the caller's buffer.
 *
 * The pitch comes from the slave and the size from the camera table, which the
 * slave's answers fill; neither is trusted to keep the copy inside the frame
 * buffer mapping or the caller's height x width x 3 / 2 bytes, so the geometry
 * is checked before a byte is touched.
 */
#include "sample_pciv_host.h"
#include "sample_pciv_host_state.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "frame_copy.h"
#include "slave_request.h"
#include "zk_report.h"

namespace {

constexpr useconds_t kPollUs = 10000;

} // namespace

extern "C" {

ZK_API int32_t ReadFrameFromCamera(int32_t s32CamIdx, uint8_t *pu8Dst, int32_t *ps32Len)
{
    if (s32CamIdx < 0 || s32CamIdx >= SAMPLE_PCIV_MAX_CAMERA)
        return 0;
    if (pu8Dst == NULL || ps32Len == NULL) {
        std::printf("frame buffer err! null destination or length\n");
        return 0;
    }

    SAMPLE_PCIV_MSG_S stMsg;
    zk::FillRequest(&stMsg, stPcivManager.s32SlaveChipId, SAMPLE_PCIV_MSG_GETPIC_FROM_HOST,
                    sizeof(SAMPLE_PCIV_GETPIC_S));
    SAMPLE_PCIV_GETPIC_S stGetPic = {stPcivManager.u64InPhyAddr, s32CamIdx, 0};
    std::memcpy(stMsg.au8MsgBody, &stGetPic, sizeof stGetPic);

    int32_t s32Ret = PCIV_SendMsg(stPcivManager.s32SlaveChipId, SAMPLE_PCIV_CTRL_PORT, &stMsg);
    ZK_ASSERT(ZK_FAILURE != s32Ret);

    /* Only the header of the echo is read; the request record takes it. */
    zk::PollReply(stPcivManager.s32SlaveChipId, &stMsg, kPollUs);
    if (stMsg.stMsgHead.u32MsgType != SAMPLE_PCIV_MSG_ECHO) {
        std::printf("MsgType err! %d(%d)\n", stMsg.stMsgHead.u32MsgType, SAMPLE_PCIV_MSG_ECHO);
        return 0;
    }

    const int32_t s32Pitch = stMsg.stMsgHead.s32RetVal;
    const int32_t s32Width = stPcivManager.s32CamWidth[s32CamIdx];
    const int32_t s32Height = stPcivManager.s32CamHeight[s32CamIdx];
    if (s32Pitch < 0 || s32Pitch < s32Width) {
        std::printf("RetVal err! 0x%x\n", s32Pitch);
        return 0;
    }
    if (s32Width < 0 || s32Height < 0) {
        std::printf("frame size err! width:%d height:%d\n", s32Width, s32Height);
        return 0;
    }
    /* height x width x 3 / 2 as n + n / 2: the product of two sizes fits 64 bits,
     * three times it does not for sizes near 2^31. */
    const int64_t s64Area = static_cast<int64_t>(s32Height) * s32Width;
    const int64_t s64Extent = zk::FrameSourceExtent(s32Width, s32Height, s32Pitch);
    const int64_t s64Len = s64Area + s64Area / 2;
    if (s64Extent < 0 || s64Extent > SAMPLE_PCIV_FRAME_BUF_SIZE || s64Len > INT32_MAX) {
        std::printf("frame size err! width:%d height:%d pitch:%d beyond the %d-byte frame buffer\n", s32Width,
                    s32Height, s32Pitch, SAMPLE_PCIV_FRAME_BUF_SIZE);
        return 0;
    }
    if (s64Extent > 0 && stPcivManager.u8InVirtAddr == NULL) {
        std::printf("frame buffer err! not mapped\n");
        return 0;
    }

    if (s64Len > 0)
        zk::FrameCopy(stPcivManager.u8InVirtAddr, s32Pitch, pu8Dst, s32Width, s32Height);
    *ps32Len = static_cast<int32_t>(s64Len);
    return 1;
}

} // extern "C"
