/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The request table: the format table, one function per request, the table that
 * chooses among them by the request's low 32 bits, and the copy of the argument
 * in and out of the program's memory around each.
 */
#include "requests.h"

#include <errno.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture.h"
#include "file.h"
#include "library.h"
#include "log.h"
#include "proxy.h"
#include "sample_pciv_host.h"
#include "settings.h"

namespace zkv4l2 {
namespace {

/* ---- formats ---- */

struct Format {
    uint32_t fourcc;
    const char *description; // the kernel's own text for the format
    uint32_t bytes;          // bytes per pixel of the first plane
    uint32_t num, den;       // picture bytes = bytesperline * height * num / den
    bool rgb;
};
constexpr Format kFormats[] = {
    {V4L2_PIX_FMT_NV12, "Y/CbCr 4:2:0", 1, 3, 2, false},       {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 2, 1, 1, false},
    {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", 1, 3, 2, false}, {V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8", 3, 1, 1, true},
    {V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8", 3, 1, 1, true},
};

const Format *format_of(uint32_t fourcc)
{
    for (const Format &f : kFormats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

/* Frame rates. Each picture is a request to the slave and a poll for its reply,
 * which the library repeats every 10 ms; then the picture is copied out of the
 * frame buffer and, for a converted format, converted. A rate is offered for a
 * format and size where that work fits the interval: the poll period plus the
 * bytes read and written at 4 GB/s (the virtual board moves 4K NV12 at 82 per
 * second, 4K RGB24 at 60, 1080p RGB24 at 83 on a desktop machine). */
constexpr v4l2_fract kIntervals[] = {{1, 60}, {1, 50}, {1, 30}, {1, 25}, {1, 15}, {1, 10}}; // fastest first
constexpr uint64_t kPollUs = 10000;
constexpr uint64_t kBytesPerUs = 4000;

uint64_t picture_us(const v4l2_pix_format &p)
{
    uint64_t nv12 = uint64_t(p.width) * p.height * 3 / 2;
    uint64_t moved = nv12 + (p.pixelformat == V4L2_PIX_FMT_NV12 ? 0 : p.sizeimage);
    return kPollUs + moved / kBytesPerUs;
}

bool reachable(const v4l2_pix_format &p, v4l2_fract i)
{
    return uint64_t(1000000) * i.numerator / i.denominator >= picture_us(p);
}

// The offered interval nearest to `want` for the format; 0/0 (or any zero) asks for the default.
v4l2_fract nearest(const v4l2_pix_format &p, v4l2_fract want)
{
    v4l2_fract best = reachable(p, kDefaultInterval) ? kDefaultInterval : kIntervals[std::size(kIntervals) - 1];
    if (!want.numerator || !want.denominator)
        return best;
    double rate = double(want.denominator) / want.numerator, diff = 1e30;
    for (const v4l2_fract &i : kIntervals)
        if (double d = std::abs(double(i.denominator) / i.numerator - rate); reachable(p, i) && d < diff) {
            diff = d;
            best = i;
        }
    return best;
}

uint32_t clamp_even(uint32_t v, uint32_t hi)
{
    return std::clamp<uint32_t>(v & ~1u, ZK_PICTURE_MIN_SIDE, hi);
}

} // namespace

// The format as the device would take it: a known pixel format (NV12 otherwise),
// an even size within the frame buffer, packed rows, BT.601 limited range.
void adjust(v4l2_pix_format &p)
{
    const Format *f = format_of(p.pixelformat);
    if (!f)
        f = &kFormats[0];
    uint32_t w = clamp_even(p.width, kMaxWidth), h = clamp_even(p.height, kMaxHeight);
    std::memset(&p, 0, sizeof p);
    p.width = w;
    p.height = h;
    p.pixelformat = f->fourcc;
    p.field = V4L2_FIELD_NONE;
    p.bytesperline = w * f->bytes;
    p.sizeimage = p.bytesperline * h * f->num / f->den;
    p.colorspace = V4L2_COLORSPACE_SMPTE170M;
    p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    p.ycbcr_enc = V4L2_YCBCR_ENC_601;
    p.quantization = f->rgb ? V4L2_QUANTIZATION_FULL_RANGE : V4L2_QUANTIZATION_LIM_RANGE;
    p.xfer_func = V4L2_XFER_FUNC_709;
}

void restore(Device *d)
{
    Settings s;
    if (!load_settings(d->camera, s))
        return;
    v4l2_pix_format p{};
    p.width = s.width;
    p.height = s.height;
    p.pixelformat = s.pixelformat;
    adjust(p);
    d->fmt = p;
    d->interval = nearest(p, s.interval);
}

namespace {

// Keeps the device's format and interval for the programs after this one.
void keep(const Device *d)
{
    save_settings(d->camera, {d->fmt.width, d->fmt.height, d->fmt.pixelformat, d->interval});
}

} // namespace

/* The camera's size as the slave has it: another program (zkcam set, a stream of
 * another front end) may have set it since the settings were kept. Asked once
 * the link is this process's (no other program can change it then), and only
 * while the device's size is not fixed by buffers or a stream; while another
 * program holds the chip the kept size stands, and the slave is asked next time. */
void slave_size(Device *d)
{
    if (d->asked || d->inherited || d->streaming || d->fileio || !d->bufs.empty() || link_lost())
        return;
    if (link_up(true) != 0)
        return;
    d->asked = true;
    int camera = d->camera;
    auto wh = std::make_shared<std::array<int32_t, 2>>();
    auto ok = std::make_shared<int32_t>(0);
    if (on_library([=] { *ok = GetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_SIZE, wh->data()); }) != Outcome::Done ||
        *ok != 1)
        return;
    auto [w, h] = *wh;
    if (w <= 0 || h <= 0 || (static_cast<uint32_t>(w) == d->fmt.width && static_cast<uint32_t>(h) == d->fmt.height))
        return;
    v4l2_pix_format p = d->fmt;
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(h);
    adjust(p);
    d->fmt = p;
    if (!reachable(d->fmt, d->interval))
        d->interval = nearest(d->fmt, d->interval);
    keep(d);
}

namespace {

void fill(const Buffer *b, v4l2_buffer *vb)
{
    std::memset(vb, 0, sizeof *vb);
    vb->index = b->index;
    vb->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vb->memory = b->memory;
    vb->bytesused = b->bytesused;
    vb->field = V4L2_FIELD_NONE;
    vb->timestamp = b->timestamp;
    vb->sequence = b->sequence;
    vb->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    switch (b->state) {
    case State::Queued:
    case State::Active: vb->flags |= V4L2_BUF_FLAG_QUEUED; break;
    case State::Done: vb->flags |= V4L2_BUF_FLAG_DONE | (b->error ? V4L2_BUF_FLAG_ERROR : 0); break;
    case State::Prepared: vb->flags |= V4L2_BUF_FLAG_PREPARED; break;
    case State::Dequeued: break;
    }
    if (b->mapped.load() > 0)
        vb->flags |= V4L2_BUF_FLAG_MAPPED;
    if (b->memory == V4L2_MEMORY_MMAP) {
        vb->m.offset = b->offset;
        vb->length = b->length;
    } else {
        vb->m.userptr = b->userptr;
        vb->length = b->userptr ? b->ulength : b->length;
    }
}

uint32_t buf_caps()
{
    return V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
}

bool memory_ok(uint32_t memory)
{
    return memory == V4L2_MEMORY_MMAP || memory == V4L2_MEMORY_USERPTR;
}

/* ---- the requests ---- */

struct Call {
    Open *o;
    Device *d;
    int fd;
    Lock &lk;
};

int querycap(Call &c, v4l2_capability *cap)
{
    std::memset(cap, 0, sizeof *cap);
    std::snprintf(reinterpret_cast<char *>(cap->driver), sizeof cap->driver, "zkv4l2");
    std::snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "%s", card_name(c.d->camera).c_str());
    std::snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "platform:7406E-camera%d",
                  c.d->camera);
    utsname u;
    unsigned a = 0, b = 0, r = 0;
    if (uname(&u) == 0)
        std::sscanf(u.release, "%u.%u.%u", &a, &b, &r);
    cap->version = (a << 16) | (std::min(b, 255u) << 8) | std::min(r, 255u);
    cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE | V4L2_CAP_EXT_PIX_FORMAT;
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int enuminput(Call &, v4l2_input *in)
{
    if (in->index != 0)
        return -EINVAL;
    std::memset(in, 0, sizeof *in);
    std::snprintf(reinterpret_cast<char *>(in->name), sizeof in->name, "Camera");
    in->type = V4L2_INPUT_TYPE_CAMERA;
    return 0;
}

int g_input(Call &, int *i)
{
    *i = 0;
    return 0;
}

int s_input(Call &, int *i)
{
    return *i == 0 ? 0 : -EINVAL;
}

int g_priority(Call &c, uint32_t *p)
{
    const int *n = c.d->prios;
    *p = 0; // V4L2_PRIORITY_UNSET
    for (uint32_t level : {V4L2_PRIORITY_BACKGROUND, V4L2_PRIORITY_INTERACTIVE, V4L2_PRIORITY_RECORD})
        if (n[level])
            *p = level;
    return 0;
}

int s_priority(Call &c, uint32_t *p)
{
    uint32_t v = *p;
    if (v < V4L2_PRIORITY_BACKGROUND || v > V4L2_PRIORITY_RECORD)
        return -EINVAL;
    c.d->prios[c.o->prio]--;
    c.o->prio = static_cast<int>(v);
    c.d->prios[v]++;
    return 0;
}

int enum_fmt(Call &, v4l2_fmtdesc *f)
{
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= std::size(kFormats))
        return -EINVAL;
    const Format &fmt = kFormats[f->index];
    uint32_t index = f->index, type = f->type;
    std::memset(f, 0, sizeof *f);
    f->index = index;
    f->type = type;
    f->pixelformat = fmt.fourcc;
    std::snprintf(reinterpret_cast<char *>(f->description), sizeof f->description, "%s", fmt.description);
    return 0;
}

int g_fmt(Call &c, v4l2_format *f)
{
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    std::memset(&f->fmt, 0, sizeof f->fmt);
    f->fmt.pix = c.d->fmt;
    return 0;
}

int try_fmt(Call &, v4l2_format *f)
{
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    v4l2_pix_format p = f->fmt.pix;
    adjust(p);
    std::memset(&f->fmt, 0, sizeof f->fmt);
    f->fmt.pix = p;
    return 0;
}

int s_fmt(Call &c, v4l2_format *f)
{
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    if (!c.d->bufs.empty() || c.d->fileio)
        return -EBUSY;
    try_fmt(c, f);
    c.d->fmt = f->fmt.pix;
    if (!reachable(c.d->fmt, c.d->interval)) // the nearest the new size reaches
        c.d->interval = nearest(c.d->fmt, c.d->interval);
    keep(c.d);
    if (c.d->asked) { // the slave's size too, which the next program asks (STREAMON sets it again)
        int camera = c.d->camera;
        auto wh = std::make_shared<std::array<int32_t, 2>>(
            std::array<int32_t, 2>{static_cast<int32_t>(c.d->fmt.width), static_cast<int32_t>(c.d->fmt.height)});
        (void)on_library([=] { SetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_SIZE, wh->data()); });
    }
    return 0;
}

bool size_ok(uint32_t w, uint32_t h)
{
    return w >= ZK_PICTURE_MIN_SIDE && h >= ZK_PICTURE_MIN_SIDE && w <= kMaxWidth && h <= kMaxHeight &&
        w % ZK_PICTURE_STEP == 0 && h % ZK_PICTURE_STEP == 0;
}

int enum_framesizes(Call &, v4l2_frmsizeenum *s)
{
    if (s->index != 0 || !format_of(s->pixel_format))
        return -EINVAL;
    uint32_t pf = s->pixel_format;
    std::memset(s, 0, sizeof *s);
    s->pixel_format = pf;
    s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
    s->stepwise = {ZK_PICTURE_MIN_SIDE, kMaxWidth, ZK_PICTURE_STEP, ZK_PICTURE_MIN_SIDE, kMaxHeight, ZK_PICTURE_STEP};
    return 0;
}

// The rates this format and size reach, fastest first.
int enum_frameintervals(Call &, v4l2_frmivalenum *iv)
{
    if (!format_of(iv->pixel_format) || !size_ok(iv->width, iv->height))
        return -EINVAL;
    v4l2_pix_format p{};
    p.width = iv->width;
    p.height = iv->height;
    p.pixelformat = iv->pixel_format;
    adjust(p);
    const v4l2_fract *found = nullptr;
    uint32_t n = 0;
    for (const v4l2_fract &i : kIntervals)
        if (reachable(p, i) && n++ == iv->index)
            found = &i;
    if (!found)
        return -EINVAL;
    v4l2_frmivalenum r{};
    r.index = iv->index;
    r.pixel_format = iv->pixel_format;
    r.width = iv->width;
    r.height = iv->height;
    r.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    r.discrete = *found;
    *iv = r;
    return 0;
}

int g_parm(Call &c, v4l2_streamparm *p)
{
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    std::memset(&p->parm, 0, sizeof p->parm);
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p->parm.capture.timeperframe = c.d->interval;
    p->parm.capture.readbuffers = kReadBuffers;
    return 0;
}

int s_parm(Call &c, v4l2_streamparm *p)
{
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    c.d->interval = nearest(c.d->fmt, p->parm.capture.timeperframe);
    keep(c.d);
    return g_parm(c, p);
}

int reqbufs(Call &c, v4l2_requestbuffers *r)
{
    Device *d = c.d;
    r->capabilities = buf_caps();
    r->flags = 0;
    std::memset(r->reserved, 0, sizeof r->reserved);
    if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !memory_ok(r->memory))
        return -EINVAL;
    if (d->fileio || busy(c.o))
        return -EBUSY;
    if (d->streaming)
        return -EBUSY;
    cancel(d, c.lk);
    free_buffers(d);
    if (r->count == 0) {
        d->owner = nullptr;
        return 0;
    }
    uint32_t n = std::min(r->count, kMaxBuffers);
    for (uint32_t i = 0; i < n; i++)
        if (!new_buffer(d, r->memory, d->fmt.sizeimage))
            break;
    if (d->bufs.empty())
        return -ENOMEM;
    d->memory = r->memory;
    d->owner = c.o;
    r->count = static_cast<uint32_t>(d->bufs.size());
    return 0;
}

