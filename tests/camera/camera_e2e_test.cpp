/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * End to end with the slave simulator zk-slave as chip 1: init, a size of
 * 1920 x 1080, and a run of pictures whose frame number, read back from the
 * delivered picture, advances; each picture is also the test pattern of that
 * number converted by the reference.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_test_util.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/pattern.h"
#include "zkboard/zkboard.h"
#include "zktest.h"

extern char **environ;

using namespace camtest;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kPitchPad = 128;

/* zk-slave as chip 1, through ZKBOARD_EMULATOR (or the build's own emulator) when the
 * tests run under one. */
pid_t StartSlave(std::vector<std::string> args)
{
    return zktest::SpawnSlave(ZK_SLAVE_PATH, ZK_SLAVE_EMULATOR, args);
}

/* Exit status of the slave after SIGTERM, -1 if it had to be killed. */
int StopSlave(pid_t pid)
{
    kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* True once the enumeration lists chip 1, i.e. the slave has attached to the board. */
bool SlaveAttached(pid_t pid)
{
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        int32_t local = 0, ids[32], count = 0;
        int32_t ret = 0;
        zktest::CaptureStdout([&] { ret = SamplePcivEnumChip(&local, ids, &count); });
        if (ret == ZK_SUCCESS && count > 0 && ids[0] == kSlave)
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false; // it could not run here
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(CameraEndToEnd, PicturesOfTheSlaveSimulatorCarryAnAdvancingFrameNumber)
{
    zkboard::Board board;
    zkb_fault_reset();
    pid_t slave = StartSlave({"--pitch-pad", std::to_string(kPitchPad)});
    if (slave < 0)
        GTEST_SKIP() << "zk-slave cannot be started from here";
    if (!SlaveAttached(slave)) {
        StopSlave(slave);
        GTEST_SKIP() << "zk-slave did not come up on the board";
    }

    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = MediaLibInit(); });
    ASSERT_EQ(ret, 1) << out;
    int32_t size[2] = {kWidth, kHeight};
    out = zktest::CaptureStdout([&] { ret = SetCameraProperty(0, 1, size); });
    ASSERT_EQ(ret, 1) << out;

    const int pitch = kWidth + kPitchPad;
    const size_t len = size_t(kWidth) * kHeight * 3 / 2;
    std::vector<uint8_t> picture(len), slave_side(size_t(kHeight + kHeight / 2) * pitch), want(len);
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(Fmt("picture %d", i));
        int32_t got_len = 0;
        out = zktest::CaptureStdout([&] { ret = ReadFrameFromCamera(0, picture.data(), &got_len); });
        ASSERT_EQ(ret, 1) << out;
        EXPECT_EQ(got_len, static_cast<int32_t>(len));
        auto n = zkboard::decode_frame_number(picture.data(), kWidth, kHeight);
        ASSERT_TRUE(n.has_value()) << "no frame number in the delivered picture";
        if (!numbers.empty()) {
            EXPECT_GT(*n, numbers.back()) << "the frame number must advance";
        }
        numbers.push_back(*n);

        zkboard::render_test_pattern(*n, kWidth, kHeight, pitch, slave_side.data());
        ReferenceCopy(slave_side.data(), kWidth, kHeight, pitch, want.data());
        EXPECT_TRUE(picture == want) << "picture " << *n << " is not the converted test pattern";
    }

    ReleaseMediaLib();
    EXPECT_EQ(StopSlave(slave), 0);
    EXPECT_EQ(board.open_conversations(), 0);
}

} // namespace
