/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One picture written to a file as zkcam writes it: PNG (RGB, BT.601 limited
 * range), Y4M (one I420 frame, with the rate the camera delivered at) or raw NV12, the format chosen by the name's
 * extension, into zkcam's output file (common/zk_output_file.h): it appears
 * under its name only when it is complete, a FIFO or a device is written in
 * place, and nothing another user planted in a sticky directory that everyone
 * can write (a link anywhere on the path, a FIFO, a file) steers it.
 */
#ifndef ZK_PYTHON_PICTURE_FILE_H
#define ZK_PYTHON_PICTURE_FILE_H

#include <cstdint>
#include <string>

namespace zkpy {

enum class FileFormat { Png, Y4m, Nv12 };

/* The format that a file name's extension (any case) says: .png, .y4m, .nv12 or .yuv. */
bool format_of(const std::string &path, FileFormat &format);

/* A frame rate as Y4M writes it, num/den pictures per second; 0:0 when it is not known. */
struct FrameRate {
    long num = 0, den = 0;
};

/* Writes the NV12 picture, a Y4M header with `rate`; needs no GIL. 0, or an errno value with `why` empty
 * (the file's own error) or saying why the name is refused (EACCES for a link, a
 * FIFO or a file of another user's), or -1 with `why` saying what else went wrong. */
int write_picture(const std::string &path, FileFormat format, const uint8_t *nv12, int width, int height,
                  FrameRate rate, std::string &why);

} // namespace zkpy

#endif
