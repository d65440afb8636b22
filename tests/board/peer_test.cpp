/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The scripted peer and Message: what a test acting as a chip sends and
 * receives, checked against raw reads and writes of the other end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "raw_dev.h"
#include "zkboard/zkboard.h"

using namespace std::chrono_literals;
using namespace rawdev;
using zkboard::Message;
using zkboard::Peer;

namespace {

class BoardPeer : public ::testing::Test {
protected:
    zkboard::Board board;
};

TEST(BoardMessage, MakeAndFields)
{
    const uint8_t body[] = {1, 2, 3, 4, 5, 6};
    Message m = Message::make(3, 33, -9, body);
    ASSERT_EQ(m.bytes.size(), 22u);
    EXPECT_EQ(m.target(), 3u);
    EXPECT_EQ(m.type(), 33u);
    EXPECT_EQ(m.len(), 6u);
    EXPECT_EQ(m.retval(), -9);
    ASSERT_EQ(m.body().size(), 6u);
    EXPECT_EQ(m.body()[5], 6);
    EXPECT_EQ(m.body_as<uint32_t>(), 0x04030201u);
    EXPECT_EQ(m.body_as<uint64_t>(), 0x0000060504030201ull) << "zero-padded past the body";

    Message odd{{1, 2, 3}};
    EXPECT_EQ(odd.target(), 0u) << "a message shorter than a header has no fields";
    EXPECT_TRUE(odd.body().empty());
}

TEST_F(BoardPeer, SendRawOfAnyLengthIsOneReadOfThatLength)
{
    Peer slave(1, 0, 100);
    int fd = connect_mcc(1, 100);
    ASSERT_GE(fd, 0);
    for (size_t n : {0, 1, 10, 15, 16, 1052}) {
        std::vector<uint8_t> raw(n, static_cast<uint8_t>(n));
        ASSERT_TRUE(slave.send_raw(raw)) << n;
        uint8_t buf[1100];
        EXPECT_EQ(::read(fd, buf, sizeof buf), static_cast<ssize_t>(n)) << n;
    }
    EXPECT_FALSE(slave.send_raw(std::vector<uint8_t>(1053))) << "longer than a message";
    ::close(fd);
}

TEST_F(BoardPeer, ReplyAddressesTheFarChip)
{
    Peer slave(1, 0, 100);
    int fd = connect_mcc(1, 100);
    const uint8_t body[8] = {9, 9, 9, 9, 8, 8, 8, 8};
    ASSERT_TRUE(slave.reply(33, 1280, body));
    auto got = read_within(fd, 1s);
    ASSERT_EQ(got.size(), 24u);
    Message m{got};
    EXPECT_EQ(m.target(), 0u);
    EXPECT_EQ(m.type(), 33u);
    EXPECT_EQ(m.len(), 8u);
    EXPECT_EQ(m.retval(), 1280);
    ::close(fd);
}

TEST_F(BoardPeer, ReceiveWaitsForALateMessageAndTimesOut)
{
    Peer slave(1, 0, 100);
    int fd = connect_mcc(1, 100);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(slave.receive(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    std::thread late([fd] {
        std::this_thread::sleep_for(20ms);
        auto m = message(1, 28, 16);
        EXPECT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    });
    auto got = slave.receive(2s);
    late.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type(), 28u);
    ::close(fd);
}

TEST_F(BoardPeer, SilentLooksWithoutTaking)
{
    Peer slave(1, 0, 100);
    int fd = connect_mcc(1, 100);
    EXPECT_TRUE(slave.silent(10ms));
    auto m = message(1, 32, 0);
    ASSERT_EQ(::write(fd, m.data(), m.size()), 16);
    EXPECT_FALSE(slave.silent(10ms));
    auto got = slave.receive(0ms);
    ASSERT_TRUE(got) << "the message is still there after silent()";
    EXPECT_EQ(got->type(), 32u);
    EXPECT_TRUE(slave.silent(10ms));
    ::close(fd);
}

TEST_F(BoardPeer, PeersOnBothSidesAndMessagesBeforeThePeerExisted)
{
    int fd = connect_mcc(2, 300);
    auto m = message(2, 18, 12, 0x40);
    ASSERT_EQ(::write(fd, m.data(), m.size()), 28);
    Peer far(board, 2, 0, 300);
    auto got = far.receive(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, m);

    // Two peers may play both ends: a test can stand between two scripted chips.
    Peer a(3, 4, 50), b(4, 3, 50);
    ASSERT_TRUE(a.reply(19, 0));
    auto at_b = b.receive(1s);
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->target(), 4u);
    EXPECT_EQ(at_b->type(), 19u);
    ::close(fd);
}

TEST_F(BoardPeer, APeerNeedsABoard)
{
    EXPECT_THROW(
        {
            zkboard::Board other;
            std::string name = other.name();
            (void)name;
            setenv("ZKBOARD_NAME", "board-that-is-not-there", 1);
            Peer p(1, 0, 100);
        },
        std::runtime_error);
    EXPECT_THROW(Peer(board, 40, 0, 100), std::runtime_error) << "chip ids go to 31";
}

} // namespace
