/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The V4L2 layer inside one process on the board, where the sanitizers see it:
 * the layer's front and cameras are built into this test (as libzkv4l2.so
 * would be preloaded), the device emulation comes after them, and zk-slave is
 * chip 1. Streaming with MMAP and USERPTR, pictures with a rising frame number,
 * the queue's owner, STREAMOFF and close while another thread waits in DQBUF,
 * both cameras at once from two threads, and the library's lines kept off
 * standard output. The program's memory as a kernel driver treats it: USERPTR
 * memory checked at QBUF and never faulted afterwards, bad argument pointers,
 * mmap offsets of the largest buffers, and a forked child's requests.
 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "sample_pciv_host.h"
#include "zkboard/pattern.h"
#include "zkboard/zkboard.h"
#include "zktest.h"

// Drives the camera nodes /dev/video0 and /dev/video1 with the calls a V4L2 program makes and
// checks errno values, buffer fields and the pixels that arrive. A typical test opens a node, sets
// a format, hands over mapped or own memory, starts the stream, dequeues, and reads the frame
// number back out of the picture to tell pictures apart. The fixture keeps one board and one slave
// process for the whole suite, and the tests are skipped when the slave did not attach. Tests
// close their descriptors before they end, because one open owns a camera's queue and the next
// test needs it free.
extern char **environ;

using namespace std::chrono_literals;

namespace {

// A value of -1 means that there is no slave: SetUp then skips the test and TearDownTestSuite has
// nothing to stop.
pid_t g_slave = -1;

// Besides starting the process, this function lends its own address to the USERPTR refusal test,
// which needs a page of program code.
pid_t StartSlave()
{
    return zktest::SpawnSlave(ZK_SLAVE_PATH, ZK_SLAVE_EMULATOR);
}

// Folds ioctl's -1 and errno into one value, 0 or the error, so a test can compare directly with
// EBUSY or EFAULT. errno is per thread, so the helper also works in the tests that use several
// threads.
int xioctl(int fd, unsigned long req, void *arg)
{
    return ioctl(fd, req, arg) == 0 ? 0 : errno;
}

// Fields that are not set here stay zero. For QUERYBUF and QBUF the index chooses the buffer; for
// DQBUF the default 0 is a placeholder that the call overwrites with the index of the finished
// buffer.
v4l2_buffer Buf(uint32_t memory, uint32_t index = 0)
{
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = memory;
    b.index = index;
    return b;
}

// Holds what the tests share. The helpers are static so that a lambda without captures, run on
// another thread, can call them too.
class Layer : public ::testing::Test {
protected:
    static zkboard::Board *board;

    static void SetUpTestSuite()
    {
        // The board comes before the slave process, so that it exists by the time the slave tries
        // to attach.
        board = new zkboard::Board;
        g_slave = StartSlave();
        // The slave has attached once the enumeration lists chip 1.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             g_slave > 0 && std::chrono::steady_clock::now() < until;) {
            int32_t local = 0, ids[32], count = 0, ret = 0;
            // The enumeration is repeated every 5 ms until chip 1 shows up; capturing standard
            // output keeps whatever the call prints on each try out of the test's own output.
            zktest::CaptureStdout([&] { ret = SamplePcivEnumChip(&local, ids, &count); });
            if (ret == 0 && count > 0 && ids[0] == 1)
                return;
            std::this_thread::sleep_for(5ms);
        }
        // Reached when the slave failed to start or was not listed within 10 s. The test for a
        // positive pid matters: kill(-1) would signal every process the user may signal. The
        // waitpid after SIGKILL reaps the child.
        if (g_slave > 0)
            kill(g_slave, SIGKILL), waitpid(g_slave, nullptr, 0);
        // A failed start and a timeout both end as -1, the negative value that SetUp looks for.
        g_slave = -1;
    }
    static void TearDownTestSuite()
    {
        // The same guard as in the setup: after a failed start g_slave is -1 and must not reach
        // kill. waitpid then holds the suite until the slave has ended, so that it does not
        // outlive the test.
        if (g_slave > 0) {
            kill(g_slave, SIGTERM);
            waitpid(g_slave, nullptr, 0);
        }
        // The board stays: the library keeps its port to it until the process ends.
    }
    void SetUp() override
    {
        if (g_slave < 0)
            GTEST_SKIP() << "zk-slave did not come up on the board";
    }

    // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. After a
    // failure the caller gets -1, and its next ioctl fails with EBADF.
    static int Open(const char *path, int flags = O_RDWR)
    {
        int fd = open(path, flags);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        return fd;
    }
    // S_FMT may adjust what it is asked for and still succeed, so the width and pixel format are
    // read back: the callers compute picture sizes from the values they passed in. A failed ASSERT
    // leaves this helper, not the calling test.
    static void SetFormat(int fd, uint32_t fourcc, uint32_t w, uint32_t h)
    {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = w;
        f.fmt.pix.height = h;
        f.fmt.pix.pixelformat = fourcc;
        ASSERT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), 0);
        ASSERT_EQ(f.fmt.pix.width, w);
        ASSERT_EQ(f.fmt.pix.pixelformat, fourcc);
    }
    // MMAP buffers, mapped and queued; their mappings.
    static std::vector<uint8_t *> Mmap(int fd, uint32_t count)
    {
        // REQBUFS writes the number of buffers granted back into rb.count, and the loop below goes
        // by that number, not by the argument.
        v4l2_requestbuffers rb{};
        rb.count = count;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
        std::vector<uint8_t *> maps;
        for (uint32_t i = 0; i < rb.count; i++) {
            // One struct serves both calls: QUERYBUF fills in the length and the offset that names
            // this buffer to mmap, and QBUF then queues the same index.
            v4l2_buffer b = Buf(V4L2_MEMORY_MMAP, i);
            EXPECT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
            // Read access is enough, since the test only looks at the pictures. The mapping
            // outlives close of the descriptor, so the caller unmaps it, with the picture size of
            // the format it set.
            void *p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            EXPECT_NE(p, MAP_FAILED);
            maps.push_back(static_cast<uint8_t *>(p));
            EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        }
        return maps;
    }
    // STREAMON and STREAMOFF take a pointer to the buffer type, not the type itself, hence the
    // local variable.
    static int Stream(int fd, bool on)
    {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return xioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }
};
zkboard::Board *Layer::board = nullptr;

