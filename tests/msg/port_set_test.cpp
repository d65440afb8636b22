/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The stream port set and the interrupt notice as the slave and the user
 * see them: which ports open, the announcement on the wire, the withdrawal,
 * and the end of the process whenever the exchange with the slave breaks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "msg_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "pciv_msg_state.h"
#include "sample_pciv_host_state.h"

using namespace msgtest;
using zkboard::Message;
using zkboard::Peer;

namespace {

// Checks the three routines that talk to the slave over control port 100: opening and announcing
// the stream ports, withdrawing them, and the ctrl+c notice. The test holds a Peer on that port
// and acts as the slave, so a call that waits for an echo runs in another thread. Successful
// exchanges are judged by the request, the captured output, the descriptor table and the board's
// conversation count. Exchanges meant to end the process run in a child, whose exit status and
// last report are checked instead.
const std::string kInitLines =
    "\n============Prepare to open venc and vdec ports!=======\n"
    "~~PCIV_SendMsg SAMPLE_PCIV_MSG_INIT_MSG_PORG\n";
const std::string kInitDone = "======venc and vdec ports have open!\n";
const std::string kExitLine = "\n=======PCIV_SendMsg SAMPLE_PCIV_MSG_EXIT_MSG_PORG==========\n";
const std::string kCtrlCLine = "\n CTRL+C Send message to slave!\n";
const std::string kCtrlCDone = "Slave deal with ctrl+c succeed!\n";

// Table columns start at SAMPLE_PCIV_MSG_PORT_FIRST, so the port number has to be shifted before
// indexing. A positive entry is an open descriptor, 0 a port not opened so far and -1 one that was
// closed.
int64_t Entry(int t, int p)
{
    return g_nMsgFd[t][p - SAMPLE_PCIV_MSG_PORT_FIRST];
}

/* The announcement's words: encoder pair, then every decoder's first port, then every second port. */
std::vector<int32_t> WantPortSet()
{
    // 2 + 128 + 128 = 258 words of four bytes give the 1032 byte body the init test expects. The
    // last step, k = 127, adds 357 to the first run and 358 to the second.
    std::vector<int32_t> w = {101, 102};
    for (int k = 0; k < 128; k++)
        w.push_back(103 + 2 * k);
    for (int k = 0; k < 128; k++)
        w.push_back(104 + 2 * k);
    return w;
}

std::vector<int32_t> Words(const Message &m)
{
    auto b = m.body();
    // Bytes beyond the last whole word are dropped here, so the exact length has to be checked
    // through IsRequest.
    std::vector<int32_t> w(b.size() / 4);
    std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

// Compares the header fields and also the size on the wire, which must be the 16 byte header plus
// the body: 16 for a request without a body, 1048 for the announcement. A request carries retval
// 0.
testing::AssertionResult IsRequest(const Message &m, int target, uint32_t type, uint32_t len)
{
    if (m.target() != static_cast<uint32_t>(target) || m.type() != type || m.len() != len || m.retval() != 0 ||
        m.bytes.size() != 16 + len)
        return testing::AssertionFailure()
            << "request target " << m.target() << " type " << m.type() << " len " << m.len() << " retval " << m.retval()
            << " on the wire " << m.bytes.size() << " bytes";
    return testing::AssertionSuccess();
}

/* Every stream port of `target` open, each on its own descriptor. */
testing::AssertionResult SetIsOpen(int target)
{
    std::set<int64_t> fds;
    for (int p = 101; p <= 358; p++) {
        if (Entry(target, p) <= 0)
            return testing::AssertionFailure() << "port " << p << " is " << Entry(target, p);
        fds.insert(Entry(target, p));
    }
    // The set merges equal descriptors, so fewer than 258 entries for ports 101 to 358 means that
    // two ports share one.
    if (fds.size() != 258)
        return testing::AssertionFailure() << "descriptors shared";
    // The three ports right after the set catch a loop that runs too far. Both 0 and -1 pass, as
    // neither is an open descriptor.
    for (int p = 359; p <= 361; p++)
        if (Entry(target, p) > 0)
            return testing::AssertionFailure() << "port " << p << " outside the set was touched";
    return testing::AssertionSuccess();
}

using PortSetTest = BoardTest;

} // namespace

TEST_F(PortSetTest, InitOpensPorts101To358AndAnnouncesThem)
{
    for (int target : {1, 31}) {
        SCOPED_TRACE(Fmt("target %d", target));
        Peer ctrl(board_, target, kHost, kCtrlPort);
        // The slave's ends of the first and last stream port exist before the call, so that
        // messages sent through them later can be received.
        Peer first(board_, target, kHost, 101), last(board_, target, kHost, 358);
        // Counted after the three peers and before the library opens anything, so the later sums
        // contain just the library's own conversations.
        int peers = board_.open_conversations();
        ASSERT_EQ(PCIV_OpenMsgPort(target, kCtrlPort), ZK_SUCCESS);

        /* The echo's header fields are printed as the slave wrote them, the body length as read. */
        const uint8_t body[4] = {1, 2, 3, 4};
        // The echo names target 9 although the call is for 1 or 31. The call still succeeds and
        // prints 9, which shows that the text comes from the reply and that the target in it is
        // not compared.
        Exchange ex = WithSlave(ctrl, [&] { return SamplePcivInitMsgPort(target); },
                                {Message::make(9, SAMPLE_PCIV_MSG_ECHO, 0, body)});
        EXPECT_EQ(ex.ret, ZK_SUCCESS);
        EXPECT_EQ(ex.out, kInitLines + "~~PCIV_ReadMsg ok: target9, type33, len4, retval0\n" + kInitDone);
        ASSERT_EQ(ex.requests.size(), 1u);
        EXPECT_TRUE(IsRequest(ex.requests[0], target, SAMPLE_PCIV_MSG_INIT_MSG_PORG, 1032));
        EXPECT_EQ(Words(ex.requests[0]), WantPortSet());

        EXPECT_EQ(g_stPcivVencCtx.s32MsgPortA, 101);
        EXPECT_EQ(g_stPcivVencCtx.s32MsgPortB, 102);
        for (int k = 0; k < SAMPLE_PCIV_VDEC_CHN_NUM; k++) {
            EXPECT_EQ(astPcivVdecCtx[k].s32MsgPortA, 103 + 2 * k) << "decoder " << k;
            EXPECT_EQ(astPcivVdecCtx[k].s32MsgPortB, 104 + 2 * k) << "decoder " << k;
        }
        EXPECT_TRUE(SetIsOpen(target));
        // 258 stream ports and the control port make 259.
        EXPECT_EQ(board_.open_conversations(), peers + 259);

        /* The recorded descriptors really carry the ports they are recorded for. */
        for (auto [port, peer] : {std::pair{101, &first}, std::pair{358, &last}}) {
            // An entry could be positive and still belong to another port, so a message is sent
            // through each end of the range and must arrive at the matching peer.
            SAMPLE_PCIV_MSG_S msg = MakeMsg(target, PCIV_TRANS_MSG_WRITE_DONE, 12);
            ASSERT_EQ(PCIV_SendMsg(target, port, &msg), ZK_SUCCESS);
            auto got = peer->receive(2000ms);
            ASSERT_TRUE(got) << "port " << port;
            EXPECT_EQ(got->type(), static_cast<uint32_t>(PCIV_TRANS_MSG_WRITE_DONE));
        }

        // The withdrawal returns nothing, while WithSlave needs an int32_t, hence the wrapper with
        // a fixed 0. Afterwards the control port is the one library conversation left for this
        // target, and TearDown closes it.
        Exchange exit = WithSlave(ctrl,
                                  [&] {
                                      SamplePcivExitMsgPort(target);
                                      return 0;
                                  },
                                  {Echo()});
        EXPECT_EQ(exit.out, kExitLine);
        EXPECT_EQ(board_.open_conversations(), peers + 1);
    }
}

// Two rounds of one init and two exits. The second exit shows that withdrawing a closed set is
// harmless, and the second round that closed ports can be opened again.
TEST_F(PortSetTest, ExitClosesTheSetBeforeTellingTheSlaveAndCanRepeat)
{
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    const int ctrl_only = board_.open_conversations();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(Fmt("init and exit #%d", round + 1));
        Exchange init = WithSlave(ctrl, [] { return SamplePcivInitMsgPort(kSlave); }, {Echo()});
        ASSERT_EQ(init.ret, ZK_SUCCESS) << "a withdrawn set opens and is announced again";
        ASSERT_EQ(init.requests.size(), 1u);
        EXPECT_EQ(Words(init.requests[0]), WantPortSet());
        EXPECT_TRUE(SetIsOpen(kSlave));

        for (int exits = 0; exits < 2; exits++) {
            SCOPED_TRACE(Fmt("exit #%d", exits + 1));
            // The exit stays blocked until the echo is sent, so the checks between receive and
            // send see the state at the moment the slave is told.
            auto done = std::async(std::launch::async,
                                   [] { return zktest::CaptureStdout([] { SamplePcivExitMsgPort(kSlave); }); });
            auto req = ctrl.receive(3000ms);
            ASSERT_TRUE(req);
            EXPECT_TRUE(IsRequest(*req, kSlave, SAMPLE_PCIV_MSG_EXIT_MSG_PORG, 0));
            EXPECT_EQ(board_.open_conversations(), ctrl_only) << "stream ports still open when the slave is told";
            EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout) << "returned without the echo";
            ctrl.send(Echo());
            ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
            /* The second exit finds nothing open and prints nothing for the ports. */
            EXPECT_EQ(done.get(), kExitLine);
            // -1 and not 0: these ports were open and have been closed by the library.
            for (int p = 101; p <= 358; p++)
                ASSERT_EQ(Entry(kSlave, p), -1) << "port " << p;
            EXPECT_GT(Entry(kSlave, kCtrlPort), 0) << "control port stays open";
            EXPECT_EQ(g_stPcivVencCtx.s32MsgPortA, 101) << "contexts keep their numbers";
            EXPECT_EQ(astPcivVdecCtx[127].s32MsgPortB, 358);
        }
    }
}

