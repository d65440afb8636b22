/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The layer's library calls through the front ends' core, each with the link timeout. */
#include "library.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <zkfront/call.h>
#include <zkfront/link.h>

#include "zkinterpose/front.h"
#include "zklaunch/env.h"

namespace zkv4l2 {
namespace {

struct Door {
    std::mutex mu;
    int up = 0;                   // 0 not tried, 1 up, else the failure as a negative errno
    bool used = false;            // the link was tried: a child made by fork() leaves it to this process
    std::atomic<pid_t> parent{0}; // in a child made by fork(): the process whose link this is
    bool lost_at_fork = false;    // in such a child: the parent's link was lost then
    void (*lost_hook)() = nullptr;
};

Door &door()
{
    static Door *d = new Door; // never destroyed: the core's threads may outlive exit handlers
    return *d;
}

void say_lost()
{
    std::fprintf(stderr, "zkv4l2: the slave chip has not answered for %d ms: the link is lost\n", link_timeout_ms());
}

double limit_s()
{
    return link_timeout_ms() / 1000.0;
}

// A call on a caller's thread outlasted the limit (on the watchdog's thread): said,
// and the hook told. The core wakes the calls waiting for their turn to find the
// link lost.
void lose_watched(const char *, double, void *)
{
    say_lost();
    void (*hook)() = nullptr;
    {
        std::lock_guard lock(door().mu);
        hook = door().lost_hook;
    }
    if (hook)
        hook();
}

/* A call handed to the worker: its function, which the core hands to
 * release_work once its caller has stopped waiting. */
void run_work(void *arg)
{
    zki::stdout_aside(true); // the library's lines, on the worker too
    (*static_cast<std::function<void()> *>(arg))();
    std::fflush(stderr);
}

void set_aside(void *)
{
    zki::stdout_aside(true);
}

void release_work(void *arg)
{
    delete static_cast<std::function<void()> *>(arg);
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
    {
        std::lock_guard lock(d.mu);
        if (d.parent)
            return Outcome::Lost;
        d.used = true;
    }
    auto *w = new std::function<void()>(fn);
    zkfront_call_opts opts{};
    opts.timeout_s = limit_s();
    opts.on_worker = 1;
    opts.release = release_work;
    switch (zkfront_call(run_work, w, &opts)) {
    case ZKFRONT_CALL_DONE: delete w; return Outcome::Done;
    case ZKFRONT_CALL_TIMEOUT: // release_work has the function; a capture thread waiting for its turn is woken
        say_lost();
        return Outcome::Lost;
    default: // never made: the link is lost, or no thread for it
        delete w;
        return Outcome::Lost;
    }
}

Outcome on_this_thread(void (*fn)(void *), void *arg)
{
    if (door().parent)
        return Outcome::Lost;
    zkfront_call_opts opts{};
    opts.timeout_s = limit_s();
    opts.on_timeout = lose_watched;
    zkfront_call_status status = zkfront_call(fn, arg, &opts);
    std::fflush(stderr);
    return status == ZKFRONT_CALL_DONE ? Outcome::Done : Outcome::Lost;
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
    // The lines of the control port's drain, and MediaLibInit's on the worker, are
    // kept off the program's standard output as every library line is.
    zki::stdout_aside(true);
    zkfront_call_opts worker{};
    worker.timeout_s = limit_s();
    worker.on_worker = 1;
    zkfront_call(set_aside, nullptr, &worker);
    // Replies on control port 100 are matched by order alone: one program per chip,
    // and none left from a former one.
    zkfront_up_opts opts{};
    opts.call = worker;
    opts.drain = 1; // what a former program left on the control port
    char why[512];
    zkfront_call_status call = ZKFRONT_CALL_DONE;
    zkfront_up_status up = zkfront_bring_up(&opts, why, sizeof why, &call, nullptr);
    zki::stdout_aside(false);
    if (up == ZKFRONT_UP_BUSY && quiet)
        return -EBUSY;
    if (up == ZKFRONT_UP_CALL && call == ZKFRONT_CALL_TIMEOUT)
        say_lost();
    else if (up != ZKFRONT_UP_OK)
        std::fprintf(stderr, "zkv4l2: %s\n", why);
    std::lock_guard lock(d.mu);
    d.used = d.used || up != ZKFRONT_UP_BUSY; // past the lock: the link is this process's
    d.up = up == ZKFRONT_UP_OK ? 1 : up == ZKFRONT_UP_BUSY ? -EBUSY : -EIO;
    return d.up > 0 ? 0 : d.up;
}

void library_fork_prepare()
{
    Door &d = door();
    d.mu.lock();
    // The child cannot ask the core (a thread it does not have may hold its lock).
    d.lost_at_fork = zkfront_link_stuck(nullptr, 0) != 0;
}

void library_fork_parent()
{
    door().mu.unlock();
}

void library_fork_child()
{
    Door &d = door();
    d.mu.unlock();
    if (d.used && !d.parent)
        d.parent = getppid();
}

bool link_lost()
{
    Door &d = door();
    if (d.parent)
        return d.lost_at_fork;
    return zkfront_link_stuck(nullptr, 0) != 0;
}

} // namespace zkv4l2
