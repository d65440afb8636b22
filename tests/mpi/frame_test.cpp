/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The call frame of the sixteen plain PCIV driver functions, run against the
 * board's /dev/pciv: the order of the checks, the lazy open per entry, the
 * repeat of interrupted requests, the results passed through, the failure
 * report, and the functions with rules of their own (DmaTask, GetBaseWindow,
 * GetLocalId).
 */
#include "pciv_test.h"
#include "mpi_pciv_state.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace pcivtest {
namespace {

/* Taken while the test program is loaded, before any test ran. */
const bool kAllEntriesClosedAtLoad = [] {
    // Not open means exactly -1 here, the value the entries hold before anything ran; after a
    // failed open the tests below accept any negative number.
    for (int32_t fd : g_s32PcivFd)
        if (fd != -1)
            return false;
    return true;
}();

// DmaTask refuses a task whose segment list is null, so tasks without segments still need a valid
// list pointer. This one serves for that, and its address is recognised again in the logged
// request.
PCIV_DMA_SEG_S s_emptySeg{};

// One row per function under test. The tests loop over the rows and let the two flags decide which
// of them apply, so a new function is covered by a new row as long as its flags are right.
struct Plain {
    const char *name;     // the function's own name, as its report prints it
    const char *req_name; // the request's name, under which the test keeps its report's line
    // Compared with the logged request and used to aim an injected fault at this function alone.
    // Its encoded direction and size also tell the record test which bytes to compare.
    unsigned long req;
    bool channel; // the channel's entry; else entry 0 and no channel argument
    bool pointer; // takes a record pointer of the caller
    // Calls the function on channel chn (device-wide ones ignore it) with rec: null, or
    // 192 bytes that stand for the function's record.
    int32_t (*call)(int32_t chn, void *rec);
    // Brings the driver to where the request succeeds on channel chn.
    void (*prepare)(int32_t chn);
};

// Zeroed attributes for channels whose contents do not matter. GetAttr also writes into it in the
// entry sharing test, so no test should count on its bytes.
PCIV_CHN_ATTR_S s_attr{};

// Creating the channel opens its entry and logs a request, so tests clear the log between prepare
// and the call they measure. A failure here is recorded but does not end the test.
void CreateChn(int32_t c)
{
    EXPECT_EQ(ZK_MPI_PCIV_Create(c, &s_attr), 0);
}
// For Stop, whose row calls it on a channel that is already running.
void CreateStartChn(int32_t c)
{
    CreateChn(c);
    EXPECT_EQ(ZK_MPI_PCIV_Start(c), 0);
}
// For Hide, whose row calls it on a channel that is already shown.
void CreateShowChn(int32_t c)
{
    CreateChn(c);
    EXPECT_EQ(ZK_MPI_PCIV_Show(c), 0);
}
// Stands in where no preparation is needed, so that the tests can call prepare without checking it
// for null.
void Nothing(int32_t) {}

// A null rec stays null through the cast, which is how the tests get a null record to the
// function's own check.
template <typename T> T *As(void *rec)
{
    return static_cast<T *>(rec);
}

// The first ten rows work on a channel, the last six on the device as a whole. The lambdas capture
// nothing, because only then do they convert to the plain function pointers of Plain.
const Plain kPlain[] = {
    {"ZK_MPI_PCIV_Create", "PCIV_IOC_CREATE", PCIV_IOC_CREATE, true, true,
     [](int32_t c, void *r) { return ZK_MPI_PCIV_Create(c, As<PCIV_CHN_ATTR_S>(r)); }, Nothing},
    {"ZK_MPI_PCIV_Destroy", "PCIV_IOC_DESTROY", PCIV_IOC_DESTROY, true, false,
     [](int32_t c, void *) { return ZK_MPI_PCIV_Destroy(c); }, CreateChn},
    {"ZK_MPI_PCIV_SetAttr", "PCIV_IOC_SET_ATTR", PCIV_IOC_SET_ATTR, true, true,
     [](int32_t c, void *r) { return ZK_MPI_PCIV_SetAttr(c, As<PCIV_CHN_ATTR_S>(r)); }, CreateChn},
    {"ZK_MPI_PCIV_GetAttr", "PCIV_IOC_GET_ATTR", PCIV_IOC_GET_ATTR, true, true,
     [](int32_t c, void *r) { return ZK_MPI_PCIV_GetAttr(c, As<PCIV_CHN_ATTR_S>(r)); }, CreateChn},
    {"ZK_MPI_PCIV_Start", "PCIV_IOC_START", PCIV_IOC_START, true, false,
     [](int32_t c, void *) { return ZK_MPI_PCIV_Start(c); }, CreateChn},
    {"ZK_MPI_PCIV_Stop", "PCIV_IOC_STOP", PCIV_IOC_STOP, true, false,
     [](int32_t c, void *) { return ZK_MPI_PCIV_Stop(c); }, CreateStartChn},
    {"ZK_MPI_PCIV_Show", "PCIV_IOC_SHOW", PCIV_IOC_SHOW, true, false,
     [](int32_t c, void *) { return ZK_MPI_PCIV_Show(c); }, CreateChn},
    {"ZK_MPI_PCIV_Hide", "PCIV_IOC_HIDE", PCIV_IOC_HIDE, true, false,
     [](int32_t c, void *) { return ZK_MPI_PCIV_Hide(c); }, CreateShowChn},
    {"ZK_MPI_PCIV_SetPreProcCfg", "PCIV_IOC_SET_PREPROC_CFG", PCIV_IOC_SET_PREPROC_CFG, true, true,
     [](int32_t c, void *r) { return ZK_MPI_PCIV_SetPreProcCfg(c, As<PCIV_PREPROC_REC_S>(r)); }, CreateChn},
    {"ZK_MPI_PCIV_GetPreProcCfg", "PCIV_IOC_GET_PREPROC_CFG", PCIV_IOC_GET_PREPROC_CFG, true, true,
     [](int32_t c, void *r) { return ZK_MPI_PCIV_GetPreProcCfg(c, As<PCIV_PREPROC_REC_S>(r)); }, CreateChn},
    {"ZK_MPI_PCIV_DmaTask", "PCIV_IOC_DMA_TASK", PCIV_IOC_DMA_TASK, false, true,
     [](int32_t, void *r) {
         // The task holds a pointer, and the pattern bytes of a Record would make a wild one. The
         // row therefore builds a valid empty task over the front of the record, but leaves a null
         // record null so that the refusal can be tested.
         auto *task = As<PCIV_DMA_TASK_S>(r);
         if (task != nullptr)
             *task = PCIV_DMA_TASK_S{0, 0, &s_emptySeg};
         return ZK_MPI_PCIV_DmaTask(task);
     },
     Nothing},
    {"ZK_MPI_PCIV_GetLocalId", "PCIV_IOC_GET_LOCAL_ID", PCIV_IOC_GET_LOCAL_ID, false, false,
     [](int32_t, void *) { return ZK_MPI_PCIV_GetLocalId(); }, Nothing},
    {"ZK_MPI_PCIV_EnumChip", "PCIV_IOC_ENUM_CHIP", PCIV_IOC_ENUM_CHIP, false, true,
     [](int32_t, void *r) { return ZK_MPI_PCIV_EnumChip(As<PCIV_CHIPLIST_S>(r)); }, Nothing},
    {"ZK_MPI_PCIV_GetBaseWindow", "PCIV_IOC_GET_BASE_WINDOW", PCIV_IOC_GET_BASE_WINDOW, false, true,
     [](int32_t, void *r) { return ZK_MPI_PCIV_GetBaseWindow(2, As<PCIV_BASE_WIN_S>(r)); }, Nothing},
    {"ZK_MPI_PCIV_WinVbCreate", "PCIV_IOC_WINVB_CREATE", PCIV_IOC_WINVB_CREATE, false, true,
     [](int32_t, void *r) { return ZK_MPI_PCIV_WinVbCreate(As<PCIV_WINVB_REC_S>(r)); }, Nothing},
    {"ZK_MPI_PCIV_WinVbDestroy", "PCIV_IOC_WINVB_DESTROY", PCIV_IOC_WINVB_DESTROY, false, false,
     [](int32_t, void *) { return ZK_MPI_PCIV_WinVbDestroy(); },
     [](int32_t) {
         // WinVbDestroy is run after a successful WinVbCreate. Both go through entry 0, so this
         // does not add an open entry.
         PCIV_WINVB_REC_S rec{};
         EXPECT_EQ(ZK_MPI_PCIV_WinVbCreate(&rec), 0);
     }},
};

/* Room for the largest record, aligned for any of them, filled with a pattern. */
struct Record {
    // The bytes are cast to the record types, which hold 64-bit fields and pointers, so a plain
    // byte array without this alignment could be misaligned for them.
    alignas(8) uint8_t bytes[192];
    Record()
    {
        // Byte 0 is 3, byte 1 is 10, byte 36 is 255 and byte 37 wraps to 6. As 7 is odd, no value
        // repeats within 192 bytes, so a shifted or shortened copy shows. Two new records are
        // always equal.
        for (size_t i = 0; i < sizeof bytes; i++)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
};

/* The entry that carries the function's requests on channel chn. */
int32_t EntryOf(const Plain &p, int32_t chn)
{
    // Start on channel 3 uses entry 3, while DmaTask called with the same 3 uses entry 0.
    return p.channel ? chn : 0;
}

class PcivFrame : public PcivTest {
protected:
    /* Each case from the start: a new board for the device-wide functions, whose driver
     * state outlives descriptors; for channel functions closing the descriptors will do. */
    void Begin(const Plain &p)
    {
        // The tests count from here: after either way they expect no entry to be open, and the
        // first call that follows to be the first open.
        if (p.channel)
            Restart();
        else
            Fresh();
    }
};

std::string What(const Plain &p, int32_t chn)
{
    return std::string(p.name) + " on channel " + std::to_string(chn);
}

// Only reports what was found at load time. Reading the table here instead would show the state
// left by the fixture and by earlier tests.
TEST_F(PcivFrame, EveryEntryIsNotOpenWhenTheLibraryIsLoaded)
{
    EXPECT_TRUE(kAllEntriesClosedAtLoad);
}

TEST_F(PcivFrame, ChannelOutOfRangeIsRefusedBeforeAnythingElse)
{
    // With the device missing and a null record too: the range comes first.
    for (const Plain &p : kPlain) {
        if (!p.channel)
            continue;
        // The valid channels are 0 to 127, and the next test accepts 127. So 128 and -1 are the
        // nearest values outside, and the two extremes catch a check that loses the sign or
        // overflows.
        for (int32_t chn : {128, -1, 129, 1000, INT32_MAX, INT32_MIN}) {
            SCOPED_TRACE(What(p, chn));
            ClearFaultsAndLog();
            // Makes a wrong order visible: an open attempted before the range check would give
            // PCIV_ERR_DEV_OPEN and a message, and a pointer check done first would give
            // PCIV_ERR_NULL_ARG.
            zkb_fault_missing(ZKB_DEV_PCIV, 1);
            int32_t ret = 0;
            Printed pr = Capture([&] { ret = p.call(chn, nullptr); });
            EXPECT_EQ(ret, PCIV_ERR_BAD_CHANNEL);
            EXPECT_EQ(pr.out, "");
            EXPECT_EQ(pr.err, "");
            EXPECT_EQ(OpenEntries(), 0);
            EXPECT_TRUE(Log().empty());
        }
    }
}

TEST_F(PcivFrame, RequestGoesToTheEntryOfItsChannelOrToEntryZero)
{
    Record rec;
    for (const Plain &p : kPlain) {
        Begin(p);
        // For a channel function this runs 1, 2, 3 over channels 5, 0 and 127. A device-wide
        // function is called once and ends at 1.
        int opened = 0;
        for (int32_t chn : {5, 0, 127}) {
            SCOPED_TRACE(What(p, chn));
            // The channel means nothing to a device-wide function, so one pass is enough; further
            // passes would reuse entry 0 and break the count of open entries.
            if (!p.channel && chn != 0)
                continue;
            p.prepare(chn);
            // Drops the requests that prepare made, so that the log holds the measured call alone.
            zkb_pciv_log_clear();
            int32_t ret = -1;
            Printed pr = Capture([&] { ret = p.call(chn, rec.bytes); });
            EXPECT_EQ(ret, 0); // GetLocalId: the host is chip 0
            EXPECT_EQ(pr.out, p.req == PCIV_IOC_GET_BASE_WINDOW ? "~~PCIV_CHECK_OPEN ok\n" : "");
            EXPECT_EQ(pr.err, "");
            auto log = Log();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].request, p.req);
            EXPECT_GE(g_s32PcivFd[EntryOf(p, chn)], 0);
            EXPECT_EQ(log[0].fd, g_s32PcivFd[EntryOf(p, chn)]);
            // Only the entry that the function uses, one more per channel.
            EXPECT_EQ(OpenEntries(), ++opened);
        }
    }
}