TEST_F(PortSetTest, CtrlCIsOneBodilessRequestAndItsEcho)
{
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    Exchange ex = WithSlave(ctrl, [] { return SamplePciv_HostCaptureCtrlC(kSlave); }, {Echo()});
    EXPECT_EQ(ex.ret, ZK_SUCCESS);
    EXPECT_EQ(ex.out, kCtrlCLine + kCtrlCDone);
    ASSERT_EQ(ex.requests.size(), 1u);
    EXPECT_TRUE(IsRequest(ex.requests[0], kSlave, SAMPLE_PCIV_MSG_CTRL_C, 0));
    // A short wait after the exchange would reveal a second request.
    EXPECT_TRUE(ctrl.silent(10ms));
}

// A message too short to hold a header must be reported and skipped, and the routine must go on
// reading until the real echo comes. The same steps run for all three routines.
TEST_F(PortSetTest, EachExchangePollsPastJunkUntilTheEcho)
{
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    const struct {
        const char *name;
        std::function<int32_t()> call;
        std::string before, after;
    } cases[] = {
        {"port set", [] { return SamplePcivInitMsgPort(kSlave); }, kInitLines,
         "~~PCIV_ReadMsg ok: target1, type33, len0, retval0\n" + kInitDone},
        {"withdrawal",
         [] {
             SamplePcivExitMsgPort(kSlave);
             return 0;
         },
         kExitLine, ""},
        {"interrupt notice", [] { return SamplePciv_HostCaptureCtrlC(kSlave); }, kCtrlCLine, kCtrlCDone},
    };
    // Ten bytes are less than the 16 byte header, and the same number appears in the expected
    // error line.
    const uint8_t junk[10] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto done = std::async(std::launch::async, [&] {
            // Starts with a value other than the expected result, so the check on ret can pass
            // only if the call assigned it.
            int32_t ret = -2;
            std::string out = zktest::CaptureStdout([&] { ret = c.call(); });
            return std::make_pair(ret, out);
        });
        ASSERT_TRUE(ctrl.receive(3000ms));
        ctrl.send_raw(junk);
        EXPECT_EQ(done.wait_for(40ms), std::future_status::timeout) << "returned without the echo";
        // Taken before the send, so the measured time covers the delivery, the wait between polls
        // and the rest of the routine.
        auto echoed = std::chrono::steady_clock::now();
        ctrl.send(Echo());
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        /* Polls are milliseconds apart (none for the interrupt notice), not seconds. */
        EXPECT_LT(std::chrono::steady_clock::now() - echoed, 400ms);
        auto [ret, out] = done.get();
        EXPECT_EQ(ret, ZK_SUCCESS);
        // The error line sits between the two parts because the junk is read after the request is
        // sent and before the echo is accepted.
        EXPECT_EQ(out, c.before + "PCIV_ReadMsg -> read len err:10\n" + c.after);
    }
}

