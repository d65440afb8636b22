/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The request table: the formats the devices offer and one function per V4L2
 * request, chosen by the request's code. Requests, errno values and buffer states
 * follow what the kernel's own capture drivers (videobuf2) do.
 */
#ifndef ZKV4L2_REQUESTS_H
#define ZKV4L2_REQUESTS_H

#include <linux/videodev2.h>

namespace zkv4l2 {

struct Device;

/* The format as the device would take it. */
void adjust(v4l2_pix_format &p);
/* A new device's format and frame interval: the ones kept by the programs before
 * (settings.h), as the device would take them. */
void restore(Device *d);
/* Takes the camera's size from the slave where another program may have set it;
 * under the device's lock. */
void slave_size(Device *d);

} // namespace zkv4l2

#endif /* ZKV4L2_REQUESTS_H */
