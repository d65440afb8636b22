/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam's own output on its standard streams: none of them is ever closed while it
 * runs, and every write of its results is checked, so that a result that could not
 * be written ends the run with the reason and status 1, not with 0 and nothing said.
 */
#ifndef ZK_TOOLS_TOOL_OUTPUT_H
#define ZK_TOOLS_TOOL_OUTPUT_H

#include <cstdio>

namespace zktools {

/* Call first in main. A standard stream that is closed gets /dev/null, opened for
 * reading only: it keeps the place, so no file or device the process opens becomes
 * a standard stream, and a write to it still fails with EBADF as it would have.
 * Also arranges that standard output is checked when the process exits. */
void KeepStandardStreams(const char *program);

/* fprintf that remembers the first failure of a checked stream. */
int Say(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Remembers a failure of `f` (errno after the failed call). */
void NoteFailure(FILE *f, int err);

/* The stream that carries the results, checked (flushed and closed) when the process
 * exits: standard output unless it is moved elsewhere with this. `name` is what the
 * reason calls it. Standard output is then left unchecked; a null `f` checks none. */
void CheckAtExit(FILE *f, const char *name);

/* Flushes `f`; false after saying why (on standard error) when `f` or any write to
 * it failed. */
bool FlushChecked(FILE *f, const char *name);

} // namespace zktools

#endif
