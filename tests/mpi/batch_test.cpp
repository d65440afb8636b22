/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The batch buffer operations against the board's /dev/pciv: the checks and
 * their order, the loops of single-buffer requests, and the roll-back of an
 * allocation that fails part-way (which requests, in which order, and which
 * entries of the caller's array are left, cleared or untouched).
 */
#include "pciv_test.h"
#include "mpi_pciv_state.h"

#include <cerrno>
#include <climits>

namespace pcivtest {
namespace {

constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5ull;
constexpr size_t kArray = 24;
constexpr int32_t kChn = 6;

/* The caller's address array, with room past every count used here. */
struct Addrs {
    uint64_t a[kArray];
    Addrs() { std::fill(std::begin(a), std::end(a), kUntouched); }
};

/* A Func: line of the report, as the test expects it. */
struct Report {
    const char *func;
    const char *req_name;
};

/* Checks that `out` holds exactly the expected Func: lines, each with the line of its
 * own request. */
void ExpectReports(const std::string &out, const std::vector<Report> &expected)
{
    bool ok = false;
    auto lines = ParseFuncLines(out, &ok);
    ASSERT_TRUE(ok) << out;
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].func, expected[i].func);
        EXPECT_EQ(lines[i].errno_hex, "ffffffff");
        EXPECT_TRUE(RequestLine(expected[i].func, expected[i].req_name, lines[i].line));
    }
}

/* One request that does not yield 0: the (nth+1)-th of its code fails with err, or
 * completes with result when err is 0. */
struct Fault {
    int nth = -1; // -1: none
    int err = 0;
    long result = 0;
};

void Inject(unsigned long req, const Fault &f)
{
    if (f.nth >= 0)
        zkb_fault_ioctl(ZKB_DEV_PCIV, req, f.nth, f.err, f.result);
}

int ReportsOf(const Fault &f)
{
    return f.nth >= 0 && f.err != 0;
}

/* Asks the driver for channel kChn's buffers 0..count-1 again: the index of the first
 * one that it refuses because the channel still holds it, or -1 if it refuses none. */
int FirstHeldIndex(uint32_t size, uint32_t count)
{
    zkb_pciv_log_clear();
    Addrs again;
    Capture([&] { ZK_MPI_PCIV_MallocChnBuffer(kChn, size, count, again.a); });
    for (const zkb_pciv_req &r : Log())
        if (r.request == PCIV_IOC_MALLOC_CHN_BUF && r.result == -1)
            return static_cast<int>(ArgAs<PCIV_MALLOC_CHN_BUF_S>(r).u32Index);
    return -1;
}

class PcivBatch : public PcivTest {};

