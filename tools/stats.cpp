/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zkcam stats: the pictures per second, the latency of one picture and the CPU time
 * per picture of a run of pictures. */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "sample_pciv_host.h"
#include "tool_output.h"
#include "zkcam_app.h"

namespace zktools {

namespace {

// Measures a run of camera pictures for the stats command. RunStats connects, prepares the camera
// and hands ReadPictures a callback that stores one latency per picture; the figures are worked
// out after the run and printed as text or as one JSON object. Wall and CPU clocks are read around
// the run only, so connecting and setting the size do not count. kStatsCommand ties the usage
// text, options and handler together.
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

// The clock counts CPU time of all threads of the process since it started, so only the difference
// of two readings is of use.
double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Needs a non-empty vector in ascending order. For 60 values and p = 0.99 the rank is ceil(59.4) =
// 60, the maximum; for 150 values it is ceil(148.5) = 149, index 148. The clamp keeps the rank
// between 1 and the size.
double Percentile(const std::vector<double> &sorted, double p)
{
    // Nearest rank: the smallest value with at least p of the values at or below it.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int RunStats(App &app, const Args &args)
{
    const int camera = app.camera();
    const long count = args.Number("count").value_or(60);
    const std::optional<Size> set = SizeOption(args);
    const bool json = args.Has("json");
    if (json && !app.TakeStdoutForData())
        return 1;
    if (!app.Connect())
        return 1;
    auto size = PrepareCamera(camera, set);
    if (!size)
        return 1;
    std::vector<double> latencies;
    // Reserved before the clocks start, so that storing up to count latencies does not reallocate
    // during the measured run.
    latencies.reserve(static_cast<size_t>(count));
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    // The callback ignores the picture data, so no conversion or file writing adds to the measured
    // times.
    int status = ReadPictures(camera, *size, count, "stats", [&](const uint8_t *, double latency) {
        latencies.push_back(latency);
        return true;
    });
    // A failed run prints no figures, and its status becomes the command's own.
    if (status != 0)
        return status;
    const double secs = Seconds(std::chrono::steady_clock::now() - start);
    // Seconds to milliseconds, shared over the pictures: 0.9 s of CPU time for 60 pictures gives
    // 15 ms each.
    const double cpu_ms = (CpuSeconds() - cpu0) * 1e3 / static_cast<double>(count);
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // An even count takes the mean of the two middle values, indexes 29 and 30 for 60 pictures; an
    // odd one takes the middle value. Latencies stay in seconds until they are printed.
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const double p99 = Percentile(sorted, 0.99), max = sorted.back();
    const double fps = secs > 0 ? static_cast<double>(count) / secs : 0.0;
    if (json) {
        Say(app.out(),
            "{\"camera\": %d, \"width\": %d, \"height\": %d, \"pictures\": %ld, \"seconds\": %.3f, "
            "\"fps\": %.2f, \"latency_ms\": {\"median\": %.3f, \"p99\": %.3f, \"max\": %.3f}, "
            "\"cpu_ms_per_picture\": %.3f}\n",
            camera, size->width, size->height, count, secs, fps, median * 1e3, p99 * 1e3, max * 1e3, cpu_ms);
    } else {
        Say(app.out(), "camera %d: %ld pictures of %dx%d in %.2f s\n", camera, count, size->width, size->height, secs);
        Say(app.out(), "  %-22s %10.1f\n", "pictures per second", fps);
        Say(app.out(), "  %-22s %10.2f ms\n", "latency median", median * 1e3);
        Say(app.out(), "  %-22s %10.2f ms\n", "latency p99", p99 * 1e3);
        Say(app.out(), "  %-22s %10.2f ms\n", "latency max", max * 1e3);
        Say(app.out(), "  %-22s %10.2f ms\n", "CPU time per picture", cpu_ms);
    }
    CloseCamera(camera);
    return 0;
}

} // namespace

const Command kStatsCommand = {
    "stats", kStatsUsage, {CountOptionDef(), SizeOptionDef(), FlagOption("json")}, RunStats, 1, 1, true};

} // namespace zktools