TEST_F(PcivFrame, MissingDeviceIsReportedAndTriedAgainByTheNextCall)
{
    Record rec;
    for (const Plain &p : kPlain) {
        SCOPED_TRACE(p.name);
        Begin(p);
        zkb_fault_missing(ZKB_DEV_PCIV, 1);
        int32_t ret = 0;
        // A null record as well: the open comes before the pointer check.
        Printed pr = Capture([&] { ret = p.call(3, nullptr); });
        EXPECT_EQ(ret, PCIV_ERR_DEV_OPEN);
        EXPECT_EQ(pr.err, "open PCIV Error: No such file or directory\n");
        EXPECT_EQ(pr.out, "") << "no Func: line and no trace line";
        // The failed open must leave the entry marked as not open, otherwise the next call would
        // use a bad descriptor instead of trying again.
        EXPECT_LT(g_s32PcivFd[EntryOf(p, 3)], 0);
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 0);
        EXPECT_TRUE(Log().empty());

        // Still missing: tried again, and the lock was given back the first time.
        pr = Capture([&] { ret = p.call(3, rec.bytes); });
        // The call gets here only if the first one released the lock on its failure path; with the
        // lock still held it would block.
        EXPECT_EQ(ret, PCIV_ERR_DEV_OPEN);
        EXPECT_EQ(pr.err, "open PCIV Error: No such file or directory\n");

        zkb_fault_missing(ZKB_DEV_PCIV, 0);
        // The result is left unchecked on purpose: nothing was prepared, so the driver may refuse,
        // as it does for Start on a channel that was never created. What counts is that the device
        // is opened and the request arrives.
        Capture([&] { p.call(3, rec.bytes); });
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 1);
        EXPECT_GE(g_s32PcivFd[EntryOf(p, 3)], 0);
        // The two calls that could not open the device sent nothing, so this is the first request
        // in the log.
        ASSERT_EQ(Log().size(), 1u);
        EXPECT_EQ(Log()[0].request, p.req);
    }
}

