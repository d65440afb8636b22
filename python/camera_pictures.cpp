/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A camera's pictures: into NumPy arrays in each format (libyuv's conversions
 * from the library's NV12), their planes, their files (the front ends' picture
 * files) and their time stamps.
 */
#include <pybind11/numpy.h>

#include <zkfront/picture_file.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "camera.h"
#include "console.h"
#include "convert.h"
#include "errors.h"
#include "library_calls.h"
#include "picture_layout.h"
#include "sample_pciv_host.h"

namespace zkpy {

namespace {

// On Linux, Python's time.monotonic() reads this same clock, so the stamps can be compared with
// times taken in Python.
double monotonic_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

// The library delivers only whole NV12 pictures. They go straight into the result where it has
// room for that layout, and otherwise into the staging buffer, from which the same job converts
// them.
py::object Camera::capture(const std::string &format_name, py::object out, double *stamp)
{
    const Format format = parse_format(format_name);
    require_readable();
    // Copies, because another Python thread may change the size while the wait has released the
    // GIL. At 1280x720, luma is 921600 bytes and nv12 is 1382400.
    const int w = width_, h = height_;
    const size_t luma = static_cast<size_t>(w) * h, nv12 = luma + luma / 2;

    std::vector<py::ssize_t> shape;
    switch (format) {
    case Format::Nv12:
    case Format::I420: shape = {h * 3 / 2, w}; break;
    case Format::Rgb:
    case Format::Bgr: shape = {h, w, 3}; break;
    case Format::Gray: shape = {h, w}; break;
    }
    py::object result;
    uint8_t *dst = nullptr;
    if (out.is_none()) {
        // GRAY is the luma plane of a whole picture: a view, no copy beyond the library's.
        auto arr = format == Format::Gray ? py::array_t<uint8_t>(std::vector<py::ssize_t>{h * 3 / 2, w})
                                          : py::array_t<uint8_t>(shape);
        dst = arr.mutable_data();
        result = arr;
    } else {
        dst = check_out(out, shape, format_name);
        result = out;
    }
    // GRAY into the caller's array cannot be direct: at 1280x720 it holds 921600 bytes, while the
    // library writes 1382400.
    const bool direct = format == Format::Nv12 || (format == Format::Gray && out.is_none());
    // Reused from picture to picture and replaced when the size changes. The job holds its own
    // share, so replacing it here does not free memory that a call still running writes to.
    if (!direct && (!staging_ || staging_->size() != nv12))
        staging_ = std::make_shared<std::vector<uint8_t>>(nv12);
    auto staging = direct ? nullptr : staging_;
    auto got = std::make_shared<std::pair<int32_t, int32_t>>(0, 0);
    auto when = std::make_shared<double>(0);
    const int idx = index_;
    // dst points into result's memory, so result is handed to run() together with the job.
    std::string console = run("a picture of camera " + std::to_string(idx),
                              [idx, dst, staging, got, when, format, w, h] {
                                  uint8_t *target = staging ? staging->data() : dst;
                                  got->first = ReadFrameFromCamera(idx, target, &got->second);
                                  *when = monotonic_now();
                                  if (got->first != 1 || !staging)
                                      return;
                                  switch (format) {
                                  case Format::Rgb: convert_nv12(Target::Rgb, target, w, h, dst); break;
                                  case Format::Bgr: convert_nv12(Target::Bgr, target, w, h, dst); break;
                                  case Format::I420: convert_nv12(Target::I420, target, w, h, dst); break;
                                  case Format::Gray: std::memcpy(dst, target, static_cast<size_t>(w) * h); break;
                                  case Format::Nv12: break;
                                  }
                              },
                              timeout_, {result});
    if (got->first != 1)
        fail(errors().error,
             "camera " + std::to_string(idx) + ": the picture read failed (" + last_line(console) + ")");
    if (static_cast<size_t>(got->second) != nv12)
        fail(errors().error,
             "camera " + std::to_string(idx) + ": a picture of " + std::to_string(got->second) + " bytes, not the " +
                 std::to_string(nv12) + " of " + size_text(w, h));
    // Reached only by a whole picture: a failed read changes neither the count nor the stamps.
    sequence_++;
    stamps_[0] = stamps_[1];
    stamps_[1] = *when;
    if (stamp)
        *stamp = *when;
    // The array was made with h * 3 / 2 rows; the first h are the luma. The view keeps the whole
    // buffer alive.
    if (format == Format::Gray && out.is_none())
        return result[py::slice(0, h, 1)];
    return result;
}

// At 1280x720, rows 0 to 719 are Y, and rows 720 to 1079 become UV of shape (360, 640, 2).
py::tuple Camera::capture_planes()
{
    py::array_t<uint8_t> nv12 = capture("NV12", py::none());
    const py::ssize_t w = width_, h = height_;
    py::array y = nv12[py::slice(0, h, 1)];
    py::array uv = nv12[py::slice(h, h + h / 2, 1)];
    return py::make_tuple(y, uv.attr("reshape")(h / 2, w / 2, 2));
}

void Camera::capture_file(const std::string &path)
{
    // Checked first, so that a wrong extension costs no picture.
    if (zkfront_format_of_name(path.c_str()) == ZKFRONT_FORMAT_NONE)
        throw py::value_error("'" + path + "': name the file .png, .jpg, .jpeg, .y4m, .nv12 or .yuv");
    // Has to come before capture(), which shifts the stamps: the rate is that of the two pictures
    // before this one.
    const zkfront::FrameRate rate = delivered_rate();
    py::array_t<uint8_t> nv12 = capture("NV12", py::none());
    const int w = width_, h = height_;
    char why[1024] = "";
    int err;
    {
        py::gil_scoped_release nogil;
        err = zkfront_write_picture(path.c_str(), ZKFRONT_FORMAT_NONE, nv12.data(), w, h, rate.num, rate.den, why,
                                    sizeof why);
    }
    if (err == 0)
        return;
    // The reason without the name in front: the exception carries the name.
    std::string reason = why;
    if (reason.rfind(path + ": ", 0) == 0)
        reason.erase(0, path.size() + 2);
    // When the reason is only the system's text for err, Python builds the usual OSError from
    // errno. Any other reason is passed on in its own words below.
    if (err > 0 && reason == std::strerror(err)) {
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    if (err > 0) {
        // OSError(errno, reason, path): PermissionError for a name that is refused.
        PyErr_SetObject(PyExc_OSError, py::make_tuple(err, reason, path).ptr());
        throw py::error_already_set();
    }
    fail(errors().error, path + ": " + reason);
}

Frame Camera::next_frame(const std::string &format)
{
    double t = 0;
    py::object a = capture(format, py::none(), &t);
    // capture() has already counted this picture, so the first one gets sequence 0.
    return Frame{a, sequence_ - 1, t};
}

zkfront::FrameRate Camera::delivered_rate() const
{
    const double gap = stamps_[1] - stamps_[0];
    // After a single picture stamps_[0] is still 0, so the rate stays unknown.
    if (stamps_[0] <= 0 || !(gap > 0))
        return {};
    // A gap of 0.04 s gives 25000/1000, reduced to 25/1. Above 2000 s the numerator rounds to 0,
    // and the rate is given as one picture in that many seconds: 2500 s gives 1/2500.
    long num = std::lround(1000.0 / gap), den = 1000;
    if (num <= 0)
        return {1, std::lround(gap)};
    const long g = std::gcd(num, den);
    return {num / g, den / g};
}

} // namespace zkpy
