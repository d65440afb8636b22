/*
 * The names of the settings that a launcher hands to the programs it starts and
 * to their preloaded layers through the environment. Defined here once: the
 * launchers (zkboard, zktrace) set them, the layers and the board read them.
 */
#ifndef ZKLAUNCH_ENV_H
#define ZKLAUNCH_ENV_H

namespace zklaunch::env {

/* The board a process attaches to, and the chip it plays there (default 0, the host). */
inline constexpr char kBoardName[] = "ZKBOARD_NAME";
inline constexpr char kBoardChip[] = "ZKBOARD_CHIP";
/* Faults the board's emulation injects (see zkboard/faults.h). */
inline constexpr char kBoardFaults[] = "ZKBOARD_FAULTS";
/* The command line prefix that runs programs of the launcher's own architecture. */
inline constexpr char kBoardEmulator[] = "ZKBOARD_EMULATOR";

/* The trace layer: the file it appends to, "json" or "text", a recording for a
 * replay ("1"), and the file of the pictures of a recording. */
inline constexpr char kTracePrefix[] = "ZKTRACE_";
inline constexpr char kTraceFile[] = "ZKTRACE_FILE";
inline constexpr char kTraceFormat[] = "ZKTRACE_FORMAT";
inline constexpr char kTraceRaw[] = "ZKTRACE_RAW";
inline constexpr char kTracePictures[] = "ZKTRACE_PICTURES";

/* The replay layer: the recording's directory. */
inline constexpr char kReplayPrefix[] = "ZKREPLAY_";
inline constexpr char kReplayDir[] = "ZKREPLAY_DIR";

} // namespace zklaunch::env

#endif
