/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's console lines, as a front end hands them on. The library prints
 * its progress, trace and error lines on standard output (the C library's
 * stdout) and colours its error lines with ANSI codes; a front end takes that
 * stream over, so that its own results stay apart and no colour code lands in a
 * file or a pipe. The library itself prints exactly as it does; only where the
 * lines go changes.
 */
#ifndef ZKFRONT_CONSOLE_H
#define ZKFRONT_CONSOLE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

typedef enum zkfront_lines {
    ZKFRONT_LINES_KEEP = 0,  /* kept: the last 30 shown by zkfront_show_library_lines */
    ZKFRONT_LINES_SHOW = 1,  /* on standard error as they come */
    ZKFRONT_LINES_PASS = 2,  /* on standard output as they come (they are the program's output) */
    ZKFRONT_LINES_QUIET = 3, /* nowhere as they come */
} zkfront_lines;

/* Takes standard output over: from now on `stdout` is a stream of its own,
 * unbuffered, that hands the lines on as `how` says, with the colour codes taken
 * out where they go to no terminal. Returns the stream on the real standard
 * output, for the program's own results (with PASS onto a terminal, stdout is
 * left as it is and returned). Call once, before the library prints; a second
 * call returns the same stream and changes nothing. In every mode the library's
 * report of a broken protocol (a line with "ASSERT at:", after which it ends the
 * process) is shown on standard error at once, after the lines kept before it,
 * under the heading "PROGRAM: the library's last lines (--verbose shows them
 * all):". `program` must stay valid. */
FILE *zkfront_take_library_lines(zkfront_lines how, const char *program);

/* How this program shows every line, for the heading above in place of "--verbose
 * shows them all" (a program without that option names its own); NULL: that one.
 * Copied. */
void zkfront_set_library_lines_hint(const char *hint);

/* Switches between KEEP, SHOW and QUIET after zkfront_take_library_lines (not to
 * or from PASS). */
void zkfront_set_library_lines(zkfront_lines how);

/* Shows the lines kept so far (KEEP) on standard error under the heading above,
 * once; nothing when there are none or in another mode. Safe from another thread
 * while the process is about to end (it waits at most 0.1 s for a line being
 * written). */
void zkfront_show_library_lines(const char *program);

/* Every byte the library printed since the stream was taken over is counted, and
 * the last 64 KiB are kept in every mode: a mark, then what came since it (the
 * lines of one call, for its report). zkfront_console_since copies at most size - 1
 * bytes of what came since the mark (the last ones), NUL-terminated, and returns
 * the length of all that came since it and is still kept. */
unsigned long long zkfront_console_mark(void);
size_t zkfront_console_since(unsigned long long mark, char *buf, size_t size);

/* Takes ANSI escape sequences (ESC [ ... final byte, and ESC with one byte) out of
 * a text that comes in pieces: *state (0 at the start) carries a sequence split
 * between two calls. Writes at most len bytes to out; returns how many. */
size_t zkfront_strip_colours(int *state, const char *in, size_t len, char *out);

#ifdef __cplusplus
}

namespace zkfront {

/* zkfront_console_since as a string. */
std::string ConsoleSince(unsigned long long mark);

/* zkfront_strip_colours on strings. */
class ColourStripper {
public:
    std::string Strip(const char *data, size_t len);

private:
    int state_ = 0;
};

} // namespace zkfront
#endif

#endif
