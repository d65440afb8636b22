/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The throughput test and the entry points of the interactive test program,
 * through the public header against the virtual board. The test plays the
 * slave chip on control port 100 in a thread of its own; runs that end the
 * process (device faults, broken echoes) run in a child process. Every test
 * of this program is a process of its own (one ctest test each), so the
 * process-wide port table starts fresh for each.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "mpi_pciv.h"
#include "sample_pciv_host.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zkslave.h"
#include "zktest.h"
#include "pciv_msg_state.h"
#include "sample_pciv_host_state.h"

namespace {

using namespace std::chrono_literals;
using zktest::EndsWithReport;
using zktest::Fmt;
using zktest::HasErrLine;

using zktest::kCtrlPort;
using zktest::kHost;
using zktest::kSlave;
constexpr int kPictures = SAMPLE_PCIV_TEST_PIC_NUM;

/* The line number after the last `prefix` in out, or -1. */
int LineOf(const std::string &out, const std::string &prefix)
{
    const size_t at = out.rfind(prefix);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + prefix.size());
}

/* Every failure of one check printed the same line, and no two checks share one. */
void ExpectOneLinePerCheck(const std::map<int, std::set<int>> &lines)
{
    std::set<int> seen;
    for (const auto &[check, at] : lines) {
        SCOPED_TRACE(Fmt("check %d", check));
        ASSERT_EQ(at.size(), 1u) << "one check, one source line";
        EXPECT_GT(*at.begin(), 0);
        EXPECT_TRUE(seen.insert(*at.begin()).second) << "line " << *at.begin() << " is another check's too";
    }
}

const char kBanner[] = "\n=======PCIV_SendMsg SAMPLE_PCIV_MSG_GETPIC_FROM_HOST==========\n";
const char kPressEnter[] = "\n#################Press enter to exit########################\n";
const char kExitBanner[] = "\n=======PCIV_SendMsg SAMPLE_PCIV_MSG_EXIT_MSG_PORG==========\n";
/* The window line of chip 1 as the board's driver reports its windows. */
const char kWindowLine[] = "pci device 1 -> slot:0, pf:0x2010000000,np:0x1010000000,cfg:0x3010000000\n";

zkboard::Message EchoOf(int32_t retval, uint32_t type = SAMPLE_PCIV_MSG_ECHO)
{
    return zkboard::Message::make(kSlave, type, retval);
}

/*
 * The slave chip, played in a thread: every request it takes is kept, and the
 * script says what to answer (nullopt: no answer, the request is only taken).
 */
class ScriptedSlave {
public:
    using Script = std::function<std::optional<zkboard::Message>(size_t index, const zkboard::Message &req)>;

    ScriptedSlave(zkboard::Peer &peer, Script script) : peer_(peer), script_(std::move(script))
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                auto req = peer_.receive(20ms);
                if (!req)
                    continue;
                requests_.push_back(*req);
                if (auto answer = script_(requests_.size() - 1, *req))
                    peer_.send(*answer);
            }
        });
    }
    ~ScriptedSlave() { Stop(); }

    /* Stops taking requests and returns those taken. */
    const std::vector<zkboard::Message> &Stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        return requests_;
    }

private:
    zkboard::Peer &peer_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::vector<zkboard::Message> requests_;
    std::thread thread_;
};

/* A slave in its zero-echo mode: every request is answered with 0. */
std::optional<zkboard::Message> ZeroEcho(size_t, const zkboard::Message &)
{
    return EchoOf(0);
}

/* Standard input of this process replaced while it lives; the library reads it through stdin. */
class StdinFrom {
public:
    explicit StdinFrom(int fd)
    {
        saved_ = dup(0);
        dup2(fd, 0);
        close(fd);
        std::clearerr(stdin);
    }
    ~StdinFrom()
    {
        dup2(saved_, 0);
        close(saved_);
        std::clearerr(stdin);
    }

private:
    int saved_ = -1;
};

int DevNull()
{
    return open("/dev/null", O_RDONLY);
}

