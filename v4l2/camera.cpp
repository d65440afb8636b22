/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The cameras as V4L2 capture devices: the format table, the buffers and their
 * queue, the capture thread that fills them through the library, and one
 * function per request, chosen from one table. Requests, errno values and
 * buffer states follow what the kernel's own capture drivers (videobuf2) do.
 */
#include "camera.h"

#include <errno.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include "library.h"
#include "sample_pciv_host.h"
#include "zk_camera_rules.h"
#include "zkinterpose/front.h"
#include "zklaunch/env.h"

namespace zkv4l2 {
namespace {

constexpr int kVideoMajor = 81;
constexpr uint32_t kMaxBuffers = 32;
constexpr uint32_t kReadBuffers = 2;
// Sizes the frame buffer holds: the library's buffer is three bytes per pixel of 3840x2160.
constexpr uint32_t kMaxWidth = 3840, kMaxHeight = 2160;
static_assert(uint64_t(kMaxWidth) * kMaxHeight * 3 / 2 <= ZK_PICTURE_MAX_BYTES);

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

constexpr v4l2_fract kIntervals[] = {{1, 30}, {1, 25}, {1, 15}, {1, 10}};

uint32_t clamp_even(uint32_t v, uint32_t hi)
{
    return std::clamp<uint32_t>(v & ~1u, ZK_PICTURE_MIN_SIDE, hi);
}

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

size_t page_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t page_align(uint64_t n)
{
    return (n + page_size() - 1) / page_size() * page_size();
}

// The mmap offset of buffer `index`: a cookie, as videobuf2 makes it (the buffer's
// number above the page and plane bits), so that buffers of any size have offsets
// of their own within the 32 bits that v4l2_buffer holds.
uint32_t mmap_offset(uint32_t index)
{
    unsigned shift = static_cast<unsigned>(__builtin_ctzl(page_size())) + 3;
    return index << shift;
}
static_assert(uint64_t(kMaxBuffers) << (16 + 3) <= UINT32_MAX, "offsets fit 32 bits even with 64 KiB pages");

/* ---- the program's memory ----
 * The layer touches the program's memory only through the kernel's copy between
 * processes (on itself), as a kernel driver does through copy_to_user: a bad
 * address is EFAULT, never a signal in the layer. Where the system refuses that
 * call (a seccomp filter), a plain copy stands in. */

std::atomic<bool> g_plain_copies{false};

bool plain_fallback(int err)
{
    if (err != ENOSYS && err != EPERM)
        return false;
    g_plain_copies = true;
    return true;
}

// n bytes from the program's address `from` into the layer's `to`.
bool copy_in(void *to, const void *from, size_t n)
{
    if (n == 0)
        return true;
    if (!g_plain_copies.load(std::memory_order_relaxed)) {
        iovec local{to, n}, remote{const_cast<void *>(from), n};
        ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(n))
            return true;
        if (r >= 0 || !plain_fallback(errno))
            return false;
    }
    std::memcpy(to, from, n);
    return true;
}

// n bytes of the layer's `from` to the program's address `to`.
bool copy_out(void *to, const void *from, size_t n)
{
    if (n == 0)
        return true;
    if (!g_plain_copies.load(std::memory_order_relaxed)) {
        iovec local{const_cast<void *>(from), n}, remote{to, n};
        ssize_t r = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(n))
            return true;
        if (r >= 0 || !plain_fallback(errno))
            return false;
    }
    std::memcpy(to, from, n);
    return true;
}

// Whether [p, p + n) is memory the program may write, checked as a driver's
// pinning of user pages checks it: mapped, writable, backed (no SIGBUS). The
// pages are made present for writing (MADV_POPULATE_WRITE); without that advice
// (Linux before 5.14) the process's map list says.
bool writable_by_maps(uintptr_t start, uintptr_t end)
{
    FILE *f = std::fopen("/proc/self/maps", "re");
    if (!f)
        return false;
    char line[512];
    uintptr_t at = start;
    while (at < end && std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3)
            continue;
        if (hi <= at)
            continue;
        if (lo > at || perms[1] != 'w')
            break;
        at = hi;
    }
    std::fclose(f);
    return at >= end;
}

