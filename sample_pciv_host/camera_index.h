/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Which camera indices the camera library answers for. Internal to the library.
 */
#ifndef ZK_CAMERA_INDEX_H
#define ZK_CAMERA_INDEX_H

#include <cstdint>

#include "sample_pciv_host.h"

namespace zk {

/* Cameras 0 and 1; the other slots of the manager's table stay absent. */
inline constexpr int32_t kCameraCount = 2;

/* A camera of the library: what the status, open, close and property calls accept. */
inline bool IsCamera(int32_t s32CamIdx)
{
    return s32CamIdx >= 0 && s32CamIdx < kCameraCount;
}

/* A slot of the manager's camera table (0 to 24): what the frame read accepts, so that a
 * slot without a camera of its own still reaches the slave, with the slot's size. */
inline bool IsCameraSlot(int32_t s32CamIdx)
{
    return s32CamIdx >= 0 && s32CamIdx < SAMPLE_PCIV_MAX_CAMERA;
}

} // namespace zk

#endif
