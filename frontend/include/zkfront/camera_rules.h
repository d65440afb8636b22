/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rules every front end (zkcam, the GStreamer source, the V4L2 layer) applies
 * to cameras and picture sizes before it asks the library: which cameras there
 * are, which sizes a picture may have, and the size used when nobody asks for one.
 * Header-only, on the public camera interface, usable from C and C++.
 */
#ifndef ZK_CAMERA_RULES_H
#define ZK_CAMERA_RULES_H

#include <stdint.h>

#include "sample_pciv_host.h"

/* Cameras of the library's table: QueryCameraIds lists 0 .. ZK_CAMERA_COUNT - 1. */
#define ZK_CAMERA_COUNT 2

/* Picture sizes: even width and height, at least 2x2, and an NV12 picture
 * (width x height x 3 / 2 bytes) no larger than the host frame buffer. */
#define ZK_PICTURE_MIN_SIDE 2
#define ZK_PICTURE_STEP 2
#define ZK_PICTURE_MAX_BYTES SAMPLE_PCIV_FRAME_BUF_SIZE
/* The longest side any size within the frame buffer can have at the least other side
 * (2 lines), rounded down to even: the caps and format ranges' upper bound. */
#define ZK_PICTURE_MAX_SIDE ((ZK_PICTURE_MAX_BYTES * 2 / 3 / ZK_PICTURE_MIN_SIDE) & ~1)

/* The size a front end negotiates when nothing asks for another. */
#define ZK_PICTURE_DEFAULT_WIDTH 1280
#define ZK_PICTURE_DEFAULT_HEIGHT 720

static inline int zk_camera_exists(int32_t camera)
{
    return camera >= 0 && camera < ZK_CAMERA_COUNT;
}

/* Bytes of one NV12 picture, in 64 bits so that no size overflows. */
static inline uint64_t zk_picture_bytes(int64_t width, int64_t height)
{
    return (width > 0 && height > 0) ? (uint64_t)width * (uint64_t)height * 3u / 2u : 0u;
}

/* 1 if the library can read pictures of this size into a frame-buffer-sized buffer. */
static inline int zk_picture_size_ok(int64_t width, int64_t height)
{
    return width >= ZK_PICTURE_MIN_SIDE && height >= ZK_PICTURE_MIN_SIDE && width % ZK_PICTURE_STEP == 0 &&
        height % ZK_PICTURE_STEP == 0 && zk_picture_bytes(width, height) <= ZK_PICTURE_MAX_BYTES;
}

#endif /* ZK_CAMERA_RULES_H */
