/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The board fixture, the report matchers, the served call and the copy reference of the camera tests. */
#include "camera_test_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zkboard/faults.h"
#include "pciv_msg_state.h"
#include "sample_pciv_host_state.h"

namespace camtest {

// Sets up and tears down the library around each camera test and supplies the slave's scripted
// replies. SetUp runs MediaLibInit and maps the host frame buffer; CacheSize then has a served
// property read fill the size cached in stPcivManager. ReleaseMediaLib undoes the process-wide
// state in that global, which outlives each test's board. ReferenceCopy computes the expected
// picture separately from the library.
std::vector<uint8_t> ManagerBytes()
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&stPcivManager);
    return std::vector<uint8_t>(p, p + sizeof stPcivManager);
}

Answer Echo(int32_t retval, uint32_t type)
{
    // Captures by value, since the answer runs after Echo has returned.
    return [=](const zkboard::Message &) { return zkboard::Message::make(kSlave, type, retval); };
}

Answer PropertyEcho(int32_t v0, int32_t v1)
{
    return [=](const zkboard::Message &req) {
        SAMPLE_PCIV_CAMERA_PROPERTY_S body = req.body_as<SAMPLE_PCIV_CAMERA_PROPERTY_S>();
        body.s32Value0 = v0;
        body.s32Value1 = v1;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&body);
        return zkboard::Message::make(kSlave, SAMPLE_PCIV_MSG_ECHO, 0, {b, sizeof body});
    };
}

int FrameBufferMappings()
{
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    // Mappings cover whole pages, so the size is rounded up: 24883200 bytes stay as they are with
    // 4 KiB pages but become 24903680 with 64 KiB pages.
    const unsigned long size = (SAMPLE_PCIV_FRAME_BUF_SIZE + page - 1) / page * page;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && end - start == size)
            n++;
    }
    return n;
}

void ReleaseMediaLib()
{
    // TearDown also runs after a failed SetUp, so the id is range-checked before it indexes
    // g_nMsgFd.
    int32_t slave = stPcivManager.s32SlaveChipId;
    if (slave >= 0 && slave < SAMPLE_PCIV_MAX_TARGET && g_nMsgFd[slave][0] > 0)
        PCIV_CloseMsgPort(slave, kCtrlPort);
    // The pages must be dropped before munmap, while the address is still valid. Clearing the
    // pointer makes a second call skip this block.
    if (stPcivManager.u8InVirtAddr != nullptr) {
        /* The descriptor cannot be told from the board's own; without the pages it holds nothing. */
        madvise(stPcivManager.u8InVirtAddr, SAMPLE_PCIV_FRAME_BUF_SIZE, MADV_REMOVE);
        munmap(stPcivManager.u8InVirtAddr, SAMPLE_PCIV_FRAME_BUF_SIZE);
        stPcivManager.u8InVirtAddr = nullptr;
    }
}

void CameraTest::SetUp()
{
    zkb_fault_reset();
    int32_t ret = 0;
    init_out_ = zktest::CaptureStdout([&] { ret = MediaLibInit(); });
    ASSERT_EQ(ret, 1) << init_out_;
    fb_ = zkboard::bus::map(zkboard::bus::host_dma_addr(), SAMPLE_PCIV_FRAME_BUF_SIZE);
    ASSERT_NE(fb_, nullptr);
}

void CameraTest::TearDown()
{
    // Faults are cleared first so that none left by the test affects the release, and
    // conversations are counted only after it.
    zkb_fault_reset();
    ReleaseMediaLib();
    EXPECT_EQ(board_.open_conversations(), 0) << "a conversation of the library outlived the test";
}

void CameraTest::CacheSize(int32_t cam, int32_t w, int32_t h)
{
    int32_t v[2] = {0, 0};
    Exchange ex = Serve(slave_, [&] { return GetCameraProperty(cam, 1, v); }, {PropertyEcho(w, h)});
    ASSERT_EQ(ex.ret, 1) << ex.out;
    ASSERT_EQ(stPcivManager.s32CamWidth[cam], w);
    ASSERT_EQ(stPcivManager.s32CamHeight[cam], h);
}

void ReferenceCopy(const uint8_t *fb, int w, int h, int pitch, uint8_t *dst)
{
    const size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h), P = static_cast<size_t>(pitch);
    const uint8_t *fbc = fb + H * P;
    uint8_t *dstc = dst + W * H;
    // With no padding, chroma is one run of (H * W) / 4 swapped pairs: 641 x 9 gives 1442, where
    // the row loops below would give 4 * 320 = 1280.
    if (P == W) {
        for (size_t i = 0; i < H * W; i++)
            dst[i] = fb[i];
        for (size_t k = 0; k < (H * W) / 4; k++) {
            dstc[2 * k + 1] = fbc[2 * k];
            dstc[2 * k] = fbc[2 * k + 1];
        }
        return;
    }
    for (size_t r = 0; r < H; r++)
        for (size_t c = 0; c < W; c++)
            dst[r * W + c] = fb[r * P + c];
    // Halves round down: at 641 x 9 this writes 4 chroma rows of 640 bytes and leaves byte 640 of
    // each as it was.
    for (size_t i = 0; i < H / 2; i++)
        for (size_t j = 0; j < W / 2; j++) {
            dstc[i * W + 2 * j + 1] = fbc[i * P + 2 * j];
            dstc[i * W + 2 * j] = fbc[i * P + 2 * j + 1];
        }
}

} // namespace camtest
