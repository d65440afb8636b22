/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Message ports as a user of the channel sees them: the port check, the
 * open/closed states of the table, one message per write and per read, the
 * port counter and the wait until a chip is reachable.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <thread>

#include "msg_test_util.h"
#include "pciv_msg.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "pciv_msg_state.h"

using namespace msgtest;
using zkboard::Message;
using zkboard::Peer;

namespace {

// Reads the port table directly. Port 100 is column 0, so port 200 is column 100. A value above 0
// is an open descriptor, 0 means never opened and -1 closed. Nothing is checked here, so the pair
// must lie inside the table.
int64_t Entry(int t, int p)
{
    return g_nMsgFd[t][p - SAMPLE_PCIV_MSG_PORT_FIRST];
}

enum class Op { Open, Close, Send, Read };
const char *Name(Op op)
{
    switch (op) {
    case Op::Open: return "open";
    case Op::Close: return "close";
    case Op::Send: return "send";
    case Op::Read: return "read";
    }
    return "?";
}

// Lets one table of cases run through all four operations. Send and read get a message of their
// own with a body of 4 bytes; what a read stores is thrown away, as only the return value and the
// printed text matter to the callers.
int32_t Call(Op op, int32_t t, int32_t p)
{
    SAMPLE_PCIV_MSG_S msg = MakeMsg(static_cast<uint32_t>(t), SAMPLE_PCIV_MSG_CTRL_C, 4);
    switch (op) {
    case Op::Open: return PCIV_OpenMsgPort(t, p);
    case Op::Close: return PCIV_CloseMsgPort(t, p);
    case Op::Send: return PCIV_SendMsg(t, p, &msg);
    case Op::Read: return PCIV_ReadMsg(t, p, &msg);
    }
    return 0;
}

using MsgPortTest = BoardTest;

} // namespace

TEST_F(MsgPortTest, PortCheckRefusesOutOfRangePairsWithoutTouchingAnything)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    /* 362 has a column in the table and the counter hands it out, yet no conversation may use it. */
    const struct {
        int32_t t, p;
    } bad[] = {
        {0, 362}, {31, 362}, {32, 100}, {-1, 100}, {0, 99}, {1, 1000}, {INT32_MIN, 100}, {0, INT32_MAX},
    };
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS); // an open conversation must survive too
    for (Op op : {Op::Open, Op::Close, Op::Send, Op::Read}) {
        for (auto c : bad) {
            SCOPED_TRACE(Fmt("%s(%d,%d)", Name(op), c.t, c.p));
            // The whole table is compared and not one entry, because a bad pair can land on the
            // entry of another target or port.
            auto before = TableSnapshot();
            int opens = zkb_open_count(ZKB_DEV_MCC);
            int32_t ret = 0;
            std::string out = zktest::CaptureStdout([&] { ret = Call(op, c.t, c.p); });
            EXPECT_EQ(ret, ZK_FAILURE);
            EXPECT_EQ(out, Fmt("invalid pci msg port(%d,%d)!\n", c.t, c.p));
            EXPECT_EQ(TableSnapshot(), before);
            EXPECT_EQ(zkb_open_count(ZKB_DEV_MCC), opens);
        }
    }
    // The port opened above is connected to this peer, so a message that a refused send wrote to
    // it after all would arrive here.
    EXPECT_TRUE(slave.silent(10ms));
}

TEST_F(MsgPortTest, EdgesOfTheRangeOpen)
{
    // Both ends of both ranges: targets 0 and 31, ports 100 and 361. All four stay open together,
    // which the count of 4 after the loop relies on.
    const struct {
        int32_t t, p;
    } good[] = {{0, 100}, {31, 100}, {kSlave, 361}, {31, 361}};
    for (auto c : good) {
        SCOPED_TRACE(Fmt("(%d,%d)", c.t, c.p));
        std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_OpenMsgPort(c.t, c.p), ZK_SUCCESS); });
        EXPECT_EQ(out, "");
        EXPECT_GT(Entry(c.t, c.p), 0);
    }
    EXPECT_EQ(board_.open_conversations(), 4);
}

