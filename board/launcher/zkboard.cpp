/* SPDX-License-Identifier: LGPL-2.1-or-later */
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
 * removed whatever happens; every process the board starts ends with it, also
 * when the board itself is killed. A program that keeps waiting for a chip that
 * nothing plays is told about on standard error, with the option that starts it.
 *
 * When ZKBOARD_EMULATOR is set (e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu"),
 * programs built for this program's own architecture are started through it,
 * the emulation being passed with -E LD_PRELOAD=...; programs of the machine's
 * own architecture (/bin/sh) run directly, without it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zklaunch/pending.h"
#include "zklaunch/progress.h"
#include "zk_version.h"
#include "zkboard/zkboard.h"
#include "zklaunch/files.h"
#include "zklaunch/launch.h"

namespace {

constexpr int kSlaveChip = 1;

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
    "  --trace FILE     write a trace of PROGRAM's device calls to FILE (created 0600,\n"
    "                   or emptied): one line per call and per message, decoded;\n"
    "                   FILE.pending, new, holds the calls in progress while it runs\n"
    "  --trace-json     the trace as JSON lines (zktrace show FILE prints them as text)\n"
    "  --record DIR     record PROGRAM's device calls into DIR for a replay: a new\n"
    "                   directory (0700), or one of yours that no one else may write;\n"
    "                   DIR/trace.json, the JSON trace with the drivers' records and\n"
    "                   the messages read; each --also-chip N's in DIR/chip-N; with\n"
    "                   --v4l2 a note that the V4L2 layer was on (DIR/layers)\n"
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
    "recording does (--early-end accepts that). A recording made with --v4l2 is\n"
    "replayed with the V4L2 layer in front again.\n"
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
    std::string record; // the recording's directory, when recorded for a replay
    bool pictures = false;
    bool v4l2 = false; // the V4L2 layer preloaded in front of the rest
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
        } else if (a == "--v4l2") {
            o.v4l2 = true;
        } else if (a == "--pictures") {
            o.pictures = true;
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
    if (o.slave &&
        (o.chip == kSlaveChip || std::find(o.also_chips.begin(), o.also_chips.end(), kSlaveChip) != o.also_chips.end()))
        return bad("chip " + std::to_string(kSlaveChip) +
                   " is the slave simulator's; add --no-slave to run a program as it");
    return o;
}

/* What every board program of one run is started with: its preload layers in
 * order (the first sees each call first) and the settings they read. */
struct Layers {
    std::vector<std::string> libs;
    std::vector<std::string> settings;
    std::vector<std::string> drop; // inherited settings of a layer that this run replaces
    // A chip's own settings in place of `settings`: each --also-chip of a recording.
    std::vector<std::pair<int, std::vector<std::string>>> chip_settings;
};

/* The traces of a run, held open by the launcher, and the calls in progress of
 * their programs: after the programs have ended (or were never started), those
 * still in progress go into each trace as unfinished. */
struct Traces {
    struct One {
        int fd = -1;
        zklaunch::Pending pending;
    };
    std::vector<std::unique_ptr<One>> all;
    ~Traces()
    {
        for (auto &t : all) {
            zklaunch::flush_pending(t->pending, t->fd);
            close(t->fd);
        }
    }
    // Takes the trace open at fd (absolute path `at`): the settings that name it and
    // its new file of calls in progress; false after a line that says why.
    bool add(int fd, const std::string &at, std::vector<std::string> &settings)
    {
        namespace env = zklaunch::env;
        auto t = std::make_unique<One>();
        t->fd = fd;
        std::string why;
        if (!zklaunch::make_pending(at, t->pending, why)) {
            all.push_back(std::move(t));
            std::fprintf(stderr, "zkboard: cannot keep the calls in progress: %s\n", why.c_str());
            return false;
        }
        settings.push_back(std::string(env::kTraceFile) + "=" + at);
        settings.push_back(std::string(env::kTracePending) + "=" + t->pending.path);
        all.push_back(std::move(t));
        return true;
    }
};

/* A layer by its file name; "" after a line that names what is missing. */
std::string find_layer(const char *file, const char *what)
{
    std::string p = zklaunch::find_layer(file);
    if (p.empty())
        std::fprintf(stderr, "zkboard: %s not found: %s\n", what, zklaunch::installed_layer(file).c_str());
    return p;
}

/* The note in a recording of the layers that stood in front of the trace, one name
 * a line, which a replay puts in front again. */
constexpr char kLayersNote[] = "layers";
constexpr char kV4l2Note[] = "v4l2";

/* The files of one recording in dir: a new trace.json, and with --pictures a new,
 * empty pictures file; the settings that name them. False after a line. */
bool recording_files(const Options &o, const zklaunch::Dir &dir, Traces &traces, std::vector<std::string> &settings)
{
    namespace env = zklaunch::env;
    std::string why;
    for (const char *stale : {"pictures", kLayersNote})
        zklaunch::remove_at(dir, stale);
    int fd = zklaunch::new_file_at(dir, "trace.json", O_WRONLY | O_APPEND, 0600, why);
    if (fd < 0) {
        std::fprintf(stderr, "zkboard: cannot write the recording: %s\n", why.c_str());
        return false;
    }
    if (!traces.add(fd, dir.path + "/trace.json", settings))
        return false;
    if (o.pictures) {
        int p = zklaunch::new_file_at(dir, "pictures", O_WRONLY | O_APPEND, 0600, why);
        if (p < 0) {
            std::fprintf(stderr, "zkboard: cannot write the recording: %s\n", why.c_str());
            return false;
        }
        close(p);
        settings.push_back(std::string(env::kTracePictures) + "=" + dir.path + "/pictures");
    }
    return true;
}

/* A recording holds one trace per chip process: each --also-chip N's goes to
 * DIR/chip-N, with settings of its own; what an earlier recording left for a chip
 * is not this one's. False after a line that says what failed. */
bool add_chip_recordings(const Options &o, const zklaunch::Dir &rec, const std::vector<std::string> &common, Layers &l,
                         Traces &traces)
{
    for (int chip = 0; chip <= 31; chip++) {
        std::string name = "chip-" + std::to_string(chip);
        bool recorded = std::find(o.also_chips.begin(), o.also_chips.end(), chip) != o.also_chips.end();
        if (!recorded) {
            int fd = openat(rec.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                zklaunch::Dir old;
                old.fd = fd;
                for (const char *stale : {"trace.json", "trace.json.pending", "pictures", kLayersNote})
                    zklaunch::remove_at(old, stale);
            }
            zklaunch::remove_at(rec, name);
            continue;
        }
        zklaunch::Dir sub;
        std::string why;
        if (!zklaunch::own_directory_at(rec, name, sub, why)) {
            std::fprintf(stderr, "zkboard: cannot write the recording: %s\n", why.c_str());
            return false;
        }
        std::vector<std::string> own = common;
        if (!recording_files(o, sub, traces, own))
            return false;
        l.chip_settings.emplace_back(chip, std::move(own));
    }
    return true;
}

/* The trace layer in front of the emulation, for --trace and --record, with its
 * settings; false after a line that says what failed. */
bool add_trace(const Options &o, Layers &l, Traces &traces)
{
    namespace env = zklaunch::env;
    if (o.trace.empty() && o.record.empty())
        return true;
    std::string tlib = find_layer("libzktrace.so", "trace layer");
    if (tlib.empty())
        return false;
    std::vector<std::string> common{std::string(env::kTraceFormat) + "=" +
                                    (o.trace_json || !o.record.empty() ? "json" : "text")};
    std::vector<std::string> settings = common;
    std::string why;
    if (!o.record.empty()) {
        common.push_back(std::string(env::kTraceRaw) + "=1");
        settings = common;
        zklaunch::Dir rec;
        if (!zklaunch::own_directory(o.record, rec, why)) {
            std::fprintf(stderr, "zkboard: %s\n", why.c_str());
            return false;
        }
        if (!recording_files(o, rec, traces, settings) || !add_chip_recordings(o, rec, common, l, traces))
            return false;
        if (o.v4l2) {
            int fd = zklaunch::new_file_at(rec, kLayersNote, O_WRONLY, 0600, why);
            std::string line = std::string(kV4l2Note) + "\n";
            if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                std::fprintf(stderr, "zkboard: cannot write the recording: %s\n",
                             fd < 0 ? why.c_str() : std::strerror(errno));
                if (fd >= 0)
                    close(fd);
                return false;
            }
            close(fd);
        }
    } else {
        // The layer appends; the trace of this run starts empty.
        std::string at;
        int fd = zklaunch::user_file(o.trace, at, why);
        if (fd < 0) {
            std::fprintf(stderr, "zkboard: cannot write the trace: %s\n", why.c_str());
            return false;
        }
        if (!traces.add(fd, at, settings))
            return false;
    }
    l.libs.insert(l.libs.begin(), tlib);
    l.settings.insert(l.settings.end(), settings.begin(), settings.end());
    l.drop.push_back(env::kTracePrefix);
    return true;
}

