/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The cameras of the slave chip as Python objects: zkpciv.cameras() and zkpciv.Camera. */
#ifndef ZK_PYTHON_CAMERA_H
#define ZK_PYTHON_CAMERA_H

#include <pybind11/pybind11.h>

namespace zkpy {

void bind_camera(pybind11::module_ &m);

} // namespace zkpy

#endif
