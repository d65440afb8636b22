/*
 * libzktrace.so: the trace of a program's calls on the three devices of the
 * link (/dev/mcc_userdev, /dev/pcie_dma, /dev/pciv), preloaded into it.
 *
 * First half: the descriptors of the devices, the decoding of their requests
 * and messages, and the trace file. Every call is passed to the next definition
 * of its name (the C library on a host, the board's emulation when stacked
 * over it) and then written as one event, with one write(2) system call, so a
 * trace is complete up to the last call that returned whatever ends the
 * program afterwards. The trace file is opened by system calls of our own, at
 * descriptor 1000 or above, and written by them too: the layer never enters
 * itself, and a close of that descriptor by the program is refused.
 *
 * Second half: the overridden libc entry points, one line each. A descriptor
 * that is not one of the devices costs one table look-up.
 *
 * Environment: ZKTRACE_FILE (appended to; the launchers create it),
 * ZKTRACE_FORMAT=json for JSON lines instead of text.
 */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "event.h"
#include "mpi_pciv.h"
#include "pciv_msg.h"
#include "pciv_trans.h"
#include "sample_pciv_host.h"

#define ZKT_API __attribute__((visibility("default")))

namespace zktrace {
namespace {

enum Dev : uint8_t { kNone = 0, kMcc, kDma, kPciv };

constexpr Str kDevName[] = {"", "mcc", "pcie_dma", "pciv"};

constexpr int kMaxFd = 65536;
// Descriptors of the devices, by number; the conversation of a connected message
// descriptor as chip + 1 and port (0: not connected).
std::atomic<uint8_t> g_dev[kMaxFd];
std::atomic<int32_t> g_chip[kMaxFd];
std::atomic<int32_t> g_port[kMaxFd];
// The type of the last message written on a message descriptor: what its echo answers.
std::atomic<uint32_t> g_asked[kMaxFd];

Dev dev_of_fd(int fd)
{
    return fd >= 0 && fd < kMaxFd ? static_cast<Dev>(g_dev[fd].load(std::memory_order_acquire)) : kNone;
}

Dev dev_of_path(const char *path)
{
    if (!path)
        return kNone;
    if (std::strcmp(path, ZK_MCC_DEV_PATH) == 0)
        return kMcc;
    if (std::strcmp(path, ZK_PCIE_DMA_DEV_PATH) == 0)
        return kDma;
    if (std::strcmp(path, ZK_PCIV_DEV_PATH) == 0)
        return kPciv;
    return kNone;
}

/* ---- the trace file ---- */

constexpr int kOutUnopened = -2;
constexpr int kOutNone = -1;
constexpr int kOutFloor = 1000;
std::atomic<int> g_out{kOutUnopened};
std::atomic<bool> g_json{false};

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return syscall(nr, a, b, c, d);
}

int open_out()
{
    const char *path = std::getenv("ZKTRACE_FILE");
    const char *format = std::getenv("ZKTRACE_FORMAT");
    g_json.store(format && std::strcmp(format, "json") == 0, std::memory_order_relaxed);
    if (!path || !*path)
        return kOutNone;
    // Appended to: a program that execs another traced one adds to the same trace.
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0644);
    if (fd < 0)
        return kOutNone;
    // Out of the way of the numbers the program is given and may expect.
    long high = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, kOutFloor);
    if (high >= 0) {
        sys(SYS_close, fd);
        fd = high;
    }
    return static_cast<int>(fd);
}

int out_fd()
{
    int fd = g_out.load(std::memory_order_acquire);
    if (fd != kOutUnopened)
        return fd;
    int mine = open_out();
    int expected = kOutUnopened;
    if (!g_out.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        if (mine >= 0)
            sys(SYS_close, mine);
        return expected;
    }
    return mine;
}

__attribute__((constructor)) void open_at_load()
{
    out_fd();
}

/* The line, like the event, stays within a few kilobytes of stack: a program may
 * make its last call from a signal handler on an alternate stack. */