TEST_F(MsgPortTest, SecondOpenIsRefusedAndTheFirstConversationStays)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    int64_t fd = Entry(kSlave, kCtrlPort);
    ASSERT_GT(fd, 0);
    // State before the second open. The refusal must come from the table alone, so neither the
    // number of device opens nor that of conversations may move.
    int conversations = board_.open_conversations();

    int opens = zkb_open_count(ZKB_DEV_MCC);
    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = PCIV_OpenMsgPort(kSlave, kCtrlPort); });
    EXPECT_EQ(ret, ZK_FAILURE);
    EXPECT_EQ(out, "pci msg port(1,100) have open!\n");
    EXPECT_EQ(Entry(kSlave, kCtrlPort), fd);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_MCC), opens) << "the device was opened again";
    EXPECT_EQ(board_.open_conversations(), conversations);

    // An unchanged descriptor number could still belong to a closed and reopened conversation, so
    // a message has to get through the first one.
    SAMPLE_PCIV_MSG_S msg = MakeMsg(kSlave, SAMPLE_PCIV_MSG_CTRL_C, 0);
    ASSERT_EQ(PCIV_SendMsg(kSlave, kCtrlPort, &msg), ZK_SUCCESS);
    auto got = slave.receive(2000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type(), static_cast<uint32_t>(SAMPLE_PCIV_MSG_CTRL_C));
}

TEST_F(MsgPortTest, CloseIsQuietAndIdempotent)
{
    /* Never opened: the entry is 0, which must not be taken for descriptor 0. */
    int lowest = LowestFreeFd();
    // Closing an entry of 0 as if it were a descriptor would shut standard input of the test
    // program. Whether it is open depends on how the program was started, so the state is
    // remembered and compared instead of assumed.
    bool stdin_open = fcntl(0, F_GETFD) != -1;
    // The table outlives a single test, so an entry that another test used may hold -1. This case
    // needs one that is still 0.
    ASSERT_EQ(Entry(kQuietTarget, 200), 0);
    std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_CloseMsgPort(kQuietTarget, 200), ZK_SUCCESS); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(Entry(kQuietTarget, 200), 0);
    EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdin_open);
    EXPECT_EQ(LowestFreeFd(), lowest);

    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, 200), ZK_SUCCESS);
    EXPECT_EQ(board_.open_conversations(), 1);
    // The first round closes the conversation and sets the entry to -1; the second finds -1 and
    // must succeed without closing or printing anything.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(Fmt("close #%d", round + 1));
        out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_CloseMsgPort(kSlave, 200), ZK_SUCCESS); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(Entry(kSlave, 200), -1);
        EXPECT_EQ(board_.open_conversations(), 0);
        EXPECT_EQ(LowestFreeFd(), lowest) << "descriptor kept";
    }
    EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdin_open);

    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, 200), ZK_SUCCESS) << "a closed conversation opens again";
    EXPECT_GT(Entry(kSlave, 200), 0);
}

TEST_F(MsgPortTest, SendAndReadNeedAnOpenConversation)
{
    // Opening and closing port 301 leaves -1 in its entry, while port 300 of the quiet target
    // still holds 0. Both values must be taken as not open.
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, 301), ZK_SUCCESS);
    ASSERT_EQ(PCIV_CloseMsgPort(kSlave, 301), ZK_SUCCESS);
    const struct {
        const char *state;
        int32_t port;
    } states[] = {{"never opened", 300}, {"closed", 301}};
    ASSERT_EQ(Entry(kQuietTarget, 300), 0);
    for (auto s : states) {
        for (Op op : {Op::Send, Op::Read}) {
            SCOPED_TRACE(Fmt("%s on a %s port", Name(op), s.state));
            int32_t ret = 0;
            // The target belongs to the state: the port that was never opened is looked up at the
            // quiet target, the closed one at the slave.
            int32_t t = s.port == 300 ? kQuietTarget : kSlave;
            std::string out = zktest::CaptureStdout([&] { ret = Call(op, t, s.port); });
            EXPECT_EQ(ret, ZK_FAILURE);
            // The two texts differ in what they carry: a refused send names target and port, a
            // refused read names neither.
            EXPECT_EQ(out,
                      op == Op::Send
                          ? Fmt("you should open msg port before send message!s32TgtId:%d  s32Port:%d\n", t, s.port)
                          : std::string("you should open msg port before read message!\n"));
        }
    }
}