namespace {

// Selects the routine for the parameterized tests. FnName gives the function name expected in the
// assertion report and also the suffix of the test's name.
enum class Fn { Init, Exit, CtrlC };
const char *FnName(Fn f)
{
    return f == Fn::Init ? "SamplePcivInitMsgPort"
        : f == Fn::Exit  ? "SamplePcivExitMsgPort"
                         : "SamplePciv_HostCaptureCtrlC";
}
// Results are dropped because the tests using this expect the process to end inside the call.
void CallFn(Fn f)
{
    switch (f) {
    case Fn::Init: SamplePcivInitMsgPort(kSlave); break;
    case Fn::Exit: SamplePcivExitMsgPort(kSlave); break;
    case Fn::CtrlC: SamplePciv_HostCaptureCtrlC(kSlave); break;
    }
}
/* The last thing the routine prints before it reads the echo. */
std::string LastLineBeforeEcho(Fn f)
{
    // For Init this holds two lines, the second of which is printed after the request has gone
    // out. A test in which the send fails must therefore not expect it.
    return f == Fn::Init ? kInitLines : f == Fn::Exit ? kExitLine : kCtrlCLine;
}

} // namespace

/* Every exchange with the slave breaks in the same ways; one run per routine. */
class PortSetFatalTest : public BoardTest, public testing::WithParamInterface<Fn> {};

