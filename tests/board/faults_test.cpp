/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Fault injection and observation (zkboard/faults.h) seen through raw system
 * calls: each fault kind on each device it applies to, open counts and the
 * log of /dev/pciv requests.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "raw_dev.h"
#include "zkboard/zkboard.h"

using namespace std::chrono_literals;
using namespace rawdev;

namespace {

// Arms a fault with a zkb_fault_ call, drives the emulated devices through plain open, ioctl,
// write and mmap, and checks both that the fault shows and where it stops. The armed faults and
// the open counts live outside the fixture, in state that zkb_fault_reset clears, so a fault has
// to be armed after that reset and before the call it is meant to hit. The loops over devices lean
// on harmless_request, whose untouched answer is 0, so another value comes from the armed fault.
// The last test reads back the request log, which records injected results as well as real ones.
constexpr unsigned long kPcivCreate = 0x40C04300;
constexpr unsigned long kPcivDestroy = 0x00004301;
constexpr unsigned long kPcivGetLocalId = 0x8004430C;
constexpr unsigned long kPcivDmaTask = 0x4010430E;
// ioctl returns an int, so this code comes back negative, as -1608876014. The cast lets the
// comparison be made in that type.
constexpr int kDmaBusy = static_cast<int>(0xA01A8012u);

const char *path_of(zkb_dev d)
{
    return d == ZKB_DEV_MCC ? "/dev/mcc_userdev" : d == ZKB_DEV_PCIE_DMA ? "/dev/pcie_dma" : "/dev/pciv";
}

class BoardFaults : public ::testing::Test {
protected:
    // Built before SetUp and destroyed after TearDown, so both resets run while a board exists.
    // GoogleTest makes a new fixture, and so a new board, for each test.
    zkboard::Board board;
    // The zkb_fault_ calls name no board, so a new board alone would not clear what an earlier
    // test armed.
    void SetUp() override { zkb_fault_reset(); }
    void TearDown() override { zkb_fault_reset(); }
};

// A request that each device answers without side effects, and what it answers.
long harmless_request(zkb_dev d, int fd)
{
    // The answers land in locals and are dropped. Callers see just the return value, and errno
    // when it is -1.
    Attr a{};
    uint64_t addr = 0;
    int32_t id = -1;
    switch (d) {
    case ZKB_DEV_MCC: return ::ioctl(fd, kQueryLocal, &a);
    case ZKB_DEV_PCIE_DMA: return ::ioctl(fd, kGetPhyAddr, &addr);
    default: return ::ioctl(fd, kPcivGetLocalId, &id);
    }
}

// Opens all three devices while one is missing, so each of the three rounds expects one ENOENT and
// two good descriptors.
TEST_F(BoardFaults, MissingDeviceFailsOnlyItsOwnOpen)
{
    for (zkb_dev d : {ZKB_DEV_MCC, ZKB_DEV_PCIE_DMA, ZKB_DEV_PCIV}) {
        zkb_fault_missing(d, 1);
        for (zkb_dev other : {ZKB_DEV_MCC, ZKB_DEV_PCIE_DMA, ZKB_DEV_PCIV}) {
            // A successful call leaves errno alone, so it is cleared first to keep an old ENOENT
            // from passing for a new one.
            errno = 0;
            int fd = ::open(path_of(other), O_RDWR);
            if (other == d) {
                EXPECT_EQ(fd, -1) << path_of(d);
                EXPECT_EQ(errno, ENOENT) << path_of(d);
            } else {
                EXPECT_GE(fd, 0) << path_of(other) << " while " << path_of(d) << " is missing";
            }
            if (fd >= 0)
                ::close(fd);
        }
        zkb_fault_missing(d, 0);
        int fd = ::open(path_of(d), O_RDWR);
        EXPECT_GE(fd, 0) << path_of(d) << " is back";
        ::close(fd);
    }
}

TEST_F(BoardFaults, EintrOnTheNextRequestsThenTheDeviceAnswers)
{
    for (zkb_dev d : {ZKB_DEV_MCC, ZKB_DEV_PCIE_DMA, ZKB_DEV_PCIV}) {
        int fd = ::open(path_of(d), O_RDWR);
        ASSERT_GE(fd, 0);
        // Nothing in harmless_request retries, so each EINTR reaches the test: requests 1 to 3
        // fail and the fourth gets the device's 0.
        zkb_fault_eintr(d, 3);
        for (int i = 0; i < 3; i++) {
            errno = 0;
            EXPECT_EQ(harmless_request(d, fd), -1) << path_of(d) << " try " << i;
            EXPECT_EQ(errno, EINTR) << path_of(d) << " try " << i;
        }
        EXPECT_EQ(harmless_request(d, fd), 0) << path_of(d);
        ::close(fd);
    }
}

TEST_F(BoardFaults, IoctlRulesFireOnceOnTheirRequest)
{
    // A rule lets skip matching requests through, then fires once. With skip 2 and result 0x1234,
    // the answers are 0, 0, 0x1234 and 0 again. A nonzero err makes the call return -1 with that
    // errno, and a rule_code of 0 matches whichever request comes next on the device.
    struct Case {
        const char *what;
        zkb_dev dev;   // the rule's device
        zkb_dev asked; // the device the requests go to
        unsigned long rule_code;
        int skip, err;
        long result;
        std::vector<long> want; // successive results; -1000 - e stands for -1 with errno e
    } cases[] = {
        {"mcc result", ZKB_DEV_MCC, ZKB_DEV_MCC, kQueryLocal, 0, 0, 7, {7, 0, 0}},
        {"mcc errno after a skip", ZKB_DEV_MCC, ZKB_DEV_MCC, kQueryLocal, 1, EIO, 0, {0, -1000 - EIO, 0}},
        {"any request", ZKB_DEV_PCIE_DMA, ZKB_DEV_PCIE_DMA, 0, 0, ENXIO, 0, {-1000 - ENXIO, 0}},
        {"other request untouched", ZKB_DEV_PCIE_DMA, ZKB_DEV_PCIE_DMA, 0x40084402, 0, EIO, 0, {0, 0}},
        {"pciv result", ZKB_DEV_PCIV, ZKB_DEV_PCIV, kPcivGetLocalId, 2, 0, 0x1234, {0, 0, 0x1234, 0}},
        {"other device untouched", ZKB_DEV_MCC, ZKB_DEV_PCIE_DMA, 0, 0, EIO, 0, {0, 0}},
    };
    for (const Case &c : cases) {
        // In the two "untouched" cases the rule never fires. Without this reset it would stay
        // pending and could hit a later case.
        zkb_fault_reset();
        zkb_fault_ioctl(c.dev, c.rule_code, c.skip, c.err, c.result);
        int fd = ::open(path_of(c.asked), O_RDWR);
        ASSERT_GE(fd, 0) << c.what;
        for (size_t i = 0; i < c.want.size(); i++) {
            errno = 0;
            long r = harmless_request(c.asked, fd);
            // Folds errno into the result so that one number tells both: EIO, which is 5, becomes
            // -1005, while a plain result such as 7 stays as it is.
            long got = r == -1 ? -1000 - errno : r;
            EXPECT_EQ(got, c.want[i]) << c.what << ", request " << i;
        }
        ::close(fd);
    }
}

TEST_F(BoardFaults, AnInjectedResultCarriesNothingOut)
{
    zkboard::Peer slave(1, 0, 1);
    // With err 0 and result 0 the call looks like a success, yet the device never handles it, so
    // the record is not filled in.
    zkb_fault_ioctl(ZKB_DEV_MCC, kQueryRemotes, 0, 0, 0);
    int fd = open_mcc();
    Attr a;
    // A pattern the device would not write makes an untouched field visible. The second request
    // does reach the device and puts chip 1 in remote[0].
    std::memset(&a, 0x33, sizeof a);
    EXPECT_EQ(::ioctl(fd, kQueryRemotes, &a), 0);
    EXPECT_EQ(a.remote[0], 0x33333333) << "the record is as the caller left it";
    EXPECT_EQ(::ioctl(fd, kQueryRemotes, &a), 0);
    EXPECT_EQ(a.remote[0], 1);
    ::close(fd);
}

TEST_F(BoardFaults, SixteenRulesArePendingAtMost)
{
    // Sets results 100 to 116. The first sixteen requests use up 100 to 115, one rule each, and
    // the seventeenth gets the device's own 0 instead of 116.
    for (int i = 0; i < 17; i++)
        zkb_fault_ioctl(ZKB_DEV_MCC, kQueryLocal, 0, 0, 100 + i);
    int fd = open_mcc();
    Attr a{};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(::ioctl(fd, kQueryLocal, &a), 100 + i) << "rules fire in the order they were set";
    EXPECT_EQ(::ioctl(fd, kQueryLocal, &a), 0) << "a seventeenth rule was not kept";
    ::close(fd);
}

TEST_F(BoardFaults, DmaBusyOnTheNextTasksCopiesNothing)
{
    uint64_t src = zkboard::bus::alloc(4096), dst = zkboard::bus::alloc(4096);
    ASSERT_TRUE(src && dst);
    std::memset(zkboard::bus::map(src, 4096), 0xab, 4096);
    struct Seg {
        uint64_t src, dst;
        uint32_t len, pad;
    } seg{src, dst, 4096, 0};
    // The task carries the address of the segment list as an integer, so seg has to stay alive and
    // in place until the last request.
    struct Task {
        uint32_t segs, flag;
        uint64_t list;
    } task{1, 0, reinterpret_cast<uint64_t>(&seg)};
    int fd = ::open("/dev/pciv", O_RDONLY);
    ASSERT_GE(fd, 0);
    zkb_fault_dma_busy(2);
    // This view of the destination stays mapped throughout. Its first byte must still be 0 after
    // each busy answer, which shows that nothing was copied.
    uint8_t *d = zkboard::bus::map(dst, 4096);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(::ioctl(fd, kPcivDmaTask, &task), kDmaBusy) << "task " << i;
        EXPECT_EQ(d[0], 0) << "task " << i;
    }
    EXPECT_EQ(::ioctl(fd, kPcivDmaTask, &task), 0);
    // The last byte is checked, so a copy that stopped short of the full 4096 bytes would fail.
    EXPECT_EQ(d[4095], 0xab);
    ::close(fd);
}

