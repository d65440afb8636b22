/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The guard of zkcam: its policy on a late reply, and the signal thread. */
#include "watchdog.h"

#include <zkfront/console.h>

#include <atomic>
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

/* Never destroyed: the signal thread and the core's watchdog may still use it while
 * the process exits. */
struct Guard {
    std::mutex mutex;
    double timeout = 0;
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

/* On the core's watchdog thread, when a call is out of its limit: the run ends. */
void OnLateReply(const char *what, double timeout, void *)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", timeout);
    EndRun("zkcam: no reply from the slave chip in " + std::string(secs) + " s\n" + "zkcam: it was waiting for " +
               what + "; is the slave chip's firmware running? (--timeout S waits longer)\n",
           1);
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
}

zkfront_call_opts SlaveCallOpts(const char *what)
{
    zkfront_call_opts opts{};
    opts.what = what;
    opts.timeout_s = g.timeout;
    opts.on_timeout = OnLateReply;
    return opts;
}

void SlaveCallFn(const std::string &what, zkfront_call_fn fn, void *arg)
{
    const zkfront_call_opts opts = SlaveCallOpts(what.c_str());
    const zkfront_call_status status = zkfront_call(fn, arg, &opts);
    if (status == ZKFRONT_CALL_DONE || status == ZKFRONT_CALL_LATE)
        return;
    // No watchdog could be started: zkcam does not wait without one.
    char why[512];
    zkfront_call_report(status, opts.what, opts.timeout_s, why, sizeof why);
    std::lock_guard<std::mutex> lock(g.mutex);
    EndRun("zkcam: " + std::string(why) + "\n", 1);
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
