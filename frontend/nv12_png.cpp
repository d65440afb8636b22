/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* NV12 to PNG: libyuv for the colour conversion, libpng for the file. */
#include "nv12_png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <libyuv/convert_argb.h>
#include <png.h>

namespace zkfront {

// Turns NV12 into packed RGB, which the JPEG writer uses too, and writes it as PNG. WriteNv12Png
// hands the stream to a File holder, so an early return from WritePng closes it, while the success
// path closes it by hand to see the result. libpng's errors arrive as a jump back to the setjmp in
// WritePng.
bool Nv12ToRgb(const uint8_t *nv12, int width, int height, std::vector<uint8_t> &rgb, std::string &err)
{
    // Each U,V pair covers a block of 2x2 pixels, so an odd size such as 641x480 has no whole
    // number of pairs.
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) {
        err = "picture size " + std::to_string(width) + "x" + std::to_string(height) +
            " cannot be converted (needs even, positive sizes)";
        return false;
    }
    const size_t stride = static_cast<size_t>(width) * 3;
    rgb.resize(stride * static_cast<size_t>(height));
    // The chroma follows the luma without padding: for 640x480 it starts at byte 307200. Its rows
    // are also width bytes long, width/2 pairs of two.
    const uint8_t *uv = nv12 + static_cast<size_t>(width) * static_cast<size_t>(height);
    // RAW is R,G,B in memory order, which is what PNG and libjpeg's JCS_RGB want.
    if (libyuv::NV12ToRAW(nv12, width, uv, width, rgb.data(), static_cast<int>(stride), width, height) != 0) {
        err = "colour conversion failed";
        return false;
    }
    return true;
}

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

bool WritePng(File &f, const std::string &path, const uint8_t *nv12, int width, int height, std::string &err)
{
    std::vector<uint8_t> rgb;
    if (!Nv12ToRgb(nv12, width, height, rgb, err))
        return false;
    const size_t stride = static_cast<size_t>(width) * 3;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Also covers a failed png_create_write_struct, as info is then null too.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        err = "out of memory";
        return false;
    }
    // rgb, png and info are all set before this point and not changed until the cleanup, so they
    // still hold their values after a jump.
    if (setjmp(png_jmpbuf(png))) {
        // A failed write (a full disk) ends here too, after libpng's own line.
        const int e = errno;
        png_destroy_write_struct(&png, &info);
        err = path + ": " + (std::ferror(f.get()) && e ? std::strerror(e) : "PNG encoding failed");
        return false;
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; y++)
        png_write_row(png, rgb.data() + stride * static_cast<size_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    const bool failed = std::ferror(f.get()) != 0;
    // Cleared so that an old errno is not given as the reason; if only the earlier ferror failed,
    // the text is "write error".
    errno = 0;
    // fclose flushes what stdio still buffers, so a full disk may show only here. release() keeps
    // the holder from closing the stream a second time.
    if (std::fclose(f.release()) != 0 || failed) {
        err = path + ": " + (errno ? std::strerror(errno) : "write error");
        return false;
    }
    return true;
}

} // namespace

bool WriteNv12Png(FILE *file, const std::string &path, const uint8_t *nv12, int width, int height, std::string &err)
{
    File f(file, std::fclose);
    return WritePng(f, path, nv12, width, height, err);
}

} // namespace zkfront
