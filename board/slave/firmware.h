/*
 * The slave chip's firmware as the virtual board plays it: options, the answer
 * to each request on the control port, and the loop that serves a board.
 *
 * Header-only so that zk-slave and the board's tests run the very same
 * firmware, the tests in a thread beside a Peer that plays the host.
 *
 * Every request gets exactly one echo (type 33) on its conversation:
 *   22, 23, 29, 32   0
 *   30 set property  type 1 stores the size, type 2 the value; 0
 *   31 get property  0, body s32CamIdx, u32PropType, s32Value0, s32Value1
 *   28 picture       the camera's next picture written at u64PhyAddr, then the
 *                    line pitch (0 in zero-echo mode); body u32FrameNo,
 *                    s32Width, s32Height, s32Pitch of the picture written
 * The echo of a picture carries either the pitch, as the frame read wants it, or
 * 0, as the host's throughput test wants it (--zero-pitch, the zero-echo mode);
 * one run serves one of the two, and --pitch / --pitch-pad lay out the pictures
 * in both.
 * Refusals: a type configured with --refuse gets its code and nothing is done;
 * a short body, a camera outside 0..24, an unknown property or a negative or
 * oversized picture size get kRefuseBadRequest; a picture that would not lie
 * inside one bus region gets kRefuseBadAddress and nothing is written. A type
 * the firmware does not know is answered with kRefuseBadRequest too, so no
 * host waits forever.
 */
#ifndef ZKSLAVE_FIRMWARE_H
#define ZKSLAVE_FIRMWARE_H

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_source.h"
#include "zkboard/zkboard.h"

