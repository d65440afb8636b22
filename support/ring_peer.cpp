/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Both ends of a ring transfer between two chips' processes (see ring_peer.h).
 */
#include "ring_peer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sample_pciv_host.h"

namespace ringpeer {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStall = std::chrono::seconds(60); // no progress at all for this long: a lost message

/* Waits for room or for a region: room comes back only when the sender thread wakes
 * (every 10 ms) and regions come in bursts, so a wait that finds nothing pauses twice
 * as long each time, from kFirstPauseUs up to kLongestPauseUs. That is a few dozen
 * wake-ups per poll period instead of hundreds, and the room is still taken long
 * before the next period. */
constexpr useconds_t kFirstPauseUs = 20;
constexpr useconds_t kLongestPauseUs = 500;

// Starting from 20 us the pauses run 40, 80, 160, 320 and then 500, because 640 is cut to the cap.
// The receiver goes back to the first pause after each chunk, and Send starts from it on each
// call.
useconds_t Longer(useconds_t pause)
{
    return std::min<useconds_t>(pause * 2, kLongestPauseUs);
}

constexpr uint32_t kMsgRing = 100;    // chip 1 -> 0: where the ring lies
constexpr uint32_t kMsgEnd = 101;     // chip 0 -> 1: how many chunks were sent
constexpr uint32_t kMsgVerdict = 102; // chip 1 -> 0: what arrived

// Copied byte for byte into a message body, so both ends must agree on this layout. The explicit
// pad makes it 16 bytes with no hidden gap.
struct RingInfo {
    uint64_t addr;
    uint32_t len;
    uint32_t pad;
};
struct VerdictBody {
    uint32_t ok;
    uint32_t chunks;
    uint64_t bytes;
    char error[256];
};
// SendBody copies a body without checking its size, so the largest one has to fit here. This one
// takes 4 + 4 + 8 + 256 = 272 bytes.
static_assert(sizeof(VerdictBody) < SAMPLE_PCIV_MSG_MAXLEN);

// Advances the caller's state and returns a scrambled copy of it. The same starting state gives
// the same sequence on every run, which makes payloads and chunk plans repeatable.
uint64_t SplitMix(uint64_t &s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Sends `body` as raw bytes in a single attempt. T must be a plain, trivially copyable type, and
// the length field counts the body without the message head.
template <typename T> bool SendBody(int target, int port, uint32_t type, const T &body)
{
    SAMPLE_PCIV_MSG_S m{};
    m.stMsgHead.u32Target = static_cast<uint32_t>(target);
    m.stMsgHead.u32MsgType = type;
    m.stMsgHead.u32MsgLen = sizeof body;
    std::memcpy(m.au8MsgBody, &body, sizeof body);
    return PCIV_SendMsg(target, port, &m) == ZK_SUCCESS;
}

/* Waits for one message of `type` on (target, port); false after the stall time. */
template <typename T> bool WaitBody(int target, int port, uint32_t type, T &body)
{
    auto deadline = Clock::now() + kStall;
    while (Clock::now() < deadline) {
        SAMPLE_PCIV_MSG_S m{};
        if (PCIV_ReadMsg(target, port, &m) == ZK_SUCCESS) {
            // The setup port carries a fixed exchange of ring, end and verdict, so another type
            // means the two ends are out of step. The wait ends at once instead of running to the
            // deadline.
            if (m.stMsgHead.u32MsgType != type)
                return false;
            std::memcpy(&body, m.au8MsgBody, sizeof body);
            return true;
        }
        usleep(200);
    }
    return false;
}

// Both ends open the same three numbers. The write-done and read-done ports are handed to the
// PCIV_Trans structures, while the setup port carries the messages built here.
bool OpenPorts(int target)
{
    for (int port : {kWriteDonePort, kReadDonePort, kSetupPort})
        if (PCIV_OpenMsgPort(target, port) != ZK_SUCCESS)
            return false;
    return true;
}

void ClosePorts(int target)
{
    for (int port : {kWriteDonePort, kReadDonePort, kSetupPort})
        PCIV_CloseMsgPort(target, port);
}

/* This chip's DMA buffer: its descriptor, bus address and a mapping of len bytes. */
bool MapDmaBuffer(std::size_t len, int &fd, uint64_t &addr, uint8_t *&map)
{
    fd = open(ZK_PCIE_DMA_DEV_PATH, O_RDWR);
    if (fd < 0)
        return false;
    // Starting from MAP_FAILED sends a failed ioctl through the same cleanup as a failed mmap.
    void *p = MAP_FAILED;
    if (ioctl(fd, PCIE_DMA_IOC_GET_PHYADDR, &addr) == 0)
        p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        // ~Sender closes any descriptor that is not negative, so this keeps it from closing the
        // number a second time.
        fd = -1;
        return false;
    }
    map = static_cast<uint8_t *>(p);
    return true;
}

} // namespace

