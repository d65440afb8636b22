/*
 * zkboard: runs a program on a virtual board of its own.
 *
 *   zkboard run [--no-slave] [--zero-echo] [--slave-arg ARG]... [--chip N] [--also-chip N]...
 *               [--trace FILE [--trace-json] | --record DIR [--pictures]] -- PROGRAM [ARGS]
 *   zkboard replay [--early-end] DIR -- PROGRAM [ARGS]
 *
 * Makes a board (its switch runs in this process), starts the slave simulator
 * zk-slave (next to this program) as chip 1, runs PROGRAM as chip N (0) with
 * the device emulation preloaded, and returns PROGRAM's exit status (128 +
 * signal if a signal ended it). With --also-chip the same command runs as
 * further chips of the same board, as two chips' software talking over the
 * link does. With --trace the trace layer (libzktrace.so) is preloaded before
 * the emulation, so it sees each device call first and passes it on; --record
 * makes the trace a recording that `zkboard replay` answers PROGRAM from, with
 * no board and no slave (libzkreplay.so). The slave is stopped and the board
 * removed whatever happens.
 *
 * When ZKBOARD_EMULATOR is set (e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu"),
 * programs built for this program's own architecture are started through it,
 * the emulation being passed with -E LD_PRELOAD=...; programs of the machine's
 * own architecture (/bin/sh) run directly, without it.
 */
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch_util.h"
#include "pending.h"
#include "progress.h"
#include "zkboard/zkboard.h"
#include "zk_version.h"

extern char **environ;

