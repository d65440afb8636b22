/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The smallest camera application in C++: bring the link up, open camera 0 at
// 1280x720, read one picture into a vector and print its first luma bytes.
// Run it on the virtual board with: zkboard run -- first_picture_cpp
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "sample_pciv_host.h"

namespace {

// After a failed start: names on standard error each device of the slave chip that this
// machine does not have, and how to run the program on the virtual board instead.
void SayMissingDevices()
{
    bool missing = false;
    for (const char *device : {ZK_MCC_DEV_PATH, ZK_PCIE_DMA_DEV_PATH}) {
        int fd = open(device, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        } else if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
            std::fprintf(stderr, "first_picture_cpp: %s: %s\n", device, std::strerror(errno));
            missing = true;
        }
    }
    if (missing)
        std::fprintf(
            stderr,
            "first_picture_cpp: no slave chip here; to run on the virtual board: zkboard run -- first_picture_cpp\n");
}

} // namespace

int main()
{
    int32_t size[2] = {1280, 720};
    if (MediaLibInit() != 1) {
        std::fprintf(stderr, "first_picture_cpp: the media link did not come up\n");
        SayMissingDevices();
        return 1;
    }
    if (OpenCamera(0) != 1 || SetCameraProperty(0, SAMPLE_PCIV_CAM_PROP_SIZE, size) != 1) {
        std::fprintf(stderr, "first_picture_cpp: camera 0 is not usable\n");
        return 1;
    }
    std::vector<uint8_t> picture(static_cast<std::size_t>(size[0]) * size[1] * 3 / 2);
    int32_t len = 0;
    if (ReadFrameFromCamera(0, picture.data(), &len) != 1) {
        std::fprintf(stderr, "first_picture_cpp: no picture\n");
        return 1;
    }
    std::printf("first_picture_cpp: %d bytes, luma starts %02x %02x %02x %02x\n", len, picture[0], picture[1],
                picture[2], picture[3]);
    CloseCamera(0);
    return 0;
}
