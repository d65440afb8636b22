/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Withdrawing the stream port set in a process that never opened it, as the
 * throughput test does: every recorded port number is still 0.
 */
#include <gtest/gtest.h>

#include <future>

#include "msg_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/zkboard.h"
#include "zktest.h"
#include "sample_pciv_host_state.h"

using namespace msgtest;
using zkboard::Peer;

using PortSetFreshTest = BoardTest;

// Runs the withdrawal while the recorded stream ports are still 0 and checks that it refuses each
// close, yet sends its request and waits for the slave. The routine blocks until the echo, so it
// runs in another thread while the test answers on the control port. The table is copied after
// that port is opened, so its entry belongs to the expected state.
TEST_F(PortSetFreshTest, ExitWithoutInitRefusesEveryCloseAndStillNeedsTheEcho)
{
    ASSERT_EQ(g_stPcivVencCtx.s32MsgPortA, 0) << "this program must never open the port set";
    Peer ctrl(board_, kSlave, kHost, kCtrlPort);
    ASSERT_EQ(PCIV_OpenMsgPort(kSlave, kCtrlPort), ZK_SUCCESS);
    auto before = TableSnapshot();
    const int conversations = board_.open_conversations();

    auto done =
        std::async(std::launch::async, [] { return zktest::CaptureStdout([] { SamplePcivExitMsgPort(kSlave); }); });
    auto req = ctrl.receive(3000ms);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->type(), static_cast<uint32_t>(SAMPLE_PCIV_MSG_EXIT_MSG_PORG));
    EXPECT_EQ(req->bytes.size(), 16u);
    EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout) << "returned without the echo";
    ctrl.send(Echo());
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

    std::string want;
    // Two encoder ports and 128 decoder pairs make 2 + 256 = 258 refusals, all for port 0.
    for (int i = 0; i < 258; i++)
        want += "invalid pci msg port(1,0)!\n";
    want += "\n=======PCIV_SendMsg SAMPLE_PCIV_MSG_EXIT_MSG_PORG==========\n";
    EXPECT_EQ(done.get(), want);
    EXPECT_EQ(TableSnapshot(), before) << "no descriptor touched";
    EXPECT_EQ(board_.open_conversations(), conversations);
}
