/* What both camera tools do first: bring the link up, open a camera, set its size. */
#ifndef ZK_TOOLS_CAMERA_SESSION_H
#define ZK_TOOLS_CAMERA_SESSION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zktools {

struct Size {
    int width = 0;
    int height = 0;
};

/* What both tools take on their command line. */
struct CameraOptions {
    int camera = 0;
    long frames = 1;
    std::optional<Size> size;
    std::string file; // the tool's own file option
};

/* Parses --camera N, --size WxH, --frames N, --help and the tool's file option `file_opt`
 * into opts (which holds the defaults). Returns -1 to go on, or the exit status:
 * 0 after --help (usage printed), 2 after a bad command line (reason printed). */
int ParseCameraOptions(const char *prog, int argc, char **argv, const char *file_opt, const char *usage,
                       CameraOptions &opts);

/* Parses "WIDTHxHEIGHT" with both positive. */
std::optional<Size> ParseSize(const std::string &text);
/* Parses a decimal number in [lo, hi]. */
std::optional<long> ParseNumber(const std::string &text, long lo, long hi);

/* Initialises the library, opens `camera` and, if `size` is given, sets it. On success
 * returns the camera's picture size as the slave reports it; on failure prints why to
 * standard error and returns nullopt. */
std::optional<Size> OpenCameraSession(const char *prog, int camera, std::optional<Size> size);

/* A buffer for one picture of `size`. */
std::vector<uint8_t> PictureBuffer(Size size);

} // namespace zktools

#endif
