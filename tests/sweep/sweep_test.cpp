/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The fault sweep: failures of the devices that the message channel, link
 * bring-up and camera tests do not inject themselves (interrupted requests of
 * the message device and of /dev/pcie_dma), each as one row run many times on
 * the virtual board: the printed lines, the result, and that the process's
 * descriptors, mappings, port table and the board's conversations are as they
 * were. Then failing paths that those tests do cover, run in loops with only
 * the descriptors and mappings counted.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mpi_pciv.h"
#include "pciv_msg.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zkslave.h"
#include "zktest.h"
#include "pciv_msg_state.h"

using namespace std::chrono_literals;
using zktest::Fmt;

namespace {

using zktest::kCtrlPort;
using zktest::kHost;
using zktest::kSlave;
constexpr int kRounds = 25;

/* Mappings of files and devices (the board's bus memory behind /dev/pcie_dma among them);
 * anonymous ones are the allocators' and the threads' and come and go on their own. */
int Mappings()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        char path[512] = "";
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %*s %511[^\n]", path) == 1 && path[0] != '[')
            n++;
    }
    return n;
}

std::vector<int64_t> PortTable()
{
    const int64_t *first = &g_nMsgFd[0][0];
    return std::vector<int64_t>(first, first + sizeof g_nMsgFd / sizeof g_nMsgFd[0][0]);
}

/* What a process holds that a failing call could leave behind. The board's switch runs in
 * this process and closes its end of a conversation on its own thread, so a count that is
 * high is read again for a while before it counts as grown. */
struct Holdings {
    int fds, maps, conversations;
    std::vector<int64_t> table;
};

Holdings Take(const zkboard::Board &board)
{
    return {zktest::OpenDescriptors(), Mappings(), board.open_conversations(), PortTable()};
}

testing::AssertionResult Unchanged(const zkboard::Board &board, const Holdings &before)
{
    Holdings now = Take(board);
    for (int i = 0; i < 200 && (now.fds > before.fds || now.conversations > before.conversations); i++) {
        usleep(5000);
        now = Take(board);
    }
    /* Fewer is the switch's end of an earlier conversation closing late; a leak only grows. */
    if (now.fds > before.fds)
        return testing::AssertionFailure() << "descriptors " << before.fds << " -> " << now.fds;
    if (now.maps > before.maps)
        return testing::AssertionFailure() << "mappings " << before.maps << " -> " << now.maps;
    if (now.conversations != before.conversations)
        return testing::AssertionFailure() << "conversations " << before.conversations << " -> " << now.conversations;
    if (now.table != before.table)
        return testing::AssertionFailure() << "the port table changed";
    return testing::AssertionSuccess();
}

class Sweep : public testing::Test {
protected:
    void SetUp() override { zkb_fault_reset(); }
    void TearDown() override
    {
        zkb_fault_reset();
        for (int t = 0; t < SAMPLE_PCIV_MAX_TARGET; t++)
            for (int p = SAMPLE_PCIV_MSG_PORT_FIRST; p < SAMPLE_PCIV_MSG_PORT_LAST; p++)
                if (g_nMsgFd[t][p - SAMPLE_PCIV_MSG_PORT_FIRST] > 0)
                    PCIV_CloseMsgPort(t, p);
        EXPECT_EQ(board_.open_conversations(), 0) << "a conversation outlived the test";
    }

    zkboard::Board board_;
    zkboard::Peer slave_{board_, kSlave, kHost, kCtrlPort};
};

/* The lines of a link wait up to its probes, with the descriptor it printed. */
std::string WaitHead(const std::string &out)
{
    long long fd = -1;
    if (std::sscanf(out.c_str(), "open msg dev ok, fd:%lld\n", &fd) != 1)
        return "(no descriptor line)";
    return Fmt("open msg dev ok, fd:%lld\n", fd);
}

struct Row {
    const char *name;
    std::function<void()> fault; // set before each round
    std::function<int32_t()> call;
    int32_t result;
    std::function<std::string(const std::string &out)> want; // the expected output, from the actual one
};

