/* The firmware's answer to each request on the control port (see firmware.h). */
#include "zkslave/firmware.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace zkslave {

namespace {

template <typename T> std::vector<uint8_t> bytes_of(const T &v)
{
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

bool camera_ok(int32_t idx) { return idx >= 0 && idx < kCameras; }

} // namespace

Firmware::Firmware(Options o, std::unique_ptr<FrameSource> source)
    : opt_(std::move(o)), source_(std::move(source))
{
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

int Firmware::pitch_for(int width) const
{
    int p = opt_.pitch ? *opt_.pitch : width + opt_.pitch_pad;
    return p < width ? width : p;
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

Echo Firmware::get_property(const zkboard::Message &req)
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

} // namespace zkslave
