/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Shared pieces of the camera library tests: a board with the slave played by
 * the test on control port 100 and MediaLibInit run against it, the fixed
 * report texts, one library call served by the test as the slave, and the
 * independent reference of the picture copy.
 */
#ifndef ZK_TESTS_CAMERA_TEST_UTIL_H
#define ZK_TESTS_CAMERA_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sample_pciv_host.h"
#include "zkboard/zkboard.h"
#include "zkslave.h"
#include "zktest.h"

namespace camtest {

using namespace std::chrono_literals;

using zktest::kCtrlPort;
using zktest::kHost;
using zktest::kSlave;

using zktest::Answer;
using zktest::EndsWithReport;
using zktest::Exchange;
using zktest::Fmt;
using zktest::HasErrLine;
using zktest::OpenDescriptors;
using zktest::Serve;

/* The manager's bytes, to see that a call left it alone. */
std::vector<uint8_t> ManagerBytes();

/* An echo of the given result (and type), whatever the request. */
Answer Echo(int32_t retval = 0, uint32_t type = SAMPLE_PCIV_MSG_ECHO);
/* An echo of result 0 with a property body carrying v0 and v1 (the camera and type of the request). */
Answer PropertyEcho(int32_t v0, int32_t v1);

/*
 * A board per test, the slave chip played on its control port 100, and MediaLibInit
 * run against it. Teardown gives back what MediaLibInit keeps for the process and
 * checks that no conversation of the library survives.
 */
class CameraTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Gives the camera a cached size through a size read that the slave answers. */
    void CacheSize(int32_t cam, int32_t w, int32_t h);

    zkboard::Board board_;
    zkboard::Peer slave_{board_, kSlave, kHost, kCtrlPort};
    std::string init_out_;  // what MediaLibInit printed
    uint8_t *fb_ = nullptr; // the host frame buffer as the slave's DMA sees it
};

/* Mappings of exactly the frame buffer's size (lines of /proc/self/maps). */
int FrameBufferMappings();

/* Control port 100 and the frame buffer mapping given back, so that MediaLibInit can run
 * again on the next board. The /dev/pcie_dma descriptor stays, emptied of its pages,
 * until the next MediaLibInit gives it back. */
void ReleaseMediaLib();

/*
 * The picture the frame read must deliver, built byte by byte from the frame buffer
 * into a copy of the caller's buffer `dst` as it was before the call.
 */
void ReferenceCopy(const uint8_t *fb, int w, int h, int pitch, uint8_t *dst);

} // namespace camtest

#endif
