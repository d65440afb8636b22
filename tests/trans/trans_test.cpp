/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The ring transfer against the virtual board: this process is chip 0, the
 * test plays the peer (chip 1) on the write-done and read-done ports, the
 * local buffer and the ring are regions of the board's bus, and the DMA is
 * the board's /dev/pciv.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "mpi_pciv.h"
#include "pciv_trans.h"
#include "zkboard/faults.h"
#include "zkboard/zkboard.h"
#include "zkslave.h"
#include "zktest.h"
#include "pciv_msg_state.h"

using namespace std::chrono_literals;
namespace bus = zkboard::bus;
using zktest::EndsWithReport;
using zktest::Fmt;

namespace {

constexpr int kPeer = 1;
constexpr int kWriteDonePort = 200;
constexpr int kReadDonePort = 201;
// Larger than the 100-byte and 1000-byte rings and the 4096-byte local buffer that the records
// describe.
constexpr uint32_t kBusRegion = 64 * 1024;
// The request code by which the tests pick DMA tasks out of the board's log and aim an injected
// failure at them.
constexpr unsigned long kDmaTaskCode = 0x4010430E;

// Reads a plain field of a record while the sender thread may be writing it. An ordinary read in a
// waiting loop would be a data race, and the compiler could keep using an old value.
template <typename T> T Atomic(T &word)
{
    return std::atomic_ref<T>(word).load();
}

// The 12-byte body that both directions share: start, end and sequence number in host byte order.
// The end is exclusive, so 0..30 is 30 bytes.
std::vector<uint8_t> StreamBody(uint32_t start, uint32_t end, uint32_t seq)
{
    PCIV_TRANS_STREAM_INFO_S info{start, end, seq};
    std::vector<uint8_t> b(sizeof info);
    std::memcpy(b.data(), &info, sizeof info);
    return b;
}

// Type 18 announces a written region to the receiver; type 19 gives a region back to the sender.
zkboard::Message StreamMsg(uint32_t type, uint32_t start, uint32_t end, uint32_t seq)
{
    return zkboard::Message::make(0, type, 0, StreamBody(start, end, seq));
}

/* A board, the peer's two ends, a local buffer and a ring on the bus, both ports open. */
class TransTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Faults and the request log are cleared first, because several tests count log entries
        // from zero.
        zkb_fault_reset();
        zkb_pciv_log_clear();
        write_done_ = std::make_unique<zkboard::Peer>(kPeer, 0, kWriteDonePort);
        read_done_ = std::make_unique<zkboard::Peer>(kPeer, 0, kReadDonePort);
        loc_bus_ = bus::alloc(kBusRegion);
        ring_bus_ = bus::alloc(kBusRegion);
        ASSERT_NE(loc_bus_, 0u);
        ASSERT_NE(ring_bus_, 0u);
        // Each region has two names: the bus address, which the DMA uses, and the mapped pointer,
        // through which the tests look at the bytes.
        loc_ = bus::map(loc_bus_, kBusRegion);
        ring_ = bus::map(ring_bus_, kBusRegion);
        ASSERT_EQ(PCIV_OpenMsgPort(kPeer, kWriteDonePort), 0);
        ASSERT_EQ(PCIV_OpenMsgPort(kPeer, kReadDonePort), 0);
        InitRecords();
    }

    /* Both records as a user fills them: a 4 KiB local buffer, a ring of 100 bytes for the
     * sender, and the same ring seen as 1000 bytes by the receiver. */
    void InitRecords()
    {
        // Starting from empty records puts the sequence counters at 0. The two ring lengths may
        // differ because the sides are tested apart, with the test playing the other end.
        s_ = {};
        r_ = {};
        s_.s32TgtId = kPeer;
        s_.stLocBuf = {loc_, loc_bus_, 4096, 0};
        // The sender knows the ring by its bus address, its length and the read and write
        // positions; it gets no pointer to it, so its bytes can reach the ring by DMA alone.
        s_.stRing = {ring_bus_, 100, 0, 0};
        s_.s32WriteDonePort = kWriteDonePort;
        s_.s32ReadDonePort = kReadDonePort;
        s_.bThreadRun = 1;

        r_.bInit = 1;
        r_.s32TgtId = kPeer;
        r_.pu8VirtAddr = ring_;
        r_.u32RingLen = 1000;
        r_.s32WriteDonePort = kWriteDonePort;
        r_.s32ReadDonePort = kReadDonePort;
    }
    void TearDown() override
    {
        // The ports are closed before the check below, which counts the conversations still open.
        // Faults are cleared so that an injected failure does not outlive its test.
        PCIV_CloseMsgPort(kPeer, kWriteDonePort);
        PCIV_CloseMsgPort(kPeer, kReadDonePort);
        zkb_fault_reset();
        EXPECT_EQ(board_.open_conversations(), 0) << "a conversation was left open";
    }

    /* Fills the local buffer with n counting bytes starting at `first`. */
    void Fill(uint32_t n, uint8_t first = 1)
    {
        // The bytes are appended at the current fill level, so a test that fills again for a new
        // case sets u32CurLen back to 0 first. Values wrap at 256: byte 3999 of a fill from 1 is
        // 4000, stored as 0xA0.
        std::vector<uint8_t> src(n);
        for (uint32_t i = 0; i < n; i++)
            src[i] = static_cast<uint8_t>(first + i);
        ASSERT_EQ(PCIV_Trans_WriteLocBuf(&s_, src.data(), n), 0);
    }

    /* Runs the sender thread until the read position is `read_after`; what it printed. */
    std::string RunThreadUntil(int32_t read_after)
    {
        // The read position must differ from read_after before the call. If it were equal already,
        // the loop would end at once and the thread could be stopped before it took the message.
        // After 5 seconds the thread is stopped anyway, and the caller's checks then report the
        // wrong position. The join lies inside the capture so that late output is kept, and it
        // makes plain reads of the record fine afterwards.
        return zktest::CaptureStdout([&] {
            std::thread t(PCIV_Trans_SenderThread, &s_);
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (Atomic(s_.stRing.s32ReadPos) != read_after && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            std::atomic_ref<uint32_t>(s_.bThreadRun).store(0);
            t.join();
        });
    }

    // Members are destroyed in reverse order, so the board is declared first to outlive the two
    // peers.
    zkboard::Board board_;
    std::unique_ptr<zkboard::Peer> write_done_, read_done_;
    uint64_t loc_bus_ = 0, ring_bus_ = 0;
    uint8_t *loc_ = nullptr, *ring_ = nullptr;
    PCIV_TRANS_SENDER_S s_{};
    PCIV_TRANS_RECEIVER_S r_{};
};