bool writable(unsigned long p, uint64_t n)
{
    if (n == 0 || p + n < p)
        return false;
    uintptr_t start = p & ~(page_size() - 1), end = static_cast<uintptr_t>(page_align(p + n));
    static const bool advice = [] {
        // Known advice on a page of our own says whether the kernel has it.
        void *probe =
            zki::libc().mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        bool ok = probe != MAP_FAILED && madvise(probe, page_size(), MADV_POPULATE_WRITE) == 0;
        if (probe != MAP_FAILED)
            zki::libc().munmap(probe, page_size());
        return ok;
    }();
    if (advice) {
        int r;
        do
            r = madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
        while (r != 0 && errno == EINTR);
        return r == 0;
    }
    return writable_by_maps(start, end);
}

} // namespace

/* ---- buffers, devices, opens ---- */

enum class State { Dequeued, Prepared, Queued, Active, Done };

struct Buffer {
    uint32_t index = 0;
    uint32_t memory = 0;
    uint32_t length = 0; // what the buffer holds (MMAP) or must hold (USERPTR)
    uint32_t offset = 0; // MMAP: the mmap offset
    int memfd = -1;      // MMAP: the pages, shared with every mapping of the program
    uint8_t *mem = nullptr;
    unsigned long userptr = 0; // USERPTR: the program's buffer, as last queued
    uint32_t ulength = 0;
    bool gone = false; // USERPTR: the program unmapped part of it while it was queued
    State state = State::Dequeued;
    bool error = false;
    uint32_t bytesused = 0, sequence = 0;
    timeval timestamp{};
    std::atomic<int> mapped{0};
};

struct Device {
    int camera = 0, node = 0;
    std::mutex mu;
    std::condition_variable cv;
    v4l2_pix_format fmt{};
    v4l2_fract interval = kIntervals[0];
    int prios[4] = {};     // opens at each priority
    Open *owner = nullptr; // the open that owns the queue
    uint32_t memory = 0;
    std::vector<Buffer *> bufs;
    bool inherited = false; // the queue is the parent's: this process is a child made by fork()
    bool streaming = false;
    bool error = false;      // the link was lost while streaming
    unsigned generation = 0; // of the capture thread; a STREAMOFF ends one
    bool stopping = false;   // a capture thread is being joined: its buffer may still be written
    std::deque<Buffer *> queued, done;
    uint32_t sequence = 0;
    std::thread pump;
    bool fileio = false; // read() owns the queue
    Buffer *reading = nullptr;
    size_t read_pos = 0;
    std::shared_ptr<std::vector<uint8_t>> staging;   // NV12 picture before conversion
    std::shared_ptr<std::vector<uint8_t>> converted; // USERPTR: the picture before it goes to the program
};

struct Open {
    Device *dev = nullptr;
    int efd = -1; // the layer's own number of the open's eventfd
    int prio = V4L2_PRIORITY_DEFAULT;
    bool readable = false;
    int refs = 1;
};