int create_bufs(Call &c, v4l2_create_buffers *cb)
{
    Device *d = c.d;
    int res = cb->format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !memory_ok(cb->memory) ? -EINVAL
        : d->fileio                                                                    ? -EBUSY
                                                                                       : 0;
    cb->index = static_cast<uint32_t>(d->bufs.size());
    cb->capabilities = buf_caps();
    cb->flags = 0;
    std::memset(cb->reserved, 0, sizeof cb->reserved);
    if (cb->count == 0)
        return res == -EBUSY ? 0 : res;
    if (res)
        return res;
    if (busy(c.o))
        return -EBUSY;
    if (!d->bufs.empty() && d->memory != cb->memory)
        return -EINVAL;
    uint32_t size = cb->format.fmt.pix.sizeimage;
    if (size == 0 || size < d->fmt.sizeimage)
        return -EINVAL;
    uint32_t n = std::min<uint32_t>(cb->count, kMaxBuffers - static_cast<uint32_t>(d->bufs.size()));
    if (n == 0)
        return -ENOBUFS;
    if (d->bufs.empty())
        d->waiting = true;
    uint32_t made = 0;
    for (; made < n; made++)
        if (!new_buffer(d, cb->memory, size))
            break;
    if (made == 0)
        return -ENOMEM;
    d->memory = cb->memory;
    d->owner = c.o;
    cb->count = made;
    return 0;
}