// ---- the sending side

TEST_F(TransTest, PlacementRuleChoosesTheOffsetOrRefuses)
{
    // A region may take at most half the ring, rounded down: 50 of 100 and 50 of 101. Equal
    // positions mean an empty ring, so a write may not end on the reader: with read 40 and write
    // 10, 29 bytes end at 39, while 30 would end at 40 and make a full ring look empty. With read
    // 45 and write 60 the tail holds 40 bytes; 41 go to offset 0 and end at 41, below the reader.
    struct Case {
        int32_t ring, read, write, len, offset; // offset -1: refused
    } cases[] = {
        {100, 0, 0, 50, 0},
        {100, 0, 0, 51, -1},
        {101, 0, 0, 50, 0},
        {101, 0, 0, 51, -1},
        {100, 40, 10, 29, 10},
        {100, 40, 10, 30, -1}, // behind the reader: never up to it
        {100, 45, 60, 40, 60}, // ends exactly at the ring's end
        {100, 45, 60, 41, 0},
        {100, 41, 60, 41, -1}, // wraps to 0 only below the read position
        {100, 70, 70, 40, 0},
        {100, 70, 70, 30, 70},
        {100, 30, 30, 50, 30}, // empty ring
        {100, 0, 0, 0, 0},
        {1 << 24, 0, 0, 1 << 23, 0},
        {1 << 24, 1 << 23, 1 << 23, 1 << 23, 1 << 23},
        // A negative length is no region: refused wherever the positions stand.
        {100, 0, 0, -10, -1},
        {100, 40, 10, -1, -1},
        {100, 45, 60, -41, -1},
        {100, 0, 0, INT32_MIN, -1},
    };
    for (const Case &c : cases) {
        s_.stRing.s32RingLen = c.ring;
        s_.stRing.s32ReadPos = c.read;
        s_.stRing.s32WritePos = c.write;
        // A value that is no valid answer, so the check shows that a refusal stores -1 in the
        // output rather than leaving it alone.
        int32_t off = 12345;
        int32_t ret = Trans_GetWriteOffset(&s_, c.len, &off);
        SCOPED_TRACE(Fmt("ring %d read %d write %d len %d", c.ring, c.read, c.write, c.len));
        EXPECT_EQ(ret, c.offset < 0 ? -1 : 0);
        EXPECT_EQ(off, c.offset);
        EXPECT_EQ(s_.stRing.s32WritePos, c.write) << "the rule only chooses";
        EXPECT_EQ(s_.stRing.s32ReadPos, c.read);
    }
}

TEST_F(TransTest, LocalBufferTakesWhatFitsAndTellsItsRoom)
{
    uint32_t room = 0;
    ASSERT_EQ(PCIV_Trans_QueryLocBuf(&s_, &room), 0);
    EXPECT_EQ(room, 4096u);
    // 4000 and 96 bytes fill the 4096 exactly, which is still allowed; the single byte tried
    // afterwards is the first that does not fit.
    Fill(4000);
    Fill(96, 0xA0);
    EXPECT_EQ(s_.stLocBuf.u32CurLen, 4096u);
    EXPECT_EQ(loc_[3999], static_cast<uint8_t>(4000));
    EXPECT_EQ(loc_[4000], 0xA0) << "appended after what was there";
    ASSERT_EQ(PCIV_Trans_QueryLocBuf(&s_, &room), 0);
    EXPECT_EQ(room, 0u);

    uint8_t one = 7;
    std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_WriteLocBuf(&s_, &one, 1), -1); });
    EXPECT_EQ(out, "local buf full !!, curpos:4096, len:1, buflen:4096\n");
    EXPECT_EQ(s_.stLocBuf.u32CurLen, 4096u);
    EXPECT_EQ(loc_[4095], static_cast<uint8_t>(0xA0 + 95));

    // A length whose sum with the fill wraps 32 bits still does not fit.
    s_.stLocBuf.u32CurLen = 16;
    // In 32 bits 16 + 0xFFFFFFF8 comes to 8, which a plain comparison of the sum with 4096 would
    // accept. The message prints the length as signed, hence -8. A length of 0 is accepted and
    // changes nothing.
    out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_WriteLocBuf(&s_, &one, 0xFFFFFFF8u), -1); });
    EXPECT_EQ(out, "local buf full !!, curpos:16, len:-8, buflen:4096\n");
    EXPECT_EQ(PCIV_Trans_WriteLocBuf(&s_, &one, 0), 0);
    EXPECT_EQ(s_.stLocBuf.u32CurLen, 16u);
}