/* The layers of `zkboard run`: the device emulation, with the trace layer before it
 * when the calls are traced (a further layer is one more find_layer here); false
 * after a line that says what is missing. */
bool board_layers(const Options &o, Layers &l, Traces &traces)
{
    std::string emulation = find_layer("libzkboard.so", "device emulation");
    if (emulation.empty())
        return false;
    l.libs.push_back(emulation);
    if (!add_trace(o, l, traces))
        return false;
    // The V4L2 layer goes in front of all: the library it calls reaches the devices through the rest.
    if (o.v4l2) {
        std::string v4l2 = find_layer("libzkv4l2.so", "V4L2 layer");
        if (v4l2.empty())
            return false;
        l.libs.insert(l.libs.begin(), v4l2);
    }
    return true;
}

/* A board program: PROGRAM [ARGS] as `chip`, under the layers. */
zklaunch::Child board_program(const std::vector<std::string> &command, int chip, const Layers &l)
{
    zklaunch::Launch launch;
    launch.command = command;
    launch.layers = l.libs;
    launch.settings = l.settings;
    for (const auto &[n, own] : l.chip_settings)
        if (n == chip)
            launch.settings = own;
    launch.settings.push_back(std::string(zklaunch::env::kBoardChip) + "=" + std::to_string(chip));
    launch.drop = l.drop;
    launch.emulated = true;
    return zklaunch::prepare(launch);
}

