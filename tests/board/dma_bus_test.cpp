/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * /dev/pcie_dma through raw system calls, and the bus memory behind it: the
 * bus address, the shared mapping seen from bus::map and from other
 * processes, and the region allocator.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "raw_dev.h"
#include "zkboard/zkboard.h"

using namespace std::chrono_literals;
using namespace rawdev;
namespace bus = zkboard::bus;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with a Board of its own, which
// lives until the test body has ended.
class BoardDma : public ::testing::Test {
protected:
    zkboard::Board board;
};

// Opens and maps the device for one scope. A failed open or mmap leaves `p` null, which the tests
// check before use; the descriptor stays open so that they can also make ioctl calls on it.
struct Mapping {
    int fd = -1;
    uint8_t *p = nullptr;
    size_t len = 0;
    explicit Mapping(size_t n = kFrameBytes) : len(n)
    {
        fd = ::open("/dev/pcie_dma", O_RDWR);
        if (fd < 0)
            return;
        void *m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        p = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
    }
    ~Mapping()
    {
        if (p)
            ::munmap(p, len);
        if (fd >= 0)
            ::close(fd);
    }
};

TEST_F(BoardDma, GetPhyAddrStoresTheBufferBusAddress)
{
    int fd = ::open("/dev/pcie_dma", O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t addr = 0;
    ASSERT_EQ(::ioctl(fd, kGetPhyAddr, &addr), 0);
    EXPECT_EQ(addr, bus::host_dma_addr());
    EXPECT_NE(addr, 0u);
    EXPECT_EQ(::ioctl(fd, kGetPhyAddr, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    for (unsigned long code : {0x40084402ul, 0x40044401ul, 0x80084401ul, 0x40884D01ul}) {
        // Without this, the ENOTTY left by the previous code could satisfy the check for the next
        // one.
        errno = 0;
        EXPECT_EQ(::ioctl(fd, code, &addr), -1) << std::hex << code;
        EXPECT_EQ(errno, ENOTTY) << std::hex << code;
    }
    ::close(fd);
}

TEST_F(BoardDma, MappingAndBusShowTheSameBytesBothWays)
{
    Mapping m;
    ASSERT_NE(m.p, nullptr);
    // Both ends of the frame, both sides of a low address step, the last byte of the first 4096,
    // and one offset far inside.
    const size_t offsets[] = {0, 1, 4095, 1280 * 720, kFrameBytes - 1};
    for (size_t off : offsets) {
        uint8_t *b = bus::map(bus::host_dma_addr() + off, 1);
        ASSERT_NE(b, nullptr) << off;
        *b = static_cast<uint8_t>(off * 7 + 1);
        EXPECT_EQ(m.p[off], static_cast<uint8_t>(off * 7 + 1)) << "DMA write seen in the mapping at " << off;
        // This value always differs from the one written over the bus, since off * 7 + 1 and off *
        // 3 + 2 never agree modulo 256. At offset 4095 they are 250 and 255, so a stale byte would
        // show.
        m.p[off] = static_cast<uint8_t>(off * 3 + 2);
        EXPECT_EQ(*b, static_cast<uint8_t>(off * 3 + 2)) << "mapping write seen on the bus at " << off;
    }
    uint8_t *whole = bus::map(bus::host_dma_addr(), zkboard::kHostDmaBufSize);
    ASSERT_NE(whole, nullptr);
    // The line before maps the full size, so a single extra byte is what makes this one fail.
    EXPECT_EQ(bus::map(bus::host_dma_addr(), zkboard::kHostDmaBufSize + 1), nullptr) << "past the buffer's end";
}

// The child writes once through its own mapping and once through the bus, at separate offsets, and
// the parent reads both through the mapping it made before the fork. Exit codes 2 and 3 tell which
// step failed.
TEST_F(BoardDma, AnotherProcessWritesWhatTheMappingShows)
{
    Mapping m;
    ASSERT_NE(m.p, nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fresh open and mapping in the child: the same buffer, not a copy.
        Mapping c(4096);
        if (!c.p)
            _exit(2);
        std::memcpy(c.p + 100, "frame", 5);
        uint8_t *b = bus::map(bus::host_dma_addr() + 200, 5);
        if (!b)
            _exit(3);
        std::memcpy(b, "slave", 5);
        // _exit skips destructors, so the child does not tear down its inherited copy of the Board
        // fixture.
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(std::memcmp(m.p + 100, "frame", 5), 0);
    EXPECT_EQ(std::memcmp(m.p + 200, "slave", 5), 0);
}

// Two pipes keep the processes in step: the child marks its buffer and sends the address, the
// parent copies into that buffer and sends one byte, and only then does the child compare.
TEST_F(BoardDma, EveryChipHasABufferOfItsOwnThatOtherChipsReachOnTheBus)
{
    // Chip 1 opens its /dev/pcie_dma in a child; its buffer is not the host's, and what
    // the host writes into it by DMA is what chip 1's mapping shows.
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set before the device is opened, so that the open happens as chip 1. The change stays in
        // the child's environment.
        setenv("ZKBOARD_CHIP", "1", 1);
        Mapping mine(4096);
        uint64_t addr = 0;
        if (!mine.p || ::ioctl(mine.fd, kGetPhyAddr, &addr) != 0)
            _exit(2);
        std::memcpy(mine.p, "chip1", 5);
        // Sent after "chip1" is in place, so the parent can look for the text as soon as it has
        // the address.
        if (::write(to_parent[1], &addr, sizeof addr) != sizeof addr)
            _exit(3);
        char go;
        if (::read(to_child[0], &go, 1) != 1)
            _exit(4);
        _exit(std::memcmp(mine.p + 64, "by dma", 6) == 0 ? 0 : 5);
    }
    uint64_t theirs = 0;
    ASSERT_EQ(::read(to_parent[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    EXPECT_NE(theirs, bus::host_dma_addr());
    uint8_t *seen = bus::map(theirs, zkboard::kHostDmaBufSize);
    ASSERT_NE(seen, nullptr) << "the whole buffer is one region of the bus";
    EXPECT_EQ(std::memcmp(seen, "chip1", 5), 0);
    EXPECT_NE(std::memcmp(bus::map(bus::host_dma_addr(), 5), "chip1", 5), 0) << "the host's buffer is another";
    EXPECT_FALSE(bus::free(theirs)) << "a chip's buffer stays for the board's life";

    std::memcpy(bus::map(bus::host_dma_addr(), 6), "by dma", 6);
    int fd = ::open("/dev/pciv", O_RDWR);
    ASSERT_GE(fd, 0);
    // One segment of 6 bytes, from the start of the host's buffer to offset 64 of chip 1's, clear
    // of the "chip1" mark in bytes 0 to 4.
    struct {
        uint64_t src, dst;
        uint32_t len, reserved;
    } seg{bus::host_dma_addr(), theirs + 64, 6, 0};
    struct {
        uint32_t n, flag;
        void *list;
    } task{1, 0, &seg};
    EXPECT_EQ(::ioctl(fd, 0x4010430Eul, &task), 0);
    ::close(fd);
    // The child is let go only after the ioctl has returned; the test relies on the copy being
    // complete by then.
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    for (int f : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        ::close(f);
}

TEST_F(BoardDma, MappingBeyondTheBufferIsRefused)
{
    int fd = ::open("/dev/pcie_dma", O_RDWR);
    ASSERT_GE(fd, 0);
    // The last case starts inside the buffer, 4096 bytes before its end, but asks for 8192. It
    // shows that offset and length are checked together and not each alone.
    struct Case {
        size_t len;
        off_t off;
        bool ok;
    } cases[] = {
        {zkboard::kHostDmaBufSize, 0, true},
        {12441600, 0, true},
        {4096, 4096, true},
        {zkboard::kHostDmaBufSize + 4096, 0, false},
        {8192, static_cast<off_t>(zkboard::kHostDmaBufSize) - 4096, false},
    };
    for (const Case &c : cases) {
        void *p = ::mmap(nullptr, c.len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, c.off);
        EXPECT_EQ(p != MAP_FAILED, c.ok) << "len " << c.len << " at " << c.off;
        if (p != MAP_FAILED)
            ::munmap(p, c.len);
        else
            EXPECT_EQ(errno, EINVAL);
    }
    ::close(fd);
}

TEST_F(BoardDma, EachOpenIsItsOwnDescriptorOnTheSameBuffer)
{
    // Comes before the two mappings, so that the count of 2 at the end stands for just these
    // opens.
    zkb_fault_reset();
    Mapping a(4096), b(4096);
    ASSERT_TRUE(a.p && b.p);
    EXPECT_NE(a.fd, b.fd);
    a.p[10] = 0x77;
    EXPECT_EQ(b.p[10], 0x77);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIE_DMA), 2);
}

class BoardBus : public ::testing::Test {
protected:
    zkboard::Board board;
};

TEST_F(BoardBus, AllocGivesZeroedDistinctRegionsOutsideTheDmaBuffer)
{
    uint64_t a = bus::alloc(1000), b = bus::alloc(1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_GE(a, bus::host_dma_addr() + zkboard::kHostDmaBufSize);
    uint8_t *pa = bus::map(a, 1000);
    ASSERT_NE(pa, nullptr);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(pa[i], 0) << i;
    // Dirties the region before it is freed, so that old contents would show if the next
    // allocation reused the memory without clearing it.
    std::memset(pa, 0xee, 1000);
    ASSERT_TRUE(bus::free(a));
    uint64_t again = bus::alloc(1000);
    ASSERT_NE(again, 0u);
    uint8_t *pg = bus::map(again, 1000);
    ASSERT_NE(pg, nullptr);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(pg[i], 0) << "a region handed out again is zeroed, byte " << i;
}

TEST_F(BoardBus, MapAcceptsOnlyRangesInsideOneRegion)
{
    uint64_t r = bus::alloc(8192);
    ASSERT_NE(r, 0u);
    // "One past the end" starts on the last valid byte and asks for two. In "wraps around", 2^64 -
    // 5 plus 16 overflows to 11, so a check that only compared the computed end with a limit would
    // let it through.
    struct Case {
        const char *what;
        uint64_t addr;
        size_t len;
        bool ok;
    } cases[] = {
        {"whole region", r, 8192, true},
        {"last byte", r + 8191, 1, true},
        {"one past the end", r + 8191, 2, false},
        {"below the bus", 0x1000, 16, false},
        {"zero address", 0, 1, false},
        {"far above", r + (1ull << 40), 1, false},
        {"between regions", r + (64u << 20), 16, false},
        {"wraps around", ~0ull - 4, 16, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bus::map(c.addr, c.len) != nullptr, c.ok) << c.what;
    ASSERT_TRUE(bus::free(r));
    EXPECT_EQ(bus::map(r, 16), nullptr) << "a freed region is off the bus";
}

TEST_F(BoardBus, FreeTakesOnlyTheStartOfARegion)
{
    uint64_t r = bus::alloc(4096);
    ASSERT_NE(r, 0u);
    // An address inside the region is refused and must leave it allocated, since the free of its
    // true start has to succeed afterwards.
    EXPECT_FALSE(bus::free(r + 16));
    EXPECT_FALSE(bus::free(bus::host_dma_addr())) << "the host DMA buffer belongs to the device";
    EXPECT_TRUE(bus::free(r));
    EXPECT_FALSE(bus::free(r)) << "twice";
}

TEST_F(BoardBus, AllocFailsWhenTheBusIsFull)
{
    // 0 is the failure value of alloc, so a request for no bytes counts as a failure and not as an
    // empty region.
    EXPECT_EQ(bus::alloc(0), 0u);
    EXPECT_EQ(bus::alloc(size_t(1) << 40), 0u);
    uint64_t big = bus::alloc(400u << 20);
    ASSERT_NE(big, 0u);
    // 400 MiB and 200 MiB do not fit together. The same 200 MiB succeeds once the first region is
    // freed, which shows that its space really comes back.
    EXPECT_EQ(bus::alloc(200u << 20), 0u);
    EXPECT_TRUE(bus::free(big));
    EXPECT_NE(bus::alloc(200u << 20), 0u);
}

// The child, acting as chip 1, allocates a region and passes its address back through the shared
// one. The parent maps it after the child has exited, so an allocation has to outlive the process
// that made it.
TEST_F(BoardBus, RegionsAreSharedWithOtherProcesses)
{
    uint64_t r = bus::alloc(64);
    ASSERT_NE(r, 0u);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZKBOARD_CHIP", "1", 1);
        uint8_t *p = bus::map(r, 64);
        uint64_t mine = bus::alloc(64);
        if (!p || !mine)
            _exit(2);
        std::memcpy(p, &mine, sizeof mine);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    uint64_t theirs = 0;
    std::memcpy(&theirs, bus::map(r, 64), sizeof theirs);
    EXPECT_NE(theirs, r);
    EXPECT_NE(bus::map(theirs, 64), nullptr) << "a region the child allocated is on this process's bus too";
}

// A plain TEST, because a fixture would create the board that has to be absent here.
TEST(BoardBusNoBoard, WithoutABoardNothingIsMapped)
{
    const char *saved = std::getenv("ZKBOARD_NAME");
    // Copied into a string because the pointer from getenv need not stay valid once the variable
    // is removed. It is put back only if it was set before.
    std::string keep = saved ? saved : "";
    unsetenv("ZKBOARD_NAME");
    EXPECT_EQ(bus::alloc(16), 0u);
    EXPECT_EQ(bus::map(bus::host_dma_addr(), 16), nullptr);
    EXPECT_FALSE(bus::free(bus::host_dma_addr()));
    if (saved)
        setenv("ZKBOARD_NAME", keep.c_str(), 1);
}

} // namespace
