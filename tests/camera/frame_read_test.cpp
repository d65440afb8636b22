/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The frame read as the application and the slave see it: the picture request
 * on control port 100, the picture copied out of the frame buffer (checked
 * byte for byte against the reference, odd sizes and unaligned buffers
 * included), and every way a read fails with the buffer and length untouched.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <thread>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "camera_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "sample_pciv_host_state.h"

using namespace camtest;

namespace {

using FrameReadTest = CameraTest;

constexpr uint8_t kGuard = 0xEE;
constexpr int32_t kUntouchedLen = 0x5A5A5A5A;

/* The slave's DMA: `bytes` of noise written into the frame buffer from its start,
 * then the echo with the pitch. */
Answer Picture(uint8_t *fb, int64_t bytes, int32_t pitch, uint32_t seed)
{
    return [=](const zkboard::Message &) {
        std::mt19937 rng(seed);
        for (int64_t i = 0; i < bytes; i++)
            fb[i] = static_cast<uint8_t>(rng());
        return zkboard::Message::make(kSlave, SAMPLE_PCIV_MSG_ECHO, pitch);
    };
}

/* Bytes of frame buffer a picture of this geometry covers, as the slave lays it out. */
int64_t Layout(int h, int pitch)
{
    return static_cast<int64_t>(h + h / 2) * pitch + 64;
}

/* First index at which two buffers differ, for a readable failure. */
std::string FirstDifference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
        if (got[i] != want[i])
            return Fmt("first difference at buffer byte %zu: got 0x%02x, want 0x%02x", i, got[i], want[i]);
    return Fmt("sizes %zu and %zu", got.size(), want.size());
}

void ExpectPictureRequest(const zkboard::Message &m, int32_t cam)
{
    EXPECT_EQ(m.target(), static_cast<uint32_t>(kSlave));
    EXPECT_EQ(m.type(), static_cast<uint32_t>(SAMPLE_PCIV_MSG_GETPIC_FROM_HOST));
    EXPECT_EQ(m.len(), 16u);
    EXPECT_EQ(m.retval(), 0);
    ASSERT_EQ(m.bytes.size(), 32u) << "16-byte header and 16-byte body";
    auto body = m.body_as<SAMPLE_PCIV_GETPIC_S>();
    EXPECT_EQ(body.u64PhyAddr, zkboard::bus::host_dma_addr());
    EXPECT_EQ(body.s32CamIdx, cam);
    EXPECT_EQ(body.u32Reserved, 0u);
}

TEST_F(FrameReadTest, CopiesThePictureAsTheReferenceDoes)
{
    const struct {
        int32_t cam, w, h, pitch;
        size_t offset;
    } cases[] = {
        {0, 1280, 720, 1280, 0}, // the default size, contiguous
        {0, 1280, 720, 1536, 3}, {1, 1920, 1080, 2048, 1}, {1, 1920, 1080, 1920, 2},
        {0, 641, 9, 641, 0},                        // odd width, contiguous: (h x w) / 4 pairs over the whole plane
        {0, 641, 9, 700, 1},                        // odd width, pitched: the last byte of each chroma row stays
        {1, 64, 7, 64, 2},                          // odd height
        {1, 64, 7, 96, 0},       {0, 33, 4, 33, 1}, // a vector and one byte
        {0, 33, 4, 40, 0},       {0, 65, 3, 65, 3},        {0, 32, 2, 33, 0},
        {0, 31, 2, 31, 3}, // rows shorter than a vector
        {0, 15, 3, 16, 0},       {0, 17, 5, 17, 1},        {1, 3, 3, 3, 1},
        {1, 3, 3, 5, 0},         {1, 2, 2, 2, 0},          {0, 1, 1, 1, 0},
    };
    uint32_t seed = 1;
    for (auto c : cases) {
        SCOPED_TRACE(Fmt("camera %d, %d x %d, pitch %d, buffer offset %zu", c.cam, c.w, c.h, c.pitch, c.offset));
        if (stPcivManager.s32CamWidth[c.cam] != c.w || stPcivManager.s32CamHeight[c.cam] != c.h)
            CacheSize(c.cam, c.w, c.h);
        const size_t len = static_cast<size_t>(c.w) * c.h * 3 / 2;
        std::vector<uint8_t> buf(len + c.offset + 64, kGuard);
        int32_t got_len = kUntouchedLen;
        Exchange ex = Serve(slave_, [&] { return ReadFrameFromCamera(c.cam, buf.data() + c.offset, &got_len); },
                            {Picture(fb_, Layout(c.h, c.pitch), c.pitch, seed++)});
        EXPECT_EQ(ex.ret, 1) << ex.out;
        EXPECT_EQ(ex.out, "");
        EXPECT_EQ(got_len, static_cast<int32_t>(len));
        ASSERT_EQ(ex.requests.size(), 1u);
        ExpectPictureRequest(ex.requests[0], c.cam);

        std::vector<uint8_t> want(buf.size(), kGuard);
        ReferenceCopy(fb_, c.w, c.h, c.pitch, want.data() + c.offset);
        EXPECT_TRUE(buf == want) << FirstDifference(buf, want);
    }
}