/* Descriptors of this process on the board's bus memory file: a /dev/pcie_dma descriptor
 * is one of them (the board and the emulation hold their own beside it). */
int BusMemoryFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "memfd:zkboard-") != nullptr)
            n++;
    }
    closedir(d);
    return n;
}

/* Bytes of the board's bus memory mapped into this process. */
uint64_t MappedBoardBytes()
{
    std::ifstream maps("/proc/self/maps");
    uint64_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("zkboard-") == std::string::npos)
            continue;
        uint64_t lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &lo, &hi) == 2)
            total += hi - lo;
    }
    return total;
}

std::vector<uint8_t> ManagerBytes()
{
    const auto *p = reinterpret_cast<const uint8_t *>(&stPcivManager);
    return {p, p + sizeof stPcivManager};
}

/* The lines appear in `out` in this order; names the first one missing. */
testing::AssertionResult InOrder(const std::string &out, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const auto &l : lines) {
        size_t found = out.find(l, at);
        if (found == std::string::npos)
            return testing::AssertionFailure() << "missing, or out of order: \"" << l << "\" in:\n" << out;
        at = found + l.size();
    }
    return testing::AssertionSuccess();
}

struct Stamps {
    long s[3] = {0, 0, 0};
    long us[3] = {0, 0, 0};
    double Sec(int i) const { return static_cast<double>(s[i]) + static_cast<double>(us[i]) / 1e6; }
};

/* The time stamp line "~~t0s-t0us, t1s-t1us, t2s-t2us". */
std::optional<Stamps> ParseStamps(const std::string &out)
{
    for (size_t at = out.find("\n~~"); at != std::string::npos; at = out.find("\n~~", at + 1)) {
        Stamps t;
        char end = 0;
        if (std::sscanf(out.c_str() + at + 1, "~~%ld-%ld, %ld-%ld, %ld-%ld%c", &t.s[0], &t.us[0], &t.s[1], &t.us[1],
                        &t.s[2], &t.us[2], &end) == 7 &&
            end == '\n')
            return t;
    }
    return std::nullopt;
}

double Now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

class TestModeTest : public testing::Test {
protected:
    void SetUp() override
    {
        zkb_fault_reset();
        /* The test's own view of the test buffer, mapped before anything is counted. */
        buf_ = zkboard::bus::map(zkboard::bus::host_dma_addr(), SAMPLE_PCIV_TEST_BUF_SIZE);
        ASSERT_NE(buf_, nullptr);
        /* The emulation sets itself up at a process's first use of each device: before counting. */
        for (const char *dev : {ZK_MCC_DEV_PATH, ZK_PCIE_DMA_DEV_PATH})
            close(open(dev, O_RDWR));
        zkb_fault_reset();
        allocfault::Watch(SAMPLE_PCIV_TEST_BUF_SIZE);
        fds_ = BusMemoryFds();
        mapped_ = MappedBoardBytes();
        manager_ = ManagerBytes();
    }
    void TearDown() override
    {
        zkb_fault_reset();
        allocfault::Watch(0);
        EXPECT_EQ(board_.open_conversations(), 0) << "a conversation of the library outlived the test";
    }

    /* What every run that returned must have given back, and left alone. */
    void ExpectReleased()
    {
        EXPECT_EQ(BusMemoryFds(), fds_) << "the /dev/pcie_dma descriptor of the run is still open";
        EXPECT_EQ(MappedBoardBytes(), mapped_) << "the test buffer is still mapped";
        EXPECT_EQ(allocfault::Live(), 0) << "the copy buffer was not freed";
        EXPECT_EQ(g_nMsgFd[kSlave][kCtrlPort - SAMPLE_PCIV_MSG_PORT_FIRST], -1) << "control port 100 is still open";
        EXPECT_EQ(ManagerBytes(), manager_) << "the run touched the media manager";
    }

    int32_t Run(std::string &out)
    {
        int32_t ret = 0;
        out = zktest::CaptureStdout([&] { ret = SampleTestMode(); });
        return ret;
    }

