/*
 * zkcam: the cameras of the slave chip from the command line, on the library's
 * public interface. One subcommand per task: list, get, set, grab, snapshot, stats.
 *
 * The library prints its console lines on standard output. When standard output
 * carries data (grab -o -, --json, get), zkcam keeps the real standard output for
 * the data and points descriptor 1 at standard error, where the library's lines
 * then go.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "camera_session.h"
#include "command_line.h"
#include "picture_sink.h"
#include "sample_pciv_host.h"
#include "watchdog.h"
#include "zk_version.h"

namespace {

using namespace zktools;

constexpr double kDefaultTimeout = 5;
constexpr long kMaxPictures = 100000000;

const char *const kTimeoutHelp =
    "  --timeout S        end with an error when the slave chip has not answered in\n"
    "                     S seconds (default 5; 0 waits without limit)\n"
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
    "\n"
    "CAMERA is 0 or 1. 'zkcam COMMAND --help' describes each command. Exit status:\n"
    "0 done, 1 a run-time failure, 2 a bad command line.\n"
    "\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "On a development machine the cameras are on the virtual board:\n"
    "  zkboard run -- zkcam list\n";

struct Command {
    const char *name;
    const char *usage;
    std::vector<OptionDef> options;
    int (*run)(const Args &);
    size_t min_operands;
    size_t max_operands;
};

/* Where the command's results go (real standard output) and its own report lines
 * (standard output, or standard error when standard output carries data). */
FILE *g_out = stdout;
FILE *g_info = stdout;
int g_data_fd = -1;

/* Gives standard output to the data alone: the library's lines go to standard error. */
bool TakeStdoutForData()
{
    std::fflush(stdout);
    g_data_fd = dup(STDOUT_FILENO);
    if (g_data_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("zkcam: standard output");
        return false;
    }
    g_out = fdopen(dup(g_data_fd), "w");
    if (g_out == nullptr) {
        std::perror("zkcam: standard output");
        return false;
    }
    setvbuf(g_out, nullptr, _IOLBF, 0);
    g_info = stderr;
    return true;
}

const Command *g_command = nullptr;

int UsageError(const std::string &reason)
{
    std::fprintf(stderr, "zkcam %s: %s\nTry 'zkcam %s --help'.\n", g_command->name, reason.c_str(), g_command->name);
    return 2;
}