INSTANTIATE_TEST_SUITE_P(Routines, PortSetFatalTest, testing::Values(Fn::Init, Fn::Exit, Fn::CtrlC),
                         [](const testing::TestParamInfo<Fn> &info) { return std::string(FnName(info.param)); });

// The type is checked before the return value: the second reply is wrong in both and must be
// reported for its type. The third has the right type, so it reaches the check of the return
// value.
TEST_P(PortSetFatalTest, AnEchoThatIsWrongEndsTheProcess)
{
    const Fn f = GetParam();
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    const struct {
        const char *name;
        uint32_t type;
        int32_t retval;
        const char *cond;
    } replies[] = {
        {"not an echo", SAMPLE_PCIV_MSG_CTRL_C, 0, "stMsg.stMsgHead.u32MsgType == SAMPLE_PCIV_MSG_ECHO"},
        {"not an echo, failing", PCIV_TRANS_MSG_READ_DONE, 1, "stMsg.stMsgHead.u32MsgType == SAMPLE_PCIV_MSG_ECHO"},
        {"echo reports 1", SAMPLE_PCIV_MSG_ECHO, 1, "stMsg.stMsgHead.s32RetVal == ZK_SUCCESS"},
    };
    for (auto c : replies) {
        SCOPED_TRACE(c.name);
        // The child is started from another thread because this one has to take its request and
        // answer it before the child can end.
        auto child = std::async(std::launch::async, [&] {
            return zktest::RunInChild([&] {
                if (PCIV_OpenMsgPort(kSlave, kCtrlPort) == ZK_SUCCESS)
                    CallFn(f);
            });
        });
        auto req = ctrl.receive(3000ms);
        EXPECT_TRUE(req);
        ctrl.send(Echo(c.retval, c.type));
        auto r = child.get();
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(EndsWithReport(r.out, FnName(f), c.cond));
        // Init prints the echo it read before checking it, so even a wrong one shows up in the
        // output; the other two routines print nothing here.
        std::string read =
            f == Fn::Init ? Fmt("~~PCIV_ReadMsg ok: target1, type%u, len0, retval%d\n", c.type, c.retval) : "";
        // Searching for the joined text proves that nothing else is printed between the last line,
        // the echo and the assertion.
        EXPECT_NE(r.out.find(LastLineBeforeEcho(f) + read + "\nASSERT at:"), std::string::npos) << r.out;
    }
}

// The request fails in two ways: there is no open port to send on, or the write takes 3 bytes. No
// reply is prepared, since the process must end before it waits for one.
TEST_P(PortSetFatalTest, ARequestThatCannotBeSentEndsTheProcess)
{
    const Fn f = GetParam();
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    const struct {
        const char *name;
        bool open_ctrl;
        // The number of bytes the write accepts; -1 leaves the fault unarmed.
        long taken;
        std::string line;
    } cases[] = {
        {"control port not open", false, -1, "you should open msg port before send message!s32TgtId:1  s32Port:100\n"},
        {"short write", true, 3, "PCIV_SendMsg write_len err:3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = zktest::RunInChild([&] {
            // An early return leaves the output without the assertion report, so a failed setup
            // cannot pass as the expected end.
            if (c.open_ctrl && PCIV_OpenMsgPort(kSlave, kCtrlPort) != ZK_SUCCESS)
                return;
            // Armed after the port is open and right before the routine, so that it is the
            // routine's own request that is cut short.
            if (c.taken >= 0)
                zkb_fault_short_write(c.taken);
            CallFn(f);
        });
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(EndsWithReport(r.out, FnName(f), "ZK_FAILURE != s32Ret"));
        // Init prints its second line only after a successful send, so just the first one is
        // expected here.
        std::string before =
            f == Fn::Init ? "\n============Prepare to open venc and vdec ports!=======\n" : LastLineBeforeEcho(f);
        EXPECT_NE(r.out.find(before + c.line + "\nASSERT at:"), std::string::npos) << r.out;
        EXPECT_TRUE(ctrl.silent(10ms));
    }
}

