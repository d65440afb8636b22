/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * /dev/mcc_userdev as a program sees it through raw system calls: the five
 * requests, binding, one message per write and read, queueing, the queue
 * limit, reachability and messaging between processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "raw_dev.h"
#include "zkboard/zkboard.h"

using namespace std::chrono_literals;
using namespace rawdev;

namespace {

// Each test gets a Board of its own, built before the body runs and destroyed after TearDown. The
// locals of a test body are gone by the time TearDown counts, so a descriptor held in an Fd is
// already closed, while a connected one left in a plain int makes the test fail here.
class BoardMcc : public ::testing::Test {
protected:
    zkboard::Board board;
    void TearDown() override { EXPECT_EQ(board.open_conversations(), 0) << "a conversation was left open"; }
};

// Owns one descriptor until the end of the scope. A failed open may be stored too: a negative
// value is kept for the test to check and is not closed.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Lets an Fd stand wherever a system call wants the number; ownership stays with the Fd.
    operator int() const { return fd; }
};

TEST_F(BoardMcc, EachRequestCodeIsKnownAndNeighboursAreNot)
{
    // The unknown codes are near misses. 0x40884D03 splits into direction bits 01, size 0x88, type
    // 0x4D and number 3, and 0x88 is 136, the size of the record: 12 bytes and 31 words of 4. The
    // other rows change the number, the size, the direction or the type, so a match on the low
    // bits alone would accept some of them.
    struct Case {
        unsigned long code;
        bool known;
    } cases[] = {
        {kConnect, true},     {kProbeTarget, true}, {kQueryLocal, true}, {kQueryRemotes, true},
        {kDefaultAttr, true}, {0x40884D03, false},  {0x40884D07, false}, {0x40804D01, false}, // size 128
        {0xC0884D01, false},  {0x40884E01, false},  {0x00004D01, false},
    };
    zkboard::Peer slave(1, 0, 7); // makes chip 1 reachable
    for (const Case &c : cases) {
        // A new descriptor for each code, because a successful kConnect binds it for good and
        // would colour the cases after it.
        Fd fd(open_mcc());
        ASSERT_GE(fd, 0);
        Attr a{};
        a.target = 1;
        a.port = 7;
        errno = 0;
        long r = ::ioctl(fd, c.code, &a);
        // A known request need not succeed here, it may return a value or another error; only
        // ENOTTY would mean that its code was not recognised.
        if (c.known)
            EXPECT_FALSE(r == -1 && errno == ENOTTY) << std::hex << "code 0x" << c.code;
        else
            EXPECT_TRUE(r == -1 && errno == ENOTTY) << std::hex << "code 0x" << c.code << " gave " << std::dec << r;
    }
}

TEST_F(BoardMcc, KnownRequestWithoutRecordFaults)
{
    Fd fd(open_mcc());
    // All five go through one descriptor, so a request that faults, kConnect included, must not
    // change how the next one answers.
    for (unsigned long code : {kConnect, kProbeTarget, kQueryLocal, kQueryRemotes, kDefaultAttr}) {
        errno = 0;
        EXPECT_EQ(::ioctl(fd, code, nullptr), -1) << std::hex << code;
        EXPECT_EQ(errno, EFAULT) << std::hex << code;
    }
}

TEST_F(BoardMcc, DefaultAttrFillsPortWordAndEmptyList)
{
    Fd fd(open_mcc());
    Attr a;
    // The pattern makes a word that the request skips show up as 0x5a5a5a5a instead of passing as
    // a zero.
    std::memset(&a, 0x5a, sizeof a);
    ASSERT_EQ(::ioctl(fd, kDefaultAttr, &a), 0);
    EXPECT_EQ(a.port, zkboard::kMccDefaultPort);
    EXPECT_EQ(a.target, 0);
    EXPECT_EQ(a.param, 0);
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(a.remote[i], -1) << "word " << i;
}

TEST_F(BoardMcc, QueryLocalIsTheChipOfTheOpen)
{
    Attr a{};
    Fd host(open_mcc());
    // The chip number is the result of ioctl itself, so 0 here is chip 0 and not just success.
    EXPECT_EQ(::ioctl(host, kQueryLocal, &a), 0);
    // The variable is read when the device is opened. It belongs to the whole process, so it is
    // set back right after the open, before anything else can open as chip 5.
    setenv("ZKBOARD_CHIP", "5", 1);
    Fd five(open_mcc());
    setenv("ZKBOARD_CHIP", "0", 1);
    EXPECT_EQ(::ioctl(five, kQueryLocal, &a), 5);
    EXPECT_EQ(::ioctl(host, kQueryLocal, &a), 0) << "the chip is the descriptor's, not the environment's";
}

