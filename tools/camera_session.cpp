/* Camera bring-up shared by the sample program and the capture tool. */
#include "camera_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sample_pciv_host.h"

namespace zktools {

std::optional<long> ParseNumber(const std::string &text, long lo, long hi)
{
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<Size> ParseSize(const std::string &text)
{
    auto x = text.find('x');
    if (x == std::string::npos)
        return std::nullopt;
    auto w = ParseNumber(text.substr(0, x), 2, 8192);
    auto h = ParseNumber(text.substr(x + 1), 2, 8192);
    if (!w || !h)
        return std::nullopt;
    return Size{static_cast<int>(*w), static_cast<int>(*h)};
}

int ParseCameraOptions(const char *prog, int argc, char **argv, const char *file_opt, const char *usage,
                       CameraOptions &opts)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (a != "--camera" && a != "--size" && a != "--frames" && a != file_opt) {
            std::fprintf(stderr, "%s: unknown option '%s'\n%s", prog, a.c_str(), usage);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", prog, a.c_str());
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--camera") {
            auto n = ParseNumber(v, 0, 1);
            if (!n) {
                std::fprintf(stderr, "%s: --camera takes 0 or 1\n", prog);
                return 2;
            }
            opts.camera = static_cast<int>(*n);
        } else if (a == "--size") {
            opts.size = ParseSize(v);
            if (!opts.size) {
                std::fprintf(stderr, "%s: bad size '%s' (expected WIDTHxHEIGHT, e.g. 1920x1080)\n", prog, v.c_str());
                return 2;
            }
        } else if (a == "--frames") {
            auto n = ParseNumber(v, 1, 1000000);
            if (!n) {
                std::fprintf(stderr, "%s: --frames takes a number from 1 to 1000000\n", prog);
                return 2;
            }
            opts.frames = *n;
        } else {
            opts.file = v;
        }
    }
    return -1;
}

std::optional<Size> OpenCameraSession(const char *prog, int camera, std::optional<Size> size)
{
    int32_t ret = MediaLibInit();
    if (ret != 1) {
        std::fprintf(stderr, "%s: the media link did not come up (MediaLibInit returned %d)\n", prog, ret);
        return std::nullopt;
    }
    int32_t ids[2] = {0, 0};
    int32_t count = 0;
    QueryCameraIds(ids, &count);
    bool known = false;
    for (int32_t i = 0; i < count; i++)
        known = known || ids[i] == camera;
    if (!known || QueryCameraStatus(camera) == CAMERA_STATUS_ABSENT) {
        std::fprintf(stderr, "%s: there is no camera %d\n", prog, camera);
        return std::nullopt;
    }
    if (OpenCamera(camera) != 1) {
        std::fprintf(stderr, "%s: camera %d did not open\n", prog, camera);
        return std::nullopt;
    }
    if (size) {
        int32_t wh[2] = {size->width, size->height};
        if (SetCameraProperty(camera, 1, wh) != 1) {
            std::fprintf(stderr, "%s: camera %d refused the size %dx%d\n", prog, camera, size->width,
                         size->height);
            return std::nullopt;
        }
    }
    int32_t wh[2] = {0, 0};
    if (GetCameraProperty(camera, 1, wh) != 1) {
        std::fprintf(stderr, "%s: camera %d did not report its size\n", prog, camera);
        return std::nullopt;
    }
    if (wh[0] <= 0 || wh[1] <= 0) {
        std::fprintf(stderr, "%s: camera %d reports an unusable size %dx%d\n", prog, camera, wh[0], wh[1]);
        return std::nullopt;
    }
    return Size{wh[0], wh[1]};
}

std::vector<uint8_t> PictureBuffer(Size size)
{
    return std::vector<uint8_t>(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3 / 2);
}

} // namespace zktools