void emit(const Event &e)
{
    int fd = out_fd();
    if (fd < 0)
        return;
    char line[2048];
    std::size_t n = g_json.load(std::memory_order_relaxed) ? format_json(e, line, sizeof line)
                                                           : format_text(e, line, sizeof line);
    // One write per event: lines of threads and forked children never mix.
    while (sys(SYS_write, fd, reinterpret_cast<long>(line), static_cast<long>(n)) < 0 && errno == EINTR) {
    }
}

/* ---- events ---- */

/* An event under construction, with room for the texts of its values. */
struct Ev : Event {
    char scratch[1280];
    std::size_t used = 0;

    Ev(Dev d, int descriptor, Str c)
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        time_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        tid = sys(SYS_gettid);
        dev = kDevName[d];
        fd = descriptor;
        call = c;
    }
    // A text value formatted by f into the scratch area.
    template <typename F> Str text(F f)
    {
        Out o(scratch + used, sizeof scratch - used);
        f(o);
        Str s(scratch + used, o.size());
        used += o.size();
        return s;
    }
    void add_hex(Str key, uint64_t v)
    {
        add(key, text([&](Out &o) { o.hex(v); }));
    }
    // An opaque block: its bytes in hex up to the last that is not zero ("0" for none).
    void add_bytes(Str key, const void *p, std::size_t len)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        while (len && b[len - 1] == 0)
            len--;
        add(key, text([&](Out &o) {
                if (!len)
                    o.put('0');
                for (std::size_t i = 0; i < len; i++) {
                    o.put("0123456789abcdef"[b[i] >> 4]);
                    o.put("0123456789abcdef"[b[i] & 0xf]);
                }
            }));
    }
    void result(long r, int e)
    {
        ret = Value{true, r, Str()};
        if (r < 0 && e) {
            err = e;
            const char *name = strerrorname_np(e);
            err_name = name ? Str(name) : Str();
        }
    }
};

/* A list of port numbers: "a..b" when they follow each other, else "[a,b,...]". */
Str ports(Ev &ev, const int32_t *v, int n)
{
    bool run = true;
    for (int i = 1; i < n; i++)
        run = run && v[i] == v[i - 1] + 1;
    return ev.text([&](Out &o) {
        if (run && n > 1) {
            o.dec(v[0]);
            o.put(Str("..", 2));
            o.dec(v[n - 1]);
            return;
        }
        o.put('[');
        for (int i = 0; i < n; i++) {
            if (i)
                o.put(',');
            o.dec(v[i]);
        }
        o.put(']');
    });
}

/* ---- messages ---- */

Str msg_type_name(uint32_t type)
{
    switch (type) {
    case PCIV_TRANS_MSG_WRITE_DONE: return "PCIV_TRANS_MSG_WRITE_DONE";
    case PCIV_TRANS_MSG_READ_DONE: return "PCIV_TRANS_MSG_READ_DONE";
    case SAMPLE_PCIV_MSG_INIT_MSG_PORG: return "SAMPLE_PCIV_MSG_INIT_MSG_PORG";
    case SAMPLE_PCIV_MSG_EXIT_MSG_PORG: return "SAMPLE_PCIV_MSG_EXIT_MSG_PORG";
    case SAMPLE_PCIV_MSG_GETPIC_FROM_HOST: return "SAMPLE_PCIV_MSG_GETPIC_FROM_HOST";
    case SAMPLE_PCIV_MSG_STOP_GETPIC: return "SAMPLE_PCIV_MSG_STOP_GETPIC";
    case SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY: return "SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY";
    case SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY: return "SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY";
    case SAMPLE_PCIV_MSG_CTRL_C: return "SAMPLE_PCIV_MSG_CTRL_C";
    case SAMPLE_PCIV_MSG_ECHO: return "SAMPLE_PCIV_MSG_ECHO";
    default: return "unknown_msg";
    }
}

void property_body(Ev &ev, const uint8_t *body)
{
    SAMPLE_PCIV_CAMERA_PROPERTY_S p;
    std::memcpy(&p, body, sizeof p);
    ev.add("camera", p.s32CamIdx);
    ev.add("prop", p.u32PropType);
    ev.add("value0", p.s32Value0);
    ev.add("value1", p.s32Value1);
}