namespace {

// Function-local tables: munmap reaches the layer from other libraries' constructors.
std::mutex g_devices_lock;
std::map<int, Device *> &devices()
{
    static auto *m = new std::map<int, Device *>;
    return *m;
}

struct Mapping {
    Buffer *buf; // null once the buffer is freed (the pages live on in the mapping)
    size_t len;
};
std::mutex g_maps_lock;
std::atomic<int> g_mapped{0};
std::map<uintptr_t, Mapping> &maps()
{
    static auto *m = new std::map<uintptr_t, Mapping>;
    return *m;
}

using Lock = std::unique_lock<std::mutex>;

// The USERPTR buffers queued in the program's memory. A munmap over one marks it
// gone, so that its picture is an error rather than a write into whatever is mapped
// there next; it waits for a write into the buffer that is under way.
struct UserRange {
    Buffer *buf;
    uintptr_t start, end;
};
std::mutex g_user_lock;
std::atomic<int> g_user_count{0};
std::vector<UserRange> &user_ranges()
{
    static auto *v = new std::vector<UserRange>;
    return *v;
}

void user_hold(Buffer *b)
{
    std::lock_guard lock(g_user_lock);
    b->gone = false;
    UserRange r{b, b->userptr, b->userptr + b->ulength};
    auto &v = user_ranges();
    auto it = std::find_if(v.begin(), v.end(), [&](const UserRange &x) { return x.buf == b; });
    if (it != v.end())
        *it = r;
    else
        v.push_back(r);
    g_user_count = static_cast<int>(v.size());
}

void user_drop(Buffer *b)
{
    std::lock_guard lock(g_user_lock);
    auto &v = user_ranges();
    std::erase_if(v, [&](const UserRange &x) { return x.buf == b; });
    g_user_count = static_cast<int>(v.size());
}

// The picture into the program's buffer: false when the program unmapped it.
bool user_write(Buffer *b, const uint8_t *picture, size_t n)
{
    std::lock_guard lock(g_user_lock);
    return !b->gone && copy_out(reinterpret_cast<void *>(b->userptr), picture, n);
}

std::mutex g_opens_lock;
std::vector<Open *> &spare_opens()
{
    static auto *v = new std::vector<Open *>;
    return *v;
}

// The open's eventfd is readable while a finished buffer waits for it (or the link is lost).
void refresh(Device *d)
{
    Open *o = d->owner;
    if (!o)
        return;
    bool want = !d->done.empty() || d->error;
    if (want == o->readable)
        return;
    uint64_t one = 1;
    if (want)
        (void)!zki::libc().write(o->efd, &one, sizeof one);
    else
        (void)!zki::libc().read(o->efd, &one, sizeof one);
    o->readable = want;
}

bool nonblocking(int fd)
{
    int fl = zki::libc().fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

Buffer *new_buffer(Device *d, uint32_t memory, uint32_t length)
{
    auto *b = new Buffer;
    b->index = static_cast<uint32_t>(d->bufs.size());
    b->memory = memory;
    b->length = length;
    if (memory == V4L2_MEMORY_MMAP) {
        uint64_t size = page_align(length);
        b->memfd = memfd_create("zkv4l2-buffer", MFD_CLOEXEC);
        void *p = MAP_FAILED;
        if (b->memfd >= 0 && ftruncate(b->memfd, static_cast<off_t>(size)) == 0)
            p = zki::libc().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b->memfd, 0);
        if (p == MAP_FAILED) {
            if (b->memfd >= 0)
                zki::libc().close(b->memfd);
            delete b;
            return nullptr;
        }
        b->mem = static_cast<uint8_t *>(p);
        b->offset = mmap_offset(b->index);
    }
    d->bufs.push_back(b);
    return b;
}

// Frees the buffers; the program's mappings keep their pages (orphaned buffers).
void free_buffers(Device *d)
{
    bool lost = link_lost(); // a call that never came back may still write into them
    for (Buffer *b : d->bufs) {
        {
            std::lock_guard lock(g_maps_lock);
            for (auto &[addr, m] : maps())
                if (m.buf == b)
                    m.buf = nullptr;
        }
        if (b->memory == V4L2_MEMORY_USERPTR)
            user_drop(b);
        if (b->memory == V4L2_MEMORY_MMAP && !lost) {
            zki::libc().munmap(b->mem, page_align(b->length));
            zki::libc().close(b->memfd);
        }
        if (!lost)
            delete b;
    }
    d->bufs.clear();
    d->queued.clear();
    d->done.clear();
    d->reading = nullptr;
    d->memory = 0;
}

void convert(const Device *d, const uint8_t *nv12, uint8_t *dst)
{
    int w = static_cast<int>(d->fmt.width), h = static_cast<int>(d->fmt.height);
    const uint8_t *uv = nv12 + w * h;
    int bpl = static_cast<int>(d->fmt.bytesperline);
    switch (d->fmt.pixelformat) {
    case V4L2_PIX_FMT_YUV420:
        libyuv::NV12ToI420(nv12, w, uv, w, dst, w, dst + w * h, w / 2, dst + w * h + (w / 2) * (h / 2), w / 2, w, h);
        break;
    case V4L2_PIX_FMT_YUYV: {
        // Through planar 4:2:0 (libyuv has no direct NV12 to YUY2), in the staging room behind the picture.
        uint8_t *u = const_cast<uint8_t *>(nv12) + w * h * 3 / 2, *v = u + (w / 2) * (h / 2);
        libyuv::SplitUVPlane(uv, w, u, w / 2, v, w / 2, w / 2, h / 2);
        libyuv::I420ToYUY2(nv12, w, u, w / 2, v, w / 2, dst, bpl, w, h);
        break;
    }
    case V4L2_PIX_FMT_RGB24: // R, G, B in memory: libyuv's RAW
        libyuv::NV12ToRAW(nv12, w, uv, w, dst, bpl, w, h);
        break;
    case V4L2_PIX_FMT_BGR24: // B, G, R in memory: libyuv's RGB24
        libyuv::NV12ToRGB24(nv12, w, uv, w, dst, bpl, w, h);
        break;
    }
}

// Pictures come paced to the frame interval, unless ZKV4L2_PACE=0 asks for them as
// fast as the slave serves (for measurements).
bool paced()
{
    static const bool on = [] {
        const char *v = std::getenv(zklaunch::env::kV4l2Pace);
        return !(v && std::strcmp(v, "0") == 0);
    }();
    return on;
}

// The capture thread of one streaming run: takes queued buffers in order, has
// the library read a picture into each (straight into the buffer for NV12),
// paced to the frame interval.
void pump(Device *d, unsigned gen)
{
    auto due = std::chrono::steady_clock::now();
    Lock lk(d->mu);
    auto running = [&] { return d->streaming && d->generation == gen; };
    while (running()) {
        if (d->queued.empty()) {
            d->cv.wait(lk);
            continue;
        }
        if (d->cv.wait_until(lk, due, [&] { return !running(); }))
            break;
        if (d->queued.empty())
            continue;
        Buffer *b = d->queued.front();
        d->queued.pop_front();
        b->state = State::Active;
        // Straight into the layer's own buffer for NV12; the program's memory only
        // through the kernel's copy (user_write), which a bad page cannot fault.
        bool user = b->memory == V4L2_MEMORY_USERPTR;
        bool direct = d->fmt.pixelformat == V4L2_PIX_FMT_NV12 && !user;
        auto staging = d->staging; // kept alive for a call that outlives the run
        auto converted = d->converted;
        uint8_t *into = direct ? b->mem : staging->data();
        uint32_t sizeimage = d->fmt.sizeimage;
        int camera = d->camera;
        uint32_t want = d->fmt.width * d->fmt.height * 3 / 2;
        lk.unlock();
        auto res = std::make_shared<std::pair<int32_t, int32_t>>(0, 0);
        Outcome out = on_library([res, camera, into] { res->first = ReadFrameFromCamera(camera, into, &res->second); });
        bool good = out == Outcome::Done && res->first == 1 && static_cast<uint32_t>(res->second) == want;
        if (good && !direct) {
            const uint8_t *picture = into;
            if (d->fmt.pixelformat != V4L2_PIX_FMT_NV12) {
                uint8_t *dst = user ? converted->data() : b->mem;
                convert(d, into, dst);
                picture = dst;
            }
            if (user)
                good = user_write(b, picture, sizeimage);
        }
        lk.lock();
        if (!running())
            break;
        if (out == Outcome::Lost) {
            std::fprintf(stderr, "zkv4l2: /dev/video%d: no picture from camera %d: the link is lost\n", d->node,
                         camera);
            d->error = true;
            b->state = State::Queued;
            d->queued.push_front(b);
            refresh(d);
            d->cv.notify_all();
            break;
        }
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        b->timestamp = {ts.tv_sec, ts.tv_nsec / 1000};
        b->sequence = d->sequence++;
        b->bytesused = good ? d->fmt.sizeimage : 0;
        b->error = !good;
        b->state = State::Done;
        d->done.push_back(b);
        refresh(d);
        d->cv.notify_all();
        if (paced())
            due += std::chrono::microseconds(1000000LL * d->interval.numerator / d->interval.denominator);
        if (auto now = std::chrono::steady_clock::now(); due < now)
            due = now;
    }
}

// Stops the streaming run, if any, and gives every buffer back to the program.
void cancel(Device *d, Lock &lk)
{
    if (d->streaming) {
        d->streaming = false;
        d->generation++;
        d->cv.notify_all();
        std::thread t = std::move(d->pump);
        d->stopping = true;
        lk.unlock();
        if (t.joinable())
            t.join();
        lk.lock();
        d->stopping = false;
        d->cv.notify_all();
    }
    d->queued.clear();
    d->done.clear();
    d->reading = nullptr;
    d->error = false;
    for (Buffer *b : d->bufs) {
        b->state = State::Dequeued;
        b->error = false;
    }
    refresh(d);
    d->cv.notify_all();
}

// Starts streaming: the link up, the slave told the picture size, the capture thread.
int start(Device *d)
{
    if (int up = link_up(); up != 0)
        return up;
    int camera = d->camera;
    auto size = std::make_shared<std::array<int32_t, 2>>(
        std::array<int32_t, 2>{static_cast<int32_t>(d->fmt.width), static_cast<int32_t>(d->fmt.height)});
    auto ok = std::make_shared<int32_t>(0);
    if (on_library([=] { *ok = SetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_SIZE, size->data()); }) != Outcome::Done)
        return -EIO;
    if (*ok != 1) {
        std::fprintf(stderr, "zkv4l2: /dev/video%d: camera %d does not take the size %ux%u\n", d->node, camera,
                     d->fmt.width, d->fmt.height);
        return -EIO;
    }
    // Room for the NV12 picture and, for YUYV, its planar chroma.
    size_t need = size_t(d->fmt.width) * d->fmt.height * 2;
    if (!d->staging || d->staging->size() < need)
        d->staging = std::make_shared<std::vector<uint8_t>>(need);
    if (d->memory == V4L2_MEMORY_USERPTR && (!d->converted || d->converted->size() < d->fmt.sizeimage))
        d->converted = std::make_shared<std::vector<uint8_t>>(d->fmt.sizeimage);
    d->streaming = true;
    d->error = false;
    d->sequence = 0;
    d->pump = std::thread(pump, d, ++d->generation);
    return 0;
}