std::optional<int> ParseCamera(const std::string &text)
{
    auto n = ParseNumber(text, 0, kCameraCount - 1);
    if (!n)
        return std::nullopt;
    return static_cast<int>(*n);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char *StatusName(int32_t status)
{
    switch (status) {
    case CAMERA_STATUS_OPEN:
        return "open";
    case CAMERA_STATUS_CLOSED:
        return "closed";
    case CAMERA_STATUS_ABSENT:
        return "absent";
    default:
        return "unknown";
    }
}

/* The steps every command that talks to the slave takes first. */
bool Connect(int argc, char **argv)
{
    return DevicesPresent(argc, argv) && BringUpLink();
}

int g_argc = 0;
char **g_argv = nullptr;

/* ---- list ---- */

const char *const kListUsage =
    "Usage: zkcam list [--json]\n"
    "\n"
    "Lists the cameras of the slave chip: index, status and current picture size.\n"
    "\n"
    "  --json             one JSON object on standard output\n";

int RunList(const Args &args)
{
    const bool json = args.Has("json");
    if (json && !TakeStdoutForData())
        return 1;
    if (!Connect(g_argc, g_argv))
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
        rows.push_back({ids[i], StatusName(QueryCameraStatus(ids[i])), *size});
    }
    if (json) {
        std::fprintf(g_out, "{\"host_chip\": %d, \"slave_chip\": %d, \"cameras\": [", local,
                     chips ? remote[0] : -1);
        for (size_t i = 0; i < rows.size(); i++)
            std::fprintf(g_out, "%s{\"camera\": %d, \"status\": \"%s\", \"width\": %d, \"height\": %d}",
                         i ? ", " : "", rows[i].id, rows[i].status, rows[i].size.width, rows[i].size.height);
        std::fputs("]}\n", g_out);
        return 0;
    }
    if (chips)
        std::fprintf(g_out, "host chip %d, slave chip %d: link up\n", local, remote[0]);
    std::fprintf(g_out, "%-8s %-8s %s\n", "CAMERA", "STATUS", "SIZE");
    for (const auto &r : rows)
        std::fprintf(g_out, "%-8d %-8s %dx%d\n", r.id, r.status, r.size.width, r.size.height);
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
    "slave chip. The size stays until it is set again, for later runs too.\n";

/* The CAMERA operand; nullopt with status set (after the reason) when it names no camera. */
std::optional<int> CameraOperand(const Args &args, int &status)
{
    auto camera = ParseCamera(args.operands[0]);
    status = camera ? 0 : UsageError("camera '" + args.operands[0] + "' does not exist: cameras are 0 and 1");
    return camera;
}

int RunGet(const Args &args)
{
    int status = 0;
    auto camera = CameraOperand(args, status);
    if (!camera)
        return status;
    const std::string prop = args.operands.size() > 1 ? args.operands[1] : "";
    if (!prop.empty() && prop != "size" && prop != "value")
        return UsageError("unknown property '" + prop + "': size or value");
    if (!TakeStdoutForData() || !Connect(g_argc, g_argv))
        return 1;
    if (prop.empty() || prop == "size") {
        auto size = CameraSize(*camera);
        if (!size)
            return 1;
        std::fprintf(g_out, "%s%dx%d\n", prop.empty() ? "size " : "", size->width, size->height);
    }
    if (prop.empty() || prop == "value") {
        int32_t v = 0, ok;
        {
            SlaveWait wait("the value of camera " + std::to_string(*camera));
            ok = GetCameraProperty(*camera, SAMPLE_PCIV_CAM_PROP_VALUE, &v);
        }
        if (ok != 1) {
            std::fprintf(stderr, "zkcam: camera %d did not report its value\n", *camera);
            return 1;
        }
        std::fprintf(g_out, "%s%d\n", prop.empty() ? "value " : "", v);
    }
    return 0;
}

int RunSet(const Args &args)
{
    int status = 0;
    auto camera = CameraOperand(args, status);
    if (!camera)
        return status;
    if (args.operands.size() < 3)
        return UsageError("set needs a property and its value: size WxH or value N");
    const std::string &prop = args.operands[1], &text = args.operands[2];
    if (prop == "size") {
        auto size = ParseSize(text);
        if (!size)
            return UsageError("bad size '" + text + "': WIDTHxHEIGHT, e.g. 1920x1080");
        if (std::string why = SizeProblem(*size); !why.empty())
            return UsageError(why);
        if (!Connect(g_argc, g_argv) || !SetCameraSize(*camera, *size))
            return 1;
        std::fprintf(g_info, "zkcam: camera %d set to %dx%d\n", *camera, size->width, size->height);
        return 0;
    }
    if (prop == "value") {
        auto v = ParseNumber(text, INT32_MIN, INT32_MAX);
        if (!v)
            return UsageError("bad value '" + text + "': a 32-bit signed number");
        if (!Connect(g_argc, g_argv))
            return 1;
        int32_t value = static_cast<int32_t>(*v), ok;
        {
            SlaveWait wait("camera " + std::to_string(*camera) + " to take the value " + text);
            ok = SetCameraProperty(*camera, SAMPLE_PCIV_CAM_PROP_VALUE, &value);
        }
        if (ok != 1) {
            std::fprintf(stderr, "zkcam: camera %d: the slave chip refused the value %d\n", *camera, value);
            return 1;
        }
        std::fprintf(g_info, "zkcam: camera %d value set to %d\n", *camera, value);
        return 0;
    }
    return UsageError("unknown property '" + prop + "': size or value");
}

/* ---- grab, snapshot and stats: runs of pictures ---- */

const char *const kGrabUsage =
    "Usage: zkcam grab CAMERA [-n N] -o FILE [--size WxH] [--format F] [--fps N]\n"
    "\n"
    "Records N pictures (default 1) of camera CAMERA (0 or 1). The file's extension\n"
    "(in any case) names the format:\n"
    "  .nv12 .yuv         raw NV12, the pictures one after the other, e.g.\n"
    "                     ffplay -f rawvideo -pixel_format nv12 -video_size WxH FILE\n"
    "  .y4m               a Y4M stream (I420), which players and ffmpeg open as is\n"
    "  .png               PNG; for more than one picture the name carries %04d\n"
    "                     (or %d, %02d ...), numbered from 1: pic-%04d.png\n"
    "The files appear when the capture is complete; a failed capture leaves none.\n"
    "\n"
    "  -n, --count N      pictures to record (default 1)\n"
    "  -o, --output FILE  where to write; - is standard output (raw NV12, or the\n"
    "                     --format given); the library's lines then go to standard\n"
    "                     error\n"
    "  --size WxH         set the camera's picture size first\n"
    "  --format F         nv12, yuv, y4m or png, whatever the name says\n"
    "  --fps N            frame rate written into a Y4M header (default 30)\n";

const char *const kSnapshotUsage =
    "Usage: zkcam snapshot CAMERA -o FILE.png [--size WxH]\n"
    "\n"
    "Writes one picture of camera CAMERA (0 or 1) as a PNG file.\n"
    "\n"
    "  -o, --output FILE  the PNG file (its name ends in .png, in any case)\n"
    "  --size WxH         set the camera's picture size first\n";

const char *const kStatsUsage =
    "Usage: zkcam stats CAMERA [-n N] [--size WxH] [--json]\n"
    "\n"
    "Reads N pictures (default 60) of camera CAMERA (0 or 1) and prints the pictures\n"
    "per second, the latency of one picture (median, p99, max) and the CPU time\n"
    "per picture that this process spent.\n"
    "\n"
    "  -n, --count N      pictures to read (default 60)\n"
    "  --size WxH         set the camera's picture size first\n"
    "  --json             one JSON object on standard output\n";

/* A live line on a terminal: pictures so far and the rate. */
class Progress {
public:
    Progress(const char *what, long total) : what_(what), total_(total), on_(isatty(STDERR_FILENO) == 1) {}
    void Update(long done, double secs)
    {
        if (!on_)
            return;
        auto now = std::chrono::steady_clock::now();
        if (done != total_ && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        std::fprintf(stderr, "\r\033[Kzkcam %s: %ld/%ld pictures, %.1f fps", what_, done, total_,
                     secs > 0 ? done / secs : 0.0);
        std::fflush(stderr);
    }
    ~Progress()
    {
        if (on_)
            std::fputs("\r\033[K", stderr);
    }

private:
    const char *what_;
    long total_;
    bool on_;
    std::chrono::steady_clock::time_point last_{};
};

/* Sets the size if asked, then learns the camera's size. */
std::optional<Size> PrepareCamera(int camera, const std::optional<Size> &size)
{
    if (size && !SetCameraSize(camera, *size))
        return std::nullopt;
    OpenCamera(camera);
    return CameraSize(camera);
}

/* Reads `count` pictures, calling `each` after each one with the picture and its
 * latency; stops at the first failure or at Ctrl+C. Returns 0, 1 or 128 + SIGINT. */
int ReadPictures(int camera, Size size, long count, const char *what,
                 const std::function<bool(const uint8_t *, double)> &each)
{
    std::vector<uint8_t> picture = PictureBuffer(size);
    const auto start = std::chrono::steady_clock::now();
    Progress progress(what, count);
    for (long n = 1; n <= count; n++) {
        if (int sig = Interrupted())
            return 128 + sig;
        int32_t len = 0, ok;
        const auto t0 = std::chrono::steady_clock::now();
        {
            SlaveWait wait("picture " + std::to_string(n) + " of camera " + std::to_string(camera));
            ok = ReadFrameFromCamera(camera, picture.data(), &len);
        }
        const double latency = Seconds(std::chrono::steady_clock::now() - t0);
        if (ok != 1) {
            std::fprintf(stderr, "zkcam: picture %ld of camera %d could not be read\n", n, camera);
            return 1;
        }
        if (static_cast<size_t>(len) != picture.size()) {
            std::fprintf(stderr, "zkcam: picture %ld of camera %d has %d bytes, not %zu\n", n, camera, len,
                         picture.size());
            return 1;
        }
        if (!each(picture.data(), latency))
            return 1;
        progress.Update(n, Seconds(std::chrono::steady_clock::now() - start));
    }
    return 0;
}

std::optional<Size> SizeOption(const Args &args, int &status)
{
    status = 0;
    auto text = args.Value("size");
    if (!text)
        return std::nullopt;
    auto size = ParseSize(*text);
    if (!size) {
        status = UsageError("bad size '" + *text + "': WIDTHxHEIGHT, e.g. 1920x1080");
        return std::nullopt;
    }
    if (std::string why = SizeProblem(*size); !why.empty()) {
        status = UsageError(why);
        return std::nullopt;
    }
    return size;
}

std::optional<long> CountOption(const Args &args, long fallback, int &status)
{
    status = 0;
    auto text = args.Value("count");
    if (!text)
        return fallback;
    auto n = ParseNumber(*text, 1, kMaxPictures);
    if (!n)
        status = UsageError("-n takes a number of pictures from 1 to " + std::to_string(kMaxPictures) + ", not '" +
                            *text + "'");
    return n;
}

int Capture(int camera, long count, const std::string &output, Format format, const std::optional<Size> &set,
            int fps, const char *what)
{
    const bool to_stdout = output == "-";
    if (to_stdout && !TakeStdoutForData())
        return 1;
    if (!Connect(g_argc, g_argv))
        return 1;
    auto size = PrepareCamera(camera, set);
    if (!size)
        return 1;
    if (std::string why = FormatProblem(format, *size); !why.empty()) {
        std::fprintf(stderr, "zkcam: camera %d gives %dx%d pictures and %s: set an even size first (zkcam set %d size WxH)\n",
                     camera, size->width, size->height, why.c_str(), camera);
        return 1;
    }
    if (size->width == 0 || size->height == 0) {
        std::fprintf(stderr, "zkcam: camera %d gives empty pictures (%dx%d)\n", camera, size->width, size->height);
        return 1;
    }
    auto sink = MakeSink(format, output, to_stdout ? g_data_fd : -1, *size, count, fps);
    std::string err;
    if (!sink->Open(err)) {
        std::fprintf(stderr, "zkcam: %s\n", err.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    int status = ReadPictures(camera, *size, count, what, [&](const uint8_t *pic, double) {
        if (sink->Put(pic, err))
            return true;
        std::fprintf(stderr, "zkcam: %s\n", err.c_str());
        return false;
    });
    if (status == 0 && !sink->Commit(err)) {
        std::fprintf(stderr, "zkcam: %s\n", err.c_str());
        status = 1;
    }
    if (status != 0) {
        sink->Discard();
        if (status > 128)
            std::fprintf(stderr, "zkcam: interrupted; nothing written\n");
        return status;
    }
    const double secs = Seconds(std::chrono::steady_clock::now() - start);
    std::fprintf(g_info, "zkcam: %ld picture%s of %dx%d from camera %d written to %s as %s (%.1f pictures/s)\n",
                 count, count == 1 ? "" : "s", size->width, size->height, camera, sink->Where().c_str(),
                 FormatName(format), secs > 0 ? count / secs : 0.0);
    CloseCamera(camera);
    return 0;
}

int RunGrab(const Args &args)
{
    int status = 0;
    auto camera = CameraOperand(args, status);
    if (!camera)
        return status;
    auto count = CountOption(args, 1, status);
    if (status)
        return status;
    auto set = SizeOption(args, status);
    if (status)
        return status;
    auto output = args.Value("output");
    if (!output || output->empty())
        return UsageError("-o FILE is missing: where to write the pictures");
    std::optional<Format> format;
    if (auto f = args.Value("format")) {
        format = FormatByName(*f);
        if (!format)
            return UsageError("unknown format '" + *f + "': nv12, yuv, y4m or png");
    } else if (*output == "-") {
        format = Format::Nv12;
    } else {
        format = FormatOfName(*output);
        if (!format)
            return UsageError("cannot tell the format of '" + *output +
                              "': name it .nv12, .yuv, .y4m or .png, or give --format");
    }
    long fps = 30;
    if (auto f = args.Value("fps")) {
        auto v = ParseNumber(*f, 1, 1000);
        if (!v)
            return UsageError("--fps takes a number from 1 to 1000, not '" + *f + "'");
        fps = *v;
    }
    if (*output == "-") {
        if (*format == Format::Png)
            return UsageError("PNG pictures go to files, not to standard output");
        if (isatty(STDOUT_FILENO))
            return UsageError("standard output is a terminal: redirect it or name a file");
    }
    if (*format == Format::Png) {
        auto fields = NumberFields(*output);
        if (!fields || *fields > 1)
            return UsageError("'" + *output + "' has a % that is not one picture number (%04d; a % itself is %%)");
        if (*fields == 0 && *count > 1)
            return UsageError(std::to_string(*count) + " pictures as PNG need a number in the name, e.g. pic-%04d.png");
    }
    if (set) {
        if (std::string why = FormatProblem(*format, *set); !why.empty())
            return UsageError(why);
    }
    return Capture(*camera, *count, *output, *format, set, static_cast<int>(fps), "grab");
}

int RunSnapshot(const Args &args)
{
    int status = 0;
    auto camera = CameraOperand(args, status);
    if (!camera)
        return status;
    auto set = SizeOption(args, status);
    if (status)
        return status;
    auto output = args.Value("output");
    if (!output || output->empty())
        return UsageError("-o FILE.png is missing: where to write the picture");
    if (FormatOfName(*output) != Format::Png)
        return UsageError("a snapshot is a PNG file: name it FILE.png");
    if (NumberFields(*output) != 0)
        return UsageError("'" + *output + "' has a %: a snapshot is one file (a % itself is %%)");
    return Capture(*camera, 1, *output, Format::Png, set, 30, "snapshot");
}

double Percentile(const std::vector<double> &sorted, double p)
{
    // Nearest rank: the smallest value with at least p of the values at or below it.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int RunStats(const Args &args)
{
    int status = 0;
    auto camera = CameraOperand(args, status);
    if (!camera)
        return status;
    auto count = CountOption(args, 60, status);
    if (status)
        return status;
    auto set = SizeOption(args, status);
    if (status)
        return status;
    const bool json = args.Has("json");
    if (json && !TakeStdoutForData())
        return 1;
    if (!Connect(g_argc, g_argv))
        return 1;
    auto size = PrepareCamera(*camera, set);
    if (!size)
        return 1;
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(*count));
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    status = ReadPictures(*camera, *size, *count, "stats", [&](const uint8_t *, double latency) {
        latencies.push_back(latency);
        return true;
    });
    if (status != 0)
        return status;
    const double secs = Seconds(std::chrono::steady_clock::now() - start);
    const double cpu_ms = (CpuSeconds() - cpu0) * 1e3 / static_cast<double>(*count);
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const double p99 = Percentile(sorted, 0.99), max = sorted.back();
    const double fps = secs > 0 ? static_cast<double>(*count) / secs : 0.0;
    if (json) {
        std::fprintf(g_out,
                     "{\"camera\": %d, \"width\": %d, \"height\": %d, \"pictures\": %ld, \"seconds\": %.3f, "
                     "\"fps\": %.2f, \"latency_ms\": {\"median\": %.3f, \"p99\": %.3f, \"max\": %.3f}, "
                     "\"cpu_ms_per_picture\": %.3f}\n",
                     *camera, size->width, size->height, *count, secs, fps, median * 1e3, p99 * 1e3, max * 1e3,
                     cpu_ms);
    } else {
        std::fprintf(g_out, "camera %d: %ld pictures of %dx%d in %.2f s\n", *camera, *count, size->width,
                     size->height, secs);
        std::fprintf(g_out, "  %-22s %10.1f\n", "pictures per second", fps);
        std::fprintf(g_out, "  %-22s %10.2f ms\n", "latency median", median * 1e3);
        std::fprintf(g_out, "  %-22s %10.2f ms\n", "latency p99", p99 * 1e3);
        std::fprintf(g_out, "  %-22s %10.2f ms\n", "latency max", max * 1e3);
        std::fprintf(g_out, "  %-22s %10.2f ms\n", "CPU time per picture", cpu_ms);
    }
    CloseCamera(*camera);
    return 0;
}

const Command kCommands[] = {
    {"list", kListUsage, {{"json", 0, false}}, RunList, 0, 0},
    {"get", kGetUsage, {}, RunGet, 1, 2},
    {"set", kSetUsage, {}, RunSet, 1, 3},
    {"grab", kGrabUsage,
     {{"count", 'n', true}, {"output", 'o', true}, {"size", 0, true}, {"format", 0, true}, {"fps", 0, true}},
     RunGrab, 1, 1},
    {"snapshot", kSnapshotUsage, {{"output", 'o', true}, {"size", 0, true}}, RunSnapshot, 1, 1},
    {"stats", kStatsUsage, {{"count", 'n', true}, {"size", 0, true}, {"json", 0, false}}, RunStats, 1, 1},
};

const Command *FindCommand(const std::string &name)
{
    for (const auto &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

void PrintHelp(const Command &c)
{
    std::fputs(c.usage, stdout);
    if (c.options.empty())
        std::fputs("\n", stdout);
    std::fputs(kTimeoutHelp, stdout);
    std::string name = c.name;
    if (name == "set" || name == "grab" || name == "snapshot" || name == "stats")
        std::printf("\n%s", kSizeLimits);
}

} // namespace

int main(int argc, char **argv)
{
    // Line by line, so that the library's lines and zkcam's keep their order in a
    // pipe and none is lost in a buffer when the process is killed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_argc = argc;
    g_argv = argv;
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
        const Command *c = argc > 2 ? FindCommand(argv[2]) : nullptr;
        if (c == nullptr) {
            std::fputs(kMainUsage, stdout);
            return argc > 2 ? 2 : 0;
        }
        PrintHelp(*c);
        return 0;
    }
    g_command = FindCommand(name);
    if (g_command == nullptr) {
        std::fprintf(stderr, "zkcam: unknown command '%s'\n%s", name.c_str(), kMainUsage);
        return 2;
    }
    std::vector<OptionDef> defs = g_command->options;
    defs.push_back({"timeout", 0, true});
    defs.push_back({"help", 'h', false});
    Args args;
    if (auto bad = ParseArgs(argc, argv, 2, defs, args))
        return UsageError(*bad);
    if (args.Has("help")) {
        PrintHelp(*g_command);
        return 0;
    }
    if (args.operands.size() < g_command->min_operands)
        return UsageError(std::string(g_command->name) + " needs a camera (0 or 1)");
    if (args.operands.size() > g_command->max_operands)
        return UsageError("unexpected argument '" + args.operands[g_command->max_operands] + "'");
    double timeout = kDefaultTimeout;
    if (auto t = args.Value("timeout")) {
        auto v = ParseSeconds(*t, 86400);
        if (!v)
            return UsageError("--timeout takes seconds from 0 to 86400, not '" + *t + "'");
        timeout = *v;
    }
    StartGuard(timeout);
    int status = g_command->run(args);
    std::fflush(stdout);
    if (g_out != stdout && std::fflush(g_out) != 0) {
        std::perror("zkcam: standard output");
        status = status ? status : 1;
    }
    if (status == 0 && Interrupted())
        status = 128 + Interrupted();
    return status;
}
