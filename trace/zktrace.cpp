/*
 * zktrace: traces a program's calls on the link's devices, on a real host.
 *
 *   zktrace -o FILE [--json] -- PROGRAM [ARGS]   run PROGRAM with libzktrace.so preloaded
 *   zktrace record -o DIR [--pictures] -- PROGRAM [ARGS]
 *                                                the same, as a recording for zkboard replay
 *   zktrace show FILE                            print a JSON trace as text
 *
 * On the virtual board the same layer is stacked over the emulation by
 * `zkboard run --trace FILE`.
 */
#include <link.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "event.h"
#include "launch_util.h"
#include "pending.h"
#include "zk_version.h"

extern char **environ;

namespace {

const char kUsage[] =
    "usage: zktrace -o FILE [--json] -- PROGRAM [ARGS]\n"
    "       zktrace record -o DIR [--pictures] -- PROGRAM [ARGS]\n"
    "       zktrace show FILE\n"
    "       zktrace --help | --version\n"
    "\n"
    "Runs PROGRAM with the trace layer libzktrace.so preloaded and writes one line\n"
    "to FILE for every call PROGRAM makes on /dev/mcc_userdev, /dev/pcie_dma and\n"
    "/dev/pciv: time (UTC), thread, device and descriptor, the call, the request or\n"
    "message type by name with its record or body decoded, the result and errno.\n"
    "Each line is written as the call returns, so the trace of a program that is\n"
    "killed or ends itself is complete up to its last call; a call still in\n"
    "progress when PROGRAM ends is written after it as '= ? <unfinished ...>'.\n"
    "Returns PROGRAM's exit status, or 128 + the signal that ended it.\n"
    "\n"
    "  -o FILE    the trace file (created, or emptied)\n"
    "  --json     JSON lines instead of text\n"
    "  record     record into DIR (made if missing) what a replay needs:\n"
    "             DIR/trace.json, the JSON trace with the drivers' records and the\n"
    "             messages read; with --pictures also DIR/pictures, the picture in\n"
    "             the frame buffer at each picture echo, packed.\n"
    "             zkboard replay DIR -- PROGRAM answers PROGRAM from it.\n"
    "  show FILE  print the JSON trace FILE in the text form (control characters\n"
    "             as \\xHH)\n"
    "\n"
    "On the virtual board: zkboard run --trace FILE [--trace-json] -- PROGRAM.\n";



int show(const char *path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "zktrace: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::string line;
    int status = 0;
    for (long nr = 1; std::getline(in, line); nr++) {
        if (line.empty())
            continue;
        zktrace::Event e;
        char text[8192];
        if (!zktrace::parse_json(line.data(), line.size(), e)) {
            std::fprintf(stderr, "zktrace: %s:%ld: not an event of a JSON trace\n", path, nr);
            status = 1;
            continue;
        }
        std::fwrite(text, 1, zktrace::format_text(e, text, sizeof text), stdout);
    }
    return status;
}

/* What a recording adds to the trace: ZKTRACE_RAW, ZKTRACE_PICTURES. */
struct Recording {
    bool on = false;
    bool pictures = false;
};

int run(std::string out, bool json, const Recording &rec, char **command)
{
    std::string pictures;
    if (rec.on) {
        if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "zktrace: cannot make %s: %s\n", out.c_str(), std::strerror(errno));
            return 127;
        }
        char dir_abs[PATH_MAX];
        std::string dir = realpath(out.c_str(), dir_abs) ? dir_abs : out;
        pictures = dir + "/pictures";
        unlink(pictures.c_str());
        out = dir + "/trace.json";
        json = true;
    }
    std::string dir = zklaunch::self_dir();
    // Beside the build's programs, or where the package was installed.
    std::string lib = dir + "/../lib/libzktrace.so";
    if (access(lib.c_str(), R_OK) != 0)
        lib = dir + "/../" ZKTRACE_LIBDIR "/libzktrace.so";
    if (access(lib.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "zktrace: trace layer not found: %s\n", lib.c_str());
        return 127;
    }
    // The layer appends; the trace of this run starts empty.
    FILE *f = std::fopen(out.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "zktrace: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 127;
    }
    std::fclose(f);
    char abs[PATH_MAX];
    std::string file = realpath(out.c_str(), abs) ? abs : out;

    std::vector<std::string> env;
    std::string old_preload;
    std::string runtime = zklaunch::sanitizer_runtime();
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        if (kv.rfind("LD_PRELOAD=", 0) == 0)
            old_preload = kv.substr(11);
        else if (!runtime.empty() && kv.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        else if (kv.rfind("ZKTRACE_", 0) != 0)
            env.push_back(kv);
    }
    std::string preload = lib;
    if (!runtime.empty()) {
        preload = runtime + ":" + preload;
        const char *asan_opts = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan_opts ? std::string(asan_opts) + ":" : "") +
                      "verify_asan_link_order=0");
    }
    // First: the trace sees each call before whatever else is preloaded.
    if (!old_preload.empty())
        preload += ":" + old_preload;
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ZKTRACE_FILE=" + file);
    // The calls still in progress when PROGRAM ends go into the trace as unfinished.
    std::string pending = file + ".pending";
    bool with_pending = zktrace::make_pending(pending);
    if (with_pending)
        env.push_back("ZKTRACE_PENDING=" + pending);
    struct Flush {
        bool on;
        const std::string &pending, &trace;
        ~Flush()
        {
            if (on)
                zktrace::flush_pending(pending, trace);
        }
    } flush{with_pending, pending, file};
    env.push_back(std::string("ZKTRACE_FORMAT=") + (json ? "json" : "text"));
    if (rec.on)
        env.push_back("ZKTRACE_RAW=1");
    if (rec.pictures)
        env.push_back("ZKTRACE_PICTURES=" + pictures);
    std::vector<char *> envp;
    for (auto &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int err = posix_spawnp(&pid, command[0], nullptr, nullptr, command, envp.data());
    if (err != 0) {
        std::fprintf(stderr, "zktrace: cannot run %s: %s\n", command[0], std::strerror(err));
        return 127;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return 1;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(ZK_VERSION_TEXT("zktrace"), stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "show") == 0)
        return show(argv[2]);
    std::string out;
    bool json = false;
    Recording rec;
    int i = 1;
    if (argc >= 2 && std::strcmp(argv[1], "record") == 0) {
        rec.on = true;
        i = 2;
    }
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--json" && !rec.on) {
            json = true;
        } else if (a == "--pictures" && rec.on) {
            rec.pictures = true;
        } else if (a == "-o" && i + 1 < argc) {
            out = argv[++i];
        } else {
            std::fprintf(stderr, "zktrace: unknown argument '%s'\n", a.c_str());
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (out.empty() || i >= argc) {
        std::fprintf(stderr, "zktrace: %s\n",
                     out.empty() ? (rec.on ? "-o DIR is needed" : "-o FILE is needed") : "no program to run after --");
        std::fputs(kUsage, stderr);
        return 2;
    }
    return run(out, json, rec, argv + i);
}
