/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The ring transfer end to end on the board: this process is chip 0 (the
 * producer and its sender thread), a child process is chip 1 (the ring and the
 * receiver). Chunks of varied sizes, among them exactly half the ring and sizes
 * that make regions wrap, each carry a sequence number and a checksum.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "ring_peer.h"
#include "zkboard/zkboard.h"

namespace {

constexpr uint32_t kRing = 16u << 20;

void TransferIntact(uint64_t total)
{
    zkboard::Board board;
    const std::vector<uint32_t> plan = ringpeer::ChunkPlan(total, kRing, 1234);
    const uint64_t bytes = std::accumulate(plan.begin(), plan.end(), uint64_t(0));
    ASSERT_NE(std::find(plan.begin(), plan.end(), kRing / 2), plan.end()) << "a chunk of exactly half the ring";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ZKBOARD_CHIP", "1", 1);
        _exit(ringpeer::RunReceiver(0, kRing, true, plan));
    }
    ringpeer::Verdict v;
    {
        ringpeer::Sender sender(1, kRing / 2);
        std::vector<uint8_t> chunk(kRing / 2);
        for (uint32_t i = 0; i < plan.size() && sender.error().empty(); i++) {
            ringpeer::MakeChunk(i, plan[i], chunk.data());
            sender.Send(chunk.data(), plan[i]);
        }
        EXPECT_EQ(sender.error(), "");
        v = sender.Finish();
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "receiver status " << st;
    EXPECT_TRUE(v.ok) << v.error;
    EXPECT_EQ(v.chunks, plan.size());
    EXPECT_EQ(v.bytes, bytes);
    EXPECT_EQ(board.open_conversations(), 0);
}

TEST(TransEndToEnd, SoakOfTwoHundredFiftySixMebibytesArrivesIntact)
{
    TransferIntact(256ull << 20);
}

TEST(TransEndToEnd, OneGibibyteArrivesIntact)
{
#if ZK_TRANS_GIGABYTE
    TransferIntact(1ull << 30);
#else
    GTEST_SKIP() << "the gibibyte run belongs to the native build; the soak covers this one";
#endif
}

} // namespace
