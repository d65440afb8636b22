/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The /dev/pciv driver model through raw system calls: request codes and
 * sizes, the channel life cycle, kept records, buffers from bus memory, DMA
 * tasks, chip ids and base windows. Codes are the driver's table values
 * written out, not taken from any header.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zkboard/devices.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"

namespace {

namespace dev = zkboard::dev;
// Short names for the constants of the driver model. The malformed codes further down are written
// out as numbers instead, mostly one field away from one of these.
constexpr unsigned long kCreate = dev::kPcivCreate, kDestroy = dev::kPcivDestroy, kSetAttr = dev::kPcivSetAttr,
                        kGetAttr = dev::kPcivGetAttr, kStart = dev::kPcivStart, kStop = dev::kPcivStop,
                        kMalloc = dev::kPcivMalloc, kFree = dev::kPcivFree, kMallocChnBuf = dev::kPcivMallocChnBuf,
                        kFreeChnBuf = dev::kPcivFreeChnBuf, kGetBaseWindow = dev::kPcivGetBaseWindow,
                        kGetLocalId = dev::kPcivGetLocalId, kEnumChip = dev::kPcivEnumChip,
                        kDmaTask = dev::kPcivDmaTask, kWinVbCreate = dev::kPcivWinVbCreate,
                        kWinVbDestroy = dev::kPcivWinVbDestroy, kShow = dev::kPcivShow, kHide = dev::kPcivHide,
                        kSetPreProc = dev::kPcivSetPreProc, kGetPreProc = dev::kPcivGetPreProc;
// Arrives as the result of ioctl and not through errno, so req() passes it on unchanged.
constexpr int32_t kDmaBusy = dev::kPcivErrDmaBusy;

using MallocRec = dev::PcivMalloc;
using ChnBufRec = dev::PcivMallocChnBuf;
using BaseWinRec = dev::PcivBaseWin;
using DmaTaskRec = dev::PcivDmaTask;
using DmaSegRec = dev::PcivDmaSeg;

// Pads to eight digits, so that direction, size, type and number can be read off a failure message
// in fixed places.
std::string name_of(unsigned long code)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX", code);
    return buf;
}

// The Board is a member and so exists before SetUp opens the device, and it outlives the closes in
// TearDown. Injected faults are cleared on both sides of a test, so one that was armed and not
// used up cannot reach the next test.
class PcivDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        zkb_fault_reset();
        fd_ = open_dev();
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        zkb_fault_reset();
    }

    // Every descriptor is recorded for TearDown, even a failed one, for which close merely returns
    // an error. The check is an EXPECT because ASSERT cannot leave a function that returns a
    // value. Read-only access is enough, also for requests that fill a record.
    int open_dev()
    {
        int fd = open(dev::kPcivPath, O_RDONLY);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        fds_.push_back(fd);
        return fd;
    }

    // The request's result, or -errno when it failed.
    static long req(int fd, unsigned long code, void *arg = nullptr)
    {
        // Folding errno into the result lets a test compare one number: 0 or a positive value is
        // the request's own answer, and a failure with EINVAL becomes -EINVAL.
        errno = 0;
        long r = ioctl(fd, code, arg);
        return r == -1 ? -errno : r;
    }

    // Returns the bus address that the driver wrote into the record. After a refusal the test is
    // marked failed, and the result is 0 unless the driver changed the field.
    uint64_t dev_malloc(uint32_t size)
    {
        MallocRec m{0, size, 0};
        EXPECT_EQ(req(fd_, kMalloc, &m), 0);
        return m.u64PhyAddr;
    }

    // The record carries the count and the address of the list as a 64-bit number, so the vector
    // must live until the request returns; the by-value parameter sees to that. An empty vector
    // sends a count of 0.
    long dma(std::vector<DmaSegRec> segs)
    {
        DmaTaskRec t{static_cast<uint32_t>(segs.size()), 0, reinterpret_cast<uint64_t>(segs.data())};
        return req(fd_, kDmaTask, &t);
    }

    zkboard::Board board_;
    int fd_ = -1;
    // A test that closes one of these itself must also remove it from the list, or TearDown closes
    // the same number again.
    std::vector<int> fds_;
};