void fill(const Device *d, const Buffer *b, v4l2_buffer *vb)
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
    (void)d;
}

uint32_t buf_caps()
{
    return V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
}

bool memory_ok(uint32_t memory)
{
    return memory == V4L2_MEMORY_MMAP || memory == V4L2_MEMORY_USERPTR;
}

// The queue belongs to another open, or to the parent of this forked process.
bool busy(const Open *o)
{
    return (o->dev->owner && o->dev->owner != o) || o->dev->inherited;
}

int wait_done(Open *o, int fd, Lock &lk)
{
    Device *d = o->dev;
    while (d->done.empty()) {
        if (d->error || link_lost())
            return -EIO;
        if (!d->streaming)
            return -EINVAL;
        if (nonblocking(fd))
            return -EAGAIN;
        d->cv.wait_for(lk, std::chrono::milliseconds(200));
    }
    return 0;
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
    std::snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "zkpciv camera %d", c.d->camera);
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

int enum_frameintervals(Call &, v4l2_frmivalenum *iv)
{
    if (!format_of(iv->pixel_format) || !size_ok(iv->width, iv->height) || iv->index >= std::size(kIntervals))
        return -EINVAL;
    v4l2_frmivalenum r{};
    r.index = iv->index;
    r.pixel_format = iv->pixel_format;
    r.width = iv->width;
    r.height = iv->height;
    r.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    r.discrete = kIntervals[iv->index];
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
    v4l2_fract t = p->parm.capture.timeperframe;
    // The nearest interval the device offers; 0/0 (or any zero) asks for the default.
    v4l2_fract best = kIntervals[0];
    if (t.numerator && t.denominator) {
        double want = double(t.numerator) / t.denominator, diff = 1e30;
        for (const v4l2_fract &i : kIntervals)
            if (double d = std::abs(double(i.numerator) / i.denominator - want); d < diff) {
                diff = d;
                best = i;
            }
    }
    c.d->interval = best;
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
    fill(c.d, b, vb);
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
    fill(c.d, b, vb);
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
    c.d->cv.notify_all();
    fill(c.d, b, vb);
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
    fill(d, b, vb);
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
    {VIDIOC_G_FMT, as(g_fmt), false},
    {VIDIOC_S_FMT, as(s_fmt), true},
    {VIDIOC_TRY_FMT, as(try_fmt), false},
    {VIDIOC_ENUM_FRAMESIZES, as(enum_framesizes), false},
    {VIDIOC_ENUM_FRAMEINTERVALS, as(enum_frameintervals), false},
    {VIDIOC_G_PARM, as(g_parm), false},
    {VIDIOC_S_PARM, as(s_parm), true},
    {VIDIOC_REQBUFS, as(reqbufs), true},
    {VIDIOC_CREATE_BUFS, as(create_bufs), true},
    {VIDIOC_QUERYBUF, as(querybuf), false},
    {VIDIOC_PREPARE_BUF, as(prepare_buf), false},
    {VIDIOC_QBUF, as(qbuf), false},
    {VIDIOC_DQBUF, as(dqbuf), false},
    {VIDIOC_STREAMON, as(streamon), true},
    {VIDIOC_STREAMOFF, as(streamoff), true},
};
// Room for the largest argument of the table's requests.
constexpr size_t kMaxArgument = 256;
static_assert(sizeof(v4l2_format) <= kMaxArgument && sizeof(v4l2_create_buffers) <= kMaxArgument &&
              sizeof(v4l2_buffer) <= kMaxArgument && sizeof(v4l2_streamparm) <= kMaxArgument &&
              sizeof(v4l2_capability) <= kMaxArgument && sizeof(v4l2_input) <= kMaxArgument &&
              sizeof(v4l2_fmtdesc) <= kMaxArgument && sizeof(v4l2_frmsizeenum) <= kMaxArgument &&
              sizeof(v4l2_frmivalenum) <= kMaxArgument);

