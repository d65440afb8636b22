/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The capture and the conversion: one thread per streaming run takes the queued
 * buffers in order, has the library read a picture for each (straight into an
 * MMAP buffer for NV12), converts it with libyuv for the other formats, and paces
 * the run to the frame interval.
 */
#ifndef ZKV4L2_CAPTURE_H
#define ZKV4L2_CAPTURE_H

#include "camera.h"

namespace zkv4l2 {

/* Starts streaming: the link up, the slave told the picture size, the capture
 * thread. 0, or a negative errno. */
int start(Device *d);
/* Stops the streaming run, if any, and gives every buffer back to the program. */
void cancel(Device *d, Lock &lk);
/* Waits while a capture thread is joined. */
void settled(Device *d, Lock &lk);

} // namespace zkv4l2

#endif /* ZKV4L2_CAPTURE_H */