/* The message of n bytes at p, one whole write or read of a message descriptor. */
void message(Ev &ev, int fd, const uint8_t *p, std::size_t n, bool written)
{
    if (n < sizeof(SAMPLE_PCIV_MSGHEAD_S)) {
        ev.add_bytes("bytes", p, n);
        return;
    }
    SAMPLE_PCIV_MSGHEAD_S h;
    std::memcpy(&h, p, sizeof h);
    const uint8_t *body = p + sizeof h;
    std::size_t len = n - sizeof h;
    ev.what = msg_type_name(h.u32MsgType);
    uint32_t asked = g_asked[fd].load(std::memory_order_relaxed);
    if (written)
        g_asked[fd].store(h.u32MsgType, std::memory_order_relaxed);
    int32_t chip = g_chip[fd].load(std::memory_order_relaxed);
    if (chip > 0) {
        ev.add("chip", chip - 1);
        ev.add("port", g_port[fd].load(std::memory_order_relaxed));
    }
    ev.add("type", h.u32MsgType);
    ev.add("len", static_cast<int64_t>(len));
    if (h.u32MsgLen != len)
        ev.add("head_len", h.u32MsgLen);
    if (h.u32Target != static_cast<uint32_t>(chip - 1))
        ev.add("target", h.u32Target);
    ev.add("retval", h.s32RetVal);
    switch (h.u32MsgType) {
    case SAMPLE_PCIV_MSG_GETPIC_FROM_HOST:
    case SAMPLE_PCIV_MSG_STOP_GETPIC:
        if (len >= sizeof(SAMPLE_PCIV_GETPIC_S)) {
            SAMPLE_PCIV_GETPIC_S g;
            std::memcpy(&g, body, sizeof g);
            ev.add_hex("phyaddr", g.u64PhyAddr);
            ev.add("camera", g.s32CamIdx);
            ev.add("reserved", g.u32Reserved);
            return;
        }
        break;
    case SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY:
    case SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY:
        if (len >= sizeof(SAMPLE_PCIV_CAMERA_PROPERTY_S)) {
            property_body(ev, body);
            return;
        }
        break;
    case SAMPLE_PCIV_MSG_INIT_MSG_PORG:
        if (len >= sizeof(SAMPLE_PCIV_PORT_SET_S)) {
            int32_t a[SAMPLE_PCIV_VDEC_CHN_NUM];
            int32_t venc[2];
            std::memcpy(venc, body, sizeof venc);
            ev.add("venc_a", venc[0]);
            ev.add("venc_b", venc[1]);
            std::memcpy(a, body + offsetof(SAMPLE_PCIV_PORT_SET_S, s32VdecPortA), sizeof a);
            ev.add("vdec_a", ports(ev, a, SAMPLE_PCIV_VDEC_CHN_NUM));
            std::memcpy(a, body + offsetof(SAMPLE_PCIV_PORT_SET_S, s32VdecPortB), sizeof a);
            ev.add("vdec_b", ports(ev, a, SAMPLE_PCIV_VDEC_CHN_NUM));
            return;
        }
        break;
    case PCIV_TRANS_MSG_WRITE_DONE:
    case PCIV_TRANS_MSG_READ_DONE:
        if (len >= sizeof(PCIV_TRANS_STREAM_INFO_S)) {
            PCIV_TRANS_STREAM_INFO_S s;
            std::memcpy(&s, body, sizeof s);
            ev.add("start", s.u32Start);
            ev.add("end", s.u32End);
            ev.add("seq", s.u32Seq);
            return;
        }
        break;
    case SAMPLE_PCIV_MSG_ECHO:
        // The one echo body that carries values is the property read's.
        if (!written && asked == SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY && len >= sizeof(SAMPLE_PCIV_CAMERA_PROPERTY_S)) {
            property_body(ev, body);
            return;
        }
        break;
    default:
        break;
    }
    if (len)
        ev.add_bytes("body", body, len < 256 ? len : 256);
}

/* ---- requests ---- */

struct Request {
    Dev dev;
    uint32_t code;
    Str name;
    // Decodes the record at arg; ok when the request did not fail.
    void (*decode)(Ev &, int fd, void *arg, bool ok);
};