namespace {

constexpr int kSlaveChip = 1;

#if defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#else
constexpr uint16_t kOwnMachine = EM_NONE;
#endif

const char kUsage[] =
    "usage: zkboard run [--no-slave] [--zero-echo] [--slave-arg ARG]... [--chip N] [--also-chip N]...\n"
    "                   [--keep-going] [--trace FILE [--trace-json] | --record DIR [--pictures]]\n"
    "                   [--v4l2] -- PROGRAM [ARGS]\n"
    "       zkboard replay [--early-end] DIR -- PROGRAM [ARGS]\n"
    "       zkboard --help | --version\n"
    "\n"
    "Runs PROGRAM on a virtual board of its own: a message switch and bus memory,\n"
    "the slave simulator zk-slave as chip 1, and the device emulation\n"
    "(/dev/mcc_userdev, /dev/pcie_dma, /dev/pciv) preloaded into PROGRAM, which\n"
    "plays chip N (default 0, the host). Returns PROGRAM's exit status, or 128 +\n"
    "the signal that ended it, and removes the board afterwards.\n"
    "\n"
    "  --no-slave       do not start the slave simulator\n"
    "  --zero-echo      start the slave in its zero-echo mode (zk-slave --zero-pitch),\n"
    "                   which the throughput test needs (SampleTestMode, choice 3\n"
    "                   of sample_pciv_host); frame reads fail in this mode\n"
    "  --slave-arg ARG  pass ARG to the slave simulator (repeatable)\n"
    "  --chip N         the chip id PROGRAM plays (0..31, not 1 with the slave);\n"
    "                   the slave serves that chip as its host\n"
    "  --keep-going     let PROGRAM run on when the slave simulator ends; without it\n"
    "                   PROGRAM is stopped and zkboard exits with 125\n"
    "  --also-chip N    run the same PROGRAM [ARGS] as chip N too (repeatable), e.g.\n"
    "                   both ends of a ring transfer: --no-slave --also-chip 1; the\n"
    "                   status is the first failing one's, and a failure stops the rest\n"
    "  --trace FILE     write a trace of PROGRAM's device calls to FILE (created, or\n"
    "                   emptied): one line per call and per message, decoded\n"
    "  --trace-json     the trace as JSON lines (zktrace show FILE prints them as text)\n"
    "  --record DIR     record PROGRAM's device calls into DIR (made if missing) for a\n"
    "                   replay: DIR/trace.json, the JSON trace with the drivers' records\n"
    "                   and the messages read; each --also-chip N's in DIR/chip-N\n"
    "  --pictures       with --record: also the picture at each picture echo, packed,\n"
    "                   in DIR/pictures\n"
    "  --v4l2           preload the V4L2 layer (libzkv4l2.so) too: the slave's cameras\n"
    "                   are /dev/video0, /dev/video1, ... to PROGRAM\n"
    "\n"
    "zkboard replay DIR runs PROGRAM with its devices answered as the recording DIR\n"
    "says, without a board or a slave: the same results, errno values, records,\n"
    "messages and pictures, in order; and PROGRAM again for each chip recorded in\n"
    "DIR/chip-N, each answered from its own recording. At the first call that differs\n"
    "from the recording it stops PROGRAM with status 125 and says which call, as\n"
    "recorded and as made now; so it does when PROGRAM reads the echo of a picture\n"
    "request whose picture was not recorded, and when PROGRAM ends before the\n"
    "recording does (--early-end accepts that).\n"
    "\n"
    "Environment: ZKBOARD_EMULATOR, when set, is the command line prefix that runs\n"
    "programs of zkboard's own architecture (e.g. \"qemu-aarch64 -L /usr/aarch64-linux-gnu\").\n";

struct Options {
    bool slave = true;
    std::vector<std::string> slave_args;
    int chip = 0;
    std::vector<int> also_chips;
    bool keep_going = false; // the program runs on when the slave simulator ends
    std::string trace;       // the trace file, when the program's calls are traced
    bool trace_json = false;
    std::string record;      // the recording's directory, when recorded for a replay
    bool pictures = false;
    bool v4l2 = false;       // the V4L2 layer preloaded in front of the rest
    std::vector<std::string> command;
};

/* The launcher's own status when the slave simulator ended while the program ran. */
constexpr int kSlaveEnded = 125;

volatile sig_atomic_t g_child = 0;

void forward(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}

/* The options of `zkboard run`; nullopt after a line that names what is wrong. */
std::optional<Options> parse(int argc, char **argv)
{
    Options o;
    auto bad = [](const std::string &why) {
        std::fprintf(stderr, "zkboard: %s\n", why.c_str());
        return std::nullopt;
    };
    int i = 2;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--no-slave") {
            o.slave = false;
        } else if (a == "--zero-echo") {
            o.slave_args.push_back("--zero-pitch");
        } else if (a == "--keep-going") {
            o.keep_going = true;
        } else if (a == "--trace-json") {
            o.trace_json = true;
        } else if (a == "--trace") {
            if (i + 1 >= argc)
                return bad(a + " needs a file");
            o.trace = argv[++i];
        } else if (a == "--pictures") {
            o.pictures = true;
        } else if (a == "--v4l2") {
            o.v4l2 = true;
        } else if (a == "--record") {
            if (i + 1 >= argc)
                return bad(a + " needs a directory");
            o.record = argv[++i];
        } else if (a == "--slave-arg" || a == "--chip" || a == "--also-chip") {
            if (i + 1 >= argc)
                return bad(a + " needs a value");
            std::string v = argv[++i];
            if (a == "--slave-arg") {
                o.slave_args.push_back(v);
                continue;
            }
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0 || n > 31)
                return bad(a + " wants a chip id 0..31, not '" + v + "'");
            if (a == "--chip")
                o.chip = static_cast<int>(n);
            else
                o.also_chips.push_back(static_cast<int>(n));
        } else if (a.rfind("-", 0) == 0) {
            return bad("unknown option '" + a + "'");
        } else {
            return bad("'" + a + "' is not an option; the program comes after --");
        }
    }
    for (; i < argc; i++)
        o.command.push_back(argv[i]);
    if (o.command.empty())
        return bad("no program to run after --");
    if (o.trace_json && o.trace.empty())
        return bad("--trace-json needs --trace FILE");
    if (o.pictures && o.record.empty())
        return bad("--pictures needs --record DIR");
    if (!o.record.empty() && !o.trace.empty())
        return bad("--record and --trace: one of them");
    // The slave plays chip 1 and serves whichever chip the program plays.
    if (o.slave && (o.chip == kSlaveChip ||
                    std::find(o.also_chips.begin(), o.also_chips.end(), kSlaveChip) != o.also_chips.end()))
        return bad("chip " + std::to_string(kSlaveChip) + " is the slave simulator's; add --no-slave to run a program as it");
    return o;
}