// One stream port is occupied beforehand, so init must stop at that pair and announce nothing. The
// values cover both halves of the encoder pair, the second port of decoder 23 (104 + 2 * 23 = 150)
// and the very last port.
TEST_F(PortSetTest, APortPairThatDoesNotOpenEndsTheProcess)
{
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    for (int taken : {101, 102, 150, 358}) {
        SCOPED_TRACE(Fmt("port %d already open", taken));
        // Ports are opened inside the child, so each round begins with a set that is still closed.
        auto r = zktest::RunInChild([&] {
            if (PCIV_OpenMsgPort(kSlave, kCtrlPort) != ZK_SUCCESS || PCIV_OpenMsgPort(kSlave, taken) != ZK_SUCCESS)
                return;
            SamplePcivInitMsgPort(kSlave);
        });
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(EndsWithReport(r.out, "SamplePcivInitMsgPort", "ZK_SUCCESS == s32Ret"));
        // rfind with position 0 matches only at the start of the output, so the refused port must
        // be the first thing printed.
        EXPECT_EQ(r.out.rfind(Fmt("pci msg port(1,%d) have open!\n\nASSERT at:", taken), 0), 0u) << r.out;
        EXPECT_TRUE(ctrl.silent(10ms)) << "nothing announced";
    }
}

// Both encoder ports are tried before the result is checked, so the output has two refusals ahead
// of the assertion, one for 101 and one for 102.
TEST_F(PortSetTest, SecondInitWhileTheSetIsOpenEndsTheProcessAtTheEncoderPair)
{
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    auto child = std::async(std::launch::async, [] {
        return zktest::RunInChild([] {
            if (PCIV_OpenMsgPort(kSlave, kCtrlPort) != ZK_SUCCESS || SamplePcivInitMsgPort(kSlave) != ZK_SUCCESS)
                return;
            // Separates the output of the two init calls, so that the search below matches the
            // second one.
            std::printf("--\n");
            SamplePcivInitMsgPort(kSlave);
        });
    });
    // One request and one echo serve the first init. The second ends before it sends anything, as
    // the silence at the end confirms.
    ASSERT_TRUE(ctrl.receive(3000ms));
    ctrl.send(Echo());
    auto r = child.get();
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(EndsWithReport(r.out, "SamplePcivInitMsgPort", "ZK_SUCCESS == s32Ret"));
    EXPECT_NE(r.out.find("--\npci msg port(1,101) have open!\npci msg port(1,102) have open!\n\nASSERT at:"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ctrl.silent(10ms));
}

// The ports are closed before the slave is asked, so a refusal ends the process but cannot keep
// the set open.
TEST_F(PortSetTest, ExitClosesTheSetEvenWhenTheSlaveThenRefuses)
{
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    const int peers = board_.open_conversations();
    auto child = std::async(std::launch::async, [] {
        return zktest::RunInChild([] {
            if (PCIV_OpenMsgPort(kSlave, kCtrlPort) != ZK_SUCCESS || SamplePcivInitMsgPort(kSlave) != ZK_SUCCESS)
                return;
            SamplePcivExitMsgPort(kSlave);
        });
    });
    // The first echo completes the child's init; the next request is the withdrawal.
    ASSERT_TRUE(ctrl.receive(3000ms));
    ctrl.send(Echo());
    auto req = ctrl.receive(3000ms);
    ASSERT_TRUE(req);
    EXPECT_TRUE(IsRequest(*req, kSlave, SAMPLE_PCIV_MSG_EXIT_MSG_PORG, 0));
    // Read while the child still waits for its echo. Later the count would prove nothing, because
    // the end of the process closes its descriptors anyway.
    EXPECT_EQ(board_.open_conversations(), peers + 1) << "only the child's control port is left";
    // The type is right and the return value is 1, so the report must name the check of s32RetVal.
    ctrl.send(Echo(1));
    auto r = child.get();
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(EndsWithReport(r.out, "SamplePcivExitMsgPort", "stMsg.stMsgHead.s32RetVal == ZK_SUCCESS"));
}