TEST_F(Sweep, InterruptedRequestsOfTheMessageDeviceFailCleanlyEveryTime)
{
    const std::string err_line = "\33[0;31mSample Pciv err:ffffffff,Func:SamplePcivInitComm,Line:";
    const Row rows[] = {
        {"connect of a message port interrupted", [] { zkb_fault_eintr(ZKB_DEV_MCC, 1); },
         [] { return PCIV_OpenMsgPort(kSlave, 120); }, ZK_FAILURE,
         [](const std::string &) { return std::string("ZK_MCC_IOC_CONNECT err, target:1, port:120\n"); }},
        {"attribute init of the link wait interrupted", [] { zkb_fault_eintr(ZKB_DEV_MCC, 1); },
         [] { return PCIV_WaitConnect(kSlave); }, ZK_FAILURE,
         [](const std::string &out) { return WaitHead(out) + "initialization for attr failed!\n"; }},
        {"attribute init of the enumeration interrupted", [] { zkb_fault_eintr(ZKB_DEV_MCC, 1); },
         [] {
             int32_t local = 0, ids[32], count = 0;
             return SamplePcivEnumChip(&local, ids, &count);
         },
         ZK_FAILURE, [](const std::string &) { return std::string("initialization for attr failed!\n"); }},
        {"remote id request interrupted", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_QUERY_REMOTES, 0, EINTR, 0); },
         [] {
             int32_t local = 0, ids[32], count = 0;
             return SamplePcivEnumChip(&local, ids, &count);
         },
         ZK_FAILURE, [](const std::string &) { return std::string("pci local id is 0 \nget pci remote id fail \n"); }},
        {"connect of control port 100 interrupted",
         [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 1, EINTR, 0); },
         [] { return SamplePcivInitComm(kSlave); }, ZK_FAILURE,
         [&](const std::string &out) {
             /* The error line carries the source line; the rest is fixed. */
             const size_t at = out.find(err_line);
             std::string tail = at == std::string::npos ? "" : out.substr(at);
             return WaitHead(out) +
                 "start check pci target id:1  ... ... ... \nhave checked pci target id:1 ok ! \n"
                 "~~PCIV_WaitConnect ok\nZK_MCC_IOC_CONNECT err, target:1, port:100\n" +
                 (tail.empty() ? "(no error line)" : tail);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Holdings before{};
        for (int round = 0; round <= kRounds; round++) {
            SCOPED_TRACE(Fmt("round %d", round + 1));
            if (round == 1)
                before = Take(board_); // after the first: the emulation opens its own on first use
            row.fault();
            int32_t ret = 0;
            std::string out = zktest::CaptureStdout([&] { ret = row.call(); });
            zkb_fault_reset();
            ASSERT_EQ(ret, row.result) << out;
            ASSERT_EQ(out, row.want(out));
        }
        EXPECT_TRUE(Unchanged(board_, before));
        EXPECT_TRUE(slave_.silent(10ms)) << "a failed bring-up sent something";
    }
}

/* An interrupted probe is a chip not reachable yet: the wait polls on and then connects. */
TEST_F(Sweep, InterruptedProbesOfTheLinkWaitArePolledPast)
{
    Holdings before{};
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(Fmt("round %d", round + 1));
        if (round == 1)
            before = Take(board_);
        const int probes = board_.probe_count(kSlave);
        for (int i = 0; i < 3; i++)
            zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_PROBE_TARGET, 0, EINTR, 0);
        int32_t ret = ZK_FAILURE;
        std::string out = zktest::CaptureStdout([&] { ret = PCIV_WaitConnect(kSlave); });
        ASSERT_EQ(ret, ZK_SUCCESS) << out;
        EXPECT_EQ(out,
                  WaitHead(out) + "start check pci target id:1  ... ... ... \nhave checked pci target id:1 ok ! \n");
        EXPECT_EQ(board_.probe_count(kSlave) - probes, 1) << "the interrupted probes never reach the chip";
    }
    EXPECT_TRUE(Unchanged(board_, before));
}

