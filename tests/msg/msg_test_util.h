/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Shared pieces of the message channel and link tests: the board fixture,
 * the fixed report texts as a user sees them, and running a library call
 * while the test plays the slave on control port 100.
 */
#ifndef ZK_TESTS_MSG_TEST_UTIL_H
#define ZK_TESTS_MSG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pciv_msg.h"
#include "zkboard/zkboard.h"
#include "zkslave.h"
#include "zktest.h"

namespace msgtest {

using namespace std::chrono_literals;

using zktest::kCtrlPort;
using zktest::kHost;
using zktest::kSlave;
/* No test opens a conversation toward chip 5 on ports 200 and 300: they stay "never opened" (0). */
constexpr int kQuietTarget = 5;

using zktest::EndsWithReport;
using zktest::Exchange;
using zktest::Fmt;
using zktest::HasErrLine;

/* Lowest descriptor number free in this process: unchanged by a call that closes what it opened. */
int LowestFreeFd();

/* A copy of the whole port table, to see that a call left it alone. */
std::vector<int64_t> TableSnapshot();

/* A request with the header filled as the library's callers fill it and a counting body pattern. */
SAMPLE_PCIV_MSG_S MakeMsg(uint32_t target, uint32_t type, uint32_t len);

/*
 * A board per test with the slave chip played on control port 100. Teardown
 * closes what the test left open through the library and checks that no
 * conversation of this process survives.
 */
class BoardTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    zkboard::Board board_;
};

/*
 * Runs `call` in another thread with its output captured; for each entry of
 * `replies` the slave takes one request from `ctrl` and answers with it.
 * Then the call is waited for (see zktest::Serve).
 */
Exchange WithSlave(zkboard::Peer &ctrl, const std::function<int32_t()> &call,
                   const std::vector<zkboard::Message> &replies);

/* The echo the slave gives for a request it accepts. */
zkboard::Message Echo(int32_t retval = 0, uint32_t type = SAMPLE_PCIV_MSG_ECHO);

} // namespace msgtest

#endif