TEST_F(FrameReadTest, EmptyPicturesDeliverLengthZeroAndWriteNothing)
{
    const struct {
        const char *name;
        int32_t cam, w, h, pitch;
    } cases[] = {
        {"width 0, pitch 0", 0, 0, 720, 0}, {"width 0, pitch 100", 0, 0, 720, 100},
        {"height 0", 1, 1280, 0, 1280},     {"height 0, pitch beyond the mapping", 1, 1280, 0, INT_MAX},
        {"slot 2 keeps 0 x 0", 2, 0, 0, 0}, {"slot 24 keeps 0 x 0", 24, 0, 0, 4096},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cam < 2)
            CacheSize(c.cam, c.w, c.h);
        std::vector<uint8_t> buf(64, kGuard);
        int32_t got_len = kUntouchedLen;
        Exchange ex = Serve(slave_, [&] { return ReadFrameFromCamera(c.cam, buf.data(), &got_len); }, {Echo(c.pitch)});
        EXPECT_EQ(ex.ret, 1) << ex.out;
        EXPECT_EQ(ex.out, "");
        EXPECT_EQ(got_len, 0);
        ASSERT_EQ(ex.requests.size(), 1u);
        ExpectPictureRequest(ex.requests[0], c.cam);
        EXPECT_EQ(buf, std::vector<uint8_t>(64, kGuard));
    }
}

TEST_F(FrameReadTest, ACameraNeedNotBeOpen)
{
    ASSERT_EQ(QueryCameraStatus(1), CAMERA_STATUS_CLOSED);
    std::vector<uint8_t> buf(1280 * 720 * 3 / 2);
    int32_t got_len = 0;
    Exchange ex = Serve(slave_, [&] { return ReadFrameFromCamera(1, buf.data(), &got_len); },
                        {Picture(fb_, Layout(720, 1280), 1280, 7)});
    EXPECT_EQ(ex.ret, 1);
    EXPECT_EQ(got_len, 1382400);
}

TEST_F(FrameReadTest, TheReadWaitsForTheEcho)
{
    std::vector<uint8_t> buf(1280 * 720 * 3 / 2, kGuard);
    int32_t got_len = 0;
    Answer late = [this](const zkboard::Message &m) {
        std::this_thread::sleep_for(40ms);
        return Picture(fb_, Layout(720, 1280), 1280, 9)(m);
    };
    Exchange ex = Serve(slave_, [&] { return ReadFrameFromCamera(0, buf.data(), &got_len); }, {late});
    EXPECT_EQ(ex.ret, 1);
    std::vector<uint8_t> want(buf.size(), kGuard);
    ReferenceCopy(fb_, 1280, 720, 1280, want.data());
    EXPECT_TRUE(buf == want) << FirstDifference(buf, want);
}

/* The main thread's timer slack as another thread of the process reads it, or -1 where
 * this process may not read it (CAP_SYS_NICE is needed). */
long LeaderSlackFromProc()
{
    FILE *f = std::fopen("/proc/self/timerslack_ns", "r");
    long v = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld", &v) != 1)
            v = -1;
        std::fclose(f);
    }
    return v;
}

/* The poll's sleeps run under a slack of 1 ns, and the caller's own slack is back when
 * the read returns, whatever it was. The read runs in the main thread, so that the
 * slave's side can see that thread's slack in /proc while the read waits. */
