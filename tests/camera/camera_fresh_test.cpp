/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera library in a process where MediaLibInit never succeeded: the
 * manager before init, the init steps that fail and leave it untouched, and
 * (in child processes) the failures of /dev/pcie_dma that end the process.
 * Its own program: no test here may complete an init in this process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "camera_test_util.h"
#include "mpi_pciv.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "mpi_pciv_state.h"
#include "pciv_msg_state.h"
#include "sample_pciv_host_state.h"

using namespace camtest;

namespace {

/* The line number after the last `prefix` in out, or -1. */
int LineOf(const std::string &out, const std::string &prefix)
{
    const size_t at = out.rfind(prefix);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + prefix.size());
}

/* Every failure of one check printed the same line, and no two checks share one. */
void ExpectOneLinePerCheck(const std::map<int, std::set<int>> &lines)
{
    std::set<int> seen;
    for (const auto &[check, at] : lines) {
        SCOPED_TRACE(Fmt("check %d", check));
        ASSERT_EQ(at.size(), 1u) << "one check, one source line";
        EXPECT_GT(*at.begin(), 0);
        EXPECT_TRUE(seen.insert(*at.begin()).second) << "line " << *at.begin() << " is another check's too";
    }
}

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
        int check;           // which check of MediaLibInit fails: each prints its own line
    } cases[] = {
        {"no remote chip listed", [this] { board_.set_remote_ids(kHost, {}); }, "===================close port", false,
         1},
        {"message device missing", [] { zkb_fault_missing(ZKB_DEV_MCC, 1); }, "open mcc dev fail\n", false, 0},
        {"link wait cannot initialise", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_DEFAULT_ATTR, 1, EIO, 0); },
         "initialization for attr failed!\n", true, 2},
        {"control port refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 1, EIO, 0); },
         "ZK_MCC_IOC_CONNECT err, target:1, port:100\n", true, 2},
    };
    std::map<int, std::set<int>> lines; // check -> the lines its failures printed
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
        lines[c.check].insert(LineOf(out, "Func:MediaLibInit,Line:"));
        EXPECT_EQ(out.find("u64InPhyAddr"), std::string::npos);
        EXPECT_EQ(ManagerBytes(), before);
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIE_DMA), 0) << "the frame buffer is not touched";
        EXPECT_EQ(board_.open_conversations(), 0);
    }
    ExpectOneLinePerCheck(lines);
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
        int check; // 0: the bus address, 1: the mapping
    } cases[] = {
        {"device missing", [] { zkb_fault_missing(ZKB_DEV_PCIE_DMA, 1); }, "ZK_FAILURE != s32Ret", true, 0},
        {"bus address request fails", [] { zkb_fault_ioctl(ZKB_DEV_PCIE_DMA, PCIE_DMA_IOC_GET_PHYADDR, 0, EIO, 0); },
         "ZK_FAILURE != s32Ret", false, 0},
        {"bus address request answers -1",
         [] { zkb_fault_ioctl(ZKB_DEV_PCIE_DMA, PCIE_DMA_IOC_GET_PHYADDR, 0, 0, -1); }, "ZK_FAILURE != s32Ret", false,
         0},
        {"mapping fails", [] { zkb_fault_mmap(ZKB_DEV_PCIE_DMA); }, "NULL != stPcivManager.u8InVirtAddr", false, 1},
    };
    std::map<int, std::set<int>> lines;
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
        lines[c.check].insert(LineOf(r.out, "  >Line No. : "));
    }
    ExpectOneLinePerCheck(lines);
    EXPECT_TRUE(slave.silent());
}

/* What a child saw of its devices after MediaLibInit and one driver request, with the
 * standard streams in `closed` closed first: the opens the board counted per device and
 * whether each descriptor the library holds is above the standard streams. */
std::string DeviceOpensWithStreamsClosed(std::initializer_list<int> closed)
{
    auto r = zktest::RunInChild([&] {
        zkb_fault_reset();
        for (int fd : closed)
            close(fd);
        const int32_t init = MediaLibInit();
        const int32_t id = ZK_MPI_PCIV_GetLocalId();
        std::printf("\nresult %d %d opens mcc %d dma %d pciv %d, low %d %d\n", init, id, zkb_open_count(ZKB_DEV_MCC),
                    zkb_open_count(ZKB_DEV_PCIE_DMA), zkb_open_count(ZKB_DEV_PCIV),
                    g_nMsgFd[kSlave][0] >= 0 && g_nMsgFd[kSlave][0] < 3, g_s32PcivFd[0] >= 0 && g_s32PcivFd[0] < 3);
    });
    const size_t at = r.out.rfind("\nresult ");
    return r.status == 0 && at != std::string::npos ? r.out.substr(at + 1) : "status " + std::to_string(r.status);
}

TEST_F(CameraFreshTest, EachDeviceIsOpenedOnceWhenAStandardStreamIsClosed)
{
    // A driver that allows one open at a time must see exactly the opens of a process
    // whose standard streams are all open: the low descriptor is moved, not kept while
    // the device is opened again.
    zkboard::Peer slave(board_, kSlave, kHost, kCtrlPort);
    const std::string open_streams = DeviceOpensWithStreamsClosed({});
    EXPECT_NE(open_streams.find(" opens mcc 3 dma 1 pciv 1, low 0 0\n"), std::string::npos) << open_streams;
    EXPECT_EQ(open_streams.rfind("result 1 0 ", 0), 0u) << open_streams;
    for (auto closed : {std::initializer_list<int>{0}, std::initializer_list<int>{0, 2}}) {
        SCOPED_TRACE(Fmt("%zu standard streams closed", closed.size()));
        EXPECT_EQ(DeviceOpensWithStreamsClosed(closed), open_streams);
    }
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
