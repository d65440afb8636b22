/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The media manager after MediaLibInit: its defaults, the camera table's index
 * rules, the calls that only look at the manager, a second init, and which
 * chip becomes the slave.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <unistd.h>

#include "camera_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "pciv_msg_state.h"
#include "sample_pciv_host_state.h"

using namespace camtest;

namespace {

using MediaManagerTest = CameraTest;

// The fixture has run MediaLibInit before each body starts and kept its printed output in
// init_out_, so this test only reads what that one init left behind.
TEST_F(MediaManagerTest, InitSetsTheDefaultsAndMapsTheFrameBuffer)
{
    EXPECT_EQ(stPcivManager.s32SlaveChipId, kSlave);
    EXPECT_EQ(stPcivManager.u64InPhyAddr, zkboard::bus::host_dma_addr());
    for (int i = 0; i < SAMPLE_PCIV_MAX_CAMERA; i++) {
        SCOPED_TRACE(Fmt("slot %d", i));
        // Only slots 0 and 1 hold a camera after init, closed and 1280x720. Every later slot is
        // absent with a zero size.
        EXPECT_EQ(stPcivManager.s32CamStatus[i], i < 2 ? CAMERA_STATUS_CLOSED : CAMERA_STATUS_ABSENT);
        EXPECT_EQ(stPcivManager.s32CamWidth[i], i < 2 ? 1280 : 0);
        EXPECT_EQ(stPcivManager.s32CamHeight[i], i < 2 ? 720 : 0);
    }
    /* The mapping is the buffer the slave writes by DMA, at its start and at its end. */
    ASSERT_NE(stPcivManager.u8InVirtAddr, nullptr);
    // fb_ and u8InVirtAddr are two views of one memory, so a byte written through the first must
    // be read back through the second. The last byte shows that the mapping reaches the full
    // buffer size.
    fb_[0] = 0x11;
    fb_[SAMPLE_PCIV_FRAME_BUF_SIZE - 1] = 0x22;
    EXPECT_EQ(stPcivManager.u8InVirtAddr[0], 0x11);
    EXPECT_EQ(stPcivManager.u8InVirtAddr[SAMPLE_PCIV_FRAME_BUF_SIZE - 1], 0x22);

    const std::string line = Fmt("u64InPhyAddr:0x%llx,u32BufSize:24883200\n",
                                 static_cast<unsigned long long>(zkboard::bus::host_dma_addr()));
    // This has to stop the test: with output shorter than the line, the unsigned subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(init_out_.size(), line.size());
    EXPECT_EQ(init_out_.substr(init_out_.size() - line.size()), line) << init_out_;
    // Pins the order too: the address line comes directly after the message of the opened port,
    // with nothing printed between them.
    EXPECT_NE(init_out_.find("~PCIV_OpenMsgPort ok\n" + line), std::string::npos) << init_out_;
    EXPECT_TRUE(slave_.silent()) << "init asks the slave nothing";
}

TEST_F(MediaManagerTest, StatusOfCamerasZeroAndOneOnly)
{
    // The index is signed, so the rows try both sides of the table: -1 and INT_MIN below it, 1000
    // far above. Each reads as absent, just like an empty slot.
    const struct {
        int32_t cam;
        int32_t want;
    } cases[] = {
        {0, CAMERA_STATUS_CLOSED},    {1, CAMERA_STATUS_CLOSED},       {2, CAMERA_STATUS_ABSENT},
        {24, CAMERA_STATUS_ABSENT},   {25, CAMERA_STATUS_ABSENT},      {-1, CAMERA_STATUS_ABSENT},
        {1000, CAMERA_STATUS_ABSENT}, {INT_MIN, CAMERA_STATUS_ABSENT},
    };
    for (auto c : cases)
        EXPECT_EQ(QueryCameraStatus(c.cam), c.want) << "camera " << c.cam;
}

TEST_F(MediaManagerTest, OpenAndCloseMoveTheStatusOfOneCamera)
{
    // st0 and st1 are the statuses of cameras 0 and 1 after the step. In the first row camera 0 is
    // still untouched and reads 2, the closed status, while camera 1 reads 1, open. Repeating an
    // open or a close also returns 1 and changes nothing.
    const struct {
        const char *step;
        int32_t (*call)(int32_t);
        int32_t cam;
        int32_t ret;
        int32_t st0, st1;
    } steps[] = {
        {"open 1", OpenCamera, 1, 1, 2, 1},         {"open 1 again", OpenCamera, 1, 1, 2, 1},
        {"open 0", OpenCamera, 0, 1, 1, 1},         {"close 1", CloseCamera, 1, 1, 1, 2},
        {"close 1 again", CloseCamera, 1, 1, 1, 2}, {"close 0", CloseCamera, 0, 1, 2, 2},
    };
    // The rows share one manager and build on each other, so their order matters: "close 1"
    // expects camera 0 still open from the step before.
    for (auto s : steps) {
        SCOPED_TRACE(s.step);
        EXPECT_EQ(s.call(s.cam), s.ret);
        EXPECT_EQ(QueryCameraStatus(0), s.st0);
        EXPECT_EQ(QueryCameraStatus(1), s.st1);
    }
    EXPECT_TRUE(slave_.silent()) << "status calls ask the slave nothing";
}

TEST_F(MediaManagerTest, OpenAndCloseRefuseOtherIndicesAndChangeNothing)
{
    // Comparing the manager's bytes as a whole also catches a stray write to a field that no check
    // here names.
    const auto before = ManagerBytes();
    for (int32_t cam : {2, 24, 25, -1, INT_MAX, INT_MIN}) {
        EXPECT_EQ(OpenCamera(cam), 0) << cam;
        EXPECT_EQ(CloseCamera(cam), 0) << cam;
    }
    EXPECT_EQ(ManagerBytes(), before);
}

TEST_F(MediaManagerTest, CameraIdsAreAlwaysZeroAndOne)
{
    // 77 is neither a camera id nor the right count, so a value the call failed to write stays
    // visible.
    int32_t ids[4] = {77, 77, 77, 77};
    int32_t count = 77;
    EXPECT_EQ(QueryCameraIds(ids, &count), 1);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 77) << "only two ids are written";
    EXPECT_EQ(count, 2);
}

