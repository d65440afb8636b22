/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Child-process and output-capture helpers for the tests. */
#include "zktest.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs test code where its effects can be seen: in a forked child with piped output, in this
// process with a descriptor redirected to a temporary file, or as a slave program spawned beside
// the test. RunInChild and CaptureFd both finish by emptying a descriptor through DrainInto. Stdio
// streams are flushed before the output is redirected and again before the redirection ends, since
// buffered text would otherwise land on the wrong side.
extern char **environ;

namespace zktest {

namespace {

void DrainInto(int fd, std::string &s)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

std::string CaptureFd(int target, FILE *stream, const std::function<void()> &fn)
{
    std::fflush(stream);
    // tmpfile() rather than mkstemp(): ThreadSanitizer tracks the descriptor it makes.
    FILE *file = std::tmpfile();
    int tmp = ::fileno(file);
    int saved = ::dup(target);
    ::dup2(tmp, target);
    fn();
    std::fflush(stream);
    ::dup2(saved, target);
    ::close(saved);
    std::string s;
    ::lseek(tmp, 0, SEEK_SET);
    DrainInto(tmp, s);
    std::fclose(file);
    return s;
}

} // namespace

ChildResult RunInChild(const std::function<void()> &fn, int timeout_ms)
{
    ChildResult r;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return r;
    // fork copies unflushed buffers, so text pending here would be printed a second time by the
    // child and show up in the result.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        fn();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // stdio's own flush with them, hence the two flushes above.
        _exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool open_out = true, open_err = true;
    while (open_out || open_err) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed > timeout_ms) {
            ::kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        // poll ignores a negative descriptor and leaves its revents 0, so a stream that has ended
        // drops out while the other is still read. The 100 ms limit brings the loop back to the
        // time check.
        struct pollfd p[2] = {{open_out ? out[0] : -1, POLLIN, 0}, {open_err ? err[0] : -1, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0)
            continue;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            // A closed pipe with nothing left in it may report POLLHUP alone. The read then
            // returns 0, which marks the stream as ended.
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            else
                (i == 0 ? open_out : open_err) = false;
        }
    }
    DrainInto(out[0], r.out);
    DrainInto(err[0], r.err);
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

std::string CaptureStdout(const std::function<void()> &fn)
{
    return CaptureFd(1, stdout, fn);
}
std::string CaptureStderr(const std::function<void()> &fn)
{
    return CaptureFd(2, stderr, fn);
}

int Count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    // Stepping over the whole match keeps the matches apart: "aa" is found twice in "aaaa", not
    // three times.
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size()))
        n++;
    return n;
}

int OpenDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            n++;
    closedir(dir);
    return n - 1; // the directory's own descriptor
}

pid_t SpawnSlave(const char *path, const char *emulator, const std::vector<std::string> &args)
{
    std::vector<std::string> cmd;
    const char *emu = std::getenv("ZKBOARD_EMULATOR");
    if (emu == nullptr || *emu == '\0')
        emu = emulator;
    // The emulator setting is split at white space, so a command with two options becomes three
    // arguments in front of the slave's path.
    std::istringstream in(emu);
    for (std::string w; in >> w;)
        cmd.push_back(w);
    cmd.push_back(path);
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of cmd, so cmd must not change from here until the spawn.
    for (auto &c : cmd)
        argv.push_back(c.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The child gets the environment as it stands at the spawn. The variable is 1 just for that
    // call and is then set to 0 for this process, the host.
    setenv("ZKBOARD_CHIP", "1", 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    setenv("ZKBOARD_CHIP", "0", 1);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

} // namespace zktest