TEST_F(BoardMcc, QueryRemotesListsAttachedChipsAscendingThenMinusOne)
{
    // Attached in the order 3, 1, so an ascending list cannot come from the order of arrival.
    zkboard::Peer p3(3, 0, 1), p1(1, 0, 1);
    Fd fd(open_mcc());
    Attr a;
    std::memset(&a, 0x5a, sizeof a);
    ASSERT_EQ(::ioctl(fd, kQueryRemotes, &a), 0);
    EXPECT_EQ(a.remote[0], 1);
    EXPECT_EQ(a.remote[1], 3);
    EXPECT_EQ(a.remote[2], -1);
    EXPECT_EQ(a.target, 0x5a5a5a5a) << "words before offset 12 are not the list's";

    setenv("ZKBOARD_CHIP", "3", 1);
    Fd three(open_mcc());
    setenv("ZKBOARD_CHIP", "0", 1);
    // Chip 3 has a Peer and now a descriptor as well, yet it is missing from its own list: a chip
    // sees only the others.
    ASSERT_EQ(::ioctl(three, kQueryRemotes, &a), 0);
    EXPECT_EQ(a.remote[0], 0) << "the host attached by opening the device";
    EXPECT_EQ(a.remote[1], 1);
    EXPECT_EQ(a.remote[2], -1);
}

TEST_F(BoardMcc, QueryRemotesGivesTheConfiguredList)
{
    // No Peer plays any of these chips, so the list must come from the setting alone. {4, 2, 9}
    // also shows that a configured list keeps its order, where attached chips are sorted.
    struct Case {
        std::vector<int32_t> ids;
    } cases[] = {{{}}, {{7}}, {{4, 2, 9}}};
    for (const Case &c : cases) {
        board.set_remote_ids(0, c.ids);
        Fd fd(open_mcc());
        Attr a{};
        ASSERT_EQ(::ioctl(fd, kQueryRemotes, &a), 0);
        for (std::size_t i = 0; i < c.ids.size(); i++)
            EXPECT_EQ(a.remote[i], c.ids[i]) << "list of " << c.ids.size() << ", word " << i;
        // The end mark sits right behind the last id; for the empty list that is word 0.
        EXPECT_EQ(a.remote[c.ids.size()], -1) << "list of " << c.ids.size();
    }
}

TEST_F(BoardMcc, QueryRemotesFillsAllThirtyOneWordsWithoutEndMark)
{
    // The list starts at offset 12, so word 30 lies at 12 + 30 * 4 = 132 and is the last of the
    // record. A reader has to stop after 31 words even when it has met no -1.
    std::vector<int32_t> ids;
    for (int i = 1; i <= 31; i++)
        ids.push_back(i);
    board.set_remote_ids(0, ids);
    Fd fd(open_mcc());
    Attr a{};
    ASSERT_EQ(::ioctl(fd, kQueryRemotes, &a), 0);
    EXPECT_EQ(a.remote[29], 30);
    EXPECT_EQ(a.remote[30], 31) << "the word at offset 132 is the 31st id: no room for -1";

    ids.pop_back();
    board.set_remote_ids(0, ids);
    // Same descriptor and same record as before: word 30 still holds 31, so the -1 must really be
    // written, and the new setting must reach a descriptor that is already open.
    ASSERT_EQ(::ioctl(fd, kQueryRemotes, &a), 0);
    EXPECT_EQ(a.remote[29], 30);
    EXPECT_EQ(a.remote[30], -1);
}

