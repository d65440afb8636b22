/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The module's library calls on the front ends' core, and the waits of the Python caller for them. */
#include "library_calls.h"

#include <zkfront/call.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "console.h"
#include "errors.h"
#include "waits.h"

namespace zkpy {

namespace {

using Clock = std::chrono::steady_clock;

int g_wake[2] = {-1, -1}; // Python's wakeup fd while the main thread waits, and its reading end
unsigned long g_main_thread = 0;

/* One call of the module, handed to the core. A call that its caller left (TIMEOUT,
 * CANCELLED) comes back through release_call, once made or taken back before its
 * turn; the next call gives back what it kept, with the GIL. */
struct Call {
    std::string what;
    std::function<void()> body;
    std::vector<PyObject *> keep; // owned references, given back with the GIL
    std::string console;
    bool entered = false;  // the body is being made, or was
    bool finished = false; // the body has run
    bool left = false;     // its caller stopped waiting
    bool released = false; // the core is done with it
    Clock::time_point started;
};

/* Never destroyed: the core's worker may still make a call while the process exits. */
std::mutex &g_mutex = *new std::mutex;
std::unordered_map<uint64_t, Call *> &g_calls = *new std::unordered_map<uint64_t, Call *>;
uint64_t g_serial = 0;
/* The process whose calls these are (0 before the first call). A copy of it made by
 * fork() has neither the core's threads nor the library's own: the link is that
 * process's alone. */
std::atomic<pid_t> g_link_owner{0};
std::atomic<bool> g_forked{false}; // this process is such a copy

void forked_child()
{
    if (g_link_owner.load() != 0)
        g_forked.store(true);
}

/* The call itself, wherever the core makes it. */
void make_call(void *arg)
{
    auto *call = static_cast<Call *>(arg);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        call->entered = true;
        call->started = Clock::now();
    }
    const unsigned long long mark = console_mark();
    call->body();
    std::string printed = console_since(mark);
    std::lock_guard<std::mutex> lock(g_mutex);
    call->console = std::move(printed);
    call->body = nullptr;
    call->finished = true;
}

/* The core hands back a call that its caller left. */
void release_call(void *arg)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    static_cast<Call *>(arg)->released = true;
}

/* Gives back what a call kept and forgets it; with the GIL. */
void collect(uint64_t serial)
{
    Call *call;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_calls.find(serial);
        if (it == g_calls.end())
            return;
        call = it->second;
        g_calls.erase(it);
    }
    for (PyObject *o : call->keep)
        Py_DECREF(o);
    delete call;
}

/* The calls that their callers left and that the core has handed back since; with the GIL. */
void collect_left()
{
    std::vector<uint64_t> done;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto &[serial, call] : g_calls)
            if (call->left && call->released)
                done.push_back(serial);
    }
    for (uint64_t s : done)
        collect(s);
}

/* A caller stops waiting for its call, which ended with `status`: a call the core
 * was never handed or has handed back is given back at once. With the GIL. */
void leave(uint64_t serial, zkfront_call_status status)
{
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_calls.find(serial);
        if (it == g_calls.end())
            return;
        it->second->left = true;
        now = it->second->released || (status != ZKFRONT_CALL_TIMEOUT && status != ZKFRONT_CALL_CANCELLED);
    }
    if (now)
        collect(serial);
}

/* What is being made now: the call that a caller waits behind. */
std::string current_what()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto &[serial, call] : g_calls)
        if (call->entered && !call->finished)
            return call->what;
    return {};
}

/* The link is stuck: a call out of its time limit is not back. */
[[noreturn]] void fail_stuck()
{
    char what[256] = "";
    zkfront_link_stuck(what, sizeof what);
    double waited = -1;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto &[serial, call] : g_calls)
            if (call->left && call->entered && !call->finished && call->what == what)
                waited = std::chrono::duration<double>(Clock::now() - call->started).count();
    }
    std::string message = std::string("the link to the slave chip is stuck: ") + what;
    if (waited >= 0)
        message += " has had no reply for " + seconds(static_cast<int>(waited * 10) / 10.0) + " s";
    else
        message += " never got its reply";
    fail(errors().link_down, message + "; is the slave chip's firmware running?");
}

[[noreturn]] void fail_timeout(const std::string &what, double timeout, const std::string &behind)
{
    fail(errors().slave_timeout,
         "no reply from the slave chip in " + seconds(timeout) +
             (behind.empty() ? " s (waiting for " + what : " s (still waiting for " + behind) +
             "); is the slave chip's firmware running?");
}

/* signal.set_wakeup_fd(fd): the former one, or -2 when it cannot be set. With the GIL, in the main thread. */
int set_wakeup_fd(int fd)
{
    static PyObject *set = [] {
        py::object f = py::module_::import("signal").attr("set_wakeup_fd");
        return f.release().ptr();
    }();
    PyObject *r = PyObject_CallFunction(set, "i", fd);
    if (r == nullptr) {
        PyErr_Clear();
        return -2;
    }
    long old = PyLong_AsLong(r);
    Py_DECREF(r);
    return static_cast<int>(old);
}

timespec until_next(bool limited, Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoll);
    if (limited)
        left = std::min(left,
                        std::max(std::chrono::nanoseconds(0),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())));
    return timespec{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
}

