/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A capture for the recording tests: camera 0 at WIDTHxHEIGHT, COUNT pictures
 * through the camera interface, every picture's bytes appended to OUT.
 *   capture OUT COUNT WIDTHxHEIGHT [view]
 * With "view" it first maps the whole of /dev/pcie_dma for itself (more than the
 * library does), moves that view with mremap, unmaps it, and puts memory of 0x5a
 * bytes where the view was before and after the move, as a program that looks at
 * the buffer for itself may leave its memory.
 * Exits 0 when every picture came.
 */
#define _GNU_SOURCE /* mremap */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sample_pciv_host.h"

/* The whole buffer behind /dev/pcie_dma on the board. */
#define VIEW_LEN ((size_t)32 << 20)

/* A place of len bytes that nothing else takes until it is given back. */
static void *reserve(size_t len)
{
    return mmap(NULL, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

/* Memory of its own where the view was: at the view's address, if the system agrees. */
static int reuse(void *at, size_t len)
{
    void *p = mmap(at, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != at)
        return 1;
    memset(p, 0x5a, len);
    return 0;
}

static int look_for_itself(void)
{
    int fd = open(ZK_PCIE_DMA_DEV_PATH, O_RDWR);
    void *view = fd >= 0 ? mmap(NULL, VIEW_LEN, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    void *room = reserve(VIEW_LEN);
    void *moved;

    if (view == MAP_FAILED || room == MAP_FAILED)
        return 1;
    close(fd);
    moved = mremap(view, VIEW_LEN, VIEW_LEN, MREMAP_MAYMOVE | MREMAP_FIXED, room);
    if (moved != room || reuse(view, VIEW_LEN) != 0 || munmap(moved, VIEW_LEN) != 0 || reuse(moved, VIEW_LEN) != 0)
        return 1;
    return 0;
}

int main(int argc, char **argv)
{
    int32_t size[2];
    int32_t len = 0;
    uint8_t *picture;
    FILE *out;
    int count;

    if (argc < 4 || argc > 5 || sscanf(argv[3], "%dx%d", &size[0], &size[1]) != 2 ||
        (argc == 5 && strcmp(argv[4], "view") != 0)) {
        fprintf(stderr, "usage: capture OUT COUNT WIDTHxHEIGHT [view]\n");
        return 2;
    }
    count = atoi(argv[2]);
    if (MediaLibInit() != 1 || (argc == 5 && look_for_itself() != 0) || OpenCamera(0) != 1 ||
        SetCameraProperty(0, 1, size) != 1)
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