TEST_F(PcivDev, EveryRequestOfTheTableCompletesInALifeCycle)
{
    std::array<uint8_t, 192> attr{};
    std::array<uint8_t, 8> pre{};
    std::array<uint8_t, 128> chips{};
    std::array<uint8_t, 68> winvb{};
    MallocRec m{0, 4096, 0};
    // Channel number 9, index 0, 4096 bytes; the index variable below is 0 as well, so kFreeChnBuf
    // gives back exactly this buffer.
    ChnBufRec cb{9, 0, 0, 4096, 0};
    uint32_t index = 0;
    BaseWinRec win{1, 0, 0, 0, 0, 0};
    int32_t local = -1;
    DmaSegRec seg{};
    // The count is 0, so the task succeeds with nothing to copy, although the segment it points to
    // is all zeros.
    DmaTaskRec task{0, 0, reinterpret_cast<uint64_t>(&seg)};
    // The rows run from top to bottom and build on each other: create comes first, stop precedes
    // destroy, and each free follows its allocation. The table holds pointers, so kFree reads the
    // address that kMalloc has stored in m by then.
    struct Step {
        unsigned long code;
        void *arg;
    } steps[] = {
        {kCreate, attr.data()},    {kSetAttr, attr.data()},
        {kGetAttr, attr.data()},   {kStart, nullptr},
        {kShow, nullptr},          {kHide, nullptr},
        {kStop, nullptr},          {kSetPreProc, pre.data()},
        {kGetPreProc, pre.data()}, {kMalloc, &m},
        {kFree, &m.u64PhyAddr},    {kMallocChnBuf, &cb},
        {kFreeChnBuf, &index},     {kGetBaseWindow, &win},
        {kGetLocalId, &local},     {kEnumChip, chips.data()},
        {kDmaTask, &task},         {kWinVbCreate, winvb.data()},
        {kWinVbDestroy, nullptr},  {kDestroy, nullptr},
    };
    for (const Step &s : steps)
        EXPECT_EQ(req(fd_, s.code, s.arg), 0) << "request " << name_of(s.code);
}

TEST_F(PcivDev, CodesOutsideTheTableAreNotADeviceRequest)
{
    // Larger than the biggest size in the codes below, 0xC1 or 193 bytes, so a request carried out
    // by mistake writes inside the array, where the pattern shows it.
    std::array<uint8_t, 256> rec;
    rec.fill(0x5A);
    // Create is 0x40C04300: direction bits 01, size 0xC0 or 192, type 0x43, number 0. 0x40BF4300
    // and 0x40C14300 ask for 191 and 193 bytes, so the size has to match exactly and not just be
    // large enough.
    const unsigned long codes[] = {
        0x0000430A, 0x0000430F,             // numbers 10 and 15
        0x40BF4300, 0x40C14300,             // Create with a wrong size
        0x80C04300, 0xC0C04300, 0x00004300, // Create with a wrong direction
        0x40C04303, 0x0004430C, 0x4008430C, // GetAttr written, GetLocalId without or with a wrong record
        0x40104306, 0x00004307, 0xC010430E, // Malloc one-way, Free without record, DmaTask as both ways
        0x40C04400,                         // Create's bits with another type letter
        0x00004316, 0x000043FF,             // past the last number
    };
    for (unsigned long code : codes) {
        EXPECT_EQ(req(fd_, code, rec.data()), -ENOTTY) << name_of(code);
        for (uint8_t b : rec)
            ASSERT_EQ(b, 0x5A) << name_of(code) << " wrote into its argument";
    }
    // None of them acted: the descriptor still has no channel.
    EXPECT_EQ(req(fd_, kStart), -EINVAL);
}

