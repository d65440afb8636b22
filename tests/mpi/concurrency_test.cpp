/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * First calls from many threads at once on the same descriptor entries: each
 * entry is opened exactly once and every thread's requests go to it. Built
 * and run under ThreadSanitizer as well (label tsan).
 */
#include "pciv_test.h"
#include "mpi_pciv_state.h"

#include <array>
#include <atomic>
#include <latch>
#include <thread>

namespace pcivtest {
namespace {

constexpr int kThreads = 8;
constexpr int kChannels = 12; // channels 0..11; 0 shares its entry with the device-wide calls
constexpr int kRounds = 5;

class PcivConcurrency : public PcivTest {};

TEST_F(PcivConcurrency, ThreadsRacingForFirstCallsOpenEachEntryOnce)
{
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Restart(); // the channels die with their descriptors
        // Per channel, how many Creates the driver took: the channel lives on the entry's
        // descriptor, so with one descriptor per entry exactly one of them succeeds.
        std::array<std::atomic<int>, kChannels> created{};
        std::atomic<int> localIdsOk{0};
        std::latch start(kThreads);
        Printed pr = Capture([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++) {
                threads.emplace_back([&, t] {
                    PCIV_CHN_ATTR_S attr{};
                    start.arrive_and_wait();
                    for (int k = 0; k < kChannels; k++) {
                        // Every thread in its own order, device-wide calls in between.
                        int32_t chn = (k + t * 5) % kChannels;
                        if (ZK_MPI_PCIV_Create(chn, &attr) == 0)
                            created[chn]++;
                        if (ZK_MPI_PCIV_GetLocalId() == 0)
                            localIdsOk++;
                    }
                });
            }
            for (auto &th : threads)
                th.join();
        });
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), kChannels);
        EXPECT_EQ(OpenEntries(), kChannels);
        for (int c = 0; c < kChannels; c++)
            EXPECT_EQ(created[c].load(), 1) << "channel " << c;
        EXPECT_EQ(localIdsOk.load(), kThreads * kChannels);

        // Every request went to the entry of its channel (GetLocalId to entry 0).
        auto log = Log();
        ASSERT_EQ(log.size(), static_cast<size_t>(2 * kThreads * kChannels));
        std::array<int, kChannels> perChannel{};
        for (const zkb_pciv_req &r : log) {
            if (r.request == PCIV_IOC_GET_LOCAL_ID) {
                EXPECT_EQ(r.fd, g_s32PcivFd[0]);
                continue;
            }
            ASSERT_EQ(r.request, PCIV_IOC_CREATE);
            int chn = -1;
            for (int c = 0; c < kChannels; c++)
                if (g_s32PcivFd[c] == r.fd)
                    chn = c;
            ASSERT_GE(chn, 0) << "descriptor " << r.fd << " is no entry's";
            perChannel[chn]++;
        }
        for (int c = 0; c < kChannels; c++)
            EXPECT_EQ(perChannel[c], kThreads) << "channel " << c;
        // The Creates that found their channel already there were reported.
        EXPECT_EQ(zktest::Count(pr.err, "Ioctl Error: "), (kThreads - 1) * kChannels);
        EXPECT_EQ(zktest::Count(pr.out, "Func:ZK_MPI_PCIV_Create,"), (kThreads - 1) * kChannels);
    }
}

TEST_F(PcivConcurrency, MissingDeviceIsTriedAgainByEveryThreadAndTheLockIsReleased)
{
    zkb_fault_missing(ZKB_DEV_PCIV, 1);
    std::atomic<int> refused{0};
    std::latch start(kThreads);
    Printed pr = Capture([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int k = 0; k < 4; k++)
                    if (ZK_MPI_PCIV_Start((t + k) % 3) == PCIV_ERR_DEV_OPEN)
                        refused++;
            });
        }
        for (auto &th : threads)
            th.join();
    });
    EXPECT_EQ(refused.load(), kThreads * 4);
    EXPECT_EQ(zktest::Count(pr.err, "open PCIV Error: No such file or directory\n"), kThreads * 4);
    EXPECT_EQ(OpenEntries(), 0);
}

} // namespace
} // namespace pcivtest