TEST_F(FrameReadTest, TheWaitSleepsUnderAFineTimerSlackAndGivesTheCallersBack)
{
    ASSERT_EQ(gettid(), getpid()) << "the read must run in the main thread";
    // The slack is read and set with the system call: glibc's prctl() cuts its result to
    // an int, and slacks of 2^32 ns and more are cases of their own.
    auto slack = [] { return syscall(SYS_prctl, PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL); };
    const long initial = slack();
    // An emulator (qemu-user) may pass the request through an int and cut wide slacks
    // itself: those cases then say so instead of running.
    syscall(SYS_prctl, PR_SET_TIMERSLACK, (1UL << 32) + 5, 0UL, 0UL, 0UL);
    const bool wide = slack() == (1L << 32) + 5;
    for (long caller : {initial, 123456L, 1L, 2000000L, (1L << 32) + 5, 1L << 34}) {
        SCOPED_TRACE(Fmt("the caller's slack %ld ns", caller));
        if (caller >= (1L << 32) && !wide) {
            std::printf("(this system cuts a slack of %ld ns: not tried)\n", caller);
            continue;
        }
        ASSERT_EQ(syscall(SYS_prctl, PR_SET_TIMERSLACK, static_cast<unsigned long>(caller), 0UL, 0UL, 0UL), 0);
        long during = -2;
        std::thread slave([&] {
            auto req = slave_.receive(3000ms);
            if (!req)
                return;
            std::this_thread::sleep_for(60ms); // the read is in its poll by now
            during = LeaderSlackFromProc();
            slave_.send(Picture(fb_, Layout(720, 1280), 1280, 3)(*req));
        });
        std::vector<uint8_t> buf(1280 * 720 * 3 / 2);
        int32_t got_len = 0;
        const int32_t ret = ReadFrameFromCamera(0, buf.data(), &got_len);
        slave.join();
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(got_len, 1382400);
        EXPECT_EQ(slack(), caller);
        ASSERT_NE(during, -2) << "the slave got no request";
        if (during == -1)
            std::printf("(the slack during the wait is not readable here)\n");
        else
            EXPECT_EQ(during, 1);
    }
    syscall(SYS_prctl, PR_SET_TIMERSLACK, static_cast<unsigned long>(initial), 0UL, 0UL, 0UL);
}

TEST_F(FrameReadTest, BadEchoesAndPicturesBeyondTheMappingFailUntouched)
{
    const std::string beyond = " beyond the 24883200-byte frame buffer\n";
    const struct {
        const char *name;
        int32_t w, h;
        Answer answer;
        std::string out;
    } cases[] = {
        {"echo of type 28", 1280, 720, Echo(1280, 28), "MsgType err! 28(33)\n"},
        {"echo of type 0", 1280, 720, Echo(1280, 0), "MsgType err! 0(33)\n"},
        {"pitch one below the width", 1280, 720, Echo(1279), "RetVal err! 0x4ff\n"},
        {"pitch -1", 1280, 720, Echo(-1), "RetVal err! 0xffffffff\n"},
        {"pitch INT_MIN", 0, 0, Echo(INT_MIN), "RetVal err! 0x80000000\n"},
        {"negative width", -4, 720, Echo(1280), "frame size err! width:-4 height:720\n"},
        {"negative height", 1280, -2, Echo(1280), "frame size err! width:1280 height:-2\n"},
        {"negative both", INT_MIN, INT_MIN, Echo(0), "frame size err! width:-2147483648 height:-2147483648\n"},
        {"pitch too large for the mapping", 3840, 2160, Echo(8000),
         "frame size err! width:3840 height:2160 pitch:8000" + beyond},
        {"pitch INT_MAX", 1280, 720, Echo(INT_MAX), "frame size err! width:1280 height:720 pitch:2147483647" + beyond},
        {"contiguous picture too large", 4096, 4096, Echo(4096),
         "frame size err! width:4096 height:4096 pitch:4096" + beyond},
        {"last chroma pair two bytes beyond", 2, 2, Echo(12441600),
         "frame size err! width:2 height:2 pitch:12441600" + beyond},
        /* The slave's own layout ends inside the mapping; the pass over (h x w) / 4 pairs would not. */
        {"odd height, contiguous, eight bytes beyond", 26, 638031, Echo(26),
         "frame size err! width:26 height:638031 pitch:26" + beyond},
        {"size that overflows 32 bits", 65536, 65536, Echo(65536),
         "frame size err! width:65536 height:65536 pitch:65536" + beyond},
        /* Three times the product of two sizes near 2^31 does not fit 64 bits either. */
        {"size near the 32-bit maximum, contiguous", INT_MAX, INT_MAX, Echo(INT_MAX),
         "frame size err! width:2147483647 height:2147483647 pitch:2147483647" + beyond},
        {"size near the 32-bit maximum, row by row", INT_MAX - 1, INT_MAX, Echo(INT_MAX),
         "frame size err! width:2147483646 height:2147483647 pitch:2147483647" + beyond},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSize(0, c.w, c.h);
        const auto before = ManagerBytes();
        std::vector<uint8_t> buf(256, kGuard);
        int32_t got_len = kUntouchedLen;
        Exchange ex = Serve(slave_, [&] { return ReadFrameFromCamera(0, buf.data() + 64, &got_len); }, {c.answer});
        EXPECT_EQ(ex.ret, 0);
        EXPECT_EQ(ex.out, c.out);
        EXPECT_EQ(ex.requests.size(), 1u);
        EXPECT_EQ(got_len, kUntouchedLen);
        EXPECT_EQ(buf, std::vector<uint8_t>(256, kGuard));
        EXPECT_EQ(ManagerBytes(), before) << "the read never changes the manager";
    }
}

