/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The module's exceptions: zkpciv.Error and its kinds, and the failures raised as them. */
#ifndef ZK_PYTHON_ERRORS_H
#define ZK_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

#include <string>

namespace zkpy {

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

} // namespace zkpy

#endif
