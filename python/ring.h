/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The DMA ring transfer as Python objects: zkpciv.RingSender and zkpciv.RingReceiver. */
#ifndef ZK_PYTHON_RING_H
#define ZK_PYTHON_RING_H

#include <pybind11/pybind11.h>

namespace zkpy {

void bind_ring(pybind11::module_ &m);

} // namespace zkpy

#endif