TEST_F(PcivFrame, NullRecordIsRefusedAfterTheEntryWasOpened)
{
    for (const Plain &p : kPlain) {
        if (!p.pointer)
            continue;
        SCOPED_TRACE(p.name);
        Begin(p);
        int32_t ret = 0;
        // The device is present this time, so the call passes the open and stops at the pointer
        // check. The open entry and the empty log below show that order.
        Printed pr = Capture([&] { ret = p.call(3, nullptr); });
        EXPECT_EQ(ret, PCIV_ERR_NULL_ARG);
        EXPECT_EQ(pr.out, p.req == PCIV_IOC_GET_BASE_WINDOW ? "~~PCIV_CHECK_OPEN ok\n" : "");
        EXPECT_EQ(pr.err, "");
        EXPECT_TRUE(Log().empty());
        EXPECT_GE(g_s32PcivFd[EntryOf(p, 3)], 0);
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 1);

        // The entry stays open for the next call through it.
        int32_t fd = g_s32PcivFd[EntryOf(p, 3)];
        // Functions without a record, chosen to use the same entry again. Start fails because
        // channel 3 was never created, but its request is logged with the descriptor it used,
        // which is all that is compared.
        Capture([&] { p.channel ? ZK_MPI_PCIV_Start(3) : ZK_MPI_PCIV_GetLocalId(); });
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 1);
        ASSERT_EQ(Log().size(), 1u);
        EXPECT_EQ(Log()[0].fd, fd);
    }
}