TEST_F(FrameReadTest, APictureEndingAtTheLastByteOfTheMappingIsRead)
{
    CacheSize(0, 2, 2);
    const int32_t pitch = 12441599; // the last chroma pair ends at byte 24,883,199
    fb_[0] = 1;
    fb_[1] = 2;
    fb_[pitch] = 3;
    fb_[pitch + 1] = 4;
    fb_[SAMPLE_PCIV_FRAME_BUF_SIZE - 2] = 5;
    fb_[SAMPLE_PCIV_FRAME_BUF_SIZE - 1] = 6;
    std::vector<uint8_t> buf(8, kGuard);
    int32_t got_len = 0;
    Exchange ex = Serve(slave_, [&] { return ReadFrameFromCamera(0, buf.data(), &got_len); }, {Echo(pitch)});
    EXPECT_EQ(ex.ret, 1) << ex.out;
    EXPECT_EQ(got_len, 6);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 6, 5, kGuard, kGuard}));
}

TEST_F(FrameReadTest, RefusedWithoutAskingTheSlave)
{
    std::vector<uint8_t> buf(64, kGuard);
    int32_t got_len = kUntouchedLen;
    const struct {
        const char *name;
        int32_t cam;
        uint8_t *dst;
        int32_t *len;
        std::string out;
    } cases[] = {
        {"camera -1", -1, buf.data(), &got_len, ""},
        {"camera 25", 25, buf.data(), &got_len, ""},
        {"camera INT_MIN", INT_MIN, buf.data(), &got_len, ""},
        {"no buffer", 0, nullptr, &got_len, "frame buffer err! null destination or length\n"},
        {"no length", 0, buf.data(), nullptr, "frame buffer err! null destination or length\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t ret = -1;
        std::string out = zktest::CaptureStdout([&] { ret = ReadFrameFromCamera(c.cam, c.dst, c.len); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(got_len, kUntouchedLen);
        EXPECT_EQ(buf, std::vector<uint8_t>(64, kGuard));
    }
    EXPECT_TRUE(slave_.silent()) << "nothing may be sent";
}

TEST_F(FrameReadTest, AFailedSendEndsTheProcess)
{
    auto r = zktest::RunInChild([] {
        zkb_fault_short_write(0);
        uint8_t buf[16];
        int32_t len = 0;
        ReadFrameFromCamera(0, buf, &len);
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("PCIV_SendMsg write_len err:0\n"), std::string::npos) << r.out;
    EXPECT_TRUE(EndsWithReport(r.out, "ReadFrameFromCamera", "ZK_FAILURE != s32Ret"));
    EXPECT_TRUE(slave_.silent());
}

} // namespace
