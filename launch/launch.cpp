/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Starting a program under preloaded layers (see zklaunch/launch.h). */
#include "zklaunch/launch.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

extern char **environ;

namespace zklaunch {
namespace {

#if defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#else
constexpr uint16_t kOwnMachine = EM_NONE;
#endif

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// True if `path` is an ELF program built for this program's own architecture.
bool own_architecture(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char h[20] = {};
    ssize_t n = read(fd, h, sizeof h);
    close(fd);
    if (n != sizeof h || std::memcmp(h, ELFMAG, SELFMAG) != 0)
        return false;
    uint16_t machine = static_cast<uint16_t>(h[18] | h[19] << 8);
    return machine == kOwnMachine;
}

/* The interpreter of an ELF program: true when it names one, false for a static
 * one (an executable or static-pie without PT_INTERP); nullopt when the file is no
 * ELF program this launcher can read. */
std::optional<bool> elf_interpreter(int fd)
{
    unsigned char id[EI_NIDENT] = {};
    if (pread(fd, id, sizeof id, 0) != static_cast<ssize_t>(sizeof id) || std::memcmp(id, ELFMAG, SELFMAG) != 0 ||
        id[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    uint64_t phoff = 0;
    unsigned phentsize = 0, phnum = 0;
    uint16_t type = 0;
    if (id[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr h;
        if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
            return std::nullopt;
        phoff = h.e_phoff, phentsize = h.e_phentsize, phnum = h.e_phnum, type = h.e_type;
    } else if (id[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr h;
        if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
            return std::nullopt;
        phoff = h.e_phoff, phentsize = h.e_phentsize, phnum = h.e_phnum, type = h.e_type;
    } else {
        return std::nullopt;
    }
    if ((type != ET_EXEC && type != ET_DYN) || phentsize < sizeof(uint32_t) || phnum > 4096)
        return std::nullopt;
    for (unsigned i = 0; i < phnum; i++) {
        uint32_t p_type = 0; // the first word of both classes' program headers
        if (pread(fd, &p_type, sizeof p_type, static_cast<off_t>(phoff + uint64_t{i} * phentsize)) !=
            static_cast<ssize_t>(sizeof p_type))
            return std::nullopt;
        if (p_type == PT_INTERP)
            return true;
    }
    return false;
}

std::vector<std::string> split_words(const char *s)
{
    std::vector<std::string> out;
    std::stringstream ss(s ? s : "");
    std::string w;
    while (ss >> w)
        out.push_back(w);
    return out;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

/* fd moved to 3 or above (close-on-exec) when it is a standard stream's number; -1
 * with errno when it cannot be. */
int above_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    close(fd);
    errno = err;
    return moved;
}

} // namespace

void hold_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Opened on the lowest free number: this one, as the ones below it are open now.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0 && null != fd) {
            dup3(null, fd, O_CLOEXEC);
            close(null);
        }
    }
}

std::string self_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string sanitizer_runtime()
{
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            const char *name = info->dlpi_name;
            if (name && (std::strstr(name, "libasan.so") || std::strstr(name, "libtsan.so")))
                *static_cast<std::string *>(data) = name;
            return 0;
        },
        &found);
    return found;
}

std::string installed_layer(const std::string &file)
{
    return self_dir() + "/../" ZKLAUNCH_LIBDIR "/" + file;
}

std::string find_layer(const std::string &file)
{
    for (const std::string &p : {self_dir() + "/../lib/" + file, installed_layer(file)})
        if (access(p.c_str(), R_OK) == 0)
            return p;
    return "";
}

bool has_interpreter(const std::string &path)
{
    std::string p = path;
    // A script runs in its interpreter, which may be a script itself (a few levels).
    for (int depth = 0; depth < 4; depth++) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return true;
        char head[256] = {};
        ssize_t n = pread(fd, head, sizeof head - 1, 0);
        std::optional<bool> elf = elf_interpreter(fd);
        close(fd);
        if (elf)
            return *elf;
        if (n < 2 || head[0] != '#' || head[1] != '!')
            return true;
        std::vector<std::string> words = split_words(std::string(head + 2, strcspn(head + 2, "\n")).c_str());
        if (words.empty())
            return true;
        p = words[0];
    }
    return true;
}

bool executable(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

std::string resolve(const std::string &prog)
{
    if (prog.find('/') != std::string::npos)
        return prog;
    const char *path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = (dir.empty() ? "." : dir) + "/" + prog;
        if (executable(p))
            return p;
    }
    return prog;
}