/* Starts the slave simulator as chip 1, serving the chip the program plays, and waits
 * until it has attached, so that the program's first look at the board finds it.
 * Its pid, or -1 after a line that says why, with the launcher's status in `status`. */
pid_t start_slave(const Options &o, const std::string &path, const zkboard::Board &board, int &status)
{
    status = 127;
    // Its own --slave-arg --host wins over the program's chip.
    std::vector<std::string> cmd{path, "--host", std::to_string(o.chip)};
    cmd.insert(cmd.end(), o.slave_args.begin(), o.slave_args.end());
    zklaunch::Child c = board_program(cmd, kSlaveChip, Layers{});
    // A process group of its own (a Ctrl-C at the terminal is for the program), and
    // standard error as its output.
    pid_t slave = zklaunch::start(c, {.own_group = true, .quiet_stdio = true});
    if (slave < 0) {
        std::fprintf(stderr, "zkboard: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!board.wait_attached(kSlaveChip, std::chrono::milliseconds(20))) {
        int st = 0;
        if (waitpid(slave, &st, WNOHANG) == slave) {
            std::fprintf(stderr, "zkboard: the slave simulator ended before attaching (status %d)\n",
                         zklaunch::status_of(st));
            status = 1;
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "zkboard: the slave simulator did not attach\n");
            zklaunch::stop(slave);
            status = 1;
            return -1;
        }
    }
    return slave;
}

/* Starts the copies on the other chips, then the program: the program's pid, or -1
 * after a line that says why (the copies already started are stopped again). */
pid_t start_programs(const Options &o, const Layers &l, std::vector<pid_t> &others)
{
    for (int chip : o.also_chips) {
        zklaunch::Child oc = board_program(o.command, chip, l);
        pid_t p = zklaunch::start(oc);
        if (p < 0) {
            std::fprintf(stderr, "zkboard: cannot run %s as chip %d: %s\n", o.command[0].c_str(), chip,
                         std::strerror(errno));
            for (pid_t q : others)
                zklaunch::stop(q);
            return -1;
        }
        others.push_back(p);
    }
    zklaunch::Child c = board_program(o.command, o.chip, l);
    pid_t prog = zklaunch::start(c);
    if (prog < 0) {
        std::fprintf(stderr, "zkboard: cannot run %s: %s\n", o.command[0].c_str(), std::strerror(errno));
        for (pid_t q : others)
            zklaunch::stop(q);
    }
    return prog;
}

/* Says once, on standard error, which chip a program has waited for these few
 * seconds that nothing on the board plays, and how to start it. */
class WaitHint {
public:
    WaitHint(const Options &o, const zkboard::Board &board) : o_(o), board_(board) {}