    zkboard::Board board_;
    zkboard::Peer slave_{board_, kSlave, kHost, kCtrlPort};
    uint8_t *buf_ = nullptr;
    int fds_ = 0;
    uint64_t mapped_ = 0;
    std::vector<uint8_t> manager_;
};

TEST_F(TestModeTest, CompleteRunPrintsItsLinesInOrderAndWaitsForTheOperator)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const int operator_fd = pipefd[1];
    std::atomic<bool> waited_quietly{false};
    int copies_checked = 0, copies_right = 0;

    const uint64_t phys = zkboard::bus::host_dma_addr();
    const size_t last = SAMPLE_PCIV_TEST_PIC_SIZE - 1;
    std::optional<StdinFrom> in;
    in.emplace(pipefd[0]);
    ScriptedSlave slave(slave_, [&](size_t i, const zkboard::Message &req) -> std::optional<zkboard::Message> {
        if (i >= 1 && i <= static_cast<size_t>(kPictures)) {
            /* Request i comes after picture i - 1 was copied out of the test buffer. */
            const auto *copy = static_cast<const uint8_t *>(allocfault::Last());
            const uint8_t want = static_cast<uint8_t>(i);
            copies_checked++;
            copies_right += copy != nullptr && copy[0] == want && copy[last / 2] == want && copy[last] == want;
        }
        if (req.type() == SAMPLE_PCIV_MSG_GETPIC_FROM_HOST) {
            /* Picture i, marked at its first, middle and last byte copied. */
            buf_[0] = buf_[last / 2] = buf_[last] = static_cast<uint8_t>(i + 1);
        }
        if (i == static_cast<size_t>(kPictures) - 1) {
            /* After the last picture the run waits for the operator: nothing may come. */
            auto echo = EchoOf(0);
            slave_.send(echo);
            waited_quietly = slave_.silent(300ms);
            /* What arrived meanwhile (nothing, if it waited) is answered by the loop. */
            EXPECT_EQ(write(operator_fd, "\n", 1), 1);
            return std::nullopt;
        }
        return EchoOf(0);
    });

    const double before = Now();
    std::string out;
    int32_t ret = Run(out);
    const double after = Now();
    const auto &reqs = slave.Stop();
    in.reset();
    close(operator_fd);

    EXPECT_EQ(ret, 0) << out;
    EXPECT_TRUE(InOrder(out,
                        {"~PCIV_OpenMsgPort ok\n", "~~start SamplePcivGetPfWin\n", kWindowLine,
                         Fmt("u64InPhyAddr:0x%llx,u32BufSize:12441600\n", static_cast<unsigned long long>(phys)),
                         kBanner, "~~", kPressEnter, kBanner, kExitBanner}));
    EXPECT_EQ(zktest::Count(out, kBanner), 2);
    EXPECT_TRUE(waited_quietly) << "the stop request came before the operator pressed enter";

    auto t = ParseStamps(out);
    ASSERT_TRUE(t) << "no time stamp line in:\n" << out;
    for (int k = 0; k < 3; k++)
        EXPECT_LT(t->us[k], 1000000) << "microseconds of stamp " << k;
    EXPECT_LE(before, t->Sec(0) + 1e-6);
    EXPECT_LE(t->Sec(0), t->Sec(1));
    EXPECT_LE(t->Sec(1), t->Sec(2));
    EXPECT_LE(t->Sec(2), after + 1e-6);

    /* On the wire: 600 picture requests, the stop request, the withdrawal of the port set. */
    ASSERT_EQ(reqs.size(), static_cast<size_t>(kPictures) + 2);
    const SAMPLE_PCIV_GETPIC_S want_body = {phys, 0, 0};
    for (size_t i = 0; i < reqs.size(); i++) {
        SCOPED_TRACE(Fmt("request %zu", i));
        const auto &r = reqs[i];
        const uint32_t type = i < static_cast<size_t>(kPictures) ? SAMPLE_PCIV_MSG_GETPIC_FROM_HOST
            : i == static_cast<size_t>(kPictures)                ? SAMPLE_PCIV_MSG_STOP_GETPIC
                                                                 : SAMPLE_PCIV_MSG_EXIT_MSG_PORG;
        ASSERT_EQ(r.type(), type);
        EXPECT_EQ(r.target(), static_cast<uint32_t>(kSlave));
        EXPECT_EQ(r.retval(), 0);
        if (type == SAMPLE_PCIV_MSG_EXIT_MSG_PORG) {
            EXPECT_EQ(r.body().size(), 0u);
            continue;
        }
        ASSERT_EQ(r.body().size(), sizeof(SAMPLE_PCIV_GETPIC_S));
        EXPECT_EQ(std::memcmp(r.body().data(), &want_body, sizeof want_body), 0) << "bus address, camera 0, 0";
    }
    EXPECT_EQ(copies_checked, kPictures);
    EXPECT_EQ(copies_right, kPictures) << "each picture's 3,110,400 bytes are copied before the next request";
    EXPECT_EQ(allocfault::Made(), 1) << "one copy buffer for the whole run";
    ExpectReleased();
}

