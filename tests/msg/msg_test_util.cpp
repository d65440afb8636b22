/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The board fixture and the report matchers of the message channel tests. */
#include "msg_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "zkboard/faults.h"
#include "pciv_msg_state.h"

namespace msgtest {

// Helpers that let a message test play the slave's answers and check what a call left behind. The
// lowest free descriptor number, which open returns and close gives back at once, and a flat copy
// of g_nMsgFd are meant to be compared before and after a call. The fixture resets injected faults
// around each test, and WithSlave turns fixed replies into the functions zktest::Serve takes.
int LowestFreeFd()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

std::vector<int64_t> TableSnapshot()
{
    const int64_t *first = &g_nMsgFd[0][0];
    return std::vector<int64_t>(first, first + sizeof g_nMsgFd / sizeof g_nMsgFd[0][0]);
}

SAMPLE_PCIV_MSG_S MakeMsg(uint32_t target, uint32_t type, uint32_t len)
{
    SAMPLE_PCIV_MSG_S msg;
    std::memset(&msg, 0, sizeof msg);
    msg.stMsgHead.u32Target = target;
    msg.stMsgHead.u32MsgType = type;
    msg.stMsgHead.u32MsgLen = len;
    // The cast wraps at 256: byte 36 is 255 and byte 37 is 6.
    for (size_t i = 0; i < sizeof msg.au8MsgBody; i++)
        msg.au8MsgBody[i] = static_cast<uint8_t>(i * 7 + 3);
    return msg;
}

void BoardTest::SetUp()
{
    zkb_fault_reset();
}

void BoardTest::TearDown()
{
    // Faults go first, so that none still armed hits the closes below.
    zkb_fault_reset();
    for (int t = 0; t < SAMPLE_PCIV_MAX_TARGET; t++)
        for (int p = SAMPLE_PCIV_MSG_PORT_FIRST; p < SAMPLE_PCIV_MSG_PORT_LAST; p++)
            if (g_nMsgFd[t][p - SAMPLE_PCIV_MSG_PORT_FIRST] > 0)
                PCIV_CloseMsgPort(t, p);
    EXPECT_EQ(board_.open_conversations(), 0) << "a conversation outlived the test";
}

Exchange WithSlave(zkboard::Peer &ctrl, const std::function<int32_t()> &call,
                   const std::vector<zkboard::Message> &replies)
{
    std::vector<zktest::Answer> answers;
    for (const auto &reply : replies)
        answers.push_back([reply](const zkboard::Message &) { return reply; });
    return zktest::Serve(ctrl, call, answers);
}

zkboard::Message Echo(int32_t retval, uint32_t type)
{
    return zkboard::Message::make(kSlave, type, retval);
}

} // namespace msgtest
