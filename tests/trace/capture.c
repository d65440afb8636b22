/*
 * A capture for the recording tests: camera 0 at WIDTHxHEIGHT, COUNT pictures
 * through the camera interface, every picture's bytes appended to OUT.
 *   capture OUT COUNT WIDTHxHEIGHT
 * Exits 0 when every picture came.
 */
#include <stdio.h>
#include <stdlib.h>

#include "sample_pciv_host.h"

int main(int argc, char **argv)
{
    int32_t size[2];
    int32_t len = 0;
    uint8_t *picture;
    FILE *out;
    int count;

    if (argc != 4 || sscanf(argv[3], "%dx%d", &size[0], &size[1]) != 2) {
        fprintf(stderr, "usage: capture OUT COUNT WIDTHxHEIGHT\n");
        return 2;
    }
    count = atoi(argv[2]);
    if (MediaLibInit() != 1 || OpenCamera(0) != 1 || SetCameraProperty(0, 1, size) != 1)
        return 1;
    picture = malloc((size_t)size[0] * (size_t)size[1] * 3 / 2);
    out = fopen(argv[1], "wb");
    if (!picture || !out) {
        free(picture);
        if (out)
            fclose(out);
        return 1;
    }
    for (int i = 0; i < count; i++) {
        if (ReadFrameFromCamera(0, picture, &len) != 1 || fwrite(picture, 1, (size_t)len, out) != (size_t)len) {
            fprintf(stderr, "capture: picture %d did not come\n", i);
            free(picture);
            fclose(out);
            return 1;
        }
    }
    printf("capture: %d pictures of %d bytes\n", count, len);
    free(picture);
    return fclose(out) != 0;
}