TEST_F(TestModeTest, EndOfInputAndAFailingWindowQueryDoNotStopTheRun)
{
    /* The driver of /dev/pciv is missing: the window query fails and the run goes on. */
    zkb_fault_missing(ZKB_DEV_PCIV, 1);
    StdinFrom in(DevNull());
    ScriptedSlave slave(slave_, ZeroEcho);
    std::string out;
    int32_t ret = Run(out);
    const auto &reqs = slave.Stop();

    EXPECT_EQ(ret, 0) << out;
    EXPECT_TRUE(HasErrLine(out, static_cast<uint32_t>(PCIV_ERR_DEV_OPEN), "SamplePcivGetPfWin"));
    EXPECT_TRUE(InOrder(out,
                        {"~~start SamplePcivGetPfWin\n", "\33[0;31m", "u64InPhyAddr:", kBanner, "~~", kPressEnter,
                         kBanner, kExitBanner}));
    ASSERT_EQ(reqs.size(), static_cast<size_t>(kPictures) + 2);
    EXPECT_EQ(reqs[kPictures].type(), static_cast<uint32_t>(SAMPLE_PCIV_MSG_STOP_GETPIC));
    ExpectReleased();
}

TEST_F(TestModeTest, FailedAllocationTakesTheLinkDownWithoutAPicture)
{
    allocfault::Watch(SAMPLE_PCIV_TEST_BUF_SIZE, 1);
    StdinFrom in(DevNull());
    ScriptedSlave slave(slave_, ZeroEcho);
    std::string out;
    int32_t ret = Run(out);
    const auto &reqs = slave.Stop();

    EXPECT_EQ(ret, -1) << out;
    EXPECT_TRUE(InOrder(out, {"u64InPhyAddr:", kBanner, "malloc buf 12441600 failed\n", kExitBanner}));
    EXPECT_EQ(out.find("~~1"), std::string::npos) << "no time stamps without a run";
    EXPECT_EQ(out.find(kPressEnter), std::string::npos);
    EXPECT_EQ(out.find("\33[0;31m"), std::string::npos) << out;
    ASSERT_EQ(reqs.size(), 1u) << "only the withdrawal of the port set: no picture, no stop request";
    EXPECT_EQ(reqs[0].type(), static_cast<uint32_t>(SAMPLE_PCIV_MSG_EXIT_MSG_PORG));
    ExpectReleased();

    /* The link is down: it comes up again, as a later run or MediaLibInit would bring it. */
    EXPECT_EQ(SamplePcivInitComm(kSlave), 0);
    EXPECT_EQ(PCIV_CloseMsgPort(kSlave, kCtrlPort), 0);
}