namespace zkslave {

inline constexpr uint32_t kMsgPortSetInit = 22;
inline constexpr uint32_t kMsgPortSetExit = 23;
inline constexpr uint32_t kMsgGetPicture = 28;
inline constexpr uint32_t kMsgStopPicture = 29;
inline constexpr uint32_t kMsgSetProperty = 30;
inline constexpr uint32_t kMsgGetProperty = 31;
inline constexpr uint32_t kMsgCtrlC = 32;
inline constexpr uint32_t kMsgEcho = 33;

inline constexpr int32_t kRefuseBadRequest = -22; // -EINVAL
inline constexpr int32_t kRefuseBadAddress = -14; // -EFAULT

inline constexpr int kCameras = 25;
inline constexpr int kMaxSide = 8192;
inline constexpr uint32_t kPropSize = 1;
inline constexpr uint32_t kPropValue = 2;

// Bodies as they travel, little-endian like the host.
struct GetPicBody {
    uint64_t u64PhyAddr;
    int32_t s32CamIdx;
    uint32_t u32Reserved;
};
struct PropertyBody {
    int32_t s32CamIdx;
    uint32_t u32PropType;
    int32_t s32Value0;
    int32_t s32Value1;
};
struct PictureEchoBody {
    uint32_t u32FrameNo;
    int32_t s32Width;
    int32_t s32Height;
    int32_t s32Pitch;
};
static_assert(sizeof(GetPicBody) == 16 && sizeof(PropertyBody) == 16 && sizeof(PictureEchoBody) == 16);

struct Options {
    int chip = 1;  // the chip this firmware plays (ZKBOARD_CHIP, else 1)
    int host = 0;  // target id of the host chip
    int port = 100;
    std::optional<int> pitch;      // fixed pitch; the width where it is smaller
    int pitch_pad = 0;             // pitch = width + pad, when no fixed pitch
    bool zero_pitch = false;       // picture echoes carry 0
    std::map<int, std::pair<int, int>> sizes{{0, {1280, 720}}, {1, {1280, 720}}};
    std::map<int, int32_t> values;
    std::map<uint32_t, int32_t> refuse; // type -> echo result
    int latency_ms = 0;
    long exit_after = -1;               // requests to answer before leaving; -1: no limit
    bool verbose = false;
};

inline const char *usage_text()
{
    return "Usage: zk-slave [OPTIONS]\n"
           "Plays the slave chip's firmware on the board named by ZKBOARD_NAME: answers\n"
           "every request on the control port with one echo and writes test pictures\n"
           "(colour bars, the frame number, a moving box) into the host frame buffer.\n"
           "\n"
           "  --chip N          chip id to play (default: ZKBOARD_CHIP, else 1)\n"
           "  --host N          target id of the host chip (default 0)\n"
           "  --port N          control port (default 100)\n"
           "  --pitch P         line pitch of the pictures (at least the width)\n"
           "  --pitch-pad N     line pitch = width + N (default 0)\n"
           "  --zero-pitch      zero-echo mode: picture echoes carry 0 instead of the\n"
           "                    pitch (see Modes)\n"
           "  --size CAM=WxH    initial picture size of a camera (0..24; default\n"
           "                    1280x720 for cameras 0 and 1, 0x0 for the others)\n"
           "  --value CAM=V     initial value property of a camera (default 0)\n"
           "  --refuse TYPE=CODE  answer requests of this type with CODE, doing nothing\n"
           "  --latency-ms N    wait N ms before each echo\n"
           "  --exit-after N    leave after answering N requests\n"
           "  --verbose         one line per request on standard error\n"
           "  --help            this text\n"
           "\n"
           "Modes: the echo of a picture request carries either the line pitch, which\n"
           "the host's frame read (ReadFrameFromCamera) needs, or 0 (--zero-pitch),\n"
           "which the host's throughput test (SampleTestMode) needs. A run serves one\n"
           "mode only: with --zero-pitch every frame read fails (\"RetVal err! 0x0\"),\n"
           "without it the throughput test ends at its first picture. --pitch and\n"
           "--pitch-pad lay out the pictures written in either mode. On the board:\n"
           "zkboard run --zero-echo -- PROGRAM starts the slave in the zero-echo mode.\n"
           "\n"
           "It leaves, with status 0, on SIGTERM or SIGINT, when the board goes away or\n"
           "after --exit-after requests; bad options give status 2.\n";
}

namespace detail {

inline bool parse_int(const std::string &s, long lo, long hi, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// "A=B" into its two halves.
inline bool split(const std::string &s, char sep, std::string &a, std::string &b)
{
    auto at = s.find(sep);
    if (at == std::string::npos)
        return false;
    a = s.substr(0, at);
    b = s.substr(at + 1);
    return true;
}

} // namespace detail

/* Options from the command line; nullopt with `error` set when they are wrong.
 * `help` is set (and nothing else parsed) for --help. */
inline std::optional<Options> parse_options(int argc, char **argv, std::string &error, bool &help)
{
    using detail::parse_int;
    Options o;
    help = false;
    if (const char *chip = std::getenv("ZKBOARD_CHIP"); chip != nullptr) {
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
            v = argv[++i];
            return true;
        };
        std::string v, a, b;
        long n, m;
        if (arg == "--help" || arg == "-h") {
            help = true;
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
            if (!detail::split(v, '=', a, wh) || !detail::split(wh, 'x', w, h) ||
                !parse_int(a, 0, kCameras - 1, cam) || !parse_int(w, 0, kMaxSide, n) ||
                !parse_int(h, 0, kMaxSide, m)) {
                error = "--size wants CAM=WxH (camera 0..24, sides 0..8192), not '" + v + "'";
                return std::nullopt;
            }
            o.sizes[static_cast<int>(cam)] = {static_cast<int>(n), static_cast<int>(m)};
        } else if (arg == "--value") {
            if (!value(v))
                return std::nullopt;
            if (!detail::split(v, '=', a, b) || !parse_int(a, 0, kCameras - 1, n) ||
                !parse_int(b, INT32_MIN, INT32_MAX, m)) {
                error = "--value wants CAM=V, not '" + v + "'";
                return std::nullopt;
            }
            o.values[static_cast<int>(n)] = static_cast<int32_t>(m);
        } else if (arg == "--refuse") {
            if (!value(v))
                return std::nullopt;
            // Codes are often written in hex and may have the top bit set.
            if (!detail::split(v, '=', a, b) || !parse_int(a, 0, UINT32_MAX, n) ||
                !parse_int(b, INT32_MIN, UINT32_MAX, m)) {
                error = "--refuse wants TYPE=CODE, not '" + v + "'";
                return std::nullopt;
            }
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
    return o;
}

struct Camera {
    int32_t width = 0;
    int32_t height = 0;
    int32_t value = 0;
    uint32_t frame_no = 0; // number of the next picture
};

struct Echo {
    int32_t retval = 0;
    std::vector<uint8_t> body;
};

class Firmware {
public:
    explicit Firmware(Options o, std::unique_ptr<FrameSource> source = make_test_pattern())
        : opt_(std::move(o)), source_(std::move(source))
    {
        for (const auto &[cam, size] : opt_.sizes) {
            cams_[cam].width = size.first;
            cams_[cam].height = size.second;
        }
        for (const auto &[cam, v] : opt_.values)
            cams_[cam].value = v;
    }

    const Options &options() const { return opt_; }
    const Camera &camera(int idx) const { return cams_[idx]; }

    /* The echo to one request. */
    Echo answer(const zkboard::Message &req)
    {
        uint32_t type = req.type();
        if (auto r = opt_.refuse.find(type); r != opt_.refuse.end())
            return {r->second, {}};
        switch (type) {
        case kMsgPortSetInit:
        case kMsgPortSetExit:
        case kMsgStopPicture:
        case kMsgCtrlC:
            return {0, {}};
        case kMsgSetProperty:
            return set_property(req);
        case kMsgGetProperty:
            return get_property(req);
        case kMsgGetPicture:
            return picture(req);
        default:
            return {kRefuseBadRequest, {}};
        }
    }

    /* The pitch of a picture of this width. */
    int pitch_for(int width) const
    {
        int p = opt_.pitch ? *opt_.pitch : width + opt_.pitch_pad;
        return p < width ? width : p;
    }

private:
    template <typename T> static std::vector<uint8_t> bytes_of(const T &v)
    {
        std::vector<uint8_t> out(sizeof v);
        std::memcpy(out.data(), &v, sizeof v);
        return out;
    }

    static bool camera_ok(int32_t idx) { return idx >= 0 && idx < kCameras; }

    Echo set_property(const zkboard::Message &req)
    {
        if (req.body().size() < sizeof(PropertyBody))
            return {kRefuseBadRequest, {}};
        auto b = req.body_as<PropertyBody>();
        if (!camera_ok(b.s32CamIdx))
            return {kRefuseBadRequest, {}};
        Camera &c = cams_[b.s32CamIdx];
        if (b.u32PropType == kPropSize) {
            if (b.s32Value0 < 0 || b.s32Value1 < 0 || b.s32Value0 > kMaxSide || b.s32Value1 > kMaxSide)
                return {kRefuseBadRequest, {}};
            c.width = b.s32Value0;
            c.height = b.s32Value1;
            return {0, {}};
        }
        if (b.u32PropType == kPropValue) {
            c.value = b.s32Value0;
            return {0, {}};
        }
        return {kRefuseBadRequest, {}};
    }

    Echo get_property(const zkboard::Message &req)
    {
        if (req.body().size() < sizeof(PropertyBody))
            return {kRefuseBadRequest, {}};
        auto b = req.body_as<PropertyBody>();
        if (!camera_ok(b.s32CamIdx))
            return {kRefuseBadRequest, {}};
        const Camera &c = cams_[b.s32CamIdx];
        PropertyBody out{b.s32CamIdx, b.u32PropType, 0, 0};
        if (b.u32PropType == kPropSize) {
            out.s32Value0 = c.width;
            out.s32Value1 = c.height;
        } else if (b.u32PropType == kPropValue) {
            out.s32Value0 = c.value;
        } else {
            return {kRefuseBadRequest, {}};
        }
        return {0, bytes_of(out)};
    }

    Echo picture(const zkboard::Message &req)
    {
        if (req.body().size() < sizeof(GetPicBody))
            return {kRefuseBadRequest, {}};
        auto b = req.body_as<GetPicBody>();
        if (!camera_ok(b.s32CamIdx))
            return {kRefuseBadRequest, {}};
        Camera &c = cams_[b.s32CamIdx];
        int pitch = pitch_for(c.width);
        uint64_t len = uint64_t(c.height + c.height / 2) * uint64_t(pitch);
        if (len > 0) {
            uint8_t *dst = zkboard::bus::map(b.u64PhyAddr, static_cast<std::size_t>(len));
            if (dst == nullptr)
                return {kRefuseBadAddress, {}};
            source_->render(c.frame_no, c.width, c.height, pitch, dst);
        }
        PictureEchoBody out{c.frame_no, c.width, c.height, pitch};
        ++c.frame_no;
        return {opt_.zero_pitch ? 0 : pitch, bytes_of(out)};
    }

    Options opt_;
    std::unique_ptr<FrameSource> source_;
    Camera cams_[kCameras];
};

/*
 * Serves the control port of the board named by ZKBOARD_NAME until `stop` is
 * set, the board goes away or --exit-after requests were answered. Returns the
 * process's exit status: 0 for each of these, 1 if the board cannot be reached.
 */
inline int serve(const Options &opt, const std::atomic<bool> &stop,
                 std::unique_ptr<FrameSource> source = make_test_pattern())
{
    using namespace std::chrono_literals;
    std::unique_ptr<zkboard::Peer> peer;
    try {
        peer = std::make_unique<zkboard::Peer>(opt.chip, opt.host, opt.port);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zk-slave: cannot attach to the board: %s\n", e.what());
        return 1;
    }
    Firmware fw(opt, std::move(source));
    long answered = 0;
    while (!stop.load() && (opt.exit_after < 0 || answered < opt.exit_after)) {
        auto req = peer->receive(20ms);
        if (!req) {
            if (peer->silent(0ms))
                continue;
            // Readable, yet nothing to take: the conversation was closed under us.
            req = peer->receive(0ms);
            if (!req)
                break;
        }
        Echo echo = fw.answer(*req);
        if (opt.latency_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(opt.latency_ms));
        if (opt.verbose)
            std::fprintf(stderr, "zk-slave: type %u, %zu body bytes -> %d\n", req->type(),
                         req->body().size(), echo.retval);
        if (!peer->reply(kMsgEcho, echo.retval, echo.body))
            break;
        ++answered;
    }
    return 0;
}

} // namespace zkslave

#endif
