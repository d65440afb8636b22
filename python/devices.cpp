/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The missing-device check, and the line that runs the program on the virtual board. */
#include "devices.h"

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "errors.h"
#include <zkfront/chip_devices.h>

namespace zkpy {

namespace py = pybind11;

void require_devices()
{
    std::string missing;
    for (const std::string &m : zkfront::MissingChipDevices())
        missing += (missing.empty() ? "" : "; ") + m;
    if (missing.empty())
        return;
    if (zkfront::OnChipHostArchitecture() && std::getenv("ZKBOARD_EMULATOR") == nullptr &&
        access("/usr/bin/zkboard", X_OK) != 0)
        fail(errors().no_chip, "no slave chip: " + missing + "; the slave chip's kernel drivers are not loaded");
    // The line that runs this very program on the virtual board.
    std::string cmd = "zkboard run --";
    py::module_ sys = py::module_::import("sys");
    cmd += " " + zkfront::ShellWord(py::str(sys.attr("executable")).cast<std::string>());
    py::list argv = sys.attr("argv");
    for (auto a : argv)
        cmd += " " + zkfront::ShellWord(py::str(a).cast<std::string>());
    fail(errors().no_chip,
         "no slave chip: " + missing + "; on a development machine run the program on the virtual board: " + cmd);
}

} // namespace zkpy