void settled(Device *d, Lock &lk);

void release(Open *o)
{
    Device *d = o->dev;
    Lock lk(d->mu);
    settled(d, lk);
    if (d->owner == o && !d->inherited) {
        if (d->fileio || d->streaming || !d->bufs.empty()) {
            cancel(d, lk);
            free_buffers(d);
        }
        d->fileio = false;
        d->owner = nullptr;
    }
    d->prios[o->prio]--;
    zki::libc().close(o->efd);
    o->efd = -1;
    // Recycled, never freed: another thread of the program may still be inside a
    // request on it (a DQBUF that the close ends), as the kernel keeps a file
    // until its last call.
    std::lock_guard pool(g_opens_lock);
    spare_opens().push_back(o);
}

// Waits while a capture thread is joined, so that nothing frees or hands out its buffers meanwhile.
void settled(Device *d, Lock &lk)
{
    d->cv.wait(lk, [&] { return !d->stopping; });
}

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
    Call c{o, d, fd, lk};
    return e.fn(c, arg);
}

/* fork(): every lock of the layer is held across it (in one order: the devices'
 * table, each device, the tables of mappings, user buffers and opens, the library's
 * door), so that the child finds none held by a thread it does not have. The
 * child has neither the capture threads nor the library's: a queue with buffers
 * stays the parent's, and its requests fail at once with EBUSY. */