TEST_F(MsgPortTest, SendWritesHeaderAndBodyAsOneMessageAndLeavesTheRecord)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    // The lengths run from no body to 1035 bytes, the longest that a send accepts. The peer must
    // see 16 bytes of header plus the body, so 16 to 1051 bytes, in one piece.
    for (uint32_t len : {0u, 1u, 16u, 1032u, 1035u}) {
        SCOPED_TRACE(Fmt("body of %u bytes", len));
        SAMPLE_PCIV_MSG_S msg = MakeMsg(kSlave, SAMPLE_PCIV_MSG_GETPIC_FROM_HOST, len);
        // A value other than 0 shows that the result field travels with the header and is not
        // cleared by the send.
        msg.stMsgHead.s32RetVal = -7;
        // The comparison after the send needs the state from before it: a send that changed the
        // record would otherwise be compared with its own changes.
        SAMPLE_PCIV_MSG_S copy = msg;
        std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_SendMsg(kSlave, kCtrlPort, &msg), ZK_SUCCESS); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(std::memcmp(&msg, &copy, sizeof msg), 0) << "the record changed";
        auto got = slave.receive(2000ms);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->bytes.size(), 16 + len);
        EXPECT_EQ(std::memcmp(got->bytes.data(), &copy, 16 + len), 0);
    }
    EXPECT_TRUE(slave.silent(10ms)) << "one send, one message";
}

TEST_F(MsgPortTest, BodyOfTheFullAreaOrMoreEndsTheProcess)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    // The limit itself is refused: the length must be less than 1036, although the body area has
    // room for 1036 bytes. The two largest values are negative when read as signed numbers and
    // would slip through a signed comparison.
    for (uint32_t len : {1036u, 1037u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(Fmt("u32MsgLen %u", len));
        // The length check ends the process, so each length gets a child of its own, and the
        // parent's peer watches whether anything was written.
        auto r = zktest::RunInChild([&] {
            // Returning early ends the child normally, so a failed open shows up as a wrong status
            // below and is not mistaken for the assertion.
            if (PCIV_OpenMsgPort(kSlave, kCtrlPort) != ZK_SUCCESS)
                return;
            SAMPLE_PCIV_MSG_S msg = MakeMsg(kSlave, SAMPLE_PCIV_MSG_CTRL_C, len);
            PCIV_SendMsg(kSlave, kCtrlPort, &msg);
        });
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(EndsWithReport(r.out, "PCIV_SendMsg", "pMsg->stMsgHead.u32MsgLen < SAMPLE_PCIV_MSG_MAXLEN"));
        EXPECT_EQ(r.out.find("\nASSERT at:"), 0u) << "nothing before the report";
        EXPECT_TRUE(slave.silent(10ms)) << "nothing may be written";
    }
}

TEST_F(MsgPortTest, WriteTakingAnotherCountFails)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    // The message has 36 bytes, 16 of header and 20 of body, so a write that takes 10 or 0 is
    // incomplete. A taken value of -1 is no number of bytes but selects the case of the full
    // queue.
    const struct {
        const char *name;
        long taken;
        const char *line;
    } cases[] = {
        {"short write", 10, "PCIV_SendMsg write_len err:10\n"},
        {"nothing taken", 0, "PCIV_SendMsg write_len err:0\n"},
        {"queue of the conversation full", -1, "PCIV_SendMsg write_len err:-1\n"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        SAMPLE_PCIV_MSG_S msg = MakeMsg(kSlave, SAMPLE_PCIV_MSG_CTRL_C, 20);
        if (c.taken >= 0) {
            zkb_fault_short_write(c.taken);
        } else {
            // With room for one message, the first send fills the queue and the second gets -1
            // from the write itself, without an injected fault.
            board_.set_queue_limit(1);
            ASSERT_EQ(PCIV_SendMsg(kSlave, kCtrlPort, &msg), ZK_SUCCESS); // fills the queue
        }
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] { ret = PCIV_SendMsg(kSlave, kCtrlPort, &msg); });
        EXPECT_EQ(ret, ZK_FAILURE);
        EXPECT_EQ(out, c.line);
        EXPECT_GT(Entry(kSlave, kCtrlPort), 0) << "a failed send keeps the conversation";
        if (c.taken < 0) {
            // The message that filled the queue has to be taken out first, or the silence check
            // below would find it and report a retry that did not happen.
            EXPECT_TRUE(slave.receive(1000ms)) << "the message that fitted";
            board_.set_queue_limit(256);
        }
        EXPECT_TRUE(slave.silent(10ms)) << "a failed write is not retried";
    }
}

