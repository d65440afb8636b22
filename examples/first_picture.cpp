// The smallest camera application in C++: bring the link up, open camera 0 at
// 1280x720, read one picture into a vector and print its first luma bytes.
// Run it on the virtual board with: zkboard run -- first_picture_cpp
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sample_pciv_host.h"

int main()
{
    int32_t size[2] = {1280, 720};
    if (MediaLibInit() != 1 || OpenCamera(0) != 1 || SetCameraProperty(0, SAMPLE_PCIV_CAM_PROP_SIZE, size) != 1) {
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
