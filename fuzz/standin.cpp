/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The in-process devices of the fuzz targets, and the libc entry points redirected to them. */
#include "standin.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "mpi_pciv.h"
#include "sample_pciv_host.h"

extern "C" {
// Answers the system calls of a fuzzed library in place of three device drivers. Each __wrap_
// function looks the path, descriptor or address up in tables of its own and lets a device handler
// answer; what the tables do not hold goes on to the matching __real_ function. The handlers draw
// their answers byte by byte from one shared input, so the order of calls decides which byte means
// what. Begin() has to come before each input, and the hooks and DMA ranges after it, since it
// clears them. Misuse by the caller ends the run through Fail(), while the logs and Holding() let
// a target check the rest.
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real_close(int fd);
int __real_fcntl(int fd, int cmd, ...);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_ioctl(int fd, unsigned long request, ...);
void *__real_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
void *__real_mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off);
int __real_munmap(void *addr, size_t len);
}

namespace standin {

namespace {

// Decides what a descriptor can do: read and write work on Mcc alone, mmap on PcieDma alone, and
// ioctl has a handler for each.
enum class Dev { Mcc, PcieDma, Pciv };

// The connection fields matter for Mcc only. The connect request fills them in, and until then
// reads and writes fail with ENOTCONN.
struct Desc {
    Dev dev;
    bool connected = false;
    int32_t target = -1, port = -1;
};

/* Descriptor numbers far above any real one, so that no call can mix the two. */
constexpr int kFirstFd = 1 << 20;
// The bus address every successful PCIE_DMA_IOC_GET_PHYADDR reports. It is a plain number with no
// tie to the memory that mmap hands out.
constexpr uint64_t kHostDmaAddr = 0x80000000ull;

struct State {
    Input in;
    std::map<int, Desc> fds;
    // Not reset by Begin(), so a descriptor kept from an earlier input does not match a new one by
    // chance.
    int next_fd = kFirstFd;
    std::map<uint8_t *, size_t> maps; // live mappings of /dev/pcie_dma
    MessageMaker maker;
    std::function<void(int32_t, int32_t)> before_read;
    std::function<bool(int32_t, int32_t)> on_exhausted;
    // Looked at only while dma_ranges is true; Begin() clears the flag and leaves these values
    // behind.
    uint64_t src = 0, src_len = 0, dst = 0, dst_len = 0;
    bool dma_ranges = false;
    std::vector<PcivRequest> pciv_log;
    std::vector<Sent> sent;
};

// Built on the first call, so a wrapper that runs before main() already finds a complete state.
State &S()
{
    static State s;
    return s;
}

/* The frame buffer behind each mapping length, allocated once and exactly that long,
 * so that a read past a mapping lands in the allocator's guard zone. */
uint8_t *BufferOf(size_t len)
{
    static auto &buffers = *new std::map<size_t, uint8_t *>; // lives to the end, past exit's checks
    auto it = buffers.find(len);
    if (it != buffers.end())
        return it->second;
    auto *p = static_cast<uint8_t *>(std::malloc(len));
    // The fill happens once per length. Later mappings of that length, in later inputs too, see
    // whatever was last written there.
    std::memset(p, 0x5a, len);
    buffers[len] = p;
    return p;
}

// A null result means the descriptor belongs to libc. The pointer survives the insertion of other
// descriptors, as std::map does not move its nodes, but not the removal of this one.
Desc *Find(int fd)
{
    auto it = S().fds.find(fd);
    return it == S().fds.end() ? nullptr : &it->second;
}

int Fails(int err)
{
    errno = err;
    return -1;
}

// Compares the exact spelling; a null path or another spelling of the same device goes to libc.
bool IsDev(const char *path, const char *dev)
{
    return path != nullptr && std::strcmp(path, dev) == 0;
}

int OpenDev(Dev dev)
{
    /* 1: the device is missing; 2: standard input is closed and 0 is the lowest number free. */
    const uint8_t b = S().in.U8();
    if (b == 1)
        return Fails(ENOENT);
    int fd;
    // If 0 is already held, byte 2 gives an ordinary number instead. While 0 is in the table,
    // calls on it reach the device and not the process's real standard input.
    if (b == 2 && Find(0) == nullptr) {
        fd = 0;
    } else {
        fd = S().next_fd++;
        // Starts again at 1048576 once past 536870912, long before the int could overflow.
        if (S().next_fd > (1 << 29))
            S().next_fd = kFirstFd;
    }
    S().fds[fd] = Desc{dev};
    return fd;
}

std::vector<uint8_t> DefaultMessage(int32_t target, int32_t)
{
    SAMPLE_PCIV_MSGHEAD_S head{static_cast<uint32_t>(target), SAMPLE_PCIV_MSG_ECHO, 0, 0};
    // Takes one byte, and four more if that one is not 0. With the input used up the result is
    // therefore 0. The message is a bare header without a body.
    head.s32RetVal = S().in.U8() == 0 ? 0 : S().in.S32();
    std::vector<uint8_t> m(sizeof head);
    std::memcpy(m.data(), &head, sizeof head);
    return m;
}

ssize_t Mcc_Read(Desc &d, void *buf, size_t n)
{
    if (!d.connected)
        return Fails(ENOTCONN);
    // Runs before the input is looked at, so bytes the hook takes from In() are gone when the
    // answer is chosen. The hook must not close this descriptor, since d refers to its table
    // entry.
    if (S().before_read)
        S().before_read(d.target, d.port);
    Input &in = S().in;
    std::vector<uint8_t> msg;
    // After the last byte neither the maker nor the failure cases are reached: the read finds
    // nothing if the hook handled it, else it gets an echo with result 0.
    if (in.Done()) {
        if (S().on_exhausted && S().on_exhausted(d.target, d.port))
            return Fails(EAGAIN);
        msg = DefaultMessage(d.target, d.port);
    } else {
        switch (in.U8() % 5) {
        case 0: // the everyday answer of the target
            msg = S().maker ? S().maker(d.target, d.port) : DefaultMessage(d.target, d.port);
            break;
        case 1: // nothing waiting
            return Fails(EAGAIN);
        case 2: { // any message of 0 to 1099 bytes: short, long, junk types
            // A drawn value of 1104 gives 4 bytes, and 1100 gives an empty message. Bytes beyond
            // the end of the input are 0.
            msg.resize(in.U16() % 1100);
            in.Bytes(msg.data(), msg.size());
            break;
        }
        case 3: { // a header of the input and a short body
            SAMPLE_PCIV_MSGHEAD_S head{};
            in.Bytes(&head, sizeof head);
            // The body has 0 to 23 bytes whatever the header's length word says, so the two may
            // disagree.
            msg.resize(sizeof head + in.U8() % 24);
            std::memcpy(msg.data(), &head, sizeof head);
            in.Bytes(msg.data() + sizeof head, msg.size() - sizeof head);
            break;
        }
        default: // the driver's own failures
            // An odd byte reads as end of file, an even one as EIO. If the selecting byte was the
            // input's last, this one is 0 and the read fails with EIO.
            return in.U8() % 2 ? 0 : Fails(EIO);
        }
    }
    /* One message per read; a longer one is cut to the reader's room, as on a packet socket. */
    size_t len = msg.size() < n ? msg.size() : n;
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (len > 0)
        std::memcpy(buf, msg.data(), len);
    return static_cast<ssize_t>(len);
}

ssize_t Mcc_Write(Desc &d, const void *buf, size_t n)
{
    if (!d.connected)
        return Fails(ENOTCONN);
    // The message must hold at least a whole header and stay at least one byte below the size of
    // the full message record.
    if (n < sizeof(SAMPLE_PCIV_MSGHEAD_S) || n > sizeof(SAMPLE_PCIV_MSG_S) - 1)
        Fail("a message of " + std::to_string(n) + " bytes was written");
    SAMPLE_PCIV_MSGHEAD_S head;
    std::memcpy(&head, buf, sizeof head);
    if (sizeof head + head.u32MsgLen != n)
        Fail("a message whose length word does not match the write");
    const auto *b = static_cast<const uint8_t *>(buf);
    // Logged before the answer is drawn, so SentLog() also holds messages whose write then fails
    // or comes up short.
    S().sent.push_back(Sent{d.target, d.port, std::vector<uint8_t>(b, b + n)});
    Input &in = S().in;
    // Remainders 0, 4 and 5 accept the whole message, as does a used-up input.
    switch (in.U8() % 6) {
    // Always less than n, which the size check above keeps from being 0. With n = 100 and a drawn
    // 250 the caller is told 50, though the log has all 100 bytes.
    case 1: return static_cast<ssize_t>(in.U16() % n); // short write
    case 2: return Fails(EAGAIN);                      // the conversation's queue is full
    case 3: return Fails(EPIPE);
    default: return static_cast<ssize_t>(n);
    }
}

// Works on a copy of the record and writes it back only at the end, so each early return leaves
// the caller's record as it was. Every request takes one byte first, and 0 is the ordinary
// success.
long Mcc_Ioctl(Desc &d, unsigned long request, void *arg)
{
    if (arg == nullptr)
        Fail("mcc request without its record");
    MCC_CONN_ATTR_S rec;
    std::memcpy(&rec, arg, sizeof rec); // the whole 136-byte record must be the caller's
    Input &in = S().in;
    const uint8_t b = in.U8();
    long ret = 0;
    switch (request) {
    case ZK_MCC_IOC_CONNECT:
        if (b == 1)
            return Fails(EINVAL);
        if (b == 2)
            return 1;
        // Any other value of s32ConnParam succeeds too but connects nothing, so the next read or
        // write gives ENOTCONN.
        if (rec.s32ConnParam == 2) {
            d.connected = true;
            d.target = rec.s32TargetId;
            d.port = rec.s32PortId;
        }
        break;
    case ZK_MCC_IOC_PROBE_TARGET:
        if (b != 0)
            return b == 1 ? Fails(EHOSTUNREACH) : 1;
        break;
    // The byte itself is the answer, handed back as the return value and not through the record.
    case ZK_MCC_IOC_QUERY_LOCAL: return b == 1 ? Fails(EIO) : b;
    case ZK_MCC_IOC_QUERY_REMOTES: {
        if (b == 1)
            return Fails(EIO);
        if (b == 2)
            return 1;
        // Byte 0 lists the single id 1. Otherwise b = 3 lists three ids, b = 40 none, and b = 39
        // fills all 31 places, leaving no -1 at the end. Drawn ids run from -4 to 35, so a -1 can
        // also turn up in the middle.
        const int n = b == 0 ? 1 : b % 40;
        for (int i = 0; i < 31; i++)
            rec.s32RemoteId[i] = i < n ? (b == 0 ? 1 : static_cast<int32_t>(in.U8() % 40) - 4) : -1;
        break;
    }
    case ZK_MCC_IOC_DEFAULT_ATTR:
        if (b == 1)
            return Fails(EIO);
        // Comes before the two assignments below, which it would otherwise wipe out.
        std::memset(&rec, 0, sizeof rec);
        rec.s32PortId = 1024;
        for (int32_t &id : rec.s32RemoteId)
            id = -1;
        break;
    default: Fail("unknown mcc request " + std::to_string(request));
    }
    std::memcpy(arg, &rec, sizeof rec);
    return ret;
}

// A request missing from this list makes Pciv_Ioctl() end the run, so a new one has to be added
// here first.
bool KnownPcivRequest(unsigned long request)
{
    switch (request) {
    case PCIV_IOC_CREATE:
    case PCIV_IOC_DESTROY:
    case PCIV_IOC_SET_ATTR:
    case PCIV_IOC_GET_ATTR:
    case PCIV_IOC_START:
    case PCIV_IOC_STOP:
    case PCIV_IOC_MALLOC:
    case PCIV_IOC_FREE:
    case PCIV_IOC_MALLOC_CHN_BUF:
    case PCIV_IOC_FREE_CHN_BUF:
    case PCIV_IOC_GET_BASE_WINDOW:
    case PCIV_IOC_GET_LOCAL_ID:
    case PCIV_IOC_ENUM_CHIP:
    case PCIV_IOC_DMA_TASK:
    case PCIV_IOC_WINVB_CREATE:
    case PCIV_IOC_WINVB_DESTROY:
    case PCIV_IOC_SHOW:
    case PCIV_IOC_HIDE:
    case PCIV_IOC_SET_PREPROC_CFG:
    case PCIV_IOC_GET_PREPROC_CFG: return true;
    }
    return false;
}

void CheckDmaTask(const void *arg)
{
    PCIV_DMA_TASK_S task;
    std::memcpy(&task, arg, sizeof task);
    // Holds for every task that gets here, even one with a segment count of 0 or with no ranges
    // set.
    if (task.pstSegList == nullptr)
        Fail("DMA task without segments reached the driver");
    if (!S().dma_ranges)
        return;
    State &s = S();
    for (uint32_t i = 0; i < task.u32SegNum && i < 64; i++) {
        PCIV_DMA_SEG_S seg;
        std::memcpy(&seg, &task.pstSegList[i], sizeof seg);
        // The start is compared first, so the subtraction cannot wrap below zero. With src 0x1000
        // and src_len 0x100, a segment at 0x10c0 of 0x40 bytes ends exactly at the limit and
        // passes; 0x41 bytes would not.
        if (seg.u64SrcPhyAddr < s.src || seg.u64SrcPhyAddr - s.src + seg.u32SegLen > s.src_len)
            Fail("DMA reads outside the local buffer");
        if (seg.u64DstPhyAddr < s.dst || seg.u64DstPhyAddr - s.dst + seg.u32SegLen > s.dst_len)
            Fail("DMA writes outside the peer's ring");
    }
}

// Checks the request, copies its record in, lets one byte pick the answer and logs both sides.
// Remainders 0, 5, 6 and 7 of that byte mean success.
long Pciv_Ioctl(int fd, unsigned long request, void *arg)
{
    if (!KnownPcivRequest(request))
        Fail("unknown pciv request " + std::to_string(request));
    // The record's size is encoded in the request number itself, so no table of sizes is needed.
    const size_t size = _IOC_SIZE(request);
    PcivRequest rec{fd, request, 0, 0, {}, {}};
    std::vector<uint8_t> record(size);
    if (size > 0) {
        if (arg == nullptr)
            Fail("pciv request without its record");
        std::memcpy(record.data(), arg, size); // the record must be the caller's, whole
        // The log keeps the first 24 bytes; a shorter record leaves the rest 0.
        std::memcpy(rec.arg, record.data(), size < sizeof rec.arg ? size : sizeof rec.arg);
    }
    Input &in = S().in;
    const uint8_t b = in.U8();
    switch (b % 8) {
    case 1: rec.result = Fails(EINTR); break;
    case 2: rec.result = Fails(EINVAL); break;
    // Handed back as the return value, with errno untouched, unlike the two failures above. The
    // log keeps this long, while the caller of ioctl gets it narrowed to int.
    case 3: rec.result = static_cast<long>(PCIV_ERR_DMA_BUSY); break;
    case 4: rec.result = static_cast<long>(in.U8()) + 1; break;
    default:
        // Tasks answered with a failure skip this check, as the driver would move no data for
        // them.
        if (request == PCIV_IOC_DMA_TASK)
            CheckDmaTask(arg);
        if (_IOC_DIR(request) & _IOC_READ) {
            /* The driver fills what it answers; the chip a window request names is the caller's. */
            for (size_t i = request == PCIV_IOC_GET_BASE_WINDOW ? 8 : 0; i < size; i++)
                record[i] = in.U8();
            std::memcpy(arg, record.data(), size);
        }
        rec.result = 0;
    }
    // Saved because growing the log may allocate and change errno; it is put back just before the
    // return.
    const int err = errno;
    rec.err = rec.result == -1 ? err : 0;
    // Read from the caller's record, so after a failed request out equals arg.
    if (size > 0)
        std::memcpy(rec.out, arg, size < sizeof rec.out ? size : sizeof rec.out);
    S().pciv_log.push_back(rec);
    errno = err;
    return rec.result;
}

} // namespace

// A target that reads from here moves the same position the devices draw from.
Input &In()
{
    return S().in;
}

// Only the pointer to the bytes is kept, so they must stay valid until the next call. The frame
// buffers stay allocated and are used again.
void Begin(const uint8_t *data, size_t size)
{
    State &s = S();
    s.in.Reset(data, size);
    s.fds.clear();
    s.maps.clear();
    s.maker = nullptr;
    s.before_read = nullptr;
    s.on_exhausted = nullptr;
    s.dma_ranges = false;
    s.pciv_log.clear();
    s.sent.clear();
}

// An empty maker brings back the default echo.
void SetMessageMaker(MessageMaker maker)
{
    S().maker = std::move(maker);
}
void SetBeforeRead(std::function<void(int32_t, int32_t)> hook)
{
    S().before_read = std::move(hook);
}
void SetOnExhaustedRead(std::function<bool(int32_t, int32_t)> hook)
{
    S().on_exhausted = std::move(hook);
}

void SetDmaRanges(uint64_t src, uint64_t src_len, uint64_t dst, uint64_t dst_len)
{
    State &s = S();
    s.src = src;
    s.src_len = src_len;
    s.dst = dst;
    s.dst_len = dst_len;
    s.dma_ranges = true;
}

// Refers to the live log: it grows with later requests and is emptied by Begin().
const std::vector<PcivRequest> &PcivLog()
{
    return S().pciv_log;
}
const std::vector<Sent> &SentLog()
{
    return S().sent;
}

// Numbers come out in ascending order, and a descriptor copied through fcntl counts separately
// from its source.
Held Holding()
{
    Held h;
    for (const auto &[fd, d] : S().fds) {
        if (d.dev == Dev::Mcc)
            h.mcc.push_back(fd);
        else if (d.dev == Dev::Pciv)
            h.pciv.push_back(fd);
        else
            h.pcie_dma++;
    }
    h.mappings = static_cast<int>(S().maps.size());
    return h;
}

// Aborts instead of exiting, so the fuzzer records the input as a crash. As it never returns,
// callers need no return after it.
void Fail(const std::string &what)
{
    std::fprintf(stderr, "zkfuzz: %s\n", what.c_str());
    std::abort();
}

} // namespace standin

