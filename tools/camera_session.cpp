/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Camera bring-up for zkcam, on the library's public interface only. */
#include "camera_session.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "board_hint.h"
#include "command_line.h"
#include "sample_pciv_host.h"
#include "watchdog.h"
#include <zkfront/chip_devices.h>
#include "zk_chip_lock.h"

namespace zktools {

bool DevicesPresent(int argc, char **argv)
{
    const std::vector<std::string> missing = zkfront::MissingChipDevices();
    if (missing.empty())
        return true;
    for (const std::string &m : missing)
        std::fprintf(stderr, "zkcam: %s\n", m.c_str());
    std::string launcher = FindBoardLauncher(argv[0]);
    if (launcher.empty() && zkfront::OnChipHostArchitecture()) {
        std::fputs("zkcam: the slave chip's kernel drivers are not loaded on this machine\n", stderr);
        return false;
    }
    std::string cmd = (launcher.empty() ? std::string("zkboard") : zkfront::ShellWord(launcher)) + " run --";
    for (int i = 0; i < argc; i++)
        cmd += " " + zkfront::ShellWord(argv[i]);
    std::fprintf(stderr,
                 "zkcam: this machine has no slave chip; on a development machine run it on the virtual board:\n"
                 "  %s\n",
                 cmd.c_str());
    if (launcher.empty())
        std::fprintf(stderr, "zkcam: zkboard is not installed: it comes with the package %s (apt install %s)\n",
                     kBoardPackage, kBoardPackage);
    return false;
}

bool BringUpLink()
{
    // One program per chip: another one's requests would take this one's replies.
    char why[160];
    if (zk_chip_lock_slave(why, sizeof why) != 0) {
        std::fprintf(stderr, "zkcam: %s\n", why);
        return false;
    }
    int32_t ret;
    SlaveCall("the link to come up", [&] { ret = MediaLibInit(); });
    if (ret != 1) {
        std::fprintf(stderr, "zkcam: the link to the slave chip did not come up (MediaLibInit returned %d)\n", ret);
        return false;
    }
    return true;
}

std::optional<Size> CameraSize(int camera)
{
    int32_t wh[2] = {0, 0};
    int32_t ok;
    SlaveCall("the size of camera " + std::to_string(camera),
              [&] { ok = GetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_SIZE, wh); });
    if (ok != 1) {
        std::fprintf(stderr, "zkcam: camera %d did not report its size\n", camera);
        return std::nullopt;
    }
    if (wh[0] < 0 || wh[1] < 0) {
        std::fprintf(stderr, "zkcam: camera %d reports an unusable size %dx%d\n", camera, wh[0], wh[1]);
        return std::nullopt;
    }
    return Size{wh[0], wh[1]};
}

bool SetCameraSize(int camera, Size size)
{
    int32_t wh[2] = {size.width, size.height};
    int32_t ok;
    SlaveCall("camera " + std::to_string(camera) + " to take the size " + std::to_string(size.width) + "x" +
                  std::to_string(size.height),
              [&] { ok = SetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_SIZE, wh); });
    if (ok != 1) {
        std::fprintf(stderr, "zkcam: camera %d cannot take %dx%d: the slave chip refused it\n", camera, size.width,
                     size.height);
        return false;
    }
    return true;
}

std::vector<uint8_t> PictureBuffer(Size size)
{
    return std::vector<uint8_t>(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3 / 2);
}

} // namespace zktools
