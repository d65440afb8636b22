/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The frame read after MediaLibInit: picture sizes that the slave reports
 * through size replies (any 32-bit pair), echoes of any type and pitch, junk
 * and short messages in between. The caller's buffer is exactly the
 * height x width x 3 / 2 bytes its cached size needs, and the frame buffer
 * exactly its mapping, so a copy outside either is caught.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"
#include "sample_pciv_host.h"
#include "sample_pciv_host_state.h"

namespace {

/* The most a picture inside the 24,883,200-byte mapping can deliver. */
constexpr size_t kMaxPicture = SAMPLE_PCIV_FRAME_BUF_SIZE / 2 * 3;

uint8_t *DestinationArea()
{
    static uint8_t *area = static_cast<uint8_t *>(std::malloc(kMaxPicture));
    return area;
}

/* The slave's answers when it answers as it should: an echo whose result is a pitch
 * near the cached width, or a size reply. */
std::vector<uint8_t> SlaveReply(int32_t target, int32_t)
{
    standin::Input &in = standin::In();
    SAMPLE_PCIV_MSGHEAD_S head{static_cast<uint32_t>(target), SAMPLE_PCIV_MSG_ECHO, 16, 0};
    SAMPLE_PCIV_CAMERA_PROPERTY_S body{0, 1, 0, 0};
    switch (in.U8() % 4) {
    case 0: // wraps like the slave's own 32-bit arithmetic would, without undefined behaviour
        head.s32RetVal = static_cast<int32_t>(static_cast<uint32_t>(stPcivManager.s32CamWidth[0]) + in.U8() % 8);
        break;
    case 1: head.s32RetVal = in.S32(); break;
    case 2:
        body.s32Value0 = in.U16();
        body.s32Value1 = in.U16();
        break;
    default:
        body.s32Value0 = in.S32();
        body.s32Value1 = in.S32();
        break;
    }
    std::vector<uint8_t> m(sizeof head + sizeof body);
    std::memcpy(m.data(), &head, sizeof head);
    std::memcpy(m.data() + sizeof head, &body, sizeof body);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zkfuzz::Run(data, size, [] {
        standin::SetMessageMaker(SlaveReply);
        if (MediaLibInit() != 1)
            return;
        standin::Input &in = standin::In();
        for (int op = 0; op < 32 && !in.Done(); op++) {
            const uint8_t b = in.U8();
            const int32_t cam = b < 224 ? b % 2 : static_cast<int32_t>(b) - 226; // 0, 1, and -2..29
            if (in.U8() % 3 == 0) {
                int32_t v[2];
                GetCameraProperty(cam, 1, v);
                continue;
            }
            const int64_t w = cam >= 0 && cam < SAMPLE_PCIV_MAX_CAMERA ? stPcivManager.s32CamWidth[cam] : 0;
            const int64_t h = cam >= 0 && cam < SAMPLE_PCIV_MAX_CAMERA ? stPcivManager.s32CamHeight[cam] : 0;
            /* The caller's room: the cached size's picture if it can be delivered at all, else none. */
            const int64_t need = (w > 0 && h > 0 && w * h / 2 * 3 <= int64_t(kMaxPicture)) ? h * w * 3 / 2 : 0;
            uint8_t *dst = DestinationArea() + (kMaxPicture - static_cast<size_t>(need));
            int32_t len = -7;
            const int32_t ret = ReadFrameFromCamera(cam, dst, &len);
            if (ret == 1 && len != need)
                standin::Fail("the frame read delivered " + std::to_string(len) + " bytes for a picture of " +
                              std::to_string(need));
            if (ret != 1 && len != -7)
                standin::Fail("a failed frame read wrote the length");
        }
    });
    return 0;
}
