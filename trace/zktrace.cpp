/* SPDX-License-Identifier: LGPL-2.1-or-later */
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
#include <fcntl.h>
#include <sys/stat.h>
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
#include "zklaunch/files.h"
#include "zklaunch/pending.h"
#include "zk_version.h"
#include "zklaunch/launch.h"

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
    "  -o FILE    the trace file (created 0600, or emptied); FILE.pending, new,\n"
    "             holds the calls in progress while PROGRAM runs\n"
    "  --json     JSON lines instead of text\n"
    "  record     record into DIR what a replay needs: DIR is a new directory\n"
    "             (0700), or one of yours that no one else may write; in it\n"
    "             DIR/trace.json, the JSON trace with the drivers' records and the\n"
    "             messages read; with --pictures also DIR/pictures, the picture in\n"
    "             the frame buffer at each picture echo, packed.\n"
    "             zkboard replay DIR -- PROGRAM answers PROGRAM from it.\n"
    "  show FILE  print the JSON trace FILE in the text form (control characters\n"
    "             as \\xHH)\n"
    "\n"
    "On the virtual board: zkboard run --trace FILE [--trace-json] -- PROGRAM.\n";

/* Ends a command whose result is its standard output: a write, flush or close of it
 * that failed (a full disk, a closed pipe) makes the status 1, with the reason. */
int output_status(int status, int write_errno = 0)
{
    if (std::fflush(stdout) != 0 && write_errno == 0)
        write_errno = errno;
    if (std::ferror(stdout) && write_errno == 0)
        write_errno = EIO;
    if (std::fclose(stdout) != 0 && write_errno == 0)
        write_errno = errno;
    if (write_errno == 0)
        return status;
    std::fprintf(stderr, "zktrace: standard output: %s\n", std::strerror(write_errno));
    return 1;
}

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
        const size_t n = zktrace::format_text(e, text, sizeof text);
        if (std::fwrite(text, 1, n, stdout) != n)
            return output_status(1, errno);
    }
    return output_status(status);
}

/* What a recording adds to the trace: ZKTRACE_RAW, ZKTRACE_PICTURES. */
struct Recording {
    bool on = false;
    bool pictures = false;
};

int run(const std::string &out, bool json, const Recording &rec, char **command, int count)
{
    // Beside the build's programs, or where the package was installed.
    std::string lib = zklaunch::find_layer("libzktrace.so");
    if (lib.empty()) {
        std::fprintf(stderr, "zktrace: trace layer not found: %s\n",
                     zklaunch::installed_layer("libzktrace.so").c_str());
        return 127;
    }
    // The trace of this run starts empty, and the layer appends to it: a new file in a
    // recording's directory of the user's own, or the file the user named.
    std::string why, file, pictures;
    int fd = -1;
    if (rec.on) {
        zklaunch::Dir dir;
        if (!zklaunch::own_directory(out, dir, why)) {
            std::fprintf(stderr, "zktrace: %s\n", why.c_str());
            return 127;
        }
        zklaunch::remove_at(dir, "pictures");
        fd = zklaunch::new_file_at(dir, "trace.json", O_WRONLY | O_APPEND, 0600, why);
        file = dir.path + "/trace.json";
        if (fd >= 0 && rec.pictures) {
            int p = zklaunch::new_file_at(dir, "pictures", O_WRONLY | O_APPEND, 0600, why);
            if (p < 0) {
                close(fd);
                fd = -1;
            } else {
                close(p);
            }
            pictures = dir.path + "/pictures";
        }
        json = true;
    } else {
        fd = zklaunch::user_file(out, file, why);
    }
    if (fd < 0) {
        std::fprintf(stderr, "zktrace: cannot write the trace: %s\n", why.c_str());
        return 127;
    }
    // The calls still in progress when PROGRAM ends go into the trace as unfinished.
    struct Trace {
        int fd;
        zklaunch::Pending pending;
        ~Trace()
        {
            zklaunch::flush_pending(pending, fd);
            close(fd);
        }
    } trace{fd, {}};
    if (!zklaunch::make_pending(file, trace.pending, why)) {
        std::fprintf(stderr, "zktrace: cannot keep the calls in progress: %s\n", why.c_str());
        return 127;
    }

    namespace env = zklaunch::env;
    zklaunch::Launch launch;
    launch.command.assign(command, command + count);
    // First: the trace sees each call before whatever else is preloaded.
    launch.layers.push_back(lib);
    launch.drop.push_back(env::kTracePrefix);
    launch.settings.push_back(std::string(env::kTraceFile) + "=" + file);
    launch.settings.push_back(std::string(env::kTracePending) + "=" + trace.pending.path);
    launch.settings.push_back(std::string(env::kTraceFormat) + "=" + (json ? "json" : "text"));
    if (rec.on)
        launch.settings.push_back(std::string(env::kTraceRaw) + "=1");
    if (rec.pictures)
        launch.settings.push_back(std::string(env::kTracePictures) + "=" + pictures);
    zklaunch::Child child = zklaunch::prepare(launch);
    pid_t pid = zklaunch::start(child);
    if (pid < 0) {
        std::fprintf(stderr, "zktrace: cannot run %s: %s\n", command[0], std::strerror(errno));
        return 127;
    }
    return zklaunch::wait_for(pid);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return output_status(0);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(ZK_VERSION_TEXT("zktrace"), stdout);
        return output_status(0);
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
    zklaunch::hold_standard_streams();
    return run(out, json, rec, argv + i, argc - i);
}
