/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The smallest camera application, in plain C: bring the link up, open
 * camera 0 at 1280x720, read one picture and print its first luma bytes.
 * Run it on the virtual board with: zkboard run -- first_picture
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sample_pciv_host.h"

/* After a failed start: names on standard error each device of the slave chip that this
 * machine does not have, and how to run the program on the virtual board instead. */
static void SayMissingDevices(void)
{
    static const char *const devices[] = {ZK_MCC_DEV_PATH, ZK_PCIE_DMA_DEV_PATH};
    int missing = 0;
    size_t i;

    for (i = 0; i < sizeof devices / sizeof devices[0]; i++) {
        int fd = open(devices[i], O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        } else if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
            fprintf(stderr, "first_picture: %s: %s\n", devices[i], strerror(errno));
            missing = 1;
        }
    }
    if (missing)
        fprintf(stderr,
                "first_picture: no slave chip here; to run on the virtual board: zkboard run -- first_picture\n");
}

int main(void)
{
    int32_t size[2] = {1280, 720};
    int32_t len = 0;
    uint8_t *picture;

    if (MediaLibInit() != 1) {
        fprintf(stderr, "first_picture: the media link did not come up\n");
        SayMissingDevices();
        return 1;
    }
    if (OpenCamera(0) != 1 || SetCameraProperty(0, SAMPLE_PCIV_CAM_PROP_SIZE, size) != 1) {
        fprintf(stderr, "first_picture: camera 0 is not usable\n");
        return 1;
    }
    picture = malloc((size_t)size[0] * (size_t)size[1] * 3 / 2);
    if (picture == NULL)
        return 1;
    if (ReadFrameFromCamera(0, picture, &len) != 1) {
        fprintf(stderr, "first_picture: no picture\n");
        free(picture);
        return 1;
    }
    printf("first_picture: %d bytes, luma starts %02x %02x %02x %02x\n", len, picture[0], picture[1], picture[2],
           picture[3]);
    free(picture);
    CloseCamera(0);
    return 0;
}
