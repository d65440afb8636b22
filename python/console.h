/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library prints its console lines on C's standard output. The module
 * points that stream at itself: the lines go to standard error (or nowhere,
 * with quiet()), and each call keeps what it printed for its exception.
 */
#ifndef ZK_PYTHON_CONSOLE_H
#define ZK_PYTHON_CONSOLE_H

#include <cstdint>
#include <string>

namespace zkpy {

/* C's standard output goes to the module from the first library call on. */
void take_console();
void set_quiet(bool quiet);
bool quiet();

/* What the library printed during one call, its last line first for a reason. */
std::string last_line(const std::string &console);

/* Where the console stands now, and what was printed since such a mark. */
uint64_t console_mark();
std::string console_since(uint64_t mark);

} // namespace zkpy

#endif
