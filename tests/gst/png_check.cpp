/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Checks the PNG files that a zkpcivsrc pipeline wrote:
//   zk_gst_png_check DIR COUNT WIDTH HEIGHT
//   zk_gst_png_check --same-bars A.png B.png
// DIR must hold exactly COUNT files f00.png, f01.png, ..., each of which decodes
// to WIDTH x HEIGHT, shows the slave's seven colour bars in their order (so the
// chroma pairs and the row layout came through right) and carries the slave's
// frame number; the numbers must run on by one from file to file, so every
// buffer was a picture of its own and none was lost. Exit 0, or 1 after a line
// naming what is wrong.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <string>
#include <vector>

#include "zkboard/pattern.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb; // 3 bytes a pixel
};

bool read_png(const std::string &path, Picture &pic)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        std::printf("%s: not a PNG: %s\n", path.c_str(), image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    pic.width = static_cast<int>(image.width);
    pic.height = static_cast<int>(image.height);
    pic.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pic.rgb.data(), 0, nullptr)) {
        std::printf("%s: does not decode: %s\n", path.c_str(), image.message);
        return false;
    }
    return true;
}

// The bars from left to right, as lower and upper bounds of R, G and B.
struct Bar {
    const char *name;
    int lo[3], hi[3];
};
const Bar kBars[7] = {
    {"grey", {150, 150, 150}, {230, 230, 230}}, {"yellow", {150, 150, 0}, {255, 255, 60}},
    {"cyan", {0, 130, 150}, {60, 230, 255}},    {"green", {0, 120, 0}, {60, 230, 60}},
    {"magenta", {150, 0, 150}, {255, 60, 255}}, {"red", {150, 0, 0}, {255, 60, 60}},
    {"blue", {0, 0, 150}, {60, 60, 255}},
};

bool in_bar(const unsigned char *px, const Bar &bar)
{
    for (int c = 0; c < 3; ++c)
        if (px[c] < bar.lo[c] || px[c] > bar.hi[c])
            return false;
    return true;
}

// The moving box may cover one sample row, never all three.
bool check_bars(const std::string &path, const Picture &pic)
{
    const int rows[3] = {pic.height * 3 / 10, pic.height / 2, pic.height * 9 / 10};
    for (int b = 0; b < 7; ++b) {
        int x = (2 * b + 1) * pic.width / 14, hits = 0;
        const unsigned char *last = nullptr;
        for (int y : rows) {
            last = &pic.rgb[(static_cast<size_t>(y) * pic.width + x) * 3];
            hits += in_bar(last, kBars[b]);
        }
        if (hits < 2) {
            std::printf("%s: no %s bar at x=%d (last sample %d,%d,%d)\n", path.c_str(), kBars[b].name, x, last[0],
                        last[1], last[2]);
            return false;
        }
    }
    return true;
}

std::optional<uint32_t> frame_number(const Picture &pic)
{
    std::vector<uint8_t> luma(static_cast<size_t>(pic.width) * pic.height);
    for (size_t i = 0; i < luma.size(); ++i) {
        const unsigned char *px = &pic.rgb[i * 3];
        luma[i] = static_cast<uint8_t>(16 + (66 * px[0] + 129 * px[1] + 25 * px[2] + 128) / 256);
    }
    return zkboard::decode_frame_number(luma.data(), pic.width, pic.height, pic.width);
}

// Two pictures of one size show each bar in the same colour (within 8 of each
// channel: the converters round differently; another matrix is 30 off), at two of three sample rows (the box may cover one).
int same_bars(const std::string &a_path, const std::string &b_path)
{
    Picture a, b;
    if (!read_png(a_path, a) || !read_png(b_path, b))
        return 1;
    if (a.width != b.width || a.height != b.height) {
        std::printf("%s is %dx%d, %s %dx%d\n", a_path.c_str(), a.width, a.height, b_path.c_str(), b.width, b.height);
        return 1;
    }
    const int rows[3] = {a.height * 3 / 10, a.height / 2, a.height * 9 / 10};
    for (int bar = 0; bar < 7; ++bar) {
        int x = (2 * bar + 1) * a.width / 14, same = 0;
        const unsigned char *pa = nullptr, *pb = nullptr;
        for (int y : rows) {
            size_t at = (static_cast<size_t>(y) * a.width + x) * 3;
            pa = &a.rgb[at];
            pb = &b.rgb[at];
            bool close = true;
            for (int c = 0; c < 3; ++c)
                close = close && std::abs(pa[c] - pb[c]) <= 8;
            same += close;
        }
        if (same < 2) {
            std::printf("%s bar: (%d,%d,%d) in %s, (%d,%d,%d) in %s\n", kBars[bar].name, pa[0], pa[1], pa[2],
                        a_path.c_str(), pb[0], pb[1], pb[2], b_path.c_str());
            return 1;
        }
    }
    std::printf("%s and %s: the same bars\n", a_path.c_str(), b_path.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--same-bars") == 0)
        return same_bars(argv[2], argv[3]);
    if (argc != 5) {
        std::fprintf(stderr, "usage: zk_gst_png_check DIR COUNT WIDTH HEIGHT\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]), width = std::atoi(argv[3]), height = std::atoi(argv[4]);

    int files = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            files += e->d_name[0] != '.';
        closedir(d);
    }
    if (files != count) {
        std::printf("%s: %d files, expected %d\n", dir.c_str(), files, count);
        return 1;
    }

    std::optional<uint32_t> previous;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%02d.png", i);
        const std::string path = dir + name;
        Picture pic;
        if (!read_png(path, pic))
            return 1;
        if (pic.width != width || pic.height != height) {
            std::printf("%s: %dx%d, expected %dx%d\n", path.c_str(), pic.width, pic.height, width, height);
            return 1;
        }
        if (!check_bars(path, pic))
            return 1;
        std::optional<uint32_t> number = frame_number(pic);
        if (!number) {
            std::printf("%s: carries no frame number\n", path.c_str());
            return 1;
        }
        if (previous && *number != *previous + 1) {
            std::printf("%s: frame %u follows frame %u\n", path.c_str(), *number, *previous);
            return 1;
        }
        previous = number;
    }
    std::printf("%s: %d pictures of %dx%d, frames %u to %u\n", dir.c_str(), count, width, height,
                *previous - (count - 1), *previous);
    return 0;
}