// Takes whole 8-byte words, then the remaining bytes one at a time: 13 bytes make one word and
// five single steps. The length is mixed into the start value. Words are read in host byte order,
// so both ends must share it.
uint64_t Checksum(const uint8_t *p, std::size_t n)
{
    uint64_t h = 0x84222325CBF29CE4ull ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        // A multiplication carries differences only towards higher bits; the shift brings them
        // back down before the next word.
        h ^= h >> 29;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// `len` must be at least kMinChunk, or the payload size below wraps around. The payload depends on
// `seq` alone, so chunks of equal length still differ from one another.
void MakeChunk(uint32_t seq, uint32_t len, uint8_t *out)
{
    uint64_t s = 0x5EED0000ull + seq;
    uint8_t *payload = out + sizeof(ChunkHeader);
    std::size_t n = len - sizeof(ChunkHeader);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = SplitMix(s);
        std::memcpy(payload + i, &w, 8);
    }
    // Fills the 0 to 7 bytes left over. A chunk of 4097 bytes has a payload of 4081, that is 510
    // words and one byte from this extra word.
    uint64_t w = SplitMix(s);
    std::memcpy(payload + i, &w, n - i);
    ChunkHeader h{seq, len, Checksum(payload, n)};
    std::memcpy(out, &h, sizeof h);
}

// Every third chunk takes the next special size and the two after it are random, so the 11 special
// sizes come round every 33 chunks. The same arguments give the same plan, and a total of 0 gives
// an empty one.
std::vector<uint32_t> ChunkPlan(uint64_t total, uint32_t ring_len, uint32_t seed)
{
    const uint32_t half = ring_len / 2;
    const uint32_t special[] = {half, half - 1, ring_len / 3 + 7, ring_len / 4 + 1, (1u << 20) - 3, 65536 + 5, 4096,
                                4097, 1000,     kMinChunk,        kMinChunk + 1};
    std::vector<uint32_t> plan;
    uint64_t sum = 0;
    uint64_t s = seed;
    for (std::size_t i = 0; sum < total; i++) {
        uint32_t len;
        if (i % 3 == 0) {
            len = special[(i / 3) % std::size(special)];
        } else {
            // Log-uniform between the smallest chunk and half the ring.
            double u = static_cast<double>(SplitMix(s) >> 11) / 9007199254740992.0;
            // u has 53 random bits and lies in [0, 1). With kMinChunk at 16 and half the ring at 1
            // MiB, u = 0.5 gives 16 * sqrt(65536) = 4096 bytes.
            len = static_cast<uint32_t>(kMinChunk * std::pow(double(half) / kMinChunk, u));
        }
        // Special sizes can exceed half of a small ring: with 64 KiB, 65541 is cut to 32768. Half
        // the ring must not be below kMinChunk.
        len = std::clamp(len, kMinChunk, half);
        plan.push_back(len);
        sum += len;
    }
    return plan;
}

