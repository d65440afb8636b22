/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The frame read: one picture request on control port 100 and the slave's
 * echo (which carries the picture's line pitch), then the copy out of the
 * mapped frame buffer into the caller's buffer.
 *
 * The pitch comes from the slave and the size from the camera table, which the
 * slave's answers fill; neither is trusted to keep the copy inside the frame
 * buffer mapping or the caller's height x width x 3 / 2 bytes, so the geometry
 * is checked before a byte is touched.
 */
#include "sample_pciv_host.h"
#include "sample_pciv_host_state.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "camera_index.h"
#include "frame_copy.h"
#include "slave_request.h"
#include "zk_report.h"

namespace {

constexpr useconds_t kPollUs = 10000;

} // namespace

extern "C" {

ZK_API int32_t ReadFrameFromCamera(int32_t s32CamIdx, uint8_t *pu8Dst, int32_t *ps32Len)
{
    if (!zk::IsCameraSlot(s32CamIdx))
        return 0;
    if (pu8Dst == NULL || ps32Len == NULL) {
        std::printf("frame buffer err! null destination or length\n");
        return 0;
    }

    /* The size that this picture is read with, and that its pitch must cover. */
    const int32_t s32Width = stPcivManager.s32CamWidth[s32CamIdx];
    const int32_t s32Height = stPcivManager.s32CamHeight[s32CamIdx];

    const SAMPLE_PCIV_GETPIC_S stGetPic = {stPcivManager.u64InPhyAddr, s32CamIdx, 0};
    zk::SlaveRequest stReq = {};
    stReq.s32TgtId = stPcivManager.s32SlaveChipId;
    stReq.u32Type = SAMPLE_PCIV_MSG_GETPIC_FROM_HOST;
    stReq.pBody = &stGetPic;
    stReq.u32BodyLen = sizeof stGetPic;
    stReq.usPoll = kPollUs;
    /* The echo's value is the picture's line pitch: not below 0, nor below the width. */
    stReq.s32RetValMin = s32Width > 0 ? s32Width : 0;
    stReq.s32RetValMax = INT32_MAX;
    SAMPLE_PCIV_MSG_S stReply;
    if (!ZK_SLAVE_EXCHANGE(zk::EchoFailure::Print, stReq, stReply))
        return 0;
    const int32_t s32Pitch = stReply.stMsgHead.s32RetVal;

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