TEST_F(BoardMcc, ProbeTargetAnswersOnceTheChipAttached)
{
    Fd fd(open_mcc());
    Attr a{};
    a.target = 1;
    // Nothing has attached as chip 1 yet. The Peer in the block below is what turns the same
    // request on the same descriptor into a success.
    EXPECT_NE(::ioctl(fd, kProbeTarget, &a), 0);
    {
        zkboard::Peer slave(1, 0, 100);
        EXPECT_EQ(::ioctl(fd, kProbeTarget, &a), 0);
    }
    // Failed and successful probes both count, and each target has its own counter.
    EXPECT_EQ(board.probe_count(1), 2);
    EXPECT_EQ(board.probe_count(2), 0);
    // A number outside the chip range is an error of the argument, reported as EINVAL, and not a
    // chip that may still come up.
    a.target = 32;
    EXPECT_EQ(::ioctl(fd, kProbeTarget, &a), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(BoardMcc, ProbeTargetAfterDelayAndNever)
{
    Fd fd(open_mcc());
    Attr a{};
    a.target = 2;
    // Chip 2 has no Peer, so only the elapsed delay can end the polling loop below.
    board.set_reachable_after(2, 80ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(::ioctl(fd, kProbeTarget, &a), 0);
    while (::ioctl(fd, kProbeTarget, &a) != 0)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);

    zkboard::Peer slave(1, 0, 100);
    // This setting wins over an attached Peer: chip 1 is being played, and all three probes still
    // fail.
    board.set_never_reachable(1);
    a.target = 1;
    for (int i = 0; i < 3; i++)
        EXPECT_NE(::ioctl(fd, kProbeTarget, &a), 0) << "try " << i;
    EXPECT_EQ(board.probe_count(1), 3);
}

TEST_F(BoardMcc, WriteBeforeConnectFailsAndConnectBindsOnce)
{
    Fd fd(open_mcc());
    // The third argument is the length of the body. The header in front of it takes 16 bytes, so
    // this message is 32 bytes long.
    auto m = message(1, 28, 16);
    errno = 0;
    EXPECT_EQ(::write(fd, m.data(), m.size()), -1);
    EXPECT_EQ(errno, ENOTCONN);

    Attr a{};
    a.target = 1;
    a.port = 100;
    a.param = 2;
    // Nobody plays chip 1 at this point: connecting needs no far end, and the conversation counts
    // as open at once.
    ASSERT_EQ(::ioctl(fd, kConnect, &a), 0);
    EXPECT_EQ(board.open_conversations(), 1);
    EXPECT_EQ(::ioctl(fd, kConnect, &a), -1) << "a descriptor carries one conversation";
    EXPECT_EQ(errno, EISCONN);

    zkboard::Peer slave(1, 0, 100);
    // The refused second connect must have left the first binding intact, or this write would not
    // arrive.
    ASSERT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    auto got = slave.receive(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, m);
}

TEST_F(BoardMcc, ConnectRefusesBadTargetsAndPorts)
{
    // Every row has one bad field only, so the -5 row shows that the port is checked even when the
    // target is good.
    struct Case {
        int target, port;
    } cases[] = {{32, 100}, {-1, 100}, {1, -5}};
    for (const Case &c : cases) {
        // Reusing a descriptor could turn a wrongly accepted connect into EISCONN in the next row.
        Fd fd(open_mcc());
        Attr a{};
        a.target = c.target;
        a.port = c.port;
        EXPECT_EQ(::ioctl(fd, kConnect, &a), -1) << c.target << "," << c.port;
        EXPECT_EQ(errno, EINVAL) << c.target << "," << c.port;
    }
}

TEST_F(BoardMcc, ConversationsAreTargetAndPort)
{
    // The first two share a chip and the first and third share a port, so a lookup by only one of
    // the two would mix up messages.
    zkboard::Peer a100(1, 0, 100), a101(1, 0, 101), b100(2, 0, 100);
    Fd to_a100(connect_mcc(1, 100)), to_a101(connect_mcc(1, 101)), to_b100(connect_mcc(2, 100));
    for (auto [fd, tag] : {std::pair{int(to_a100), 1}, {int(to_a101), 2}, {int(to_b100), 3}}) {
        // The tag fills the 4 body bytes, which makes 16 + 4 = 20 bytes in all, and tells the
        // receiver which descriptor wrote.
        auto m = message(0, 28, 4, static_cast<uint8_t>(tag));
        ASSERT_EQ(::write(fd, m.data(), m.size()), 20);
    }
    for (auto [peer, tag] : {std::pair{&a100, 1}, {&a101, 2}, {&b100, 3}}) {
        auto got = peer->receive(1s);
        ASSERT_TRUE(got) << "peer " << tag;
        EXPECT_EQ(got->body()[0], tag);
        // A message that strayed in from another conversation would still be queued behind the
        // right one; the short silence rules that out.
        EXPECT_TRUE(peer->silent(10ms)) << "peer " << tag;
    }
}

TEST_F(BoardMcc, OneWriteIsOneMessageAndOneReadTakesOne)
{
    zkboard::Peer slave(1, 0, 100);
    Fd fd(connect_mcc(1, 100));
    ASSERT_GE(fd, 0);
    // From a bare header of 16 bytes to the largest message of 1052, with odd lengths that any
    // rounding would change. The fill byte is the size modulo 256, so 1040 gives 16 as the first
    // size does, and those two differ by length.
    const std::size_t sizes[] = {16, 17, 31, 100, 1040, 1051, 1052};
    // All sizes are written before the first is taken, so a byte stream without message borders
    // would run them together.
    for (std::size_t n : sizes) {
        auto m = message(1, 30, n - 16, static_cast<uint8_t>(n));
        ASSERT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(n)) << n;
    }
    for (std::size_t n : sizes) {
        auto got = slave.receive(1s);
        ASSERT_TRUE(got) << n;
        EXPECT_EQ(got->bytes, message(1, 30, n - 16, static_cast<uint8_t>(n))) << n;
    }
    for (std::size_t n : sizes)
        ASSERT_TRUE(slave.send_raw(message(0, 33, n - 16, static_cast<uint8_t>(n)))) << n;
    // Room for the largest message: a read that joined two short ones would return more than n.
    uint8_t buf[1052];
    for (std::size_t n : sizes) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        ASSERT_EQ(r, static_cast<ssize_t>(n)) << "one read, one whole message";
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), message(0, 33, n - 16, static_cast<uint8_t>(n))) << n;
    }
    // 16 + 1037 = 1053, one byte over the limit.
    auto big = message(1, 30, 1037);
    EXPECT_EQ(::write(fd, big.data(), big.size()), -1) << "longer than the largest message";
    EXPECT_EQ(errno, EMSGSIZE);
}

