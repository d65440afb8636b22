/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Boards apart: two boards in one process never meet, a board is private to
 * its user, and a board leaves nothing behind (socket, memory file, mapping,
 * descriptor, environment).
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "raw_dev.h"
#include "zkboard/zkboard.h"

using namespace std::chrono_literals;
using namespace rawdev;

namespace {

// Sets up boards side by side, nested and one after another, then checks that they share nothing
// and that the kernel's lists and the environment show no trace once they end. ZKBOARD_NAME picks
// the board that opens and bus mappings go to: a new board puts its own name there and the old
// value returns when it ends, so the order of construction and the scopes decide what a test talks
// to. The helpers turn entries of /proc into text that can be searched for a board's name.
std::string slurp(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Includes the user id, so user 1000's board "x" has the name zkboard.1000.x. The result depends
// on who calls, which matters after a change of user.
std::string socket_name(const std::string &board)
{
    return "zkboard." + std::to_string(getuid()) + "." + board;
}

bool socket_bound(const std::string &board)
{
    // The socket is in Linux's abstract namespace, which has no file on disk. /proc/net/unix shows
    // the leading zero byte of such a name as "@".
    return slurp("/proc/net/unix").find("@" + socket_name(board)) != std::string::npos;
}

// Targets of this process's descriptors.
std::vector<std::string> fd_targets()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char buf[512];
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminating zero, so the text is built from the returned length. It
        // fails for "." and "..", which are not links, and they drop out.
        ssize_t n = readlink(p.c_str(), buf, sizeof buf);
        if (n > 0)
            out.emplace_back(buf, static_cast<size_t>(n));
    }
    closedir(d);
    return out;
}

// Counts the strings that contain needle, so a string holding it twice still counts once.
int count_with(const std::vector<std::string> &v, const std::string &needle)
{
    int n = 0;
    for (const auto &s : v)
        n += s.find(needle) != std::string::npos;
    return n;
}

TEST(BoardIsolation, TwoBoardsNeverMeet)
{
    zkboard::Board a, b;
    EXPECT_NE(a.name(), b.name());
    EXPECT_EQ(std::string(std::getenv("ZKBOARD_NAME")), b.name()) << "the newest board is this process's";
    // Both peers use chip 1 and port 5, so only the board can tell them apart.
    zkboard::Peer on_a(a, 1, 0, 5), on_b(b, 1, 0, 5);
    int fd = connect_mcc(1, 5);
    ASSERT_GE(fd, 0);
    auto m = message(1, 28, 16);
    ASSERT_EQ(::write(fd, m.data(), m.size()), 32);
    EXPECT_TRUE(on_b.receive(1s)) << "the message is on its own board";
    EXPECT_TRUE(on_a.silent(30ms)) << "and not on the other";
    ASSERT_TRUE(on_a.reply(33, 1));
    uint8_t buf[1052];
    // The reply was accepted on the first board, so the failed read shows that it was not passed
    // across.
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1) << "a reply on the other board does not arrive";

    // Bus memory is per board too.
    uint8_t *on_b_bus = zkboard::bus::map(zkboard::bus::host_dma_addr(), 16);
    ASSERT_NE(on_b_bus, nullptr);
    std::memset(on_b_bus, 0x42, 16);
    // map looks the board up by this variable, so switching it for one call gives a view of the
    // other board's memory. It is switched back before the checks, so that what follows uses the
    // second board again.
    setenv("ZKBOARD_NAME", a.name().c_str(), 1);
    uint8_t *on_a_bus = zkboard::bus::map(zkboard::bus::host_dma_addr(), 16);
    setenv("ZKBOARD_NAME", b.name().c_str(), 1);
    ASSERT_NE(on_a_bus, nullptr);
    EXPECT_NE(on_a_bus, on_b_bus);
    // The same bus address holds 0x42 on the second board, so a 0 here shows separate memory.
    EXPECT_EQ(on_a_bus[0], 0);

    // Chips attach to their own board only.
    EXPECT_FALSE(b.wait_attached(7, 0ms));
    zkboard::Peer seven(a, 7, 0, 1);
    EXPECT_TRUE(a.wait_attached(7, 0ms));
    EXPECT_FALSE(b.wait_attached(7, 0ms));
    ::close(fd);
}