TEST_F(PcivBatch, ArgumentsAreCheckedAfterTheOpenInTheirOrder)
{
    struct Case {
        const char *what;
        int32_t (*call)(uint64_t *arr);
        int32_t expected;
        int entry; // the entry opened before the refusal; -1: none
    };
    const Case cases[] = {
        {"Malloc size 0", [](uint64_t *a) { return ZK_MPI_PCIV_Malloc(0, 1, a); }, PCIV_ERR_BAD_PARAM, 0},
        {"Malloc count 0", [](uint64_t *a) { return ZK_MPI_PCIV_Malloc(4096, 0, a); }, PCIV_ERR_BAD_PARAM, 0},
        {"Malloc null array", [](uint64_t *) { return ZK_MPI_PCIV_Malloc(4096, 1, nullptr); }, PCIV_ERR_NULL_ARG, 0},
        {"Malloc null array, size and count 0", [](uint64_t *) { return ZK_MPI_PCIV_Malloc(0, 0, nullptr); },
         PCIV_ERR_NULL_ARG, 0},
        {"Free count 0", [](uint64_t *a) { return ZK_MPI_PCIV_Free(0, a); }, PCIV_ERR_BAD_PARAM, 0},
        {"Free null array", [](uint64_t *) { return ZK_MPI_PCIV_Free(1, nullptr); }, PCIV_ERR_NULL_ARG, 0},
        {"Free null array, count 0", [](uint64_t *) { return ZK_MPI_PCIV_Free(0, nullptr); }, PCIV_ERR_NULL_ARG, 0},
        {"MallocChnBuffer count 0", [](uint64_t *a) { return ZK_MPI_PCIV_MallocChnBuffer(kChn, 4096, 0, a); },
         PCIV_ERR_BAD_PARAM, kChn},
        {"MallocChnBuffer count 17", [](uint64_t *a) { return ZK_MPI_PCIV_MallocChnBuffer(kChn, 4096, 17, a); },
         PCIV_ERR_BAD_PARAM, kChn},
        {"MallocChnBuffer count 2^32-1",
         [](uint64_t *a) { return ZK_MPI_PCIV_MallocChnBuffer(kChn, 4096, UINT32_MAX, a); }, PCIV_ERR_BAD_PARAM, kChn},
        {"MallocChnBuffer size 0", [](uint64_t *a) { return ZK_MPI_PCIV_MallocChnBuffer(kChn, 0, 1, a); },
         PCIV_ERR_BAD_PARAM, kChn},
        {"MallocChnBuffer null array", [](uint64_t *) { return ZK_MPI_PCIV_MallocChnBuffer(kChn, 4096, 1, nullptr); },
         PCIV_ERR_NULL_ARG, kChn},
        {"MallocChnBuffer null array, size and count 0",
         [](uint64_t *) { return ZK_MPI_PCIV_MallocChnBuffer(kChn, 0, 0, nullptr); }, PCIV_ERR_NULL_ARG, kChn},
        {"MallocChnBuffer channel 128", [](uint64_t *a) { return ZK_MPI_PCIV_MallocChnBuffer(128, 4096, 1, a); },
         PCIV_ERR_BAD_CHANNEL, -1},
        {"MallocChnBuffer channel -1, everything else wrong too",
         [](uint64_t *) { return ZK_MPI_PCIV_MallocChnBuffer(-1, 0, 0, nullptr); }, PCIV_ERR_BAD_CHANNEL, -1},
        {"FreeChnBuffer count 0", [](uint64_t *) { return ZK_MPI_PCIV_FreeChnBuffer(kChn, 0); }, PCIV_ERR_BAD_PARAM,
         kChn},
        {"FreeChnBuffer count 17", [](uint64_t *) { return ZK_MPI_PCIV_FreeChnBuffer(kChn, 17); }, PCIV_ERR_BAD_PARAM,
         kChn},
        {"FreeChnBuffer channel 128", [](uint64_t *) { return ZK_MPI_PCIV_FreeChnBuffer(128, 1); },
         PCIV_ERR_BAD_CHANNEL, -1},
        {"FreeChnBuffer channel -1, count 0", [](uint64_t *) { return ZK_MPI_PCIV_FreeChnBuffer(-1, 0); },
         PCIV_ERR_BAD_CHANNEL, -1},
    };
    for (const Case &c : cases) {
        for (bool missing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (missing ? ", device missing" : ""));
            ForgetDescriptors();
            ClearFaultsAndLog();
            zkb_fault_missing(ZKB_DEV_PCIV, missing);
            Addrs arr;
            int32_t ret = 0;
            Printed pr = Capture([&] { ret = c.call(arr.a); });
            bool refusedBeforeOpen = c.entry < 0;
            if (missing && !refusedBeforeOpen) {
                EXPECT_EQ(ret, PCIV_ERR_DEV_OPEN);
                EXPECT_EQ(pr.err, "open PCIV Error: No such file or directory\n");
                EXPECT_EQ(OpenEntries(), 0);
            } else {
                EXPECT_EQ(ret, c.expected);
                EXPECT_EQ(pr.err, "");
                EXPECT_EQ(OpenEntries(), refusedBeforeOpen ? 0 : 1);
                if (!refusedBeforeOpen) {
                    EXPECT_GE(g_s32PcivFd[c.entry], 0);
                }
            }
            EXPECT_EQ(pr.out, "");
            EXPECT_TRUE(Log().empty());
            for (uint64_t v : arr.a)
                EXPECT_EQ(v, kUntouched);
        }
    }
}

