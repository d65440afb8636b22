/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's console lines, as the tools hand them on. The library prints its
 * progress, trace and error lines on standard output (the C library's stdout) and
 * colours its error lines with ANSI codes; a tool takes that stream over, so that
 * its own results stay apart and no colour code lands in a file or a pipe. The
 * library itself prints exactly as it does; only where the lines go changes.
 */
#ifndef ZK_TOOLS_CONSOLE_LINES_H
#define ZK_TOOLS_CONSOLE_LINES_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace zktools {

enum class LibraryLines {
    Keep, // kept in memory, the last ones shown by ShowLastLibraryLines
    Show, // on standard error as they come
    Pass, // on standard output as they come (the program's own output is these lines)
};

/* Takes standard output over: from now on `stdout` is a stream of its own that hands
 * the lines on as `how` says, with the colour codes taken out where they go to no
 * terminal. Returns the stream on the real standard output, for the program's own
 * results. Call once, before the library prints. The library's report of a broken
 * protocol (after which it ends the process at once) is shown in every mode, with
 * the lines kept before it, under a heading that names `program`. */
FILE *TakeLibraryLines(LibraryLines how, const char *program);

/* Shows the lines kept so far (Keep) on standard error, under a heading that names
 * `program`; nothing when there are none. Safe from another thread while the process
 * is about to end. */
void ShowLastLibraryLines(const char *program);

/* Takes ANSI escape sequences (ESC [ ... final byte) out of a text that comes in
 * pieces: a sequence may be split between two calls. */
class ColourStripper {
public:
    std::string Strip(const char *data, size_t len);

private:
    int state_ = 0; // 0 text, 1 after ESC, 2 inside ESC [ ...
};

} // namespace zktools

#endif