Child prepare(const Launch &l)
{
    Child c;
    std::vector<std::string> emulator;
    if (l.emulated)
        emulator = split_words(std::getenv(env::kBoardEmulator));
    std::string prog = resolve(l.command[0]);
    bool own = own_architecture(prog);
    bool through_emulator = !emulator.empty() && own;
    // Our layers are of our own architecture: they cannot go into a program of another.
    bool with_preload = !l.layers.empty() && (emulator.empty() || own);

    auto replaced = [&](const std::string &kv) {
        for (const std::string &s : l.settings)
            if (starts_with(kv, s.substr(0, s.find('=') + 1)))
                return true;
        for (const std::string &p : l.drop)
            if (starts_with(kv, p))
                return true;
        return false;
    };
    std::string old_preload;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        if (starts_with(kv, "LD_PRELOAD=")) {
            old_preload = kv.substr(11);
            continue;
        }
        if ((with_preload && starts_with(kv, "ASAN_OPTIONS=")) || replaced(kv))
            continue;
        c.env.push_back(kv);
    }
    c.env.insert(c.env.end(), l.settings.begin(), l.settings.end());

    std::string lib_list;
    if (with_preload && !has_interpreter(prog)) {
        // Said once for each program: a launcher prepares the same one for several chips.
        static std::set<std::string> told;
        if (told.insert(prog).second)
            std::fprintf(stderr,
                         "%s: %s is a static program (it has no interpreter): preload layers cannot serve a "
                         "static program, so its calls reach none of them (the programs it starts get them)\n",
                         program_invocation_short_name, prog.c_str());
    }
    if (with_preload) {
        // The sanitizer runtime must come first in a sanitized program's list.
        std::string runtime = sanitizer_runtime();
        if (!runtime.empty())
            lib_list = runtime;
        for (const std::string &layer : l.layers)
            lib_list += (lib_list.empty() ? "" : ":") + layer;
        if (!old_preload.empty())
            lib_list += ":" + old_preload;
        const char *asan_opts = std::getenv("ASAN_OPTIONS");
        c.env.push_back(std::string("ASAN_OPTIONS=") + (asan_opts ? std::string(asan_opts) + ":" : "") +
                        "verify_asan_link_order=0");
    }

    if (through_emulator) {
        c.argv = emulator;
        if (with_preload) {
            c.argv.push_back("-E");
            c.argv.push_back("LD_PRELOAD=" + lib_list);
        }
        c.argv.push_back(prog);
        c.argv.insert(c.argv.end(), l.command.begin() + 1, l.command.end());
        c.argv[0] = resolve(c.argv[0]);
        if (!old_preload.empty() && !with_preload)
            c.env.push_back("LD_PRELOAD=" + old_preload);
    } else {
        c.argv = l.command;
        c.argv[0] = prog;
        if (with_preload)
            c.env.push_back("LD_PRELOAD=" + lib_list);
        else if (!old_preload.empty())
            c.env.push_back("LD_PRELOAD=" + old_preload);
    }
    return c;
}

int exec(Child &c)
{
    auto argv = c_strings(c.argv);
    auto envp = c_strings(c.env);
    execve(argv[0], argv.data(), envp.data());
    return -1;
}

pid_t start(Child &c, const StartOptions &opt)
{
    auto argv = c_strings(c.argv);
    auto envp = c_strings(c.env);
    // The child reports a failed exec through this pipe, which the exec closes.
    // Its ends, and /dev/null, never on a standard stream's number: the child's
    // streams are set up over those numbers.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    report[0] = above_standard_streams(report[0]);
    report[1] = above_standard_streams(report[1]);
    int devnull = opt.quiet_stdio ? above_standard_streams(open("/dev/null", O_RDONLY | O_CLOEXEC)) : -1;
    if (report[0] < 0 || report[1] < 0 || (opt.quiet_stdio && devnull < 0)) {
        int err = errno;
        for (int fd : {report[0], report[1], devnull})
            if (fd >= 0)
                close(fd);
        errno = err;
        return -1;
    }
    pid_t launcher = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec: the launcher has threads.
        // The child dies with the launcher's thread that started it (the main thread),
        // and a launcher gone before the line below is seen by the check after it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != launcher)
            _exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
            sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (opt.own_group)
            setpgid(0, 0);
        if (opt.quiet_stdio) {
            dup2(devnull, 0);
            dup2(2, 1);
            // A standard error held on /dev/null by the launcher stays open for the child.
            fcntl(2, F_SETFD, 0);
        }
        execve(argv[0], argv.data(), envp.data());
        int err = errno;
        ssize_t w = write(report[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }
    int fork_err = errno;
    close(report[1]);
    if (devnull >= 0)
        close(devnull);
    if (pid < 0) {
        close(report[0]);
        errno = fork_err;
        return -1;
    }
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        wait_for(pid);
        errno = err;
        return -1;
    }
    return pid;
}

int status_of(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 1;
}

int wait_for(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return 1;
    return status_of(st);
}

void stop(pid_t pid, int grace_ms)
{
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    wait_for(pid);
}

} // namespace zklaunch
