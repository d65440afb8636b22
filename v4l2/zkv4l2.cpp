/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkv4l2: runs a program with the V4L2 layer (libzkv4l2.so) preloaded, so that
 * the slave chip's cameras are /dev/video0, /dev/video1, ... to it.
 *
 *   zkv4l2 [--first N] [--timeout MS] [--] PROGRAM [ARGS]
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zkfront/devices.h>
#include "zk_version.h"
#include "zklaunch/launch.h"

namespace {

// Parses the leading options, checks that the slave chip can be reached, finds the layer and then
// hands the process over to PROGRAM. Option values travel through this process's environment,
// while the command and the layer go into a Launch that is prepared and executed last. The checks
// run in that order and each ends the run with its own status: 2 for a bad command line, 1 for
// absent devices, 127 when the layer is not found or PROGRAM cannot be started.
const char kUsage[] =
    "Usage: zkv4l2 [--first N] [--timeout MS] [--] PROGRAM [ARGS]\n"
    "\n"
    "Runs PROGRAM with the V4L2 layer libzkv4l2.so preloaded: each camera of the\n"
    "slave chip is a V4L2 capture device /dev/videoN (N from 0), which ffmpeg,\n"
    "GStreamer's v4l2src, OpenCV, v4l2-ctl and other V4L2 programs open as they\n"
    "open a kernel device. Pictures are NV12 as the camera gives them, or YUYV,\n"
    "YU12, RGB24 and BGR24 converted. Other devices and files are untouched.\n"
    "\n"
    "  --first N      number the cameras' nodes from /dev/videoN (when the host has\n"
    "                 video devices of its own, which stay as they are)\n"
    "  --timeout MS   a library call that takes longer means the slave chip stopped\n"
    "                 answering: the program gets EIO (default 5000)\n"
    "  --help         this text\n"
    "  --version      show the version\n"
    "\n"
    "The library's console lines go to standard error, so PROGRAM's standard output\n"
    "carries only its own data. On the virtual board: zkboard run --v4l2 -- PROGRAM.\n"
    "Without the slave chip's device nodes zkv4l2 names the missing ones, gives that\n"
    "line and exits with status 1.\n"
    "Environment set for PROGRAM: ZKV4L2_FIRST, ZKV4L2_TIMEOUT_MS, LD_PRELOAD; pictures\n"
    "come paced to the frame interval (VIDIOC_S_PARM, default 30 per second) unless\n"
    "ZKV4L2_PACE=0, which reads them as fast as the slave serves them.\n"
    "ZKV4L2_DEBUG=1 logs on standard error each request that fails, ZKV4L2_DEBUG=2\n"
    "every request, with its arguments as given and returned and its result (off\n"
    "by default): a log of what PROGRAM asked, to send with a report.\n";

// The slave chip's device nodes are there (or the board's emulation answers for
// them); otherwise says which are missing and how to run PROGRAM on the virtual board.
bool chip_present(char **command, int count)
{
    // command[0] is read below, so count must be at least 1; main checks that a program was given
    // before it calls here.
    zkfront_devices d;
    if (zkfront_check_devices("--v4l2", count, command, &d) == 0)
        return true;
    // The core looks for zkboard beside PROGRAM; a wrapper's own is beside itself.
    char self[PATH_MAX];
    // readlink adds no terminator, hence the byte held back for it; a failed call gives -1 and
    // leaves self an empty string.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    char theirs[PATH_MAX], ours[PATH_MAX];
    bool had = zkfront_board_launcher(command[0], theirs, sizeof theirs) != 0;
    // Reached only when the lookup by PROGRAM finds no launcher; otherwise d is printed as the
    // check filled it in.
    if (!had && zkfront_board_launcher(self, ours, sizeof ours) != 0) {
        char quoted[PATH_MAX + 64];
        zkfront_shell_word(ours, quoted, sizeof quoted);
        // Swaps the leading word "zkboard" of the run line for the launcher's quoted path: the
        // first 7 characters are skipped and the rest is kept. The result is built in a separate
        // string because its tail comes from the same buffer that is then overwritten.
        std::string line = std::string(quoted) + (d.run_line + std::strlen("zkboard"));
        std::snprintf(d.run_line, sizeof d.run_line, "%s", line.c_str());
        d.board_installed = 1;
        d.chip_host = 0;
    }
    zkfront_say_devices(stderr, "zkv4l2", &d);
    return false;
}

// Accepts a whole decimal number within lo..hi and leaves out alone on failure. Empty text fails
// on *s, "30x" on *end, and a value too big for long is clamped by strtol to LONG_MAX, which the
// callers' limits reject.
bool number(const char *s, long lo, long hi, long &out)
{
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    // Stops at the first word that is not an option, so later options belong to PROGRAM; "--" is
    // skipped and allows a program name starting with a dash.
    for (; i < argc; i++) {
        std::string a = argv[i];
        long v;
        if (a == "--") {
            i++;
            break;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::fputs(ZK_VERSION_TEXT("zkv4l2"), stdout);
            return 0;
        } else if (a == "--first" || a == "--timeout") {
            if (i + 1 >= argc || !number(argv[i + 1], a == "--first" ? 0 : 1, a == "--first" ? 255 : 3600000, v)) {
                std::fprintf(stderr, "zkv4l2: %s wants a number%s\n", a.c_str(),
                             a == "--first" ? " 0..255" : " of milliseconds");
                return 2;
            }
            // The text is passed on as typed, v serving only for the range check. ++i consumes the
            // value, and the overwrite flag lets the option replace an inherited variable or an
            // earlier use of itself.
            setenv(a == "--first" ? zklaunch::env::kV4l2First : zklaunch::env::kV4l2TimeoutMs, argv[++i], 1);
        } else if (a.rfind("-", 0) == 0) {
            std::fprintf(stderr, "zkv4l2: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "zkv4l2: no program to run\n%s", kUsage);
        return 2;
    }
    if (!chip_present(argv + i, argc - i))
        return 1;
    std::string lib = zklaunch::find_layer("libzkv4l2.so");
    if (lib.empty()) {
        std::fprintf(stderr, "zkv4l2: the layer is not found: %s\n", zklaunch::installed_layer("libzkv4l2.so").c_str());
        return 127;
    }
    zklaunch::Launch launch;
    launch.command.assign(argv + i, argv + argc);
    launch.layers.push_back(lib);
    zklaunch::Child child = zklaunch::prepare(launch);
    zklaunch::exec(child);
    // Reached only if exec returned, so errno tells why the start failed.
    std::fprintf(stderr, "zkv4l2: cannot run %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
