/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The module's way to the library, on the front ends' core (zkfront/call.h):
 * the calls are made in turn, one after the other for the whole process. The
 * main thread, where Python raises KeyboardInterrupt, hands each call to the
 * core's worker and waits for it with the GIL released, its time limit and
 * Ctrl+C. A thread other than the main one makes the call itself without a
 * time limit, without a hand-off; with one it hands it to the worker and comes
 * back at the limit.
 *
 * The library waits for the slave's replies without limit and matches each
 * reply to its request by order alone, so a call cannot be cut short. A caller
 * that stops waiting (KeyboardInterrupt, a time limit) leaves its call to the
 * worker, which finishes it; the call keeps the buffers it writes into alive
 * until then. The next call waits for it first. A call abandoned for its time
 * limit that is still not back makes the link count as stuck: every later call
 * fails at once with LinkDown until it comes back.
 */
#ifndef ZK_PYTHON_LIBRARY_CALLS_H
#define ZK_PYTHON_LIBRARY_CALLS_H

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace zkpy {

namespace py = pybind11;

/* Starts a detached helper thread that blocks every signal: they go to the main thread. */
void start_thread(std::function<void()> body);
/* Notes which thread is Python's main thread, where signal handlers run; at import. */
void set_main_thread();

/* Seconds as the messages give them ("0.2", "5"). */
std::string seconds(double s);

/* Runs `body` in its turn as above and waits for it: `timeout` seconds (0 or less:
 * as long as it takes), Ctrl+C raising KeyboardInterrupt, the GIL released; on
 * the caller's own thread, in its turn, where the caller waits for nothing else.
 * `what` names the call in the exceptions ("a picture of camera 0"); `keep`
 * holds objects that the body writes into until it has run. Returns what the
 * library printed meanwhile. Called with the GIL held. */
std::string run(const std::string &what, std::function<void()> body, double timeout, std::vector<py::object> keep = {});

} // namespace zkpy

#endif