TEST_F(PcivBatch, MallocObtainsEachBufferOrGivesBackWhatItHad)
{
    struct Case {
        const char *what;
        uint32_t size;
        uint32_t count;
        Fault malloc;   // among the requests 6
        Fault rollback; // among the roll-back's requests 7, counted in their order
    };
    const Case cases[] = {
        {"one buffer", 4096, 1, {}, {}},
        {"three buffers", 100, 3, {}, {}},
        {"twenty buffers: no upper limit", 64, 20, {}, {}},
        {"third completes with a driver code", 4096, 3, {2, 0, 0x1234}, {}},
        {"third completes with a negative code", 4096, 3, {2, 0, -7}, {}},
        {"first fails", 4096, 1, {0, EINVAL, 0}, {}},
        {"first of three fails", 4096, 3, {0, EINVAL, 0}, {}},
        {"fourth fails, roll-back of the second fails too", 512, 4, {3, ENOMEM, 0}, {1, EIO, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        Inject(PCIV_IOC_MALLOC, c.malloc);
        Inject(PCIV_IOC_FREE, c.rollback);
        Addrs arr;
        int32_t ret = 0;
        Printed pr = Capture([&] { ret = ZK_MPI_PCIV_Malloc(c.size, c.count, arr.a); });

        const bool fails = c.malloc.nth >= 0;
        const uint32_t obtained = fails ? static_cast<uint32_t>(c.malloc.nth) : c.count;
        EXPECT_EQ(ret, !fails ? 0 : c.malloc.err != 0 ? -1 : static_cast<int32_t>(c.malloc.result));

        auto log = Log();
        const size_t mallocs = fails ? obtained + 1 : c.count;
        const size_t frees = fails ? obtained : 0;
        ASSERT_EQ(log.size(), mallocs + frees);
        std::vector<uint64_t> given(obtained);
        for (size_t i = 0; i < mallocs; i++) {
            SCOPED_TRACE("request 6 number " + std::to_string(i));
            EXPECT_EQ(log[i].request, PCIV_IOC_MALLOC);
            EXPECT_EQ(log[i].fd, g_s32PcivFd[0]);
            auto rec = ArgAs<PCIV_MALLOC_S>(log[i]);
            EXPECT_EQ(rec.u64PhyAddr, 0u) << "cleared before each request";
            EXPECT_EQ(rec.u32Size, c.size);
            if (i < obtained) {
                given[i] = OutAs<PCIV_MALLOC_S>(log[i]).u64PhyAddr;
                EXPECT_NE(given[i], 0u);
            }
        }
        // The roll-back runs from the last buffer obtained down to the first, each request
        // on the caller's own entry.
        for (size_t k = 0; k < frees; k++) {
            size_t j = obtained - 1 - k;
            SCOPED_TRACE("roll-back request " + std::to_string(k) + " for entry " + std::to_string(j));
            const zkb_pciv_req &r = log[mallocs + k];
            EXPECT_EQ(r.request, PCIV_IOC_FREE);
            EXPECT_EQ(r.fd, g_s32PcivFd[0]);
            EXPECT_EQ(ArgAs<uint64_t>(r), given[j]);
        }
        // Entries of the buffers obtained keep their addresses, given back or not; the rest
        // are as the caller left them.
        for (size_t i = 0; i < kArray; i++)
            EXPECT_EQ(arr.a[i], i < obtained ? given[i] : kUntouched) << "entry " << i;

        std::vector<Report> reports;
        if (ReportsOf(c.malloc))
            reports.push_back({"ZK_MPI_PCIV_Malloc", "PCIV_IOC_MALLOC"});
        if (ReportsOf(c.rollback))
            reports.push_back({"ZK_MPI_PCIV_Malloc", "PCIV_IOC_FREE"});
        ExpectReports(pr.out, reports);
        EXPECT_EQ(zktest::Count(pr.err, "Ioctl Error: "), static_cast<int>(reports.size())) << pr.err;

        // What the driver still holds: all of them after a success, after a roll-back only
        // the buffer whose give-back failed.
        for (uint32_t i = 0; i < obtained; i++) {
            SCOPED_TRACE("buffer " + std::to_string(i) + " still held?");
            bool held = !fails || (c.rollback.nth >= 0 && i == obtained - 1 - static_cast<uint32_t>(c.rollback.nth));
            int32_t freed = -2;
            Capture([&] { freed = ZK_MPI_PCIV_Free(1, &given[i]); });
            EXPECT_EQ(freed, held ? 0 : -1);
        }
    }
}

TEST_F(PcivBatch, EachRequestOfAnOperationReportsALineOfItsOwnEveryTime)
{
    // An allocation whose third request fails and whose roll-back's first request fails
    // too: two reports of one function, for two different requests.
    struct Case {
        const char *func;
        unsigned long alloc;
        unsigned long give_back;
        int32_t (*call)(uint64_t *arr);
    };
    const Case cases[] = {
        {"ZK_MPI_PCIV_Malloc", PCIV_IOC_MALLOC, PCIV_IOC_FREE,
         [](uint64_t *a) { return ZK_MPI_PCIV_Malloc(4096, 3, a); }},
        {"ZK_MPI_PCIV_MallocChnBuffer", PCIV_IOC_MALLOC_CHN_BUF, PCIV_IOC_FREE_CHN_BUF,
         [](uint64_t *a) { return ZK_MPI_PCIV_MallocChnBuffer(kChn, 4096, 3, a); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        std::vector<int> first;
        for (int run = 0; run < 2; run++) {
            Restart();
            PCIV_CHN_ATTR_S attr{};
            ASSERT_EQ(ZK_MPI_PCIV_Create(kChn, &attr), 0);
            Inject(c.alloc, {2, EINVAL, 0});
            Inject(c.give_back, {0, EIO, 0});
            Addrs arr;
            int32_t ret = 0;
            Printed pr = Capture([&] { ret = c.call(arr.a); });
            EXPECT_EQ(ret, -1);
            bool ok = false;
            auto lines = ParseFuncLines(pr.out, &ok);
            ASSERT_TRUE(ok) << pr.out;
            ASSERT_EQ(lines.size(), 2u) << pr.out;
            std::vector<int> numbers;
            for (const FuncLine &l : lines) {
                EXPECT_EQ(l.func, c.func);
                EXPECT_GT(l.line, 0);
                numbers.push_back(l.line);
            }
            EXPECT_NE(numbers[0], numbers[1]) << "the allocation and the give-back report one line";
            if (run == 0)
                first = numbers;
            else
                EXPECT_EQ(numbers, first) << "the same requests report other lines the second time";
        }
    }
}

TEST_F(PcivBatch, FreeGivesBackInOrderAndStopsAtTheFirstRefusal)
{
    struct Case {
        const char *what;
        uint32_t count;
        Fault free;
    };
    const Case cases[] = {
        {"three buffers", 3, {}},
        {"first of two fails", 2, {0, EINVAL, 0}},
        {"second of three completes with a driver code", 3, {1, 0, 9}},
        {"last of three fails", 3, {2, EIO, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        Addrs arr;
        ASSERT_EQ(ZK_MPI_PCIV_Malloc(256, c.count, arr.a), 0);
        const Addrs before = arr;
        zkb_pciv_log_clear();
        Inject(PCIV_IOC_FREE, c.free);
        int32_t ret = 0;
        Printed pr = Capture([&] { ret = ZK_MPI_PCIV_Free(c.count, arr.a); });

        const bool fails = c.free.nth >= 0;
        EXPECT_EQ(ret, !fails ? 0 : c.free.err != 0 ? -1 : static_cast<int32_t>(c.free.result));
        const size_t issued = fails ? static_cast<size_t>(c.free.nth) + 1 : c.count;
        auto log = Log();
        ASSERT_EQ(log.size(), issued);
        for (size_t j = 0; j < issued; j++) {
            EXPECT_EQ(log[j].request, PCIV_IOC_FREE);
            EXPECT_EQ(log[j].fd, g_s32PcivFd[0]);
            EXPECT_EQ(ArgAs<uint64_t>(log[j]), arr.a[j]) << "entry " << j;
        }
        EXPECT_EQ(std::memcmp(arr.a, before.a, sizeof arr.a), 0) << "the array is not changed";
        std::vector<Report> reports;
        if (ReportsOf(c.free))
            reports.push_back({"ZK_MPI_PCIV_Free", "PCIV_IOC_FREE"});
        ExpectReports(pr.out, reports);

        // The buffers from the refused one on are still held.
        for (uint32_t j = 0; j < c.count; j++) {
            bool held = fails && j >= static_cast<uint32_t>(c.free.nth);
            int32_t freed = -2;
            Capture([&] { freed = ZK_MPI_PCIV_Free(1, &arr.a[j]); });
            EXPECT_EQ(freed, held ? 0 : -1) << "buffer " << j;
        }
    }
}

TEST_F(PcivBatch, MallocChnBufferObtainsIndexesFromZeroOrClearsWhatItHad)
{
    struct Case {
        const char *what;
        uint32_t size;
        uint32_t count;
        Fault malloc;   // among the requests 8
        Fault rollback; // among the roll-back's requests 9, in their order
    };
    const Case cases[] = {
        {"one buffer", 4096, 1, {}, {}},
        {"sixteen buffers", 128, 16, {}, {}},
        {"index 2 of 4 fails", 4096, 4, {2, EINVAL, 0}, {}},
        {"index 2 of 4 completes with a driver code", 4096, 4, {2, 0, 9}, {}},
        {"index 0 fails", 4096, 3, {0, EIO, 0}, {}},
        {"index 3 of 4 fails, roll-back of index 1 fails too", 1000, 4, {3, ENOMEM, 0}, {1, EIO, 0}},
        {"index 15 of 16 fails", 64, 16, {15, EINVAL, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Restart(); // the channel and its buffers die with its descriptor
        PCIV_CHN_ATTR_S attr{};
        ASSERT_EQ(ZK_MPI_PCIV_Create(kChn, &attr), 0);
        zkb_pciv_log_clear();
        Inject(PCIV_IOC_MALLOC_CHN_BUF, c.malloc);
        Inject(PCIV_IOC_FREE_CHN_BUF, c.rollback);
        Addrs arr;
        int32_t ret = 0;
        Printed pr = Capture([&] { ret = ZK_MPI_PCIV_MallocChnBuffer(kChn, c.size, c.count, arr.a); });

        const bool fails = c.malloc.nth >= 0;
        const uint32_t obtained = fails ? static_cast<uint32_t>(c.malloc.nth) : c.count;
        EXPECT_EQ(ret, !fails ? 0 : c.malloc.err != 0 ? -1 : static_cast<int32_t>(c.malloc.result));

        auto log = Log();
        const size_t mallocs = fails ? obtained + 1 : c.count;
        const size_t frees = fails ? obtained : 0;
        ASSERT_EQ(log.size(), mallocs + frees);
        std::vector<uint64_t> given(obtained);
        for (size_t i = 0; i < mallocs; i++) {
            SCOPED_TRACE("request 8 number " + std::to_string(i));
            EXPECT_EQ(log[i].request, PCIV_IOC_MALLOC_CHN_BUF);
            EXPECT_EQ(log[i].fd, g_s32PcivFd[kChn]);
            auto rec = ArgAs<PCIV_MALLOC_CHN_BUF_S>(log[i]);
            EXPECT_EQ(rec.s32ChnId, kChn);
            EXPECT_EQ(rec.u32Index, i);
            EXPECT_EQ(rec.u64PhyAddr, 0u) << "cleared before each request";
            EXPECT_EQ(rec.u32Size, c.size);
            if (i < obtained)
                given[i] = OutAs<PCIV_MALLOC_CHN_BUF_S>(log[i]).u64PhyAddr;
        }
        for (size_t k = 0; k < frees; k++) {
            uint32_t index = obtained - 1 - static_cast<uint32_t>(k);
            SCOPED_TRACE("roll-back request " + std::to_string(k));
            EXPECT_EQ(log[mallocs + k].request, PCIV_IOC_FREE_CHN_BUF);
            EXPECT_EQ(log[mallocs + k].fd, g_s32PcivFd[kChn]);
            EXPECT_EQ(ArgAs<uint32_t>(log[mallocs + k]), index);
        }
        // After a success the entries hold the addresses; after a roll-back the entries it
        // covered are 0, whatever the give-back did, and the rest are as the caller left them.
        for (size_t i = 0; i < kArray; i++) {
            uint64_t expected = i >= obtained ? kUntouched : fails ? 0 : given[i];
            EXPECT_EQ(arr.a[i], expected) << "entry " << i;
        }

        std::vector<Report> reports;
        if (ReportsOf(c.malloc))
            reports.push_back({"ZK_MPI_PCIV_MallocChnBuffer", "PCIV_IOC_MALLOC_CHN_BUF"});
        if (ReportsOf(c.rollback))
            reports.push_back({"ZK_MPI_PCIV_MallocChnBuffer", "PCIV_IOC_FREE_CHN_BUF"});
        ExpectReports(pr.out, reports);
        EXPECT_EQ(zktest::Count(pr.err, "Ioctl Error: "), static_cast<int>(reports.size())) << pr.err;

        // The driver holds exactly the indexes that were not given back: obtaining the
        // same buffers again is refused first at the lowest index still held.
        int held = !fails ? 0 : c.rollback.nth >= 0 ? static_cast<int>(obtained) - 1 - c.rollback.nth : -1;
        EXPECT_EQ(FirstHeldIndex(c.size, c.count), held);
    }
}

TEST_F(PcivBatch, FreeChnBufferGivesBackIndexesFromZeroAndStopsAtTheFirstRefusal)
{
    struct Case {
        const char *what;
        uint32_t count;
        Fault free;
    };
    const Case cases[] = {
        {"three indexes", 3, {}},
        {"one index", 1, {}},
        {"sixteen indexes", 16, {}},
        {"index 1 of 3 completes with a driver code", 3, {1, 0, 9}},
        {"index 0 fails", 2, {0, EINVAL, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Restart(); // the channel and its buffers die with its descriptor
        PCIV_CHN_ATTR_S attr{};
        Addrs arr;
        ASSERT_EQ(ZK_MPI_PCIV_Create(kChn, &attr), 0);
        ASSERT_EQ(ZK_MPI_PCIV_MallocChnBuffer(kChn, 64, c.count, arr.a), 0);
        zkb_pciv_log_clear();
        Inject(PCIV_IOC_FREE_CHN_BUF, c.free);
        int32_t ret = 0;
        Printed pr = Capture([&] { ret = ZK_MPI_PCIV_FreeChnBuffer(kChn, c.count); });

        const bool fails = c.free.nth >= 0;
        EXPECT_EQ(ret, !fails ? 0 : c.free.err != 0 ? -1 : static_cast<int32_t>(c.free.result));
        const size_t issued = fails ? static_cast<size_t>(c.free.nth) + 1 : c.count;
        auto log = Log();
        ASSERT_EQ(log.size(), issued);
        for (size_t i = 0; i < issued; i++) {
            EXPECT_EQ(log[i].request, PCIV_IOC_FREE_CHN_BUF);
            EXPECT_EQ(log[i].fd, g_s32PcivFd[kChn]);
            EXPECT_EQ(log[i].arg_len, sizeof(uint32_t));
            EXPECT_EQ(ArgAs<uint32_t>(log[i]), i);
        }
        std::vector<Report> reports;
        if (ReportsOf(c.free))
            reports.push_back({"ZK_MPI_PCIV_FreeChnBuffer", "PCIV_IOC_FREE_CHN_BUF"});
        ExpectReports(pr.out, reports);

        // Indexes from the refused one on are still held.
        EXPECT_EQ(FirstHeldIndex(64, c.count), fails ? c.free.nth : -1);
    }
}

} // namespace
} // namespace pcivtest