using standin::Desc;

extern "C" {

static int OpenAny(int (*real)(const char *, int, ...), const char *path, int flags, va_list ap)
{
    using standin::Dev;
    if (standin::IsDev(path, ZK_MCC_DEV_PATH))
        return standin::OpenDev(Dev::Mcc);
    if (standin::IsDev(path, ZK_PCIE_DMA_DEV_PATH))
        return standin::OpenDev(Dev::PcieDma);
    if (standin::IsDev(path, ZK_PCIV_DEV_PATH)) {
        if ((flags & O_ACCMODE) != O_RDONLY)
            standin::Fail("/dev/pciv opened other than read-only");
        return standin::OpenDev(Dev::Pciv);
    }
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    return real(path, flags, mode);
}

int __wrap_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = OpenAny(__real_open, path, flags, ap);
    va_end(ap);
    return fd;
}

int __wrap_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = OpenAny(__real_open64, path, flags, ap);
    va_end(ap);
    return fd;
}

int __wrap_close(int fd)
{
    auto &fds = standin::S().fds;
    // Only the table entry goes. For a device on number 0 the process's own descriptor 0 stays
    // untouched.
    if (fds.erase(fd) > 0)
        return 0;
    if (fd >= standin::kFirstFd)
        return standin::Fails(EBADF); // one of ours, closed twice
    return __real_close(fd);
}