void fork_prepare()
{
    g_devices_lock.lock();
    for (auto &[camera, d] : devices())
        d->mu.lock();
    g_maps_lock.lock();
    g_user_lock.lock();
    g_opens_lock.lock();
    library_fork_prepare();
}

void fork_parent()
{
    library_fork_parent();
    g_opens_lock.unlock();
    g_user_lock.unlock();
    g_maps_lock.unlock();
    for (auto &[camera, d] : devices())
        d->mu.unlock();
    g_devices_lock.unlock();
}

void fork_child()
{
    library_fork_child();
    g_opens_lock.unlock();
    g_user_lock.unlock();
    g_maps_lock.unlock();
    for (auto &[camera, d] : devices()) {
        if (d->owner || d->streaming || d->fileio || !d->bufs.empty())
            d->inherited = true;
        d->stopping = false; // a join under way is the parent's
        d->mu.unlock();
        new (&d->cv) std::condition_variable; // without the parent's waiters
    }
    g_devices_lock.unlock();
}

} // namespace

Device *device(int camera, int node)
{
    static const bool forks = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;
    (void)forks;
    std::lock_guard lock(g_devices_lock);
    Device *&d = devices()[camera];
    if (!d) {
        d = new Device;
        d->camera = camera;
        d->node = node;
        v4l2_pix_format p{};
        p.width = ZK_PICTURE_DEFAULT_WIDTH;
        p.height = ZK_PICTURE_DEFAULT_HEIGHT;
        p.pixelformat = V4L2_PIX_FMT_NV12;
        adjust(p);
        d->fmt = p;
    }
    return d;
}