// Eight pictures pass through four buffers, so the stream has to reuse buffers that were queued
// again. The sequence must count 0, 1, 2 and so on, while the number drawn in the picture need
// only rise, since it may start anywhere and skip.
TEST_F(Layer, MmapPicturesCarryRisingFrameNumbersSequenceAndTimestamps)
{
    int fd = Open("/dev/video0");
    SetFormat(fd, V4L2_PIX_FMT_NV12, 640, 480);
    auto maps = Mmap(fd, 4);
    // Only what is printed during STREAMON is captured and searched here.
    std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(Stream(fd, true), 0); });
    EXPECT_EQ(out.find("u64InPhyAddr"), std::string::npos) << "the library's line reached standard output";
    uint32_t last_no = 0;
    timeval last_ts{};
    for (uint32_t i = 0; i < 8; i++) {
        pollfd p{fd, POLLIN, 0};
        // Polling first bounds the wait to 10 s: a stalled stream fails the test here and does not
        // hang it in a blocking DQBUF.
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
        EXPECT_EQ(b.sequence, i);
        // NV12 has a full luma plane and half as much chroma: 640 * 480 * 3 / 2 = 460800 bytes.
        EXPECT_EQ(b.bytesused, 640u * 480 * 3 / 2);
        // A dequeued buffer belongs to the program, so it is neither queued nor waiting as done.
        EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_MAPPED);
        // last_ts starts at zero, so the first picture must already carry a timestamp above zero.
        EXPECT_TRUE(timercmp(&b.timestamp, &last_ts, >));
        last_ts = b.timestamp;
        auto no = zkboard::decode_frame_number(maps[b.index], 640, 480);
        ASSERT_TRUE(no.has_value()) << "picture " << i << " carries no frame number";
        if (i > 0) {
            EXPECT_GT(*no, last_no);
        }
        last_no = *no;
        // Requeued after the picture has been decoded, because from here on the capture may
        // overwrite the buffer. The struct goes back as DQBUF filled it, so its index names the
        // buffer just read.
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    EXPECT_EQ(Stream(fd, false), 0);
    for (uint8_t *m : maps)
        munmap(m, 640 * 480 * 3 / 2);
    // Buffer 0 still exists, as neither REQBUFS nor close has freed it; its MAPPED flag has to
    // follow the munmap above.
    v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
    ASSERT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
    EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_MAPPED);
    close(fd);
}

// The planar format starts with a plain luma plane, so the frame number can be decoded straight
// from the start of the program's memory.
TEST_F(Layer, UserptrPicturesConvertedToPlanarLandInTheProgramsBuffers)
{
    int fd = Open("/dev/video0");
    SetFormat(fd, V4L2_PIX_FMT_YUV420, 320, 240);
    v4l2_requestbuffers rb{};
    rb.count = 2;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
    const uint32_t size = 320 * 240 * 3 / 2;
    // The capture writes into these vectors while their buffers are queued, so they have to stay
    // in place and alive until STREAMOFF below.
    std::vector<std::vector<uint8_t>> mem(2, std::vector<uint8_t>(size, 0));
    for (uint32_t i = 0; i < 2; i++) {
        v4l2_buffer b = Buf(V4L2_MEMORY_USERPTR, i);
        b.m.userptr = reinterpret_cast<unsigned long>(mem[i].data());
        // The picture takes 320 * 240 * 3 / 2 = 115200 bytes, so 115199 is one too few. The
        // refusal must leave the buffer unqueued, or the correct QBUF of the same index that
        // follows would fail.
        b.length = size - 1;
        EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), EINVAL) << "a buffer shorter than the picture";
        b.length = size;
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    ASSERT_EQ(Stream(fd, true), 0);
    for (int i = 0; i < 4; i++) {
        v4l2_buffer b = Buf(V4L2_MEMORY_USERPTR);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
        // DQBUF must return the address that was given at QBUF for this index; the requeue below
        // passes that address on unchanged.
        ASSERT_EQ(b.m.userptr, reinterpret_cast<unsigned long>(mem[b.index].data()));
        EXPECT_TRUE(zkboard::decode_frame_number(mem[b.index].data(), 320, 240).has_value());
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    EXPECT_EQ(Stream(fd, false), 0);
    close(fd);
}

