/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The watchdog and signal threads of zkcam. */
#include "watchdog.h"

#include <zkfront/console.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace zktools {

namespace {

using Clock = std::chrono::steady_clock;

/* Never destroyed: the threads still wait on it while the process exits, and
 * destroying a condition variable with a waiter would block the exit. */
struct Guard {
    std::mutex mutex;
    std::condition_variable changed;
    double timeout = 0;
    bool armed = false;
    Clock::time_point deadline;
    std::string what;
    std::set<std::string> files;
    std::string note;
};
Guard &g = *new Guard;
std::atomic<int> g_interrupted{0};

/* Called with the guard's mutex held: the files go, the line is written with write(2),
 * and the process ends without running anything of the main thread's. */
[[noreturn]] void EndRun(const std::string &line, int status)
{
    for (const auto &f : g.files)
        unlink(f.c_str());
    // Standard output is line-buffered: its lines are out already, and flushing it
    // here could wait for a lock that the main thread holds.
    const std::string all = line + g.note;
    ssize_t unused = write(STDERR_FILENO, all.data(), all.size());
    (void)unused;
    if (status == 1)
        zkfront_show_library_lines("zkcam");
    _exit(status);
}

void WatchdogThread()
{
    std::unique_lock<std::mutex> lock(g.mutex);
    for (;;) {
        if (!g.armed) {
            g.changed.wait(lock);
            continue;
        }
        if (Clock::now() < g.deadline) {
            g.changed.wait_until(lock, g.deadline);
            continue;
        }
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", g.timeout);
        EndRun("zkcam: no reply from the slave chip in " + std::string(secs) + " s\n" + "zkcam: it was waiting for " +
                   g.what + "; is the slave chip's firmware running? (--timeout S waits longer)\n",
               1);
    }
}

void SignalThread(sigset_t set)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGINT && g_interrupted.exchange(SIGINT) == 0)
            continue; // the run stops after its current picture
        std::lock_guard<std::mutex> lock(g.mutex);
        EndRun(std::string("zkcam: stopped (") + strsignal(sig) + ")\n", 128 + sig);
    }
}

} // namespace

void StartGuard(double timeout_seconds)
{
    g.timeout = timeout_seconds;
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(SignalThread, set).detach();
    if (timeout_seconds > 0)
        std::thread(WatchdogThread).detach();
}

SlaveWait::SlaveWait(const std::string &what)
{
    if (g.timeout <= 0)
        return;
    std::lock_guard<std::mutex> lock(g.mutex);
    g.what = what;
    g.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g.timeout));
    g.armed = true;
    g.changed.notify_all();
}

SlaveWait::~SlaveWait()
{
    if (g.timeout <= 0)
        return;
    std::lock_guard<std::mutex> lock(g.mutex);
    g.armed = false;
    g.changed.notify_all();
}

void RemoveOnAbort(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.files.insert(path);
}

void KeepOnAbort(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.files.erase(path);
}

void NoteOnAbort(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.note = line;
}

int Interrupted()
{
    return g_interrupted.load();
}

} // namespace zktools
