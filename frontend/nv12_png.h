/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Writing an NV12 picture as a PNG or JPEG file, for snapshots a person can look at. */
#ifndef ZKFRONT_NV12_PNG_H
#define ZKFRONT_NV12_PNG_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zkfront {

/* A packed NV12 picture as 8-bit R,G,B (BT.601, limited range in); false with the
 * reason for a size that cannot be converted (odd, or not positive). */
bool Nv12ToRgb(const uint8_t *nv12, int width, int height, std::vector<uint8_t> &rgb, std::string &err);

/* Converts a packed NV12 picture (luma rows of width bytes, then interleaved U,V rows)
 * to RGB and writes it as PNG to `f`, then closes `f` (`name` is the file's name for
 * the reasons). Returns false and sets err on any failure, the close's included. */
bool WriteNv12Png(FILE *f, const std::string &name, const uint8_t *nv12, int width, int height, std::string &err);

/* The same as a baseline JFIF JPEG of `quality` (1..100), 4:2:0. */
bool WriteNv12Jpeg(FILE *f, const std::string &name, const uint8_t *nv12, int width, int height, int quality,
                   std::string &err);

} // namespace zkfront

#endif
