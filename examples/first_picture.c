/*
 * The smallest camera application, in plain C: bring the link up, open
 * camera 0 at 1280x720, read one picture and print its first luma bytes.
 * Run it on the virtual board with: zkboard run -- first_picture
 */
#include <stdio.h>
#include <stdlib.h>

#include "sample_pciv_host.h"

int main(void)
{
    int32_t size[2] = {1280, 720};
    int32_t len = 0;
    uint8_t *picture;

    if (MediaLibInit() != 1) {
        fprintf(stderr, "first_picture: the media link did not come up\n");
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
    printf("first_picture: %d bytes, luma starts %02x %02x %02x %02x\n", len, picture[0], picture[1],
           picture[2], picture[3]);
    free(picture);
    CloseCamera(0);
    return 0;
}
