/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Picture files placed whole under their names. */
#include "picture_file.h"

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <png.h>

namespace zkpy {

namespace {

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

std::string dir_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* dir/.name.zkpciv-PID: the same directory, so the rename is atomic; hidden from globs. */
std::string temp_name(const std::string &path)
{
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".zkpciv-" + std::to_string(getpid());
}

/* Where the picture goes and how: a regular file (or a new name) is placed, anything else written in place. */
struct Target {
    std::string path;
    bool in_place = false;
};

int resolve(const std::string &path, Target &t, std::string &why)
{
    if (path.empty() || path.back() == '/') {
        why = "'" + path + "' names no file";
        return -1;
    }
    t.path = path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode)) {
        char *real = realpath(path.c_str(), nullptr);
        if (real == nullptr)
            return errno;
        t.path = real;
        std::free(real);
        if (stat(t.path.c_str(), &st) != 0)
            return errno;
    }
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    t.in_place = !S_ISREG(st.st_mode);
    return 0;
}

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

struct PngSink {
    int fd;
    int err = 0;
};

void png_write(png_structp png, png_bytep data, png_size_t n)
{
    auto *s = static_cast<PngSink *>(png_get_io_ptr(png));
    if (s->err == 0)
        s->err = write_all(s->fd, data, n);
    if (s->err != 0)
        png_error(png, "write failed");
}

void png_flush(png_structp) {}

int encode_png(int fd, const uint8_t *nv12, int w, int h, std::string &why)
{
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

int encode(int fd, FileFormat format, const uint8_t *nv12, int w, int h, std::string &why)
{
    const size_t luma = static_cast<size_t>(w) * h;
    switch (format) {
    case FileFormat::Nv12: return write_all(fd, nv12, luma + luma / 2);
    case FileFormat::Y4m: {
        // Limited-range BT.601, as the slave's pictures are; one frame at zkcam's 30 per second.
        char head[128];
        int n = std::snprintf(head, sizeof head,
                              "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\nFRAME\n", w, h);
        std::vector<uint8_t> i420(luma + luma / 2);
        uint8_t *u = i420.data() + luma, *v = u + luma / 4;
        libyuv::NV12ToI420(nv12, w, nv12 + luma, w, i420.data(), w, u, w / 2, v, w / 2, w, h);
        int err = write_all(fd, reinterpret_cast<const uint8_t *>(head), static_cast<size_t>(n));
        return err != 0 ? err : write_all(fd, i420.data(), i420.size());
    }
    case FileFormat::Png: return encode_png(fd, nv12, w, h, why);
    }
    return EINVAL;
}

/* Links the written unnamed file (or renames the hidden one) into place. */
int place(int fd, bool unnamed, const std::string &temp, const std::string &target)
{
    if (!unnamed)
        return std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    // An existing file is replaced in one step: linked under the hidden name, then renamed over.
    unlink(temp.c_str());
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        unlink(temp.c_str());
        return e;
    }
    return 0;
}

} // namespace

bool format_of(const std::string &path, FileFormat &format)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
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

int write_picture(const std::string &path, FileFormat format, const uint8_t *nv12, int width, int height,
                  std::string &why)
{
    Target t;
    if (int err = resolve(path, t, why); err != 0)
        return err;
    if (t.in_place) {
        int fd = open(t.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        int err = encode(fd, format, nv12, width, height, why);
        if (close(fd) != 0 && err == 0)
            err = errno;
        return err;
    }
    const std::string temp = temp_name(t.path);
    int fd = open(dir_of(t.path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    bool unnamed = fd >= 0;
    if (fd >= 0 && access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) {
        close(fd); // linkat names the unnamed file through /proc
        fd = -1;
        unnamed = false;
    } else if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    if (fd < 0) {
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return errno;
    }
    int err = encode(fd, format, nv12, width, height, why);
    if (err == 0)
        err = place(fd, unnamed, temp, t.path);
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0 && !unnamed)
        unlink(temp.c_str());
    return err;
}

} // namespace zkpy