// Returns 2 when the set-up fails before any chunk, and 1 when something was wrong with the stream
// or the verdict could not be sent. An empty plan turns the length check off.
int RunReceiver(int sender, uint32_t ring_len, bool check_payload, const std::vector<uint32_t> &plan)
{
    int fd = -1;
    uint64_t addr = 0;
    uint8_t *ring = nullptr;
    if (!OpenPorts(sender) || !MapDmaBuffer(ring_len, fd, addr, ring)) {
        std::fprintf(stderr, "receiver: cannot set up the ring\n");
        return 2;
    }
    // The ring is mapped before its address goes out, because the Sender constructor starts its
    // thread only after this message.
    if (!SendBody(sender, kSetupPort, kMsgRing, RingInfo{addr, ring_len, 0}))
        return 2;

    PCIV_TRANS_RECEIVER_S r{};
    r.s32TgtId = sender;
    r.pu8VirtAddr = ring;
    r.u32RingLen = ring_len;
    r.s32WriteDonePort = kWriteDonePort;
    r.s32ReadDonePort = kReadDonePort;
    r.bInit = 1;

    VerdictBody v{};
    std::string error;
    // Keeps the first complaint only. The loop goes on taking and releasing regions after it, so
    // the sender still gets its room back.
    auto complain = [&](const std::string &what) {
        if (error.empty())
            error = what;
    };
    // Signed and wider than the count, so -1 cannot be mistaken for a real one. An announced count
    // of 0 ends the loop at once.
    int64_t end = -1; // chunks sent, once chip 0 says so
    auto progress = Clock::now();
    useconds_t pause = kFirstPauseUs;
    while (end < 0 || v.chunks < end) {
        uint8_t *p = nullptr;
        uint32_t len = 0;
        if (PCIV_Trans_GetData(&r, &p, &len) == ZK_SUCCESS) {
            ChunkHeader h{};
            if (len >= sizeof h)
                std::memcpy(&h, p, sizeof h);
            if (len < sizeof h || h.len != len)
                complain("chunk " + std::to_string(v.chunks) + ": region of " + std::to_string(len) +
                         " bytes, header says " + std::to_string(h.len));
            else if (h.seq != v.chunks)
                complain("chunk " + std::to_string(v.chunks) + " arrived as sequence number " + std::to_string(h.seq));
            else if (!plan.empty() && (v.chunks >= plan.size() || plan[v.chunks] != len))
                complain("chunk " + std::to_string(v.chunks) + " has an unplanned length " + std::to_string(len));
            else if (check_payload && Checksum(p + sizeof h, len - sizeof h) != h.sum)
                complain("chunk " + std::to_string(v.chunks) + " is corrupted");
            // Bad chunks count too; otherwise the total would never reach the announced number and
            // the loop would run into the stall limit.
            v.chunks++;
            v.bytes += len;
            // The checks read the region in place, so it goes back only after them.
            PCIV_Trans_ReleaseData(&r, p, len);
            progress = Clock::now();
            pause = kFirstPauseUs;
            continue;
        }
        // The end message travels on another port than the regions and may be seen before the last
        // of them. It sets the target and the loop goes on until that many have arrived.
        if (end < 0) {
            SAMPLE_PCIV_MSG_S m{};
            if (PCIV_ReadMsg(sender, kSetupPort, &m) == ZK_SUCCESS && m.stMsgHead.u32MsgType == kMsgEnd) {
                uint32_t n;
                std::memcpy(&n, m.au8MsgBody, sizeof n);
                end = n;
                progress = Clock::now();
                continue;
            }
        }
        if (Clock::now() - progress > kStall) {
            complain("no chunk for a long time after " + std::to_string(v.chunks));
            break;
        }
        usleep(pause);
        pause = Longer(pause);
    }
    // After a stall the earlier complaint stands, so this one shows only when more chunks were
    // taken than announced.
    if (end >= 0 && v.chunks != end)
        complain(std::to_string(v.chunks) + " chunks arrived of " + std::to_string(end));
    v.ok = error.empty();
    std::snprintf(v.error, sizeof v.error, "%s", error.c_str());
    bool sent = SendBody(sender, kSetupPort, kMsgVerdict, v);
    munmap(ring, ring_len);
    close(fd);
    ClosePorts(sender);
    if (!error.empty())
        std::fprintf(stderr, "receiver: %s\n", error.c_str());
    return v.ok && sent ? 0 : 1;
}

// A failure leaves its reason in error_ instead of throwing; Send and Finish then refuse to work.
// The thread is started last because it works on rec_, which has to be complete by then.
Sender::Sender(int receiver, uint32_t max_chunk) : receiver_(receiver)
{
    RingInfo ring{};
    uint64_t addr = 0;
    map_len_ = max_chunk;
    if (!OpenPorts(receiver)) {
        error_ = "cannot open the ports";
        return;
    }
    if (!WaitBody(receiver, kSetupPort, kMsgRing, ring)) {
        error_ = "the receiver never said where its ring is";
        return;
    }
    if (!MapDmaBuffer(map_len_, dma_fd_, addr, map_)) {
        error_ = "cannot map the local buffer";
        return;
    }
    rec_.s32TgtId = receiver;
    rec_.stLocBuf = {map_, addr, max_chunk, 0};
    rec_.stRing = {ring.addr, static_cast<int32_t>(ring.len), 0, 0};
    rec_.s32WriteDonePort = kWriteDonePort;
    rec_.s32ReadDonePort = kReadDonePort;
    rec_.bThreadRun = 1;
    pthread_t t;
    if (pthread_create(&t, nullptr, PCIV_Trans_SenderThread, &rec_) != 0) {
        error_ = "cannot start the sender thread";
        return;
    }
    thread_ = t;
    thread_started_ = true;
}