// Descriptor a becomes the owner by setting up the queue; b then gets EBUSY for whatever would
// change or use it, but may still read the format. Once a is closed, b can take over.
TEST_F(Layer, OneOpenOwnsTheQueueAndNonBlockingDqbufSaysEagain)
{
    int a = Open("/dev/video1"), b = Open("/dev/video1", O_RDWR | O_NONBLOCK);
    SetFormat(a, V4L2_PIX_FMT_NV12, 320, 240);
    auto maps = Mmap(a, 2);
    v4l2_buffer vb = Buf(V4L2_MEMORY_MMAP);
    EXPECT_EQ(xioctl(b, VIDIOC_QBUF, &vb), EBUSY);
    EXPECT_EQ(Stream(b, true), EBUSY);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // G_FMT fills f with the format in force, and S_FMT is then refused for that very format. The
    // EBUSY is therefore about who asks, not about what is asked.
    EXPECT_EQ(xioctl(b, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(xioctl(b, VIDIOC_S_FMT, &f), EBUSY);
    close(a); // the owner's close frees the queue
    for (uint8_t *m : maps)
        munmap(m, 320 * 240 * 3 / 2);
    // No format is set through b: the sizes used to unmap below rely on the 320x240 NV12 set
    // through a still being in force.
    maps = Mmap(b, 2);
    vb = Buf(V4L2_MEMORY_MMAP);
    // Without a running stream the answer is EINVAL even on a non-blocking descriptor; EAGAIN is
    // kept for a stream that has no picture ready yet.
    EXPECT_EQ(xioctl(b, VIDIOC_DQBUF, &vb), EINVAL) << "not streaming";
    ASSERT_EQ(Stream(b, true), 0);
    // Starts as EAGAIN so that the loop is entered. If no picture comes within 10 s the value is
    // still EAGAIN, and the check after the loop fails.
    int err = EAGAIN;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         err == EAGAIN && std::chrono::steady_clock::now() < until;)
        if ((err = xioctl(b, VIDIOC_DQBUF, &vb)) == EAGAIN)
            std::this_thread::sleep_for(1ms);
    EXPECT_EQ(err, 0);
    close(b);
    for (uint8_t *m : maps)
        munmap(m, 320 * 240 * 3 / 2);
}

TEST_F(Layer, StreamoffAndCloseEndADqbufThatWaits)
{
    int fd = Open("/dev/video0");
    SetFormat(fd, V4L2_PIX_FMT_NV12, 320, 240);
    v4l2_requestbuffers rb{};
    rb.count = 1;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
    ASSERT_EQ(Stream(fd, true), 0); // nothing queued: a DQBUF waits
    // STREAMOFF has to come first: it leaves the descriptor open for the second round, while close
    // ends it.
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "STREAMOFF");
        // -1 is not an errno, so it cannot pass for a result. The waiter writes the variable and
        // this thread reads it after join, which orders the two accesses.
        int err = -1;
        std::thread waiter([&] {
            v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
            err = xioctl(fd, VIDIOC_DQBUF, &b);
        });
        // Gives the waiter time to get into DQBUF. A call made after STREAMOFF would return EINVAL
        // as well, but would not show that a waiting call is woken.
        std::this_thread::sleep_for(50ms);
        if (by_close) {
            close(fd);
        } else {
            EXPECT_EQ(Stream(fd, false), 0);
        }
        waiter.join();
        EXPECT_EQ(err, EINVAL);
        if (!by_close) {
            // Streams again for the close round. No buffer has been queued in between, so the next
            // DQBUF waits as the first did.
            ASSERT_EQ(Stream(fd, true), 0);
        }
    }
}

TEST_F(Layer, BothCamerasStreamAtOnceFromTwoThreads)
{
    // The lambda captures nothing, and each thread gets its own counter, which is read only after
    // join. An ASSERT that fails inside ends that thread's run early, so its count also falls
    // short of 10.
    auto run = [](const char *path, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t size, int *good) {
        int fd = Open(path);
        SetFormat(fd, fourcc, w, h);
        auto maps = Mmap(fd, 3);
        ASSERT_EQ(Stream(fd, true), 0);
        for (int i = 0; i < 10; i++) {
            v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
            ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
            // A dequeue alone is not counted as a picture: the buffer must be free of the error
            // flag and hold data.
            if (!(b.flags & V4L2_BUF_FLAG_ERROR) && b.bytesused > 0)
                ++*good;
            ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        }
        close(fd);
        for (uint8_t *m : maps)
            munmap(m, size);
    };
    int good0 = 0, good1 = 0;
    // The last size is what each thread unmaps: 460800 bytes for NV12 at 640x480 and 230400 for
    // RGB24 at 320x240.
    std::thread t0(run, "/dev/video0", V4L2_PIX_FMT_NV12, 640, 480, 640 * 480 * 3 / 2, &good0);
    std::thread t1(run, "/dev/video1", V4L2_PIX_FMT_RGB24, 320, 240, 320 * 240 * 3, &good1);
    t0.join();
    t1.join();
    EXPECT_EQ(good0, 10);
    EXPECT_EQ(good1, 10);
}