TEST_F(TransTest, SendCopiesIntoTheRingByDmaAndAnnouncesTheRegion)
{
    // With read 45 and write 60, 40 bytes fit in the tail and 41 go to the ring's start. The
    // counter is set per case, so each message must carry exactly the number given here.
    struct Case {
        int32_t read, write;
        uint32_t len;
        uint32_t start; // where the region lands
        uint32_t seq;
    } cases[] = {
        {0, 0, 30, 0, 0},    {0, 30, 20, 30, 1}, {45, 60, 41, 0, 7}, // wraps
        {45, 60, 40, 60, 8},                                         // up to the ring's end
        {20, 20, 0, 20, 9},                                          // an empty buffer is still sent: start equals end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Fmt("read %d write %d len %u", c.read, c.write, c.len));
        // The ring is wiped so that bytes left by an earlier case cannot satisfy the comparison;
        // the fill pattern also changes with the sequence number.
        std::memset(ring_, 0, 100);
        s_.stRing.s32ReadPos = c.read;
        s_.stRing.s32WritePos = c.write;
        s_.u32MsgSeqSend = c.seq;
        s_.stLocBuf.u32CurLen = 0;
        Fill(c.len, static_cast<uint8_t>(c.seq * 16));
        std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_SendData(&s_), 0); });
        EXPECT_EQ(out, "");
        // The send empties the local buffer by setting its fill level to 0 but leaves the bytes in
        // place, so they can still be compared with the ring.
        EXPECT_EQ(std::memcmp(ring_ + c.start, loc_, c.len), 0) << "the ring holds the local buffer's bytes";
        // The write position is not folded at the ring's end: 40 bytes from 60 leave it at 100,
        // not at 0.
        EXPECT_EQ(s_.stRing.s32WritePos, static_cast<int32_t>(c.start + c.len));
        EXPECT_EQ(s_.stRing.s32ReadPos, c.read);
        EXPECT_EQ(s_.stLocBuf.u32CurLen, 0u);
        EXPECT_EQ(s_.u32MsgSeqSend, c.seq + 1);

        auto msg = write_done_->receive(2s);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->target(), static_cast<uint32_t>(kPeer));
        EXPECT_EQ(msg->type(), 18u);
        EXPECT_EQ(msg->len(), 12u);
        // A 16-byte head and the 12-byte body.
        ASSERT_EQ(msg->bytes.size(), 28u);
        auto info = msg->body_as<PCIV_TRANS_STREAM_INFO_S>();
        EXPECT_EQ(info.u32Start, c.start);
        EXPECT_EQ(info.u32End, c.start + c.len);
        EXPECT_EQ(info.u32Seq, c.seq);
    }

    // One DMA task of one segment per send, from the local buffer into the ring.
    std::vector<zkb_pciv_req> log(16);
    // The log call returns how many requests it holds, and the vector is cut to that.
    log.resize(zkb_pciv_log(log.data(), log.size()));
    int tasks = 0;
    for (const auto &r : log)
        tasks += r.request == kDmaTaskCode;
    // One task for each of the five cases, so the empty send asks for a DMA task too.
    EXPECT_EQ(tasks, 5);
}

TEST_F(TransTest, SendThatFindsNoRoomChangesNothing)
{
    // In order: the region would end on the reader, it is longer than half the ring, wrapped it
    // would end on the reader, and wrapped it would end at 20, beyond the reader at 10.
    struct Case {
        int32_t read, write;
        uint32_t len;
    } cases[] = {{40, 10, 30}, {0, 0, 51}, {41, 60, 41}, {10, 90, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(Fmt("read %d write %d len %u", c.read, c.write, c.len));
        s_.stRing.s32ReadPos = c.read;
        s_.stRing.s32WritePos = c.write;
        s_.stLocBuf.u32CurLen = 0;
        Fill(c.len);
        std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_SendData(&s_), -1); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(s_.stLocBuf.u32CurLen, c.len) << "the bytes stay for a later try";
        EXPECT_EQ(s_.stRing.s32WritePos, c.write);
        EXPECT_EQ(s_.u32MsgSeqSend, 0u);
    }
    // With no array the call just gives the count. Zero requests of any kind means the refusal
    // came before the device was asked.
    EXPECT_EQ(zkb_pciv_log(nullptr, 0), 0u) << "no DMA task was asked for";
    EXPECT_TRUE(write_done_->silent());
}

/* A local buffer of 2 GiB or more has a negative length as the ring counts: it is refused
 * like any region longer than half the ring, before a DMA task is asked for. */
TEST_F(TransTest, SendOfTwoGibibytesOrMoreIsRefusedLikeATooLongRegion)
{
    // As int32_t these are INT32_MIN, INT32_MIN + 1, -10 and -1. Each is below half the ring, so
    // an upper limit alone would let them through.
    for (uint32_t len : {0x80000000u, 0x80000001u, 0xFFFFFFF6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(Fmt("len 0x%x", len));
        s_.stRing.s32ReadPos = 0;
        s_.stRing.s32WritePos = 0;
        s_.stLocBuf.u32BufLen = len; // only the counts: nothing may be read from the buffer
        s_.stLocBuf.u32CurLen = len;
        std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_SendData(&s_), -1); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(s_.stLocBuf.u32CurLen, len);
        EXPECT_EQ(s_.stRing.s32WritePos, 0);
        EXPECT_EQ(s_.u32MsgSeqSend, 0u);
    }
    EXPECT_EQ(zkb_pciv_log(nullptr, 0), 0u) << "no DMA task was asked for";
    EXPECT_TRUE(write_done_->silent());
}

