/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the server checks and sets before it serves: its own build's element
 * before any other, the slave chip's devices (with the line that runs the
 * server on the virtual board where they are missing), and enough open files
 * for its clients.
 */
#ifndef ZK_SERVE_STARTUP_H
#define ZK_SERVE_STARTUP_H

#include "options.h"

namespace zkserve {

/*
 * The element of this program's own build or installation before any other: a
 * build tree has it in lib/gstreamer-1.0 beside bin/, as a custom prefix does;
 * the Debian package's is where GStreamer looks anyway. Before gst_init; the
 * capture process inherits it.
 */
void UseOwnElement();

/* The slave chip's devices are there (or the board's emulation answers for them);
 * otherwise says which are missing and how to run the server on the virtual board. */
bool ChipPresent(int argc, char **argv);

/* Enough descriptors for --max-clients: the soft limit raised as far as needed,
 * within the hard one. False after saying what to raise. */
bool EnoughDescriptors(const Options &o);

} // namespace zkserve

#endif
