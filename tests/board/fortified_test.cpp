/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Code built as distributions build it (_FORTIFY_SOURCE, 64-bit file offsets)
 * reaches glibc through other entry points (open64, __open64_2, __read_chk,
 * mmap64): the emulation must be behind those too. This file is compiled with
 * those settings (see CMakeLists.txt). Like interpose_test.cpp, it holds the
 * board's emulation to the devices' behaviour, and is a program of its own for
 * its compile settings; tests/interpose/ tests the front itself.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "raw_dev.h"
#include "zkboard/zkboard.h"

#if !defined(_FORTIFY_SOURCE) || _FILE_OFFSET_BITS != 64
#error "this test is to be built with _FORTIFY_SOURCE and _FILE_OFFSET_BITS=64"
#endif

using namespace std::chrono_literals;
using namespace rawdev;

namespace {

// Values the compiler cannot see through, so the fortified open and read take
// their checking paths (__open64_2, __read_chk).
volatile int g_rdwr = O_RDWR;
volatile size_t g_read_len = 1052;

TEST(BoardFortified, OpenReadAndMapReachTheEmulation)
{
    zkboard::Board board;
    int dma = ::open("/dev/pcie_dma", g_rdwr);
    ASSERT_GE(dma, 0);
    uint64_t addr = 0;
    ASSERT_EQ(::ioctl(dma, kGetPhyAddr, &addr), 0);
    EXPECT_EQ(addr, zkboard::bus::host_dma_addr());
    void *p = ::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, dma, 0);
    ASSERT_NE(p, MAP_FAILED);
    ::munmap(p, kFrameBytes);
    ::close(dma);

    zkboard::Peer slave(1, 0, 100);
    int mcc = ::open("/dev/mcc_userdev", g_rdwr);
    ASSERT_GE(mcc, 0);
    Attr a{};
    a.target = 1;
    a.port = 100;
    ASSERT_EQ(::ioctl(mcc, kConnect, &a), 0);
    board.set_queue_limit(1);
    ASSERT_TRUE(slave.reply(33, 5));
    uint8_t buf[1052];
    ASSERT_EQ(::read(mcc, buf, g_read_len), 16);
    // The read was counted: the queue limit of one lets the next reply through.
    ASSERT_TRUE(slave.reply(33, 6));
    EXPECT_FALSE(slave.reply(33, 7)) << "the queue limit holds";
    ASSERT_EQ(::read(mcc, buf, g_read_len), 16);
    ::close(mcc);
}

} // namespace
