/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The devices' settings kept between the programs that open them, as a kernel
 * driver keeps a node's format and frame rate: the pixel format, size and frame
 * interval of each camera, in one file of the board's private directory
 * (ZKBOARD_RUNTIME_DIR) for as long as the board runs, or off the board in the
 * user's runtime directory ($XDG_RUNTIME_DIR). The directory must be the user's
 * own, writable by no one else; the file is opened without following a link,
 * and only a regular file of the user's own is read. Where there is no such
 * directory the settings are the process's alone. The camera's size itself is
 * the slave's (requests.cpp asks it): the file serves while another program
 * holds the chip.
 */
#ifndef ZKV4L2_SETTINGS_H
#define ZKV4L2_SETTINGS_H

#include <linux/videodev2.h>

#include <cstdint>

namespace zkv4l2 {

struct Settings {
    uint32_t width = 0, height = 0, pixelformat = 0;
    v4l2_fract interval{};
};

/* The settings kept for camera `camera`: false when there are none. */
bool load_settings(int camera, Settings &s);
/* Keeps camera `camera`'s settings for the next programs (quietly not, where they cannot be kept). */
void save_settings(int camera, const Settings &s);

} // namespace zkv4l2

#endif /* ZKV4L2_SETTINGS_H */
