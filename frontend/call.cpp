/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library's calls in turn: on the caller's thread under a watchdog, or on the worker. */
#include <zkfront/call.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct zkfront_pending {
    enum State { Queued, Running, Done };
    zkfront_call_fn fn = nullptr;
    void *arg = nullptr;
    void (*release)(void *) = nullptr;
    std::string what;
    State state = Queued;
    bool abandoned = false; // the caller stopped waiting while it ran: the worker frees it
    int fd = -1;            // told when it is done, once asked for: its caller thread's
};

namespace {

using Clock = std::chrono::steady_clock;
using Job = zkfront_pending;

constexpr const char *kDefaultWhat = "a library call";

/* Never destroyed: the worker and the watchdog may still wait on it while the process exits. */
struct Core {
    std::mutex mutex;
    std::condition_variable changed; // a job is done, the turn is free, a caller is woken
    std::condition_variable work;    // the worker's: a job is queued or the turn is free
    std::condition_variable watch;   // the watchdog's
    std::deque<Job *> queue;
    bool busy = false; // a call is being made, on the worker or a caller's thread
    bool worker = false;
    bool watchdog = false;

    // The stuck link: what the call out of its limit does, and who set it.
    bool stuck = false;
    std::string stuck_what;
    const void *stuck_by = nullptr;