void mcc_conn(Ev &ev, const MCC_CONN_ATTR_S &a)
{
    ev.add("target", a.s32TargetId);
    ev.add("port", a.s32PortId);
    ev.add("param", a.s32ConnParam);
}

void mcc_connect(Ev &ev, int fd, void *arg, bool ok)
{
    auto *a = static_cast<MCC_CONN_ATTR_S *>(arg);
    mcc_conn(ev, *a);
    if (ok && fd < kMaxFd) {
        g_port[fd].store(a->s32PortId, std::memory_order_relaxed);
        g_chip[fd].store(a->s32TargetId + 1, std::memory_order_relaxed);
    }
}

void mcc_probe(Ev &ev, int, void *arg, bool)
{
    ev.add("target", static_cast<MCC_CONN_ATTR_S *>(arg)->s32TargetId);
}

void mcc_remotes(Ev &ev, int, void *arg, bool ok)
{
    if (!ok)
        return;
    const int32_t *ids = static_cast<MCC_CONN_ATTR_S *>(arg)->s32RemoteId;
    int n = 0;
    while (n < SAMPLE_PCIV_MAX_REMOTE && ids[n] != -1)
        n++;
    ev.add("remotes", ev.text([&](Out &o) {
        o.put('[');
        for (int i = 0; i < n; i++) {
            if (i)
                o.put(',');
            o.dec(ids[i]);
        }
        o.put(']');
    }));
}

void mcc_default(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        mcc_conn(ev, *static_cast<MCC_CONN_ATTR_S *>(arg));
}

void dma_phyaddr(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        ev.add_hex("phyaddr", *static_cast<uint64_t *>(arg));
}

template <std::size_t N> void opaque_in(Ev &ev, int, void *arg, bool)
{
    ev.add_bytes("record", arg, N);
}

template <std::size_t N> void opaque_out(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        ev.add_bytes("record", arg, N);
}

void pciv_malloc(Ev &ev, int, void *arg, bool ok)
{
    auto *m = static_cast<PCIV_MALLOC_S *>(arg);
    ev.add("size", m->u32Size);
    if (ok)
        ev.add_hex("phyaddr", m->u64PhyAddr);
}

void pciv_free(Ev &ev, int, void *arg, bool)
{
    ev.add_hex("phyaddr", *static_cast<uint64_t *>(arg));
}

void pciv_malloc_chn(Ev &ev, int, void *arg, bool ok)
{
    auto *m = static_cast<PCIV_MALLOC_CHN_BUF_S *>(arg);
    ev.add("channel", m->s32ChnId);
    ev.add("index", m->u32Index);
    ev.add("size", m->u32Size);
    if (ok)
        ev.add_hex("phyaddr", m->u64PhyAddr);
}

void pciv_free_chn(Ev &ev, int, void *arg, bool)
{
    ev.add("index", *static_cast<uint32_t *>(arg));
}

void pciv_base_window(Ev &ev, int, void *arg, bool ok)
{
    auto *w = static_cast<PCIV_BASE_WIN_S *>(arg);
    ev.add("chip", w->s32PciDevId);
    if (!ok)
        return;
    ev.add_hex("np", w->u64NpWinAddr);
    ev.add_hex("pf", w->u64PfWinAddr);
    ev.add_hex("cfg", w->u64CfgWinAddr);
}

void pciv_local_id(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        ev.add("id", *static_cast<int32_t *>(arg));
}

void pciv_dma_task(Ev &ev, int, void *arg, bool)
{
    static constexpr Str kSrc[] = {"src0", "src1", "src2", "src3"};
    static constexpr Str kDst[] = {"dst0", "dst1", "dst2", "dst3"};
    static constexpr Str kLen[] = {"len0", "len1", "len2", "len3"};
    auto *t = static_cast<PCIV_DMA_TASK_S *>(arg);
    ev.add("segs", t->u32SegNum);
    ev.add_hex("flag", t->u32Flag);
    if (!t->pstSegList)
        return;
    uint32_t shown = t->u32SegNum < 4 ? t->u32SegNum : 4;
    for (uint32_t i = 0; i < shown; i++) {
        ev.add_hex(kSrc[i], t->pstSegList[i].u64SrcPhyAddr);
        ev.add_hex(kDst[i], t->pstSegList[i].u64DstPhyAddr);
        ev.add(kLen[i], t->pstSegList[i].u32SegLen);
    }
}

