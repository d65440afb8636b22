/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Waits of the Python caller on a condition that it polls. */
#include "waits.h"

#include <pybind11/pybind11.h>

#include <unistd.h>

namespace zkpy {

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

void check_signals()
{
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

// Two loops: the inner one polls without the GIL, the outer one takes it back about every kPoll to
// run signal handlers. `ready` is tried at least once and must not touch Python objects.
bool wait_until(const std::function<bool()> &ready, double timeout, unsigned poll_us)
{
    const bool limited = timeout > 0;
    const auto deadline = Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited ? timeout : 0));
    auto next_check = Clock::now() + kPoll;
    for (;;) {
        bool ok;
        {
            py::gil_scoped_release nogil;
            for (;;) {
                ok = ready();
                auto now = Clock::now();
                // With a poll_us of 1000 this allows roughly ten tries between signal checks.
                if (ok || now >= next_check || (limited && now >= deadline))
                    break;
                usleep(poll_us);
            }
        }
        // Comes before the signal check, so a result already obtained isn't lost to Ctrl+C.
        if (ok)
            return true;
        check_signals();
        if (limited && Clock::now() >= deadline)
            return false;
        next_check = Clock::now() + kPoll;
    }
}

} // namespace zkpy