int open_device(Device *dev, int flags, Open **out)
{
    int efd = eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (efd < 0)
        return -1;
    int own = zki::libc().fcntl(efd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        int e = errno;
        zki::libc().close(efd);
        errno = e;
        return -1;
    }
    Open *o = nullptr;
    {
        std::lock_guard pool(g_opens_lock);
        if (!spare_opens().empty()) {
            o = spare_opens().back();
            spare_opens().pop_back();
        }
    }
    if (o)
        *o = Open{};
    else
        o = new Open;
    o->dev = dev;
    o->efd = own;
    {
        std::lock_guard lock(dev->mu);
        dev->prios[o->prio]++;
    }
    *out = o;
    return efd;
}

void open_dup(Open *o)
{
    std::lock_guard lock(o->dev->mu);
    o->refs++;
}

void open_forget(Open *o)
{
    {
        std::lock_guard lock(o->dev->mu);
        if (--o->refs > 0)
            return;
    }
    release(o);
}

int open_ioctl(Open *o, int fd, unsigned long request, void *user_arg)
{
    // As the kernel: the request's low 32 bits name it (a sign-extended code works),
    // and the argument is copied in and out, so that a bad address is EFAULT.
    const auto code = static_cast<uint32_t>(request);
    const Entry *e =
        std::find_if(std::begin(kRequests), std::end(kRequests), [&](const Entry &x) { return x.request == code; });
    if (e == std::end(kRequests))
        return errno = ENOTTY, -1;
    alignas(8) unsigned char arg[kMaxArgument] = {};
    size_t size = _IOC_SIZE(code);
    if ((_IOC_DIR(code) & _IOC_WRITE) && !copy_in(arg, user_arg, size))
        return errno = EFAULT, -1;
    int r = handle(o, fd, *e, arg);
    if ((_IOC_DIR(code) & _IOC_READ) && !copy_out(user_arg, arg, size))
        return errno = EFAULT, -1;
    if (r < 0)
        return errno = -r, -1;
    return r;
}