#define REQ(dev, code, decode) Request{dev, static_cast<uint32_t>(code), #code, decode}

const Request kRequests[] = {
    REQ(kMcc, ZK_MCC_IOC_CONNECT, mcc_connect),
    REQ(kMcc, ZK_MCC_IOC_PROBE_TARGET, mcc_probe),
    REQ(kMcc, ZK_MCC_IOC_QUERY_LOCAL, nullptr),
    REQ(kMcc, ZK_MCC_IOC_QUERY_REMOTES, mcc_remotes),
    REQ(kMcc, ZK_MCC_IOC_DEFAULT_ATTR, mcc_default),
    REQ(kDma, PCIE_DMA_IOC_GET_PHYADDR, dma_phyaddr),
    REQ(kPciv, PCIV_IOC_CREATE, opaque_in<sizeof(PCIV_CHN_ATTR_S)>),
    REQ(kPciv, PCIV_IOC_DESTROY, nullptr),
    REQ(kPciv, PCIV_IOC_SET_ATTR, opaque_in<sizeof(PCIV_CHN_ATTR_S)>),
    REQ(kPciv, PCIV_IOC_GET_ATTR, opaque_out<sizeof(PCIV_CHN_ATTR_S)>),
    REQ(kPciv, PCIV_IOC_START, nullptr),
    REQ(kPciv, PCIV_IOC_STOP, nullptr),
    REQ(kPciv, PCIV_IOC_MALLOC, pciv_malloc),
    REQ(kPciv, PCIV_IOC_FREE, pciv_free),
    REQ(kPciv, PCIV_IOC_MALLOC_CHN_BUF, pciv_malloc_chn),
    REQ(kPciv, PCIV_IOC_FREE_CHN_BUF, pciv_free_chn),
    REQ(kPciv, PCIV_IOC_GET_BASE_WINDOW, pciv_base_window),
    REQ(kPciv, PCIV_IOC_GET_LOCAL_ID, pciv_local_id),
    REQ(kPciv, PCIV_IOC_ENUM_CHIP, opaque_out<sizeof(PCIV_CHIPLIST_S)>),
    REQ(kPciv, PCIV_IOC_DMA_TASK, pciv_dma_task),
    REQ(kPciv, PCIV_IOC_WINVB_CREATE, opaque_in<sizeof(PCIV_WINVB_REC_S)>),
    REQ(kPciv, PCIV_IOC_WINVB_DESTROY, nullptr),
    REQ(kPciv, PCIV_IOC_SHOW, nullptr),
    REQ(kPciv, PCIV_IOC_HIDE, nullptr),
    REQ(kPciv, PCIV_IOC_SET_PREPROC_CFG, opaque_in<sizeof(PCIV_PREPROC_REC_S)>),
    REQ(kPciv, PCIV_IOC_GET_PREPROC_CFG, opaque_out<sizeof(PCIV_PREPROC_REC_S)>),
};

/* ---- what each overridden call writes; errno is the call's on return ---- */

Str open_flags(Ev &ev, int flags)
{
    return ev.text([&](Out &o) {
        int acc = flags & O_ACCMODE;
        o.put(acc == O_RDONLY ? Str("O_RDONLY") : acc == O_WRONLY ? Str("O_WRONLY") : Str("O_RDWR"));
        int rest = flags & ~O_ACCMODE;
        if (rest & O_CLOEXEC)
            o.put(Str("|O_CLOEXEC"));
        if (rest & O_NONBLOCK)
            o.put(Str("|O_NONBLOCK"));
        rest &= ~(O_CLOEXEC | O_NONBLOCK);
        if (rest) {
            o.put('|');
            o.hex(static_cast<unsigned>(rest));
        }
    });
}