// USERPTR memory that the capture thread could not write: refused at QBUF with
// EFAULT, as a kernel driver's pinning of the pages refuses it.
TEST_F(Layer, UserptrMemoryTheProgramCannotWriteIsRefusedAtQbuf)
{
    const uint32_t w = 64, h = 64, size = w * h * 3 / 2;
    // Rounds the length up to whole pages: with 4096-byte pages the 6144-byte picture gets (6144 +
    // 4095) / 4096 = 2 pages, or 8192 bytes.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), len = (size + page - 1) / page * page;
    auto anon = [&](int prot, size_t n) {
        void *p = mmap(nullptr, n, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        return static_cast<uint8_t *>(p);
    };
    // make builds the memory when the loop reaches the entry, not when the table is set up, so one
    // case's mappings do not disturb another's earlier on. want is the expected errno, with 0 for
    // success.
    struct Kind {
        const char *name;
        std::function<uint8_t *()> make;
        int want;
    };
    // The file is never given a size, so it stays empty. A writable shared mapping of it succeeds,
    // yet each of its pages lies past the end, and touching one raises SIGBUS; the mapping's
    // permissions alone do not show this.
    int memfd = memfd_create("short-file", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    const Kind kinds[] = {
        {"writable", [&] { return anon(PROT_READ | PROT_WRITE, len); }, 0},
        {"read-only", [&] { return anon(PROT_READ, len); }, EFAULT},
        {"no access", [&] { return anon(PROT_NONE, len); }, EFAULT},
        {"code",
         [&] {
             // Clearing the low bits gives the start of the page that holds the function: with
             // 4096-byte pages, 0x12345 becomes 0x12000. Code pages are mapped without write
             // permission.
             auto fn = reinterpret_cast<uintptr_t>(&StartSlave);
             return reinterpret_cast<uint8_t *>(fn & ~(page - 1));
         },
         EFAULT},
        {"unmapped",
         [&] {
             uint8_t *p = anon(PROT_READ | PROT_WRITE, len);
             munmap(p, len);
             return p;
         },
         EFAULT},
        {"a hole in the middle",
         [&] {
             // The second page is removed. With 4096-byte pages the picture covers bytes 0 to 6143
             // and the hole begins at 4096, so the first page is writable and a look at the start
             // address alone would miss the gap.
             uint8_t *p = anon(PROT_READ | PROT_WRITE, len + 2 * page);
             munmap(p + page, page);
             return p;
         },
         EFAULT},
        {"a file mapping past the file's end",
         [&] {
             void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
             EXPECT_NE(p, MAP_FAILED);
             return static_cast<uint8_t *>(p);
         },
         EFAULT},
    };
    int fd = Open("/dev/video0");
    SetFormat(fd, V4L2_PIX_FMT_NV12, w, h);
    v4l2_requestbuffers rb{};
    rb.count = 1;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        uint8_t *mem = k.make();
        // Both requests have to check the memory. For the writable entry PREPARE_BUF succeeds and
        // leaves the buffer prepared, so the buffers are freed and requested anew to make QBUF do
        // its own check.
        for (unsigned long request : {VIDIOC_PREPARE_BUF, VIDIOC_QBUF}) {
            rb.count = 0; // a fresh buffer for each
            ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
            rb.count = 1;
            ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
            v4l2_buffer b = Buf(V4L2_MEMORY_USERPTR);
            b.m.userptr = reinterpret_cast<unsigned long>(mem);
            b.length = size;
            EXPECT_EQ(xioctl(fd, request, &b), k.want) << (request == VIDIOC_QBUF ? "QBUF" : "PREPARE_BUF");
        }
    }
    close(fd);
    close(memfd);
}

// A buffer the program unmaps while it is queued comes back with the error flag;
// the program gets no signal, and the other buffers still carry pictures.
TEST_F(Layer, UserptrBufferUnmappedAfterQbufComesBackWithTheErrorFlag)
{
    const uint32_t w = 320, h = 240, size = w * h * 3 / 2;
    // NV12 is the camera's own layout, while YUYV needs a conversion, so both ways of writing into
    // the program's memory meet the missing buffer. The sizes are 115200 and 153600 bytes.
    for (uint32_t fourcc : {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV}) {
        SCOPED_TRACE(fourcc == V4L2_PIX_FMT_NV12 ? "NV12" : "YUYV");
        const uint32_t bytes = fourcc == V4L2_PIX_FMT_NV12 ? size : w * h * 2;
        int fd = Open("/dev/video0");
        SetFormat(fd, fourcc, w, h);
        v4l2_requestbuffers rb{};
        rb.count = 3;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_USERPTR;
        ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
        // Exactly three are needed: the loops use the indexes 0 to 2, and the totals below expect
        // one error and two good pictures.
        ASSERT_EQ(rb.count, 3u);
        std::vector<uint8_t *> mem;
        for (uint32_t i = 0; i < 3; i++) {
            void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(p, MAP_FAILED);
            mem.push_back(static_cast<uint8_t *>(p));
            v4l2_buffer b = Buf(V4L2_MEMORY_USERPTR, i);
            b.m.userptr = reinterpret_cast<unsigned long>(p);
            b.length = bytes;
            ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        }
        // The memory was valid at QBUF, so the check made there cannot catch this; it has to show
        // when the picture is written. Unmapping before STREAMON ensures that no picture reached
        // the buffer earlier.
        ASSERT_EQ(munmap(mem[1], bytes), 0); // queued, then gone
        ASSERT_EQ(Stream(fd, true), 0);
        int errors = 0, good = 0;
        // Nothing is queued again, so each buffer comes back once. The index is tested because the
        // order of return is not assumed.
        for (int i = 0; i < 3; i++) {
            v4l2_buffer b = Buf(V4L2_MEMORY_USERPTR);
            ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
            if (b.index == 1) {
                EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_ERROR);
                EXPECT_EQ(b.bytesused, 0u);
                errors++;
            } else {
                EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR);
                EXPECT_EQ(b.bytesused, bytes);
                // YUYV mixes chroma in between the luma bytes, so the decoder, which expects a
                // plain luma plane, is used for NV12 alone.
                if (fourcc == V4L2_PIX_FMT_NV12) {
                    EXPECT_TRUE(zkboard::decode_frame_number(mem[b.index], w, h).has_value());
                }
                good++;
            }
        }
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(good, 2);
        EXPECT_EQ(Stream(fd, false), 0);
        close(fd);
        // mem[1] is left out because it was unmapped above, and its address range may have been
        // given to another mapping since.
        munmap(mem[0], bytes);
        munmap(mem[2], bytes);
    }
}

