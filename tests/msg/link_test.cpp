/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Link bring-up as its callers see it: the chip ids the enumeration hands
 * back and prints, and the wait-then-open of control port 100.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "msg_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "pciv_msg_state.h"

using namespace msgtest;
using zkboard::Peer;

namespace {

// Fill value for outputs, different from every id and count the tests expect, so that a slot the
// call did not write can be told from one it did.
constexpr int32_t kUntouched = 0x5A5A5A5A;

struct EnumResult {
    int32_t ret = 0;
    int32_t local = kUntouched;
    // Two slots more than the thirty ids the call may hand back, so that a thirty-first one
    // written shows up in the array instead of past its end.
    int32_t ids[32];
    int32_t count = kUntouched;
    std::string out;
};

// Runs one enumeration with all outputs filled beforehand and its printed text captured. The
// caller sets up the board or the faults first and judges the result afterwards.
EnumResult Enumerate()
{
    EnumResult r;
    std::fill(std::begin(r.ids), std::end(r.ids), kUntouched);
    r.out = zktest::CaptureStdout([&] { r.ret = SamplePcivEnumChip(&r.local, r.ids, &r.count); });
    return r;
}

/* The last line names the record's port word as the driver left it; any value is the driver's. */
testing::AssertionResult EndsWithPortLine(const std::string &out, std::string *rest)
{
    const std::string head = "===================close port ";
    // The search runs from the end because only the last such line counts; everything before it
    // goes to `rest` for an exact comparison by the caller.
    size_t at = out.rfind(head);
    int port = 0;
    // sscanf stops after the number and ignores what follows, so the line is formatted again from
    // the parsed port and compared to the very end of the output. A missing "!" or any text after
    // the line fails there.
    if (at == std::string::npos || std::sscanf(out.c_str() + at + head.size(), "%d", &port) != 1 ||
        out.compare(at, std::string::npos, Fmt("%s%d!\n", head.c_str(), port)) != 0)
        return testing::AssertionFailure() << "no closing port line at the end of:\n" << out;
    *rest = out.substr(0, at);
    return testing::AssertionSuccess();
}

using LinkEnumTest = BoardTest;

} // namespace

TEST_F(LinkEnumTest, ReportsTheDriversRemoteIdsUpToThirty)
{
    std::vector<int32_t> thirty, thirty_one;
    for (int32_t id = 1; id <= 31; id++) {
        if (id <= 30)
            thirty.push_back(id);
        thirty_one.push_back(id);
    }

    // `driver` is the list the board answers with and `want` what the caller must get. An id of -1
    // ends the list: {4, -1, 6} gives only 4. A list of 31 ids has no end marker within the first
    // thirty, so the limit cuts it and id 31 is dropped.
    const struct {
        const char *name;
        std::vector<int32_t> driver;
        std::vector<int32_t> want;
    } cases[] = {
        {"no remote chip", {}, {}},
        {"one", {1}, {1}},
        {"three in the driver's order", {5, 2, 9}, {5, 2, 9}},
        {"end marker in the middle", {4, -1, 6}, {4}},
        {"thirty, then the end marker", thirty, thirty},
        {"thirty-one without an end marker", thirty_one, thirty},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board_.set_remote_ids(kHost, c.driver);
        EnumResult r = Enumerate();
        EXPECT_EQ(r.ret, ZK_SUCCESS);
        EXPECT_EQ(r.local, kHost);
        // This has to be an ASSERT: with a wrong count, the slot and line checks below would only
        // add noise.
        ASSERT_EQ(r.count, static_cast<int32_t>(c.want.size()));
        // All 32 slots are looked at, so for three ids the slots 3 to 31 must still hold the fill
        // value: neither the end marker nor any id after it may be copied out.
        for (size_t i = 0; i < 32; i++)
            EXPECT_EQ(r.ids[i], i < c.want.size() ? c.want[i] : kUntouched) << "slot " << i;
        // The printed ids follow the same list as the returned ones, one line per id in the
        // driver's order, with the local id first.
        std::string want = Fmt("pci local id is %d \n", kHost);
        for (int32_t id : c.want)
            want += Fmt("get pci remote id : %d \n", id);
        std::string lines;
        ASSERT_TRUE(EndsWithPortLine(r.out, &lines));
        EXPECT_EQ(lines, want);
    }
}

