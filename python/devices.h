/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Whether this machine has the slave chip's devices. */
#ifndef ZK_PYTHON_DEVICES_H
#define ZK_PYTHON_DEVICES_H

namespace zkpy {

/* Checks that this machine has the devices the library needs; NoChip names a
 * missing one and, on a development machine, the zkboard line that runs the
 * program on the virtual board. */
void require_devices();

} // namespace zkpy

#endif