TEST_F(MediaManagerTest, ChipNameMustBeExact)
{
    // Near misses on each side: "7406" is a prefix of the name and "7406EE" has it as a prefix, so
    // a comparison over the shorter length would wrongly accept one of them.
    const struct {
        const char *name;
        int32_t want;
    } cases[] = {
        {"7406E", 1}, {"7406e", 0}, {"7406E ", 0}, {" 7406E", 0}, {"7406", 0}, {"7406EE", 0}, {"", 0}, {nullptr, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(IsChipAlive(c.name), c.want) << (c.name ? c.name : "(null)");
}

TEST_F(MediaManagerTest, MicrophoneAndCaptureCallsGiveFixedAnswers)
{
    const auto before = ManagerBytes();
    EXPECT_EQ(QueryMICStatus(), CAMERA_STATUS_CLOSED);
    EXPECT_EQ(OpenMIC(), 1);
    EXPECT_EQ(SetMICProperty(), 1);
    EXPECT_EQ(GetMICProperty(), 1);
    EXPECT_EQ(CapMIC(), 1);
    EXPECT_EQ(ReadMicSound(), 1);
    EXPECT_EQ(CloseMIC(), 1);
    EXPECT_EQ(CapCamera(), 1);
    EXPECT_EQ(ManagerBytes(), before);
    EXPECT_TRUE(slave_.silent());
}

TEST_F(MediaManagerTest, SecondInitFailsInTheBringUpAndKeepsTheManager)
{
    // Moves the manager off its defaults. Otherwise a second init that reset the camera statuses
    // would leave the same bytes and go unnoticed.
    OpenCamera(1);
    const auto before = ManagerBytes();
    const int64_t port = g_nMsgFd[kSlave][0];
    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = MediaLibInit(); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find("pci msg port(1,100) have open!\n"), std::string::npos) << out;
    // The failure is reported at two levels, first by the bring-up and then by its caller;
    // 0xffffffff is the returned -1 as an unsigned number.
    EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SamplePcivInitComm"));
    EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "MediaLibInit"));
    EXPECT_EQ(out.find("u64InPhyAddr"), std::string::npos) << "went on after the failed bring-up";
    EXPECT_EQ(ManagerBytes(), before);
    EXPECT_EQ(g_nMsgFd[kSlave][0], port) << "the open control port stays";
}

/* Once the user has closed control port 100 the init succeeds again; a process that brings
 * its link up many times keeps one /dev/pcie_dma descriptor and one frame buffer mapping. */
