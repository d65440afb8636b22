/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The link thread, the waits of the Python caller and the library's console. */
#include "link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <zkfront/chip_devices.h>

namespace zkpy {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(10); // the library's own poll interval

/* Told when a call is done: the main thread waits on it in ppoll, where a signal ends the wait at once. */
int g_done_fd = -1;
int g_wake[2] = {-1, -1}; // Python's wakeup fd while the main thread waits, and its reading end
unsigned long g_main_thread = 0;

/* ---- the console ---- */

struct Console {
    std::mutex mutex;
    std::string tail;     // the last lines printed, for the reasons
    uint64_t written = 0; // bytes printed since the module took the stream
    std::atomic<bool> quiet{false};
    std::once_flag taken;
};
/* Never destroyed: the library may print while the process exits. */
Console &g_console = *new Console;
constexpr std::size_t kTailMax = 64 * 1024;

ssize_t console_write(void *, const char *buf, size_t n)
{
    if (!g_console.quiet.load(std::memory_order_relaxed)) {
        for (size_t off = 0; off < n;) {
            ssize_t w = write(STDERR_FILENO, buf + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
    }
    std::lock_guard<std::mutex> lock(g_console.mutex);
    g_console.tail.append(buf, n);
    if (g_console.tail.size() > kTailMax)
        g_console.tail.erase(0, g_console.tail.size() - kTailMax / 2);
    g_console.written += n;
    return static_cast<ssize_t>(n);
}

uint64_t console_mark()
{
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g_console.mutex);
    return g_console.written;
}

std::string console_since(uint64_t mark)
{
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g_console.mutex);
    uint64_t n = std::min<uint64_t>(g_console.written - mark, g_console.tail.size());
    return g_console.tail.substr(g_console.tail.size() - n);
}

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

void check_signals()
{
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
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

Errors &errors()
{
    static Errors e;
    return e;
}

void fail(PyObject *type, const std::string &message)
{
    throw Failure{type, message, -1, {}};
}

void take_console()
{
    std::call_once(g_console.taken, [] {
        static cookie_io_functions_t io = {nullptr, console_write, nullptr, nullptr};
        FILE *f = fopencookie(nullptr, "w", io);
        if (f == nullptr)
            return; // the lines stay where they were
        std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
        std::fflush(stdout);
        stdout = f;
    });
}

void set_quiet(bool q)
{
    g_console.quiet.store(q);
}

bool quiet()
{
    return g_console.quiet.load();
}

std::string last_line(const std::string &console)
{
    std::string s = console;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    if (s.empty())
        return "the library printed nothing";
    auto nl = s.rfind('\n');
    std::string line = nl == std::string::npos ? s : s.substr(nl + 1);
    // The library's error lines are coloured for a terminal.
    std::string plain;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\033') {
            while (i < line.size() && line[i] != 'm')
                i++;
            continue;
        }
        plain += line[i];
    }
    return plain;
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

bool wait_until(const std::function<bool()> &ready, double timeout, unsigned poll_us)
{
    const bool limited = timeout > 0;
    const auto deadline = Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited ? timeout : 0));
    auto next_check = Clock::now() + kPoll;
    for (;;) {
        bool ok;
        {
            py::gil_scoped_release nogil;
            for (;;) {
                ok = ready();
                auto now = Clock::now();
                if (ok || now >= next_check || (limited && now >= deadline))
                    break;
                usleep(poll_us);
            }
        }
        if (ok)
            return true;
        check_signals();
        if (limited && Clock::now() >= deadline)
            return false;
        next_check = Clock::now() + kPoll;
    }
}

} // namespace zkpy

namespace zkpy {

namespace {

std::mutex g_dma_mutex;
bool g_dma_camera = false;
int g_dma_rings = 0;

} // namespace

void require_devices()
{
    std::string missing;
    for (const std::string &m : zkfront::MissingChipDevices())
        missing += (missing.empty() ? "" : "; ") + m;
    if (missing.empty())
        return;
    if (zkfront::OnChipHostArchitecture() && std::getenv("ZKBOARD_EMULATOR") == nullptr &&
        access("/usr/bin/zkboard", X_OK) != 0)
        fail(errors().no_chip, "no slave chip: " + missing + "; the slave chip's kernel drivers are not loaded");
    // The line that runs this very program on the virtual board.
    std::string cmd = "zkboard run --";
    py::module_ sys = py::module_::import("sys");
    cmd += " " + zkfront::ShellWord(py::str(sys.attr("executable")).cast<std::string>());
    py::list argv = sys.attr("argv");
    for (auto a : argv)
        cmd += " " + zkfront::ShellWord(py::str(a).cast<std::string>());
    fail(errors().no_chip,
         "no slave chip: " + missing + "; on a development machine run the program on the virtual board: " + cmd);
}

void claim_dma_for_camera()
{
    std::lock_guard<std::mutex> lock(g_dma_mutex);
    if (g_dma_rings > 0)
        fail(errors().error,
             "the chip's DMA buffer holds a ring transfer of this process: the cameras need it for "
             "their pictures; use the cameras and the ring transfer in two processes");
    g_dma_camera = true;
}

void claim_dma_for_ring()
{
    std::lock_guard<std::mutex> lock(g_dma_mutex);
    if (g_dma_camera)
        fail(errors().error,
             "the chip's DMA buffer holds the cameras' pictures in this process: the ring transfer "
             "needs it too; use the cameras and the ring transfer in two processes");
    if (g_dma_rings > 0)
        fail(errors().error,
             "this process has an end of a ring transfer open already: one end per process, as one "
             "chip's DMA buffer holds one local buffer or one ring");
    g_dma_rings++;
}

void release_dma_for_ring()
{
    std::lock_guard<std::mutex> lock(g_dma_mutex);
    g_dma_rings--;
}

} // namespace zkpy