TEST_F(PcivFrame, EachEntryIsOpenedOnceAndEntryZeroIsSharedWithDeviceWideCalls)
{
    // Channel 0 and the device-wide calls use the same entry, so Create, DmaTask and GetAttr
    // together open the device once and carry one descriptor.
    PCIV_DMA_TASK_S task{0, 0, &s_emptySeg};
    EXPECT_EQ(ZK_MPI_PCIV_Create(0, &s_attr), 0);
    EXPECT_EQ(ZK_MPI_PCIV_DmaTask(&task), 0);
    EXPECT_EQ(ZK_MPI_PCIV_GetAttr(0, &s_attr), 0);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 1);
    auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].fd, log[1].fd);
    EXPECT_EQ(log[1].fd, log[2].fd);

    // Now with channel 1, the calls alternate between entry 1 and entry 0. That gives two opens,
    // and log items 0 and 2 on one descriptor, 1 and 3 on the other.
    Fresh();
    EXPECT_EQ(ZK_MPI_PCIV_Create(1, &s_attr), 0);
    EXPECT_EQ(ZK_MPI_PCIV_DmaTask(&task), 0);
    EXPECT_EQ(ZK_MPI_PCIV_Start(1), 0);
    EXPECT_EQ(ZK_MPI_PCIV_DmaTask(&task), 0);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 2);
    log = Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_NE(log[0].fd, log[1].fd);
    EXPECT_EQ(log[0].fd, g_s32PcivFd[1]);
    EXPECT_EQ(log[2].fd, g_s32PcivFd[1]);
    EXPECT_EQ(log[1].fd, g_s32PcivFd[0]);
    EXPECT_EQ(log[3].fd, g_s32PcivFd[0]);

    // Destroying a channel is a request like any other: its entry stays open.
    int32_t fd1 = g_s32PcivFd[1];
    // Channel 1 was started above, so it is stopped before it is destroyed. The later Create then
    // succeeds through the same descriptor, and the count stays at 2.
    EXPECT_EQ(ZK_MPI_PCIV_Stop(1), 0);
    EXPECT_EQ(ZK_MPI_PCIV_Destroy(1), 0);
    EXPECT_EQ(g_s32PcivFd[1], fd1);
    EXPECT_EQ(ZK_MPI_PCIV_Create(1, &s_attr), 0);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 2);
}

