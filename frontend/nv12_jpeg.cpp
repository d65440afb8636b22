/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* NV12 to JPEG: libyuv for the colour conversion, libjpeg-turbo for the file. */
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "nv12_png.h"

namespace zkfront {

namespace {

// Encodes an NV12 picture as JPEG by way of a whole RGB copy in memory. libjpeg reports fatal
// errors through a callback that must not return, so OnJpegError stores the message here and jumps
// back into WriteNv12Jpeg, which cleans up and turns it into err. The stream is closed on success
// and on failure alike.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo)
{
    // The cast holds only while mgr is the first member of JpegError, because libjpeg knows just
    // the jpeg_error_mgr.
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    err->mgr.format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void NoJpegMessage(j_common_ptr) {}

} // namespace

bool WriteNv12Jpeg(FILE *f, const std::string &name, const uint8_t *nv12, int width, int height, int quality,
                   std::string &err)
{
    std::vector<uint8_t> rgb;
    if (!Nv12ToRgb(nv12, width, height, rgb, err)) {
        std::fclose(f);
        return false;
    }
    const size_t stride = static_cast<size_t>(width) * 3;
    jpeg_compress_struct cinfo{};
    JpegError jerr{};
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = OnJpegError;
    jerr.mgr.output_message = NoJpegMessage;
    // Set before jpeg_create_compress, which can already raise an error; jumping to an unset
    // buffer would be undefined.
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
    // Needs in_color_space set first, and resets the quality, so jpeg_set_quality has to follow.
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