TEST_F(BoardMcc, ReadNeverBlocks)
{
    Fd fd(connect_mcc(1, 100));
    uint8_t buf[1052];
    auto start = std::chrono::steady_clock::now();
    // Twenty reads share 200 ms, so even a wait of 10 ms in each would break the limit.
    for (int i = 0; i < 20; i++) {
        errno = 0;
        EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(BoardMcc, AReplyIsThereForTheVeryNextRead)
{
    // The library sends a request and polls at once: a reply written before the
    // read must be seen by it, every time.
    zkboard::Peer slave(1, 0, 100);
    Fd fd(connect_mcc(1, 100));
    uint8_t buf[1052];
    for (int i = 0; i < 200; i++) {
        auto req = message(1, 28, 16, static_cast<uint8_t>(i));
        ASSERT_EQ(::write(fd, req.data(), req.size()), 32);
        auto got = slave.receive(1s);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got->bytes, req);
        ASSERT_TRUE(slave.reply(33, i));
        // A single bare read, with no retry: EAGAIN in any of the 200 rounds fails the test.
        ASSERT_EQ(::read(fd, buf, sizeof buf), 16) << "round " << i;
        int32_t ret;
        // A reply without a body is just the 16-byte header, and its last word, at offset 12,
        // carries the return value.
        std::memcpy(&ret, buf + 12, 4);
        ASSERT_EQ(ret, i);
    }
}

TEST_F(BoardMcc, MessagesWaitForAFarEndNotOpenYet)
{
    Fd fd(connect_mcc(1, 100));
    // The writes succeed with no Peer in existence; the fill byte i lets the receiver check the
    // order later.
    for (uint8_t i = 0; i < 3; i++) {
        auto m = message(1, 22, 8, i);
        ASSERT_EQ(::write(fd, m.data(), m.size()), 24);
    }
    zkboard::Peer slave(1, 0, 100);
    for (uint8_t i = 0; i < 3; i++) {
        auto got = slave.receive(1s);
        ASSERT_TRUE(got) << int(i);
        EXPECT_EQ(got->bytes, message(1, 22, 8, i)) << "in order";
    }

    // And the other way: the peer writes before the host connects.
    zkboard::Peer early(2, 0, 200);
    ASSERT_TRUE(early.reply(33, 7));
    Fd late(connect_mcc(2, 200));
    auto got = read_within(late, 1s);
    ASSERT_EQ(got.size(), 16u);
    int32_t ret;
    std::memcpy(&ret, got.data() + 12, 4);
    EXPECT_EQ(ret, 7);
}

TEST_F(BoardMcc, MessagesOutliveACloseAndReopen)
{
    zkboard::Peer slave(1, 0, 100);
    {
        // This descriptor never reads the reply and is closed at the end of the block, so the
        // message has to be found by the next one bound to the same chip and port.
        Fd fd(connect_mcc(1, 100));
        ASSERT_TRUE(slave.reply(33, 1));
    }
    Fd again(connect_mcc(1, 100));
    auto got = read_within(again, 1s);
    ASSERT_EQ(got.size(), 16u) << "the conversation's queue belongs to the board, not the descriptor";
}

TEST_F(BoardMcc, FullQueueFailsTheWriteUntilTheFarEndReads)
{
    // With a limit of 3, three writes fit and the fourth is refused. The Peer is opened only
    // afterwards and finds all three waiting.
    board.set_queue_limit(3);
    Fd fd(connect_mcc(1, 100));
    auto m = message(1, 28, 16);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(::write(fd, m.data(), m.size()), 32) << i;
    errno = 0;
    EXPECT_EQ(::write(fd, m.data(), m.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    zkboard::Peer slave(1, 0, 100);
    EXPECT_TRUE(slave.send_raw(message(0, 33, 0))) << "the other direction has a queue of its own";
    ASSERT_TRUE(slave.receive(1s));
    EXPECT_EQ(::write(fd, m.data(), m.size()), 32) << "room again after one read";
    // The one free place is taken again. A Peer is attached by now, and the queue limit still
    // makes the write fail.
    EXPECT_EQ(::write(fd, m.data(), m.size()), -1);
}

TEST_F(BoardMcc, TowardAChipNobodyPlaysAFullBufferFailsTheWriteAtOnce)
{
    Fd fd(connect_mcc(1, 100)); // no process or Peer plays chip 1
    auto m = message(1, 18, 12);
    int written = 0;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    // The cap ends the loop even if no limit ever acts; errno is then still the 0 set above and
    // the check below fails.
    while (written < 20000 && ::write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size()))
        written++;
    EXPECT_EQ(errno, EAGAIN) << "after " << written << " messages";
    EXPECT_GE(written, 256) << "messages queue before the far end opens";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the write must not wait for a chip that is not there";

    // The same when the kernel's buffer, not the queue limit, is what is full.
    Fd small_fd(connect_mcc(1, 101));
    // Linux doubles this value, giving 65536 bytes. Messages of 28 bytes fill that after 2340 at
    // the latest, which is why fewer than 8192 must get through.
    int small = 32 * 1024;
    ASSERT_EQ(setsockopt(small_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    written = 0;
    start = std::chrono::steady_clock::now();
    while (written < 20000 && ::write(small_fd, m.data(), m.size()) == static_cast<ssize_t>(m.size()))
        written++;
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(written, 8192);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(BoardMcc, TowardAChipThatIsThereASlowReaderMakesTheWriteWaitNotFail)
{
    // The write-done messages of a 16 MiB ring of 4 KiB regions, and more: all are
    // written while the far end reads slowly, none lost, in order.
    constexpr int kMessages = 5000;
    // The Peer must exist before the writer starts: that chip 1 is being played is what makes a
    // full buffer wait instead of failing as in the previous test.
    zkboard::Peer far(1, 0, 100);
    Fd fd(connect_mcc(1, 100));
    // The descriptor is the conversation's socket: a small buffer, as the kernel's
    // defaults give, makes the wait happen on any machine.
    int small = 32 * 1024;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Atomic, because this thread looks at the count while the writer is still adding to it.
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; i < kMessages; i++) {
            auto m = message(1, 18, 12);
            // The sequence number goes into the first 4 body bytes, behind the 16-byte header,
            // where body_as<int>() picks it up.
            std::memcpy(m.data() + 16, &i, sizeof i);
            // A failed write ends the thread, leaving the count short for the last check to find.
            if (::write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size()))
                return;
            written++;
        }
    });
    std::this_thread::sleep_for(200ms); // the kernel's buffer fills long before 5000
    // 5000 messages of 28 bytes are 140000 bytes, more than the 65536 the socket may hold, so the
    // writer has to be waiting.
    EXPECT_LT(written.load(), kMessages) << "the queue should be full by now";
    int next = 0;
    for (; next < kMessages; next++) {
        auto got = far.receive(5s);
        if (!got)
            break;
        ASSERT_EQ(got->body_as<int>(), next);
    }
    // The writer adds to the count after its write returns, so the last message can arrive before
    // it is counted; joining first makes the final number reliable.
    writer.join();
    EXPECT_EQ(next, kMessages);
    EXPECT_EQ(written.load(), kMessages);
}

TEST_F(BoardMcc, TwoProcessesTalkAsChipZeroAndChipOne)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set before the child opens the device, so that its descriptor belongs to chip 1. The
        // child leaves through _exit, which runs neither the destructor of the inherited Board nor
        // any test code; 2, 3 and 4 name the step that failed.
        setenv("ZKBOARD_CHIP", "1", 1);
        int fd = connect_mcc(0, 150);
        Attr a{};
        if (fd < 0 || ::ioctl(fd, kQueryLocal, &a) != 1)
            _exit(2);
        auto req = read_within(fd, 5s);
        if (req.size() != 20 || req[16] != 0x11)
            _exit(3);
        auto rep = message(0, 33, 4, 0x22);
        _exit(::write(fd, rep.data(), rep.size()) == 20 ? 0 : 4);
    }
    // The child names chip 0 and the parent chip 1, with the same port: two ends of one
    // conversation. It does not matter which process connects first, since messages wait for the
    // other end.
    Fd fd(connect_mcc(1, 150));
    auto req = message(1, 28, 4, 0x11);
    ASSERT_EQ(::write(fd, req.data(), req.size()), 20);
    auto rep = read_within(fd, 5s);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    ASSERT_EQ(rep.size(), 20u);
    EXPECT_EQ(rep[16], 0x22);
}