// A bad argument address is EFAULT, never a signal, for requests that read their
// argument, write it, or both; a sign-extended request code names the same request.
TEST_F(Layer, BadArgumentPointersGiveEfaultAndRequestsMatchOnTheirLow32Bits)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *ro = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Mapped and then unmapped again, which yields a page-aligned address with nothing behind it.
    void *gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    ASSERT_NE(gone, MAP_FAILED);
    munmap(gone, page);
    // The read-only page is zeros: for requests that read first, a type of 0 is
    // refused before anything is written, so those are not in its column.
    struct Row {
        const char *name;
        unsigned long request;
        bool writes_back_zeros; // reads zeros as a valid argument and writes back
    };
    // Zeros are a valid argument for the rows marked true: S_INPUT, for example, selects input 0.
    // The call then gets as far as writing its answer, and that write is what meets the read-only
    // page.
    const Row rows[] = {
        {"QUERYCAP", VIDIOC_QUERYCAP, true},      {"G_INPUT", VIDIOC_G_INPUT, true},
        {"S_INPUT", VIDIOC_S_INPUT, true},        {"G_PRIORITY", VIDIOC_G_PRIORITY, true},
        {"ENUMINPUT", VIDIOC_ENUMINPUT, true},    {"G_FMT", VIDIOC_G_FMT, false},
        {"S_FMT", VIDIOC_S_FMT, false},           {"ENUM_FMT", VIDIOC_ENUM_FMT, false},
        {"G_PARM", VIDIOC_G_PARM, false},         {"REQBUFS", VIDIOC_REQBUFS, false},
        {"QUERYBUF", VIDIOC_QUERYBUF, false},     {"QBUF", VIDIOC_QBUF, false},
        {"DQBUF", VIDIOC_DQBUF, false},           {"STREAMON", VIDIOC_STREAMON, false},
        {"S_PRIORITY", VIDIOC_S_PRIORITY, false}, {"CREATE_BUFS", VIDIOC_CREATE_BUFS, false},
    };
    int fd = Open("/dev/video1");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Three kinds of bad address: one in the lowest page but not null, null itself, and one
        // that was mapped a moment ago.
        for (void *bad : {reinterpret_cast<void *>(16), static_cast<void *>(nullptr), gone})
            EXPECT_EQ(xioctl(fd, r.request, bad), EFAULT) << bad;
        if (r.writes_back_zeros) {
            EXPECT_EQ(xioctl(fd, r.request, ro), EFAULT) << "read-only argument";
        }
    }
    // An argument that straddles into an unmapped page.
    void *two = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    munmap(static_cast<uint8_t *>(two) + page, page);
    // The struct starts 8 bytes before the hole. v4l2_capability is 104 bytes long, so its
    // beginning is writable and the rest is not; a check of the first byte alone would let it
    // through.
    auto *edge = static_cast<uint8_t *>(two) + page - 8;
    EXPECT_EQ(xioctl(fd, VIDIOC_QUERYCAP, edge), EFAULT);
    munmap(two, page);
    munmap(ro, page);

    v4l2_capability cap{};
    // A program that keeps the request in an int gets this value. QUERYCAP is 0x80685600, negative
    // as an int, so widening it to a 64-bit long gives 0xffffffff80685600.
    auto extended = static_cast<unsigned long>(static_cast<long>(static_cast<int>(VIDIOC_QUERYCAP)));
    ASSERT_NE(extended, static_cast<unsigned long>(VIDIOC_QUERYCAP));
    ASSERT_EQ(xioctl(fd, extended, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), "zkpciv camera 1");
    // G_INPUT writes a single int, for which cap is merely a large enough place.
    EXPECT_EQ(xioctl(fd, 0x1234567800000000ul | VIDIOC_G_INPUT, &cap), 0) << "high bits ignored";
    // A request number that V4L2 does not define. The argument is valid memory, so ENOTTY can only
    // be about the request.
    EXPECT_EQ(xioctl(fd, _IOR('V', 250, int), &cap), ENOTTY);
    close(fd);
}

// Every buffer has an mmap offset of its own, also for the largest buffers
// CREATE_BUFS accepts, and the pictures land where the program maps them.
TEST_F(Layer, LargestBuffersHaveUniqueOffsetsAndPicturesLandWhereMapped)
{
    const uint32_t w = 64, h = 64;
    int fd = Open("/dev/video0");
    SetFormat(fd, V4L2_PIX_FMT_NV12, w, h);
    v4l2_create_buffers cb{};
    // 32 is the most buffers a queue takes, as the request for one more shows further down.
    cb.count = 32;
    cb.memory = V4L2_MEMORY_MMAP;
    cb.format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starts from the format in force, so that the image size is the one thing that differs. The
    // pictures themselves stay at 64 * 64 * 3 / 2 = 6144 bytes.
    ASSERT_EQ(xioctl(fd, VIDIOC_G_FMT, &cb.format), 0);
    cb.format.fmt.pix.sizeimage = UINT32_MAX;
    ASSERT_EQ(xioctl(fd, VIDIOC_CREATE_BUFS, &cb), 0);
    ASSERT_EQ(cb.count, 32u);
    // The offset field has 32 bits, while 32 buffers of almost 4 GiB span about 128 GiB. Offsets
    // spaced by buffer length would wrap around and repeat, so each one has to be unique without
    // being a running byte position.
    std::set<uint32_t> offsets;
    std::vector<uint8_t *> maps;
    for (uint32_t i = 0; i < cb.count; i++) {
        v4l2_buffer b = Buf(V4L2_MEMORY_MMAP, i);
        ASSERT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.length, UINT32_MAX);
        EXPECT_TRUE(offsets.insert(b.m.offset).second) << "buffer " << i << " repeats offset " << b.m.offset;
        // Reserves nearly 4 GiB of address space for each buffer, which takes a 64-bit process;
        // the pages of a mapping cost memory only once they are touched.
        void *p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        ASSERT_NE(p, MAP_FAILED) << "buffer " << i;
        maps.push_back(static_cast<uint8_t *>(p));
    }
    v4l2_buffer more = Buf(V4L2_MEMORY_MMAP);
    cb.count = 1;
    EXPECT_EQ(xioctl(fd, VIDIOC_CREATE_BUFS, &cb), ENOBUFS) << "a 33rd buffer";
    // Three of them through the capture: each picture is in its own mapping.
    for (uint32_t i : {0u, 16u, 31u}) {
        more = Buf(V4L2_MEMORY_MMAP, i);
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &more), 0);
    }
    ASSERT_EQ(Stream(fd, true), 0);
    // Each number is read through the mapping of the buffer that DQBUF named. If two mappings
    // showed the same memory, a number could repeat and the set would hold fewer than three.
    std::set<uint32_t> numbers;
    for (int n = 0; n < 3; n++) {
        v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR);
        auto no = zkboard::decode_frame_number(maps[b.index], w, h);
        ASSERT_TRUE(no.has_value()) << "buffer " << b.index << " holds no picture";
        numbers.insert(*no);
    }
    EXPECT_EQ(numbers.size(), 3u) << "two buffers show the same picture";
    EXPECT_EQ(Stream(fd, false), 0);
    close(fd);
    for (uint8_t *m : maps)
        munmap(m, UINT32_MAX);
}

