/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The cameras of the slave chip as Python objects: zkpciv.cameras() and
 * zkpciv.Camera. A Camera is opened, sized and asked for its value in
 * camera.cpp; its pictures are read in camera_pictures.cpp.
 */
#ifndef ZK_PYTHON_CAMERA_H
#define ZK_PYTHON_CAMERA_H

#include <pybind11/pybind11.h>

#include <zkfront/picture_file.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zkpy {

namespace py = pybind11;

/* A picture with its sequence number and time stamp, as Camera.frames() gives it. */
struct Frame {
    py::object array;
    uint64_t sequence;
    double timestamp;
};

/* A camera of the slave chip, opened. */
class Camera {
public:
    Camera(int index, std::optional<std::pair<long long, long long>> size, std::optional<double> timeout);

    ~Camera() { close(); }

    void close();

    int index() const { return index_; }
    bool is_open() const { return open_; }
    uint64_t sequence() const { return sequence_; }

    std::optional<double> timeout() const { return timeout_ > 0 ? std::optional<double>(timeout_) : std::nullopt; }
    void set_timeout(std::optional<double> t);

    std::pair<int, int> size();

    void set_size(std::pair<long long, long long> size);

    long long value();

    void set_value(long long value);

    /* One picture in `format`, into `out` or a new array; `stamp` receives its time stamp. */
    py::object capture(const std::string &format_name, py::object out, double *stamp = nullptr);

    py::tuple capture_planes();

    void capture_file(const std::string &path);

    Frame next_frame(const std::string &format);

private:
    /* The rate of this camera's last two pictures in this process, in thousandths of a
     * picture per second (Y4M's num:den, reduced); unknown (0:0) before two pictures. */
    zkfront::FrameRate delivered_rate() const;

    void require_open() const;

    void require_readable() const;

    /* The size as the slave reports it; the library's table takes it as it came. */
    std::pair<int, int> read_size();

    int index_;
    bool open_ = false;
    bool usable_ = false;
    int width_ = 0, height_ = 0;
    double timeout_ = 0;
    uint64_t sequence_ = 0;
    double stamps_[2] = {0, 0}; // when the last two pictures came, on time.monotonic()'s clock
    std::shared_ptr<std::vector<uint8_t>> staging_;
};

void bind_camera(pybind11::module_ &m);

} // namespace zkpy

#endif