TEST_F(BoardFaults, ShortWriteSendsNothing)
{
    zkboard::Peer slave(1, 0, 100);
    int fd = connect_mcc(1, 100);
    ASSERT_GE(fd, 0);
    auto m = message(1, 28, 16);
    // The caller is told that 5 or 0 bytes went out, but the peer gets nothing, not even the first
    // 5 bytes.
    for (long taken : {5L, 0L}) {
        zkb_fault_short_write(taken);
        EXPECT_EQ(::write(fd, m.data(), m.size()), taken);
        EXPECT_TRUE(slave.silent(20ms)) << taken;
    }
    // The fault is used up by one write, so this one reports the full 32 bytes and the peer
    // receives the message unchanged.
    EXPECT_EQ(::write(fd, m.data(), m.size()), 32) << "only the next write";
    auto got = slave.receive(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, m);
    ::close(fd);
}

TEST_F(BoardFaults, FailingMappingOnlyOnce)
{
    int fd = ::open("/dev/pcie_dma", O_RDWR);
    ASSERT_GE(fd, 0);
    zkb_fault_mmap(ZKB_DEV_PCIE_DMA);
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    void *p = ::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    // A failed EXPECT does not end the test, so MAP_FAILED must be kept away from munmap.
    if (p != MAP_FAILED)
        ::munmap(p, kFrameBytes);
    // Anonymous memory and other files are never the device's.
    zkb_fault_mmap(ZKB_DEV_PCIE_DMA);
    // The fault is armed again but this mapping has no device descriptor, so it must succeed and
    // leave the fault pending. TearDown clears it.
    void *anon = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(anon, MAP_FAILED);
    ::munmap(anon, 4096);
    ::close(fd);
}