// A child made by fork() has neither the capture thread nor the library's: its
// DQBUF on the inherited descriptor fails at once, as a non-owner's does, and its
// close leaves the parent's stream running.
TEST_F(Layer, ForkedChildsDqbufFailsAtOnceAndTheParentStreamsOn)
{
    int fd = Open("/dev/video1");
    SetFormat(fd, V4L2_PIX_FMT_NV12, 64, 64);
    auto maps = Mmap(fd, 2);
    ASSERT_EQ(Stream(fd, true), 0);
    // One full round before the fork shows that the parent's capture is running when the child is
    // made.
    v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
    ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    // The child has its own copy of memory, so its results travel back as text on standard output
    // and the parent compares them. The limit of 10000 turns a DQBUF that waits into a reported
    // timeout.
    zktest::ChildResult child = zktest::RunInChild(
        [&] {
            v4l2_buffer cb = Buf(V4L2_MEMORY_MMAP);
            int dq = xioctl(fd, VIDIOC_DQBUF, &cb);
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            int off = xioctl(fd, VIDIOC_STREAMOFF, &type);
            v4l2_capability cap{};
            // QUERYCAP does not touch the queue, so it succeeds in the child as it does for a
            // descriptor that is not the owner.
            int qc = xioctl(fd, VIDIOC_QUERYCAP, &cap);
            std::printf("dqbuf=%d streamoff=%d querycap=%d\n", dq, off, qc);
            close(fd);
        },
        10000);
    EXPECT_FALSE(child.timed_out) << "the child's DQBUF waits";
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "dqbuf=" + std::to_string(EBUSY) + " streamoff=" + std::to_string(EBUSY) + " querycap=0\n");
    // At most two pictures, one per buffer, can have been finished before the child closed its
    // descriptor. The third has to be captured into a requeued buffer, which shows that the stream
    // still runs.
    for (int i = 0; i < 3; i++) {
        b = Buf(V4L2_MEMORY_MMAP);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0) << "the parent's stream after the child";
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR);
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    close(fd);
    for (uint8_t *m : maps)
        munmap(m, 64 * 64 * 3 / 2);
}

// What poll, select and epoll say of a capture node opened O_NONBLOCK, in each
// state of its queue: readable (POLLIN, POLLRDNORM) where a capture driver's poll
// answers at once (a finished buffer, or POLLERR: nothing to wait for), nothing
// where a DQBUF would wait, and never writable nor urgent (the node has no events).
TEST_F(Layer, CaptureNodeIsReadableOnlyAndNeverWritable)
{
    // One row is one state of the queue, reached by the steps whose flags are set, carried out in
    // the order of the fields; readable is the answer expected from poll, select and epoll alike.
    struct Case {
        const char *state;
        uint32_t buffers; // REQBUFS count, 0 for none
        bool queue;       // every buffer queued
        bool stream;      // STREAMON
        bool dequeue;     // a picture waited for and dequeued (the only buffer)
        bool stop;        // STREAMOFF
        bool readable;
    };
    const Case cases[] = {
        {"no buffers", 0, false, false, false, false, true},
        {"buffers queued, not streaming", 2, true, false, false, false, true},
        {"streaming, no QBUF since REQBUFS", 2, false, true, false, false, true},
        {"streaming, a picture done", 2, true, true, false, false, true},
        {"streaming, the one buffer dequeued", 1, true, true, true, false, false},
        {"stopped after streaming", 2, true, true, false, true, true},
    };
    // Waits up to 10 s for readiness. revents must equal POLLIN exactly, so an added POLLERR
    // counts as a failure.
    auto readable_soon = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 && p.revents == POLLIN;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        int fd = Open("/dev/video0", O_RDWR | O_NONBLOCK);
        SetFormat(fd, V4L2_PIX_FMT_NV12, 320, 240);
        std::vector<uint8_t *> maps;
        if (c.buffers) {
            v4l2_requestbuffers rb{};
            rb.count = c.buffers;
            rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            rb.memory = V4L2_MEMORY_MMAP;
            ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
            // With queue false the condition fails at once, and the buffers stay allocated but
            // unqueued.
            for (uint32_t i = 0; c.queue && i < rb.count; i++) {
                v4l2_buffer b = Buf(V4L2_MEMORY_MMAP, i);
                ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
            }
        }
        if (c.stream) {
            ASSERT_EQ(Stream(fd, true), 0);
        }
        // The checks below use a timeout of zero, so without this wait they would race against the
        // first picture.
        if (c.stream && c.queue && !c.stop) {
            ASSERT_TRUE(readable_soon(fd)) << "no picture";
        }
        if (c.dequeue) {
            v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
            ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
            // The one buffer is now with the program and none is queued, so there is nothing to
            // dequeue. This is the one row where the node must not be readable.
            EXPECT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), EAGAIN);
        }
        if (c.stop) {
            ASSERT_EQ(Stream(fd, false), 0);
        }

        // The comparison with revents is exact. In the states where a kernel driver would answer
        // POLLERR, the node is expected to report plain POLLIN.
        const short want = c.readable ? POLLIN : 0;
        pollfd p{fd, POLLIN | POLLOUT | POLLPRI, 0};
        EXPECT_EQ(poll(&p, 1, 0), c.readable ? 1 : 0);
        EXPECT_EQ(p.revents, want);
        // Asks for the whole set of read, write and priority events. Compared with the poll above,
        // POLLRDNORM joins the answer because it is now requested.
        pollfd all{fd, POLLIN | POLLRDNORM | POLLRDBAND | POLLOUT | POLLWRNORM | POLLWRBAND | POLLPRI, 0};
        EXPECT_EQ(poll(&all, 1, 0), c.readable ? 1 : 0);
        EXPECT_EQ(all.revents, c.readable ? POLLIN | POLLRDNORM : 0);
        // Asks for write events alone, so even a readable node must give 0 here.
        pollfd out{fd, POLLOUT | POLLWRNORM, 0};
        EXPECT_EQ(poll(&out, 1, 0), 0) << "writable";

        fd_set r, w, x;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&x);
        FD_SET(fd, &r);
        FD_SET(fd, &w);
        FD_SET(fd, &x);
        timeval tv{0, 0};
        // select returns the number of bits set over all three sets, so 1 means the read bit and
        // nothing else. The zero timeval makes it return at once.
        EXPECT_EQ(select(fd + 1, &r, &w, &x, &tv), c.readable ? 1 : 0);
        EXPECT_EQ(FD_ISSET(fd, &r) != 0, c.readable);
        EXPECT_FALSE(FD_ISSET(fd, &w)) << "select's write bit";
        EXPECT_FALSE(FD_ISSET(fd, &x)) << "select's exception bit";

        int ep = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(ep, 0);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLPRI;
        ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
        // Zeroed, so that the events compare equal to 0 when epoll_wait reports nothing and leaves
        // the struct untouched.
        epoll_event got{};
        EXPECT_EQ(epoll_wait(ep, &got, 1, 0), c.readable ? 1 : 0);
        EXPECT_EQ(got.events, c.readable ? uint32_t(EPOLLIN) : 0u);
        close(ep);

        if (c.stream && !c.stop) {
            EXPECT_EQ(Stream(fd, false), 0);
        }
        close(fd);
    }
}

