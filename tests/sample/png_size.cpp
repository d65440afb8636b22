/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zk_png_size FILE: decodes a PNG file whole and prints its size as WIDTHxHEIGHT. */
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Reads in libpng's two simplified steps, header then pixels, so damaged pixel data can fail the
// run even when the header parses. Exits 2 on wrong usage, 1 with libpng's message on stdout, 0
// with the size.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zk_png_size FILE\n");
        return 2;
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        std::printf("%s\n", image.message);
        return 1;
    }
    // Must precede PNG_IMAGE_SIZE, which derives the buffer size from it: 1920x1080 at 3 bytes a
    // pixel needs 6220800.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    // Stride 0 means tightly packed rows; libpng releases its read state here on success and
    // failure alike.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::printf("%s\n", image.message);
        return 1;
    }
    std::printf("%ux%u\n", image.width, image.height);
    return 0;
}