TEST(BoardIsolation, NestedBoardsGiveTheEnvironmentBack)
{
    const char *before = std::getenv("ZKBOARD_NAME");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string saved = before ? before : "";
    {
        zkboard::Board outer;
        {
            // Set between the two boards, so the inner one has a value to hide behind its "0" and
            // to bring back when its scope ends.
            setenv("ZKBOARD_CHIP", "3", 1);
            zkboard::Board inner;
            EXPECT_EQ(std::string(std::getenv("ZKBOARD_NAME")), inner.name());
            EXPECT_EQ(std::string(std::getenv("ZKBOARD_CHIP")), "0");
        }
        EXPECT_EQ(std::string(std::getenv("ZKBOARD_NAME")), outer.name());
        EXPECT_EQ(std::string(std::getenv("ZKBOARD_CHIP")), "3");
    }
    const char *after = std::getenv("ZKBOARD_NAME");
    EXPECT_EQ(after ? std::string(after) : "", saved);
}

TEST(BoardIsolation, NothingIsLeftBehind)
{
    // This list includes the descriptor reading the directory, and so does the one at the end, so
    // the two counts compare evenly.
    size_t fds_before = fd_targets().size();
    std::string name;
    {
        zkboard::Board board;
        name = board.name();
        EXPECT_TRUE(socket_bound(name));
        EXPECT_EQ(count_with(fd_targets(), "memfd:zkboard-" + name), 1);
        zkboard::Peer slave(1, 0, 100);
        int mcc = connect_mcc(1, 100);
        // The reply is left unread on purpose, so the board ends with a message still waiting.
        ASSERT_TRUE(slave.reply(33, 0));
        int dma = ::open("/dev/pcie_dma", O_RDWR);
        void *p = ::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, dma, 0);
        ASSERT_NE(p, MAP_FAILED);
        // Unlike the frame mapping, this one is not unmapped by the test: it goes away with the
        // board.
        ASSERT_NE(zkboard::bus::map(zkboard::bus::host_dma_addr(), 16), nullptr);
        ::munmap(p, kFrameBytes);
        ::close(dma);
        ::close(mcc);
    }
    EXPECT_FALSE(socket_bound(name)) << "the board's name is free again";
    EXPECT_EQ(count_with(fd_targets(), "memfd:zkboard-" + name), 0) << "the bus memory file is closed";
    // A mapping outlives the closing of its descriptor, so it needs a check of its own.
    EXPECT_EQ(slurp("/proc/self/maps").find("memfd:zkboard-" + name), std::string::npos) << "and unmapped";
    EXPECT_EQ(fd_targets().size(), fds_before) << "no descriptor of the board is left";
    EXPECT_NO_THROW(zkboard::Board again(name)) << "the same name can be used again";
}

TEST(BoardIsolation, ANameIsTakenOnlyOnce)
{
    zkboard::Board first;
    EXPECT_THROW(zkboard::Board second(first.name()), std::runtime_error);
    // The constructor that threw must not leave the variable changed.
    EXPECT_EQ(std::string(std::getenv("ZKBOARD_NAME")), first.name());
}

TEST(BoardIsolation, AnotherUserIsTurnedAway)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play another user";
    zkboard::Board board;
    // Worked out before the fork, while getuid still gives the owner's id.
    std::string sock = socket_name(board.name());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first, because once the user id is dropped the process may no
        // longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        // By the board's name it is not even found under this user...
        if (::open("/dev/mcc_userdev", O_RDWR) >= 0 || errno != ENOENT)
            _exit(11);
        // ...and a connection to the owner's socket itself is closed without an answer.
        int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, sock.data(), sock.size());
        // The length covers the leading zero byte and the name, nothing more. In an abstract
        // address, extra zero bytes would count as part of the name.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sock.size());
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), len) != 0)
            _exit(0); // refused outright is fine too
        uint32_t hello[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        (void)send(s, hello, sizeof hello, MSG_NOSIGNAL);
        // Bounds the wait to two seconds, so a board that keeps the connection open without
        // answering cannot hang the child.
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        // End of stream or a broken connection passes. Received data or a timeout, seen as EAGAIN,
        // gives 12.
        _exit(n <= 0 && !(n < 0 && errno == EAGAIN) ? 0 : 12);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(board.wait_attached(0, 0ms)) << "the stranger did not attach";
}

} // namespace