TEST_F(PcivDev, RecordsAreKeptAndReturnedByteForByte)
{
    std::array<uint8_t, 192> a, b, out;
    for (int i = 0; i < 192; ++i) {
        // a runs 1, 8, 15 and so on, b runs down from 255. No position holds the same byte in
        // both, so any byte left over from the first record shows after SetAttr.
        a[i] = static_cast<uint8_t>(i * 7 + 1);
        b[i] = static_cast<uint8_t>(255 - i);
    }
    std::array<uint8_t, 8> pre{}, pre_out;
    // Filled with 0xEE so that the zeros expected from a new channel must have been written by the
    // request.
    pre_out.fill(0xEE);
    ASSERT_EQ(req(fd_, kCreate, a.data()), 0);
    out.fill(0);
    ASSERT_EQ(req(fd_, kGetAttr, out.data()), 0);
    EXPECT_EQ(out, a);
    ASSERT_EQ(req(fd_, kSetAttr, b.data()), 0);
    ASSERT_EQ(req(fd_, kGetAttr, out.data()), 0);
    EXPECT_EQ(out, b);

    ASSERT_EQ(req(fd_, kGetPreProc, pre_out.data()), 0);
    EXPECT_EQ(pre_out, pre) << "a channel starts with a zero pre-processing config";
    pre = {1, 2, 3, 4, 0xF5, 0xF6, 0xF7, 0xF8};
    ASSERT_EQ(req(fd_, kSetPreProc, pre.data()), 0);
    // Cleared first, so the values can only come from the driver.
    pre_out.fill(0);
    ASSERT_EQ(req(fd_, kGetPreProc, pre_out.data()), 0);
    EXPECT_EQ(pre_out, pre);

    // A channel on another descriptor has its own records.
    int other = open_dev();
    std::array<uint8_t, 192> zero{};
    // Creating succeeds although fd_ already has a channel: each descriptor carries its own, and
    // the last two checks show that neither overwrites the other.
    ASSERT_EQ(req(other, kCreate, zero.data()), 0);
    ASSERT_EQ(req(other, kGetAttr, out.data()), 0);
    EXPECT_EQ(out, zero);
    ASSERT_EQ(req(fd_, kGetAttr, out.data()), 0);
    EXPECT_EQ(out, b);
}

TEST_F(PcivDev, ChannelStateTransitions)
{
    std::array<uint8_t, 192> attr{};
    std::array<uint8_t, 8> pre{};
    // One descriptor goes through all rows, so each expectation depends on the rows above it; a
    // row added or moved shifts the state for the rest. Started and shown are separate: show works
    // on a stopped channel, and only a started one refuses to be destroyed. The channel destroyed
    // while shown is followed by a new one that is hidden, so destroying clears that state too.
    struct Step {
        const char *what;
        unsigned long code;
        void *arg;
        long expect;
    } steps[] = {
        {"start before create", kStart, nullptr, -EINVAL},
        {"destroy before create", kDestroy, nullptr, -EINVAL},
        {"set attr before create", kSetAttr, attr.data(), -EINVAL},
        {"get attr before create", kGetAttr, attr.data(), -EINVAL},
        {"show before create", kShow, nullptr, -EINVAL},
        {"pre-proc before create", kSetPreProc, pre.data(), -EINVAL},
        {"create", kCreate, attr.data(), 0},
        {"create twice", kCreate, attr.data(), -EEXIST},
        {"stop while stopped", kStop, nullptr, -EINVAL},
        {"hide while hidden", kHide, nullptr, -EINVAL},
        {"start", kStart, nullptr, 0},
        {"start twice", kStart, nullptr, -EBUSY},
        {"destroy while started", kDestroy, nullptr, -EBUSY},
        {"show", kShow, nullptr, 0},
        {"show twice", kShow, nullptr, -EBUSY},
        {"hide", kHide, nullptr, 0},
        {"hide twice", kHide, nullptr, -EINVAL},
        {"stop", kStop, nullptr, 0},
        {"show while stopped", kShow, nullptr, 0},
        {"destroy while shown but stopped", kDestroy, nullptr, 0},
        {"start after destroy", kStart, nullptr, -EINVAL},
        {"hide after destroy", kHide, nullptr, -EINVAL},
        {"create again", kCreate, attr.data(), 0},
        {"a new channel is stopped", kStop, nullptr, -EINVAL},
        {"and hidden", kHide, nullptr, -EINVAL},
    };
    for (const Step &s : steps)
        EXPECT_EQ(req(fd_, s.code, s.arg), s.expect) << s.what;
}