bool executable(const std::string &p)
{
    struct stat st{};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// PROGRAM as execvp would find it.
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

std::vector<std::string> split_words(const char *s)
{
    std::vector<std::string> out;
    std::stringstream ss(s ? s : "");
    std::string w;
    while (ss >> w)
        out.push_back(w);
    return out;
}


struct Child {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// The command line and environment of a board program: the emulator prefix where
// needed, the emulation preloaded unless `preload` is empty.
Child prepare(const std::vector<std::string> &command, int chip, const std::string &preload)
{
    Child c;
    std::vector<std::string> emulator = split_words(std::getenv("ZKBOARD_EMULATOR"));
    std::string prog = resolve(command[0]);
    bool own = own_architecture(prog);
    bool through_emulator = !emulator.empty() && own;
    // Our library is of our own architecture: it cannot go into a program of another.
    bool with_preload = !preload.empty() && (emulator.empty() || own);

    std::string old_preload;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        if (kv.rfind("ZKBOARD_CHIP=", 0) == 0)
            continue;
        if (kv.rfind("LD_PRELOAD=", 0) == 0) {
            old_preload = kv.substr(11);
            continue;
        }
        if (with_preload && kv.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        c.env.push_back(kv);
    }
    c.env.push_back("ZKBOARD_CHIP=" + std::to_string(chip));
    std::string lib_list = preload;
    if (with_preload) {
        std::string runtime = zklaunch::sanitizer_runtime();
        if (!runtime.empty())
            lib_list = runtime + ":" + lib_list;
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
        c.argv.insert(c.argv.end(), command.begin() + 1, command.end());
        c.argv[0] = resolve(c.argv[0]);
        if (!old_preload.empty() && !with_preload)
            c.env.push_back("LD_PRELOAD=" + old_preload);
    } else {
        c.argv = command;
        c.argv[0] = prog;
        if (with_preload)
            c.env.push_back("LD_PRELOAD=" + lib_list);
        else if (!old_preload.empty())
            c.env.push_back("LD_PRELOAD=" + old_preload);
    }
    return c;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts a child with default signal handling; the slave gets a process group of
// its own (a Ctrl-C at the terminal is for the program) and standard error as its output.
pid_t spawn(Child &c, bool slave)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&def, s);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (slave) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
    }
    posix_spawnattr_setflags(&attr, flags);
    auto argv = c_strings(c.argv);
    auto envp = c_strings(c.env);
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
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

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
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

/* Waits for the program and the copies on other chips: the program's status, or the
 * first failing copy's. Once one fails, the others are stopped rather than left
 * waiting for a chip that has gone. When the slave simulator (slave > 0) ends
 * first, the programs are stopped too, unless keep_going: kSlaveEnded, after a
 * line that says so. *slave is -1 afterwards if the slave has ended. */
int wait_all(pid_t prog, std::vector<pid_t> others, pid_t *slave, bool keep_going, const std::string &name)
{
    others.insert(others.begin(), prog);
    std::vector<int> status(others.size(), -1);
    std::size_t left = others.size();
    int first_failure = 0;
    auto stop_rest = [&] {
        for (std::size_t j = 0; j < others.size(); j++)
            if (status[j] < 0) {
                stop(others[j]);
                status[j] = 128 + SIGTERM;
                left--;
            }
    };
    while (left > 0) {
        for (std::size_t i = 0; i < others.size(); i++) {
            int st = 0;
            if (status[i] >= 0 || waitpid(others[i], &st, WNOHANG) != others[i])
                continue;
            status[i] = status_of(st);
            left--;
            if (status[i] != 0 && first_failure == 0) {
                first_failure = status[i];
                stop_rest();
            }
        }
        int st = 0;
        if (left > 0 && *slave > 0 && waitpid(*slave, &st, WNOHANG) == *slave) {
            *slave = -1;
            if (!keep_going) {
                std::fprintf(stderr,
                             "zkboard: the slave simulator ended (status %d) while %s was still running; "
                             "stopping it (--keep-going lets it run on)\n",
                             status_of(st), name.c_str());
                stop_rest();
                return kSlaveEnded;
            }
            std::fprintf(stderr, "zkboard: the slave simulator ended early (status %d)\n", status_of(st));
        }
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status[0] != 0 && status[0] != 128 + SIGTERM ? status[0] : first_failure;
}

/* The calls in progress of each trace's programs: after they have ended (or were never
 * started), those still in progress go into the trace as unfinished. */
struct PendingCalls {
    std::vector<std::pair<std::string, std::string>> files; // pending file, trace
    ~PendingCalls()
    {
        for (auto &[pending, trace] : files)
            zktrace::flush_pending(pending, trace);
    }
    // The environment entry that names a new pending file for the trace, or "" without one.
    std::string add(const std::string &trace)
    {
        std::string pending = trace + ".pending";
        if (!zktrace::make_pending(pending))
            return "";
        files.emplace_back(pending, trace);
        return "ZKTRACE_PENDING=" + pending;
    }
};

int run(const Options &o)
{
    PendingCalls pending;
    std::string dir = zklaunch::self_dir();
    // Beside the build's programs, or where the board component was installed.
    std::string lib = dir + "/../lib/libzkboard.so";
    if (access(lib.c_str(), R_OK) != 0)
        lib = dir + "/../" ZKBOARD_LIBDIR "/libzkboard.so";
    if (access(lib.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "zkboard: device emulation not found: %s\n", lib.c_str());
        return 127;
    }
    // The trace layer goes first, to see each call before the emulation takes it.
    std::string preload = lib;
    std::vector<std::string> trace_env;
    std::string trace_file = o.trace;
    if (!o.record.empty()) {
        if (mkdir(o.record.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "zkboard: cannot make %s: %s\n", o.record.c_str(), std::strerror(errno));
            return 127;
        }
        trace_file = o.record + "/trace.json";
        std::string pictures = o.record + "/pictures";
        unlink(pictures.c_str());
        trace_env.push_back("ZKTRACE_RAW=1");
        if (o.pictures) {
            char *abs = realpath(o.record.c_str(), nullptr);
            trace_env.push_back("ZKTRACE_PICTURES=" + std::string(abs ? abs : o.record) + "/pictures");
            std::free(abs);
        }
    }
    if (!trace_file.empty()) {
        std::string tlib = dir + "/../lib/libzktrace.so";
        if (access(tlib.c_str(), R_OK) != 0)
            tlib = dir + "/../" ZKBOARD_LIBDIR "/libzktrace.so";
        if (access(tlib.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "zkboard: trace layer not found: %s\n", tlib.c_str());
            return 127;
        }
        // The layer appends; the trace of this run starts empty.
        FILE *f = std::fopen(trace_file.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "zkboard: cannot write the trace %s: %s\n", trace_file.c_str(), std::strerror(errno));
            return 127;
        }
        std::fclose(f);
        char *abs = realpath(trace_file.c_str(), nullptr);
        std::string at = abs ? abs : trace_file;
        trace_env.push_back("ZKTRACE_FILE=" + at);
        std::free(abs);
        if (std::string kv = pending.add(at); !kv.empty())
            trace_env.push_back(kv);
        trace_env.push_back(std::string("ZKTRACE_FORMAT=") + (o.trace_json || !o.record.empty() ? "json" : "text"));
        preload = tlib + ":" + lib;
    }
    // A recording holds one trace per chip process: --also-chip N's go to DIR/chip-N.
    std::vector<std::pair<int, std::vector<std::string>>> chip_env;
    if (!o.record.empty()) {
        for (int chip = 0; chip <= 31; chip++) {
            std::string sub = o.record + "/chip-" + std::to_string(chip);
            bool recorded = std::find(o.also_chips.begin(), o.also_chips.end(), chip) != o.also_chips.end();
            // What an earlier recording left for this chip is not this one's.
            unlink((sub + "/trace.json").c_str());
            unlink((sub + "/pictures").c_str());
            if (!recorded) {
                rmdir(sub.c_str());
                continue;
            }
            bool made = mkdir(sub.c_str(), 0755) == 0 || errno == EEXIST;
            std::FILE *f = made ? std::fopen((sub + "/trace.json").c_str(), "w") : nullptr;
            if (!f) {
                std::fprintf(stderr, "zkboard: cannot write the recording %s: %s\n", sub.c_str(), std::strerror(errno));
                return 127;
            }
            std::fclose(f);
            char *abs = realpath(sub.c_str(), nullptr);
            std::string at = abs ? abs : sub;
            std::free(abs);
            std::vector<std::string> env = trace_env;
            for (auto &kv : env) {
                if (kv.rfind("ZKTRACE_FILE=", 0) == 0)
                    kv = "ZKTRACE_FILE=" + at + "/trace.json";
                else if (kv.rfind("ZKTRACE_PICTURES=", 0) == 0)
                    kv = "ZKTRACE_PICTURES=" + at + "/pictures";
                else if (kv.rfind("ZKTRACE_PENDING=", 0) == 0)
                    kv = pending.add(at + "/trace.json");
            }
            chip_env.emplace_back(chip, std::move(env));
        }
    }
    // The V4L2 layer goes in front of all: the library it calls reaches the devices through the rest.
    if (o.v4l2) {
        std::string vlib = dir + "/../lib/libzkv4l2.so";
        if (access(vlib.c_str(), R_OK) != 0)
            vlib = dir + "/../" ZKBOARD_LIBDIR "/libzkv4l2.so";
        if (access(vlib.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "zkboard: V4L2 layer not found: %s\n", vlib.c_str());
            return 127;
        }
        preload = vlib + ":" + preload;
    }
    // A board program's environment: the trace's, when traced, in place of any inherited.
    auto traced = [&](Child c, int chip) {
        if (trace_env.empty())
            return c;
        const std::vector<std::string> *env = &trace_env;
        for (auto &[n, e] : chip_env)
            if (n == chip && chip != o.chip)
                env = &e;
        std::erase_if(c.env, [](const std::string &kv) { return kv.rfind("ZKTRACE_", 0) == 0; });
        for (const auto &kv : *env)
            if (!kv.empty())
                c.env.push_back(kv);
        return c;
    };
    std::string slave_path = dir + "/zk-slave";
    if (o.slave && !executable(slave_path)) {
        std::fprintf(stderr, "zkboard: slave simulator not found: %s (use --no-slave to run without it)\n",
                     slave_path.c_str());
        return 127;
    }

    // The launcher must live to clean up: terminal signals are the program's to take.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, forward);
    signal(SIGHUP, forward);

    zkboard::Board board;
    pid_t slave = -1;
    if (o.slave) {
        // The slave answers the chip the program plays (its own --slave-arg --host wins).
        std::vector<std::string> cmd{slave_path, "--host", std::to_string(o.chip)};
        cmd.insert(cmd.end(), o.slave_args.begin(), o.slave_args.end());
        Child c = prepare(cmd, kSlaveChip, "");
        slave = spawn(c, true);
        if (slave < 0) {
            std::fprintf(stderr, "zkboard: cannot start %s: %s\n", slave_path.c_str(), std::strerror(errno));
            return 127;
        }
        // The program's first look at the board must find the slave there.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!board.wait_attached(kSlaveChip, std::chrono::milliseconds(20))) {
            int st = 0;
            if (waitpid(slave, &st, WNOHANG) == slave) {
                std::fprintf(stderr, "zkboard: the slave simulator ended before attaching (status %d)\n",
                             status_of(st));
                return 1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "zkboard: the slave simulator did not attach\n");
                stop(slave);
                return 1;
            }
        }
    }

    // Checked here as well: under an emulator a failed exec may only show as status 127.
    std::string resolved = resolve(o.command[0]);
    if (access(resolved.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "zkboard: cannot run %s: %s\n", o.command[0].c_str(), std::strerror(errno));
        if (slave > 0)
            stop(slave);
        return 127;
    }
    std::vector<pid_t> others;
    int status = 0;
    for (int chip : o.also_chips) {
        Child oc = traced(prepare(o.command, chip, preload), chip);
        pid_t p = spawn(oc, false);
        if (p < 0) {
            std::fprintf(stderr, "zkboard: cannot run %s as chip %d: %s\n", o.command[0].c_str(), chip,
                         std::strerror(errno));
            status = 127;
            break;
        }
        others.push_back(p);
    }
    Child c = traced(prepare(o.command, o.chip, preload), o.chip);
    pid_t prog = status == 0 ? spawn(c, false) : -1;
    if (prog < 0) {
        if (status == 0)
            std::fprintf(stderr, "zkboard: cannot run %s: %s\n", o.command[0].c_str(), std::strerror(errno));
        status = 127;
        for (pid_t p : others)
            stop(p);
    } else {
        g_child = prog;
        status = wait_all(prog, others, &slave, o.keep_going, o.command[0]);
        g_child = 0;
    }
    if (slave > 0) {
        int st = 0;
        if (waitpid(slave, &st, WNOHANG) == slave)
            std::fprintf(stderr, "zkboard: the slave simulator ended early (status %d)\n", status_of(st));
        else
            stop(slave);
    }
    return status;
}

