/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What every fuzz target shares: the library's process-wide state put back to
 * its load-time values before each input, the run of one input in which an
 * assertion report is an expected end, and the check that a run which did not
 * end that way left no descriptor or mapping the library does not hold.
 */
#ifndef ZKFUZZ_HARNESS_H
#define ZKFUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "standin.h"

namespace zkfuzz {

/* An assertion report: the process would end here with status -1. */
struct Report {
    std::string func, cond;
};

/* Runs fn on the bytes: fresh library state and devices, fn, then the check of what is
 * held. Returns the report if fn ended with one. */
bool Run(const uint8_t *data, size_t size, const std::function<void()> &fn, Report *report = nullptr);

/* The table's open conversations must be exactly the message descriptors held, and
 * every /dev/pciv descriptor held must be in the PCIV table. */
void CheckHeld();

} // namespace zkfuzz

#endif