/* The bus address request of /dev/pcie_dma interrupted is a failed request: the process ends. */
TEST_F(Sweep, InterruptedBusAddressRequestEndsTheProcess)
{
    auto r = zktest::RunInChild([] {
        zkb_fault_eintr(ZKB_DEV_PCIE_DMA, 1);
        MediaLibInit();
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(zktest::EndsWithReport(r.out, "MediaLibInit", "ZK_FAILURE != s32Ret")) << r.out;
    EXPECT_NE(r.out.find("~PCIV_OpenMsgPort ok\n\nASSERT at:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("open /dev/pcie_dma error!"), std::string::npos) << "the device did open";
}

/*
 * Failing paths whose lines and results the subsystems' tests check, run over and over:
 * a process that keeps failing must not grow its descriptor table or its mappings.
 */
TEST_F(Sweep, RepeatedFailuresKeepTheDescriptorsAndMappings)
{
    int32_t local = 0, ids[32], count = 0;
    uint64_t addrs[4] = {};
    PCIV_CHN_ATTR_S attr{};
    const struct {
        const char *name;
        std::function<void()> fault;
        std::function<void()> call;
    } paths[] = {
        {"message device missing", [] { zkb_fault_missing(ZKB_DEV_MCC, 1); }, [] { PCIV_OpenMsgPort(kSlave, 130); }},
        {"connect refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 0, EINVAL, 0); },
         [] { PCIV_OpenMsgPort(kSlave, 130); }},
        {"link wait cannot initialise", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_DEFAULT_ATTR, 0, EIO, 0); },
         [] { PCIV_WaitConnect(kSlave); }},
        {"remote ids refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_QUERY_REMOTES, 0, EIO, 0); },
         [&] { SamplePcivEnumChip(&local, ids, &count); }},
        {"short write", [] { zkb_fault_short_write(3); },
         [] {
             SAMPLE_PCIV_MSG_S msg{};
             msg.stMsgHead.u32MsgType = SAMPLE_PCIV_MSG_CTRL_C;
             PCIV_SendMsg(kSlave, kCtrlPort, &msg);
         }},
        {"second bring-up while control port 100 is open", [] {}, [] { SamplePcivInitComm(kSlave); }},
        {"second camera init while control port 100 is open", [] {}, [] { MediaLibInit(); }},
        {"/dev/pciv missing", [] { zkb_fault_missing(ZKB_DEV_PCIV, 1); }, [&] { ZK_MPI_PCIV_SetAttr(5, &attr); }},
        {"PCIV request fails", [] { zkb_fault_ioctl(ZKB_DEV_PCIV, PCIV_IOC_SET_ATTR, 0, EINVAL, 0); },
         [&] { ZK_MPI_PCIV_SetAttr(5, &attr); }},
        {"buffer allocation rolled back", [] { zkb_fault_ioctl(ZKB_DEV_PCIV, PCIV_IOC_MALLOC, 2, EINVAL, 0); },
         [&] { ZK_MPI_PCIV_Malloc(4096, 4, addrs); }},
    };
    zktest::CaptureStdout([] { ASSERT_EQ(SamplePcivInitComm(kSlave), ZK_SUCCESS); });
    zktest::CaptureStderr([&] { zktest::CaptureStdout([&] { ZK_MPI_PCIV_SetAttr(5, &attr); }); }); // entry 5 open
    for (const auto &p : paths) {
        SCOPED_TRACE(p.name);
        Holdings before{};
        for (int round = 0; round <= kRounds; round++) {
            if (round == 1)
                before = Take(board_);
            p.fault();
            zktest::CaptureStderr([&] { zktest::CaptureStdout(p.call); });
            zkb_fault_reset();
        }
        EXPECT_TRUE(Unchanged(board_, before));
        while (slave_.receive(20ms)) {}
    }
}

} // namespace