    void check()
    {
        auto now = std::chrono::steady_clock::now();
        if (now < next_)
            return;
        next_ = now + std::chrono::milliseconds(250);
        for (const auto &w : board_.awaited(std::chrono::seconds(3))) {
            if (told_[w.chip])
                continue;
            told_[w.chip] = true;
            if (w.chip == kSlaveChip && !o_.slave)
                std::fprintf(stderr,
                             "zkboard: chip %d waits for chip %d, which nothing plays on this board: add "
                             "--also-chip %d to run the program as chip %d too, or leave out --no-slave to "
                             "start the slave simulator\n",
                             w.by, w.chip, w.chip, w.chip);
            else
                std::fprintf(stderr,
                             "zkboard: chip %d waits for chip %d, which nothing plays on this board: add "
                             "--also-chip %d to run the program as chip %d too\n",
                             w.by, w.chip, w.chip, w.chip);
        }
    }

private:
    const Options &o_;
    const zkboard::Board &board_;
    std::chrono::steady_clock::time_point next_{};
    bool told_[32] = {};
};

/* Waits for the program and the copies on other chips: the program's status, or the
 * first failing copy's. Once one fails, the others are stopped rather than left
 * waiting for a chip that has gone. When the slave simulator (slave > 0) ends
 * first, the programs are stopped too, unless keep_going: kSlaveEnded, after a
 * line that says so. *slave is -1 afterwards if the slave has ended. */