TEST_F(MsgPortTest, ReadTakesOneMessageAndCountsItsBody)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    // `wire` is the number of bytes really sent, header included, and `claimed` the length its
    // header states. For {16, 999} the reader must get 0, for {36, 5} it must get 20, and for
    // {1052, 0xFFFFFFFF} it must get 1036, the full body area.
    const struct {
        size_t wire;
        uint32_t claimed;
    } cases[] = {
        {16, 0}, {16, 999}, {17, 1}, {36, 5}, {1051, 1035}, {1052, 1036}, {1052, 0xFFFFFFFFu},
    };
    for (auto c : cases) {
        SCOPED_TRACE(Fmt("%zu bytes on the wire, header says %u", c.wire, c.claimed));
        SAMPLE_PCIV_MSG_S sent = MakeMsg(7, SAMPLE_PCIV_MSG_ECHO, c.claimed);
        sent.stMsgHead.s32RetVal = -123;
        // Raw bytes are needed because PCIV_SendMsg would write as many bytes as the header says
        // and stop the process for the largest lengths.
        ASSERT_TRUE(slave.send_raw({reinterpret_cast<const uint8_t *>(&sent), c.wire}));

        SAMPLE_PCIV_MSG_S got;
        // The fill pattern makes it visible how far the read wrote into the record.
        std::memset(&got, 0xEE, sizeof got);
        int32_t ret = ZK_FAILURE;
        std::string out;
        // The message may not have arrived at the first read, and a read with nothing waiting
        // fails at once. So it is tried up to 200 times with 1 ms between; such empty reads print
        // nothing, which keeps the check of `out` valid.
        for (int tries = 0; tries < 200 && ret != ZK_SUCCESS; tries++) {
            out += zktest::CaptureStdout([&] { ret = PCIV_ReadMsg(kSlave, kCtrlPort, &got); });
            if (ret != ZK_SUCCESS)
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(ret, ZK_SUCCESS);
        EXPECT_EQ(out, "");
        EXPECT_EQ(got.stMsgHead.u32Target, 7u);
        EXPECT_EQ(got.stMsgHead.u32MsgType, static_cast<uint32_t>(SAMPLE_PCIV_MSG_ECHO));
        EXPECT_EQ(got.stMsgHead.s32RetVal, -123);
        EXPECT_EQ(got.stMsgHead.u32MsgLen, c.wire - 16) << "the count of the read, not the sender's word";
        EXPECT_EQ(std::memcmp(got.au8MsgBody, sent.au8MsgBody, c.wire - 16), 0);
        // A message of 1052 bytes fills the record, and the index would be 1036, one past the end
        // of the body. Only shorter messages have a byte behind them to look at.
        if (c.wire < sizeof got) {
            EXPECT_EQ(got.au8MsgBody[c.wire - 16], 0xEE) << "bytes past the message";
        }
    }
}

TEST_F(MsgPortTest, ReadOfNothingOrOfLessThanAHeaderFails)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    SAMPLE_PCIV_MSG_S msg;

    // This read comes before anything was sent, so it meets an empty conversation and must fail
    // without waiting and without a word.
    std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_ReadMsg(kSlave, kCtrlPort, &msg), ZK_FAILURE); });
    EXPECT_EQ(out, "") << "nothing waiting is the everyday case of a poll";

    /* Each short message is taken by one read and reported with its count; then the next one is read. */
    const uint8_t raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t n : {size_t{0}, size_t{1}, size_t{10}, size_t{15}}) {
        SCOPED_TRACE(Fmt("%zu bytes", n));
        ASSERT_TRUE(slave.send_raw({raw, n}));
        // The complete message behind the short one marks the end of the loop: it can be read only
        // after the short one was taken off the queue, and it must arrive undamaged.
        ASSERT_TRUE(slave.send(Message::make(kHost, SAMPLE_PCIV_MSG_ECHO, 0)));
        std::string lines;
        int32_t ret = ZK_FAILURE;
        int reads = 0;
        // Failed reads are of two kinds here, those that found nothing yet and the one that took
        // the short message. Their printed text is collected together, because only the second
        // kind may add a line.
        for (; reads < 400 && ret != ZK_SUCCESS; reads++) {
            lines += zktest::CaptureStdout([&] { ret = PCIV_ReadMsg(kSlave, kCtrlPort, &msg); });
            if (ret != ZK_SUCCESS)
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(ret, ZK_SUCCESS);
        EXPECT_EQ(msg.stMsgHead.u32MsgLen, 0u);
        // Exactly one report is expected, for 10 bytes "read len err:10". A message of 0 bytes
        // gives the same count as an empty conversation and so stays silent.
        EXPECT_EQ(lines, n == 0 ? std::string() : Fmt("PCIV_ReadMsg -> read len err:%zu\n", n));
    }
}

