/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The recording's options and the names of its segments. */
#include "record_options.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace zkserve {

// Converts between text and the values the recorder works with: command-line options into
// RecordOptions, lengths of time to and from seconds, and start times to and from file names. The
// two name functions depend on each other: SegmentName accepts a date only if SegmentFileName
// would write it the same way, so a change to the format here must be matched by the shape there.
// Names are in UTC and drop the fraction of the second, so a second segment within one second
// needs a repeat number: repeat 1 ends in "Z-1.mp4".
std::string SegmentFileName(int64_t real_us, int repeat)
{
    const time_t t = time_t(real_us / 1000000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &tm);
    std::string name = text;
    if (repeat > 0)
        name += "-" + std::to_string(repeat);
    return name + ".mp4";
}

// Takes the largest unit that divides the length exactly, so nothing is rounded: 300 gives "5min",
// 5400 gives "90min" and 90 stays "90s".
std::string DurationText(int64_t s)
{
    if (s % 86400 == 0)
        return std::to_string(s / 86400) + "d";
    if (s % 3600 == 0)
        return std::to_string(s / 3600) + "h";
    if (s % 60 == 0)
        return std::to_string(s / 60) + "min";
    return std::to_string(s) + "s";
}

bool ParseDuration(const std::string &text, int64_t lo, int64_t hi, int64_t &seconds)
{
    size_t digits = 0;
    // Twelve digits at most keep stoll and the later product within 64 bits; a thirteenth is
    // refused below.
    while (digits < text.size() && digits < 12 && text[digits] >= '0' && text[digits] <= '9')
        digits++;
    if (digits == 0 || (digits < text.size() && text[digits] >= '0' && text[digits] <= '9'))
        return false;
    const int64_t n = std::stoll(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    int64_t scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1;
    else if (unit == "m" || unit == "min")
        scale = 60;
    else if (unit == "h")
        scale = 3600;
    else if (unit == "d")
        scale = 86400;
    // An unknown unit leaves scale at 0, which must be tested before the division. For "25h" with
    // a limit of 86400, 25 exceeds 86400 / 3600 = 24, so it is refused.
    if (scale == 0 || n > hi / scale || n * scale < lo)
        return false;
    seconds = n * scale;
    return true;
}

// True means only that the option was recognised. A rejected value also returns true, so the
// caller must pass `why` in empty and check it before using `o`.
bool ParseRecordOption(int argc, char **argv, int &i, RecordOptions &o, std::string &why)
{
    const std::string a = argv[i];
    const std::string name = a.substr(0, a.find('='));
    static const char *const kNames[] = {
        "--record", "--segment", "--keep", "--min-free", "--on-segment", "--on-segment-timeout", "--record-stream"};
    if (std::find_if(std::begin(kNames), std::end(kNames), [&](const char *n) { return name == n; }) ==
        std::end(kNames))
        return false;
    std::string v;
    if (a.find('=') != std::string::npos)
        v = a.substr(a.find('=') + 1);
    else if (i + 1 < argc)
        v = argv[++i];
    if (v.empty()) {
        why = name + " needs a value";
        return true;
    }
    int64_t s = 0;
    if (name == "--record") {
        o.dir = v;
    } else if (name == "--segment") {
        if (!ParseDuration(v, 1, 86400, s))
            why = "bad --segment '" + v + "': a length from 1s to 1d, e.g. 5min";
        o.segment_s = s;
    } else if (name == "--keep") {
        if (!ParseDuration(v, 1, int64_t(3650) * 86400, s))
            why = "bad --keep '" + v + "': a length of time, e.g. 7d";
        o.keep_s = s;
    } else if (name == "--min-free") {
        std::string n = v;
        if (!n.empty() && n.back() == '%')
            n.pop_back();
        int64_t p = 0;
        // ParseDuration would also take a unit, such as "1m" as 60, so anything but digits is
        // refused here.
        if (!ParseDuration(n, 1, 99, p) || n.find_first_not_of("0123456789") != std::string::npos)
            why = "bad --min-free '" + v + "': a share of the file system from 1% to 99%";
        o.min_free_percent = int(p);
    } else if (name == "--on-segment") {
        o.on_segment = v;
    } else if (name == "--on-segment-timeout") {
        if (!ParseDuration(v, 1, 86400, s))
            why = "bad --on-segment-timeout '" + v + "': seconds, from 1 to 86400";
        o.on_segment_timeout_s = int(s);
    } else if (name == "--record-stream") {
        if (v == "main" || v == "sub")
            o.sub_stream = v == "sub";
        else
            why = "bad --record-stream '" + v + "': main or sub";
    }
    return true;
}

bool SegmentName(const std::string &name, int64_t *start)
{
    // 2027-01-04T10-42-00Z
    static const char kShape[] = "dddd-dd-ddTdd-dd-ddZ";
    const size_t stem = sizeof kShape - 1;
    if (name.size() < stem + 4 || name.compare(name.size() - 4, 4, ".mp4") != 0)
        return false;
    for (size_t i = 0; i < stem; i++) {
        const char c = name[i];
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i])
            return false;
    }
    const std::string rest = name.substr(stem, name.size() - 4 - stem);
    if (!rest.empty()) {
        // A repeat is "-1" to "-999", without a leading zero, as std::to_string writes it.
        if (rest.size() < 2 || rest.size() > 4 || rest[0] != '-' || rest[1] == '0')
            return false;
        for (size_t i = 1; i < rest.size(); i++)
            if (rest[i] < '0' || rest[i] > '9')
                return false;
    }
    struct tm tm = {};
    // The shape check has left only digits at these places, so stoi cannot throw.
    auto num = [&](size_t at, size_t n) { return std::stoi(name.substr(at, n)); };
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // A second of 60 passes here, but timegm carries it into the next minute and the comparison
    // below then refuses the name.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    const time_t t = timegm(&tm);
    // Only the name this time gives: no 31 February.
    if (SegmentFileName(int64_t(t) * 1000000, 0).compare(0, stem, name, 0, stem) != 0)
        return false;
    if (start != nullptr)
        *start = int64_t(t);
    return true;
}

} // namespace zkserve
