/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The firmware's answer to each request on the control port (see firmware.h). */
#include "zkslave/firmware.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace zkslave {

namespace {

// Turns one control-port request into one Echo. Firmware::answer tries the configured refusals
// first, then dispatches on the type to handlers that share the per-camera state in cams_. The
// size a set-property request stores is what later picture requests render with, so it is checked
// against the pitch and the host frame buffer before it is stored. Each handler checks the body
// length, then the camera index, before it touches cams_.
template <typename T> std::vector<uint8_t> bytes_of(const T &v)
{
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

bool camera_ok(int32_t idx)
{
    return idx >= 0 && idx < kCameras;
}

} // namespace

Firmware::Firmware(Options o, std::unique_ptr<FrameSource> source) : opt_(std::move(o)), source_(std::move(source))
{
    // Reads opt_, since o has been moved from by now. The keys index cams_ directly, so they must
    // lie in 0..kCameras-1; cameras not listed keep their zeros.
    for (const auto &[cam, size] : opt_.sizes) {
        cams_[cam].width = size.first;
        cams_[cam].height = size.second;
    }
    for (const auto &[cam, v] : opt_.values)
        cams_[cam].value = v;
}

Echo Firmware::answer(const zkboard::Message &req)
{
    uint32_t type = req.type();
    // Looked up before the switch, so a configured refusal also overrides known types and leaves
    // sizes, values and frame numbers untouched.
    if (auto r = opt_.refuse.find(type); r != opt_.refuse.end())
        return {r->second, {}};
    switch (type) {
    case kMsgPortSetInit:
    case kMsgPortSetExit:
    case kMsgStopPicture:
    case kMsgCtrlC: return {0, {}};
    case kMsgSetProperty: return set_property(req);
    case kMsgGetProperty: return get_property(req);
    case kMsgGetPicture: return picture(req);
    default: return {kRefuseBadRequest, {}};
    }
}

int pitch_of(const Options &o, int width)
{
    // A fixed pitch wins over the pad, even when it is 0. Without one, width 1280 and pad 64 give
    // 1344.
    return o.pitch ? *o.pitch : width + o.pitch_pad;
}

std::string size_problem(const Options &o, int32_t width, int32_t height)
{
    // Bounding the sides first keeps the int sums below small. Negative sides are not caught here;
    // set_property rejects them before calling.
    if (width > kMaxSide || height > kMaxSide)
        return "larger than " + std::to_string(kMaxSide) + " on a side";
    int pitch = pitch_of(o, width);
    if (pitch < width)
        return "wider than the pitch " + std::to_string(pitch);
    // A picture takes one and a half times its height in rows: 1280x720 at pitch 1280 is 1080
    // rows, 1382400 bytes. picture() computes its length the same way, so change both together.
    uint64_t bytes = uint64_t(height + height / 2) * uint64_t(pitch);
    if (bytes > kHostFrameBytes)
        return std::to_string(bytes) + " bytes at pitch " + std::to_string(pitch) +
            " do not fit the host frame buffer (" + std::to_string(kHostFrameBytes) + ")";
    return {};
}

const char *type_name(uint32_t type)
{
    switch (type) {
    case kMsgPortSetInit: return "port-set-init";
    case kMsgPortSetExit: return "port-set-exit";
    case kMsgGetPicture: return "get-picture";
    case kMsgStopPicture: return "stop-picture";
    case kMsgSetProperty: return "set-property";
    case kMsgGetProperty: return "get-property";
    case kMsgCtrlC: return "ctrl-c";
    case kMsgEcho: return "echo";
    }
    return nullptr;
}

std::optional<uint32_t> type_of(const std::string &name)
{
    // Searches through type_name so the names live in one place. A type numbered 64 or more would
    // need a higher bound.
    for (uint32_t t = 0; t < 64; t++)
        if (const char *n = type_name(t); n != nullptr && name == n)
            return t;
    return std::nullopt;
}

int Firmware::pitch_for(int width) const
{
    return pitch_of(opt_, width);
}

Echo Firmware::set_property(const zkboard::Message &req)
{
    if (req.body().size() < sizeof(PropertyBody))
        return {kRefuseBadRequest, {}};
    auto b = req.body_as<PropertyBody>();
    if (!camera_ok(b.s32CamIdx))
        return {kRefuseBadRequest, {}};
    Camera &c = cams_[b.s32CamIdx];
    if (b.u32PropType == kPropSize) {
        if (b.s32Value0 < 0 || b.s32Value1 < 0)
            return {kRefuseBadRequest, {}};
        // As a real firmware refuses a mode it does not support: now, not at the first picture.
        if (std::string why = size_problem(opt_, b.s32Value0, b.s32Value1); !why.empty()) {
            if (opt_.verbose)
                std::fprintf(stderr, "zk-slave: camera %d size %dx%d refused: %s\n", b.s32CamIdx, b.s32Value0,
                             b.s32Value1, why.c_str());
            return {kRefuseUnsupported, {}};
        }
        // Reached only when the whole size passed, so a refused one leaves the previous size in
        // force.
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

Echo Firmware::get_property(const zkboard::Message &req)
{
    if (req.body().size() < sizeof(PropertyBody))
        return {kRefuseBadRequest, {}};
    auto b = req.body_as<PropertyBody>();
    if (!camera_ok(b.s32CamIdx))
        return {kRefuseBadRequest, {}};
    const Camera &c = cams_[b.s32CamIdx];
    // For the value property s32Value1 stays 0.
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

Echo Firmware::picture(const zkboard::Message &req)
{
    if (req.body().size() < sizeof(GetPicBody))
        return {kRefuseBadRequest, {}};
    auto b = req.body_as<GetPicBody>();
    if (!camera_ok(b.s32CamIdx))
        return {kRefuseBadRequest, {}};
    Camera &c = cams_[b.s32CamIdx];
    int pitch = pitch_for(c.width);
    uint64_t len = uint64_t(c.height + c.height / 2) * uint64_t(pitch);
    // An empty picture, such as 0x0, maps and writes nothing, yet still succeeds and uses up a
    // frame number.
    if (len > 0) {
        uint8_t *dst = zkboard::bus::map(b.u64PhyAddr, static_cast<std::size_t>(len));
        // Leaves before the increment, so the next request gets the same frame number.
        if (dst == nullptr)
            return {kRefuseBadAddress, {}};
        source_->render(c.frame_no, c.width, c.height, pitch, dst);
    }
    PictureEchoBody out{c.frame_no, c.width, c.height, pitch};
    ++c.frame_no;
    // Zero-pitch mode changes only the result code; the body still reports the real pitch.
    return {opt_.zero_pitch ? 0 : pitch, bytes_of(out)};
}

} // namespace zkslave
