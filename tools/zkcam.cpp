/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam: the cameras of the slave chip from the command line, on the library's
 * public interface. One subcommand per task: list, get, set, grab, snapshot, stats.
 *
 * The library prints its console lines on standard output. zkcam takes them
 * apart (zkfront/console.h): they show on standard error with --verbose, and the
 * last ones when a command fails; standard output carries the command's result
 * alone. When standard output carries data (grab -o -, --json, get), descriptor 1
 * also points at standard error, so that nothing else can land in the data.
 *
 * This file holds main, the App's common steps and the small commands (list, get,
 * set); grab and snapshot are in capture.cpp, stats in stats.cpp.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "camera_session.h"
#include "command_line.h"
#include <zkfront/console.h>
#include "sample_pciv_host.h"
#include "tool_output.h"
#include "watchdog.h"
#include <zkfront/output_file.h>
#include "zkcam_app.h"
#include "zk_version.h"

namespace zktools {

std::string SizeCheck(const std::string &text)
{
    auto size = ParseSize(text);
    if (!size)
        return "bad size '" + text + "': WIDTHxHEIGHT, e.g. 1920x1080";
    return SizeProblem(*size);
}

std::optional<Size> SizeOption(const Args &args)
{
    auto text = args.Value("size");
    return text ? ParseSize(*text) : std::nullopt;
}

bool App::TakeStdoutForData()
{
    std::fflush(out_);
    data_fd_ = dup(STDOUT_FILENO);
    if (data_fd_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("zkcam: standard output");
        return false;
    }
    out_ = fdopen(dup(data_fd_), "w");
    if (out_ == nullptr) {
        // A closed standard output holds /dev/null for reading only: not writable.
        if (errno == EINVAL)
            errno = EBADF;
        std::perror("zkcam: standard output");
        return false;
    }
    setvbuf(out_, nullptr, _IOLBF, 0);
    info_ = stderr;
    CheckAtExit(out_, "standard output");
    return true;
}

void App::ResultsElsewhere(const std::string &path)
{
    CheckAtExit(nullptr, nullptr);
    struct stat out {
    }, file{};
    if (fstat(STDOUT_FILENO, &out) == 0 && stat(path.c_str(), &file) == 0 && out.st_dev == file.st_dev &&
        out.st_ino == file.st_ino)
        info_ = stderr;
}

int App::UsageError(const std::string &reason) const
{
    std::fprintf(stderr, "zkcam %s: %s\nTry 'zkcam %s --help'.\n", command_.name, reason.c_str(), command_.name);
    return 2;
}

bool App::Connect() const
{
    return DevicesPresent(argc_, argv_) && BringUpLink();
}

int App::Run(const Args &args)
{
    if (args.operands.size() < command_.min_operands)
        return UsageError(std::string(command_.name) + " needs a camera (0 or 1)");
    if (args.operands.size() > command_.max_operands)
        return UsageError("unexpected argument '" + args.operands[command_.max_operands] + "'");
    if (command_.camera) {
        auto n = ParseNumber(args.operands[0], 0, kCameraCount - 1);
        if (!n)
            return UsageError("camera '" + args.operands[0] + "' does not exist: cameras are 0 and 1");
        camera_ = static_cast<int>(*n);
    }
    return command_.run(*this, args);
}

} // namespace zktools