// No id list is set here, unlike in the other enumeration tests, so the one id found comes from
// the board's own default.
TEST_F(LinkEnumTest, DefaultBoardListsTheAttachedSlave)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    EnumResult r = Enumerate();
    EXPECT_EQ(r.ret, ZK_SUCCESS);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.ids[0], kSlave);
}

// The return value of the local id request is itself the id. A failed request returns -1, and that
// is stored and printed like an id, while the enumeration goes on and still succeeds with remote
// chip 3.
TEST_F(LinkEnumTest, LocalIdIsTheRequestsResultWithoutACheck)
{
    board_.set_remote_ids(kHost, {3});
    const struct {
        const char *name;
        int err;
        long result;
        int32_t want;
    } cases[] = {
        {"chip 7", 0, 7, 7},
        {"request fails", EIO, 0, -1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_QUERY_LOCAL, 0, c.err, c.result);
        EnumResult r = Enumerate();
        EXPECT_EQ(r.ret, ZK_SUCCESS);
        EXPECT_EQ(r.local, c.want);
        EXPECT_EQ(r.count, 1);
        // rfind with start position 0 can match only at the beginning, so this checks a prefix and
        // leaves the closing port line out of the comparison.
        EXPECT_EQ(r.out.rfind(Fmt("pci local id is %d \nget pci remote id : 3 \n", c.want), 0), 0u) << r.out;
    }
}

TEST_F(LinkEnumTest, FailuresLeaveTheListAndCountAndCloseTheDevice)
{
    board_.set_remote_ids(kHost, {2, 3});
    // The local id is stored before the remote ids are asked for, which is why the last two cases
    // find it written. The case that answers 1 shows that any result other than 0 counts as a
    // failure, even one that sets no error.
    const struct {
        const char *name;
        std::function<void()> fault;
        std::string out;
        bool local_written;
    } cases[] = {
        {"device missing", [] { zkb_fault_missing(ZKB_DEV_MCC, 1); }, "open mcc dev fail\n", false},
        {"attribute init refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_DEFAULT_ATTR, 0, EIO, 0); },
         "initialization for attr failed!\n", false},
        {"remote id request refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_QUERY_REMOTES, 0, EIO, 0); },
         Fmt("pci local id is %d \nget pci remote id fail \n", kHost), true},
        {"remote id request answers 1", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_QUERY_REMOTES, 0, 0, 1); },
         Fmt("pci local id is %d \nget pci remote id fail \n", kHost), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call as the mark for leaks: a descriptor that the failing path kept
        // would occupy this number and move the lowest free one up.
        int lowest = LowestFreeFd();
        c.fault();
        EnumResult r = Enumerate();
        // The faults go before the checks, so that neither the probing of descriptors nor the next
        // case runs into one that was not used up.
        zkb_fault_reset();
        EXPECT_EQ(r.ret, ZK_FAILURE);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.local, c.local_written ? kHost : kUntouched);
        EXPECT_EQ(r.count, kUntouched);
        EXPECT_EQ(r.ids[0], kUntouched);
        EXPECT_EQ(LowestFreeFd(), lowest) << "descriptor kept";
    }
    EXPECT_EQ(board_.open_conversations(), 0);
}

TEST_F(LinkEnumTest, NullOutputsAreRefusedBeforeTheDeviceIsOpened)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    // Each round makes exactly one of the three outputs null, and the other two must stay as they
    // were filled.
    for (int missing = 0; missing < 3; missing++) {
        SCOPED_TRACE(Fmt("output %d null", missing));
        int32_t local = kUntouched, count = kUntouched, ids[32];
        std::fill(std::begin(ids), std::end(ids), kUntouched);
        int lowest = LowestFreeFd();
        // The count of opens shows what the descriptor check alone can't: a device that was opened
        // and closed again would leave the lowest free descriptor the same.
        int opens = zkb_open_count(ZKB_DEV_MCC);
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] {
            ret = SamplePcivEnumChip(missing == 0 ? nullptr : &local, missing == 1 ? nullptr : ids,
                                     missing == 2 ? nullptr : &count);
        });
        EXPECT_EQ(ret, ZK_FAILURE);
        EXPECT_EQ(out, "enum chip err! null local id, remote ids or count\n");
        EXPECT_EQ(local, kUntouched);
        EXPECT_EQ(count, kUntouched);
        EXPECT_EQ(ids[0], kUntouched);
        EXPECT_EQ(zkb_open_count(ZKB_DEV_MCC), opens) << "the device is not opened for a call refused";
        EXPECT_EQ(LowestFreeFd(), lowest);
    }
}

