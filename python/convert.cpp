/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Banded colour conversion on a small pool of threads. */
#include "convert.h"

#include "library_calls.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

namespace zkpy {

namespace {

constexpr int kMinBandRows = 64; // below this a band costs more to hand out than to convert
constexpr unsigned kMaxThreads = 4;

/* Helpers that wait for bands; never destroyed, as they may wait while the process exits. */
struct Pool {
    std::mutex mutex;
    std::condition_variable work, finished;
    std::function<void(int)> band;
    int next = 0, bands = 0, busy = 0;
    uint64_t round = 0;
    unsigned helpers = 0;
};
Pool &g_pool = *new Pool;

/* Takes bands of the current round until none is left; with the pool's mutex held. */
void take_bands(std::unique_lock<std::mutex> &lock)
{
    while (g_pool.next < g_pool.bands) {
        int b = g_pool.next++;
        g_pool.busy++;
        auto band = g_pool.band;
        lock.unlock();
        band(b);
        lock.lock();
        if (--g_pool.busy == 0 && g_pool.next >= g_pool.bands)
            g_pool.finished.notify_all();
    }
}

void helper()
{
    std::unique_lock<std::mutex> lock(g_pool.mutex);
    for (;;) {
        g_pool.work.wait(lock, [] { return g_pool.next < g_pool.bands; });
        take_bands(lock);
    }
}

/* Runs band(0 .. bands - 1) on the pool and this thread. One caller at a time: a call
 * body, and the library calls are made in turn (library_calls.h). */
void run_bands(int bands, const std::function<void(int)> &band)
{
    std::unique_lock<std::mutex> lock(g_pool.mutex);
    unsigned want = std::min<unsigned>(kMaxThreads, std::max(1u, std::thread::hardware_concurrency())) - 1;
    while (g_pool.helpers < want) {
        start_thread(helper);
        g_pool.helpers++;
    }
    g_pool.band = band;
    g_pool.next = 0;
    g_pool.bands = bands;
    g_pool.work.notify_all();
    take_bands(lock);
    g_pool.finished.wait(lock, [] { return g_pool.busy == 0 && g_pool.next >= g_pool.bands; });
    g_pool.band = nullptr;
    g_pool.bands = 0;
}

void convert_rows(Target target, const uint8_t *src, int w, int h, uint8_t *dst, int r0, int r1)
{
    const size_t luma = static_cast<size_t>(w) * h;
    const uint8_t *y = src + static_cast<size_t>(r0) * w;
    const uint8_t *uv = src + luma + static_cast<size_t>(r0 / 2) * w;
    const int rows = r1 - r0;
    switch (target) {
    case Target::Rgb: libyuv::NV12ToRAW(y, w, uv, w, dst + static_cast<size_t>(r0) * w * 3, w * 3, w, rows); break;
    case Target::Bgr: libyuv::NV12ToRGB24(y, w, uv, w, dst + static_cast<size_t>(r0) * w * 3, w * 3, w, rows); break;
    case Target::I420: {
        uint8_t *u = dst + luma, *v = u + luma / 4;
        const size_t c = static_cast<size_t>(r0 / 2) * (w / 2);
        libyuv::NV12ToI420(y, w, uv, w, dst + static_cast<size_t>(r0) * w, w, u + c, w / 2, v + c, w / 2, w, rows);
        break;
    }
    }
}

} // namespace

void convert_nv12(Target target, const uint8_t *src, int w, int h, uint8_t *dst)
{
    const unsigned threads = std::min<unsigned>(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
    const int bands = std::max(1, std::min<int>(static_cast<int>(threads), h / kMinBandRows));
    if (bands == 1) {
        convert_rows(target, src, w, h, dst, 0, h);
        return;
    }
    // Bands of an even number of rows: each chroma row belongs to one band.
    const int per = ((h / bands) + 1) & ~1;
    run_bands(bands, [=](int b) {
        const int r0 = std::min(h, b * per), r1 = b == bands - 1 ? h : std::min(h, (b + 1) * per);
        if (r0 < r1)
            convert_rows(target, src, w, h, dst, r0, r1);
    });
}

} // namespace zkpy
