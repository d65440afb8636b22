/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The V4L2 layer inside one process on the board, where the sanitizers see it:
 * the layer's front and cameras are built into this test (as libzkv4l2.so
 * would be preloaded), the device emulation comes after them, and zk-slave is
 * chip 1. Streaming with MMAP and USERPTR, pictures with a rising frame number,
 * the queue's owner, STREAMOFF and close while another thread waits in DQBUF,
 * both cameras at once from two threads, and the library's lines kept off
 * standard output.
 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sample_pciv_host.h"
#include "zkboard/pattern.h"
#include "zkboard/zkboard.h"
#include "zktest.h"

extern char **environ;

using namespace std::chrono_literals;

namespace {

pid_t g_slave = -1;

pid_t StartSlave()
{
    return zktest::SpawnSlave(ZK_SLAVE_PATH, ZK_SLAVE_EMULATOR);
}

int xioctl(int fd, unsigned long req, void *arg)
{
    return ioctl(fd, req, arg) == 0 ? 0 : errno;
}

v4l2_buffer Buf(uint32_t memory, uint32_t index = 0)
{
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = memory;
    b.index = index;
    return b;
}

class Layer : public ::testing::Test {
protected:
    static zkboard::Board *board;

    static void SetUpTestSuite()
    {
        board = new zkboard::Board;
        g_slave = StartSlave();
        // The slave has attached once the enumeration lists chip 1.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             g_slave > 0 && std::chrono::steady_clock::now() < until;) {
            int32_t local = 0, ids[32], count = 0, ret = 0;
            zktest::CaptureStdout([&] { ret = SamplePcivEnumChip(&local, ids, &count); });
            if (ret == 0 && count > 0 && ids[0] == 1)
                return;
            std::this_thread::sleep_for(5ms);
        }
        if (g_slave > 0)
            kill(g_slave, SIGKILL), waitpid(g_slave, nullptr, 0);
        g_slave = -1;
    }
    static void TearDownTestSuite()
    {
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

    static int Open(const char *path, int flags = O_RDWR)
    {
        int fd = open(path, flags);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        return fd;
    }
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
        v4l2_requestbuffers rb{};
        rb.count = count;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(xioctl(fd, VIDIOC_REQBUFS, &rb), 0);
        std::vector<uint8_t *> maps;
        for (uint32_t i = 0; i < rb.count; i++) {
            v4l2_buffer b = Buf(V4L2_MEMORY_MMAP, i);
            EXPECT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
            void *p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            EXPECT_NE(p, MAP_FAILED);
            maps.push_back(static_cast<uint8_t *>(p));
            EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        }
        return maps;
    }
    static int Stream(int fd, bool on)
    {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return xioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }
};
zkboard::Board *Layer::board = nullptr;

TEST_F(Layer, MmapPicturesCarryRisingFrameNumbersSequenceAndTimestamps)
{
    int fd = Open("/dev/video0");
    SetFormat(fd, V4L2_PIX_FMT_NV12, 640, 480);
    auto maps = Mmap(fd, 4);
    std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(Stream(fd, true), 0); });
    EXPECT_EQ(out.find("u64InPhyAddr"), std::string::npos) << "the library's line reached standard output";
    uint32_t last_no = 0;
    timeval last_ts{};
    for (uint32_t i = 0; i < 8; i++) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
        EXPECT_EQ(b.sequence, i);
        EXPECT_EQ(b.bytesused, 640u * 480 * 3 / 2);
        EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_MAPPED);
        EXPECT_TRUE(timercmp(&b.timestamp, &last_ts, >));
        last_ts = b.timestamp;
        auto no = zkboard::decode_frame_number(maps[b.index], 640, 480);
        ASSERT_TRUE(no.has_value()) << "picture " << i << " carries no frame number";
        if (i > 0) {
            EXPECT_GT(*no, last_no);
        }
        last_no = *no;
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    EXPECT_EQ(Stream(fd, false), 0);
    for (uint8_t *m : maps)
        munmap(m, 640 * 480 * 3 / 2);
    v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
    ASSERT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
    EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_MAPPED);
    close(fd);
}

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
    std::vector<std::vector<uint8_t>> mem(2, std::vector<uint8_t>(size, 0));
    for (uint32_t i = 0; i < 2; i++) {
        v4l2_buffer b = Buf(V4L2_MEMORY_USERPTR, i);
        b.m.userptr = reinterpret_cast<unsigned long>(mem[i].data());
        b.length = size - 1;
        EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), EINVAL) << "a buffer shorter than the picture";
        b.length = size;
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    ASSERT_EQ(Stream(fd, true), 0);
    for (int i = 0; i < 4; i++) {
        v4l2_buffer b = Buf(V4L2_MEMORY_USERPTR);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
        ASSERT_EQ(b.m.userptr, reinterpret_cast<unsigned long>(mem[b.index].data()));
        EXPECT_TRUE(zkboard::decode_frame_number(mem[b.index].data(), 320, 240).has_value());
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    EXPECT_EQ(Stream(fd, false), 0);
    close(fd);
}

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
    EXPECT_EQ(xioctl(b, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(xioctl(b, VIDIOC_S_FMT, &f), EBUSY);
    close(a); // the owner's close frees the queue
    for (uint8_t *m : maps)
        munmap(m, 320 * 240 * 3 / 2);
    maps = Mmap(b, 2);
    vb = Buf(V4L2_MEMORY_MMAP);
    EXPECT_EQ(xioctl(b, VIDIOC_DQBUF, &vb), EINVAL) << "not streaming";
    ASSERT_EQ(Stream(b, true), 0);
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
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "STREAMOFF");
        int err = -1;
        std::thread waiter([&] {
            v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
            err = xioctl(fd, VIDIOC_DQBUF, &b);
        });
        std::this_thread::sleep_for(50ms);
        if (by_close) {
            close(fd);
        } else {
            EXPECT_EQ(Stream(fd, false), 0);
        }
        waiter.join();
        EXPECT_EQ(err, EINVAL);
        if (!by_close) {
            ASSERT_EQ(Stream(fd, true), 0);
        }
    }
}

TEST_F(Layer, BothCamerasStreamAtOnceFromTwoThreads)
{
    auto run = [](const char *path, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t size, int *good) {
        int fd = Open(path);
        SetFormat(fd, fourcc, w, h);
        auto maps = Mmap(fd, 3);
        ASSERT_EQ(Stream(fd, true), 0);
        for (int i = 0; i < 10; i++) {
            v4l2_buffer b = Buf(V4L2_MEMORY_MMAP);
            ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
            if (!(b.flags & V4L2_BUF_FLAG_ERROR) && b.bytesused > 0)
                ++*good;
            ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        }
        close(fd);
        for (uint8_t *m : maps)
            munmap(m, size);
    };
    int good0 = 0, good1 = 0;
    std::thread t0(run, "/dev/video0", V4L2_PIX_FMT_NV12, 640, 480, 640 * 480 * 3 / 2, &good0);
    std::thread t1(run, "/dev/video1", V4L2_PIX_FMT_RGB24, 320, 240, 320 * 240 * 3, &good1);
    t0.join();
    t1.join();
    EXPECT_EQ(good0, 10);
    EXPECT_EQ(good1, 10);
}

} // namespace