TEST_F(MsgPortTest, DeviceMissingOrConnectRefusedFailsTheOpen)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    // Opening and closing the port first turns its entry from 0 or -1 into a certain -1, which the
    // failing opens below must leave there.
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, 120), ZK_SUCCESS);
    ASSERT_EQ(PCIV_CloseMsgPort(kSlave, 120), ZK_SUCCESS); // a closed entry must stay -1 on failure
    int conversations = board_.open_conversations();
    // A missing device fails before there is a descriptor; the two connect cases fail after it and
    // have to give it back. A connect that answers 1 is refused just like one that sets an error.
    const struct {
        const char *name;
        std::function<void()> fault;
        const char *line;
    } cases[] = {
        {"device missing", [] { zkb_fault_missing(ZKB_DEV_MCC, 1); }, "open pci msg dev fail!\n"},
        {"connect fails", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 0, EINVAL, 0); },
         "ZK_MCC_IOC_CONNECT err, target:1, port:120\n"},
        {"connect answers 1", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 0, 0, 1); },
         "ZK_MCC_IOC_CONNECT err, target:1, port:120\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int lowest = LowestFreeFd();
        c.fault();
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] { ret = PCIV_OpenMsgPort(kSlave, 120); });
        // The faults are removed before the checks, so that the next case starts with its own
        // fault only.
        zkb_fault_reset();
        EXPECT_EQ(ret, ZK_FAILURE);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(Entry(kSlave, 120), -1);
        EXPECT_EQ(LowestFreeFd(), lowest) << "the new descriptor must be closed";
        EXPECT_EQ(board_.open_conversations(), conversations);
    }
}

/* Nothing inside the library hands out ports, so a child of this process starts from 101. */
TEST(MsgAllocPort, HandsOut101To362ThenRefusesForGood)
{
    // The child reports only deviations, so a correct run prints nothing but the final counter
    // line, and one comparison of the output covers all the calls.
    auto r = zktest::RunInChild([] {
        if (g_s32CurMsgPort != 101)
            std::printf("counter starts at %d\n", g_s32CurMsgPort);
        for (int32_t want = 101; want <= 362; want++) {
            // -5 is no port the counter could give, so a call that reports success without storing
            // a number is noticed, and a refused call can be seen to leave the variable alone.
            int32_t port = -5;
            if (PCIV_AllocMsgPort(&port) != ZK_SUCCESS || port != want)
                std::printf("call for %d gave %d\n", want, port);
        }
        // Several calls after the last port show that the refusal is lasting and that the counter
        // does not wrap round to 101.
        for (int i = 0; i < 3; i++) {
            int32_t port = -5;
            if (PCIV_AllocMsgPort(&port) != ZK_FAILURE || port != -5)
                std::printf("exhausted counter handed out %d\n", port);
        }
        // The counter holds the next port to hand out, so after 362 it stands at 363, and the
        // three refused calls must not have moved it further.
        std::printf("counter ends at %d\n", g_s32CurMsgPort);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "counter ends at 363\n");
}

using MsgWaitConnectTest = BoardTest;

namespace {

/* The three lines of a wait that found the chip, with the descriptor the device gave. */
testing::AssertionResult IsWaitTrace(const std::string &out, int target)
{
    long long fd = -1;
    // The descriptor number can't be known beforehand, so it is taken from the first line and put
    // into the expected text. sscanf does not report whether the newline matched; the full
    // comparison below catches that.
    if (std::sscanf(out.c_str(), "open msg dev ok, fd:%lld\n", &fd) != 1 || fd < 0)
        return testing::AssertionFailure() << "no descriptor line in:\n" << out;
    std::string want =
        Fmt("open msg dev ok, fd:%lld\nstart check pci target id:%d  ... ... ... \n"
            "have checked pci target id:%d ok ! \n",
            fd, target, target);
    if (out != want)
        return testing::AssertionFailure() << "got:\n" << out << "want:\n" << want;
    return testing::AssertionSuccess();
}

} // namespace

TEST_F(MsgWaitConnectTest, ReachableChipConnectsOnceAndLeavesNothingOpen)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    auto before = TableSnapshot();
    int lowest = LowestFreeFd();
    int conversations = board_.open_conversations();
    int32_t ret = ZK_FAILURE;
    std::string out = zktest::CaptureStdout([&] { ret = PCIV_WaitConnect(kSlave); });
    EXPECT_EQ(ret, ZK_SUCCESS);
    EXPECT_TRUE(IsWaitTrace(out, kSlave));
    // A reachable chip may answer the very first probe, so one is enough here.
    EXPECT_GE(board_.probe_count(kSlave), 1);
    EXPECT_EQ(TableSnapshot(), before) << "the link wait keeps out of the port table";
    EXPECT_EQ(LowestFreeFd(), lowest);
    EXPECT_EQ(board_.open_conversations(), conversations) << "the port-1000 conversation is not kept";
    // One descriptor serves the probing and the connect: the wait must not open the device again
    // for each of its steps.
    EXPECT_EQ(zkb_open_count(ZKB_DEV_MCC), 1);
}