TEST_F(PcivDev, ANullRecordFailsWithEfault)
{
    // No channel exists here, and kGetAttr still gives EFAULT where a valid record would give
    // EINVAL: the record is checked before the state of the channel.
    for (unsigned long code : {kCreate, kGetAttr, kMalloc, kFree, kGetLocalId, kEnumChip, kDmaTask, kWinVbCreate})
        EXPECT_EQ(req(fd_, code, nullptr), -EFAULT) << name_of(code);
}

TEST_F(PcivDev, DriverBuffersComeFromBusMemory)
{
    // 10000 is no multiple of 4096, so sizes need not be whole pages.
    uint64_t a = dev_malloc(4096), b = dev_malloc(10000);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Two ranges are apart when either one ends at or before the start of the other; the driver
    // may hand them out in any order.
    EXPECT_TRUE(a + 4096 <= b || b + 10000 <= a) << std::hex << a << " and " << b << " overlap";
    uint8_t *pa = zkboard::bus::map(a, 4096), *pb = zkboard::bus::map(b, 10000);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    std::memset(pa, 0x11, 4096);
    std::memset(pb, 0x22, 10000);
    // Read after the second buffer was filled: the last byte of the first would be 0x22 if both
    // mappings led to the same memory.
    EXPECT_EQ(pa[4095], 0x11);
    EXPECT_EQ(pb[0], 0x22);

    // a + 16 lies inside a live buffer, but a free must name the exact start. The three refused
    // calls must also leave a in place, since the proper free comes after them.
    uint64_t host = zkboard::bus::host_dma_addr(), unknown = a + 16, zero = 0;
    EXPECT_EQ(req(fd_, kFree, &host), -EINVAL) << "the host DMA buffer is not a driver buffer";
    EXPECT_EQ(req(fd_, kFree, &unknown), -EINVAL);
    EXPECT_EQ(req(fd_, kFree, &zero), -EINVAL);
    EXPECT_EQ(req(fd_, kFree, &a), 0);
    EXPECT_EQ(req(fd_, kFree, &a), -EINVAL) << "freed twice";
    EXPECT_EQ(zkboard::bus::map(a, 4096), nullptr) << "a freed buffer is no bus region any more";
    EXPECT_NE(zkboard::bus::map(host, 4096), nullptr);

    MallocRec m{0, 0, 0};
    EXPECT_EQ(req(fd_, kMalloc, &m), -EINVAL) << "size 0";
    // A refused request leaves the address field as it was.
    EXPECT_EQ(m.u64PhyAddr, 0u);
    // Device-wide buffers belong to the board, not to the descriptor they came on.
    int other = open_dev();
    EXPECT_EQ(req(other, kFree, &b), 0);
}

