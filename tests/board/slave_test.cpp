/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The slave simulator's answers, byte by byte: the firmware runs in a thread
 * on a board of the test, a Peer plays the host on (chip 0, target 1, port
 * 100). The zk-slave program itself is run as a child for its command line,
 * its signals and its exit.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zkboard/pattern.h"
#include "zkboard/zkboard.h"
#include "zkslave/firmware.h"
#include "zktest.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using zkboard::Message;

constexpr uint32_t kEcho = 33;

template <typename T> std::vector<uint8_t> bytes_of(const T &v)
{
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

std::vector<uint8_t> words(std::initializer_list<int32_t> w)
{
    std::vector<uint8_t> out(w.size() * 4);
    std::memcpy(out.data(), std::data(w), out.size());
    return out;
}

std::vector<uint8_t> getpic_body(uint64_t addr, int32_t cam)
{
    std::vector<uint8_t> b(16, 0);
    std::memcpy(b.data(), &addr, 8);
    std::memcpy(b.data() + 8, &cam, 4);
    return b;
}

zkslave::Options options(std::vector<std::string> args)
{
    std::vector<char *> argv{const_cast<char *>("zk-slave")};
    for (auto &a : args)
        argv.push_back(a.data());
    std::string error;
    bool help = false;
    auto o = zkslave::parse_options(static_cast<int>(argv.size()), argv.data(), error, help);
    EXPECT_TRUE(o.has_value()) << error;
    return o.value_or(zkslave::Options{});
}

std::vector<std::string> with_chip(std::vector<std::string> args)
{
    args.insert(args.begin(), {"--chip", "1"});
    return args;
}

// A board with the firmware serving it in a thread, and the host's end of the control port.
class Slave {
public:
    // The test process plays the host (ZKBOARD_CHIP=0): the firmware is told its chip.
    explicit Slave(std::vector<std::string> args = {}) : opt_(options(with_chip(std::move(args))))
    {
        thread_ = std::thread([this] { status_ = zkslave::serve(opt_, stop_); });
    }
    ~Slave() { finish(); }

    int finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return status_;
    }

    // Sends one request and returns the one echo it gets.
    Message ask(uint32_t type, std::vector<uint8_t> body = {})
    {
        EXPECT_TRUE(host.send(Message::make(1, type, 0, body)));
        auto m = host.receive(3000ms);
        EXPECT_TRUE(m.has_value()) << "no answer to type " << type;
        return m.value_or(Message{});
    }

    zkboard::Board board;
    zkboard::Peer host{board, 0, 1, 100};

private:
    zkslave::Options opt_;
    std::atomic<bool> stop_{false};
    int status_ = -1;
    std::thread thread_;
};

// The reference: the test pattern drawn into a buffer of our own.
std::vector<uint8_t> expected_picture(uint32_t frame, int w, int h, int pitch, uint8_t fill)
{
    std::vector<uint8_t> v(std::size_t(h + h / 2) * pitch, fill);
    zkboard::render_test_pattern(frame, w, h, pitch, v.data());
    return v;
}

// What the host library hands the application: rows packed to the width, chroma pairs as U,V.
std::vector<uint8_t> as_nv12(const uint8_t *fb, int w, int h, int pitch)
{
    std::vector<uint8_t> out(std::size_t(w) * h * 3 / 2);
    for (int r = 0; r < h; ++r)
        std::memcpy(&out[std::size_t(r) * w], fb + std::size_t(r) * pitch, w);
    const uint8_t *c = fb + std::size_t(h) * pitch;
    for (int i = 0; i < h / 2; ++i)
        for (int j = 0; j < w / 2; ++j) {
            out[std::size_t(w) * h + i * w + 2 * j] = c[i * pitch + 2 * j + 1];
            out[std::size_t(w) * h + i * w + 2 * j + 1] = c[i * pitch + 2 * j];
        }
    return out;
}

void expect_header(const Message &m, int32_t retval, std::size_t body, const std::string &what)
{
    EXPECT_EQ(m.type(), kEcho) << what;
    EXPECT_EQ(m.retval(), retval) << what;
    EXPECT_EQ(m.bytes.size(), 16 + body) << what;
    EXPECT_EQ(m.len(), body) << what << ": u32MsgLen";
}