TEST_F(MsgWaitConnectTest, PollsUntilTheChipBecomesReachable)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    board_.set_reachable_after(kSlave, 60ms);
    // The clock starts after the 60 ms delay was set, so the measured time can fall slightly short
    // of it only by what passes between these two lines.
    auto start = std::chrono::steady_clock::now();
    int32_t ret = ZK_FAILURE;
    std::string out = zktest::CaptureStdout([&] { ret = PCIV_WaitConnect(kSlave); });
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ret, ZK_SUCCESS);
    EXPECT_TRUE(IsWaitTrace(out, kSlave));
    EXPECT_GE(waited, 60ms);
    EXPECT_GE(board_.probe_count(kSlave), 2);
    /* One probe per 10 ms sleep: a wait that does not sleep would probe thousands of times. */
    EXPECT_LE(board_.probe_count(kSlave), 60 / 10 + 4);
}

TEST_F(MsgWaitConnectTest, NeverReachableChipIsPolledWithoutEnd)
{
    board_.set_never_reachable(kSlave);
    // RunInChild blocks until the child is gone, so it runs on a second thread while this one
    // watches the probe count grow.
    auto child = std::async(std::launch::async, [] {
        return zktest::RunInChild(
            [] {
                setvbuf(stdout, nullptr, _IOLBF, 0); // the child is killed: lines must already be out
                PCIV_WaitConnect(kSlave);
                std::printf("returned\n");
            },
            400);
    });
    // Starting the child takes an unknown time. The measuring begins at its first probe, with at
    // most 300 tries of 1 ms, so that a child that never probes can't hang the test.
    for (int i = 0; i < 300 && board_.probe_count(kSlave) == 0; i++)
        std::this_thread::sleep_for(1ms);
    int first = board_.probe_count(kSlave);
    // The window has to end before the 400 ms of the child are over, or the count would stand
    // still for a reason that has nothing to do with the wait.
    std::this_thread::sleep_for(120ms);
    int later = board_.probe_count(kSlave);
    auto r = child.get();
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(first, 1);
    EXPECT_GE(later - first, 2) << "the wait stopped polling";
    // At 10 ms per sleep, 120 ms hold 12 probes, and 3 more are allowed for the edges. The lower
    // limit of 2 is loose because a busy machine may stretch the sleeps.
    EXPECT_LE(later - first, 120 / 10 + 3) << "the wait does not sleep between probes";
    EXPECT_NE(r.out.find("start check pci target id:1  ... ... ... \n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("have checked"), std::string::npos);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
}

TEST_F(MsgWaitConnectTest, DeviceOrAttributeFailureReturnsMinusOne)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    int lowest = LowestFreeFd();

    // With the device missing there is no descriptor, so the failure line stands alone; the
    // attribute failure further down comes after the line that names the descriptor.
    zkb_fault_missing(ZKB_DEV_MCC, 1);
    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = PCIV_WaitConnect(kSlave); });
    zkb_fault_reset();
    EXPECT_EQ(ret, ZK_FAILURE);
    EXPECT_EQ(out, "open pci msg dev fail!\n");

    zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_DEFAULT_ATTR, 0, EIO, 0);
    out = zktest::CaptureStdout([&] { ret = PCIV_WaitConnect(kSlave); });
    EXPECT_EQ(ret, ZK_FAILURE);
    long long fd = -1;
    // An ASSERT, because the expected text below is built from this number and would be
    // meaningless without it.
    ASSERT_EQ(std::sscanf(out.c_str(), "open msg dev ok, fd:%lld\n", &fd), 1) << out;
    EXPECT_EQ(out, Fmt("open msg dev ok, fd:%lld\ninitialization for attr failed!\n", fd));
    EXPECT_EQ(LowestFreeFd(), lowest) << "descriptor not closed";
    EXPECT_EQ(board_.probe_count(kSlave), 0) << "no probe after a failed attribute init";
}