TEST_F(MediaManagerTest, InitAgainAfterClosingTheControlPortKeepsOneDescriptorAndOneMapping)
{
    /* The board's switch opens and closes its ends of conversations on its own thread:
     * the count is taken once it has settled. */
    int fds = OpenDescriptors();
    // Waits for ten equal readings in a row, 5 ms apart, so about 50 ms of quiet. A changed count
    // becomes the new value to match and restarts the run; the wait ends after 1000 readings,
    // about 5 s.
    for (int i = 0, still = 0; i < 1000 && still < 10; i++) {
        usleep(5000);
        const int now = OpenDescriptors();
        still = now == fds ? still + 1 : 0;
        fds = now;
    }
    const int maps = FrameBufferMappings();
    ASSERT_GE(maps, 1);
    // This counts opens, not descriptors now held, so it grows with each init even when the
    // earlier descriptor is closed.
    const int opens = zkb_open_count(ZKB_DEV_PCIE_DMA);
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(Fmt("init #%d", round + 2));
        // While the control port is open, init fails in its bring-up, so each round closes it
        // first. The label starts at 2 because the fixture's init was the first.
        ASSERT_EQ(PCIV_CloseMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] { ret = MediaLibInit(); });
        ASSERT_EQ(ret, 1) << out;
    }
    // Together with the unchanged descriptor count below, this shows that the old descriptor was
    // closed and not simply reused.
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIE_DMA), opens + 8) << "each init opens the device anew";
    EXPECT_EQ(FrameBufferMappings(), maps) << "an earlier frame buffer mapping was left behind";
    /* The board's switch closes its end of each control port on its own thread. */
    for (int i = 0; i < 1000 && OpenDescriptors() != fds; i++)
        usleep(5000);
    EXPECT_EQ(OpenDescriptors(), fds) << "an earlier /dev/pcie_dma descriptor was left behind";
    /* The mapping the manager holds is still the buffer the slave writes. */
    ASSERT_NE(stPcivManager.u8InVirtAddr, nullptr);
    fb_[0] = 0x5c;
    fb_[SAMPLE_PCIV_FRAME_BUF_SIZE - 1] = 0xc5;
    EXPECT_EQ(stPcivManager.u8InVirtAddr[0], 0x5c);
    EXPECT_EQ(stPcivManager.u8InVirtAddr[SAMPLE_PCIV_FRAME_BUF_SIZE - 1], 0xc5);
}

TEST_F(MediaManagerTest, VdecHostThreadIsAZeroTable)
{
    // The loop takes sizeof as its element count, which holds only while an element is one byte.
    EXPECT_EQ(sizeof VdecHostThread, 2048u);
    for (size_t i = 0; i < sizeof VdecHostThread; i++)
        ASSERT_EQ(VdecHostThread[i], 0) << "byte " << i;
}

/* The slave is the first chip the enumeration lists, whichever chip that is. */
TEST_F(MediaManagerTest, TheFirstRemoteChipBecomesTheSlave)
{
    // Undoes the fixture's init; with its control port still open, the init below would fail
    // before choosing a slave.
    ReleaseMediaLib();
    zkboard::Peer other(board_, 2, kHost, kCtrlPort);
    // Chip 2 is listed ahead of chip 1, which stays in the list, so choosing the lowest id would
    // fail here.
    board_.set_remote_ids(kHost, {2, kSlave});
    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = MediaLibInit(); });
    ASSERT_EQ(ret, 1) << out;
    EXPECT_EQ(stPcivManager.s32SlaveChipId, 2);
    EXPECT_NE(out.find("have checked pci target id:2 ok ! \n"), std::string::npos) << out;

    int32_t v = 0;
    // Chip 2's peer answers while the call runs. v starts at 0, so the 9 can only come from that
    // reply, and the request's target shows that calls after init follow the chosen slave.
    Exchange ex = Serve(other, [&] { return GetCameraProperty(0, 2, &v); }, {PropertyEcho(9, 0)});
    EXPECT_EQ(ex.ret, 1);
    // Stops the test before requests[0] is read from an empty list.
    ASSERT_EQ(ex.requests.size(), 1u);
    EXPECT_EQ(ex.requests[0].target(), 2u);
    EXPECT_EQ(v, 9);
    EXPECT_TRUE(slave_.silent()) << "chip 1 is not the slave here";
}

} // namespace
