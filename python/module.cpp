/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The module zkpciv: its exceptions, its console switch and its parts. */
#include <pybind11/pybind11.h>

#include "camera.h"
#include "console.h"
#include "errors.h"
#include "library_calls.h"
#include "ring.h"

namespace py = pybind11;

namespace {

// Makes the class zkpciv.<name> and puts it in the module. `base` may be one class or a tuple of
// them. The module takes a reference of its own, so the one returned here stays with the caller
// and the class outlives the removal of its name from the module.
PyObject *exception(py::module_ &m, const char *name, PyObject *base, const char *doc)
{
    std::string full = std::string("zkpciv.") + name;
    PyObject *type = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
    if (type == nullptr)
        throw py::error_already_set();
    m.add_object(name, py::handle(type));
    return type;
}

} // namespace

PYBIND11_MODULE(zkpciv, m)
{
    m.doc() = R"doc(
Cameras of a slave media chip attached over PCI Express, as NumPy arrays.

    import zkpciv
    with zkpciv.Camera(0, size=(1280, 720)) as cam:
        cam.capture_file("picture.png")

zkpciv.cameras() lists the cameras; zkpciv.Camera opens one and reads
pictures (capture_array, capture_planes, capture_file, frames); RingSender
and RingReceiver move bytes between two chips through the DMA ring.

Without the chip, run the program on the virtual board:
    zkboard run -- python3 program.py

The library's console lines go to standard error, or nowhere after
zkpciv.quiet(). Errors raise zkpciv.Error or one of its kinds: NoChip,
LinkDown, SlaveTimeout (also a TimeoutError), ChipBusy.
)doc";
    m.attr("__version__") = ZK_PYTHON_VERSION;

    // Error comes first because the other classes take it as their base.
    auto &e = zkpy::errors();
    e.error = exception(m, "Error", PyExc_Exception, "A failure of the slave chip, its link or a camera.");
    e.no_chip = exception(m, "NoChip", e.error,
                          "This machine has no slave chip: a device is missing (the message names it, and the "
                          "zkboard run line that runs the program on the virtual board).");
    e.link_down = exception(m, "LinkDown", e.error,
                            "The link to the slave chip did not come up, or is stuck on a call without a reply.");
    // With two bases, both `except zkpciv.Error` and `except TimeoutError` catch a SlaveTimeout.
    py::tuple timeout_bases = py::make_tuple(py::handle(e.error), py::handle(PyExc_TimeoutError));
    e.slave_timeout =
        exception(m, "SlaveTimeout", timeout_bases.ptr(), "The slave chip did not answer within the timeout.");
    e.chip_busy = exception(m, "ChipBusy", e.error,
                            "Another program holds the chip's lock; .pid and .program name it (or are None).");

    // Turns a zkpy::Failure thrown by a bound function into the Python exception of its type. Any
    // other C++ exception leaves the rethrow uncaught and goes on to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const zkpy::Failure &f) {
            // The instance is made by hand so that attributes can be set on it before it is
            // raised. The "s" format decodes UTF-8: a message with invalid bytes makes the call
            // fail, and that decoding error is raised instead.
            PyObject *inst = PyObject_CallFunction(f.type, "s", f.message.c_str());
            if (inst == nullptr)
                return; // the call's own error stands
            // ChipBusy alone carries the owner: a pid of -1 and an empty program name, the
            // defaults of Failure, both become None.
            if (f.type == zkpy::errors().chip_busy) {
                py::handle h(inst);
                h.attr("pid") = f.pid >= 0 ? py::object(py::int_(f.pid)) : py::object(py::none());
                h.attr("program") = f.program.empty() ? py::object(py::none()) : py::object(py::str(f.program));
            }
            // The error indicator takes its own reference, so the one from the call is dropped.
            PyErr_SetObject(f.type, inst);
            Py_DECREF(inst);
        }
    });

    m.def(
        "quiet", [](bool on) { zkpy::set_quiet(on); }, py::arg("on") = true, R"doc(
quiet() drops the library's console lines; quiet(False) sends them to
standard error again (the default). They never go to standard output;
exceptions carry the line that says why.
)doc");

    // The waits compare the caller's thread with the one noted here. Left at 0, it would match no
    // thread, and the main thread would wait without its handling of Ctrl+C.
    zkpy::set_main_thread();
    zkpy::bind_camera(m);
    zkpy::bind_ring(m);
}