TEST_F(TransTest, BusyEngineIsAskedAgainWithTheSameTaskUntilItTakesIt)
{
    Fill(20);
    // Three busy answers and then an accepted task: four requests in the log and one waiting line
    // for each busy answer.
    zkb_fault_dma_busy(3);
    std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_SendData(&s_), 0); });
    EXPECT_EQ(out, "---- PCI DMA Wait ----\n---- PCI DMA Wait ----\n---- PCI DMA Wait ----\n");
    EXPECT_EQ(std::memcmp(ring_, loc_, 20), 0);
    EXPECT_TRUE(write_done_->receive(2s));

    std::vector<zkb_pciv_req> log(16);
    log.resize(zkb_pciv_log(log.data(), log.size()));
    std::vector<zkb_pciv_req> tasks;
    for (const auto &r : log)
        if (r.request == kDmaTaskCode)
            tasks.push_back(r);
    ASSERT_EQ(tasks.size(), 4u);
    for (const auto &t : tasks) {
        // The size is checked first because the comparison below reads that many bytes from both
        // entries.
        ASSERT_EQ(t.arg_len, sizeof(PCIV_DMA_TASK_S));
        EXPECT_EQ(std::memcmp(t.arg, tasks[0].arg, t.arg_len), 0) << "the same task each time";
    }
    EXPECT_EQ(tasks[0].result, static_cast<long>(PCIV_ERR_DMA_BUSY));
    EXPECT_EQ(tasks[3].result, 0);
}

TEST_F(TransTest, RefusedDmaTaskLeavesBufferAndPositions)
{
    struct Case {
        // A DMA request can fail in two ways: the ioctl fails with an errno and the sender sees
        // -1, or the ioctl returns the driver's own error code with no errno. Both must end in the
        // same refusal, with the value shown in hexadecimal.
        int err;
        long result;
        const char *line;
    } cases[] = {
        {EIO, 0, "Func:PCIV_Trans_SendData -> dma task fail,s32ret= 0xffffffff\n"},
        {0, static_cast<int32_t>(0xA01A8003u), "Func:PCIV_Trans_SendData -> dma task fail,s32ret= 0xa01a8003\n"},
    };
    // 20 bytes at 30 fit easily, so the failure can come from the DMA task and not from the
    // placement rule. One fill serves both cases, because a failed send keeps the buffer.
    s_.stRing.s32ReadPos = 10;
    s_.stRing.s32WritePos = 30;
    Fill(20);
    for (const Case &c : cases) {
        zkb_fault_ioctl(ZKB_DEV_PCIV, kDmaTaskCode, 0, c.err, c.result);
        std::string out;
        std::string err = zktest::CaptureStderr(
            [&] { out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_SendData(&s_), -1); }); });
        // The sender's line is compared with the end of the output, so other lines may come before
        // it.
        EXPECT_TRUE(out.size() >= std::strlen(c.line) &&
                    out.compare(out.size() - std::strlen(c.line), std::string::npos, c.line) == 0)
            << out;
        EXPECT_EQ(err.find("Ioctl Error") != std::string::npos, c.err != 0) << "the driver's own report: " << err;
        EXPECT_EQ(s_.stLocBuf.u32CurLen, 20u);
        EXPECT_EQ(s_.stRing.s32WritePos, 30);
        EXPECT_EQ(s_.u32MsgSeqSend, 0u);
    }
    EXPECT_TRUE(write_done_->silent());
}

TEST_F(TransTest, ProgressLineOnEveryTwoThousandFirstSend)
{
    // The larger ring lets the position grow without a wrap: the sends cover 0..8, 8..16, 16..24
    // and 24..32.
    s_.stRing.s32RingLen = 4096;
    // The counter starts at 0, so number 1998 is the 1999th send. The line comes with number 2000,
    // the 2001st send, and shows the write position already moved to 24 while the region's offset
    // is 16.
    s_.u32MsgSeqSend = 1998;
    std::vector<std::string> outs;
    for (int i = 0; i < 3; i++) {
        Fill(8);
        outs.push_back(zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_SendData(&s_), 0); }));
        // the peer releases at once, as the thread would see it
        s_.stRing.s32ReadPos = s_.stRing.s32WritePos;
    }
    EXPECT_EQ(outs[0], "") << "the 1999th";
    EXPECT_EQ(outs[1], "") << "the 2000th";
    EXPECT_EQ(outs[2], "PCIV_Trans_SendData -> w:24, r:16, offset:16, len:8 \n") << "the 2001st";
    Fill(8);
    EXPECT_EQ(zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_SendData(&s_), 0); }), "") << "the 2002nd";
}

