/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The link's bring-up through the core's C interface, on the virtual board: what
 * keeps it down (no devices, the chip another program's), the replies a former
 * program left on the control port read away, and the link up once with the
 * slave simulator answering. One process, one bring-up: the steps run in order
 * in one test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <zkfront/call.h>
#include <zkfront/link.h>

#include "pciv_msg.h"
#include "sample_pciv_host.h"
#include "zk_chip_lock.h"
#include "zkboard/zkboard.h"
#include "zktest.h"

namespace {

using namespace std::chrono_literals;

struct SizeCall {
    int32_t wh[2] = {0, 0};
    int32_t ok = 0;
};

void GetSize(void *arg)
{
    auto *c = static_cast<SizeCall *>(arg);
    c->ok = GetCameraProperty(0, SAMPLE_PCIV_CAM_PROP_SIZE, c->wh);
}

/* A child process that holds the slave chip's lock until its pipe closes. */
pid_t HoldLock(int &release_fd)
{
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        char why[160];
        const char ok = zk_chip_lock_slave(why, sizeof why) == 0 ? 'y' : 'n';
        ssize_t unused = write(ready[1], &ok, 1);
        char c;
        unused = read(release[0], &c, 1);
        (void)unused;
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
        close(ready[0]);
        return -1;
    }
    close(ready[0]);
    release_fd = release[1];
    return pid;
}

TEST(LinkBringUp, ComesUpOnceAfterTheChecksThatKeepItDown)
{
    char why[512] = "";
    zkfront_call_status call = ZKFRONT_CALL_FAILED;
    int drained = -1;

    // No board: the devices are missing and nothing is called.
    EXPECT_EQ(zkfront_bring_up(nullptr, why, sizeof why, &call, &drained), ZKFRONT_UP_NO_DEVICE);
    EXPECT_EQ(std::string(why),
              std::string(ZK_MCC_DEV_PATH) + ": No such file or directory; " + ZK_PCIE_DMA_DEV_PATH +
                  ": No such file or directory");
    EXPECT_EQ(call, ZKFRONT_CALL_DONE);
    EXPECT_EQ(zkfront_link_is_up(), 0);

    zkboard::Board board;

    {
        // The slave chip as a peer of the test's: attached, so that the lock names it.
        zkboard::Peer slave(board, zktest::kSlave, 0, SAMPLE_PCIV_CTRL_PORT);

        // Another program holds the chip: its PID in the reason, and nothing called.
        int release = -1;
        const pid_t holder = HoldLock(release);
        ASSERT_GT(holder, 0);
        EXPECT_EQ(zkfront_bring_up(nullptr, why, sizeof why, &call, &drained), ZKFRONT_UP_BUSY);
        EXPECT_NE(std::string(why).find("in use by PID " + std::to_string(holder)), std::string::npos) << why;
        close(release);
        waitpid(holder, nullptr, 0);

        // Replies a former program left on the control port: read away, and counted.
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(slave.send(zkboard::Message::make(0, SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY, 1)));
        EXPECT_EQ(zkfront_drain_control_port(100, 2000), 3);
        EXPECT_EQ(zkfront_drain_control_port(50, 500), 0) << "the port is quiet now";
    }

    // The slave simulator answers: the link comes up, once.
    const pid_t sim = zktest::SpawnSlave(ZK_SLAVE_PATH, ZK_SLAVE_EMULATOR);
    ASSERT_GT(sim, 0);
    zkfront_up_opts opts{};
    opts.call.timeout_s = 60;
    opts.call.on_worker = 1;
    opts.drain = 1;
    opts.drain_quiet_ms = 50;
    EXPECT_EQ(zkfront_bring_up(&opts, why, sizeof why, &call, &drained), ZKFRONT_UP_OK) << why;
    EXPECT_EQ(call, ZKFRONT_CALL_DONE);
    EXPECT_EQ(drained, 0);
    EXPECT_EQ(zkfront_link_is_up(), 1);
    EXPECT_EQ(zkfront_bring_up(nullptr, why, sizeof why, &call, &drained), ZKFRONT_UP_OK) << "up already";

    // The calls after it get their own replies.
    for (int on_worker : {0, 1}) {
        SizeCall c;
        zkfront_call_opts o{};
        o.what = "the size of camera 0";
        o.timeout_s = 60;
        o.on_worker = on_worker;
        EXPECT_EQ(zkfront_call(GetSize, &c, &o), ZKFRONT_CALL_DONE);
        EXPECT_EQ(c.ok, 1);
        EXPECT_EQ(c.wh[0], 1280);
        EXPECT_EQ(c.wh[1], 720);
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
}

} // namespace