TEST_F(PcivDev, ChannelBuffersByIndex)
{
    std::array<uint8_t, 192> attr{};
    // The fields are channel number, index, a zero, size and address. The same record is sent
    // again once the channel exists.
    ChnBufRec r{5, 0, 0, 8192, 0};
    uint32_t index = 0;
    EXPECT_EQ(req(fd_, kMallocChnBuf, &r), -EINVAL) << "no channel yet";
    ASSERT_EQ(req(fd_, kCreate, attr.data()), 0);

    ASSERT_EQ(req(fd_, kMallocChnBuf, &r), 0);
    uint64_t first = r.u64PhyAddr;
    ASSERT_NE(zkboard::bus::map(first, 8192), nullptr);
    // 15 is the highest index, as 16 is refused below. The first accepted request has tied this
    // descriptor to number 5, so later requests must keep using it.
    r = {5, 15, 0, 100, 0};
    ASSERT_EQ(req(fd_, kMallocChnBuf, &r), 0);
    uint64_t last = r.u64PhyAddr;
    EXPECT_TRUE(first + 8192 <= last || last + 100 <= first);

    struct Case {
        const char *what;
        ChnBufRec rec;
    } refused[] = {
        {"index held", {5, 0, 0, 64, 0}},  {"index 16", {5, 16, 0, 64, 0}},
        {"size 0", {5, 1, 0, 0, 0}},       {"another channel number", {6, 1, 0, 64, 0}},
        {"channel -1", {-1, 1, 0, 64, 0}}, {"channel 128", {128, 1, 0, 64, 0}},
    };
    // Copied on purpose: the driver needs a record it may write to, and the address starts at 0 so
    // that a value stored despite the refusal is seen.
    for (Case c : refused) {
        EXPECT_EQ(req(fd_, kMallocChnBuf, &c.rec), -EINVAL) << c.what;
        EXPECT_EQ(c.rec.u64PhyAddr, 0u) << c.what;
    }
    // Channel 5 is taken: a channel on another descriptor cannot go by it.
    int other = open_dev();
    ASSERT_EQ(req(other, kCreate, attr.data()), 0);
    ChnBufRec o{5, 0, 0, 64, 0};
    EXPECT_EQ(req(other, kMallocChnBuf, &o), -EINVAL);
    // 127 is accepted and 128 was refused above, so it is the highest channel number. The failed
    // try with 5 has not tied this descriptor to anything.
    o.s32ChnId = 127;
    EXPECT_EQ(req(other, kMallocChnBuf, &o), 0);

    // Only the index is passed; the channel follows from the descriptor. Held at this point are 0
    // and 15, so 1 is in range but empty, and 16 is out of range.
    index = 1;
    EXPECT_EQ(req(fd_, kFreeChnBuf, &index), -EINVAL) << "index not held";
    index = 16;
    EXPECT_EQ(req(fd_, kFreeChnBuf, &index), -EINVAL);
    index = 0;
    EXPECT_EQ(req(fd_, kFreeChnBuf, &index), 0);
    EXPECT_EQ(zkboard::bus::map(first, 8192), nullptr);
    EXPECT_EQ(req(fd_, kFreeChnBuf, &index), -EINVAL) << "freed twice";

    // Destroying the channel gives its remaining buffers back; so does closing a descriptor.
    ASSERT_EQ(req(fd_, kDestroy), 0);
    // Index 15 was never freed by hand, so its region can only have gone with the channel.
    EXPECT_EQ(zkboard::bus::map(last, 100), nullptr);
    uint64_t others = o.u64PhyAddr;
    ASSERT_NE(zkboard::bus::map(others, 64), nullptr);
    close(other);
    // The descriptor opened last is the last entry, so this removes the one just closed and keeps
    // TearDown from closing its number again.
    fds_.pop_back();
    EXPECT_EQ(zkboard::bus::map(others, 64), nullptr);
}

TEST_F(PcivDev, DmaTaskCopiesEachSegment)
{
    uint64_t src = dev_malloc(8192), dst = dev_malloc(8192);
    uint8_t *s = zkboard::bus::map(src, 8192), *d = zkboard::bus::map(dst, 8192);
    ASSERT_TRUE(s && d);
    for (int i = 0; i < 8192; ++i)
        s[i] = static_cast<uint8_t>(i * 13 + 5);
    std::memset(d, 0xCC, 8192);
    // Each segment is source, destination, length and a zero. The first fills bytes 100 to 1099,
    // the second bytes 0 to 6, the third just the last byte; lengths of 1000, 7 and 1 leave no
    // room for rounding. As an example, byte 0 must become s[5000], which is 5000 * 13 + 5 =
    // 65005, or 237 in a byte.
    ASSERT_EQ(dma({{src, dst + 100, 1000, 0}, {src + 5000, dst, 7, 0}, {src + 8191, dst + 8191, 1, 0}}), 0);
    for (int i = 0; i < 8192; ++i) {
        // Bytes outside the three segments must keep the 0xCC fill, which catches a copy that runs
        // too long.
        uint8_t want = 0xCC;
        if (i >= 100 && i < 1100)
            want = s[i - 100];
        else if (i < 7)
            want = s[5000 + i];
        else if (i == 8191)
            want = s[8191];
        ASSERT_EQ(d[i], want) << "destination byte " << i;
    }
    // Into the host DMA buffer, as the ring transfer and the slave see it.
    uint64_t host = zkboard::bus::host_dma_addr();
    // The address is 64 bytes into the buffer: a range has to lie inside a region, not begin at
    // its start.
    ASSERT_EQ(dma({{src, host + 64, 256, 0}}), 0);
    EXPECT_EQ(std::memcmp(zkboard::bus::map(host + 64, 256), s, 256), 0);
    // No segments: nothing to do.
    EXPECT_EQ(dma({}), 0);
}

