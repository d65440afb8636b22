/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Camera bring-up for zkcam, on the library's public interface only. */
#include "camera_session.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "command_line.h"
#include "sample_pciv_host.h"
#include "watchdog.h"
#include <zkfront/devices.h>
#include <zkfront/link.h>

namespace zktools {

// These helpers take a zkcam command from its device check to a buffer that fits one picture.
// Those that can fail print the reason on standard error and return false or nullopt, so a caller
// only has to stop. Calls that reach the slave run inside SlaveCall, with a text saying what is
// awaited.
bool DevicesPresent(int argc, char **argv)
{
    zkfront_devices devices;
    if (zkfront_check_devices(nullptr, argc, argv, &devices) == 0)
        return true;
    zkfront_say_devices(stderr, "zkcam", &devices);
    return false;
}

bool BringUpLink()
{
    zkfront_up_opts opts{};
    opts.call = SlaveCallOpts("the link to come up");
    // The replies a former run left behind when it ended on a late reply would be
    // taken for this run's: they are read away first.
    opts.drain = 1;
    char why[512];
    if (zkfront_bring_up(&opts, why, sizeof why, nullptr, nullptr) == ZKFRONT_UP_OK)
        return true;
    std::fprintf(stderr, "zkcam: %s\n", why);
    return false;
}

std::optional<Size> CameraSize(int camera)
{
    int32_t wh[2] = {0, 0};
    int32_t ok;
    SlaveCall("the size of camera " + std::to_string(camera),
              [&] { ok = GetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_SIZE, wh); });
    if (ok != 1) {
        std::fprintf(stderr, "zkcam: camera %d did not report its size\n", camera);
        return std::nullopt;
    }
    // Only negative values are refused here. A size with a zero side passes, so a caller that
    // needs real pictures must check for it, as Capture does.
    if (wh[0] < 0 || wh[1] < 0) {
        std::fprintf(stderr, "zkcam: camera %d reports an unusable size %dx%d\n", camera, wh[0], wh[1]);
        return std::nullopt;
    }
    return Size{wh[0], wh[1]};
}

bool SetCameraSize(int camera, Size size)
{
    int32_t wh[2] = {size.width, size.height};
    int32_t ok;
    SlaveCall("camera " + std::to_string(camera) + " to take the size " + std::to_string(size.width) + "x" +
                  std::to_string(size.height),
              [&] { ok = SetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_SIZE, wh); });
    if (ok != 1) {
        std::fprintf(stderr, "zkcam: camera %d cannot take %dx%d: the slave chip refused it\n", camera, size.width,
                     size.height);
        return false;
    }
    return true;
}

std::vector<uint8_t> PictureBuffer(Size size)
{
    // NV12 takes one byte of luma per pixel and half as much again for chroma: 640x480 gives
    // 460800 bytes. Widening before the multiplication keeps a large size from overflowing int.
    // The size must not be negative, which CameraSize ensures for what it returns.
    return std::vector<uint8_t>(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3 / 2);
}

} // namespace zktools