void traced_open(Dev d, const char *path, int flags, int r)
{
    int e = errno;
    if (r >= 0 && r < kMaxFd) {
        g_chip[r].store(0, std::memory_order_relaxed);
        g_asked[r].store(0, std::memory_order_relaxed);
        g_dev[r].store(d, std::memory_order_release);
    }
    Ev ev(d, -1, "open");
    ev.what = Str(path);
    ev.add("flags", open_flags(ev, flags));
    ev.result(r, e);
    emit(ev);
    errno = e;
}

void traced_close(Dev d, int fd, int r)
{
    int e = errno;
    Ev ev(d, fd, "close");
    ev.result(r, e);
    emit(ev);
    errno = e;
}

void traced_transfer(Dev d, Str call, int fd, const void *buf, std::size_t n, ssize_t r)
{
    int e = errno;
    Ev ev(d, fd, call);
    if (d == kMcc && r > 0)
        message(ev, fd, static_cast<const uint8_t *>(buf), static_cast<std::size_t>(r), call == Str("write"));
    else
        ev.add("count", static_cast<int64_t>(n));
    ev.result(r, e);
    emit(ev);
    errno = e;
}

void traced_ioctl(Dev d, int fd, unsigned long request, void *arg, int r)
{
    int e = errno;
    Ev ev(d, fd, "ioctl");
    const Request *known = nullptr;
    for (const Request &q : kRequests)
        if (q.dev == d && q.code == static_cast<uint32_t>(request))
            known = &q;
    // A record the driver could not reach is not ours to read either.
    bool readable = arg && !(r == -1 && e == EFAULT);
    if (known) {
        ev.what = known->name;
        if (known->decode && readable)
            known->decode(ev, fd, arg, r != -1);
        else if (known->decode)
            ev.add_hex("arg", reinterpret_cast<uintptr_t>(arg));
    } else {
        ev.what = ev.text([&](Out &o) { o.hex(request); });
        ev.add_hex("arg", reinterpret_cast<uintptr_t>(arg));
    }
    ev.result(r, e);
    emit(ev);
    errno = e;
}

Str prot_text(Ev &ev, int prot)
{
    return ev.text([&](Out &o) {
        if (prot == PROT_NONE) {
            o.put(Str("PROT_NONE"));
            return;
        }
        bool first = true;
        auto flag = [&](int bit, Str name) {
            if (!(prot & bit))
                return;
            if (!first)
                o.put('|');
            o.put(name);
            first = false;
            prot &= ~bit;
        };
        flag(PROT_READ, "PROT_READ");
        flag(PROT_WRITE, "PROT_WRITE");
        flag(PROT_EXEC, "PROT_EXEC");
        if (prot) {
            if (!first)
                o.put('|');
            o.hex(static_cast<unsigned>(prot));
        }
    });
}

Str map_flags(Ev &ev, int flags)
{
    return ev.text([&](Out &o) {
        int type = flags & MAP_TYPE;
        o.put(type == MAP_SHARED ? Str("MAP_SHARED") : type == MAP_PRIVATE ? Str("MAP_PRIVATE") : Str("MAP_TYPE?"));
        int rest = flags & ~MAP_TYPE;
        if (rest & MAP_FIXED)
            o.put(Str("|MAP_FIXED"));
        if (rest & MAP_POPULATE)
            o.put(Str("|MAP_POPULATE"));
        rest &= ~(MAP_FIXED | MAP_POPULATE);
        if (rest) {
            o.put('|');
            o.hex(static_cast<unsigned>(rest));
        }
    });
}

void traced_mmap(Dev d, int fd, void *addr, std::size_t len, int prot, int flags, int64_t off, void *r)
{
    int e = errno;
    Ev ev(d, fd, "mmap");
    if (addr)
        ev.add_hex("addr", reinterpret_cast<uintptr_t>(addr));
    ev.add("len", static_cast<int64_t>(len));
    ev.add("prot", prot_text(ev, prot));
    ev.add("flags", map_flags(ev, flags));
    ev.add("offset", off);
    if (r == MAP_FAILED) {
        ev.result(-1, e);
    } else {
        ev.ret = Value{false, 0, ev.text([&](Out &o) { o.hex(reinterpret_cast<uintptr_t>(r)); })};
    }
    emit(ev);
    errno = e;
}