/* The status of a replay stopped short, as the replay layer's. */
constexpr int kReplayStopped = 125;

/* zkboard replay [--early-end] DIR -- PROGRAM [ARGS]: no board and no slave, the
 * devices answered from the recording by libzkreplay.so; PROGRAM once more for
 * each chip recorded in DIR/chip-N. */
int replay(int argc, char **argv)
{
    int i = 2;
    bool early_end = false;
    if (i < argc && std::strcmp(argv[i], "--early-end") == 0) {
        early_end = true;
        i++;
    }
    if (argc < i + 3 || std::strcmp(argv[i + 1], "--") != 0) {
        std::fprintf(stderr, "zkboard: replay wants a recording's directory, then -- and the program\n");
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char *rec_dir = argv[i];
    std::string dir = zklaunch::self_dir();
    std::string lib = dir + "/../lib/libzkreplay.so";
    if (access(lib.c_str(), R_OK) != 0)
        lib = dir + "/../" ZKBOARD_LIBDIR "/libzkreplay.so";
    if (access(lib.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "zkboard: replay layer not found: %s\n", lib.c_str());
        return 127;
    }
    std::string trace = std::string(rec_dir) + "/trace.json";
    char *abs = realpath(rec_dir, nullptr);
    if (!abs || access(trace.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "zkboard: %s is not a recording (no trace.json)\n", rec_dir);
        std::free(abs);
        return 2;
    }
    std::string top = abs;
    std::free(abs);
    std::vector<std::string> command(argv + i + 2, argv + argc);
    std::string resolved = resolve(command[0]);
    if (access(resolved.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "zkboard: cannot run %s: %s\n", command[0].c_str(), std::strerror(errno));
        return 127;
    }
    // The program's own recording, then the other chips' (a recording with --also-chip).
    std::vector<std::pair<int, std::string>> recordings{{0, top}};
    for (int chip = 0; chip <= 31; chip++) {
        std::string sub = top + "/chip-" + std::to_string(chip);
        if (access((sub + "/trace.json").c_str(), R_OK) == 0)
            recordings.emplace_back(chip, sub);
    }
    // How far each replay came, shared by its processes: a file of the launcher's own.
    std::vector<std::string> progress;
    auto remove_progress = [&] {
        for (auto &p : progress)
            unlink(p.c_str());
    };
    const char *tmpdir = std::getenv("TMPDIR");
    for (std::size_t k = 0; k < recordings.size(); k++) {
        std::string name = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zkreplay-progress-XXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0 || ftruncate(fd, 4096) != 0) {
            std::fprintf(stderr, "zkboard: cannot make a file in %s: %s\n", tmpdir && *tmpdir ? tmpdir : "/tmp",
                         std::strerror(errno));
            if (fd >= 0) {
                close(fd);
                unlink(name.c_str());
            }
            remove_progress();
            return 127;
        }
        close(fd);
        progress.push_back(name);
    }
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, forward);
    signal(SIGHUP, forward);
    std::vector<pid_t> pids;
    for (std::size_t k = 0; k < recordings.size(); k++) {
        Child c = prepare(command, recordings[k].first, lib);
        std::erase_if(c.env, [](const std::string &kv) { return kv.rfind("ZKREPLAY_", 0) == 0; });
        c.env.push_back("ZKREPLAY_DIR=" + recordings[k].second);
        c.env.push_back("ZKREPLAY_PROGRESS=" + progress[k]);
        if (early_end)
            c.env.push_back("ZKREPLAY_EARLY_END=1");
        pid_t p = spawn(c, false);
        if (p < 0) {
            std::fprintf(stderr, "zkboard: cannot run %s: %s\n", command[0].c_str(), std::strerror(errno));
            for (pid_t q : pids)
                stop(q);
            remove_progress();
            return 127;
        }
        pids.push_back(p);
    }
    g_child = pids[0];
    pid_t no_slave = -1;
    int status = wait_all(pids[0], std::vector<pid_t>(pids.begin() + 1, pids.end()), &no_slave, false, command[0]);
    g_child = 0;
    // The layer reports an early end as the program ends; what it cannot see is a
    // program that it never entered (one of another architecture, or one that clears
    // its environment) or left (an exec without it): checked here once more.
    for (std::size_t k = 0; k < recordings.size() && !early_end && status == 0; k++) {
        int fd = open(progress[k].c_str(), O_RDONLY | O_CLOEXEC);
        void *p = fd >= 0 ? mmap(nullptr, sizeof(zktrace::ReplayProgress), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0)
            close(fd);
        if (p == MAP_FAILED)
            continue;
        const auto *seen = static_cast<const zktrace::ReplayProgress *>(p);
        bool entered = seen->owner.load() != 0;
        unsigned long furthest = static_cast<unsigned long>(seen->furthest.load());
        munmap(p, sizeof(zktrace::ReplayProgress));
        std::ifstream in(recordings[k].second + "/trace.json");
        unsigned long calls = 0;
        for (std::string line; std::getline(in, line);)
            calls += !line.empty();
        if (furthest >= calls)
            continue;
        std::fprintf(stderr,
                     "zkboard replay: %s made %lu of the %lu calls of the recording %s (%s; zkboard replay "
                     "--early-end accepts that)\n",
                     command[0].c_str(), furthest, calls, recordings[k].second.c_str(),
                     entered ? "a process of it ran without the replay layer" : "the replay layer was not in it");
        status = kReplayStopped;
    }
    remove_progress();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(ZK_VERSION_TEXT("zkboard"), stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "replay") == 0)
        return replay(argc, argv);
    if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
        if (argc >= 2)
            std::fprintf(stderr, "zkboard: unknown command '%s'\n", argv[1]);
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto opts = parse(argc, argv);
    if (!opts) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        return run(*opts);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
