/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The interposer's boundary: every open entry point that C and C++ code
 * reaches gets the emulation, everything else goes to libc untouched, and
 * descriptors behave as kernel objects (close-on-exec, reuse of numbers,
 * many threads at once).
 * It stands here, not in tests/interpose/, because it holds the board's device
 * emulation to a kernel's behaviour through the front; tests/interpose/ tests the
 * front itself with a layer of its own.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "raw_dev.h"
#include "zkboard/zkboard.h"

using namespace std::chrono_literals;
using namespace rawdev;

extern "C" {
// Reaches the emulated devices through different libc entry points and checks that their
// descriptors act like the kernel's when copied, closed, reused or shared between threads. Plain
// files, a pipe and anonymous memory are the counterexamples that must keep libc's own behaviour.
// The BoardInterpose tests run on the fixture's board, while the BoardOwnDescriptors test builds
// one in a forked child, where standard output can be closed. The functions declared here are
// glibc's checking variants, which the fortified headers call behind the scenes, so calling them
// by name needs these prototypes.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
// buflen is the real size of buf, and glibc aborts the program if n is larger. The call below
// reads 8 bytes into 16.
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
}

namespace {

class BoardInterpose : public ::testing::Test {
protected:
    // Stays alive for the whole test, since the device paths are served by it.
    zkboard::Board board;
};

TEST_F(BoardInterpose, EveryOpenEntryPointReachesTheDevice)
{
    // Each lambda hides the differing signatures behind a single path argument. The checking
    // variants take no mode, so they are for flags without O_CREAT. The paths are absolute, so the
    // directory argument of the openat forms plays no part.
    struct Case {
        const char *name;
        std::function<int(const char *)> open;
    } cases[] = {
        {"open", [](const char *p) { return ::open(p, O_RDWR); }},
        {"open64", [](const char *p) { return ::open64(p, O_RDWR); }},
        {"openat", [](const char *p) { return ::openat(AT_FDCWD, p, O_RDWR); }},
        {"openat64", [](const char *p) { return ::openat64(AT_FDCWD, p, O_RDWR); }},
        {"__open_2", [](const char *p) { return __open_2(p, O_RDWR); }},
        {"__open64_2", [](const char *p) { return __open64_2(p, O_RDWR); }},
        {"__openat_2", [](const char *p) { return __openat_2(AT_FDCWD, p, O_RDWR); }},
        {"__openat64_2", [](const char *p) { return __openat64_2(AT_FDCWD, p, O_RDWR); }},
    };
    for (const Case &c : cases) {
        int fd = c.open("/dev/pcie_dma");
        ASSERT_GE(fd, 0) << c.name;
        uint64_t addr = 0;
        EXPECT_EQ(::ioctl(fd, kGetPhyAddr, &addr), 0) << c.name;
        // A descriptor alone would not show who made it. The board's own bus address shows that
        // the emulation answered the request.
        EXPECT_EQ(addr, zkboard::bus::host_dma_addr()) << c.name;
        ::close(fd);
        // The same entry point must pass other paths on: the open succeeds, but the device request
        // fails on what it returns.
        int plain = c.open("/dev/null");
        ASSERT_GE(plain, 0) << c.name << " of another path";
        EXPECT_EQ(::ioctl(plain, kGetPhyAddr, &addr), -1) << c.name << ": /dev/null is not emulated";
        ::close(plain);
    }
}

TEST_F(BoardInterpose, OnlyTheDevicePathsAreEmulated)
{
    // The device paths as the kernel would look them up (the front's test has them all).
    for (const char *p : {"/dev//pciv", "/dev/./pciv", "/dev/../dev/pciv"}) {
        int fd = ::open(p, O_RDWR);
        EXPECT_GE(fd, 0) << p;
        EXPECT_EQ(::close(fd), 0) << p;
    }
    // Other names, and one that only a directory could have.
    for (const char *p : {"/dev/pciv0", "/dev/pcie_dma/", "dev/pciv", "/dev/mcc_userdev1"}) {
        errno = 0;
        // The third name lacks its leading slash, so it is looked up from the working directory
        // and is not the device even though the rest matches.
        EXPECT_EQ(::open(p, O_RDWR), -1) << p;
        EXPECT_EQ(errno, ENOENT) << p;
    }
}

TEST_F(BoardInterpose, OtherDescriptorsGoStraightToLibc)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The array includes the terminating zero, so 8 bytes go through the pipe and buf can be
    // compared as a string afterwards.
    const char text[] = "picture";
    EXPECT_EQ(::write(p[1], text, sizeof text), static_cast<ssize_t>(sizeof text));
    int queued = 0;
    // FIONREAD is a request that the pipe itself answers, so the right count shows that ioctl
    // passed through to the kernel.
    EXPECT_EQ(::ioctl(p[0], FIONREAD, &queued), 0);
    EXPECT_EQ(queued, static_cast<int>(sizeof text));
    char buf[16];
    EXPECT_EQ(__read_chk(p[0], buf, sizeof text, sizeof buf), static_cast<ssize_t>(sizeof text));
    EXPECT_STREQ(buf, text);
    EXPECT_EQ(::close(p[0]), 0);
    EXPECT_EQ(::close(p[1]), 0);
    // The number must still be free at this point, so nothing may be opened between the two
    // closes.
    EXPECT_EQ(::close(p[1]), -1) << "closing twice is libc's EBADF";
    EXPECT_EQ(errno, EBADF);
    void *m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    ::munmap(m, 4096);
}