TEST_F(BoardFaults, UnreachableChipInThisProcess)
{
    zkboard::Peer slave(1, 0, 100);
    int fd = open_mcc();
    Attr a{};
    a.target = 1;
    ASSERT_EQ(::ioctl(fd, kProbeTarget, &a), 0);
    zkb_fault_unreachable(1);
    EXPECT_EQ(::ioctl(fd, kProbeTarget, &a), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    a.target = 2;
    // No peer plays chip 2, so the board is told to report it reachable at once. The fault on chip
    // 1 must not change that answer.
    board.set_reachable_after(2, 0ms);
    EXPECT_EQ(::ioctl(fd, kProbeTarget, &a), 0) << "other chips as the board says";
    // The peer for chip 1 has been attached all along, so lifting the fault is enough to make it
    // reachable again.
    zkb_fault_reset();
    a.target = 1;
    EXPECT_EQ(::ioctl(fd, kProbeTarget, &a), 0);
    ::close(fd);
}

TEST_F(BoardFaults, OpenCountsCountSuccessfulOpens)
{
    std::vector<int> fds;
    for (int i = 0; i < 2; i++)
        fds.push_back(open_mcc());
    fds.push_back(::open("/dev/pcie_dma", O_RDWR));
    for (int i = 0; i < 3; i++)
        fds.push_back(::open("/dev/pciv", O_RDONLY));
    zkb_fault_missing(ZKB_DEV_PCIV, 1);
    // Neither this failed open nor the one of /dev/null below may show in the counts, which stay
    // at 2, 1 and 3.
    EXPECT_EQ(::open("/dev/pciv", O_RDONLY), -1);
    int other = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_MCC), 2);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIE_DMA), 1);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 3);
    zkb_fault_reset();
    // The descriptors are still open here, so the count is of opens since the last reset and not
    // of descriptors now open.
    EXPECT_EQ(zkb_open_count(ZKB_DEV_MCC), 0);
    for (int fd : fds)
        ::close(fd);
    ::close(other);
}

