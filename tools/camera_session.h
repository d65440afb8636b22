/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What zkcam's commands do first: check the devices, bring the link up under the
 * watchdog, check and set a picture size. */
#ifndef ZK_TOOLS_CAMERA_SESSION_H
#define ZK_TOOLS_CAMERA_SESSION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zkfront/camera_rules.h>

namespace zktools {

struct Size {
    int width = 0;
    int height = 0;
};

/* The cameras the library offers. */
inline constexpr int kCameraCount = ZK_CAMERA_COUNT;

/* Parses "WIDTHxHEIGHT" (both decimal, positive). */
std::optional<Size> ParseSize(const std::string &text);

/* Why the library cannot serve a picture of this size, or empty: it sets even sizes
 * only, and a picture must fit the host frame buffer at a pitch of its width. */
std::string SizeProblem(Size size);
/* The same limits, as zkcam's help states them. */
extern const char *const kSizeLimits;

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