TEST_F(BoardInterpose, CloseOnExecFollowsTheOpenFlags)
{
    zkboard::Peer slave(1, 0, 100);
    for (bool cloexec : {false, true}) {
        int flags = O_RDWR | (cloexec ? O_CLOEXEC : 0);
        for (const char *path : {"/dev/mcc_userdev", "/dev/pcie_dma", "/dev/pciv"}) {
            int fd = ::open(path, flags);
            ASSERT_GE(fd, 0) << path;
            // The flag is compared in both directions: it must be set when asked for and must not
            // appear when it was not.
            EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, cloexec) << path;
            // Connecting needs the peer on chip 1, port 100, and applies to this device alone. It
            // must leave the flag as open set it.
            if (std::string(path) == "/dev/mcc_userdev") {
                Attr a{};
                a.target = 1;
                a.port = 100;
                ASSERT_EQ(::ioctl(fd, kConnect, &a), 0);
                EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, cloexec) << "after CONNECT";
            }
            ::close(fd);
        }
    }
}

// A copy of a device descriptor is the same open file: requests on it reach the
// device, and they still do once the number it was copied from is closed.
TEST_F(BoardInterpose, CopiesOfADeviceDescriptorReachTheDevice)
{
    // The target numbers 40, 50 and 60 lie well above those in normal use. dup2 takes exactly 40,
    // while the two fcntl forms take the lowest free number from 50 or 60 upwards.
    struct Copy {
        const char *name;
        std::function<int(int)> make;
    } copies[] = {
        {"dup", [](int fd) { return ::dup(fd); }},
        {"dup2", [](int fd) { return ::dup2(fd, 40); }},
        {"F_DUPFD", [](int fd) { return ::fcntl(fd, F_DUPFD, 50); }},
        {"F_DUPFD_CLOEXEC", [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 60); }},
    };
    for (const Copy &c : copies) {
        int dma = ::open("/dev/pcie_dma", O_RDWR);
        ASSERT_GE(dma, 0);
        int copy = c.make(dma);
        ASSERT_GE(copy, 0) << c.name;
        ::close(dma);
        // The original number is already closed here, so the request succeeds only if the device
        // belongs to the open file and not to the number.
        uint64_t addr = 0;
        EXPECT_EQ(::ioctl(copy, kGetPhyAddr, &addr), 0) << c.name << ": errno " << errno;
        EXPECT_EQ(addr, zkboard::bus::host_dma_addr()) << c.name;
        ::close(copy);

        int pciv = ::open("/dev/pciv", O_RDWR);
        ASSERT_GE(pciv, 0);
        zkboard::dev::PcivChnAttr attr{};
        // A mark to recognise the channel by. It is created through the first descriptor and read
        // back through the copy, so both must share the channel's state.
        attr.au8Data[0] = 3;
        ASSERT_EQ(::ioctl(pciv, zkboard::dev::kPcivCreate, &attr), 0);
        copy = c.make(pciv);
        ASSERT_GE(copy, 0) << c.name;
        ::close(pciv);
        zkboard::dev::PcivChnAttr got{};
        EXPECT_EQ(::ioctl(copy, zkboard::dev::kPcivGetAttr, &got), 0) << c.name << ": errno " << errno;
        EXPECT_EQ(got.au8Data[0], 3) << c.name << ": the channel made through the first number";
        // The copy must be able to end the channel as well as read it, although it did not create
        // it.
        EXPECT_EQ(::ioctl(copy, zkboard::dev::kPcivDestroy, nullptr), 0) << c.name;
        ::close(copy);
    }
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    int copy = ::dup(plain);
    uint64_t addr = 0;
    EXPECT_EQ(::ioctl(copy, kGetPhyAddr, &addr), -1) << "a copy of a plain file is not a device";
    ::close(copy);
    ::close(plain);
}

