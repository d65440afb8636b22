/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zk-slave's command line: the options and the ZKBOARD_CHIP default. */
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zkslave/firmware.h"
#include "zklaunch/env.h"

namespace zkslave {

namespace {

// Succeeds only when the whole string is one number within lo..hi, both ends included; on failure
// `out` keeps its old value.
bool parse_int(const std::string &s, long lo, long hi, long &out)
{
    // strtol converts nothing from an empty string and leaves `end` on the terminator, so without
    // this test "" would pass as 0.
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale error would reject a good
    // number.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, and "010" is octal, so 8.
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// "A=B" into its two halves.
bool split(const std::string &s, char sep, std::string &a, std::string &b)
{
    // Only the first separator counts: "0=1=2" gives "0" and "1=2". Either half may come out
    // empty, which parse_int then rejects.
    auto at = s.find(sep);
    if (at == std::string::npos)
        return false;
    a = s.substr(0, at);
    b = s.substr(at + 1);
    return true;
}

} // namespace

/* Options from the command line; nullopt with `error` set when they are wrong.
 * `help` is set (and nothing else parsed) for --help. */
std::optional<Options> parse_options(int argc, char **argv, std::string &error, bool &help)
{
    Options o;
    help = false;
    // Read before the arguments so that --chip overrides it. A malformed or out-of-range value
    // here is ignored and keeps the default, while a bad --chip is an error.
    if (const char *chip = std::getenv(zklaunch::env::kBoardChip); chip != nullptr) {
        long v;
        if (parse_int(chip, 0, 31, v))
            o.chip = static_cast<int>(v);
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string &v) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            // Moves the loop's own index, so the value is not read again as an option. Whatever
            // comes next is taken, even a word that starts with dashes.
            v = argv[++i];
            return true;
        };
        std::string v, a, b;
        long n, m;
        if (arg == "--help" || arg == "-h") {
            help = true;
            // Leaves at once, before the size check below. Arguments ahead of --help were already
            // handled, so a wrong one there is reported instead of the help.
            return o;
        } else if (arg == "--zero-pitch") {
            o.zero_pitch = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--chip" || arg == "--host") {
            if (!value(v))
                return std::nullopt;
            if (!parse_int(v, 0, 31, n)) {
                error = arg + " wants a chip id 0..31, not '" + v + "'";
                return std::nullopt;
            }
            (arg == "--chip" ? o.chip : o.host) = static_cast<int>(n);
        } else if (arg == "--port") {
            if (!value(v))
                return std::nullopt;
            if (!parse_int(v, 0, 1 << 20, n)) {
                error = "--port wants a port number, not '" + v + "'";
                return std::nullopt;
            }
            o.port = static_cast<int>(n);
        } else if (arg == "--pitch" || arg == "--pitch-pad") {
            if (!value(v))
                return std::nullopt;
            if (!parse_int(v, 0, 4 * kMaxSide, n)) {
                error = arg + " wants a byte count, not '" + v + "'";
                return std::nullopt;
            }
            if (arg == "--pitch")
                o.pitch = static_cast<int>(n);
            else
                o.pitch_pad = static_cast<int>(n);
        } else if (arg == "--size") {
            if (!value(v))
                return std::nullopt;
            std::string wh, w, h;
            long cam;
            // "3=640x480" splits into camera 3, then 640 and 480. Because the first 'x' divides
            // the sides, a width in hex cannot be given: "0x280x480" yields "0" and "280x480", and
            // the latter fails.
            if (!split(v, '=', a, wh) || !split(wh, 'x', w, h) || !parse_int(a, 0, kCameras - 1, cam) ||
                !parse_int(w, 0, kMaxSide, n) || !parse_int(h, 0, kMaxSide, m)) {
                error = "--size wants CAM=WxH (camera 0..24, sides 0..8192), not '" + v + "'";
                return std::nullopt;
            }
            // Replaces a default size or adds a camera; when a camera is repeated, the last size
            // wins.
            o.sizes[static_cast<int>(cam)] = {static_cast<int>(n), static_cast<int>(m)};
        } else if (arg == "--value") {
            if (!value(v))
                return std::nullopt;
            if (!split(v, '=', a, b) || !parse_int(a, 0, kCameras - 1, n) || !parse_int(b, INT32_MIN, INT32_MAX, m)) {
                error = "--value wants CAM=V, not '" + v + "'";
                return std::nullopt;
            }
            o.values[static_cast<int>(n)] = static_cast<int32_t>(m);
        } else if (arg == "--refuse") {
            if (!value(v))
                return std::nullopt;
            // Types by number or name; codes are often written in hex and may have the top bit set.
            bool typed = split(v, '=', a, b);
            // The number is tried first, the name only if that fails. The 0 stored for an unknown
            // name is never used, since `typed` is then false.
            if (typed && !parse_int(a, 0, UINT32_MAX, n)) {
                auto t = type_of(a);
                typed = t.has_value();
                n = t ? static_cast<long>(*t) : 0;
            }
            if (!typed || !parse_int(b, INT32_MIN, UINT32_MAX, m)) {
                error = "--refuse wants TYPE=CODE (a type number or name), not '" + v + "'";
                return std::nullopt;
            }
            // The range admits signed and unsigned spellings of the same 32 bits: 0xFFFFFFEA is
            // read as 4294967274 and stored as -22, just as "-22" is.
            o.refuse[static_cast<uint32_t>(n)] = static_cast<int32_t>(static_cast<uint32_t>(m));
        } else if (arg == "--latency-ms") {
            if (!value(v))
                return std::nullopt;
            if (!parse_int(v, 0, 60000, n)) {
                error = "--latency-ms wants 0..60000, not '" + v + "'";
                return std::nullopt;
            }
            o.latency_ms = static_cast<int>(n);
        } else if (arg == "--exit-after") {
            if (!value(v))
                return std::nullopt;
            // 0 is valid and makes serve return without answering any request; the unlimited
            // default of -1 cannot be typed.
            if (!parse_int(v, 0, LONG_MAX, n)) {
                error = "--exit-after wants a count, not '" + v + "'";
                return std::nullopt;
            }
            o.exit_after = n;
        } else {
            error = "unknown option '" + arg + "'";
            return std::nullopt;
        }
    }
    // The cameras' first sizes must be ones the firmware can serve, as every later one.
    for (const auto &[cam, size] : o.sizes) {
        // Checked after the loop because --pitch or --pitch-pad may follow --size. The default
        // sizes are tested too, so a fixed pitch can be refused without any --size.
        if (std::string why = size_problem(o, size.first, size.second); !why.empty()) {
            error = "camera " + std::to_string(cam) + " at " + std::to_string(size.first) + "x" +
                std::to_string(size.second) + ": " + why;
            return std::nullopt;
        }
    }
    return o;
}

} // namespace zkslave
