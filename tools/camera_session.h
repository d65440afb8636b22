/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What zkcam's commands do first: check the devices, bring the link up under the
 * watchdog, check and set a picture size. */
#ifndef ZK_TOOLS_CAMERA_SESSION_H
#define ZK_TOOLS_CAMERA_SESSION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zkfront/camera.h>

namespace zktools {

using zkfront::Size;

/* The cameras the library offers. */
inline constexpr int kCameraCount = ZK_CAMERA_COUNT;

using zkfront::ParseSize;
using zkfront::SizeProblem;
/* The size limits, as zkcam's help states them. */
inline constexpr const char *kSizeLimits = zkfront_size_limits;

/* Checks that this machine has the devices the camera calls need. If not, says
 * which are missing and how to run the command on the virtual board, and returns
 * false. argv is zkcam's own, for the suggestion. */
bool DevicesPresent(int argc, char **argv);

/* Brings the link to the slave chip up (MediaLibInit) under the watchdog.
 * Returns false after saying why. */
bool BringUpLink();

/* The camera's picture size as the slave reports it, under the watchdog; nullopt
 * after saying why. */
std::optional<Size> CameraSize(int camera);

/* Sets the camera's picture size, under the watchdog. Returns false after saying why. */
bool SetCameraSize(int camera, Size size);

/* A buffer for one picture of `size`. */
std::vector<uint8_t> PictureBuffer(Size size);

} // namespace zktools

#endif
