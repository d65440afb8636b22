/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera library in a process where MediaLibInit never succeeded: the
 * manager before init, the init steps that fail and leave it untouched, and
 * (in child processes) the failures of /dev/pcie_dma that end the process.
 * Its own program: no test here may complete an init in this process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "camera_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "sample_pciv_host_state.h"

using namespace camtest;

namespace {

class CameraFreshTest : public testing::Test {
protected:
    void SetUp() override { zkb_fault_reset(); }
    void TearDown() override
    {
        zkb_fault_reset();
        EXPECT_EQ(board_.open_conversations(), 0) << "a conversation of the library outlived the test";
    }

    zkboard::Board board_;
};

TEST_F(CameraFreshTest, BeforeInitTheTableIsZeroAndTheCallsStillAnswer)
{
    EXPECT_EQ(ManagerBytes(), std::vector<uint8_t>(sizeof stPcivManager, 0)) << "the manager starts all zero";
    EXPECT_EQ(QueryCameraStatus(0), 0);
    EXPECT_EQ(QueryCameraStatus(1), 0);
    EXPECT_EQ(QueryCameraStatus(2), CAMERA_STATUS_ABSENT);
    EXPECT_EQ(QueryCameraStatus(-1), CAMERA_STATUS_ABSENT);
    int32_t ids[2] = {9, 9}, count = 9;
    EXPECT_EQ(QueryCameraIds(ids, &count), 1);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(IsChipAlive("7406E"), 1);
    EXPECT_EQ(QueryMICStatus(), CAMERA_STATUS_CLOSED);
    EXPECT_EQ(OpenMIC() + SetMICProperty() + GetMICProperty() + CapMIC() + ReadMicSound() + CloseMIC(), 6);
    EXPECT_EQ(CapCamera(), 1);
    /* Nothing checks for an init: open and close work on the table as it is. */
    EXPECT_EQ(OpenCamera(0), 1);
    EXPECT_EQ(QueryCameraStatus(0), CAMERA_STATUS_OPEN);
    EXPECT_EQ(CloseCamera(0), 1);
    EXPECT_EQ(QueryCameraStatus(0), CAMERA_STATUS_CLOSED);
}

TEST_F(CameraFreshTest, FailedLinkStepsReturnTheirResultAndLeaveTheManager)
{
    zkboard::Peer slave(board_, kSlave, kHost, kCtrlPort);
    const struct {
        const char *name;
        std::function<void()> fault;
        std::string printed; // what the failing step printed, just before the error lines
        bool bring_up;       // failed in SamplePcivInitComm (its error line comes first)
    } cases[] = {
        {"no remote chip listed", [this] { board_.set_remote_ids(kHost, {}); }, "===================close port", false},
        {"message device missing", [] { zkb_fault_missing(ZKB_DEV_MCC, 1); }, "open mcc dev fail\n", false},
        {"link wait cannot initialise", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_DEFAULT_ATTR, 1, EIO, 0); },
         "initialization for attr failed!\n", true},
        {"control port refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 1, EIO, 0); },
         "ZK_MCC_IOC_CONNECT err, target:1, port:100\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board_.set_remote_ids(kHost, {kSlave});
        const auto before = ManagerBytes();
        c.fault();
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] { ret = MediaLibInit(); });
        zkb_fault_reset();
        EXPECT_EQ(ret, -1);
        const size_t red = out.find("\33[0;31m");
        ASSERT_NE(red, std::string::npos) << out;
        EXPECT_NE(out.rfind(c.printed, red), std::string::npos) << out;
        if (c.bring_up) {
            EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SamplePcivInitComm"));
        }
        EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "MediaLibInit"));
        EXPECT_EQ(out.find("u64InPhyAddr"), std::string::npos);
        EXPECT_EQ(ManagerBytes(), before);
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIE_DMA), 0) << "the frame buffer is not touched";
        EXPECT_EQ(board_.open_conversations(), 0);
    }
    EXPECT_TRUE(slave.silent());
}

TEST_F(CameraFreshTest, FrameBufferDeviceFailuresEndTheProcess)
{
    zkboard::Peer slave(board_, kSlave, kHost, kCtrlPort);
    const struct {
        const char *name;
        std::function<void()> fault;
        std::string cond;
        bool open_line;
    } cases[] = {
        {"device missing", [] { zkb_fault_missing(ZKB_DEV_PCIE_DMA, 1); }, "ZK_FAILURE != s32Ret", true},
        {"bus address request fails", [] { zkb_fault_ioctl(ZKB_DEV_PCIE_DMA, PCIE_DMA_IOC_GET_PHYADDR, 0, EIO, 0); },
         "ZK_FAILURE != s32Ret", false},
        {"bus address request answers -1",
         [] { zkb_fault_ioctl(ZKB_DEV_PCIE_DMA, PCIE_DMA_IOC_GET_PHYADDR, 0, 0, -1); }, "ZK_FAILURE != s32Ret", false},
        {"mapping fails", [] { zkb_fault_mmap(ZKB_DEV_PCIE_DMA); }, "NULL != stPcivManager.u8InVirtAddr", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = zktest::RunInChild([&] {
            c.fault();
            MediaLibInit();
        });
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("~PCIV_OpenMsgPort ok\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("open /dev/pcie_dma error!\n") != std::string::npos, c.open_line) << r.out;
        EXPECT_EQ(r.out.find("u64InPhyAddr"), std::string::npos) << r.out;
        EXPECT_TRUE(EndsWithReport(r.out, "MediaLibInit", c.cond));
    }
    EXPECT_TRUE(slave.silent());
}

TEST_F(CameraFreshTest, InitWaitsForASlaveThatIsNotThere)
{
    zkboard::Peer slave(board_, kSlave, kHost, kCtrlPort);
    board_.set_never_reachable(kSlave);
    auto r = zktest::RunInChild([] { MediaLibInit(); }, 300);
    EXPECT_TRUE(r.timed_out) << "MediaLibInit returned without its slave:\n" << r.out;
    EXPECT_GE(board_.probe_count(kSlave), 2) << "the link wait keeps asking";
}

} // namespace