// The board's own descriptors (its switch's, its connections, the bus memory)
// never take a standard stream's number: a program that closed its standard
// output would print into them. And none of them outlives an exec.
TEST(BoardOwnDescriptors, AreAboveTheStandardStreamsAndCloseOnExec)
{
    // Lists the descriptors open now, leaving out the one that reads the directory, which is gone
    // once the list is returned. If the directory cannot be opened, the set is empty.
    auto open_fds = [] {
        std::set<int> fds;
        DIR *d = opendir("/proc/self/fd");
        while (dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' && std::stoi(e->d_name) != dirfd(d))
                fds.insert(std::stoi(e->d_name));
        if (d)
            closedir(d);
        return fds;
    };
    // A child does the work because closing standard output would spoil the test runner's own. It
    // reports through its exit status, as its memory is separate from the parent's.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Taken before the board exists, so what was inherited from the runner is not blamed on
        // the board.
        std::set<int> before = open_fds();
        ::close(STDOUT_FILENO);
        // Number 1 is now the lowest free one, which a careless open would get. Dropping it from
        // the list makes the loop below judge whoever holds it.
        before.erase(STDOUT_FILENO);
        std::set<int> users;
        {
            zkboard::Board board;
            zkboard::Peer slave(1, 0, 100);
            int dma = ::open("/dev/pcie_dma", O_RDWR | O_CLOEXEC);
            int mcc = connect_mcc(1, 100);
            int pciv = ::open("/dev/pciv", O_RDWR | O_CLOEXEC);
            uint64_t addr = 0;
            if (dma < 0 || mcc < 0 || pciv < 0 || ::ioctl(dma, kGetPhyAddr, &addr) != 0)
                _exit(2);
            // Descriptors that the program opened itself may take a standard stream's number, so
            // they are left out of the check.
            users = {dma, mcc, pciv};
            int bad = 0;
            for (int fd : open_fds()) {
                if (before.count(fd) || users.count(fd))
                    continue;
                bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
                if (fd <= STDERR_FILENO || !cloexec) {
                    std::fprintf(stderr, "board's descriptor %d%s\n", fd, cloexec ? "" : " is not close-on-exec");
                    bad++;
                }
            }
            // Leaves at once, so the child runs neither destructors nor the test runner's exit
            // handlers.
            _exit(bad ? 1 : 0);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read, so that case is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: a descriptor of the board's is at 0..2 or inherited by exec; 2: a device failed";
}

TEST_F(BoardInterpose, AClosedDeviceNumberServesPlainFilesAgain)
{
    int fd = connect_mcc(1, 100);
    ASSERT_GE(fd, 0);
    ::close(fd);
    int plain = ::open("/dev/null", O_WRONLY);
    // This holds only while nothing else opens a descriptor between the close and this open.
    ASSERT_EQ(plain, fd) << "the lowest free number comes back";
    std::vector<uint8_t> big(4000, 1);
    // If the number were still taken for a message device, the write would not be a plain one.
    // /dev/null accepts all 4000 bytes.
    EXPECT_EQ(::write(plain, big.data(), big.size()), 4000) << "no message rules on a plain file";
    ::close(plain);
}

TEST_F(BoardInterpose, ManyThreadsOpenAndAskAtOnce)
{
    zkboard::Peer slave(1, 0, 100);
    // The threads count failures here and the main thread checks the total after joining them. It
    // is atomic because all eight may add to it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // t is copied because the loop goes on changing it, while failures is shared by reference
        // and outlives the joined threads.
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 25; i++) {
                int dma = ::open("/dev/pcie_dma", O_RDWR);
                uint64_t addr = 0;
                if (dma < 0 || ::ioctl(dma, kGetPhyAddr, &addr) != 0 || addr != zkboard::bus::host_dma_addr())
                    failures++;
                ::close(dma);
                // Each thread has a port of its own, from 1000 to 1007, so its messages can be
                // told apart afterwards.
                int mcc = connect_mcc(1, 1000 + t);
                Attr a{};
                a.target = 1;
                if (mcc < 0 || ::ioctl(mcc, kQueryLocal, &a) != 0 || ::ioctl(mcc, kProbeTarget, &a) != 0)
                    failures++;
                auto m = message(1, 28, 16, static_cast<uint8_t>(t));
                if (::write(mcc, m.data(), m.size()) != 32)
                    failures++;
                ::close(mcc);
                int pciv = ::open("/dev/pciv", O_RDONLY);
                if (pciv < 0)
                    failures++;
                ::close(pciv);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread closed what it connected, so a conversation still open here would be a leak.
    EXPECT_EQ(board.open_conversations(), 0);
    for (int t = 0; t < 8; t++) {
        // The receivers attach only now, so the board must have kept all 200 messages, 25 for each
        // port, after their senders had closed. The first body byte is the sending thread's
        // number, so a message on the wrong port shows up.
        zkboard::Peer far(1, 0, 1000 + t);
        for (int i = 0; i < 25; i++) {
            auto got = far.receive(1s);
            ASSERT_TRUE(got) << "thread " << t << " message " << i;
            EXPECT_EQ(got->body()[0], t);
        }
    }
}

} // namespace
