/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* NV12 to JPEG: libyuv for the colour conversion, libjpeg-turbo for the file. */
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <libyuv/convert_argb.h>

#include "nv12_png.h"

namespace zkfront {

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    err->mgr.format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void NoJpegMessage(j_common_ptr) {}

} // namespace

bool WriteNv12Jpeg(FILE *f, const std::string &name, const uint8_t *nv12, int width, int height, int quality,
                   std::string &err)
{
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) {
        std::fclose(f);
        err = "picture size " + std::to_string(width) + "x" + std::to_string(height) +
            " cannot be converted (needs even, positive sizes)";
        return false;
    }
    const size_t stride = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> rgb(stride * static_cast<size_t>(height));
    const uint8_t *uv = nv12 + static_cast<size_t>(width) * static_cast<size_t>(height);
    // RAW is R,G,B in memory order, as libjpeg takes JCS_RGB; BT.601 limited range in.
    if (libyuv::NV12ToRAW(nv12, width, uv, width, rgb.data(), static_cast<int>(stride), width, height) != 0) {
        std::fclose(f);
        err = "colour conversion failed";
        return false;
    }
    jpeg_compress_struct cinfo{};
    JpegError jerr{};
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = OnJpegError;
    jerr.mgr.output_message = NoJpegMessage;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        const int e = errno;
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        err = name + ": " + (failed && e ? std::strerror(e) : std::string("JPEG encoding failed: ") + jerr.message);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo); // JFIF, YCbCr 4:2:0
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = rgb.data() + stride * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const bool failed = std::ferror(f) != 0;
    errno = 0;
    if (std::fclose(f) != 0 || failed) {
        err = name + ": " + (errno ? std::strerror(errno) : "write error");
        return false;
    }
    return true;
}

} // namespace zkfront