TEST_F(PcivDev, DmaRangeOutsideEveryRegionFailsAndCopiesNothing)
{
    uint64_t src = dev_malloc(4096), dst = dev_malloc(4096);
    uint8_t *s = zkboard::bus::map(src, 4096), *d = zkboard::bus::map(dst, 4096);
    ASSERT_TRUE(s && d);
    std::memset(s, 0x77, 4096);
    std::memset(d, 0x00, 4096);
    // In the first two rows 4000 + 200 = 4200 runs 104 bytes past a region of 4096. In the last
    // one the start is 9 below 2^64, so adding 16 wraps to 7, and a check that compares only the
    // computed end with a limit would let it pass.
    struct Case {
        const char *what;
        DmaSegRec bad;
    } cases[] = {
        {"source past the end of its region", {src + 4000, dst, 200, 0}},
        {"destination past the end of its region", {src, dst + 4000, 200, 0}},
        {"source at bus address 0", {0, dst, 16, 0}},
        {"destination far beyond the bus", {src, 0x7FFF00000000ull, 16, 0}},
        {"a range that wraps around", {src, ~0ull - 8, 16, 0}},
    };
    for (const Case &c : cases) {
        // A good segment first: it must not be carried out either.
        EXPECT_EQ(dma({{src, dst, 64, 0}, c.bad}), -EFAULT) << c.what;
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ(d[i], 0) << c.what << ": destination byte " << i << " written";
    }
    // An unreadable segment list fails the same way.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The page is mapped but may not be read, so the driver has to report the bad list as an error
    // instead of faulting in the calling process.
    DmaTaskRec t{1, 0, reinterpret_cast<uint64_t>(page)};
    EXPECT_EQ(req(fd_, kDmaTask, &t), -EFAULT);
    munmap(page, 4096);
    // A null list is an error only because the count is 1; with a count of 0 the task succeeds, as
    // the copy test shows.
    DmaTaskRec null_list{1, 0, 0};
    EXPECT_EQ(req(fd_, kDmaTask, &null_list), -EFAULT);
}

TEST_F(PcivDev, DmaBusyCompletesWithTheCodeAndCopiesNothing)
{
    uint64_t src = dev_malloc(4096), dst = dev_malloc(4096);
    uint8_t *s = zkboard::bus::map(src, 4096), *d = zkboard::bus::map(dst, 4096);
    ASSERT_TRUE(s && d);
    std::memset(s, 0x42, 4096);
    // Arms the fault for the next two tasks only; the third, after the loop, must copy as usual.
    zkb_fault_dma_busy(2);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        std::vector<DmaSegRec> segs{{src, dst, 4096, 0}};
        DmaTaskRec t{1, 0, reinterpret_cast<uint64_t>(segs.data())};
        // Compared with the raw result of ioctl: the call itself completes, and the busy state is
        // in the value it returns. A caller that looks only for -1 would take the copy as done.
        EXPECT_EQ(ioctl(fd_, kDmaTask, &t), kDmaBusy) << "task " << i;
        // The test never fills d, so this also relies on a new driver buffer reading as zeros.
        EXPECT_EQ(d[0], 0);
        EXPECT_EQ(d[4095], 0);
    }
    EXPECT_EQ(dma({{src, dst, 4096, 0}}), 0) << "the engine is free again";
    EXPECT_EQ(d[0], 0x42);
    EXPECT_EQ(d[4095], 0x42);
}