int wait_all(pid_t prog, std::vector<pid_t> others, pid_t *slave, bool keep_going, const std::string &name,
             WaitHint *hint)
{
    using zklaunch::status_of;
    others.insert(others.begin(), prog);
    std::vector<int> status(others.size(), -1);
    std::size_t left = others.size();
    int first_failure = 0;
    auto stop_rest = [&] {
        for (std::size_t j = 0; j < others.size(); j++)
            if (status[j] < 0) {
                zklaunch::stop(others[j]);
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
        if (left > 0) {
            if (hint)
                hint->check();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status[0] != 0 && status[0] != 128 + SIGTERM ? status[0] : first_failure;
}

/* The launcher must live to clean up: terminal signals are the program's to take. */
void keep_launcher_alive()
{
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, forward);
    signal(SIGHUP, forward);
}

int run(const Options &o)
{
    Traces traces;
    Layers layers;
    if (!board_layers(o, layers, traces))
        return 127;
    std::string slave_path = zklaunch::self_dir() + "/zk-slave";
    if (o.slave && !zklaunch::executable(slave_path)) {
        std::fprintf(stderr, "zkboard: slave simulator not found: %s (use --no-slave to run without it)\n",
                     slave_path.c_str());
        return 127;
    }
    keep_launcher_alive();

    zkboard::Board board;
    pid_t slave = -1;
    int status = 127;
    if (o.slave && (slave = start_slave(o, slave_path, board, status)) < 0)
        return status;

    // Checked here as well: under an emulator a failed exec may only show as status 127.
    std::string resolved = zklaunch::resolve(o.command[0]);
    status = 127;
    if (access(resolved.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "zkboard: cannot run %s: %s\n", o.command[0].c_str(), std::strerror(errno));
    } else {
        std::vector<pid_t> others;
        pid_t prog = start_programs(o, layers, others);
        if (prog > 0) {
            WaitHint hint(o, board);
            g_child = prog;
            status = wait_all(prog, others, &slave, o.keep_going, o.command[0], &hint);
            g_child = 0;
        }
    }
    if (slave > 0) {
        int st = 0;
        if (waitpid(slave, &st, WNOHANG) == slave)
            std::fprintf(stderr, "zkboard: the slave simulator ended early (status %d)\n", zklaunch::status_of(st));
        else
            zklaunch::stop(slave);
    }
    return status;
}

/* The status of a replay stopped short, as the replay layer's. */
constexpr int kReplayStopped = 125;

/* One file per recording in which the replay layer keeps how far its processes came;
 * false after a line that says why (none are left then). */
bool make_progress_files(std::size_t n, std::vector<std::string> &progress)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    for (std::size_t k = 0; k < n; k++) {
        // No link another user planted on the way to the directory is followed.
        std::string name, why;
        int fd = zklaunch::new_temp_file(dir, "zkreplay-progress-", name, why);
        // Allocated now: a page the file system cannot give when the layer first
        // writes to it would kill the program with SIGBUS.
        int err = fd < 0 ? 0 : posix_fallocate(fd, 0, 4096);
        if (err != 0)
            why = "cannot make a file in " + dir + ": " + std::strerror(err);
        if (fd < 0 || !why.empty()) {
            std::fprintf(stderr, "zkboard: %s\n", why.c_str());
            if (fd >= 0) {
                close(fd);
                unlink(name.c_str());
            }
            for (auto &p : progress)
                unlink(p.c_str());
            progress.clear();
            return false;
        }
        close(fd);
        progress.push_back(name);
    }
    return true;
}

/* The layer reports an early end as the program ends; what it cannot see is a
 * program that it never entered (one of another architecture, or one that clears
 * its environment) or left (an exec without it): checked here once more. */
int check_replayed_whole(const std::string &program, const std::string &recording, const std::string &progress)
{
    int fd = open(progress.c_str(), O_RDONLY | O_CLOEXEC);
    void *p = fd >= 0 ? mmap(nullptr, sizeof(zklaunch::ReplayProgress), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        close(fd);
    if (p == MAP_FAILED)
        return 0;
    const auto *seen = static_cast<const zklaunch::ReplayProgress *>(p);
    bool entered = seen->owner.load() != 0;
    unsigned long furthest = static_cast<unsigned long>(seen->furthest.load());
    munmap(p, sizeof(zklaunch::ReplayProgress));
    std::ifstream in(recording + "/trace.json");
    unsigned long calls = 0;
    for (std::string line; std::getline(in, line);)
        calls += !line.empty();
    if (furthest >= calls)
        return 0;
    std::fprintf(stderr,
                 "zkboard replay: %s made %lu of the %lu calls of the recording %s (%s; zkboard replay "
                 "--early-end accepts that)\n",
                 program.c_str(), furthest, calls, recording.c_str(),
                 entered ? "a process of it ran without the replay layer" : "the replay layer was not in it");
    return kReplayStopped;
}

/* zkboard replay [--early-end] DIR -- PROGRAM [ARGS]: no board and no slave, the
 * devices answered from the recording by libzkreplay.so; PROGRAM once more for
 * each chip recorded in DIR/chip-N. */
int replay(int argc, char **argv)
{
    namespace env = zklaunch::env;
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
    std::string lib = find_layer("libzkreplay.so", "replay layer");
    if (lib.empty())
        return 127;
    std::string trace = std::string(rec_dir) + "/trace.json";
    char *abs = realpath(rec_dir, nullptr);
    if (!abs || access(trace.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "zkboard: %s is not a recording (no trace.json)\n", rec_dir);
        std::free(abs);
        return 2;
    }
    std::string top = abs;
    std::free(abs);
    // The layers that stood in front of the trace stand in front of the replay again.
    std::vector<std::string> front;
    std::ifstream note(top + "/" + kLayersNote);
    for (std::string name; std::getline(note, name);) {
        if (name.empty())
            continue;
        if (name != kV4l2Note) {
            std::fprintf(stderr, "zkboard: %s/%s names a layer this zkboard does not know: '%s'\n", rec_dir,
                         kLayersNote, name.c_str());
            return 2;
        }
        std::string v4l2 = find_layer("libzkv4l2.so", "V4L2 layer");
        if (v4l2.empty())
            return 127;
        front.push_back(v4l2);
    }
    std::vector<std::string> command(argv + i + 2, argv + argc);
    std::string resolved = zklaunch::resolve(command[0]);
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
    // How far each replay came, shared by its processes.
    std::vector<std::string> progress;
    if (!make_progress_files(recordings.size(), progress))
        return 127;
    keep_launcher_alive();
    std::vector<pid_t> pids;
    for (std::size_t k = 0; k < recordings.size(); k++) {
        Layers layers;
        layers.libs = front;
        layers.libs.push_back(lib);
        layers.settings.push_back(std::string(env::kReplayDir) + "=" + recordings[k].second);
        layers.settings.push_back(std::string(env::kReplayProgress) + "=" + progress[k]);
        if (early_end)
            layers.settings.push_back(std::string(env::kReplayEarlyEnd) + "=1");
        layers.drop.push_back(env::kReplayPrefix);
        zklaunch::Child c = board_program(command, recordings[k].first, layers);
        pid_t p = zklaunch::start(c);
        if (p < 0) {
            std::fprintf(stderr, "zkboard: cannot run %s: %s\n", command[0].c_str(), std::strerror(errno));
            for (pid_t q : pids)
                zklaunch::stop(q);
            for (auto &f : progress)
                unlink(f.c_str());
            return 127;
        }
        pids.push_back(p);
    }
    g_child = pids[0];
    pid_t no_slave = -1;
    int status =
        wait_all(pids[0], std::vector<pid_t>(pids.begin() + 1, pids.end()), &no_slave, false, command[0], nullptr);
    g_child = 0;
    for (std::size_t k = 0; k < recordings.size() && !early_end && status == 0; k++)
        status = check_replayed_whole(command[0], recordings[k].second, progress[k]);
    for (auto &f : progress)
        unlink(f.c_str());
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
    zklaunch::hold_standard_streams();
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
