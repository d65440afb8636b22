/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library thread: a queue of calls, each waited for with the link timeout. */
#include "library.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "sample_pciv_host.h"
#include "zk_chip_lock.h"
#include "zkinterpose/front.h"
#include "zklaunch/env.h"

namespace zkv4l2 {
namespace {

struct Job {
    std::function<void()> fn;
    bool done = false;
};

struct Door {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> jobs;
    bool started = false;
    bool lost = false;
    int up = 0;             // 0 not tried, 1 up, else the failure as a negative errno
    pid_t parent = 0;       // in a child made by fork(): the process whose link this is
    std::timed_mutex calls; // held by whichever thread is in a library call
    bool here = false;      // a call on a caller's own thread is under way, since `since`
    bool watching = false;  // the library thread watches such calls (until one timeout without any)
    std::chrono::steady_clock::time_point since, left;
    void (*lost_hook)() = nullptr;
};

Door &door()
{
    static Door *d = new Door; // never destroyed: the thread may outlive exit handlers
    return *d;
}

void say_lost()
{
    std::fprintf(stderr, "zkv4l2: the slave chip has not answered for %d ms: the link is lost\n", link_timeout_ms());
}

std::chrono::milliseconds timeout()
{
    return std::chrono::milliseconds(link_timeout_ms());
}

// The call watched on a caller's thread outlasted the timeout: the link is lost,
// said once, every waiter woken and the hook called, outside the lock.
void lose_watched(Door &d, std::unique_lock<std::mutex> &lock)
{
    d.lost = true;
    d.watching = false;
    say_lost();
    d.cv.notify_all();
    void (*hook)() = d.lost_hook;
    lock.unlock();
    if (hook)
        hook();
}

// The library thread: runs the queued calls in turn, and watches a call that a
// caller makes on its own thread.
void serve()
{
    prctl(PR_SET_NAME, "zkv4l2-lib");
    zki::stdout_aside(true);
    Door &d = door();
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(d.mu);
            d.cv.wait(lock, [&] { return !d.jobs.empty() || (d.watching && !d.lost); });
            if (d.jobs.empty()) {
                // Calls on callers' threads: woken once a timeout, not per call. One
                // that outlasts the timeout loses the link.
                auto now = std::chrono::steady_clock::now();
                if (d.here && now >= d.since + timeout()) {
                    lose_watched(d, lock);
                    continue;
                }
                if (!d.here && now >= d.left + timeout()) {
                    d.watching = false;
                    continue;
                }
                auto due = (d.here ? d.since : d.left) + timeout();
                d.cv.wait_until(lock, due, [&] { return !d.jobs.empty() || d.lost; });
                continue;
            }
            job = d.jobs.front();
            d.jobs.pop_front();
        }
        // The job's turn; a call under way on a caller's thread is watched meanwhile.
        bool turn = false;
        while (!(turn = d.calls.try_lock_for(std::chrono::milliseconds(100)))) {
            std::unique_lock lock(d.mu);
            if (d.lost)
                break; // the job's caller has its answer (Lost)
            if (d.here && std::chrono::steady_clock::now() >= d.since + timeout()) {
                lose_watched(d, lock);
                break;
            }
        }
        if (!turn)
            continue;
        job->fn();
        d.calls.unlock();
        std::fflush(stderr);
        std::lock_guard lock(d.mu);
        job->done = true;
        d.cv.notify_all();
    }
}

} // namespace

int link_timeout_ms()
{
    static const int ms = [] {
        const char *v = std::getenv(zklaunch::env::kV4l2TimeoutMs);
        long n = v ? std::strtol(v, nullptr, 10) : 0;
        return n > 0 && n < 3600000 ? static_cast<int>(n) : 5000;
    }();
    return ms;
}

Outcome on_library(const std::function<void()> &fn)
{
    Door &d = door();
    auto job = std::make_shared<Job>();
    job->fn = fn;
    std::unique_lock lock(d.mu);
    if (d.lost || d.parent)
        return Outcome::Lost;
    if (!d.started) {
        std::thread(serve).detach();
        d.started = true;
    }
    d.jobs.push_back(job);
    d.cv.notify_all();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(link_timeout_ms());
    if (!d.cv.wait_until(lock, deadline, [&] { return job->done || d.lost; })) {
        if (!d.lost)
            say_lost();
        d.lost = true;
        d.cv.notify_all();
    }
    return job->done ? Outcome::Done : Outcome::Lost;
}

bool library_enter()
{
    Door &d = door();
    auto deadline = std::chrono::steady_clock::now() + timeout();
    {
        std::lock_guard lock(d.mu);
        if (d.lost || d.parent || !d.started)
            return false;
    }
    if (!d.calls.try_lock_until(deadline)) { // the call before it never came back
        std::lock_guard lock(d.mu);
        if (!d.lost)
            say_lost();
        d.lost = true;
        d.cv.notify_all();
        return false;
    }
    std::lock_guard lock(d.mu);
    if (d.lost) {
        d.calls.unlock();
        return false;
    }
    d.here = true;
    d.since = std::chrono::steady_clock::now();
    if (!d.watching) {
        d.watching = true;
        d.cv.notify_all();
    }
    return true;
}

Outcome library_leave()
{
    Door &d = door();
    std::fflush(stderr);
    std::lock_guard lock(d.mu);
    d.here = false;
    d.left = std::chrono::steady_clock::now();
    d.calls.unlock();
    return d.lost ? Outcome::Lost : Outcome::Done;
}

void on_lost(void (*hook)())
{
    Door &d = door();
    std::lock_guard lock(d.mu);
    d.lost_hook = hook;
}

int link_up(bool quiet)
{
    Door &d = door();
    {
        std::lock_guard lock(d.mu);
        if (d.parent) {
            std::fprintf(stderr, "zkv4l2: the link to the slave chip belongs to the parent process (PID %d)\n",
                         static_cast<int>(d.parent));
            return -EBUSY;
        }
        if (d.up != 0)
            return d.up > 0 ? 0 : d.up;
    }
    static std::mutex once;
    std::lock_guard serial(once);
    {
        std::lock_guard lock(d.mu);
        if (d.up != 0)
            return d.up > 0 ? 0 : d.up;
    }
    // Replies on control port 100 are matched by order alone: one program per chip.
    char why[160];
    if (zk_chip_lock_slave(why, sizeof why) != 0) {
        if (quiet)
            return -EBUSY;
        std::fprintf(stderr, "zkv4l2: %s\n", why);
        std::lock_guard lock(d.mu);
        return d.up = -EBUSY;
    }
    auto r = std::make_shared<int32_t>(0);
    bool done = on_library([r] { *r = MediaLibInit(); }) == Outcome::Done;
    std::lock_guard lock(d.mu);
    d.up = done && *r == 1 ? 1 : -EIO;
    if (done && *r != 1)
        std::fprintf(stderr, "zkv4l2: the link to the slave chip did not come up (MediaLibInit: %d)\n", *r);
    return d.up > 0 ? 0 : d.up;
}

void library_fork_prepare()
{
    door().mu.lock();
}

void library_fork_parent()
{
    door().mu.unlock();
}

void library_fork_child()
{
    Door &d = door();
    d.mu.unlock();
    // The parent's waiters are not here: a fresh condition variable, without them.
    new (&d.cv) std::condition_variable;
    new (&d.calls) std::timed_mutex; // a call under way is the parent's
    d.here = false;
    d.watching = false;
    if (d.started && !d.parent)
        d.parent = getppid();
}

bool link_lost()
{
    Door &d = door();
    std::lock_guard lock(d.mu);
    return d.lost;
}

} // namespace zkv4l2