TEST_F(TestModeTest, BringUpRefusedWhileControlPortIsOpen)
{
    std::string init_out;
    int32_t init = 0;
    init_out = zktest::CaptureStdout([&] { init = MediaLibInit(); });
    ASSERT_EQ(init, 1) << init_out;
    const int dma_opens = zkb_open_count(ZKB_DEV_PCIE_DMA);
    const uint64_t mapped = MappedBoardBytes();
    const auto manager = ManagerBytes();

    std::string out;
    int32_t ret = Run(out);

    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find("pci msg port(1,100) have open!\n"), std::string::npos) << out;
    EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SamplePcivInitComm"));
    EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SampleTestMode"));
    EXPECT_EQ(out.find("~~start SamplePcivGetPfWin"), std::string::npos) << out;
    EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIE_DMA), dma_opens) << "/dev/pcie_dma was opened";
    EXPECT_EQ(MappedBoardBytes(), mapped) << "something was mapped";
    EXPECT_EQ(allocfault::Made(), 0);
    EXPECT_EQ(ManagerBytes(), manager);
    EXPECT_TRUE(slave_.silent()) << "no picture is asked for";

    /* The camera library's link stays as MediaLibInit left it. */
    EXPECT_GT(g_nMsgFd[kSlave][kCtrlPort - SAMPLE_PCIV_MSG_PORT_FIRST], 0);
    PCIV_CloseMsgPort(kSlave, kCtrlPort);
}

TEST_F(TestModeTest, EnumerationWithoutASlaveEndsWithTheErrorLine)
{
    const struct {
        const char *name;
        std::function<void()> fault;
        const char *printed;
        int check; // 0: the enumeration failed, 1: it listed no slave
    } cases[] = {
        {"no remote chip listed", [this] { board_.set_remote_ids(kHost, {}); }, "===================close port", 1},
        {"message device missing", [] { zkb_fault_missing(ZKB_DEV_MCC, 1); }, "open mcc dev fail\n", 0},
        {"remote ids refused", [] { zkb_fault_ioctl(ZKB_DEV_MCC, ZK_MCC_IOC_QUERY_REMOTES, 0, EIO, 0); },
         "get pci remote id fail \n", 0},
    };
    std::map<int, std::set<int>> lines; // check -> the lines its failures printed
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        std::string out;
        int32_t ret = Run(out);
        zkb_fault_reset();
        board_.set_remote_ids(kHost, {kSlave});
        EXPECT_EQ(ret, -1);
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        EXPECT_TRUE(HasErrLine(out, 0xffffffffu, "SampleTestMode"));
        lines[c.check].insert(LineOf(out, "Func:SampleTestMode,Line:"));
        EXPECT_EQ(out.find("start check pci target"), std::string::npos) << "no link wait: " << out;
        EXPECT_EQ(zkb_open_count(ZKB_DEV_PCIE_DMA), 0);
        EXPECT_EQ(board_.open_conversations(), 0);
    }
    // The bring-up's own check is the third: a refused control port.
    PCIV_OpenMsgPort(kSlave, kCtrlPort);
    std::string out;
    EXPECT_EQ(Run(out), -1);
    PCIV_CloseMsgPort(kSlave, kCtrlPort);
    lines[2].insert(LineOf(out, "Func:SampleTestMode,Line:"));
    ExpectOneLinePerCheck(lines);
    EXPECT_TRUE(slave_.silent());
}

TEST_F(TestModeTest, DeviceFaultsEndTheProcessWithTheReport)
{
    const struct {
        const char *name;
        std::function<void()> fault;
        const char *cond;
        bool open_line;
        int check; // 0: the bus address, 1: the mapping
    } cases[] = {
        {"/dev/pcie_dma missing", [] { zkb_fault_missing(ZKB_DEV_PCIE_DMA, 1); }, "ZK_FAILURE != s32Ret", true, 0},
        {"bus address request fails", [] { zkb_fault_ioctl(ZKB_DEV_PCIE_DMA, PCIE_DMA_IOC_GET_PHYADDR, 0, EIO, 0); },
         "ZK_FAILURE != s32Ret", false, 0},
        {"mapping fails", [] { zkb_fault_mmap(ZKB_DEV_PCIE_DMA); }, "NULL != u8InVirtAddr", false, 1},
    };
    std::map<int, std::set<int>> lines;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = zktest::RunInChild([&] {
            c.fault();
            SampleTestMode();
        });
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(InOrder(r.out, {"~~start SamplePcivGetPfWin\n", kWindowLine}));
        EXPECT_EQ(r.out.find("open /dev/pcie_dma error!\n") != std::string::npos, c.open_line) << r.out;
        EXPECT_EQ(r.out.find("u64InPhyAddr"), std::string::npos) << r.out;
        EXPECT_TRUE(EndsWithReport(r.out, "SampleTestMode", c.cond));
        lines[c.check].insert(LineOf(r.out, "  >Line No. : "));
    }
    ExpectOneLinePerCheck(lines);
    EXPECT_TRUE(slave_.silent()) << "no picture is asked for";
}