TEST_F(MsgWaitConnectTest, RefusedConnectEndsTheProcess)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    // An error from the connect and a plain answer of 1 must have the same outcome: only 0 counts
    // as connected.
    const struct {
        const char *name;
        int err;
        long result;
    } cases[] = {{"fails", EINVAL, 0}, {"answers 1", 0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(Fmt("connect %s", c.name));
        // The fault is set inside the child, so it goes away with the process and no reset is
        // needed between the two cases.
        auto r = zktest::RunInChild([&] {
            zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_CONNECT, 0, c.err, c.result);
            PCIV_WaitConnect(kSlave);
        });
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(EndsWithReport(r.out, "PCIV_WaitConnect", "(ZK_SUCCESS == s32Ret)"));
        // The line about the checked chip directly before the report shows that the probe had
        // succeeded and that it was the connect after it that ended the process.
        EXPECT_NE(r.out.find("have checked pci target id:1 ok ! \n\nASSERT at:"), std::string::npos) << r.out;
    }
}

/*
 * A process started with standard input closed gets descriptor 0 from its first open.
 * A conversation must not land there: the table takes 0 for "never opened", so the
 * port would be reported open yet be unusable, unclosable and openable twice.
 * Run in a child so that closing standard input touches no other test; the child
 * prints what it saw (no capture there: a capture file would take descriptor 0).
 */