/* The main thread's wait, the GIL released, for a call handed to the core's
 * worker. False when the deadline (if any) passed first.
 *
 * Python runs its signal handlers in the main thread alone. It waits in poll on
 * the call's descriptor and on a pipe that it makes Python's wakeup fd for the
 * time of the wait (signal.set_wakeup_fd): whichever thread takes a signal,
 * Python's handler writes to the pipe, so Ctrl+C ends the wait at once without
 * waking the thread every poll interval. When the program has a wakeup fd of
 * its own (asyncio), that one stays, and the main thread waits in ppoll with
 * every signal let through, looking again every poll interval in case another
 * thread took the signal. */
bool wait_main(zkfront_pending *call, double timeout)
{
    const bool limited = timeout > 0;
    const auto deadline = Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited ? timeout : 0));
    const int done_fd = zkfront_call_fd(call);
    int theirs = -1;
    const bool woken = done_fd >= 0 && g_wake[1] >= 0 && (theirs = set_wakeup_fd(g_wake[1])) == -1;
    if (!woken && theirs != -2 && theirs != -1)
        set_wakeup_fd(theirs); // the program's own stays
    struct Restore {
        bool on;
        ~Restore()
        {
            if (on)
                set_wakeup_fd(-1);
        }
    } restore{woken};
    for (;;) {
        bool ok = false;
        if (woken) {
            check_signals();
            py::gil_scoped_release nogil;
            ok = zkfront_call_wait(call, 0) == 1;
            if (!ok) {
                int ms = -1;
                if (limited)
                    ms = static_cast<int>(std::max<int64_t>(
                        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
                pollfd p[2] = {{done_fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
                if (poll(p, 2, ms) > 0 && (p[1].revents & POLLIN) != 0) {
                    char bytes[64];
                    while (read(g_wake[0], bytes, sizeof bytes) > 0) {}
                }
                ok = zkfront_call_wait(call, 0) == 1;
            }
        } else if (done_fd >= 0) {
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &old);
            // A signal from now on waits, blocked, until ppoll lets it through.
            if (PyErr_CheckSignals() != 0) {
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
                throw py::error_already_set();
            }
            {
                py::gil_scoped_release nogil;
                ok = zkfront_call_wait(call, 0) == 1;
                if (!ok) {
                    timespec ts = until_next(limited, deadline);
                    pollfd p{done_fd, POLLIN, 0};
                    ppoll(&p, 1, &ts, &old);
                    ok = zkfront_call_wait(call, 0) == 1;
                }
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        } else {
            py::gil_scoped_release nogil;
            timespec ts = until_next(limited, deadline);
            ok = zkfront_call_wait(call, static_cast<int>(ts.tv_nsec / 1000000 + ts.tv_sec * 1000)) == 1;
        }
        if (ok)
            return true;
        check_signals();
        if (limited && Clock::now() >= deadline)
            return false;
    }
}

} // namespace

std::string seconds(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

void start_thread(std::function<void()> body)
{
    // Signals are for the main thread, where Python handles them; a helper never takes one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(std::move(body)).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void set_main_thread()
{
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

std::string run(const std::string &what, std::function<void()> body, double timeout, std::vector<py::object> keep)
{
    static const int watched = pthread_atfork(nullptr, nullptr, forked_child);
    (void)watched;
    if (g_link_owner.load() == 0)
        g_link_owner.store(getpid());
    if (g_forked.load()) {
        const std::string pid = std::to_string(g_link_owner.load());
        fail(errors().error,
             "the link to the slave chip belongs to PID " + pid +
                 ", of which this process is a copy made by fork(): read the pictures in PID " + pid +
                 " and pass them on");
    }
    take_console();
    collect_left();
    if (g_wake[1] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        g_wake[0] = g_wake[1] = -1;

    auto *call = new Call;
    call->what = what;
    call->body = std::move(body);
    for (auto &o : keep)
        call->keep.push_back(o.release().ptr());
    uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        serial = ++g_serial;
        g_calls.emplace(serial, call);
    }

    const bool limited = timeout > 0;
    const bool main = PyThread_get_thread_ident() == g_main_thread;
    zkfront_call_opts opts{};
    opts.what = what.c_str();
    opts.timeout_s = limited ? timeout : 0;
    opts.release = release_call;
    zkfront_call_status status;
    if (!main) {
        /* A thread other than the main one waits for nothing but the call (Python
         * raises KeyboardInterrupt in the main thread alone): without a time limit
         * it makes the call itself, in its turn; with one the core's worker makes
         * it, and the thread comes back at the limit. */
        opts.on_worker = limited ? 1 : 0;
        py::gil_scoped_release nogil;
        status = zkfront_call(make_call, call, &opts);
    } else {
        zkfront_pending *pending = zkfront_call_begin(make_call, call, &opts, &status);
        if (pending != nullptr) {
            bool ok;
            try {
                ok = wait_main(pending, timeout);
            } catch (...) {
                // KeyboardInterrupt leaves the call to the worker; the next call collects it.
                leave(serial, zkfront_call_end(pending, 0));
                throw;
            }
            status = zkfront_call_end(pending, ok ? 0 : 1);
        }
    }
    if (status == ZKFRONT_CALL_DONE || status == ZKFRONT_CALL_LATE) {
        std::string console = std::move(call->console);
        collect(serial);
        return console;
    }
    const bool entered = [&] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return call->entered;
    }();
    const std::string behind = entered ? std::string() : current_what();
    leave(serial, status);
    switch (status) {
    case ZKFRONT_CALL_STUCK: fail_stuck();
    case ZKFRONT_CALL_TIMEOUT: fail_timeout(what, timeout, behind);
    default: {
        char why[512];
        zkfront_call_report(status, what.c_str(), timeout, why, sizeof why);
        fail(errors().error, why);
    }
    }
}

} // namespace zkpy