TEST_F(TestModeTest, BrokenEchoesEndTheProcessWithTheReport)
{
    const struct {
        const char *name;
        size_t bad; // index of the request answered wrongly
        zkboard::Message echo;
        const char *cond;
    } cases[] = {
        {"a picture answered with the pitch", 0, EchoOf(1920), "stRMsg.stMsgHead.s32RetVal == ZK_SUCCESS"},
        {"a picture answered by another type", 3, EchoOf(0, SAMPLE_PCIV_MSG_GETPIC_FROM_HOST),
         "stRMsg.stMsgHead.u32MsgType == SAMPLE_PCIV_MSG_ECHO"},
        {"the stop request refused", kPictures, EchoOf(-22), "stRMsg.stMsgHead.s32RetVal == ZK_SUCCESS"},
        {"the stop request answered by another type", kPictures, EchoOf(0, SAMPLE_PCIV_MSG_STOP_GETPIC),
         "stRMsg.stMsgHead.u32MsgType == SAMPLE_PCIV_MSG_ECHO"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t taken = 0;
        zktest::ChildResult r;
        {
            ScriptedSlave slave(slave_, [&](size_t i, const zkboard::Message &) -> std::optional<zkboard::Message> {
                return i == c.bad ? c.echo : EchoOf(0);
            });
            r = zktest::RunInChild(
                [] {
                    int null = DevNull();
                    dup2(null, 0);
                    SampleTestMode();
                },
                60000);
            taken = slave.Stop().size();
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_EQ(taken, c.bad + 1) << "nothing is asked after the broken echo";
        EXPECT_EQ(r.out.find("~~1") != std::string::npos, c.bad == static_cast<size_t>(kPictures))
            << "time stamps only after 600 pictures";
        EXPECT_TRUE(EndsWithReport(r.out, "SampleTestMode", c.cond));
    }
}

TEST_F(TestModeTest, WindowLineNamesTheChipAndItsSlot)
{
    const struct {
        int32_t chip;
        int32_t ret;
        std::string line; // printed on success
    } cases[] = {
        {1, 0, kWindowLine},
        {2, 0, "pci device 2 -> slot:1, pf:0x2020000000,np:0x1020000000,cfg:0x3020000000\n"},
        {0, 0, "pci device 0 -> slot:-1, pf:0x2000000000,np:0x1000000000,cfg:0x3000000000\n"},
        {40, -1, ""}, // the driver refuses a chip id beyond 31
    };
    /* First, before the library has opened /dev/pciv: the driver is missing. */
    zkb_fault_missing(ZKB_DEV_PCIV, 1);
    int32_t ret = 0;
    std::string out = zktest::CaptureStdout([&] { ret = SamplePcivGetPfWin(1); });
    EXPECT_EQ(ret, PCIV_ERR_DEV_OPEN);
    EXPECT_TRUE(HasErrLine(out, static_cast<uint32_t>(PCIV_ERR_DEV_OPEN), "SamplePcivGetPfWin"));
    EXPECT_EQ(out.find("pci device"), std::string::npos) << out;
    zkb_fault_missing(ZKB_DEV_PCIV, 0);

    /* A driver that answers for any chip id: the slot of the lowest id does not overflow. */
    zkb_fault_ioctl(ZKB_DEV_PCIV, PCIV_IOC_GET_BASE_WINDOW, 0, 0, 0);
    out = zktest::CaptureStdout([&] { ret = SamplePcivGetPfWin(INT32_MIN); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, "~~PCIV_CHECK_OPEN ok\npci device -2147483648 -> slot:2147483647, pf:0x0,np:0x0,cfg:0x0\n");

    for (const auto &c : cases) {
        SCOPED_TRACE(c.chip);
        std::string out = zktest::CaptureStdout([&] { ret = SamplePcivGetPfWin(c.chip); });
        EXPECT_EQ(ret, c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(out, "~~PCIV_CHECK_OPEN ok\n" + c.line);
        } else {
            EXPECT_TRUE(HasErrLine(out, static_cast<uint32_t>(c.ret), "SamplePcivGetPfWin"));
            EXPECT_EQ(out.find("pci device"), std::string::npos) << out;
        }
    }
}

TEST_F(TestModeTest, UsageTextByteForByte)
{
    const std::string want =
        "press sample command as follows!\n"
        "\t 1) (YUV)VI->VPSS->PCIV(slave)->PCIV(host)->VPSS->VO(HD)+ (STREAM)VI->PCIT(Slave)->PCIT(Host)->File\n"
        "\t 2) (YUV)VDEC->VPSS->PCIV(slave)->PCIV(host)->VPSS->VO(HD)\n"
        "\t 3) (YUV)VB->PCIV(slave)->PCIV(host)->DDR(HD)\n"
        "\t 4) file->PCIV(host)->PCIV(slave)->VDEC->PCIV(slave)->PCIV(host)->VPSS->VO\n"
        "\t 5) (COMPRESS)(YUV)VI->VPSS->PCIV(slave)->PCIV(host)->VPSS->VO(HD)+ "
        "(STREAM)VI->PCIT(Slave)->PCIT(Host)->File\n"
        "\t 6) (COMPRESS)file->PCIV(host)->PCIV(slave)->VDEC->PCIV(slave)->PCIV(host)->VPSS->VO\n"
        "sample command:";
    EXPECT_EQ(zktest::CaptureStdout([] { SAMPLE_PCIV_Usage(); }), want);
}

TEST_F(TestModeTest, InertEntryPointsDoNothing)
{
    const struct {
        const char *name;
        int32_t (*fn)(void);
    } cases[] = {
        {"SamplePcivSwitchPic", SamplePcivSwitchPic},
        {"SampleViVpssSlaveSendPicToHostVpssVoDisplayMode", SampleViVpssSlaveSendPicToHostVpssVoDisplayMode},
        {"SampleVdecVpssSlaveSendPicToHostVpssVoDisplayMode", SampleVdecVpssSlaveSendPicToHostVpssVoDisplayMode},
        {"SampleHostSendStreamSlaveAndSlaveSendYUVToHostMode", SampleHostSendStreamSlaveAndSlaveSendYUVToHostMode},
        {"SampleViVpssSlaveSendCompressPicToHostVpssVoDisplayMode",
         SampleViVpssSlaveSendCompressPicToHostVpssVoDisplayMode},
        {"SampleHostSendStreamSlaveAndSlaveSendYUVToHostCompressMode",
         SampleHostSendStreamSlaveAndSlaveSendYUVToHostCompressMode},
    };
    std::vector<int64_t> table(&g_nMsgFd[0][0], &g_nMsgFd[0][0] + sizeof g_nMsgFd / sizeof g_nMsgFd[0][0]);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t ret = -7;
        std::string out = zktest::CaptureStdout([&] { ret = c.fn(); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(std::vector<int64_t>(&g_nMsgFd[0][0], &g_nMsgFd[0][0] + table.size()), table);
    EXPECT_EQ(zkb_open_count(ZKB_DEV_MCC) + zkb_open_count(ZKB_DEV_PCIE_DMA) + zkb_open_count(ZKB_DEV_PCIV), 0);
    EXPECT_EQ(ManagerBytes(), manager_);
    EXPECT_EQ(BusMemoryFds(), fds_);
    EXPECT_TRUE(slave_.silent());
}

} // namespace
