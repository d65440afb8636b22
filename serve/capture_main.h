/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The capture process: the same program started again with kCaptureArg
 * (capture_wire.h), which holds the chip and sends the pictures to the server.
 */
#ifndef ZK_SERVE_CAPTURE_MAIN_H
#define ZK_SERVE_CAPTURE_MAIN_H

namespace zkserve {

/* The capture process's main: argv as the server started it (kCaptureArg, then
 * kVerboseArg with --verbose). */
int CaptureMain(int argc, char **argv);

} // namespace zkserve

#endif
