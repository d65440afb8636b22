/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The capture thread of each streaming run and the libyuv conversion from the
 * camera's NV12 into the format the program chose.
 */
#include "capture.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include "file.h"
#include "library.h"
#include "sample_pciv_host.h"
#include "zkinterpose/front.h"
#include "zklaunch/env.h"

namespace zkv4l2 {
namespace {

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
        // Through planar 4:2:0 (libyuv has no direct NV12 to YUY2), a band of rows at
        // a time, so that the planar chroma stays in the first-level cache instead of
        // making a pass of its own through memory (in the staging room behind the picture).
        constexpr int kBand = 16; // luma rows
        uint8_t *u = const_cast<uint8_t *>(nv12) + w * h * 3 / 2, *v = u + (w / 2) * (kBand / 2);
        for (int y = 0; y < h; y += kBand) {
            int rows = std::min(kBand, h - y);
            libyuv::SplitUVPlane(uv + (y / 2) * w, w, u, w / 2, v, w / 2, w / 2, rows / 2);
            libyuv::I420ToYUY2(nv12 + y * w, w, u, w / 2, v, w / 2, dst + y * bpl, bpl, w, rows);
        }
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

// One picture read, made on the capture thread itself.
struct FrameRead {
    int camera;
    uint8_t *into;
    int32_t ok = 0, len = 0;
};

void read_frame(void *arg)
{
    auto *r = static_cast<FrameRead *>(arg);
    r->ok = ReadFrameFromCamera(r->camera, r->into, &r->len);
}

// The capture thread of one streaming run: takes queued buffers in order, has
// the library read a picture into each (straight into the buffer for NV12),
// paced to the frame interval.
void pump(Device *d, unsigned gen)
{
    zki::stdout_aside(true); // the library's lines, as on its own thread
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
        uint8_t *into = direct ? b->mem : staging->data;
        uint32_t sizeimage = d->fmt.sizeimage;
        int camera = d->camera;
        uint32_t want = d->fmt.width * d->fmt.height * 3 / 2;
        d->reading_frame = true;
        lk.unlock();
        // The read on this thread, which waits for the slave itself: no hand-off
        // to the core's worker and back per picture (the core's watchdog watches the time).
        FrameRead read{camera, into};
        Outcome out = on_this_thread(read_frame, &read);
        bool good = out == Outcome::Done && read.ok == 1 && static_cast<uint32_t>(read.len) == want;
        if (good && !direct) {
            const uint8_t *picture = into;
            if (d->fmt.pixelformat != V4L2_PIX_FMT_NV12) {
                uint8_t *dst = user ? converted->data : b->mem;
                convert(d, into, dst);
                picture = dst;
            }
            if (user)
                good = user_write(b, picture, sizeimage);
        }
        lk.lock();
        d->reading_frame = false;
        d->cv.notify_all();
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

} // namespace

// Stops the streaming run, if any, and gives every buffer back to the program.
void cancel(Device *d, Lock &lk)
{
    if (d->streaming) {
        d->streaming = false;
        d->generation++;
        d->cv.notify_all();
        std::thread t = std::move(d->pump);
        d->stopping = true;
        // A frame read that never comes back keeps its thread: left to it once
        // the link is lost (its buffers are not freed then, camera.cpp).
        while (d->reading_frame && !link_lost())
            d->cv.wait_for(lk, std::chrono::milliseconds(200));
        if (d->reading_frame) {
            t.detach();
        } else {
            lk.unlock();
            if (t.joinable())
                t.join();
            lk.lock();
        }
        d->stopping = false;
        d->cv.notify_all();
    }
    d->queued.clear();
    d->done.clear();
    d->reading = nullptr;
    d->error = false;
    d->waiting = true;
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
    if (!d->staging || d->staging->size < need)
        d->staging = std::make_shared<Room>(need);
    if (d->memory == V4L2_MEMORY_USERPTR && (!d->converted || d->converted->size < d->fmt.sizeimage))
        d->converted = std::make_shared<Room>(d->fmt.sizeimage);
    if (!d->staging->data || (d->memory == V4L2_MEMORY_USERPTR && !d->converted->data))
        return -ENOMEM;
    d->streaming = true;
    d->error = false;
    d->sequence = 0;
    d->pump = std::thread(pump, d, ++d->generation);
    return 0;
}

// Waits while a capture thread is joined, so that nothing frees or hands out its buffers meanwhile.
void settled(Device *d, Lock &lk)
{
    d->cv.wait(lk, [&] { return !d->stopping; });
}

} // namespace zkv4l2
