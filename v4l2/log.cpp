/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The request log: the level from the environment once, and one line per
 * request with its name, its argument's fields decoded, and its result.
 */
#include "log.h"

#include <linux/videodev2.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zklaunch/env.h"

namespace zkv4l2 {
namespace {

// Takes the bytes lowest first, the order in which V4L2 packs a pixel format's four letters:
// 0x56595559 gives 0x59, 0x55, 0x59, 0x56 and so "YUYV". The result has four characters whatever
// the value; zero gives "....".
std::string fourcc(uint32_t f)
{
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((f >> (8 * i)) & 0xff);
        // Anything outside printable ASCII becomes a dot, so a garbage format from the program
        // cannot put control bytes into the log. Bytes from 0x80 up fail one of the two tests
        // whether char is signed or not.
        s += c >= 32 && c < 127 ? c : '.';
    }
    return s;
}

// Returns a string for unknown values too, since the callers pass the result straight to %s.
const char *memory_name(uint32_t m)
{
    switch (m) {
    case V4L2_MEMORY_MMAP: return "mmap";
    case V4L2_MEMORY_USERPTR: return "userptr";
    case V4L2_MEMORY_OVERLAY: return "overlay";
    case V4L2_MEMORY_DMABUF: return "dmabuf";
    default: return "?";
    }
}

// Declared apart from its definition because GCC does not take the attribute on a definition; with
// it the compiler checks every call's arguments against its format.
std::string text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char *fmt, ...)
{
    // Bounds one piece, not the whole line: vsnprintf cuts a longer result at 319 characters and
    // still terminates it. Longer output is built by joining several pieces.
    char buf[320];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string pix(const v4l2_pix_format &p)
{
    return text("%ux%u %s field=%u bytesperline=%u sizeimage=%u colorspace=%u", p.width, p.height,
                fourcc(p.pixelformat).c_str(), p.field, p.bytesperline, p.sizeimage, p.colorspace);
}

std::string buffer(const v4l2_buffer &b)
{
    std::string s = text("index=%u type=%u memory=%s flags=0x%08x bytesused=%u sequence=%u length=%u", b.index, b.type,
                         memory_name(b.memory), b.flags, b.bytesused, b.sequence, b.length);
    // m is a union, so memory decides which member is read.
    if (b.memory == V4L2_MEMORY_USERPTR)
        s += text(" userptr=0x%lx", b.m.userptr);
    else
        s += text(" offset=0x%x", b.m.offset);
    return s;
}

// One request code and the name it is logged under. A request needs an entry in the table below to
// have its argument shown at all: log_request calls fields() only for codes it finds here, so a
// new case there needs a line here as well.
struct Named {
    uint32_t code;
    const char *name;
};
constexpr Named kNames[] = {
    {VIDIOC_QUERYCAP, "VIDIOC_QUERYCAP"},
    {VIDIOC_ENUMINPUT, "VIDIOC_ENUMINPUT"},
    {VIDIOC_G_INPUT, "VIDIOC_G_INPUT"},
    {VIDIOC_S_INPUT, "VIDIOC_S_INPUT"},
    {VIDIOC_G_PRIORITY, "VIDIOC_G_PRIORITY"},
    {VIDIOC_S_PRIORITY, "VIDIOC_S_PRIORITY"},
    {VIDIOC_ENUM_FMT, "VIDIOC_ENUM_FMT"},
    {VIDIOC_G_FMT, "VIDIOC_G_FMT"},
    {VIDIOC_S_FMT, "VIDIOC_S_FMT"},
    {VIDIOC_TRY_FMT, "VIDIOC_TRY_FMT"},
    {VIDIOC_ENUM_FRAMESIZES, "VIDIOC_ENUM_FRAMESIZES"},
    {VIDIOC_ENUM_FRAMEINTERVALS, "VIDIOC_ENUM_FRAMEINTERVALS"},
    {VIDIOC_G_PARM, "VIDIOC_G_PARM"},
    {VIDIOC_S_PARM, "VIDIOC_S_PARM"},
    {VIDIOC_REQBUFS, "VIDIOC_REQBUFS"},
    {VIDIOC_CREATE_BUFS, "VIDIOC_CREATE_BUFS"},
    {VIDIOC_QUERYBUF, "VIDIOC_QUERYBUF"},
    {VIDIOC_PREPARE_BUF, "VIDIOC_PREPARE_BUF"},
    {VIDIOC_QBUF, "VIDIOC_QBUF"},
    {VIDIOC_DQBUF, "VIDIOC_DQBUF"},
    {VIDIOC_STREAMON, "VIDIOC_STREAMON"},
    {VIDIOC_STREAMOFF, "VIDIOC_STREAMOFF"},
    {VIDIOC_EXPBUF, "VIDIOC_EXPBUF"},
    {VIDIOC_QUERYCTRL, "VIDIOC_QUERYCTRL"},
    {VIDIOC_QUERY_EXT_CTRL, "VIDIOC_QUERY_EXT_CTRL"},
    {VIDIOC_G_CTRL, "VIDIOC_G_CTRL"},
    {VIDIOC_S_CTRL, "VIDIOC_S_CTRL"},
    {VIDIOC_G_EXT_CTRLS, "VIDIOC_G_EXT_CTRLS"},
    {VIDIOC_S_EXT_CTRLS, "VIDIOC_S_EXT_CTRLS"},
    {VIDIOC_G_SELECTION, "VIDIOC_G_SELECTION"},
    {VIDIOC_S_SELECTION, "VIDIOC_S_SELECTION"},
    {VIDIOC_G_STD, "VIDIOC_G_STD"},
    {VIDIOC_ENUMSTD, "VIDIOC_ENUMSTD"},
    {VIDIOC_QUERYSTD, "VIDIOC_QUERYSTD"},
    {VIDIOC_G_TUNER, "VIDIOC_G_TUNER"},
    {VIDIOC_ENUMAUDIO, "VIDIOC_ENUMAUDIO"},
    {VIDIOC_G_AUDIO, "VIDIOC_G_AUDIO"},
    {VIDIOC_LOG_STATUS, "VIDIOC_LOG_STATUS"},
    {VIDIOC_SUBSCRIBE_EVENT, "VIDIOC_SUBSCRIBE_EVENT"},
    {VIDIOC_DQEVENT, "VIDIOC_DQEVENT"},
};

// The argument's fields, for the requests the layer answers.
std::string fields(uint32_t code, const void *arg)
{
    // The code alone decides the type arg is cast to, so arg must be non-null and point to that
    // request's own structure.
    switch (code) {
    case VIDIOC_QUERYCAP: {
        auto *c = static_cast<const v4l2_capability *>(arg);
        // The precisions match the sizes of the fixed arrays in v4l2_capability, so printing stops
        // at the array's end even where no terminator was written.
        return text("driver=\"%.16s\" card=\"%.32s\" bus_info=\"%.32s\" capabilities=0x%08x device_caps=0x%08x",
                    reinterpret_cast<const char *>(c->driver), reinterpret_cast<const char *>(c->card),
                    reinterpret_cast<const char *>(c->bus_info), c->capabilities, c->device_caps);
    }
    case VIDIOC_ENUMINPUT: {
        auto *i = static_cast<const v4l2_input *>(arg);
        return text("index=%u name=\"%.32s\" type=%u", i->index, reinterpret_cast<const char *>(i->name), i->type);
    }
    case VIDIOC_G_INPUT:
    case VIDIOC_S_INPUT: return text("%d", *static_cast<const int *>(arg));
    case VIDIOC_G_PRIORITY:
    case VIDIOC_S_PRIORITY: return text("%u", *static_cast<const uint32_t *>(arg));
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: return text("type=%d", *static_cast<const int *>(arg));
    case VIDIOC_ENUM_FMT: {
        auto *f = static_cast<const v4l2_fmtdesc *>(arg);
        return text("index=%u type=%u pixelformat=%s", f->index, f->type, fourcc(f->pixelformat).c_str());
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto *f = static_cast<const v4l2_format *>(arg);
        return text("type=%u ", f->type) + pix(f->fmt.pix);
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *s = static_cast<const v4l2_frmsizeenum *>(arg);
        return text("index=%u pixel_format=%s type=%u", s->index, fourcc(s->pixel_format).c_str(), s->type);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *i = static_cast<const v4l2_frmivalenum *>(arg);
        // discrete shares a union with the stepwise range, whose first member is the minimum; for
        // the other interval types the fraction shown is that minimum.
        return text("index=%u pixel_format=%s %ux%u type=%u interval=%u/%u", i->index, fourcc(i->pixel_format).c_str(),
                    i->width, i->height, i->type, i->discrete.numerator, i->discrete.denominator);
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto *p = static_cast<const v4l2_streamparm *>(arg);
        return text("type=%u timeperframe=%u/%u readbuffers=%u", p->type, p->parm.capture.timeperframe.numerator,
                    p->parm.capture.timeperframe.denominator, p->parm.capture.readbuffers);
    }
    case VIDIOC_REQBUFS: {
        auto *r = static_cast<const v4l2_requestbuffers *>(arg);
        return text("count=%u type=%u memory=%s capabilities=0x%08x", r->count, r->type, memory_name(r->memory),
                    r->capabilities);
    }
    case VIDIOC_CREATE_BUFS: {
        auto *c = static_cast<const v4l2_create_buffers *>(arg);
        return text("count=%u index=%u memory=%s ", c->count, c->index, memory_name(c->memory)) +
            pix(c->format.fmt.pix);
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_PREPARE_BUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: return buffer(*static_cast<const v4l2_buffer *>(arg));
    // Requests that have a name but no case here, such as VIDIOC_QUERYCTRL, are logged with empty
    // braces.
    default: return "";
    }
}

} // namespace

// The environment is read on the first call only, so a later change to the variable has no effect.
// Values are clamped: "7" gives 2, "-1" gives 0, and text that is not a number gives 0.
int log_level()
{
    static const int level = [] {
        const char *v = std::getenv(zklaunch::env::kV4l2Debug);
        int n = v ? std::atoi(v) : 0;
        return n < 0 ? 0 : n > 2 ? 2 : n;
    }();
    return level;
}

void log_request(int node, uint32_t code, const void *in, const void *out, int result)
{
    // A failure needs level 1 and a success level 2: at level 1, result -22 is logged and result 0
    // returns here, before any string is built.
    if (log_level() < (result < 0 ? 1 : 2))
        return;
    const char *name = nullptr;
    for (const Named &n : kNames)
        if (n.code == code)
            name = n.name;
    std::string line = "zkv4l2: /dev/video" + std::to_string(node) + ": ";
    // The name is wrapped in std::string so that both branches have one type; a code not in the
    // table is shown in hex.
    line += name ? std::string(name) : text("ioctl 0x%08x", code);
    if (in && name)
        line += " {" + fields(code, in) + "}";
    // Printed as the program sees it from ioctl, -1 and an errno: -22 gives " = -1 EINVAL (Invalid
    // argument)". strerrorname_np returns null for a number it does not know, which must not reach
    // %s, hence the "?".
    line += result < 0
        ? text(" = -1 %s (%s)", strerrorname_np(-result) ? strerrorname_np(-result) : "?", std::strerror(-result))
        : text(" = %d", result);
    // The returned argument is added only on success; a failed request's line ends with its error.
    if (out && result >= 0 && name)
        line += " -> {" + fields(code, out) + "}";
    line += '\n';
    // The line goes out in a single call, which holds the stream's lock throughout, so requests
    // logged by several threads do not mix within a line.
    std::fputs(line.c_str(), stderr);
}

} // namespace zkv4l2
