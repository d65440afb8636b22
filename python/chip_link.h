/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The link to the slave chip, brought up once per process under the chip's
 * lock (one program per chip: another one's requests would take this one's
 * replies) before the first camera is used.
 */
#ifndef ZK_PYTHON_CHIP_LINK_H
#define ZK_PYTHON_CHIP_LINK_H

namespace zkpy {

struct Chips {
    bool up = false;
    int host = -1, slave = -1;
};

/* Takes the chip's lock and brings the link up, once; ChipBusy, NoChip or LinkDown when it cannot. */
void bring_up(double timeout);
/* The chip ids of this host and its slave, after bring_up(). */
const Chips &chips();

} // namespace zkpy

#endif