Buffer *buffer_of(Device *d, const v4l2_buffer *vb, int &err)
{
    err = -EINVAL;
    if (vb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || vb->index >= d->bufs.size())
        return nullptr;
    err = 0;
    return d->bufs[vb->index];
}

int querybuf(Call &c, v4l2_buffer *vb)
{
    int err;
    Buffer *b = buffer_of(c.d, vb, err);
    if (!b)
        return err;
    fill(b, vb);
    return 0;
}

// The checks that QBUF and PREPARE_BUF share; takes the program's buffer for USERPTR.
int accept(Call &c, v4l2_buffer *vb, Buffer *&out)
{
    int err;
    if (vb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    if (c.d->fileio || busy(c.o))
        return -EBUSY;
    Buffer *b = buffer_of(c.d, vb, err);
    if (!b)
        return err;
    if (vb->memory != b->memory)
        return -EINVAL;
    if (vb->flags & V4L2_BUF_FLAG_REQUEST_FD)
        return -EBADR;
    if (b->state != State::Dequeued && b->state != State::Prepared)
        return -EINVAL;
    if (b->memory == V4L2_MEMORY_USERPTR && b->state == State::Dequeued) {
        if (!vb->m.userptr || vb->length < b->length)
            return -EINVAL;
        // The capture thread writes into the pages: they must be the program's, writable.
        if (!writable(vb->m.userptr, vb->length))
            return -EFAULT;
        b->userptr = vb->m.userptr;
        b->ulength = vb->length;
        user_hold(b);
    }
    out = b;
    return 0;
}

int prepare_buf(Call &c, v4l2_buffer *vb)
{
    Buffer *b = nullptr;
    if (int err = accept(c, vb, b))
        return err;
    if (b->state != State::Dequeued)
        return -EINVAL;
    b->state = State::Prepared;
    fill(b, vb);
    return 0;
}

int qbuf(Call &c, v4l2_buffer *vb)
{
    Buffer *b = nullptr;
    if (int err = accept(c, vb, b))
        return err;
    b->state = State::Queued;
    b->error = false;
    c.d->queued.push_back(b);
    c.d->waiting = false;
    c.d->cv.notify_all();
    fill(b, vb);
    return 0;
}

int dqbuf(Call &c, v4l2_buffer *vb)
{
    Device *d = c.d;
    if (vb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    if (d->fileio || busy(c.o))
        return -EBUSY;
    if (int err = wait_done(c.o, c.fd, c.lk))
        return err;
    Buffer *b = d->done.front();
    d->done.pop_front();
    fill(b, vb);
    vb->flags &= ~V4L2_BUF_FLAG_DONE;
    b->state = State::Dequeued;
    refresh(d);
    return 0;
}

int streamon(Call &c, int *type)
{
    if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    if (c.d->fileio || busy(c.o))
        return -EBUSY;
    if (c.d->streaming)
        return 0;
    if (c.d->bufs.empty())
        return -EINVAL;
    return start(c.d);
}

int streamoff(Call &c, int *type)
{
    if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    if (c.d->fileio || busy(c.o))
        return -EBUSY;
    cancel(c.d, c.lk);
    return 0;
}

/* The table: request, handler, and whether the request needs the highest priority. */
struct Entry {
    uint32_t request;
    int (*fn)(Call &, void *);
    bool prio;
    bool size = false; // answers with, or fixes, the camera's size: the slave's is asked first
};
template <typename T> constexpr auto as(int (*f)(Call &, T *))
{
    return reinterpret_cast<int (*)(Call &, void *)>(f);
}
const Entry kRequests[] = {
    {VIDIOC_QUERYCAP, as(querycap), false},
    {VIDIOC_ENUMINPUT, as(enuminput), false},
    {VIDIOC_G_INPUT, as(g_input), false},
    {VIDIOC_S_INPUT, as(s_input), true},
    {VIDIOC_G_PRIORITY, as(g_priority), false},
    {VIDIOC_S_PRIORITY, as(s_priority), true},
    {VIDIOC_ENUM_FMT, as(enum_fmt), false},
    {VIDIOC_G_FMT, as(g_fmt), false, true},
    {VIDIOC_S_FMT, as(s_fmt), true, true},
    {VIDIOC_TRY_FMT, as(try_fmt), false},
    {VIDIOC_ENUM_FRAMESIZES, as(enum_framesizes), false},
    {VIDIOC_ENUM_FRAMEINTERVALS, as(enum_frameintervals), false},
    {VIDIOC_G_PARM, as(g_parm), false, true},
    {VIDIOC_S_PARM, as(s_parm), true, true},
    {VIDIOC_REQBUFS, as(reqbufs), true, true},
    {VIDIOC_CREATE_BUFS, as(create_bufs), true, true},
    {VIDIOC_QUERYBUF, as(querybuf), false},
    {VIDIOC_PREPARE_BUF, as(prepare_buf), false},
    {VIDIOC_QBUF, as(qbuf), false},
    {VIDIOC_DQBUF, as(dqbuf), false},
    {VIDIOC_STREAMON, as(streamon), true, true},
    {VIDIOC_STREAMOFF, as(streamoff), true},
};
// Room for the largest argument of the table's requests.
constexpr size_t kMaxArgument = 256;
static_assert(sizeof(v4l2_format) <= kMaxArgument && sizeof(v4l2_create_buffers) <= kMaxArgument &&
              sizeof(v4l2_buffer) <= kMaxArgument && sizeof(v4l2_streamparm) <= kMaxArgument &&
              sizeof(v4l2_capability) <= kMaxArgument && sizeof(v4l2_input) <= kMaxArgument &&
              sizeof(v4l2_fmtdesc) <= kMaxArgument && sizeof(v4l2_frmsizeenum) <= kMaxArgument &&
              sizeof(v4l2_frmivalenum) <= kMaxArgument);

// One request on the device, with the argument in the layer's memory.
int handle(Open *o, int fd, const Entry &e, void *arg)
{
    Device *d = o->dev;
    Lock lk(d->mu);
    settled(d, lk);
    if (e.prio) {
        uint32_t max = 0;
        Call probe{o, d, fd, lk};
        g_priority(probe, &max);
        if (static_cast<uint32_t>(o->prio) < max)
            return -EBUSY;
    }
    if (e.size)
        slave_size(d);
    Call c{o, d, fd, lk};
    int r = e.fn(c, arg);
    refresh(d);
    return r;
}

} // namespace

int open_ioctl(Open *o, int fd, unsigned long request, void *user_arg)
{
    // As the kernel: the request's low 32 bits name it (a sign-extended code works),
    // and the argument is copied in and out, so that a bad address is EFAULT.
    const auto code = static_cast<uint32_t>(request);
    const int node = o->dev->node;
    const Entry *e =
        std::find_if(std::begin(kRequests), std::end(kRequests), [&](const Entry &x) { return x.request == code; });
    if (e == std::end(kRequests)) {
        log_request(node, code, nullptr, nullptr, -ENOTTY);
        return errno = ENOTTY, -1;
    }
    alignas(8) unsigned char arg[kMaxArgument] = {}, given[kMaxArgument];
    size_t size = _IOC_SIZE(code);
    bool reads = _IOC_DIR(code) & _IOC_WRITE, writes = _IOC_DIR(code) & _IOC_READ;
    if (reads && !copy_in(arg, user_arg, size)) {
        log_request(node, code, nullptr, nullptr, -EFAULT);
        return errno = EFAULT, -1;
    }
    const bool logged = log_level() > 0;
    if (logged)
        std::memcpy(given, arg, size);
    int r = handle(o, fd, *e, arg);
    if (writes && !copy_out(user_arg, arg, size) && r >= 0) // a failure's own errno stands
        r = -EFAULT;
    if (logged)
        log_request(node, code, reads ? given : nullptr, writes ? arg : nullptr, r);
    if (r < 0)
        return errno = -r, -1;
    return r;
}

} // namespace zkv4l2
