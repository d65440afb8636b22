/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Camera properties as the slave and the application see them: the request
 * bodies on control port 100, the rounding of sizes, the slave's refusals,
 * the properties answered on the host, and the sizes the camera table keeps.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <thread>

#include "camera_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "sample_pciv_host_state.h"

using namespace camtest;

namespace {

using CameraPropertyTest = CameraTest;

constexpr int32_t kUntouched = 0x5A5A5A5A;

/* The request as the slave received it: header and the four body words. */
void ExpectPropertyRequest(const zkboard::Message &m, uint32_t type, SAMPLE_PCIV_CAMERA_PROPERTY_S want)
{
    EXPECT_EQ(m.target(), static_cast<uint32_t>(kSlave));
    EXPECT_EQ(m.type(), type);
    EXPECT_EQ(m.len(), 16u);
    EXPECT_EQ(m.retval(), 0);
    ASSERT_EQ(m.bytes.size(), 32u) << "16-byte header and 16-byte body";
    auto got = m.body_as<SAMPLE_PCIV_CAMERA_PROPERTY_S>();
    EXPECT_EQ(got.s32CamIdx, want.s32CamIdx);
    EXPECT_EQ(got.u32PropType, want.u32PropType);
    EXPECT_EQ(got.s32Value0, want.s32Value0);
    EXPECT_EQ(got.s32Value1, want.s32Value1);
}

TEST_F(CameraPropertyTest, SetSizeSendsItRoundedTowardZeroToEvenAndCachesIt)
{
    const struct {
        int32_t cam, w, h, sent_w, sent_h;
    } cases[] = {
        {0, 1281, 721, 1280, 720},
        {1, 1920, 1080, 1920, 1080},
        {0, -3, 5, -2, 4},
        {1, -1, 1, 0, 0},
        {0, INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN},
    };
    for (auto c : cases) {
        SCOPED_TRACE(Fmt("camera %d, %d x %d", c.cam, c.w, c.h));
        int32_t v[2] = {c.w, c.h};
        Exchange ex = Serve(slave_, [&] { return SetCameraProperty(c.cam, 1, v); }, {Echo(0)});
        EXPECT_EQ(ex.ret, 1);
        EXPECT_EQ(ex.out, "");
        ASSERT_EQ(ex.requests.size(), 1u);
        ExpectPropertyRequest(ex.requests[0], SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY, {c.cam, 1, c.sent_w, c.sent_h});
        EXPECT_EQ(stPcivManager.s32CamWidth[c.cam], c.sent_w);
        EXPECT_EQ(stPcivManager.s32CamHeight[c.cam], c.sent_h);
        EXPECT_EQ(v[0], c.w) << "the caller's values are not changed";
    }
}

TEST_F(CameraPropertyTest, SetValueIsSentAsItIsAndLeavesTheTable)
{
    const auto before = ManagerBytes();
    int32_t v[2] = {7, 99};
    Exchange ex = Serve(slave_, [&] { return SetCameraProperty(1, 2, v); }, {Echo(0)});
    EXPECT_EQ(ex.ret, 1);
    ASSERT_EQ(ex.requests.size(), 1u);
    ExpectPropertyRequest(ex.requests[0], SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY, {1, 2, 7, 0});
    EXPECT_EQ(ManagerBytes(), before);
}

TEST_F(CameraPropertyTest, GetSizeReturnsAndCachesTheSlavesAnswerUnchanged)
{
    const struct {
        int32_t cam, w, h;
    } cases[] = {{1, 1920, 1080}, {0, 1919, 1079}, {1, -4, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(Fmt("camera %d answered %d x %d", c.cam, c.w, c.h));
        int32_t v[3] = {kUntouched, kUntouched, kUntouched};
        Exchange ex = Serve(slave_, [&] { return GetCameraProperty(c.cam, 1, v); }, {PropertyEcho(c.w, c.h)});
        EXPECT_EQ(ex.ret, 1);
        ASSERT_EQ(ex.requests.size(), 1u);
        ExpectPropertyRequest(ex.requests[0], SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY, {c.cam, 1, 0, 0});
        EXPECT_EQ(v[0], c.w);
        EXPECT_EQ(v[1], c.h);
        EXPECT_EQ(v[2], kUntouched);
        EXPECT_EQ(stPcivManager.s32CamWidth[c.cam], c.w);
        EXPECT_EQ(stPcivManager.s32CamHeight[c.cam], c.h);
    }
}

TEST_F(CameraPropertyTest, GetValueReturnsTheFirstWordOnly)
{
    const auto before = ManagerBytes();
    int32_t v[2] = {kUntouched, kUntouched};
    Exchange ex = Serve(slave_, [&] { return GetCameraProperty(0, 2, v); }, {PropertyEcho(42, 43)});
    EXPECT_EQ(ex.ret, 1);
    ASSERT_EQ(ex.requests.size(), 1u);
    ExpectPropertyRequest(ex.requests[0], SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY, {0, 2, 0, 0});
    EXPECT_EQ(v[0], 42);
    EXPECT_EQ(v[1], kUntouched);
    EXPECT_EQ(ManagerBytes(), before);
}

TEST_F(CameraPropertyTest, RefusalsAndWrongEchoesFailAndChangeNothing)
{
    auto short_echo = [](const zkboard::Message &) {
        const uint8_t body[8] = {};
        return zkboard::Message::make(kSlave, SAMPLE_PCIV_MSG_ECHO, 0, body);
    };
    const struct {
        const char *name;
        bool set;
        uint32_t type;
        Answer answer;
        std::string out;
    } cases[] = {
        {"set size refused with 5", true, 1, Echo(5), "RetVal err! 0x5\n"},
        {"set size refused with -22", true, 1, Echo(-22), "RetVal err! 0xffffffea\n"},
        {"set value answered by a type-30 message", true, 2, Echo(0, 30), "MsgType err! 30(33)\n"},
        {"get size refused with 1", false, 1, Echo(1), "RetVal err! 0x1\n"},
        {"get value answered by a type-28 message", false, 2, Echo(0, 28), "MsgType err! 28(33)\n"},
        {"get size answered without the values", false, 1, short_echo, "MsgLen err! 8(16)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = ManagerBytes();
        int32_t v[2] = {640, 480};
        Exchange ex =
            Serve(slave_, [&] { return c.set ? SetCameraProperty(0, c.type, v) : GetCameraProperty(0, c.type, v); },
                  {c.answer});
        EXPECT_EQ(ex.ret, 0);
        EXPECT_EQ(ex.out, c.out);
        EXPECT_EQ(ex.requests.size(), 1u);
        EXPECT_EQ(v[0], 640);
        EXPECT_EQ(v[1], 480);
        EXPECT_EQ(ManagerBytes(), before);
    }
}

TEST_F(CameraPropertyTest, TheCallWaitsForTheEcho)
{
    int32_t v[2] = {1920, 1080};
    Exchange ex = Serve(slave_, [&] { return SetCameraProperty(0, 1, v); }, {[](const zkboard::Message &) {
                            std::this_thread::sleep_for(40ms);
                            return zkboard::Message::make(kSlave, SAMPLE_PCIV_MSG_ECHO, 0);
                        }});
    EXPECT_EQ(ex.ret, 1);
    EXPECT_EQ(stPcivManager.s32CamWidth[0], 1920);
}

TEST_F(CameraPropertyTest, PropertiesThreeAndFiveAreAnsweredHere)
{
    const auto before = ManagerBytes();
    for (uint32_t type : {3u, 5u}) {
        SCOPED_TRACE(Fmt("type %u", type));
        int32_t v[2] = {kUntouched, kUntouched};
        int32_t get_ret = 0, set_ret = 0;
        std::string out = zktest::CaptureStdout([&] {
            get_ret = GetCameraProperty(1, type, v);
            set_ret = SetCameraProperty(1, type, nullptr);
        });
        EXPECT_EQ(get_ret, 1);
        EXPECT_EQ(set_ret, 1) << "set reads no value";
        EXPECT_EQ(v[0], 1);
        EXPECT_EQ(v[1], kUntouched);
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(ManagerBytes(), before);
    EXPECT_TRUE(slave_.silent()) << "nothing is sent for them";
}

TEST_F(CameraPropertyTest, UnknownTypesAndOtherCamerasAreRefusedWithoutAsking)
{
    const struct {
        const char *name;
        int32_t cam;
        uint32_t type;
        std::string out;
    } cases[] = {
        {"type 0", 0, 0, "unknow property\n"},
        {"type 4", 1, 4, "unknow property\n"},
        {"type 6", 0, 6, "unknow property\n"},
        {"type 0xffffffff", 0, 0xffffffffu, "unknow property\n"},
        {"camera 2", 2, 1, ""},
        {"camera -1", -1, 2, ""},
        {"camera 2, type 3", 2, 3, ""},
        {"camera 25, unknown type", 25, 4, ""},
    };
    const auto before = ManagerBytes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t v[2] = {kUntouched, kUntouched};
        int32_t set_ret = -1, get_ret = -1;
        std::string out = zktest::CaptureStdout([&] {
            set_ret = SetCameraProperty(c.cam, c.type, v);
            get_ret = GetCameraProperty(c.cam, c.type, v);
        });
        EXPECT_EQ(set_ret, 0);
        EXPECT_EQ(get_ret, 0);
        EXPECT_EQ(out, c.out + c.out);
        EXPECT_EQ(v[0], kUntouched);
        EXPECT_EQ(v[1], kUntouched);
    }
    EXPECT_EQ(ManagerBytes(), before);
    EXPECT_TRUE(slave_.silent());
}

TEST_F(CameraPropertyTest, MissingValuesAreRefusedWithoutAsking)
{
    for (uint32_t type : {1u, 2u}) {
        SCOPED_TRACE(Fmt("type %u", type));
        int32_t set_ret = -1, get_ret = -1;
        std::string out = zktest::CaptureStdout([&] {
            set_ret = SetCameraProperty(0, type, nullptr);
            get_ret = GetCameraProperty(0, type, nullptr);
        });
        EXPECT_EQ(set_ret, 0);
        EXPECT_EQ(get_ret, 0);
        EXPECT_EQ(out, "property value err! null\nproperty value err! null\n");
    }
    int32_t ret = -1;
    std::string out = zktest::CaptureStdout([&] { ret = GetCameraProperty(0, 3, nullptr); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, "property value err! null\n");
    EXPECT_TRUE(slave_.silent());
}

TEST_F(CameraPropertyTest, AFailedSendEndsTheProcess)
{
    const struct {
        const char *func;
        bool set;
    } cases[] = {{"SetCameraProperty", true}, {"GetCameraProperty", false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.func);
        auto r = zktest::RunInChild([&] {
            zkb_fault_short_write(0);
            int32_t v[2] = {1280, 720};
            if (c.set)
                SetCameraProperty(0, 1, v);
            else
                GetCameraProperty(0, 1, v);
        });
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("PCIV_SendMsg write_len err:0\n"), std::string::npos) << r.out;
        EXPECT_TRUE(EndsWithReport(r.out, c.func, "ZK_FAILURE != s32Ret"));
    }
    EXPECT_TRUE(slave_.silent());
}

} // namespace
