/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * NV12 pictures converted with libyuv (BT.601 limited range, as the slave's
 * pictures are) in bands of rows on a few threads: a 1080p picture to RGB in
 * a fraction of a millisecond, as OpenCV's cvtColor does it on all cores.
 */
#ifndef ZK_PYTHON_CONVERT_H
#define ZK_PYTHON_CONVERT_H

#include <cstdint>

namespace zkpy {

enum class Target { Rgb, Bgr, I420 };

/* Converts the packed NV12 picture src (w x h, both even) into dst: RGB or BGR
 * (h rows of w * 3 bytes) or I420 (the Y, U and V planes, packed). */
void convert_nv12(Target target, const uint8_t *src, int w, int h, uint8_t *dst);

} // namespace zkpy

#endif
