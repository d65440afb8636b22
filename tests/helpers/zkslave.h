/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the library tests share about the slave's side of control port 100:
 * the fixed report texts as a user sees them, and one library call made in
 * another thread while the test answers as the slave.
 */
#ifndef ZKTEST_ZKSLAVE_H
#define ZKTEST_ZKSLAVE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zkboard/zkboard.h"

namespace zktest {

std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The output ends with the assertion report for `func` and `cond` (any line number). */
testing::AssertionResult EndsWithReport(const std::string &out, const std::string &func, const std::string &cond);
/* The output holds exactly one red error line with `code` and `func` (any line number). */
testing::AssertionResult HasErrLine(const std::string &out, uint32_t code, const std::string &func);

/* The slave's answer to one request: it may look at the request (and write into bus
 * memory) before it answers. */
using Answer = std::function<zkboard::Message(const zkboard::Message &request)>;

/* What a user sees of one library call made while the test answered as the slave. */
struct Exchange {
    int32_t ret = 0;
    std::string out;                        // what the call printed
    std::vector<zkboard::Message> requests; // what reached the slave, in order
};

/*
 * Runs `call` in another thread with its output captured; for each answer the slave
 * takes one request from `ctrl` and sends what the answer gives. Then the call is
 * waited for; a call that does not return ends the test program loudly.
 */
Exchange Serve(zkboard::Peer &ctrl, const std::function<int32_t()> &call, const std::vector<Answer> &answers);

} // namespace zktest

#endif
