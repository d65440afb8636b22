/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The hints that name zkboard, the virtual board's launcher: where it is, and its
 * package when it is not installed. */
#ifndef ZK_TOOLS_BOARD_HINT_H
#define ZK_TOOLS_BOARD_HINT_H

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace zktools {

/* The Debian package that holds zkboard. */
inline constexpr const char *kBoardPackage = "zkpciv-board";

/* How the user starts zkboard: the launcher beside this program (argv0 with a
 * directory), "zkboard" when it is on the PATH, or empty when it is nowhere. */
inline std::string FindBoardLauncher(const char *argv0)
{
    const std::string self = argv0 != nullptr ? argv0 : "";
    const auto slash = self.rfind('/');
    if (slash != std::string::npos) {
        const std::string beside = self.substr(0, slash + 1) + "zkboard";
        if (access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        const std::string dir = to > from ? dirs.substr(from, to - from) : ".";
        if (access((dir + "/zkboard").c_str(), X_OK) == 0)
            return "zkboard";
        from = to + 1;
    }
    return {};
}

} // namespace zktools

#endif