// The frame rates each format and size reach on the board, fastest first; S_PARM
// and S_FMT settle on the nearest one the format reaches.
TEST_F(Layer, FrameRatesOfferedAreTheOnesEachSizeReaches)
{
    // A format and size with the full list of rates expected for it, in the order in which the
    // node must list them.
    struct Case {
        uint32_t fourcc, w, h;
        std::vector<uint32_t> rates;
    };
    const Case cases[] = {
        {V4L2_PIX_FMT_NV12, 640, 480, {60, 50, 30, 25, 15, 10}},
        {V4L2_PIX_FMT_NV12, 3840, 2160, {60, 50, 30, 25, 15, 10}},
        {V4L2_PIX_FMT_YUYV, 1920, 1080, {60, 50, 30, 25, 15, 10}},
        {V4L2_PIX_FMT_RGB24, 3840, 2160, {50, 30, 25, 15, 10}},
    };
    int fd = Open("/dev/video0");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<uint32_t> got;
        // Counts the index up until the request fails, which marks the end of the list. The format
        // and size travel in the argument, so no S_FMT is needed. An interval of 1/60 s is
        // recorded as its denominator, 60.
        for (uint32_t i = 0;; i++) {
            v4l2_frmivalenum iv{};
            iv.index = i;
            iv.pixel_format = c.fourcc;
            iv.width = c.w;
            iv.height = c.h;
            if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0)
                break;
            ASSERT_EQ(iv.type, V4L2_FRMIVAL_TYPE_DISCRETE);
            ASSERT_EQ(iv.discrete.numerator, 1u);
            got.push_back(iv.discrete.denominator);
        }
        EXPECT_EQ(got, c.rates);
    }
    // A rate of 0 reads the current setting and any other value sets it; either way the rate now
    // in force is returned.
    auto parm = [&](uint32_t rate) {
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        p.parm.capture.timeperframe = {1, rate};
        EXPECT_EQ(xioctl(fd, rate ? VIDIOC_S_PARM : VIDIOC_G_PARM, &p), 0);
        EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u);
        return p.parm.capture.timeperframe.denominator;
    };
    // The order of these steps matters, since each builds on the rate left by the one before. 60
    // falls to 50 for RGB24 at 3840x2160, 24 settles on 25 as the nearest of 50, 30, 25, 15 and
    // 10, and that 25 then survives the change to 1280x720.
    SetFormat(fd, V4L2_PIX_FMT_NV12, 640, 480);
    EXPECT_EQ(parm(60), 60u);
    EXPECT_EQ(parm(100), 60u) << "the fastest offered";
    EXPECT_EQ(parm(0), 60u);
    SetFormat(fd, V4L2_PIX_FMT_RGB24, 3840, 2160);
    EXPECT_EQ(parm(0), 50u) << "S_FMT to a size that does not reach 60/s";
    EXPECT_EQ(parm(60), 50u);
    EXPECT_EQ(parm(24), 25u);
    SetFormat(fd, V4L2_PIX_FMT_NV12, 1280, 720);
    EXPECT_EQ(parm(0), 25u) << "a rate the new size reaches stays";
    EXPECT_EQ(parm(30), 30u);
    close(fd);
}