TEST_F(TransTest, SenderThreadFollowsTheReleases)
{
    // A release may repeat the last number or be one ahead, counted modulo 2^32, so 0 may follow
    // 0xFFFFFFFF. The warning depends on how far the releases lag after the update: 100 sent and
    // 49 freed is 51 and warns, 100 and 50 is 50 and does not.
    struct Case {
        uint32_t free_before, seq, start, end;
        uint32_t sent;
        int32_t read_after;
        const char *out;
    } cases[] = {
        {7, 7, 0, 30, 8, 30, ""},
        {7, 8, 30, 60, 9, 60, ""},
        {0xFFFFFFFFu, 0, 0, 100, 1, 100, ""},
        {48, 49, 10, 20, 100, 20, "Warnning: send:100,free:49 \n"},
        {49, 50, 10, 20, 100, 20, ""},
        {3, 4, 90, 5, 5, 5, ""},    // the end is taken as it is, behind the old position too
        {3, 4, 0, 100, 5, 100, ""}, // an end at the ring's end is inside
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Fmt("free %u seq %u", c.free_before, c.seq));
        // The previous run ended by clearing this flag; without setting it again the thread would
        // return before reading the message.
        s_.bThreadRun = 1;
        s_.u32MsgSeqFree = c.free_before;
        s_.u32MsgSeqSend = c.sent;
        // 50 is no case's final position, so the wait in RunThreadUntil really waits for the
        // release to be taken.
        s_.stRing.s32ReadPos = 50;
        ASSERT_TRUE(read_done_->send(StreamMsg(19, c.start, c.end, c.seq)));
        std::string out = RunThreadUntil(c.read_after);
        EXPECT_EQ(s_.u32MsgSeqFree, c.seq);
        EXPECT_EQ(s_.stRing.s32ReadPos, c.read_after);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(TransTest, SenderThreadReadsAShortBodyAsZeros)
{
    uint32_t start = 40;
    // A 16-byte head and 4 of the body's 12 bytes. Byte 4 is the low byte of the message type; the
    // start is present, the end and the sequence number are not.
    std::vector<uint8_t> raw(16 + 4, 0);
    raw[4] = 19;
    std::memcpy(raw.data() + 16, &start, 4);
    ASSERT_TRUE(read_done_->send_raw(raw));
    // The position has to move from 50 to 0 for the thread's work to be seen. A free counter of 0
    // makes the missing number, read as 0, an allowed repeat.
    s_.stRing.s32ReadPos = 50;
    s_.u32MsgSeqFree = 0;
    EXPECT_EQ(RunThreadUntil(0), "");
    EXPECT_EQ(s_.stRing.s32ReadPos, 0) << "end and sequence number read as 0";
    EXPECT_EQ(s_.u32MsgSeqFree, 0u);
}

TEST_F(TransTest, SenderThreadThatIsToldToStopNamesItselfAndReadsNothing)
{
    ASSERT_TRUE(read_done_->send(StreamMsg(19, 0, 10, 0)));
    s_.bThreadRun = 0;
    // PR_GET_NAME writes up to 16 bytes, its NUL included. The name belongs to the calling thread,
    // so both reads happen inside it, around the body.
    char before[17] = {}, after[17] = {};
    std::thread t([&] {
        prctl(PR_GET_NAME, before);
        EXPECT_EQ(PCIV_Trans_SenderThread(&s_), nullptr);
        prctl(PR_GET_NAME, after);
    });
    t.join();
    EXPECT_STRNE(before, "zk_pciv_Send");
    EXPECT_STREQ(after, "zk_pciv_Send");
    SAMPLE_PCIV_MSG_S m{};
    // Reading the port from this side finds the release still queued, which shows that the flag is
    // tested before the first read.
    EXPECT_EQ(PCIV_ReadMsg(kPeer, kReadDonePort, &m), 0) << "the release is still waiting";
    EXPECT_EQ(m.stMsgHead.u32MsgType, 19u);
}

/* A thread's timer slack as the kernel holds it: the system call, whose result is not cut
 * to an int as glibc's prctl() cuts it. */
unsigned long ThreadSlack()
{
    // The value is that of the calling thread, so the call must be made on the thread whose slack
    // is wanted. Through an int result, 2^32 + 5 would come back as 5.
    return static_cast<unsigned long>(syscall(SYS_prctl, PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
}

/* The slack of thread `tid` of this process seen from another thread, or -1 when /proc
 * does not show it. */
long SlackFromProc(pid_t tid)
{
    // /proc takes a thread id here as well as a process id. A file that cannot be opened or holds
    // no number gives -1, which the caller treats as unreadable and not as a slack.
    FILE *f = std::fopen(Fmt("/proc/%d/timerslack_ns", static_cast<int>(tid)).c_str(), "re");
    long v = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld", &v) != 1)
            v = -1;
        std::fclose(f);
    }
    return v;
}

TEST_F(TransTest, SenderThreadPollsUnderAFineTimerSlackAndGivesTheCallersBack)
{
    // Slacks of 2^32 ns and more are where an int result would restore the wrong value.
    const unsigned long cases[] = {50000, 1, 123456789, 1UL << 32, (1UL << 33) + 12345};
    // An emulator (qemu-user) may pass the request through an int and cut wide slacks
    // itself: those cases then say so instead of running.
    const unsigned long initial = ThreadSlack();
    // A trial on this thread: where the system cuts the request to 32 bits, 5 is read back instead
    // of 2^32 + 5. The first value is put back afterwards because new threads inherit the slack of
    // their creator.
    syscall(SYS_prctl, PR_SET_TIMERSLACK, (1UL << 32) + 5, 0UL, 0UL, 0UL);
    const bool wide = ThreadSlack() == (1UL << 32) + 5;
    syscall(SYS_prctl, PR_SET_TIMERSLACK, initial, 0UL, 0UL, 0UL);
    for (unsigned long caller : cases) {
        SCOPED_TRACE(Fmt("the caller's slack %lu ns", caller));
        if (caller >= (1UL << 32) && !wide) {
            std::printf("(this system cuts a slack of %lu ns: not tried)\n", caller);
            continue;
        }
        s_.bThreadRun = 1;
        std::atomic<pid_t> tid{0};
        unsigned long before = 0, after = 0;
        std::thread t([&] {
            ASSERT_EQ(syscall(SYS_prctl, PR_SET_TIMERSLACK, caller, 0UL, 0UL, 0UL), 0);
            before = ThreadSlack();
            // The id is published after the caller's slack is set; until then it is 0 and the loop
            // below does not look in /proc.
            tid.store(gettid());
            PCIV_Trans_SenderThread(&s_);
            after = ThreadSlack();
        });
        // While the body polls, its thread's slack is 1 ns; then it is told to stop.
        long during = -1;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tid.load() != 0) {
                // An early look may still find the caller's slack, so the loop looks again until
                // it sees 1, finds the file unreadable or runs out of time.
                during = SlackFromProc(tid.load());
                if (during == 1 || during == -1)
                    break;
            }
            std::this_thread::sleep_for(1ms);
        }
        // The flag is cleared whatever the loop found, since the join would otherwise never
        // return. The plain variables before and after are read once the join has ordered them.
        std::atomic_ref<uint32_t>(s_.bThreadRun).store(0);
        t.join();
        EXPECT_EQ(before, caller);
        EXPECT_EQ(after, caller) << "the body leaves its thread the slack it found";
        if (during == -1)
            std::printf("(the slack during the loop is not readable here)\n");
        else
            EXPECT_EQ(during, 1) << "the polls run under a slack of 1 ns";
    }
}

