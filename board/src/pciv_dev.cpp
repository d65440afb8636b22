/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The /dev/pciv driver model: channels, driver buffers from the board's bus
 * memory, base windows, chip ids, the window buffer and DMA tasks.
 *
 * The request codes and records are the board's device contract
 * (zkboard/devices.h), not the library's headers, so the board checks the
 * library's encoding instead of repeating it.
 *
 * How the model works (the driver's inner working is ours to choose):
 *
 * - A channel lives on the descriptor it was created on. The library opens one
 *   descriptor per channel and no channel request except 8 names a channel,
 *   so the descriptor is the channel's handle. Request 8's s32ChnId must be
 *   0..127; the first request 8 gives the channel its number, later ones must
 *   repeat it, and a number that another live channel goes by is refused.
 *   Closing a descriptor destroys its channel and gives its buffers back.
 * - Device-wide state (driver buffers of request 6, the window buffer) belongs
 *   to the board, whatever descriptor the requests come on.
 * - State is per process and per board: when ZKBOARD_NAME names another board
 *   than the one the state was built on, the model starts afresh, as a machine
 *   that was switched off and on. Descriptors stay open across that.
 *
 * Results (0 or -1 with errno, as ioctl(2)):
 *
 *   Create (0)         EEXIST the descriptor's channel exists; ENOSPC 128 channels live
 *   Destroy (1)        EINVAL no channel; EBUSY channel started
 *   SetAttr/GetAttr    EINVAL no channel; attributes kept and returned byte for byte
 *   Start (4)          EINVAL no channel; EBUSY already started
 *   Stop (5)           EINVAL no channel or not started
 *   Show (18)          EINVAL no channel; EBUSY already shown
 *   Hide (19)          EINVAL no channel or not shown
 *   Set/GetPreProc     EINVAL no channel; config kept and returned (zero until set)
 *   Malloc (6)         EINVAL size 0; ENOMEM bus memory full
 *   Free (7)           EINVAL not an address that request 6 handed out
 *   MallocChnBuf (8)   EINVAL no channel, bad or foreign number, index >= 16 or
 *                      held, size 0; ENOMEM bus memory full
 *   FreeChnBuf (9)     EINVAL no channel or index not held
 *   GetBaseWindow (11) EINVAL chip id outside 0..31; chip n gets np 0x10_n000_0000,
 *                      pf 0x20_n000_0000, cfg 0x30_n000_0000 (n in hex), the
 *                      bytes the library does not touch stay as they were
 *   GetLocalId (12)    this process's ZKBOARD_CHIP (0 when unset)
 *   EnumChip (13)      u32ChipNum 2, then ids 0 and 1 (host and slave), then -1s
 *   DmaTask (14)       EINVAL more than 1024 segments; EFAULT a segment list that
 *                      cannot be read, or a range outside every bus region
 *                      (checked for all segments before any byte moves);
 *                      result PCIV_ERR_DMA_BUSY when the engine is busy
 *   WinVbCreate (16)   EBUSY a window buffer exists; WinVbDestroy (17) EINVAL none
 *   anything else      ENOTTY (numbers 10 and 15, wrong sizes or directions)
 *   a null record      EFAULT
 */
#include "pciv_dev.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "zkboard/zkboard.h"

namespace zkboard::pciv {
namespace {

constexpr int kMaxChannels = dev::kPcivChannels;
constexpr uint32_t kMaxChnBuffers = 16;
constexpr uint32_t kMaxDmaSegments = 1024; // a list of 24 KiB at most
constexpr int kMaxChipId = 31;
constexpr int32_t kErrDmaBusy = dev::kPcivErrDmaBusy;

using dev::PcivBaseWin;
using dev::PcivChipList;
using dev::PcivChnAttr;
using dev::PcivDmaSeg;
using dev::PcivDmaTask;
using dev::PcivMalloc;
using dev::PcivMallocChnBuf;
using dev::PcivPreProcRec;
using dev::PcivWinVbRec;

// So a printed window names its kind and its chip at a glance.
constexpr uint64_t kWinStride = 0x10000000ull;
constexpr uint64_t kNpWinBase = 0x1000000000ull;
constexpr uint64_t kPfWinBase = 0x2000000000ull;
constexpr uint64_t kCfgWinBase = 0x3000000000ull;

struct Channel {
    bool created = false;
    bool started = false;
    bool shown = false;
    int32_t number = -1; // given by the first request 8
    PcivChnAttr attr{};
    PcivPreProcRec preproc{};
    std::array<uint64_t, kMaxChnBuffers> buffers{}; // bus address by index, 0: not held
};

struct Model {
    std::string board;              // the board this state was built on
    std::map<int, Channel> chans;   // by open (the key the interposer gives it)
    std::set<uint64_t> dev_buffers; // handed out by request 6
    bool winvb = false;
    PcivWinVbRec winvb_rec{};
};

std::mutex g_lock;
Model g_model;

long fail(int err)
{
    errno = err;
    return -1;
}

using detail::current_board;

// Brings the model to the board this process is on now.
void follow_board()
{
    std::string name = current_board();
    if (name != g_model.board) {
        g_model = Model{};
        g_model.board = std::move(name);
    }
}

void release_buffers(Channel &c)
{
    for (uint64_t &addr : c.buffers) {
        if (addr != 0)
            bus::free(addr);
        addr = 0;
    }
}

int live_channels()
{
    int n = 0;
    for (const auto &[fd, c] : g_model.chans)
        n += c.created;
    return n;
}

template <typename T> T read_rec(const void *arg)
{
    T v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

template <typename T> void write_rec(void *arg, const T &v)
{
    std::memcpy(arg, &v, sizeof v);
}

// Reads len bytes of this process's memory through a pipe: the kernel (or an emulator
// in its place) checks the source range, so an unreadable one fails with EFAULT.
bool copy_through_pipe(const void *src, void *dst, std::size_t len)
{
    // A pipe of this process's own: a forked child must not read its parent's bytes.
    static int fds[2] = {-1, -1};
    static pid_t owner = -1;
    const auto &c = zki::libc();
    if (owner != getpid()) {
        if (fds[0] >= 0) {
            c.close(fds[0]);
            c.close(fds[1]);
        }
        fds[0] = fds[1] = -1;
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0 || detail::lift_pair(fds) != 0)
            return false;
        owner = getpid();
    }
    // One page at a time: a pipe holds at least that much.
    constexpr std::size_t kChunk = 4096;
    for (std::size_t done = 0; done < len;) {
        std::size_t n = std::min(kChunk, len - done);
        ssize_t put = c.write(fds[1], static_cast<const uint8_t *>(src) + done, n);
        if (put <= 0)
            return false;
        if (c.read(fds[0], static_cast<uint8_t *>(dst) + done, std::size_t(put)) != put)
            return false;
        done += std::size_t(put);
    }
    return true;
}

// Copies the caller's segment list as the kernel's copy_from_user would: a list that is
// not readable fails the task instead of taking the process down.
bool copy_segments(uint64_t addr, uint32_t n, std::vector<PcivDmaSeg> &out)
{
    out.resize(n);
    std::size_t len = std::size_t(n) * sizeof(PcivDmaSeg);
    if (addr + len < addr)
        return false;
    iovec local{out.data(), len};
    iovec remote{reinterpret_cast<void *>(addr), len};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(len))
        return true;
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) // emulators, seccomp
        return copy_through_pipe(remote.iov_base, out.data(), len);
    return false;
}

long dma_task(const PcivDmaTask &task)
{
    if (task.u32SegNum > kMaxDmaSegments)
        return fail(EINVAL);
    if (task.u32SegNum == 0)
        return 0;
    std::vector<PcivDmaSeg> segs;
    if (task.pstSegList == 0 || !copy_segments(task.pstSegList, task.u32SegNum, segs))
        return fail(EFAULT);

    struct Copy {
        uint8_t *dst;
        const uint8_t *src;
        std::size_t len;
    };
    std::vector<Copy> copies;
    copies.reserve(segs.size());
    for (const PcivDmaSeg &s : segs) {
        if (s.u32SegLen == 0)
            continue;
        if (s.u64SrcPhyAddr + s.u32SegLen < s.u64SrcPhyAddr || s.u64DstPhyAddr + s.u32SegLen < s.u64DstPhyAddr)
            return fail(EFAULT);
        const uint8_t *src = bus::map(s.u64SrcPhyAddr, s.u32SegLen);
        uint8_t *dst = bus::map(s.u64DstPhyAddr, s.u32SegLen);
        if (src == nullptr || dst == nullptr)
            return fail(EFAULT);
        copies.push_back({dst, src, s.u32SegLen});
    }
    for (const Copy &c : copies)
        std::memmove(c.dst, c.src, c.len);
    return 0;
}

long malloc_chn_buf(Channel &c, void *arg)
{
    auto rec = read_rec<PcivMallocChnBuf>(arg);
    if (!c.created || rec.s32ChnId < 0 || rec.s32ChnId >= kMaxChannels)
        return fail(EINVAL);
    if (c.number < 0) {
        for (const auto &[fd, other] : g_model.chans)
            if (other.created && other.number == rec.s32ChnId)
                return fail(EINVAL);
    } else if (c.number != rec.s32ChnId) {
        return fail(EINVAL);
    }
    if (rec.u32Index >= kMaxChnBuffers || c.buffers[rec.u32Index] != 0 || rec.u32Size == 0)
        return fail(EINVAL);
    uint64_t addr = bus::alloc(rec.u32Size);
    if (addr == 0)
        return fail(ENOMEM);
    c.number = rec.s32ChnId;
    c.buffers[rec.u32Index] = addr;
    rec.u64PhyAddr = addr;
    write_rec(arg, rec);
    return 0;
}

long carry_out(int key, uint32_t code, void *arg)
{
    Channel &c = g_model.chans[key];
    switch (code) {
    case dev::kPcivCreate:
        if (c.created)
            return fail(EEXIST);
        if (live_channels() >= kMaxChannels)
            return fail(ENOSPC);
        c = Channel{};
        c.created = true;
        c.attr = read_rec<PcivChnAttr>(arg);
        return 0;
    case dev::kPcivDestroy:
        if (!c.created)
            return fail(EINVAL);
        if (c.started)
            return fail(EBUSY);
        release_buffers(c);
        c = Channel{};
        return 0;
    case dev::kPcivSetAttr:
        if (!c.created)
            return fail(EINVAL);
        c.attr = read_rec<PcivChnAttr>(arg);
        return 0;
    case dev::kPcivGetAttr:
        if (!c.created)
            return fail(EINVAL);
        write_rec(arg, c.attr);
        return 0;
    case dev::kPcivStart:
        if (!c.created)
            return fail(EINVAL);
        if (c.started)
            return fail(EBUSY);
        c.started = true;
        return 0;
    case dev::kPcivStop:
        if (!c.created || !c.started)
            return fail(EINVAL);
        c.started = false;
        return 0;
    case dev::kPcivShow:
        if (!c.created)
            return fail(EINVAL);
        if (c.shown)
            return fail(EBUSY);
        c.shown = true;
        return 0;
    case dev::kPcivHide:
        if (!c.created || !c.shown)
            return fail(EINVAL);
        c.shown = false;
        return 0;
    case dev::kPcivSetPreProc:
        if (!c.created)
            return fail(EINVAL);
        c.preproc = read_rec<PcivPreProcRec>(arg);
        return 0;
    case dev::kPcivGetPreProc:
        if (!c.created)
            return fail(EINVAL);
        write_rec(arg, c.preproc);
        return 0;
    case dev::kPcivMalloc: {
        auto rec = read_rec<PcivMalloc>(arg);
        if (rec.u32Size == 0)
            return fail(EINVAL);
        uint64_t addr = bus::alloc(rec.u32Size);
        if (addr == 0)
            return fail(ENOMEM);
        g_model.dev_buffers.insert(addr);
        rec.u64PhyAddr = addr;
        write_rec(arg, rec);
        return 0;
    }
    case dev::kPcivFree: {
        auto addr = read_rec<uint64_t>(arg);
        if (g_model.dev_buffers.erase(addr) == 0)
            return fail(EINVAL);
        bus::free(addr);
        return 0;
    }
    case dev::kPcivMallocChnBuf: return malloc_chn_buf(c, arg);
    case dev::kPcivFreeChnBuf: {
        auto index = read_rec<uint32_t>(arg);
        if (!c.created || index >= kMaxChnBuffers || c.buffers[index] == 0)
            return fail(EINVAL);
        bus::free(c.buffers[index]);
        c.buffers[index] = 0;
        return 0;
    }
    case dev::kPcivGetBaseWindow: {
        auto rec = read_rec<PcivBaseWin>(arg);
        if (rec.s32PciDevId < 0 || rec.s32PciDevId > kMaxChipId)
            return fail(EINVAL);
        uint64_t off = uint64_t(rec.s32PciDevId) * kWinStride;
        rec.u64NpWinAddr = kNpWinBase + off;
        rec.u64PfWinAddr = kPfWinBase + off;
        rec.u64CfgWinAddr = kCfgWinBase + off;
        write_rec(arg, rec);
        return 0;
    }
    case dev::kPcivGetLocalId: write_rec<int32_t>(arg, detail::current_chip()); return 0;
    case dev::kPcivEnumChip: {
        // The chips of a board as the launcher builds it: the host and one slave.
        PcivChipList list{};
        std::fill(std::begin(list.as32ChipId), std::end(list.as32ChipId), -1);
        list.u32ChipNum = 2;
        list.as32ChipId[0] = 0;
        list.as32ChipId[1] = 1;
        write_rec(arg, list);
        return 0;
    }
    case dev::kPcivDmaTask:
        if (faults::take_dma_busy())
            return kErrDmaBusy;
        return dma_task(read_rec<PcivDmaTask>(arg));
    case dev::kPcivWinVbCreate:
        if (g_model.winvb)
            return fail(EBUSY);
        g_model.winvb = true;
        g_model.winvb_rec = read_rec<PcivWinVbRec>(arg);
        return 0;
    case dev::kPcivWinVbDestroy:
        if (!g_model.winvb)
            return fail(EINVAL);
        g_model.winvb = false;
        g_model.winvb_rec = {};
        return 0;
    default: return fail(ENOTTY);
    }
}

bool known_request(uint32_t code)
{
    return dev::request_name(dev::kPciv, code) != nullptr;
}

// Destroys the descriptor's channel, as the kernel does when the file is released.
void forget(int key)
{
    auto it = g_model.chans.find(key);
    if (it == g_model.chans.end())
        return;
    // Buffers of a board that is gone went with it.
    if (current_board() == g_model.board)
        release_buffers(it->second);
    g_model.chans.erase(it);
}

} // namespace

int open_dev(int flags)
{
    if (current_board().empty())
        return static_cast<int>(fail(ENOENT));
    // A real kernel object, so dup, fork, poll and close behave as on a device node;
    // it takes the open's close-on-exec and non-blocking flags as the node would.
    return eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
}

long ioctl_dev(int key, unsigned long request, void *arg)
{
    // The kernel takes the request as a 32-bit command.
    auto code = static_cast<uint32_t>(request);
    std::lock_guard lock(g_lock);
    if (!known_request(code))
        return fail(ENOTTY);
    if (_IOC_SIZE(code) != 0 && arg == nullptr)
        return fail(EFAULT);
    follow_board();
    return carry_out(key, code, arg);
}

void close_dev(int key)
{
    std::lock_guard lock(g_lock);
    forget(key);
}

} // namespace zkboard::pciv