// Each converted format holds exactly what libyuv makes of the camera's NV12
// picture in one call, at a height that is not a multiple of the layer's band.
TEST_F(Layer, ConvertedPicturesAreLibyuvsConversionOfTheCamerasPicture)
{
    const int w = 320, h = 250;
    // bytes is doubled so that 1.5 bytes per pixel stays a whole number: YU12 gives 320 * 250 * 3
    // / 2 = 120000 bytes and YUYV 320 * 250 * 4 / 2 = 160000. In YUYV the luma is every second
    // byte, and in the RGB formats green is the middle byte of three.
    struct Case {
        const char *name;
        uint32_t fourcc;
        int bytes;                  // per pixel of the picture, times two
        int luma_step, luma_offset; // where a pseudo-luma for the frame number is read
    };
    const Case cases[] = {
        {"YUYV", V4L2_PIX_FMT_YUYV, 4, 2, 0},
        {"YU12", V4L2_PIX_FMT_YUV420, 3, 1, 0},
        {"RGB24", V4L2_PIX_FMT_RGB24, 6, 3, 1},
        {"BGR24", V4L2_PIX_FMT_BGR24, 6, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = Open("/dev/video0");
        SetFormat(fd, c.fourcc, w, h);
        auto maps = Mmap(fd, 2);
        ASSERT_EQ(Stream(fd, true), 0);
        v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
        const size_t size = size_t(w) * h * c.bytes / 2;
        ASSERT_EQ(b.bytesused, size);
        // The buffer is not queued again before the comparison, so the capture does not overwrite
        // the picture while it is read.
        const uint8_t *got = maps[b.index];
        std::vector<uint8_t> luma(size_t(w) * h);
        for (size_t i = 0; i < luma.size(); i++)
            luma[i] = got[i * c.luma_step + c.luma_offset]; // Y, or G: white and black blocks alike
        // The number found in the captured picture selects the test pattern to render, so the
        // expected picture is built for whichever frame happened to arrive.
        auto no = zkboard::decode_frame_number(luma.data(), w, h);
        ASSERT_TRUE(no.has_value());
        // The camera's picture: the slave's (V first), its chroma swapped by the library.
        std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2), want(size);
        zkboard::render_test_pattern(*no, w, h, w, nv12.data());
        // Chroma pairs start after the 80000 luma bytes. Swapping each pair turns V, U into the U,
        // V order that the libyuv NV12 functions read.
        for (size_t i = size_t(w) * h; i + 1 < nv12.size(); i += 2)
            std::swap(nv12[i], nv12[i + 1]);
        const uint8_t *y = nv12.data(), *uv = y + w * h;
        uint8_t *dst = want.data();
        // Chroma has half the width and half the height: 160 * 125 = 20000 bytes for each plane.
        std::vector<uint8_t> u(size_t(w / 2) * (h / 2)), v(u.size());
        switch (c.fourcc) {
        case V4L2_PIX_FMT_YUYV:
            // I420ToYUY2 reads separate U and V planes, so the interleaved chroma is split first.
            libyuv::SplitUVPlane(uv, w, u.data(), w / 2, v.data(), w / 2, w / 2, h / 2);
            libyuv::I420ToYUY2(y, w, u.data(), w / 2, v.data(), w / 2, dst, w * 2, w, h);
            break;
        case V4L2_PIX_FMT_YUV420:
            // The planes follow one another: luma from 0, U from 80000, and V from 80000 * 5 / 4 =
            // 100000, which ends at 120000.
            libyuv::NV12ToI420(y, w, uv, w, dst, w, dst + w * h, w / 2, dst + w * h * 5 / 4, w / 2, w, h);
            break;
        // libyuv names these layouts differently from V4L2: its RAW is R, G, B in memory, which
        // V4L2 calls RGB24, and its RGB24 is B, G, R, which V4L2 calls BGR24.
        case V4L2_PIX_FMT_RGB24: libyuv::NV12ToRAW(y, w, uv, w, dst, w * 3, w, h); break;
        case V4L2_PIX_FMT_BGR24: libyuv::NV12ToRGB24(y, w, uv, w, dst, w * 3, w, h); break;
        }
        // A value equal to size stands for no difference. The loop stops at the first byte that
        // differs, so that the message can name it.
        size_t first_diff = size;
        for (size_t i = 0; i < size && first_diff == size; i++)
            if (got[i] != want[i])
                first_diff = i;
        EXPECT_EQ(first_diff, size) << "picture " << *no << " differs from byte " << first_diff;
        EXPECT_EQ(Stream(fd, false), 0);
        close(fd);
        for (uint8_t *m : maps)
            munmap(m, size);
    }
}

// The kernel walks a path one component at a time and stops at a node that is used as a directory.
// Tidying the text first would go wrong: /dev/video0/../video1 would shorten to /dev/video1 and
// open.
TEST_F(Layer, ANodesPathIsTakenAsTheKernelTakesIt)
{
    // Below a node there is nothing: a device is no directory.
    for (const char *p : {"/dev/video0/", "/dev/video0/.", "/dev/video0/x", "/dev/video1//", "/dev/video0/..",
                          "/dev/video0/../video1", "/dev/./video1/../../dev/video0"}) {
        struct stat st;
        // Cleared before each call, so that an ENOTDIR left by the previous one cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(open(p, O_RDWR), -1) << p;
        EXPECT_EQ(errno, ENOTDIR) << p;
        errno = 0;
        EXPECT_EQ(stat(p, &st), -1) << p;
        EXPECT_EQ(errno, ENOTDIR) << p;
        errno = 0;
        EXPECT_EQ(access(p, F_OK), -1) << p;
        EXPECT_EQ(errno, ENOTDIR) << p;
    }
    // A link to a node is the node: absolute, relative (as udev's /dev/v4l/by-id
    // links are) or through another link.
    char dir[] = "/tmp/zk-v4l2-links-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // One "../" for each slash leads from the link's directory up to the root: /tmp and the
    // directory below it make two, so the target becomes ../../dev/video0.
    std::string up;
    for (char c : d)
        if (c == '/')
            up += "../";
    const std::string links[] = {d + "/abs", d + "/rel", d + "/chain"};
    ASSERT_EQ(symlink("/dev/video0", links[0].c_str()), 0);
    ASSERT_EQ(symlink((up + "dev/video0").c_str(), links[1].c_str()), 0);
    // A relative target is looked up from the directory that holds the link, so chain leads to rel
    // and from there to the node.
    ASSERT_EQ(symlink("rel", links[2].c_str()), 0);
    for (const std::string &link : links) {
        struct stat st;
        // stat follows links, so the result has to describe the character device and not the link.
        ASSERT_EQ(stat(link.c_str(), &st), 0) << link;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << link;
        int fd = Open(link.c_str());
        v4l2_capability cap{};
        EXPECT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0) << link;
        // The card name shows that the link led to camera 0, not merely to some node that answers.
        EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), "zkpciv camera 0") << link;
        close(fd);
    }
    // rmdir removes only an empty directory, so the links have to go first.
    for (const std::string &link : links)
        unlink(link.c_str());
    rmdir(dir);
}

} // namespace
