/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The link thread and the waits of the Python caller for its calls. */
#include "library_calls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "console.h"
#include "errors.h"
#include "waits.h"

namespace zkpy {

namespace {

using Clock = std::chrono::steady_clock;

/* Told when a call is done: the main thread waits on it in ppoll, where a signal ends the wait at once. */
int g_done_fd = -1;
int g_wake[2] = {-1, -1}; // Python's wakeup fd while the main thread waits, and its reading end
unsigned long g_main_thread = 0;

/* ---- the link thread ---- */

struct Call {
    std::string what;
    std::function<void()> body;
    std::vector<PyObject *> keep; // owned references, given back by the caller's side
    std::string console;
    bool done = false;
    bool timed_out = false; // its caller gave up for the time limit
    Clock::time_point started;
};

struct Link {
    std::mutex mutex;
    std::condition_variable wake, finished;
    std::shared_ptr<Call> queued;  // handed to the thread, not yet taken
    std::shared_ptr<Call> pending; // in flight until a caller collects it
    bool started = false;
};
/* Never destroyed: the thread may still be in the library when the process exits. */
Link &g_link = *new Link;
/* The process that started the link thread (0 before the first call). A copy of it
 * made by fork() has neither the thread nor the library's own: the link is that
 * process's alone. Read without the mutex, which fork() may have left held. */
std::atomic<pid_t> g_link_owner{0};

void link_thread()
{
    std::unique_lock<std::mutex> lock(g_link.mutex);
    for (;;) {
        g_link.wake.wait(lock, [] { return g_link.queued != nullptr; });
        std::shared_ptr<Call> call = std::move(g_link.queued);
        g_link.queued = nullptr;
        lock.unlock();
        uint64_t mark = console_mark();
        call->body();
        std::string printed = console_since(mark);
        lock.lock();
        call->console = std::move(printed);
        call->body = nullptr;
        call->done = true;
        g_link.finished.notify_all();
        uint64_t one = 1;
        ssize_t unused = write(g_done_fd, &one, sizeof one);
        (void)unused;
    }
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

/* Waits, the GIL released, until pred() holds under the link's mutex. False when the
 * deadline (if any) passed first.
 *
 * The main thread, where Python runs its signal handlers, waits in poll on the
 * call's eventfd and on a pipe that it makes Python's wakeup fd for the time of
 * the wait (signal.set_wakeup_fd): whichever thread takes a signal, Python's
 * handler writes to the pipe, so Ctrl+C ends the wait at once without waking
 * the thread every poll interval. When the program has a wakeup fd of its own
 * (asyncio), that one stays, and the main thread waits in ppoll with every
 * signal let through, looking again every poll interval in case another
 * thread took the signal. Other threads wait on the condition variable. */
template <typename Pred> bool wait_link(Pred pred, double timeout)
{
    const bool limited = timeout > 0;
    const auto deadline = Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited ? timeout : 0));
    const bool main = PyThread_get_thread_ident() == g_main_thread && g_done_fd >= 0;
    int theirs = -1;
    const bool woken = main && g_wake[1] >= 0 && (theirs = set_wakeup_fd(g_wake[1])) == -1;
    if (main && !woken && theirs != -2)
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
            {
                std::lock_guard<std::mutex> lock(g_link.mutex);
                ok = pred();
            }
            if (!ok) {
                int ms = -1;
                if (limited)
                    ms = static_cast<int>(std::max<int64_t>(
                        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
                pollfd p[2] = {{g_done_fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
                if (poll(p, 2, ms) > 0) {
                    uint64_t v;
                    char bytes[64];
                    if (p[0].revents & POLLIN) {
                        ssize_t unused = read(g_done_fd, &v, sizeof v);
                        (void)unused;
                    }
                    while (read(g_wake[0], bytes, sizeof bytes) > 0) {}
                }
                std::lock_guard<std::mutex> lock(g_link.mutex);
                ok = pred();
            }
        } else if (main) {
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
                {
                    std::lock_guard<std::mutex> lock(g_link.mutex);
                    ok = pred();
                }
                if (!ok) {
                    timespec ts = until_next(limited, deadline);
                    pollfd p{g_done_fd, POLLIN, 0};
                    if (ppoll(&p, 1, &ts, &old) > 0) {
                        uint64_t v;
                        ssize_t unused = read(g_done_fd, &v, sizeof v);
                        (void)unused;
                    }
                    std::lock_guard<std::mutex> lock(g_link.mutex);
                    ok = pred();
                }
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        } else {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(g_link.mutex);
            auto until = Clock::now() + kPoll;
            if (limited && deadline < until)
                until = deadline;
            ok = g_link.finished.wait_until(lock, until, pred);
        }
        if (ok)
            return true;
        check_signals();
        if (limited && Clock::now() >= deadline)
            return false;
    }
}

/* Gives back what a finished call kept; with the GIL. */
void collect(const std::shared_ptr<Call> &call)
{
    for (PyObject *o : call->keep)
        Py_DECREF(o);
    call->keep.clear();
}

std::string seconds(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

} // namespace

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
    if (const pid_t owner = g_link_owner.load(); owner != 0 && owner != getpid()) {
        const std::string pid = std::to_string(owner);
        fail(errors().error,
             "the link to the slave chip belongs to PID " + pid +
                 ", of which this process is a copy made by fork(): read the pictures in PID " + pid +
                 " and pass them on");
    }
    take_console();
    /* A thread other than the main one, without a time limit, waits for nothing but the
     * call (Python raises KeyboardInterrupt in the main thread alone): it makes the call
     * itself, in its turn, without a hand-off to the link thread and back. */
    const bool direct = !(timeout > 0) && PyThread_get_thread_ident() != g_main_thread;
    auto call = std::make_shared<Call>();
    call->what = what;
    call->body = std::move(body);
    for (auto &o : keep)
        call->keep.push_back(o.release().ptr());

    // One call at a time: a call that another caller left is finished first.
    for (;;) {
        std::shared_ptr<Call> before;
        std::string stuck;
        {
            std::lock_guard<std::mutex> lock(g_link.mutex);
            if (!g_link.started) {
                g_done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
                    g_wake[0] = g_wake[1] = -1;
                start_thread(link_thread);
                g_link.started = true;
                g_link_owner.store(getpid());
            }
            if (g_link.pending == nullptr) {
                call->started = Clock::now();
                g_link.pending = call;
                if (!direct) {
                    g_link.queued = call;
                    g_link.wake.notify_one();
                }
                break;
            }
            before = g_link.pending;
            if (before->done) {
                g_link.pending = nullptr;
            } else if (before->timed_out) {
                auto waited = std::chrono::duration<double>(Clock::now() - before->started).count();
                stuck = "the link to the slave chip is stuck: " + before->what + " has had no reply for " +
                    seconds(static_cast<int>(waited * 10) / 10.0) + " s; is the slave chip's firmware running?";
            }
        }
        if (!stuck.empty()) {
            collect(call);
            fail(errors().link_down, stuck);
        }
        if (before->done) {
            collect(before);
            continue;
        }
        bool ok = false;
        try {
            ok = wait_link([&] { return before->done || g_link.pending != before; }, timeout);
        } catch (...) {
            collect(call);
            throw;
        }
        if (!ok) {
            {
                std::lock_guard<std::mutex> lock(g_link.mutex);
                before->timed_out = true;
            }
            collect(call);
            fail(errors().slave_timeout,
                 "no reply from the slave chip in " + seconds(timeout) + " s (still waiting for " + before->what +
                     "); is the slave chip's firmware running?");
        }
    }

    if (direct) {
        // The caller's turn: its own thread makes the call, as the link thread would.
        std::string printed;
        {
            py::gil_scoped_release nogil;
            uint64_t mark = console_mark();
            call->body();
            printed = console_since(mark);
        }
        {
            std::lock_guard<std::mutex> lock(g_link.mutex);
            call->console = std::move(printed);
            call->body = nullptr;
            call->done = true;
            g_link.pending = nullptr;
            g_link.finished.notify_all();
        }
        uint64_t one = 1;
        ssize_t unused = write(g_done_fd, &one, sizeof one);
        (void)unused;
        collect(call);
        return call->console;
    }

    // KeyboardInterrupt leaves the call to the link thread; the next call collects it.
    bool ok = wait_link([&] { return call->done; }, timeout);
    {
        std::lock_guard<std::mutex> lock(g_link.mutex);
        if (ok)
            g_link.pending = nullptr;
        else
            call->timed_out = true;
    }
    if (!ok) {
        fail(errors().slave_timeout,
             "no reply from the slave chip in " + seconds(timeout) + " s (waiting for " + what +
                 "); is the slave chip's firmware running?");
    }
    collect(call);
    return call->console;
}

} // namespace zkpy