    // The call on a caller's thread under the watchdog.
    bool armed = false;
    bool fired = false;
    uint64_t serial = 0;
    Clock::time_point deadline;
    Clock::time_point wake_at; // when the watchdog looks next
    double timeout = 0;
    std::string what;
    void (*on_timeout)(const char *, double, void *) = nullptr;
    void *data = nullptr;
};
Core &g = *new Core;
std::atomic<pid_t> g_worker_pid{0};

Clock::duration Seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

void Tell(Job *job)
{
    if (job->fd >= 0) {
        uint64_t one = 1;
        ssize_t unused = write(job->fd, &one, sizeof one);
        (void)unused;
    }
}

void Free(Job *job)
{
    delete job;
}

/* The eventfd of the calling thread, made at its first pending call and kept for
 * the next ones (a thread waits for one call at a time): no descriptor made and
 * closed per call. Closed when the thread ends. */
struct ThreadFd {
    int fd = -1;
    ~ThreadFd()
    {
        if (fd >= 0)
            close(fd);
    }
};
thread_local ThreadFd t_fd;

/* Reads a told descriptor back to quiet for the thread's next call. */
void Quiet(int fd)
{
    uint64_t count;
    ssize_t unused = read(fd, &count, sizeof count);
    (void)unused;
}

/* With the mutex held: the link goes stuck. The callers waiting for their turn,
 * on their own thread or behind the worker, are woken to find it so. */
void SetStuck(const std::string &what, const void *by)
{
    g.stuck = true;
    g.stuck_what = what;
    g.stuck_by = by;
    g.changed.notify_all();
}

/* Starts a thread with every signal blocked, so that signals go to the program's own. */
template <typename F> bool StartThread(F body)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool ok = true;
    try {
        std::thread(body).detach();
    } catch (...) {
        ok = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void WorkerThread()
{
    std::unique_lock<std::mutex> lock(g.mutex);
    for (;;) {
        g.work.wait(lock, [] { return !g.busy && !g.queue.empty(); });
        Job *job = g.queue.front();
        g.queue.pop_front();
        job->state = Job::Running;
        g.busy = true;
        lock.unlock();
        job->fn(job->arg);
        lock.lock();
        g.busy = false;
        job->state = Job::Done;
        if (g.stuck && g.stuck_by == job) {
            g.stuck = false; // its reply came: the replies are matched again
            g.stuck_by = nullptr;
        }
        g.changed.notify_all();
        if (job->abandoned) {
            lock.unlock();
            if (job->release != nullptr)
                job->release(job->arg);
            Free(job);
            lock.lock();
        } else {
            Tell(job);
        }
    }
}

/* Looks at the call on a caller's thread without being woken for it: it sleeps
 * until the deadline it knows of, or half a limit when none is armed. */
void WatchdogThread()
{
    std::unique_lock<std::mutex> lock(g.mutex);
    for (;;) {
        const auto idle = std::max(Seconds(g.timeout / 2), Clock::duration(std::chrono::milliseconds(1)));
        if (!g.armed || g.fired) {
            g.wake_at = Clock::now() + idle;
            g.watch.wait_until(lock, g.wake_at);
            continue;
        }
        if (Clock::now() < g.deadline) {
            g.wake_at = g.deadline;
            g.watch.wait_until(lock, g.wake_at);
            continue;
        }
        g.fired = true;
        SetStuck(g.what, &g.serial);
        const std::string what = g.what;
        const double timeout = g.timeout;
        auto hook = g.on_timeout;
        void *data = g.data;
        lock.unlock();
        if (hook != nullptr)
            hook(what.c_str(), timeout, data);
        lock.lock();
    }
}

/* With the mutex held. */
bool EnsureWorker()
{
    if (g.worker)
        return true;
    if (!StartThread(WorkerThread))
        return false;
    g.worker = true;
    g_worker_pid = getpid();
    return true;
}

bool ForkedAway()
{
    const pid_t owner = g_worker_pid.load();
    return owner != 0 && owner != getpid();
}

zkfront_call_status CallHere(zkfront_call_fn fn, void *arg, const zkfront_call_opts *opts)
{
    const double timeout = opts != nullptr && opts->timeout_s > 0 ? opts->timeout_s : 0;
    std::unique_lock<std::mutex> lock(g.mutex);
    // In turn: after what the worker has, and any other caller's call.
    for (;;) {
        if (g.stuck)
            return ZKFRONT_CALL_STUCK;
        if (!g.busy && g.queue.empty())
            break;
        g.changed.wait(lock);
    }
    if (timeout > 0 && !g.watchdog) {
        if (!StartThread(WatchdogThread))
            return ZKFRONT_CALL_FAILED;
        g.watchdog = true;
    }
    g.busy = true;
    if (timeout > 0) {
        g.serial++;
        g.armed = true;
        g.fired = false;
        g.timeout = timeout;
        g.deadline = Clock::now() + Seconds(timeout);
        g.what = opts->what != nullptr ? opts->what : kDefaultWhat;
        g.on_timeout = opts->on_timeout;
        g.data = opts->data;
        // The watchdog is told only when it would look too late (a shorter limit).
        if (g.deadline < g.wake_at)
            g.watch.notify_one();
    }
    lock.unlock();
    fn(arg);
    lock.lock();
    g.busy = false;
    bool late = false;
    if (timeout > 0) {
        late = g.fired;
        g.armed = false;
        g.fired = false;
        if (g.stuck && g.stuck_by == &g.serial) {
            g.stuck = false;
            g.stuck_by = nullptr;
        }
    }
    if (!g.queue.empty())
        g.work.notify_one();
    g.changed.notify_all();
    return late ? ZKFRONT_CALL_LATE : ZKFRONT_CALL_DONE;
}

/* With the mutex held: queues the job, or says why not. */
zkfront_call_status Queue(Job *job)
{
    if (g.stuck)
        return ZKFRONT_CALL_STUCK;
    if (!EnsureWorker())
        return ZKFRONT_CALL_FAILED;
    g.queue.push_back(job);
    if (!g.busy)
        g.work.notify_one();
    return ZKFRONT_CALL_DONE;
}

/* With the mutex held: takes a job that is still waiting for its turn out of the queue. */
void Unqueue(Job *job)
{
    for (auto it = g.queue.begin(); it != g.queue.end(); ++it) {
        if (*it == job) {
            g.queue.erase(it);
            break;
        }
    }
}

/* The caller stops waiting for a job that is not done; `lock` holds the mutex
 * and is given up. A job still waiting for its turn is taken back and freed, and
 * its argument handed to its release here, at once, unless the link is stuck (then
 * STUCK: never made, the argument is the caller's); one that the worker has is
 * left to it, which hands the argument over once it has run. Either way a TIMEOUT
 * or CANCELLED caller's argument goes to its release exactly once. */
zkfront_call_status Leave(Job *job, bool out_of_time, std::unique_lock<std::mutex> &lock)
{
    const zkfront_call_status left = out_of_time ? ZKFRONT_CALL_TIMEOUT : ZKFRONT_CALL_CANCELLED;
    if (job->state == Job::Queued) {
        Unqueue(job);
        const bool stuck = g.stuck;
        lock.unlock();
        if (!stuck && job->release != nullptr)
            job->release(job->arg);
        Free(job);
        return stuck ? ZKFRONT_CALL_STUCK : left;
    }
    job->abandoned = true;
    if (out_of_time && !g.stuck)
        SetStuck(job->what, job);
    lock.unlock();
    return left;
}

Job *NewJob(zkfront_call_fn fn, void *arg, const zkfront_call_opts *opts)
{
    Job *job = new Job;
    job->fn = fn;
    job->arg = arg;
    job->release = opts != nullptr ? opts->release : nullptr;
    job->what = opts != nullptr && opts->what != nullptr ? opts->what : kDefaultWhat;
    return job;
}

zkfront_call_status CallOnWorker(zkfront_call_fn fn, void *arg, const zkfront_call_opts *opts)
{
    if (ForkedAway())
        return ZKFRONT_CALL_FAILED;
    const bool limited = opts->timeout_s > 0;
    const auto deadline = Clock::now() + Seconds(limited ? opts->timeout_s : 0);
    Job *job = NewJob(fn, arg, opts);
    std::unique_lock<std::mutex> lock(g.mutex);
    if (zkfront_call_status s = Queue(job); s != ZKFRONT_CALL_DONE) {
        Free(job);
        return s;
    }
    bool out_of_time = false;
    while (job->state != Job::Done) {
        if (opts->cancel != nullptr && *opts->cancel != 0)
            break;
        if (g.stuck && job->state == Job::Queued)
            break; // never made: taken back as STUCK
        if (!limited) {
            g.changed.wait(lock);
        } else if (g.changed.wait_until(lock, deadline) == std::cv_status::timeout && job->state != Job::Done) {
            out_of_time = true;
            break;
        }
    }
    if (job->state == Job::Done) {
        Free(job);
        return ZKFRONT_CALL_DONE;
    }
    return Leave(job, out_of_time, lock);
}

} // namespace

extern "C" {

zkfront_call_status zkfront_call(zkfront_call_fn fn, void *arg, const zkfront_call_opts *opts)
{
    if (opts != nullptr && opts->on_worker)
        return CallOnWorker(fn, arg, opts);
    return CallHere(fn, arg, opts);
}

void zkfront_call_wake(void)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.changed.notify_all();
}

zkfront_pending *zkfront_call_begin(zkfront_call_fn fn, void *arg, const zkfront_call_opts *opts,
                                    zkfront_call_status *status)
{
    if (ForkedAway()) {
        *status = ZKFRONT_CALL_FAILED;
        return nullptr;
    }
    Job *job = NewJob(fn, arg, opts);
    std::lock_guard<std::mutex> lock(g.mutex);
    *status = Queue(job);
    if (*status != ZKFRONT_CALL_DONE) {
        Free(job);
        return nullptr;
    }
    return job;
}

int zkfront_call_fd(zkfront_pending *call)
{
    if (t_fd.fd < 0)
        t_fd.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> lock(g.mutex);
    if (call->fd < 0 && t_fd.fd >= 0) {
        call->fd = t_fd.fd;
        if (call->state == Job::Done)
            Tell(call);
    }
    return call->fd;
}

int zkfront_call_wait(zkfront_pending *call, int wait_ms)
{
    std::unique_lock<std::mutex> lock(g.mutex);
    auto done = [call] { return call->state == Job::Done; };
    if (wait_ms < 0)
        g.changed.wait(lock, done);
    else if (wait_ms > 0)
        g.changed.wait_for(lock, std::chrono::milliseconds(wait_ms), done);
    return done() ? 1 : 0;
}

zkfront_call_status zkfront_call_end(zkfront_pending *call, int out_of_time)
{
    std::unique_lock<std::mutex> lock(g.mutex);
    if (call->state == Job::Done) {
        const int fd = call->fd; // told, since it is done
        Free(call);
        lock.unlock();
        if (fd >= 0)
            Quiet(fd);
        return ZKFRONT_CALL_DONE;
    }
    return Leave(call, out_of_time != 0, lock);
}

int zkfront_link_stuck(char *what, size_t size)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.stuck)
        return 0;
    if (what != nullptr && size > 0)
        std::snprintf(what, size, "%s", g.stuck_what.c_str());
    return 1;
}

int zkfront_call_report(zkfront_call_status status, const char *what, double timeout_s, char *buf, size_t size)
{
    if (what == nullptr)
        what = kDefaultWhat;
    switch (status) {
    case ZKFRONT_CALL_DONE: break;
    case ZKFRONT_CALL_LATE:
    case ZKFRONT_CALL_TIMEOUT:
        return std::snprintf(buf, size, "no reply from the slave chip in %g s (%s)", timeout_s, what);
    case ZKFRONT_CALL_STUCK: {
        char stuck[256] = "";
        if (zkfront_link_stuck(stuck, sizeof stuck) == 0)
            std::snprintf(stuck, sizeof stuck, "an earlier call");
        return std::snprintf(buf, size,
                             "the link to the slave chip is stuck: %s never got its reply, so %s cannot be made", stuck,
                             what);
    }
    case ZKFRONT_CALL_CANCELLED: return std::snprintf(buf, size, "%s was cancelled", what);
    case ZKFRONT_CALL_FAILED:
        return std::snprintf(buf, size, "no thread for the library's calls could be started (%s)", what);
    }
    if (size > 0)
        buf[0] = '\0';
    return 0;
}

} // extern "C"
