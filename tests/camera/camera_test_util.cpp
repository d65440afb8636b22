/* The board fixture, the report matchers, the served call and the copy reference of the camera tests. */
#include "camera_test_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "zkboard/faults.h"

namespace camtest {

std::string Fmt(const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

namespace {

size_t Digits(const std::string &s, size_t pos)
{
    size_t n = 0;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9')
        n++;
    return n;
}

} // namespace

testing::AssertionResult EndsWithReport(const std::string &out, const std::string &func, const std::string &cond)
{
    const std::string head = "\nASSERT at:\n  >Function : " + func + "\n  >Line No. : ";
    const std::string tail = "\n  >Condition: " + cond + "\n";
    size_t at = out.rfind(head);
    if (at != std::string::npos) {
        size_t digits = Digits(out, at + head.size());
        if (digits > 0 && out.compare(at + head.size() + digits, std::string::npos, tail) == 0)
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "expected the report of " << func << " for \"" << cond
                                       << "\" at the end of:\n"
                                       << out;
}

testing::AssertionResult HasErrLine(const std::string &out, uint32_t code, const std::string &func)
{
    const std::string head = Fmt("\33[0;31mSample Pciv err:%x,Func:%s,Line:", code, func.c_str());
    const std::string tail = "\33[0;39m\n";
    int found = 0;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        size_t digits = Digits(out, at + head.size());
        if (digits > 0 && out.compare(at + head.size() + digits, tail.size(), tail) == 0)
            found++;
    }
    if (found == 1)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << found << " error lines " << code << "/" << func << " in:\n" << out;
}

std::vector<uint8_t> ManagerBytes()
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&stPcivManager);
    return std::vector<uint8_t>(p, p + sizeof stPcivManager);
}

Answer Echo(int32_t retval, uint32_t type)
{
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

Exchange Serve(zkboard::Peer &ctrl, const std::function<int32_t()> &call, const std::vector<Answer> &answers)
{
    Exchange ex;
    auto done = std::async(std::launch::async, [&] {
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] { ret = call(); });
        return std::make_pair(ret, out);
    });
    for (const auto &answer : answers) {
        auto req = ctrl.receive(3000ms);
        if (!req) {
            ADD_FAILURE() << "the slave got no request";
            break;
        }
        ex.requests.push_back(*req);
        ctrl.send(answer(*req));
    }
    if (done.wait_for(5s) != std::future_status::ready) {
        /* A thread stuck polling cannot be taken back; end loudly rather than hang. */
        std::fprintf(stderr, "library call did not return after the slave answered\n");
        std::abort();
    }
    std::tie(ex.ret, ex.out) = done.get();
    return ex;
}

void ReleaseMediaLib()
{
    int32_t slave = stPcivManager.s32SlaveChipId;
    if (slave >= 0 && slave < SAMPLE_PCIV_MAX_TARGET && g_nMsgFd[slave][0] > 0)
        PCIV_CloseMsgPort(slave, kCtrlPort);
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
    for (size_t i = 0; i < H / 2; i++)
        for (size_t j = 0; j < W / 2; j++) {
            dstc[i * W + 2 * j + 1] = fbc[i * P + 2 * j];
            dstc[i * W + 2 * j] = fbc[i * P + 2 * j + 1];
        }
}

} // namespace camtest
