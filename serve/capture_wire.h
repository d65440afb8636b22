/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Between the server and its capture process. The server writes commands on the
 * capture's standard input, one line each:
 *     start CAMERA WIDTH HEIGHT FPS TIMEOUT
 *     stop CAMERA
 * and closes it to end the capture. The capture writes each picture on its
 * descriptor 3 as a PictureHeader followed by `bytes` bytes of NV12 in
 * GStreamer's default layout for the size, and before it ends on a fault, why.
 */
#ifndef ZK_SERVE_CAPTURE_WIRE_H
#define ZK_SERVE_CAPTURE_WIRE_H

#include <cstdint>

namespace zkserve {

inline constexpr uint32_t kPictureMagic = 0x7a6b7063; // "zkpc"
/* Instead of a picture, why the capture ends: `bytes` bytes of text, at most
 * kMaxFaultBytes, `camera` -1 when it is the chip's. */
inline constexpr uint32_t kFaultMagic = 0x7a6b6678; // "zkfx"
inline constexpr uint32_t kMaxFaultBytes = 1024;
/* The capture's exit status when another program holds the chip. */
inline constexpr int kBusyStatus = 3;
inline constexpr int kPictureFd = 3;
/* The hidden first argument that makes the program the capture process. */
inline constexpr char kCaptureArg[] = "--capture-process";

struct PictureHeader {
    uint32_t magic;
    int32_t camera;
    uint32_t width, height;
    uint32_t bytes;
    uint32_t sequence; // pictures of this camera since its start
    uint64_t read_ns;  // CLOCK_MONOTONIC when the capture read it
    // CLOCK_MONOTONIC of the picture's time stamp in the capture: the slot the
    // element took it in, one picture period after the last as a rule.
    uint64_t taken_ns;
};
static_assert(sizeof(PictureHeader) == 40);

/* What to add to a GStreamer clock's time for CLOCK_MONOTONIC's: nothing for
 * the system clock on CLOCK_MONOTONIC (every pipeline's clock here), else as
 * measured now. */
int64_t MonotonicOffset(void *gst_clock);

/* The capture process's main: argv as the server got it. */
int CaptureMain();

} // namespace zkserve

#endif
