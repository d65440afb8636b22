/*
 * zk-capture: records pictures of a camera to a file. A name ending in .png
 * gets PNG pictures (name-0001.png, name-0002.png ... for more than one);
 * any other name gets the raw YUV 4:2:0 semi-planar pictures one after the
 * other, as players take them (e.g. ffplay -f rawvideo -pixel_format nv12).
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "camera_session.h"
#include "nv12_png.h"
#include "sample_pciv_host.h"

namespace {

// Records a run of camera pictures as PNG files or as one raw file. After the options are parsed,
// main opens the raw file if one is wanted, then the camera session, and reads each picture into
// one reused buffer that is written out before the next read. A failure stops the run with status
// 1, a missing output name with 2; pictures already written are left in place.
constexpr const char *kUsage =
    "Usage: zk-capture [--camera N] [--size WxH] [--frames N] --output FILE\n"
    "\n"
    "  --camera N     camera index, 0 or 1 (default 0)\n"
    "  --size WxH     picture size to set (default: the camera's own)\n"
    "  --frames N     pictures to record (default 1)\n"
    "  --output FILE  FILE.png: PNG pictures; anything else: raw NV12 pictures\n";

bool EndsWith(const std::string &s, const std::string &tail)
{
    // The length test comes first because the subtraction would wrap round for a shorter name. The
    // comparison is case-sensitive: "a.PNG" gets raw pictures.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string NumberedName(const std::string &png, long n)
{
    // The name must end in the four characters ".png", which are cut off and put back: "cat.png"
    // and 12 give "cat-0012.png". Four digits are a minimum, so 10000 gives "cat-10000.png".
    char num[24];
    std::snprintf(num, sizeof num, "-%04ld", n);
    return png.substr(0, png.size() - 4) + num + ".png";
}

} // namespace

int main(int argc, char **argv)
{
    using namespace zktools;
    CameraOptions opts;
    int status = ParseCameraOptions("zk-capture", argc, argv, "--output", kUsage, opts);
    // Zero or more is a final exit status; a negative one means that the run goes on.
    if (status >= 0)
        return status;
    const int camera = opts.camera;
    const long frames = opts.frames;
    const std::string &output = opts.file;
    if (output.empty()) {
        std::fprintf(stderr, "zk-capture: --output FILE is required\n%s", kUsage);
        return 2;
    }
    const bool png = EndsWith(output, ".png");

    // Open the raw file before touching the link, so a bad path fails at once.
    std::unique_ptr<FILE, int (*)(FILE *)> raw(nullptr, std::fclose);
    if (!png) {
        raw.reset(std::fopen(output.c_str(), "wb"));
        if (!raw) {
            std::fprintf(stderr, "zk-capture: %s: %s\n", output.c_str(), std::strerror(errno));
            return 1;
        }
    }

    auto got = OpenCameraSession("zk-capture", camera, opts.size);
    if (!got)
        return 1;
    std::vector<uint8_t> picture = PictureBuffer(*got);
    for (long n = 1; n <= frames; n++) {
        int32_t len = 0;
        // Any result but 1 counts as a failed read, and the buffer is not written. len is the byte
        // count that the raw branch appends.
        if (ReadFrameFromCamera(camera, picture.data(), &len) != 1) {
            std::fprintf(stderr, "zk-capture: picture %ld could not be read\n", n);
            return 1;
        }
        if (png) {
            // A single picture keeps the name as given; numbers are added only for a longer run.
            std::string name = frames == 1 ? output : NumberedName(output, n);
            std::string err;
            if (!WriteNv12Png(name, picture.data(), got->width, got->height, err)) {
                std::fprintf(stderr, "zk-capture: %s\n", err.c_str());
                return 1;
            }
        } else if (std::fwrite(picture.data(), 1, static_cast<size_t>(len), raw.get()) != static_cast<size_t>(len)) {
            std::fprintf(stderr, "zk-capture: %s: %s\n", output.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // fwrite may have left data in the stream's buffer. Flushing here lets a full disk be reported
    // before the success line, as the deleter drops the result of fclose.
    if (raw && std::fflush(raw.get()) != 0) {
        std::fprintf(stderr, "zk-capture: %s: %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string where =
        png && frames > 1 ? NumberedName(output, 1) + " .. " + NumberedName(output, frames) : output;
    std::printf("zk-capture: %ld pictures of %dx%d from camera %d written to %s\n", frames, got->width,
                got->height, camera, where.c_str());
    CloseCamera(camera);
    return 0;
}