TEST(SlaveFirmware, EchoesEveryControlRequestOnce)
{
    Slave s;
    std::vector<uint8_t> port_set(1032);
    for (int i = 0; i < 258; ++i) {
        int32_t port = 101 + i;
        std::memcpy(&port_set[4 * i], &port, 4);
    }
    struct Case {
        uint32_t type;
        std::vector<uint8_t> body;
    } cases[] = {{22, port_set}, {23, {}}, {29, getpic_body(0, 0)}, {32, {}}};
    for (const Case &c : cases) {
        Message m = s.ask(c.type, c.body);
        expect_header(m, 0, 0, "type " + std::to_string(c.type));
        EXPECT_TRUE(s.host.silent(30ms)) << "more than one answer to type " << c.type;
    }
}

TEST(SlaveFirmware, PropertiesRoundTrip)
{
    Slave s;
    // Defaults: 1280x720 for cameras 0 and 1, value 0.
    Message m = s.ask(31, words({1, 1, 0, 0}));
    expect_header(m, 0, 16, "get size of camera 1");
    EXPECT_EQ(m.body_as<zkslave::PropertyBody>().s32Value0, 1280);
    EXPECT_EQ(std::vector<uint8_t>(m.body().begin(), m.body().end()), words({1, 1, 1280, 720}));

    expect_header(s.ask(30, words({1, 1, 1920, 1080})), 0, 0, "set size");
    m = s.ask(31, words({1, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(m.body().begin(), m.body().end()), words({1, 1, 1920, 1080}));
    m = s.ask(31, words({0, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(m.body().begin(), m.body().end()), words({0, 1, 1280, 720}))
        << "cameras keep their own size";

    expect_header(s.ask(30, words({0, 2, -7, 99})), 0, 0, "set value");
    m = s.ask(31, words({0, 2, 0, 0}));
    expect_header(m, 0, 16, "get value");
    EXPECT_EQ(std::vector<uint8_t>(m.body().begin(), m.body().end()), words({0, 2, -7, 0}));
}

TEST(SlaveFirmware, RefusesBadRequests)
{
    Slave s;
    struct Case {
        const char *what;
        uint32_t type;
        std::vector<uint8_t> body;
        int32_t retval;
    } cases[] = {
        {"negative size", 30, words({0, 1, -2, 4}), zkslave::kRefuseBadRequest},
        {"larger than the firmware draws", 30, words({0, 1, 8194, 720}), zkslave::kRefuseUnsupported},
        {"more than the host frame buffer holds", 30, words({0, 1, 4096, 4096}), zkslave::kRefuseUnsupported},
        {"unknown property set", 30, words({0, 3, 1, 0}), zkslave::kRefuseBadRequest},
        {"unknown property get", 31, words({0, 0, 0, 0}), zkslave::kRefuseBadRequest},
        {"camera 25", 31, words({25, 1, 0, 0}), zkslave::kRefuseBadRequest},
        {"camera -1", 30, words({-1, 2, 5, 0}), zkslave::kRefuseBadRequest},
        {"short property body", 30, words({0, 1, 640}), zkslave::kRefuseBadRequest},
        {"short picture body", 28, words({0, 0}), zkslave::kRefuseBadRequest},
        {"picture of camera 30", 28, getpic_body(zkboard::bus::host_dma_addr(), 30), zkslave::kRefuseBadRequest},
        {"unknown type", 40, {}, zkslave::kRefuseBadRequest},
        {"picture outside the bus", 28, getpic_body(16, 0), zkslave::kRefuseBadAddress},
    };
    for (const Case &c : cases)
        expect_header(s.ask(c.type, c.body), c.retval, 0, c.what);
    Message m = s.ask(31, words({0, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(m.body().begin(), m.body().end()), words({0, 1, 1280, 720}))
        << "refused sets change nothing";
}

TEST(SlaveFirmware, ConfiguredRefusalsDoNothing)
{
    Slave s({"--refuse", "30=5", "--refuse", "28=0xA01A8012"});
    expect_header(s.ask(30, words({0, 1, 640, 480})), 5, 0, "refused set");
    Message m = s.ask(31, words({0, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(m.body().begin(), m.body().end()), words({0, 1, 1280, 720}));

    uint64_t addr = zkboard::bus::alloc(1280 * 1080);
    uint8_t *fb = zkboard::bus::map(addr, 1280 * 1080);
    ASSERT_NE(fb, nullptr);
    expect_header(s.ask(28, getpic_body(addr, 0)), static_cast<int32_t>(0xA01A8012u), 0, "refused picture");
    for (std::size_t i = 0; i < 1280 * 1080; i += 97)
        ASSERT_EQ(fb[i], 0) << "a refused picture request wrote at byte " << i;
    expect_header(s.ask(23), 0, 0, "other types still answer");
}

TEST(SlaveFirmware, PictureIsTheTestPatternAtTheBusAddress)
{
    Slave s({"--size", "0=640x360"});
    const int w = 640, h = 360;
    const std::size_t len = std::size_t(h + h / 2) * w;
    uint64_t addr = zkboard::bus::alloc(len + 4096);
    uint8_t *fb = zkboard::bus::map(addr, len + 4096);
    ASSERT_NE(fb, nullptr);
    std::memset(fb, 0xA5, len + 4096);
    Message m = s.ask(28, getpic_body(addr, 0));
    expect_header(m, w, 16, "picture");
    auto echo = m.body_as<zkslave::PictureEchoBody>();
    EXPECT_EQ(echo.u32FrameNo, 0u);
    EXPECT_EQ(echo.s32Width, w);
    EXPECT_EQ(echo.s32Height, h);
    EXPECT_EQ(echo.s32Pitch, w);
    auto want = expected_picture(0, w, h, w, 0xA5);
    ASSERT_EQ(std::memcmp(fb, want.data(), len), 0);
    for (std::size_t i = len; i < len + 4096; ++i)
        ASSERT_EQ(fb[i], 0xA5) << "written past the picture at " << i;
}

TEST(SlaveFirmware, PitchModes)
{
    struct Case {
        std::vector<std::string> args;
        int32_t retval; // what the echo carries
        int pitch;      // the layout in the frame buffer
    } cases[] = {
        {{}, 1280, 1280},
        {{"--pitch", "1536"}, 1536, 1536},
        {{"--pitch-pad", "64"}, 1344, 1344},
        {{"--zero-pitch"}, 0, 1280},
        {{"--zero-pitch", "--pitch", "2048"}, 0, 2048},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        Slave s(c.args);
        const int w = 1280, h = 720;
        uint64_t addr = zkboard::bus::host_dma_addr();
        uint8_t *fb = zkboard::bus::map(addr, std::size_t(h + h / 2) * c.pitch);
        ASSERT_NE(fb, nullptr) << what;
        Message m = s.ask(28, getpic_body(addr, 0));
        expect_header(m, c.retval, 16, what);
        EXPECT_EQ(m.body_as<zkslave::PictureEchoBody>().s32Pitch, c.pitch) << what;
        auto want = expected_picture(0, w, h, c.pitch, 0);
        for (int r = 0; r < h + h / 2; ++r)
            ASSERT_EQ(std::memcmp(fb + std::size_t(r) * c.pitch, &want[std::size_t(r) * c.pitch], w), 0)
                << what << ": row " << r;
        EXPECT_EQ(zkboard::decode_frame_number(fb, w, h, c.pitch), 0u) << what;
    }
}

TEST(SlaveFirmware, SizesItCannotServeAreRefusedWhenSet)
{
    // What fits is taken; what does not is refused at once with the unsupported code and
    // leaves the size as it was. --verbose says why.
    struct Case {
        std::vector<std::string> args;
        int32_t w, h;
        int32_t retval;
        const char *why; // in the --verbose line, "" when taken
    } cases[] = {
        {{}, 3840, 2160, 0, ""},
        {{}, 8192, 1, 0, ""},
        {{}, 4096, 4096, zkslave::kRefuseUnsupported, "do not fit the host frame buffer (24883200)"},
        {{}, 8193, 2, zkslave::kRefuseUnsupported, "larger than 8192 on a side"},
        {{"--pitch", "1536"}, 1536, 720, 0, ""},
        {{"--pitch", "1536"}, 1538, 720, zkslave::kRefuseUnsupported, "wider than the pitch 1536"},
        {{"--pitch-pad", "4096"}, 3840, 2160, zkslave::kRefuseUnsupported, "bytes at pitch 7936"},
    };
    for (const Case &c : cases) {
        auto args = c.args;
        args.push_back("--verbose");
        Slave s(args);
        std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
        Message m;
        std::string err = zktest::CaptureStderr([&] { m = s.ask(30, words({0, 1, c.w, c.h})); });
        expect_header(m, c.retval, 0, what);
        Message got = s.ask(31, words({0, 1, 0, 0}));
        auto size = got.body_as<zkslave::PropertyBody>();
        if (c.retval == 0) {
            EXPECT_EQ(size.s32Value0, c.w) << what;
            EXPECT_EQ(err.find("refused"), std::string::npos) << err;
        } else {
            EXPECT_EQ(size.s32Value0, 1280) << what << ": a refused size changes nothing";
            EXPECT_NE(err.find("camera 0 size " + what + " refused: "), std::string::npos) << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
        }
    }
}

TEST(SlaveFirmware, VerboseLinesNameTheMessageTypes)
{
    Slave s({"--verbose"});
    std::string err = zktest::CaptureStderr([&] {
        s.ask(23);
        s.ask(31, words({0, 1, 0, 0}));
        s.ask(40);
    });
    EXPECT_NE(err.find("zk-slave: 23 port-set-exit, 0 body bytes -> 0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("zk-slave: 31 get-property, 16 body bytes -> 0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("zk-slave: 40 (unknown), 0 body bytes -> -22\n"), std::string::npos) << err;
}

TEST(SlaveFirmware, FrameNumbersAdvancePerCameraAndDecode)
{
    Slave s({"--size", "1=322x181", "--pitch-pad", "30"});
    uint64_t addr = zkboard::bus::host_dma_addr();
    struct Step {
        int cam, w, h;
        uint32_t frame;
    } steps[] = {{0, 1280, 720, 0}, {0, 1280, 720, 1}, {1, 322, 181, 0}, {0, 1280, 720, 2}, {1, 322, 181, 1}};
    for (const Step &st : steps) {
        Message m = s.ask(28, getpic_body(addr, st.cam));
        int pitch = st.w + 30;
        expect_header(m, pitch, 16, "camera " + std::to_string(st.cam));
        EXPECT_EQ(m.body_as<zkslave::PictureEchoBody>().u32FrameNo, st.frame);
        const uint8_t *fb = zkboard::bus::map(addr, std::size_t(st.h + st.h / 2) * pitch);
        ASSERT_NE(fb, nullptr);
        auto nv12 = as_nv12(fb, st.w, st.h, pitch);
        EXPECT_EQ(zkboard::decode_frame_number(nv12.data(), st.w, st.h), st.frame)
            << "camera " << st.cam << " frame " << st.frame;
    }
    // A size set from the host applies to the next picture.
    expect_header(s.ask(30, words({0, 1, 64, 48})), 0, 0, "set size");
    Message m = s.ask(28, getpic_body(addr, 0));
    expect_header(m, 94, 16, "small picture");
    auto nv12 = as_nv12(zkboard::bus::map(addr, 72 * 94), 64, 48, 94);
    EXPECT_EQ(zkboard::decode_frame_number(nv12.data(), 64, 48), 3u);
}

TEST(SlaveFirmware, PictureThatDoesNotFitItsRegionIsRefused)
{
    Slave s;
    uint64_t addr = zkboard::bus::alloc(4096);
    uint8_t *fb = zkboard::bus::map(addr, 4096);
    ASSERT_NE(fb, nullptr);
    expect_header(s.ask(28, getpic_body(addr, 0)), zkslave::kRefuseBadAddress, 0, "1280x720 into 4096 bytes");
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(fb[i], 0) << "byte " << i;
    // The refused picture did not use up a frame number.
    Message m = s.ask(28, getpic_body(zkboard::bus::host_dma_addr(), 0));
    EXPECT_EQ(m.body_as<zkslave::PictureEchoBody>().u32FrameNo, 0u);
}

TEST(SlaveFirmware, EmptyPictureWritesNothing)
{
    Slave s({"--size", "3=0x0"});
    Message m = s.ask(28, getpic_body(16, 3));
    expect_header(m, 0, 16, "camera 3 of size 0x0 at a bus address nothing maps");
}

TEST(SlaveFirmware, LatencyDelaysTheEcho)
{
    Slave s({"--latency-ms", "200"});
    ASSERT_TRUE(s.host.send(Message::make(1, 23, 0)));
    EXPECT_TRUE(s.host.silent(100ms));
    auto m = s.host.receive(3000ms);
    ASSERT_TRUE(m.has_value());
    expect_header(*m, 0, 0, "late echo");
}

TEST(SlaveFirmware, LeavesAfterExitAfterRequests)
{
    Slave s({"--exit-after", "2"});
    s.ask(23);
    s.ask(32);
    ASSERT_TRUE(s.host.send(Message::make(1, 23, 0)));
    EXPECT_TRUE(s.host.silent(100ms)) << "a third answer";
    EXPECT_EQ(s.finish(), 0);
}

TEST(SlaveFirmwareOptions, Parse)
{
    auto o = options({"--host", "2", "--chip", "3", "--size", "4=1920x1080", "--value", "0=-5", "--refuse", "31=0x7",
                      "--latency-ms", "5", "--zero-pitch"});
    EXPECT_EQ(o.host, 2);
    EXPECT_EQ(o.chip, 3);
    EXPECT_EQ(o.sizes[4], std::make_pair(1920, 1080));
    EXPECT_EQ(o.sizes[0], std::make_pair(1280, 720));
    EXPECT_EQ(o.values[0], -5);
    EXPECT_EQ(o.refuse[31], 7);
    EXPECT_EQ(options({"--refuse", "get-picture=-5", "--refuse", "ctrl-c=0x10"}).refuse,
              (std::map<uint32_t, int32_t>{{28, -5}, {32, 16}}))
        << "types by name";
    EXPECT_EQ(o.latency_ms, 5);
    EXPECT_TRUE(o.zero_pitch);

    const std::vector<std::vector<std::string>> bad = {
        {"--size", "25=64x64"},    {"--size", "0=64"},  {"--size", "0=-2x4"},      {"--pitch"},
        {"--pitch", "x"},          {"--host", "32"},    {"--refuse", "28"},        {"--frobnicate"},
        {"--refuse", "picture=5"}, {"--pitch", "1000"}, {"--size", "0=4096x4096"}, {"--size", "2=8193x2"},
    };
    for (auto args : bad) {
        std::vector<char *> argv{const_cast<char *>("zk-slave")};
        for (auto &a : args)
            argv.push_back(a.data());
        std::string error;
        bool help = false;
        EXPECT_FALSE(zkslave::parse_options(static_cast<int>(argv.size()), argv.data(), error, help)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

// --- the program itself ---------------------------------------------------------------

std::string slave_path()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    return dir + "/zk-slave";
}

struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output and error
};

// Starts zk-slave through ZKBOARD_EMULATOR when set, as the launcher does.
Child start_slave(std::vector<std::string> args)
{
    std::vector<std::string> cmd;
    if (const char *emu = std::getenv("ZKBOARD_EMULATOR"); emu && *emu) {
        std::istringstream in(emu);
        for (std::string w; in >> w;)
            cmd.push_back(w);
    }
    cmd.push_back(slave_path());
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &c : cmd)
        argv.push_back(c.data());
    argv.push_back(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    setenv("ZKBOARD_CHIP", "1", 1);
    Child c;
    int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
    setenv("ZKBOARD_CHIP", "0", 1);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return {};
    }
    c.out = pipefd[0];
    return c;
}

// Exit status (or 128 + signal) and everything it printed; -1 if it did not end in time.
std::pair<int, std::string> finish(Child &c, std::chrono::milliseconds limit = 5000ms)
{
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(c.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    if (r == 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
        text.append(buf, n);
    close(c.out);
    if (r == 0)
        return {-1, text};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// The program runs here unless this build's programs cannot be started (a cross build
// run under an emulator without ZKBOARD_EMULATOR set).
bool program_runs()
{
    static const bool runs = [] {
        Child c = start_slave({"--help"});
        if (c.pid < 0)
            return false;
        auto [status, text] = finish(c);
        return status == 0 && text.find("Usage: zk-slave") != std::string::npos;
    }();
    return runs;
}

TEST(SlaveProgram, CommandLine)
{
    if (!program_runs())
        GTEST_SKIP() << "zk-slave cannot be started from here";
    zkboard::Board board;
    Child c = start_slave({"--help"});
    auto [status, text] = finish(c);
    EXPECT_EQ(status, 0);
    for (const char *opt : {"--host", "--pitch", "--pitch-pad", "--zero-pitch", "--size", "--refuse", "--latency-ms"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt << " missing from --help";
    Child bad = start_slave({"--size", "0=big"});
    auto [bstatus, btext] = finish(bad);
    EXPECT_EQ(bstatus, 2);
    EXPECT_NE(btext.find("--size"), std::string::npos) << btext;
}

TEST(SlaveProgram, ServesTheBoardAndLeavesOnSigterm)
{
    if (!program_runs())
        GTEST_SKIP() << "zk-slave cannot be started from here";
    zkboard::Board board;
    zkboard::Peer host(board, 0, 1, 100);
    Child c =
        start_slave({"--size", "0=320x240", "--size", "1=320x240", "--pitch", "352"}); // every camera within the pitch
    ASSERT_GT(c.pid, 0);
    uint64_t addr = zkboard::bus::host_dma_addr();
    ASSERT_TRUE(host.send(Message::make(1, 28, 0, getpic_body(addr, 0))));
    auto m = host.receive(5000ms);
    ASSERT_TRUE(m.has_value());
    expect_header(*m, 352, 16, "picture from the program");
    auto want = expected_picture(0, 320, 240, 352, 0);
    const uint8_t *fb = zkboard::bus::map(addr, want.size());
    for (int r = 0; r < 360; ++r)
        ASSERT_EQ(std::memcmp(fb + r * 352, &want[r * 352], 320), 0) << "row " << r;
    kill(c.pid, SIGTERM);
    auto [status, text] = finish(c);
    EXPECT_EQ(status, 0) << text;
}

TEST(SlaveProgram, LeavesOnSigtermDuringALongLatency)
{
    if (!program_runs())
        GTEST_SKIP() << "zk-slave cannot be started from here";
    zkboard::Board board;
    zkboard::Peer host(board, 0, 1, 100);
    Child c = start_slave({"--latency-ms", "8000"});
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(board.wait_attached(1, 5000ms));
    ASSERT_TRUE(host.send(Message::make(1, 23, 0)));
    // The request is taken and its echo held back for 8 s when SIGTERM comes.
    EXPECT_TRUE(host.silent(500ms));
    kill(c.pid, SIGTERM);
    auto [status, text] = finish(c, 4000ms);
    EXPECT_EQ(status, 0) << "zk-slave slept through SIGTERM: " << text;
}

TEST(SlaveProgram, LeavesWhenTheBoardGoesAway)
{
    if (!program_runs())
        GTEST_SKIP() << "zk-slave cannot be started from here";
    Child c;
    {
        zkboard::Board board;
        zkboard::Peer host(board, 0, 1, 100);
        c = start_slave({});
        ASSERT_GT(c.pid, 0);
        ASSERT_TRUE(host.send(Message::make(1, 32, 0)));
        ASSERT_TRUE(host.receive(5000ms).has_value());
    }
    auto [status, text] = finish(c);
    EXPECT_EQ(status, 0) << text;
}

} // namespace
