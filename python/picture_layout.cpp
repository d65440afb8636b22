/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The pictures' formats, size rules and target arrays. */
#include "picture_layout.h"

#include <climits>
#include <cstring>

#include <zkfront/camera.h>

namespace zkpy {

namespace py = pybind11;

Format parse_format(const std::string &name)
{
    std::string n;
    for (char c : name)
        n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (n == "NV12")
        return Format::Nv12;
    if (n == "RGB")
        return Format::Rgb;
    if (n == "BGR")
        return Format::Bgr;
    if (n == "I420")
        return Format::I420;
    if (n == "GRAY")
        return Format::Gray;
    throw py::value_error("unknown picture format '" + name + "': NV12, RGB, BGR, I420 or GRAY");
}

std::string size_text(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

/* Why the library cannot serve pictures of this size, or empty. */
std::string size_problem(long long w, long long h)
{
    // Past what an int holds no side fits the frame buffer, nor is one 2 or more.
    if (w < INT_MIN || w > INT_MAX || h < INT_MIN || h > INT_MAX)
        return std::to_string(w) + "x" + std::to_string(h) + " is beyond the sizes the library serves (at most " +
            std::to_string(ZK_PICTURE_MAX_SIDE) + " on a side)";
    return zkfront::SizeProblem({static_cast<int>(w), static_cast<int>(h)});
}

uint8_t *check_out(py::object out, const std::vector<py::ssize_t> &shape, const std::string &format)
{
    std::string want = "(";
    for (size_t i = 0; i < shape.size(); i++)
        want += (i ? ", " : "") + std::to_string(shape[i]);
    want += shape.size() == 1 ? ",)" : ")";
    const std::string wanted = "out must be a writable C-contiguous uint8 array of shape " + want + " for " + format;
    Py_buffer view;
    if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) != 0) {
        PyErr_Clear();
        throw py::value_error(wanted);
    }
    bool ok = view.itemsize == 1 && view.format != nullptr &&
        (std::strcmp(view.format, "B") == 0 || std::strcmp(view.format, "=B") == 0) &&
        view.ndim == static_cast<int>(shape.size());
    for (int i = 0; ok && i < view.ndim; i++)
        ok = view.shape[i] == shape[i];
    uint8_t *p = static_cast<uint8_t *>(view.buf);
    PyBuffer_Release(&view); // the caller's object stays alive with the call
    if (!ok)
        throw py::value_error(wanted);
    return p;
}

} // namespace zkpy