TEST_F(TransTest, FullRingOfSmallRegionsIsAnnouncedToASlowPeerWithoutLoss)
{
    // A 16 MiB ring of 4 KiB regions, nothing released: every region is announced while
    // the peer reads its messages slowly, through a small socket buffer as the kernel's
    // defaults give, so the writes have to wait for room.
    constexpr uint32_t kRing = 16u << 20, kRegion = 4096, kRegions = kRing / kRegion;
    uint64_t big = bus::alloc(kRing);
    ASSERT_NE(big, 0u);
    s_.stRing = {big, static_cast<int32_t>(kRing), 0, 0};
    // The library's table of descriptors, by chip and by port counted from the first message port,
    // gives the socket whose send buffer is to be made small.
    int fd = static_cast<int>(g_nMsgFd[kPeer][kWriteDonePort - SAMPLE_PCIV_MSG_PORT_FIRST]);
    int small = 32 * 1024;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    std::atomic<uint32_t> sent{0};
    std::thread producer([&] {
        for (uint32_t i = 0; i < kRegions; i++) {
            // The fill level is set directly: the announcements are under test here, not the
            // bytes. A refused send ends the producer early, and the final counts show it.
            s_.stLocBuf.u32CurLen = kRegion;
            if (PCIV_Trans_SendData(&s_) != 0)
                return;
            sent++;
        }
    });
    // In this pause nobody reads, so the producer runs until a write has to wait. Had all 4096
    // regions gone out, the waiting would not have been tested.
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(sent.load(), kRegions) << "the socket buffer should be full by now";
    uint32_t got = 0;
    for (; got < kRegions; got++) {
        auto msg = write_done_->receive(5s);
        if (!msg)
            break;
        auto info = msg->body_as<PCIV_TRANS_STREAM_INFO_S>();
        // Message n must carry number n and start at n * 4096, so a lost, doubled or reordered
        // announcement stops the test at once.
        ASSERT_EQ(info.u32Seq, got);
        ASSERT_EQ(info.u32Start, got * kRegion);
        if (got % 512 == 0)
            std::this_thread::sleep_for(5ms);
    }
    producer.join();
    EXPECT_EQ(got, kRegions);
    EXPECT_EQ(sent.load(), kRegions);
    // The write position now equals the ring's length and the reader is at 0: no tail is left, and
    // a region placed at 0 would run past the reader.
    s_.stLocBuf.u32CurLen = kRegion;
    EXPECT_EQ(PCIV_Trans_SendData(&s_), -1) << "the ring is full";
    EXPECT_TRUE(bus::free(big));
}

// ---- the receiving side

TEST_F(TransTest, ReceiverTakesRegionsInsideTheRingOnly)
{
    // A region needs start below end and an end no greater than the ring's 1000 bytes: 900..1000
    // is taken, 900..1001 is not, and the empty 100..100 is refused as well.
    struct Case {
        uint32_t start, end;
        bool taken;
    } cases[] = {
        {900, 1000, true}, {0, 1, true}, {100, 100, false}, {100, 50, false}, {900, 1001, false}, {0, 0, false},
    };
    uint32_t seq = 0;
    std::string refusal_line;
    for (const Case &c : cases) {
        SCOPED_TRACE(Fmt("%u..%u", c.start, c.end));
        ASSERT_TRUE(write_done_->send(StreamMsg(18, c.start, c.end, seq)));
        // A recognisable address and length stand in the outputs beforehand, so a refusal that
        // wrote to either would show.
        uint8_t sentinel = 0;
        uint8_t *addr = &sentinel;
        uint32_t len = 77;
        int32_t ret = 0;
        std::string out = zktest::CaptureStdout([&] { ret = PCIV_Trans_GetData(&r_, &addr, &len); });
        if (c.taken) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(out, "");
            EXPECT_EQ(addr, ring_ + c.start);
            EXPECT_EQ(len, c.end - c.start);
            EXPECT_EQ(r_.u32MsgSeqRecv, seq);
            seq++;
        } else {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(out.rfind("func:PCIV_Trans_GetData,line:", 0), 0u) << out;
            EXPECT_EQ(out.back(), '\n');
            // The text holds a source line number that the test does not fix, so the first refusal
            // serves as the pattern for the others.
            if (refusal_line.empty())
                refusal_line = out;
            EXPECT_EQ(out, refusal_line) << "one range test: one line for every refusal";
            EXPECT_EQ(addr, &sentinel) << "outputs untouched";
            EXPECT_EQ(len, 77u);
            // The first two regions leave the counter at 1. The four refused messages all carry
            // number 2 and do not move it.
            EXPECT_EQ(r_.u32MsgSeqRecv, seq == 0 ? 0 : seq - 1);
        }
    }
    // Each refused message was used up: nothing is left.
    uint8_t *addr = nullptr;
    uint32_t len = 0;
    // With no message waiting the call returns -1 at once and prints nothing, unlike a range
    // refusal.
    EXPECT_EQ(zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_GetData(&r_, &addr, &len), -1); }), "");
    EXPECT_EQ(addr, nullptr);
}