TEST_F(PcivDev, LocalIdChipListAndBaseWindows)
{
    int32_t id = -1;
    ASSERT_EQ(req(fd_, kGetLocalId, &id), 0);
    EXPECT_EQ(id, 0) << "the board sets ZKBOARD_CHIP=0 for its own process";
    const char *saved = std::getenv("ZKBOARD_CHIP");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    setenv("ZKBOARD_CHIP", "3", 1);
    // The descriptor was opened as chip 0 and now answers 3: this device looks at the variable on
    // each request, while /dev/mcc_userdev keeps the chip of the open.
    EXPECT_EQ(req(fd_, kGetLocalId, &id), 0);
    EXPECT_EQ(id, 3);
    if (saved)
        setenv("ZKBOARD_CHIP", keep.c_str(), 1);
    else
        unsetenv("ZKBOARD_CHIP");

    // A count and 31 ids make 4 + 31 * 4 = 128 bytes, the size the request expects.
    struct {
        uint32_t count;
        int32_t ids[31];
    } list;
    static_assert(sizeof list == 128);
    std::memset(&list, 0x5A, sizeof list);
    ASSERT_EQ(req(fd_, kEnumChip, &list), 0);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.ids[0], 0);
    EXPECT_EQ(list.ids[1], 1);
    // Entries behind the count are set to -1 and not left at the fill pattern, so the list can be
    // read by count or by end mark.
    for (int i = 2; i < 31; ++i)
        EXPECT_EQ(list.ids[i], -1) << "entry " << i;

    // Each chip's windows lie 0x10000000 above those of the chip before it. For chip 31 that is 31
    // * 0x10000000 = 0x1F0000000, which added to the first base 0x1000000000 gives 0x11F0000000.
    struct Case {
        int32_t chip;
        uint64_t np, pf, cfg;
    } cases[] = {
        {0, 0x1000000000, 0x2000000000, 0x3000000000},
        {1, 0x1010000000, 0x2010000000, 0x3010000000},
        {31, 0x11F0000000, 0x21F0000000, 0x31F0000000},
    };
    for (const Case &c : cases) {
        BaseWinRec w;
        // Only the chip number is set after the fill, so any field that the driver leaves alone
        // still reads as 0xEE bytes.
        std::memset(&w, 0xEE, sizeof w);
        w.s32PciDevId = c.chip;
        ASSERT_EQ(req(fd_, kGetBaseWindow, &w), 0) << "chip " << c.chip;
        EXPECT_EQ(w.s32PciDevId, c.chip);
        EXPECT_EQ(w.u64NpWinAddr, c.np) << "chip " << c.chip;
        EXPECT_EQ(w.u64PfWinAddr, c.pf) << "chip " << c.chip;
        EXPECT_EQ(w.u64CfgWinAddr, c.cfg) << "chip " << c.chip;
        EXPECT_EQ(w.u32Reserved, 0xEEEEEEEEu) << "bytes 4..7 are not the driver's";
        EXPECT_EQ(w.u64Reserved, 0xEEEEEEEEEEEEEEEEull) << "bytes 32..39 are not the driver's";
    }
    // The values just outside the range 0 to 31; the record must come back without an address.
    for (int32_t chip : {-1, 32}) {
        BaseWinRec w{chip, 0, 0, 0, 0, 0};
        EXPECT_EQ(req(fd_, kGetBaseWindow, &w), -EINVAL) << "chip " << chip;
        EXPECT_EQ(w.u64PfWinAddr, 0u);
    }
}

TEST_F(PcivDev, WindowBufferCreateAndDestroy)
{
    std::array<uint8_t, 68> rec{};
    EXPECT_EQ(req(fd_, kWinVbDestroy), -EINVAL) << "none yet";
    EXPECT_EQ(req(fd_, kWinVbCreate, rec.data()), 0);
    int other = open_dev();
    EXPECT_EQ(req(other, kWinVbCreate, rec.data()), -EBUSY) << "one window buffer per device";
    // The window buffer belongs to the device, so a descriptor that did not create it may destroy
    // it, and the creator then finds none.
    EXPECT_EQ(req(other, kWinVbDestroy), 0);
    EXPECT_EQ(req(fd_, kWinVbDestroy), -EINVAL);
}

TEST_F(PcivDev, ANewBoardStartsWithAFreshDriver)
{
    std::array<uint8_t, 192> attr{};
    ASSERT_EQ(req(fd_, kCreate, attr.data()), 0);
    ASSERT_EQ(req(fd_, kWinVbCreate, std::array<uint8_t, 68>{}.data()), 0);
    {
        // The descriptor was opened under the first board and stays open. It must work with the
        // second one, but with no channel and no window buffer left from before, so that the
        // create succeeds instead of giving EEXIST.
        zkboard::Board next;
        EXPECT_EQ(req(fd_, kStart), -EINVAL) << "the channel belonged to the old board";
        EXPECT_EQ(req(fd_, kCreate, attr.data()), 0);
        EXPECT_EQ(req(fd_, kWinVbDestroy), -EINVAL);
    }
}

} // namespace