// The thread uses rec_ and the mapping, so it is joined before anything is unmapped. After Finish
// has joined it, thread_started_ is false and the join is not repeated.
Sender::~Sender()
{
    if (thread_started_) {
        std::atomic_ref<uint32_t>(rec_.bThreadRun).store(0, std::memory_order_relaxed);
        pthread_join(thread_, nullptr);
    }
    if (map_)
        munmap(map_, map_len_);
    if (dma_fd_ >= 0)
        close(dma_fd_);
    ClosePorts(receiver_);
}

// An error is final: once error_ is set, each later call returns false without touching the ring.
bool Sender::Send(const uint8_t *chunk, uint32_t len)
{
    if (!error_.empty())
        return false;
    if (PCIV_Trans_WriteLocBuf(&rec_, chunk, len) != ZK_SUCCESS) {
        error_ = "the local buffer did not take a chunk of " + std::to_string(len);
        return false;
    }
    auto progress = Clock::now();
    uint32_t freed = std::atomic_ref<uint32_t>(rec_.u32MsgSeqFree).load(std::memory_order_relaxed);
    useconds_t pause = kFirstPauseUs;
    while (PCIV_Trans_SendData(&rec_) != ZK_SUCCESS) {
        // The ring is full until the sender thread takes the next release.
        uint32_t now = std::atomic_ref<uint32_t>(rec_.u32MsgSeqFree).load(std::memory_order_relaxed);
        // A release that frees too little room still counts as progress and restarts the 60 s
        // limit, so only a receiver that gives nothing back ends the wait.
        if (now != freed) {
            freed = now;
            progress = Clock::now();
        } else if (Clock::now() - progress > kStall) {
            error_ = "no room in the ring for a long time";
            return false;
        }
        usleep(pause);
        pause = Longer(pause);
    }
    return true;
}

Verdict Sender::Finish()
{
    Verdict out;
    if (!error_.empty()) {
        out.error = error_;
        return out;
    }
    const uint32_t sent = std::atomic_ref<uint32_t>(rec_.u32MsgSeqSend).load(std::memory_order_relaxed);
    if (!SendBody(receiver_, kSetupPort, kMsgEnd, sent)) {
        out.error = "cannot tell the receiver the stream has ended";
        return out;
    }
    // Every region given back: the last release carries the last sequence number.
    auto deadline = Clock::now() + kStall;
    // Numbers start at 0, so after 5 chunks the last release carries 4. With nothing sent, `sent -
    // 1` would wrap around, hence the separate case. The read position must also have caught up
    // with the write position.
    auto all_back = [&] {
        return sent == 0 ||
            (std::atomic_ref<uint32_t>(rec_.u32MsgSeqFree).load(std::memory_order_relaxed) == sent - 1 &&
             std::atomic_ref<int32_t>(rec_.stRing.s32ReadPos).load(std::memory_order_relaxed) ==
                 rec_.stRing.s32WritePos);
    };
    while (!all_back() && Clock::now() < deadline)
        usleep(20);
    bool back = all_back();
    // Taken before the thread is joined and the verdict awaited, so that neither wait counts in
    // the measured rate.
    out.all_back = std::chrono::steady_clock::now();
    // The thread follows the releases, so it must keep running until the wait above is over.
    std::atomic_ref<uint32_t>(rec_.bThreadRun).store(0, std::memory_order_relaxed);
    pthread_join(thread_, nullptr);
    thread_started_ = false;

    VerdictBody v{};
    if (!WaitBody(receiver_, kSetupPort, kMsgVerdict, v)) {
        out.error = "no verdict from the receiver";
        return out;
    }
    out.ok = v.ok != 0 && back;
    out.chunks = v.chunks;
    out.bytes = v.bytes;
    // The length is bounded because the text comes out of a message body. A missing release
    // replaces the receiver's own complaint, while its counts are still reported.
    out.error = back ? std::string(v.error, strnlen(v.error, sizeof v.error)) : "not every region was released";
    return out;
}

} // namespace ringpeer