namespace {

using namespace zktools;

constexpr double kDefaultTimeout = 5;

const char *const kTimeoutHelp =
    "  --timeout S        end with an error when the slave chip has not answered in\n"
    "                     S seconds (default 5; 0 waits without limit)\n"
    "  -v, --verbose      the library's console lines on standard error as they\n"
    "                     come (otherwise the last of them show when a command fails)\n"
    "  -h, --help         show this text\n";

const char *const kMainUsage =
    "Usage: zkcam COMMAND [ARGS]\n"
    "\n"
    "The cameras of the slave media chip, through the zkpciv library.\n"
    "\n"
    "Commands:\n"
    "  list                          cameras with index, status and current size\n"
    "  get CAMERA [size|value]       a camera property\n"
    "  set CAMERA size WxH|value N   set a camera property\n"
    "  grab CAMERA -n N -o FILE      record pictures: .nv12/.yuv raw NV12, .y4m\n"
    "                                Y4M (I420), .png with %04d for numbered files;\n"
    "                                -o - writes to standard output\n"
    "  snapshot CAMERA -o FILE.png   one picture as PNG\n"
    "  stats CAMERA -n N             pictures per second, latency, CPU time\n"
    "  serve [CAMERA...]             the cameras over RTSP and HTTP (zkcam-serve)\n"
    "  record DIR [CAMERA...]        record the cameras into DIR (zkcam-serve --record)\n"
    "\n"
    "CAMERA is 0 or 1. 'zkcam COMMAND --help' describes each command. Standard\n"
    "output carries the command's result alone; the library's console lines show on\n"
    "standard error with -v (before or after COMMAND), and the last of them when a\n"
    "command fails. Exit status: 0 done, 1 a run-time failure, 2 a bad command line.\n"
    "\n"
    "  -v, --verbose  the library's console lines on standard error\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "On a development machine the cameras are on the virtual board (package\n"
    "zkpciv-board):\n"
    "  zkboard run -- zkcam list\n";

/* ---- list ---- */

const char *const kListUsage =
    "Usage: zkcam list [--json]\n"
    "\n"
    "Lists the cameras of the slave chip: index, status and current picture size.\n"
    "\n"
    "  --json             one JSON object on standard output\n";

int RunList(App &app, const Args &args)
{
    const bool json = args.Has("json");
    if (json && !app.TakeStdoutForData())
        return 1;
    if (!app.Connect())
        return 1;
    int32_t local = -1, count = 0;
    int32_t remote[32] = {0};
    const bool chips = SamplePcivEnumChip(&local, remote, &count) == 0 && count > 0;
    int32_t ids[2] = {0, 0}, n = 0;
    QueryCameraIds(ids, &n);
    struct Row {
        int id;
        const char *status;
        Size size;
    };
    std::vector<Row> rows;
    for (int32_t i = 0; i < n; i++) {
        auto size = CameraSize(ids[i]);
        if (!size)
            return 1;
        rows.push_back({ids[i], zkfront_camera_status_name(QueryCameraStatus(ids[i])), *size});
    }
    if (json) {
        Say(app.out(), "{\"host_chip\": %d, \"slave_chip\": %d, \"cameras\": [", local, chips ? remote[0] : -1);
        for (size_t i = 0; i < rows.size(); i++)
            Say(app.out(), "%s{\"camera\": %d, \"status\": \"%s\", \"width\": %d, \"height\": %d}", i ? ", " : "",
                rows[i].id, rows[i].status, rows[i].size.width, rows[i].size.height);
        Say(app.out(), "]}\n");
        return 0;
    }
    if (chips)
        Say(app.out(), "host chip %d, slave chip %d: link up\n", local, remote[0]);
    Say(app.out(), "%-8s %-8s %s\n", "CAMERA", "STATUS", "SIZE");
    for (const auto &r : rows)
        Say(app.out(), "%-8d %-8s %dx%d\n", r.id, r.status, r.size.width, r.size.height);
    return 0;
}

/* ---- get and set ---- */

const char *const kGetUsage =
    "Usage: zkcam get CAMERA [size|value]\n"
    "\n"
    "Prints a property of camera CAMERA (0 or 1) as the slave chip reports it: the\n"
    "picture size as WxH, or the value property as a number. Without a property,\n"
    "both as 'size WxH' and 'value N'. Only the values go to standard output.\n";

const char *const kSetUsage =
    "Usage: zkcam set CAMERA size WxH\n"
    "       zkcam set CAMERA value N\n"
    "\n"
    "Sets the picture size or the value property of camera CAMERA (0 or 1) on the\n"
    "slave chip. The size stays until it is set again, on the same board. Every\n"
    "'zkboard run' is a new board with the default sizes: to keep one board for\n"
    "several commands, run them from one shell on it, e.g.\n"
    "  zkboard run -- bash\n"
    "  $ zkcam set 0 size 1920x1080 && zkcam grab 0 -n 30 -o pic.y4m\n";

int RunGet(App &app, const Args &args)
{
    const int camera = app.camera();
    const std::string prop = args.operands.size() > 1 ? args.operands[1] : "";
    if (!prop.empty() && prop != "size" && prop != "value")
        return app.UsageError("unknown property '" + prop + "': size or value");
    if (!app.TakeStdoutForData() || !app.Connect())
        return 1;
    if (prop.empty() || prop == "size") {
        auto size = CameraSize(camera);
        if (!size)
            return 1;
        Say(app.out(), "%s%dx%d\n", prop.empty() ? "size " : "", size->width, size->height);
    }
    if (prop.empty() || prop == "value") {
        int32_t v = 0, ok;
        SlaveCall("the value of camera " + std::to_string(camera),
                  [&] { ok = GetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_VALUE, &v); });
        if (ok != 1) {
            std::fprintf(stderr, "zkcam: camera %d did not report its value\n", camera);
            return 1;
        }
        Say(app.out(), "%s%d\n", prop.empty() ? "value " : "", v);
    }
    return 0;
}

int RunSet(App &app, const Args &args)
{
    const int camera = app.camera();
    if (args.operands.size() < 3)
        return app.UsageError("set needs a property and its value: size WxH or value N");
    const std::string &prop = args.operands[1], &text = args.operands[2];
    if (prop == "size") {
        if (std::string why = SizeCheck(text); !why.empty())
            return app.UsageError(why);
        auto size = ParseSize(text);
        if (!app.Connect() || !SetCameraSize(camera, *size))
            return 1;
        Say(app.info(), "zkcam: camera %d set to %dx%d\n", camera, size->width, size->height);
        return 0;
    }
    if (prop == "value") {
        auto v = ParseNumber(text, INT32_MIN, INT32_MAX);
        if (!v)
            return app.UsageError("bad value '" + text + "': a 32-bit signed number");
        if (!app.Connect())
            return 1;
        int32_t value = static_cast<int32_t>(*v), ok;
        SlaveCall("camera " + std::to_string(camera) + " to take the value " + text,
                  [&] { ok = SetCameraProperty(camera, SAMPLE_PCIV_CAM_PROP_VALUE, &value); });
        if (ok != 1) {
            std::fprintf(stderr, "zkcam: camera %d: the slave chip refused the value %d\n", camera, value);
            return 1;
        }
        Say(app.info(), "zkcam: camera %d value set to %d\n", camera, value);
        return 0;
    }
    return app.UsageError("unknown property '" + prop + "': size or value");
}

const Command kListCommand = {"list", kListUsage, {FlagOption("json")}, RunList, 0, 0, false};
const Command kGetCommand = {"get", kGetUsage, {}, RunGet, 1, 2, true};
const Command kSetCommand = {"set", kSetUsage, {}, RunSet, 1, 3, true};
const Command *const kCommands[] = {&kListCommand, &kGetCommand,      &kSetCommand,
                                    &kGrabCommand, &kSnapshotCommand, &kStatsCommand};

const Command *FindCommand(const std::string &name)
{
    for (const Command *c : kCommands)
        if (name == c->name)
            return c;
    return nullptr;
}

void PrintHelp(const Command &c)
{
    Say(stdout, "%s%s%s", c.usage, c.options.empty() ? "\n" : "", kTimeoutHelp);
    std::string name = c.name;
    if (name == "set" || name == "grab" || name == "snapshot" || name == "stats")
        Say(stdout, "\n%s", kSizeLimits);
}

/* ---- serve: the server is a program of its own (package zkpciv-rtsp) ---- */

const char *const kServeUsage =
    "Usage: zkcam serve [OPTIONS] [CAMERA...]\n"
    "\n"
    "Serves the cameras over RTSP and HTTP: runs zkcam-serve with the same\n"
    "arguments, from zkcam's own directory or else the PATH. 'zkcam-serve --help'\n"
    "(man zkcam-serve) describes the options.\n";

const char *const kRecordUsage =
    "Usage: zkcam record DIR [OPTIONS] [CAMERA...]\n"
    "\n"
    "Records the cameras into DIR, in segments: runs zkcam-serve --record DIR with\n"
    "the other arguments (--segment, --keep, --min-free, --on-segment, ...), which\n"
    "also serves them on 127.0.0.1. 'zkcam-serve --help' describes the options.\n";

int RunServe(int argc, char **argv, bool record)
{
    if (argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
        std::fputs(record ? kRecordUsage : kServeUsage, stdout);
        return 0;
    }
    if (record && argc < 3) {
        std::fprintf(stderr, "zkcam record: no directory given\n%s", kRecordUsage);
        return 2;
    }
    std::vector<char *> args{const_cast<char *>("zkcam-serve")};
    if (record)
        args.push_back(const_cast<char *>("--record"));
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        std::string path = dir.substr(0, dir.rfind('/') + 1) + "zkcam-serve";
        execv(path.c_str(), args.data());
    }
    execvp("zkcam-serve", args.data());
    std::fprintf(stderr, "zkcam %s: zkcam-serve is not installed (Debian package zkpciv-rtsp)\n",
                 record ? "record" : "serve");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Line by line, so that the library's lines and zkcam's keep their order in a
    // pipe and none is lost in a buffer when the process is killed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    KeepStandardStreams("zkcam");
    // -v before the command counts as after it.
    bool verbose = false;
    while (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--verbose") == 0)) {
        verbose = true;
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    if (argc < 2) {
        std::fprintf(stderr, "zkcam: no command given\n%s", kMainUsage);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        std::fputs(kMainUsage, stdout);
        return 0;
    }
    if (name == "--version") {
        std::fputs(ZK_VERSION_TEXT("zkcam"), stdout);
        return 0;
    }
    if (name == "help") {
        if (argc > 2 && (std::string(argv[2]) == "serve" || std::string(argv[2]) == "record")) {
            std::fputs(std::string(argv[2]) == "serve" ? kServeUsage : kRecordUsage, stdout);
            return 0;
        }
        const Command *c = argc > 2 ? FindCommand(argv[2]) : nullptr;
        if (c == nullptr) {
            std::fputs(kMainUsage, stdout);
            return argc > 2 ? 2 : 0;
        }
        PrintHelp(*c);
        return 0;
    }
    if (name == "serve" || name == "record")
        return RunServe(argc, argv, name == "record");
    const Command *command = FindCommand(name);
    if (command == nullptr) {
        std::fprintf(stderr, "zkcam: unknown command '%s'\n%s", name.c_str(), kMainUsage);
        return 2;
    }
    App app(argc, argv, *command);
    std::vector<OptionDef> defs = command->options;
    defs.push_back(SecondsOption("timeout", 86400));
    defs.push_back(FlagOption("verbose", 'v'));
    defs.push_back(FlagOption("help", 'h'));
    Args args;
    if (auto bad = ParseArgs(argc, argv, 2, defs, args))
        return app.UsageError(*bad);
    if (args.Has("help")) {
        PrintHelp(*command);
        return 0;
    }
    verbose = verbose || args.Has("verbose");
    // With --verbose the library names its picture copy's path on standard error, once,
    // at the first picture: the word "show" of its setting, added to what the user set.
    if (verbose) {
        const char *set = std::getenv("ZKPCIV_FRAME_COPY");
        setenv("ZKPCIV_FRAME_COPY", (std::string(set != nullptr ? set : "") + ",show").c_str(), 1);
    }
    app.SetResults(zkfront_take_library_lines(verbose ? ZKFRONT_LINES_SHOW : ZKFRONT_LINES_KEEP, "zkcam"));
    StartGuard(args.Seconds("timeout").value_or(kDefaultTimeout));
    // A file half written when the guard ends the run goes with it.
    zkfront::OnTemporaryNames(RemoveOnAbort, KeepOnAbort);
    int status = app.Run(args);
    if (status == 1)
        zkfront_show_library_lines("zkcam");
    // Whatever carries the results is flushed and closed on the way out, and a
    // failed write anywhere in it makes the status 1 (KeepStandardStreams).
    if (status == 0 && Interrupted())
        status = 128 + Interrupted();
    return status;
}
