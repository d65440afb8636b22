/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Picture files placed whole under their names. */
#include "picture_file.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <png.h>

#include <zkfront/output_file.h>

namespace zkpy {

namespace {

// Changes ASCII letters alone, whatever the locale; the bytes of a UTF-8 name pass unchanged.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Writes all n bytes, going on after a short write and retrying one that a signal interrupted.
// Returns 0 or the errno value.
int write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Carries the descriptor into libpng's write callback and the errno value of a failed write back
// out.
struct PngSink {
    int fd;
    int err = 0;
};

// png_error does not return: it jumps to the setjmp in encode_png. The errno value is therefore
// stored in the sink first, and once it is set nothing more is written.
void png_write(png_structp png, png_bytep data, png_size_t n)
{
    auto *s = static_cast<PngSink *>(png_get_io_ptr(png));
    if (s->err == 0)
        s->err = write_all(s->fd, data, n);
    if (s->err != 0)
        png_error(png, "write failed");
}

// Nothing is buffered on this side, so there is nothing to flush. The function must still exist:
// given a null one, libpng falls back to its own, which takes the io pointer for a FILE.
void png_flush(png_structp) {}

// Returns 0, an errno value, or -1 with the reason in `why` when libpng fails for something other
// than a write.
int encode_png(int fd, const uint8_t *nv12, int w, int h, std::string &why)
{
    // Rows are packed without padding: 1280x720 gives a stride of 3840 and a buffer of 2764800
    // bytes.
    const size_t stride = static_cast<size_t>(w) * 3;
    std::vector<uint8_t> rgb(stride * static_cast<size_t>(h));
    // RAW is R, G, B in memory order, as PNG has it.
    libyuv::NV12ToRAW(nv12, w, nv12 + static_cast<size_t>(w) * h, w, rgb.data(), static_cast<int>(stride), w, h);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return ENOMEM;
    }
    PngSink sink{fd};
    // libpng's errors come back here by longjmp, which runs no destructors. The pixel buffer is
    // built before this point and nothing with a destructor after it, so the returns below free
    // everything.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        if (sink.err != 0)
            return sink.err;
        why = "PNG encoding failed";
        return -1;
    }
    png_set_write_fn(png, &sink, png_write, png_flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; y++)
        png_write_row(png, rgb.data() + stride * static_cast<size_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return sink.err;
}

// Writes one picture to fd in the given format, with the same results as encode_png. The plane
// sizes take width and height to be even: at 1280x720 the luma is 921600 bytes and the whole NV12
// picture 1382400.
int encode(int fd, FileFormat format, const uint8_t *nv12, int w, int h, FrameRate rate, std::string &why)
{
    const size_t luma = static_cast<size_t>(w) * h;
    switch (format) {
    case FileFormat::Nv12: return write_all(fd, nv12, luma + luma / 2);
    case FileFormat::Y4m: {
        // Limited-range BT.601, as the slave's pictures are; F0:0 is YUV4MPEG2's unknown rate.
        char head[160];
        // The stream header and the marker of its single frame go out together, straight before
        // the planes.
        int n =
            std::snprintf(head, sizeof head, "YUV4MPEG2 W%d H%d F%ld:%ld Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\nFRAME\n",
                          w, h, rate.num, rate.den);
        std::vector<uint8_t> i420(luma + luma / 2);
        // Y4M wants separate planes where NV12 interleaves U and V. At 1280x720, U starts at byte
        // 921600 and V at 1152000, each 640x360.
        uint8_t *u = i420.data() + luma, *v = u + luma / 4;
        libyuv::NV12ToI420(nv12, w, nv12 + luma, w, i420.data(), w, u, w / 2, v, w / 2, w, h);
        int err = write_all(fd, reinterpret_cast<const uint8_t *>(head), static_cast<size_t>(n));
        return err != 0 ? err : write_all(fd, i420.data(), i420.size());
    }
    case FileFormat::Png: return encode_png(fd, nv12, w, h, why);
    }
    return EINVAL;
}

/* The reason of a failure without the name in front, or empty where the errno
 * value says it all. */
std::string reason_of(const std::string &path, const std::string &err, int e)
{
    // rfind with position 0 tests for a prefix. For path "a.png", "a.png: No such file or
    // directory" with ENOENT is cut to the bare text, which equals strerror and so gives an empty
    // reason.
    std::string r = err.rfind(path + ": ", 0) == 0 ? err.substr(path.size() + 2) : err;
    return e > 0 && r == std::strerror(e) ? std::string() : r;
}

} // namespace

// Chooses the format by the extension, in either case; on false `format` is left as it was.
bool format_of(const std::string &path, FileFormat &format)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "shots.png/one" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    const std::string ext = lower(path.substr(dot + 1));
    if (ext == "png")
        format = FileFormat::Png;
    else if (ext == "y4m")
        format = FileFormat::Y4m;
    else if (ext == "nv12" || ext == "yuv")
        format = FileFormat::Nv12;
    else
        return false;
    return true;
}

// Opens the output, encodes into it and places it under its name only once the encoding has
// succeeded; a failed encoding is discarded. Returns 0, a positive errno value, or -1 when only
// `why` tells the reason.
int write_picture(const std::string &path, FileFormat format, const uint8_t *nv12, int width, int height,
                  FrameRate rate, std::string &why)
{
    // zkcam's output file: the same rules for the name, the same placing.
    zkfront::OutputFile out;
    std::string err;
    if (!out.Open(path, err)) {
        why = reason_of(path, err, out.Error());
        // An Error() of 0 or less becomes -1, so a failure can't be returned as the 0 that means
        // success.
        return out.Error() > 0 ? out.Error() : -1;
    }
    if (int e = encode(out.Descriptor(), format, nv12, width, height, rate, why); e != 0) {
        out.Discard();
        return e;
    }
    if (!out.Place(err)) {
        why = reason_of(path, err, out.Error());
        return out.Error() > 0 ? out.Error() : -1;
    }
    return 0;
}

} // namespace zkpy