TEST_F(MsgPortTest, WithStandardInputClosedAnOpenedPortIsUsableAndClosable)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    Peer stream(board_, kSlave, kHost, 200);
    auto r = zktest::RunInChild([] {
        // With no buffering the child's own lines and those of the library come out in the order
        // of the calls, which the expected blocks below depend on.
        setvbuf(stdout, nullptr, _IONBF, 0);
        close(0);
        // Opens two descriptors and holds both before closing either, so the pair names the two
        // lowest free numbers. The second one is needed because descriptor 0 is free in any case:
        // a descriptor kept above it shows only in the second number.
        auto lowest_two = [] {
            int a = open("/dev/null", O_RDONLY), b = open("/dev/null", O_RDONLY);
            close(a);
            close(b);
            return std::make_pair(a, b);
        };
        const auto free_before = lowest_two();
        // Both ways to a message port are tried, the direct open and the bring-up, because each
        // must keep its conversation off descriptor 0.
        const struct {
            const char *name;
            std::function<int32_t()> open;
            int32_t port;
        } opens[] = {
            {"PCIV_OpenMsgPort", [] { return PCIV_OpenMsgPort(kSlave, 200); }, 200},
            {"SamplePcivInitComm", [] { return SamplePcivInitComm(kSlave); }, kCtrlPort},
        };
        for (const auto &o : opens) {
            int32_t ret = o.open();
            // The entry has to be above 0 and descriptor 0 free again. If the conversation had
            // landed on 0, the entry would read as not open although the call reported success.
            std::printf("[%s %d, recorded %s, descriptor 0 %s]\n", o.name, ret,
                        Entry(kSlave, o.port) > 0 ? "open" : "not open", fcntl(0, F_GETFD) == -1 ? "free" : "taken");
            // The arguments are evaluated before anything is printed, so the library's refusal
            // comes out ahead of the "[again" line; the expected text has them in that order.
            std::printf("[again %d]\n", PCIV_OpenMsgPort(kSlave, o.port));
            SAMPLE_PCIV_MSG_S msg = MakeMsg(kSlave, SAMPLE_PCIV_MSG_CTRL_C, 4);
            std::printf("[send %d]\n", PCIV_SendMsg(kSlave, o.port, &msg));
        }
        PCIV_CloseMsgPort(kSlave, 200);
        PCIV_CloseMsgPort(kSlave, kCtrlPort);
        /* Descriptor 0 was never kept; everything above it went back with the closes. */
        const auto free_after = lowest_two();
        // The first number must be 0 and the pair equal to the one from the start, so both
        // conversations gave back what they had opened.
        std::printf("[after the closes %d %s]\n", free_after.first, free_after == free_before ? "as before" : "kept");
    });
    EXPECT_EQ(r.status, 0);
    const std::string want[] = {
        "[PCIV_OpenMsgPort 0, recorded open, descriptor 0 free]\npci msg port(1,200) have open!\n[again -1]\n[send 0]\n",
        "~PCIV_OpenMsgPort ok\n[SamplePcivInitComm 0, recorded open, descriptor 0 free]\n"
        "pci msg port(1,100) have open!\n[again -1]\n[send 0]\n",
        "[after the closes 0 as before]\n",
    };
    // Each block is searched for separately, since the bring-up prints lines with changing
    // descriptor numbers between them.
    for (const auto &w : want)
        EXPECT_NE(r.out.find(w), std::string::npos) << "missing " << w << "in:\n" << r.out;
    // The peers are in the order of the opens, port 200 and then port 100. Each must get the
    // message sent on its own port, which a return value of 0 in the child does not prove.
    for (Peer *p : {&stream, &slave}) {
        auto got = p->receive(2000ms);
        ASSERT_TRUE(got) << "the message went elsewhere than to the port";
        EXPECT_EQ(got->type(), static_cast<uint32_t>(SAMPLE_PCIV_MSG_CTRL_C));
    }
    EXPECT_EQ(board_.open_conversations(), 0) << "a conversation of the child was never released";
}

/* The library's callers pass records by pointer; a null one is refused, not followed. */
TEST_F(MsgPortTest, NullPortOrMessageIsRefusedWithMinusOne)
{
    Peer slave(board_, kSlave, kHost, kCtrlPort);
    // The counter is compared with its value from before and not with 101, because other tests in
    // this process may have moved it.
    const int32_t counter = g_s32CurMsgPort;
    std::string out = zktest::CaptureStdout([] { EXPECT_EQ(PCIV_AllocMsgPort(nullptr), ZK_FAILURE); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(g_s32CurMsgPort, counter) << "a number handed to nobody is lost";

    /* The port checks come first, as for any other message. */
    out = zktest::CaptureStdout([] { EXPECT_EQ(PCIV_SendMsg(kQuietTarget, 300, nullptr), ZK_FAILURE); });
    EXPECT_EQ(out, Fmt("you should open msg port before send message!s32TgtId:%d  s32Port:%d\n", kQuietTarget, 300));

    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    const int64_t fd = Entry(kSlave, kCtrlPort);
    out = zktest::CaptureStdout([] { EXPECT_EQ(PCIV_SendMsg(kSlave, kCtrlPort, nullptr), ZK_FAILURE); });
    EXPECT_EQ(out, "PCIV_SendMsg err! null message\n");
    EXPECT_EQ(Entry(kSlave, kCtrlPort), fd) << "the conversation stays";
    EXPECT_TRUE(slave.silent(20ms)) << "nothing may be written";
    // After the refusal a normal send over the same port must still get through, which shows that
    // the null message left the conversation usable.
    SAMPLE_PCIV_MSG_S msg = MakeMsg(kSlave, SAMPLE_PCIV_MSG_CTRL_C, 0);
    EXPECT_EQ(PCIV_SendMsg(kSlave, kCtrlPort, &msg), ZK_SUCCESS);
    EXPECT_TRUE(slave.receive(2000ms));
}
