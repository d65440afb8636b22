/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The slave chip's firmware as the virtual board plays it: options, the answer
 * to each request on the control port, and the loop that serves a board.
 *
 * Built as a static library (zkslave_fw) so that zk-slave and the board's tests
 * run the very same firmware, the tests in a thread beside a Peer that plays
 * the host. The options are parsed in options.cpp, the usage text is in
 * usage.cpp, the answers in firmware.cpp and the serve loop in serve.cpp.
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
 * a short body, a camera outside 0..24, an unknown property or a negative
 * picture size get kRefuseBadRequest; a size the firmware cannot serve (larger
 * than 8192 on a side, more than the host frame buffer holds at its pitch, or
 * wider than a fixed --pitch) gets kRefuseUnsupported; a picture that would not lie
 * inside one bus region gets kRefuseBadAddress and nothing is written. A type
 * the firmware does not know is answered with kRefuseBadRequest too, so no
 * host waits forever.
 */
#ifndef ZKSLAVE_FIRMWARE_H
#define ZKSLAVE_FIRMWARE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zkslave/frame_source.h"
#include "zkboard/devices.h"
#include "zkboard/zkboard.h"

namespace zkslave {

// The message types, the bodies and the limits are the board's device contract.
using zkboard::dev::GetPicBody;
using zkboard::dev::kHostFrameBytes;
using zkboard::dev::kMsgCtrlC;
using zkboard::dev::kMsgEcho;
using zkboard::dev::kMsgGetPicture;
using zkboard::dev::kMsgGetProperty;
using zkboard::dev::kMsgPortSetExit;
using zkboard::dev::kMsgPortSetInit;
using zkboard::dev::kMsgSetProperty;
using zkboard::dev::kMsgStopPicture;
using zkboard::dev::kPropSize;
using zkboard::dev::kPropValue;
using zkboard::dev::PropertyBody;
inline constexpr int kCameras = zkboard::dev::kCameraSlots;

inline constexpr int32_t kRefuseBadRequest = -22;  // -EINVAL
inline constexpr int32_t kRefuseBadAddress = -14;  // -EFAULT
inline constexpr int32_t kRefuseUnsupported = -95; // -EOPNOTSUPP: a picture size this firmware cannot serve
inline constexpr int kMaxSide = 8192;

// The firmware's own echo body of a picture.
struct PictureEchoBody {
    uint32_t u32FrameNo;
    int32_t s32Width;
    int32_t s32Height;
    int32_t s32Pitch;
};
static_assert(sizeof(PictureEchoBody) == 16);

struct Options {
    int chip = 1; // the chip this firmware plays (ZKBOARD_CHIP, else 1)
    int host = 0; // target id of the host chip
    int port = zkboard::dev::kControlPort;
    std::optional<int> pitch; // fixed pitch; never below a camera's width
    int pitch_pad = 0;        // pitch = width + pad, when no fixed pitch
    bool zero_pitch = false;  // picture echoes carry 0
    std::map<int, std::pair<int, int>> sizes{
        {0, {zkboard::dev::kCameraDefaultWidth, zkboard::dev::kCameraDefaultHeight}},
        {1, {zkboard::dev::kCameraDefaultWidth, zkboard::dev::kCameraDefaultHeight}}};
    std::map<int, int32_t> values;
    std::map<uint32_t, int32_t> refuse; // type -> echo result
    int latency_ms = 0;
    long exit_after = -1; // requests to answer before leaving; -1: no limit
    bool verbose = false;
};

/* The --help text. */
const char *usage_text();

/* The name of a message type ("get-picture"), or nullptr for a type the firmware does not know. */
const char *type_name(uint32_t type);
/* The type of a name that type_name gives, or nullopt. */
std::optional<uint32_t> type_of(const std::string &name);

/* Why a picture of width x height cannot be served with these options (it would not fit
 * the host frame buffer, it is larger than the firmware draws, or the fixed pitch is below
 * the width), or an empty string when it can. */
std::string size_problem(const Options &o, int32_t width, int32_t height);
/* The pitch of a picture of this width: the fixed --pitch, else width + --pitch-pad. */
int pitch_of(const Options &o, int width);

/* Options from the command line; nullopt with `error` set when they are wrong.
 * `help` is set (and nothing else parsed) for --help. */
std::optional<Options> parse_options(int argc, char **argv, std::string &error, bool &help);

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
    explicit Firmware(Options o, std::unique_ptr<FrameSource> source = make_test_pattern());

    const Options &options() const { return opt_; }
    const Camera &camera(int idx) const { return cams_[idx]; }

    /* The echo to one request. */
    Echo answer(const zkboard::Message &req);

    /* The pitch of a picture of this width. */
    int pitch_for(int width) const;

private:
    Echo set_property(const zkboard::Message &req);
    Echo get_property(const zkboard::Message &req);
    Echo picture(const zkboard::Message &req);

    Options opt_;
    std::unique_ptr<FrameSource> source_;
    Camera cams_[kCameras];
};

/*
 * Serves the control port of the board named by ZKBOARD_NAME until `stop` is
 * set, the board goes away or --exit-after requests were answered. Returns the
 * process's exit status: 0 for each of these, 1 if the board cannot be reached.
 */
int serve(const Options &opt, const std::atomic<bool> &stop, std::unique_ptr<FrameSource> source = make_test_pattern());

} // namespace zkslave

#endif