/* The library moves a device opened on a standard stream's number up with
 * F_DUPFD_CLOEXEC: the copy is the same device, as a driver's would be. */
int __wrap_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    Desc *d = standin::Find(fd);
    if (d == nullptr)
        return __real_fcntl(fd, cmd, arg);
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
        // The stand-in's numbers are all far above any lowest number asked for.
        (void)arg;
        // The copy starts with the same connection but has its own entry, so closing or
        // reconnecting one leaves the other alone. No input byte is used.
        const Desc copy = *d;
        const int to = standin::S().next_fd++;
        standin::S().fds[to] = copy;
        return to;
    }
    // Accepted without keeping any flag, so F_GETFD reports 0 even after F_DUPFD_CLOEXEC.
    case F_GETFD:
    case F_SETFD:
    case F_GETFL: return 0;
    default: return standin::Fails(EINVAL);
    }
}

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    if (Desc *d = standin::Find(fd)) {
        if (d->dev != standin::Dev::Mcc)
            return standin::Fails(EINVAL);
        return standin::Mcc_Read(*d, buf, n);
    }
    return __real_read(fd, buf, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    if (Desc *d = standin::Find(fd)) {
        if (d->dev != standin::Dev::Mcc)
            return standin::Fails(EINVAL);
        return standin::Mcc_Write(*d, buf, n);
    }
    return __real_write(fd, buf, n);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Desc *d = standin::Find(fd);
    if (d == nullptr)
        return __real_ioctl(fd, request, arg);
    switch (d->dev) {
    case standin::Dev::Mcc: return static_cast<int>(standin::Mcc_Ioctl(*d, request, arg));
    case standin::Dev::Pciv: return static_cast<int>(standin::Pciv_Ioctl(fd, request, arg));
    case standin::Dev::PcieDma:
        if (request != PCIE_DMA_IOC_GET_PHYADDR)
            return standin::Fails(ENOTTY);
        if (standin::In().U8() == 1)
            return standin::Fails(EFAULT);
        {
            uint64_t addr = standin::kHostDmaAddr;
            std::memcpy(arg, &addr, sizeof addr);
        }
        return 0;
    }
    return standin::Fails(ENOTTY);
}

