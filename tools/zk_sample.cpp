/*
 * zk-sample: the library's sample program. Brings the media link up, lists the
 * cameras, opens one, sets its picture size, reads a run of pictures and
 * reports the rate and the CPU time per picture; optionally keeps the last
 * picture as a PNG snapshot.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "camera_session.h"
#include "nv12_png.h"
#include "sample_pciv_host.h"

namespace {

// Runs the library's calls from start to end: main opens a camera session, prints the state of the
// listed cameras, reads pictures into one buffer in a timed loop and prints the rate. The buffer
// still holds the last picture after the loop, and the optional snapshot is made from it. A failed
// read or snapshot ends the program with status 1.
constexpr const char *kUsage =
    "Usage: zk-sample [--camera N] [--size WxH] [--frames N] [--snapshot FILE.png]\n"
    "\n"
    "Brings the link to the slave chip up, opens a camera, reads N pictures\n"
    "(default 10) as YUV 4:2:0 semi-planar data and prints the rate.\n"
    "\n"
    "  --camera N         camera index, 0 or 1 (default 0)\n"
    "  --size WxH         picture size to set (default: the camera's own)\n"
    "  --frames N         pictures to read (default 10)\n"
    "  --snapshot FILE    write the last picture as a PNG file\n"
    "  --help             show this text\n";

/* CPU time of this process so far: the copy out of the frame buffer is the host's work per picture. */
double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Values other than the three known states print as "unknown".
const char *StatusName(int32_t status)
{
    switch (status) {
    case CAMERA_STATUS_OPEN:
        return "open";
    case CAMERA_STATUS_CLOSED:
        return "closed";
    case CAMERA_STATUS_ABSENT:
        return "absent";
    default:
        return "unknown";
    }
}

} // namespace

int main(int argc, char **argv)
{
    using namespace zktools;
    CameraOptions opts;
    // Set before parsing, so that the 10 promised in the usage text holds unless an option
    // replaces it.
    opts.frames = 10;
    int status = ParseCameraOptions("zk-sample", argc, argv, "--snapshot", kUsage, opts);
    // A status of zero or more ends the program here; a negative one means that the options are
    // ready to use.
    if (status >= 0)
        return status;
    const int camera = opts.camera;
    const long frames = opts.frames;
    const std::string &snapshot = opts.file;

    auto got = OpenCameraSession("zk-sample", camera, opts.size);
    if (!got)
        return 1;
    int32_t ids[2] = {0, 0}, count = 0;
    // Queried after the session is open, so the list shows the states as they are then, not as
    // they were before the start. The array has room for two ids.
    QueryCameraIds(ids, &count);
    for (int32_t i = 0; i < count; i++)
        std::printf("zk-sample: camera %d is %s\n", ids[i], StatusName(QueryCameraStatus(ids[i])));
    if (opts.size)
        std::printf("zk-sample: camera %d set to %dx%d\n", camera, got->width, got->height);
    std::printf("zk-sample: reading %ld pictures of %dx%d from camera %d\n", frames, got->width, got->height, camera);

    std::vector<uint8_t> picture = PictureBuffer(*got);
    // Both clocks start after the setup and the listing, so these do not lower the rate.
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds();
    long bytes = 0;
    for (long n = 1; n <= frames; n++) {
        int32_t len = 0;
        if (ReadFrameFromCamera(camera, picture.data(), &len) != 1) {
            std::fprintf(stderr, "zk-sample: picture %ld could not be read\n", n);
            return 1;
        }
        bytes += len;
        // Reports the first, the last and every tenth picture: a run of 25 prints 1, 10, 20 and
        // 25.
        if (n == 1 || n == frames || n % 10 == 0)
            std::printf("zk-sample: picture %ld: %d bytes\n", n, len);
    }
    // Taken before the snapshot is written, which keeps PNG encoding out of both figures.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu_start;
    // MB means 10^6 bytes. Ten pictures of 460800 bytes in 0.5 s with 0.03 s of CPU time print as
    // 4.6 MB, 20.0 pictures/s and 3.00 ms per picture. The rate falls back to 0 if no time was
    // measured.
    std::printf("zk-sample: %ld pictures, %.1f MB in %.2f s (%.1f pictures/s, %.2f ms CPU time per picture)\n",
                frames, bytes / 1e6, secs, secs > 0 ? frames / secs : 0.0, cpu * 1e3 / frames);

    if (!snapshot.empty()) {
        std::string err;
        // The figures are already printed at this point; a failed snapshot still turns the exit
        // status into 1.
        if (!WriteNv12Png(snapshot, picture.data(), got->width, got->height, err)) {
            std::fprintf(stderr, "zk-sample: snapshot not written: %s\n", err.c_str());
            return 1;
        }
        std::printf("zk-sample: last picture written to %s\n", snapshot.c_str());
    }
    CloseCamera(camera);
    return 0;
}