ssize_t open_read(Open *o, int fd, void *buf, size_t n)
{
    Device *d = o->dev;
    Lock lk(d->mu);
    settled(d, lk);
    if (busy(o) || (!d->fileio && (!d->bufs.empty() || d->streaming)))
        return errno = EBUSY, -1;
    if (!d->fileio) {
        for (uint32_t i = 0; i < kReadBuffers; i++)
            if (!new_buffer(d, V4L2_MEMORY_MMAP, d->fmt.sizeimage)) {
                free_buffers(d);
                return errno = ENOMEM, -1;
            }
        d->memory = V4L2_MEMORY_MMAP;
        d->owner = o;
        d->fileio = true;
        for (Buffer *b : d->bufs) {
            b->state = State::Queued;
            d->queued.push_back(b);
        }
        if (int err = start(d)) {
            cancel(d, lk);
            free_buffers(d);
            d->fileio = false;
            d->owner = nullptr;
            return errno = -err, -1;
        }
    }
    for (;;) {
        if (!d->reading) {
            if (int err = wait_done(o, fd, lk))
                return errno = -err, -1;
            d->reading = d->done.front();
            d->done.pop_front();
            d->reading->state = State::Dequeued;
            d->read_pos = 0;
            refresh(d);
        }
        Buffer *b = d->reading;
        size_t take = std::min<size_t>(n, b->bytesused - std::min<size_t>(d->read_pos, b->bytesused));
        std::memcpy(buf, b->mem + d->read_pos, take);
        d->read_pos += take;
        if (d->read_pos >= b->bytesused) {
            d->reading = nullptr;
            b->state = State::Queued;
            d->queued.push_back(b);
            d->cv.notify_all();
        }
        if (take > 0 || n == 0)
            return static_cast<ssize_t>(take);
    }
}

void *open_mmap(Open *o, void *addr, size_t len, int prot, int flags, off_t off)
{
    Device *d = o->dev;
    Lock lk(d->mu);
    settled(d, lk);
    auto failed = [](int e) {
        errno = e;
        return MAP_FAILED;
    };
    if (d->fileio)
        return failed(EBUSY);
    if (!(flags & MAP_SHARED) || !(prot & PROT_READ) || len == 0)
        return failed(EINVAL);
    Buffer *b = nullptr;
    for (Buffer *x : d->bufs)
        if (x->memory == V4L2_MEMORY_MMAP && off >= 0 && x->offset == static_cast<uint64_t>(off))
            b = x;
    if (!b || len > page_align(b->length))
        return failed(EINVAL);
    void *p = zki::libc().mmap(addr, len, prot, flags, b->memfd, 0);
    if (p == MAP_FAILED)
        return p;
    b->mapped++;
    std::lock_guard lock(g_maps_lock);
    maps()[reinterpret_cast<uintptr_t>(p)] = {b, len};
    g_mapped = static_cast<int>(maps().size());
    return p;
}

void unmapped(void *addr, size_t len)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (g_user_count.load() > 0) {
        std::lock_guard lock(g_user_lock);
        for (UserRange &r : user_ranges())
            if (r.start < a + len && a < r.end)
                r.buf->gone = true;
    }
    if (g_mapped.load() == 0)
        return;
    std::lock_guard lock(g_maps_lock);
    for (auto it = maps().lower_bound(a); it != maps().end() && it->first < a + len;) {
        if (it->second.buf)
            it->second.buf->mapped--;
        it = maps().erase(it);
    }
    g_mapped = static_cast<int>(maps().size());
}

void device_stat(const Device *dev, struct stat *st)
{
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 5);
    st->st_ino = 0x7a6b0000u + static_cast<unsigned>(dev->node);
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_rdev = makedev(kVideoMajor, dev->node);
    st->st_blksize = 4096;
}

void open_stat(const Open *o, struct stat *st)
{
    device_stat(o->dev, st);
}

} // namespace zkv4l2