// The success path has a close of its own, separate from those on the failure paths, so the
// descriptor is checked here again.
TEST_F(LinkEnumTest, SuccessClosesTheDevice)
{
    int lowest = LowestFreeFd();
    EnumResult r = Enumerate();
    EXPECT_EQ(r.ret, ZK_SUCCESS);
    EXPECT_EQ(LowestFreeFd(), lowest);
}

using LinkInitCommTest = BoardTest;

TEST_F(LinkInitCommTest, WaitsThenOpensControlPort100)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    // The attached peer may count as a conversation already, so the check below works with the
    // difference and not with a fixed number.
    int conversations = board_.open_conversations();
    int32_t ret = ZK_FAILURE;
    std::string out = zktest::CaptureStdout([&] { ret = SamplePcivInitComm(kSlave); });
    EXPECT_EQ(ret, ZK_SUCCESS);
    // Only the end of the output is compared, because the wait prints a descriptor number before
    // it that differs from run to run.
    const std::string tail = "have checked pci target id:1 ok ! \n~~PCIV_WaitConnect ok\n~PCIV_OpenMsgPort ok\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_GT(g_nMsgFd[kSlave][0], 0);
    EXPECT_EQ(board_.open_conversations(), conversations + 1) << "only the control port stays connected";

    // A recorded descriptor does not prove where it leads, so a message is sent through the port
    // and must arrive at the peer listening on port 100.
    SAMPLE_PCIV_MSG_S msg = MakeMsg(kSlave, SAMPLE_PCIV_MSG_CTRL_C, 0);
    ASSERT_EQ(PCIV_SendMsg(kSlave, kCtrlPort, &msg), ZK_SUCCESS);
    auto got = slave.receive(2000ms);
    ASSERT_TRUE(got) << "control port is not connected to the slave's port 100";
    EXPECT_EQ(got->type(), SAMPLE_PCIV_MSG_CTRL_C);
}

// The chip becomes reachable after 50 ms. The first probe has to miss it and a later one find it,
// hence at least two probes.
TEST_F(LinkInitCommTest, WaitsForASlaveThatComesUpLate)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    board_.set_reachable_after(kSlave, 50ms);
    int32_t ret = ZK_FAILURE;
    zktest::CaptureStdout([&] { ret = SamplePcivInitComm(kSlave); });
    EXPECT_EQ(ret, ZK_SUCCESS);
    EXPECT_GE(board_.probe_count(kSlave), 2);
    EXPECT_GT(g_nMsgFd[kSlave][0], 0);
}

// The wait does not look at the port table, so it succeeds a second time, and only the open of
// port 100 finds its entry taken. The expected text therefore holds the wait's success line, the
// refusal and then the start of the coloured error line, directly after each other.
TEST_F(LinkInitCommTest, SecondBringUpFailsInTheOpen)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    zktest::CaptureStdout([&] { ASSERT_EQ(SamplePcivInitComm(kSlave), ZK_SUCCESS); });
    int64_t fd = g_nMsgFd[kSlave][0];
    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = SamplePcivInitComm(kSlave); });
    EXPECT_EQ(ret, ZK_FAILURE);
    EXPECT_NE(out.find("~~PCIV_WaitConnect ok\npci msg port(1,100) have open!\n\33[0;31m"), std::string::npos) << out;
    EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SamplePcivInitComm"));
    EXPECT_EQ(out.find("~PCIV_OpenMsgPort ok"), std::string::npos);
    EXPECT_EQ(g_nMsgFd[kSlave][0], fd) << "the open control port stays";
}

