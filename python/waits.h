/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The Python caller's own waits: the GIL released, Python's signal handlers
 * run (Ctrl+C raises KeyboardInterrupt) at least every poll interval.
 */
#ifndef ZK_PYTHON_WAITS_H
#define ZK_PYTHON_WAITS_H

#include <chrono>
#include <functional>

namespace zkpy {

constexpr auto kPoll = std::chrono::milliseconds(10); // the library's own poll interval

/* Runs Python's signal handlers; their exception (KeyboardInterrupt) is thrown. With the GIL. */
void check_signals();

/* Waits with the GIL released until `ready` says true, checking it and Ctrl+C
 * every `poll_us` microseconds; false when `timeout` (> 0) passed first. */
bool wait_until(const std::function<bool()> &ready, double timeout, unsigned poll_us);

} // namespace zkpy

#endif