static void *MapAny(void *(*real)(void *, size_t, int, int, int, off_t), void *addr, size_t len, int prot, int flags,
                    int fd, off_t off)
{
    Desc *d = standin::Find(fd);
    if (d == nullptr)
        return real(addr, len, prot, flags, fd, off);
    // The input byte comes last in the chain, so it is drawn only for a request that is otherwise
    // acceptable: offset 0 and 1 byte to 32 MiB. Each refusal reads as ENOMEM.
    if (d->dev != standin::Dev::PcieDma || off != 0 || len == 0 || len > (32u << 20) || standin::In().U8() == 1) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    uint8_t *p = standin::BufferOf(len);
    // One length always yields the same buffer, so a second live mapping of that length would
    // share memory with the first. Mappings of different lengths may coexist.
    if (standin::S().maps.count(p))
        standin::Fail("the frame buffer mapped twice at once");
    standin::S().maps[p] = len;
    return p;
}

void *__wrap_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return MapAny(__real_mmap, addr, len, prot, flags, fd, off);
}

void *__wrap_mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return MapAny(__real_mmap64, addr, len, prot, flags, fd, off);
}

int __wrap_munmap(void *addr, size_t len)
{
    auto &maps = standin::S().maps;
    auto it = maps.find(static_cast<uint8_t *>(addr));
    if (it != maps.end()) {
        // The whole mapping has to go at once; removing a part of it ends the run. The memory
        // itself is kept for the next mapping of that length.
        if (it->second != len)
            standin::Fail("a mapping removed with another length than it was made with");
        maps.erase(it);
        return 0;
    }
    return __real_munmap(addr, len);
}

/* The library's waits poll with a sleep; here the next answer is there at once. */
int __wrap_usleep(useconds_t)
{
    return 0;
}

} // extern "C"