TEST_F(BoardMcc, AChildThatAttachesMakesItsChipReachable)
{
    Fd fd(open_mcc());
    Attr a{};
    a.target = 4;
    ASSERT_NE(::ioctl(fd, kProbeTarget, &a), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ZKBOARD_CHIP", "4", 1);
        int c = open_mcc();
        _exit(c >= 0 ? 0 : 1);
    }
    int st = 0;
    // The child has ended before the second probe, so having attached once is enough; its
    // descriptor need not stay open.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(::ioctl(fd, kProbeTarget, &a), 0);
}

TEST_F(BoardMcc, OpenConversationsFollowsCloseAndProcessEnd)
{
    // Plain numbers instead of Fd, because the closes must happen at chosen points between the
    // counts.
    int a = connect_mcc(1, 100), b = connect_mcc(1, 101);
    int unbound = open_mcc();
    EXPECT_EQ(board.open_conversations(), 2) << "an unconnected descriptor is no conversation";
    ::close(a);
    EXPECT_EQ(board.open_conversations(), 1);
    ::close(b);
    ::close(unbound);
    EXPECT_EQ(board.open_conversations(), 0);

    pid_t pid = fork();
    if (pid == 0) {
        // The descriptor goes away without a close call of its own, so the count must follow the
        // kernel's cleanup. It is read only after waitpid, when the child is certainly gone.
        connect_mcc(1, 102); // left open: the process end closes it
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(board.open_conversations(), 0);
}

TEST_F(BoardMcc, NoBoardMeansNoDevice)
{
    const char *paths[] = {"/dev/mcc_userdev", "/dev/pcie_dma", "/dev/pciv"};
    std::string saved = std::getenv("ZKBOARD_NAME");
    // The empty string stands for a variable that is not set at all; the other name is set but
    // belongs to no board.
    for (const char *name : {"", "no-such-board"}) {
        if (*name)
            setenv("ZKBOARD_NAME", name, 1);
        else
            unsetenv("ZKBOARD_NAME");
        for (const char *p : paths) {
            errno = 0;
            EXPECT_EQ(::open(p, O_RDWR), -1) << p << " on '" << name << "'";
            EXPECT_EQ(errno, ENOENT) << p << " on '" << name << "'";
        }
    }
    // Put back while the fixture's Board is still alive, before TearDown asks it for the count.
    setenv("ZKBOARD_NAME", saved.c_str(), 1);
}

} // namespace