// The wait reports the cause in a line of its own and returns a failure, and the bring-up then
// adds the error line with ffffffff, which is -1 printed as unsigned hex. Both must be adjacent,
// so nothing else may be printed between them.
TEST_F(LinkInitCommTest, FailureOfTheWaitIsReportedWithTheErrorLine)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    const struct {
        const char *name;
        std::function<void()> fault;
        const char *first;
    } cases[] = {
        {"device missing", [] { zkb_fault_missing(ZKB_DEV_MCC, 1); }, "open pci msg dev fail!\n"},
        {"attribute init refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_DEFAULT_ATTR, 0, EIO, 0); },
         "initialization for attr failed!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t before = g_nMsgFd[kSlave][0];
        c.fault();
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] { ret = SamplePcivInitComm(kSlave); });
        zkb_fault_reset();
        EXPECT_EQ(ret, ZK_FAILURE);
        EXPECT_NE(out.find(std::string(c.first) + "\33[0;31mSample Pciv err:ffffffff,Func:SamplePcivInitComm,Line:"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SamplePcivInitComm"));
        EXPECT_EQ(out.find("~~PCIV_WaitConnect ok"), std::string::npos);
        EXPECT_EQ(g_nMsgFd[kSlave][0], before) << "no control port without the wait";
        // An entry of 0 was never opened and one of -1 was closed. Were it above 0, an earlier
        // conversation would still be open and the comparison above would prove nothing.
        EXPECT_LE(before, 0);
    }
}

TEST_F(LinkInitCommTest, RefusedControlPortIsReportedWithTheErrorLine)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    int64_t before = g_nMsgFd[kSlave][0];
    /* The wait's own connect goes through; the control port's connect is refused. */
    zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 1, EINVAL, 0);
    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = SamplePcivInitComm(kSlave); });
    EXPECT_EQ(ret, ZK_FAILURE);
    // The success line of the wait in front of the connect error proves that it was the second
    // connect that failed and not the first.
    EXPECT_NE(out.find("~~PCIV_WaitConnect ok\nZK_MCC_IOC_CONNECT err, target:1, port:100\n\33[0;31m"),
              std::string::npos)
        << out;
    EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SamplePcivInitComm"));
    EXPECT_EQ(g_nMsgFd[kSlave][0], before);
    EXPECT_LE(before, 0);
}

// The call never returns for such a chip, so it runs in a child that is stopped after 300 ms. The
// board lives in the parent, which can still read the number of probes the child made.
TEST_F(LinkInitCommTest, SlaveThatNeverComesUpKeepsTheBringUpWaiting)
{
    board_.set_never_reachable(kSlave);
    auto child = std::async(std::launch::async, [] {
        return zktest::RunInChild(
            [] {
                // The child is stopped in the middle of its wait; with full buffering its lines
                // would be lost and the checks for missing text would pass on an empty output.
                setvbuf(stdout, nullptr, _IOLBF, 0);
                // The call is evaluated before printf prints, so the word "returned" appears only
                // if the wait came to an end.
                std::printf("returned %d\n", SamplePcivInitComm(kSlave));
            },
            300);
    });
    auto r = child.get();
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(board_.probe_count(kSlave), 3);
    EXPECT_EQ(r.out.find("~~PCIV_WaitConnect ok"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
}

// Unlike a failed attribute request, a refused connect inside the wait does not come back as a
// return value: an assertion ends the whole process. The call therefore needs a child.
TEST_F(LinkInitCommTest, RefusedConnectOfTheWaitEndsTheProcess)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    auto r = zktest::RunInChild([] {
        zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 0, EINVAL, 0);
        SamplePcivInitComm(kSlave);
    });
    // An exit code of -1 is seen as 255, because only its low eight bits are passed on.
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(EndsWithReport(r.out, "PCIV_WaitConnect", "(ZK_SUCCESS == s32Ret)"));
    // The process ends inside the wait, so the bring-up gets no chance to print its own error
    // line.
    EXPECT_EQ(r.out.find("Sample Pciv err"), std::string::npos);
}
