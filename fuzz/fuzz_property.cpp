/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Camera properties: set and get of every property type on any camera index,
 * against replies of any type, result and body length. The values are exactly
 * as many words as the type takes, so a read or write past them is caught;
 * the camera table must follow the rules: a size enters it only from an
 * accepted set or a size reply.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"
#include "sample_pciv_host.h"
#include "sample_pciv_host_state.h"

namespace {

std::vector<uint8_t> PropertyReply(int32_t target, int32_t)
{
    standin::Input &in = standin::In();
    SAMPLE_PCIV_MSGHEAD_S head{static_cast<uint32_t>(target), SAMPLE_PCIV_MSG_ECHO, 16, 0};
    if (in.U8() == 1)
        head.s32RetVal = in.S32();
    SAMPLE_PCIV_CAMERA_PROPERTY_S body{};
    in.Bytes(&body, sizeof body);
    std::vector<uint8_t> m(sizeof head + in.U8() % (sizeof body + 1));
    std::memcpy(m.data(), &head, sizeof head);
    std::memcpy(m.data() + sizeof head, &body, m.size() - sizeof head);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zkfuzz::Run(data, size, [] {
        standin::SetMessageMaker(PropertyReply);
        if (MediaLibInit() != 1)
            return;
        standin::Input &in = standin::In();
        for (int op = 0; op < 32 && !in.Done(); op++) {
            const uint8_t b = in.U8();
            const int32_t cam = b < 200 ? b % 2 : static_cast<int32_t>(b) - 202;
            const uint8_t t = in.U8();
            const uint32_t type = t < 240 ? t % 7 : 0xFFFFFFF0u + (t - 240);
            const bool set = in.U8() % 2;
            const size_t words = type == 1 ? 2 : 1;
            auto values = std::make_unique<int32_t[]>(words);
            for (size_t i = 0; i < words; i++)
                values[i] = in.S32();
            const int32_t w = stPcivManager.s32CamWidth[0], h = stPcivManager.s32CamHeight[0];
            const int32_t w1 = stPcivManager.s32CamWidth[1], h1 = stPcivManager.s32CamHeight[1];
            int32_t v0 = values[0], v1 = words > 1 ? values[1] : 0;
            const int32_t ret =
                set ? SetCameraProperty(cam, type, values.get()) : GetCameraProperty(cam, type, values.get());
            const bool sized = ret == 1 && type == 1;
            if (!sized &&
                (stPcivManager.s32CamWidth[0] != w || stPcivManager.s32CamHeight[0] != h ||
                 stPcivManager.s32CamWidth[1] != w1 || stPcivManager.s32CamHeight[1] != h1))
                standin::Fail("the camera table changed without an accepted size");
            if (sized && set &&
                (stPcivManager.s32CamWidth[cam] != v0 / 2 * 2 || stPcivManager.s32CamHeight[cam] != v1 / 2 * 2))
                standin::Fail("an accepted size entered the table other than rounded to even");
            if (sized && !set &&
                (stPcivManager.s32CamWidth[cam] != values[0] || stPcivManager.s32CamHeight[cam] != values[1]))
                standin::Fail("a size reply entered the table other than it was returned");
            if (ret != 1 && (values[0] != v0 || (words > 1 && values[1] != v1)))
                standin::Fail("a failed property call wrote the values");
        }
    });
    return 0;
}
