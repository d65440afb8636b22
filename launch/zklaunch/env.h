/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The names of the settings that a launcher hands to the programs it starts and
 * to their preloaded layers through the environment. Defined here once: the
 * launchers (zkboard, zktrace, zkv4l2) set them, the layers and the board read them;
 * the front ends read theirs through the front-end core (zkfront/env.h).
 */
#ifndef ZKLAUNCH_ENV_H
#define ZKLAUNCH_ENV_H

namespace zklaunch::env {

/* The board a process attaches to, and the chip it plays there (default 0, the host). */
inline constexpr char kBoardName[] = "ZKBOARD_NAME";
inline constexpr char kBoardChip[] = "ZKBOARD_CHIP";
/* The board's private directory for the files its programs' layers keep while it
 * runs (the V4L2 layer's device settings): made 0700 with a name of its own when
 * the board starts, removed with what is in it when the board ends. */
inline constexpr char kBoardRuntimeDir[] = "ZKBOARD_RUNTIME_DIR";
/* Faults the board's emulation injects (see zkboard/faults.h). */
inline constexpr char kBoardFaults[] = "ZKBOARD_FAULTS";
/* The command line prefix that runs programs of the launcher's own architecture. */
inline constexpr char kBoardEmulator[] = "ZKBOARD_EMULATOR";

/* The trace layer: the file it appends to, "json" or "text", a recording for a
 * replay ("1"), the file of the pictures of a recording, and the file in which it
 * keeps the calls in progress (written into the trace as unfinished at the end). */
inline constexpr char kTracePrefix[] = "ZKTRACE_";
inline constexpr char kTraceFile[] = "ZKTRACE_FILE";
inline constexpr char kTraceFormat[] = "ZKTRACE_FORMAT";
inline constexpr char kTraceRaw[] = "ZKTRACE_RAW";
inline constexpr char kTracePictures[] = "ZKTRACE_PICTURES";
inline constexpr char kTracePending[] = "ZKTRACE_PENDING";

/* The replay layer: the recording's directory, the file shared by the program's
 * processes that says how far the replay came, and "1" when an early end is fine. */
inline constexpr char kReplayPrefix[] = "ZKREPLAY_";
inline constexpr char kReplayDir[] = "ZKREPLAY_DIR";
inline constexpr char kReplayProgress[] = "ZKREPLAY_PROGRESS";
inline constexpr char kReplayEarlyEnd[] = "ZKREPLAY_EARLY_END";

/* The V4L2 layer: the number of its first /dev/videoN, the milliseconds after which a
 * library call that has not returned means a lost link, "0" for reads that are
 * not paced to the frame interval, and the level of its request log (1 the
 * requests that fail, 2 every request; off by default). */
inline constexpr char kV4l2First[] = "ZKV4L2_FIRST";
inline constexpr char kV4l2TimeoutMs[] = "ZKV4L2_TIMEOUT_MS";
inline constexpr char kV4l2Pace[] = "ZKV4L2_PACE";
inline constexpr char kV4l2Debug[] = "ZKV4L2_DEBUG";

/* The library's picture copy, read by the library itself (which spells it out, as it
 * includes nothing of launch/): words that mask its CPU features (noavx2, noerms,
 * nosse2, noneon, portable), force streaming stores on or off (stream, nostream), or
 * show the chosen path on standard error (show). */
inline constexpr char kFrameCopy[] = "ZKPCIV_FRAME_COPY";

/* zkcam-serve's capture process: a file it appends a line to for every picture it
 * reads (camera, frame number, time), for the tests and benchmarks. */
inline constexpr char kServeReadLog[] = "ZKCAM_SERVE_READ_LOG";

} // namespace zklaunch::env

#endif