/* A close of the trace file by the program is refused, as for a descriptor it never had. */
bool is_out(int fd)
{
    return fd >= 0 && fd == g_out.load(std::memory_order_relaxed);
}

/* Forgets a device descriptor before the number can be handed out again. */
Dev forget(int fd)
{
    if (fd < 0 || fd >= kMaxFd)
        return kNone;
    Dev d = static_cast<Dev>(g_dev[fd].exchange(kNone, std::memory_order_acq_rel));
    if (d)
        g_chip[fd].store(0, std::memory_order_relaxed);
    return d;
}

void *next_of(const char *name, std::atomic<void *> *slot)
{
    void *p = slot->load(std::memory_order_relaxed);
    if (!p) {
        p = dlsym(RTLD_NEXT, name);
        slot->store(p, std::memory_order_relaxed);
    }
    return p;
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace
} // namespace zktrace

/* ---- second half: the libc entry points ---- */

using namespace zktrace;

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
}

// The next definition, found once; a race between two first calls finds the same one.
#define NEXT(name) (reinterpret_cast<decltype(&name)>(next_of(#name, [] { static std::atomic<void *> f{nullptr}; return &f; }())))
#define MODE(flags) \
    mode_t mode = 0; \
    do { va_list ap; va_start(ap, flags); mode = mode_arg(flags, ap); va_end(ap); } while (0)
#define OPENED(path, flags, call) \
    do { Dev d = dev_of_path(path); int r = call; if (d) traced_open(d, path, flags, r); return r; } while (0)

extern "C" {

ZKT_API int open(const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(open)(path, flags, mode)); }
ZKT_API int open64(const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(open64)(path, flags, mode)); }
ZKT_API int __open_2(const char *path, int flags) { OPENED(path, flags, NEXT(__open_2)(path, flags)); }
ZKT_API int __open64_2(const char *path, int flags) { OPENED(path, flags, NEXT(__open64_2)(path, flags)); }
ZKT_API int openat(int dirfd, const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(openat)(dirfd, path, flags, mode)); }
ZKT_API int openat64(int dirfd, const char *path, int flags, ...) { MODE(flags); OPENED(path, flags, NEXT(openat64)(dirfd, path, flags, mode)); }
ZKT_API int __openat_2(int dirfd, const char *path, int flags) { OPENED(path, flags, NEXT(__openat_2)(dirfd, path, flags)); }
ZKT_API int __openat64_2(int dirfd, const char *path, int flags) { OPENED(path, flags, NEXT(__openat64_2)(dirfd, path, flags)); }

ZKT_API int close(int fd)
{
    if (is_out(fd)) { errno = EBADF; return -1; }
    Dev d = forget(fd);
    int r = NEXT(close)(fd);
    if (d) traced_close(d, fd, r);
    return r;
}

ZKT_API ssize_t read(int fd, void *buf, size_t n) { Dev d = dev_of_fd(fd); ssize_t r = NEXT(read)(fd, buf, n); if (d) traced_transfer(d, "read", fd, buf, n, r); return r; }
ZKT_API ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) { Dev d = dev_of_fd(fd); ssize_t r = NEXT(__read_chk)(fd, buf, n, buflen); if (d) traced_transfer(d, "read", fd, buf, n, r); return r; }
ZKT_API ssize_t write(int fd, const void *buf, size_t n) { Dev d = dev_of_fd(fd); ssize_t r = NEXT(write)(fd, buf, n); if (d) traced_transfer(d, "write", fd, buf, n, r); return r; }

ZKT_API int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Dev d = dev_of_fd(fd);
    int r = NEXT(ioctl)(fd, request, arg);
    if (d) traced_ioctl(d, fd, request, arg, r);
    return r;
}

ZKT_API void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW { Dev d = dev_of_fd(fd); void *r = NEXT(mmap)(addr, len, prot, flags, fd, off); if (d) traced_mmap(d, fd, addr, len, prot, flags, off, r); return r; }
ZKT_API void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) __THROW { Dev d = dev_of_fd(fd); void *r = NEXT(mmap64)(addr, len, prot, flags, fd, off); if (d) traced_mmap(d, fd, addr, len, prot, flags, off, r); return r; }

} // extern "C"