TEST_F(TransTest, ReceiverSequenceRuleRefusesAGapButHandsOutItsRegion)
{
    r_.u32MsgSeqRecv = 7;
    struct Step {
        uint32_t seq;
        int32_t ret;
        // The number may equal the last one or follow it. After 8, both 10 and 11 are gaps and
        // leave the counter at 8, so the late 9 is still accepted. A caller therefore cannot tell
        // from -1 alone whether the outputs were set.
        uint32_t recv_after;
    } steps[] = {{7, 0, 7}, {8, 0, 8}, {10, -1, 8}, {11, -1, 8}, {9, 0, 9}};
    uint32_t start = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(Fmt("seq %u", s.seq));
        ASSERT_TRUE(write_done_->send(StreamMsg(18, start, start + 10, s.seq)));
        uint8_t *addr = nullptr;
        uint32_t len = 0;
        std::string out = zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_GetData(&r_, &addr, &len), s.ret); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(addr, ring_ + start) << "the region is handed out either way";
        EXPECT_EQ(len, 10u);
        EXPECT_EQ(r_.u32MsgSeqRecv, s.recv_after);
        start += 10;
    }

    // Wrapping counter, and a range refusal that leaves the counter for the next message.
    r_.u32MsgSeqRecv = 0xFFFFFFFFu;
    ASSERT_TRUE(write_done_->send(StreamMsg(18, 0, 10, 0)));
    uint8_t *addr = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(PCIV_Trans_GetData(&r_, &addr, &len), 0);
    EXPECT_EQ(r_.u32MsgSeqRecv, 0u);
    r_.u32MsgSeqRecv = 5;
    // Number 6 has an empty range. Its message is used up but not counted, so 7 is then compared
    // with 5 and is two ahead.
    ASSERT_TRUE(write_done_->send(StreamMsg(18, 10, 10, 6)));
    ASSERT_TRUE(write_done_->send(StreamMsg(18, 10, 20, 7)));
    zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_GetData(&r_, &addr, &len), -1); });
    EXPECT_EQ(r_.u32MsgSeqRecv, 5u);
    EXPECT_EQ(PCIV_Trans_GetData(&r_, &addr, &len), -1) << "7 after 5 is a gap";
    EXPECT_EQ(r_.u32MsgSeqRecv, 5u);
}

TEST_F(TransTest, ReceiverReadsAShortBodyAsZeros)
{
    uint32_t start_end[2] = {0, 16};
    // The head and 8 body bytes: the range 0..16 is there and the sequence number is missing. Read
    // as 0 it does not follow 3, yet the region is handed out as with any gap.
    std::vector<uint8_t> raw(16 + 8, 0);
    raw[4] = 18;
    std::memcpy(raw.data() + 16, start_end, 8);
    ASSERT_TRUE(write_done_->send_raw(raw));
    r_.u32MsgSeqRecv = 3;
    uint8_t *addr = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(PCIV_Trans_GetData(&r_, &addr, &len), -1) << "sequence number 0 after 3";
    EXPECT_EQ(len, 16u);
}

TEST_F(TransTest, ReleaseAnnouncesTheRegionBackToThePeer)
{
    // The message carries the counter as it was, 41, and the counter then moves on. The start is
    // the pointer's distance from the ring's base, 100, and the end is that plus the length.
    r_.u32MsgSeqRelease = 41;
    EXPECT_EQ(zktest::CaptureStdout([&] { EXPECT_EQ(PCIV_Trans_ReleaseData(&r_, ring_ + 100, 20), 0); }), "");
    EXPECT_EQ(r_.u32MsgSeqRelease, 42u);
    auto msg = read_done_->receive(2s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->target(), static_cast<uint32_t>(kPeer));
    EXPECT_EQ(msg->type(), 19u);
    EXPECT_EQ(msg->len(), 12u);
    ASSERT_EQ(msg->bytes.size(), 28u);
    auto info = msg->body_as<PCIV_TRANS_STREAM_INFO_S>();
    EXPECT_EQ(info.u32Start, 100u);
    EXPECT_EQ(info.u32End, 120u);
    EXPECT_EQ(info.u32Seq, 41u);
    EXPECT_TRUE(write_done_->silent()) << "nothing on the other port";
}

TEST_F(TransTest, InitAndDeInitDoNothing)
{
    // These calls take no record, so filling one is the user's work, as InitRecords does it.
    EXPECT_EQ(PCIV_Trans_InitSender(), 0);
    EXPECT_EQ(PCIV_Trans_DeInitSender(), 0);
    EXPECT_EQ(PCIV_Trans_InitReceiver(), 0);
    EXPECT_EQ(PCIV_Trans_DeInitReceiver(), 0);
}

// ---- broken protocols end the process