TEST_F(BoardFaults, PcivLogHoldsEachRequestWithItsRecords)
{
    int fd = ::open("/dev/pciv", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Empties the log so that index 0 is the first request made below.
    zkb_pciv_log_clear();
    int32_t id = 0x5a5a5a5a;
    ASSERT_EQ(::ioctl(fd, kPcivGetLocalId, &id), 0);
    uint8_t attr[192];
    for (int i = 0; i < 192; i++)
        attr[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(::ioctl(fd, kPcivCreate, attr), 0);
    zkb_fault_eintr(ZKB_DEV_PCIV, 1);
    EXPECT_EQ(::ioctl(fd, kPcivDestroy), -1);
    zkb_fault_ioctl(ZKB_DEV_PCIV, kPcivDestroy, 0, 0, 42);
    EXPECT_EQ(::ioctl(fd, kPcivDestroy), 42);
    EXPECT_EQ(::ioctl(fd, 0x0000430Aul), -1) << "request 10 is not the driver's";

    zkb_pciv_req log[8];
    ASSERT_EQ(zkb_pciv_log(log, 8), 5u);
    // arg_len is the size of the record passed in and out_len the size handed back. Create takes
    // 192 bytes and returns none, GetLocalId has 4 each way, and Destroy has no record. Requests
    // ended by a fault or refused with ENOTTY are logged too.
    struct Want {
        unsigned long request;
        long result;
        int err;
        size_t arg_len, out_len;
    } want[] = {
        {kPcivGetLocalId, 0, 0, 4, 4}, {kPcivCreate, 0, 0, 192, 0},    {kPcivDestroy, -1, EINTR, 0, 0},
        {kPcivDestroy, 42, 0, 0, 0},   {0x0000430A, -1, ENOTTY, 0, 0},
    };
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(log[i].fd, fd) << i;
        EXPECT_EQ(log[i].request, want[i].request) << i;
        EXPECT_EQ(log[i].result, want[i].result) << i;
        EXPECT_EQ(log[i].err, want[i].err) << i;
        EXPECT_EQ(log[i].arg_len, want[i].arg_len) << i;
        EXPECT_EQ(log[i].out_len, want[i].out_len) << i;
    }
    int32_t before, after;
    std::memcpy(&before, log[0].arg, 4);
    std::memcpy(&after, log[0].out, 4);
    EXPECT_EQ(before, 0x5a5a5a5a) << "arg is the record as passed in";
    EXPECT_EQ(after, 0) << "out is the record as the driver left it: chip 0";
    EXPECT_EQ(std::memcmp(log[1].arg, attr, 192), 0);

    // Reading does not empty the log: a second read with room for two entries still reports five.
    EXPECT_EQ(zkb_pciv_log(log, 2), 5u) << "the count of all, copying only what fits";
    zkb_pciv_log_clear();
    EXPECT_EQ(zkb_pciv_log(nullptr, 0), 0u);
    ::close(fd);
}

} // namespace
