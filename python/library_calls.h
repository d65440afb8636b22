/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The module's way to the library: one link thread per process makes the
 * library calls that may wait for another chip, one after the other, while the
 * Python caller waits for it with the GIL released, a time limit and Ctrl+C.
 * A caller that would wait for nothing but the call (a thread other than
 * Python's main one, where no KeyboardInterrupt is raised, without a time
 * limit) makes the call on its own thread in its turn, without the hand-off
 * to the link thread and back.
 *
 * The library waits for the slave's replies without limit and matches each
 * reply to its request by order alone, so a call cannot be cut short. A caller
 * that stops waiting (KeyboardInterrupt, a time limit) leaves its call to the
 * link thread, which finishes it; the call keeps the buffers it writes into
 * alive until then. The next call waits for it first. A call abandoned for its
 * time limit that is still not back makes the link count as stuck: every later
 * call fails at once with LinkDown until it comes back.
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

/* Runs `body` on the link thread and waits for it: `timeout` seconds (0 or less:
 * as long as it takes), Ctrl+C raising KeyboardInterrupt, the GIL released; on
 * the caller's own thread, in its turn, where the caller waits for nothing else.
 * `what` names the call in the exceptions ("a picture of camera 0"); `keep`
 * holds objects that the body writes into until it has run. Returns what the
 * library printed meanwhile. Called with the GIL held. */
std::string run(const std::string &what, std::function<void()> body, double timeout, std::vector<py::object> keep = {});

} // namespace zkpy

#endif