TEST_F(PcivFrame, InterruptedRequestIsRepeatedUntilItCompletes)
{
    Record rec;
    for (const Plain &p : kPlain) {
        SCOPED_TRACE(p.name);
        Begin(p);
        p.prepare(4);
        zkb_pciv_log_clear();
        // Set after prepare, whose own requests would otherwise use up the interruptions. Three of
        // them and the completed request make the four log items expected below.
        zkb_fault_eintr(ZKB_DEV_PCIV, 3);
        int32_t ret = -1;
        Printed pr = Capture([&] { ret = p.call(4, rec.bytes); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(pr.out, p.req == PCIV_IOC_GET_BASE_WINDOW ? "~~PCIV_CHECK_OPEN ok\n" : "");
        EXPECT_EQ(pr.err, "");
        auto log = Log();
        ASSERT_EQ(log.size(), 4u);
        for (size_t i = 0; i < log.size(); i++) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_EQ(log[i].request, p.req);
            EXPECT_EQ(log[i].fd, g_s32PcivFd[EntryOf(p, 4)]);
            // Items 0 to 2 are the interrupted tries, item 3 is the one that completed. The caller
            // sees only the last result.
            EXPECT_EQ(log[i].result, i < 3 ? -1 : 0);
            if (i < 3) {
                EXPECT_EQ(log[i].err, EINTR);
            }
            // The same record each time.
            EXPECT_EQ(std::memcmp(log[i].arg, log[0].arg, log[0].arg_len), 0);
        }
    }
}

TEST_F(PcivFrame, CompletedRequestResultIsReturnedUnchangedWithoutAPrint)
{
    // Shared by all rows, since only results and output are checked here. The value -1 is not
    // among the results because it is how ioctl reports a failure, which has a test of its own.
    Record rec;
    // Anything but -1 is the driver's result, negative ones too.
    for (long result : {1L, 7L, 0x7fffffffL, -2L, static_cast<long>(PCIV_ERR_DMA_BUSY)}) {
        for (const Plain &p : kPlain) {
            SCOPED_TRACE(std::string(p.name) + " completing with " + std::to_string(result));
            // No preparation is needed: the completion is injected, so it does not matter whether
            // channel 6 exists in the driver.
            ClearFaultsAndLog();
            zkb_fault_ioctl(ZKB_DEV_PCIV, p.req, 0, 0, result);
            int32_t ret = 0;
            Printed pr = Capture([&] { ret = p.call(6, rec.bytes); });
            // The local id is only taken from a request that completed with 0.
            EXPECT_EQ(ret, p.req == PCIV_IOC_GET_LOCAL_ID ? -1 : static_cast<int32_t>(result));
            EXPECT_EQ(pr.out, p.req == PCIV_IOC_GET_BASE_WINDOW ? "~~PCIV_CHECK_OPEN ok\n" : "");
            EXPECT_EQ(pr.err, "");
            // A result other than 0 is still a completed request and must not be repeated; only
            // interruption leads to another try.
            ASSERT_EQ(Log().size(), 1u);
        }
    }
}

TEST_F(PcivFrame, BusyDmaEngineIsPassedThrough)
{
    PCIV_DMA_TASK_S task{0, 0, &s_emptySeg};
    // Two busy answers for three calls: the first two return the error and the third succeeds. If
    // the library repeated busy requests itself, the first call would already return 0.
    zkb_fault_dma_busy(2);
    int32_t first = 0, second = 0, third = -1;
    Printed pr = Capture([&] {
        first = ZK_MPI_PCIV_DmaTask(&task);
        second = ZK_MPI_PCIV_DmaTask(&task);
        third = ZK_MPI_PCIV_DmaTask(&task);
    });
    EXPECT_EQ(first, PCIV_ERR_DMA_BUSY);
    EXPECT_EQ(second, PCIV_ERR_DMA_BUSY);
    EXPECT_EQ(third, 0);
    EXPECT_EQ(pr.out, "");
    EXPECT_EQ(pr.err, "");
}

TEST_F(PcivFrame, FailedRequestPrintsTheSystemErrorAndTheFunctionsLine)
{
    struct Failure {
        int err;
        const char *text;
    };
    Record rec;
    // Two different errors, to show that the printed text follows errno and is not fixed.
    for (Failure f : {Failure{EINVAL, "Invalid argument"}, Failure{EIO, "Input/output error"}}) {
        for (const Plain &p : kPlain) {
            SCOPED_TRACE(std::string(p.name) + " failing with " + f.text);
            ClearFaultsAndLog();
            zkb_fault_ioctl(ZKB_DEV_PCIV, p.req, 0, f.err, 0);
            int32_t ret = 0;
            Printed pr = Capture([&] { ret = p.call(6, rec.bytes); });
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(pr.err, std::string("Ioctl Error: ") + f.text + "\n");
            std::string out = pr.out;
            if (p.req == PCIV_IOC_GET_BASE_WINDOW) {
                // GetBaseWindow prints its trace line before the request is made. It is checked to
                // be at the very start and then cut off, so that only the report is left for
                // ParseFuncLines.
                ASSERT_EQ(out.rfind("~~PCIV_CHECK_OPEN ok\n", 0), 0u) << out;
                out.erase(0, std::strlen("~~PCIV_CHECK_OPEN ok\n"));
            }
            bool ok = false;
            auto lines = ParseFuncLines(out, &ok);
            ASSERT_TRUE(ok) << out;
            ASSERT_EQ(lines.size(), 1u) << out;
            EXPECT_EQ(lines[0].func, p.name);
            // The field holds -1 as 32 bits for both failures, not the error number, which for
            // EINVAL would be 16 in hex. The error itself is seen only in the text on stderr.
            EXPECT_EQ(lines[0].errno_hex, "ffffffff");
            EXPECT_TRUE(RequestLine(p.name, p.req_name, lines[0].line));
        }
    }
}

TEST_F(PcivFrame, RequestInterruptedAndThenFailingIsReportedOnce)
{
    // Channel 9 does not exist in the driver: Start fails once the interruptions are over.
    zkb_fault_eintr(ZKB_DEV_PCIV, 2);
    int32_t ret = 0;
    Printed pr = Capture([&] { ret = ZK_MPI_PCIV_Start(9); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(pr.err, "Ioctl Error: Invalid argument\n");
    EXPECT_EQ(zktest::Count(pr.out, "Func:ZK_MPI_PCIV_Start,"), 1) << pr.out;
    // Two interrupted tries and the one that failed. The interruptions leave no message, so stderr
    // and stdout hold one report.
    EXPECT_EQ(Log().size(), 3u);
}

TEST_F(PcivFrame, RecordsGoToTheDriverAsTheCallerBuiltThem)
{
    for (const Plain &p : kPlain) {
        if (!p.pointer)
            continue;
        SCOPED_TRACE(p.name);
        Begin(p);
        p.prepare(2);
        zkb_pciv_log_clear();
        Record rec;
        // Keeps the bytes from before the call, since functions that read from the driver change
        // rec itself.
        Record before = rec;
        int32_t ret = -1;
        Capture([&] { ret = p.call(2, rec.bytes); });
        EXPECT_EQ(ret, 0);
        auto log = Log();
        ASSERT_EQ(log.size(), 1u);
        // The size comes from the request number, so the comparison covers exactly the bytes that
        // the request declares as its record.
        size_t size = _IOC_SIZE(p.req);
        if (_IOC_DIR(p.req) & _IOC_WRITE) {
            ASSERT_EQ(log[0].arg_len, size);
            // DmaTask and GetBaseWindow write into the record first; the rest pass it as is.
            Record expected = before;
            // The row's lambda built the task over the pattern, so the expected front is taken
            // from rec after the call, with the pattern kept behind it.
            if (p.req == PCIV_IOC_DMA_TASK)
                std::memcpy(expected.bytes, rec.bytes, sizeof(PCIV_DMA_TASK_S));
            // The row calls GetBaseWindow with chip id 2, which the function puts at the start of
            // the record before sending it. The rest must still be the pattern.
            if (p.req == PCIV_IOC_GET_BASE_WINDOW) {
                int32_t id = 2;
                std::memcpy(expected.bytes, &id, sizeof id);
            }
            EXPECT_EQ(std::memcmp(log[0].arg, expected.bytes, size), 0);
        }
        // Not an alternative to the block above: a request may go both ways, and then both what
        // was sent and what came back are compared.
        if (_IOC_DIR(p.req) & _IOC_READ) {
            // What the driver wrote is what the caller's record holds now.
            ASSERT_EQ(log[0].out_len, size);
            EXPECT_EQ(std::memcmp(log[0].out, rec.bytes, size), 0);
        }
        // Nothing written past the record.
        EXPECT_EQ(std::memcmp(rec.bytes + size, before.bytes + size, sizeof rec.bytes - size), 0);
    }
}

TEST_F(PcivFrame, ChannelAttributesAndConfigurationComeBackAsSet)
{
    Record attr, preproc;
    // Zeroed, while the 192 pattern bytes contain no zero, so a byte that the driver did not
    // return shows up as a difference.
    PCIV_CHN_ATTR_S got{};
    PCIV_PREPROC_REC_S gotCfg{};
    EXPECT_EQ(ZK_MPI_PCIV_Create(11, reinterpret_cast<PCIV_CHN_ATTR_S *>(attr.bytes)), 0);
    EXPECT_EQ(ZK_MPI_PCIV_SetPreProcCfg(11, reinterpret_cast<PCIV_PREPROC_REC_S *>(preproc.bytes)), 0);
    EXPECT_EQ(ZK_MPI_PCIV_GetAttr(11, &got), 0);
    EXPECT_EQ(ZK_MPI_PCIV_GetPreProcCfg(11, &gotCfg), 0);
    EXPECT_EQ(std::memcmp(&got, attr.bytes, sizeof got), 0);
    EXPECT_EQ(std::memcmp(&gotCfg, preproc.bytes, sizeof gotCfg), 0);
}

TEST_F(PcivFrame, DmaTaskChecksTheTaskAndItsSegmentListOnly)
{
    // Claims one segment but has no list. It is refused without a request, yet entry 0 is open
    // afterwards, because the open comes before the checks of the task.
    PCIV_DMA_TASK_S noList{1, 0, nullptr};
    int32_t ret = 0;
    Printed pr = Capture([&] { ret = ZK_MPI_PCIV_DmaTask(&noList); });
    EXPECT_EQ(ret, PCIV_ERR_NULL_ARG);
    EXPECT_EQ(pr.out + pr.err, "");
    EXPECT_TRUE(Log().empty());
    EXPECT_GE(g_s32PcivFd[0], 0);

    // No segments, a flag word the library knows nothing of: the driver's affair.
    PCIV_DMA_TASK_S empty{0, 0xdeadbeef, &s_emptySeg};
    EXPECT_EQ(ZK_MPI_PCIV_DmaTask(&empty), 0);
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, PCIV_IOC_DMA_TASK);
    auto sent = ArgAs<PCIV_DMA_TASK_S>(log[0]);
    EXPECT_EQ(sent.u32SegNum, 0u);
    EXPECT_EQ(sent.u32Flag, 0xdeadbeefu);
    // The driver gets the caller's own list pointer, not one to a copy made by the library.
    EXPECT_EQ(sent.pstSegList, &s_emptySeg);
}

TEST_F(PcivFrame, DmaTaskCopiesBetweenBusRegions)
{
    // 4096 + 3, so a copy that worked in whole words or stopped at 4096 bytes would lose the tail.
    const uint32_t len = 4099;
    uint64_t src = zkboard::bus::alloc(len), dst = zkboard::bus::alloc(len);
    ASSERT_NE(src, 0u);
    ASSERT_NE(dst, 0u);
    uint8_t *s = zkboard::bus::map(src, len), *d = zkboard::bus::map(dst, len);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(d, nullptr);
    // Gives 1, 14, 27 and so on, and repeats only after 256 bytes, so data copied from a slightly
    // wrong offset does not match.
    for (uint32_t i = 0; i < len; i++)
        s[i] = static_cast<uint8_t>(i * 13 + 1);
    PCIV_DMA_SEG_S seg{src, dst, len, 0};
    PCIV_DMA_TASK_S task{1, 0, &seg};
    EXPECT_EQ(ZK_MPI_PCIV_DmaTask(&task), 0);
    EXPECT_EQ(std::memcmp(s, d, len), 0);
}

TEST_F(PcivFrame, GetBaseWindowTracesTheOpenAndKeepsTheChipId)
{
    int32_t ret = 0;
    // The trace line appears although the call is refused, because it is printed after the open
    // and before the pointer check.
    Printed pr = Capture([&] { ret = ZK_MPI_PCIV_GetBaseWindow(2, nullptr); });
    EXPECT_EQ(ret, PCIV_ERR_NULL_ARG);
    EXPECT_EQ(pr.out, "~~PCIV_CHECK_OPEN ok\n");

    // Already open: the trace line all the same.
    PCIV_BASE_WIN_S win{};
    pr = Capture([&] { ret = ZK_MPI_PCIV_GetBaseWindow(2, &win); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(pr.out, "~~PCIV_CHECK_OPEN ok\n");
    EXPECT_EQ(win.s32PciDevId, 2);
    EXPECT_NE(win.u64PfWinAddr, 0u);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIV), 1);

    // The id is written even when the request then fails, and gets no range check.
    struct IdCase {
        int32_t id;
        int err;
    };
    // The first case fails through the injected error with an id that worked above. The other two
    // have no fault set: the library lets the ids through and the driver refuses them, so a
    // request is logged for each.
    for (IdCase c : {IdCase{2, EINVAL}, IdCase{-5, 0}, IdCase{INT32_MAX, 0}}) {
        SCOPED_TRACE("chip id " + std::to_string(c.id));
        zkb_pciv_log_clear();
        if (c.err != 0)
            zkb_fault_ioctl(ZKB_DEV_PCIV, PCIV_IOC_GET_BASE_WINDOW, 0, c.err, 0);
        // Overwrites the id left by the previous call. The filler matches none of the ids in the
        // cases, so a correct id afterwards must have been written by this call.
        std::memset(&win, 0x5a, sizeof win);
        pr = Capture([&] { ret = ZK_MPI_PCIV_GetBaseWindow(c.id, &win); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(win.s32PciDevId, c.id);
        EXPECT_EQ(zktest::Count(pr.out, "Func:ZK_MPI_PCIV_GetBaseWindow,"), 1) << pr.out;
        auto log = Log();
        ASSERT_EQ(log.size(), 1u);
        // The id is already in the record as sent, so it was written before the request and not
        // filled in after the failure.
        EXPECT_EQ(ArgAs<PCIV_BASE_WIN_S>(log[0]).s32PciDevId, c.id);
    }
}

TEST_F(PcivFrame, GetLocalIdIsTheIdTheDriverWroteOnlyWhenItCompletedWithZero)
{
    struct Case {
        const char *what;
        const char *chip; // ZKBOARD_CHIP for the driver
        int err;          // injected failure, or
        long result;      // injected completion (not carried out), or -1: none
        int32_t expected;
        bool report;
    };
    // In the fourth case the request completes with 0 but nothing is written. The answer must then
    // be -1, since 0 would pass for a real chip id. The third case completes with 5, which is
    // neither taken as the id nor reported as an error.
    const Case cases[] = {
        {"driver writes 1", "1", 0, -1, 1, false},  {"driver writes 0", "0", 0, -1, 0, false},
        {"completes with 5", "1", 0, 5, -1, false}, {"completes with 0 without writing", "1", 0, 0, -1, false},
        {"fails", "1", EINVAL, 0, -1, true},
    };
    const char *saved = std::getenv("ZKBOARD_CHIP");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable. If it was not set, "0" is put in its place.
    std::string savedChip = saved ? saved : "0";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        setenv("ZKBOARD_CHIP", c.chip, 1);
        // The first two cases set no fault and let the driver answer with the chip number from the
        // environment.
        if (c.err != 0 || c.result != -1)
            zkb_fault_ioctl(ZKB_DEV_PCIV, PCIV_IOC_GET_LOCAL_ID, 0, c.err, c.result);
        int32_t ret = 0;
        Printed pr = Capture([&] { ret = ZK_MPI_PCIV_GetLocalId(); });
        // Put back before the first check, because an ASSERT that fails leaves the test at once
        // and later tests would run with the wrong chip.
        setenv("ZKBOARD_CHIP", savedChip.c_str(), 1);
        EXPECT_EQ(ret, c.expected);
        EXPECT_EQ(zktest::Count(pr.out, "Func:ZK_MPI_PCIV_GetLocalId,Line:"), c.report ? 1 : 0) << pr.out;
        EXPECT_EQ(pr.err, c.report ? "Ioctl Error: Invalid argument\n" : "");
        auto log = Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].fd, g_s32PcivFd[0]);
        // Only where the driver really carried out the request is there an id in the logged output
        // to compare with the returned one.
        if (c.err == 0 && c.result == -1) {
            ASSERT_EQ(log[0].out_len, sizeof(int32_t));
            EXPECT_EQ(OutAs<int32_t>(log[0]), c.expected);
        }
    }
}

TEST_F(PcivFrame, EnumChipFillsTheCallersList)
{
    PCIV_CHIPLIST_S list;
    // A filler that the check at the end looks for: if the list still held it throughout, the
    // driver's answer never reached the caller.
    std::memset(&list, 0x77, sizeof list);
    EXPECT_EQ(ZK_MPI_PCIV_EnumChip(&list), 0);
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].out_len, sizeof list);
    EXPECT_EQ(std::memcmp(log[0].out, &list, sizeof list), 0);
    PCIV_CHIPLIST_S untouched;
    std::memset(&untouched, 0x77, sizeof untouched);
    // Equality with the logged output alone would not prove that anything was filled in; the list
    // must also differ from the filler.
    EXPECT_NE(std::memcmp(&list, &untouched, sizeof list), 0);
}

} // namespace
} // namespace pcivtest
