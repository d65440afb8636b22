/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkpciv.cameras() and zkpciv.Camera on the library's camera interface: a
 * camera opened, closed, sized and asked for its value, and the module's
 * classes and their documentation (the pictures: camera_pictures.cpp).
 *
 * The library ends the process on states it does not expect (no link, a size
 * whose picture does not fit the frame buffer), so everything is checked here
 * before a call: the link is up (once per process, under the chip's lock: chip_link.h), the
 * camera exists and is open, and its size is one the library can read. Every
 * call that talks to the slave runs on the core's worker, or on the caller's
 * own thread where that one waits for nothing else (library_calls.h).
 */
#include "camera.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "console.h"
#include "errors.h"
#include "library_calls.h"
#include <zkfront/picture_file.h>
#include "picture_layout.h"
#include "chip_link.h"
#include "sample_pciv_host.h"
#include <zkfront/camera.h>

namespace zkpy {

namespace {

namespace py = pybind11;

// Which indexes a Camera of this process holds, shared by all Camera objects. The constructor sets
// the entry once the library has opened the camera, and close() clears it. It keeps two objects
// from sharing one entry of the library's camera table, where closing one would close the camera
// under the other.
bool g_camera_open[ZK_CAMERA_COUNT] = {};

/* ---- results ---- */

struct CameraInfo {
    // list_cameras() fills this struct by position, so the order of the fields counts: index,
    // width, height, host chip, slave chip, then the status. Swapping two of the integers here
    // would still compile and report wrong numbers.
    int camera, width, height, host_chip, slave_chip;
    std::string status;
};

} // namespace

/* ---- a camera ---- */

Camera::Camera(int index, std::optional<std::pair<long long, long long>> size, std::optional<double> timeout)
    : index_(index)
{
    // The index is checked before anything else uses it: it subscripts g_camera_open below, and a
    // wrong one is refused without bringing the link up.
    if (!zk_camera_exists(index))
        throw py::value_error("no camera " + std::to_string(index) + ": the slave chip's cameras are 0 to " +
                              std::to_string(ZK_CAMERA_COUNT - 1));
    // A given size is checked here as well as in set_size(), so that a bad one raises ValueError
    // before the link is brought up or the camera opened.
    if (size) {
        std::string why = size_problem(size->first, size->second);
        if (!why.empty())
            throw py::value_error("camera " + std::to_string(index) + ": " + why);
    }
    // The timeout has to be in place first: bring_up() and the size request below both wait by
    // timeout_, where 0 stands for no limit.
    set_timeout(timeout);
    bring_up(timeout_);
    if (g_camera_open[index])
        fail(errors().error, "camera " + std::to_string(index) + " is open already in this process");
    OpenCamera(index);
    g_camera_open[index] = true;
    open_ = true;
    // The camera is open from here on, but C++ runs no destructor for an object whose constructor
    // throws. Without this handler a refused size or a timeout would leave the index marked as
    // open, and no later Camera could take it in this process.
    try {
        if (size)
            set_size(*size);
        else
            read_size();
    } catch (...) {
        close();
        throw;
    }
}

// Called by the user, by __exit__, by the destructor and by a failing constructor, so it has to
// bear repetition. The test of open_ also protects other objects: if A closes camera 0 and B then
// opens it, A's destructor must not close it under B.
void Camera::close()
{
    if (!open_)
        return;
    // Only the library's table changes: nothing is sent, nothing waits.
    CloseCamera(index_);
    g_camera_open[index_] = false;
    open_ = false;
}

void Camera::set_timeout(std::optional<double> t)
{
    // Written as !(t > 0) so that NaN is refused along with zero and negative numbers; t <= 0
    // would let NaN through.
    if (t && !(*t > 0))
        throw py::value_error("timeout must be a positive number of seconds, or None to wait as long as it takes");
    // None is kept as 0, which no accepted timeout can be. The timeout() getter turns 0 back into
    // None.
    timeout_ = t ? *t : 0;
}

// Asks the slave on each call rather than returning the stored numbers, and so also refreshes
// width_, height_ and usable_, by which the next capture lays out its array.
std::pair<int, int> Camera::size()
{
    require_open();
    return read_size();
}

void Camera::set_size(std::pair<long long, long long> size)
{
    require_open();
    // The sides come as 64-bit numbers and are checked in that width, before the casts below
    // narrow them to the 32 bits that the library takes.
    std::string why = size_problem(size.first, size.second);
    if (!why.empty())
        throw py::value_error("camera " + std::to_string(index_) + ": " + why);
    // The request's data lives in shared pointers that the lambda copies. After a timeout the
    // library call goes on in the background while this function has already been left by an
    // exception, so references to locals would dangle. The other requests in this class follow the
    // same pattern.
    auto wh = std::make_shared<std::array<int32_t, 2>>(
        std::array<int32_t, 2>{static_cast<int32_t>(size.first), static_cast<int32_t>(size.second)});
    auto ok = std::make_shared<int32_t>(0);
    // A local copy lets the lambda do without this: the Camera may be gone by the time a call that
    // timed out ends.
    const int idx = index_;
    std::string console = run(
        "camera " + std::to_string(idx) + " to take the size " + size_text((*wh)[0], (*wh)[1]),
        [idx, wh, ok] { *ok = SetCameraProperty(idx, SAMPLE_PCIV_CAM_PROP_SIZE, wh->data()); }, timeout_);
    if (*ok != 1) {
        // The library's table keeps the size it had: ours follows the slave's word.
        usable_ = false;
        fail(errors().error,
             "camera " + std::to_string(idx) + " cannot take " + size_text((*wh)[0], (*wh)[1]) +
                 ": the slave chip refused it (" + last_line(console) + ")");
    }
    // Our copy of the size changes only after the slave has accepted it. usable_ needs no new
    // test, because size_problem() passed the same numbers above.
    width_ = (*wh)[0];
    height_ = (*wh)[1];
    usable_ = true;
}

// The answer counts only when the library call returns 1. ok starts at 0, so a call that never
// stored its result cannot pass for a success.
long long Camera::value()
{
    require_open();
    auto v = std::make_shared<int32_t>(0);
    auto ok = std::make_shared<int32_t>(0);
    const int idx = index_;
    std::string console = run(
        "the value of camera " + std::to_string(idx),
        [idx, v, ok] { *ok = GetCameraProperty(idx, SAMPLE_PCIV_CAM_PROP_VALUE, v.get()); }, timeout_);
    if (*ok != 1)
        fail(errors().error,
             "camera " + std::to_string(idx) + " did not report its value (" + last_line(console) + ")");
    return *v;
}

void Camera::set_value(long long value)
{
    require_open();
    // Checked before the cast, which would otherwise wrap silently: 2147483648 would reach the
    // slave as -2147483648.
    if (value < INT32_MIN || value > INT32_MAX)
        throw py::value_error("the value property is a 32-bit number: " + std::to_string(value) + " is out of range");
    auto v = std::make_shared<int32_t>(static_cast<int32_t>(value));
    auto ok = std::make_shared<int32_t>(0);
    const int idx = index_;
    std::string console = run(
        "camera " + std::to_string(idx) + " to take the value " + std::to_string(value),
        [idx, v, ok] { *ok = SetCameraProperty(idx, SAMPLE_PCIV_CAM_PROP_VALUE, v.get()); }, timeout_);
    if (*ok != 1)
        fail(errors().error,
             "camera " + std::to_string(idx) + " cannot take the value " + std::to_string(value) +
                 ": the slave chip refused it (" + last_line(console) + ")");
}

// The first step of each operation that needs the camera, so that a closed one raises Error before
// any library call is made for it.
void Camera::require_open() const
{
    if (!open_)
        fail(errors().error, "camera " + std::to_string(index_) + " is closed");
}

// A camera may be open at a size the library cannot read. This stands in front of each picture
// read, while size() and set_size() ask only for an open camera, so the user can still repair the
// size.
void Camera::require_readable() const
{
    require_open();
    if (!usable_)
        fail(errors().error,
             "camera " + std::to_string(index_) + ": the slave's size " + size_problem(width_, height_) +
                 "; the library cannot read pictures at it: set cam.size first");
}

// Used by the constructor when no size was given, and by size(). A size the library cannot read is
// no error here: it is stored and returned, and only usable_ becomes false, which makes later
// captures fail with the reason.
std::pair<int, int> Camera::read_size()
{
    auto wh = std::make_shared<std::array<int32_t, 2>>();
    auto ok = std::make_shared<int32_t>(0);
    const int idx = index_;
    std::string console = run(
        "the size of camera " + std::to_string(idx),
        [idx, wh, ok] { *ok = GetCameraProperty(idx, SAMPLE_PCIV_CAM_PROP_SIZE, wh->data()); }, timeout_);
    // On failure the function leaves before the members are touched, so they keep the last size
    // that was known.
    if (*ok != 1)
        fail(errors().error, "camera " + std::to_string(idx) + " did not report its size (" + last_line(console) + ")");
    width_ = (*wh)[0];
    height_ = (*wh)[1];
    usable_ = size_problem(width_, height_).empty();
    return {width_, height_};
}

namespace {

// The iterator behind Camera.frames(). It holds no picture itself: each step reads a new one
// through Camera::next_frame(), so nothing is fetched ahead, and other captures on the same camera
// between two steps show as gaps in the sequence numbers.
class Frames {
public:
    Frames(py::object camera, std::optional<long long> n, std::string format)
        : camera_(std::move(camera)), left_(n), format_(std::move(format))
    {
        if (left_ && *left_ < 0)
            throw py::value_error("n must be 0 or more, or None for pictures without end");
        // The result is dropped on purpose: the call serves to refuse an unknown format when
        // frames() is called, not at the first step. capture() parses the name again for each
        // picture.
        parse_format(format_);
    }
    Frame next()
    {
        // Tested before the read, so n = 0 asks the slave for nothing. The count stays at 0
        // afterwards, and each further step ends the iteration again.
        if (left_ && *left_ == 0)
            throw py::stop_iteration();
        // The count goes down only once a picture has come. With n = 2, a read that raises on the
        // first step still leaves two pictures to deliver if the caller goes on.
        Frame f = camera_.cast<Camera &>().next_frame(format_);
        if (left_)
            --*left_;
        return f;
    }

private:
    // A Python reference, not a C++ one: it keeps the Camera alive in a loop such as "for f in
    // Camera(0).frames()", where nothing else holds it.
    py::object camera_;
    std::optional<long long> left_;
    std::string format_;
};

// Needs no Camera object and opens none: the sizes come from the slave by index, the status from
// the library's own table. If one camera does not report its size, the whole call raises and no
// partial list is returned.
std::vector<CameraInfo> list_cameras(std::optional<double> timeout)
{
    if (timeout && !(*timeout > 0))
        throw py::value_error("timeout must be a positive number of seconds, or None to wait as long as it takes");
    const double t = timeout ? *timeout : 0;
    bring_up(t);
    // Room for two ids, and the loop below stops at two even if the library reports a larger
    // count, so it cannot read past the array.
    int32_t ids[2] = {0, 0}, n = 0;
    QueryCameraIds(ids, &n);
    std::vector<CameraInfo> list;
    for (int32_t i = 0; i < n && i < 2; i++) {
        const int idx = ids[i];
        // Fresh for each camera and shared with the call, so a request that outlives its timeout
        // still writes to memory it owns a share of.
        auto wh = std::make_shared<std::array<int32_t, 2>>();
        auto ok = std::make_shared<int32_t>(0);
        std::string console = run(
            "the size of camera " + std::to_string(idx),
            [idx, wh, ok] { *ok = GetCameraProperty(idx, SAMPLE_PCIV_CAM_PROP_SIZE, wh->data()); }, t);
        if (*ok != 1)
            fail(errors().error,
                 "camera " + std::to_string(idx) + " did not report its size (" + last_line(console) + ")");
        list.push_back(
            {idx, (*wh)[0], (*wh)[1], chips().host, chips().slave, zkfront_camera_status_name(QueryCameraStatus(idx))});
    }
    return list;
}

} // namespace

// Registers the classes and cameras() with the module. The texts are what Python's help() shows,
// so they are part of the interface and have to change together with the behaviour they describe.
void bind_camera(py::module_ &m)
{
    py::class_<CameraInfo>(m, "CameraInfo", "One camera of the slave chip, as zkpciv.cameras() lists it.")
        .def_readonly("camera", &CameraInfo::camera, "The camera's index, for zkpciv.Camera(index).")
        .def_readonly("status", &CameraInfo::status,
                      "'open' or 'closed' in this process, as the library's camera table has it; 'absent' for a "
                      "camera the library does not serve; 'unknown' for a code it has no name for (0 before its "
                      "table is filled).")
        .def_readonly("width", &CameraInfo::width, "Picture width in pixels, as the slave reports it.")
        .def_readonly("height", &CameraInfo::height, "Picture height in pixels, as the slave reports it.")
        .def_property_readonly(
            "size", [](const CameraInfo &c) { return std::make_pair(c.width, c.height); }, "(width, height).")
        .def_readonly("host_chip", &CameraInfo::host_chip, "The chip id of this host.")
        .def_readonly("slave_chip", &CameraInfo::slave_chip, "The chip id of the slave that owns the camera.")
        .def("__repr__", [](const CameraInfo &c) {
            return "CameraInfo(camera=" + std::to_string(c.camera) + ", status='" + c.status +
                "', width=" + std::to_string(c.width) + ", height=" + std::to_string(c.height) + ")";
        });

    py::class_<Frame>(m, "Frame", "A picture with its sequence number and time stamp, as Camera.frames() gives it.")
        .def_readonly("array", &Frame::array, "The picture, as capture_array() gives it in the iterator's format.")
        .def_readonly("sequence", &Frame::sequence,
                      "The camera's picture count in this process before this picture: 0, 1, 2, ...")
        .def_readonly("timestamp", &Frame::timestamp,
                      "When the picture reached the host, in seconds of time.monotonic()'s clock.")
        .def("__repr__", [](const Frame &f) {
            // Only the part with the two numbers goes through the fixed buffer, where snprintf
            // cuts rather than overruns. The shape is appended as a string of its own and may have
            // any length.
            char buf[96];
            std::snprintf(buf, sizeof buf,
                          "Frame(sequence=%llu, timestamp=%.6f, shape=", static_cast<unsigned long long>(f.sequence),
                          f.timestamp);
            return std::string(buf) + py::str(f.array.attr("shape")).cast<std::string>() + ")";
        });

    // Bound without a constructor, so Python code gets a Frames only from Camera.frames().
    // __iter__ returns the object itself: a second loop over it goes on where the first one
    // stopped.
    py::class_<Frames>(m, "Frames", "The iterator of Camera.frames().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Frames::next);

    // The bindings map None to an empty optional and call the methods above. __exit__ returns
    // None, so an exception raised inside the with block goes on to the caller after the camera is
    // closed.
    py::class_<Camera>(m, "Camera", R"doc(
A camera of the slave chip, opened.

    with zkpciv.Camera(0, size=(1280, 720)) as cam:
        picture = cam.capture_array()          # NV12, shape (1080, 1280)

The first camera of a process brings the link to the slave chip up (once;
it stays up until the process ends) after taking the chip's lock: one
program per chip, since the slave matches its replies to requests by order
alone. A chip that another program holds raises ChipBusy naming it.

The library would end the process on some states; the module checks them
first and raises instead: ValueError for a camera that does not exist or a
size whose picture does not fit the host frame buffer (even sides, at least
2x2, width * height * 3 / 2 at most 24883200 bytes), Error for a closed
camera or one whose size the library cannot read at.

Every wait for the slave releases the GIL and ends with KeyboardInterrupt
on Ctrl+C, within one poll interval (10 ms). A thread other than the main one
(where Python raises no KeyboardInterrupt) without a timeout makes the
library's calls itself, in turn with the others' calls. With timeout=S a wait longer
than S seconds raises SlaveTimeout; the library call goes on in the
background, and while it has no reply every later call raises LinkDown.
)doc")
        .def(py::init<int, std::optional<std::pair<long long, long long>>, std::optional<double>>(),
             py::arg("index") = 0, py::arg("size") = py::none(), py::arg("timeout") = py::none(),
             "Opens camera `index`; sets its size (width, height) when given, else takes the slave's.")
        .def("close", &Camera::close, "Closes the camera; the link stays up. Closing twice is fine.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Camera &c, py::args) { c.close(); })
        .def_property_readonly("index", &Camera::index, "The camera's index.")
        .def_property_readonly(
            "closed", [](const Camera &c) { return !c.is_open(); }, "True after close().")
        .def_property("timeout", &Camera::timeout, &Camera::set_timeout,
                      "Seconds any wait for the slave may take (SlaveTimeout after), or None: as long as it takes.")
        .def_property("size", &Camera::size, &Camera::set_size,
                      "The picture size (width, height), as the slave reports it. Setting it asks the slave; "
                      "a size it refuses raises Error and leaves the old one.")
        .def_property("value", &Camera::value, &Camera::set_value,
                      "The camera's value property (a 32-bit number the slave keeps).")
        .def_property_readonly("sequence", &Camera::sequence, "Pictures this camera has delivered in this process.")
        .def(
            "capture_array",
            [](Camera &c, const std::string &format, py::object out) { return c.capture(format, out); },
            py::arg("format") = "NV12", py::arg("out") = py::none(), R"doc(
Reads one picture as a NumPy uint8 array.

format: "NV12" (h * 3 // 2, w): the luma rows, then the interleaved U, V rows;
"I420" (h * 3 // 2, w): the luma, then the U and the V plane; "RGB" and "BGR"
(h, w, 3), converted with libyuv as BT.601 limited range; "GRAY" (h, w): the
luma plane, a view of the picture without a copy.
out: an array of exactly that shape to fill instead of a new one (no
allocation per picture); it is returned. The GIL is released meanwhile.
)doc")
        .def("capture_planes", &Camera::capture_planes,
             "Reads one NV12 picture and returns its planes (Y of shape (h, w), UV of shape (h // 2, w // 2, 2)), "
             "both views of one buffer.")
        .def("capture_file", &Camera::capture_file, py::arg("path"), R"doc(
Reads one picture and writes it as zkcam does, by the name's extension: .png
(RGB), .jpg/.jpeg (JPEG of quality 90 from the same RGB), .y4m (one I420
frame) or .nv12/.yuv (raw). The Y4M header's rate is
the one the camera's last two pictures before it came at in this process
(their time stamps' interval, to a thousandth of a picture per second), or
F0:0, unknown, before the camera has delivered two. The file appears under its
name only when complete; an existing file is replaced in one step. As zkcam,
it follows a symbolic link anywhere on the path only where the kernel's
protected_symlinks rule would, and writes no other user's FIFO or file in a
sticky directory that everyone can write (PermissionError with the reason).
OSError when it cannot be written; ValueError for another extension.
)doc")
        .def(
            "frames",
            [](py::object self, std::optional<long long> n, const std::string &format) {
                // The lambda takes self as a Python object, not as Camera &, because Frames must
                // store a counted reference to it.
                return Frames(self, n, format);
            },
            py::arg("n") = py::none(), py::arg("format") = "NV12",
            "An iterator of n pictures (None: without end) as Frame objects: the array in `format`, "
            "its sequence number and its time.monotonic() time stamp.");

    m.def("cameras", &list_cameras, py::arg("timeout") = py::none(), R"doc(
The cameras of the slave chip, as `zkcam list --json` tells them: a list of
CameraInfo (camera, status, width, height, host_chip, slave_chip). Brings the
link up if no camera did yet (taking the chip's lock).
)doc");
}

} // namespace zkpy
