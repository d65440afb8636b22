/*
 * What the programs that start other programs with a preloaded layer share
 * (zkboard, zktrace): where the running program lies, and the sanitizer
 * runtime that must come first in a preloaded child's list.
 */
#ifndef ZKBOARD_LAUNCH_UTIL_H
#define ZKBOARD_LAUNCH_UTIL_H

#include <string>

namespace zklaunch {

/* The directory of this program's executable ("." if it cannot be read). */
std::string self_dir();
/* The path of the sanitizer runtime (ASan or TSan) this program runs with, or "". */
std::string sanitizer_runtime();

} // namespace zklaunch

#endif
