/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The pictures' formats, the sizes the library can read at, and the arrays pictures go into. */
#ifndef ZK_PYTHON_PICTURE_LAYOUT_H
#define ZK_PYTHON_PICTURE_LAYOUT_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zkpy {

enum class Format { Nv12, Rgb, Bgr, I420, Gray };

/* The format a name says (any case); ValueError for another. */
Format parse_format(const std::string &name);

std::string size_text(int w, int h);
/* Why the library cannot serve pictures of this size, or empty: "641x480 is odd: ...". */
std::string size_problem(long long w, long long h);

/* The memory of `out`, a writable C-contiguous uint8 array of `shape`; ValueError for another. */
uint8_t *check_out(pybind11::object out, const std::vector<pybind11::ssize_t> &shape, const std::string &format);

} // namespace zkpy

#endif
