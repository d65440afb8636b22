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
 *
 * The library prints its console lines on C's standard output. The module
 * points that stream at itself: the lines go to standard error (or nowhere,
 * with quiet()), and each call keeps what it printed for its exception.
 */
#ifndef ZK_PYTHON_LINK_H
#define ZK_PYTHON_LINK_H

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zkpy {

namespace py = pybind11;

/* The exception classes of the module, made by the module's init. */
struct Errors {
    PyObject *error = nullptr; // zkpciv.Error, the base of the others
    PyObject *no_chip = nullptr;
    PyObject *link_down = nullptr;
    PyObject *slave_timeout = nullptr;
    PyObject *chip_busy = nullptr;
};
Errors &errors();

/* A failure to raise as one of the module's exceptions. */
struct Failure {
    PyObject *type;
    std::string message;
    int pid = -1;        // ChipBusy: the owner's PID
    std::string program; // ChipBusy: the owner's program
};
[[noreturn]] void fail(PyObject *type, const std::string &message);

/* Starts a detached helper thread that blocks every signal: they go to the main thread. */
void start_thread(std::function<void()> body);
/* Notes which thread is Python's main thread, where signal handlers run; at import. */
void set_main_thread();

/* C's standard output goes to the module from the first library call on. */
void take_console();
void set_quiet(bool quiet);
bool quiet();

/* What the library printed during one call, its last line first for a reason. */
std::string last_line(const std::string &console);

/* Runs `body` on the link thread and waits for it: `timeout` seconds (0 or less:
 * as long as it takes), Ctrl+C raising KeyboardInterrupt, the GIL released; on
 * the caller's own thread, in its turn, where the caller waits for nothing else.
 * `what` names the call in the exceptions ("a picture of camera 0"); `keep`
 * holds objects that the body writes into until it has run. Returns what the
 * library printed meanwhile. Called with the GIL held. */
std::string run(const std::string &what, std::function<void()> body, double timeout, std::vector<py::object> keep = {});

/* Checks that this machine has the devices the library needs; NoChip names a
 * missing one and, on a development machine, the zkboard line that runs the
 * program on the virtual board. */
void require_devices();

/* The chip's DMA buffer (/dev/pcie_dma) holds the camera library's frame buffer,
 * or a ring transfer's local buffer or ring: one use per process. The camera
 * claims it for good (the library never gives its mapping back); the ring
 * transfer while an end is open. Raise zkpciv.Error when the other use has it. */
void claim_dma_for_camera();
void claim_dma_for_ring();
void release_dma_for_ring();

/* Waits with the GIL released until `ready` says true, checking it and Ctrl+C
 * every `poll_us` microseconds; false when `timeout` (> 0) passed first. */
bool wait_until(const std::function<bool()> &ready, double timeout, unsigned poll_us);

} // namespace zkpy

#endif