TEST_F(TransTest, BrokenProtocolEndsTheProcessWithTheReport)
{
    struct Case {
        const char *name;
        std::function<void()> setup; // in this process, before the child runs
        std::function<void()> call;  // in the child
        const char *func;
        const char *cond;
        const char *before; // printed before the report ("" for nothing)
    } cases[] = {
        {"a write-done message on the read-done port", [&] { read_done_->send(StreamMsg(18, 0, 10, 0)); },
         [&] { PCIV_Trans_SenderThread(&s_); }, "PCIV_Trans_SenderThread",
         "PCIV_TRANS_MSG_READ_DONE == stMsgRev.stMsgHead.u32MsgType", ""},
        {"a release two ahead",
         [&] {
             // 9 - 7 is 2, above the allowed 1. The numbers and the range are printed before the
             // report.
             s_.u32MsgSeqFree = 7;
             read_done_->send(StreamMsg(19, 3, 10, 9));
         },
         [&] { PCIV_Trans_SenderThread(&s_); }, "PCIV_Trans_SenderThread",
         "pStreamInfo->u32Seq - pstSender->u32MsgSeqFree <= 1", "9,7, start:3,end:10 \n"},
        {"a release behind",
         [&] {
             // 6 - 7 wraps to 0xFFFFFFFF in unsigned arithmetic, so the same comparison that stops
             // a jump ahead stops a step back.
             s_.u32MsgSeqFree = 7;
             read_done_->send(StreamMsg(19, 3, 10, 6));
         },
         [&] { PCIV_Trans_SenderThread(&s_); }, "PCIV_Trans_SenderThread",
         "pStreamInfo->u32Seq - pstSender->u32MsgSeqFree <= 1", "6,7, start:3,end:10 \n"},
        {"a release that ends past the ring", [&] { read_done_->send(StreamMsg(19, 90, 101, 0)); },
         [&] { PCIV_Trans_SenderThread(&s_); }, "PCIV_Trans_SenderThread",
         "(int64_t)pStreamInfo->u32End <= pstSender->stRing.s32RingLen", ""},
        {"a release that ends beyond any signed position", [&] { read_done_->send(StreamMsg(19, 0, 0x80000000u, 0)); },
         [&] { PCIV_Trans_SenderThread(&s_); }, "PCIV_Trans_SenderThread",
         "(int64_t)pStreamInfo->u32End <= pstSender->stRing.s32RingLen", ""},
        {"a write-done message that cannot be sent",
         [&] {
             // The port is closed while the ring still has room, so the DMA is done and the
             // failure comes at the announcement.
             PCIV_CloseMsgPort(kPeer, kWriteDonePort);
             Fill(10);
         },
         [&] { PCIV_Trans_SendData(&s_); }, "PCIV_Trans_SendData", "(ZK_FAILURE != s32Ret)",
         "you should open msg port before send message!s32TgtId:1  s32Port:200\n"},
        {"a local buffer filled past its capacity", [&] { s_.stLocBuf.u32CurLen = 4097; },
         [&] {
             // With 4097 bytes in a buffer of 4096, the unsigned room would wrap to 4294967295, so
             // the fill level is checked first.
             uint32_t n;
             PCIV_Trans_QueryLocBuf(&s_, &n);
         },
         "PCIV_Trans_QueryLocBuf", "pstSender->stLocBuf.u32CurLen <= pstSender->stLocBuf.u32BufLen", ""},
        {"a read-done message on the write-done port", [&] { write_done_->send(StreamMsg(19, 0, 10, 0)); },
         [&] {
             uint8_t *a;
             uint32_t n;
             PCIV_Trans_GetData(&r_, &a, &n);
         },
         "PCIV_Trans_GetData", "PCIV_TRANS_MSG_WRITE_DONE == stMsgRev.stMsgHead.u32MsgType", ""},
        {"a take before the receiver is filled", [&] { r_.bInit = 0; },
         [&] {
             uint8_t *a;
             uint32_t n;
             PCIV_Trans_GetData(&r_, &a, &n);
         },
         "PCIV_Trans_GetData", "pstReceiver->bInit", ""},
        {"a release before the receiver is filled", [&] { r_.bInit = 0; },
         [&] { PCIV_Trans_ReleaseData(&r_, ring_, 10); }, "PCIV_Trans_ReleaseData", "pstReceiver->bInit", ""},
        {"a read-done message that cannot be sent", [&] { PCIV_CloseMsgPort(kPeer, kReadDonePort); },
         [&] { PCIV_Trans_ReleaseData(&r_, ring_, 10); }, "PCIV_Trans_ReleaseData", "s32Ret != ZK_FAILURE",
         "you should open msg port before send message!s32TgtId:1  s32Port:201\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two of the setups close a port and others change counters or flags, so each case gets
        // newly opened ports and fresh records.
        PCIV_CloseMsgPort(kPeer, kWriteDonePort);
        PCIV_CloseMsgPort(kPeer, kReadDonePort);
        ASSERT_EQ(PCIV_OpenMsgPort(kPeer, kWriteDonePort), 0);
        ASSERT_EQ(PCIV_OpenMsgPort(kPeer, kReadDonePort), 0);
        InitRecords();
        c.setup();
        auto res = zktest::RunInChild(c.call, 10000);
        EXPECT_EQ(res.status, 255);
        EXPECT_TRUE(EndsWithReport(res.out, c.func, c.cond));
        // A search from the back limited to position 0 is a test for a prefix. The report must
        // then start right after that prefix, or at the very beginning when it is empty.
        EXPECT_EQ(res.out.rfind(c.before, 0), 0u) << res.out;
        EXPECT_EQ(res.out.find("\nASSERT at:"), std::strlen(c.before)) << "nothing else before the report";
    }
}

} // namespace
